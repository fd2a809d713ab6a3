// Packing folders: the bytes written, a round trip over every kind of member,
// and the writer's failure paths.

#include "KelpakTestUtils.h"

#include "kelpak/Archive.h"
#include "kelpak/CompressedDevice.h"
#include "kelpak/FSUtils.h"
#include "tests/support/FifoReleaser.h"

#include <QBuffer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

using kelpak::Archive;
using kelpak::Entry;
using kelpak::FSUtils;
using namespace kelpaktest;

namespace {

// Pages of the compressed format. Test sizes are picked at and just past multiples of this.
constexpr int PageSize = kelpak::CompressedDevice::PageSize;

// What a packed file should hold, and whether the writer should store it compressed.
struct Expected
{
    QByteArray content;
    bool compressed;
};

// Reads every file of the tree in stored order, checking the layout of the
// data area on the way.
void walk(const Entry& entry, const QString& prefix, QMap<QString, Entry>& files, QStringList& dirs,
          qint64& nextOffset)
{
    // Paths are joined with '/' from the root's name down, e.g. "package/pages/two pages and a
    // byte.js".
    const QString path = prefix.isEmpty() ? entry.name() : prefix + QLatin1Char('/') + entry.name();
    if (entry.isFile()) {
        // Files must be laid out back to back in tree order. Each offset equals the sum of the
        // sizes of the files walked before it.
        QCOMPARE(entry.offset(), nextOffset);
        QVERIFY(entry.children().isEmpty());
        // nextOffset ends as the length of the whole data area.
        nextOffset += entry.size();
        files.insert(path, entry);
        return;
    }
    dirs << path;
    // Folders carry no window and a null digest.
    QCOMPARE(entry.offset(), 0);
    QCOMPARE(entry.size(), 0);
    QVERIFY(entry.hash().isNull());
    const QVector<Entry> children = entry.children();
    // Strict increase under Entry's order proves children are sorted and that no name appears
    // twice.
    for (int i = 1; i < children.size(); ++i)
        QVERIFY(children.at(i - 1) < children.at(i));
    for (const Entry& child : children)
        walk(child, path, files, dirs, nextOffset);
}

// Makes the steps of save() reachable for a source that fails.
class TestableArchive : public Archive
{
public:
    using Archive::compressAndCopyFileToPak;
    using Archive::copyFileToPak;
};

// An archive's data area that rewrites a source file in place (same size,
// other bytes from `at` on) when the first bytes arrive: the source then
// changes after the reading that gave its digest and while it is copied.
class RewritingTarget : public QBuffer
{
public:
    // The source is rewritten at byte offset at.
    RewritingTarget(const QString& source, qint64 at)
        : source(source)
        , at(at)
    {
    }
    // Becomes true only once the nine bytes of "rewritten" were written over the source. The test
    // checks it to show the change really happened.
    bool rewritten = false;

protected:
    qint64 writeData(const char* data, qint64 size) override
    {
        // If opening or writing the source fails, the flag stays false and the rewrite is tried
        // again on the next write.
        if (!rewritten) {
            QFile file(source);
            rewritten = file.open(QIODevice::ReadWrite) && file.seek(at) && file.write("rewritten") == 9;
        }
        // The incoming bytes are still stored, so the copy itself succeeds. The failure expected
        // later comes from the second reading.
        return QBuffer::writeData(data, size);
    }

private:
    QString source;
    qint64 at;
};

// A file whose first pass stops with an error after some bytes; once
// reopened it reads normally.
class FlakyFile : public QFile
{
public:
    using QFile::QFile;
    bool open(OpenMode mode) override
    {
        // The count decides which pass fails and shows afterwards how many passes the writer made.
        ++opens;
        return QFile::open(mode);
    }
    int opens = 0;

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        // Only the first open errors out, once the position reaches 700000 bytes; later opens read
        // the whole file.
        if (opens == 1 && pos() >= 700000)
            return -1;
        return QFile::readData(data, maxSize);
    }
};

} // namespace

class TestKelpakWriter : public QObject
{
    Q_OBJECT
private slots:
    // Registering Entry lets QSignalSpy store it and lets value<Entry>() recover it from the spied
    // arguments.
    void initTestCase() { qRegisterMetaType<Entry>(); }
    void writesTheFormatByteForByte();
    void roundTripOfEveryKindOfMember();
    void offsetsFollowTheBytesWritten();
    void retryStartsCompressionAgain();
    void sourceNoLongerAFile_data();
    void sourceNoLongerAFile();
    void sourceRewrittenWhileCopied_data();
    void sourceRewrittenWhileCopied();
    void compressedBytesMustMatchTheDigest();
    void outputInsideTheSourceIsLeftOut();
    void missingSourceFolderThrows();
    void uncreatableOutputGivesNull();
    void rootNameFromTheCleanPath_data();
    void rootNameFromTheCleanPath();
    void mediaFileNames_data();
    void mediaFileNames();
    void copyToARefusingTargetThrows();
    void packTool();
};

