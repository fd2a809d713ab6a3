#include "CopyFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const QString folderPrefix = QStringLiteral("run-");

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

// True when `path` names (without following a link) the folder open as `descriptor`.
bool isOpenAs(const QString& path, int descriptor)
{
    struct stat named;
    struct stat open;
    return ::lstat(encoded(path).constData(), &named) == 0 && ::fstat(descriptor, &open) == 0
           && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Makes the root when it is missing and checks that it is a folder of this
// user that nobody else may enter (a folder others planted, or a link, is
// never used). Returns an empty text or why the root cannot be used.
QString prepareRoot(const QString& root)
{
    const QByteArray name = encoded(root);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return QString::fromLocal8Bit(std::strerror(errno));
    struct stat info;
    if (::lstat(name.constData(), &info) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("it is not a folder");
    if (info.st_uid != ::geteuid())
        return QStringLiteral("it belongs to another user");
    if ((info.st_mode & 077) != 0 && ::chmod(name.constData(), 0700) != 0)
        return QStringLiteral("others may enter it");
    return QString();
}

// Opens the folder at `path` (never through a link) for its lock.
int openFolder(const QString& path)
{
    return ::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names of this user's folders beside the root, for when the root
// cannot be used: "<root>-XXXXXX".
QString fallbackPrefix()
{
    return QFileInfo(CopyFolder::rootPath()).fileName() + QLatin1Char('-');
}

// The folder made last, as bytes, for removeWithoutLocks(): written under
// the object's mutex, read without it; `published` is false while the name
// changes.
char publishedName[PATH_MAX];
std::atomic<bool> published(false);

// One entry as the kernel lists a folder (getdents64).
struct FolderEntry
{
    ino64_t inode;
    off64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

bool isDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Removes everything in the open folder `folder`, never through a link,
// with system calls only. Gives up below `depth` levels.
void removeEntriesAt(int folder, int depth)
{
    alignas(8) char buffer[4096];
    for (;;) {
        const long listed = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (listed <= 0)
            return;
        for (long at = 0; at < listed;) {
            const FolderEntry* entry = reinterpret_cast<const FolderEntry*>(buffer + at);
            at += entry->length;
            const char* name = entry->name;
            if (isDotOrDotDot(name) || ::unlinkat(folder, name, 0) == 0 || depth <= 0)
                continue;
            const int inner = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0)
                continue;
            removeEntriesAt(inner, depth - 1);
            ::close(inner);
            ::unlinkat(folder, name, AT_REMOVEDIR);
        }
    }
}

// Removes the folder at `path`, open as `descriptor`, with everything in
// it: relative to descriptors, never through a link.
bool removeFolderAt(const QString& path, int descriptor)
{
    const int listing = ::openat(descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return false;
    removeEntriesAt(listing, 32);
    ::close(listing);
    return isOpenAs(path, descriptor) && ::rmdir(encoded(path).constData()) == 0;
}

} // namespace

void CopyFolder::publish(const QString& made)
{
    published.store(false);
    const QByteArray name = encoded(made);
    if (made.isEmpty() || name.size() >= int(sizeof publishedName))
        return;
    std::memcpy(publishedName, name.constData(), size_t(name.size()) + 1);
    published.store(true);
}

void CopyFolder::removeWithoutLocks()
{
    if (!published.exchange(false))
        return;
    const int descriptor = ::open(publishedName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return;
    removeEntriesAt(descriptor, 32);
    ::close(descriptor);
    ::rmdir(publishedName);
}

CopyFolder::CopyFolder() = default;

CopyFolder::~CopyFolder()
{
    remove();
}

QString CopyFolder::rootPath()
{
    QString application = QCoreApplication::applicationName();
    if (application.isEmpty())
        application = QStringLiteral("kelshell");
    return QDir::tempPath() + QLatin1Char('/') + application + QStringLiteral("-copies-")
           + QString::number(::geteuid());
}

bool CopyFolder::holdsFolder() const
{
    return lockDescriptor >= 0 && isOpenAs(folder, lockDescriptor);
}

QString CopyFolder::path()
{
    QString made;
    QStringList warnings;
    {
        QMutexLocker lock(&mutex);
        if (!folder.isEmpty() && holdsFolder())
            return folder;
        // Gone (or replaced) behind the program's back: a new one, locked again.
        release();
        QString rootFailure;
        QString failure;
        folder = makeFolder(&rootFailure, &failure);
        made = folder;
        publish(made);
        if (made.isEmpty()) {
            if (!failureReported)
                warnings << failure;
            rootReported = true;
        } else if (!rootFailure.isEmpty() && !rootReported) {
            warnings << rootFailure;
            rootReported = true;
        }
        failureReported = made.isEmpty();
    }
    // Logged without the lock: the log's own handler may remove the folder.
    for (const QString& warning : qAsConst(warnings))
        qWarning("%s", qUtf8Printable(warning));
    return made;
}

QString CopyFolder::makeFolder(QString* rootFailure, QString* failure)
{
    const QString root = rootPath();
    QString why = prepareRoot(root);
    if (why.isEmpty()) {
        const QString made =
            makeLockedFolder(root + QLatin1Char('/') + folderPrefix + QStringLiteral("XXXXXX"), &why);
        if (!made.isEmpty())
            return made;
    }
    // Whatever holds the root (a neighbour's folder, a file, a link) is left
    // as it is: a folder of the program's own beside it does instead.
    QString fallbackWhy;
    const QString made = makeLockedFolder(root + QStringLiteral("-XXXXXX"), &fallbackWhy);
    if (!made.isEmpty()) {
        *rootFailure =
            QStringLiteral("The copies folder %1 is not used: %2. Temporary copies are made in %3 instead.")
                .arg(root, why, made);
        return made;
    }
    *failure = QStringLiteral("Temporary copies cannot be made under %1: %2; nor beside it: %3")
                   .arg(root, why, fallbackWhy);
    return QString();
}

QString CopyFolder::makeLockedFolder(const QString& nameTemplate, QString* failure)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        QByteArray name = encoded(nameTemplate);
        if (!::mkdtemp(name.data())) {
            *failure = QString::fromLocal8Bit(std::strerror(errno));
            return QString();
        }
        const QString made = QFile::decodeName(name);
        const int descriptor = openFolder(made);
        if (descriptor < 0)
            continue;
        // Between mkdtemp() and the lock, a start that cleans up may take the
        // new folder for a dead program's and remove it: then the lock is on
        // a folder that is gone, and another is made.
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            ::close(descriptor);
            continue;
        }
        // Where the file system cannot lock, the folder is used unlocked:
        // nothing can then tell whether it is a dead program's, so nothing
        // removes it but this program.
        if (!isOpenAs(made, descriptor)) {
            ::close(descriptor);
            continue;
        }
        lockDescriptor = descriptor;
        return made;
    }
    *failure = QStringLiteral("no folder of its own could be made");
    return QString();
}

void CopyFolder::remove()
{
    QMutexLocker lock(&mutex);
    release();
}

void CopyFolder::release()
{
    if (!folder.isEmpty()) {
        publish(QString());
        // Only while the name is still the folder held: whatever was put in
        // its place stays.
        if (holdsFolder())
            removeFolderAt(folder, lockDescriptor);
    }
    folder.clear();
    if (lockDescriptor >= 0)
        ::close(lockDescriptor);
    lockDescriptor = -1;
}

int CopyFolder::removeStale()
{
    QMutexLocker lock(&mutex);
    int removed = removeUnheld(QDir::tempPath(), fallbackPrefix() + QStringLiteral("??????"));
    const QString root = rootPath();
    struct stat info;
    if (::lstat(encoded(root).constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid())
        removed += removeUnheld(root, folderPrefix + QLatin1Char('*'));
    return removed;
}

int CopyFolder::removeUnheld(const QString& parent, const QString& namePattern)
{
    int removed = 0;
    const QStringList names = QDir(parent).entryList(
        {namePattern}, QDir::Dirs | QDir::NoSymLinks | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString candidate = parent + QLatin1Char('/') + name;
        if (candidate == folder)
            continue;
        const int descriptor = openFolder(candidate);
        if (descriptor < 0)
            continue;
        // Another user's is never touched. Locked: its program still runs.
        // Not lockable at all: nobody can tell, so it stays as well.
        struct stat info;
        if (::fstat(descriptor, &info) == 0 && info.st_uid == ::geteuid()
            && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0 && isOpenAs(candidate, descriptor)
            && removeFolderAt(candidate, descriptor))
            ++removed;
        ::close(descriptor);
    }
    return removed;
}
