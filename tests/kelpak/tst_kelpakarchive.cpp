// Reading archives: the format by hand, hostile files, devices on members,
// several readers at once.

#include "KelpakTestUtils.h"

#include "kelpak/Archive.h"
#include "kelpak/CompressedDevice.h"
#include "kelpak/NotKelPakArchive.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using kelpak::Archive;
using kelpak::Entry;
using namespace kelpaktest;

namespace {

// The golden archive's one compressed member: 3000 text bytes from seed 5, which fit one page.
const QByteArray GoldenText = textBytes(3000, 5);
const QByteArray GoldenPng = "PNGDATA";

// g/{a.txt (compressed), b.png (raw), sub/{e.txt (empty)}}, written from the
// format by hand.
QByteArray goldenArchive(qint16 version = 2)
{
    // The data area holds a.txt's single page and then the PNG bytes raw, so b.png starts at
    // offset p, the page's length; offsets in records count from the data area, not from the
    // file's start.
    const QByteArray pageBytes = page(GoldenText);
    const qint64 p = pageBytes.size();
    const QByteArray data = pageBytes + GoldenPng;
    // Options 4 marks a folder and 2 a compressed file here; "g" claims 3 children and "sub" 1.
    // The two trailing null hashes close "sub" and then "g", since a record's hash comes after all
    // its children.
    const QByteArray tree = recordHead(QStringLiteral("g"), 0, 0, 4, 3)
        + fileRecord(QStringLiteral("a.txt"), 0, p, 2, md5(GoldenText))
        + fileRecord(QStringLiteral("b.png"), p, GoldenPng.size(), 0, md5(GoldenPng))
        + recordHead(QStringLiteral("sub"), 0, 0, 4, 1)
        + fileRecord(QStringLiteral("e.txt"), p + GoldenPng.size(), 0, 0, md5(QByteArray("")))
        + bytes(QByteArray()) + bytes(QByteArray());
    // The header is 34 bytes: the magic as a QDataStream string (4 + 12), the version (2) and two
    // 8-byte offsets. So the data starts at 34 and the tree right after the data.
    return header(version, 34 + data.size(), 34) + data + tree;
}

// A file member paired with its path from the root, the root's name included.
struct Member
{
    QString path;
    Entry entry;
};

// Joins names with '/' from the root down, e.g. "pkg/js/app.js"; folders only recurse, so a folder
// with no files adds nothing.
void collectFiles(const Entry& entry, const QString& prefix, QVector<Member>& out)
{
    const QString path = prefix.isEmpty() ? entry.name() : prefix + QLatin1Char('/') + entry.name();
    if (entry.isFile()) {
        out.append({path, entry});
        return;
    }
    for (const Entry& child : entry.children())
        collectFiles(child, path, out);
}

// The empty prefix makes the root's own name the first part of every path.
QVector<Member> filesOf(const Archive& archive)
{
    QVector<Member> out;
    collectFiles(archive.root(), QString(), out);
    return out;
}

} // namespace

class TestKelpakArchive : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void readsHandWrittenArchive();
    void anyVersionLoads();
    void notAKelPakFile_data();
    void notAKelPakFile();
    void missingFileGivesNull();
    void corruptHeaderOrTreeThrows_data();
    void corruptHeaderOrTreeThrows();
    void everyTruncationThrows();
    void mutationsThrowOrReadSafely_data();
    void mutationsThrowOrReadSafely();

    void devicesOnMembers();
    void windowsOutsideTheDataGiveNoDevice_data();
    void windowsOutsideTheDataGiveNoDevice();
    void devicesInterleaveAndOutliveTheArchive();
    void vanishedArchiveFileThrows();
    void manyThreadsReadOneArchive();

private:
    QString writeArchive(const QString& name, const QByteArray& bytes);
    QString packFixture();

    QTemporaryDir m_dir;
    QString m_packed;
};

void TestKelpakArchive::initTestCase()
{
    // Entry is registered with the meta-type system before any QSignalSpy is made on the archive's
    // signals.
    qRegisterMetaType<Entry>();
    QVERIFY(m_dir.isValid());
    // Packed once and shared by the tests; an empty path means the writer failed, which the tests
    // using it detect through a failed load or an explicit check.
    m_packed = packFixture();
}

