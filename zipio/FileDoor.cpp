#include "FileDoor.h"

#include "FileDoorWalk.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

namespace FileDoor {
namespace walk {

namespace {

// As many links as the system itself follows in one path.
const int maximumLinks = 40;
// Another look when a name changes between two looks at it.
const int attempts = 4;

bool isTrustedOwner(uid_t owner)
{
    return owner == ::geteuid() || owner == 0;
}

// Others may write in a folder that group or others may write, or that
// belongs to another user (root aside).
bool othersMayWrite(const struct stat& folder)
{
    return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !isTrustedOwner(folder.st_uid);
}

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

std::deque<QByteArray> namesOf(const QByteArray& path)
{
    std::deque<QByteArray> names;
    for (const QByteArray& name : path.split('/')) {
        if (!name.isEmpty() && name != ".")
            names.push_back(name);
    }
    return names;
}

QString parentOf(const QString& folderPath)
{
    const int slash = folderPath.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : folderPath.left(slash);
}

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

// One walk of `path`; `retry` is set when a name changed under it.
bool walkOnce(const QString& path, bool makeFolders, bool followLast, Location* location, Verdict* verdict,
              bool* retry)
{
    *retry = false;
    const QString shown = QDir::toNativeSeparators(path);
    const QByteArray encoded = QFile::encodeName(path);
    if (encoded.isEmpty())
        return refuse(verdict, Refusal::Failed, QStringLiteral("no path was given"));
    if (encoded.endsWith('/') || encoded.endsWith("/.") || encoded.endsWith("/..") || encoded == "."
        || encoded == "..")
        return refuse(verdict, Refusal::NotRegular, QStringLiteral("%1 names a folder").arg(shown));

    Descriptor folder;
    QString folderPath;
    std::deque<QByteArray> names = namesOf(encoded);
    if (encoded.startsWith('/')) {
        folder.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        folderPath = QStringLiteral("/");
    } else {
        folder.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        folderPath = QDir::current().canonicalPath();
    }
    if (folder.get() < 0 || folderPath.isEmpty())
        return refuse(verdict, Refusal::Failed, systemReason(errno));
    struct stat folderInfo;
    if (::fstat(folder.get(), &folderInfo) != 0)
        return refuse(verdict, Refusal::Failed, systemReason(errno));
    struct stat named;
    if (::stat(QFile::encodeName(folderPath).constData(), &named) != 0 || named.st_dev != folderInfo.st_dev
        || named.st_ino != folderInfo.st_ino) {
        *retry = true; // the working folder changed meanwhile
        return false;
    }
    bool shared = othersMayWrite(folderInfo);

    int links = 0;
    while (!names.empty()) {
        const QByteArray name = names.front();
        names.pop_front();
        const bool last = names.empty();
        const QString here = childOf(folderPath, name);

        if (name == "..") {
            folder.reset(::openat(folder.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (folder.get() < 0 || ::fstat(folder.get(), &folderInfo) != 0)
                return refuse(verdict, Refusal::Failed, systemReason(errno));
            folderPath = parentOf(folderPath);
            shared = othersMayWrite(folderInfo);
            if (last)
                return refuse(verdict, Refusal::NotRegular, QStringLiteral("%1 names a folder").arg(shown));
            continue;
        }

        struct stat entry;
        if (::fstatat(folder.get(), name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return refuse(verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(here, systemReason(errno)));
            if (last) {
                location->folder = std::move(folder);
                location->folderPath = folderPath;
                location->name = name;
                location->shared = shared;
                location->exists = false;
                return true;
            }
            if (!makeFolders)
                return refuse(verdict, Refusal::Failed,
                              QStringLiteral("%1: %2").arg(here, systemReason(ENOENT)));
            if (::mkdirat(folder.get(), name.constData(), shared ? 0700 : 0777) != 0 && errno != EEXIST)
                return refuse(verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(here, systemReason(errno)));
            names.push_front(name); // looked at again, made now
            continue;
        }

        if (shared && !isTrustedOwner(entry.st_uid)) {
            return refuse(verdict, Refusal::Foreign,
                          QStringLiteral("%1 belongs to another user, in a folder others may write in")
                              .arg(here));
        }

        if (last && !followLast) {
            location->folder = std::move(folder);
            location->folderPath = folderPath;
            location->name = name;
            location->shared = shared;
            location->exists = true;
            location->entry = entry;
            return true;
        }

        if (S_ISLNK(entry.st_mode)) {
            if (++links > maximumLinks)
                return refuse(verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(here, systemReason(ELOOP)));
            QByteArray target;
            if (!readLink(folder.get(), name, &target)) {
                if (errno == ENOENT || errno == EINVAL) {
                    *retry = true;
                    return false;
                }
                return refuse(verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(here, systemReason(errno)));
            }
            if (target.isEmpty())
                return refuse(verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(here, systemReason(ENOENT)));
            if (target.endsWith('/') && last)
                return refuse(verdict, Refusal::NotRegular, QStringLiteral("%1 leads to a folder").arg(here));
            std::deque<QByteArray> inLink = namesOf(target);
            names.insert(names.begin(), inLink.begin(), inLink.end());
            if (target.startsWith('/')) {
                folder.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (folder.get() < 0 || ::fstat(folder.get(), &folderInfo) != 0)
                    return refuse(verdict, Refusal::Failed, systemReason(errno));
                folderPath = QStringLiteral("/");
                shared = othersMayWrite(folderInfo);
            }
            if (names.empty())
                return refuse(verdict, Refusal::NotRegular, QStringLiteral("%1 leads to a folder").arg(here));
            continue;
        }

        if (last) {
            if (!S_ISREG(entry.st_mode)) {
                return refuse(verdict, Refusal::NotRegular,
                              QStringLiteral("%1 is %2").arg(here, kindOf(entry.st_mode)));
            }
            if (shared && entry.st_nlink > 1) {
                return refuse(verdict, Refusal::Foreign,
                              QStringLiteral("%1 has other names as well, in a folder others may write in")
                                  .arg(here));
            }
            location->folder = std::move(folder);
            location->folderPath = folderPath;
            location->name = name;
            location->shared = shared;
            location->exists = true;
            location->entry = entry;
            return true;
        }

        if (!S_ISDIR(entry.st_mode))
            return refuse(verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(here, systemReason(ENOTDIR)));
        Descriptor next(::openat(folder.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
                *retry = true;
                return false;
            }
            return refuse(verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(here, systemReason(errno)));
        }
        if (::fstat(next.get(), &folderInfo) != 0)
            return refuse(verdict, Refusal::Failed, systemReason(errno));
        if (folderInfo.st_dev != entry.st_dev || folderInfo.st_ino != entry.st_ino) {
            *retry = true;
            return false;
        }
        folder = std::move(next);
        folderPath = here;
        shared = othersMayWrite(folderInfo);
    }
    return refuse(verdict, Refusal::NotRegular, QStringLiteral("%1 names a folder").arg(shown));
}

} // namespace

QString childOf(const QString& folderPath, const QByteArray& name)
{
    const QString child = QFile::decodeName(name);
    return folderPath.endsWith(QLatin1Char('/')) ? folderPath + child
                                                 : folderPath + QLatin1Char('/') + child;
}

void Descriptor::reset(int descriptor)
{
    if (fd >= 0)
        ::close(fd);
    fd = descriptor;
}

QString Location::path() const
{
    return childOf(folderPath, name);
}

namespace {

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

} // namespace

bool resolve(const QString& path, bool makeFolders, Location* location, Verdict* verdict)
{
    return walkWithRetries(path, makeFolders, true, location, verdict);
}

bool resolveEntry(const QString& path, Location* location, Verdict* verdict)
{
    return walkWithRetries(path, false, false, location, verdict);
}

bool mayWrite(const Location& location, const struct stat& opened, Verdict* verdict)
{
    const QString here = location.path();
    if (!S_ISREG(opened.st_mode))
        return refuse(verdict, Refusal::NotRegular, QStringLiteral("%1 is %2").arg(here, kindOf(opened.st_mode)));
    if (location.shared && !isTrustedOwner(opened.st_uid)) {
        return refuse(verdict, Refusal::Foreign,
                      QStringLiteral("%1 belongs to another user, in a folder others may write in").arg(here));
    }
    if (location.shared && opened.st_nlink > 1) {
        return refuse(verdict, Refusal::Foreign,
                      QStringLiteral("%1 has other names as well, in a folder others may write in").arg(here));
    }
    return true;
}

mode_t newFileMode(bool shared)
{
    if (shared)
        return 0600;
    // The umask, read without changing it (umask() would, for every thread).
    mode_t mask = 022;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint value = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    mask = mode_t(value);
                break;
            }
        }
    }
    return 0666 & ~mask;
}

bool refuse(Verdict* verdict, Refusal refusal, const QString& why)
{
    verdict->refusal = refusal;
    verdict->why = why;
    return false;
}

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace walk

using namespace walk;

int openForWriting(const QString& path, const WriteOptions& options, Verdict* verdict)
{
    Verdict local;
    Verdict* out = verdict ? verdict : &local;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        Location location;
        if (!resolve(path, options.makeFolders, &location, out))
            return -1;
        // Non-blocking, so that a FIFO put in the file's place meanwhile
        // cannot hold the opening up; it is refused below.
        const int writing = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
        Descriptor file;
        if (location.exists) {
            file.reset(::openat(location.folder.get(), location.name.constData(), writing));
        } else {
            // The system takes the umask off 0666 itself.
            const mode_t mode = options.privateNewFile || location.shared ? 0600 : 0666;
            file.reset(::openat(location.folder.get(), location.name.constData(), writing | O_CREAT | O_EXCL, mode));
        }
        if (file.get() < 0) {
            if (errno == EEXIST || errno == ENOENT || errno == ELOOP || errno == ENXIO)
                continue; // the name changed meanwhile: looked at again
            refuse(out, Refusal::Failed, QStringLiteral("%1: %2").arg(location.path(), systemReason(errno)));
            return -1;
        }
        struct stat opened;
        if (::fstat(file.get(), &opened) != 0) {
            refuse(out, Refusal::Failed, systemReason(errno));
            return -1;
        }
        if (!mayWrite(location, opened, out))
            return -1;
        if (location.exists && (opened.st_dev != location.entry.st_dev || opened.st_ino != location.entry.st_ino))
            continue;
        ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
        if (options.truncate && ::ftruncate(file.get(), 0) != 0) {
            refuse(out, Refusal::Failed, QStringLiteral("%1: %2").arg(location.path(), systemReason(errno)));
            return -1;
        }
        *out = Verdict();
        return file.release();
    }
    refuse(out, Refusal::Failed,
           QStringLiteral("%1 changed while it was opened").arg(QDir::toNativeSeparators(path)));
    return -1;
}

std::unique_ptr<QFile> openFileForWriting(const QString& path, const WriteOptions& options, Verdict* verdict)
{
    const int descriptor = openForWriting(path, options, verdict);
    if (descriptor < 0)
        return nullptr;
    auto file = std::make_unique<QFile>();
    if (!file->open(descriptor, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        if (verdict)
            refuse(verdict, Refusal::Failed, file->errorString());
        return nullptr;
    }
    return file;
}

Verdict check(const QString& path, bool makeFolders)
{
    Verdict verdict;
    Location location;
    resolve(path, makeFolders, &location, &verdict);
    return verdict;
}

bool inSharedFolder(const QString& path)
{
    Verdict verdict;
    Location location;
    return resolve(path, false, &location, &verdict) && location.shared;
}

std::unique_ptr<QFile> openForReading(const QString& path, Verdict* verdict)
{
    Verdict local;
    Verdict* out = verdict ? verdict : &local;
    const QByteArray name = QFile::encodeName(path);
    struct stat status;
    // Checked before opening, so that no device is opened at all, and again
    // on what was opened, in case the name was replaced in between; a FIFO
    // put there meanwhile does not block the opening.
    if (name.isEmpty() || ::stat(name.constData(), &status) != 0) {
        refuse(out, Refusal::Failed, QStringLiteral("%1: %2").arg(path, systemReason(name.isEmpty() ? ENOENT : errno)));
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        refuse(out, Refusal::NotRegular, QStringLiteral("%1 is %2").arg(path, kindOf(status.st_mode)));
        return nullptr;
    }
    Descriptor descriptor(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (descriptor.get() < 0) {
        refuse(out, Refusal::Failed, QStringLiteral("%1: %2").arg(path, systemReason(errno)));
        return nullptr;
    }
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        refuse(out, Refusal::NotRegular, QStringLiteral("%1 is %2").arg(path, kindOf(status.st_mode)));
        return nullptr;
    }
    ::fcntl(descriptor.get(), F_SETFL, ::fcntl(descriptor.get(), F_GETFL) & ~O_NONBLOCK);
    auto file = std::make_unique<QFile>();
    if (!file->open(descriptor.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        refuse(out, Refusal::Failed, file->errorString());
        return nullptr;
    }
    descriptor.release();
    *out = Verdict();
    return file;
}

bool isRegularOrAbsent(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status;
    if (name.isEmpty())
        return false;
    if (::stat(name.constData(), &status) != 0)
        return errno == ENOENT;
    return S_ISREG(status.st_mode);
}

} // namespace FileDoor
