// The windowed view and the page-compressed device.

#include "KelpakTestUtils.h"

#include "kelpak/CompressedDevice.h"
#include "kelpak/IODeviceView.h"

#include <QBuffer>
#include <QtTest>

using kelpak::CompressedDevice;
using kelpak::IODeviceView;
using namespace kelpaktest;

namespace {

// The tests size their data around this page size, so that streams end exactly on a page boundary,
// just before one or just after one.
constexpr int PageSize = CompressedDevice::PageSize;

// A device that is open for writing but refuses every byte.
class RefusingDevice : public QIODevice
{
public:
    // The device opens itself write-only, so a CompressedDevice over it passes its open check for
    // writing; writeCalls lets a test count how many writes reached it.
    RefusingDevice() { open(WriteOnly); }
    int writeCalls = 0;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    // Every write is counted and then fails with -1, so no byte is ever accepted.
    qint64 writeData(const char*, qint64) override
    {
        ++writeCalls;
        return -1;
    }
};

// Splits a page-compressed stream into its pages, checking the framing.
QList<QByteArray> splitPages(const QByteArray& stream)
{
    // Each frame is a 4-byte big-endian length followed by that many payload bytes. For example,
    // lengths 12 then 5 put frames at offsets 0 and 16, and the walk stops at 25.
    QList<QByteArray> pages;
    int at = 0;
    while (at < stream.size()) {
        const quint32 length = qFromBigEndian<quint32>(stream.constData() + at);
        pages.append(stream.mid(at + 4, int(length)));
        at += 4 + int(length);
    }
    return pages;
}

// Compresses data into an in-memory buffer and returns the framed bytes. flush has to push out the
// last partial page here, because buffer.data() is copied before the device's destructor runs.
QByteArray compressedStream(const QByteArray& data)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    CompressedDevice device(&buffer, false);
    device.open(QIODevice::WriteOnly);
    device.write(data);
    device.flush();
    return buffer.data();
}

} // namespace

class TestKelpakDevices : public QObject
{
    Q_OBJECT
private slots:
    void viewReadsItsWindow();
    void viewKeepsPositionsRightWithBufferedReaders();
    void viewSeeks();
    void viewRefusesWindowOutsideDevice_data();
    void viewRefusesWindowOutsideDevice();
    void viewKeepsWritesInItsWindow();
    void viewReportsVanishedData();
    void viewsInterleave();

    void pagesAreFullButTheLast();
    void readBackInAnyChunkSize_data();
    void readBackInAnyChunkSize();
    void readLinesAcrossPages();
    void flushAndDestruction();
    void readDeviceDoesNotWriteOnDestruction();
    void positionsAndSeeks();
    void compressedMemberEndsWithItsWindow();
    void emptyStreamReadsNothing();
    void corruptPagesAreReadErrors_data();
    void corruptPagesAreReadErrors();
    void writingToARefusingTargetEnds();
    void openModes();
};

// The window starts 100 bytes in and is 10 bytes long, and positions count from the window's
// start. Once the window is used up, a read returns 0 rather than an error.
void TestKelpakDevices::viewReadsItsWindow()
{
    QByteArray data = randomBytes(1000);
    QBuffer* buffer = new QBuffer(&data);
    QVERIFY(buffer->open(QIODevice::ReadOnly));
    IODeviceView view(buffer, 100, 10);
    QVERIFY(view.open(QIODevice::ReadOnly));
    QCOMPARE(view.pos(), 0);
    QCOMPARE(view.size(), 10);
    QVERIFY(!view.atEnd());
    char chunk[4];
    QCOMPARE(view.read(chunk, 4), 4);
    QCOMPARE(QByteArray(chunk, 4), data.mid(100, 4));
    QCOMPARE(view.readAll(), data.mid(104, 6));
    QVERIFY(view.atEnd());
    QCOMPARE(view.pos(), 10);
    QCOMPARE(view.read(chunk, 4), 0);
}

