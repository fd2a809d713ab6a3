// How the real program ends while it records or while its GUI thread is
// stuck. A quit 2.5 s into a recording (the page's exitApplication, SIGTERM,
// the window's close) finishes the recording as a stop would: its file keeps
// its index ("moov" box) and plays. A SIGTERM while the GUI thread cannot
// run at all (stopped by the test, as a thread stuck in a system call would
// be) still ends the program by SIGTERM within seconds, and its temporary
// copies are gone; the next start goes as ever. A FIFO as the recording's
// file is refused at once and blocks nothing. While a neighbour toggles a
// link (or a FIFO) at the recordings' names in a folder others may write
// in, recording after recording never writes through the link and never
// blocks, and a recording there is the user's alone.
//
// The page loads an audio member, which the program serves from a temporary
// copy, starts the "AudioRecorder" plugin and records into RECORD_PATH,
// reporting each step on its console ("RECORDINGEND ..." lines). With TAKES
// above 0 it records that many short takes one after the other instead, the
// n-th into RECORD_PATH with "#" replaced by n, then one more into
// AFTER_PATH, and reports "TAKES DONE".

#include "tests/support/NeighbourUser.h"
#include "tests/support/Plants.h"
#include "tests/support/ProgramHarness.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WindowCloser.h"
#include "tests/support/ZipFixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <ctime>
#include <grp.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const int kTimeoutMs = 180000;
// "Within a few seconds": the program gives its orderly end 5 s.
const int kEndMs = 30000;
const QString kTitle = QStringLiteral("Recording end");
// The short takes of one run end in some 10 s; one that blocks the program
// is caught at this bound.
const int kTakesMs = 90000;

const QByteArray kPage = R"(<!DOCTYPE html>
<html><head><meta charset='utf-8'><title>Recording end</title>
<script src='qrc:///qtwebchannel/qwebchannel.js'></script>
<script>
var RECORD_PATH = '@RECORD_PATH@';
var EXIT_AFTER_MS = @EXIT_AFTER_MS@;
var TAKES = @TAKES@;
var AFTER_PATH = '@AFTER_PATH@';
var TAKE_MS = 300;
var take = 0;
function report(line) { console.log('RECORDINGEND ' + line); }
window.onload = function () {
    new QWebChannel(qt.webChannelTransport, function (channel) {
        var shell = channel.objects.shellInterface;
        function nextTake() {
            take += 1;
            if (take <= TAKES)
                shell.recordAudio('take' + take, RECORD_PATH.replace('#', take));
            else if (take === TAKES + 1)
                shell.recordAudio('after', AFTER_PATH);
            else
                report('TAKES DONE');
        }
        shell.invokeJSCall.connect(function (name, data) {
            if (name === 'onApplicationClose') {
                report('CLOSING');
                shell.exitApplication('close', 0);
            } else if (name === 'initializePluginDone') {
                if (TAKES > 0)
                    nextTake();
                else
                    shell.recordAudio('take', RECORD_PATH);
            } else if (name === 'recordAudioStarted') {
                report('RECORDING');
                if (EXIT_AFTER_MS > 0)
                    setTimeout(function () { shell.exitApplication('exit', 0); }, EXIT_AFTER_MS);
                if (TAKES > 0)
                    setTimeout(function () { shell.setAudioRecordStatus('stop', {state: 0}); }, TAKE_MS);
            } else if (name === 'recordAudioDone' || name === 'recordAudioError'
                       || name === 'initializePluginFail') {
                report(name + ' ' + JSON.stringify(data));
                if (TAKES > 0 && name !== 'initializePluginFail')
                    nextTake();
            }
        });
        var audio = new Audio();
        audio.preload = 'auto';
        audio.oncanplaythrough = function () {
            audio.oncanplaythrough = null;
            report('READY');
            if (RECORD_PATH !== '')
                shell.initializePlugin('plugin', 'AudioRecorder', {});
        };
        audio.onerror = function () { report('MEDIA FAILED'); };
        audio.src = 'media/tone.wav';
        audio.load();
    });
};
</script></head><body>recording end</body></html>
)";

