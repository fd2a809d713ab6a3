#pragma once

#include <QFile>
#include <QString>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

// A FIFO or a character device made in a test's own folder, where a
// recording must never be written, and what it looked like then.
struct SpecialNode
{
    struct stat made = {};

    // Makes the node at `path`: "fifo", or "device" (the null device's
    // numbers, so that even a write that got through would go nowhere).
    // False when the system does not let the test make it.
    bool make(const QString& kind, const QString& path)
    {
        const QByteArray name = QFile::encodeName(path);
        const int result = kind == QLatin1String("fifo")
                               ? ::mkfifo(name.constData(), 0600)
                               : ::mknod(name.constData(), S_IFCHR | 0600, makedev(1, 3));
        return result == 0 && ::lstat(name.constData(), &made) == 0;
    }

    // Whether the node at `path` is still the one made, untouched: same
    // inode and kind, nothing written into it.
    bool isUnchanged(const QString& path) const
    {
        struct stat now;
        return ::lstat(QFile::encodeName(path).constData(), &now) == 0 && now.st_ino == made.st_ino
               && now.st_mode == made.st_mode && now.st_rdev == made.st_rdev
               && now.st_mtim.tv_sec == made.st_mtim.tv_sec && now.st_mtim.tv_nsec == made.st_mtim.tv_nsec;
    }
};
