// The entry tree: path lookup and the entry record stream operators.

#include "KelpakTestUtils.h"

#include "kelpak/Archive.h"
#include "kelpak/Entry.h"

#include <QBuffer>
#include <QDataStream>
#include <QtTest>

using kelpak::Archive;
using kelpak::Entry;
using namespace kelpaktest;

namespace {

// Builds a file entry with the given window, options and digest. The default digest is a null
// QByteArray, which compareTrees tells apart from an empty one.
Entry fileEntry(const QString& name, qint64 offset, qint64 size, Entry::Options options = {},
                const QByteArray& hash = QByteArray())
{
    Entry e(name, offset, size);
    e.setOptions(options);
    e.setHash(hash);
    return e;
}

// content/{pages/{Index.HTML, a.txt}, A.txt, a.TXT}
Entry sampleTree()
{
    // The root gets the folder first and then two files whose names differ only in case. Both
    // match "a.txt" under a case-insensitive lookup, which firstMatchWinsAmongCaseTwins relies on.
    Entry pages(QStringLiteral("pages"));
    pages.add(fileEntry(QStringLiteral("Index.HTML"), 0, 10, {}, md5("x")));
    pages.add(fileEntry(QStringLiteral("a.txt"), 10, 5, Entry::Compressed, md5("y")));
    Entry root(QStringLiteral("content"));
    root.add(pages);
    root.add(fileEntry(QStringLiteral("A.txt"), 15, 1));
    root.add(fileEntry(QStringLiteral("a.TXT"), 16, 2));
    return root;
}

// Recursive field-by-field equality of two trees, with children compared in stored order.
void compareTrees(const Entry& actual, const Entry& expected)
{
    QCOMPARE(actual.name(), expected.name());
    QCOMPARE(actual.offset(), expected.offset());
    QCOMPARE(actual.size(), expected.size());
    // The flags are compared as int so that QCOMPARE works on a plain integer type.
    QCOMPARE(int(actual.options()), int(expected.options()));
    QCOMPARE(actual.hash(), expected.hash());
    // QByteArray's == treats a null array and an empty one as equal, so this line is what catches
    // a null digest read back as empty, or the reverse.
    QCOMPARE(actual.hash().isNull(), expected.hash().isNull());
    QCOMPARE(actual.children().size(), expected.children().size());
    // The size check just above guarantees that at(i) is in range for both trees.
    for (int i = 0; i < actual.children().size(); ++i)
        compareTrees(actual.children().at(i), expected.children().at(i));
}

} // namespace

class TestKelpakEntry : public QObject
{
    Q_OBJECT
private slots:
    void constructors();
    void find_data();
    void find();
    void firstMatchWinsAmongCaseTwins();
    void streamRoundTrip();
    void readingNormalisesRecords();
    void corruptRecordsSetStreamStatus_data();
    void corruptRecordsSetStreamStatus();
};

void TestKelpakEntry::constructors()
{
    // A default entry is invalid, yet it still reports itself as a directory with no children.
    const Entry invalid;
    QVERIFY(!invalid.isValid());
    QVERIFY(invalid.isDir());
    QVERIFY(invalid.children().isEmpty());

    const Entry folder(QStringLiteral("f"));
    QVERIFY(folder.isValid() && folder.isDir() && !folder.isFile());
    QCOMPARE(int(folder.options()), int(Entry::Directory));
    QVERIFY(folder.hash().isNull());

    const Entry file(QStringLiteral("a.txt"), 12, 34);
    QVERIFY(file.isValid() && file.isFile());
    QCOMPARE(int(file.options()), 0);
    QCOMPARE(file.offset(), 12);
    QCOMPARE(file.size(), 34);

    // 'B' is 0x42 and 'a' is 0x61, so uppercase sorts first; a case-insensitive order would put
    // "a" before "B".
    QVERIFY(Entry(QStringLiteral("B")) < Entry(QStringLiteral("a"))); // by code unit
}

void TestKelpakEntry::find_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name"); // empty: the invalid entry
    QTest::addColumn<bool>("isDir");

    // Lookups ignore case, accept both '/' and '\\', and skip empty components. The first
    // component must match the root's own name.
    QTest::newRow("exact") << "content/pages/Index.HTML" << "Index.HTML" << false;
    QTest::newRow("other case") << "content/pages/index.html" << "Index.HTML" << false;
    QTest::newRow("extra separators") << "/content//pages/index.html/" << "Index.HTML" << false;
    QTest::newRow("backslashes") << "CONTENT\\pages\\index.html" << "Index.HTML" << false;
    QTest::newRow("root") << "content" << "content" << true;
    QTest::newRow("folder") << "Content/PAGES" << "pages" << true;
    QTest::newRow("root name missing") << "pages/index.html" << "" << false;
    // a.txt is a file, so asking for a child under it gives the invalid entry rather than a match
    // on a.txt.
    QTest::newRow("through a file") << "content/pages/a.txt/b" << "" << false;
    QTest::newRow("missing") << "content/nothing" << "" << false;
    QTest::newRow("empty") << "" << "" << false;
    QTest::newRow("separators only") << "//\\/" << "" << false;
}

