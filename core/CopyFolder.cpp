#include "CopyFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutexLocker>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

} // namespace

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
    QString failure;
    {
        QMutexLocker lock(&mutex);
        if (!folder.isEmpty() && holdsFolder())
            return folder;
        // Gone (or replaced) behind the program's back: a new one, locked again.
        release();
        folder = makeFolder(&failure);
        made = folder;
        if (!made.isEmpty() || failureReported)
            failure.clear();
        failureReported = made.isEmpty();
    }
    // Logged without the lock: the log's own handler may remove the folder.
    if (!failure.isEmpty())
        qWarning("%s", qUtf8Printable(failure));
    return made;
}

QString CopyFolder::makeFolder(QString* failure)
{
    const QString root = rootPath();
    QString why = prepareRoot(root);
    for (int attempt = 0; why.isEmpty() && attempt < 10; ++attempt) {
        QByteArray name = encoded(root + QLatin1Char('/') + folderPrefix + QStringLiteral("XXXXXX"));
        if (!::mkdtemp(name.data())) {
            why = QString::fromLocal8Bit(std::strerror(errno));
            break;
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
    *failure = QStringLiteral("Temporary copies cannot be made under %1: %2")
                   .arg(root, why.isEmpty() ? QStringLiteral("no folder of its own could be made") : why);
    return QString();
}

void CopyFolder::remove()
{
    QMutexLocker lock(&mutex);
    release();
}

void CopyFolder::release()
{
    if (!folder.isEmpty())
        QDir(folder).removeRecursively();
    folder.clear();
    if (lockDescriptor >= 0)
        ::close(lockDescriptor);
    lockDescriptor = -1;
}

int CopyFolder::removeStale()
{
    const QString root = rootPath();
    struct stat info;
    if (::lstat(encoded(root).constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return 0;

    QMutexLocker lock(&mutex);
    int removed = 0;
    const QStringList names = QDir(root).entryList({folderPrefix + QLatin1Char('*')},
                                                   QDir::Dirs | QDir::NoSymLinks | QDir::Hidden
                                                       | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString candidate = root + QLatin1Char('/') + name;
        if (candidate == folder)
            continue;
        const int descriptor = openFolder(candidate);
        if (descriptor < 0)
            continue;
        // Locked: its program still runs. Not lockable at all: nobody can
        // tell, so it stays as well.
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0 && isOpenAs(candidate, descriptor)
            && QDir(candidate).removeRecursively())
            ++removed;
        ::close(descriptor);
    }
    return removed;
}
