/*
 * Stores a byte stream as a chain of independently compressed pages on another device, and reads
 * such a chain back. Writing, writeData fills m_page up to PageSize bytes, and flush compresses it
 * and writes a 4-byte big-endian length before the qCompress output. Reading, nextPage reads one
 * length and its bytes into m_compressed, then decompresses them either into m_page or straight
 * into the caller's buffer. readData and readLineData hand out the rest of m_page. m_state records
 * whether a page is loaded, whether the stream ended, or whether a read failed, and the Failed
 * state is never left once reached.
 */
#include "kelpak/CompressedDevice.h"

#include <QtEndian>

#include <cstring>
#include <zlib.h>

namespace kelpak {

namespace {
// The largest compressed page: the size prefix and zlib's bound for a full page.
const qint64 MaxCompressedPage = 4 + qint64(compressBound(CompressedDevice::PageSize));
// A page of one byte still needs its size prefix and a minimal zlib stream.
const qint64 MinCompressedPage = 4 + 8;
} // namespace

CompressedDevice::CompressedDevice(QIODevice* device, bool ownsDevice)
    : m_device(device)
    , m_ownsDevice(ownsDevice)
{
}

CompressedDevice::~CompressedDevice()
{
    // The last, partly filled page is only written here or in close(), so destroying the device
    // without this would drop up to PageSize - 1 bytes.
    if (isOpen() && (openMode() & WriteOnly))
        flush();
    if (m_ownsDevice)
        delete m_device;
}

bool CompressedDevice::open(OpenMode mode)
{
    const bool reading = mode & ReadOnly;
    const bool writing = mode & WriteOnly;
    // Both flags or neither flag set is rejected, since one m_page serves either as the write
    // buffer or as the read buffer.
    if (reading == writing) {
        setErrorString(QStringLiteral("A compressed device is opened either for reading or for writing"));
        return false;
    }
    if (!m_device || !m_device->isOpen()) {
        setErrorString(QStringLiteral("The underlying device is not open"));
        return false;
    }
    if ((reading && !m_device->isReadable()) || (writing && !m_device->isWritable())) {
        setErrorString(QStringLiteral("The underlying device is not open for this access"));
        return false;
    }
    // The writer fills a whole page before it compresses it; the reader
    // takes room for a page only when one does not fit the caller's buffer,
    // and only as large as that page.
    if (writing)
        m_page.reserve(PageSize);
    // Clearing every piece of read and write state lets a closed device be opened again from a
    // clean start.
    m_page.resize(0);
    m_pageReadPos = 0;
    m_state = PageState::Ready;
    m_pos = 0;
    m_writeFailed = false;
    // Unbuffered makes QIODevice pass the caller's own buffer and size to readData, so the
    // direct-decompression path in nextPage can take a page when the caller asks for at least a
    // whole page.
    return QIODevice::open(mode | Unbuffered);
}

void CompressedDevice::close()
{
    if (isOpen() && (openMode() & WriteOnly))
        flush();
    QIODevice::close();
}

bool CompressedDevice::isSequential() const
{
    return true;
}

qint64 CompressedDevice::pos() const
{
    // Bytes peeked or pushed back wait in QIODevice's own buffer.
    return m_pos - QIODevice::bytesAvailable();
}

qint64 CompressedDevice::size() const
{
    return -1;
}

bool CompressedDevice::seek(qint64 pos)
{
    // Only a seek to where the device already is succeeds, so reset() succeeds only before
    // anything has been read or written.
    if (isOpen() && pos == this->pos())
        return true;
    setErrorString(QStringLiteral("A compressed device cannot seek"));
    return false;
}

bool CompressedDevice::atEnd() const
{
    if (!isOpen() || !(openMode() & ReadOnly))
        return true;
    // Ready and a fully read Loaded page both fall through to the device below, because another
    // page may still follow there.
    if (QIODevice::bytesAvailable() > 0)
        return false;
    switch (m_state) {
    case PageState::End:
        return true;
    case PageState::Failed:
        // Not an end: a reader that sees -1 from read() with atEnd() true
        // takes the data for complete (the web engine does).
        return false;
    case PageState::Loaded:
        if (m_pageReadPos < m_page.size())
            return false;
        break;
    case PageState::Ready:
        break;
    }
    // Ready and a fully read Loaded page both fall through to the device below, because another
    // page may still follow there.
    return m_device->atEnd();
}

bool CompressedDevice::reset()
{
    return seek(0);
}

bool CompressedDevice::isReadyToCompressAndFlushPage() const
{
    return m_device && m_device->isWritable() && m_page.size() >= PageSize;
}

bool CompressedDevice::flush()
{
    if (m_writeFailed)
        return false;
    if (m_page.isEmpty())
        return true;
    // qCompress puts the uncompressed size as 4 big-endian bytes before the zlib stream, and
    // nextPage reads that size back as the page's declared size.
    const QByteArray packed = qCompress(m_page, 9);
    // The page is emptied before the writes, so a failed write loses these bytes for good, and
    // m_writeFailed then makes every later flush and writeData fail.
    m_page.resize(0);
    uchar length[4];
    qToBigEndian<quint32>(quint32(packed.size()), length);
    if (m_device->write(reinterpret_cast<const char*>(length), 4) != 4
        || m_device->write(packed) != packed.size()) {
        setErrorString(QStringLiteral("Compressed page cannot be written: %1").arg(m_device->errorString()));
        m_writeFailed = true;
        return false;
    }
    return true;
}

qint64 CompressedDevice::writeData(const char* data, qint64 size)
{
    if (m_writeFailed)
        return -1;
    qint64 taken = 0;
    while (taken < size) {
        // A page left full by an earlier call is flushed before more bytes are added to it.
        if (m_page.size() >= PageSize) {
            // A full page that cannot be written: take no more.
            if (!isReadyToCompressAndFlushPage())
                break;
            if (!flush())
                return -1;
        }
        // For example, with 524000 bytes buffered and 1000 bytes offered, n is 288, which fills
        // the page and sends it to flush at the line below. The other 712 bytes start the next
        // page.
        const qint64 n = qMin(qint64(PageSize - m_page.size()), size - taken);
        m_page.append(data + taken, int(n));
        taken += n;
        if (isReadyToCompressAndFlushPage() && !flush())
            return -1; // the page lost held bytes already counted as taken
    }
    m_pos += taken;
    // Some bytes may have been taken when the loop stopped at a full page it could not write, and
    // those are reported as a short write. Only when nothing at all was taken is the call an
    // error.
    if (taken == 0 && size > 0) {
        setErrorString(QStringLiteral("The underlying device takes no more pages"));
        return -1;
    }
    return taken;
}

qint64 CompressedDevice::readData(char* data, qint64 maxSize)
{
    if (maxSize <= 0)
        return 0;
    // A new page is needed only when no page is loaded or the current one has been read to its
    // end.
    if (m_state != PageState::Loaded || m_pageReadPos >= m_page.size()) {
        qint64 direct = maxSize;
        switch (nextPage(data, &direct)) {
        case PageState::End:
            return 0;
        case PageState::Failed:
            return -1;
        default:
            break;
        }
        // A page decompressed straight into data is already delivered, and m_page stays empty.
        if (direct > 0) {
            m_pos += direct;
            return direct;
        }
    }
    // Copies as much of the loaded page as fits. A read never crosses a page boundary, so it can
    // return fewer bytes than asked while more pages follow.
    const qint64 n = qMin(maxSize, qint64(m_page.size()) - m_pageReadPos);
    std::memcpy(data, m_page.constData() + m_pageReadPos, size_t(n));
    m_pageReadPos += n;
    m_pos += n;
    return n;
}

qint64 CompressedDevice::readLineData(char* data, qint64 maxSize)
{
    qint64 got = 0;
    while (got < maxSize) {
        if (m_state != PageState::Loaded || m_pageReadPos >= m_page.size()) {
            const PageState state = nextPage();
            if (state == PageState::End)
                break;
            if (state == PageState::Failed)
                return got > 0 ? got : -1;
        }
        const char* from = m_page.constData() + m_pageReadPos;
        // The search for a newline is limited to what both the page and the caller's room allow. A
        // line that spans pages is joined by the loop.
        qint64 n = qMin(maxSize - got, qint64(m_page.size()) - m_pageReadPos);
        const void* newline = std::memchr(from, '\n', size_t(n));
        if (newline)
            n = static_cast<const char*>(newline) - from + 1;
        std::memcpy(data + got, from, size_t(n));
        m_pageReadPos += n;
        m_pos += n;
        got += n;
        if (newline)
            break;
    }
    return got;
}

CompressedDevice::PageState CompressedDevice::nextPage(char* direct, qint64* directSize)
{
    qint64 directLimit = 0;
    if (directSize) {
        // A size pointer given without a buffer still gets 0 back, and nothing is decompressed
        // into it.
        directLimit = direct ? *directSize : 0;
        *directSize = 0;
    }
    if (m_state == PageState::End || m_state == PageState::Failed)
        return m_state;

    uchar header[4];
    qint64 got = 0;
    while (got < 4) {
        const qint64 n = m_device->read(reinterpret_cast<char*>(header) + got, 4 - got);
        if (n < 0)
            return failRead(QStringLiteral("Compressed data cannot be read: %1").arg(m_device->errorString()));
        if (n == 0)
            break;
        got += n;
    }
    // A stream that ends exactly on a page boundary is a normal end. A header cut short after 1 to
    // 3 bytes is a failure.
    if (got == 0) {
        m_state = PageState::End;
        return m_state;
    }
    if (got < 4)
        return failRead(QStringLiteral("Truncated page length"));

    const qint64 length = qFromBigEndian<quint32>(header);
    // The length is checked before any allocation, so a corrupt header cannot reserve more than
    // MaxCompressedPage bytes.
    if (length < MinCompressedPage || length > MaxCompressedPage)
        return failRead(QStringLiteral("Bad page length %1").arg(length));
    // A member of one small page allocates only that page; a second, larger
    // page takes room for the largest page at once. The room is kept.
    if (length > m_compressed.capacity())
        m_compressed.reserve(int(m_compressed.capacity() > 0 ? MaxCompressedPage : length));
    m_compressed.resize(int(length));
    if (!readExactly(m_compressed.data(), length))
        return m_state;

    // These are the first 4 bytes of the qCompress output, the size of the page before
    // compression.
    const qint64 declared = qFromBigEndian<quint32>(m_compressed.constData());
    if (declared == 0 || declared > PageSize)
        return failRead(QStringLiteral("Bad page size %1").arg(declared));

    char* target = nullptr;
    // For example, a last page of 1000 bytes and a caller asking for 4096 goes straight into the
    // caller's buffer. A full page of 524288 bytes and the same caller goes into m_page and is
    // handed out over several reads.
    if (direct && directLimit >= declared) {
        target = direct;
    } else {
        m_page.resize(int(declared));
        target = m_page.data();
    }
    uLongf produced = uLongf(declared);
    const int result = ::uncompress(reinterpret_cast<Bytef*>(target), &produced,
                                    reinterpret_cast<const Bytef*>(m_compressed.constData()) + 4,
                                    uLong(length - 4));
    // A page that decompresses to fewer bytes than declared counts as corrupt and is not treated
    // as a short page.
    if (result != Z_OK || qint64(produced) != declared)
        return failRead(QStringLiteral("Page does not decompress to its %1 bytes (zlib %2)").arg(declared).arg(result));

    if (target == direct) {
        *directSize = declared;
        m_page.resize(0);
        m_pageReadPos = 0;
        // m_state stays Ready so that the next read loads the following page. The Loaded value
        // returned tells readData only that the call succeeded.
        m_state = PageState::Ready;
        return PageState::Loaded;
    }
    m_pageReadPos = 0;
    m_state = PageState::Loaded;
    return m_state;
}

bool CompressedDevice::readExactly(char* data, qint64 size)
{
    qint64 got = 0;
    while (got < size) {
        const qint64 n = m_device->read(data + got, size - got);
        if (n < 0) {
            failRead(QStringLiteral("Compressed data cannot be read: %1").arg(m_device->errorString()));
            return false;
        }
        // A zero-byte read in the middle of a page means the page is truncated, so this is a
        // failure and not an end.
        if (n == 0) {
            failRead(QStringLiteral("Truncated page: %1 of %2 bytes").arg(got).arg(size));
            return false;
        }
        got += n;
    }
    return true;
}

CompressedDevice::PageState CompressedDevice::failRead(const QString& why)
{
    // The page is dropped and the state set to Failed, which nextPage returns at once from then
    // on, so every later read gives -1.
    m_page.resize(0);
    m_pageReadPos = 0;
    m_state = PageState::Failed;
    setErrorString(why);
    return m_state;
}

} // namespace kelpak
