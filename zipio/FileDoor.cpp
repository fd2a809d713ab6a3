/*
 * Resolves paths one name at a time through folder descriptors (openat, fstatat), following
 * symbolic links itself, so that every name on the way is looked at before it is used. A walk that
 * sees a name change under it starts over, up to `attempts` times. Folders that others may write
 * in ("shared") add checks: entries there must belong to the user, to root or to the folder's
 * owner, and files there must have a single name. openForWriting resolves, checks permissions,
 * opens without following or waiting, and checks the opened inode against what the walk saw;
 * openForReading goes through an O_PATH descriptor and /proc/self/fd. Refusals other than Failed
 * from openForWriting and check go to the reporter, when one is set.
 */
#include "FileDoor.h"

#include "FileDoorWalk.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

namespace FileDoor {

namespace {

// Loaded on each report, so setRefusalReporter may change it from another thread; null leaves
// refusals unreported.
std::atomic<RefusalReporter> refusalReporter{nullptr};

} // namespace

namespace walk {

namespace {

// O_PATH opens a folder only as a place to walk from, needing no read permission on it;
// O_DIRECTORY makes anything but a folder fail.
const int folderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Empty names (from leading or doubled slashes) and "." are dropped; ".." is kept for the walk to
// handle. For example, "/a//./b/.." gives a, b, "..".
std::deque<QByteArray> namesOf(const QByteArray& path)
{
    std::deque<QByteArray> names;
    for (const QByteArray& name : path.split('/')) {
        if (!name.isEmpty() && name != ".")
            names.push_back(name);
    }
    return names;
}

// Drops the last name as text only. For example, "/home/a" gives "/home", while "/home" (slash at
// 0) and "/" both give "/".
QString parentOf(const QString& folderPath)
{
    const int slash = folderPath.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : folderPath.left(slash);
}

// refuse clears the error, so errno is stored after it; always false, so callers can return it.
bool failed(Verdict* verdict, const QString& here, int error)
{
    refuse(verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(here, systemReason(error)));
    verdict->error = error;
    return false;
}

// The folder the walk stands in, and what it is.
struct Folder
{
    Descriptor descriptor;
    QString path;
    struct stat info = {};
    // Whether others may write in this folder; what lies in it is then checked for its owner.
    bool shared = false;