void TestKelpakDevices::viewKeepsPositionsRightWithBufferedReaders()
{
    // getChar/peek/readLine used to leave QIODevice's buffer ahead of the
    // device below; the view's own position is what counts.
    QByteArray data = "xxxxxline one\nline two\nlast" + QByteArray(50, 'y');
    QBuffer* buffer = new QBuffer(&data);
    QVERIFY(buffer->open(QIODevice::ReadOnly));
    // The window skips the five 'x' bytes and is 22 bytes long: "line one\n" (9) plus "line two\n"
    // (9) plus "last" (4). The trailing 'y' bytes therefore must never appear.
    IODeviceView view(buffer, 5, 22);
    QVERIFY(view.open(QIODevice::ReadOnly));
    // peek returns bytes without moving the view's position.
    QCOMPARE(view.peek(4), QByteArray("line"));
    QCOMPARE(view.pos(), 0);
    QCOMPARE(view.readLine(), QByteArray("line one\n"));
    QCOMPARE(view.pos(), 9);
    char c = 0;
    QVERIFY(view.getChar(&c));
    QCOMPARE(c, 'l');
    QCOMPARE(view.pos(), 10);
    // getChar already took the 'l', so this line is the rest, and the position becomes 18.
    QCOMPARE(view.readLine(), QByteArray("ine two\n"));
    QCOMPARE(view.readLine(), QByteArray("last"));
    QVERIFY(view.atEnd());
    QCOMPARE(view.pos(), 22);
}

void TestKelpakDevices::viewSeeks()
{
    QByteArray data = randomBytes(1000);
    QBuffer* buffer = new QBuffer(&data);
    QVERIFY(buffer->open(QIODevice::ReadOnly));
    // The window covers bytes 200 to 499 of the buffer.
    IODeviceView view(buffer, 200, 300);
    QVERIFY(view.open(QIODevice::ReadOnly));
    QCOMPARE(view.read(50), data.mid(200, 50));
    // A view position of 250 maps to buffer offset 450, leaving 50 bytes. So a read of 100 yields
    // only those 50.
    QVERIFY(view.seek(250));
    QCOMPARE(view.pos(), 250);
    QCOMPARE(view.maxToEnd(), 50);
    QCOMPARE(view.read(100), data.mid(450, 50));
    QVERIFY(view.atEnd());
    QVERIFY(view.reset());
    QCOMPARE(view.read(3), data.mid(200, 3));
    // Seeking to 300 (the size) would be the end, but 301 is past it and is refused, as is any
    // negative position.
    QVERIFY(!view.seek(301));
    QVERIFY(!view.seek(-1));
    // The device below moved by someone else: the next read still comes from the window.
    buffer->seek(0);
    // The read resumes at view position 3, which is buffer offset 203, whatever the buffer's own
    // position is.
    QCOMPARE(view.read(3), data.mid(203, 3));
}

// Every row describes a window that does not fit in the 1000-byte device. For example, 990 + 11 =
// 1001, and the last row's start plus length overflows qint64.
void TestKelpakDevices::viewRefusesWindowOutsideDevice_data()
{
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("length");
    QTest::newRow("past the end") << qint64(990) << qint64(11);
    QTest::newRow("start past the end") << qint64(1001) << qint64(0);
    QTest::newRow("negative start") << qint64(-1) << qint64(5);
    QTest::newRow("negative length") << qint64(10) << qint64(-5);
    QTest::newRow("overflowing") << qint64(10) << std::numeric_limits<qint64>::max();
}

void TestKelpakDevices::viewRefusesWindowOutsideDevice()
{
    QFETCH(qint64, start);
    QFETCH(qint64, length);
    QByteArray data(1000, 'a');
    QBuffer* buffer = new QBuffer(&data);
    QVERIFY(buffer->open(QIODevice::ReadOnly));
    IODeviceView view(buffer, start, length);
    // A bad window is rejected at open, with an error string, rather than at construction.
    QVERIFY(!view.open(QIODevice::ReadOnly));
    QVERIFY(!view.errorString().isEmpty());
}

void TestKelpakDevices::viewKeepsWritesInItsWindow()
{
    QByteArray data(20, '.');
    QBuffer* buffer = new QBuffer(&data);
    QVERIFY(buffer->open(QIODevice::ReadWrite));
    IODeviceView view(buffer, 5, 4);
    QVERIFY(view.open(QIODevice::ReadWrite));
    // A 6-byte write into a 4-byte window is cut to 4 bytes. The next write, at the window's end,
    // fails, and the bytes outside positions 5 to 8 stay '.'.
    QCOMPARE(view.write("abcdef"), 4);
    QCOMPARE(view.write("z"), -1);
    QCOMPARE(data, QByteArray(".....abcd..........."));
}

void TestKelpakDevices::viewReportsVanishedData()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f"));
    QVERIFY(writeFile(path, randomBytes(4000)));
    auto* file = new QFile(path);
    QVERIFY(file->open(QIODevice::ReadOnly));
    IODeviceView view(file, 1000, 2000);
    QVERIFY(view.open(QIODevice::ReadOnly));
    // Shrinking the file to 1500 bytes leaves only 500 of the window's 2000 bytes (1000 to 1499)
    // on disk, hence the limit of 500 below.
    QFile::resize(path, 1500);
    bool ok = true;
    const QByteArray got = readInChunks(&view, 256, &ok);
    QVERIFY(!ok); // an error, not a short member that looks whole
    QVERIFY(got.size() <= 500);
    QVERIFY(!view.errorString().isEmpty());
    QVERIFY(!view.atEnd()); // the reader must not take the data for complete
}

