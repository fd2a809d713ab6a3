#pragma once

#include "kelpak/kelpak_export.h"

#include <QIODevice>

namespace kelpak {

// A window (start and length) of another device, shown as a device of its own:
// one member of an archive file reads like a file. The view owns the device
// below it and deletes it with itself.
//
// The view keeps QIODevice's own position (it always opens unbuffered), so
// pos(), atEnd() and seek() are those of the reader, and every read seeks the
// device below to the matching place first: several views may share nothing
// but may be read in any interleaving.
class KELPAK_EXPORT IODeviceView : public QIODevice
{
    Q_OBJECT
public:
    IODeviceView(QIODevice* device, qint64 start, qint64 length);
    ~IODeviceView() override;

    // Fails when the device below is not open for the same access or when the
    // window does not lie inside it.
    bool open(OpenMode mode) override;

    bool isSequential() const override;
    qint64 pos() const override;
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;
    bool reset() override;

    // Bytes left between the current position and the end of the window.
    qint64 maxToEnd() const;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    bool placeDevice();

    QIODevice* m_device;
    qint64 m_start;
    qint64 m_length;
    qint64 m_sequentialPos = 0;
};

} // namespace kelpak
