/*
 * Runs the program from a copy of its bundle inside a temporary folder, with its own home, XDG and
 * temporary folders and a short runtime folder under /tmp. It keeps every process it starts until
 * killAll() deletes it. Each process leads a process group of its own: startProgram() records the
 * group id in a property, and killGroup() reads it back, so helpers that outlive the leader end
 * with it. Standard error is kept piece by piece in errorOutput, and waits poll the log file with
 * the event loop running. When a test fails, report() gathers details from /proc and gdb before
 * the groups are killed.
 */
#include "ProgramHarness.h"

#include <algorithm>

#include "TestFiles.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// A process that leads a process group of its own, so that killing the group
// also ends the web engine's helper processes.
class GroupProcess : public QProcess
{
public:
    using QProcess::QProcess;

protected:
    // Runs in the child between fork and exec. setpgid(0, 0) makes the child the leader of a new
    // group whose id equals its pid, which is why startProgram() can record processId() as the
    // group id.
    void setupChildProcess() override
    {
        ::setpgid(0, 0);
        // As from a terminal, whatever ran the tests (a shell's background
        // job ignores SIGINT): the program decides what these do.
        for (int number : { SIGINT, SIGHUP, SIGTERM })
            ::signal(number, SIG_DFL);
    }
};

// The name of the property where startProgram() stores the group id. A process that never started
// has no such property, so toLongLong() gives 0.
const char* const groupProperty = "harnessProcessGroup";

void killGroup(QProcess* process)
{
    // The group may outlive its leader (web engine helpers), so it is
    // killed by the id recorded at start.
    const qint64 group = process->property(groupProperty).toLongLong();
    // A negative pid makes kill() signal the whole group; a group id of 0 is skipped, because
    // kill(0) would signal the test's own group.
    if (group > 0)
        ::kill(-pid_t(group), SIGKILL);
    // The wait makes the QProcess state final, so later reads of its exit status and code are
    // settled.
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(10000);
    }
}

// Reads the parent pid from /proc. It gives 0 when the process has gone or the file cannot be
// opened.
pid_t parentOf(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // "pid (name) state ppid ...": the name may hold blanks, not ')'.
    const QByteArray text = stat.readAll();
    // Starts two characters after the last ')', at the state letter, and takes the second field.
    // For "12 (a b) S 45 …" the text is "S 45 …", and value(1) is "45".
    return pid_t(text.mid(text.lastIndexOf(')') + 2).split(' ').value(1).toInt());
}

// "pid (name) state ..." of /proc/<pid>/stat: the state letter and the name.
QString stateOf(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return QStringLiteral("gone");
    const QByteArray text = stat.readAll();
    const int open = text.indexOf('(');
    const int close = text.lastIndexOf(')');
    // Keeps the parentheses around the name, so "7 (web helper) R …" gives "R (web helper)".
    return QString::fromLocal8Bit(text.mid(close + 2, 1) + ' ' + text.mid(open, close - open + 1));
}

QString signalName(int number)
{
    // sigabbrev_np() is a GNU extension that gives the name without "SIG", or null for an unknown
    // number. For 9 the result is "SIGKILL".
    const char* abbreviation = ::sigabbrev_np(number);
    return abbreviation ? QStringLiteral("SIG") + QString::fromLatin1(abbreviation) : QStringLiteral("?");
}

// The stacks of every thread of `pid`, as gdb prints them when it attaches
// for a moment (the process goes on afterwards).
QString threadStacks(qint64 pid)
{
    const QString gdb = QStandardPaths::findExecutable(QStringLiteral("gdb"));
    if (gdb.isEmpty())
        return QStringLiteral("(no gdb on this machine)");
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // -batch makes gdb exit after the command, and -nx skips its init files. The merged channels
    // put gdb's own errors into the text.
    process.start(gdb, { QStringLiteral("-p"), QString::number(pid), QStringLiteral("-batch"), QStringLiteral("-nx"),
                         QStringLiteral("-ex"), QStringLiteral("thread apply all bt") });
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished(10000);
        return QStringLiteral("(gdb did not finish within two minutes)");
    }
    QStringList lines;
    // Drops the "[New LWP …]" lines that gdb prints for each thread as it attaches, leaving only
    // the stacks.
    for (const QString& line : QString::fromLocal8Bit(process.readAll()).split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("[New LWP")))
            lines.append(line);
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

