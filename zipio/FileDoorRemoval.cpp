// Removal through the door, and the folders it works in: every folder is
// opened relative to its parent without following links, every entry goes
// by unlinkat() relative to its folder's descriptor.

#include "FileDoor.h"

#include "FileDoorWalk.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace FileDoor {

using namespace walk;

namespace {

// Folders below the one removed that are still descended into; each level
// holds one descriptor.
const int maximumDepth = 256;
// A folder listed again when entries escaped its listing.
const int listings = 3;

// A folder being emptied: its listing (which owns its descriptor), its name
// in the folder above and what it is.
struct Level
{
    DIR* listing = nullptr;
    QByteArray name;
    struct stat info = {};
    bool shared = false;
    // Nothing in it stayed so far.
    bool emptied = true;
    int listed = 1;
};

enum class Step { Removed, Stays, Descend };

// Looks at `name` in `folder` (that others may write in when `shared`) and
// removes it when it is no folder, or opens it as `child` when it is one.
Step look(int folder, const struct stat& folderInfo, bool shared, const QByteArray& name, Level* child,
          const QString& shownFolder, Verdict* verdict)
{
    const QString here = childOf(shownFolder, name);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        struct stat entry;
        if (::fstatat(folder, name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return Step::Removed;
            refuse(verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(here, systemReason(errno)));
            return Step::Stays;
        }
        if (shared && !isTrusted(entry, folderInfo)) {
            refuse(verdict, Refusal::Foreign,
                   QStringLiteral("%1 belongs to another user, in a folder others may write in").arg(here));
            return Step::Stays;
        }
        if (!S_ISDIR(entry.st_mode)) {
            if (::unlinkat(folder, name.constData(), 0) == 0 || errno == ENOENT)
                return Step::Removed;
            if (errno == EISDIR)
                continue; // a folder now: looked at again
            refuse(verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(here, systemReason(errno)));
            return Step::Stays;
        }
        Descriptor opened(::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (opened.get() < 0) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)
                continue; // no longer that folder
            refuse(verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(here, systemReason(errno)));
            return Step::Stays;
        }
        struct stat info;
        if (::fstat(opened.get(), &info) != 0 || !sameFile(info, entry))
            continue;
        DIR* listing = ::fdopendir(opened.get());
        if (!listing) {
            refuse(verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(here, systemReason(errno)));
            return Step::Stays;
        }
        opened.release();
        child->listing = listing;
        child->name = name;
        child->info = info;
        child->shared = isShared(info);
        return Step::Descend;
    }
    refuse(verdict, Refusal::Failed, QStringLiteral("%1 changed while it was removed").arg(here));
    return Step::Stays;
}

