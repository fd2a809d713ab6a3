#pragma once

#include "zipio/FileDoor.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

// What the two packers share: their command line, the checks of the package
// folder and the output made before any work, and the progress line.
namespace packer {

// Exit codes of both packers.
enum ExitCode {
    Packed = 0,        // the archive is in place
    PackingFailed = 1, // writing failed (the disk, a file read or changed while packed, the
                       // read-back, the move); the old output is untouched
    BadInput = 2,      // wrong arguments, or a folder or output that cannot be packed as it
                       // is, found before anything is written
};

// The page the shell opens first, relative to the package folder.
extern const char* const StartPage; // "wrapper/wrapper/index.html"

// How an archive matches the names the shell asks for: a zip archive
// exactly, a KelPak archive regardless of letter case.
enum class NameCase { Exact, Ignored };

struct Arguments
{
    QString folder;
    QString output;
    QStringList flags; // the options given, among the known ones
    bool help = false;
    QString error;     // set when the command line is wrong
};

// Reads "[options] <package folder> <output>". Options are the given known
// ones and --help (-h); "--" ends the options.
Arguments parseArguments(const QStringList& arguments, const QStringList& knownFlags);

// The package tree the shell expects, indented for messages and help texts.
QString expectedTree();

// Writes "<tool>: <text>" as one line on stderr.
void printError(const QString& tool, const QString& text);

// The part of the help text both packers share, after their own options:
// --help, the package tree, how the output is replaced, the exit status.
QString helpTail();

// What every packer does first: reads the command line and checks the package
// folder and the output before any work. `usage` is the tool's own part of
// the help text (its usage line, what it does, its options); helpTail()
// follows it. `startPage` is how the tool's archive matches the start
// page's name. Answers -1 when packing may start, with
// `args` filled; otherwise the exit code to end with (the help was printed,
// or what is wrong was said on stderr).
int startPacker(const QString& tool, const QStringList& arguments, const QStringList& knownFlags,
                const char* usage, Arguments* args, NameCase startPage = NameCase::Exact);

// The start page's file in the package folder `folder`, or empty when there
// is none. With NameCase::Ignored the names below the package's wrapper/
// folder (the ones a KelPak archive holds) are matched regardless of letter
// case, the exact name first.
QString findStartPage(const QString& folder, NameCase nameCase);

// Empty when `folder` is a package folder (a folder holding
// wrapper/wrapper/index.html, matched as `startPage` says); otherwise what
// is wrong with it, with a hint that fits the usual slips: the page's own
// folder or the outer wrapper/ folder given instead of the package folder,
// the page's files loose in the folder, a start page named in another
// letter case, the folder that holds the package folder given.
QString checkPackageFolder(const QString& folder, NameCase startPage = NameCase::Exact);

// Empty when `output` may be written for `folder`: it is not a folder, its
// folder exists, it does not lie inside the package folder (the archive
// would be packed into itself), and the file door lets it be replaced
// (checkOutputNode). Otherwise what is wrong.
QString checkOutput(const QString& output, const QString& folder);

// Why the file door would not let an archive be written to `output`, as
// a line for the packer's error: the path and what is in the way ("... is
// a FIFO"); empty when the door lets it be written, or when only writing
// itself will tell (the folder refuses new files, the disk is read-only).
QString checkOutputNode(const QString& output);

// The line a packer fails with when the file door refuses to let it write
// its archive to `output`: what is in the way (the path given named too,
// when what is in the way lies behind a link) and what to do.
QString outputRefusal(const QString& output, const FileDoor::Verdict& verdict);

// The system's text for an error number (e.g. "No space left on device").
using FileDoor::systemReason;

// Whether `bytes` are valid UTF-8 (the shell asks for members by UTF-8 names).
bool isValidUtf8(const QByteArray& bytes);

// A path as the file system holds it, for messages: valid UTF-8 as it is,
// every other byte as \xNN, so that the name can still be found in a shell.
QString displayPath(const QByteArray& path);

// What the symbolic link at `path` holds, as displayPath shows it; "?" when
// it cannot be read.
QString linkText(const QByteArray& path);

// Why a file whose name is not valid UTF-8 cannot be packed, and the fix.
QString notUtf8Message(const QByteArray& path);

// The names in the folder `path` (without "." and ".."), as the file system
// holds them, in byte order. False with `error` set ("cannot read <path>:
// <reason>") when the folder cannot be listed.
bool listFolder(const QByteArray& path, QList<QByteArray>* names, QString* error);

// What a file-system object is, for messages: "a FIFO (named pipe)", "a
// character device", "a folder", ...
QString describeType(mode_t mode);

// A file as the survey saw it: which file it is, its size, and when it was
// last written to and last changed. Writing to a file moves both times on,
// so a file whose stamp differs later changed while it was being packed,
// even when its size stayed.
struct FileStamp
{
    dev_t device = 0;
    ino_t inode = 0;
    qint64 size = 0;
    struct timespec modified = {};
    struct timespec changed = {};
};
FileStamp stampOf(const struct stat& info);

// How the file described by `now` differs from the one stamped `before`, for
// "<path> changed while it was being packed: ...": "it is now a FIFO (named
// pipe)", "another file took its place", "N bytes now, M expected", "it was
// written to after it was looked at"; empty when it is as it was.
QString stampChange(const FileStamp& before, const struct stat& now);

// The line a packer ends a successful run with on stdout: the files and
// bytes packed, and where to.
void printSummary(const QString& tool, qint64 files, qint64 bytes, const QString& output);

// A progress line on stderr, rewritten in place: files and bytes done. It is
// shown only when stderr is a terminal and the work has taken more than a
// second, and at most a few times a second.
class Progress
{
public:
    Progress(const QString& tool, qint64 totalFiles, qint64 totalBytes);
    ~Progress();

    void update(qint64 filesDone, qint64 bytesDone);
    // Shows the last counts and ends the line (when one was shown).
    void finish();

private:
    void show();

    QString tool;
    qint64 totalFiles;
    qint64 totalBytes;
    bool enabled;
    bool shown = false;
    qint64 lastFiles = 0;
    qint64 lastBytes = 0;
    QElapsedTimer started;
    QElapsedTimer lastShown;
};

} // namespace packer
