#pragma once

#include <QString>

// Opens the file that a copy writes, at a path relative to a folder that
// other users may write in as well (the system's temporary folder), so that
// a file or link someone else planted there is never written through:
//
// - every folder on the way is a real folder or a link of this user's; a
//   missing one is made, mode 0700;
// - the file itself is made new, mode 0600, or is a regular file of this
//   user's with no other name, reached directly or through a link of this
//   user's; another user's file or link, a file with a second name (a hard
//   link), a folder, a device or a pipe is refused;
// - nothing is opened by name after it was checked: each step opens relative
//   to the folder opened before, without following links, and what was
//   opened is checked on its descriptor.
//
// An existing file is not truncated here: the caller does that once it knows
// the file is not also the copy's source.
class CopyDestination
{
public:
    // A descriptor open for writing only on the file `relativePath` below
    // `folder`, or -1; `why` then says what was refused or failed, and
    // `planted` is set when the reason is another user's file or link.
    static int open(const QString& folder, const QString& relativePath, QString* why, bool* planted);
};
