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
            && sameFile(now, stagingInfo))
            ::unlinkat(target.folder.get(), stagingName.constData(), 0);
    }

    // The target's name as far as it fits in a staging name: ".<name>.XXXXXX"
    // is 8 bytes longer, so a long name is cut (between characters) to what
    // the folder's file system takes.
    QByteArray stagingStem() const
    {
        const long longest = ::fpathconf(target.folder.get(), _PC_NAME_MAX);
        const int room = int(longest > 0 ? longest : 255) - 8;
        QByteArray stem = target.name;
        if (stem.size() > room) {
            stem.truncate(qMax(room, 0));
            // Not in the middle of a character's bytes.
            while (!stem.isEmpty() && (uchar(stem.at(stem.size() - 1)) & 0xC0) == 0x80)
                stem.chop(1);
            if (!stem.isEmpty() && (uchar(stem.at(stem.size() - 1)) & 0xC0) == 0xC0)
                stem.chop(1);
        }
        return stem;
    }

    // A staging name of its own beside the target: ".<name>.XXXXXX".
    bool makeStaging()
    {
        static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        const QByteArray stem = stagingStem();
        for (int attempt = 0; attempt < 100; ++attempt) {
            QByteArray name = '.' + stem + '.';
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
                const int error = errno;
                refuse(&verdict, Refusal::Failed,
                       QStringLiteral("cannot make a file in %1: %2").arg(target.folderPath, systemReason(error)));
                verdict.error = error;
                return false;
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
        makeBlocking(current.get());
        QFile from;
        if (!from.open(current.get(), QIODevice::ReadOnly))
            return refuse(&verdict, Refusal::Failed, target.path());
        return copyIntoStaging(from, stop);
    }

    // Copies all of `from` into the staging file.
    bool copyIntoStaging(QFile& from, const std::atomic<bool>* stop = nullptr)
    {
        QFile to;
        if (!to.open(staging.get(), QIODevice::WriteOnly))
            return refuse(&verdict, Refusal::Failed, stagingPath());
        try {
            DeviceCopy::copy(from, to, DeviceCopy::defaultChunkSize, -1, stop);
        } catch (const ArchiveException& e) {
            return refuse(&verdict, Refusal::Failed, e.message);
        }
        return to.flush() || refuse(&verdict, Refusal::Failed, to.errorString());
    }

    QString stagingPath() const
    {
        return stagingName.isEmpty() ? QString() : childOf(target.folderPath, stagingName);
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
    if (!resolve(d->requested, makeFolders, &d->target, &d->verdict) || !userMayWrite(d->target, &d->verdict))
        return reported(d->verdict);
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
    return d->stagingPath();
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
    if (adopted.get() < 0 || ::fstat(adopted.get(), &opened) != 0 || !sameFile(opened, before)) {
        // Not what was moved: it goes back where it came from.
        ::renameat(d->target.folder.get(), d->stagingName.constData(), AT_FDCWD, name.constData());
        return false;
    }
    makeBlocking(adopted.get());
    // A file made in a folder whose group its new files take (setgid) gets
    // that group; one moved in keeps the group it was made with, so it is
    // given the folder's, as a file written there would have had.
    const struct stat& folder = d->target.folderInfo;
    if ((folder.st_mode & S_ISGID) && opened.st_gid != folder.st_gid)
        ::fchown(adopted.get(), uid_t(-1), folder.st_gid);
    d->staging = std::move(adopted);
    d->stagingInfo = opened;
    return true;
}

bool StagedWrite::take(const MadeFile& file)
{
    if (!d->prepared || d->committed || !file.isValid())
        return false;
    if (file.isAt(file.path()) && adopt(file.path()))
        return true;
    // Another file system: its bytes, read only while it is still that file.
    const std::unique_ptr<QFile> from = openForReading(file.path());
    if (!from || !file.isFile(from->handle()))
        return refuse(&d->verdict, Refusal::Failed, QStringLiteral("%1 is no longer the file made").arg(file.path()));
    return d->copyIntoStaging(*from);
}

bool StagedWrite::commit(bool sync)
{
    if (!d->prepared || d->committed)
        return false;
    Location& target = d->target;
    const int folder = target.folder.get();
    // The old file's mode, or a new file's. A file that is there now is
    // judged again: it may have come, or changed, since prepare().
    struct stat now;
    mode_t mode = newFileMode(target.shared);
    bool replacing = false;
    if (::fstatat(folder, target.name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(now.st_mode) && !S_ISLNK(now.st_mode)) {
            refuse(&d->verdict, Refusal::NotRegular,
                   QStringLiteral("%1 is no longer a regular file").arg(target.path()));
            return reported(d->verdict);
        }
        if (S_ISREG(now.st_mode)) {
            target.exists = true;
            target.entry = now;
            if (!mayWrite(target, now, &d->verdict) || !userMayWrite(target, &d->verdict))
                return reported(d->verdict);
            mode = now.st_mode & 07777;
            replacing = true;
        }
    }
    // A file that replaces one the user had reaches the disk before it takes
    // the old one's place: a crash right after the rename must not leave a
    // short file where a good one was.
    const bool durable = sync || replacing;
    if (::fchmod(d->staging.get(), mode) != 0 || (durable && ::fsync(d->staging.get()) != 0))
        return refuse(&d->verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(stagingPath(), systemReason(errno)));
    // The staging name must still be the file that was written, not one
    // put in its place where others may rename entries.
    struct stat staged;
    if (::fstatat(folder, d->stagingName.constData(), &staged, AT_SYMLINK_NOFOLLOW) != 0
        || !sameFile(staged, d->stagingInfo)) {
        return refuse(&d->verdict, Refusal::Failed,
                      QStringLiteral("%1 was replaced while it was written").arg(stagingPath()));
    }
    if (::renameat(folder, d->stagingName.constData(), folder, target.name.constData()) != 0) {
        return refuse(&d->verdict, Refusal::Failed,
                      QStringLiteral("cannot move %1 to %2: %3")
                          .arg(stagingPath(), target.path(), systemReason(errno)));
    }
    d->committed = true;
    if (durable) {
        // The folder is open as a path only; syncing takes a descriptor
        // opened on it for reading.
        const Descriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (listing.get() >= 0)
            ::fsync(listing.get());
    }
    d->made.valid = true;
    d->made.filePath = target.path();
    d->made.folderDevice = target.folderInfo.st_dev;
    d->made.folderInode = target.folderInfo.st_ino;
    d->made.device = d->stagingInfo.st_dev;
    d->made.inode = d->stagingInfo.st_ino;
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
