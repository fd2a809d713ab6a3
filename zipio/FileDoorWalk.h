#pragma once

// The path walk behind FileDoor, shared by its pieces; not for callers.

#include "FileDoor.h"

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

namespace FileDoor {
namespace walk {

// As many links as the system itself follows in one path.
const int maximumLinks = 40;
// Another look when a name changes between two looks at it.
const int attempts = 4;

// Where a path leads: the folder that holds its last name (opened as a
// path, O_PATH, and checked), and that name. Links at the end were
// followed, so the name is a regular file, or nothing yet.
struct Location
{
    Descriptor folder;
    // The folder's path with every link resolved, and what it is.
    QString folderPath;
    struct stat folderInfo = {};
    QByteArray name;
    // Others may write in the folder (isShared()).
    bool shared = false;
    bool exists = false;
    struct stat entry = {};

    QString path() const;
};

// Walks `path` to its last name. False, with `verdict` saying why, when a
// folder on the way is missing (unless `makeFolders`), is refused, or when
// what is at the end is not a regular file.
bool resolve(const QString& path, bool makeFolders, Location* location, Verdict* verdict);

// Walks `path` to the folder that holds its last name, like resolve(), but
// the last name itself is neither followed nor judged: `exists` and `entry`
// say what is there (a link, a folder, anything), as lstat() would. Another
// user's entry in a folder others may write in is refused all the same.
bool resolveEntry(const QString& path, Location* location, Verdict* verdict, bool makeFolders = false);

// Whether the two describe the same file (device and inode).
inline bool sameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Whether others may write in `folder`: it is sticky and its group or
// others may write in it (the system's temporary folder), or others may
// write in it, sticky or not.
bool isShared(const struct stat& folder);

// Whether `entry`, found in `folder`, is trusted where others may write:
// it belongs to the user, to root or to the folder's owner.
bool isTrusted(const struct stat& entry, const struct stat& folder);

// Whether the file `file`, found as the last name of `location`, may be
// written: a regular file; where others may write in its folder, a trusted
// one with no second name. False with `verdict` filled in otherwise.
bool mayWrite(const Location& location, const struct stat& file, Verdict* verdict);

// Whether the user (its effective ids) may write the file at the last name
// of `location`, or make a new one there when there is none. False with
// `verdict` filled in otherwise.
bool userMayWrite(const Location& location, Verdict* verdict);

// What the link `name` in `folder` holds; false when it cannot be read.
bool readLink(int folder, const QByteArray& name, QByteArray* target);

// The path of `name` in the folder at `folderPath`.
QString childOf(const QString& folderPath, const QByteArray& name);

// A new file's mode in a folder: 0600 where others may write, otherwise
// 0666 less the umask.
mode_t newFileMode(bool shared);

// What a mode says the file is ("a FIFO"), for refusals.
QString kindOf(mode_t mode);

// Clears O_NONBLOCK on a descriptor that was opened with it, so that a FIFO
// could not hold the opening up; the file is known to be regular by then.
void makeBlocking(int descriptor);

// False, with `verdict` filled in.
bool refuse(Verdict* verdict, Refusal refusal, const QString& why);

// Hands a refused write to the reporter (setRefusalReporter()) when the
// door refused it for what is at the path; false.
bool reported(const Verdict& verdict);

} // namespace walk
} // namespace FileDoor
