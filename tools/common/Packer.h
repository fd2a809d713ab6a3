#pragma once

#include <QString>

#include <functional>

namespace packer {

// What both packers do around their own archive format: the whole tree is
// looked at before anything is written, the archive is written through the
// file door (FileDoor::StagedWrite) into a new file of its own beside the
// output, made exclusively under a unique name, read back, and only then
// moved into place, replacing an existing output in one step. An output the
// door refuses (a FIFO, a device, a socket, another user's file in a folder
// others may write in) is left as it is, before anything is written. A
// failed pack removes the staging file and leaves the output as it was; so
// does a signal that stops the packer (SignalCleanup).
class Packer
{
public:
    virtual ~Packer() = default;

    // Called now and then while packing, first when packing starts: files and
    // bytes done of the totals.
    using ProgressHandler = std::function<void(qint64 filesDone, qint64 filesTotal,
                                               qint64 bytesDone, qint64 bytesTotal)>;
    void setProgressHandler(const ProgressHandler& handler);

    // Called with the path of the finished archive file (the staging file)
    // before it is read back and moved into place. Tests damage the file
    // here.
    void setBeforeReadBack(const std::function<void(const QString& archive)>& hook);

    // Packs `folder` into `output`. On failure returns false and leaves output
    // untouched; error() says why, with the path and the system's reason.
    bool pack(const QString& folder, const QString& output);
    QString error() const;
    // After a failed pack(): true when the survey refused the folder, or the
    // file door the output, before anything was written (the input cannot be
    // packed as it is), false when writing, reading back or moving the
    // archive failed.
    bool refusedInput() const;

    // After a successful pack(): the files packed and their bytes.
    qint64 filesPacked() const;
    qint64 bytesPacked() const;

protected:
    // Looks at the whole of `folder` and keeps what will be packed, with
    // filesTotal and bytesTotal; what cannot be packed fails here, before
    // anything is written.
    virtual bool survey(const QString& folder) = 0;
    // Writes what the survey kept into the new, empty file open on
    // `descriptor` (for reading and writing; the caller closes it), counting
    // filesDone and bytesDone and calling reportProgress() as it goes.
    // `partial` is the file's path, for messages: the file is never opened
    // again by that name, which someone else may have re-pointed.
    virtual bool write(int descriptor, const QString& partial) = 0;
    // Checks the finished file on `descriptor` against what was written.
    virtual bool readBack(int descriptor, const QString& partial) = 0;

    void reportProgress() const;

    QString message; // why the pack failed
    qint64 filesTotal = 0;
    qint64 bytesTotal = 0;
    qint64 filesDone = 0;
    qint64 bytesDone = 0;

private:
    ProgressHandler progress;
    std::function<void(const QString&)> beforeReadBack;
    bool inputRefused = false;
};

// What a packer's main() does once the command line is checked: packs
// `folder` into `output` with the progress line on stderr; on failure says
// why on stderr, otherwise calls `whenPacked` and prints the summary line on
// stdout. Answers the exit code.
int runPacker(const QString& tool, Packer& packer, const QString& folder, const QString& output,
              const std::function<void()>& whenPacked = {});

} // namespace packer
