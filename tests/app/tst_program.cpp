// The real program in a temporary bundle under Xvfb: its window, its data
// folders, and a second start that hands over "--open-uri=" arguments and
// ends silently, of which the running page learns.
#include "HandOverFlood.h"
#include "tests/support/ProgramHarness.h"
#include "tests/support/ZipFixture.h"

#include <QDir>
#include <QLocale>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct WindowInfo
{
    bool found = false;
    QString title;
    int width = 0;
    int height = 0;
};

// The X server's window tree (xwininfo -root -tree).
QString windowTree()
{
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), { QStringLiteral("-root"), QStringLiteral("-tree") });
    if (!xwininfo.waitForFinished(10000))
        return QString();
    return QString::fromUtf8(xwininfo.readAllStandardOutput());
}

// The program's main window as the X server sees it: the top-level window of
// class "kelshell" with a size larger than a helper window's.
WindowInfo findMainWindow()
{
    static const QRegularExpression line(
        QStringLiteral("^\\s*0x[0-9a-f]+ (?:\"(.*)\"|\\(has no name\\)): \\(\"kelshell\" \"[^\"]*\"\\)\\s+(\\d+)x(\\d+)"),
        QRegularExpression::MultilineOption);
    auto it = line.globalMatch(windowTree());
    while (it.hasNext()) {
        const auto match = it.next();
        WindowInfo info { true, match.captured(1), match.captured(2).toInt(), match.captured(3).toInt() };
        if (info.width > 10 && info.height > 10)
            return info;
    }
    return {};
}

// The single-instance socket of the first start, once it listens; empty
// before.
QString socketPath(const ProgramHarness& harness)
{
    const QDir runtime(harness.runtimePath());
    const QStringList sockets = runtime.entryList({ QStringLiteral("*.socket") }, QDir::System);
    return sockets.isEmpty() ? QString() : runtime.absoluteFilePath(sockets.first());
}

bool socketExists(const ProgramHarness& harness)
{
    return !socketPath(harness).isEmpty();
}

// A page that reports on its console (as "PAGE <callback> <data>") every
// callback it receives, and its application state once connected.
const QByteArray reportingPage = R"(<!DOCTYPE html>
<html><head><meta charset='utf-8'><title>Hand-over</title>
<script src='qrc:///qtwebchannel/qwebchannel.js'></script>
<script>
window.onload = function () {
    new QWebChannel(qt.webChannelTransport, function (channel) {
        var shell = channel.objects.shellInterface;
        shell.invokeJSCall.connect(function (name, data) {
            console.warn('PAGE ' + name + ' ' + JSON.stringify(data));
        });
        shell.initializePlugin('page-1', 'Application', {});
        shell.getApplicationState('page-2');
    });
};
</script></head><body>hand-over</body></html>
)";

// The page's report lines of `callback` in `log`, from `from` on.
QStringList pageReports(const QString& log, const QString& callback, int from = 0)
{
    QStringList found;
    const QString prefix = QStringLiteral("[warning] js: PAGE ") + callback + QLatin1Char(' ');
    for (const QString& line : log.mid(from).split(QStringLiteral("\r\n"))) {
        if (line.startsWith(prefix))
            found.append(line.mid(prefix.size()));
    }
    return found;
}

} // namespace

class TestProgram : public QObject
{
    Q_OBJECT
private slots:
    void windowFollowsConfiguration_data();
    void windowFollowsConfiguration();
    void secondStartHandsOverOpenUri();
    void secondStartOfAnotherBundleEndsSilently();
    void longCommandLineWithLooseUrlsIsHandedOver();
    void unfinishedConnectionsDoNotLockOutLaterStarts();
    void lockPlantedInTheTemporaryFolderDoesNotBlock();
    void killedFirstInstanceDoesNotLockOutTheNext();
};

