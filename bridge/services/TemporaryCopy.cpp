#include "TemporaryCopy.h"

TemporaryCopy::TemporaryCopy(int descriptor, const QString& path, bool removeAtEnd)
    : filePath(path)
    , made(FileDoor::MadeFile::of(descriptor, path))
    , removeAtEnd(removeAtEnd)
{
}

TemporaryCopy::~TemporaryCopy()
{
    // A copy that is already gone is not an error; one that is not the file
    // made any more is not this program's to remove.
    if (removeAtEnd)
        made.remove();
}

bool TemporaryCopy::isThere() const
{
    return made.isAt(filePath);
}

bool TemporaryCopy::isFile(int descriptor) const
{
    return made.isFile(descriptor);
}
