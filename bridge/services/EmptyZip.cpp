/*
 * Recognizes an empty zip archive by reading the whole file into memory and checking that it is
 * exactly one end record, with zeroed counts, whose stated comment length covers every byte after
 * it.
 */
#include "EmptyZip.h"

#include "zipio/FileDoor.h"

#include <QByteArray>
#include <QFile>

bool isEmptyZip(QIODevice& file)
{
    const qint64 endRecordSize = 22;
    if (!file.isReadable() || file.isSequential() || file.size() < endRecordSize
        || file.size() > endRecordSize + 0xffff || !file.seek(0))
        return false;
    const QByteArray bytes = file.readAll();
    if (bytes.size() != file.size() || !bytes.startsWith("PK\x05\x06"))
        return false;
    // Disk numbers, entry counts, directory size and offset: all zero.
    for (int i = 4; i < 20; ++i) {
        if (bytes.at(i) != 0)
            return false;
    }
    const int commentLength = uchar(bytes.at(20)) | (uchar(bytes.at(21)) << 8);
    // The comment length must account for the rest of the file exactly, so a 30-byte file passes
    // only when the stored length is 8.
    return commentLength == bytes.size() - endRecordSize;
}

bool isEmptyZip(const QString& path)
{
    const std::unique_ptr<QFile> file = FileDoor::openForReading(path);
    return file && isEmptyZip(*file);
}
