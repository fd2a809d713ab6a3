/*
 * MadeFile keeps the device and inode of a file that was made, and of the folder that held it,
 * found by walking the path with resolve(). Later calls compare a fresh walk or an fstat against
 * those numbers, so that isAt(), isFile() and remove() act only while that same file is still
 * there.
 */
#include "FileDoor.h"

#include "FileDoorWalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileDoor {

using namespace walk;

namespace {

// The folder and the file that `path` names now, as the door walks it.
bool lookUp(const QString& path, Location* location)
{
    // The verdict is thrown away: any refusal, or nothing at the path, simply gives false.
    Verdict verdict;
    return resolve(path, false, location, &verdict) && location->exists;
}

} // namespace

MadeFile MadeFile::of(int descriptor, const QString& path)
{
    MadeFile made;
    struct stat opened;
    Location location;
    if (descriptor < 0 || ::fstat(descriptor, &opened) != 0 || !lookUp(path, &location))
        return made;
    // If the name was replaced after the descriptor was opened, `made` stays invalid.
    if (!sameFile(location.entry, opened))
        return made;
    made.valid = true;
    made.filePath = path;
    made.folderDevice = location.folderInfo.st_dev;
    made.folderInode = location.folderInfo.st_ino;
    made.device = opened.st_dev;
    made.inode = opened.st_ino;
    return made;
}

bool MadeFile::isAt(const QString& path) const
{
    Location location;
    return valid && lookUp(path, &location) && location.entry.st_dev == device
           && location.entry.st_ino == inode;
}

bool MadeFile::isFile(int descriptor) const
{
    struct stat opened;
    return valid && ::fstat(descriptor, &opened) == 0 && opened.st_dev == device && opened.st_ino == inode;
}

bool MadeFile::remove() const
{
    Location location;
    if (!valid || !lookUp(filePath, &location))
        return false;
    // The file is removed only from the folder it was made in, so a folder swapped in under the
    // path is left alone.
    if (location.folderInfo.st_dev != folderDevice || location.folderInfo.st_ino != folderInode)
        return false;
    // Looked at once more in the folder that is open, right before it goes.
    struct stat now;
    if (::fstatat(location.folder.get(), location.name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(now.st_mode) || now.st_dev != device || now.st_ino != inode)
        return false;
    // Unlinking through the open folder removes the name just checked, not whatever the path would
    // walk to now.
    return ::unlinkat(location.folder.get(), location.name.constData(), 0) == 0;
}

} // namespace FileDoor