// Writing again under the same name replaces the earlier file, so loops reuse one path.
QString TestKelpakArchive::writeArchive(const QString& name, const QByteArray& bytes)
{
    const QString path = m_dir.filePath(name);
    writeFile(path, bytes);
    return path;
}

// A small package made by the writer: text across pages, raw media, an empty
// file, nested folders.
QString TestKelpakArchive::packFixture()
{
    // index.html's 600000 bytes span many compressed pages; clip.mp4 and data.bin are random
    // bytes, so they do not compress well.
    const QString src = m_dir.filePath(QStringLiteral("src/pkg"));
    writeFile(src + QStringLiteral("/index.html"), textBytes(600000, 11));
    writeFile(src + QStringLiteral("/js/app.js"), textBytes(4000, 12));
    writeFile(src + QStringLiteral("/media/clip.mp4"), randomBytes(70000, 13));
    writeFile(src + QStringLiteral("/media/empty.txt"), QByteArray());
    writeFile(src + QStringLiteral("/data.bin"), randomBytes(3000, 14));
    const QString out = m_dir.filePath(QStringLiteral("fixture.kelpak"));
    std::unique_ptr<Archive> archive(Archive::makeAndSave(out, QDir(src)));
    // An empty path when the writer gives no archive.
    return archive ? out : QString();
}

void TestKelpakArchive::readsHandWrittenArchive()
{
    const QString path = writeArchive(QStringLiteral("golden.kelpak"), goldenArchive());
    Archive archive;
    QSignalSpy head(&archive, &Archive::headLoaded);
    QVERIFY(archive.load(path));
    QCOMPARE(head.count(), 1);
    // headLoaded's arguments are the version and then 34, which here is both the header's length
    // and the data offset.
    QCOMPARE(head.at(0).at(0).value<ushort>(), ushort(2));
    QCOMPARE(head.at(0).at(1).toLongLong(), 34);

    const Entry root = archive.root();
    QCOMPARE(root.name(), QStringLiteral("g"));
    QVERIFY(root.isDir());
    QCOMPARE(root.children().size(), 3);

    // The path is looked up ignoring case: "A.TXT" finds "a.txt".
    const Entry a = archive.find(QStringLiteral("g/A.TXT"));
    QCOMPARE(int(a.options()), int(Entry::Compressed));
    QCOMPARE(a.offset(), 0);
    QCOMPARE(a.hash(), md5(GoldenText));
    std::unique_ptr<QIODevice> device(archive.makeReadOnlyDevice(a));
    QVERIFY(device);
    QVERIFY(device->isSequential());
    // A compressed member's device reads sequentially and reports no size, since the unpacked
    // length is known only after the pages are read.
    QCOMPARE(device->size(), -1);
    QCOMPARE(device->readAll(), GoldenText);

    const Entry b = archive.find(QStringLiteral("g/b.png"));
    QCOMPARE(int(b.options()), 0);
    // The raw member's offset is the length of the page before it, relative to the data area.
    QCOMPARE(b.offset(), qint64(page(GoldenText).size()));
    std::unique_ptr<QIODevice> raw(archive.makeReadOnlyDevice(b));
    QVERIFY(raw);
    QCOMPARE(raw->size(), GoldenPng.size());
    QCOMPARE(raw->readAll(), GoldenPng);

    const Entry e = archive.find(QStringLiteral("g/sub/e.txt"));
    QVERIFY(e.isValid());
    // A zero-size member still gives an open device, already at its end.
    std::unique_ptr<QIODevice> empty(archive.makeReadOnlyDevice(e));
    QVERIFY(empty && empty->isOpen());
    QVERIFY(empty->atEnd());
    QCOMPARE(e.hash(), md5(QByteArray()));
}

void TestKelpakArchive::anyVersionLoads()
{
    // Version 7 is not one the tests write elsewhere; the reader takes the version as it comes and
    // reports it back.
    const QString path = writeArchive(QStringLiteral("v7.kelpak"), goldenArchive(7));
    std::unique_ptr<Archive> archive(Archive::makeAndLoad(path));
    QVERIFY(archive);
    QCOMPARE(archive->version(), ushort(7));
    QVERIFY(archive->find(QStringLiteral("g/b.png")).isValid());
}