// Two views over separate QFile handles of one file, read alternately in 333- and 777-byte steps,
// must each keep their own position. A view at its end just returns empty reads while the other
// catches up.
void TestKelpakDevices::viewsInterleave()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f"));
    const QByteArray data = randomBytes(10000);
    QVERIFY(writeFile(path, data));
    auto* first = new QFile(path);
    auto* second = new QFile(path);
    QVERIFY(first->open(QIODevice::ReadOnly) && second->open(QIODevice::ReadOnly));
    IODeviceView a(first, 0, 5000);
    IODeviceView b(second, 5000, 5000);
    QVERIFY(a.open(QIODevice::ReadOnly));
    QVERIFY(b.open(QIODevice::ReadOnly));
    QByteArray ra, rb;
    while (!a.atEnd() || !b.atEnd()) {
        ra += a.read(333);
        rb += b.read(777);
    }
    QCOMPARE(ra, data.left(5000));
    QCOMPARE(rb, data.mid(5000));
}

void TestKelpakDevices::pagesAreFullButTheLast()
{
    // 2 * PageSize + 1 bytes must give two full pages and a third holding the single last byte.
    // Each page's payload decompresses on its own with qUncompress.
    const QByteArray data = textBytes(2 * PageSize + 1);
    const QList<QByteArray> pages = splitPages(compressedStream(data));
    QCOMPARE(pages.size(), 3);
    QCOMPARE(qUncompress(pages.at(0)), data.left(PageSize));
    QCOMPARE(qUncompress(pages.at(1)), data.mid(PageSize, PageSize));
    QCOMPARE(qUncompress(pages.at(2)), data.right(1));

    // Writing in odd pieces gives the same pages.
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        CompressedDevice device(&buffer, false);
        QVERIFY(device.open(QIODevice::WriteOnly));
        // The data is written in 99991-byte pieces, and each write must report its whole piece as
        // taken.
        for (int at = 0; at < data.size(); at += 99991)
            QCOMPARE(device.write(data.mid(at, 99991)), qint64(data.mid(at, 99991).size()));
        QCOMPARE(device.pos(), qint64(data.size()));
    }
    // The device's destructor, run at the closing brace above, writes the final partial page. The
    // stream must match a single large write byte for byte.
    QCOMPARE(buffer.data(), compressedStream(data));
}

void TestKelpakDevices::readBackInAnyChunkSize_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("chunk");
    // The rows cover one byte, just under a page, exactly a page and just over two pages. Each
    // size is read in chunks smaller than, equal to and larger than a page.
    for (int size : {1, PageSize - 1, PageSize, 2 * PageSize + 1}) {
        for (int chunk : {1, 1000, PageSize, 3 * PageSize}) {
            // One-byte reads are only run for sizes up to a page.
            if (chunk == 1 && size > PageSize)
                continue;
            QTest::addRow("%d bytes in %d", size, chunk) << size << chunk;
        }
    }
}

void TestKelpakDevices::readBackInAnyChunkSize()
{
    QFETCH(int, size);
    QFETCH(int, chunk);
    const QByteArray data = textBytes(size);
    QByteArray stream = compressedStream(data);
    QBuffer buffer(&stream);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    CompressedDevice device(&buffer, false);
    QVERIFY(device.open(QIODevice::ReadOnly));
    // The reading device is sequential and reports its size as unknown (-1).
    QVERIFY(device.isSequential());
    QCOMPARE(device.size(), -1);

    QByteArray out;
    QByteArray piece(chunk, Qt::Uninitialized);
    for (;;) {
        const qint64 n = device.read(piece.data(), chunk);
        QVERIFY(n >= 0);
        if (n == 0)
            break;
        // One read never spans two pages.
        QVERIFY((out.size() % PageSize) + n <= PageSize);
        out.append(piece.constData(), int(n));
        QCOMPARE(device.pos(), qint64(out.size()));
    }
    QCOMPARE(out.size(), data.size());
    QVERIFY(out == data);
    QVERIFY(device.atEnd());
}

