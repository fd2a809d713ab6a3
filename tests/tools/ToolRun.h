#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include <sys/types.h>

// Runs a program to its end and reports what the tests of the packers look
// at: exit code, what it wrote on stdout and stderr, and its peak memory
// (the child's own maximum resident set size, from wait4(); it counts the
// anonymous memory of the test process at the fork as well, so a test that
// looks at it holds no large data while the program runs).
//
// The program starts with SIGINT, SIGTERM and SIGHUP at their default
// action and unblocked, whatever the test's own parent left them at (a
// background job of a shell ignores SIGINT), unless `ignoredSignals` says.
struct ToolRun
{
    int exitCode = -1;          // -1 when it did not start or ended by a signal
    int signal = 0;             // the signal that ended it, 0 when it exited
    QByteArray out;
    QByteArray err;
    qint64 peakRssBytes = 0;

    enum Stderr {
        StderrToPipe,     // stderr is not a terminal
        StderrToTerminal, // stderr is a pseudo terminal (stdout stays a pipe)
    };
    struct Options
    {
        Stderr stderrKind = StderrToPipe;
        // > 0 caps the files the program may write (RLIMIT_FSIZE, with
        // SIGXFSZ ignored): a write past it fails with "File too large".
        qint64 fileSizeLimit = 0;
        // Ignored when the program starts, as nohup ignores SIGHUP.
        std::vector<int> ignoredSignals;
        // Called with the program's process id every few milliseconds until
        // its output closes: a test sends it a signal from here.
        std::function<void(pid_t)> whileRunning;
        // The folder the program starts in; empty: the test's own.
        QString workingFolder;
        // >= 0: the program's umask (otherwise it keeps the test's).
        int umask = -1;
        // A user other than root, given by the test running as root: the
        // program runs as that user, with only its group.
        uid_t user = 0;
        gid_t group = 0;
    };
    static ToolRun run(const QString& program, const QStringList& arguments, const Options& options);
    static ToolRun run(const QString& program, const QStringList& arguments,
                       Stderr stderrKind = StderrToPipe, qint64 fileSizeLimit = 0);
};
