#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class QFile;

// A file that goes into a zip entry, read to the size it had when it was
// opened (as the opened file tells it, not its name). A file that ends
// before that size (it shrank) or holds more (it grew) was changed while it
// was read: what was read of it is no version of the file at all.
class SizedSource
{
public:
    enum class Step {
        Chunk,  // the next bytes are in the chunk
        End,    // every byte was handed out, and the file holds no more
        Failed, // reading failed
        Shrank, // the file ended before its size
        Grew,   // the file holds more than its size
    };

    // Opens `path` for reading when it is a regular file (also through a
    // link), through the door: a device, a pipe or a socket is never
    // opened. Null for anything else, or when it cannot be opened.
    static std::unique_ptr<SizedSource> open(const QString& path);
    ~SizedSource();

    SizedSource(const SizedSource&) = delete;
    SizedSource& operator=(const SizedSource&) = delete;

    qint64 size() const { return fileSize; }

    // Reads the next chunk of at most `chunkSize` bytes into `chunk`. The
    // chunk that completes the file is handed out only once the file was
    // found to hold no more, so a source of one chunk is read whole, and
    // checked, before any of it is used.
    Step next(QByteArray& chunk, qint64 chunkSize);

    // For tests: `hook` is called on the reading thread once a file was
    // opened (with 0) and after each chunk was read, with the file's path
    // and the bytes read of it so far. Set it only while no source is read;
    // an empty one removes it.
    static void setChunkHook(std::function<void(const QString& path, qint64 read)> hook);

private:
    SizedSource(std::unique_ptr<QFile> file, const QString& path, qint64 size);

    std::unique_ptr<QFile> file;
    QString path;
    qint64 fileSize = 0;
    qint64 read = 0;
    bool ended = false;
};