void TestProgram::windowFollowsConfiguration_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("storageFolder");

    QTest::newRow("configured") << QByteArray("[visual]\nProductName=Harness Window\nStageX=800\nStageY=600\n"
                                              "[storage]\npath=learnerdata\n")
                                << "Harness Window" << 800 << 600 << "learnerdata";
    // An empty title: the window system then shows the application's name.
    QTest::newRow("no configuration file") << QByteArray() << "Parloria" << 1024 << 768 << "storage";
}

void TestProgram::windowFollowsConfiguration()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, title);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, storageFolder);

    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    if (config.isEmpty())
        QVERIFY(harness.removeConfig());
    else
        QVERIFY(harness.setConfig(config));

    QProcess* program = harness.start();
    QVERIFY(program);
    WindowInfo window;
    // The window may be listed a moment before its title is set.
    QVERIFY2(ProgramHarness::waitFor([&window, &title]() {
                 window = findMainWindow();
                 return window.found && window.title == title;
             }, 120000),
             qPrintable(QStringLiteral("last seen: %1, title \"%2\"\n--- windows ---\n%3\n%4")
                            .arg(window.found ? QStringLiteral("a window") : QStringLiteral("no window"),
                                 window.title, windowTree(), harness.describe(program))));
    QCOMPARE(window.title, title);
    QCOMPARE(window.width, width);
    QCOMPARE(window.height, height);
    QVERIFY(QFileInfo(harness.appDataPath() + QLatin1Char('/') + storageFolder).isDir());
    QVERIFY(QFileInfo(harness.appDataPath() + QStringLiteral("/contents")).isDir());
    QCOMPARE(program->state(), QProcess::Running);
}

void TestProgram::secondStartHandsOverOpenUri()
{
    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));

    QProcess* first = harness.start({ QStringLiteral("--open-uri=/tmp/own argument.txt") });
    QVERIFY(first);
    QVERIFY2(ProgramHarness::waitFor([&harness]() { return socketExists(harness); }, 120000),
             qPrintable(harness.log()));
    QVERIFY2(harness.waitForLog(QRegularExpression(
                 QStringLiteral("^\\[debug\\] default: Application event: open file:///tmp/own argument.txt\r$"))),
             qPrintable(harness.log()));

    QCOMPARE(harness.run({ QStringLiteral("--open-uri=x-app://h/p?q=1"),
                           QStringLiteral("--open-uri=/tmp/übung.txt") }),
             0);
    QVERIFY2(harness.waitForLog(QRegularExpression(
                 QStringLiteral("^\\[debug\\] default: Application event: open x-app://h/p\\?q=1\r$"))),
             qPrintable(harness.log()));
    QVERIFY2(harness.waitForLog(QRegularExpression(
                 QStringLiteral("^\\[debug\\] default: Application event: open file:///tmp/übung.txt\r$"))),
             qPrintable(harness.log()));
    QCOMPARE(first->state(), QProcess::Running);

    // Only one window: the second start opened none of its own.
    QVERIFY(findMainWindow().found);
}

