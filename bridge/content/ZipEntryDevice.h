#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <memory>

class QuaZip;
class ZipHandlePool;

// One member of a zip archive, read straight out of the archive file as the
// reader asks for it (the member is never held in memory whole).
//
// While open, the device holds a handle of its own on the archive (borrowed
// from the pool) and goes to the member by its stored directory position, so
// opening costs a few small reads whatever the archive's size. It is random-access with the member's
// uncompressed size: a forward seek inflates and drops the bytes in between,
// a backward seek starts the member again.
//
// Every byte delivered is summed into a CRC-32; the read that reaches the end
// of the member checks it against the directory's. Damaged data, a wrong
// password, a member shorter than the directory says or a CRC mismatch make
// read() return -1 (and zipError() tell the zip library's code), never 0
// before the end.
class ZipEntryDevice : public QIODevice
{
    Q_OBJECT
public:
    // Where a member is and what the directory says of it.
    struct Location {
        quint64 directoryOffset = 0; // of its central directory record
        quint64 fileNumber = 0;      // its index in the directory
        qint64 size = 0;             // uncompressed
        quint32 crc = 0;
        bool encrypted = false;
    };

    ZipEntryDevice(std::shared_ptr<ZipHandlePool> handles, const Location& location,
                   const QByteArray& password, QObject* parent = nullptr);
    ~ZipEntryDevice() override;

    // Read-only only; the device is always unbuffered (it streams).
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override;
    qint64 size() const override;
    bool seek(qint64 pos) override;

    // The zip library's error code of the last failure, 0 when none.
    int zipError() const;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    bool startMember();
    void stopMember();
    void fail(int code, const QString& text);

    const std::shared_ptr<ZipHandlePool> handles;
    const Location location;
    const QByteArray password;
    std::unique_ptr<QuaZip> zip;
    bool memberOpen = false;
    qint64 memberPos = 0; // bytes inflated since the member was started
    quint32 crc = 0;      // of those bytes
    int error = 0;
};
