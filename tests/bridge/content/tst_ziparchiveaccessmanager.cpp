#include "tests/support/LogCapture.h"
#include "bridge/content/MissLog.h"
#include "bridge/content/ZipArchiveAccessManager.h"
#include "bridge/content/ZipEncryptionHeader.h"
#include "core/ArchiveException.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "tests/support/ReadmeText.h"
#include "tests/support/ZipFixture.h"
#include "tools/package-builder/FolderZipper.h"
#include "zipio/ZipPassword.h"

#include <QRandomGenerator>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>
#include <zlib.h>
#include <QtConcurrent>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
const ZipFixtureOptions utf8Names{true, false};

QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

// The modification time of the streamed entry below, and the high byte of
// its DOS form (hours, then minutes, then seconds / 2).
const QDateTime streamedTime(QDate(2020, 1, 2), QTime(13, 37, 0));
const quint8 streamedTimeHigh = (13 << 3) | (37 >> 3);

// A zip of one encrypted entry with a data descriptor (flag bit 3), as a
// writer that streams it makes one: it knows no CRC ahead of the data, so
// the check byte of its encryption header is the high byte of the DOS time.
bool writeStreamedEntry(const QString& path, const QString& name, const QByteArray& content,
                        const QByteArray& password)
{
    QFile::remove(path);
    QuaZip zip(path);
    zip.setDataDescriptorWritingEnabled(true);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    QuaZipNewInfo info(name);
    info.dateTime = streamedTime;
    QuaZipFile file(&zip);
    // The library takes the check byte from the value it is given.
    if (!file.open(QIODevice::WriteOnly, info, password.constData(), quint32(streamedTimeHigh) << 24, Z_DEFLATED))
        return false;
    if (file.write(content) != content.size())
        return false;
    file.close();
    zip.close();
    return file.getZipError() == ZIP_OK && zip.getZipError() == ZIP_OK;
}

// Every byte the device gives, read in small pieces; fails the test when a
// read returns 0 before the end.
QByteArray readInPieces(QIODevice& device, bool* failed)
{
    QByteArray all;
    char piece[1000];
    *failed = false;
    for (;;) {
        const qint64 got = device.read(piece, sizeof piece);
        if (got < 0) {
            *failed = true;
            return all;
        }
        if (got == 0)
            return all;
        all.append(piece, int(got));
    }
}
}