// The top-level boxes of an MP4-family file, by type; empty when the file
// cannot be walked to its end.
QStringList topLevelBoxes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    QStringList types;
    qint64 at = 0;
    while (at + 8 <= bytes.size()) {
        const auto byteAt = [&](qint64 i) { return quint64(quint8(bytes.at(int(i)))); };
        quint64 size = (byteAt(at) << 24) | (byteAt(at + 1) << 16) | (byteAt(at + 2) << 8) | byteAt(at + 3);
        const QString type = QString::fromLatin1(bytes.mid(int(at) + 4, 4));
        if (size == 1 && at + 16 <= bytes.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i)
                size = (size << 8) | byteAt(at + 8 + i);
        } else if (size == 0) {
            size = quint64(bytes.size() - at);
        }
        if (size < 8 || at + qint64(size) > bytes.size())
            return {};
        types << type;
        at += qint64(size);
    }
    return at == bytes.size() ? types : QStringList();
}

// Stops the thread `tid` of a process of ours the way a debugger does, until
// the returned helper process is killed or the thread's process ends. The
// helper traces the thread (only that one: the others go on) and keeps it
// stopped; -1 when the system does not allow it.
pid_t stopThread(pid_t tid)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t helper = ::fork();
    if (helper == 0) {
        ::close(ready[0]);
        int status = 0;
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0
            || ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0
            || ::waitpid(tid, &status, __WALL) != tid)
            ::_exit(1);
        const ssize_t written = ::write(ready[1], "s", 1);
        (void)written;
        // The thread is never let go on; its end is taken so that the
        // program's parent sees it.
        for (;;) {
            if (::waitpid(tid, &status, __WALL) < 0 || WIFEXITED(status) || WIFSIGNALED(status))
                ::_exit(0);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    const bool stopped = helper > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!stopped && helper > 0)
        ::waitpid(helper, nullptr, 0);
    return stopped ? helper : -1;
}

// A neighbour that plants a link to `victim` (or a FIFO) at each of
// `paths` and removes it again, over and over: a child process with the
// neighbour's ids, running from the constructor's return (it has planted
// once by then) until stop(), or `limitSeconds` at most.
class NeighbourToggler
{
public:
    NeighbourToggler(const NeighbourUser& neighbour, const QStringList& paths, const QString& victim, bool fifo,
                     int limitSeconds)
    {
        std::vector<QByteArray> names;
        for (const QString& path : paths)
            names.push_back(QFile::encodeName(path));
        const QByteArray target = QFile::encodeName(victim);
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(neighbour.gid()) != 0 || ::setuid(neighbour.uid()) != 0)
                ::_exit(1);
            struct timespec now;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const time_t end = now.tv_sec + limitSeconds;
            bool told = false;
            while (now.tv_sec < end) {
                for (const QByteArray& name : names) {
                    const int made = fifo ? ::mkfifo(name.constData(), 0666) : ::symlink(target.constData(), name.constData());
                    if (made == 0 && !told)
                        told = ::write(ready[1], "t", 1) == 1;
                }
                for (const QByteArray& name : names)
                    ::unlink(name.constData());
                ::clock_gettime(CLOCK_MONOTONIC, &now);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        if (pid > 0 && ::read(ready[0], &byte, 1) != 1)
            stop();
        ::close(ready[0]);
    }
    ~NeighbourToggler() { stop(); }
    NeighbourToggler(const NeighbourToggler&) = delete;
    NeighbourToggler& operator=(const NeighbourToggler&) = delete;

    bool isRunning() const { return pid > 0; }

    void stop()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

private:
    pid_t pid = -1;
};

// The folder every program of this user keeps its copies' folder in.
QStringList programFolders(const QString& temp)
{
    return QDir(temp + QStringLiteral("/Parloria-copies-") + QString::number(::geteuid()))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

} // namespace

class TestRecordingEnd : public QObject
{
    Q_OBJECT

    QByteArray media;

