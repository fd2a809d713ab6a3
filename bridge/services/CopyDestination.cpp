#include "CopyDestination.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Another step's worth of tries when a name changes between two looks at it.
const int attempts = 4;

// Closes the descriptor it holds when it goes.
class Descriptor
{
public:
    explicit Descriptor(int descriptor = -1) : fd(descriptor) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd; }
    int release()
    {
        const int held = fd;
        fd = -1;
        return held;
    }
    void reset(int descriptor = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = descriptor;
    }

private:
    int fd;
};

QString lastError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool isOwn(const struct stat& info)
{
    return info.st_uid == ::geteuid();
}

struct Outcome
{
    QString why;
    bool planted = false;
};

int refuse(Outcome* outcome, const QString& why, bool planted = false)
{
    outcome->why = why;
    outcome->planted = planted;
    return -1;
}

// Opens the folder `name` in the folder open as `parent`: a real folder, or
// one that a link of this user's leads to; made (0700) when it is missing.
int openFolder(int parent, const QByteArray& name, Outcome* outcome)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int folder = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder >= 0)
            return folder;
        if (errno == ENOENT) {
            if (::mkdirat(parent, name.constData(), 0700) != 0 && errno != EEXIST)
                return refuse(outcome, lastError());
            continue;
        }
        // A link (refused by O_NOFOLLOW) or no folder at all.
        if (errno != ENOTDIR && errno != ELOOP)
            return refuse(outcome, lastError());
        struct stat named;
        if (::fstatat(parent, name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            return refuse(outcome, lastError());
        }
        if (!S_ISLNK(named.st_mode))
            return refuse(outcome, QStringLiteral("it is not a folder"));
        if (!isOwn(named))
            return refuse(outcome, QStringLiteral("a link of another user's is on the way"), true);
        const int linked = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (linked >= 0)
            return linked;
        return refuse(outcome, lastError());
    }
    return refuse(outcome, QStringLiteral("it changed while it was opened"));
}

// Opens the file `name` in the folder open as `parent` for writing, without
// truncating it: made new (0600), or an existing regular file of this
// user's, reached directly or through a link of this user's.
int openFile(int parent, const QByteArray& name, Outcome* outcome)
{
    // Non-blocking: a pipe put in the file's place must not hold the copy up.
    const int writing = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        struct stat named;
        if (::fstatat(parent, name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return refuse(outcome, lastError());
            const int made = ::openat(parent, name.constData(), writing | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            if (made >= 0 || errno != EEXIST) {
                if (made < 0)
                    return refuse(outcome, lastError());
                ::fcntl(made, F_SETFL, ::fcntl(made, F_GETFL) & ~O_NONBLOCK);
                return made;
            }
            continue; // made by someone else meanwhile: looked at again
        }

        Descriptor file;
        const bool throughLink = S_ISLNK(named.st_mode);
        if (throughLink) {
            if (!isOwn(named))
                return refuse(outcome, QStringLiteral("it is a link of another user's"), true);
            // The user's own link is followed, as any path the page names;
            // the file it leads to is checked below once it is open.
            struct stat target;
            if (::fstatat(parent, name.constData(), &target, 0) == 0) {
                if (!S_ISREG(target.st_mode))
                    return refuse(outcome, QStringLiteral("it is not a regular file"));
                file.reset(::openat(parent, name.constData(), writing));
            } else if (errno == ENOENT) {
                file.reset(::openat(parent, name.constData(), writing | O_CREAT, 0600));
            } else {
                return refuse(outcome, lastError());
            }
        } else if (S_ISREG(named.st_mode)) {
            if (!isOwn(named))
                return refuse(outcome, QStringLiteral("it belongs to another user"), true);
            file.reset(::openat(parent, name.constData(), writing | O_NOFOLLOW));
        } else {
            // Never opened at all: opening a device may already act.
            return refuse(outcome, QStringLiteral("it is not a regular file"));
        }
        if (file.get() < 0) {
            if (!throughLink && (errno == ENOENT || errno == ELOOP))
                continue; // replaced meanwhile: looked at again
            return refuse(outcome, lastError());
        }

        struct stat opened;
        if (::fstat(file.get(), &opened) != 0)
            return refuse(outcome, lastError());
        if (!S_ISREG(opened.st_mode))
            return refuse(outcome, QStringLiteral("it is not a regular file"));
        if (!isOwn(opened))
            return refuse(outcome, QStringLiteral("it belongs to another user"), true);
        if (opened.st_nlink > 1)
            return refuse(outcome, QStringLiteral("the file has other names as well"), true);
        ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
        return file.release();
    }
    return refuse(outcome, QStringLiteral("it changed while it was opened"));
}

} // namespace

int CopyDestination::open(const QString& folder, const QString& relativePath, QString* why, bool* planted)
{
    Outcome outcome;
    const int descriptor = [&]() -> int {
        QStringList parts = relativePath.split(QLatin1Char('/'));
        const QString fileName = parts.takeLast();
        if (fileName.isEmpty() || fileName == QLatin1String(".") || fileName == QLatin1String(".."))
            return refuse(&outcome, QStringLiteral("it names no file"));

        // The folder itself is the system's choice and is trusted as it is.
        const QByteArray folderName = QFile::encodeName(folder);
        Descriptor current(::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (current.get() < 0 && errno == ENOENT && QDir().mkpath(folder))
            current.reset(::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (current.get() < 0)
            return refuse(&outcome, lastError());
        for (const QString& part : parts) {
            if (part.isEmpty() || part == QLatin1String("."))
                continue;
            const int next = openFolder(current.get(), QFile::encodeName(part), &outcome);
            if (next < 0)
                return -1;
            current.reset(next);
        }
        return openFile(current.get(), QFile::encodeName(fileName), &outcome);
    }();
    if (why)
        *why = outcome.why;
    if (planted)
        *planted = outcome.planted;
    return descriptor;
}
