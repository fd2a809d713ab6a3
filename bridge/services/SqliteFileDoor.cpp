#include "SqliteFileDoor.h"

#include "zipio/FileDoor.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A refusal as SQLite understands it: the file cannot be opened. What the
// door refused for what is at the name, it has logged itself; a failure of
// the system's own (a missing folder, say) is SQLite's to report.
int refuse()
{
    errno = EACCES;
    return -1;
}

// What the flags promise about the name itself, which the door (that makes
// a missing file and opens an existing one) does not: without O_CREAT the
// file must be there, with O_EXCL it must not. False, with errno set as
// open() would, when the open must fail. Between this look and the door's
// open only the user or root can put a file at the name (another user's
// entry there is refused by the door); a file removed meanwhile is made
// anew, empty. O_NOFOLLOW, which SQLite adds to every open because it
// followed the links itself, is left to the door, which follows them now
// by its rule.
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

// A descriptor on the file at `path` that the door opens for writing, with
// the access `flags` ask for.
int openAtDoor(const char* path, int flags, mode_t mode)
{
    const QString name = QFile::decodeName(path);
    FileDoor::WriteOptions options;
    // SQLite asks for 0600 for its temporary files, and for a journal or a
    // WAL file the mode of a database that is the user's alone: such a file
    // is never readable by others, not even until SQLite sets its mode.
    options.privateNewFile = (mode & 077) == 0;
    FileDoor::Verdict verdict;
    const int writing = FileDoor::openForWriting(name, options, &verdict);
    if (writing < 0)
        return refuse();
    if ((flags & O_ACCMODE) == O_WRONLY)
        return writing;
    // The magic link of the door's descriptor leads to the very file it
    // holds, whatever its name leads to now.
    const QByteArray held = "/proc/self/fd/" + QByteArray::number(writing);
    const int reopened = ::open(held.constData(), (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW | O_TRUNC)) | O_CLOEXEC);
    const int error = errno;
    ::close(writing);
    errno = error;
    return reopened;
}

// Read-only opens that SQLite makes of its own accord, of names no page
// gives: its source of randomness, and the folder it syncs after a journal
// came or went. -1 with errno ENOTDIR when the name is neither.
int openOwnReadOnly(const char* path, int flags, mode_t mode)
{
    if (std::strcmp(path, "/dev/urandom") == 0)
        return ::open(path, flags, mode);
    // O_DIRECTORY opens a folder and nothing else: the system looks at what
    // is there before it opens it, so no device is opened and no FIFO blocks.
    return ::open(path, (flags & ~O_NOFOLLOW) | O_DIRECTORY, mode);
}

// Takes the place of open() in SQLite's unix VFS, with its signature.
int openThroughDoor(const char* path, int flags, int mode)
{
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    if ((flags & O_ACCMODE) == O_RDONLY && !(flags & O_CREAT)) {
        const int own = openOwnReadOnly(path, flags, mode_t(mode));
        if (own >= 0 || errno != ENOTDIR)
            return own;
    }
    if (!nameAllows(path, flags))
        return -1;
    return openAtDoor(path, flags, mode_t(mode));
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
