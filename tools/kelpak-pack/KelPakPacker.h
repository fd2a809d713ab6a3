#pragma once

#include "tools/common/Packer.h"
#include "tools/common/PackerSupport.h"

#include "kelpak/Entry.h"

#include <QHash>
#include <QString>

#include <functional>

namespace kelpak {
class Archive;
}

// Packs a package folder's wrapper/ tree into a KelPak archive with the
// library, which leaves out hidden files and folders, symbolic links, and
// anything that is neither a file nor a folder. Every path it will leave out,
// anywhere in the package folder, is named before packing starts; a file or
// folder it would leave out because it cannot read it, a name that is not
// valid UTF-8 (the page could never ask for it), two names in one folder
// that differ only in letter case (the archive finds names regardless of
// case, so the page could load only one of them), and a start page that
// would be left out fail the pack instead.
//
// The archive is written beside the output and read back with the library
// before it replaces the output: every file must be found where it was
// written, with the size it was written with, and every member, stored as it
// is or compressed, must read to its end giving the file's size and digest.
// A file that changed since the survey (its size, or its times for one
// rewritten in place), or was swapped for something that is not a file,
// fails the pack, naming it.
class KelPakPacker : public packer::Packer
{
public:
    // Why a path is left out.
    enum class LeftOut {
        BesideWrapper, // only wrapper/ goes into the archive
        Hidden,
        SymbolicLink,
        Special, // a FIFO, device or socket
    };

    // Called once for each path left out, before the archive is written;
    // `what` says what it is (e.g. "a hidden folder", "a symbolic link to
    // ../media").
    using LeftOutHandler = std::function<void(LeftOut why, const QString& path, const QString& what)>;
    void setLeftOutHandler(const LeftOutHandler& handler);

private:
    // A file the archive will hold: its path as the file system takes it,
    // and the file as the survey saw it (its size among the rest).
    struct Source
    {
        QByteArray path;
        packer::FileStamp stamp;
    };

    bool survey(const QString& folder) override;
    bool surveyFolder(const QByteArray& folder, const QString& prefix);
    bool write(int descriptor, const QString& partial) override;
    bool readBack(int descriptor, const QString& partial) override;
    QString libraryPath(int descriptor, const QString& partial) const;
    QString changedFile(const QHash<qint64, qint64>& compressedSources) const;
    QString changedFileNow() const;
    bool compare(const kelpak::Archive& loaded, const kelpak::Entry& written, const kelpak::Entry& read,
                 const QString& path, QHash<QString, Source>& expected);

    LeftOutHandler leftOut;
    // The package's wrapper/ folder, the archive's root.
    QString wrapper;
    // The files the archive will hold, by their path in it.
    QHash<QString, Source> files;
    // The entry tree as it was written, offsets and digests included.
    kelpak::Entry writtenRoot;
};
