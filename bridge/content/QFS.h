#pragma once

#include <QtGlobal>

#include <memory>

class QFile;
class QIODevice;
class QString;

// Moves bytes from one device to another in chunks, and opens the files
// that may be read that way.
class QFS
{
public:
    // The chunk size of the program's file copies: 1 MiB.
    static constexpr qint64 defaultChunkSize = 1048576;

    // The codes of copy()'s ArchiveException.
    static constexpr int writeFailedCode = -100;
    static constexpr int readFailedCode = -106;

    // Copies everything that is left in source into target (no more than
    // `limit` bytes when it is not negative: the source is never asked for
    // more), chunkSize bytes at a time, and returns the number of bytes
    // copied. A chunk that the target takes only in part is written again
    // from where it stopped. Throws ArchiveException writeFailedCode when the
    // target accepts no bytes, and readFailedCode when reading the source
    // fails (so a damaged source is never taken for a shorter one).
    static qint64 copy(QIODevice& source, QIODevice& target, qint64 chunkSize, qint64 limit = -1);

    // Opens the file `path` for reading when it is a regular file (also
    // through a link); null for anything else or a file that cannot be
    // opened. A device, a pipe or a socket is refused without reading from
    // it: /dev/zero never ends, and opening a pipe without writer blocks.
    static std::unique_ptr<QFile> openRegularFile(const QString& path);
};
