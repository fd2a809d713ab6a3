// The real program on packages that cannot be served whole, once per archive
// kind: a damaged member fails the page's request (never a short 200) and
// leaves one log line naming it; a file the package lacks gets the answer it
// always got and leaves one line, naming a name that differs only in letter
// case; a data.bin that is missing (or a folder), cut short, of the wrong
// kind, without its start page, or whose start page is damaged or the
// configuration cannot read ends the program with exit code 1 and a line
// naming the path and the fix, whatever standard streams it was given; a package with other entries it cannot read starts, serves the rest
// and warns once; nothing the page logs or asks for starts a log line of its
// own; a zip package of exactly 65,535 entries starts and serves.

#include "kelpak/Archive.h"
#include "kelpak/Entry.h"
#include "tests/support/ProgramHarness.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ZipFixture.h"
#include "zipio/ZipPassword.h"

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

// A test page: reports each line on its console, asks for members with
// get(name) (which resolves to "<name> status=<status> length=<length>" or
// "<name> error") and runs `onload` once loaded.
QByteArray testPage(const QByteArray& title, const QByteArray& onload)
{
    return "<!DOCTYPE html>\n"
           "<html><head><meta charset='utf-8'><title>" + title + "</title>\n"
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
           "window.onload = function () {\n" + onload + "};\n"
           "</script></head><body>" + title.toLower() + "</body></html>\n";
}

// The page asks for an intact member and for the damaged one, reports both
// on its console and ends the program with exitApplication(uuid, 0).
const QByteArray kIndex = testPage("Failures",
    "    report('STARTED');\n"
    "    get('intact.txt').then(function (line) {\n"
    "        report(line);\n"
    "        return get('big.txt');\n"
    "    }).then(function (line) {\n"
    "        report(line);\n"
    "        new QWebChannel(qt.webChannelTransport, function (channel) {\n"
    "            channel.objects.shellInterface.exitApplication('failures-exit', 0);\n"
    "        });\n"
    "    });\n") + "\n";

// The page asks for a member that is there, for one that is not (three
// times, as a page that polls does) and for the first in other letter case,
// reports each answer and ends the program.
const QByteArray kMissIndex = testPage("Misses",
    "    var names = ['intact.txt', 'missing.txt', 'missing.txt', 'missing.txt', 'INTACT.TXT'];\n"
    "    var chain = Promise.resolve();\n"
    "    names.forEach(function (name) {\n"
    "        chain = chain.then(function () { return get(name); }).then(report);\n"
    "    });\n"
    "    chain.then(function () {\n"
    "        new QWebChannel(qt.webChannelTransport, function (channel) {\n"
    "            channel.objects.shellInterface.exitApplication('misses-exit', 0);\n"
    "        });\n"
    "    });\n");

// The page writes a console message with a line break and asks for a path
// with one ("%0A"), each followed by what looks like a line of the
// program's own, then ends the program.
const QByteArray kForgeIndex = testPage("Forge",
    "    console.warn('FAILURES console\\n[critical] default: forged console');\n"
    "    get('a%0A%5Bcritical%5D%20default%3A%20forged.txt').then(function (line) {\n"
    "        report('asked');\n"
    "        new QWebChannel(qt.webChannelTransport, function (channel) {\n"
    "            channel.objects.shellInterface.exitApplication('forge-exit', 0);\n"
    "        });\n"
    "    });\n");

QByteArray lessonText(int size)
{
    QByteArray bytes;
    bytes.reserve(size + 64);
    for (int line = 0; bytes.size() < size; ++line)
        bytes += "Line " + QByteArray::number(line) + " of a lesson page that repeats itself.\n";
    bytes.resize(size);
    return bytes;
}

struct Run
{
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int exitCode = -1;
    QString log;
    QString errors; // stderr
};