    // The openat runs before reset closes the old descriptor, so `from` may be this folder's own
    // descriptor, as with "..". On failure errno tells why.
    bool open(int from, const char* name)
    {
        descriptor.reset(::openat(from, name, folderFlags));
        if (descriptor.get() < 0 || ::fstat(descriptor.get(), &info) != 0)
            return false;
        shared = isShared(info);
        return true;
    }
};

// The walk's end: `location` takes over the folder it stands in, with the
// last name and, when something is there, what it is; true.
bool arrive(Folder& folder, const QByteArray& name, const struct stat* entry, Location* location)
{
    location->folder = std::move(folder.descriptor);
    location->folderPath = folder.path;
    location->folderInfo = folder.info;
    location->name = name;
    location->shared = folder.shared;
    location->exists = entry != nullptr;
    if (entry)
        location->entry = *entry;
    return true;
}

// One walk of `path`; `retry` is set when a name changed under it.
bool walkOnce(const QString& path, bool makeFolders, bool followLast, Location* location, Verdict* verdict,
              bool* retry)
{
    *retry = false;
    const QString shown = QDir::toNativeSeparators(path);
    const QByteArray encoded = QFile::encodeName(path);
    if (encoded.isEmpty())
        return refuse(verdict, Refusal::Failed, QStringLiteral("no path was given"));
    // A path that does not come back the same through the local encoding would name some other
    // file, so it is refused rather than walked.
    if (QFile::decodeName(encoded) != path) {
        return refuse(verdict, Refusal::Failed,
                      QStringLiteral("%1 cannot be written as it is spelled: the file system cannot hold "
                                     "some of its characters")
                          .arg(shown));
    }
    // Paths that can only name a folder are refused before anything is opened.
    if (encoded.endsWith('/') || encoded.endsWith("/.") || encoded.endsWith("/..") || encoded == "."
        || encoded == "..")
        return refuse(verdict, Refusal::NotRegular, QStringLiteral("%1 names a folder").arg(shown));

    Folder folder;
    std::deque<QByteArray> names = namesOf(encoded);
    if (encoded.startsWith('/')) {
        folder.path = QStringLiteral("/");
        if (!folder.open(AT_FDCWD, "/"))
            return failed(verdict, folder.path, errno);
    } else {
        // The working folder is opened as "." and named by its canonical path for messages; if the
        // two are not the same folder, it moved in between, and the walk is tried again.
        folder.path = QDir::current().canonicalPath();
        if (folder.path.isEmpty() || !folder.open(AT_FDCWD, "."))
            return failed(verdict, QStringLiteral("."), errno);
        struct stat named;
        if (::stat(QFile::encodeName(folder.path).constData(), &named) != 0 || !sameFile(named, folder.info)) {
            *retry = true; // the working folder changed meanwhile
            return false;
        }
    }

    // Counts the links followed in the whole walk, so a chain or loop of links ends with ELOOP
    // once there are more than maximumLinks.
    int links = 0;
    while (!names.empty()) {
        const QByteArray name = names.front();
        names.pop_front();
        const bool last = names.empty();
        const QString here = childOf(folder.path, name);

        // ".." is opened from the folder's own descriptor, so it is the real parent even when the
        // path text came through a link.
        if (name == "..") {
            if (!folder.open(folder.descriptor.get(), ".."))
                return failed(verdict, here, errno);
            folder.path = parentOf(folder.path);
            if (last)
                return refuse(verdict, Refusal::NotRegular, QStringLiteral("%1 names a folder").arg(shown));
            continue;
        }

        struct stat entry;
        // Looked at without following, so a link is seen as a link and the walk follows it itself.
        if (::fstatat(folder.descriptor.get(), name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return failed(verdict, here, errno);
            // A missing last name is a result, not a failure: the Location says that nothing is
            // there.
            if (last)
                return arrive(folder, name, nullptr, location);
            if (!makeFolders)
                return failed(verdict, here, ENOENT);
            // The system takes the umask off 0777 itself.
            if (::mkdirat(folder.descriptor.get(), name.constData(), folder.shared ? 0700 : 0777) != 0
                && errno != EEXIST)
                return failed(verdict, here, errno);
            names.push_front(name); // looked at again, made now
            continue;
        }

        // Checked for every name in a shared folder, before it is followed or entered.
        if (folder.shared && !isTrusted(entry, folder.info)) {
            return refuse(verdict, Refusal::Foreign,
                          QStringLiteral("%1 belongs to another user, in a folder others may write in").arg(here));
        }

        // resolveEntry stops at the last name, whatever it is, a link included.
        if (last && !followLast)
            return arrive(folder, name, &entry, location);

        if (S_ISLNK(entry.st_mode)) {
            if (++links > maximumLinks)
                return failed(verdict, here, ELOOP);
            QByteArray target;
            // ENOENT or EINVAL means the link went away or stopped being a link since fstatat, so
            // the walk starts over.
            if (!readLink(folder.descriptor.get(), name, &target)) {
                if (errno == ENOENT || errno == EINVAL) {
                    *retry = true;
                    return false;
                }
                return failed(verdict, here, errno);
            }
            if (target.isEmpty())
                return failed(verdict, here, ENOENT);
            if (target.endsWith('/') && last)
                return refuse(verdict, Refusal::NotRegular, QStringLiteral("%1 leads to a folder").arg(here));
            // The link's names go in front of those still to walk: a relative target goes on from
            // the folder that holds the link, an absolute one from the root. For example, a/l/x
            // with l leading to ../b leaves "..", b, x to walk from a.
            std::deque<QByteArray> inLink = namesOf(target);
            names.insert(names.begin(), inLink.begin(), inLink.end());
            if (target.startsWith('/')) {
                folder.path = QStringLiteral("/");
                if (!folder.open(AT_FDCWD, "/"))
                    return failed(verdict, folder.path, errno);
            }
            // A target such as "/" or "." leaves no name to walk, so it led to a folder.
            if (names.empty())
                return refuse(verdict, Refusal::NotRegular, QStringLiteral("%1 leads to a folder").arg(here));
            continue;
        }

        // The last name, after any links, must pass mayWrite; the caller's Location is only filled
        // when it does.
        if (last) {
            Location found;
            arrive(folder, name, &entry, &found);
            if (!mayWrite(found, entry, verdict))
                return false;
            *location = std::move(found);
            return true;
        }

        if (!S_ISDIR(entry.st_mode))
            return failed(verdict, here, ENOTDIR);
        Folder next;
        next.path = here;
        if (!next.open(folder.descriptor.get(), name.constData())) {
            // ENOENT or ENOTDIR means the entry went away, or became something other than a
            // folder, since fstatat: the walk is tried again.
            if (errno == ENOENT || errno == ENOTDIR) {
                *retry = true;
                return false;
            }
            return failed(verdict, here, errno);
        }
        // O_PATH does not refuse a link put in the folder's place: it would
        // open the link itself.
        if (!sameFile(next.info, entry)) {
            *retry = true;
            return false;
        }
        // The move closes the previous folder's descriptor.
        folder = std::move(next);
    }
    return refuse(verdict, Refusal::NotRegular, QStringLiteral("%1 names a folder").arg(shown));
}

// Each attempt starts from an empty verdict; only a walk that asks for a retry is tried again, and
// after the last attempt the path is said to have changed.
bool walkWithRetries(const QString& path, bool makeFolders, bool followLast, Location* location, Verdict* verdict)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        bool retry = false;
        *verdict = Verdict();
        if (walkOnce(path, makeFolders, followLast, location, verdict, &retry))
            return true;
        if (!retry)
            return false;
    }
    return refuse(verdict, Refusal::Failed,
                  QStringLiteral("%1 changed while it was opened").arg(QDir::toNativeSeparators(path)));
}

// The umask, read without changing it (umask() would, for every thread).
mode_t currentUmask()
{
    // 022 is kept when /proc cannot be read or holds no Umask line.
    mode_t mask = 022;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                // The value after "Umask:" is read as octal: "0027" gives 027.
                const uint value = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    mask = mode_t(value);
                break;
            }
        }
    }
    return mask;
}