class TestZipArchiveAccessManager : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString configPath;
    QString archivePath;
    QList<ZipFixtureEntry> entries;

    void setEncrypted(const QVariant& value)
    {
        QSettings settings(configPath, QSettings::IniFormat);
        if (value.isValid())
            settings.setValue(QStringLiteral("wrapper/encrypted"), value);
        else
            settings.remove(QStringLiteral("wrapper/encrypted"));
        settings.sync();
    }

    ZipFixtureEntry entry(const QString& name) const
    {
        for (const ZipFixtureEntry& e : entries)
            if (e.name == name)
                return e;
        return ZipFixtureEntry();
    }

    // One member read whole, in pieces and by ranges.
    void checkMember()
    {
        QFETCH(QString, name);
        const QByteArray content = entry(name).content;
        ZipArchiveAccessManager manager(archivePath);
        QVERIFY(manager.contains(name));
        QCOMPARE(manager.readAll(name), content);

        std::unique_ptr<QIODevice> device(manager.open(name));
        QVERIFY(device->isOpen());
        QVERIFY(!device->isSequential());
        QCOMPARE(device->size(), qint64(content.size()));
        bool failed = false;
        QCOMPARE(readInPieces(*device, &failed), content);
        QVERIFY(!failed);

        // Range reads: forward and backward seeks give the same bytes.
        if (content.size() < 2)
            return;
        const qint64 middle = content.size() / 2;
        QVERIFY(device->seek(middle));
        QCOMPARE(device->read(100), content.mid(int(middle), 100));
        QVERIFY(device->seek(1));
        QCOMPARE(device->read(10), content.mid(1, 10));
        QVERIFY(!device->seek(content.size() + 1));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        configPath = dir.filePath(QStringLiteral("kelshell.config"));
        Singleton<PathsManager>::instance()->set(QStringLiteral("configPath"), configPath);
        setEncrypted(QVariant()); // absent: entries are encrypted

        const QByteArray key = ZipPassword::generate();
        entries = {
            {QStringLiteral("wrapper/wrapper/index.html"), "<html>hello</html>"},
            {QStringLiteral("wrapper/wrapper/stored.txt"), "stored as it is", true},
            {QStringLiteral("wrapper/wrapper/secret.js"), "var secret = 42;", false, key},
            {QStringLiteral("wrapper/wrapper/secret-stored.txt"), "stored and encrypted", true, key},
            {QStringLiteral("wrapper/wrapper/big.bin"), randomBytes(300000, 7), false, key},
            {QStringLiteral("wrapper/wrapper/empty.txt"), QByteArray()},
            {QStringLiteral("wrapper/wrapper/a name #1 100% ?.txt"), "odd name", false, key},
            {QStringLiteral("wrapper/wrapper/\u00fcber.txt"), "utf-8 name"},
        };
        archivePath = dir.filePath(QStringLiteral("data.bin"));
        QVERIFY(writeZipFixture(archivePath, entries, utf8Names));
    }

    void password()
    {
        const QByteArray password = ZipPassword::generate();
        QCOMPARE(password.size(), 14);
        QVERIFY(!password.contains('\0'));
        QCOMPARE(ZipArchiveAccessManager(archivePath).generate(), password);
    }

    void readsMembers_data()
    {
        QTest::addColumn<QString>("name");
        for (const ZipFixtureEntry& e : qAsConst(entries))
            QTest::newRow(qPrintable(e.name)) << e.name;
    }
    void readsMembers()
    {
        try {
            checkMember();
        } catch (const ArchiveException& e) {
            QFAIL(qPrintable(QStringLiteral("code %1: %2").arg(e.code).arg(e.message)));
        }
    }
    // Many devices open at once, read in turns, on several threads, and
    // outliving their manager: each keeps its own place in its own member.
    void devicesAreIndependent()
    {
        auto manager = std::make_unique<ZipArchiveAccessManager>(archivePath);
        const QString big = QStringLiteral("wrapper/wrapper/big.bin");
        const QByteArray content = entry(big).content;
        std::vector<std::unique_ptr<QIODevice>> devices;
        for (int i = 0; i < 40; ++i) {
            devices.emplace_back(manager->open(big));
            QVERIFY(devices.back()->seek(i * 1000));
        }
        manager.reset();
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 40; ++i) {
                const qint64 at = devices[size_t(i)]->pos();
                QCOMPARE(devices[size_t(i)]->read(777), content.mid(int(at), 777));
            }
        }

        ZipArchiveAccessManager shared(archivePath);
        QList<QString> names;
        for (const ZipFixtureEntry& e : qAsConst(entries))
            for (int i = 0; i < 8; ++i)
                names << e.name;
        const std::function<bool(const QString&)> readsRight = [&](const QString& name) {
            try {
                std::unique_ptr<QIODevice> device(shared.open(name));
                return shared.contains(name) && device->readAll() == entry(name).content;
            } catch (...) {
                return false;
            }
        };
        const QList<bool> results = QtConcurrent::blockingMapped<QList<bool>>(names, readsRight);
        QVERIFY(!results.contains(false));
    }

    // The build-time packer and the manager agree on names and password.
    void packedByTheBuilder_data()
    {
        QTest::addColumn<bool>("encrypt");
        QTest::newRow("plain") << false;
        QTest::newRow("encrypted") << true;
    }
    void packedByTheBuilder()
    {
        QFETCH(bool, encrypt);
        const QString folder = dir.filePath(QStringLiteral("packed"));
        QMap<QString, QByteArray> files;
        files.insert(QStringLiteral("wrapper/wrapper/index.html"), "<html></html>");
        files.insert(QStringLiteral("wrapper/wrapper/media/a b#1%.mp3"), randomBytes(20000, 5));
        files.insert(QStringLiteral("wrapper/wrapper/.hidden"), "hidden");
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QDir().mkpath(QFileInfo(folder + QLatin1Char('/') + it.key()).absolutePath());
            QFile file(folder + QLatin1Char('/') + it.key());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(it.value());
        }
        const QString output = dir.filePath(QStringLiteral("packed.zip"));
        FolderZipper zipper(encrypt ? ZipPassword::generate() : QByteArray());
        QVERIFY2(zipper.pack(folder, output), qPrintable(zipper.error()));

        ZipArchiveAccessManager manager(output);
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QCOMPARE(manager.readAll(it.key()), it.value());
        QVERIFY(!manager.contains(QStringLiteral("wrapper/wrapper/")));
        QVERIFY(!manager.contains(QStringLiteral("wrapper/")));
        QuaZip zip(output);
        QVERIFY(zip.open(QuaZip::mdUnzip));
        QCOMPARE(zip.getEntriesCount(), files.size());
        for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
            QuaZipFileInfo64 info;
            QVERIFY(zip.getCurrentFileInfo(&info));
            QCOMPARE(bool(info.flags & 1), encrypt);
        }
    }

    void lookups_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("empty path") << QString();
        QTest::newRow("missing") << QStringLiteral("wrapper/wrapper/missing.html");
        QTest::newRow("other case") << QStringLiteral("wrapper/wrapper/INDEX.html");
        QTest::newRow("leading slash") << QStringLiteral("/wrapper/wrapper/index.html");
        QTest::newRow("folder") << QStringLiteral("wrapper/wrapper/");
    }
    void lookups()
    {
        QFETCH(QString, path);
        ZipArchiveAccessManager manager(archivePath);
        QVERIFY(!manager.contains(path));
        try {
            manager.readAll(path);
            QFAIL("readAll gave content");
        } catch (const ArchiveException& e) {
            QCOMPARE(e.message, QStringLiteral("file not found: ") + path);
        }
        try {
            delete manager.open(path);
            QFAIL("open gave a device");
        } catch (const ArchiveException& e) {
            QCOMPARE(e.message, QStringLiteral("cannot open file: ") + path);
        }
    }

    void encryptedSetting_data()
    {
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<bool>("encryptedReadable");
        QTest::newRow("absent") << QVariant() << true;
        QTest::newRow("true") << QVariant(true) << true;
        QTest::newRow("false") << QVariant(false) << false;
    }
    void encryptedSetting()
    {
        QFETCH(QVariant, setting);
        QFETCH(bool, encryptedReadable);
        setEncrypted(setting);
        ZipArchiveAccessManager manager(archivePath);
        // Plain entries never get the password, whatever the setting.
        QCOMPARE(manager.readAll(QStringLiteral("wrapper/wrapper/index.html")), QByteArray("<html>hello</html>"));
        const QString secret = QStringLiteral("wrapper/wrapper/secret.js");
        bool opened = true;
        try {
            QCOMPARE(manager.readAll(secret), QByteArray("var secret = 42;"));
        } catch (const ArchiveException& e) {
            opened = false;
            // The message says why: the setting does not match the archive.
            QVERIFY2(e.message.startsWith(QStringLiteral("cannot open file: ") + secret), qPrintable(e.message));
            QVERIFY2(e.message.contains(QStringLiteral("[wrapper] encrypted is false")), qPrintable(e.message));
        }
        setEncrypted(QVariant());
        QCOMPARE(opened, encryptedReadable);
    }

    // Damaged data are a failure (-1 from read, an exception from readAll),
    // never served as content and never a quiet early end.
    void damagedMembers_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<QByteArray>("password");
        QTest::newRow("stored, CRC mismatch") << true << false << QByteArray();
        QTest::newRow("deflated, broken stream") << false << false << QByteArray();
        QTest::newRow("encrypted with another password") << false << true << QByteArray("another password");
    }
    void damagedMembers()
    {
        QFETCH(bool, stored);
        QFETCH(bool, encrypted);
        QFETCH(QByteArray, password);
        const QString path = dir.filePath(QStringLiteral("damaged.zip"));
        const QByteArray marker = "MARKER-0123456789";
        QByteArray content = randomBytes(50000, 3);
        content.replace(0, marker.size(), marker);
        const QString name = QStringLiteral("a.bin");
        QVERIFY(writeZipFixture(path, {{name, content, stored, encrypted ? password : QByteArray()}}, utf8Names));
        if (stored) {
            // A stored member holds its bytes as they are.
            QVERIFY(corruptAt(path, marker));
        } else if (!encrypted) {
            // A deflated member's compressed bytes follow the local header's
            // name (the first place the name stands).
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QByteArray bytes = file.readAll();
            const int at = bytes.indexOf(name.toUtf8()) + name.size() + 200;
            bytes[at] = char(bytes[at] ^ 0xff);
            bytes[at + 1] = char(bytes[at + 1] ^ 0xff);
            QVERIFY(file.seek(0));
            QCOMPARE(file.write(bytes), qint64(bytes.size()));
        }
        ZipArchiveAccessManager manager(path);
        QVERIFY(manager.contains(name));
        try {
            manager.readAll(name);
            QFAIL("readAll gave content");
        } catch (const ArchiveException& e) {
            QVERIFY(e.code != 0);
            QVERIFY2(e.message.contains(name), qPrintable(e.message));
        }

        std::unique_ptr<QIODevice> device;
        try {
            device.reset(manager.open(name));
        } catch (const ArchiveException&) {
            return; // refused at open: no content served either
        }
        // One log line names the member and the reason, however often the
        // reader tries again.
        LogCapture log;
        bool failed = false;
        const QByteArray got = readInPieces(*device, &failed);
        QVERIFY(failed);
        QVERIFY(got.size() < content.size());
        QVERIFY(!device->atEnd());
        char byte;
        QCOMPARE(device->read(&byte, 1), qint64(-1));
        const QStringList lines = log.matching(QtWarningMsg, QRegularExpression(QRegularExpression::escape(name)));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(QStringLiteral("CRC mismatch"))
                     || lines.first().contains(QStringLiteral("damaged deflate data")),
                 qPrintable(lines.first()));
        if (encrypted)
            QVERIFY2(lines.first().contains(QStringLiteral("wrong password")), qPrintable(lines.first()));
    }

    // The sizes in the headers are claims: a member that claims 2 GiB and
    // holds a few bytes fails as damaged data, with nothing allocated for
    // the claim.
    void claimedSizeIsNotTrusted()
    {
        const QString path = dir.filePath(QStringLiteral("claims.zip"));
        const QString name = QStringLiteral("claims.bin");
        const QByteArray content = randomBytes(5000, 11);
        ZipFixtureEntry stored;
        stored.name = name;
        stored.content = content;
        stored.stored = true;
        QVERIFY(writeZipFixture(path, {stored}, utf8Names));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        const auto claim = [&bytes](int at) {
            bytes[at] = 0;
            bytes[at + 1] = 0;
            bytes[at + 2] = 0;
            bytes[at + 3] = char(0x80);
        };
        // The uncompressed size of the local header and of the directory record.
        const int local = bytes.indexOf(QByteArray("PK\x03\x04", 4));
        const int central = bytes.indexOf(QByteArray("PK\x01\x02", 4));
        QVERIFY(local >= 0 && central > local);
        claim(local + 22);
        claim(central + 24);
        QVERIFY(file.seek(0));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
        file.close();

        ZipArchiveAccessManager manager(path);
        try {
            manager.readAll(name);
            QFAIL("readAll gave content");
        } catch (const ArchiveException& e) {
            QVERIFY2(e.message.startsWith(QStringLiteral("cannot read file: ") + name), qPrintable(e.message));
        } catch (const std::bad_alloc&) {
            QFAIL("the claimed size was allocated");
        }
        std::unique_ptr<QIODevice> device(manager.open(name));
        QCOMPARE(device->size(), qint64(0x80000000LL));
        bool failed = false;
        QCOMPARE(readInPieces(*device, &failed), content);
        QVERIFY(failed);
        QVERIFY(!device->atEnd());
    }

    void constructorFailures_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing file") << QByteArray() << false << "cannot be opened";
        QTest::newRow("not a zip") << QByteArray("KELPAK and other things, but no zip directory") << true
                                   << "not a zip archive";
        QTest::newRow("empty file") << QByteArray() << true << "not a zip archive";

        // A directory record whose signature is damaged.
        const QString fixture = dir.filePath(QStringLiteral("fixture.zip"));
        QList<ZipFixtureEntry> three;
        for (int i = 0; i < 3; ++i) {
            ZipFixtureEntry entry;
            entry.name = QStringLiteral("f%1.txt").arg(i);
            entry.content = "text";
            three << entry;
        }
        QVERIFY(writeZipFixture(fixture, three));
        QFile file(fixture);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        const int second = bytes.indexOf(QByteArray("PK\x01\x02", 4), bytes.indexOf(QByteArray("PK\x01\x02", 4)) + 4);
        QVERIFY(second > 0);
        bytes[second + 2] = 'X';
        QTest::newRow("damaged directory") << bytes << true << "damaged directory";
    }
    void constructorFailures()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, exists);
        QFETCH(QString, reason);
        const QString path = dir.filePath(QStringLiteral("not-a-zip.bin"));
        QFile::remove(path);
        if (exists) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        try {
            ZipArchiveAccessManager manager(path);
            QFAIL("no exception");
        } catch (const ArchiveException& e) {
            QVERIFY(e.code != 0);
            QVERIFY2(e.message.startsWith(reason), qPrintable(e.message));
        }
    }

    // A path the page asked for and the archive lacks: one warning per path
    // however often it is asked for, naming the entry that differs only in
    // letter case; past the bound, one last line and then nothing.
    void missesAreLoggedOncePerPath()
    {
        ZipArchiveAccessManager manager(archivePath);
        LogCapture log;
        for (int round = 0; round < 3; ++round) {
            manager.noteMiss(QStringLiteral("wrapper/wrapper/INDEX.HTML"));
            manager.noteMiss(QStringLiteral("wrapper/wrapper/\u00dcBER.txt"));
            manager.noteMiss(QStringLiteral("wrapper/wrapper/gone.js"));
        }
        const QRegularExpression any(QStringLiteral("^The archive does not hold a path the page asked for"));
        const QStringList lines = log.matching(QtWarningMsg, any);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0), QStringLiteral("The archive does not hold a path the page asked for, but one that differs "
                                             "only in letter case (zip names must match exactly): "
                                             "wrapper/wrapper/INDEX.HTML; it holds wrapper/wrapper/index.html"));
        QVERIFY2(lines.at(1).endsWith(QStringLiteral("; it holds wrapper/wrapper/\u00fcber.txt")), qPrintable(lines.at(1)));
        QCOMPARE(lines.at(2), QStringLiteral("The archive does not hold a path the page asked for: wrapper/wrapper/gone.js"));

        for (int i = 0; i < ArchiveAccessManager::maxLoggedMisses + 50; ++i)
            manager.noteMiss(QStringLiteral("poll/%1").arg(i));
        QCOMPARE(log.matching(QtWarningMsg, any).size(), ArchiveAccessManager::maxLoggedMisses);
        QCOMPARE(log.matching(QtWarningMsg, QRegularExpression(QStringLiteral("no further ones are logged$"))).size(), 1);
    }

    // The README's example of a miss in other letter case is what the log
    // says.
    void readmeMissLineHolds()
    {
        const QString prefix = QStringLiteral("[warning] default: ");
        const QString example = readmeLogLine(prefix + QStringLiteral("The archive does not hold a path"));
        QVERIFY(!example.isEmpty());
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("readme.zip"));
        ZipFixtureEntry logo;
        logo.name = QStringLiteral("wrapper/wrapper/img/logo.png");
        logo.content = "png";
        QVERIFY(writeZipFixture(path, {logo}));
        ZipArchiveAccessManager manager(path);
        LogCapture log;
        manager.noteMiss(QStringLiteral("wrapper/wrapper/img/LOGO.PNG"));
        const QStringList lines = log.matching(QtWarningMsg, QRegularExpression(QStringLiteral(".")));
        QCOMPARE(lines.size(), 1);
        QCOMPARE(prefix + lines.first(), example);
    }

    // Paths of any length: what the log keeps per path and writes per line
    // stays small, the line says what it reports before the path, shows the
    // path's start and its file name with its length, and the whole path
    // tells misses apart.
    void longMissesAreBounded()
    {
        ZipArchiveAccessManager manager(archivePath);
        LogCapture log;
        const int length = 500000;
        const auto longPath = [&](int i) {
            QString path = QStringLiteral("wrapper/wrapper/") + QString(length, QLatin1Char('a'));
            // Apart only in the middle, which no line shows.
            const QString number = QString::number(i);
            path.replace(length / 2, number.size(), number);
            return path.left(length - 8) + QStringLiteral("/end.mp3");
        };
        for (int i = 0; i < ArchiveAccessManager::maxLoggedMisses; ++i)
            manager.noteMiss(longPath(i));
        // Asked for again: nothing new is kept or logged.
        manager.noteMiss(longPath(7));
        const QRegularExpression any(QStringLiteral("^The archive does not hold a path the page asked for: "));
        const QStringList lines = log.matching(QtWarningMsg, any);
        QCOMPARE(lines.size(), ArchiveAccessManager::maxLoggedMisses);
        for (const QString& line : lines) {
            QVERIFY2(line.size() < 400, qPrintable(line.left(400)));
            QVERIFY2(line.contains(QStringLiteral("wrapper/wrapper/aaaa")), qPrintable(line));
            QVERIFY2(line.contains(QStringLiteral("(%1 characters in all)").arg(length)), qPrintable(line));
            QVERIFY2(line.endsWith(QStringLiteral("aaaa/end.mp3")), qPrintable(line));
        }
        // A few dozen bytes a path, not the path.
        QVERIFY2(manager.missLogBytes() <= qint64(ArchiveAccessManager::maxLoggedMisses) * 64,
                 qPrintable(QString::number(manager.missLogBytes())));
        QVERIFY(manager.missLogBytes() > 0);
    }

    // A shortened path never splits a character outside the basic plane, at
    // either cut.
    void shortenedPathKeepsCharactersWhole_data()
    {
        QTest::addColumn<int>("offset");
        for (int offset = 0; offset < 2; ++offset)
            QTest::newRow(qPrintable(QStringLiteral("offset %1").arg(offset))) << offset;
    }
    void shortenedPathKeepsCharactersWhole()
    {
        QFETCH(int, offset);
        const QString clef = QStringLiteral("\U0001D11E");
        QString path = QString(offset, QLatin1Char('x'));
        while (path.size() < 3 * MissLog::maxShownLength)
            path += clef;
        path += QString(offset, QLatin1Char('y'));
        const QString line = MissLog::shown(path);
        QVERIFY(line.size() < path.size());
        for (int i = 0; i < line.size(); ++i) {
            if (line.at(i).isHighSurrogate())
                QVERIFY2(i + 1 < line.size() && line.at(i + 1).isLowSurrogate(), qPrintable(QString::number(i)));
            if (line.at(i).isLowSurrogate())
                QVERIFY2(i > 0 && line.at(i - 1).isHighSurrogate(), qPrintable(QString::number(i)));
        }
        QVERIFY(line.contains(QStringLiteral("(%1 characters in all)").arg(path.size())));
    }

    // The encryption header of an entry with a data descriptor is checked
    // against the high byte of its time, not of its CRC: the shell's own
    // such entries are served, and those of another password still count.
    void dataDescriptorEntriesCheckTheTime_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("foreign");
        QTest::newRow("the shell's password") << ZipPassword::generate() << false;
        QTest::newRow("another password") << QByteArray("another tool's password") << true;
    }
    void dataDescriptorEntriesCheckTheTime()
    {
        QFETCH(QByteArray, password);
        QFETCH(bool, foreign);
        const QByteArray shell = ZipPassword::generate();
        const QString name = QStringLiteral("wrapper/wrapper/streamed.txt");
        const QByteArray content = "streamed lesson text, streamed lesson text, streamed lesson text";
        const QString path = dir.filePath(QStringLiteral("streamed.zip"));
        // The fixture as it must be: flag bit 3 set, a check byte that is
        // the time's and not the CRC's. With another password, a header
        // that happens to fit the shell's password (about once in 128
        // writes) is written again.
        bool written = false;
        for (int attempt = 0; attempt < 32 && !written; ++attempt) {
            QVERIFY(writeStreamedEntry(path, name, content, password));
            QuaZip zip(path);
            QVERIFY(zip.open(QuaZip::mdUnzip));
            QVERIFY(zip.setCurrentFile(name));
            QuaZipFileInfo64 info;
            QVERIFY(zip.getCurrentFileInfo(&info));
            QVERIFY2(info.flags & 8, "no data descriptor");
            QVERIFY2(info.flags & 1, "not encrypted");
            QVERIFY2(quint8(info.crc >> 24) != streamedTimeHigh, "the CRC's high byte is the time's");
            QCOMPARE(info.dateTime, streamedTime);
            QByteArray header;
            QVERIFY(ZipEncryptionHeader::read(zip.getUnzFile(), &header));
            const quint8 check = ZipEncryptionHeader::checkByte(header, shell);
            if (!foreign)
                QCOMPARE(check, streamedTimeHigh);
            written = !foreign || (check != streamedTimeHigh && check != quint8(info.crc >> 24));
        }
        QVERIFY(written);

        setEncrypted(QVariant());
        ZipArchiveAccessManager manager(path);
        QString first;
        QCOMPARE(manager.foreignEncryptedEntryCount(&first), foreign ? 1 : 0);
        QCOMPARE(first, foreign ? name : QString());
        QCOMPARE(manager.damagedEncryptedEntryCount(), 0);
        if (!foreign)
            QCOMPARE(manager.readAll(name), content);
    }
};

QTEST_GUILESS_MAIN(TestZipArchiveAccessManager)
#include "tst_ziparchiveaccessmanager.moc"
