#include "SqliteFileDoor.h"

#include "zipio/FileDoor.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtDebug>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The last name refused on this thread, and the one refused by the open
// before this one: SQLite tries a file it may not write once more for
// reading, and that second refusal of the same file is not logged again.
thread_local QString refusedNow;
thread_local QString refusedBefore;

int refuse(const QString& path, const FileDoor::Verdict& verdict)
{
    if (path != refusedBefore)
        qWarning("The database file %s is not opened: %s.", qUtf8Printable(path), qUtf8Printable(verdict.why));
    refusedNow = path;
    errno = EACCES;
    return -1;
}

// What O_CREAT and O_EXCL promise about the name itself, which the door
// (that makes a missing file and opens an existing one) does not: false,
// with errno set as open() would, when the open must fail. Between this
// look and the door's open only the user or root can put a file at the
// name: another user's entry there is refused by the door. O_NOFOLLOW,
// which SQLite adds to every open because it followed the links itself, is
// left to the door, which follows them now by its rule.
bool nameAllows(const char* path, int flags)
{
    struct stat entry;
    if (::lstat(path, &entry) != 0)
        return errno == ENOENT && (flags & O_CREAT);
    if ((flags & O_CREAT) && (flags & O_EXCL)) {
        errno = EEXIST;
        return false;
    }
    return true;
}

int openForWriting(const char* path, int flags, mode_t mode)
{
    if (!nameAllows(path, flags))
        return -1;
    const QString name = QFile::decodeName(path);
    FileDoor::WriteOptions options;
    // SQLite asks for 0600 for its temporary files, and for a journal or a
    // WAL file the mode of a database that is the user's alone: such a file
    // is never readable by others, not even until SQLite sets its mode.
    options.privateNewFile = (mode & 077) == 0;
    FileDoor::Verdict verdict;
    const int writing = FileDoor::openForWriting(name, options, &verdict);
    if (writing < 0)
        return refuse(name, verdict);
    if ((flags & O_ACCMODE) == O_WRONLY)
        return writing;
    // The door opens for writing only; the magic link of its descriptor
    // leads to the very file it holds, whatever its name now leads to.
    const QByteArray held = "/proc/self/fd/" + QByteArray::number(writing);
    const int both = ::open(held.constData(), (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW | O_TRUNC)) | O_CLOEXEC);
    const int error = errno;
    ::close(writing);
    errno = error;
    return both;
}

int openForReading(const char* path, int flags, mode_t mode)
{
    // SQLite's own source of randomness, a name no page gives.
    if (std::strcmp(path, "/dev/urandom") == 0)
        return ::open(path, flags, mode);
    // The folder SQLite syncs after a journal came or went. O_DIRECTORY
    // opens a folder and nothing else: the system looks at what is there
    // before it opens it, so no device is opened and no FIFO blocks.
    const int folder = ::open(path, (flags & ~O_NOFOLLOW) | O_DIRECTORY, mode);
    if (folder >= 0 || errno != ENOTDIR)
        return folder;
    if (!nameAllows(path, flags))
        return -1;
    const QString name = QFile::decodeName(path);
    const FileDoor::Verdict verdict = FileDoor::check(name);
    if (!verdict.accepted())
        return refuse(name, verdict);
    FileDoor::Verdict reading;
    const std::unique_ptr<QFile> file = FileDoor::openForReading(name, &reading);
    if (!file)
        return refuse(name, reading);
    return ::fcntl(file->handle(), F_DUPFD_CLOEXEC, 0);
}

// Takes the place of open() in SQLite's unix VFS, with its signature.
int openThroughDoor(const char* path, int flags, int mode)
{
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    refusedBefore = std::move(refusedNow);
    refusedNow.clear();
    if ((flags & O_ACCMODE) == O_RDONLY && !(flags & O_CREAT))
        return openForReading(path, flags, mode_t(mode));
    return openForWriting(path, flags, mode_t(mode));
}

// Takes the place of lstat() in SQLite's unix VFS, which uses it only to
// find the links in a database's name and follow them itself, by name,
// before the door is asked: the door would then see the link's target, not
// the link. Shown what each name leads to, never a link, SQLite keeps the
// name as the page gave it, and the door follows the links by its rule. The
// journals then go beside that name, as with SQLite before it followed links.
int lookWithoutLinks(const char* path, struct stat* info)
{
    return ::stat(path, info);
}

} // namespace

namespace SqliteFileDoor {

bool install()
{
    // A function-local static: made once, by the first caller, while any
    // other caller waits.
    static const bool installed = [] {
        sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
        if (!vfs || vfs->iVersion < 3 || !vfs->xSetSystemCall) {
            qWarning("SQLite's unix file layer is missing: no database is opened.");
            return false;
        }
        using Open = int (*)(const char*, int, int);
        using Look = int (*)(const char*, struct stat*);
        const Open open = &openThroughDoor;
        const Look look = &lookWithoutLinks;
        if (vfs->xSetSystemCall(vfs, "lstat", reinterpret_cast<sqlite3_syscall_ptr>(look)) != SQLITE_OK
            || vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(open)) != SQLITE_OK) {
            qWarning("SQLite's file calls cannot be replaced: no database is opened.");
            return false;
        }
        return true;
    }();
    return installed;
}

} // namespace SqliteFileDoor