    // Lays the page (recording into `recordPath` when not empty, ending the
    // program `exitAfterMs` into the recording when not 0, or recording
    // `takes` short takes and then one into `afterPath`) into the sandbox.
    bool prepare(ProgramHarness& harness, const QString& recordPath, int exitAfterMs, int takes = 0,
                 const QString& afterPath = QString())
    {
        QByteArray page = kPage;
        page.replace("@RECORD_PATH@", recordPath.toUtf8());
        page.replace("@EXIT_AFTER_MS@", QByteArray::number(exitAfterMs));
        page.replace("@TAKES@", QByteArray::number(takes));
        page.replace("@AFTER_PATH@", afterPath.toUtf8());
        ZipFixtureEntry index;
        index.name = QStringLiteral("wrapper/wrapper/index.html");
        index.content = page;
        ZipFixtureEntry tone;
        tone.name = QStringLiteral("wrapper/wrapper/media/tone.wav");
        tone.content = media;
        const QString archive = harness.tempPath() + QStringLiteral("/package.zip");
        const QByteArray config = QStringLiteral("[visual]\nProductName=%1\nStageX=640\nStageY=480\n\n"
                                                 "[wrapper]\narchiveManager=zip\nencrypted=false\n")
                                      .arg(kTitle).toUtf8();
        if (!harness.isValid() || !writeZipFixture(archive, {index, tone}) || !harness.setDataBin(archive)
            || !harness.setConfig(config))
            return false;
        harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));
        return true;
    }

    // Starts the program and waits for the page's `line`; null (with the
    // reason in `why`) when it does not get there.
    QProcess* startUntil(ProgramHarness& harness, const QString& line, QString* why)
    {
        QProcess* program = harness.start();
        if (!program) {
            *why = QStringLiteral("the program did not start");
            return nullptr;
        }
        const QString reported = QStringLiteral("RECORDINGEND ") + line;
        // The recording's outcomes, started or refused: either ends the wait.
        const bool there = ProgramHarness::waitFor([&]() {
            return program->state() == QProcess::NotRunning || harness.log().contains(reported)
                   || harness.log().contains(QStringLiteral("RECORDINGEND recordAudioError"))
                   || harness.log().contains(QStringLiteral("RECORDINGEND RECORDING"));
        }, kTimeoutMs);
        if (!there || !harness.log().contains(reported)) {
            *why = QStringLiteral("the page did not report %1: ").arg(line) + harness.describe(program)
                   + QStringLiteral("\n--- log ---\n") + ProgramHarness::tail(harness.log());
            return nullptr;
        }
        return program;
    }

