#pragma once

#include "zipio/FileDoor.h"

#include <QString>

// The file a recording is written into while it runs. The recorder's back
// end opens its file by name, by itself, so it is never given the name the
// page asked for: between any check of that name and the back end's open,
// someone else could put a link, a FIFO or a device there. It gets a file
// that the program made itself, exclusively, in its own folder of temporary
// files (CopyFolder: the user's alone, which nobody else may enter).
//
// When the recording ends, place() moves the file over the page's name
// through the door: within one file system by renaming it, otherwise by
// copying it into the door's staging file; its bytes reach the disk before
// it is in place. It then gets the mode of the file it replaces, or a new
// file's (the user's alone in a folder others may write in). Should the
// door refuse the name by then (a FIFO, a device, another user's link put
// there meanwhile), what is there stays as it is and the recording is
// removed. A recording never placed is removed when the object goes.
class RecordingFile
{
public:
    explicit RecordingFile(const QString& targetPath);
    ~RecordingFile();

    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Makes the file; false, with `why`, when it cannot be made.
    bool make(QString* why);

    // Where the back end records, once made.
    QString path() const { return made.path(); }

    // The page's name for the recording.
    QString targetPath() const { return target; }

    // Whether anything was recorded into the file.
    bool hasContent() const;

    // Moves the file over the page's name; false, with `verdict`, when the
    // door refuses (and has logged it) or the move fails (Refusal::Failed).
    // The file is removed then.
    bool place(FileDoor::Verdict* verdict);

private:
    QString target;
    FileDoor::MadeFile made;
};
