// The zip tool: adding, reading, listing, extracting and compressing, its
// answers and codes, and its behaviour on damaged archives, hostile entry
// names and failed writes. Archives are built with QuaZip.

#include "ArchiveFixture.h"
#include "tests/support/ZipFixture.h"

#include "bridge/JSInterface.h"
#include "bridge/services/SizedSource.h"
#include "bridge/services/Zip.h"
#include "tests/support/NeighbourUser.h"
#include "tests/support/PageAnswers.h"
#include "tests/support/Plants.h"

#include <quazip/JlCompress.h>
#include <quazip/quazipnewinfo.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QJsonValue>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const int answerTimeout = 120000;

using Call = std::function<void(Zip&)>;

QVariantMap entry(const QString& path, const QVariant& data, const QString& type = QString())
{
    QVariantMap map{{"path", path}, {"data", data}};
    if (!type.isNull())
        map.insert("type", type);
    return map;
}

QVariantMap extraction(const QString& source, const QString& target)
{
    return QVariantMap{{"source", source}, {"target", target}};
}

int codeOf(const QVariantMap& answer, const QString& key)
{
    return answer.value(key).toMap().value("code").toInt();
}

QStringList filesUnder(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

// An entry of the test archives, compressed, without password or comment.
ZipFixtureEntry plain(const QString& name, const QByteArray& content)
{
    ZipFixtureEntry entry;
    entry.name = name;
    entry.content = content;
    return entry;
}

bool isFifo(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// Every name in `folder`, hidden ones, pipes and staging files included.
QStringList namesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// `name` in the folder `base/plants` as a path may spell it: relative to
// `base` (the working folder meanwhile), absolute, through "..", and
// through the user's own link `base/via` to that folder.
QString spelled(const QString& spelling, const QString& base, const QString& name)
{
    if (spelling == "relative")
        return "plants/" + name;
    if (spelling == "dotdot")
        return base + "/own/../plants/" + name;
    if (spelling == "own link")
        return base + "/via/" + name;
    return base + "/plants/" + name;
}

const QStringList spellings{"absolute", "relative", "dotdot", "own link"};

// Calls `hook` for the source file `path` as it is read by the zip tool
// (with the bytes read so far: 0 once it is open), while this lives.
class SourceWatch
{
public:
    SourceWatch(const QString& path, std::function<void(qint64)> hook)
    {
        SizedSource::setChunkHook([path, hook](const QString& read, qint64 bytes) {
            if (read == path)
                hook(bytes);
        });
    }
    ~SourceWatch() { SizedSource::setChunkHook({}); }
};

// Makes `path` a file of `size` zeros, without taking the disk.
bool writeZeros(const QString& path, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.resize(size);
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

} // namespace

class TestZip : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir sandbox;
    int folderCount = 0;
    // Another user of the machine, for the plants of that user's (root only).
    NeighbourUser neighbour;

    // A new empty folder for one test.
    QString newFolder()
    {
        const QString path = sandbox.filePath(QString::number(++folderCount));
        QDir().mkpath(path);
        return path;
    }

    // Runs one operation on a fresh Zip and returns its single answer.
    QPair<QString, QVariantMap> run(const Call& call)
    {
        Zip zip;
        PageAnswers answers(zip);
        call(zip);
        if (!answers.waitFor(1, answerTimeout))
            return {};
        return {answers.names.first(), answers.maps.first()};
    }

    // A zip bomb of about 3 MB whose one entry, "bomb.bin", really holds
    // 3 GB of zeros; made once.
    QString bombArchive()
    {
        const QString path = sandbox.filePath("bomb-3gb.zip");
        if (QFileInfo::exists(path))
            return path;
        QuaZip zip(path + ".part");
        if (!zip.open(QuaZip::mdCreate))
            return QString();
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo("bomb.bin"), nullptr, 0, Z_DEFLATED,
                       Z_BEST_COMPRESSION))
            return QString();
        const QByteArray zeros(1 << 20, '\0');
        const qint64 size = 3000000000LL;
        for (qint64 done = 0; done < size; done += zeros.size())
            if (file.write(zeros.constData(), qMin<qint64>(zeros.size(), size - done)) <= 0)
                return QString();
        file.close();
        zip.close();
        if (file.getZipError() != 0 || zip.getZipError() != 0 || !QFile::rename(path + ".part", path))
            return QString();
        return path;
    }

    // A folder of 96 MB of incompressible bytes in two files, which take
    // seconds to compress; made once.
    QString randomTree()
    {
        const QString tree = sandbox.filePath("random-tree");
        if (QFileInfo::exists(tree + "/b.bin"))
            return tree;
        QDir().mkpath(tree);
        QByteArray block(16 << 20, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        for (const char* name : {"a.bin", "b.bin"}) {
            QFile file(tree + "/" + name);
            if (!file.open(QIODevice::WriteOnly))
                return QString();
            for (int i = 0; i < 3; ++i) {
                if (file.write(block) != block.size())
                    return QString();
            }
        }
        return tree;
    }

    QString sampleArchive(const QString& folder)
    {
        const QString path = folder + "/sample.zip";
        const bool written = writeZipFixture(path, {{"a.txt", "alpha"}, {"dir/b.bin", "beta"}});
        return written ? path : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(sandbox.isValid());
    }

    // ---------------------------------------------------------- adding

    void addFilesModes_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("existing");
        QTest::addColumn<QString>("callback");
        QTest::addColumn<QStringList>("entries");

        QTest::newRow("add") << "add" << true << "zipAddFilesDone"
                             << QStringList{"a.txt", "dir/b.bin", "new.txt"};
        QTest::newRow("ADD") << "ADD" << true << "zipAddFilesDone"
                             << QStringList{"a.txt", "dir/b.bin", "new.txt"};
        QTest::newRow("create replaces") << "create" << true << "zipAddFilesDone"
                                         << QStringList{"new.txt"};
        QTest::newRow("Create new") << "Create" << false << "zipAddFilesDone"
                                    << QStringList{"new.txt"};
        QTest::newRow("empty mode") << "" << false << "zipAddFilesFail" << QStringList();
        QTest::newRow("unknown mode") << "append" << false << "zipAddFilesFail" << QStringList();
    }

    void addFilesModes()
    {
        QFETCH(QString, mode);
        QFETCH(bool, existing);
        QFETCH(QString, callback);
        QFETCH(QStringList, entries);

        const QString folder = newFolder();
        QString archive = folder + "/sample.zip";
        if (existing)
            QVERIFY(!(archive = sampleArchive(folder)).isEmpty());

        const auto answer = run([&](Zip& zip) {
            zip.addFiles("u1", archive, mode, {{"k", entry("new.txt", "fresh")}});
        });
        QCOMPARE(answer.first, callback);
        QCOMPARE(answer.second.value("uuid").toString(), QString("u1"));
        if (callback == "zipAddFilesFail") {
            QCOMPARE(answer.second, (QVariantMap{{"uuid", "u1"}, {"code", -102}}));
            QVERIFY(!QFile::exists(archive));
            return;
        }
        QCOMPARE(answer.second, (QVariantMap{{"uuid", "u1"}, {"k", QVariantMap{{"code", 0}}}}));
        QCOMPARE(entryNames(archive), entries);
        // Only the archive itself is left in its folder.
        QCOMPARE(filesUnder(folder), QStringList{"sample.zip"});
    }

    // Every entry request is handled on its own, in key order; failed ones
    // write nothing and do not stop the others.
    void addFilesEntryRequests()
    {
        const QString folder = newFolder();
        const QString source = folder + "/source.txt";
        QVERIFY(writeBytes(source, "from disk"));
        const QString archive = folder + "/out.zip";
        const QByteArray binary("\x00\x01\xff", 3);

        const QVariantMap files{
            {"a_text", entry("a.txt", QString::fromUtf8("h\xc3\xa9llo"), "raw")},
            {"b_bytes", entry("dir/b.bin", binary, "raw")},
            {"c_empty", entry("empty.txt", "")},
            {"d_file", entry("from-disk.txt", source, "path")},
            {"e_capital", entry("x", "x", "Raw")},
            {"f_nodata", QVariantMap{{"type", "raw"}, {"path", "y"}}},
            {"g_nopath", entry("", "z", "raw")},
            {"h_notmap", "just text"},
            {"i_missing", entry("m", folder + "/missing.txt", "path")},
            {"j_folder", entry("n", folder, "path")},
            {"k_unknown", entry("u", "d", "url")},
            {"l_same1", entry("same.txt", "first")},
            {"l_same2", entry("same.txt", "second")},
            // Never read: one never ends, the other would block the opening.
            {"m_device", entry("zero", "/dev/zero", "path")},
            {"n_pipe", entry("pipe", folder + "/pipe", "path")},
            {"o_link", entry("linked.txt", folder + "/link", "path")},
            // Opens, but fails on its first read: refused on its own too.
            {"p_unreadable", entry("mem", "/proc/self/mem", "path")},
        };
        QCOMPARE(::mkfifo(QFile::encodeName(folder + "/pipe").constData(), 0600), 0);
        QVERIFY(QFile::link(source, folder + "/link"));
        const auto answer = run([&](Zip& zip) { zip.addFiles("u2", archive, "create", files); });
        QCOMPARE(answer.first, QString("zipAddFilesDone"));
        const QMap<QString, int> expectedCodes{
            {"a_text", 0}, {"b_bytes", 0}, {"c_empty", 0}, {"d_file", 0},
            {"e_capital", -102}, {"f_nodata", -102}, {"g_nopath", -102}, {"h_notmap", -102},
            {"i_missing", -104}, {"j_folder", -104}, {"k_unknown", -102},
            {"l_same1", 0}, {"l_same2", 0}, {"m_device", -104}, {"n_pipe", -104}, {"o_link", 0},
            {"p_unreadable", -104},
        };
        QCOMPARE(answer.second.size(), expectedCodes.size() + 1);
        for (auto it = expectedCodes.cbegin(); it != expectedCodes.cend(); ++it)
            QVERIFY2(codeOf(answer.second, it.key()) == it.value(), qPrintable(it.key()));

        const QList<QPair<QString, QByteArray>> expected{
            {"a.txt", QByteArray("h\xc3\xa9llo")},
            {"dir/b.bin", binary},
            {"empty.txt", QByteArray()},
            {"from-disk.txt", QByteArray("from disk")},
            {"same.txt", QByteArray("first")},
            {"same.txt", QByteArray("second")},
            {"linked.txt", QByteArray("from disk")},
        };
        QCOMPARE(readArchive(archive), expected);
    }

    void addFilesEmptyCreate()
    {
        const QString archive = newFolder() + "/empty.zip";
        const auto answer = run([&](Zip& zip) { zip.addFiles("u3", archive, "create", {}); });
        QCOMPARE(answer.first, QString("zipAddFilesDone"));
        QCOMPARE(answer.second, (QVariantMap{{"uuid", "u3"}}));
        QVERIFY(QFile::exists(archive));

        const auto listed = run([&](Zip& zip) { zip.listContents("u4", archive); });
        QCOMPARE(listed.first, QString("zipListContentsDone"));
        QCOMPARE(listed.second, (QVariantMap{{"uuid", "u4"}, {"data", QVariantList()}}));

        // Nothing to read or extract from it, and it takes new entries.
        const auto read = run([&](Zip& zip) { zip.readFiles("u5", archive, {{"k", "a.txt"}}); });
        QCOMPARE(read.first, QString("zipReadFilesDone"));
        QCOMPARE(codeOf(read.second, "k"), -1000);
        const QString target = QFileInfo(archive).absolutePath() + "/a.txt";
        const auto extracted = run([&](Zip& zip) {
            zip.extractFiles("u6", archive, {{"k", extraction("a.txt", target)}});
        });
        QCOMPARE(extracted.first, QString("zipListContentsDone"));
        QCOMPARE(extracted.second.value("k").toMap(), (QVariantMap{{"code", -1000}}));
        QVERIFY(!QFile::exists(target));
        const auto added = run([&](Zip& zip) {
            zip.addFiles("u7", archive, "add", {{"k", entry("a.txt", "alpha")}});
        });
        QCOMPARE(added.first, QString("zipAddFilesDone"));
        QCOMPARE(entryNames(archive), QStringList{"a.txt"});
    }

    // An archive that is nothing but the end record of an empty directory
    // lists as empty; an end record that claims entries or a comment it does
    // not hold is a broken archive.
    void listEndRecordOnly_data()
    {
        const QByteArray bare("PK\x05\x06" + QByteArray(18, '\0'));
        QByteArray withComment = bare;
        withComment[20] = 5;
        withComment += "hello";
        QByteArray shortComment = withComment;
        shortComment.chop(1);
        QByteArray countsEntry = bare;
        countsEntry[10] = 1;
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("listed");
        QTest::newRow("bare end record") << bare << true;
        QTest::newRow("with its comment") << withComment << true;
        QTest::newRow("comment cut short") << shortComment << false;
        QTest::newRow("claims an entry") << countsEntry << false;
    }

    void listEndRecordOnly()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, listed);
        const QString archive = newFolder() + "/end.zip";
        QVERIFY(writeBytes(archive, content));
        const auto answer = run([&](Zip& zip) { zip.listContents("u8", archive); });
        if (listed) {
            QCOMPARE(answer.first, QString("zipListContentsDone"));
            QCOMPARE(answer.second, (QVariantMap{{"uuid", "u8"}, {"data", QVariantList()}}));
        } else {
            QCOMPARE(answer.first, QString("zipListContentsFail"));
        }
    }

    // Adding to something that is no archive fails with the library's code
    // and leaves the file as it was.
    void addFilesToUnusableArchive_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: no file at all
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("not a zip") << QByteArray("this is plain text, not an archive");
        QTest::newRow("random") << randomBytes(4096);
    }

    void addFilesToUnusableArchive()
    {
        QFETCH(QByteArray, content);
        const QString folder = newFolder();
        const QString archive = folder + "/target.zip";
        if (!content.isEmpty())
            QVERIFY(writeBytes(archive, content));

        const auto answer = run([&](Zip& zip) {
            zip.addFiles("u5", archive, "add", {{"k", entry("new.txt", "fresh")}});
        });
        QCOMPARE(answer.first, QString("zipAddFilesFail"));
        QCOMPARE(answer.second.value("uuid").toString(), QString("u5"));
        QVERIFY(answer.second.value("code").toInt() != 0);
        QCOMPARE(answer.second.size(), 2);
        if (content.isEmpty()) {
            QCOMPARE(filesUnder(folder), QStringList());
        } else {
            QCOMPARE(fileBytes(archive), content);
            QCOMPARE(filesUnder(folder), QStringList{"target.zip"});
        }
    }

    // What is no regular file is neither read nor replaced by the writing
    // operations: a pipe (which would keep the copy of the old archive
    // waiting for a writer), a folder. Each answers its failure at once and
    // leaves nothing beside it.
    void writesRefuseWhatIsNoRegularFile_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("kind");
        for (const char* operation : {"add", "create", "compress"}) {
            for (const char* kind : {"pipe", "folder"})
                QTest::addRow("%s, %s", operation, kind) << operation << kind;
        }
    }

    void writesRefuseWhatIsNoRegularFile()
    {
        QFETCH(QString, operation);
        QFETCH(QString, kind);
        const QString folder = newFolder();
        QVERIFY(QDir().mkpath(folder + "/tree"));
        QVERIFY(writeBytes(folder + "/tree/a.txt", "alpha"));
        const QString archive = folder + "/out/target.zip";
        QVERIFY(QDir().mkpath(folder + "/out"));
        if (kind == "pipe")
            QVERIFY(::mkfifo(QFile::encodeName(archive).constData(), 0600) == 0);
        else
            QVERIFY(QDir().mkpath(archive));

        const auto answer = run([&](Zip& zip) {
            if (operation == "compress")
                zip.compressDirectory("w1", archive, folder + "/tree");
            else
                zip.addFiles("w1", archive, operation, {{"k", entry("new.txt", "fresh")}});
        });
        if (operation == "compress") {
            QCOMPARE(answer.first, QString("zipCompressDirectoryFail"));
            QCOMPARE(answer.second, (QVariantMap{{"uuid", "w1"}}));
        } else {
            QCOMPARE(answer.first, QString("zipAddFilesFail"));
            QCOMPARE(answer.second, (QVariantMap{{"uuid", "w1"}, {"code", -1000}}));
        }
        QCOMPARE(namesIn(folder + "/out"), QStringList{"target.zip"});
        QCOMPARE(isFifo(archive), kind == "pipe");
    }

    // A file source goes into its entry in chunks: adding a 300 MB file
    // takes a few MiB beside the program, not the file's size.
    void addFilesStreamsFileSources()
    {
        const QString folder = newFolder();
        const QString source = folder + "/large.bin";
        const qint64 size = qint64(300) << 20;
        QVERIFY(writeZeros(source, size));
        QProcess probe;
        probe.start(ZIP_MEMORY_PROBE, {"add", source, "large.bin", "1", folder});
        QVERIFY(probe.waitForFinished(answerTimeout));
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
        const QList<QByteArray> lines = probe.readAllStandardOutput().trimmed().split('\n');
        QCOMPARE(lines.value(0), QByteArray("codes 0"));
        const qint64 growthKib = lines.value(1).mid(16).toLongLong();
        qInfo("peak memory rose by %lld KiB for a 300 MB source", growthKib);
        QVERIFY2(growthKib >= 0 && growthKib < (32 << 10), lines.value(1).constData());
        QCOMPARE(entryFacts(folder + "/out0.zip").value(0).section(' ', 3, 3), QString::number(size));
    }

    // A write that fails half-way (here: the file size limit) does not cost
    // the archive its entries: it stays exactly as it was.
    void addFilesFailedWriteKeepsArchive()
    {
        const QString folder = newFolder();
        const QString archive = sampleArchive(folder);
        QVERIFY(!archive.isEmpty());
        const QByteArray before = fileBytes(archive);
        const QByteArray big = randomBytes(512 * 1024); // does not compress

        rlimit saved;
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = 64 * 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const auto answer = run([&](Zip& zip) {
            zip.addFiles("u6", archive, "add", {{"big", entry("big.bin", big)}});
        });
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);

        QCOMPARE(answer.first, QString("zipAddFilesFail"));
        QVERIFY(answer.second.value("code").toInt() != 0);
        QCOMPARE(fileBytes(archive), before);
        QCOMPARE(entryNames(archive), (QStringList{"a.txt", "dir/b.bin"}));
        QCOMPARE(filesUnder(folder), QStringList{"sample.zip"});
    }

    // Entries that fail in "add" mode leave the existing ones untouched.
    void addFilesKeepsExistingEntries()
    {
        const QString folder = newFolder();
        const QString archive = sampleArchive(folder);
        const auto answer = run([&](Zip& zip) {
            zip.addFiles("u7", archive, "add",
                         {{"bad", entry("m", folder + "/missing", "path")},
                          {"good", entry("c.txt", "gamma")}});
        });
        QCOMPARE(answer.first, QString("zipAddFilesDone"));
        QCOMPARE(codeOf(answer.second, "bad"), -104);
        QCOMPARE(codeOf(answer.second, "good"), 0);
        const QList<QPair<QString, QByteArray>> expected{
            {"a.txt", "alpha"}, {"dir/b.bin", "beta"}, {"c.txt", "gamma"}};
        QCOMPARE(readArchive(archive), expected);
    }

    // ---------------------------------------------------------- reading

    void readFiles()
    {
        const QString archive = sampleArchive(newFolder());
        const auto answer = run([&](Zip& zip) {
            zip.readFiles("r1", archive,
                          {{"a", "a.txt"}, {"b", "missing.txt"}, {"c", ""}, {"d", "dir/b.bin"},
                           {"e", "A.TXT"}});
        });
        QCOMPARE(answer.first, QString("zipReadFilesDone"));
        const QVariantMap expected{
            {"uuid", "r1"},
            {"a", QVariantMap{{"code", 0}, {"data", QByteArray("alpha")}}},
            {"b", QVariantMap{{"code", -1000}, {"data", QString("")}}},
            {"c", QVariantMap{{"code", -1000}, {"data", QString("")}}},
            {"d", QVariantMap{{"code", 0}, {"data", QByteArray("beta")}}},
            {"e", QVariantMap{{"code", -1000}, {"data", QString("")}}},
        };
        QCOMPARE(answer.second, expected);
        // The web channel hands "data" over as JSON: empty text, never null,
        // so that the page's data.length is 0.
        for (const char* key : {"a", "b", "c", "d", "e"}) {
            const QVariant data = answer.second.value(key).toMap().value("data");
            QVERIFY2(QJsonValue::fromVariant(data).isString(), key);
        }
        const QVariant missing = answer.second.value("b").toMap().value("data");
        QCOMPARE(missing.userType(), int(QMetaType::QString));
        QVERIFY(!missing.toString().isNull());
    }

    // A damaged entry is a failure with the library's code, never success.
    void readDamagedEntries()
    {
        const QString archive = newFolder() + "/damaged.zip";
        QVERIFY(writeZipFixture(archive, {{"ok.txt", "fine"},
                                       {"flipped.txt", "STORED-CONTENT-0123456789", true},
                                       {"secret.txt", "SECRET-CONTENT", false, "pw"}}));
        QVERIFY(corruptAt(archive, "CONTENT-0123"));

        const auto answer = run([&](Zip& zip) {
            zip.readFiles("r2", archive,
                          {{"flipped", "flipped.txt"}, {"ok", "ok.txt"}, {"secret", "secret.txt"}});
        });
        QCOMPARE(answer.first, QString("zipReadFilesDone"));
        QCOMPARE(codeOf(answer.second, "flipped"), UNZ_CRCERROR);
        QVERIFY(codeOf(answer.second, "secret") != 0);
        QCOMPARE(answer.second.value("ok").toMap(),
                 (QVariantMap{{"code", 0}, {"data", QByteArray("fine")}}));
    }

    // ---------------------------------------------------------- archives that cannot be used

    void unusableArchive_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("kind");
        const QStringList operations{"read", "list", "extract"};
        const QStringList kinds{"missing", "empty path", "random", "truncated", "folder", "pipe"};
        for (const QString& operation : operations) {
            for (const QString& kind : kinds)
                QTest::addRow("%s %s", qPrintable(operation), qPrintable(kind)) << operation << kind;
        }
    }

    void unusableArchive()
    {
        QFETCH(QString, operation);
        QFETCH(QString, kind);
        const QString folder = newFolder();
        QString archive = folder + "/archive.zip";
        if (kind == "empty path") {
            archive.clear();
        } else if (kind == "random") {
            QVERIFY(writeBytes(archive, randomBytes(2048)));
        } else if (kind == "truncated") {
            QVERIFY(writeZipFixture(archive, {{"a.txt", randomBytes(4096)}}));
            const QByteArray bytes = fileBytes(archive);
            QVERIFY(writeBytes(archive, bytes.left(bytes.size() / 2)));
        } else if (kind == "folder") {
            archive = folder;
        } else if (kind == "pipe") {
            // Opening a pipe without writer for reading would wait for ever.
            QVERIFY(::mkfifo(QFile::encodeName(archive).constData(), 0600) == 0);
        }
        const QString target = folder + "/out/a.txt";

        const auto answer = run([&](Zip& zip) {
            if (operation == "read")
                zip.readFiles("x1", archive, {{"k", "a.txt"}});
            else if (operation == "list")
                zip.listContents("x1", archive);
            else
                zip.extractFiles("x1", archive, {{"k", extraction("a.txt", target)}});
        });
        const QString expected = operation == "read" ? "zipReadFilesFail" : "zipListContentsFail";
        QCOMPARE(answer.first, expected);
        QCOMPARE(answer.second.size(), 2);
        QCOMPARE(answer.second.value("uuid").toString(), QString("x1"));
        // Whatever keeps the archive from being opened.
        QCOMPARE(answer.second.value("code").toInt(), -1000);
        QVERIFY(!QFile::exists(target));
        if (kind == "pipe")
            QVERIFY(isFifo(archive));
    }

    // ---------------------------------------------------------- listing

    void listContents()
    {
        const QString archive = newFolder() + "/listed.zip";
        const QByteArray text = QByteArray("some text ").repeated(50);
        QVERIFY(writeZipFixture(archive, {{"folder/", {}},
                                       {"folder/a.txt", text, false, {}, "a note"},
                                       {"b.bin", "stored", true}}));
        const auto answer = run([&](Zip& zip) { zip.listContents("l1", archive); });
        QCOMPARE(answer.first, QString("zipListContentsDone"));
        const QVariantList data = answer.second.value("data").toList();
        QCOMPARE(data.size(), 3);

        const QVariantMap folder = data.at(0).toMap();
        QCOMPARE(folder.value("zipPath").toString(), QString("folder/"));
        QCOMPARE(folder.value("isDir").toBool(), true);
        QCOMPARE(folder.value("uncompressedSize").toUInt(), 0u);

        const QVariantMap a = data.at(1).toMap();
        QCOMPARE(a.value("zipPath").toString(), QString("folder/a.txt"));
        QCOMPARE(a.value("isDir").toBool(), false);
        QCOMPARE(a.value("comment").toString(), QString("a note"));
        QCOMPARE(a.value("crc").toUInt(), crcOf(text));
        QCOMPARE(a.value("uncompressedSize").toUInt(), uint(text.size()));
        QVERIFY(a.value("compressedSize").toUInt() < uint(text.size()));

        const QVariantMap b = data.at(2).toMap();
        QCOMPARE(b, (QVariantMap{{"crc", crcOf("stored")}, {"zipPath", "b.bin"}, {"isDir", false},
                                 {"comment", ""}, {"compressedSize", 6u},
                                 {"uncompressedSize", 6u}}));
    }

    // A damaged record in the archive's directory is a failure, not the end
    // of a shorter list.
    void listDamagedDirectory()
    {
        const QString archive = newFolder() + "/damaged.zip";
        QVERIFY(writeZipFixture(archive, {{"one.txt", "1"}, {"two.txt", "2"}, {"three.txt", "3"}}));
        QVERIFY(corruptAt(archive, QByteArray("PK\x01\x02", 4), 1));
        const auto answer = run([&](Zip& zip) { zip.listContents("l2", archive); });
        QCOMPARE(answer.first, QString("zipListContentsFail"));
        QVERIFY(answer.second.value("code").toInt() != 0);
    }

    // ---------------------------------------------------------- extracting

    void extractFiles()
    {
        const QString folder = newFolder();
        const QString archive = sampleArchive(folder);
        const QString deep = folder + "/new/deep/a.txt";
        const QString existing = folder + "/existing.bin";
        QVERIFY(writeBytes(existing, "old content that is longer"));
        const QString previousDir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(folder));

        const auto answer = run([&](Zip& zip) {
            zip.extractFiles("e1", archive,
                             {{"1_new", extraction("a.txt", deep)},
                              {"2_replace", extraction("dir/b.bin", existing)},
                              {"3_relative", extraction("a.txt", "rel/out.txt")},
                              {"4_notarget", QVariantMap{{"source", "a.txt"}}},
                              {"5_nosource", QVariantMap{{"target", folder + "/x"}}},
                              {"6_missing", extraction("nope.txt", folder + "/nope.txt")},
                              {"7_notmap", "text"}});
        });
        QDir::setCurrent(previousDir);

        QCOMPARE(answer.first, QString("zipListContentsDone"));
        const QVariantMap expected{
            {"uuid", "e1"},
            {"1_new", QVariantMap{{"code", 0}, {"path", deep}}},
            {"2_replace", QVariantMap{{"code", 0}, {"path", existing}}},
            {"3_relative", QVariantMap{{"code", 0}, {"path", folder + "/rel/out.txt"}}},
            {"4_notarget", QVariantMap{{"code", -102}}},
            {"5_nosource", QVariantMap{{"code", -102}}},
            {"6_missing", QVariantMap{{"code", -1000}}},
            {"7_notmap", QVariantMap{{"code", -102}}},
        };
        QCOMPARE(answer.second, expected);
        QCOMPARE(fileBytes(deep), QByteArray("alpha"));
        QCOMPARE(fileBytes(existing), QByteArray("beta"));
        QCOMPARE(fileBytes(folder + "/rel/out.txt"), QByteArray("alpha"));
        QCOMPARE(filesUnder(folder), (QStringList{"existing.bin", "new/deep/a.txt",
                                                  "rel/out.txt", "sample.zip"}));
        struct stat info;
        QCOMPARE(stat(QFile::encodeName(deep).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), 0777);
    }

    // In a folder that others may write in, an extracted file is the
    // user's alone: open to all, anyone could change it before it is read.
    void extractIntoSharedFolder()
    {
        const QString folder = newFolder();
        const QString archive = sampleArchive(folder);
        const QString shared = folder + "/shared";
        QVERIFY(QDir().mkpath(shared));
        QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);

        const auto answer = run([&](Zip& zip) {
            zip.extractFiles("e3", archive, {{"1", extraction("a.txt", shared + "/a.txt")},
                                             {"2", extraction("a.txt", folder + "/private.txt")}});
        });
        QCOMPARE(answer.second.value("1").toMap().value("code"), QVariant(0));
        QCOMPARE(answer.second.value("2").toMap().value("code"), QVariant(0));
        struct stat info;
        QCOMPARE(stat(QFile::encodeName(shared + "/a.txt").constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), 0600);
        QCOMPARE(stat(QFile::encodeName(folder + "/private.txt").constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), 0777);
    }

    // Entry names are only looked up, never used as paths: whatever they
    // hold, each entry lands exactly at the target the page named.
    void extractHostileNames()
    {
        const QString folder = newFolder();
        const QString archive = folder + "/hostile.zip";
        const QString absolute = folder + "/abs-target.txt";
        QVERIFY(writeZipFixture(archive, {{"../escape.txt", "up"},
                                       {absolute, "absolute"},
                                       {"a/../../../up2.txt", "up2"}}));
        const QString out = folder + "/out";

        const auto answer = run([&](Zip& zip) {
            zip.extractFiles("e2", archive,
                             {{"1", extraction("../escape.txt", out + "/1.txt")},
                              {"2", extraction(absolute, out + "/2.txt")},
                              {"3", extraction("a/../../../up2.txt", out + "/3.txt")}});
        });
        QCOMPARE(answer.first, QString("zipListContentsDone"));
        for (const char* key : {"1", "2", "3"})
            QCOMPARE(codeOf(answer.second, key), 0);
        QCOMPARE(filesUnder(folder), (QStringList{"hostile.zip", "out/1.txt", "out/2.txt",
                                                  "out/3.txt"}));
        QVERIFY(!QFile::exists(sandbox.filePath("escape.txt")));
        QVERIFY(!QFile::exists(sandbox.filePath("up2.txt")));
        QCOMPARE(fileBytes(out + "/2.txt"), QByteArray("absolute"));
    }

    // A damaged entry is reported with its code and does not replace the
    // target; the other entries are still extracted.
    void extractDamagedEntry()
    {
        const QString folder = newFolder();
        const QString archive = folder + "/damaged.zip";
        QVERIFY(writeZipFixture(archive, {{"flipped.txt", "STORED-CONTENT-0123456789", true},
                                       {"ok.txt", "fine"}}));
        QVERIFY(corruptAt(archive, "CONTENT-0123"));
        const QString kept = folder + "/kept.txt";
        QVERIFY(writeBytes(kept, "keep me"));

        const auto answer = run([&](Zip& zip) {
            zip.extractFiles("e3", archive, {{"bad", extraction("flipped.txt", kept)},
                                             {"good", extraction("ok.txt", folder + "/ok.txt")}});
        });
        QCOMPARE(answer.first, QString("zipListContentsDone"));
        QCOMPARE(answer.second.value("bad").toMap(), (QVariantMap{{"code", UNZ_CRCERROR}}));
        QCOMPARE(codeOf(answer.second, "good"), 0);
        QCOMPARE(fileBytes(kept), QByteArray("keep me"));
        QCOMPARE(fileBytes(folder + "/ok.txt"), QByteArray("fine"));
    }

    // ---------------------------------------------------------- what writes leave alone

    // A target of zipExtractFiles that is no regular file (a FIFO, a device
    // node, a link to one, a socket) or another user's file or link in a
    // folder others may write in gets code -1000 and stays exactly as it
    // was, however its path is spelled; the other keys are extracted.
    void extractLeavesRefusedTargetsAlone_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("spelling");
        for (const QString& kind : plants::kinds()) {
            for (const QString& spelling : spellings)
                QTest::addRow("%s, %s", qPrintable(kind), qPrintable(spelling)) << kind << spelling;
        }
    }

    void extractLeavesRefusedTargetsAlone()
    {
        QFETCH(QString, kind);
        QFETCH(QString, spelling);
        if (plants::needsRoot(kind) && !neighbour.isValid())
            QSKIP(qPrintable(neighbour.skipReason()));
        const QString base = newFolder();
        const QString place = base + "/plants";
        QVERIFY(plants::isForeign(kind) ? plants::makeShared(place) : QDir().mkpath(place));
        QVERIFY(QDir().mkpath(base + "/own"));
        QVERIFY(QDir().mkpath(base + "/aside"));
        QVERIFY(QFile::link(place, base + "/via"));
        const QString node = place + "/node";
        QString why;
        QVERIFY2(plants::plant(kind, node, base + "/aside", neighbour, &why), qPrintable(why));
        const QByteArray before = plants::describe(node);
        const QString archive = sampleArchive(base);
        QVERIFY(!archive.isEmpty());

        const QString previousDir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(base));
        const auto answer = run([&](Zip& zip) {
            zip.extractFiles("p1", archive, {{"1_plant", extraction("a.txt", spelled(spelling, base, "node"))},
                                             {"2_other", extraction("dir/b.bin", base + "/other.txt")}});
        });
        QDir::setCurrent(previousDir);

        QCOMPARE(answer.first, QString("zipListContentsDone"));
        QCOMPARE(answer.second.value("1_plant").toMap(), (QVariantMap{{"code", -1000}}));
        QCOMPARE(answer.second.value("2_other").toMap(),
                 (QVariantMap{{"code", 0}, {"path", base + "/other.txt"}}));
        QCOMPARE(fileBytes(base + "/other.txt"), QByteArray("beta"));
        QCOMPARE(plants::describe(node), before);
        QCOMPARE(namesIn(place), QStringList{"node"});
        if (kind == "foreign link")
            QCOMPARE(fileBytes(base + "/aside/mine.txt"), QByteArray("mine"));
    }

    // The walk of zipCompressDirectory never enters a folder twice: a link
    // back to a folder it is in is left out with one warning naming it, and
    // the call answers Done with each folder once. A link to a folder
    // outside the walk goes in as that folder. Whatever the folder's
    // spelling.
    void compressLeavesOutLoops_data()
    {
        QTest::addColumn<QString>("spelling");
        for (const QString& spelling : spellings)
            QTest::newRow(qPrintable(spelling)) << spelling;
    }

    void compressLeavesOutLoops()
    {
        QFETCH(QString, spelling);
        const QString base = newFolder();
        const QString tree = base + "/plants"; // spelled as the plants are
        for (const char* folder : {"/plants/sub", "/outside", "/own"})
            QVERIFY(QDir().mkpath(base + folder));
        QVERIFY(writeBytes(tree + "/a.txt", "alpha"));
        QVERIFY(writeBytes(tree + "/sub/b.txt", "beta"));
        QVERIFY(writeBytes(base + "/outside/c.txt", "gamma"));
        QCOMPARE(::symlink("..", QFile::encodeName(tree + "/sub/loop").constData()), 0);
        QCOMPARE(::symlink("..", QFile::encodeName(tree + "/sub/loop2").constData()), 0);
        QCOMPARE(::symlink("../outside", QFile::encodeName(tree + "/ext").constData()), 0);
        QVERIFY(QFile::link(tree, base + "/via"));
        QString dirPath = spelled(spelling, base, "x");
        dirPath.chop(2);

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("/sub/loop leads back to a folder it is in"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("/sub/loop2 leads back to a folder it is in"));
        const QString previousDir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(base));
        const auto answer = run([&](Zip& zip) { zip.compressDirectory("l1", base + "/tree.zip", dirPath); });
        QDir::setCurrent(previousDir);

        QCOMPARE(answer.first, QString("zipCompressDirectoryDone"));
        QStringList names = entryNames(base + "/tree.zip");
        names.sort();
        QCOMPARE(names, (QStringList{"a.txt", "ext/", "ext/c.txt", "sub/", "sub/b.txt"}));
    }

    // A source file that changes while it is zipped fails instead of
    // answering success: each is read to the size it had when opened, and
    // one that ends before it or holds more after it was changed. For
    // zipAddFiles the entry alone fails (-104) when nothing of it was
    // written yet; otherwise the call fails, and the old archive stays as
    // it was, with nothing left beside it.
    void changedSourcesFail_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("at");     // the bytes read when it changes
        QTest::addColumn<QString>("change"); // "truncate" to half its size, or "append"
        QTest::addColumn<bool>("entryAlone");
        const qint64 small = 100000;
        const qint64 large = qint64(3) << 20;
        const qint64 chunk = qint64(1) << 20;
        QTest::newRow("add, cut before it is read") << "add" << small << qint64(0) << "truncate" << true;
        QTest::newRow("add, grows as it is read") << "add" << small << small << "append" << true;
        QTest::newRow("add, cut half-way") << "add" << large << chunk << "truncate" << false;
        QTest::newRow("add, grows after its last chunk") << "add" << large << large << "append" << false;
        QTest::newRow("compress, cut before it is read") << "compress" << small << qint64(0) << "truncate" << false;
        QTest::newRow("compress, grows as it is read") << "compress" << small << small << "append" << false;
        QTest::newRow("compress, cut half-way") << "compress" << large << chunk << "truncate" << false;
        QTest::newRow("compress, grows after its last chunk") << "compress" << large << large << "append" << false;
    }

    void changedSourcesFail()
    {
        QFETCH(QString, operation);
        QFETCH(qint64, size);
        QFETCH(qint64, at);
        QFETCH(QString, change);
        QFETCH(bool, entryAlone);
        const QString folder = newFolder();
        QVERIFY(QDir().mkpath(folder + "/tree"));
        const QString source = folder + "/tree/source.bin";
        QVERIFY(writeBytes(source, randomBytes(int(size))));
        QVERIFY(writeBytes(folder + "/tree/other.txt", "other"));
        const QString archive = sampleArchive(folder);
        QVERIFY(!archive.isEmpty());
        const QByteArray before = fileBytes(archive);
        const QStringList namesBefore = namesIn(folder);

        int changes = 0;
        const SourceWatch watch(source, [&](qint64 read) {
            if (read != at || changes++ > 0)
                return;
            if (change == "truncate") {
                QFile::resize(source, size / 2);
            } else {
                QFile file(source);
                if (file.open(QIODevice::Append))
                    file.write(QByteArray(1000, 'x'));
            }
        });
        const auto answer = run([&](Zip& zip) {
            if (operation == "compress")
                zip.compressDirectory("c1", archive, folder + "/tree");
            else
                zip.addFiles("c1", archive, "add",
                             {{"a_first", entry("first.txt", "first")},
                              {"b_source", entry("source.bin", source, "path")},
                              {"c_last", entry("last.txt", "last")}});
        });
        QCOMPARE(changes, 1);
        QCOMPARE(namesIn(folder), namesBefore);
        if (entryAlone) {
            QCOMPARE(answer.first, QString("zipAddFilesDone"));
            QCOMPARE(answer.second, (QVariantMap{{"uuid", "c1"},
                                                 {"a_first", QVariantMap{{"code", 0}}},
                                                 {"b_source", QVariantMap{{"code", -104}}},
                                                 {"c_last", QVariantMap{{"code", 0}}}}));
            QCOMPARE(entryNames(archive), (QStringList{"a.txt", "dir/b.bin", "first.txt", "last.txt"}));
            return;
        }
        if (operation == "compress") {
            QCOMPARE(answer.first, QString("zipCompressDirectoryFail"));
            QCOMPARE(answer.second, (QVariantMap{{"uuid", "c1"}}));
        } else {
            QCOMPARE(answer.first, QString("zipAddFilesFail"));
            QCOMPARE(answer.second, (QVariantMap{{"uuid", "c1"}, {"code", -104}}));
        }
        QVERIFY(fileBytes(archive) == before);
    }

    // stop() reaches the copy of a file source: it ends at the chunk after
    // the stop, not after the whole file.
    void stopReachesTheSourceCopy()
    {
        const QString folder = newFolder();
        const QString source = folder + "/large.src";
        const qint64 size = qint64(256) << 20;
        QVERIFY(writeZeros(source, size));
        const QString archive = folder + "/out.zip";
        const qint64 chunk = qint64(1) << 20;

        Zip zip;
        PageAnswers answers(zip);
        std::atomic<qint64> lastRead{0};
        const SourceWatch watch(source, [&](qint64 read) {
            lastRead = read;
            if (read == chunk)
                zip.stop();
        });
        zip.addFiles("s1", archive, "create", {{"k", entry("large.bin", source, "path")}});
        QVERIFY(answers.waitFor(1, answerTimeout));
        QCOMPARE(answers.names, QStringList{"zipAddFilesFail"});
        QVERIFY2(lastRead <= 2 * chunk, qPrintable(QString("read %1 bytes of it").arg(qint64(lastRead))));
        QCOMPARE(namesIn(folder), QStringList{"large.src"});
    }

    // ---------------------------------------------------------- sizes and memory

    // An entry is refused on the size the archive declares for it, before it
    // is read, when the page could not be handed it; the entries of one
    // answer together stay within what it can carry.
    void readFilesRefusesWhatThePageCannotTake()
    {
        const QString archive = newFolder() + "/sizes.zip";
        const QByteArray forty(40 << 20, 'z');
        QVERIFY(writeZipFixture(archive, {plain("a.txt", "alpha"),
                                       plain("forty-1.bin", forty),
                                       plain("forty-2.bin", forty),
                                       plain("huge.bin", QByteArray(4096, 'h')),
                                       plain("seventy.bin", QByteArray(70 << 20, 's'))}));
        // 1.5 GB declared: more than the web channel can carry to the page.
        QVERIFY(declareEntrySize(archive, "huge.bin", 1500000000u));

        const auto answer = run([&](Zip& zip) {
            zip.readFiles("big", archive, {{"1_small", "a.txt"},
                                          {"2_forty", "forty-1.bin"},
                                          {"3_forty_more", "forty-2.bin"},
                                          {"4_huge", "huge.bin"},
                                          {"5_seventy", "seventy.bin"}});
        });
        QCOMPARE(answer.first, QString("zipReadFilesDone"));
        QCOMPARE(answer.second.value("1_small").toMap(),
                 (QVariantMap{{"code", 0}, {"data", QByteArray("alpha")}}));
        QCOMPARE(codeOf(answer.second, "2_forty"), 0);
        QVERIFY(answer.second.value("2_forty").toMap().value("data").toByteArray() == forty);
        for (const char* refused : {"3_forty_more", "4_huge", "5_seventy"})
            QCOMPARE(answer.second.value(refused).toMap(),
                     (QVariantMap{{"code", -1000}, {"data", QByteArray()}}));

        // Alone, an entry within the limit is read.
        const auto alone = run([&](Zip& zip) { zip.readFiles("one", archive, {{"k", "forty-2.bin"}}); });
        QCOMPARE(codeOf(alone.second, "k"), 0);
    }

    // Reads that together need more memory than the operations may hold at
    // once (256 MiB) wait for one another, and each is answered in full: a
    // waiting read is woken when another one is done.
    void readsBeyondTheSharedMemoryAllAnswer()
    {
        const QString archive = newFolder() + "/sixty.zip";
        const QByteArray sixty(60 << 20, 's');
        QVERIFY(writeZipFixture(archive, {plain("sixty.bin", sixty)}));
        const int calls = 6; // 360 MiB in all
        QThreadPool* pool = QThreadPool::globalInstance();
        const int threads = pool->maxThreadCount();
        pool->setMaxThreadCount(calls);
        {
            Zip zip;
            PageAnswers answers(zip);
            for (int i = 0; i < calls; ++i)
                zip.readFiles(QString::number(i), archive, {{"k", "sixty.bin"}});
            const bool answered = answers.waitFor(calls, answerTimeout);
            pool->setMaxThreadCount(threads);
            QVERIFY(answered);
            QCOMPARE(answers.count("zipReadFilesDone"), calls);
            for (const QVariantMap& answer : answers.maps) {
                QCOMPARE(codeOf(answer, "k"), 0);
                QVERIFY(answer.value("k").toMap().value("data").toByteArray() == sixty);
            }
        }
    }

    // A read that would fit the memory left does not jump ahead of reads
    // already waiting for memory: the line keeps its order, so small reads
    // cannot keep a large one waiting for ever.
    void waitingReadsKeepTheirOrder()
    {
        const QString archive = newFolder() + "/sizes.zip";
        QVERIFY(writeZipFixture(archive, {plain("sixty.bin", QByteArray(60 << 20, 's')),
                                          plain("one.bin", QByteArray(1 << 20, 'o'))}));
        QMutex lock;
        QStringList answered;
        Zip zip;
        // Recorded on the pool thread: what a read holds comes back only
        // once its answer has been handed on from this thread, which runs no
        // events until the line has been looked at.
        connect(&zip, &Zip::invokeJSCall, &zip, [&](const QString&, const QVariantMap& answer) {
            QMutexLocker locker(&lock);
            answered << answer.value("uuid").toString();
        }, Qt::DirectConnection);
        QThreadPool* pool = QThreadPool::globalInstance();
        for (int i = 0; i < 4; ++i) // 240 MiB of the 256 held
            zip.readFiles(QString("held%1").arg(i), archive, {{"k", "sixty.bin"}});
        pool->waitForDone();
        QCOMPARE(answered.size(), 4);

        zip.readFiles("waiting", archive, {{"k", "sixty.bin"}}); // 300 MiB: waits
        pool->waitForDone();
        zip.readFiles("small", archive, {{"k", "one.bin"}}); // 241 MiB would fit
        pool->waitForDone();
        {
            QMutexLocker locker(&lock);
            QVERIFY2(answered.size() == 4, qPrintable(answered.join(' ')));
        }
        QVERIFY(QTest::qWaitFor([&] {
            QMutexLocker locker(&lock);
            return answered.size() == 6;
        }, answerTimeout));
        QVERIFY(answered.contains("waiting"));
        QVERIFY(answered.contains("small"));
    }

    // Reads waiting for memory wait without a thread of the shared pool:
    // the network check, the plugin set-up and another zip call, asked for
    // after many large reads, are answered before most of those reads, and
    // every read is still answered in full.
    void waitingReadsHoldUpNothingElse()
    {
        const QString archive = newFolder() + "/sixty.zip";
        const int size = 60 << 20;
        QVERIFY(writeZipFixture(archive, {plain("sixty.bin", QByteArray(size, 's'))}));
        const int calls = 16; // 960 MiB in all

        JSInterface service(nullptr);
        // The answers in order, by identifier; the read data is only measured.
        QStringList order;
        int readsInFull = 0;
        connect(&service, &JSInterface::invokeJSCall, this,
                [&](const QString& name, const QVariantMap& answer) {
                    const QVariantMap read = answer.value("k").toMap();
                    if (name == "zipReadFilesDone" && read.value("code").toInt() == 0
                        && read.value("data").toByteArray().size() == size)
                        ++readsInFull;
                    order << answer.value("uuid").toString();
                });
        for (int i = 0; i < calls; ++i)
            service.zipReadFiles(QString("read%1").arg(i), archive, {{"k", "sixty.bin"}});
        service.zipListContents("list", archive);
        service.checkNetworkStatus("network");
        service.initializePlugin("plugin", "Application", {});

        const QStringList others{"list", "network", "plugin"};
        QVERIFY(QTest::qWaitFor([&] { return order.size() == calls + others.size(); }, answerTimeout));
        QCOMPARE(readsInFull, calls);
        for (const QString& other : others) {
            const int readsBefore = int(std::count_if(order.cbegin(), order.cbegin() + order.indexOf(other),
                                                      [](const QString& uuid) { return uuid.startsWith("read"); }));
            qInfo("%s answered after %d reads", qPrintable(other), readsBefore);
            QVERIFY2(readsBefore < calls / 2,
                     qPrintable(QString("%1 came after %2 reads").arg(other).arg(readsBefore)));
        }
    }

    // Many large reads at once, in a process of their own whose answers go
    // to the page through a web channel: what the reads hold is given back
    // only once each answer has been handed on, so the peak memory of all
    // of them stays within the shared budget (256 MiB) beside what handing
    // on one answer costs.
    void manyLargeReadsStayWithinTheBudget()
    {
        if (qEnvironmentVariableIsSet("KELSHELL_SKIP_LARGE_FILES"))
            QSKIP("KELSHELL_SKIP_LARGE_FILES is set: the entry tst_zip_largedata (label slow) runs this");
        const QString folder = newFolder();
        const QString archive = folder + "/sixty.zip";
        QVERIFY(writeZipFixture(archive, {plain("sixty.bin", QByteArray(60 << 20, 's'))}));
        auto peakGrowthKib = [&](int calls) -> qint64 {
            QProcess probe;
            probe.start(ZIP_MEMORY_PROBE, {"read", archive, "sixty.bin", QString::number(calls), folder});
            if (!probe.waitForFinished(answerTimeout) || probe.exitStatus() != QProcess::NormalExit
                || probe.exitCode() != 0)
                return -1;
            const QList<QByteArray> lines = probe.readAllStandardOutput().trimmed().split('\n');
            if (lines.size() != 3 || lines.at(0) != "codes " + QByteArray("0,").repeated(calls).chopped(1)
                || lines.at(2).mid(9).toLongLong() < qint64(calls) * (60 << 10))
                return -1;
            return lines.at(1).mid(16).toLongLong();
        };
        const qint64 one = peakGrowthKib(1);
        const qint64 many = peakGrowthKib(16);
        qInfo("peak memory rose by %lld KiB for one read, %lld KiB for 16", one, many);
        QVERIFY(one > 0);
        QVERIFY(many > 0);
        QVERIFY2(many < one + (256 << 10), qPrintable(QString::number(many)));
    }

    // Extraction goes to disk as it reads: an entry larger than any answer
    // to the page is extracted whole.
    void extractLargeEntry()
    {
        const QString folder = newFolder();
        const QString archive = folder + "/large.zip";
        QByteArray content(100 << 20, Qt::Uninitialized);
        for (int i = 0; i < content.size(); ++i)
            content[i] = char((i * 7 + i / 4093) & 0xff);
        QVERIFY(writeZipFixture(archive, {plain("large.bin", content)}));
        const auto answer = run([&](Zip& zip) {
            zip.extractFiles("l", archive, {{"k", extraction("large.bin", folder + "/out/large.bin")}});
        });
        QCOMPARE(answer.second.value("k").toMap(),
                 (QVariantMap{{"code", 0}, {"path", folder + "/out/large.bin"}}));
        QVERIFY(fileBytes(folder + "/out/large.bin") == content);
    }

    // An entry that holds more or less than its archive declares is damaged:
    // it is never read beyond the declared size, and its target is not
    // replaced.
    void entryDifferingFromItsDeclaredSize_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<quint32>("declared");
        QTest::newRow("read, declares less") << "read" << 1000u;
        QTest::newRow("read, declares more") << "read" << 900000u;
        QTest::newRow("extract, declares less") << "extract" << 1000u;
        QTest::newRow("extract, declares more") << "extract" << 900000u;
    }

    void entryDifferingFromItsDeclaredSize()
    {
        QFETCH(QString, operation);
        QFETCH(quint32, declared);
        const QString folder = newFolder();
        const QString archive = folder + "/lying.zip";
        QVERIFY(writeZipFixture(archive, {plain("lying.bin", QByteArray(500000, 'l')), plain("ok.txt", "fine")}));
        QVERIFY(declareEntrySize(archive, "lying.bin", declared));
        const QString kept = folder + "/kept.bin";
        QVERIFY(writeBytes(kept, "keep me"));

        const auto answer = run([&](Zip& zip) {
            if (operation == "read")
                zip.readFiles("x", archive, {{"bad", "lying.bin"}, {"good", "ok.txt"}});
            else
                zip.extractFiles("x", archive, {{"bad", extraction("lying.bin", kept)},
                                                {"good", extraction("ok.txt", folder + "/ok.txt")}});
        });
        const int code = codeOf(answer.second, "bad");
        QVERIFY2(code == UNZ_CRCERROR || code == UNZ_BADZIPFILE, qPrintable(QString::number(code)));
        QCOMPARE(codeOf(answer.second, "good"), 0);
        if (operation == "read") {
            QVERIFY(answer.second.value("bad").toMap().value("data").toByteArray().size() <= int(declared));
        } else {
            QCOMPARE(fileBytes(kept), QByteArray("keep me"));
            QCOMPARE(fileBytes(folder + "/ok.txt"), QByteArray("fine"));
        }
    }

    // A zip bomb, several times at once, in a process of its own: the peak
    // memory of the calls stays below 100 MB, and each call fails.
    void zipBombsStayWithinMemory_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<quint32>("declared"); // 0: the real 3 GB bomb
        QTest::addColumn<int>("contentMiB");
        QTest::addColumn<int>("calls");
        QTest::newRow("extract, 3 GB bomb") << "extract" << 0u << 0 << 4;
        QTest::newRow("read, 3 GB bomb") << "read" << 0u << 0 << 4;
        QTest::newRow("read, declares 1.5 GB") << "read" << 1500000000u << 4 << 1;
        QTest::newRow("extract, holds 300 MB, declares 1 MB") << "extract" << 1000000u << 300 << 4;
        QTest::newRow("read, holds 300 MB, declares 1 MB") << "read" << 1000000u << 300 << 4;
    }

    void zipBombsStayWithinMemory()
    {
        if (qEnvironmentVariableIsSet("KELSHELL_SKIP_LARGE_FILES"))
            QSKIP("KELSHELL_SKIP_LARGE_FILES is set: the entry tst_zip_largedata (label slow) runs this");
        QFETCH(QString, operation);
        QFETCH(quint32, declared);
        QFETCH(int, contentMiB);
        QFETCH(int, calls);
        const QString folder = newFolder();
        const QString archive = folder + "/bomb.zip";
        if (declared == 0) {
            const QString bomb = bombArchive();
            QVERIFY(!bomb.isEmpty());
            QVERIFY(QFile::copy(bomb, archive));
        } else {
            QVERIFY(writeZipFixture(archive, {plain("bomb.bin", QByteArray(contentMiB << 20, '\0'))}));
            QVERIFY(declareEntrySize(archive, "bomb.bin", declared));
        }
        QVERIFY(QFileInfo(archive).size() < (3 << 20));

        QProcess probe;
        probe.start(ZIP_MEMORY_PROBE, {operation, archive, "bomb.bin", QString::number(calls), folder + "/out"});
        QVERIFY(probe.waitForFinished(answerTimeout));
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
        const QList<QByteArray> lines = probe.readAllStandardOutput().trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        const QList<QByteArray> codes = lines.at(0).mid(6).split(',');
        QCOMPARE(codes.size(), calls);
        for (const QByteArray& code : codes)
            QVERIFY2(code.toInt() != 0, lines.at(0).constData());
        const qint64 growthKib = lines.at(1).mid(16).toLongLong();
        qInfo("peak memory rose by %lld KiB", growthKib);
        QVERIFY(growthKib >= 0);
        QVERIFY2(growthKib < 100 * 1024, lines.at(1).constData());
        // Nothing of a refused entry was written.
        QCOMPARE(filesUnder(folder), QStringList{"bomb.zip"});
    }

    // ---------------------------------------------------------- compressing

    void compressDirectory()
    {
        const QString folder = newFolder();
        const QString tree = folder + "/tree";
        QVERIFY(QDir().mkpath(tree + "/sub"));
        QVERIFY(writeBytes(tree + "/a.txt", "alpha"));
        QVERIFY(writeBytes(tree + "/sub/b.txt", "beta"));
        const QString archive = folder + "/made/here/tree.zip";

        const auto answer = run([&](Zip& zip) { zip.compressDirectory("c1", archive, tree); });
        QCOMPARE(answer.first, QString("zipCompressDirectoryDone"));
        QCOMPARE(answer.second, (QVariantMap{{"uuid", "c1"}}));
        QStringList names = entryNames(archive);
        names.sort();
        QCOMPARE(names, (QStringList{"a.txt", "sub/", "sub/b.txt"}));
        QCOMPARE(filesUnder(folder + "/made"), QStringList{"here/tree.zip"});
    }

    // An archive kept in the folder it is made of is not packed into its
    // next version.
    void compressIntoTheFolderItself()
    {
        const QString tree = newFolder();
        QVERIFY(writeBytes(tree + "/a.txt", "alpha"));
        const QString archive = tree + "/backup.zip";
        for (const QString uuid : {"c3", "c4"}) {
            const auto answer = run([&](Zip& zip) { zip.compressDirectory(uuid, archive, tree); });
            QCOMPARE(answer.first, QString("zipCompressDirectoryDone"));
            QCOMPARE(entryNames(archive), QStringList{"a.txt"});
        }
        QCOMPARE(filesUnder(tree), (QStringList{"a.txt", "backup.zip"}));
    }

    // A folder is compressed as the zip library's own folder compression
    // does it: the same entries in the same order (each folder's entry,
    // its subfolders, then its files), the same content and methods;
    // hidden names and pipes are left out, a link to a file goes in as a
    // link, a link to a folder as the folder.
    void compressMatchesTheLibrary()
    {
        const QString folder = newFolder();
        const QString tree = folder + "/tree";
        for (const char* sub : {"/sub/deeper", "/.hiddendir", "/empty", "/Zeta"})
            QVERIFY(QDir().mkpath(tree + sub));
        QVERIFY(writeBytes(tree + "/b.txt", QByteArray("beta ").repeated(300)));
        QVERIFY(writeBytes(tree + "/A.txt", "alpha"));
        QVERIFY(writeBytes(tree + "/sub/deeper/c.bin", randomBytes(70000)));
        QVERIFY(writeBytes(tree + "/sub/d.txt", ""));
        QVERIFY(writeBytes(tree + "/.hidden", "hidden"));
        QVERIFY(writeBytes(tree + "/.hiddendir/e.txt", "in a hidden folder"));
        QVERIFY(QFile::link(tree + "/A.txt", tree + "/link.txt"));
        // A link to a folder that is no folder of its own path goes in as
        // that folder.
        QVERIFY(QFile::link(tree + "/sub", tree + "/linked-sub"));
        QVERIFY(::mkfifo(QFile::encodeName(tree + "/pipe").constData(), 0600) == 0);

        const QString ours = folder + "/ours.zip";
        const auto answer = run([&](Zip& zip) { zip.compressDirectory("c5", ours, tree); });
        QCOMPARE(answer.first, QString("zipCompressDirectoryDone"));
        const QString library = folder + "/library.zip";
        QVERIFY(JlCompress::compressDir(library, tree, true));
        const QStringList facts = entryFacts(ours);
        QVERIFY(facts.size() > 5);
        QCOMPARE(facts, entryFacts(library));
        QCOMPARE(readArchive(ours), readArchive(library));
    }

    // A folder that cannot be compressed leaves an archive of that name as
    // it was.
    void compressMissingDirectory_data()
    {
        QTest::addColumn<QString>("dir");
        QTest::newRow("missing") << "missing";
        QTest::newRow("empty path") << "";
        QTest::newRow("a file") << "file.txt";
    }

    void compressMissingDirectory()
    {
        QFETCH(QString, dir);
        const QString folder = newFolder();
        const QString archive = sampleArchive(folder);
        QVERIFY(writeBytes(folder + "/file.txt", "not a folder"));
        const QByteArray before = fileBytes(archive);
        const QString dirPath = dir.isEmpty() ? dir : folder + "/" + dir;

        const auto answer = run([&](Zip& zip) { zip.compressDirectory("c2", archive, dirPath); });
        QCOMPARE(answer.first, QString("zipCompressDirectoryFail"));
        QCOMPARE(answer.second, (QVariantMap{{"uuid", "c2"}}));
        QCOMPARE(fileBytes(archive), before);
        QCOMPARE(filesUnder(folder), (QStringList{"file.txt", "sample.zip"}));
    }

    // ---------------------------------------------------------- threads and lifetime

    // The work runs on the pool; the page's service object hands the answers
    // on from the GUI thread, each with the identifier of its call.
    void answersThroughTheServiceObject()
    {
        const QString folder = newFolder();
        const QString archive = sampleArchive(folder);
        QVERIFY(QDir().mkpath(folder + "/tree"));
        QVERIFY(writeBytes(folder + "/tree/t.txt", "t"));
        {
            Zip zip;
            PageAnswers answers(zip);
            zip.listContents("t0", archive);
            QVERIFY(answers.waitFor(1, answerTimeout));
            QVERIFY(answers.emittingThreads().first() != QCoreApplication::instance()->thread());
        }

        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.zipListContents("t1", archive);
        service.zipExtractFiles("t2", archive, {{"k", extraction("a.txt", folder + "/a.txt")}});
        service.zipReadFiles("t3", archive, {{"k", "a.txt"}});
        service.zipAddFiles("t4", folder + "/new.zip", "create", {{"k", entry("n.txt", "n")}});
        service.zipCompressDirectory("t5", folder + "/dir.zip", folder + "/tree");
        QVERIFY(QTest::qWaitFor([&] { return answers.names.size() >= 5; }, answerTimeout));

        QMap<QString, QString> byUuid;
        for (int i = 0; i < answers.maps.size(); ++i) {
            byUuid.insert(answers.maps.at(i).value("uuid").toString(), answers.names.at(i));
            QCOMPARE(answers.threads.at(i), QCoreApplication::instance()->thread());
        }
        const QMap<QString, QString> expected{
            {"t1", "zipListContentsDone"}, {"t2", "zipListContentsDone"},
            {"t3", "zipReadFilesDone"}, {"t4", "zipAddFilesDone"},
            {"t5", "zipCompressDirectoryDone"}};
        QCOMPARE(byUuid, expected);
    }

    // A tool that goes while many large reads wait for memory: it waits for
    // those already reading, drops the waiting ones, and leaves nothing of
    // the shared memory taken, so that the reads of the next tool run.
    void destructionDropsWaitingReads()
    {
        const QString archive = newFolder() + "/sixty.zip";
        QVERIFY(writeZipFixture(archive, {plain("sixty.bin", QByteArray(60 << 20, 's'))}));
        for (int round = 0; round < 2; ++round) {
            // The recorder outlives the tool: reads still running go on
            // emitting while the tool waits for them.
            std::unique_ptr<PageAnswers> answers;
            Zip zip;
            if (round == 1)
                answers.reset(new PageAnswers(zip));
            for (int i = 0; i < 12; ++i)
                zip.readFiles(QString::number(i), archive, {{"k", "sixty.bin"}});
            // In the second round some are answered and handed on first,
            // the others still waiting.
            if (round == 1)
                QVERIFY(answers->waitFor(1, answerTimeout));
        }
        const auto answer = run([&](Zip& zip) {
            zip.readFiles("after", archive, {{"a", "sixty.bin"}, {"b", "sixty.bin"}, {"c", "sixty.bin"}});
        });
        QCOMPARE(answer.first, QString("zipReadFilesDone"));
        QCOMPARE(codeOf(answer.second, "a"), 0);
    }

    // A tool that goes drops only its own waiting reads: those of another
    // tool, in line beside them, are still answered in full.
    void destructionKeepsOtherToolsReads()
    {
        const QString archive = newFolder() + "/sixty.zip";
        const int size = 60 << 20;
        QVERIFY(writeZipFixture(archive, {plain("sixty.bin", QByteArray(size, 's'))}));
        const int calls = 6; // 360 MiB: some of them wait
        int answered = 0;
        int readsInFull = 0;
        QObject receiver; // outlives the tool; the read data is only measured
        Zip kept;
        connect(&kept, &Zip::invokeJSCall, &receiver, [&](const QString& name, const QVariantMap& answer) {
            ++answered;
            const QVariantMap read = answer.value("k").toMap();
            if (name == "zipReadFilesDone" && read.value("code").toInt() == 0
                && read.value("data").toByteArray().size() == size)
                ++readsInFull;
        });
        {
            Zip gone;
            for (int i = 0; i < calls; ++i) {
                kept.readFiles(QString("kept%1").arg(i), archive, {{"k", "sixty.bin"}});
                gone.readFiles(QString("gone%1").arg(i), archive, {{"k", "sixty.bin"}});
            }
            // Nothing is given back before the events are processed: once the
            // pool is idle, every read has either been read or waits in line.
            QThreadPool::globalInstance()->waitForDone();
        }
        QVERIFY(QTest::qWaitFor([&] { return answered == calls; }, answerTimeout));
        QCOMPARE(readsInFull, calls);
    }

    // An operation whose answer cannot be handed on (its receiver throws)
    // has ended all the same: the tool goes without waiting for it, and what
    // a read held is given back to the reads after it.
    void failedHandOverEndsTheOperation()
    {
        const QString archive = newFolder() + "/sixty.zip";
        QVERIFY(writeZipFixture(archive, {plain("sixty.bin", QByteArray(60 << 20, 's'))}));
        const int calls = 6; // 360 MiB: some of them wait
        QAtomicInt handOvers = 0;
        {
            Zip zip;
            connect(&zip, &Zip::invokeJSCall, &zip, [&] {
                handOvers.ref();
                throw std::runtime_error("the receiver cannot take the answer");
            }, Qt::DirectConnection);
            zip.listContents("list", archive);
            for (int i = 0; i < calls; ++i)
                zip.readFiles(QString::number(i), archive, {{"a", "sixty.bin"}});
            // Each read's memory comes back as its hand-over fails, so that
            // every one of them is read and handed over in turn.
            QThreadPool::globalInstance()->waitForDone();
            QCOMPARE(handOvers.loadRelaxed(), calls + 1);
        }
        const auto answer = run([&](Zip& zip) {
            zip.readFiles("after", archive, {{"a", "sixty.bin"}});
        });
        QCOMPARE(answer.first, QString("zipReadFilesDone"));
        QCOMPARE(codeOf(answer.second, "a"), 0);
    }

    // stop() ends a running write at its next chunk: it answers its failure
    // and the target is as it was before the call (absent, or the old
    // archive byte for byte), with nothing left beside it.
    void stopEndsRunningWrites_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("oldTarget");
        QTest::newRow("compress, new archive") << "compress" << false;
        QTest::newRow("compress, old archive") << "compress" << true;
        QTest::newRow("add a large file") << "add" << true;
        QTest::newRow("create with a large file") << "create" << false;
        QTest::newRow("extract a large entry") << "extract" << false;
        QTest::newRow("extract over an old file") << "extract" << true;
    }

    void stopEndsRunningWrites()
    {
        QFETCH(QString, operation);
        QFETCH(bool, oldTarget);
        const QString tree = randomTree();
        QVERIFY(!tree.isEmpty());
        const QString folder = newFolder();
        const QString out = folder + "/out";
        QVERIFY(QDir().mkpath(out));
        const bool extracting = operation == "extract";
        const QString target = out + (extracting ? "/large.bin" : "/target.zip");
        const QString zeros = folder + "/zeros.zip";
        if (extracting)
            QVERIFY(writeZerosArchive(zeros, "large.bin", qint64(1500) << 20));
        QByteArray old;
        if (oldTarget) {
            QVERIFY(extracting ? writeBytes(target, "the old file") : !sampleArchive(out).isEmpty());
            if (!extracting)
                QVERIFY(QFile::rename(out + "/sample.zip", target));
            old = fileBytes(target);
        }
        const QStringList before = namesIn(out);

        Zip zip;
        PageAnswers answers(zip);
        if (operation == "compress")
            zip.compressDirectory("s1", target, tree);
        else if (extracting)
            zip.extractFiles("s1", zeros, {{"k", extraction("large.bin", target)}});
        else
            zip.addFiles("s1", target, operation, {{"k", entry("big.bin", tree + "/a.bin", "path")}});
        // Under way once it writes beside the target; an extraction writes a
        // file without a name until it is complete, and takes seconds.
        if (extracting)
            QTest::qWait(500);
        else
            QVERIFY(QTest::qWaitFor([&] { return namesIn(out) != before || !answers.names.isEmpty(); },
                                    answerTimeout));
        zip.stop();
        QVERIFY(answers.waitFor(1, answerTimeout));

        const QString expected = operation == "compress" ? "zipCompressDirectoryFail"
            : extracting                               ? "zipListContentsFail"
                                                       : "zipAddFilesFail";
        QCOMPARE(answers.names, QStringList{expected});
        QCOMPARE(namesIn(out), before);
        if (oldTarget)
            QVERIFY(fileBytes(target) == old);

        // Later calls answer their failure at once.
        zip.listContents("s2", sampleArchive(folder));
        QVERIFY(answers.waitFor(2, answerTimeout));
        QCOMPARE(answers.names.last(), QString("zipListContentsFail"));
    }

    // The tool lives until the operations it started have ended.
    void destructionWaitsForOperations()
    {
        const QString folder = newFolder();
        QVERIFY(QDir().mkpath(folder + "/tree"));
        QVERIFY(writeBytes(folder + "/tree/a.txt", randomBytes(256 * 1024)));
        QVariantMap files;
        for (int i = 0; i < 20; ++i)
            files.insert(QString::number(i), entry(QString("e%1.bin").arg(i), randomBytes(16 * 1024)));
        {
            Zip zip;
            zip.compressDirectory("d1", folder + "/tree.zip", folder + "/tree");
            zip.addFiles("d2", folder + "/added.zip", "create", files);
        }
        QCOMPARE(entryNames(folder + "/tree.zip"), QStringList{"a.txt"});
        QCOMPARE(entryNames(folder + "/added.zip").size(), 20);
    }
};

QTEST_MAIN(TestZip)
#include "tst_zip.moc"