void TestKelpakWriter::writesTheFormatByteForByte()
{
    QTemporaryDir dir;
    const QString src = dir.filePath(QStringLiteral("g"));
    writeFile(src + QStringLiteral("/b.png"), "PNGDATA");
    writeFile(src + QStringLiteral("/a.mp3"), "xyz");
    writeFile(src + QStringLiteral("/c.txt"), QByteArray());
    QDir(src).mkdir(QStringLiteral("d"));
    const QString out = dir.filePath(QStringLiteral("g.kelpak"));
    std::unique_ptr<Archive> archive(Archive::makeAndSave(out, QDir(src)));
    QVERIFY(archive);

    // Trace: the data area starts at 34 and holds "xyz" then "PNGDATA", 10 bytes, so the tree
    // starts at 34 + 10 = 44. Children appear sorted, a.mp3 before b.png, though b.png was written
    // first. c.txt sits at offset 10 with size 0 and md5 of empty input. No file is compressed.
    // Folder d has no children and an empty digest, and the final empty digest belongs to the
    // root.
    const QByteArray expected = header(2, 44, 34) + "xyz" + "PNGDATA"
        + recordHead(QStringLiteral("g"), 0, 0, 4, 4)
        + fileRecord(QStringLiteral("a.mp3"), 0, 3, 0, md5("xyz"))
        + fileRecord(QStringLiteral("b.png"), 3, 7, 0, md5("PNGDATA"))
        + fileRecord(QStringLiteral("c.txt"), 10, 0, 0, md5(""))
        + recordHead(QStringLiteral("d"), 0, 0, 4, 0) + bytes(QByteArray())
        + bytes(QByteArray());
    QCOMPARE(readFile(out).toHex(), expected.toHex());
    QCOMPARE(archive->treeOffset(), 44);
    QCOMPARE(archive->dataOffset(), 34);
    QCOMPARE(archive->version(), ushort(2));
}