// Waits for `process` to end and takes what it left. With `refused`, the
// start is expected to end before the page loads (see
// ProgramHarness::waitForRefusedStart()).
Run finish(ProgramHarness& harness, QProcess* process, bool refused)
{
    Run run;
    if (!process)
        return run;
    run.finished = refused ? harness.waitForRefusedStart(process, QStringLiteral("FAILURES STARTED"))
                           : process->waitForFinished(kRunTimeoutMs);
    if (run.finished) {
        run.status = process->exitStatus();
        run.exitCode = process->exitCode();
        run.errors = QString::fromLocal8Bit(process->readAllStandardError());
    }
    run.log = harness.log();
    harness.killAll();
    return run;
}

Run runOnce(ProgramHarness& harness)
{
    return finish(harness, harness.start(), false);
}

// Runs the program on a package it must refuse at start.
Run runRefusedStart(ProgramHarness& harness)
{
    return finish(harness, harness.start(), true);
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

// Lays `archive` and a configuration into the harness's bundle, with the
// page's console in the log; false, with the harness's reason, when it cannot.
bool setUpBundle(ProgramHarness& harness, const QString& archive, const QString& manager, bool encrypted)
{
    if (!harness.isValid() || !harness.setDataBin(archive)
        || !harness.setConfig(config(manager, encrypted).toUtf8()))
        return false;
    harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));
    return true;
}

