#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <sys/types.h>

// Runs the real program in a sandbox of its own, for tests.
//
// The constructor copies the built bundle (Parloria.app, with the sample
// data.bin and kelshell.config) into a temporary folder and prepares a fresh
// HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, TMPDIR and a short
// XDG_RUNTIME_DIR (mode 0700, so local socket names fit). Programs started by
// the harness get that environment plus QTWEBENGINE_DISABLE_SANDBOX=1 (the web
// engine refuses to run as root otherwise) and the caller's DISPLAY: run the
// test under Xvfb (kelshell_add_test(... DISPLAY)). SIGINT, SIGHUP and
// SIGTERM start with their default action, as for a program started from a
// terminal. Each started program is
// the leader of its own process group; the destructor kills every group it
// started (web engine helpers included) and removes the folders.
//
// The program logs every message of the process into logPath(), one line
// "[type] category: message\r\n" each; the page's console messages arrive
// there in the category "js" (enable debug ones with
// setEnv("QT_LOGGING_RULES", "js.debug=true")).
//
// Typical use:
//     ProgramHarness harness;
//     QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
//     harness.setConfig("[visual]\nProductName=Test\n");
//     QProcess* first = harness.start();
//     QVERIFY(harness.waitForLog(QRegularExpression("some line"), 60000));
//     QCOMPARE(harness.run({"--open-uri=x-app://a"}), 0);
class ProgramHarness
{
public:
    // Copies `bundle` (a Parloria.app folder), or the built bundle when empty.
    explicit ProgramHarness(const QString& bundle = QString());
    ~ProgramHarness();

    ProgramHarness(const ProgramHarness&) = delete;
    ProgramHarness& operator=(const ProgramHarness&) = delete;

    // False when the bundle could not be copied; errorString() says why.
    bool isValid() const;
    QString errorString() const;

    // Replace the bundle's Resources/data.bin (a copy of `path`, or `content`).
    bool setDataBin(const QString& path);
    bool setDataBinContent(const QByteArray& content);
    // Replace Resources/kelshell.config with this INI text; removeConfig()
    // deletes it, so every setting takes its default.
    bool setConfig(const QByteArray& iniText);
    bool removeConfig();

    // Extra environment for programs started from now on (e.g.
    // QT_LOGGING_RULES=js.debug=true); an empty value removes the variable.
    void setEnv(const QString& name, const QString& value);
    QProcessEnvironment environment() const;

    // Folders of this sandbox.
    QString bundlePath() const;      // .../Parloria.app
    QString programPath() const;     // .../Parloria.app/Contents/MacOS/kelshell
    QString resourcesPath() const;   // .../Parloria.app/Contents/Resources
    QString homePath() const;
    QString appDataPath() const;     // XDG_DATA_HOME/Kelvaran/Parloria
    QString runtimePath() const;     // XDG_RUNTIME_DIR
    QString tempPath() const;        // TMPDIR
    QString logPath() const;         // appDataPath()/appLogs.txt

    // Starts the program (or `program`, e.g. a helper, with the same
    // environment) with these arguments; the harness owns the process.
    // Returns null when it could not be started.
    QProcess* start(const QStringList& arguments = QStringList());
    QProcess* startProgram(const QString& program, const QStringList& arguments = QStringList());

    // Starts the program and waits for it to end. Returns its exit code, or
    // -1 when it did not start, crashed or was still running after
    // `timeoutMs` (then it is reported as report() does, as a warning, and
    // killed).
    int run(const QStringList& arguments = QStringList(), int timeoutMs = 60000);

    // The number of the signal that ended `program`, 0 while it runs or when
    // it ended by itself (exit() or a return from main()).
    static int terminatingSignal(const QProcess* program);

    // The log file's whole content (empty while it does not exist).
    QString log() const;
    // For the message of a failed check: whether `program` still runs or how
    // it ended (its exit code, or the signal that ended it), then the last
    // lines of its standard error and of the log. Cheap: QVERIFY2 builds its
    // message whether the check fails or not (and keeps only its first
    // 1,024 characters).
    QString describe(QProcess* program) const;
    // What describe() gives and, while `program` runs, the processes of its
    // group with their states and the stacks of its threads (gdb attaches
    // for a moment, when the machine has it): what it was doing when a wait
    // for it ran out. Takes seconds.
    //
    // When a test function fails, the destructor writes this report of
    // every program the harness started as a warning, before it kills them.
    QString report(QProcess* program) const;
    // The last `lines` lines of `text`.
    static QString tail(const QString& text, int lines = 40);
    // Waits, running the event loop, until a line of the log matches
    // `pattern`; false after `timeoutMs`, or as soon as no program of the
    // harness runs any more without such a line.
    bool waitForLog(const QRegularExpression& pattern, int timeoutMs = 60000) const;
    // Waits until `condition` holds; false after `timeoutMs`.
    static bool waitFor(const std::function<bool()>& condition, int timeoutMs);
    // For a start the program must refuse, which ends it before the page
    // loads (in a second or two): waits for `program` to end, giving up
    // as soon as the log shows that the start went on (a line matching
    // `pageLoaded`, or the page failing to load) and after
    // refusedStartMs at most. True when the program has ended.
    bool waitForRefusedStart(QProcess* program, const QString& pageLoaded) const;
    static constexpr int refusedStartMs = 30000;

    // The processes of the group `program` leads (the web engine's helpers
    // among them), and the web engine's render processes among those:
    // forked from its zygote, they carry the zygote's command line and have
    // a zygote as parent.
    static QList<pid_t> groupProcesses(QProcess* program);
    static QList<pid_t> renderProcesses(QProcess* program);
    // A process's command line, its arguments joined by blanks (empty once
    // it has gone).
    static QByteArray commandLine(pid_t pid);

    // Kills one program started by this harness, with its process group
    // (waits until it has ended); killAll() kills every one.
    void kill(QProcess* process);
    void killAll();

private:
    bool copyBundle(const QString& from, const QString& to);

    // All standard error `program` has written so far (describe() reads it
    // each time it is called).
    QByteArray standardError(QProcess* program) const;

    std::unique_ptr<QTemporaryDir> root;
    QString runtimeDir;
    QString error;
    QProcessEnvironment env;
    QList<QProcess*> processes;
    mutable QHash<const QProcess*, QByteArray> errorOutput;
};
