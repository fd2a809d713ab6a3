#include "ZipEntryReader.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/unzip.h>

#include <QIODevice>

#include <limits>

#include <vector>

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

Outcome copyDeclared(QuaZipFile& entry, qint64 declared, QIODevice& target, qint64 chunkSize,
                     int& zipError)
{
    zipError = UNZ_OK;
    std::vector<char> buffer(size_t(qBound<qint64>(1, chunkSize, qMax<qint64>(declared, 1))));
    qint64 remaining = declared;
    Outcome outcome = Outcome::Copied;
    while (remaining > 0) {
        const qint64 got = entry.read(buffer.data(), qMin<qint64>(remaining, qint64(buffer.size())));
        if (got <= 0) {
            // Ended before its declared size, or failed.
            zipError = got < 0 && entry.getZipError() != UNZ_OK ? entry.getZipError() : UNZ_BADZIPFILE;
            outcome = Outcome::ReadFailed;
            break;
        }
        qint64 done = 0;
        while (done < got) {
            const qint64 written = target.write(buffer.data() + done, got - done);
            if (written <= 0) {
                outcome = Outcome::WriteFailed;
                break;
            }
            done += written;
        }
        if (outcome != Outcome::Copied)
            break;
        remaining -= got;
    }
    if (outcome == Outcome::Copied) {
        // One byte beyond the declared size: there must be none.
        char probe;
        const qint64 beyond = entry.read(&probe, 1);
        if (beyond != 0) {
            zipError = beyond < 0 && entry.getZipError() != UNZ_OK ? entry.getZipError()
                                                                    : UNZ_BADZIPFILE;
            outcome = Outcome::ReadFailed;
        }
    }
    entry.close();
    // A damaged entry shows by its checksum, which is tested when it closes.
    if (outcome == Outcome::Copied && entry.getZipError() != UNZ_OK) {
        zipError = entry.getZipError();
        outcome = Outcome::ReadFailed;
    }
    return outcome;
}

} // namespace ZipEntryReader
