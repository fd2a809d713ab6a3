// How the real program ends, and what it leaves behind, once per archive
// kind: SIGTERM, SIGINT and SIGHUP take the orderly road (the page's saved
// values kept, no temporary copy of a media member left on disk, the
// single-instance socket gone) and then end the process by that signal, as a
// parent that waits sees it; the first signal decides, whatever signals
// follow during the orderly end; a closed window the page answers with
// exitApplication, and a render process that dies, leave no copy either; a
// signal ignored at start (nohup) stays ignored; a start
// after a program was killed removes that program's copies and never those
// of a program that still runs; a 5 MB console message makes one short log
// line.
//
// The package's page saves a value (the shell's storage and localStorage),
// reports what an earlier run saved, loads an audio member, which the program
// serves from a temporary copy, and then waits: a signal ends it, or the
// page itself once the window is closed.

#include "kelpak/Archive.h"
#include "tests/support/ProgramHarness.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WindowCloser.h"
#include "tests/support/ZipFixture.h"
#include "zipio/ZipPassword.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kTimeoutMs = 180000;
const QString kTitle = QStringLiteral("Shutdown");
const QString kToken = QStringLiteral("saved before the signal");

const QByteArray kIndex = R"(<!DOCTYPE html>
<html><head><meta charset='utf-8'><title>Shutdown</title>
<script src='qrc:///qtwebchannel/qwebchannel.js'></script>
<script>
function report(line) { console.log('SHUTDOWN ' + line); }
var TOKEN = 'saved before the signal';
window.onload = function () {
    new QWebChannel(qt.webChannelTransport, function (channel) {
        var shell = channel.objects.shellInterface;
        var pending = {};
        var count = 0;
        shell.invokeJSCall.connect(function (name, data) {
            if (name === 'onApplicationClose')
                shell.exitApplication('shutdown-close', 5);
            var done = data && pending[data.uuid];
            if (done) {
                delete pending[data.uuid];
                done({ name: name, data: data });
            }
        });
        function call(method) {
            var args = Array.prototype.slice.call(arguments, 1);
            var uuid = 'shutdown-' + (++count);
            return new Promise(function (resolve) {
                pending[uuid] = resolve;
                shell[method].apply(shell, [uuid].concat(args));
            });
        }
        call('initialize').then(function () {
            return call('loadDBItem', 'shutdown.token');
        }).then(function (answer) {
            var kept = 'data' in answer.data ? answer.data.data : '(none)';
            report('FOUND db=' + kept + ' local=' + (localStorage.getItem('shutdown.token') || '(none)'));
            localStorage.setItem('shutdown.token', TOKEN);
            return call('saveDBItem', 'shutdown.token', TOKEN);
        }).then(function (answer) {
            report('SAVED ' + answer.name);
            var audio = new Audio();
            audio.preload = 'auto';
            audio.oncanplaythrough = function () {
                audio.oncanplaythrough = null;
                report('MEDIA LOADED');
                console.error(new Array(5000001).join('E'));
                report('READY');
            };
            audio.onerror = function () { report('MEDIA FAILED ' + (audio.error && audio.error.code)); };
            audio.src = 'media/tone.wav';
            audio.load();
        });
    });
};
</script></head><body>shutdown</body></html>
)";

QString config(const QString& manager, bool encrypted)
{
    return QStringLiteral("[visual]\nProductName=%1\nStageX=640\nStageY=480\n\n"
                          "[wrapper]\narchiveManager=%2\nencrypted=%3\n")
        .arg(kTitle, manager, encrypted ? "true" : "false");
}

int modeOf(const QString& path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// The folder every program of this user keeps its copies' folder in.
QString copiesRoot(const QString& temp)
{
    return temp + QStringLiteral("/Parloria-copies-") + QString::number(::geteuid());
}

QStringList programFolders(const QString& temp)
{
    return QDir(copiesRoot(temp)).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

// A signal set of a process as /proc shows it ("SigIgn": ignored, "SigCgt":
// handled), one bit per signal.
quint64 signalsIn(pid_t pid, const QByteArray& set)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(set + ':'))
            return line.mid(set.size() + 1).trimmed().toULongLong(nullptr, 16);
    }
    return 0;
}

