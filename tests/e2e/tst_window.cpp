// The real program's window and web engine under Xvfb: how the program ends
// when its window is closed (a page that never connected, a page that failed
// to load, a connected page that answers), and when the engine's render
// process dies.
//
// Each case packs a tiny package into a zip data.bin of its own; the page
// reports on its console ("WINDOW ..." lines), which the program's log keeps.

#include "tests/support/ProgramHarness.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WindowCloser.h"
#include "tests/support/ZipFixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <csignal>
#include <sys/types.h>

namespace {

const QString kTitle = QStringLiteral("Window Parloria");
const int kTimeoutMs = 120000;
const QString kIndex = QStringLiteral("wrapper/wrapper/index.html");

// A page that loads and never touches the web channel.
const QByteArray silentPage =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>silent</title></head>\n"
    "<body><script>console.log(\"WINDOW LOADED silent\");</script></body></html>\n";

// A page that connects to "shellInterface" and ends the program with code 7
// when it is told that the window is being closed.
const QByteArray answeringPage =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>answering</title>\n"
    "<script src=\"qrc:///qtwebchannel/qwebchannel.js\"></script></head>\n"
    "<body><script>\n"
    "new QWebChannel(qt.webChannelTransport, function (channel) {\n"
    "    var shell = channel.objects.shellInterface;\n"
    "    shell.invokeJSCall.connect(function (name, data) {\n"
    "        console.log(\"WINDOW CALL \" + name);\n"
    "        if (name === \"onApplicationClose\")\n"
    "            shell.exitApplication(\"close-uuid\", 7);\n"
    "    });\n"
    "    console.log(\"WINDOW SEES pageConnected \" + typeof shell.pageConnected);\n"
    "    console.log(\"WINDOW CONNECTED\");\n"
    "});\n"
    "</script></body></html>\n";

QString config(bool forward)
{
    return QStringLiteral("[visual]\nProductName=%1\nStageX=640\nStageY=480\n\n[wrapper]\narchiveManager=zip\nencrypted=false\n%2")
        .arg(kTitle, forward ? QStringLiteral("interceptor=ForwardRequestInterceptor\n") : QString());
}

// Sets up the sandbox with a data.bin holding these entries; with
// `forward`, the page is served from the folder beside it instead, which
// holds the same entries as files.
bool prepare(ProgramHarness& harness, const QList<ZipFixtureEntry>& entries, bool forward = false)
{
    const QString archive = harness.tempPath() + QStringLiteral("/package.zip");
    if (!harness.isValid() || !writeZipFixture(archive, entries) || !harness.setDataBin(archive)
        || !harness.setConfig(config(forward).toUtf8()))
        return false;
    for (const ZipFixtureEntry& entry : entries) {
        if (forward && !writeFile(harness.resourcesPath() + QLatin1Char('/') + entry.name, entry.content))
            return false;
    }
    harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));
    return true;
}

// Closes the program's window as a window manager does, once the window is
// there; false when it never appeared.
bool closeWindow(QProcess* program, QString* error)
{
    return ProgramHarness::waitFor([&]() {
        return program->state() == QProcess::NotRunning || requestWindowClose(kTitle, error);
    }, kTimeoutMs) && program->state() != QProcess::NotRunning;
}

} // namespace

class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void closingEndsProgramWithoutConnectedPage_data();
    void closingEndsProgramWithoutConnectedPage();
    void connectedPageDecidesOnClose();
    void deadRenderProcessIsAFailure_data();
    void deadRenderProcessIsAFailure();
};

void TestWindow::closingEndsProgramWithoutConnectedPage_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("pageLine");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("forward");
    QTest::newRow("page never connects")
        << silentPage
        << "WINDOW LOADED silent"
        << "the page has not connected to shellInterface" << false;
    // A start page missing from the archive or the folder is refused at
    // start; a page it sends the window on to can fail to load.
    QTest::newRow("page missing from the folder")
        << QByteArray("<!DOCTYPE html><script>location.replace('other.html');</script>\n")
        << "The page failed to load: file://%R/wrapper/wrapper/other.html"
        << "the page failed to load (file://%R/wrapper/wrapper/other.html" << true;
}