void TestKelpakWriter::roundTripOfEveryKindOfMember()
{
    QTemporaryDir dir;
    const QString src = dir.filePath(QStringLiteral("package"));
    QMap<QString, Expected> expected;
    auto add = [&](const QString& path, const QByteArray& content, bool compressed) {
        QVERIFY(writeFile(src + QLatin1Char('/') + path, content));
        expected.insert(QStringLiteral("package/") + path, {content, compressed});
    };
    // Sizes straddle page bounds: exactly one page, and two pages plus one byte.
    add(QStringLiteral("index.html"), textBytes(200000, 1), true);
    add(QStringLiteral("one page.txt"), textBytes(PageSize, 2), true);
    add(QStringLiteral("pages/two pages and a byte.js"), textBytes(2 * PageSize + 1, 3), true);
    // Random bytes do not compress, so they are expected to be stored as they are.
    add(QStringLiteral("noise.bin"), randomBytes(100000, 4), false);
    add(QStringLiteral("media/Song.MP3"), textBytes(50000, 5), false); // media stays raw
    add(QStringLiteral("media/photo.png"), randomBytes(30000, 6), false);
    add(QStringLiteral("empty.txt"), QByteArray(), false);
    add(QStringLiteral("a/b/c/deep.txt"), textBytes(5000, 7), true);
    add(QString::fromUtf8("Über/naïve ✓.txt"), textBytes(3000, 8), true);
    add(QStringLiteral("B.txt"), "short", false); // too small to gain from compression
    QVERIFY(QDir(src).mkpath(QStringLiteral("emptydir")));
    // The hidden file, the hidden folder and both symbolic links are missing from expected, so the
    // key comparison later proves they were left out.
    QVERIFY(writeFile(src + QStringLiteral("/.hidden"), "secret"));
    QVERIFY(writeFile(src + QStringLiteral("/.hiddendir/x.txt"), "secret"));
    QVERIFY(QFile::link(src + QStringLiteral("/index.html"), src + QStringLiteral("/link.html")));
    QVERIFY(QFile::link(src + QStringLiteral("/media"), src + QStringLiteral("/medialink")));

    const QString out = dir.filePath(QStringLiteral("package.kelpak"));
    Archive writer;
    QSignalSpy head(&writer, &Archive::headLoaded);
    QSignalSpy opened(&writer, &Archive::entryOpened);
    QSignalSpy compressed(&writer, &Archive::entryCompressed);
    QVERIFY(writer.save(QDir(src), out));
    QCOMPARE(head.count(), 1);
    // The second argument of headLoaded equals the data offset, 34, as in the byte-for-byte test.
    QCOMPARE(head.at(0).at(1).toLongLong(), 34);
    // One entryOpened per packed file, so no open is reported for skipped hidden or linked
    // members.
    QCOMPARE(opened.count(), expected.size());
    int compressedCount = 0;
    for (const Expected& e : expected)
        compressedCount += e.compressed ? 1 : 0;
    QCOMPARE(compressed.count(), compressedCount);
    // Each entryCompressed carries the entry, its original size and its compressed size.
    for (const QList<QVariant>& args : compressed) {
        const Entry e = args.at(0).value<Entry>();
        // When the signal is emitted, the entry still has no Compressed flag and still carries its
        // original size.
        QCOMPARE(int(e.options()), 0);
        QCOMPARE(e.size(), args.at(1).toLongLong());
        bool known = false;
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            // Names are matched by their last component, which works because every file name in
            // this tree is distinct.
            if (it.key().endsWith(QLatin1Char('/') + e.name())) {
                known = true;
                QVERIFY(it.value().compressed);
                QCOMPARE(args.at(1).toLongLong(), qint64(it.value().content.size()));
            }
        }
        QVERIFY(known);
        // The compressed size must be smaller than the original.
        QVERIFY(args.at(2).toLongLong() < args.at(1).toLongLong());
    }

    std::unique_ptr<Archive> archive(Archive::makeAndLoad(out));
    QVERIFY(archive);
    QCOMPARE(archive->root().name(), QStringLiteral("package"));
    QMap<QString, Entry> files;
    QStringList dirs;
    qint64 dataLength = 0;
    walk(archive->root(), QString(), files, dirs, dataLength);
    // The tree follows the data area immediately: 34 plus the summed file sizes.
    QCOMPARE(archive->treeOffset(), 34 + dataLength);
    QCOMPARE(files.keys(), expected.keys());
    dirs.sort();
    // emptydir is kept as a folder, while .hiddendir and the medialink symbolic link do not
    // appear.
    QCOMPARE(dirs, QStringList({"package", "package/a", "package/a/b", "package/a/b/c", "package/emptydir",
                                "package/media", "package/pages", QString::fromUtf8("package/Über")}));

    QFile raw(out);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const Entry entry = files.value(it.key());
        const QByteArray& content = it.value().content;
        QCOMPARE(entry.hash(), md5(content));
        QCOMPARE(entry.options().testFlag(Entry::Compressed), it.value().compressed);

        // The stored bytes, decoded without the library.
        QVERIFY(raw.seek(34 + entry.offset()));
        const QByteArray stored = raw.read(entry.size());
        QCOMPARE(stored.size(), int(entry.size()));
        if (it.value().compressed)
            QVERIFY2(decodePages(stored) == content, qPrintable(it.key()));
        else
            QVERIFY2(stored == content, qPrintable(it.key()));

        // And through the library, in several chunk sizes.
        for (qint64 chunk : {qint64(1), qint64(4096), qint64(65536), qint64(PageSize + 3)}) {
            // Byte-at-a-time reads are skipped for contents above 70000 bytes, such as index.html
            // at 200000 and noise.bin at 100000.
            if (chunk == 1 && content.size() > 70000)
                continue;
            std::unique_ptr<QIODevice> device(archive->makeReadOnlyDevice(entry));
            QVERIFY(device);
            bool ok = false;
            const QByteArray read = readInChunks(device.get(), chunk, &ok);
            QVERIFY(ok);
            QVERIFY2(read == content, qPrintable(QStringLiteral("%1 in chunks of %2").arg(it.key()).arg(chunk)));
            // After a full read, the device must report its end.
            QVERIFY(device->atEnd());
        }
    }
}

