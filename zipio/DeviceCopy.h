#pragma once

#include <QtGlobal>

#include <atomic>

class QIODevice;

// Moves bytes from one device to another in chunks.
class DeviceCopy
{
public:
    // The chunk size of the program's file copies: 1 MiB.
    static constexpr qint64 defaultChunkSize = 1048576;

    // The codes of copy()'s ArchiveException.
    static constexpr int writeFailedCode = -100;
    static constexpr int readFailedCode = -106;
    static constexpr int stoppedCode = -107;

    // Copies everything that is left in source into target (no more than
    // `limit` bytes when it is not negative: the source is never asked for
    // more), chunkSize bytes at a time, and returns the number of bytes
    // copied. A chunk that the target takes only in part is written again
    // from where it stopped. Throws ArchiveException writeFailedCode when the
    // target accepts no bytes, and readFailedCode when reading the source
    // fails (so a damaged source is never taken for a shorter one).
    static qint64 copy(QIODevice& source, QIODevice& target, qint64 chunkSize, qint64 limit = -1);
    // The same, asked to stop by `stop` (when not null): it is looked at
    // before each chunk, and once it is set the copy ends there with
    // ArchiveException stoppedCode. A long copy is never more than one chunk
    // away from its end.
    static qint64 copy(QIODevice& source, QIODevice& target, qint64 chunkSize, qint64 limit,
                       const std::atomic<bool>* stop);
};
