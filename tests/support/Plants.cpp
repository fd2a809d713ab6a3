/*
 * Makes, recognises and describes what a test plants where the program writes: special nodes, a
 * file or link that belongs to the neighbour, and a shared sticky folder. plant() chooses its path
 * by a kind name from kinds(): makeNode() for nodes, NeighbourUser::own() for the foreign kinds.
 * describe() turns a path into one line of stat facts and content, so a test can compare a path
 * before and after the program ran. FifoReader keeps a FIFO open for reading and drains it on a
 * thread of its own.
 */
#include "Plants.h"

#include "NeighbourUser.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace plants {

namespace {

// The facts of one stat record that a write or a swap would change.
QByteArray facts(const struct stat& info)
{
    // The mode is printed in octal, so a regular file with permissions 0644 gives "100644". The
    // inode number, owner uid and size follow, separated by spaces.
    QByteArray line = QByteArray::number(uint(info.st_mode), 8) + ' ' + QByteArray::number(qulonglong(info.st_ino))
        + ' ' + QByteArray::number(uint(info.st_uid)) + ' ' + QByteArray::number(qlonglong(info.st_size));
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        line += " dev " + QByteArray::number(major(info.st_rdev)) + ',' + QByteArray::number(minor(info.st_rdev));
    // Everything but a directory also gets its modification time, as seconds.nanoseconds.
    if (!S_ISDIR(info.st_mode))
        line += " written " + QByteArray::number(qlonglong(info.st_mtim.tv_sec)) + '.'
            + QByteArray::number(qlonglong(info.st_mtim.tv_nsec));
    return line;
}

QByteArray content(const QString& path)
{
    QFile file(path);
    // The bytes go in brackets, so a change of content shows up as a change of the line.
    return file.open(QIODevice::ReadOnly) ? " [" + file.readAll() + ']' : QByteArray(" [unreadable]");
}

} // namespace

QStringList kinds()
{
    return {QStringLiteral("fifo"), QStringLiteral("device"), QStringLiteral("device link"),
            QStringLiteral("socket"), QStringLiteral("foreign file"), QStringLiteral("foreign link")};
}

bool isForeign(const QString& kind)
{
    return kind.startsWith(QLatin1String("foreign"));
}

bool needsRoot(const QString& kind)
{
    // Device kinds need root for mknod; foreign kinds need it to chown a path to another user.
    return kind.startsWith(QLatin1String("device")) || isForeign(kind);
}

bool makeNode(const QString& kind, const QString& path, mode_t permissions)
{
    const QByteArray name = QFile::encodeName(path);
    if (kind == QLatin1String("fifo"))
        return ::mkfifo(name.constData(), permissions) == 0;
    if (kind == QLatin1String("device"))
        return ::mknod(name.constData(), S_IFCHR | permissions, makedev(1, 3)) == 0;
    // Any other kind, the link kinds included, fails with EINVAL.
    if (kind != QLatin1String("socket")) {
        errno = EINVAL;
        return false;
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path must hold the name and a terminating NUL, which the zeroed address supplies. So a
    // name as long as the field itself is refused.
    if (name.size() >= int(sizeof address.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return false;
    // Binding is what creates the socket file. The listener is closed right after, so the file
    // stays behind with nothing listening on it.
    const bool bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // errno is saved across close, so the caller's strerror reports the bind error.
    const int error = errno;
    ::close(listener);
    errno = error;
    return bound;
}

bool isNode(const QString& kind, const QString& path)
{
    struct stat info;
    // lstat reports a link at path as a link, never as what it leads to. Any kind other than the
    // three nodes yields false.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    if (kind == QLatin1String("fifo"))
        return S_ISFIFO(info.st_mode);
    if (kind == QLatin1String("device"))
        return S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3);
    return kind == QLatin1String("socket") && S_ISSOCK(info.st_mode);
}

QByteArray describe(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (::lstat(name.constData(), &info) != 0)
        return "missing";
    QByteArray line = facts(info);
    if (S_ISLNK(info.st_mode)) {
        char target[4096];
        // readlink adds no terminating NUL and returns -1 on failure; qMax turns a failure into an
        // empty target.
        const ssize_t length = ::readlink(name.constData(), target, sizeof target);
        line += " -> " + QByteArray(target, int(qMax<ssize_t>(length, 0)));
        struct stat behind;
        // stat follows the link; a dangling link adds nothing after the arrow.
        if (::stat(name.constData(), &behind) == 0) {
            line += ' ' + facts(behind);
            if (S_ISREG(behind.st_mode))
                line += content(path);
        }
    }
    // For a link, info describes the link itself, so content is added here only for a regular
    // file, never twice.
    if (S_ISREG(info.st_mode))
        line += content(path);
    return line;
}

bool plant(const QString& kind, const QString& path, const QString& aside, const NeighbourUser& neighbour,
           QString* why)
{
    bool made = false;
    if (kind == QLatin1String("fifo") || kind == QLatin1String("device") || kind == QLatin1String("socket")) {
        made = makeNode(kind, path, 0666);
    } else if (kind == QLatin1String("device link")) {
        // The node goes in aside and only the link sits at path, so the program meets a link that
        // leads to a device.
        const QString node = aside + QStringLiteral("/null-node");
        made = makeNode(QStringLiteral("device"), node, 0666) && QFile::link(node, path);
    } else if (kind == QLatin1String("foreign file")) {
        QFile file(path);
        made = file.open(QIODevice::WriteOnly) && file.write("the neighbour's") == 15;
        file.close();
        // The file is written by the caller and closed first; only then is it handed to the
        // neighbour.
        made = made && neighbour.own(path);
    } else if (kind == QLatin1String("foreign link")) {
        const QString mine = aside + QStringLiteral("/mine.txt");
        QFile file(mine);
        made = file.open(QIODevice::WriteOnly) && file.write("mine") == 4;
        file.close();
        // mine.txt stays the caller's; own() uses lchown, so only the link at path becomes the
        // neighbour's.
        made = made && QFile::link(mine, path) && neighbour.own(path);
    }
    if (!made && why)
        *why = QStringLiteral("cannot plant %1 at %2: %3").arg(kind, path, QString::fromLocal8Bit(std::strerror(errno)));
    return made;
}

bool makeShared(const QString& folder)
{
    // 01777 is writable by everyone, with the sticky bit, so any user can add entries but can
    // remove only their own.
    return QDir().mkpath(folder) && ::chmod(QFile::encodeName(folder).constData(), 01777) == 0;
}

FifoReader::FifoReader(const QString& path)
    : descriptor(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
{
    if (descriptor < 0)
        return;
    // The thread keeps reading until stop is set, so the FIFO never fills up and a writer never
    // blocks on it.
    drain.reset(QThread::create([this] {
        char buffer[65536];
        while (!stop) {
            // Without a writer a read gives 0 at once: a short pause then.
            if (::read(descriptor, buffer, sizeof buffer) <= 0)
                QThread::msleep(20);
        }
    }));
    drain->start();
}

FifoReader::~FifoReader()
{
    // The thread is stopped and waited for before close, so it never reads from a descriptor that
    // is closed or reused.
    stop = true;
    if (drain)
        drain->wait();
    if (descriptor >= 0)
        ::close(descriptor);
}

bool FifoReader::isOpen() const
{
    return descriptor >= 0;
}

} // namespace plants