void TestKelpakWriter::offsetsFollowTheBytesWritten()
{
    // Files that change between building the tree and storing them: what is
    // stored is what was read, and the offsets follow it.
    QTemporaryDir dir;
    const QString src = dir.filePath(QStringLiteral("pkg"));
    writeFile(src + QStringLiteral("/a.png"), randomBytes(1000, 1));
    writeFile(src + QStringLiteral("/b.txt"), textBytes(50000, 2));
    writeFile(src + QStringLiteral("/c.mp3"), randomBytes(2000, 3));
    Archive writer;
    // headLoaded fires after the tree has been built. a.png grows from 1000 to 5000 bytes and
    // b.txt shrinks from 50000 to 100, so the sizes in the tree no longer hold.
    connect(&writer, &Archive::headLoaded, this, [&] {
        writeFile(src + QStringLiteral("/a.png"), randomBytes(5000, 4));
        writeFile(src + QStringLiteral("/b.txt"), textBytes(100, 5));
    });
    const QString out = dir.filePath(QStringLiteral("pkg.kelpak"));
    QVERIFY(writer.save(QDir(src), out));

    std::unique_ptr<Archive> archive(Archive::makeAndLoad(out));
    QVERIFY(archive);
    for (const QString name : {"a.png", "b.txt", "c.mp3"}) {
        const Entry entry = archive->find(QStringLiteral("pkg/") + name);
        std::unique_ptr<QIODevice> device(archive->makeReadOnlyDevice(entry));
        QVERIFY(device);
        const QByteArray content = device->readAll();
        // Stored bytes equal the file as it is now, not the size the tree first recorded.
        QVERIFY2(content == readFile(src + QLatin1Char('/') + name), qPrintable(name));
        // The digest is of the stored bytes, so it changes along with them.
        QCOMPARE(md5(content), entry.hash());
    }
}

void TestKelpakWriter::retryStartsCompressionAgain()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.txt"));
    // Three pages of text, so the first pass stops after some output has already been produced.
    const QByteArray content = textBytes(3 * PageSize, 9);
    writeFile(path, content);
    FlakyFile source(path);
    QVERIFY(source.open(QIODevice::ReadOnly));
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    TestableArchive archive;
    Entry entry(QStringLiteral("big.txt"), 0, content.size());
    // The compression is called directly with an already open source device.
    archive.compressAndCopyFileToPak(entry, &source, &out);
    // Two opens means the failed pass was abandoned and compression ran again from a fresh open.
    QCOMPARE(source.opens, 2);
    QCOMPARE(int(entry.options()), int(Entry::Compressed));
    QCOMPARE(entry.size(), out.size());
    // The whole buffer decodes to the content as one stream, and its size is the entry's new size.
    QVERIFY(decodePages(out.data()) == content);
}

void TestKelpakWriter::sourceNoLongerAFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("FIFO") << "fifo" << "it is not a regular file";
    // The expected text is the system's message for ELOOP.
    QTest::newRow("symbolic link") << "link" << "Too many levels of symbolic links";
}

// A file swapped for something else after the tree was built (here when the
// provisional header is out) fails the save at once, naming it: a FIFO is
// not waited on, a link not followed.
void TestKelpakWriter::sourceNoLongerAFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString src = dir.filePath(QStringLiteral("pkg"));
    const QString swapped = src + QStringLiteral("/b.txt");
    writeFile(src + QStringLiteral("/a.txt"), textBytes(20000, 1));
    writeFile(swapped, textBytes(20000, 2));
    writeFile(dir.filePath(QStringLiteral("elsewhere.txt")), textBytes(20000, 3));
    Archive writer;
    connect(&writer, &Archive::headLoaded, this, [&] {
        // The swap happens once the tree is built, so the tree still lists b.txt as a regular
        // file.
        QVERIFY(QFile::remove(swapped));
        const QByteArray path = QFile::encodeName(swapped);
        if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        else
            QCOMPARE(::symlink("../elsewhere.txt", path.constData()), 0);
    });
    FifoReleaser releaser(QFile::encodeName(swapped).toStdString());
    const QString message =
        expectException([&] { writer.save(QDir(src), dir.filePath(QStringLiteral("pkg.kelpak"))); });
    // If the writer had blocked opening the FIFO, releaser would report that it released it.
    QVERIFY2(!releaser.released(), "the writer waited on the FIFO");
    QCOMPARE(message, QStringLiteral("File '%1' cannot be open for reading: %2").arg(swapped, reason));
}

void TestKelpakWriter::sourceRewrittenWhileCopied_data()
{
    QTest::addColumn<QString>("name");
    // .mp3 counts as media, so the file is copied raw at once.
    QTest::newRow("media, stored as it is") << "noise.mp3";
    // Tried compressed first, then stored as it is from a new reading.
    QTest::newRow("incompressible, stored as it is") << "noise.bin";
}

