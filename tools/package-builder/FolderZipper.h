#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class QuaZip;

// Packs every file below a folder into a new zip archive. Entry names are
// the files' paths relative to the folder, with "/" separators, in UTF-8;
// folders get no entries of their own. With a password every entry is
// encrypted with it (classic zip encryption); without one none is.
//
// Files are streamed into their entries in chunks, so memory stays flat
// whatever their size; files of 2 GiB and more get zip64 entries. The bytes
// read from every file are checked against its size, and the finished
// archive's directory against the files packed. With a password every file
// is read twice, as classic encryption needs the entry's CRC before its data;
// a file whose bytes differ between the two readings fails the pack.
class FolderZipper
{
public:
    explicit FolderZipper(const QByteArray& password = QByteArray());
    ~FolderZipper();

    // Called now and then while packing: files and bytes done of the totals.
    using ProgressHandler = std::function<void(qint64 filesDone, qint64 filesTotal,
                                               qint64 bytesDone, qint64 bytesTotal)>;
    void setProgressHandler(const ProgressHandler& handler);

    // Writes the archive next to output (output + ".part") and moves it into
    // place, replacing an existing output in one step, when it is complete.
    // On failure returns false and leaves output untouched; error() says why,
    // with the path and the system's reason.
    bool pack(const QString& folder, const QString& output);
    QString error() const;

    // Files from this size on are stored as zip64 entries.
    static constexpr qint64 Zip64Threshold = qint64(1) << 31;

private:
    bool write(const QString& folder, const QString& archive);
    bool addFile(QuaZip& zip, const QString& path, const QString& name, qint64 size);
    bool checkDirectory(const QString& archive, const QStringList& names, const QList<qint64>& sizes);
    QString targetReason(int zipError) const;

    QByteArray password;
    QString message;
    ProgressHandler progress;
    // The archive file; it remembers why a write failed.
    class ArchiveFile;
    std::unique_ptr<ArchiveFile> target;
    qint64 filesDone = 0;
    qint64 filesTotal = 0;
    qint64 bytesDone = 0;
    qint64 bytesTotal = 0;
};
