// Opening the packaged archive: the failure names the path, the kind of
// archive configured, what is wrong and the fix, for every way an archive can
// fail, for an archive of the other kind and for a start page that the
// configuration cannot read; other entries it cannot read open the archive
// all the same, with one warning that counts them.

#include "bridge/content/ContentArchive.h"
#include "bridge/content/KelPakArchiveManager.h"
#include "bridge/content/ZipArchiveAccessManager.h"
#include "tests/support/LogCapture.h"
#include "core/ArchiveException.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "kelpak/Archive.h"
#include "tests/support/FifoReleaser.h"
#include "tests/support/Plants.h"
#include "tests/support/ReadmeText.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ZipFixture.h"
#include "zipio/ZipPassword.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Tests how the content archive is opened. All fixtures live in one temporary folder, and the
// config path is registered with PathsManager before anything is opened. That way setEncrypted
// edits the same file the code under test reads, and the messages can be expected to name it.
class TestContentArchive : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // The INI file whose [wrapper] encrypted key setEncrypted edits. Many expected messages name
    // it with native separators.
    QString configPath;
    // A plain zip holding the start page and 0.txt to 2.txt, each containing "text".
    QString zipPath;
    // Packed from a folder whose only file is wrapper/index.html.
    QString kelpakPath;
    QString shellZipPath;   // entries encrypted with the shell's password
    QString foreignZipPath; // entries encrypted with another tool's password

    // An invalid QVariant removes the key, so the default applies. Each test sets its value before
    // opening and clears it again afterwards, so the next data row starts from the default.
    void setEncrypted(const QVariant& value)
    {
        QSettings settings(configPath, QSettings::IniFormat);
        if (value.isValid())
            settings.setValue(QStringLiteral("wrapper/encrypted"), value);
        else
            settings.remove(QStringLiteral("wrapper/encrypted"));
        // Writes the file now, before openContentArchive reads it.
        settings.sync();
    }

    // A zip of a start page and four small entries, encrypted with
    // `password` (plain where it is empty); with `emptyFirst`, an empty
    // entry, stored, ahead of them. `otherPassword` encrypts the entries
    // named in `others` instead (a package patched by hand).
    QString encryptedZip(const QString& name, const QByteArray& password, bool emptyFirst = false,
                         const QStringList& others = QStringList(), const QByteArray& otherPassword = QByteArray())
    {
        // Holds 5 entries, or 6 when emptyFirst is set. This matches the "5 of its 5 entries" in
        // the expected messages.
        QList<ZipFixtureEntry> entries;
        if (emptyFirst) {
            // Stored rather than deflated, since it has no content to compress. It still gets the
            // archive's password.
            ZipFixtureEntry empty;
            empty.name = QStringLiteral("wrapper/wrapper/0.txt");
            empty.stored = true;
            empty.password = password;
            entries << empty;
        }
        ZipFixtureEntry page;
        page.name = QStringLiteral("wrapper/wrapper/index.html");
        page.content = "<html><body>lesson</body></html>";
        page.password = password;
        entries << page;
        for (int i = 1; i <= 4; ++i) {
            ZipFixtureEntry entry;
            entry.name = QStringLiteral("wrapper/wrapper/%1.txt").arg(i);
            // Entry i holds i * 40 copies of the letter 'a' + i. So 1.txt is 40 'b's and 4.txt is
            // 160 'e's, which the encryption test reads back.
            entry.content = QByteArray(i * 40, char('a' + i));
            entry.password = password;
            entries << entry;
        }
        // Applied after all entries are built, so any name in `others`, the start page included,
        // gets otherPassword in place of `password`.
        for (ZipFixtureEntry& entry : entries) {
            if (others.contains(entry.name))
                entry.password = otherPassword;
        }
        const QString path = dir.filePath(name);
        // An empty result means writing failed; each caller checks that the path is not empty.
        return writeZipFixtureWithForeignEntries(path, entries, ZipPassword::generate()) ? path : QString();
    }

    // Flips a byte of the encrypted data of the entry `name`.
    static bool damageEntry(const QString& path, const QString& name)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite))
            return false;
        QByteArray bytes = file.readAll();
        // The first occurrence of the name is taken as the one in the entry's local header. Its 30
        // fixed bytes stand just before the name.
        const int at = bytes.indexOf(name.toUtf8());
        // A name that is missing (-1) or too near the start to have a header in front of it is
        // left alone.
        if (at < 30)
            return false;
        const uchar* header = reinterpret_cast<const uchar*>(bytes.constData()) + at - 30;
        // Bytes 28 and 29 of a local header hold the length of its extra field, little-endian.
        const int extra = header[28] | (header[29] << 8);
        // The data begins after the name and the extra field. The first 12 bytes of an encrypted
        // entry are its encryption header, so +3 lands on the fourth byte of the content proper.
        // Example: a 21-byte name at 30 with no extra field gives 30 + 21 + 0 + 12 + 3 = 66. For a
        // plain entry the same offset is simply 15 bytes into the content.
        const int target = at + name.toUtf8().size() + extra + 12 + 3;
        bytes[target] = char(bytes[target] ^ 0x5a);
        return file.seek(0) && file.write(bytes) == bytes.size();
    }

    // Flips the signature of the entry's local header: its stored bytes
    // can no longer be reached.
    static bool damageLocalHeader(const QString& path, const QString& name)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite))
            return false;
        QByteArray bytes = file.readAll();
        // A local header's 30 fixed bytes stand just before the entry's name.
        const int at = bytes.indexOf(name.toUtf8()) - 30;
        // Nothing is changed unless the local header signature PK\3\4 stands exactly there.
        if (at < 0 || bytes.mid(at, 4) != QByteArray("PK\x03\x04", 4))
            return false;
        // Changes the 'K' of the signature, so the header no longer reads as one while the central
        // directory still lists the entry.
        bytes[at + 1] = char(bytes[at + 1] ^ 0x5a);
        return file.seek(0) && file.write(bytes) == bytes.size();
    }

    // A copy of `from` cut to `fraction` of its size.
    QString truncated(const QString& from, const QString& name, double fraction)
    {
        const QString path = dir.filePath(name);
        // QFile::copy does not overwrite, so any copy left by an earlier call is removed first.
        QFile::remove(path);
        if (!QFile::copy(from, path))
            return QString();
        QFile file(path);
        // The new size is rounded down. A 1000-byte file at 0.9 keeps its first 900 bytes and
        // loses its end, where a zip's central directory stands.
        if (!file.resize(qint64(file.size() * fraction)))
            return QString();
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        configPath = dir.filePath(QStringLiteral("kelshell.config"));
        // Registered before any archive is opened, because the messages and the encrypted setting
        // both refer to this path.
        Singleton<PathsManager>::instance()->set(QStringLiteral("configPath"), configPath);
        zipPath = dir.filePath(QStringLiteral("package.zip"));
        QList<ZipFixtureEntry> entries;
        entries << zipEntry(QStringLiteral("wrapper/wrapper/index.html"), "<html></html>");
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
        // makeAndSave returns an owning pointer; a null result means packing failed.
        std::unique_ptr<kelpak::Archive> written(kelpak::Archive::makeAndSave(kelpakPath, QDir(folder)));
        QVERIFY(written);
        shellZipPath = encryptedZip(QStringLiteral("shell.zip"), ZipPassword::generate());
        QVERIFY(!shellZipPath.isEmpty());
        // Same layout as the shell's zip, but encrypted with a fixed password of its own.
        foreignZipPath = encryptedZip(QStringLiteral("foreign.zip"), "another tool's password");
        QVERIFY(!foreignZipPath.isEmpty());
    }

    void opensBothKinds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("kelpak");
        // Each row pairs the configured word with the manager it must pick. The KelPak file is
        // opened only when the word picks KelPak; otherwise the plain zip is.
        QTest::newRow("zip") << "zip" << false;
        QTest::newRow("kelpak") << "kelpak" << true;
        // Only the exact word names the KelPak manager.
        QTest::newRow("another word") << "Kelpak" << false;
    }
    // The opened manager must have exactly one of the two types, and it must hold an entry known
    // to be in that archive.
    void opensBothKinds()
    {
        QFETCH(QString, kind);
        QFETCH(bool, kelpak);
        std::unique_ptr<ArchiveAccessManager> manager(
            openContentArchive(kelpak ? kelpakPath : zipPath, kind, ArchiveUse::ServesPage));
        QVERIFY(manager);
        QCOMPARE(bool(dynamic_cast<KelPakArchiveManager*>(manager.get())), kelpak);
        QCOMPARE(bool(dynamic_cast<ZipArchiveAccessManager*>(manager.get())), !kelpak);
        // The KelPak fixture holds only the start page; 1.txt is one of the zip fixture's text
        // entries.
        QVERIFY(manager->contains(kelpak ? QStringLiteral("wrapper/wrapper/index.html")
                                         : QStringLiteral("wrapper/wrapper/1.txt")));
    }

    // Each row names a path that cannot be opened, the configured word, a text that must follow
    // "): " in the message, and the exception's code.
    void failuresSayWhatIsWrong_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("code");
        // Neither the file nor its folder exists.
        const QString missing = dir.filePath(QStringLiteral("missing/data.bin"));
        const QString folder = dir.filePath(QStringLiteral("a folder"));
        QVERIFY(QDir().mkpath(folder));
        const QString empty = dir.filePath(QStringLiteral("empty.bin"));
        QVERIFY(writeFile(empty, QByteArray()));
        const QString config = QDir::toNativeSeparators(configPath);
        // Where it was looked for (the path the line starts with), how to
        // make it, and where another one is named.
        const QString missingZip = QStringLiteral("missing: pack the package folder into it with package-builder "
                                                  "--encrypt <package folder> %1, or name the archive to use with "
                                                  "[wrapper] archivePath in %2")
                                       .arg(QDir::toNativeSeparators(missing), config);
        // The missing-archive message names the path looked for, the packer command for the
        // configured kind and the config file to name another archive in.
        QTest::newRow("zip, missing") << missing << "zip" << missingZip << -1000;
        QTest::newRow("kelpak, missing")
            << missing << "kelpak"
            << QStringLiteral("missing: pack the package folder into it with kelpak-pack <package folder> %1, or name "
                              "the archive to use with [wrapper] archivePath in %2")
                   .arg(QDir::toNativeSeparators(missing), config)
            << -1000;
        // With no path, the expected message starts directly with " (zip archive): ".
        QTest::newRow("empty path") << QString() << "zip" << "missing: pack the package folder into it" << -1000;
        QTest::newRow("zip, empty") << empty << "zip" << "empty (a copy or packing that did not finish?): copy or pack it again" << -1000;
        QTest::newRow("kelpak, empty") << empty << "kelpak" << "empty (a copy or packing that did not finish?): copy or pack it again" << -1000;
        // A folder in the archive's place: replaced by the archive, which
        // the packers cannot write while the folder is there.
        const QString replaceFolder = QStringLiteral("not readable: it is a folder, not an archive: replace it with "
                                                     "the archive: move the folder away and pack the package folder "
                                                     "in its place with %1 <package folder> %2");
        const QString nativeFolder = QDir::toNativeSeparators(folder);
        QTest::newRow("zip, a folder") << folder << "zip"
            << replaceFolder.arg(QStringLiteral("package-builder --encrypt"), nativeFolder) << -1000;
        QTest::newRow("kelpak, a folder") << folder << "kelpak"
            << replaceFolder.arg(QStringLiteral("kelpak-pack"), nativeFolder) << -1000;
        // Both mismatched kinds fail, but with different codes: -1000 when a zip is expected, -1
        // when a KelPak is expected.
        QTest::newRow("zip expected, KelPak found") << kelpakPath << "zip" << "not a zip archive" << -1000;
        QTest::newRow("KelPak expected, zip found") << zipPath << "kelpak" << "not a KelPak archive" << -1;
        // Keeps 60% of the KelPak file; the expected reason is a damaged directory.
        QTest::newRow("kelpak, truncated")
            << truncated(kelpakPath, "truncated.kelpak", 0.6) << "kelpak" << "damaged directory" << -1;
        // A copy that stopped half-way: the zip's directory, at its end, is
        // gone.
        const QString cutShort = QStringLiteral("damaged or incomplete: it starts as a zip archive, but the directory "
                                                "that ends one is missing (a copy or packing that did not finish?); "
                                                "copy or pack it again");
        QTest::newRow("zip, truncated") << truncated(zipPath, "truncated.zip", 0.9) << "zip" << cutShort << -1000;
        // The encrypted shell zip cut in half must give the same message as the plain zip cut to
        // 90%.
        QTest::newRow("zip, cut in half") << truncated(shellZipPath, "half.zip", 0.5) << "zip" << cutShort << -1000;
    }
    void failuresSayWhatIsWrong()
    {
        QFETCH(QString, path);
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QFETCH(int, code);
        try {
            // The result is deleted in case something was opened anyway, before the test is
            // failed.
            delete openContentArchive(path, kind, ArchiveUse::ServesPage);
            QFAIL("an archive was opened");
        } catch (const ArchiveException& e) {
            QCOMPARE(e.code, code);
            // The message is expected to start with the absolute path in native form, then "
            // (<kind> archive): ". No path is expected for an empty path.
            const QString expectedPath = path.isEmpty() ? QString() : QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
            QVERIFY2(e.message.startsWith(expectedPath + QStringLiteral(" (") + kind + QStringLiteral(" archive): ")),
                     qPrintable(e.message));
            // The reason only has to appear somewhere after a "): ", so a longer message may add
            // advice after it.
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
        // What a wrong-kind message must add after its reason: the kind the file actually is, and
        // the setting and file to change.
        const QString toKelPak = QStringLiteral(": it is a KelPak archive; set [wrapper] archiveManager=kelpak in ") + config;
        const QString toZip = QStringLiteral(": it is a zip archive; set [wrapper] archiveManager=zip in ") + config;
        const QString text = dir.filePath(QStringLiteral("text.bin"));
        QVERIFY(writeFile(text, "neither a zip nor a KelPak archive"));
        QTest::newRow("KelPak read as zip") << kelpakPath << "zip" << QStringLiteral("not a zip archive") + toKelPak;
        // "KelPak" is not the exact word, so the zip manager reads the file, and the advice still
        // names archiveManager=kelpak.
        QTest::newRow("KelPak, the word misspelt") << kelpakPath << "KelPak" << QStringLiteral("not a zip archive") + toKelPak;
        QTest::newRow("plain zip read as KelPak") << zipPath << "kelpak" << QStringLiteral("not a KelPak archive") + toZip;
        QTest::newRow("encrypted zip read as KelPak") << shellZipPath << "kelpak" << QStringLiteral("not a KelPak archive") + toZip;
        // A file of neither kind: an empty advice means the message must not mention
        // archiveManager= at all.
        QTest::newRow("neither, read as zip") << text << "zip" << QString();
        QTest::newRow("neither, read as KelPak") << text << "kelpak" << QString();
    }
    void otherKindNamesTheSetting()
    {
        QFETCH(QString, path);
        QFETCH(QString, kind);
        QFETCH(QString, advice);
        try {
            delete openContentArchive(path, kind, ArchiveUse::ServesPage);
            QFAIL("an archive was opened");
        } catch (const ArchiveException& e) {
            if (advice.isEmpty())
                QVERIFY2(!e.message.contains(QStringLiteral("archiveManager=")), qPrintable(e.message));
            else
                QVERIFY2(e.message.contains(QStringLiteral("): ") + advice), qPrintable(e.message));
        }
    }

    // A start page that cannot be read as the setting says refuses the
    // archive where the page is served from it, naming both ways out. Other
    // entries that cannot be read refuse nothing: one warning counts them
    // and names the fix, and the plain entries are served.
    void encryptionThatCannotServe_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QVariant>("encrypted");
        QTest::addColumn<bool>("servesPage");
        QTest::addColumn<QStringList>("refusal"); // empty: the archive opens
        QTest::addColumn<QStringList>("warning"); // empty: none
        const QString config = QDir::toNativeSeparators(configPath);
        // All three parts must appear in the refusal. They name the setting, the config file, and
        // both packers as ways out.
        const QStringList settingIsFalse{
            QStringLiteral("(zip archive): its start page wrapper/wrapper/index.html is encrypted (as are 5 of its 5 "
                           "entries), but [wrapper] encrypted is false: set [wrapper] encrypted=true in ") + config,
            QStringLiteral("package-builder --encrypt"), QStringLiteral("pack a plain zip")};
        const QStringList doesNotDecrypt{
            QStringLiteral("(zip archive): its start page wrapper/wrapper/index.html does not decrypt with the "
                           "shell's password ("),
            QStringLiteral("pack the package with package-builder --encrypt, or pack a plain zip with "
                           "package-builder without --encrypt and set [wrapper] encrypted=false in ") + config};
        // Builds the warning parts for encrypted entries read while the setting is false. For
        // example, (1, 5, "wrapper/wrapper/3.txt") gives ": 1 of its 5 entries are encrypted and
        // cannot be served while [wrapper] encrypted is false (wrapper/wrapper/3.txt is one)…".
        const auto notServedWhileFalse = [&](int count, int of, const QString& first) {
            return QStringList{
                QStringLiteral(": %1 of its %2 entries are encrypted and cannot be served while [wrapper] encrypted "
                               "is false (%3 is one); the page gets an error for each. Set [wrapper] encrypted=true "
                               "in %4 if they were packed with package-builder --encrypt")
                    .arg(count).arg(of).arg(first, config),
                QStringLiteral("or pack the package again as a plain zip with package-builder without --encrypt")};
        };
        // The warning for entries of another password than the shell's, in one part, with the same
        // count, total and example entry.
        const auto otherPassword = [&](int count, int of, const QString& first) {
            return QStringList{
                QStringLiteral(": %1 of its %2 entries are encrypted with another password than the shell's (%3 is "
                               "one) and cannot be served; the page gets an error for each. Pack the package again "
                               "with package-builder --encrypt, or as a plain zip with package-builder without "
                               "--encrypt and set [wrapper] encrypted=false in %4")
                    .arg(count).arg(of).arg(first, config)};
        };
        const QString page = QStringLiteral("wrapper/wrapper/index.html");
        // An empty password leaves every entry plain.
        const QString plainZip = encryptedZip(QStringLiteral("plain.zip"), QByteArray());
        const QByteArray other = "another tool's password";
        // Plain entries and one encrypted with another password.
        const QString mixed = encryptedZip(QStringLiteral("mixed.zip"), QByteArray(), false,
                                           {QStringLiteral("wrapper/wrapper/3.txt")}, other);
        // The shell's own package, one entry of it replaced by hand.
        const QString patched = encryptedZip(QStringLiteral("patched.zip"), ZipPassword::generate(), false,
                                             {QStringLiteral("wrapper/wrapper/3.txt")}, other);
        // Plain entries behind a start page of another password.
        const QString foreignPage = encryptedZip(QStringLiteral("foreign-page.zip"), QByteArray(), false, {page}, other);
        // An empty entry has no data, but an encryption header all the same.
        const QString shellWithEmpty = encryptedZip(QStringLiteral("shell-with-empty.zip"), ZipPassword::generate(), true);
        // A damaged entry of the shell's password is no other password: it
        // alone fails, when it is read.
        const QString damaged = encryptedZip(QStringLiteral("damaged.zip"), ZipPassword::generate());
        QVERIFY(damageEntry(damaged, QStringLiteral("wrapper/wrapper/1.txt")));
        // The local header of one entry damaged: no password reads it, and
        // the warning says so rather than blaming another password.
        const QString damagedHeader = encryptedZip(QStringLiteral("damaged-header.zip"), ZipPassword::generate());
        QVERIFY(damageLocalHeader(damagedHeader, QStringLiteral("wrapper/wrapper/2.txt")));
        // Both at once: one entry of another password, one damaged.
        const QString foreignAndDamaged = encryptedZip(QStringLiteral("foreign-and-damaged.zip"), ZipPassword::generate(),
                                                       false, {QStringLiteral("wrapper/wrapper/3.txt")}, other);
        QVERIFY(damageLocalHeader(foreignAndDamaged, QStringLiteral("wrapper/wrapper/2.txt")));
        // A damaged start page is refused whatever its encryption flag says.
        const QString damagedPage = encryptedZip(QStringLiteral("damaged-page.zip"), ZipPassword::generate());
        QVERIFY(damageEntry(damagedPage, page));
        const QString damagedPlainPage = encryptedZip(QStringLiteral("damaged-plain-page.zip"), QByteArray());
        QVERIFY(damageEntry(damagedPlainPage, page));
        const QString clearedPage = encryptedZip(QStringLiteral("cleared-page.zip"), ZipPassword::generate());
        QVERIFY(clearEncryptionFlag(clearedPage, page));
        const QString pageHeaderDamaged = encryptedZip(QStringLiteral("page-header-damaged.zip"), ZipPassword::generate());
        QVERIFY(damageLocalHeader(pageHeaderDamaged, page));
        for (const QString& path : {plainZip, mixed, patched, foreignPage, shellWithEmpty, damaged, damagedHeader,
                                    foreignAndDamaged, damagedPage, damagedPlainPage, clearedPage, pageHeaderDamaged})
            QVERIFY(!path.isEmpty());
        // An empty list in the refusal column means the archive opens; in the warning column it
        // means no warning line.
        const QStringList none;
        // The warning for damaged entries, which does not blame any password.
        const auto damagedEntries = [&](int count, int of, const QString& first) {
            return QStringList{QStringLiteral("%1 of its %2 entries are damaged (%3 is one) and cannot be served; "
                                              "the page gets an error for each. Copy or pack it again.")
                                   .arg(count).arg(of).arg(first)};
        };
        // The refusal for a damaged start page, with the detail between the two parts left open.
        const QStringList pageDamaged{
            QStringLiteral("(zip archive): its start page wrapper/wrapper/index.html is damaged ("),
            QStringLiteral("): copy or pack it again")};

        QTest::newRow("plain zip, default") << plainZip << "zip" << QVariant() << true << none << none;
        QTest::newRow("plain zip, encrypted=false") << plainZip << "zip" << QVariant(false) << true << none << none;
        QTest::newRow("shell's zip, default") << shellZipPath << "zip" << QVariant() << true << none << none;
        // The same archive opens with the setting at its default, but is refused once it is false,
        // because its start page is encrypted.
        QTest::newRow("shell's zip, encrypted=false") << shellZipPath << "zip" << QVariant(false) << true << settingIsFalse << none;
        // With servesPage false the archive is opened for its members only
        // (ArchiveUse::HoldsMembers). The refusal becomes a warning counting all 5 entries.
        QTest::newRow("shell's zip, encrypted=false, members only")
            << shellZipPath << "zip" << QVariant(false) << false << none << notServedWhileFalse(5, 5, page);
        QTest::newRow("shell's zip, an empty entry") << shellWithEmpty << "zip" << QVariant() << true << none << none;
        // Damaged data in an entry of the shell's password gives no warning at opening, unlike the
        // damaged local header below.
        QTest::newRow("shell's zip, an entry damaged") << damaged << "zip" << QVariant() << true << none << none;
        QTest::newRow("another tool's zip, default") << foreignZipPath << "zip" << QVariant() << true << doesNotDecrypt << none;
        QTest::newRow("another tool's zip, encrypted=true") << foreignZipPath << "zip" << QVariant(true) << true << doesNotDecrypt << none;
        QTest::newRow("another tool's zip, encrypted=false") << foreignZipPath << "zip" << QVariant(false) << true << settingIsFalse << none;
        // Members only: the foreign start page is counted among the 5 entries of another password
        // instead of refusing the archive.
        QTest::newRow("another tool's zip, members only")
            << foreignZipPath << "zip" << QVariant() << false << none << otherPassword(5, 5, page);
        QTest::newRow("mixed zip, default")
            << mixed << "zip" << QVariant() << true << none << otherPassword(1, 5, QStringLiteral("wrapper/wrapper/3.txt"));
        QTest::newRow("mixed zip, encrypted=false")
            << mixed << "zip" << QVariant(false) << true << none << notServedWhileFalse(1, 5, QStringLiteral("wrapper/wrapper/3.txt"));
        QTest::newRow("mixed zip, members only")
            << mixed << "zip" << QVariant() << false << none << otherPassword(1, 5, QStringLiteral("wrapper/wrapper/3.txt"));
        QTest::newRow("patched shell's zip, default")
            << patched << "zip" << QVariant() << true << none << otherPassword(1, 5, QStringLiteral("wrapper/wrapper/3.txt"));
        QTest::newRow("start page of another password")
            << foreignPage << "zip" << QVariant() << true << doesNotDecrypt << none;
        QTest::newRow("start page of another password, members only")
            << foreignPage << "zip" << QVariant() << false << none << otherPassword(1, 5, page);
        QTest::newRow("an entry's local header damaged")
            << damagedHeader << "zip" << QVariant() << true << none
            << damagedEntries(1, 5, QStringLiteral("wrapper/wrapper/2.txt"));
        QTest::newRow("an entry's local header damaged, members only")
            << damagedHeader << "zip" << QVariant() << false << none
            << damagedEntries(1, 5, QStringLiteral("wrapper/wrapper/2.txt"));
        // Both warnings' parts are joined into one list. The test still expects exactly one
        // warning line, so both counts must appear in that line.
        QTest::newRow("one entry of another password, one damaged")
            << foreignAndDamaged << "zip" << QVariant() << true << none
            << otherPassword(1, 5, QStringLiteral("wrapper/wrapper/3.txt")) + damagedEntries(1, 5, QStringLiteral("wrapper/wrapper/2.txt"));
        QTest::newRow("start page damaged") << damagedPage << "zip" << QVariant() << true << pageDamaged << none;
        // Members only, a damaged start page gives neither a refusal nor a warning.
        QTest::newRow("start page damaged, members only") << damagedPage << "zip" << QVariant() << false << none << none;
        QTest::newRow("plain start page damaged") << damagedPlainPage << "zip" << QVariant(false) << true << pageDamaged << none;
        // The start page's encryption flag is cleared by clearEncryptionFlag before opening; it
        // must still be refused as damaged.
        QTest::newRow("start page damaged, its encryption flag cleared")
            << clearedPage << "zip" << QVariant() << true << pageDamaged << none;
        QTest::newRow("start page's local header damaged")
            << pageHeaderDamaged << "zip" << QVariant() << true << pageDamaged << none;
        // The encrypted setting changes nothing for KelPak archives.
        QTest::newRow("KelPak, encrypted=false") << kelpakPath << "kelpak" << QVariant(false) << true << none << none;
        QTest::newRow("KelPak, encrypted=true") << kelpakPath << "kelpak" << QVariant(true) << true << none << none;
    }
    void encryptionThatCannotServe()
    {
        QFETCH(QString, path);
        QFETCH(QString, kind);
        QFETCH(QVariant, encrypted);
        QFETCH(bool, servesPage);
        QFETCH(QStringList, refusal);
        QFETCH(QStringList, warning);
        // The setting is written before the log capture and the opening, so the code under test
        // reads this row's value.
        setEncrypted(encrypted);
        QString message;
        std::unique_ptr<ArchiveAccessManager> manager;
        // Started before the opening, so warnings logged while opening are caught.
        LogCapture log;
        try {
            // servesPage picks between the two uses, which treat an unreadable start page
            // differently.
            manager.reset(openContentArchive(path, kind, servesPage ? ArchiveUse::ServesPage : ArchiveUse::HoldsMembers));
        } catch (const ArchiveException& e) {
            message = e.message;
            QVERIFY(e.code != 0);
        }
        // Cleared before any check below can end the test, so a failed row does not leave its
        // setting to the next one.
        setEncrypted(QVariant());
        const QStringList warnings =
            log.matching(QtWarningMsg, QRegularExpression(QStringLiteral("^Content archive ")));
        // An archive must open exactly when no refusal is expected.
        QVERIFY2(bool(manager) == refusal.isEmpty(), qPrintable(message));
        // When no refusal is expected, the empty prefix always matches. Otherwise the refusal must
        // start with the archive's path.
        QVERIFY2(message.startsWith(refusal.isEmpty() ? QString() : QDir::toNativeSeparators(path)), qPrintable(message));
        for (const QString& part : refusal)
            QVERIFY2(message.contains(part), qPrintable(message));
        // At most one warning line is logged, and it must carry every expected part after the
        // archive's path.
        QCOMPARE(warnings.size(), warning.isEmpty() ? 0 : 1);
        for (const QString& part : warning) {
            QVERIFY2(warnings.first().startsWith(QStringLiteral("Content archive ") + QDir::toNativeSeparators(path)),
                     qPrintable(warnings.first()));
            QVERIFY2(warnings.first().contains(part), qPrintable(part + QLatin1Char('\n') + warnings.first()));
        }
        // Every plain entry of an archive that opens is served.
        if (manager && kind == QLatin1String("zip")) {
            auto* zip = dynamic_cast<ZipArchiveAccessManager*>(manager.get());
            QVERIFY(zip);
            for (int i = 1; i <= 4; ++i) {
                const QString entry = QStringLiteral("wrapper/wrapper/%1.txt").arg(i);
                if (!zip->isEncrypted(entry))
                    QCOMPARE(manager->readAll(entry), QByteArray(i * 40, char('a' + i)));
            }
        }
    }

    // A package without its start page is refused where the page is served
    // from it, with what it holds instead when that shows how it was made,
    // and the packer to use; where it only answers copies (forward mode) it
    // opens.
    void missingStartPageIsRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QVariant>("encrypted");
        QTest::addColumn<QStringList>("reason");
        // Writes one "<html></html>" entry for each name, encrypted when the password is not
        // empty. An empty result means writing failed.
        const auto zipOf = [&](const QString& name, const QStringList& names, const QByteArray& password) {
            QList<ZipFixtureEntry> entries;
            for (const QString& entryName : names)
                entries << zipEntry(entryName, "<html></html>", password);
            const QString path = dir.filePath(name);
            return writeZipFixture(path, entries) ? path : QString();
        };
        // Writes `file` inside a folder named `folder` under name + ".tree", then packs that
        // folder with makeAndSave.
        const auto kelpakOf = [&](const QString& name, const QString& folder, const QString& file) {
            const QString top = dir.filePath(name + QStringLiteral(".tree/") + folder);
            const QString path = dir.filePath(name);
            if (!writeFile(top + QLatin1Char('/') + file, "<html></html>"))
                return QString();
            std::unique_ptr<kelpak::Archive> written(kelpak::Archive::makeAndSave(path, QDir(top)));
            return written ? path : QString();
        };
        const QString notInIt = QStringLiteral("its start page wrapper/wrapper/index.html is not in it");
        // For example, fix("kelpak-pack", p) gives ": pack the package folder, the one that holds
        // wrapper/wrapper/index.html, with kelpak-pack <package folder> p", with p in native form.
        const auto fix = [](const QString& packer, const QString& path) {
            return QStringLiteral(": pack the package folder, the one that holds wrapper/wrapper/index.html, with "
                                  "%1 <package folder> %2")
                .arg(packer, QDir::toNativeSeparators(path));
        };
        const QString fromInside = QStringLiteral("; it holds index.html at its top: it was zipped from inside the "
                                                  "folder wrapper/wrapper rather than from the package folder that "
                                                  "holds it");
        const QByteArray password = ZipPassword::generate();

        // With the setting at its default the advice names package-builder --encrypt. With
        // encrypted=false, as in the next row, it names plain package-builder.
        QString path = zipOf(QStringLiteral("top-index.zip"), {"index.html", "lesson.js", "img/logo.png"}, QByteArray());
        QTest::newRow("zip, index.html at the top") << path << "zip" << QVariant()
            << QStringList{notInIt + fromInside + fix(QStringLiteral("package-builder --encrypt"), path)};
        path = zipOf(QStringLiteral("top-index-plain.zip"), {"index.html", "lesson.js"}, QByteArray());
        QTest::newRow("plain zip, index.html at the top, encrypted=false") << path << "zip" << QVariant(false)
            << QStringList{notInIt + fromInside + fix(QStringLiteral("package-builder"), path)};
        path = zipOf(QStringLiteral("top-index-encrypted.zip"), {"index.html", "lesson.js"}, password);
        QTest::newRow("encrypted zip, index.html at the top") << path << "zip" << QVariant()
            << QStringList{notInIt + fromInside + fix(QStringLiteral("package-builder --encrypt"), path)};
        // Zipped one level too low: the message names the wrapper folder that was zipped from
        // inside and stops its check there.
        path = zipOf(QStringLiteral("outer-wrapper.zip"), {"wrapper/index.html", "wrapper/lesson.js"}, QByteArray());
        QTest::newRow("zip, from inside wrapper/") << path << "zip" << QVariant()
            << QStringList{notInIt + QStringLiteral("; it holds wrapper/index.html at its top: it was zipped from "
                                                    "inside the folder wrapper rather than")};
        path = zipOf(QStringLiteral("holding-folder.zip"), {"my-package/wrapper/wrapper/index.html"}, QByteArray());
        QTest::newRow("zip of the folder holding the package folder") << path << "zip" << QVariant()
            << QStringList{notInIt + QStringLiteral("; it holds my-package/wrapper/wrapper/index.html: the folder "
                                                    "my-package was zipped rather than the package folder inside it")};
        // The packers refuse a start page in other letter case: it is
        // renamed first.
        const auto renamed = [&](const QString& held, const QString& packer, const QString& path) {
            return notInIt
                + QStringLiteral("; it holds %1, which differs only in letter case (zip names must match exactly): "
                                 "in the package folder, rename %1 to wrapper/wrapper/index.html, then pack the "
                                 "package folder with %2 <package folder> %3")
                      .arg(held, packer, QDir::toNativeSeparators(path));
        };
        path = zipOf(QStringLiteral("letter-case.zip"), {"wrapper/wrapper/Index.html"}, QByteArray());
        QTest::newRow("zip, start page in other letter case") << path << "zip" << QVariant()
            << QStringList{renamed(QStringLiteral("wrapper/wrapper/Index.html"),
                                   QStringLiteral("package-builder --encrypt"), path)};
        path = zipOf(QStringLiteral("folder-case.zip"), {"Wrapper/wrapper/index.html"}, QByteArray());
        QTest::newRow("zip, a folder of the start page in other letter case") << path << "zip" << QVariant(false)
            << QStringList{renamed(QStringLiteral("Wrapper/wrapper/index.html"), QStringLiteral("package-builder"),
                                   path)};
        // Two entries lie under lesson/, yet the top level is expected to list lesson/ once, ahead
        // of readme.txt.
        path = zipOf(QStringLiteral("other.zip"), {"lesson/a.txt", "readme.txt", "lesson/b.txt"}, QByteArray());
        QTest::newRow("zip of something else") << path << "zip" << QVariant()
            << QStringList{notInIt + QStringLiteral("; its top holds lesson/, readme.txt: pack")};
        path = kelpakOf(QStringLiteral("page-folder.kelpak"), QStringLiteral("wrapper"), QStringLiteral("index.html"));
        QTest::newRow("KelPak of the page's own folder") << path << "kelpak" << QVariant()
            << QStringList{notInIt + QStringLiteral("; it holds wrapper/index.html: the page's own folder was packed "
                                                    "rather than the package folder")
                           + fix(QStringLiteral("kelpak-pack"), path)};
        // A package of unrelated content gets no guess about how it was made, only the fix.
        path = kelpakOf(QStringLiteral("other.kelpak"), QStringLiteral("lesson"), QStringLiteral("a.txt"));
        QTest::newRow("KelPak of something else") << path << "kelpak" << QVariant()
            << QStringList{notInIt + fix(QStringLiteral("kelpak-pack"), path)};
    }
    void missingStartPageIsRefused()
    {
        QFETCH(QString, path);
        QFETCH(QString, kind);
        QFETCH(QVariant, encrypted);
        QFETCH(QStringList, reason);
        QVERIFY(!path.isEmpty());
        setEncrypted(encrypted);
        QString message;
        // An archive that opens here leaves the message empty, and the startsWith check below then
        // fails.
        try {
            delete openContentArchive(path, kind, ArchiveUse::ServesPage);
        } catch (const ArchiveException& e) {
            message = e.message;
            QVERIFY(e.code != 0);
        }
        std::unique_ptr<ArchiveAccessManager> members;
        try {
            // The same archive must open for its members alone, even without its start page.
            members.reset(openContentArchive(path, kind, ArchiveUse::HoldsMembers));
        } catch (const ArchiveException& e) {
            QFAIL(qPrintable(e.message));
        }
        // Cleared only after both openings, which both read the setting.
        setEncrypted(QVariant());
        QVERIFY2(members, "not opened for its members");
        // The path is made absolute and given native separators, followed by the configured kind.
        const QString start = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath())
            + QStringLiteral(" (%1 archive): ").arg(kind);
        QVERIFY2(message.startsWith(start), qPrintable(message));
        for (const QString& part : reason)
            QVERIFY2(message.contains(part), qPrintable(part + QLatin1Char('\n') + message));
    }

    // The README's example of the warning for entries of another password is
    // what the program logs for such a package.
    void readmeWarningHolds()
    {
        // The captured warning lacks this prefix that the README's example line shows, so it is
        // added back before comparing.
        const QString prefix = QStringLiteral("[warning] default: ");
        QString example = readmeLogLine(prefix + QStringLiteral("Content archive "));
        QVERIFY(!example.isEmpty());
        // The README's example path is replaced with the temporary folder, where this test's
        // archive lies.
        example.replace(QStringLiteral("/tmp/MyLesson.app/Contents/Resources"), QDir::toNativeSeparators(dir.path()));
        QList<ZipFixtureEntry> entries;
        ZipFixtureEntry page;
        page.name = QStringLiteral("wrapper/wrapper/index.html");
        page.content = "<html></html>";
        entries << page;
        // With the start page and the logo, these make 16 entries. Only the logo is given its own
        // password.
        for (int i = 1; i <= 14; ++i) {
            ZipFixtureEntry entry;
            entry.name = QStringLiteral("wrapper/wrapper/lesson%1.js").arg(i);
            entry.content = "lesson();";
            entries << entry;
        }
        ZipFixtureEntry logo;
        logo.name = QStringLiteral("wrapper/wrapper/img/logo.png");
        logo.content = "png, patched in by hand";
        logo.password = "another tool's password";
        entries << logo;
        const QString path = dir.filePath(QStringLiteral("data.bin"));
        // Named data.bin, like the archive in the README's example line.
        QVERIFY(writeZipFixtureWithForeignEntries(path, entries, ZipPassword::generate()));
        LogCapture log;
        std::unique_ptr<ArchiveAccessManager> manager(openContentArchive(path, QStringLiteral("zip"), ArchiveUse::ServesPage));
        const QStringList lines = log.matching(QtWarningMsg, QRegularExpression(QStringLiteral("^Content archive ")));
        // Exactly one warning line about the archive must be logged.
        QCOMPARE(lines.size(), 1);
        QCOMPARE(prefix + lines.first(), example);
    }

    // The README's example of the line for a zip made from inside the
    // page's folder is what the program says for such a package.
    void readmeStartPageLineHolds()
    {
        QString example = readmeLogLine(QStringLiteral("Archive error, code: -100, "));
        QVERIFY(!example.isEmpty());
        example.replace(QStringLiteral("/tmp/MyLesson.app/Contents/Resources"), QDir::toNativeSeparators(dir.path()));
        const QString path = dir.filePath(QStringLiteral("data.bin"));
        // The start page sits at the top, as when zipped from inside the page's folder.
        QVERIFY(writeZipFixture(path, {zipEntry(QStringLiteral("index.html"), "lesson"),
                                       zipEntry(QStringLiteral("lesson.js"), "lesson")}));
        try {
            delete openContentArchive(path, QStringLiteral("zip"), ArchiveUse::ServesPage);
            QFAIL("an archive was opened");
        } catch (const ArchiveException& e) {
            // As the bridge reports it.
            QCOMPARE(QStringLiteral("Archive error, code: %1, message: %2.").arg(e.code).arg(e.message), example);
        }
    }

    // In forward mode the page comes from the archive's folder: a start
    // page that is not a file there is refused, naming the file and where
    // the package's wrapper/ goes; one that is there passes.
    void forwardStartPageIsChecked_data()
    {
        // Each row sets up a different thing at the start page's place.
        QTest::addColumn<QString>("entry"); // what stands at wrapper/wrapper/index.html
        // The expected problem text; "%F" stands for the start page's full path.
        QTest::addColumn<QString>("wrong"); // empty: accepted
        QTest::newRow("the start page") << "file" << QString();
        QTest::newRow("a link to the start page") << "link" << QString();
        QTest::newRow("no wrapper/ at all") << "nothing" << "missing";
        QTest::newRow("wrapper/ without the start page") << "wrapper only" << "missing";
        QTest::newRow("a folder at the start page") << "folder" << "not a file: it is a folder";
        QTest::newRow("a link that leads nowhere") << "dangling link" << "missing";
        // Opened as it is, it would hold the start up for good.
        QTest::newRow("a FIFO at the start page") << "fifo" << "not readable: %F is a FIFO";
    }
    void forwardStartPageIsChecked()
    {
        QFETCH(QString, entry);
        QFETCH(QString, wrong);
        // A fresh temporary folder per row, so no row sees another's files.
        QTemporaryDir base;
        QVERIFY(base.isValid());
        const QString page = base.filePath(QStringLiteral("wrapper/wrapper/index.html"));
        if (entry == QLatin1String("file"))
            QVERIFY(writeFile(page, "<html></html>"));
        else if (entry == QLatin1String("link"))
            QVERIFY(writeFile(base.filePath(QStringLiteral("page.html")), "<html></html>")
                    && QDir().mkpath(base.filePath(QStringLiteral("wrapper/wrapper")))
                    && QFile::link(base.filePath(QStringLiteral("page.html")), page));
        else if (entry == QLatin1String("wrapper only"))
            QVERIFY(writeFile(base.filePath(QStringLiteral("wrapper/wrapper/lesson.js")), "lesson();"));
        else if (entry == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(page));
        else if (entry == QLatin1String("dangling link"))
            QVERIFY(QDir().mkpath(base.filePath(QStringLiteral("wrapper/wrapper")))
                    && QFile::link(base.filePath(QStringLiteral("gone.html")), page));
        else if (entry == QLatin1String("fifo"))
            QVERIFY(QDir().mkpath(base.filePath(QStringLiteral("wrapper/wrapper")))
                    && plants::makeNode(QStringLiteral("fifo"), page));
        // Fills in the FIFO's path for that row's expected text.
        wrong.replace(QStringLiteral("%F"), page);
        // A check that opened the FIFO and waited for a writer is let go
        // after a few seconds, and fails here instead of holding the test.
        std::unique_ptr<FifoReleaser> releaser;
        // Only the FIFO row needs a releaser; for the other rows it stays null.
        if (entry == QLatin1String("fifo"))
            releaser = std::make_unique<FifoReleaser>(QFile::encodeName(page).toStdString());
        try {
            // Checks the start page under the folder given.
            checkForwardStartPage(base.path());
            // Whether the check accepts or throws, the releaser must not have had to free it from
            // the FIFO.
            QVERIFY2(!releaser || !releaser->released(), "the check waited on the FIFO");
            QVERIFY2(wrong.isEmpty(), "accepted");
        } catch (const ArchiveException& e) {
            QVERIFY2(!releaser || !releaser->released(), "the check waited on the FIFO");
            QVERIFY2(!wrong.isEmpty(), qPrintable(e.message));
            // Every refusal of the forward start page carries code -1000.
            QCOMPARE(e.code, -1000);
            const QString native = QDir::toNativeSeparators(base.path());
            // The whole message is compared. It contains the base folder in native form twice, the
            // problem text and the config file to edit.
            QCOMPARE(e.message,
                     QStringLiteral("%1/wrapper/wrapper/index.html (the start page, [wrapper] "
                                    "interceptor=ForwardRequestInterceptor): %2: copy the package folder's wrapper/ "
                                    "into %1, so that it holds wrapper/wrapper/index.html, or remove [wrapper] "
                                    "interceptor in %3 to serve the page out of the archive")
                         .arg(native, wrong, QDir::toNativeSeparators(configPath)));
        }
    }

    // A word that is not "kelpak" picks the zip manager; the message says
    // what was configured, for the author who misspelt it.
    void configuredWordIsNamed()
    {
        try {
            // "KelPak" is not the exact word, so the zip manager reads the KelPak file and fails.
            delete openContentArchive(kelpakPath, QStringLiteral("KelPak"), ArchiveUse::ServesPage);
            QFAIL("an archive was opened");
        } catch (const ArchiveException& e) {
            // The message names both the kind used and the configured word, quoted as written.
            QVERIFY2(e.message.contains(QStringLiteral("(zip archive, [wrapper] archiveManager=\"KelPak\"): not a zip archive")),
                     qPrintable(e.message));
        }
    }
};

// Runs the tests without a GUI application. The moc include that follows is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestContentArchive)
#include "tst_contentarchive.moc"
