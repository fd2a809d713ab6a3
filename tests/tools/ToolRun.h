#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Runs a program to its end and reports what the tests of the packers look
// at: exit code, what it wrote on stdout and stderr, and its peak memory
// (the child's own maximum resident set size, from wait4(); it counts the
// anonymous memory of the test process at the fork as well, so a test that
// looks at it holds no large data while the program runs).
struct ToolRun
{
    int exitCode = -1;          // -1 when it did not start or ended by a signal
    QByteArray out;
    QByteArray err;
    qint64 peakRssBytes = 0;

    enum Stderr {
        StderrToPipe,     // stderr is not a terminal
        StderrToTerminal, // stderr is a pseudo terminal (stdout stays a pipe)
    };
    // `fileSizeLimit` > 0 caps the files the program may write (RLIMIT_FSIZE,
    // with SIGXFSZ ignored): a write past it fails with "File too large".
    static ToolRun run(const QString& program, const QStringList& arguments,
                       Stderr stderrKind = StderrToPipe, qint64 fileSizeLimit = 0);
};