// A file rewritten in place (same size) between the reading that gave its
// digest and the copy fails the save, naming it, instead of being stored
// with a digest that does not match its bytes.
void TestKelpakWriter::sourceRewrittenWhileCopied()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    // More than one copy chunk, so that the copy reads on after the first
    // bytes reach the archive.
    writeFile(path, randomBytes(3 * 1024 * 1024, 5));
    RewritingTarget out(path, 2 * 1024 * 1024);
    QVERIFY(out.open(QIODevice::WriteOnly));
    TestableArchive archive;
    // The entry's size matches the 3 MiB file, so only the bytes differ and the size stays the
    // same.
    Entry entry(name, 0, 3 * 1024 * 1024);
    qint64 counter = 0;
    const QString message = expectException([&] { archive.copyFileToPak(entry, path, &out, counter); });
    // This confirms the source really changed during the copy, so the exception comes from the
    // rewrite.
    QVERIFY(out.rewritten);
    QCOMPARE(message, QStringLiteral("File '%1' changed while it was being packed: its bytes differ between the "
                                     "two readings").arg(path));
}

// The bytes a compressed member is made of are checked against the file's
// digest too.
void TestKelpakWriter::compressedBytesMustMatchTheDigest()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("page.txt"));
    writeFile(path, textBytes(200000, 6));
    QFile source(path);
    QVERIFY(source.open(QIODevice::ReadOnly));
    QBuffer out;
    QVERIFY(out.open(QIODevice::WriteOnly));
    TestableArchive archive;
    Entry entry(QStringLiteral("page.txt"), 0, 200000);
    // The digest is of other text (seed 7 against 6), so the compressed bytes cannot match it even
    // though the file never changes.
    entry.setHash(md5(textBytes(200000, 7)));
    QCOMPARE(expectException([&] { archive.compressAndCopyFileToPak(entry, &source, &out); }),
             QStringLiteral("File '%1' changed while it was being packed: its bytes differ between the two "
                            "readings").arg(path));
}

void TestKelpakWriter::outputInsideTheSourceIsLeftOut()
{
    QTemporaryDir dir;
    const QString src = dir.filePath(QStringLiteral("pkg"));
    writeFile(src + QStringLiteral("/a.txt"), textBytes(20000, 1));
    const QString out = src + QStringLiteral("/pkg.kelpak");
    for (int round = 0; round < 2; ++round) { // the second round finds the first archive in the folder
        std::unique_ptr<Archive> archive(Archive::makeAndSave(out, QDir(src)));
        QVERIFY(archive);
        // Only a.txt is packed, even in the second round when pkg.kelpak already sits in the
        // folder.
        QCOMPARE(archive->root().children().size(), 1);
    }
    std::unique_ptr<Archive> archive(Archive::makeAndLoad(out));
    QVERIFY(archive);
    QCOMPARE(archive->root().children().size(), 1);
    QVERIFY(!archive->find(QStringLiteral("pkg/pkg.kelpak")).isValid());
    // Staying under a.txt's 20000 bytes shows the text was compressed and that no earlier archive
    // is nested inside.
    QVERIFY(QFileInfo(out).size() < 20000);
}

void TestKelpakWriter::missingSourceFolderThrows()
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out.kelpak"));
    const QString message =
        expectException([&] { delete Archive::makeAndSave(out, QDir(dir.filePath(QStringLiteral("missing")))); });
    QVERIFY(!message.isEmpty());
    // A failed save leaves no output file behind.
    QVERIFY(!QFile::exists(out));
}

void TestKelpakWriter::uncreatableOutputGivesNull()
{
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("pkg/a.txt")), "a");
    Archive* archive = nullptr;
    // An empty message means nothing was thrown: this failure is reported only by a null result.
    QCOMPARE(expectException([&] {
                 archive = Archive::makeAndSave(dir.filePath(QStringLiteral("no/such/folder/out.kelpak")),
                                                QDir(dir.filePath(QStringLiteral("pkg"))));
             }),
             QString());
    QVERIFY(!archive);
}

void TestKelpakWriter::rootNameFromTheCleanPath_data()
{
    QTest::addColumn<QString>("folder"); // relative to the working folder <tmp>/work/pkg
    // Each of these resolves to work/pkg, and the root must be named "pkg", not "." or "..".
    QTest::newRow("dot") << ".";
    QTest::newRow("child and back") << "sub/..";
    QTest::newRow("trailing separator") << "../pkg/";
    QTest::newRow("dot inside") << "./sub/../.";
}

