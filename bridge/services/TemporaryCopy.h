#pragma once

#include "zipio/FileDoor.h"

#include <QString>

// A copy held in the copy cache: the name it was made under and the file
// the door opened there. A copy that goes with the program (`removeAtEnd`)
// is removed when its last holder lets go, and only while its name still
// leads to that very file through the same folder: whatever someone put
// in its place, or in the place of a folder on the way, stays.
class TemporaryCopy
{
public:
    // The copy that the open `descriptor` writes, at `path`.
    TemporaryCopy(int descriptor, const QString& path, bool removeAtEnd);
    ~TemporaryCopy();

    TemporaryCopy(const TemporaryCopy&) = delete;
    TemporaryCopy& operator=(const TemporaryCopy&) = delete;

    // The name the copy was made under.
    QString path() const { return filePath; }

    // The file the door made (or opened) at the name.
    const FileDoor::MadeFile& madeFile() const { return made; }

    // Whether the copy is still at its name.
    bool isThere() const;

    // Whether `descriptor` is open on this very file.
    bool isFile(int descriptor) const;

    // Leaves the file on disk when this holder goes: another copy was
    // written into it since.
    void keep() { removeAtEnd = false; }

private:
    QString filePath;
    FileDoor::MadeFile made;
    bool removeAtEnd;
};