void TestKelpakArchive::notAKelPakFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    // The start of a ZIP local header, followed by 200 random bytes.
    QTest::newRow("zip") << QByteArray("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10) + randomBytes(200);
    // str("KELPAX") is 16 bytes like the real magic, so mid(16) keeps the rest of the golden
    // archive in place and only the magic is wrong.
    QTest::newRow("other magic") << str(QStringLiteral("KELPAX")) + goldenArchive().mid(16);
    QTest::newRow("lower case magic") << str(QStringLiteral("kelpak")) + goldenArchive().mid(16);
    // Ten bytes end inside the magic string, whose declared length is 12.
    QTest::newRow("short magic") << goldenArchive().left(10);
    // A magic length of 0x7FFFFFFE with only 100 bytes after it must be refused as not a KelPak
    // file, not read as a huge string.
    QTest::newRow("huge magic length") << be32(0x7FFFFFFE) + QByteArray(100, 'K');
}

void TestKelpakArchive::notAKelPakFile()
{
    QFETCH(QByteArray, bytes);
    const QString path = writeArchive(QStringLiteral("other.bin"), bytes);
    // Deleting the result keeps the test free of leaks should a row load after all.
    const QString message = expectException([&] { delete Archive::makeAndLoad(path); });
    QCOMPARE(message, QStringLiteral("It is not an KelPak file"));
    // Callers tell the wrong kind of file by its type, not by the text.
    QVERIFY_EXCEPTION_THROWN(delete Archive::makeAndLoad(path), kelpak::NotKelPakArchive);
}

void TestKelpakArchive::missingFileGivesNull()
{
    // A non-null starting value proves that makeAndLoad really returned null, rather than leaving
    // the pointer as it was, and the empty message proves it threw nothing.
    Archive* archive = reinterpret_cast<Archive*>(1);
    QCOMPARE(expectException([&] { archive = Archive::makeAndLoad(m_dir.filePath(QStringLiteral("none"))); }),
             QString());
    QVERIFY(!archive);
}

void TestKelpakArchive::corruptHeaderOrTreeThrows_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray golden = goldenArchive();
    // Where the golden tree starts: after the 34-byte header, the page and the PNG bytes.
    const qint64 tree = 34 + page(GoldenText).size() + GoldenPng.size();
    const QByteArray dataArea = golden.mid(34, int(tree - 34));
    const QByteArray treeBytes = golden.mid(int(tree));
    const QByteArray magic = str(QStringLiteral("KELPAK"));

    // Only the tree offset follows the version; the data offset is missing.
    QTest::newRow("header cut after the magic") << magic + be16(2) + be64(40);
    // 20 is below the 34-byte header, so the data area would overlap it.
    QTest::newRow("data offset inside the header") << header(2, tree, 20) + golden.mid(34);
    QTest::newRow("negative data offset") << header(2, tree, -1) + golden.mid(34);
    QTest::newRow("tree offset past the end") << header(2, golden.size() + 10, 34) + golden.mid(34);
    // An offset equal to the file's size leaves no bytes for the tree.
    QTest::newRow("tree offset at the end") << header(2, golden.size(), 34) + golden.mid(34);
    QTest::newRow("negative tree offset") << header(2, -100, 34) + golden.mid(34);
    QTest::newRow("tree offset before the data") << header(2, 30, 34) + golden.mid(34);
    QTest::newRow("truncated tree") << golden.left(golden.size() - 1);
    // The root claims 0x10000000 children while only its hash follows; the count must not be
    // trusted for allocation or looping.
    QTest::newRow("child count beyond the data")
        << header(2, tree, 34) + dataArea + recordHead(QStringLiteral("g"), 0, 0, 4, 0x10000000) + bytes({});

    // 300 folders nested one inside the next, each with one child, then a valid one-byte file and
    // the 300 closing hashes; only the depth is wrong.
    QByteArray deep;
    for (int i = 0; i < 300; ++i)
        deep += recordHead(QStringLiteral("d"), 0, 0, 4, 1);
    deep += fileRecord(QStringLiteral("f"), 0, 1, 0, QByteArray());
    for (int i = 0; i < 300; ++i)
        deep += bytes(QByteArray());
    QTest::newRow("nested too deep") << header(2, tree, 34) + dataArea + deep;

    // A tree whose root holds one file record with the given window over the data area, which is
    // otherwise intact.
    auto withFile = [&](qint64 offset, qint64 size) {
        return header(2, tree, 34) + dataArea + recordHead(QStringLiteral("g"), 0, 0, 4, 1)
            + fileRecord(QStringLiteral("f"), offset, size, 0, md5("")) + bytes(QByteArray());
    };
    QTest::newRow("negative offset") << withFile(-1, 5);
    QTest::newRow("negative size") << withFile(0, -5);
    // Starting 3 bytes before the data area's end with size 4 ends one byte past it.
    QTest::newRow("window past the data") << withFile(dataArea.size() - 3, 4);
    QTest::newRow("window into the tree") << withFile(0, dataArea.size() + 1);
    // offset + size overflows qint64, so a check done by plain addition would wrap negative.
    QTest::newRow("overflowing window") << withFile(std::numeric_limits<qint64>::max() - 2, 10);
}