void TestKelpakDevices::readLinesAcrossPages()
{
    // PageSize - 3 'a' bytes plus "bc\n" end exactly on the first page's last byte, so "def\n"
    // starts the second page.
    QByteArray data = QByteArray(PageSize - 3, 'a') + "bc\ndef\n" + "tail";
    QByteArray stream = compressedStream(data);
    QBuffer buffer(&stream);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    CompressedDevice device(&buffer, false);
    QVERIFY(device.open(QIODevice::ReadOnly));
    QCOMPARE(device.readLine(), QByteArray(PageSize - 3, 'a') + "bc\n");
    QCOMPARE(device.readLine(), QByteArray("def\n"));
    QCOMPARE(device.readLine(), QByteArray("tail"));
    QVERIFY(device.atEnd());
    QCOMPARE(device.pos(), qint64(data.size()));
}

void TestKelpakDevices::flushAndDestruction()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        CompressedDevice device(&buffer, false);
        QVERIFY(device.open(QIODevice::WriteOnly));
        QVERIFY(device.flush());
        QCOMPARE(buffer.size(), 0); // nothing buffered, nothing written
        QCOMPARE(device.write("hello"), 5);
        // "hello" stays buffered because the page is not full. Nothing reaches the buffer until
        // the device is destroyed or closed.
        QCOMPARE(buffer.size(), 0);
        QVERIFY(!device.isReadyToCompressAndFlushPage());
    }
    // Destroying the device at the closing brace wrote exactly one page.
    QCOMPARE(splitPages(buffer.data()).size(), 1);
    QCOMPARE(qUncompress(splitPages(buffer.data()).first()), QByteArray("hello"));

    // close() writes the last page too.
    QBuffer closed;
    closed.open(QIODevice::WriteOnly);
    CompressedDevice device(&closed, false);
    QVERIFY(device.open(QIODevice::WriteOnly));
    device.write("abc");
    device.close();
    QCOMPARE(qUncompress(splitPages(closed.data()).first()), QByteArray("abc"));
}

void TestKelpakDevices::readDeviceDoesNotWriteOnDestruction()
{
    QByteArray stream = compressedStream(textBytes(1000));
    const QByteArray before = stream;
    QBuffer* buffer = new QBuffer(&stream);
    QVERIFY(buffer->open(QIODevice::ReadWrite));
    {
        // The device owns the buffer here, although the buffer is open read-write.
        CompressedDevice device(buffer, true); // deletes the buffer
        QVERIFY(device.open(QIODevice::ReadOnly));
        QCOMPARE(device.read(10).size(), 10);
    }
    // Reading and then destroying the device must leave the stream's bytes unchanged.
    QCOMPARE(stream, before);
}

void TestKelpakDevices::positionsAndSeeks()
{
    QByteArray stream = compressedStream(textBytes(PageSize + 10));
    QBuffer buffer(&stream);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    CompressedDevice device(&buffer, false);
    QVERIFY(device.open(QIODevice::ReadOnly));
    // Before any data is consumed, a reset is allowed.
    QVERIFY(device.reset()); // nothing read yet
    QCOMPARE(device.read(100).size(), 100);
    QCOMPARE(device.pos(), 100);
    QCOMPARE(device.peek(10).size(), 10);
    QCOMPARE(device.pos(), 100);
    // Only a seek to the current position succeeds. Both a backward seek (0) and a forward seek
    // (5000) are refused, and after data was read a reset fails too.
    QVERIFY(device.seek(100));
    QVERIFY(!device.seek(0));
    QVERIFY(!device.seek(5000));
    QVERIFY(!device.reset());
    QVERIFY(!device.atEnd());
    QCOMPARE(device.readAll().size(), PageSize + 10 - 100);
    QVERIFY(device.atEnd());
}

void TestKelpakDevices::compressedMemberEndsWithItsWindow()
{
    const QByteArray member = textBytes(PageSize + 77);
    const QByteArray stream = compressedStream(member);
    // More pages follow the member's window.
    QByteArray file = QByteArray(34, 'h') + stream + compressedStream(textBytes(5000, 9));
    auto* buffer = new QBuffer(&file);
    QVERIFY(buffer->open(QIODevice::ReadOnly));
    auto* view = new IODeviceView(buffer, 34, stream.size());
    QVERIFY(view->open(QIODevice::ReadOnly));
    CompressedDevice device(view, true);
    QVERIFY(device.open(QIODevice::ReadOnly));
    bool ok = false;
    QVERIFY(readInChunks(&device, 4096, &ok) == member);
    QVERIFY(ok);
    QVERIFY(device.atEnd());
}

void TestKelpakDevices::emptyStreamReadsNothing()
{
    // An empty read-only buffer is a valid stream with no pages, so it is at its end at once with
    // no error.
    QBuffer buffer;
    buffer.open(QIODevice::ReadOnly);
    CompressedDevice device(&buffer, false);
    QVERIFY(device.open(QIODevice::ReadOnly));
    QVERIFY(device.atEnd());
    QCOMPARE(device.readAll(), QByteArray());
}