quint64 signalBit(int number)
{
    return quint64(1) << (number - 1);
}

// Whether the process has ended: gone, or a zombie its parent has not yet
// waited for.
bool hasEnded(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

// Sends signal `number` to the process and waits until a thread of it has
// taken the signal (it is no longer pending); false when the process ended
// first.
bool deliver(pid_t pid, int number)
{
    if (::kill(pid, number) != 0)
        return false;
    QDeadlineTimer deadline(kTimeoutMs);
    while (!hasEnded(pid) && !deadline.hasExpired()) {
        if (!(signalsIn(pid, "ShdPnd") & signalBit(number)))
            return true;
        QThread::usleep(100);
    }
    return false;
}

// The sandbox's root: everything a run may write lies under it.
QString sandboxRoot(const ProgramHarness& harness)
{
    return QFileInfo(harness.tempPath()).absolutePath();
}

// The rows of one case in every archive kind: `value`, then the columns
// kind, manager and encrypted.
template <typename T>
void addArchiveKindRows(const char* name, T value)
{
    QTest::addRow("%s, plain zip", name) << value << "zip" << "zip" << false;
    QTest::addRow("%s, encrypted zip", name) << value << "encrypted zip" << "zip" << true;
    QTest::addRow("%s, KelPak", name) << value << "kelpak" << "kelpak" << false;
}

// Whether an orderly end left nothing of the program's behind: no file
// holding `media`, no folder of copies, no single-instance socket or lock.
bool leftNothing(const ProgramHarness& harness, const QByteArray& media, QString* why)
{
    const QStringList copies = filesHolding(sandboxRoot(harness), media);
    const QStringList folders = programFolders(harness.tempPath());
    const QStringList guardFiles = QDir(harness.runtimePath())
                                       .entryList({QStringLiteral("*.socket"), QStringLiteral("*.lock")},
                                                  QDir::Files | QDir::System | QDir::Hidden);
    *why = (copies + folders + guardFiles).join(QLatin1Char('\n'));
    return why->isEmpty();
}

} // namespace

class TestShutdown : public QObject
{
    Q_OBJECT

    QTemporaryDir work;
    QByteArray media;