void TestWindow::closingEndsProgramWithoutConnectedPage()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, pageLine);
    QFETCH(QString, reason);
    QFETCH(bool, forward);
    ProgramHarness harness;
    QVERIFY2(prepare(harness, { zipEntry(kIndex, content) }, forward), qPrintable(harness.errorString()));
    // %R: the folder the forward mode serves the page from.
    const QString resources = QFileInfo(harness.resourcesPath()).absoluteFilePath();
    pageLine.replace(QStringLiteral("%R"), resources);
    reason.replace(QStringLiteral("%R"), resources);

    QProcess* program = harness.start();
    QVERIFY(program);
    QVERIFY2(harness.waitForLog(QRegularExpression(QRegularExpression::escape(pageLine)), kTimeoutMs),
             qPrintable(harness.describe(program)));
    QString error;
    QVERIFY2(closeWindow(program, &error), qPrintable(error + QLatin1Char('\n') + harness.describe(program)));

    QVERIFY2(program->waitForFinished(kTimeoutMs), qPrintable(harness.describe(program)));
    QCOMPARE(program->exitStatus(), QProcess::NormalExit);
    QCOMPARE(program->exitCode(), 0);
    QVERIFY2(harness.log().contains(QStringLiteral("[warning] qml: The window was closed and the program ends: ") + reason),
             qPrintable(harness.describe(program)));
}

void TestWindow::connectedPageDecidesOnClose()
{
    ProgramHarness harness;
    QVERIFY2(prepare(harness, { zipEntry(kIndex, answeringPage) }), qPrintable(harness.errorString()));

    QProcess* program = harness.start();
    QVERIFY(program);
    QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral("WINDOW CONNECTED")), kTimeoutMs),
             qPrintable(harness.describe(program)));
    // What the front end asks the bridge is not published to the page.
    QVERIFY(harness.log().contains(QStringLiteral("WINDOW SEES pageConnected undefined")));

    QString error;
    QVERIFY2(closeWindow(program, &error), qPrintable(error + QLatin1Char('\n') + harness.describe(program)));
    // The page was asked and ended the program with its own code.
    QVERIFY2(program->waitForFinished(kTimeoutMs), qPrintable(harness.describe(program)));
    QCOMPARE(program->exitStatus(), QProcess::NormalExit);
    QCOMPARE(program->exitCode(), 7);
    const QString log = harness.log();
    QCOMPARE(log.count(QStringLiteral("WINDOW CALL onApplicationClose")), 1);
    QVERIFY(!log.contains(QStringLiteral("The window was closed and the program ends")));
    QVERIFY(!log.contains(QStringLiteral("render process ended")));
}

void TestWindow::deadRenderProcessIsAFailure_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("killed") << int(SIGKILL);
    QTest::newRow("crashed") << int(SIGSEGV);
}

void TestWindow::deadRenderProcessIsAFailure()
{
    QFETCH(int, signalNumber);
    ProgramHarness harness;
    QVERIFY2(prepare(harness, { zipEntry(kIndex, answeringPage) }), qPrintable(harness.errorString()));

    QProcess* program = harness.start();
    QVERIFY(program);
    QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral("WINDOW CONNECTED")), kTimeoutMs),
             qPrintable(harness.describe(program)));
    const QList<pid_t> renderers = ProgramHarness::renderProcesses(program);
    if (renderers.isEmpty()) {
        QString seen;
        for (pid_t pid : ProgramHarness::groupProcesses(program))
            seen += QString::number(pid) + QLatin1Char(' ') + QString::fromLocal8Bit(ProgramHarness::commandLine(pid)) + QLatin1Char('\n');
        QFAIL(qPrintable(QStringLiteral("no render process among:\n") + seen));
    }
    for (pid_t renderer : renderers)
        ::kill(renderer, signalNumber);

    QVERIFY2(program->waitForFinished(kTimeoutMs), qPrintable(harness.describe(program)));
    QCOMPARE(program->exitStatus(), QProcess::NormalExit);
    QVERIFY2(program->exitCode() != 0, qPrintable(harness.describe(program)));
    // Which status the engine names for which signal is its own business;
    // the line names it and the process's exit code (the signal).
    const QRegularExpression critical(
        QStringLiteral("\\[critical\\] qml: The web engine's render process ended: (crashed|killed|abnormal termination), "
                       "exit code %1; the program ends").arg(signalNumber));
    QVERIFY2(critical.match(harness.log()).hasMatch(), qPrintable(harness.describe(program)));
    // Said once, however the program then winds down.
    QCOMPARE(harness.log().count(QStringLiteral("render process ended")), 1);
}

QTEST_GUILESS_MAIN(TestWindow)
#include "tst_window.moc"
