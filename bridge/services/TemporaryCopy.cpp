#include "TemporaryCopy.h"

#include <QFileInfo>

#include <sys/stat.h>

TemporaryCopy::TemporaryCopy(int descriptor, const QString& path, bool removeAtEnd)
    : filePath(path)
    , made(FileDoor::MadeFile::of(descriptor, path))
    , removeAtEnd(removeAtEnd)
{
    struct stat info;
    if (::fstat(descriptor, &info) == 0) {
        identified = true;
        device = info.st_dev;
        inode = info.st_ino;
    }
}

TemporaryCopy::~TemporaryCopy()
{
    // A copy that is already gone is not an error; one that is not the file
    // made any more is not this program's to remove.
    if (removeAtEnd && made.isValid())
        made.remove();
}

bool TemporaryCopy::isThere() const
{
    return made.isValid() ? made.isAt(filePath) : QFileInfo::exists(filePath);
}

bool TemporaryCopy::isFile(int descriptor) const
{
    struct stat info;
    return identified && ::fstat(descriptor, &info) == 0 && info.st_dev == device
           && info.st_ino == inode;
}
