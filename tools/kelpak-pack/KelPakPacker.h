#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>

namespace kelpak {
class Archive;
class Entry;
}

// Packs a package folder's wrapper/ tree into a KelPak archive with the
// library, which leaves out hidden files and folders, symbolic links, and
// anything that is neither a file nor a folder. Every path it will leave out,
// anywhere in the package folder, is named before packing starts; a file or
// folder it would leave out because it cannot read it, or a name that is not
// valid UTF-8 (the page could never ask for it), fails the pack instead.
//
// The archive is written beside the output and read back with the library
// before it replaces the output: every file must be found where it was
// written, with the size it was written with, and every compressed member
// must read to its end giving the file's size and digest.
class KelPakPacker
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

    // Called now and then while packing: files and bytes done of the totals.
    using ProgressHandler = std::function<void(qint64 filesDone, qint64 filesTotal,
                                               qint64 bytesDone, qint64 bytesTotal)>;
    void setProgressHandler(const ProgressHandler& handler);

    // Called with the path of the finished archive file before it is read
    // back and moved into place. Tests damage the file here.
    void setBeforeReadBack(const std::function<void(const QString& archive)>& hook);

    // Packs `folder`/wrapper into output + ".part" and moves that into place,
    // replacing an existing output in one step, once it reads back whole. On
    // failure returns false, removes the partial file and leaves output
    // untouched; error() says why.
    bool pack(const QString& folder, const QString& output);
    QString error() const;

    // After a successful pack(): the files packed and their bytes.
    qint64 filesPacked() const;
    qint64 bytesPacked() const;

private:
    bool survey(const QString& folder);
    bool surveyFolder(const QByteArray& folder, const QString& prefix);
    bool write(const QString& wrapper, const QString& partial);
    bool readBack(const kelpak::Archive& written, const QString& partial);
    bool compare(const kelpak::Archive& loaded, const kelpak::Entry& written, const kelpak::Entry& read,
                 const QString& path, QHash<QString, qint64>& expected);

    LeftOutHandler leftOut;
    ProgressHandler progress;
    std::function<void(const QString&)> beforeReadBack;
    QString message;
    // The files the archive will hold, by their path in it, with their sizes.
    QHash<QString, qint64> files;
    qint64 filesTotal = 0;
    qint64 bytesTotal = 0;
    qint64 filesDone = 0;
    qint64 bytesDone = 0;
};
