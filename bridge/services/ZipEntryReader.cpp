#include "ZipEntryReader.h"

#include "core/ArchiveException.h"
#include "zipio/DeviceCopy.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/unzip.h>

#include <QIODevice>
#include <QStorageInfo>

#include <limits>

namespace ZipEntryReader {

qint64 declaredSize(QuaZip& zip)
{
    QuaZipFileInfo64 info;
    if (!zip.getCurrentFileInfo(&info))
        return -1;
    // Sizes from 2^63 up cannot be held anywhere; they count as unreadable.
    if (info.uncompressedSize > quint64(std::numeric_limits<qint64>::max()))
        return -1;
    return qint64(info.uncompressedSize);
}

bool fitsOnDisk(qint64 declared, const QString& folder)
{
    const QStorageInfo storage(folder);
    return !storage.isValid() || storage.bytesAvailable() < 0 || declared <= storage.bytesAvailable();
}

Outcome copyDeclared(QuaZipFile& entry, qint64 declared, QIODevice& target, qint64 chunkSize,
                     int& zipError, const std::atomic<bool>* stop)
{
    // A read that fails, or finds the entry shorter or longer than declared.
    const auto readFailed = [&entry, &zipError] {
        zipError = entry.getZipError() != UNZ_OK ? entry.getZipError() : UNZ_BADZIPFILE;
        return Outcome::ReadFailed;
    };
    zipError = UNZ_OK;
    Outcome outcome = Outcome::Copied;
    try {
        // Then one byte beyond the declared size: there must be none.
        char probe;
        if (DeviceCopy::copy(entry, target, chunkSize, declared, stop) != declared
            || entry.read(&probe, 1) != 0)
            outcome = readFailed();
    } catch (const ArchiveException& e) {
        if (e.code == DeviceCopy::stoppedCode)
            outcome = Outcome::Stopped;
        else
            outcome = e.code == DeviceCopy::writeFailedCode ? Outcome::WriteFailed : readFailed();
    }
    entry.close();
    // A damaged entry shows by its checksum, which is tested when it closes.
    if (outcome == Outcome::Copied && entry.getZipError() != UNZ_OK)
        outcome = readFailed();
    return outcome;
}

} // namespace ZipEntryReader
