// Opening the packaged archive: the failure names the path, the kind of
// archive configured and what is wrong, for every way an archive can fail,
// and for an archive of the other kind or encrypted entries that cannot be
// served, the setting to change or the way to pack it.

#include "bridge/content/ContentArchive.h"
#include "bridge/content/KelPakArchiveManager.h"
#include "bridge/content/ZipArchiveAccessManager.h"
#include "core/ArchiveException.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "kelpak/Archive.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ZipFixture.h"
#include "zipio/ZipPassword.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class TestContentArchive : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString configPath;
    QString zipPath;
    QString kelpakPath;
    QString shellZipPath;   // entries encrypted with the shell's password
    QString foreignZipPath; // entries encrypted with another tool's password

    void setEncrypted(const QVariant& value)
    {
        QSettings settings(configPath, QSettings::IniFormat);
        if (value.isValid())
            settings.setValue(QStringLiteral("wrapper/encrypted"), value);
        else
            settings.remove(QStringLiteral("wrapper/encrypted"));
        settings.sync();
    }

    // A zip of four small entries encrypted with `password`; with
    // `emptyFirst`, an empty one, stored, ahead of them.
    QString encryptedZip(const QString& name, const QByteArray& password, bool emptyFirst = false)
    {
        QList<ZipFixtureEntry> entries;
        if (emptyFirst) {
            ZipFixtureEntry empty;
            empty.name = QStringLiteral("wrapper/wrapper/0.txt");
            empty.stored = true;
            empty.password = password;
            entries << empty;
        }
        for (int i = 1; i <= 4; ++i) {
            ZipFixtureEntry entry;
            entry.name = QStringLiteral("wrapper/wrapper/%1.txt").arg(i);
            entry.content = QByteArray(i * 40, char('a' + i));
            entry.password = password;
            entries << entry;
        }
        const QString path = dir.filePath(name);
        return writeZipFixture(path, entries) ? path : QString();
    }

    // Flips a byte of the encrypted data of the entry `name`.
    static bool damageEntry(const QString& path, const QString& name)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite))
            return false;
        QByteArray bytes = file.readAll();
        const int at = bytes.indexOf(name.toUtf8());
        if (at < 30)
            return false;
        const uchar* header = reinterpret_cast<const uchar*>(bytes.constData()) + at - 30;
        const int extra = header[28] | (header[29] << 8);
        const int target = at + name.toUtf8().size() + extra + 12 + 3;
        bytes[target] = char(bytes[target] ^ 0x5a);
        return file.seek(0) && file.write(bytes) == bytes.size();
    }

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
        configPath = dir.filePath(QStringLiteral("kelshell.config"));
        Singleton<PathsManager>::instance()->set(QStringLiteral("configPath"), configPath);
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
        shellZipPath = encryptedZip(QStringLiteral("shell.zip"), ZipPassword::generate());
        QVERIFY(!shellZipPath.isEmpty());
        foreignZipPath = encryptedZip(QStringLiteral("foreign.zip"), "another tool's password");
        QVERIFY(!foreignZipPath.isEmpty());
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

    // An archive of the other kind names the setting to change, and where
    // it is; a file of neither kind names none.
    void otherKindNamesTheSetting_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("advice");
        const QString config = QDir::toNativeSeparators(configPath);
        const QString toKelPak = QStringLiteral(": it is a KelPak archive; set [wrapper] archiveManager=kelpak in ") + config;
        const QString toZip = QStringLiteral(": it is a zip archive; set [wrapper] archiveManager=zip in ") + config;
        const QString text = dir.filePath(QStringLiteral("text.bin"));
        QVERIFY(writeFile(text, "neither a zip nor a KelPak archive"));
        QTest::newRow("KelPak read as zip") << kelpakPath << "zip" << QStringLiteral("not a zip archive") + toKelPak;
        QTest::newRow("KelPak, the word misspelt") << kelpakPath << "KelPak" << QStringLiteral("not a zip archive") + toKelPak;
        QTest::newRow("plain zip read as KelPak") << zipPath << "kelpak" << QStringLiteral("not a KelPak archive") + toZip;
        QTest::newRow("encrypted zip read as KelPak") << shellZipPath << "kelpak" << QStringLiteral("not a KelPak archive") + toZip;
        QTest::newRow("neither, read as zip") << text << "zip" << QString();
        QTest::newRow("neither, read as KelPak") << text << "kelpak" << QString();
    }
    void otherKindNamesTheSetting()
    {
        QFETCH(QString, path);
        QFETCH(QString, kind);
        QFETCH(QString, advice);
        try {
            delete openContentArchive(path, kind);
            QFAIL("an archive was opened");
        } catch (const ArchiveException& e) {
            if (advice.isEmpty())
                QVERIFY2(!e.message.contains(QStringLiteral("archiveManager=")), qPrintable(e.message));
            else
                QVERIFY2(e.message.contains(QStringLiteral("): ") + advice), qPrintable(e.message));
        }
    }

    // Encrypted entries that cannot be served refuse the archive, naming
    // both ways out; every other combination of archive and setting opens.
    void encryptionThatCannotServe_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QVariant>("encrypted");
        QTest::addColumn<QStringList>("parts"); // empty: the archive opens
        const QString config = QDir::toNativeSeparators(configPath);
        const QStringList settingIsFalse{
            QStringLiteral("(zip archive): it holds encrypted entries (4 of 4), but [wrapper] encrypted is false: "
                           "set [wrapper] encrypted=true in ") + config,
            QStringLiteral("package-builder --encrypt"), QStringLiteral("pack a plain zip")};
        const QStringList doesNotDecrypt{
            QStringLiteral("(zip archive): its encrypted entries do not decrypt with the shell's password ("
                           "wrapper/wrapper/1.txt does not read: zip error "),
            QStringLiteral("pack the package with package-builder --encrypt, or pack a plain zip with "
                           "package-builder without --encrypt and set [wrapper] encrypted=false in ") + config};
        QTest::newRow("plain zip, default") << zipPath << "zip" << QVariant() << QStringList();
        QTest::newRow("plain zip, encrypted=false") << zipPath << "zip" << QVariant(false) << QStringList();
        QTest::newRow("shell's zip, default") << shellZipPath << "zip" << QVariant() << QStringList();
        QTest::newRow("shell's zip, encrypted=false") << shellZipPath << "zip" << QVariant(false) << settingIsFalse;
        QTest::newRow("another tool's zip, default") << foreignZipPath << "zip" << QVariant() << doesNotDecrypt;
        QTest::newRow("another tool's zip, encrypted=true") << foreignZipPath << "zip" << QVariant(true) << doesNotDecrypt;
        QTest::newRow("another tool's zip, encrypted=false") << foreignZipPath << "zip" << QVariant(false) << settingIsFalse;
        // An empty entry reads whatever the password: it proves nothing.
        const QString withEmpty = encryptedZip(QStringLiteral("foreign-with-empty.zip"), "another tool's password", true);
        QVERIFY(!withEmpty.isEmpty());
        QTest::newRow("another tool's zip, an empty entry first") << withEmpty << "zip" << QVariant() << doesNotDecrypt;
        QTest::newRow("KelPak, encrypted=false") << kelpakPath << "kelpak" << QVariant(false) << QStringList();
        QTest::newRow("KelPak, encrypted=true") << kelpakPath << "kelpak" << QVariant(true) << QStringList();

        // One damaged entry among those that decrypt is no wrong password:
        // the archive opens, and that entry alone fails when it is read.
        const QString damaged = encryptedZip(QStringLiteral("damaged-smallest.zip"), ZipPassword::generate());
        QVERIFY(damageEntry(damaged, QStringLiteral("wrapper/wrapper/1.txt")));
        QTest::newRow("shell's zip, smallest entry damaged") << damaged << "zip" << QVariant() << QStringList();
    }
    void encryptionThatCannotServe()
    {
        QFETCH(QString, path);
        QFETCH(QString, kind);
        QFETCH(QVariant, encrypted);
        QFETCH(QStringList, parts);
        setEncrypted(encrypted);
        QString message;
        bool opened = false;
        try {
            delete openContentArchive(path, kind);
            opened = true;
        } catch (const ArchiveException& e) {
            message = e.message;
            QVERIFY(e.code != 0);
        }
        setEncrypted(QVariant());
        QVERIFY2(opened == parts.isEmpty(), qPrintable(message));
        QVERIFY2(message.startsWith(parts.isEmpty() ? QString() : QDir::toNativeSeparators(path)), qPrintable(message));
        for (const QString& part : parts)
            QVERIFY2(message.contains(part), qPrintable(message));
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