ProgramHarness::ProgramHarness(const QString& bundle)
    : root(new QTemporaryDir())
{
    if (!root->isValid()) {
        error = QStringLiteral("no temporary folder: %1").arg(root->errorString());
        return;
    }

    // Unix socket names are limited to about 100 bytes: keep this one short.
    QByteArray runtimeTemplate = "/tmp/ksrt-XXXXXX";
    if (!::mkdtemp(runtimeTemplate.data())) {
        error = QStringLiteral("no runtime folder");
        return;
    }
    runtimeDir = QString::fromLocal8Bit(runtimeTemplate);
    ::chmod(runtimeTemplate.constData(), 0700);

    const QDir base(root->path());
    // mkpath() also makes the parents, so each XDG variable set below names a folder that exists.
    for (const char* folder : { "home", "home/.local/share", "home/.config", "home/.cache", "tmp" })
        base.mkpath(QString::fromLatin1(folder));

    // On failure copyBundle() has already set `error`. The environment then stays empty and
    // isValid() is false.
    if (!copyBundle(bundle.isEmpty() ? QStringLiteral(KELSHELL_TEST_BUNDLE) : bundle, bundlePath()))
        return;

    // Starts from the test's own environment, so DISPLAY and the like pass through, then overrides
    // every folder variable with one of the sandbox's.
    env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), homePath());
    env.insert(QStringLiteral("XDG_DATA_HOME"), homePath() + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), homePath() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), homePath() + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    env.insert(QStringLiteral("TMPDIR"), tempPath());
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    // The program needs a real display (Xvfb), never the offscreen platform.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
}

ProgramHarness::~ProgramHarness()
{
    // Reports come before killAll(): the group listing and gdb stacks need processes that still
    // run.
    if (QTest::currentTestFailed()) {
        for (QProcess* process : qAsConst(processes))
            qWarning("The test failed; a program it started: %s", qPrintable(report(process)));
    }
    killAll();
    // runtimeDir lies outside `root`, so the temporary folder's own removal does not reach it.
    if (!runtimeDir.isEmpty())
        QDir(runtimeDir).removeRecursively();
}

bool ProgramHarness::copyBundle(const QString& from, const QString& to)
{
    if (!QFileInfo(from).isDir()) {
        error = QStringLiteral("no built bundle at %1").arg(from);
        return false;
    }
    // Lists files only, hidden ones included, so a folder is made only when it holds a file. The
    // relative part of each source is appended to `to`: "/b/Parloria.app/Contents/x" copied from
    // "/b/Parloria.app" becomes to + "/Contents/x".
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + source.mid(from.size());
        QDir().mkpath(QFileInfo(target).absolutePath());
        if (!QFile::copy(source, target)) {
            error = QStringLiteral("cannot copy %1 to %2").arg(source, target);
            return false;
        }
    }
    return true;
}

bool ProgramHarness::isValid() const
{
    return error.isEmpty();
}

QString ProgramHarness::errorString() const
{
    return error;
}

bool ProgramHarness::setDataBin(const QString& path)
{
    // QFile::copy() does not overwrite an existing file, so the old one is removed first.
    QFile::remove(resourcesPath() + QStringLiteral("/data.bin"));
    return QFile::copy(path, resourcesPath() + QStringLiteral("/data.bin"));
}

bool ProgramHarness::setDataBinContent(const QByteArray& content)
{
    return writeFile(resourcesPath() + QStringLiteral("/data.bin"), content);
}

bool ProgramHarness::setConfig(const QByteArray& iniText)
{
    return writeFile(resourcesPath() + QStringLiteral("/kelshell.config"), iniText);
}

bool ProgramHarness::removeConfig()
{
    return QFile::remove(resourcesPath() + QStringLiteral("/kelshell.config"));
}

// An empty value cannot be set as such. Only processes started later see the change, since
// startProgram() hands over `env` at start.
void ProgramHarness::setEnv(const QString& name, const QString& value)
{
    if (value.isEmpty())
        env.remove(name);
    else
        env.insert(name, value);
}