// Removes the emptied folder `level` from the folder `parent`, while its
// name there is still that folder. 0, the system's error, or -1 when
// the name holds something else now.
int removeFolder(int parent, const Level& level)
{
    struct stat now;
    if (::fstatat(parent, level.name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!sameFile(now, level.info))
        return -1;
    if (::unlinkat(parent, level.name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT)
        return 0;
    return errno;
}

bool removeIn(int folder, bool shared, const QByteArray& name, const QString& shownFolder, Verdict* verdict)
{
    struct stat folderInfo;
    if (::fstat(folder, &folderInfo) != 0)
        return refuse(verdict, Refusal::Failed, systemReason(errno));
    shared = shared || isShared(folderInfo);

    Level top;
    switch (look(folder, folderInfo, shared, name, &top, shownFolder, verdict)) {
    case Step::Removed:
        return true;
    case Step::Stays:
        return false;
    case Step::Descend:
        break;
    }
    // An explicit stack, one level per folder being emptied: no recursion,
    // however deep the tree.
    std::vector<Level> levels{top};
    QString shown = childOf(shownFolder, name);
    bool removed = true;
    while (!levels.empty()) {
        Level& level = levels.back();
        errno = 0;
        const dirent* entry = ::readdir(level.listing);
        if (entry) {
            const QByteArray entryName(entry->d_name);
            if (entryName == "." || entryName == "..")
                continue;
            Level child;
            switch (look(::dirfd(level.listing), level.info, level.shared, entryName, &child, shown, verdict)) {
            case Step::Removed:
                break;
            case Step::Stays:
                level.emptied = false;
                break;
            case Step::Descend:
                if (int(levels.size()) > maximumDepth) {
                    ::closedir(child.listing);
                    level.emptied = false;
                    refuse(verdict, Refusal::Failed,
                           QStringLiteral("%1 lies more than %2 folders deep")
                               .arg(childOf(shown, entryName)).arg(maximumDepth));
                    break;
                }
                levels.push_back(child);
                shown = childOf(shown, entryName);
            }
            continue;
        }
        if (errno != 0) {
            level.emptied = false;
            refuse(verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(shown, systemReason(errno)));
        }
        const int parent = levels.size() > 1 ? ::dirfd(levels[levels.size() - 2].listing) : folder;
        bool gone = false;
        if (level.emptied) {
            const int error = removeFolder(parent, level);
            // Entries made or renamed in while it was listed: once more.
            if (error == ENOTEMPTY && level.listed < listings) {
                ++level.listed;
                ::rewinddir(level.listing);
                continue;
            }
            gone = error == 0;
            if (error < 0)
                refuse(verdict, Refusal::Failed, QStringLiteral("%1 changed while it was removed").arg(shown));
            else if (error != 0)
                refuse(verdict, Refusal::Failed, QStringLiteral("%1: %2").arg(shown, systemReason(error)));
        }
        ::closedir(level.listing);
        levels.pop_back();
        shown = shown.left(shown.lastIndexOf(QLatin1Char('/')));
        if (!gone) {
            if (levels.empty())
                removed = false;
            else
                levels.back().emptied = false;
        }
    }
    if (removed)
        *verdict = Verdict();
    return removed;
}

} // namespace

QString withoutTrailingSeparators(QString path)
{
    for (;;) {
        if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
            path.chop(1);
        else if (path.size() >= 2 && path.endsWith(QLatin1String("/.")))
            path.chop(path.size() > 2 ? 2 : 1);
        else if (path == QLatin1String("."))
            return QDir::currentPath();
        else
            return path;
    }
}

bool remove(const QString& path, Verdict* verdict)
{
    Verdict local;
    Verdict* out = verdict ? verdict : &local;
    *out = Verdict();
    Location location;
    if (!resolveEntry(withoutTrailingSeparators(path), &location, out))
        return false;
    if (!location.exists)
        return refuse(out, Refusal::Failed, QStringLiteral("%1: %2").arg(location.path(), systemReason(ENOENT)));
    return removeIn(location.folder.get(), location.shared, location.name, location.folderPath, out);
}

bool removeAt(int folder, const QByteArray& name, Verdict* verdict)
{
    Verdict local;
    Verdict* out = verdict ? verdict : &local;
    *out = Verdict();
    if (name.isEmpty() || name.contains('/') || name == "." || name == "..")
        return refuse(out, Refusal::Failed, QStringLiteral("%1 is no name in a folder").arg(QFile::decodeName(name)));
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(folder);
    QByteArray shown(4096, '\0');
    const ssize_t length = ::readlink(self.constData(), shown.data(), shown.size());
    shown.truncate(length > 0 ? int(length) : 0);
    return removeIn(folder, false, name, QFile::decodeName(shown), out);
}

namespace {

// openFolder() with the links followed so far, `links`: a ".." at the end
// and a link that leads through one open the folder before it with the
// same count, so that a link leading back to itself ends as the system
// ends it.
int openFolderFollowing(const QString& path, bool make, Verdict* out, QString* resolved, int& links)
{
    QString current = withoutTrailingSeparators(path);
    if (current == QLatin1String("/")) {
        Descriptor root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0)
            refuse(out, Refusal::Failed, systemReason(errno));
        else if (resolved)
            *resolved = current;
        return root.release();
    }
    // A folder named by ".." at its end: the parent of the folder before it,
    // as the system takes it.
    if (current == QLatin1String("..") || current.endsWith(QLatin1String("/.."))) {
        QString below;
        // Nothing before it: the working folder's parent.
        const QString before = current == QLatin1String("..") ? QStringLiteral(".") : current.left(current.size() - 2);
        Descriptor folder(openFolderFollowing(before, make, out, &below, links));
        if (folder.get() < 0)
            return -1;
        Descriptor parent(::openat(folder.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0) {
            refuse(out, Refusal::Failed, QStringLiteral("%1: %2").arg(path, systemReason(errno)));
            return -1;
        }
        if (resolved) {
            const int slash = below.lastIndexOf(QLatin1Char('/'));
            *resolved = slash <= 0 ? QStringLiteral("/") : below.left(slash);
        }
        return parent.release();
    }

    for (int round = 0; round < maximumLinks + attempts; ++round) {
        // The folders on the way are made by the walk itself; what is at
        // the end is judged below.
        Location location;
        if (!resolveEntry(current, &location, out, make))
            return -1;
        const QString here = location.path();
        if (!location.exists) {
            if (!make) {
                refuse(out, Refusal::Failed, QStringLiteral("%1: %2").arg(here, systemReason(ENOENT)));
                return -1;
            }
            if (::mkdirat(location.folder.get(), location.name.constData(), location.shared ? 0700 : 0777) != 0
                && errno != EEXIST) {
                refuse(out, Refusal::Failed, QStringLiteral("%1: %2").arg(here, systemReason(errno)));
                return -1;
            }
            continue;
        }
        if (S_ISLNK(location.entry.st_mode)) {
            QByteArray target;
            if (++links > maximumLinks || (!readLink(location.folder.get(), location.name, &target) || target.isEmpty())) {
                refuse(out, Refusal::Failed,
                       QStringLiteral("%1: %2").arg(here, systemReason(links > maximumLinks ? ELOOP : errno)));
                return -1;
            }
            current = withoutTrailingSeparators(
                target.startsWith('/') ? QFile::decodeName(target) : childOf(location.folderPath, target));
            if (current.endsWith(QLatin1String("/..")))
                return openFolderFollowing(current, make, out, resolved, links);
            continue;
        }
        if (!S_ISDIR(location.entry.st_mode)) {
            refuse(out, Refusal::NotRegular, QStringLiteral("%1 is no folder").arg(here));
            return -1;
        }
        Descriptor folder(::openat(location.folder.get(), location.name.constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info;
        if (folder.get() < 0) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)
                continue; // changed meanwhile: looked at again
            refuse(out, Refusal::Failed, QStringLiteral("%1: %2").arg(here, systemReason(errno)));
            return -1;
        }
        if (::fstat(folder.get(), &info) != 0 || !sameFile(info, location.entry))
            continue;
        if (resolved)
            *resolved = here;
        return folder.release();
    }
    refuse(out, Refusal::Failed, QStringLiteral("%1 changed while it was opened").arg(path));
    return -1;
}

} // namespace

int openFolder(const QString& path, bool make, Verdict* verdict, QString* resolved)
{
    Verdict local;
    Verdict* out = verdict ? verdict : &local;
    *out = Verdict();
    int links = 0;
    return openFolderFollowing(path, make, out, resolved, links);
}

} // namespace FileDoor
