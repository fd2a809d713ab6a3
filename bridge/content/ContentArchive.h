#pragma once

#include <QString>

class ArchiveAccessManager;

// What the content archive is opened for.
enum class ArchiveUse {
    // The page is served out of it: a start page that cannot be read ends
    // the start.
    ServesPage,
    // The page comes from the folder beside it (forward mode): the archive
    // only answers the page's copies of its members, and is kept whenever
    // it opens.
    HoldsMembers,
};

// Opens the packaged content archive at `path` with the manager that the
// setting [wrapper] archiveManager names: "kelpak" for KelPakArchiveManager,
// any other word for ZipArchiveAccessManager. The caller owns the manager.
//
// Throws ArchiveException when the archive cannot be served. Its message
// names the path, the kind of archive expected, the reason and the fix:
// "missing" (with how to make it, or to name another with [wrapper]
// archivePath), "empty" and "damaged or incomplete" (to copy or pack it
// again), "not readable", "not a zip archive", "not a KelPak archive" or
// "damaged directory", with the details the library gives; an archive of the
// other kind names the setting [wrapper] archiveManager to change. For
// ArchiveUse::ServesPage, a zip archive whose start page is encrypted and
// cannot be read as the setting [wrapper] encrypted says (it is false, or
// the page does not decrypt with the shell's password) is refused too,
// naming both ways out. The code is the zip library's for a zip archive,
// UNZ_OPENERROR (-1000) for a file that is missing or cannot be read, and -1
// for a KelPak archive the library refuses.
//
// Other entries of a zip archive that cannot be read as the setting says
// refuse nothing: one warning names how many, the first of them, and the
// fix; every other entry is served.
ArchiveAccessManager* openContentArchive(const QString& path, const QString& kind, ArchiveUse use);

// In forward mode the page comes from the folder `base` (the bundled
// archive's):
// throws ArchiveException (code UNZ_OPENERROR, -1000) when the start page is
// not a file there that can be read. Its message names the file looked for
// and where the package folder's wrapper/ goes.
void checkForwardStartPage(const QString& base);