void TestKelpakArchive::corruptHeaderOrTreeThrows()
{
    QFETCH(QByteArray, bytes);
    const QString good = writeArchive(QStringLiteral("good.kelpak"), goldenArchive());
    const QString bad = writeArchive(QStringLiteral("bad.kelpak"), bytes);
    Archive archive;
    // The good archive is loaded first and the spy attached after it, so the spy counts only
    // signals from the failed load.
    QVERIFY(archive.load(good));
    QSignalSpy head(&archive, &Archive::headLoaded);
    // Both loads of the bad file must throw; the second only checks which type arrives.
    const QString message = expectException([&] { archive.load(bad); });
    QVERIFY2(!message.isEmpty(), "a corrupt archive must throw std::runtime_error");
    // A damaged archive is not reported as another kind of file.
    try {
        archive.load(bad);
    } catch (const kelpak::NotKelPakArchive&) {
        QFAIL("a damaged KelPak archive was reported as not a KelPak file");
    } catch (const std::runtime_error&) {
    }
    // Nothing of the bad file was taken.
    QCOMPARE(head.count(), 0);
    QCOMPARE(archive.root().name(), QStringLiteral("g"));
    QCOMPARE(archive.root().children().size(), 3);
    // Its members still read from the file it was loaded from.
    QCOMPARE(archive.path(), good);
    std::unique_ptr<QIODevice> png(archive.makeReadOnlyDevice(archive.find(QStringLiteral("g/b.png"))));
    QVERIFY(png);
    QCOMPARE(png->readAll(), GoldenPng);
}

// NotKelPakArchive is caught as std::runtime_error by expectException, so cuts inside the magic,
// length 0 included, also count as throwing.
void TestKelpakArchive::everyTruncationThrows()
{
    QVERIFY(!m_packed.isEmpty());
    const QByteArray whole = readFile(m_packed);
    for (const QByteArray& full : {goldenArchive(), whole}) {
        for (int length = 0; length < full.size(); ++length) {
            // Past the header only the tree region matters; step through the data area.
            if (length > 40 && length < full.size() - 600 && length % 997 != 0)
                continue;
            const QString path = writeArchive(QStringLiteral("cut.kelpak"), full.left(length));
            const QString message = expectException([&] { delete Archive::makeAndLoad(path); });
            QVERIFY2(!message.isEmpty(), qPrintable(QStringLiteral("length %1 loaded").arg(length)));
        }
    }
}

void TestKelpakArchive::mutationsThrowOrReadSafely_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("bits flipped") << 0;
    QTest::newRow("zeroed") << 1;
    QTest::newRow("0x7F") << 2;
    QTest::newRow("0x80") << 3;
    QTest::newRow("plus one") << 4;
    QTest::newRow("0xFF") << 5;
}