// Whether the user may do `mode` in the folder open as a path.
bool folderAllows(int folder, int mode)
{
    // AT_EMPTY_PATH asks about the descriptor's own folder, and AT_EACCESS judges by the effective
    // user.
    if (::faccessat(folder, "", mode, AT_EACCESS | AT_EMPTY_PATH) == 0)
        return true;
    if (errno != EINVAL && errno != ENOENT && errno != ENOSYS)
        return false;
    // A system that cannot look at a descriptor itself is asked by its name
    // in /proc, which leads to the same folder.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(folder);
    return ::faccessat(AT_FDCWD, self.constData(), mode, AT_EACCESS) == 0;
}

} // namespace

// A result that fills the whole 4096-byte buffer may have been cut short, so it is a failure like
// a read error.
bool readLink(int folder, const QByteArray& name, QByteArray* target)
{
    QByteArray buffer(4096, '\0');
    const ssize_t length = ::readlinkat(folder, name.constData(), buffer.data(), buffer.size());
    if (length < 0 || length >= buffer.size())
        return false;
    buffer.truncate(int(length));
    *target = buffer;
    return true;
}

// Joins without doubling the root's slash: ("/", "etc") gives "/etc", and ("/etc", "x") gives
// "/etc/x".
QString childOf(const QString& folderPath, const QByteArray& name)
{
    const QString child = QFile::decodeName(name);
    return folderPath.endsWith(QLatin1Char('/')) ? folderPath + child
                                                 : folderPath + QLatin1Char('/') + child;
}

QString Location::path() const
{
    return childOf(folderPath, name);
}

// Follows a link in the last place too, so the Location ends on a regular file that passed
// mayWrite, or on a name with nothing there.
bool resolve(const QString& path, bool makeFolders, Location* location, Verdict* verdict)
{
    return walkWithRetries(path, makeFolders, true, location, verdict);
}

// Stops at the last name whatever it is, so a link there is returned as itself.
bool resolveEntry(const QString& path, Location* location, Verdict* verdict, bool makeFolders)
{
    return walkWithRetries(path, makeFolders, false, location, verdict);
}

// Shared when anyone may write in the folder, or its group may and the sticky bit is set. For
// example, 1777 and 1770 are shared; 0755 and 0775 are not.
bool isShared(const struct stat& folder)
{
    const bool sticky = (folder.st_mode & S_ISVTX) != 0;
    return (folder.st_mode & S_IWOTH) != 0 || (sticky && (folder.st_mode & S_IWGRP) != 0);
}

// Judged by the effective user: the user's own entries, root's and the folder owner's are taken.
bool isTrusted(const struct stat& entry, const struct stat& folder)
{
    return entry.st_uid == ::geteuid() || entry.st_uid == 0 || entry.st_uid == folder.st_uid;
}