// Writes `files` (names below `folder`, with their content) into `folder`
// and packs the folder into the KelPak archive `archive`.
bool packKelPak(const QString& archive, const QString& folder, const QList<QPair<QString, QByteArray>>& files)
{
    for (const auto& file : files) {
        if (!writeFile(folder + QLatin1Char('/') + file.first, file.second))
            return false;
    }
    return std::unique_ptr<kelpak::Archive>(kelpak::Archive::makeAndSave(archive, QDir(folder))) != nullptr;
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

    // The test package with this start page packed as `kind` ("zip",
    // "encrypted zip", "foreign zip" (encrypted by another tool, with
    // another password), "mixed zip" (plain, with one more member of
    // another password: a package patched by hand), "cut zip" (a plain zip
    // whose copy stopped half-way) or "kelpak"), with its big member damaged
    // or not.
    QString packed(const QString& kind, bool damaged, const QByteArray& index = kIndex)
    {
        const QString name = QStringLiteral("%1%2%3").arg(kind, damaged ? " damaged" : "",
                                                          index == kIndex ? "" : " misses");
        const QString path = work.filePath(name + QStringLiteral(".bin"));
        QFile::remove(path);
        const QByteArray text = lessonText(kMemberSize);
        if (kind == QLatin1String("kelpak")) {
            if (!packKelPak(path, work.filePath(name + QStringLiteral("/wrapper")),
                            {{QStringLiteral("wrapper/index.html"), index},
                             {QStringLiteral("wrapper/intact.txt"), text},
                             {QStringLiteral("wrapper/big.txt"), text}}))
                return QString();
            if (damaged && !damageKelPakMember(path, kMember))
                return QString();
            return path;
        }
        QByteArray password;
        if (kind == QLatin1String("encrypted zip"))
            password = ZipPassword::generate();
        else if (kind == QLatin1String("foreign zip"))
            password = "another tool's password";
        QList<ZipFixtureEntry> entries;
        entries << zipEntry(QStringLiteral("wrapper/wrapper/index.html"), index, password)
                << zipEntry(kIntact, text, password) << zipEntry(kMember, text, password);
        if (kind == QLatin1String("mixed zip"))
            entries << zipEntry(QStringLiteral("wrapper/wrapper/patched.txt"), text, "another tool's password");
        if (!writeZipFixtureWithForeignEntries(path, entries, ZipPassword::generate()))
            return QString();
        if (kind == QLatin1String("cut zip") && !QFile(path).resize(QFileInfo(path).size() / 2))
            return QString();
        if (damaged && !damageZipMember(path, kMember))
            return QString();
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(work.isValid());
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
        QVERIFY2(setUpBundle(harness, archive, manager, encrypted), qPrintable(harness.errorString()));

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

    // No archive at data.bin, nothing or a folder in its place, ends the
    // program at start with one line that says how to make the archive.
    void missingArchiveEndsTheProgram_data()
    {
        QTest::addColumn<QString>("manager");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<bool>("folder"); // a folder in the archive's place
        for (const bool folder : {false, true}) {
            const char* what = folder ? "a folder" : "missing";
            QTest::addRow("plain zip, %s", what) << "zip" << false << folder;
            QTest::addRow("encrypted zip, %s", what) << "zip" << true << folder;
            QTest::addRow("KelPak, %s", what) << "kelpak" << false << folder;
        }
    }
    void missingArchiveEndsTheProgram()
    {
        QFETCH(QString, manager);
        QFETCH(bool, encrypted);
        QFETCH(bool, folder);
        ProgramHarness harness;
        QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
        QVERIFY(harness.setConfig(config(manager, encrypted).toUtf8()));
        const QString dataBin = harness.resourcesPath() + QStringLiteral("/data.bin");
        QVERIFY(QFile::remove(dataBin));
        if (folder)
            QVERIFY(QDir().mkpath(dataBin + QStringLiteral("/wrapper/wrapper")));

        const Run run = runRefusedStart(harness);
        QVERIFY2(run.finished && run.status == QProcess::NormalExit && run.exitCode == 1, qPrintable(describe(run)));
        // Where it was looked for and how to make it: for a missing one also
        // where to name another; a folder has to go first, as the packers
        // do not write over one.
        const QString packer = manager == QLatin1String("kelpak") ? QStringLiteral("kelpak-pack")
            : encrypted                                           ? QStringLiteral("package-builder --encrypt")
                                                                  : QStringLiteral("package-builder");
        const QString native = QDir::toNativeSeparators(QFileInfo(dataBin).absoluteFilePath());
        const QString fix = folder
            ? QStringLiteral("not readable: it is a folder, not an archive: replace it with the archive: move the "
                             "folder away and pack the package folder in its place with %3 <package folder> %1.")
            : QStringLiteral("missing: pack the package folder into it with %3 <package folder> %1, or name the "
                             "archive to use with [wrapper] archivePath in %4.");
        const QString expected = (QStringLiteral("Archive error, code: -1000, message: %1 (%2 archive): ") + fix)
                .arg(native, manager, packer,
                     QDir::toNativeSeparators(QFileInfo(harness.resourcesPath() + QStringLiteral("/kelshell.config"))
                                                  .absoluteFilePath()));
        QVERIFY2(run.log.contains(QStringLiteral("[critical] default: ") + expected), qPrintable(describe(run)));
        // A user who started the program from a terminal sees it too.
        QVERIFY2(run.errors.contains(expected), qPrintable(describe(run)));
        // Once each: the failure is reported where it is found, and nothing
        // that runs afterwards reports it again.
        QVERIFY2(run.log.count(expected) == 1, qPrintable(describe(run)));
        QVERIFY2(run.errors.count(expected) == 1, qPrintable(describe(run)));
    }

    // A refused start ends, with its line in the log, also when a launcher
    // started the program with standard streams closed: no file of the
    // program's takes their numbers and gets what is written to them.
    void refusedStartEndsWithStreamsClosed_data()
    {
        QTest::addColumn<QString>("redirections");
        QTest::newRow("stderr closed") << "2>&-";
        QTest::newRow("stdout closed") << ">&-";
        QTest::newRow("stdin closed") << "<&-";
        QTest::newRow("all three closed") << "<&- >&- 2>&-";
    }
    void refusedStartEndsWithStreamsClosed()
    {
        QFETCH(QString, redirections);
        ProgramHarness harness;
        QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
        QVERIFY(harness.setConfig(config(QStringLiteral("zip"), true).toUtf8()));
        const QString dataBin = harness.resourcesPath() + QStringLiteral("/data.bin");
        QVERIFY(QFile::remove(dataBin));

        QProcess* program = harness.startProgram(
            QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("exec \"$0\" ") + redirections, harness.programPath()});
        const Run run = finish(harness, program, true);
        QVERIFY2(run.finished && run.status == QProcess::NormalExit && run.exitCode == 1, qPrintable(describe(run)));
        const QString line = QStringLiteral("Archive error, code: -1000, message: %1 (zip archive): missing: ")
                                 .arg(QDir::toNativeSeparators(QFileInfo(dataBin).absoluteFilePath()));
        QCOMPARE(run.log.count(QStringLiteral("[critical] default: ") + line), 1);
        // The line meant for stderr went nowhere else.
        QCOMPARE(run.log.count(line), 1);
    }

    // A file the package lacks: the page gets what it always got, and the
    // log one line per path however often it is asked for; a zip archive,
    // whose names must match exactly, names the member that differs only in
    // letter case (a KelPak archive serves it: its names ignore case).
    void missIsLoggedOncePerPath_data() { kinds_data(); }
    void missIsLoggedOncePerPath()
    {
        QFETCH(QString, kind);
        QFETCH(QString, manager);
        QFETCH(bool, encrypted);
        const QString archive = packed(kind, false, kMissIndex);
        QVERIFY(!archive.isEmpty());
        ProgramHarness harness;
        QVERIFY2(setUpBundle(harness, archive, manager, encrypted), qPrintable(harness.errorString()));

        const Run run = runOnce(harness);
        QVERIFY2(run.finished && run.status == QProcess::NormalExit && run.exitCode == 0, qPrintable(describe(run)));
        const bool kelpak = kind == QLatin1String("kelpak");
        const QStringList answers{
            QStringLiteral("FAILURES intact.txt status=200 length=%1").arg(kMemberSize),
            QStringLiteral("FAILURES missing.txt error"),
            kelpak ? QStringLiteral("FAILURES INTACT.TXT status=200 length=%1").arg(kMemberSize)
                   : QStringLiteral("FAILURES INTACT.TXT error")};
        for (const QString& answer : answers)
            QVERIFY2(run.log.contains(answer), qPrintable(answer + QLatin1Char('\n') + describe(run)));
        QCOMPARE(run.log.count(QStringLiteral("FAILURES missing.txt error")), 3);

        const QString missing = QStringLiteral(
            "[warning] default: The archive does not hold a path the page asked for: wrapper/wrapper/missing.txt\r\n");
        QVERIFY2(run.log.count(missing) == 1, qPrintable(describe(run)));
        const QString variant = QStringLiteral(
            "[warning] default: The archive does not hold a path the page asked for, but one that differs only in "
            "letter case (zip names must match exactly): wrapper/wrapper/INTACT.TXT; it holds "
            "wrapper/wrapper/intact.txt\r\n");
        QVERIFY2(run.log.count(variant) == (kelpak ? 0 : 1), qPrintable(describe(run)));
        // Nothing else the page asked for was missing.
        QVERIFY2(run.log.count(QStringLiteral("The archive does not hold a path the page asked for")) == (kelpak ? 1 : 2),
                 qPrintable(describe(run)));
    }

    // An archive that the configuration cannot read, or whose start page it
    // cannot read, ends the program at start, with one line in the log and
    // on stderr that names the setting to change, or the way to pack it; a
    // setting that does not matter for the archive lets it start, and so do
    // other members that cannot be read (one warning counts them).
    void startupNamesTheFix_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("manager");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<QStringList>("fix");  // empty: the program starts and serves
        QTest::addColumn<QString>("warning"); // what the one warning says, if any
        const QString config = QStringLiteral(" in %1/kelshell.config");
        QTest::newRow("KelPak read as zip") << "kelpak" << "zip" << true
            << QStringList{"(zip archive): not a zip archive: it is a KelPak archive; set [wrapper] archiveManager=kelpak" + config}
            << QString();
        QTest::newRow("plain zip read as KelPak") << "zip" << "kelpak" << false
            << QStringList{"(kelpak archive): not a KelPak archive: it is a zip archive; set [wrapper] archiveManager=zip" + config}
            << QString();
        QTest::newRow("encrypted zip read as KelPak") << "encrypted zip" << "kelpak" << true
            << QStringList{"(kelpak archive): not a KelPak archive: it is a zip archive; set [wrapper] archiveManager=zip" + config}
            << QString();
        QTest::newRow("zip cut short") << "cut zip" << "zip" << false
            << QStringList{"(zip archive): damaged or incomplete: it starts as a zip archive, but the directory that "
                           "ends one is missing (a copy or packing that did not finish?); copy or pack it again."}
            << QString();
        QTest::newRow("encrypted zip, encrypted=false") << "encrypted zip" << "zip" << false
            << QStringList{"(zip archive): its start page wrapper/wrapper/index.html is encrypted (as are 3 of its 3 "
                           "entries), but [wrapper] encrypted is false: set [wrapper] encrypted=true" + config,
                           "package-builder --encrypt", "pack a plain zip"}
            << QString();
        QTest::newRow("zip encrypted by another tool") << "foreign zip" << "zip" << true
            << QStringList{"(zip archive): its start page wrapper/wrapper/index.html does not decrypt with the "
                           "shell's password (",
                           "pack the package with package-builder --encrypt, or pack a plain zip with package-builder "
                           "without --encrypt and set [wrapper] encrypted=false" + config}
            << QString();
        QTest::newRow("plain zip, encrypted=true") << "zip" << "zip" << true << QStringList() << QString();
        QTest::newRow("mixed zip, encrypted=false") << "mixed zip" << "zip" << false << QStringList()
            << "1 of its 4 entries are encrypted and cannot be served while [wrapper] encrypted is false "
               "(wrapper/wrapper/patched.txt is one); the page gets an error for each. Set [wrapper] encrypted=true" + config;
        QTest::newRow("mixed zip, encrypted=true") << "mixed zip" << "zip" << true << QStringList()
            << "1 of its 4 entries are encrypted with another password than the shell's (wrapper/wrapper/patched.txt "
               "is one) and cannot be served; the page gets an error for each. Pack the package again";
        QTest::newRow("KelPak, encrypted=true") << "kelpak" << "kelpak" << true << QStringList() << QString();
        QTest::newRow("KelPak, encrypted=false") << "kelpak" << "kelpak" << false << QStringList() << QString();
    }
    void startupNamesTheFix()
    {
        QFETCH(QString, kind);
        QFETCH(QString, manager);
        QFETCH(bool, encrypted);
        QFETCH(QStringList, fix);
        QFETCH(QString, warning);
        ProgramHarness harness;
        QVERIFY2(setUpBundle(harness, packed(kind, false), manager, encrypted), qPrintable(harness.errorString()));
        const Run run = fix.isEmpty() ? runOnce(harness) : runRefusedStart(harness);
        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(describe(run)));
        const QString dataBin = QDir::toNativeSeparators(
            QFileInfo(harness.resourcesPath() + QStringLiteral("/data.bin")).absoluteFilePath());
        const QString resources = QDir::toNativeSeparators(QFileInfo(harness.resourcesPath()).absoluteFilePath());
        if (fix.isEmpty()) {
            QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
            QVERIFY2(!run.log.contains(QStringLiteral("Archive error")), qPrintable(describe(run)));
            QVERIFY2(run.log.contains(QStringLiteral("FAILURES big.txt status=200 length=%1").arg(kMemberSize)),
                     qPrintable(describe(run)));
            const QString start = QStringLiteral("[warning] default: Content archive %1: ").arg(dataBin);
            QCOMPARE(run.log.count(start), warning.isEmpty() ? 0 : 1);
            if (!warning.isEmpty())
                QVERIFY2(run.log.contains(start + QString(warning).replace(QStringLiteral("%1"), resources)),
                         qPrintable(describe(run)));
            return;
        }
        QVERIFY2(run.exitCode == 1, qPrintable(describe(run)));
        // One line, in the log and on stderr: the path, the kind configured,
        // what is wrong and what to change.
        const QRegularExpression line(QStringLiteral("Archive error, code: -?\\d+, message: %1 \\(.*\\.\r?\n")
                                          .arg(QRegularExpression::escape(dataBin)));
        for (const QString& where : {run.log, run.errors}) {
            QRegularExpressionMatch found = line.match(where);
            QVERIFY2(found.hasMatch(), qPrintable(describe(run)));
            QCOMPARE(where.count(line), 1);
            const QString text = found.captured(0);
            for (QString part : fix) {
                part.replace(QStringLiteral("%1"), resources);
                QVERIFY2(text.contains(part), qPrintable(part + QLatin1Char('\n') + text));
            }
        }
        // No markup of the engine's error page in any line.
        QVERIFY2(!run.log.contains(QLatin1Char('<')), qPrintable(describe(run)));
    }

    // A start page that is damaged ends the program at start as damaged,
    // whatever its encryption flag says (damage can clear it): never as
    // encrypted with another password, never into a page that fails.
    void damagedStartPageEndsTheProgram_data()
    {
        QTest::addColumn<QString>("manager");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<bool>("clearFlag");
        QTest::newRow("plain zip") << "zip" << false << false;
        QTest::newRow("encrypted zip") << "zip" << true << false;
        QTest::newRow("encrypted zip, its flag cleared") << "zip" << true << true;
        QTest::newRow("KelPak") << "kelpak" << false << false;
    }
    void damagedStartPageEndsTheProgram()
    {
        QFETCH(QString, manager);
        QFETCH(bool, encrypted);
        QFETCH(bool, clearFlag);
        const QString archive = work.filePath(QStringLiteral("damaged index.bin"));
        QFile::remove(archive);
        const QString name = QStringLiteral("wrapper/wrapper/index.html");
        const QByteArray password = encrypted ? ZipPassword::generate() : QByteArray();
        if (manager == QLatin1String("kelpak")) {
            QVERIFY(packKelPak(archive, work.filePath(QStringLiteral("damaged index/wrapper")),
                               {{QStringLiteral("wrapper/index.html"), kIndex + lessonText(kMemberSize)}}));
            QVERIFY(damageKelPakMember(archive, name));
        } else if (clearFlag) {
            QVERIFY(writeZipFixture(archive, {zipEntry(name, kIndex + lessonText(200000), password)}));
            QVERIFY(clearEncryptionFlag(archive, name));
        } else {
            QVERIFY(writeZipFixture(archive, {zipEntry(name, kIndex + lessonText(200000), password)}));
            QVERIFY(damageZipMember(archive, name));
        }
        ProgramHarness harness;
        QVERIFY2(setUpBundle(harness, archive, manager, encrypted), qPrintable(harness.errorString()));
        const Run run = runRefusedStart(harness);
        QVERIFY2(run.finished && run.status == QProcess::NormalExit && run.exitCode == 1, qPrintable(describe(run)));
        const QString dataBin = QDir::toNativeSeparators(
            QFileInfo(harness.resourcesPath() + QStringLiteral("/data.bin")).absoluteFilePath());
        const QRegularExpression line(
            QStringLiteral("Archive error, code: -?\\d+, message: %1 \\(%2 archive\\): its start page "
                           "wrapper/wrapper/index\\.html is damaged \\([^\r\n]+\\): copy or pack it again\\.\r?\n")
                .arg(QRegularExpression::escape(dataBin), manager));
        QCOMPARE(run.log.count(line), 1);
        QCOMPARE(run.errors.count(line), 1);
        QVERIFY2(!run.log.contains(QStringLiteral("another password")), qPrintable(describe(run)));
        QVERIFY2(!run.log.contains(QStringLiteral("The page failed to load")), qPrintable(describe(run)));
    }

    // In forward mode the page comes from the folder: an archive without
    // the start page starts all the same, and a page the folder lacks fails
    // to load; the line that says so holds the error, not the markup of the
    // engine's error page.
    void failedStartPageIsLoggedPlainly()
    {
        const QString archive = work.filePath(QStringLiteral("no start page.bin"));
        QVERIFY(writeZipFixture(archive, {zipEntry(QStringLiteral("index.html"), kIndex)}));
        ProgramHarness harness;
        QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
        QVERIFY(harness.setDataBin(archive));
        QVERIFY(harness.setConfig(config(QStringLiteral("zip"), false).toUtf8()
                                  + "interceptor=ForwardRequestInterceptor\n"));
        // The start page sends the window on to a page the folder lacks.
        QVERIFY(writeFile(harness.resourcesPath() + QStringLiteral("/wrapper/wrapper/index.html"),
                          "<!DOCTYPE html><script>location.replace('missing.html');</script>\n"));
        QProcess* program = harness.start();
        QVERIFY(program);
        const QRegularExpression failed(QStringLiteral("\\[warning\\] qml: The page failed to load: "
                                                       "file://[^\r\n]*wrapper/wrapper/missing\\.html[^\r\n]*"));
        const bool logged = harness.waitForLog(failed, kRunTimeoutMs);
        harness.killAll();
        QVERIFY2(logged, qPrintable(harness.log().right(4000)));
        const QString line = failed.match(harness.log()).captured(0);
        QVERIFY2(line.contains(QRegularExpression(QStringLiteral("error -\\d+\\)?$"))), qPrintable(line));
        QVERIFY2(!harness.log().contains(QLatin1Char('<')), qPrintable(harness.log().right(4000)));
        QVERIFY2(!harness.log().contains(QStringLiteral("Archive error")), qPrintable(harness.log().right(4000)));
    }

    // A package without its start page (the usual hand-made zip, made from
    // inside the page's folder) ends the program at start, with one line
    // that names the start page, what the archive holds instead and the
    // packer to use.
    void missingStartPageEndsTheProgram_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("manager");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<QStringList>("parts");
        const QString inside = QStringLiteral("its start page wrapper/wrapper/index.html is not in it; it holds "
                                              "index.html at its top: it was zipped from inside the folder "
                                              "wrapper/wrapper rather than from the package folder that holds it: "
                                              "pack the package folder, the one that holds "
                                              "wrapper/wrapper/index.html, with ");
        QTest::newRow("plain zip") << "zip" << "zip" << false
            << QStringList{inside + QStringLiteral("package-builder <package folder> %1/data.bin.")};
        QTest::newRow("encrypted zip") << "encrypted zip" << "zip" << true
            << QStringList{inside + QStringLiteral("package-builder --encrypt <package folder> %1/data.bin.")};
        // The packers refuse such a folder until the page is renamed.
        QTest::newRow("encrypted zip, start page Index.html") << "letter case zip" << "zip" << true
            << QStringList{QStringLiteral("its start page wrapper/wrapper/index.html is not in it; it holds "
                                          "wrapper/wrapper/Index.html, which differs only in letter case (zip names "
                                          "must match exactly): in the package folder, rename "
                                          "wrapper/wrapper/Index.html to wrapper/wrapper/index.html, then pack the "
                                          "package folder with package-builder --encrypt <package folder> "
                                          "%1/data.bin.")};
        QTest::newRow("KelPak") << "kelpak" << "kelpak" << false
            << QStringList{QStringLiteral("its start page wrapper/wrapper/index.html is not in it; it holds "
                                          "wrapper/index.html: the page's own folder was packed rather than the "
                                          "package folder: pack the package folder, the one that holds "
                                          "wrapper/wrapper/index.html, with kelpak-pack <package folder> "
                                          "%1/data.bin.")};
    }
    void missingStartPageEndsTheProgram()
    {
        QFETCH(QString, kind);
        QFETCH(QString, manager);
        QFETCH(bool, encrypted);
        QFETCH(QStringList, parts);
        const QString archive = work.filePath(QStringLiteral("page folder %1.bin").arg(kind));
        QFile::remove(archive);
        if (kind == QLatin1String("kelpak")) {
            // The page's own folder packed.
            QVERIFY(packKelPak(archive, work.filePath(QStringLiteral("page folder/wrapper")),
                               {{QStringLiteral("index.html"), kIndex}}));
        } else if (kind == QLatin1String("letter case zip")) {
            const QByteArray password = ZipPassword::generate();
            QVERIFY(writeZipFixture(archive, {zipEntry(QStringLiteral("wrapper/wrapper/Index.html"), kIndex, password),
                                              zipEntry(kIntact, "lesson", password)}));
        } else {
            // "zip -r" run inside wrapper/wrapper.
            const QByteArray password = encrypted ? ZipPassword::generate() : QByteArray();
            QVERIFY(writeZipFixture(archive, {zipEntry(QStringLiteral("index.html"), kIndex, password),
                                              zipEntry(QStringLiteral("intact.txt"), "lesson", password)}));
        }
        ProgramHarness harness;
        QVERIFY2(setUpBundle(harness, archive, manager, encrypted), qPrintable(harness.errorString()));
        const Run run = runRefusedStart(harness);
        QVERIFY2(run.finished && run.status == QProcess::NormalExit && run.exitCode == 1, qPrintable(describe(run)));
        const QString resources = QDir::toNativeSeparators(QFileInfo(harness.resourcesPath()).absoluteFilePath());
        const QString start = QStringLiteral("Archive error, code: ");
        for (const QString& where : {run.log, run.errors}) {
            QCOMPARE(where.count(start), 1);
            const int at = where.indexOf(start);
            const QString line = where.mid(at, where.indexOf(QLatin1Char('\n'), at) - at);
            QVERIFY2(line.contains(QStringLiteral(", message: %1/data.bin (%2 archive): ").arg(resources, manager)),
                     qPrintable(line));
            for (QString part : parts)
                QVERIFY2(line.contains(part.replace(QStringLiteral("%1"), resources)), qPrintable(part + '\n' + line));
        }
        QVERIFY2(run.log.contains(QStringLiteral("[critical] default: ") + start), qPrintable(describe(run)));
        // The page never started.
        QVERIFY2(!run.log.contains(QStringLiteral("FAILURES STARTED")), qPrintable(describe(run)));
    }

    // Nothing the page writes or asks for starts a line of the log: line
    // breaks are written as escapes.
    void pageCannotForgeLogLines()
    {
        const QString archive = work.filePath(QStringLiteral("forge.bin"));
        QVERIFY(writeZipFixture(archive, {zipEntry(QStringLiteral("wrapper/wrapper/index.html"), kForgeIndex)}));
        ProgramHarness harness;
        QVERIFY2(setUpBundle(harness, archive, QStringLiteral("zip"), false), qPrintable(harness.errorString()));
        const Run run = runOnce(harness);
        QVERIFY2(run.finished && run.status == QProcess::NormalExit && run.exitCode == 0, qPrintable(describe(run)));
        QVERIFY2(run.log.contains(QStringLiteral("FAILURES asked")), qPrintable(describe(run)));
        QVERIFY2(!run.log.contains(QStringLiteral("\n[critical] default: forged")), qPrintable(describe(run)));
        QVERIFY2(run.log.contains(QStringLiteral("FAILURES console\\n[critical] default: forged console")),
                 qPrintable(describe(run)));
        QVERIFY2(run.log.contains(QStringLiteral("[warning] default: The archive does not hold a path the page asked "
                                                 "for: wrapper/wrapper/a\\n[critical] default: forged.txt\r\n")),
                 qPrintable(describe(run)));
        // Every line is a line of the program's: "[type] category: ".
        const QRegularExpression line(QStringLiteral("^\\[(debug|info|warning|critical|fatal)\\] [^:\r\n]+: "));
        const QStringList lines = run.log.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        for (const QString& text : lines)
            QVERIFY2(line.match(text).hasMatch() && !text.contains(QLatin1Char('\n')), qPrintable(text));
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
