#pragma once

#include "tools/common/Packer.h"
#include "tools/common/PackerSupport.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <memory>

#include <sys/types.h>

class QuaZip;

// Packs every file below a folder into a new zip archive. Entry names are
// the files' paths relative to the folder, with "/" separators, in UTF-8;
// folders get no entries of their own. With a password every entry is
// encrypted with it (classic zip encryption); without one none is.
//
// Hidden files are packed like any other. A symbolic link is packed as what
// it leads to, a file or a whole folder, under the link's own path. Before
// anything is written the whole tree is looked at, and the pack fails,
// naming the path, on a link that leads nowhere, in a loop or to a folder
// that holds it, on anything that is neither a file nor a folder (a FIFO, a
// device, a socket, or a link to one), on a file or folder that cannot be
// read, and on a name that is not valid UTF-8 (the page could never ask for
// it): nothing is ever left out.
//
// Files are streamed into their entries in chunks, so memory stays flat
// whatever their size; files of 2 GiB and more get zip64 entries. The bytes
// read from every file are checked against its size, and the file once read
// against what the tree's survey saw: one written to since (its times moved
// on, whatever its size) fails the pack, naming it. The finished archive's
// directory is checked against the files packed, and every entry is read
// back to its end against its CRC. With a password every file is read twice,
// as classic encryption needs the entry's CRC before its data; a file whose
// bytes differ between the two readings fails the pack.
class FolderZipper : public packer::Packer
{
public:
    explicit FolderZipper(const QByteArray& password = QByteArray());
    ~FolderZipper() override;

    // Files from this size on are stored as zip64 entries.
    static constexpr qint64 Zip64Threshold = qint64(1) << 31;

private:
    struct Item
    {
        QString name;    // the entry's name
        QByteArray path; // the file's path as the file system takes it
        qint64 size = 0;
        packer::FileStamp stamp; // the file as the survey saw it
    };
    struct FolderId
    {
        dev_t device;
        ino_t inode;
    };

    bool survey(const QString& folder) override;
    bool write(int descriptor, const QString& archive) override;
    bool readBack(int descriptor, const QString& archive) override;
    bool collect(const QByteArray& folder, const QByteArray& prefix, QVector<FolderId>& enclosing);
    bool addFile(QuaZip& zip, const Item& item);
    bool readEntry(QuaZip& zip, const QString& archive, const QString& name, qint64 size);
    QString targetReason(int zipError) const;

    QByteArray password;
    // The files to pack, in entry name order.
    QVector<Item> items;
    // The archive file; it remembers why a write failed.
    class ArchiveFile;
    std::unique_ptr<ArchiveFile> target;
};
