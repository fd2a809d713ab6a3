// Zip archives at the edge of the directory's 16-bit entry count: the zip
// library reads a count of 0xFFFF as "this many or more" and stops its walk
// one record past the last with an error. Content serving, the extraction
// thread and the zip tool's listing must take such a directory for whole.

#include "bridge/content/ZipArchiveAccessManager.h"
#include "bridge/services/Zip.h"
#include "bridge/services/ZipExtractionThread.h"
#include "core/ArchiveException.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "tests/support/ZipFixture.h"
#include "zipio/ZipDirectoryWalk.h"

#include <QDir>
#include <QDirIterator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip/quazip.h>

namespace {

QString entryName(int i)
{
    return QStringLiteral("wrapper/wrapper/f/%1.txt").arg(i);
}

// `count` stored entries of a few bytes each, written by the zip library as
// the package builder writes them.
bool writeNumbered(const QString& path, int count)
{
    QList<ZipFixtureEntry> entries;
    entries.reserve(count);
    for (int i = 1; i <= count; ++i) {
        ZipFixtureEntry entry;
        entry.name = entryName(i);
        entry.content = QByteArray::number(i);
        entry.stored = true;
        entries << entry;
    }
    return writeZipFixture(path, entries);
}

// Extracting tens of thousands of files costs a minute on a disk and a few
// seconds in memory: the work folder is in memory where the system has one.
QString workTemplate()
{
    const QString memory = QStringLiteral("/dev/shm");
    if (QFileInfo(memory).isDir() && QFileInfo(memory).isWritable())
        return memory + QStringLiteral("/tst_zipdirectorywalk-XXXXXX");
    return QDir::tempPath() + QStringLiteral("/tst_zipdirectorywalk-XXXXXX");
}

int countFiles(const QString& folder)
{
    int files = 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++files;
    }
    return files;
}

} // namespace

class TestZipDirectoryWalk : public QObject
{
    Q_OBJECT

    QTemporaryDir dir{workTemplate()};
    QMap<int, QString> archives;

    QString archive(int count)
    {
        if (!archives.contains(count)) {
            const QString path = dir.filePath(QStringLiteral("entries-%1.zip").arg(count));
            if (!writeNumbered(path, count))
                return QString();
            archives.insert(count, path);
        }
        return archives.value(count);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        Singleton<PathsManager>::instance()->set(QStringLiteral("configPath"), dir.filePath("none.config"));
    }

    void walkEndsCleanly_data() { counts(); }
    void serving_data() { counts(); }
    void extraction_data() { counts(); }
    void listing_data() { counts(); }

private:
    static void counts()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("65,534 entries") << 65534;
        QTest::newRow("exactly 65,535 entries") << 65535;
        QTest::newRow("65,536 entries") << 65536;
    }

private slots:

    void walkEndsCleanly()
    {
        QFETCH(int, count);
        const QString path = archive(count);
        QVERIFY(!path.isEmpty());
        QuaZip zip(path);
        QVERIFY(zip.open(QuaZip::mdUnzip));
        QCOMPARE(zip.getEntriesCount(), count);
        long long visited = 0;
        for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile())
            ++visited;
        QCOMPARE(visited, (long long)count);
        QVERIFY(zipWalkReachedEnd(zip, visited));
        // A walk cut short is no end, whatever the count.
        QVERIFY(zip.getZipError() == 0 || !zipWalkReachedEnd(zip, visited - 1));
    }

    void serving()
    {
        QFETCH(int, count);
        const QString path = archive(count);
        QVERIFY(!path.isEmpty());
        ZipArchiveAccessManager manager(path);
        QVERIFY(manager.contains(entryName(1)));
        QVERIFY(manager.contains(entryName(count)));
        QVERIFY(!manager.contains(entryName(count + 1)));
        QCOMPARE(manager.readAll(entryName(count)), QByteArray::number(count));
    }

    void extraction()
    {
        QFETCH(int, count);
        const QString path = archive(count);
        QVERIFY(!path.isEmpty());
        const QString target = dir.filePath(QStringLiteral("out-%1").arg(count));
        ZipExtractionThread thread;
        QSignalSpy finished(&thread, &ZipExtractionThread::zipFinish);
        QSignalSpy failed(&thread, &ZipExtractionThread::zipError);
        thread.unzipArchive(path, target);
        QVERIFY2(failed.isEmpty(), failed.isEmpty() ? "" : qPrintable(QStringLiteral("zipError %1").arg(failed.first().first().toInt())));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(countFiles(target), count);
        QDir(target).removeRecursively();
    }

    void listing()
    {
        QFETCH(int, count);
        const QString path = archive(count);
        QVERIFY(!path.isEmpty());
        Zip zip;
        QSignalSpy answers(&zip, &Zip::invokeJSCall);
        zip.listContents(QStringLiteral("u"), path);
        QVERIFY(answers.wait(60000));
        QCOMPARE(answers.first().at(0).toString(), QStringLiteral("zipListContentsDone"));
        QCOMPARE(answers.first().at(1).toMap().value(QStringLiteral("data")).toList().size(), count);
    }

    // A directory that claims 0xFFFF entries but holds fewer is damaged.
    void shortDirectoryIsDamaged()
    {
        const QString path = dir.filePath(QStringLiteral("short.zip"));
        QVERIFY(writeNumbered(path, 3));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        const int end = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
        QVERIFY(end > 0);
        // Entries on this disk and in total.
        for (int at : {end + 8, end + 10}) {
            bytes[at] = char(0xFF);
            bytes[at + 1] = char(0xFF);
        }
        QVERIFY(file.seek(0));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
        file.close();
        QVERIFY_EXCEPTION_THROWN(ZipArchiveAccessManager manager(path), ArchiveException);
    }
};

QTEST_GUILESS_MAIN(TestZipDirectoryWalk)
#include "tst_zipdirectorywalk.moc"
