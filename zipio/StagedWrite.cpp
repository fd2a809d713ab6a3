#include "FileDoor.h"

#include "FileDoorWalk.h"
#include "DeviceCopy.h"

#include "core/ArchiveException.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileDoor {

using namespace walk;

class StagedWrite::Private
{
public:
    QString requested;
    Location target;
    Descriptor staging;
    QByteArray stagingName;
    struct stat stagingInfo = {};
    Verdict verdict;
    bool prepared = false;
    bool committed = false;
    MadeFile made;

    // Removes the staging file when it is still the one made.
    void removeStaging()
    {
        struct stat now;
        if (!stagingName.isEmpty() && target.folder.get() >= 0
            && ::fstatat(target.folder.get(), stagingName.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0
            && now.st_dev == stagingInfo.st_dev && now.st_ino == stagingInfo.st_ino)
            ::unlinkat(target.folder.get(), stagingName.constData(), 0);
    }

    // A staging name of its own beside the target: ".<name>.XXXXXX".
    bool makeStaging()
    {
        static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        for (int attempt = 0; attempt < 100; ++attempt) {
            QByteArray name = '.' + target.name + '.';
            for (int i = 0; i < 6; ++i)
                name += letters[QRandomGenerator::system()->bounded(int(sizeof letters) - 1)];
            const int fd = ::openat(target.folder.get(), name.constData(),
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                staging.reset(fd);
                stagingName = name;
                return ::fstat(fd, &stagingInfo) == 0;
            }
            if (errno != EEXIST) {
                return refuse(&verdict, Refusal::Failed,
                              QStringLiteral("cannot make a file in %1: %2")
                                  .arg(target.folderPath, systemReason(errno)));
            }
        }
        return refuse(&verdict, Refusal::Failed,
                      QStringLiteral("cannot make a file in %1: %2").arg(target.folderPath, systemReason(EEXIST)));
    }

    bool copyTarget(const std::atomic<bool>* stop)
    {
        Descriptor current(::openat(target.folder.get(), target.name.constData(),
                                    O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened;
        if (current.get() < 0 || ::fstat(current.get(), &opened) != 0)
            return refuse(&verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(target.path(), systemReason(errno)));
        if (!mayWrite(target, opened, &verdict))
            return false;
        ::fcntl(current.get(), F_SETFL, ::fcntl(current.get(), F_GETFL) & ~O_NONBLOCK);
        QFile from;
        QFile to;
        if (!from.open(current.get(), QIODevice::ReadOnly) || !to.open(staging.get(), QIODevice::WriteOnly))
            return refuse(&verdict, Refusal::Failed, target.path());
        try {
            DeviceCopy::copy(from, to, DeviceCopy::defaultChunkSize, -1, stop);
        } catch (const ArchiveException& e) {
            return refuse(&verdict, Refusal::Failed, e.message);
        }
        return to.flush() || refuse(&verdict, Refusal::Failed, to.errorString());
    }
};

StagedWrite::StagedWrite(const QString& targetPath) : d(new Private)
{
    d->requested = targetPath;
}

StagedWrite::~StagedWrite()
{
    if (!d->committed)
        d->removeStaging();
}

bool StagedWrite::prepare(bool keepContent, const std::atomic<bool>* stop, bool makeFolders)
{
    if (d->prepared)
        return false;
    if (!resolve(d->requested, makeFolders, &d->target, &d->verdict))
        return false;
    if (d->target.exists && !mayWrite(d->target, d->target.entry, &d->verdict))
        return false;
    if (keepContent && !d->target.exists)
        return refuse(&d->verdict, Refusal::Failed,
                      QStringLiteral("%1: %2").arg(d->target.path(), systemReason(ENOENT)));
    if (!d->makeStaging())
        return false;
    if (keepContent && !d->copyTarget(stop)) {
        d->removeStaging();
        d->staging.reset();
        d->stagingName.clear();
        return false;
    }
    d->prepared = true;
    return true;
}

QString StagedWrite::stagingPath() const
{
    return d->stagingName.isEmpty() ? QString() : childOf(d->target.folderPath, d->stagingName);
}

int StagedWrite::descriptor() const
{
    return d->staging.get();
}

bool StagedWrite::adopt(const QString& path)
{
    if (!d->prepared || d->committed)
        return false;
    const QByteArray name = QFile::encodeName(path);
    struct stat before;
    if (name.isEmpty() || ::lstat(name.constData(), &before) != 0 || !S_ISREG(before.st_mode))
        return false;
    if (::renameat(AT_FDCWD, name.constData(), d->target.folder.get(), d->stagingName.constData()) != 0)
        return false;
    Descriptor adopted(::openat(d->target.folder.get(), d->stagingName.constData(),
                                O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened;
    if (adopted.get() < 0 || ::fstat(adopted.get(), &opened) != 0 || opened.st_dev != before.st_dev
        || opened.st_ino != before.st_ino) {
        // Not what was moved: it goes back where it came from.
        ::renameat(d->target.folder.get(), d->stagingName.constData(), AT_FDCWD, name.constData());
        return false;
    }
    ::fcntl(adopted.get(), F_SETFL, ::fcntl(adopted.get(), F_GETFL) & ~O_NONBLOCK);
    d->staging = std::move(adopted);
    d->stagingInfo = opened;
    return true;
}

bool StagedWrite::commit(bool sync)
{
    if (!d->prepared || d->committed)
        return false;
    const int folder = d->target.folder.get();
    const QByteArray& name = d->target.name;
    // The old file's mode, or a new file's.
    struct stat now;
    mode_t mode = newFileMode(d->target.shared);
    if (::fstatat(folder, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(now.st_mode) && !S_ISLNK(now.st_mode)) {
            d->verdict.refusal = Refusal::NotRegular;
            d->verdict.why = QStringLiteral("%1 is no longer a regular file").arg(d->target.path());
            return false;
        }
        if (S_ISREG(now.st_mode) && !mayWrite(d->target, now, &d->verdict))
            return false;
        if (S_ISREG(now.st_mode))
            mode = now.st_mode & 07777;
    }
    if (::fchmod(d->staging.get(), mode) != 0 || (sync && ::fsync(d->staging.get()) != 0))
        return refuse(&d->verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(stagingPath(), systemReason(errno)));
    // The staging name must still be the file that was written, not one
    // put in its place where others may rename entries.
    struct stat staged;
    if (::fstatat(folder, d->stagingName.constData(), &staged, AT_SYMLINK_NOFOLLOW) != 0
        || staged.st_dev != d->stagingInfo.st_dev || staged.st_ino != d->stagingInfo.st_ino) {
        return refuse(&d->verdict, Refusal::Failed,
                      QStringLiteral("%1 was replaced while it was written").arg(stagingPath()));
    }
    if (::renameat(folder, d->stagingName.constData(), folder, name.constData()) != 0) {
        return refuse(&d->verdict, Refusal::Failed,
                      QStringLiteral("cannot move %1 to %2: %3")
                          .arg(stagingPath(), d->target.path(), systemReason(errno)));
    }
    d->committed = true;
    if (sync)
        ::fsync(folder);
    d->made = MadeFile::of(d->staging.get(), d->target.path());
    return true;
}

QString StagedWrite::targetPath() const
{
    return d->target.folderPath.isEmpty() ? QString() : d->target.path();
}

bool StagedWrite::inSharedFolder() const
{
    return d->prepared && d->target.shared;
}

const Verdict& StagedWrite::verdict() const
{
    return d->verdict;
}

MadeFile StagedWrite::made() const
{
    return d->made;
}

} // namespace FileDoor