void TestKelpakWriter::rootNameFromTheCleanPath()
{
    QFETCH(QString, folder);
    QTemporaryDir dir;
    const QString work = dir.filePath(QStringLiteral("work/pkg"));
    writeFile(work + QStringLiteral("/a.txt"), "a");
    QDir(work).mkdir(QStringLiteral("sub"));
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work));
    std::unique_ptr<Archive> archive;
    const QString message = expectException(
        [&] { archive.reset(Archive::makeAndSave(dir.filePath(QStringLiteral("out.kelpak")), QDir(folder))); });
    // The working folder is restored before any check, because a failing QCOMPARE returns at once
    // and would otherwise leave it changed.
    QDir::setCurrent(previous);
    QCOMPARE(message, QString());
    QVERIFY(archive);
    QCOMPARE(archive->root().name(), QStringLiteral("pkg"));
    QVERIFY(archive->find(QStringLiteral("pkg/a.txt")).isValid());
}

void TestKelpakWriter::mediaFileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("media");
    // The extension is matched without regard to case.
    QTest::newRow("webm upper") << "clip.WEBM" << true;
    QTest::newRow("jpeg mixed") << "photo.Jpeg" << true;
    // A full path is accepted and only its extension counts.
    QTest::newRow("path") << "/some/where/song.ogg" << true;
    QTest::newRow("html") << "page.html" << false;
    // avi is not on the media list.
    QTest::newRow("avi") << "movie.avi" << false;
    // MIME types under image/ and audio/ count as media, while text/plain does not.
    QTest::newRow("mime image") << "image/png" << true;
    QTest::newRow("mime audio") << "audio/mpeg" << true;
    QTest::newRow("mime text") << "text/plain" << false;
}

void TestKelpakWriter::mediaFileNames()
{
    QFETCH(QString, name);
    QFETCH(bool, media);
    QCOMPARE(FSUtils::isMediaFileName(name), media);
}

void TestKelpakWriter::copyToARefusingTargetThrows()
{
    QByteArray data = textBytes(10000);
    QBuffer source(&data);
    source.open(QIODevice::ReadOnly);
    QBuffer target;
    // A buffer opened read-only takes no bytes, so the first write is refused.
    target.open(QIODevice::ReadOnly); // takes no bytes
    QCOMPARE(expectException([&] { FSUtils::copy(source, target, 4096); }),
             QStringLiteral("Target device cannot be written"));

    QBuffer good;
    good.open(QIODevice::WriteOnly);
    // The failed copy moved the source's position, so it is rewound.
    source.seek(0);
    // 10000 is 30 × 333 + 10, so the last chunk is partial. The return value is still the total of
    // 10000 bytes copied.
    QCOMPARE(FSUtils::copy(source, good, 333), qint64(data.size()));
    QCOMPARE(good.data(), data);
}

void TestKelpakWriter::packTool()
{
    QTemporaryDir dir;
    // The tool takes the package folder and packs its wrapper/ tree.
    const QString src = dir.filePath(QStringLiteral("package"));
    // The packed tree is rooted at wrapper/, so this file is found as wrapper/wrapper/index.html.
    writeFile(src + QStringLiteral("/wrapper/wrapper/index.html"), textBytes(10000, 3));
    const QString out = dir.filePath(QStringLiteral("data.bin"));
    QCOMPARE(QProcess::execute(QStringLiteral(KELPAK_PACK_PATH), {src, out}), 0);
    std::unique_ptr<Archive> archive(Archive::makeAndLoad(out));
    QVERIFY(archive);
    std::unique_ptr<QIODevice> device(
        archive->makeReadOnlyDevice(archive->find(QStringLiteral("wrapper/wrapper/index.html"))));
    QVERIFY(device);
    QVERIFY(device->readAll() == textBytes(10000, 3));

    QProcess failing;
    failing.start(QStringLiteral(KELPAK_PACK_PATH), {dir.filePath(QStringLiteral("missing")), out});
    QVERIFY(failing.waitForFinished());
    // A missing source folder gives exit code 2 and a message on standard error.
    QCOMPARE(failing.exitCode(), 2);
    QVERIFY(!failing.readAllStandardError().isEmpty());
    // Too few arguments also gives exit code 2.
    QCOMPARE(QProcess::execute(QStringLiteral(KELPAK_PACK_PATH), {src}), 2);
}

QTEST_GUILESS_MAIN(TestKelpakWriter)
#include "tst_kelpakwriter.moc"
