// The real program on the test package, once per archive kind.
//
// Each kind runs the program twice on the same user folders. The first run
// exercises the page protocol, content serving and the file services and
// ends with exitApplication(uuid, failures) = 0; while it runs, the driver
// closes the window when the page asks for it. The second run checks that the
// page's own storage survived and ends with exit code 3.

#include "PageReport.h"

#include "tests/bridge/services/zip/ArchiveFixture.h"
#include "tests/support/Plants.h"
#include "tests/support/ProgramHarness.h"
#include "tests/support/WindowCloser.h"
#include "tests/support/ZipFixture.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>


namespace {

const QString kTitle = QStringLiteral("E2E Parloria");
const int kRunTimeoutMs = 240000;
const QString kStorageFolder = QStringLiteral("e2e-page-storage");

// Cases the driver insists on, whatever the page plans.
const QStringList kFirstRunCases = {
    "start-url", "xhr-text", "xhr-json", "xhr-head", "xhr-missing-member",
    "names-with-space-hash-percent", "fetch-member", "audio-loads-and-seeks", "initialize",
    "close-report", "fs-batch", "fs-edges", "zip-edges", "local-storage-write",
    "media-playback-rate", "recorder-record-again", "recorder-stop-and-record", "recorder-settings"};
const QStringList kSecondRunCases = {"start-url", "initialize", "local-storage-kept"};

// What a page cannot make for itself, for the file-service edge cases in
// contents/e2e-edges: a pipe, a folder with files, and two links to it.
bool prepareFileEdges(const QString& contents)
{
    const QString room = contents + QStringLiteral("/e2e-edges");
    if (!QDir().mkpath(room + QStringLiteral("/folder/sub")))
        return false;
    for (const QString& name : {QStringLiteral("keep.txt"), QStringLiteral("sub/deeper.txt")}) {
        QFile file(room + QStringLiteral("/folder/") + name);
        if (!file.open(QIODevice::WriteOnly) || file.write("kept") != 4)
            return false;
    }
    return plants::makeNode(QStringLiteral("fifo"), room + QStringLiteral("/pipe"))
           && QFile::link(room + QStringLiteral("/folder"), room + QStringLiteral("/link-slash"))
           && QFile::link(room + QStringLiteral("/folder"), room + QStringLiteral("/link-plain"));
}

// A zip archive (in contents/e2e-zip-edges) whose one entry, "big.bin",
// declares 1.5 GB while it holds 16 bytes: more than the web channel could
// hand to the page, refused before it is read; extracted, it ends early.
bool prepareZipEdges(const QString& contents)
{
    const QString room = contents + QStringLiteral("/e2e-zip-edges");
    const QString archive = room + QStringLiteral("/bomb.zip");
    ZipFixtureEntry big;
    big.name = QStringLiteral("big.bin");
    big.content = QByteArray(16, 'b');
    big.stored = true;
    return QDir().mkpath(room) && writeZipFixture(archive, {big})
           && declareEntrySize(archive, big.name, 1500000000u);
}

struct RunResult
{
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int exitCode = -1;
    QString log;
    QString output;
    QStringList notes;
};

// Runs the program once and waits for it to end; closes the window whenever
// the page waits for that. The log of earlier runs is left out.
RunResult runProgram(ProgramHarness& harness)
{
    RunResult result;
    const int logBefore = harness.log().size();
    QProcess* process = harness.start();
    if (!process) {
        result.notes << QStringLiteral("the program did not start: ") + harness.errorString();
        return result;
    }
    QElapsedTimer clock;
    clock.start();
    int closesDone = 0;
    while (process->state() != QProcess::NotRunning && clock.elapsed() < kRunTimeoutMs) {
        ProgramHarness::waitFor([&]() {
            return process->state() == QProcess::NotRunning
                   || PageReport::parse(harness.log().mid(logBefore)).waits.count(QStringLiteral("close-window")) > closesDone;
        }, 1000);
        const int asked = PageReport::parse(harness.log().mid(logBefore)).waits.count(QStringLiteral("close-window"));
        if (process->state() != QProcess::NotRunning && asked > closesDone) {
            QString error;
            if (requestWindowClose(kTitle, &error))
                ++closesDone;
            else
                QTest::qWait(200);
            if (!error.isEmpty() && clock.elapsed() > kRunTimeoutMs / 2)
                result.notes << error;
        }
    }
    result.output = QString::fromLocal8Bit(process->readAllStandardOutput() + process->readAllStandardError());
    if (process->state() != QProcess::NotRunning) {
        result.notes << QStringLiteral("the program did not end within %1 s; killed").arg(kRunTimeoutMs / 1000);
        harness.killAll();   // deletes the process
    } else {
        result.finished = true;
        result.status = process->exitStatus();
        result.exitCode = process->exitCode();
    }
    result.log = harness.log().mid(logBefore);
    return result;
}

QString describe(const RunResult& run, const QString& problems)
{
    return QStringLiteral("%1\n%2\n--- log (tail) ---\n%3\n--- output (tail) ---\n%4")
        .arg(problems, run.notes.join('\n'), ProgramHarness::tail(run.log, 80), ProgramHarness::tail(run.output, 80));
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void packageRunsFromArchive_data();
    void packageRunsFromArchive();
};

void TestEndToEnd::packageRunsFromArchive_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("manager");
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain zip") << QStringLiteral(E2E_PLAIN_ZIP) << "zip" << false;
    QTest::newRow("encrypted zip") << QStringLiteral(E2E_ENCRYPTED_ZIP) << "zip" << true;
    QTest::newRow("KelPak") << QStringLiteral(E2E_KELPAK) << "kelpak" << false;
}