void TestKelpakArchive::mutationsThrowOrReadSafely()
{
    QFETCH(int, kind);
    const QByteArray golden = goldenArchive();
    int loaded = 0;
    // Each byte of the golden archive is changed alone, one archive per position.
    for (int at = 0; at < golden.size(); ++at) {
        QByteArray bytes = golden;
        const char c = bytes[at];
        switch (kind) {
        case 0: bytes[at] = char(~c); break;
        case 1: bytes[at] = 0; break;
        case 2: bytes[at] = 0x7F; break;
        case 3: bytes[at] = char(0x80); break;
        // char arithmetic wraps, so 0xFF becomes 0x00.
        case 4: bytes[at] = char(c + 1); break;
        default: bytes[at] = char(0xFF); break;
        }
        const QString path = writeArchive(QStringLiteral("mutated.kelpak"), bytes);
        std::unique_ptr<Archive> archive;
        try {
            // Throwing is an accepted outcome; a mutation that loads must then read within bounds.
            archive.reset(Archive::makeAndLoad(path));
        } catch (const std::runtime_error&) {
            continue;
        }
        QVERIFY(archive);
        ++loaded;
        for (const Member& m : filesOf(*archive)) {
            std::unique_ptr<QIODevice> device;
            try {
                device.reset(archive->makeReadOnlyDevice(m.entry));
            } catch (const std::runtime_error&) {
                continue;
            }
            if (!device)
                continue;
            // Every read ends; a raw member never gives more than its window,
            // a compressed one never more than its pages can hold.
            const qint64 bound = m.entry.options().testFlag(Entry::Compressed)
                ? (m.entry.size() / 12 + 1) * kelpak::CompressedDevice::PageSize
                : m.entry.size();
            qint64 total = 0;
            int calls = 0;
            char buffer[1000];
            // 100000 calls caps the loop, so a device that never reaches its end fails the check
            // below instead of hanging the test.
            for (; calls < 100000; ++calls) {
                const qint64 n = device->read(buffer, sizeof buffer);
                if (n <= 0)
                    break;
                total += n;
            }
            QVERIFY2(calls < 100000, qPrintable(QStringLiteral("reading %1 did not end (byte %2)").arg(m.path).arg(at)));
            QVERIFY(total <= bound);
        }
    }
    QVERIFY(loaded > 0); // bytes of names and hashes may change freely
}

void TestKelpakArchive::devicesOnMembers()
{
    std::unique_ptr<Archive> archive(Archive::makeAndLoad(m_packed));
    QVERIFY(archive);
    const QString src = m_dir.filePath(QStringLiteral("src"));
    QSignalSpy opened(archive.get(), &Archive::entryOpened);
    const QVector<Member> members = filesOf(*archive);
    // The five files of packFixture, found under the root "pkg".
    QCOMPARE(members.size(), 5);
    for (const Member& m : members) {
        std::unique_ptr<QIODevice> device(archive->makeReadOnlyDevice(m.entry));
        QVERIFY(device);
        const QByteArray onDisk = readFile(src + QLatin1Char('/') + m.path);
        if (m.entry.options().testFlag(Entry::Compressed)) {
            QCOMPARE(device->size(), -1);
            QVERIFY(device->isSequential());
        } else {
            QCOMPARE(device->size(), m.entry.size());
        }
        const QByteArray content = device->readAll();
        QVERIFY(content == onDisk);
        QCOMPARE(md5(content), m.entry.hash());
    }
    // entryOpened is emitted once for each device made.
    QCOMPARE(opened.count(), members.size());
    // A folder and an invalid entry give null, not a device or an exception.
    QVERIFY(!archive->makeReadOnlyDevice(archive->find(QStringLiteral("pkg/media"))));
    QVERIFY(!archive->makeReadOnlyDevice(Entry()));
}

void TestKelpakArchive::windowsOutsideTheDataGiveNoDevice_data()
{
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("size");
    QTest::newRow("past the data") << qint64(1 << 30) << qint64(10);
    QTest::newRow("negative offset") << qint64(-10) << qint64(5);
    QTest::newRow("negative size") << qint64(0) << qint64(-5);
    QTest::newRow("overflowing") << std::numeric_limits<qint64>::max() << qint64(2);
}

