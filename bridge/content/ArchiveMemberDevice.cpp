#include "ArchiveMemberDevice.h"

ArchiveMemberDevice::ArchiveMemberDevice(QIODevice* member, const QString& path, QObject* parent)
    : QIODevice(parent)
    , device(member)
    , path(path)
{
    if (device && device->isReadable())
        QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

ArchiveMemberDevice::~ArchiveMemberDevice() = default;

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
    if (reported)
        return;
    reported = true;
    qWarning("Archive member '%s' cannot be read: %s.", qUtf8Printable(path),
             qUtf8Printable(device->errorString()));
}