void TestKelpakEntry::find()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QFETCH(bool, isDir);

    const Archive archive;
    // A default Archive is enough because the tree to search is passed in explicitly.
    const Entry found = archive.find(path, sampleTree());
    QCOMPARE(found.name(), name);
    // An expected empty name stands for "not found", so validity must follow from it.
    QCOMPARE(found.isValid(), !name.isEmpty());
    if (found.isValid())
        QCOMPARE(found.isDir(), isDir);
}

void TestKelpakEntry::firstMatchWinsAmongCaseTwins()
{
    const Archive archive;
    // Both A.txt (offset 15) and a.TXT (offset 16) match. The offset check proves A.txt, the
    // earlier-added twin, is returned.
    const Entry found = archive.find(QStringLiteral("content/a.txt"), sampleTree());
    QCOMPARE(found.name(), QStringLiteral("A.txt"));
    QCOMPARE(found.offset(), 15);
}

void TestKelpakEntry::streamRoundTrip()
{
    QByteArray data;
    {
        // The inner scope ends the writing stream before the buffer is read back.
        QDataStream out(&data, QIODevice::WriteOnly);
        out << sampleTree();
    }
    QDataStream in(data);
    Entry read;
    in >> read;
    QCOMPARE(in.status(), QDataStream::Ok);
    compareTrees(read, sampleTree());
    // atEnd shows the reader consumed exactly the bytes the writer produced: no more and no less.
    QVERIFY(in.atEnd());
}

void TestKelpakEntry::readingNormalisesRecords()
{
    // A folder that carries a window, and a file that carries a child.
    const QByteArray data = recordHead(QStringLiteral("dir"), 40, 50, Entry::Directory, 1)
        + recordHead(QStringLiteral("f"), 7, 8, 0, 1) + fileRecord(QStringLiteral("inner"), 1, 2, 0, md5("i"))
        + bytes(md5("f")) + bytes(QByteArray());
    QDataStream in(data);
    Entry dir;
    in >> dir;
    QCOMPARE(in.status(), QDataStream::Ok);
    QVERIFY(dir.isDir());
    // The folder's window from the record is dropped to 0/0 on reading.
    QCOMPARE(dir.offset(), 0);
    QCOMPARE(dir.size(), 0);
    QCOMPARE(dir.children().size(), 1);
    const Entry f = dir.children().first();
    QVERIFY(f.isFile());
    QCOMPARE(f.offset(), 7);
    QCOMPARE(f.size(), 8);
    // The inner record is read past but not kept under a file.
    QVERIFY(f.children().isEmpty());
    // f's digest sits after its child's record, so finding md5("f") here shows the child's bytes
    // were consumed and not misread as the digest.
    QCOMPARE(f.hash(), md5("f"));
}

void TestKelpakEntry::corruptRecordsSetStreamStatus_data()
{
    QTest::addColumn<QByteArray>("data");
    const QByteArray good = fileRecord(QStringLiteral("a"), 0, 1, 0, md5("a"));
    // Three bytes short of a whole record, cutting into the digest.
    QTest::newRow("truncated") << good.left(good.size() - 3);
    // The leading 32-bit name length is replaced by 3, an odd byte count, while the rest of the
    // record stays the same.
    QTest::newRow("odd name length") << be32(3) + good.mid(4);
    // The name length claims far more bytes than the record holds.
    QTest::newRow("name longer than data") << be32(0x7FFFFFFE) + good.mid(4);
    // The head claims 0x7FFFFFFF children, but only an empty digest follows.
    QTest::newRow("child count beyond data") << recordHead(QStringLiteral("d"), 0, 0, Entry::Directory, 0x7FFFFFFF)
                                                    + bytes(QByteArray());
    // The digest length claims 1000 bytes, but only two follow.
    QTest::newRow("hash longer than data") << recordHead(QStringLiteral("a"), 0, 1, 0, 0) + be32(1000) + "xx";
    QTest::newRow("negative size") << fileRecord(QStringLiteral("a"), 0, -1, 0, md5("a"));
    QTest::newRow("negative offset") << fileRecord(QStringLiteral("a"), -5, 1, 0, md5("a"));
    QByteArray deep;
    // The bytes are well formed: 1000 folders, each with one child, nest down to a single file,
    // and then 1000 empty digests close them. Only the depth is wrong.
    for (int i = 0; i < 1000; ++i)
        deep += recordHead(QStringLiteral("d"), 0, 0, Entry::Directory, 1);
    deep += fileRecord(QStringLiteral("a"), 0, 1, 0, QByteArray());
    for (int i = 0; i < 1000; ++i)
        deep += bytes(QByteArray());
    QTest::newRow("nested too deep") << deep;
}

void TestKelpakEntry::corruptRecordsSetStreamStatus()
{
    QFETCH(QByteArray, data);
    QDataStream in(data);
    // The target starts as a full tree, so the later isValid check proves a failed read resets it
    // instead of leaving the old value.
    Entry entry = sampleTree();
    in >> entry;
    QVERIFY(in.status() != QDataStream::Ok);
    QVERIFY(!entry.isValid());
}

QTEST_GUILESS_MAIN(TestKelpakEntry)
#include "tst_kelpakentry.moc"
