/*
 * Test helpers: RaisedLimit raises a soft resource limit and restores it when destroyed;
 * HalfSentHandOvers opens non-blocking Unix socket connections that each send two bytes and stall,
 * holding its own raised descriptor limit, and allReleased polls them for the server's close.
 */
#include "HandOverFlood.h"

#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

RaisedLimit::RaisedLimit(int resource, rlim_t wanted) : resource(resource)
{
    if (::getrlimit(resource, &old) != 0)
        return;
    rlimit raised = old;
    // An infinite soft limit, or one already at least `wanted`, stays as it is; otherwise it rises
    // to `wanted` capped by the hard limit, e.g. soft 1024, hard 4096, wanted 2024 gives 2024.
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < wanted)
        raised.rlim_cur = raised.rlim_max == RLIM_INFINITY ? wanted : qMin(wanted, raised.rlim_max);
    valid = ::setrlimit(resource, &raised) == 0;
}

RaisedLimit::~RaisedLimit()
{
    if (valid)
        ::setrlimit(resource, &old);
}

namespace {

// Opens a connection to `path` without waiting for the server to accept it:
// its descriptor, or -1 when the server refused it or is not there.
int openConnection(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray name = path.toLocal8Bit();
    // The path is cut to one byte short of sun_path, so the zeroed address stays NUL-terminated.
    std::memcpy(address.sun_path, name.constData(), size_t(qMin<int>(name.size(), sizeof(address.sun_path) - 1)));
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 || errno == EINPROGRESS)
            return fd;
        if (errno != EAGAIN)
            break;
        QTest::qWait(5);   // the backlog is full: the server has not accepted yet
    }
    ::close(fd);
    return -1;
}

} // namespace

HalfSentHandOvers::~HalfSentHandOvers()
{
    for (int fd : qAsConst(connections))
        ::close(fd);
}

void HalfSentHandOvers::open(const QString& socketPath, int count)
{
    if (!files)
        files.reset(new RaisedLimit(RLIMIT_NOFILE, rlim_t(count) + 1024));
    for (int i = 0; i < count; ++i) {
        const int fd = openConnection(socketPath);
        if (fd < 0) {
            ++refusedCount;
            continue;
        }
        connections.append(fd);
        (void)::write(fd, "\x10\x00", 2);
    }
}

bool HalfSentHandOvers::allReleased() const
{
    for (int fd : connections) {
        char byte;
        // Only a read that would block counts as still held; end of file, data or any other error
        // counts as released.
        if (::read(fd, &byte, 1) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
    }
    return true;
}
