// The real program on packages that cannot be served whole, once per archive
// kind: a damaged member fails the page's request (never a short 200) and
// leaves one log line naming it; a data.bin that is missing or of the wrong
// kind ends the program with exit code 1 and a line naming the path; a zip
// package of exactly 65,535 entries starts and serves.

#include "bridge/content/ZipPassword.h"
#include "kelpak/Archive.h"
#include "kelpak/Entry.h"
#include "tests/support/ProgramHarness.h"
#include "tests/support/ZipFixture.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <memory>

namespace {

const int kRunTimeoutMs = 180000;
const QString kMember = QStringLiteral("wrapper/wrapper/big.txt");
const QString kIntact = QStringLiteral("wrapper/wrapper/intact.txt");
// Three compressed KelPak pages: two full ones and one byte.
const int kMemberSize = 2 * 524288 + 1;

// The page asks for an intact member and for the damaged one, reports both
// on its console and ends the program with exitApplication(uuid, 0).
const QByteArray kIndex =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset='utf-8'><title>Failures</title>\n"
    "<script src='qrc:///qtwebchannel/qwebchannel.js'></script>\n"
    "<script>\n"
    "function report(line) { console.log('FAILURES ' + line); }\n"
    "function get(name) {\n"
    "    return new Promise(function (resolve) {\n"
    "        var r = new XMLHttpRequest();\n"
    "        r.open('GET', name, true);\n"
    "        r.onload = function () { resolve(name + ' status=' + r.status + ' length=' + r.responseText.length); };\n"
    "        r.onerror = function () { resolve(name + ' error'); };\n"
    "        r.send();\n"
    "    });\n"
    "}\n"
    "window.onload = function () {\n"
    "    report('STARTED');\n"
    "    get('intact.txt').then(function (line) {\n"
    "        report(line);\n"
    "        return get('big.txt');\n"
    "    }).then(function (line) {\n"
    "        report(line);\n"
    "        new QWebChannel(qt.webChannelTransport, function (channel) {\n"
    "            channel.objects.shellInterface.exitApplication('failures-exit', 0);\n"
    "        });\n"
    "    });\n"
    "};\n"
    "</script></head><body>failures</body></html>\n"
    "\n";

QByteArray lessonText(int size)
{
    QByteArray bytes;
    bytes.reserve(size + 64);
    for (int line = 0; bytes.size() < size; ++line)
        bytes += "Line " + QByteArray::number(line) + " of a lesson page that repeats itself.\n";
    bytes.resize(size);
    return bytes;
}

ZipFixtureEntry zipEntry(const QString& name, const QByteArray& content, const QByteArray& password = QByteArray(),
                         bool stored = false)
{
    ZipFixtureEntry entry;
    entry.name = name;
    entry.content = content;
    entry.password = password;
    entry.stored = stored;
    return entry;
}

struct Run
{
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int exitCode = -1;
    QString log;
    QString errors; // stderr
};

Run runOnce(ProgramHarness& harness)
{
    Run run;
    QProcess* process = harness.start();
    if (!process)
        return run;
    run.finished = process->waitForFinished(kRunTimeoutMs);
    if (run.finished) {
        run.status = process->exitStatus();
        run.exitCode = process->exitCode();
        run.errors = QString::fromLocal8Bit(process->readAllStandardError());
    }
    run.log = harness.log();
    harness.killAll();
    return run;
}

QString describe(const Run& run)
{
    return QStringLiteral("finished %1, status %2, exit code %3\n--- log ---\n%4\n--- stderr ---\n%5")
        .arg(run.finished)
        .arg(int(run.status))
        .arg(run.exitCode)
        .arg(run.log.right(6000), run.errors.right(3000));
}

QString config(const QString& manager, bool encrypted)
{
    return QStringLiteral("[visual]\nProductName=Failures\nStageX=800\nStageY=600\n\n"
                          "[wrapper]\narchiveManager=%1\nencrypted=%2\n")
        .arg(manager, encrypted ? "true" : "false");
}

// Flips a byte well inside the compressed data of the zip member `name`.
bool damageZipMember(const QString& path, const QString& name)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    const QByteArray header = QByteArray("PK\x03\x04", 4);
    for (int at = bytes.indexOf(header); at >= 0; at = bytes.indexOf(header, at + 4)) {
        const uchar* raw = reinterpret_cast<const uchar*>(bytes.constData()) + at;
        const int nameLength = qFromLittleEndian<quint16>(raw + 26);
        const int extraLength = qFromLittleEndian<quint16>(raw + 28);
        if (bytes.mid(at + 30, nameLength) != name.toUtf8())
            continue;
        const qint64 compressed = qFromLittleEndian<quint32>(raw + 18);
        const qint64 target = at + 30 + nameLength + extraLength + compressed * 3 / 4;
        bytes[int(target)] = char(bytes[int(target)] ^ 0x55);
        return file.seek(0) && file.write(bytes) == bytes.size();
    }
    return false;
}