// A file must be regular and, in a shared folder, trusted by isTrusted and without other hard
// links.
bool mayWrite(const Location& location, const struct stat& file, Verdict* verdict)
{
    const QString here = location.path();
    if (!S_ISREG(file.st_mode))
        return refuse(verdict, Refusal::NotRegular, QStringLiteral("%1 is %2").arg(here, kindOf(file.st_mode)));
    if (location.shared && !isTrusted(file, location.folderInfo)) {
        return refuse(verdict, Refusal::Foreign,
                      QStringLiteral("%1 belongs to another user, in a folder others may write in").arg(here));
    }
    if (location.shared && file.st_nlink > 1) {
        return refuse(verdict, Refusal::Foreign,
                      QStringLiteral("%1 has other names as well, in a folder others may write in").arg(here));
    }
    return true;
}

bool userMayWrite(const Location& location, Verdict* verdict)
{
    // An existing file is judged by its own permissions; a new name by the
    // folder's (writing and passing through). Other failures (a read-only
    // file system, say) are left to the write itself, which names them.
    const int folder = location.folder.get();
    const bool allowed = location.exists
        ? ::faccessat(folder, location.name.constData(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0
        : folderAllows(folder, W_OK | X_OK);
    // errno is from the check that said no; any reason other than EACCES or EPERM lets the write
    // go ahead and fail on its own.
    if (allowed || (errno != EACCES && errno != EPERM))
        return true;
    return refuse(verdict, Refusal::Denied,
                  location.exists
                      ? QStringLiteral("%1 may not be written: %2").arg(location.path(), systemReason(EACCES))
                      : QStringLiteral("%1 takes no new file: %2").arg(location.folderPath, systemReason(EACCES)));
}

// 0600 in a shared folder, whatever the umask; otherwise 0666 less the umask, so 0644 under 022.
mode_t newFileMode(bool shared)
{
    return shared ? 0600 : 0666 & ~currentUmask();
}

// A phrase for messages; a link or any type not listed is "not a regular file".
QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a regular file");
}

// Clears O_NONBLOCK once the descriptor is known to be a regular file, so later reads and writes
// wait as usual.
void makeBlocking(int descriptor)
{
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
}

// Sets a refusal with no errno and returns false, so callers can return it directly.
bool refuse(Verdict* verdict, Refusal refusal, const QString& why)
{
    verdict->refusal = refusal;
    verdict->why = why;
    verdict->error = 0;
    return false;
}

// Failed and None are never reported; every other refusal goes to the reporter when one is set.
// Always false.
bool reported(const Verdict& verdict)
{
    if (verdict.refusal != Refusal::Failed && verdict.refusal != Refusal::None) {
        if (const RefusalReporter report = refusalReporter.load())
            report(verdict);
    }
    return false;
}

} // namespace walk

using namespace walk;

// Closes the descriptor held, if any, before taking the new one, which may be negative for none.
void Descriptor::reset(int descriptor)
{
    if (fd >= 0)
        ::close(fd);
    fd = descriptor;
}

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void setRefusalReporter(RefusalReporter reporter)
{
    refusalReporter.store(reporter);
}

namespace {

// Resolves, checks, opens and checks again, until the file opened is the one the walk judged;
// returns the descriptor, or -1 with `out` set.
int openChecked(const QString& path, const WriteOptions& options, Verdict* out, bool* shared)
{
    if (shared)
        *shared = true; // until the walk knows better
    for (int attempt = 0; attempt < attempts; ++attempt) {
        Location location;
        if (!resolve(path, options.makeFolders, &location, out) || !userMayWrite(location, out))
            return -1;
        if (shared)
            *shared = location.shared;
        // Non-blocking, so that a FIFO put in the file's place meanwhile
        // cannot hold the opening up; it is refused below.
        const int writing = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
        Descriptor file;
        if (location.exists) {
            // O_NOFOLLOW makes a link put in the file's place since the walk fail with ELOOP.
            file.reset(::openat(location.folder.get(), location.name.constData(), writing));
        } else {
            // The system takes the umask off 0666 itself.
            const mode_t mode = options.privateNewFile || location.shared ? 0600 : 0666;
            // O_EXCL makes a name that appeared since the walk fail with EEXIST instead of being
            // opened.
            file.reset(::openat(location.folder.get(), location.name.constData(), writing | O_CREAT | O_EXCL, mode));
        }
        if (file.get() < 0) {
            // ENXIO is what a non-blocking write open of a FIFO with no reader gives.
            if (errno == EEXIST || errno == ENOENT || errno == ELOOP || errno == ENXIO)
                continue; // the name changed meanwhile: looked at again
            failed(out, location.path(), errno);
            return -1;
        }
        struct stat opened;
        if (::fstat(file.get(), &opened) != 0) {
            failed(out, location.path(), errno);
            return -1;
        }
        // The opened inode is judged again, as the name may have been swapped after the walk.
        if (!mayWrite(location, opened, out))
            return -1;
        // An existing file must be the very inode the walk saw; a new one was made by this open.
        if (location.exists && !sameFile(opened, location.entry))
            continue;
        makeBlocking(file.get());
        // Truncation comes only after every check, so a refused file is never emptied.
        if (options.truncate && ::ftruncate(file.get(), 0) != 0) {
            failed(out, location.path(), errno);
            return -1;
        }
        *out = Verdict();
        // The verdict left by earlier attempts is cleared, and release() keeps the Descriptor from
        // closing what is returned.
        return file.release();
    }
    refuse(out, Refusal::Failed,
           QStringLiteral("%1 changed while it was opened").arg(QDir::toNativeSeparators(path)));
    return -1;
}

} // namespace