QProcessEnvironment ProgramHarness::environment() const
{
    return env;
}

QString ProgramHarness::bundlePath() const
{
    return root->path() + QStringLiteral("/Parloria.app");
}

QString ProgramHarness::programPath() const
{
    return bundlePath() + QStringLiteral("/Contents/MacOS/kelshell");
}

QString ProgramHarness::resourcesPath() const
{
    return bundlePath() + QStringLiteral("/Contents/Resources");
}

QString ProgramHarness::homePath() const
{
    return root->path() + QStringLiteral("/home");
}

QString ProgramHarness::appDataPath() const
{
    return homePath() + QStringLiteral("/.local/share/Kelvaran/Parloria");
}

QString ProgramHarness::runtimePath() const
{
    return runtimeDir;
}

QString ProgramHarness::tempPath() const
{
    return root->path() + QStringLiteral("/tmp");
}

QString ProgramHarness::logPath() const
{
    return appDataPath() + QStringLiteral("/appLogs.txt");
}

QProcess* ProgramHarness::start(const QStringList& arguments)
{
    return startProgram(programPath(), arguments);
}

QProcess* ProgramHarness::startProgram(const QString& program, const QStringList& arguments)
{
    // Appended before the wait, so a process that fails to start is still deleted by killAll().
    // The group property is set only on success, and killGroup() then skips the group.
    auto* process = new GroupProcess();
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(homePath());
    // Separate channels keep standard error apart for standardError().
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(program, arguments);
    processes.append(process);
    if (!process->waitForStarted(30000))
        return nullptr;
    process->setProperty(groupProperty, process->processId());
    return process;
}

int ProgramHarness::run(const QStringList& arguments, int timeoutMs)
{
    QProcess* process = start(arguments);
    if (!process)
        return -1;
    // The process stays in `processes` after this, and killAll() deletes it.
    if (!process->waitForFinished(timeoutMs)) {
        qWarning("Still running after %d ms, killed: %s", timeoutMs, qPrintable(report(process)));
        killGroup(process);
        return -1;
    }
    if (process->exitStatus() != QProcess::NormalExit)
        return -1;
    return process->exitCode();
}

