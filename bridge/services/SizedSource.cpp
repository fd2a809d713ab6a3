/*
 * Opens a regular file through the door, takes its size from the opened descriptor rather than the
 * name, then hands it out in chunks until that size is reached. At the end it probes one byte
 * more, to tell a finished file from one that grew. A process-wide hook, kept in a function-local
 * static, is told of each open and each read.
 */
#include "SizedSource.h"

#include "zipio/FileDoor.h"

#include <QFile>

#include <sys/stat.h>

namespace {

std::function<void(const QString&, qint64)>& chunkHook()
{
    // One hook shared by every source; nothing guards it, so it is set only while no source reads.
    static std::function<void(const QString&, qint64)> hook;
    return hook;
}

} // namespace

std::unique_ptr<SizedSource> SizedSource::open(const QString& path)
{
    std::unique_ptr<QFile> file = FileDoor::openForReading(path);
    if (!file)
        return nullptr;
    // The size of what was opened, not of what the name holds by now.
    struct stat status;
    if (::fstat(file->handle(), &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    std::unique_ptr<SizedSource> source(new SizedSource(std::move(file), path, qint64(status.st_size)));
    if (chunkHook())
        chunkHook()(path, 0);
    return source;
}

SizedSource::SizedSource(std::unique_ptr<QFile> opened, const QString& filePath, qint64 size)
    : file(std::move(opened))
    , path(filePath)
    , fileSize(size)
{
}

SizedSource::~SizedSource() = default;

SizedSource::Step SizedSource::next(QByteArray& chunk, qint64 chunkSize)
{
    chunk.clear();
    if (ended)
        return Step::End;
    // At least one byte is asked for, and never more than is left: size 10, read 8, chunkSize 4
    // gives 2. When everything is read it is 0 and only the probe below runs, as for an empty
    // file.
    const qint64 wanted = qMin(qMax<qint64>(chunkSize, 1), fileSize - read);
    if (wanted > 0) {
        chunk.resize(int(wanted));
        const qint64 got = file->read(chunk.data(), wanted);
        if (got < 0) {
            chunk.clear();
            return Step::Failed;
        }
        chunk.resize(int(got));
        read += got;
        if (chunkHook())
            chunkHook()(path, read);
        // A regular file hands out what was asked for up to its end.
        if (got < wanted) {
            chunk.clear();
            return Step::Shrank;
        }
    }
    if (read == fileSize) {
        char probe;
        // A byte read here means the file grew; the chunk already read is dropped. Otherwise the
        // last chunk goes out as Chunk, and the next call answers End through `ended`.
        const qint64 beyond = file->read(&probe, 1);
        if (beyond != 0) {
            chunk.clear();
            return beyond < 0 ? Step::Failed : Step::Grew;
        }
        ended = true;
        if (chunk.isEmpty())
            return Step::End;
    }
    return Step::Chunk;
}

void SizedSource::setChunkHook(std::function<void(const QString&, qint64)> hook)
{
    chunkHook() = std::move(hook);
}
