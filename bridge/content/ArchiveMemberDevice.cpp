/*
 * Wraps an archive member's device, which it owns, and passes reads through unchanged. readToEnd()
 * grows its buffer in chunks from the bytes actually read, up to the most a QByteArray holds. A
 * read that fails sets the error string every time but logs a warning only once.
 */
#include "ArchiveMemberDevice.h"

#include <climits>

namespace {
// The largest content a QByteArray holds, with room for its header.
const qint64 maxContentSize = qint64(INT_MAX) - 64;
// Each pass of readToEnd() reads at most this much.
const qint64 readChunkSize = 64 * 1024;
}

ArchiveMemberDevice::ArchiveMemberDevice(QIODevice* member, const QString& path, QObject* parent)
    : QIODevice(parent)
    , device(member)
    , path(path)
{
    // A member that is null or unreadable leaves this device closed, so isOpen() guards every
    // later use of `device`.
    if (device && device->isReadable())
        QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

ArchiveMemberDevice::~ArchiveMemberDevice() = default;

bool ArchiveMemberDevice::readToEnd(QByteArray& content)
{
    content.clear();
    for (;;) {
        // Room shrinks near the cap: with content at maxContentSize - 1000 bytes, room is 1000; at
        // the cap it is 0.
        const qint64 room = qMin(readChunkSize, maxContentSize - content.size());
        if (room <= 0) {
            // At the cap, end of data means the content fit exactly.
            if (atEnd())
                return true;
            setErrorString(QStringLiteral("too large to hold"));
            return false;
        }
        const int before = content.size();
        content.resize(before + int(room));
        const qint64 got = read(content.data() + before, room);
        // Trims the buffer to the bytes read; a failed read (-1) keeps only the earlier content.
        content.resize(before + int(qMax<qint64>(got, 0)));
        if (got <= 0)
            return got == 0;
    }
}

void ArchiveMemberDevice::close()
{
    QIODevice::close();
    if (device)
        device->close();
}

bool ArchiveMemberDevice::isSequential() const
{
    return device && device->isSequential();
}

qint64 ArchiveMemberDevice::size() const
{
    return device ? device->size() : 0;
}

bool ArchiveMemberDevice::seek(qint64 pos)
{
    if (!isOpen() || isSequential())
        return QIODevice::seek(pos);
    if (!device->seek(pos)) {
        setErrorString(device->errorString());
        return false;
    }
    return QIODevice::seek(pos);
}

bool ArchiveMemberDevice::atEnd() const
{
    // A closed device counts as ended, which also covers a null `device`.
    return !isOpen() || device->atEnd();
}

qint64 ArchiveMemberDevice::readData(char* data, qint64 maxSize)
{
    const qint64 got = device->read(data, maxSize);
    if (got < 0)
        reportFailure();
    return got;
}

qint64 ArchiveMemberDevice::writeData(const char*, qint64)
{
    return -1;
}

void ArchiveMemberDevice::reportFailure()
{
    setErrorString(device->errorString());
    // The error string stays current for each failure, but the warning is logged only once.
    if (reported)
        return;
    reported = true;
    qWarning("Archive member '%s' cannot be read: %s.", qUtf8Printable(path),
             qUtf8Printable(device->errorString()));
}