private slots:
    void initTestCase()
    {
        media = wavSound(2000, 4242);
    }

    // 2.5 s into a recording the program is ended: the recording is finished
    // as a stop finishes it, and its file has its index.
    void quitKeepsTheRecording_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("exitApplication") << "exitApplication";
        QTest::newRow("SIGTERM") << "SIGTERM";
        QTest::newRow("window closed") << "window";
    }
    void quitKeepsTheRecording()
    {
        QFETCH(QString, end);
        ProgramHarness harness;
        const QString recording = harness.tempPath() + QStringLiteral("/recordings/take.m4a");
        QVERIFY(QDir().mkpath(QFileInfo(recording).absolutePath()));
        QVERIFY2(prepare(harness, recording, end == QLatin1String("exitApplication") ? 2500 : 0),
                 qPrintable(harness.errorString()));

        QString why;
        QProcess* program = startUntil(harness, QStringLiteral("RECORDING"), &why);
        QVERIFY2(program, qPrintable(why));
        if (end == QLatin1String("SIGTERM")) {
            QTest::qWait(2500);
            ::kill(pid_t(program->processId()), SIGTERM);
        } else if (end == QLatin1String("window")) {
            QTest::qWait(2500);
            QVERIFY2(requestWindowClose(kTitle, &why), qPrintable(why));
        }
        QVERIFY2(program->waitForFinished(kTimeoutMs), qPrintable(harness.describe(program)));
        if (end == QLatin1String("SIGTERM"))
            QCOMPARE(ProgramHarness::terminatingSignal(program), int(SIGTERM));
        else
            QCOMPARE(program->exitStatus(), QProcess::NormalExit);

        const QStringList boxes = topLevelBoxes(recording);
        QVERIFY2(boxes.contains(QStringLiteral("moov")) && boxes.contains(QStringLiteral("mdat")),
                 qPrintable(QStringLiteral("boxes: ") + boxes.join(' ') + QStringLiteral(", size ")
                            + QString::number(QFileInfo(recording).size())));
        QVERIFY2(harness.log().contains(QStringLiteral("is stopped and its file finished")),
                 qPrintable(ProgramHarness::tail(harness.log())));
        QVERIFY2(!harness.log().contains(QStringLiteral("did not finish its file")),
                 qPrintable(ProgramHarness::tail(harness.log())));
        QVERIFY(programFolders(harness.tempPath()).isEmpty());
    }

    // A FIFO as the recording's file (behind a link too) answers the error
    // at once; the program goes on answering and ends the orderly way.
    void fifoAsTheRecordingsFileAnswersAtOnce_data()
    {
        QTest::addColumn<bool>("behindALink");
        QTest::newRow("fifo") << false;
        QTest::newRow("fifo behind a link") << true;
    }
    void fifoAsTheRecordingsFileAnswersAtOnce()
    {
        QFETCH(bool, behindALink);
        ProgramHarness harness;
        const QString folder = harness.tempPath() + QStringLiteral("/recordings");
        QVERIFY(QDir().mkpath(folder));
        const QString fifo = folder + QStringLiteral("/take.m4a");
        QVERIFY(plants::makeNode(QStringLiteral("fifo"), fifo));
        // Let through, the FIFO is recorded into (the page reports it)
        // rather than block the program.
        plants::FifoReader reader(fifo);
        QVERIFY(reader.isOpen());
        QString path = fifo;
        if (behindALink) {
            path = folder + QStringLiteral("/link.m4a");
            QVERIFY(QFile::link(QStringLiteral("take.m4a"), path));
        }
        QVERIFY2(prepare(harness, path, 0), qPrintable(harness.errorString()));
        QString why;
        QProcess* program = startUntil(harness, QStringLiteral("recordAudioError"), &why);
        QVERIFY2(program, qPrintable(why));
        QVERIFY(QFileInfo(fifo).exists());
        ::kill(pid_t(program->processId()), SIGTERM);
        QVERIFY2(program->waitForFinished(kTimeoutMs), qPrintable(harness.describe(program)));
        QCOMPARE(ProgramHarness::terminatingSignal(program), int(SIGTERM));
        QVERIFY(!harness.describe(program).contains(QStringLiteral("The orderly end did not finish in time")));
        QVERIFY(programFolders(harness.tempPath()).isEmpty());
        QVERIFY(plants::isNode(QStringLiteral("fifo"), fifo));
        // The log names the refusal once, in the door's words.
        const QString log = harness.log();
        const QRegularExpression refused(QStringLiteral("\\[warning\\] default: Write refused: %1/\\S+ is a FIFO\\.")
                                             .arg(QRegularExpression::escape(folder)));
        QCOMPARE(log.count(refused), 1);
        QVERIFY2(!log.contains(QStringLiteral("Cannot record into")), qPrintable(log));
    }

    // A neighbour toggles a link to the user's file (or a FIFO) at the
    // recordings' names in a folder others may write in, from before the
    // first recording to after the last: take after take is recorded and
    // answered, none blocks, the user's file is never written, and no
    // staging file is left there. A recording there is the user's alone.
    void neighbourTogglingAtTheNameGetsNothing_data()
    {
        QTest::addColumn<QString>("plant");
        QTest::addColumn<int>("folderMode");
        QTest::newRow("link, sticky shared folder") << "link" << 01777;
        QTest::newRow("link, shared folder") << "link" << 0777;
        QTest::newRow("fifo, shared folder") << "fifo" << 0777;
    }
    void neighbourTogglingAtTheNameGetsNothing()
    {
        QFETCH(QString, plant);
        QFETCH(int, folderMode);
        const int takes = 20;
        NeighbourUser neighbour;
        if (!neighbour.isValid())
            QSKIP(qPrintable(neighbour.skipReason()));
        // Where the neighbour can reach: not inside the harness's own folders.
        QTemporaryDir base(QDir::tempPath() + QStringLiteral("/recording-neighbour-XXXXXX"));
        QVERIFY(base.isValid());
        QVERIFY(::chmod(QFile::encodeName(base.path()).constData(), 0755) == 0);
        const QString shared = base.filePath(QStringLiteral("shared"));
        QVERIFY(QDir().mkpath(shared));
        QVERIFY(::chmod(QFile::encodeName(shared).constData(), mode_t(folderMode)) == 0);
        QVERIFY(QDir().mkpath(base.filePath(QStringLiteral("mine"))));
        const QString victim = base.filePath(QStringLiteral("mine/precious.txt"));
        QFile precious(victim);
        QVERIFY(precious.open(QIODevice::WriteOnly));
        precious.write("the user's own words");
        precious.close();
        const QByteArray before = plants::describe(victim);
        QStringList names;
        for (int take = 1; take <= takes; ++take)
            names << shared + QStringLiteral("/take-%1.m4a").arg(take);
        const QString after = shared + QStringLiteral("/after.m4a");

        ProgramHarness harness;
        QVERIFY2(prepare(harness, shared + QStringLiteral("/take-#.m4a"), 0, takes, after),
                 qPrintable(harness.errorString()));
        NeighbourToggler toggler(neighbour, names, victim, plant == QLatin1String("fifo"), 120);
        QVERIFY(toggler.isRunning());
        QString why;
        QProcess* program = startUntil(harness, QStringLiteral("READY"), &why);
        QVERIFY2(program, qPrintable(why));
        const bool done = ProgramHarness::waitFor(
            [&]() {
                return program->state() == QProcess::NotRunning
                       || harness.log().contains(QStringLiteral("RECORDINGEND TAKES DONE"));
            },
            kTakesMs);
        toggler.stop();
        QVERIFY2(done && program->state() == QProcess::Running,
                 qPrintable(harness.describe(program) + QStringLiteral("\n--- log ---\n")
                            + ProgramHarness::tail(harness.log())));
        QCOMPARE(plants::describe(victim), before);
        const QString log = harness.log();
        QCOMPARE(log.count(QRegularExpression(QStringLiteral("RECORDINGEND recordAudio(Done|Error) .*\"take\\d+\""))),
                 takes);
        qInfo("%d of %d takes done", log.count(QRegularExpression(QStringLiteral("recordAudioDone .*\"take\\d+\""))),
              takes);
        for (const QString& entry : QDir(shared).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                           | QDir::NoDotAndDotDot))
            QVERIFY2(!entry.startsWith(QLatin1Char('.')), qPrintable(entry));

        QVERIFY2(log.contains(QRegularExpression(QStringLiteral("recordAudioDone .*\"after\""))),
                 qPrintable(ProgramHarness::tail(log)));
        struct stat info;
        QVERIFY(::lstat(QFile::encodeName(after).constData(), &info) == 0);
        QVERIFY(S_ISREG(info.st_mode) && info.st_size > 0 && info.st_uid == ::geteuid());
        QCOMPARE(int(info.st_mode & 07777), 0600);

        ::kill(pid_t(program->processId()), SIGTERM);
        QVERIFY2(program->waitForFinished(kTimeoutMs), qPrintable(harness.describe(program)));
        QVERIFY(programFolders(harness.tempPath()).isEmpty());
    }

    // The GUI thread cannot take the signal: the watchdog ends the program
    // by it all the same, with the copies removed.
    void signalEndsTheProgramWhenTheGuiThreadIsStuck()
    {
        ProgramHarness harness;
        QVERIFY2(prepare(harness, QString(), 0), qPrintable(harness.errorString()));
        QString why;
        QProcess* program = startUntil(harness, QStringLiteral("READY"), &why);
        QVERIFY2(program, qPrintable(why));
        QCOMPARE(filesHolding(QFileInfo(harness.tempPath()).absolutePath(), media).size(), 1);
        QCOMPARE(programFolders(harness.tempPath()).size(), 1);

        // The main thread is the GUI thread.
        const pid_t pid = pid_t(program->processId());
        const pid_t helper = stopThread(pid);
        if (helper < 0)
            QSKIP("this system does not let the test stop a thread of the program");
        QElapsedTimer timer;
        timer.start();
        ::kill(pid, SIGTERM);
        const bool ended = program->waitForFinished(kEndMs);
        const qint64 elapsed = timer.elapsed();
        ::kill(helper, SIGKILL);
        ::waitpid(helper, nullptr, 0);
        QVERIFY2(ended, qPrintable(harness.describe(program)));
        QCOMPARE(ProgramHarness::terminatingSignal(program), int(SIGTERM));
        QVERIFY2(elapsed < kEndMs, qPrintable(QString::number(elapsed)));
        QVERIFY(programFolders(harness.tempPath()).isEmpty());
        QVERIFY(filesHolding(QFileInfo(harness.tempPath()).absolutePath(), media).isEmpty());
        QVERIFY2(harness.describe(program).contains(QStringLiteral("The orderly end did not finish in time")),
                 qPrintable(harness.describe(program)));

        // The lock and socket it left are a dead program's: the next start
        // takes them over and ends the orderly way.
        program = startUntil(harness, QStringLiteral("READY"), &why);
        QVERIFY2(program, qPrintable(why));
        ::kill(pid_t(program->processId()), SIGTERM);
        QVERIFY2(program->waitForFinished(kTimeoutMs), qPrintable(harness.describe(program)));
        QCOMPARE(ProgramHarness::terminatingSignal(program), int(SIGTERM));
        QVERIFY(!harness.describe(program).contains(QStringLiteral("The orderly end did not finish in time")));
        QVERIFY(programFolders(harness.tempPath()).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestRecordingEnd)
#include "tst_recordingend.moc"
