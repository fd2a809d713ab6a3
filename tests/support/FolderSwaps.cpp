/*
 * Builds an arena of folders and links owned by the neighbour, then forks a child that takes on
 * the neighbour's ids and exchanges each folder with its link through a directory descriptor the
 * parent opened. A pipe tells the parent that the first round is done, so start() returns true
 * only once the swapping runs. stop() kills and reaps the child, and the destructor calls it.
 */
#include "FolderSwaps.h"

#include "NeighbourUser.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
// Supplies the kernel's exchange flag when the system headers do not define it; the call itself
// goes through syscall() below.
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace {

// Uses the monotonic clock, so a change to the wall clock cannot move the deadline handed to the
// child.
long milliseconds()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return long(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The swapping, in the child: system calls only.
[[noreturn]] void swapUntilDone(int folder, int count, int rounds, long until, int ready)
{
    char folderName[32];
    char linkName[32];
    // The deadline is checked only before each round, so a round of count exchanges that has begun
    // is finished before the child exits.
    for (int round = 0; round < rounds && milliseconds() < until; ++round) {
        for (int i = 0; i < count; ++i) {
            std::snprintf(folderName, sizeof folderName, "d%d", i);
            // The result of each exchange is ignored: a pair that cannot be swapped is tried again
            // in the next round. Both names are relative to the arena's descriptor, so the arena
            // path is not looked up again.
            std::snprintf(linkName, sizeof linkName, "l%d", i);
            ::syscall(SYS_renameat2, folder, folderName, folder, linkName, RENAME_EXCHANGE);
        }
        // Signals only after the first full round. If the child exits before this, the pipe gets
        // no byte, and start() takes that as a failed start.
        if (round == 0) {
            const char byte = 1;
            if (::write(ready, &byte, 1) != 1)
                ::_exit(1);
            ::close(ready);
        }
    }
    ::_exit(0);
}

} // namespace

FolderSwaps::FolderSwaps(const NeighbourUser& neighbour, const QString& arena, const QString& victim, int count,
                         int rounds, int limitMs)
    : neighbour(neighbour), arena(arena), victim(victim), count(count), rounds(rounds), limitMs(limitMs)
{
}

FolderSwaps::~FolderSwaps()
{
    stop();
}

bool FolderSwaps::start(QString* why)
{
    if (!neighbour.isValid()) {
        *why = neighbour.skipReason();
        return false;
    }
    // The arena belongs to the neighbour, so the neighbour's child may rename entries inside it.
    if (!QDir().mkpath(arena) || !neighbour.own(arena)
        || ::chmod(QFile::encodeName(arena).constData(), 0755) != 0) {
        *why = QStringLiteral("cannot make the arena %1").arg(arena);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const QString folder = arena + QStringLiteral("/d%1").arg(i);
        const QString link = arena + QStringLiteral("/l%1").arg(i);
        QFile file(folder + QStringLiteral("/inner.txt"));
        // Each d<i> holds inner.txt with the 6 bytes "theirs", and each l<i> is a symbolic link to
        // victim. own() uses lchown, so the link itself becomes the neighbour's, not the victim.
        if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly) || file.write("theirs") != 6
            || !QFile::link(victim, link) || !neighbour.own(folder) || !neighbour.own(folder + "/inner.txt")
            || !neighbour.own(link)) {
            *why = QStringLiteral("cannot fill the arena %1").arg(arena);
            return false;
        }
    }
    const int folder = ::open(QFile::encodeName(arena).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int ready[2];
    if (folder < 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
        *why = QStringLiteral("cannot open the arena %1").arg(arena);
        return false;
    }
    const long until = milliseconds() + limitMs;
    // If fork fails, child stays negative: running comes out false and stop() does nothing.
    child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        // A failed become() exits without writing, and the parent's read then sees the pipe's end
        // instead of a byte.
        if (!neighbour.become())
            ::_exit(1);
        swapUntilDone(folder, count, rounds, until, ready[1]);
    }
    ::close(folder);
    ::close(ready[1]);
    // Running once its first round is done.
    struct pollfd wait = {ready[0], POLLIN, 0};
    char byte = 0;
    // The parent has already closed its copy of the write end. So a child that dies makes poll
    // return at once, and read returns 0 rather than waiting out the 10000 ms.
    const bool running = child > 0 && ::poll(&wait, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!running) {
        *why = QStringLiteral("the swapping process did not start");
        stop();
        return false;
    }
    return true;
}

void FolderSwaps::stop()
{
    // child is -1 before start and after a stop, so calling this twice, or from the destructor
    // after a stop, is a no-op.
    if (child <= 0)
        return;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // waitpid has already reaped the killed child, so no zombie is left behind.
    child = -1;
}