QString ProgramHarness::log() const
{
    // Reread in full on every call; waitForLog() calls this on each poll.
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

int ProgramHarness::terminatingSignal(const QProcess* program)
{
    // A process that a signal ended counts as crashed, and its exit code is
    // the signal's number.
    if (program->state() != QProcess::NotRunning || program->exitStatus() != QProcess::CrashExit)
        return 0;
    return program->exitCode();
}

QString ProgramHarness::describe(QProcess* program) const
{
    QString state;
    // A running process has no exit code yet, so only its pid is shown.
    if (program->state() != QProcess::NotRunning) {
        state = QStringLiteral("still running, pid %1").arg(program->processId());
    } else {
        const int number = terminatingSignal(program);
        state = number != 0 ? QStringLiteral("ended by signal %1 (%2)").arg(number).arg(signalName(number))
                            : QStringLiteral("ended with exit code %1").arg(program->exitCode());
    }
    return state + QStringLiteral("\n--- stderr (tail) ---\n")
           + tail(QString::fromLocal8Bit(standardError(program)))
           + QStringLiteral("\n--- log (tail) ---\n") + tail(log());
}

QString ProgramHarness::report(QProcess* program) const
{
    // The arguments are cut to 300 characters so a long argument list does not swamp the report.
    QString text = program->program() + QLatin1Char(' ') + program->arguments().join(QLatin1Char(' ')).left(300)
                   + QStringLiteral(": ") + describe(program);
    // The /proc entries and a gdb attach exist only for a live process.
    if (program->state() != QProcess::NotRunning) {
        text += QStringLiteral("\n--- processes of its group (pid, state, name, command) ---");
        for (pid_t member : groupProcesses(program))
            text += QStringLiteral("\n%1 %2 %3").arg(member).arg(stateOf(member),
                                                       QString::fromLocal8Bit(commandLine(member).left(160)));
        text += QStringLiteral("\n--- stacks of its threads ---\n") + threadStacks(program->processId());
    }
    return text;
}

QByteArray ProgramHarness::standardError(QProcess* program) const
{
    // readAllStandardError() empties QProcess's buffer, so each read is appended here. Without
    // this, a second describe() would show only what came after the first. operator[] adds an
    // empty entry on first use.
    QByteArray& kept = errorOutput[program];
    kept += program->readAllStandardError();
    return kept;
}

QString ProgramHarness::tail(const QString& text, int lines)
{
    const QStringList all = text.split(QLatin1Char('\n'));
    // With 50 lines and `lines` 40, mid(10) keeps the last 40; with 3 lines, qMax gives 0 and all
    // are kept. A trailing newline counts as one empty last line.
    return all.mid(qMax(0, all.size() - lines)).join(QLatin1Char('\n'));
}

bool ProgramHarness::waitForLog(const QRegularExpression& pattern, int timeoutMs) const
{
    QRegularExpression linePattern(pattern);
    // The pattern is matched against the whole log, so ^ and $ must match at each line.
    linePattern.setPatternOptions(pattern.patternOptions() | QRegularExpression::MultilineOption);
    // Once no program of the harness runs, nothing more comes to the log:
    // a line that is not there by then never comes, and the wait ends.
    const auto anyRunning = [this]() {
        return std::any_of(processes.cbegin(), processes.cend(),
                           [](const QProcess* process) { return process->state() != QProcess::NotRunning; });
    };
    waitFor([&]() { return linePattern.match(log()).hasMatch() || !anyRunning(); }, timeoutMs);
    // Matched once more, so the result holds whether the wait stopped on a match, on no program
    // running or on the timeout.
    return linePattern.match(log()).hasMatch();
}

bool ProgramHarness::waitForRefusedStart(QProcess* program, const QString& pageLoaded) const
{
    // `pageLoaded` is used as a regular expression, joined by alternation with the load-failure
    // line.
    const QRegularExpression wentOn(QStringLiteral("%1|The page failed to load").arg(pageLoaded));
    waitFor([&]() { return program->state() == QProcess::NotRunning || log().contains(wentOn); }, refusedStartMs);
    // waitForFinished(0) gives the process a last, non-blocking chance to report that it has
    // ended.
    return program->state() == QProcess::NotRunning || program->waitForFinished(0);
}

bool ProgramHarness::waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    // Each round runs events for at most 50 ms and then sleeps 50 ms, so the condition is checked
    // roughly every 100 ms. After the deadline it is not checked again.
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
    return true;
}

QList<pid_t> ProgramHarness::groupProcesses(QProcess* program)
{
    QList<pid_t> found;
    const pid_t group = pid_t(program->processId());
    // Only numeric /proc entries are processes. getpgid() fails with -1 for one that has gone, so
    // it drops out. The leader itself matches, as its group id is its pid.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const pid_t pid = pid_t(entry.toInt(&isPid));
        if (isPid && ::getpgid(pid) == group)
            found.append(pid);
    }
    return found;
}

QList<pid_t> ProgramHarness::renderProcesses(QProcess* program)
{
    const QByteArray zygote = QByteArrayLiteral("--type=zygote");
    QList<pid_t> found;
    for (pid_t pid : groupProcesses(program)) {
        // The zygote and the processes forked from it all carry "--type=zygote". Requiring a
        // zygote parent leaves out the zygote that the program itself started.
        if (commandLine(pid).contains(zygote) && commandLine(parentOf(pid)).contains(zygote))
            found.append(pid);
    }
    return found;
}

QByteArray ProgramHarness::commandLine(pid_t pid)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    // The arguments in /proc/<pid>/cmdline end with NUL bytes, so the result ends with a blank.
    return cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll().replace('\0', ' ') : QByteArray();
}

void ProgramHarness::kill(QProcess* process)
{
    // A process that is not in `processes` is left alone. A killed one stays listed until
    // killAll().
    if (processes.contains(process))
        killGroup(process);
}

void ProgramHarness::killAll()
{
    for (QProcess* process : qAsConst(processes)) {
        killGroup(process);
        delete process;
    }
    processes.clear();
    // Its keys point at the processes just deleted. Clearing both lists makes a second call do
    // nothing.
    errorOutput.clear();
}
