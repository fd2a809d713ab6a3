#pragma once

#include <QString>

class ArchiveAccessManager;

// Opens the packaged content archive at `path` with the manager that the
// setting [wrapper] archiveManager names: "kelpak" for KelPakArchiveManager,
// any other word for ZipArchiveAccessManager. The caller owns the manager.
//
// Throws ArchiveException when the archive cannot be served. Its message
// names the path, the kind of archive expected and the reason: "missing",
// "not readable", "not a zip archive", "not a KelPak archive" or "damaged
// directory", with the details the library gives; an archive of the other
// kind names the setting [wrapper] archiveManager to change. A zip archive
// whose encrypted entries cannot be served (the setting [wrapper] encrypted
// is false, or they do not decrypt with the shell's password) is refused
// too, naming both ways out. The code is the zip library's for a zip
// archive, UNZ_OPENERROR (-1000) for a file that is missing or cannot be
// read, and -1 for a KelPak archive the library refuses.
ArchiveAccessManager* openContentArchive(const QString& path, const QString& kind);
