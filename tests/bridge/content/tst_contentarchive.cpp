// Opening the packaged archive: the failure names the path, the kind of
// archive configured and what is wrong, for every way an archive can fail.

#include "bridge/content/ContentArchive.h"
#include "bridge/content/KelPakArchiveManager.h"
#include "bridge/content/ZipArchiveAccessManager.h"
#include "core/ArchiveException.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "kelpak/Archive.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ZipFixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class TestContentArchive : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString zipPath;
    QString kelpakPath;

    // A copy of `from` cut to `fraction` of its size.
    QString truncated(const QString& from, const QString& name, double fraction)
    {
        const QString path = dir.filePath(name);
        QFile::remove(path);
        if (!QFile::copy(from, path))
            return QString();
        QFile file(path);
        if (!file.resize(qint64(file.size() * fraction)))
            return QString();
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        Singleton<PathsManager>::instance()->set(QStringLiteral("configPath"), dir.filePath("none.config"));
        zipPath = dir.filePath(QStringLiteral("package.zip"));
        QList<ZipFixtureEntry> entries;
        for (int i = 0; i < 3; ++i) {
            ZipFixtureEntry entry;
            entry.name = QStringLiteral("wrapper/wrapper/%1.txt").arg(i);
            entry.content = "text";
            entries << entry;
        }
        QVERIFY(writeZipFixture(zipPath, entries));
        const QString folder = dir.filePath(QStringLiteral("wrapper"));
        QVERIFY(writeFile(folder + QStringLiteral("/wrapper/index.html"), "<html></html>"));
        kelpakPath = dir.filePath(QStringLiteral("package.kelpak"));
        std::unique_ptr<kelpak::Archive> written(kelpak::Archive::makeAndSave(kelpakPath, QDir(folder)));
        QVERIFY(written);
    }

    void opensBothKinds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("kelpak");
        QTest::newRow("zip") << "zip" << false;
        QTest::newRow("kelpak") << "kelpak" << true;
        // Only the exact word names the KelPak manager.
        QTest::newRow("another word") << "Kelpak" << false;
    }
    void opensBothKinds()
    {
        QFETCH(QString, kind);
        QFETCH(bool, kelpak);
        std::unique_ptr<ArchiveAccessManager> manager(openContentArchive(kelpak ? kelpakPath : zipPath, kind));
        QVERIFY(manager);
        QCOMPARE(bool(dynamic_cast<KelPakArchiveManager*>(manager.get())), kelpak);
        QCOMPARE(bool(dynamic_cast<ZipArchiveAccessManager*>(manager.get())), !kelpak);
        QVERIFY(manager->contains(kelpak ? QStringLiteral("wrapper/wrapper/index.html")
                                         : QStringLiteral("wrapper/wrapper/1.txt")));
    }

    void failuresSayWhatIsWrong_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("code");
        const QString missing = dir.filePath(QStringLiteral("missing/data.bin"));
        const QString folder = dir.filePath(QStringLiteral("a folder"));
        QVERIFY(QDir().mkpath(folder));
        QTest::newRow("zip, missing") << missing << "zip" << "missing" << -1000;
        QTest::newRow("kelpak, missing") << missing << "kelpak" << "missing" << -1000;
        QTest::newRow("empty path") << QString() << "zip" << "missing" << -1000;
        QTest::newRow("zip, a folder") << folder << "zip" << "not readable" << -1000;
        QTest::newRow("kelpak, a folder") << folder << "kelpak" << "not readable" << -1000;
        QTest::newRow("zip expected, KelPak found") << kelpakPath << "zip" << "not a zip archive" << -1000;
        QTest::newRow("KelPak expected, zip found") << zipPath << "kelpak" << "not a KelPak archive" << -1;
        QTest::newRow("kelpak, truncated")
            << truncated(kelpakPath, "truncated.kelpak", 0.6) << "kelpak" << "damaged directory" << -1;
        QTest::newRow("zip, truncated")
            << truncated(zipPath, "truncated.zip", 0.9) << "zip" << "not a zip archive" << -1000;
    }
    void failuresSayWhatIsWrong()
    {
        QFETCH(QString, path);
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QFETCH(int, code);
        try {
            delete openContentArchive(path, kind);
            QFAIL("an archive was opened");
        } catch (const ArchiveException& e) {
            QCOMPARE(e.code, code);
            const QString expectedPath = path.isEmpty() ? QString() : QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
            QVERIFY2(e.message.startsWith(expectedPath + QStringLiteral(" (") + kind + QStringLiteral(" archive): ")),
                     qPrintable(e.message));
            QVERIFY2(e.message.contains(QStringLiteral("): ") + reason), qPrintable(e.message));
        }
    }

    // A word that is not "kelpak" picks the zip manager; the message says
    // what was configured, for the author who misspelt it.
    void configuredWordIsNamed()
    {
        try {
            delete openContentArchive(kelpakPath, QStringLiteral("KelPak"));
            QFAIL("an archive was opened");
        } catch (const ArchiveException& e) {
            QVERIFY2(e.message.contains(QStringLiteral("(zip archive, [wrapper] archiveManager=\"KelPak\"): not a zip archive")),
                     qPrintable(e.message));
        }
    }
};

QTEST_GUILESS_MAIN(TestContentArchive)
#include "tst_contentarchive.moc"
