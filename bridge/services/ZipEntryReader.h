#pragma once

#include <QtGlobal>

#include <atomic>

class QIODevice;
class QString;
class QuaZip;
class QuaZipFile;

// Reading one entry of a zip archive no further than the archive's directory
// declares: an entry's size is known before a byte of it is read, so callers
// refuse what they cannot hold before reading it, and an entry that holds
// more (or less) than declared is a damaged one, not a larger one.
namespace ZipEntryReader {

// The uncompressed size that the directory declares for the archive's
// current entry; -1 when its information cannot be read.
qint64 declaredSize(QuaZip& zip);

// Whether the disk that holds the folder `folder` has room for `declared`
// bytes; true when that cannot be told. An entry that does not fit is not
// begun.
bool fitsOnDisk(qint64 declared, const QString& folder);

enum class Outcome {
    Copied,      // exactly the declared bytes, with a matching checksum
    ReadFailed,  // the entry cannot be read, is damaged or differs from its size
    WriteFailed, // the target took fewer bytes than it was given
    Stopped,     // asked to stop before the whole entry was copied
};

// Copies (with DeviceCopy::copy) the entry open for reading in `entry`, declared to hold
// `declared` bytes, into `target` in chunks of `chunkSize`, then closes the
// entry (its checksum is tested then). Never asks the entry for more than
// the declared bytes and one more, the one that shows a longer entry. On
// ReadFailed, `zipError` is the library's code, or UNZ_BADZIPFILE for an
// entry whose length differs from the declared one.
// With `stop` set (looked at before each chunk) the copy ends as Stopped;
// what the target took of the entry is then to be thrown away.
Outcome copyDeclared(QuaZipFile& entry, qint64 declared, QIODevice& target, qint64 chunkSize,
                     int& zipError, const std::atomic<bool>* stop = nullptr);

} // namespace ZipEntryReader