// Flips a byte in the second page of the compressed KelPak member `name`.
bool damageKelPakMember(const QString& path, const QString& name)
{
    std::unique_ptr<kelpak::Archive> archive(kelpak::Archive::makeAndLoad(path));
    if (!archive)
        return false;
    const kelpak::Entry entry = archive->find(name);
    if (!entry.isFile() || !entry.options().testFlag(kelpak::Entry::Compressed))
        return false;
    const qint64 start = archive->dataOffset() + entry.offset();
    archive.reset();
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(start))
        return false;
    const QByteArray length = file.read(4);
    if (length.size() != 4)
        return false;
    const qint64 at = start + 4 + qFromBigEndian<quint32>(length.constData()) + 4 + 40;
    if (!file.seek(at))
        return false;
    const QByteArray old = file.read(1);
    return old.size() == 1 && file.seek(at) && file.putChar(char(old.at(0) ^ 0x55));
}

} // namespace

class TestFailures : public QObject
{
    Q_OBJECT

    QTemporaryDir work;
    QString packageFolder;

    // The test package packed as `kind` ("zip", "encrypted zip" or
    // "kelpak"), with its big member damaged or not.
    QString packed(const QString& kind, bool damaged)
    {
        const QString path = work.filePath(QStringLiteral("%1%2.bin").arg(kind, damaged ? " damaged" : ""));
        QFile::remove(path);
        const QByteArray text = lessonText(kMemberSize);
        if (kind == QLatin1String("kelpak")) {
            std::unique_ptr<kelpak::Archive> written(kelpak::Archive::makeAndSave(path, QDir(packageFolder + QStringLiteral("/wrapper"))));
            if (!written)
                return QString();
            written.reset();
            if (damaged && !damageKelPakMember(path, kMember))
                return QString();
            return path;
        }
        const QByteArray password = kind == QLatin1String("encrypted zip") ? ZipPassword::generate() : QByteArray();
        QList<ZipFixtureEntry> entries;
        entries << zipEntry(QStringLiteral("wrapper/wrapper/index.html"), kIndex, password)
                << zipEntry(kIntact, text, password) << zipEntry(kMember, text, password);
        if (!writeZipFixture(path, entries))
            return QString();
        if (damaged && !damageZipMember(path, kMember))
            return QString();
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(work.isValid());
        packageFolder = work.filePath(QStringLiteral("package"));
        const QString wrapper = packageFolder + QStringLiteral("/wrapper/wrapper/");
        QVERIFY(QDir().mkpath(wrapper));
        const QByteArray text = lessonText(kMemberSize);
        for (const auto& file : {qMakePair(QStringLiteral("index.html"), kIndex),
                                 qMakePair(QStringLiteral("intact.txt"), text),
                                 qMakePair(QStringLiteral("big.txt"), text)}) {
            QFile out(wrapper + file.first);
            QVERIFY(out.open(QIODevice::WriteOnly));
            QCOMPARE(out.write(file.second), qint64(file.second.size()));
        }
    }

