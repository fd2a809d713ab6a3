#pragma once

#include <QString>

#include <atomic>
#include <memory>
#include <sys/types.h>

class QFile;

// The one door through which the program and the packers open a file at a
// path that a page, a package author or the configuration names. Whatever
// the spelling (relative, absolute, "..", "//", through links), the path is
// walked one name at a time from "/" (or from the working folder). Each
// folder on the way is opened as a path (O_PATH: passing through needs
// search permission only, as for the system) relative to the one before,
// without following links, and what was opened is checked on its
// descriptor, not on its name.
//
// The rule is the kernel's protection of links, regular files and FIFOs in
// shared folders at its strictest (fs.protected_symlinks=1,
// fs.protected_regular=2, fs.protected_fifos=2), applied whether those
// settings are on or not:
// - A folder is shared when it is sticky and its group or others may write
//   in it (the system's temporary folder), or when others may write in it,
//   sticky or not. The kernel's rule knows sticky folders only.
// - In a shared folder an entry on the way (a folder, a link, the file
//   itself) is trusted when it belongs to the user, to root or to the
//   folder's owner; anything else is refused. The kernel's rule judges
//   links and the file at the end only; here another user's folder is
//   refused too, and so is a file with a second name (a hard link).
// - Everywhere else the path is followed as the system follows it: another
//   user's link in that user's own folder, a teammate's file in a group
//   folder that is not sticky, the user's own hard links.
// - Beyond the kernel's rule: a write goes only to a regular file or to a
//   new name. A device, a FIFO or a socket at the target, or behind a link
//   there, is never opened and stays as it is; so does a folder.
// - The user's permissions stand: a file the user may not write (checked
//   with its effective ids) is never replaced, not even by a rename.
// - New files get 0666 and new folders 0777, less the umask; in a shared
//   folder they are the user's alone, 0600 and 0700.
// - Links are followed as the system would, up to 40 of them.
// - A name that the file system's encoding cannot hold as given (a lone
//   surrogate, say) is refused rather than written under another name.
//
// Reading goes through the door as well (openForReading): only a regular
// file is opened, so that a device never ends a copy and a FIFO never
// blocks one.
namespace FileDoor {

// A descriptor, closed when the object goes (as openFolder() and
// openForWriting() hand them out).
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

// Why the door refused.
enum class Refusal {
    None,        // accepted
    NotRegular,  // a folder, device, FIFO or socket is at the target (or behind a link there)
    Foreign,     // another user's file, link or folder in a folder others may write in
    Denied,      // the user may not write the file (its permissions)
    Failed,      // the system refused (no such folder, no room, ...)
};

struct Verdict
{
    Refusal refusal = Refusal::None;
    // What was refused and why, for a log line ("... is a FIFO").
    QString why;
    // The system's error number behind a Failed refusal, where there is one.
    int error = 0;

    bool accepted() const { return refusal == Refusal::None; }
};

struct WriteOptions
{
    // Makes the missing folders on the way to the file.
    bool makeFolders = false;
    // Empties an existing file once it is open.
    bool truncate = false;
    // Makes a new file readable by the user alone (0600) wherever it is,
    // not only in a folder others may write in.
    bool privateNewFile = false;
};

// Opens the file at `path` for writing, making it when it is missing.
// Returns a descriptor (close-on-exec, blocking), or -1 with `verdict`
// saying why. `shared`, when given, tells whether others may write in the
// folder that holds the file (after the links on the way): a file written
// there is to be the user's alone.
int openForWriting(const QString& path, const WriteOptions& options, Verdict* verdict, bool* shared = nullptr);

// The same, wrapped in a QFile opened write-only on the descriptor (closed
// with it); null when refused.
std::unique_ptr<QFile> openFileForWriting(const QString& path, const WriteOptions& options,
                                          Verdict* verdict);

// Whether a write to `path` would be accepted now: every folder on the way
// and the target are checked as openForWriting would, but nothing is made
// or opened.
Verdict check(const QString& path);

// Opens the file at `path` for reading when it is a regular file (also
// through a link); null for anything else. Nothing else is opened at all,
// so nothing blocks.
std::unique_ptr<QFile> openForReading(const QString& path, Verdict* verdict = nullptr);

// Removals, and the folders they work in. Nothing is followed: every folder
// is opened relative to the one that holds it, never through a link, and
// checked to be the entry that was looked at; every entry is removed
// relative to its folder, a link as a link. A folder swapped for a link at
// any moment costs at most that link. In a folder that others may write in
// (sticky and writable by group or others, or writable by others), another
// user's entries stay where they are, unless they are root's or the
// folder's owner's; the removal then answers false. Trees deeper than 256
// folders are not descended further (and stay).

// `path` without the separators and "." parts at its end, as a removal and
// openFolder() take it: "link/" and "link/." are "link" (the link itself),
// "." is the working folder; the root stays the root.
QString withoutTrailingSeparators(QString path);

// Removes what is at `path` (the folders on the way walked as for a write):
// a file, a link itself, or a folder with everything in it. False, with
// `verdict` saying why, when anything stays; whatever could go is gone.
bool remove(const QString& path, Verdict* verdict = nullptr);

// The same for the entry `name` of the folder open as `folder`.
bool removeAt(int folder, const QByteArray& name, Verdict* verdict = nullptr);

// Opens the folder at `path` through the door, links followed as for a
// write, and makes it and the folders on the way when `make` is set (0700
// in a folder others may write in, else 0777 less the umask). Returns a
// descriptor (read-only, close-on-exec), or -1 with `verdict` saying why;
// `resolved` gets its path with every link resolved.
int openFolder(const QString& path, bool make, Verdict* verdict = nullptr, QString* resolved = nullptr);

// Called with every write the door refuses for what is at the path (not a
// regular file, another user's, a file the user may not write), so that the
// program can log it; the packers say it themselves. Null, the default,
// reports nothing. Called on whichever thread was refused.
using RefusalReporter = void (*)(const Verdict& verdict);
void setRefusalReporter(RefusalReporter reporter);

// The system's words for an error number, for messages.
QString systemReason(int error);

// The identity of a file that was made through the door, so that it can be
// removed later only while it is still that very file: same device and
// inode, reached through the same folder (itself the same device and inode),
// never through a name that someone else has re-pointed meanwhile.
class MadeFile
{
public:
    MadeFile() = default;

