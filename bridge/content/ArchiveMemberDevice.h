#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <memory>

// The device handed out for one member of the content archive: it reads
// through the device below (which it owns) unchanged, and logs the first
// failed read once, with the member's path and the reason, so that a damaged
// member the web engine fails on leaves a trace in the log.
//
// Sequential or not, sized or not, as the device below is; atEnd() is that
// device's, so a failed read is never taken for the end of the data.
class ArchiveMemberDevice : public QIODevice
{
    Q_OBJECT
public:
    // `member` must be open for reading; the new device is open read-only.
    ArchiveMemberDevice(QIODevice* member, const QString& path, QObject* parent = nullptr);
    ~ArchiveMemberDevice() override;

    // Reads what is left of the member into `content`, which grows with the
    // bytes really read, never with a size the archive claims. False when a
    // read fails (logged once) or the content would not fit a QByteArray;
    // errorString() then says why and `content` holds what came before.
    bool readToEnd(QByteArray& content);

    void close() override;
    bool isSequential() const override;
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    void reportFailure();

    std::unique_ptr<QIODevice> device;
    const QString path;
    bool reported = false;
};