    void damagedMemberFailsTheRequest_data() { kinds_data(); }
    void damagedMemberFailsTheRequest()
    {
        QFETCH(QString, kind);
        QFETCH(QString, manager);
        QFETCH(bool, encrypted);
        const QString archive = packed(kind, true);
        QVERIFY(!archive.isEmpty());
        ProgramHarness harness;
        QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
        QVERIFY(harness.setDataBin(archive));
        QVERIFY(harness.setConfig(config(manager, encrypted).toUtf8()));
        harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));

        const Run run = runOnce(harness);
        QVERIFY2(run.finished && run.status == QProcess::NormalExit && run.exitCode == 0, qPrintable(describe(run)));
        // The intact member arrives whole; the damaged one fails, and is
        // never a 200 with the bytes before the damage.
        QVERIFY2(run.log.contains(QStringLiteral("FAILURES intact.txt status=200 length=%1").arg(kMemberSize)),
                 qPrintable(describe(run)));
        QVERIFY2(run.log.contains(QStringLiteral("FAILURES big.txt error")), qPrintable(describe(run)));
        // One line says which member and why.
        const QRegularExpression line(QStringLiteral("Archive member '%1' cannot be read: \\S")
                                          .arg(QRegularExpression::escape(kMember)));
        QCOMPARE(run.log.count(line), 1);
    }

    void missingArchiveEndsTheProgram_data() { kinds_data(); }
    void missingArchiveEndsTheProgram()
    {
        QFETCH(QString, manager);
        QFETCH(bool, encrypted);
        ProgramHarness harness;
        QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
        QVERIFY(harness.setConfig(config(manager, encrypted).toUtf8()));
        const QString dataBin = harness.resourcesPath() + QStringLiteral("/data.bin");
        QVERIFY(QFile::remove(dataBin));

        const Run run = runOnce(harness);
        QVERIFY2(run.finished && run.status == QProcess::NormalExit && run.exitCode == 1, qPrintable(describe(run)));
        const QString expected = QStringLiteral("Archive error, code: -1000, message: %1 (%2 archive): missing.")
                                     .arg(QDir::toNativeSeparators(QFileInfo(dataBin).absoluteFilePath()), manager);
        QVERIFY2(run.log.contains(QStringLiteral("[critical] default: ") + expected), qPrintable(describe(run)));
        // A user who started the program from a terminal sees it too.
        QVERIFY2(run.errors.contains(expected), qPrintable(describe(run)));
        // Once each: the failure is reported where it is found, and nothing
        // that runs afterwards reports it again.
        QVERIFY2(run.log.count(expected) == 1, qPrintable(describe(run)));
        QVERIFY2(run.errors.count(expected) == 1, qPrintable(describe(run)));
    }

    // The configured kind does not match the archive.
    void archiveOfAnotherKindEndsTheProgram_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("manager");
        QTest::addColumn<QString>("reason");
        QTest::newRow("zip configured, KelPak given") << "kelpak" << "zip" << "not a zip archive";
        QTest::newRow("KelPak configured, zip given") << "zip" << "kelpak" << "not a KelPak archive";
    }
    void archiveOfAnotherKindEndsTheProgram()
    {
        QFETCH(QString, kind);
        QFETCH(QString, manager);
        QFETCH(QString, reason);
        ProgramHarness harness;
        QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
        QVERIFY(harness.setDataBin(packed(kind, false)));
        QVERIFY(harness.setConfig(config(manager, false).toUtf8()));
        const Run run = runOnce(harness);
        QVERIFY2(run.finished && run.status == QProcess::NormalExit && run.exitCode == 1, qPrintable(describe(run)));
        const QRegularExpression line(QStringLiteral("Archive error, code: -?\\d+, message: .*data\\.bin \\(%1 archive\\): %2\\.")
                                          .arg(manager, reason));
        QVERIFY2(run.log.contains(line), qPrintable(describe(run)));
    }

    // Entries stored encrypted while the configuration says the archive is
    // not: the log says so, for the package author.
    void encryptionSettingThatDoesNotMatchIsNamed()
    {
        ProgramHarness harness;
        QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
        QVERIFY(harness.setDataBin(packed(QStringLiteral("encrypted zip"), false)));
        QVERIFY(harness.setConfig(config(QStringLiteral("zip"), false).toUtf8()));
        QVERIFY(harness.start());
        const bool named = harness.waitForLog(
            QRegularExpression(QStringLiteral("cannot open file: wrapper/wrapper/index\\.html \\(the entry is "
                                              "encrypted, but \\[wrapper\\] encrypted is false\\)")),
            kRunTimeoutMs);
        harness.killAll();
        QVERIFY2(named, qPrintable(harness.log().right(4000)));
    }

    // The zip library reads a count of 65,535 as "this many or more".
    void packageOfExactly65535EntriesStarts()
    {
        const QString archive = work.filePath(QStringLiteral("65535.zip"));
        const QByteArray text = lessonText(kMemberSize);
        QList<ZipFixtureEntry> entries;
        entries << zipEntry(QStringLiteral("wrapper/wrapper/index.html"), kIndex) << zipEntry(kIntact, text)
                << zipEntry(kMember, text);
        while (entries.size() < 65535)
            entries << zipEntry(QStringLiteral("wrapper/wrapper/f/%1.txt").arg(entries.size()),
                                QByteArray::number(entries.size()), QByteArray(), true);
        QVERIFY(writeZipFixture(archive, entries));

        ProgramHarness harness;
        QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
        QVERIFY(harness.setDataBin(archive));
        QVERIFY(harness.setConfig(config(QStringLiteral("zip"), false).toUtf8()));
        harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));
        const Run run = runOnce(harness);
        QVERIFY2(run.finished && run.status == QProcess::NormalExit && run.exitCode == 0, qPrintable(describe(run)));
        QVERIFY2(!run.log.contains(QStringLiteral("Archive error")), qPrintable(describe(run)));
        QVERIFY2(run.log.contains(QStringLiteral("FAILURES big.txt status=200 length=%1").arg(kMemberSize)),
                 qPrintable(describe(run)));
    }

private:
    static void kinds_data();
};

void TestFailures::kinds_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("manager");
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain zip") << "zip" << "zip" << false;
    QTest::newRow("encrypted zip") << "encrypted zip" << "zip" << true;
    QTest::newRow("KelPak") << "kelpak" << "kelpak" << false;
}

QTEST_GUILESS_MAIN(TestFailures)
#include "tst_failures.moc"