// With no verdict given, a local one is filled so that refusals are still reported; `shared` may
// be null.
int openForWriting(const QString& path, const WriteOptions& options, Verdict* verdict, bool* shared)
{
    Verdict local;
    Verdict* out = verdict ? verdict : &local;
    const int descriptor = openChecked(path, options, out, shared);
    if (descriptor < 0)
        reported(*out);
    return descriptor;
}

std::unique_ptr<QFile> openFileForWriting(const QString& path, const WriteOptions& options, Verdict* verdict)
{
    const int descriptor = openForWriting(path, options, verdict);
    if (descriptor < 0)
        return nullptr;
    auto file = std::make_unique<QFile>();
    // From here the QFile closes the descriptor (AutoCloseHandle); when it cannot take it, the
    // descriptor is closed by hand.
    if (!file->open(descriptor, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        if (verdict)
            refuse(verdict, Refusal::Failed, file->errorString());
        return nullptr;
    }
    return file;
}

// Walks and checks permissions only, opening no file; the verdict comes back empty when writing
// would be allowed.
Verdict check(const QString& path)
{
    Verdict verdict;
    Location location;
    if (!resolve(path, false, &location, &verdict) || !userMayWrite(location, &verdict))
        reported(verdict);
    return verdict;
}

std::unique_ptr<QFile> openForReading(const QString& path, Verdict* verdict)
{
    Verdict local;
    Verdict* out = verdict ? verdict : &local;
    const QByteArray name = QFile::encodeName(path);
    // An empty path, or one that encodes to nothing, fails as ENOENT.
    if (name.isEmpty()) {
        failed(out, path, ENOENT);
        return nullptr;
    }
    // Found as a path first (O_PATH opens nothing, not even a device), then
    // opened for reading through that very inode only when it is a regular
    // file, so no name swapped in between is ever opened.
    Descriptor found(::open(name.constData(), O_PATH | O_CLOEXEC));
    struct stat status;
    if (found.get() < 0 || ::fstat(found.get(), &status) != 0) {
        failed(out, path, errno);
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        refuse(out, Refusal::NotRegular, QStringLiteral("%1 is %2").arg(path, kindOf(status.st_mode)));
        return nullptr;
    }
    // Opening /proc/self/fd/N reopens the inode the O_PATH descriptor holds, without looking the
    // name up again.
    const QByteArray reopen = "/proc/self/fd/" + QByteArray::number(found.get());
    Descriptor descriptor(::open(reopen.constData(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    if (descriptor.get() < 0 || ::fstat(descriptor.get(), &opened) != 0) {
        failed(out, path, errno);
        return nullptr;
    }
    // The inode reopened must be the one looked at, and still a regular file.
    if (!sameFile(opened, status) || !S_ISREG(opened.st_mode)) {
        refuse(out, Refusal::Failed, QStringLiteral("%1 changed while it was opened").arg(path));
        return nullptr;
    }
    auto file = std::make_unique<QFile>();
    if (!file->open(descriptor.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        refuse(out, Refusal::Failed, file->errorString());
        return nullptr;
    }
    // The QFile owns the descriptor now.
    descriptor.release();
    *out = Verdict();
    return file;
}

} // namespace FileDoor