void TestKelpakDevices::corruptPagesAreReadErrors_data()
{
    QTest::addColumn<QByteArray>("stream");
    // goodBytes counts decoded bytes from intact pages that may be delivered before the error.
    QTest::addColumn<int>("goodBytes"); // bytes that may come before the error

    const QByteArray good = page(textBytes(1000));
    QByteArray corrupted = good;
    // Flips bits in one byte inside the first frame, so the stored length still matches but the
    // compressed data is damaged.
    corrupted[20] = char(corrupted[20] ^ 0x55);

    // 100 bytes declared, a megabyte of zeros in the stream.
    const QByteArray bomb = page(QByteArray(1 << 20, '\0'), 100);

    // Rows whose first page is intact must still deliver its 1000 bytes before failing on what
    // follows.
    QTest::newRow("truncated length") << good + QByteArray("\0\0", 2) << 1000;
    QTest::newRow("truncated page") << good + good.left(good.size() - 5) << 1000;
    QTest::newRow("zero length") << be32(0) << 0;
    QTest::newRow("null array") << be32(0xFFFFFFFFu) << 0;
    QTest::newRow("length beyond any page") << be32(0x7FFFFFF0) + QByteArray(64, 'x') << 0;
    QTest::newRow("declared size zero") << page(textBytes(1000), 0) << 0;
    QTest::newRow("declared size above a page") << page(textBytes(1000), PageSize + 1) << 0;
    QTest::newRow("declared size too large") << page(textBytes(1000), 1001) << 0;
    QTest::newRow("declared size too small") << page(textBytes(1000), 999) << 0;
    QTest::newRow("zlib bomb") << bomb << 0;
    QTest::newRow("garbage in stream") << corrupted << 0;
    QTest::newRow("bad second page") << good + page(textBytes(10), 0) << 1000;
}

void TestKelpakDevices::corruptPagesAreReadErrors()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, goodBytes);
    // Each corrupt stream is read with one-byte, 333-byte and page-sized chunks, so the error is
    // caught whatever the read size.
    for (int chunk : {1, 333, PageSize}) {
        QBuffer buffer(&stream);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        CompressedDevice device(&buffer, false);
        QVERIFY(device.open(QIODevice::ReadOnly));
        bool ok = true;
        const QByteArray got = readInChunks(&device, chunk, &ok, 100000);
        QVERIFY2(!ok, "a corrupt page must be a read error");
        QCOMPARE(got.size(), goodBytes);
        QVERIFY(!device.errorString().isEmpty());
        QVERIFY(!device.atEnd()); // an error, not the end of the data
        char byte;
        // The error persists: a later read returns -1 again and atEnd stays false, so a reader
        // cannot take a cut-off stream for a whole one.
        QCOMPARE(device.read(&byte, 1), qint64(-1));
        QVERIFY(!device.atEnd());
    }
}

void TestKelpakDevices::writingToARefusingTargetEnds()
{
    RefusingDevice target;
    CompressedDevice device(&target, false);
    QVERIFY(device.open(QIODevice::WriteOnly));
    const QByteArray data = textBytes(3 * PageSize);
    // Three pages of data meet a target that refuses every byte, so the write fails with -1 and
    // sets an error string.
    QCOMPARE(device.write(data), -1);
    QVERIFY(!device.errorString().isEmpty());
    QVERIFY(!device.flush());
    QCOMPARE(device.write("x"), -1);
    // Both the failed flush and the later write return -1, and the target saw at most two write
    // attempts. The device therefore does not keep pushing pages after the first refusal.
    QVERIFY(target.writeCalls <= 2);
}

void TestKelpakDevices::openModes()
{
    QBuffer buffer;
    CompressedDevice device(&buffer, false);
    // Opening fails while the device below is closed. Once it is read-only, write and read-write
    // modes are refused and only read-only is accepted.
    QVERIFY(!device.open(QIODevice::ReadOnly)); // device below not open
    buffer.open(QIODevice::ReadOnly);
    QVERIFY(!device.open(QIODevice::WriteOnly));
    QVERIFY(!device.open(QIODevice::ReadWrite));
    QVERIFY(device.open(QIODevice::ReadOnly));
}

// Q_OBJECT in a .cpp file needs its moc output included here; QTEST_GUILESS_MAIN supplies a main
// that runs the slots without a GUI application.
QTEST_GUILESS_MAIN(TestKelpakDevices)
#include "tst_kelpakdevices.moc"