    // The file that the open `descriptor` writes, at `path`. Invalid when
    // the two are not the same file.
    static MadeFile of(int descriptor, const QString& path);

    bool isValid() const { return valid; }
    QString path() const { return filePath; }

    // Whether `path` names this very file now.
    bool isAt(const QString& path) const;

    // Whether `descriptor` is open on this very file.
    bool isFile(int descriptor) const;

    // Removes the file when its folder and the file are still the ones made;
    // true when it was removed. Anything else at the name stays.
    bool remove() const;

private:
    friend class StagedWrite;

    bool valid = false;
    QString filePath;
    dev_t folderDevice = 0;
    ino_t folderInode = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

// A new version of a file, written under a unique staging name beside it
// (made exclusively, mode 0600, never a name someone can plant; a long name
// is shortened so that the staging name fits wherever the target's name
// fits) and moved over the file in one step by commit(). Until then the
// file keeps its old content; an uncommitted staging file is removed when
// the object goes. A link of the user's at the target is followed: the file
// it leads to is replaced and the link stays. A file the user may not write
// is refused (Refusal::Denied), though a rename could replace it.
class StagedWrite
{
public:
    explicit StagedWrite(const QString& targetPath);
    ~StagedWrite();

    StagedWrite(const StagedWrite&) = delete;
    StagedWrite& operator=(const StagedWrite&) = delete;

    // Checks the target through the door and makes the staging file. With
    // `keepContent` it starts as a copy of the target (which must then be a
    // readable regular file). False, with nothing made, when the door
    // refuses (`verdict()` says why) or when `stop` is set during the copy.
    bool prepare(bool keepContent = false, const std::atomic<bool>* stop = nullptr,
                 bool makeFolders = false);

    // Where the new version is written (empty before prepare()), and a
    // descriptor open for reading and writing on it (owned by this object).
    QString stagingPath() const;
    int descriptor() const;

    // Takes the finished file at `path` (a regular file, on the target's
    // file system) as the new version: it is moved to the staging name, in
    // place of what was written there, so that a large file need not be
    // copied. False, with `path` where it was, when it cannot be moved
    // (another file system); write the staging file instead then.
    bool adopt(const QString& path);

    // Takes `file`, a finished file the program made, as the new version:
    // moved in when it is still that file on the target's file system
    // (adopt()), its bytes copied into the staging file otherwise. False
    // when neither can be done; `file` stays where it was.
    bool take(const MadeFile& file);

    // Moves the staging file over the target, after checking once more that
    // the target is still absent or a regular file the user may write. The
    // file and its folder reach the disk first when it replaces a file, or
    // when `sync` is set. The new file gets the old file's mode, or a new
    // file's (0600 in a folder others may write in). False, with the target
    // as it was, when that fails; `verdict()` says why.
    bool commit(bool sync = false);

    // The target as the door resolved it (a link followed), once prepared,
    // and whether others may write in its folder.
    QString targetPath() const;
    bool inSharedFolder() const;
    const Verdict& verdict() const;

    // The file that commit() put in place. The descriptor stays open on it
    // until the object goes.
    MadeFile made() const;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace FileDoor
