/*
 * Shows a window of another device, start plus length bytes, as a device of its own whose
 * positions begin at 0. Reads and writes are clamped to the window, and placeDevice seeks the
 * device below to start + pos before each transfer. For a sequential device below, no seeks happen
 * and m_sequentialPos counts the position instead. The view deletes the device it wraps.
 */
#include "kelpak/IODeviceView.h"

#include <limits>

namespace kelpak {

IODeviceView::IODeviceView(QIODevice* device, qint64 start, qint64 length)
    : m_device(device)
    , m_start(start)
    , m_length(length)
{
    // The device below is set to the window's start only when seeking is possible and start lies
    // within it. Otherwise open() or placeDevice deal with the position.
    if (m_device && m_device->isOpen() && !m_device->isSequential() && m_start >= 0
        && m_start <= m_device->size())
        m_device->seek(m_start);
}

IODeviceView::~IODeviceView()
{
    // The view owns the device below and deletes it with itself.
    delete m_device;
}

bool IODeviceView::open(OpenMode mode)
{
    if (!m_device || !m_device->isOpen()) {
        setErrorString(QStringLiteral("The underlying device is not open"));
        return false;
    }
    if ((mode & ReadOnly && !m_device->isReadable()) || (mode & WriteOnly && !m_device->isWritable())) {
        setErrorString(QStringLiteral("The underlying device is not open for this access"));
        return false;
    }
    // This rejects a window whose end would overflow qint64, before start + length is computed
    // below.
    if (m_start < 0 || m_length < 0 || m_start > std::numeric_limits<qint64>::max() - m_length) {
        setErrorString(QStringLiteral("Invalid window %1+%2").arg(m_start).arg(m_length));
        return false;
    }
    // A sequential device has no known size, so the window can only be checked against a
    // random-access one.
    if (!m_device->isSequential() && m_start + m_length > m_device->size()) {
        setErrorString(QStringLiteral("Window %1+%2 lies past the end of the device (%3 bytes)")
                           .arg(m_start).arg(m_length).arg(m_device->size()));
        return false;
    }
    return QIODevice::open(mode | Unbuffered);
}

bool IODeviceView::isSequential() const
{
    return m_device && m_device->isSequential();
}

qint64 IODeviceView::pos() const
{
    // QIODevice keeps no position for a sequential device.
    return isSequential() ? m_sequentialPos : QIODevice::pos();
}

qint64 IODeviceView::size() const
{
    return m_length;
}

bool IODeviceView::seek(qint64 pos)
{
    // Seeking to m_length, the end of the window, is allowed, and nothing beyond it.
    if (pos < 0 || pos > m_length)
        return false;
    return QIODevice::seek(pos);
}

bool IODeviceView::atEnd() const
{
    return !isOpen() || maxToEnd() <= 0;
}

bool IODeviceView::reset()
{
    return seek(0);
}

qint64 IODeviceView::maxToEnd() const
{
    return m_length - pos();
}

bool IODeviceView::placeDevice()
{
    if (m_device->isSequential())
        return true;
    // The device below is seeked again when it has moved since the last transfer, and left alone
    // when it is already in place.
    const qint64 target = m_start + QIODevice::pos();
    if (m_device->pos() == target || m_device->seek(target))
        return true;
    setErrorString(m_device->errorString());
    return false;
}

qint64 IODeviceView::readData(char* data, qint64 maxSize)
{
    // For example, with a window of 100 bytes at position 90 and maxSize 64, only 10 bytes are
    // asked of the device below.
    const qint64 wanted = qMin(maxSize, maxToEnd());
    if (wanted <= 0)
        return 0;
    if (!placeDevice())
        return -1;
    const qint64 got = m_device->read(data, wanted);
    if (got < 0) {
        setErrorString(m_device->errorString());
        return -1;
    }
    if (got == 0) {
        // The window was checked on open: the data below has gone since.
        setErrorString(QStringLiteral("Unexpected end of data at %1 of %2").arg(pos()).arg(m_length));
        return -1;
    }
    if (isSequential())
        m_sequentialPos += got;
    return got;
}

qint64 IODeviceView::writeData(const char* data, qint64 size)
{
    // Writes stay inside the window.
    const qint64 wanted = qMin(size, maxToEnd());
    // An attempt to write past the end of the window is an error, while a write of zero bytes is
    // not.
    if (wanted <= 0)
        return size > 0 ? -1 : 0;
    if (!placeDevice())
        return -1;
    const qint64 written = m_device->write(data, wanted);
    if (written > 0 && isSequential())
        m_sequentialPos += written;
    return written;
}

} // namespace kelpak
