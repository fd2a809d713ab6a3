#pragma once

// The path walk behind FileDoor, shared by its pieces; not for callers.

#include "FileDoor.h"

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

namespace FileDoor {
namespace walk {

// Closes the descriptor it holds when it goes.
class Descriptor
{
public:
    explicit Descriptor(int descriptor = -1) : fd(descriptor) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd; }
    int release()
    {
        const int held = fd;
        fd = -1;
        return held;
    }
    void reset(int descriptor = -1);

private:
    int fd;
};

// Where a path leads: the folder that holds its last name (open, checked),
// and that name. Links at the end were followed, so the name is a regular
// file, or nothing yet.
struct Location
{
    Descriptor folder;
    // The folder's path with every link resolved.
    QString folderPath;
    QByteArray name;
    // Others may write in the folder.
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
// say what is there (a link, a folder, anything), as lstat() would.
bool resolveEntry(const QString& path, Location* location, Verdict* verdict);

// Whether the open file `opened`, found at `location`, may be written.
bool mayWrite(const Location& location, const struct stat& opened, Verdict* verdict);

// The path of `name` in the folder at `folderPath`.
QString childOf(const QString& folderPath, const QByteArray& name);

// A new file's mode in a folder: 0600 where others may write, otherwise
// 0666 less the umask.
mode_t newFileMode(bool shared);

// False, with `verdict` filled in.
bool refuse(Verdict* verdict, Refusal refusal, const QString& why);
QString systemReason(int error);

} // namespace walk
} // namespace FileDoor
