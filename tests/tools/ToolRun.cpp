/*
 * Runs a program as a forked child and waits for it to end. Its stdout goes to a pipe and its
 * stderr to a pipe or a pseudo terminal; stdin is /dev/null, and the signals, limits, umask, user
 * and folder come from Options. The parent polls both outputs until each reaches its end, calling
 * whileRunning between polls. It then reaps the child with wait4() to get its exit status and peak
 * memory.
 */
#include "ToolRun.h"

#include <QFile>

#include <vector>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads what is there; false once the other side has gone (a pseudo
// terminal's master reads EIO then).
bool drain(int fd, QByteArray& into)
{
    char buffer[16384];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
        into.append(buffer, int(got));
        return true;
    }
    // A read of 0 (end of file) or any error but EINTR ends that stream. EINTR keeps it open for
    // the next poll.
    return got < 0 && errno == EINTR;
}

} // namespace

// Forwards to the Options overload with every other option at its default.
ToolRun ToolRun::run(const QString& program, const QStringList& arguments, Stderr stderrKind, qint64 fileSizeLimit)
{
    Options options;
    options.stderrKind = stderrKind;
    options.fileSizeLimit = fileSizeLimit;
    return run(program, arguments, options);
}

ToolRun ToolRun::run(const QString& program, const QStringList& arguments, const Options& options)
{
    const Stderr stderrKind = options.stderrKind;
    const qint64 fileSizeLimit = options.fileSizeLimit;
    ToolRun result;
    // The encoded strings live in storage and argv points into them. Both are built before the
    // fork, so the child only calls execv with memory that is ready.
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(program));
    for (const QString& argument : arguments)
        storage.push_back(QFile::encodeName(argument));
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    const QByteArray workingFolder = QFile::encodeName(options.workingFolder);

    int outPipe[2];
    // O_CLOEXEC keeps these descriptors out of the executed program; dup2 below gives the child
    // copies without the flag.
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return result;
    int errRead = -1;
    int errWrite = -1;
    if (stderrKind == StderrToTerminal) {
        errRead = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (errRead < 0 || ::grantpt(errRead) != 0 || ::unlockpt(errRead) != 0)
            return result;
        // The slave side becomes the child's stderr, so the program sees a terminal there. The
        // parent reads the master.
        errWrite = ::open(::ptsname(errRead), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
        int errPipe[2];
        if (::pipe2(errPipe, O_CLOEXEC) == 0) {
            errRead = errPipe[0];
            errWrite = errPipe[1];
        }
    }
    if (errRead < 0 || errWrite < 0)
        return result;

    // The child's peak memory starts from the anonymous memory it shares
    // with this process at the fork (the kernel keeps that high-water mark
    // across exec): memory freed here since earlier tests goes back first.
    ::malloc_trim(0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errWrite, STDERR_FILENO);
        // stdin is /dev/null, so the program never waits on the test's input.
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0)
            ::dup2(devNull, STDIN_FILENO);
        if (fileSizeLimit > 0) {
            struct rlimit limit;
            limit.rlim_cur = rlim_t(fileSizeLimit);
            limit.rlim_max = rlim_t(fileSizeLimit);
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN);
        }
        sigset_t stopping;
        sigemptyset(&stopping);
        // Resets the three stopping signals to their default action and unblocks them, whatever
        // the parent inherited.
        for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&stopping, number);
            ::signal(number, SIG_DFL);
        }
        ::sigprocmask(SIG_UNBLOCK, &stopping, nullptr);
        // Applied after the reset, so a signal listed here stays ignored in the program.
        for (const int number : options.ignoredSignals)
            ::signal(number, SIG_IGN);
        if (options.umask >= 0)
            ::umask(mode_t(options.umask));
        // Supplementary groups go first and the uid last: after setuid, a non-root process can no
        // longer change its groups. Any failure exits with 127.
        if (options.user != 0
            && (::setgroups(0, nullptr) != 0 || ::setgid(options.group) != 0 || ::setuid(options.user) != 0))
            ::_exit(127);
        if (!workingFolder.isEmpty() && ::chdir(workingFolder.constData()) != 0)
            ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errWrite);
    if (pid < 0) {
        ::close(outPipe[0]);
        ::close(errRead);
        return result;
    }

    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errRead, POLLIN, 0}};
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen) {
        // A negative fd makes poll skip that entry once its stream has closed.
        fds[0].fd = outOpen ? outPipe[0] : -1;
        fds[1].fd = errOpen ? errRead : -1;
        if (options.whileRunning)
            options.whileRunning(pid);
        // With a callback, poll wakes every 5 ms so the callback runs often. Without one, it
        // blocks until there is output.
        if (::poll(fds, 2, options.whileRunning ? 5 : -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // POLLHUP and POLLERR also lead to a read, which then returns 0 or fails and closes the
        // stream.
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            outOpen = drain(outPipe[0], result.out);
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            errOpen = drain(errRead, result.err);
    }
    ::close(outPipe[0]);
    ::close(errRead);

    int status = 0;
    struct rusage usage = {};
    // Retried on EINTR. The loop ends once both outputs have closed, so wait4 then blocks until
    // the child exits.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // ru_maxrss counts kilobytes on Linux: 20000 gives 20,480,000 bytes.
    result.peakRssBytes = qint64(usage.ru_maxrss) * 1024; // kilobytes on Linux
    // A child killed by a signal keeps exitCode at -1 and sets signal instead.
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}