void TestProgram::secondStartOfAnotherBundleEndsSilently()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    ZipFixtureEntry index;
    index.name = QStringLiteral("wrapper/wrapper/index.html");
    index.content = reportingPage;
    QVERIFY(writeZipFixture(work.filePath(QStringLiteral("page.zip")), { index }));

    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    QVERIFY(harness.setDataBin(work.filePath(QStringLiteral("page.zip"))));
    QVERIFY(harness.setConfig("[visual]\nProductName=Hand-over\n[wrapper]\nencrypted=false\n"));
    QProcess* first = harness.start();
    QVERIFY(first);
    QVERIFY2(ProgramHarness::waitFor([&harness]() {
                 return !pageReports(harness.log(), QStringLiteral("initializePluginDone")).isEmpty()
                        && !pageReports(harness.log(), QStringLiteral("getApplicationStateFinish")).isEmpty()
                        && socketExists(harness);
             }, 120000),
             qPrintable(harness.describe(first)));
    bool wasActive = pageReports(harness.log(), QStringLiteral("getApplicationStateFinish"))
                               .first()
                               .contains(QStringLiteral("\"state_code\":4"));

    // Another bundle (the sample package, its own configuration) of the same
    // user: it finds the running program through the same folders.
    ProgramHarness other;
    QVERIFY2(other.isValid(), qPrintable(other.errorString()));
    other.setEnv(QStringLiteral("XDG_RUNTIME_DIR"), harness.runtimePath());
    other.setEnv(QStringLiteral("TMPDIR"), harness.tempPath());
    for (const QString& uri : { QStringLiteral("/handed/over"), QStringLiteral("/again") }) {
        const int before = harness.log().size();
        QProcess* second = other.start({ QStringLiteral("--open-uri=") + uri, QStringLiteral("--not-an-open-uri") });
        QVERIFY(second);
        QVERIFY2(second->waitForFinished(60000), qPrintable(other.describe(second)));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(second->readAllStandardOutput(), QByteArray());
        QCOMPARE(second->readAllStandardError(), QByteArray());

        const QString event = QStringLiteral("\"url\":\"file://%1\"").arg(uri);
        QVERIFY2(ProgramHarness::waitFor([&]() {
                     const QStringList events = pageReports(harness.log(), QStringLiteral("applicationEvent"), before);
                     return events.size() == 1 && events.first().contains(event);
                 }, 60000),
                 qPrintable(harness.describe(first)));
        if (!wasActive) {
            // The window was not the active one: raised, it is now.
            QVERIFY2(ProgramHarness::waitFor([&]() {
                         return pageReports(harness.log(), QStringLiteral("applicationStateChanged"), before)
                                == QStringList { QStringLiteral("{\"state_code\":4}") };
                     }, 60000),
                     qPrintable(harness.describe(first)));
            wasActive = true;
        } else {
            // Already active: the page hears nothing of the state.
            QTest::qWait(1000);
            QCOMPARE(pageReports(harness.log(), QStringLiteral("applicationStateChanged"), before), QStringList());
        }
        // Only the "--open-uri=" argument reached the page.
        QCOMPARE(pageReports(harness.log(), QStringLiteral("applicationEvent"), before).size(), 1);
    }
    QCOMPARE(first->state(), QProcess::Running);
}

void TestProgram::longCommandLineWithLooseUrlsIsHandedOver()
{
    // Let programs started from here take long command lines.
    const LongCommandLines longCommandLines;
    QVERIFY(longCommandLines.isValid());

    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    QProcess* first = harness.start();
    QVERIFY(first);
    QVERIFY2(ProgramHarness::waitFor([&harness]() { return socketExists(harness); }, 120000),
             qPrintable(harness.log()));

    // About 2.3 MiB of arguments (one may not exceed 128 KiB), and URLs
    // that are not strictly valid.
    QStringList arguments { QStringLiteral("--open-uri=file:///tmp/a b.txt"),
                            QStringLiteral("--open-uri=https://example.com/a b") };
    for (int i = 0; i < 20; ++i)
        arguments << QStringLiteral("--open-uri=x-app://h/%1/").arg(i) + QString(120 * 1024, QLatin1Char('a' + i));
    QCOMPARE(harness.run(arguments), 0);

    QVERIFY2(harness.waitForLog(QRegularExpression(
                 QStringLiteral("^\\[debug\\] default: Application event: open file:///tmp/a b.txt\r$"))),
             qPrintable(harness.log().right(2000)));
    QVERIFY(harness.waitForLog(QRegularExpression(
        QStringLiteral("^\\[debug\\] default: Application event: open https://example.com/a b\r$"))));
    for (int i = 0; i < 20; ++i) {
        const QString url = arguments.at(2 + i).mid(int(qstrlen("--open-uri=")));
        // The log keeps the first 4 KiB of a message and its whole size:
        // the same size means the whole argument arrived.
        const QString message = QStringLiteral("Application event: open %1").arg(url);
        const QString line = QStringLiteral("[debug] default: %1... (%2 bytes in all)\r\n")
                                 .arg(message.left(4096), QLocale(QLocale::English).toString(message.toUtf8().size()));
        QVERIFY2(ProgramHarness::waitFor([&harness, &line]() { return harness.log().contains(line); }, 60000),
                 qPrintable(QString::number(i)));
    }
    QCOMPARE(first->state(), QProcess::Running);
}