void TestEndToEnd::packageRunsFromArchive()
{
    QFETCH(QString, archive);
    QFETCH(QString, manager);
    QFETCH(bool, encrypted);
    const QString config = QStringLiteral(
        "[visual]\nProductName=%1\nStageX=1024\nStageY=768\n\n[storage]\npath=%4\n\n"
        "[wrapper]\narchiveManager=%2\nencrypted=%3\n")
        .arg(kTitle, manager, encrypted ? "true" : "false", kStorageFolder);
    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    QVERIFY2(harness.setDataBin(archive), qPrintable(harness.errorString()));
    QVERIFY(harness.setConfig(config.toUtf8()));
    harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));

    const QString edges = harness.appDataPath() + QStringLiteral("/contents");
    QVERIFY(prepareFileEdges(edges));
    QVERIFY(prepareZipEdges(edges));

    // First run: everything but persistence checks; the window gets closed once.
    const RunResult first = runProgram(harness);
    const PageReport firstReport = PageReport::parse(first.log);
    for (const QString& info : firstReport.infos)
        qInfo("%s", qPrintable(info));
    QString problems = firstReport.problems(kFirstRunCases);
    if (firstReport.phase != QLatin1String("first"))
        problems += QStringLiteral("\nfirst run reported phase \"%1\"").arg(firstReport.phase);
    QVERIFY2(first.finished && first.status == QProcess::NormalExit, qPrintable(describe(first, "first run did not end normally\n" + problems)));
    QVERIFY2(problems.isEmpty(), qPrintable(describe(first, problems)));
    QVERIFY2(first.exitCode == 0, qPrintable(describe(first, QStringLiteral("first run exit code %1").arg(first.exitCode))));
    // The links went, what they led to stayed.
    QVERIFY(QFile::exists(edges + "/e2e-edges/folder/keep.txt"));
    QVERIFY(QFile::exists(edges + "/e2e-edges/folder/sub/deeper.txt"));
    QVERIFY(!QFileInfo(edges + "/e2e-edges/link-slash").isSymLink());
    QVERIFY(!QFileInfo(edges + "/e2e-edges/link-plain").isSymLink());

    // The page's storage landed in the configured storage folder, and nowhere
    // else: the profile the bridge configures is the one the web view uses.
    const QString storage = harness.appDataPath() + QLatin1Char('/') + kStorageFolder;
    QStringList pageStores;
    QDirIterator it(harness.homePath(), {"Local Storage", "IndexedDB"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        pageStores << it.next();
    QVERIFY2(pageStores.contains(storage + "/Local Storage") && pageStores.contains(storage + "/IndexedDB"),
             qPrintable("page storage found at: " + pageStores.join(", ")));
    QCOMPARE(pageStores.size(), 2);

    // Second run on the same profile: the page finds what the first one kept
    // and ends the program with exit code 3.
    const RunResult second = runProgram(harness);
    const PageReport secondReport = PageReport::parse(second.log);
    problems = secondReport.problems(kSecondRunCases);
    if (secondReport.phase != QLatin1String("second"))
        problems += QStringLiteral("\nsecond run reported phase \"%1\": the page's storage was not kept").arg(secondReport.phase);
    QVERIFY2(second.finished && second.status == QProcess::NormalExit, qPrintable(describe(second, "second run did not end normally\n" + problems)));
    QVERIFY2(problems.isEmpty(), qPrintable(describe(second, problems)));
    QVERIFY2(second.exitCode == 3, qPrintable(describe(second, QStringLiteral("second run exit code %1").arg(second.exitCode))));
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
