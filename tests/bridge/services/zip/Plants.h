#pragma once

// Nodes that a write must leave as they are, planted where the zip tool or
// the unzip thread would write a file: a FIFO, a device node, a link to a
// device node, a socket, and another user's file or link in a folder that
// others may write in. All of them live in the test's own folders.

#include "tests/support/NeighbourUser.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace plants {

// The kinds of node that plant() makes.
inline QStringList kinds()
{
    return {QStringLiteral("fifo"), QStringLiteral("device"), QStringLiteral("device link"),
            QStringLiteral("socket"), QStringLiteral("foreign file"), QStringLiteral("foreign link")};
}

// Whether the kind goes into a folder that others may write in.
inline bool isForeign(const QString& kind)
{
    return kind.startsWith(QLatin1String("foreign"));
}

// Whether making the kind takes root (a device node, another user).
inline bool needsRoot(const QString& kind)
{
    return kind.startsWith(QLatin1String("device")) || isForeign(kind);
}

// What is at `path` (the node itself, a link not followed), and, for a link,
// what it leads to: kind, inode, owner and content. Equal descriptions
// before and after a call mean the call left the node alone.
inline QByteArray describe(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (::lstat(name.constData(), &info) != 0)
        return "missing";
    QByteArray facts = QByteArray::number(uint(info.st_mode), 8) + ' ' + QByteArray::number(qulonglong(info.st_ino))
        + ' ' + QByteArray::number(uint(info.st_uid)) + ' ' + QByteArray::number(qlonglong(info.st_size));
    if (S_ISLNK(info.st_mode)) {
        char target[4096];
        const ssize_t length = ::readlink(name.constData(), target, sizeof target);
        facts += " -> " + QByteArray(target, int(qMax<ssize_t>(length, 0)));
        struct stat behind;
        if (::stat(name.constData(), &behind) == 0)
            facts += ' ' + QByteArray::number(uint(behind.st_mode), 8) + ' '
                + QByteArray::number(qlonglong(behind.st_size));
    }
    if (S_ISREG(info.st_mode)) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            facts += " [" + file.readAll() + ']';
    }
    return facts;
}

// Makes a node of `kind` at `path`; the folder holding it must be one that
// others may write in for the foreign kinds (see isForeign()). `aside` is a
// folder of the test's own for what a link leads to. False, with `why`,
// when it cannot be made.
inline bool plant(const QString& kind, const QString& path, const QString& aside,
                  const NeighbourUser& neighbour, QString* why)
{
    const QByteArray name = QFile::encodeName(path);
    bool made = false;
    if (kind == QLatin1String("fifo")) {
        made = ::mkfifo(name.constData(), 0666) == 0;
    } else if (kind == QLatin1String("device") || kind == QLatin1String("device link")) {
        // The null device's numbers: should a write reach it after all, it
        // goes nowhere.
        const QString node = kind == QLatin1String("device") ? path : aside + QStringLiteral("/null-node");
        made = ::mknod(QFile::encodeName(node).constData(), S_IFCHR | 0666, makedev(1, 3)) == 0
            && (node == path || QFile::link(node, path));
    } else if (kind == QLatin1String("socket")) {
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (listener >= 0 && name.size() < int(sizeof address.sun_path)) {
            std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
            made = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
        if (listener >= 0)
            ::close(listener);
    } else if (kind == QLatin1String("foreign file")) {
        QFile file(path);
        made = file.open(QIODevice::WriteOnly) && file.write("the neighbour's") == 15;
        file.close();
        made = made && neighbour.own(path);
    } else if (kind == QLatin1String("foreign link")) {
        const QString mine = aside + QStringLiteral("/mine.txt");
        QFile file(mine);
        made = file.open(QIODevice::WriteOnly) && file.write("mine") == 4;
        file.close();
        made = made && QFile::link(mine, path) && neighbour.own(path);
    }
    if (!made && why)
        *why = QStringLiteral("cannot plant %1 at %2: %3").arg(kind, path, QString::fromLocal8Bit(std::strerror(errno)));
    return made;
}

// A folder that others may write in, like the system's temporary folder.
inline bool makeShared(const QString& folder)
{
    return QDir().mkpath(folder) && ::chmod(QFile::encodeName(folder).constData(), 01777) == 0;
}

} // namespace plants