    // The package packed as `kind` ("zip", "encrypted zip" or "kelpak").
    // Lays the test package, packed as `kind`, and its configuration into
    // the harness's bundle, with the page's console in the log.
    bool setUpBundle(ProgramHarness& harness, const QString& kind, const QString& manager, bool encrypted)
    {
        const QString archive = packed(kind);
        if (!harness.isValid() || archive.isEmpty() || !harness.setDataBin(archive)
            || !harness.setConfig(config(manager, encrypted).toUtf8()))
            return false;
        harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));
        return true;
    }

    QString packed(const QString& kind)
    {
        const QString path = work.filePath(kind + QStringLiteral(".bin"));
        if (QFile::exists(path))
            return path;
        if (kind == QLatin1String("kelpak")) {
            std::unique_ptr<kelpak::Archive> written(kelpak::Archive::makeAndSave(
                path, QDir(work.filePath(QStringLiteral("package/wrapper")))));
            return written ? path : QString();
        }
        const QByteArray password = kind == QLatin1String("encrypted zip") ? ZipPassword::generate() : QByteArray();
        ZipFixtureEntry index;
        index.name = QStringLiteral("wrapper/wrapper/index.html");
        index.content = kIndex;
        index.password = password;
        ZipFixtureEntry tone;
        tone.name = QStringLiteral("wrapper/wrapper/media/tone.wav");
        tone.content = media;
        tone.password = password;
        return writeZipFixture(path, {index, tone}) ? path : QString();
    }

    // Starts the program (through `launcher`, such as nohup, when given) and
    // waits until its page has loaded the media member; null (with the
    // reason in `why`) when it does not get there.
    QProcess* startUntilReady(ProgramHarness& harness, QString* why, const QString& launcher = QString())
    {
        const int before = harness.log().size();
        QProcess* program = launcher.isEmpty() ? harness.start()
                                               : harness.startProgram(launcher, {harness.programPath()});
        if (!program) {
            *why = QStringLiteral("the program did not start");
            return nullptr;
        }
        const bool ready = ProgramHarness::waitFor([&]() {
            return program->state() == QProcess::NotRunning
                   || harness.log().mid(before).contains(QStringLiteral("SHUTDOWN READY"))
                   || harness.log().mid(before).contains(QStringLiteral("SHUTDOWN MEDIA FAILED"));
        }, kTimeoutMs);
        if (!ready || !harness.log().mid(before).contains(QStringLiteral("SHUTDOWN READY"))) {
            *why = QStringLiteral("the page did not get ready: ") + harness.describe(program);
            return nullptr;
        }
        return program;
    }

    // Sends `number` to the program and waits for its end; false when it
    // did not end by that signal.
    static bool endsOnSignal(ProgramHarness& harness, QProcess* program, int number, QString* why)
    {
        ::kill(pid_t(program->processId()), number);
        return endedBy(harness, program, number, why);
    }

    // Waits for the program's end; false when it did not end by signal
    // `number` (what the orderly end before it left is for the caller to
    // check).
    static bool endedBy(ProgramHarness& harness, QProcess* program, int number, QString* why)
    {
        if (!program->waitForFinished(kTimeoutMs)) {
            *why = QStringLiteral("still running after signal %1: ").arg(number) + harness.describe(program);
            return false;
        }
        if (ProgramHarness::terminatingSignal(program) != number) {
            *why = QStringLiteral("signal %1 sent, the program ").arg(number) + harness.describe(program);
            return false;
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(work.isValid());
        media = wavSound(2000, 12345);
        const QString wrapper = work.filePath(QStringLiteral("package/wrapper/wrapper/"));
        QVERIFY(writeFile(wrapper + QStringLiteral("index.html"), kIndex));
        QVERIFY(writeFile(wrapper + QStringLiteral("media/tone.wav"), media));
    }

    void signalEndsTheProgramTheOrderlyWay_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("manager");
        QTest::addColumn<bool>("encrypted");
        const QList<QPair<const char*, int>> signalsToSend = {
            {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
        for (const auto& signal : signalsToSend) {
            addArchiveKindRows(signal.first, signal.second);
        }
    }

    void signalEndsTheProgramTheOrderlyWay()
    {
        QFETCH(int, number);
        QFETCH(QString, kind);
        QFETCH(QString, manager);
        QFETCH(bool, encrypted);
        ProgramHarness harness;
        QVERIFY2(setUpBundle(harness, kind, manager, encrypted), qPrintable(harness.errorString()));

        QString why;
        QProcess* program = startUntilReady(harness, &why);
        QVERIFY2(program, qPrintable(why));
        QVERIFY2(harness.log().contains(QStringLiteral("SHUTDOWN FOUND db=(none) local=(none)")),
                 qPrintable(harness.log().right(4000)));
        QVERIFY2(harness.log().contains(QStringLiteral("SHUTDOWN SAVED saveDBItemDone")),
                 qPrintable(harness.log().right(4000)));

        // The member was served from a copy, decrypted for the encrypted zip,
        // in the program's own folder, which nobody else may enter.
        const QStringList copies = filesHolding(sandboxRoot(harness), media);
        QCOMPARE(copies.size(), 1);
        const QString folder = QFileInfo(copies.first()).absolutePath();
        QCOMPARE(QFileInfo(folder).absolutePath(), copiesRoot(harness.tempPath()));
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(modeOf(copiesRoot(harness.tempPath())), 0700);

        // The page's 5 MB console message made one short line.
        const QRegularExpression cut(
            QStringLiteral("^\\[\\w+\\] js: E{4096}\\.\\.\\. \\(5,000,000 bytes in all\\)\r$"),
            QRegularExpression::MultilineOption);
        QVERIFY2(harness.waitForLog(cut, kTimeoutMs), qPrintable(harness.log().right(2000).left(500)));
        QVERIFY(QFileInfo(harness.logPath()).size() < 100000);

        QVERIFY2(endsOnSignal(harness, program, number, &why), qPrintable(why));
        // The copies gone, the single-instance server closed.
        QVERIFY2(leftNothing(harness, media, &why), qPrintable(why));

        // The next start finds what the page saved before the signal.
        program = startUntilReady(harness, &why);
        QVERIFY2(program, qPrintable(why));
        QVERIFY2(harness.log().contains(QStringLiteral("SHUTDOWN FOUND db=%1 local=%1").arg(kToken)),
                 qPrintable(harness.log().right(4000)));
        QVERIFY2(endsOnSignal(harness, program, SIGTERM, &why), qPrintable(why));
        QVERIFY(filesHolding(sandboxRoot(harness), media).isEmpty());
    }

    // Signals that follow the first one, sent again and again while the
    // orderly end runs (a user pressing Ctrl-C on a slow quit, a session
    // manager's second SIGTERM), change nothing: the orderly end completes
    // and the process ends by the first signal.
    void firstSignalDecides_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::newRow("SIGTERM, then SIGINT") << int(SIGTERM) << int(SIGINT);
        QTest::newRow("SIGINT, then SIGHUP") << int(SIGINT) << int(SIGHUP);
        QTest::newRow("SIGHUP, then SIGTERM") << int(SIGHUP) << int(SIGTERM);
        QTest::newRow("SIGTERM, then SIGTERM") << int(SIGTERM) << int(SIGTERM);
    }

    void firstSignalDecides()
    {
        QFETCH(int, first);
        QFETCH(int, second);
        ProgramHarness harness;
        QVERIFY2(setUpBundle(harness, QStringLiteral("zip"), QStringLiteral("zip"), false),
                 qPrintable(harness.errorString()));
        QString why;
        QProcess* program = startUntilReady(harness, &why);
        QVERIFY2(program, qPrintable(why));
        QCOMPARE(filesHolding(sandboxRoot(harness), media).size(), 1);

        // Sent together, two pending signals would arrive lowest number
        // first: the second goes once the first has been taken, and again
        // and again until the process has ended.
        const pid_t pid = pid_t(program->processId());
        QVERIFY2(deliver(pid, first), qPrintable(harness.describe(program)));
        int sent = 0;
        QDeadlineTimer deadline(kTimeoutMs);
        while (!hasEnded(pid) && !deadline.hasExpired() && ::kill(pid, second) == 0) {
            ++sent;
            QThread::msleep(2);
        }
        QVERIFY2(sent > 0, "the program ended before a second signal could be sent");

        QVERIFY2(endedBy(harness, program, first, &why), qPrintable(why));
        QCOMPARE(harness.log().count(QStringLiteral("] default: Signal ")), 1);
        QVERIFY2(leftNothing(harness, media, &why), qPrintable(why));
    }

    void otherEndsTakeTheCopiesToo_data()
    {
        QTest::addColumn<bool>("windowClosed"); // else the render process dies
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("manager");
        QTest::addColumn<bool>("encrypted");
        for (bool windowClosed : {true, false}) {
            const char* end = windowClosed ? "window closed" : "render process killed";
            addArchiveKindRows(end, windowClosed);
        }
    }

    void otherEndsTakeTheCopiesToo()
    {
        QFETCH(bool, windowClosed);
        QFETCH(QString, kind);
        QFETCH(QString, manager);
        QFETCH(bool, encrypted);
        ProgramHarness harness;
        QVERIFY2(setUpBundle(harness, kind, manager, encrypted), qPrintable(harness.errorString()));

        QString why;
        QProcess* program = startUntilReady(harness, &why);
        QVERIFY2(program, qPrintable(why));
        QCOMPARE(filesHolding(sandboxRoot(harness), media).size(), 1);
        QCOMPARE(programFolders(harness.tempPath()).size(), 1);

        if (windowClosed) {
            // The page is asked and ends the program with exitApplication.
            QVERIFY2(ProgramHarness::waitFor([&]() {
                         return program->state() == QProcess::NotRunning || requestWindowClose(kTitle, &why);
                     }, kTimeoutMs),
                     qPrintable(why));
        } else {
            const QList<pid_t> renderers = ProgramHarness::renderProcesses(program);
            QVERIFY(!renderers.isEmpty());
            for (pid_t renderer : renderers)
                ::kill(renderer, SIGKILL);
        }
        QVERIFY2(program->waitForFinished(kTimeoutMs), qPrintable(harness.describe(program)));
        QCOMPARE(program->exitStatus(), QProcess::NormalExit);
        if (windowClosed)
            QCOMPARE(program->exitCode(), 5);
        else
            QVERIFY(program->exitCode() != 0);
        QVERIFY2(filesHolding(sandboxRoot(harness), media).isEmpty(),
                 qPrintable(filesHolding(sandboxRoot(harness), media).join('\n')));
        QVERIFY(programFolders(harness.tempPath()).isEmpty());
    }

    // Started with nohup, the program outlives the terminal it came from:
    // SIGHUP changes nothing, SIGTERM still ends it.
    void signalIgnoredAtStartStaysIgnored()
    {
        const QString nohup = QStandardPaths::findExecutable(QStringLiteral("nohup"));
        if (nohup.isEmpty())
            QSKIP("no nohup on this machine");
        ProgramHarness harness;
        QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
        QVERIFY(harness.setDataBin(packed(QStringLiteral("zip"))));
        QVERIFY(harness.setConfig(config(QStringLiteral("zip"), false).toUtf8()));
        harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));

        QString why;
        QProcess* program = startUntilReady(harness, &why, nohup);
        QVERIFY2(program, qPrintable(why));
        const pid_t pid = pid_t(program->processId());
        QVERIFY(signalsIn(pid, "SigIgn") & signalBit(SIGHUP));
        QVERIFY(signalsIn(pid, "SigCgt") & signalBit(SIGTERM));
        // Taken, SIGHUP would be the first signal and the one the program
        // ends by.
        ::kill(pid, SIGHUP);
        QVERIFY2(endsOnSignal(harness, program, SIGTERM, &why), qPrintable(why));
        QVERIFY(!harness.log().contains(QStringLiteral("Signal %1 received").arg(SIGHUP)));
        QVERIFY(filesHolding(sandboxRoot(harness), media).isEmpty());
    }

    void startRemovesOnlyTheCopiesOfProgramsThatNoLongerRun()
    {
        const QString archive = packed(QStringLiteral("encrypted zip"));
        QVERIFY(!archive.isEmpty());
        // Two sandboxes that share one temporary folder: each has a
        // single-instance guard of its own, so both programs run at once.
        ProgramHarness first;
        ProgramHarness second;
        for (ProgramHarness* harness : {&first, &second}) {
            QVERIFY2(harness->isValid(), qPrintable(harness->errorString()));
            QVERIFY(harness->setDataBin(archive));
            QVERIFY(harness->setConfig(config(QStringLiteral("zip"), true).toUtf8()));
            harness->setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));
        }
        const QString temp = first.tempPath();
        second.setEnv(QStringLiteral("TMPDIR"), temp);

        QString why;
        QProcess* killed = startUntilReady(first, &why);
        QVERIFY2(killed, qPrintable(why));
        const QStringList killedCopies = filesHolding(temp, media);
        QCOMPARE(killedCopies.size(), 1);
        QProcess* living = startUntilReady(second, &why);
        QVERIFY2(living, qPrintable(why));
        QStringList livingCopies = filesHolding(temp, media);
        livingCopies.removeAll(killedCopies.first());
        QCOMPARE(livingCopies.size(), 1);

        first.kill(killed);
        QVERIFY(QFile::exists(killedCopies.first()));  // nothing removes it at once
        QCOMPARE(programFolders(temp).size(), 2);

        QProcess* next = startUntilReady(first, &why);
        QVERIFY2(next, qPrintable(why));
        QVERIFY(!QFile::exists(killedCopies.first()));
        QVERIFY(!QFileInfo::exists(QFileInfo(killedCopies.first()).absolutePath()));
        QCOMPARE(readFile(livingCopies.first()), media);
        QVERIFY2(first.log().contains(QStringLiteral("Temporary copies removed, of programs that no longer run: 1")),
                 qPrintable(first.log().right(3000)));

        QVERIFY2(endsOnSignal(second, living, SIGTERM, &why), qPrintable(why));
        QVERIFY2(endsOnSignal(first, next, SIGTERM, &why), qPrintable(why));
        QVERIFY(filesHolding(temp, media).isEmpty());
        QVERIFY(programFolders(temp).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestShutdown)
#include "tst_shutdown.moc"