void TestKelpakArchive::windowsOutsideTheDataGiveNoDevice()
{
    QFETCH(qint64, offset);
    QFETCH(qint64, size);
    std::unique_ptr<Archive> archive(Archive::makeAndLoad(m_packed));
    QVERIFY(archive);
    // The Entry is made by hand, so only the device's own check of its window against the
    // archive's data stands between it and the file; it must return null rather than throw.
    QVERIFY(!archive->makeReadOnlyDevice(Entry(QStringLiteral("made.up"), offset, size)));
}

void TestKelpakArchive::devicesInterleaveAndOutliveTheArchive()
{
    std::unique_ptr<Archive> archive(Archive::makeAndLoad(m_packed));
    QVERIFY(archive);
    std::unique_ptr<QIODevice> html(archive->makeReadOnlyDevice(archive->find(QStringLiteral("pkg/index.html"))));
    std::unique_ptr<QIODevice> clip(archive->makeReadOnlyDevice(archive->find(QStringLiteral("pkg/media/clip.mp4"))));
    QVERIFY(html && clip);
    // The archive is destroyed before any read: each device must keep what it needs to read on its
    // own.
    archive.reset();

    const QString src = m_dir.filePath(QStringLiteral("src/pkg"));
    QByteArray a, b;
    char buffer[5000];
    for (;;) {
        // Odd read sizes that differ between the two devices interleave their reads at unaligned
        // points; a device at its end keeps returning 0 while the other goes on.
        const qint64 n1 = html->read(buffer, 4093);
        QVERIFY(n1 >= 0);
        a.append(buffer, int(n1));
        const qint64 n2 = clip->read(buffer, 777);
        QVERIFY(n2 >= 0);
        b.append(buffer, int(n2));
        if (n1 == 0 && n2 == 0)
            break;
    }
    QVERIFY(a == readFile(src + QStringLiteral("/index.html")));
    QVERIFY(b == readFile(src + QStringLiteral("/media/clip.mp4")));
}

void TestKelpakArchive::vanishedArchiveFileThrows()
{
    const QString path = writeArchive(QStringLiteral("gone.kelpak"), goldenArchive());
    std::unique_ptr<Archive> archive(Archive::makeAndLoad(path));
    QVERIFY(archive);
    // The archive is loaded, then its file removed; making a device opens the file again and must
    // throw with the file-opening message.
    QVERIFY(QFile::remove(path));
    const QString message =
        expectException([&] { delete archive->makeReadOnlyDevice(archive->find(QStringLiteral("g/b.png"))); });
    QVERIFY2(message.startsWith(QStringLiteral("Kelpak cannot open kelpak file: ")), qPrintable(message));
}

void TestKelpakArchive::manyThreadsReadOneArchive()
{
    std::unique_ptr<Archive> archive(Archive::makeAndLoad(m_packed));
    QVERIFY(archive);
    const QVector<Member> members = filesOf(*archive);
    std::atomic<int> failures{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    // QTest's check macros belong in the test's own thread, so each thread counts failures in
    // atomics checked after the joins.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (int i = 0; i < members.size(); ++i) {
                    // Each thread starts t members along the list, so threads read different
                    // members at the same time.
                    const Member& m = members.at((i + t) % members.size());
                    const Entry found = archive->find(m.path);
                    std::unique_ptr<QIODevice> device(archive->makeReadOnlyDevice(found));
                    bool ok = false;
                    // Chunk sizes differ per thread, from 1000 up to 1000 + 7 * 4099 = 29693
                    // bytes; a null device counts as a failure since ok stays false.
                    const QByteArray content = device ? readInChunks(device.get(), 1000 + t * 4099, &ok) : QByteArray();
                    if (!ok || md5(content) != m.entry.hash())
                        ++failures;
                    ++reads;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    QCOMPARE(failures.load(), 0);
    // 8 threads times 3 rounds times the members: every iteration ran to its end.
    QCOMPARE(reads.load(), 8 * 3 * members.size());
}

QTEST_GUILESS_MAIN(TestKelpakArchive)
#include "tst_kelpakarchive.moc"