void TestProgram::unfinishedConnectionsDoNotLockOutLaterStarts()
{
    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    // The first start runs with a common limit of 1,024 descriptors.
    QProcess* first = harness.startProgram(QStringLiteral("prlimit"),
                                           { QStringLiteral("--nofile=1024:1024"), harness.programPath() });
    QVERIFY(first);
    QVERIFY2(ProgramHarness::waitFor([&harness]() { return socketExists(harness); }, 120000),
             qPrintable(harness.describe(first)));

    // A thousand connections that send half a length and then nothing; this
    // side keeps its end of each open.
    HalfSentHandOvers flood;
    flood.open(socketPath(harness), 1000);

    // The program lets go of every one: at once or after its deadline.
    QVERIFY(ProgramHarness::waitFor([&flood]() { return flood.allReleased(); }, 60000));
    QVERIFY(harness.log().contains(QStringLiteral("[warning] QSingleInstance: Too many unfinished hand-overs")));

    QCOMPARE(harness.run({ QStringLiteral("--open-uri=/after/flood") }), 0);
    QVERIFY(harness.waitForLog(QRegularExpression(QStringLiteral("Application event: open file:///after/flood\r$"))));
    QCOMPARE(first->state(), QProcess::Running);
}

void TestProgram::lockPlantedInTheTemporaryFolderDoesNotBlock()
{
    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    // The instance's name, from the socket of a first run.
    QProcess* first = harness.start();
    QVERIFY(first);
    QVERIFY2(ProgramHarness::waitFor([&harness]() { return socketExists(harness); }, 120000),
             qPrintable(harness.describe(first)));
    const QString id = QFileInfo(socketPath(harness)).completeBaseName();
    harness.kill(first);

    // A live lock under that name in the temporary folder every user shares
    // (held here by this test process).
    QLockFile planted(harness.tempPath() + QLatin1Char('/') + id + QStringLiteral(".lock"));
    planted.setStaleLockTime(0);
    QVERIFY(planted.tryLock(0));

    QProcess* next = harness.start({ QStringLiteral("--open-uri=/despite/the/lock") });
    QVERIFY(next);
    QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral("Application event: open file:///despite/the/lock\r$"))),
             qPrintable(harness.describe(next)));
    QCOMPARE(harness.run({ QStringLiteral("--open-uri=/handed/over") }), 0);
    QVERIFY(harness.waitForLog(QRegularExpression(QStringLiteral("Application event: open file:///handed/over\r$"))));
}

void TestProgram::killedFirstInstanceDoesNotLockOutTheNext()
{
    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    QProcess* crashed = harness.start();
    QVERIFY(crashed);
    QVERIFY(ProgramHarness::waitFor([]() { return findMainWindow().found; }, 120000));
    harness.kill(crashed);
    QVERIFY(ProgramHarness::waitFor([]() { return !findMainWindow().found; }, 30000));
    QVERIFY(socketExists(harness));  // left behind

    QProcess* next = harness.start({ QStringLiteral("--open-uri=/after/crash") });
    QVERIFY(next);
    QVERIFY2(ProgramHarness::waitFor([]() { return findMainWindow().found; }, 120000),
             qPrintable(harness.describe(next)));
    QVERIFY(harness.waitForLog(QRegularExpression(QStringLiteral("Application event: open file:///after/crash\r$"))));
    QCOMPARE(harness.run({ QStringLiteral("--open-uri=/handed/over") }), 0);
    QVERIFY(harness.waitForLog(QRegularExpression(QStringLiteral("Application event: open file:///handed/over\r$"))));
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
