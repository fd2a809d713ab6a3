#pragma once

#include "kelpak/kelpak_export.h"

#include <QByteArray>
#include <QIODevice>

namespace kelpak {

// Page-compressed storage on another device. Written, it cuts the byte stream
// into pages of PageSize bytes and stores each as a 32-bit big-endian length
// followed by the page compressed at zlib level 9 (a 32-bit big-endian count
// of the page's bytes, then a zlib stream). Read, it gives the bytes back one
// page at a time, so memory stays at one page whatever the size of the data.
//
// A device is used either for writing or for reading, never both. It is
// sequential: pos() counts the uncompressed bytes read or written, and only a
// seek to the current position succeeds. A page that is truncated or does not
// decompress to its declared size is a read error (read() returns -1 and
// errorString() says why), never a silent end of data: after one, atEnd() is
// false and every later read() returns -1.
class KELPAK_EXPORT CompressedDevice : public QIODevice
{
    Q_OBJECT
public:
    static constexpr int PageSize = 0x80000;

    CompressedDevice(QIODevice* device, bool ownsDevice);
    // Flushes the last page when open for writing; deletes the device below
    // when it owns it.
    ~CompressedDevice() override;

    bool open(OpenMode mode) override;
    // Flushes the last page when open for writing.
    void close() override;

    bool isSequential() const override;
    qint64 pos() const override;
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;
    bool reset() override;

    // Compresses and writes the buffered page; false when the device below
    // did not take it whole (and from then on: the written stream is broken).
    bool flush();
    bool isReadyToCompressAndFlushPage() const;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 readLineData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    enum class PageState { Ready, Loaded, End, Failed };

    // Makes sure a page with unread bytes is loaded, or that the end of the
    // stream or a failure was reached. When `direct` is not null and the next
    // page fits into `directSize` bytes, it is decompressed straight there and
    // its size returned through `directSize`.
    PageState nextPage(char* direct = nullptr, qint64* directSize = nullptr);
    bool readExactly(char* data, qint64 size);
    PageState failRead(const QString& why);

    QIODevice* m_device;
    bool m_ownsDevice;
    QByteArray m_page;        // uncompressed page being read or filled
    QByteArray m_compressed;  // compressed form of the page being read
    qint64 m_pageReadPos = 0;
    PageState m_state = PageState::Ready;
    qint64 m_pos = 0;         // uncompressed bytes delivered or taken
    bool m_writeFailed = false; // a page was lost: the stream written is broken
};

} // namespace kelpak
