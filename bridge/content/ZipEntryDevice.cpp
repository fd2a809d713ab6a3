/*
 * Streams one zip member for a reader. open() borrows a pool handle and startMember() places it on
 * the member by its stored directory record; readData() inflates on demand while summing a CRC-32;
 * close() ends the member and returns the handle. Every failure goes through fail(), which keeps a
 * nonzero code in `error`, so reads and seeks refuse from then on.
 */
#include "ZipEntryDevice.h"

#include "ZipHandlePool.h"

#include <quazip/quazip.h>
#include <quazip/unzip.h>

#include <zlib.h>

#include <climits>

namespace {
// Returned as the error code when the data contradict the directory.
constexpr int sizeMismatch = UNZ_BADZIPFILE;

// What a failure of the zip library means for the reader of a member. The
// library cannot tell a wrong password from damaged data: both give bytes
// that do not inflate or do not match the CRC.
QString reasonFor(int code, bool encrypted, const QString& what)
{
    QString reason;
    // Only a CRC or inflate error gets a named reason, and only those may come from a wrong
    // password: an encrypted member failing its CRC reads "the zip member is damaged: CRC mismatch
    // (damaged data or a wrong password) (zip error N)".
    switch (code) {
    case UNZ_CRCERROR:
        reason = QStringLiteral("CRC mismatch");
        break;
    case Z_DATA_ERROR:
        reason = QStringLiteral("damaged deflate data");
        break;
    case UNZ_ERRNO:
        return QStringLiteral("%1: the archive file cannot be read (zip error %2)").arg(what).arg(code);
    default:
        return QStringLiteral("%1 (zip error %2)").arg(what).arg(code);
    }
    if (encrypted)
        reason += QStringLiteral(" (damaged data or a wrong password)");
    return QStringLiteral("%1: %2 (zip error %3)").arg(what, reason).arg(code);
}
}

ZipEntryDevice::ZipEntryDevice(std::shared_ptr<ZipHandlePool> handles, const Location& location,
                               const QByteArray& password, QObject* parent)
    : QIODevice(parent)
    , handles(std::move(handles))
    , location(location)
    , password(password)
{
}

ZipEntryDevice::~ZipEntryDevice()
{
    close();
}

bool ZipEntryDevice::open(OpenMode mode)
{
    if (isOpen() || (mode & ~QIODevice::Unbuffered) != QIODevice::ReadOnly) {
        setErrorString(QStringLiteral("zip members are read-only"));
        return false;
    }
    error = 0;
    zip = handles->acquire(&error);
    if (!zip) {
        setErrorString(QStringLiteral("cannot open the archive %1").arg(handles->zipName()));
        return false;
    }
    // startMember() has already set the error; the member is closed before the handle goes back,
    // as the pool requires.
    if (!startMember()) {
        stopMember();
        handles->release(std::move(zip));
        return false;
    }
    return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void ZipEntryDevice::close()
{
    // A device never opened, or whose open failed, holds no handle.
    if (!zip)
        return;
    QIODevice::close();
    stopMember();
    handles->release(std::move(zip));
}

bool ZipEntryDevice::isSequential() const
{
    return false;
}

qint64 ZipEntryDevice::size() const
{
    return location.size;
}

int ZipEntryDevice::zipError() const
{
    return error;
}

bool ZipEntryDevice::startMember()
{
    stopMember();
    unzFile unz = zip->getUnzFile();
    unz64_file_pos pos;
    pos.pos_in_zip_directory = location.directoryOffset;
    pos.num_of_file = location.fileNumber;
    int code = unzGoToFilePos64(unz, &pos);
    if (code == UNZ_OK) {
        // Only encrypted members get the password, and an empty password counts as none.
        const char* key = location.encrypted && !password.isEmpty() ? password.constData() : nullptr;
        code = unzOpenCurrentFile3(unz, nullptr, nullptr, 0, key);
    }
    if (code != UNZ_OK) {
        fail(code, QStringLiteral("cannot open the zip member"));
        return false;
    }
    memberOpen = true;
    memberPos = 0;
    crc = 0;
    // The CRC-32 of no bytes is 0, so an empty member claiming another CRC is damaged; readData()
    // returns 0 for it before any check.
    if (location.size == 0 && location.crc != 0) {
        fail(UNZ_CRCERROR, QStringLiteral("the zip member is damaged"));
        return false;
    }
    return true;
}

void ZipEntryDevice::stopMember()
{
    if (memberOpen && zip)
        unzCloseCurrentFile(zip->getUnzFile());
    memberOpen = false;
}

void ZipEntryDevice::fail(int code, const QString& text)
{
    // A code of 0 still marks a failure, so `error` stays nonzero.
    error = code ? code : UNZ_INTERNALERROR;
    stopMember();
    setErrorString(reasonFor(error, location.encrypted, text));
}

// Inflates up to maxSize bytes of the member at memberPos.
qint64 ZipEntryDevice::readData(char* data, qint64 maxSize)
{
    if (error)
        return -1;
    // The member is closed once its last byte passed the check: reads then give end of data.
    if (!memberOpen)
        return memberPos >= location.size ? 0 : -1;
    const qint64 left = location.size - memberPos;
    if (left <= 0)
        return 0;
    // The count is capped for the library's int result; a 100000-byte member read with maxSize
    // 65536 asks 65536, then 34464, and that second read runs the end check.
    const unsigned want = unsigned(qMin<qint64>(qMin(maxSize, left), INT_MAX));
    const int got = unzReadCurrentFile(zip->getUnzFile(), data, want);
    if (got < 0) {
        fail(got, QStringLiteral("cannot read the zip member"));
        return -1;
    }
    // Zero bytes before the directory's size means the stored data are shorter than claimed.
    if (got == 0) {
        fail(sizeMismatch, QStringLiteral("the zip member ends before the size its directory entry gives"));
        return -1;
    }
    crc = quint32(crc32(crc, reinterpret_cast<const Bytef*>(data), uInt(got)));
    memberPos += got;
    if (memberPos == location.size) {
        // The last bytes: nothing is handed out before the sum is right.
        if (crc != location.crc) {
            fail(UNZ_CRCERROR, QStringLiteral("the zip member is damaged"));
            return -1;
        }
        const int closed = unzCloseCurrentFile(zip->getUnzFile());
        memberOpen = false;
        if (closed != UNZ_OK) {
            fail(closed, QStringLiteral("the zip member is damaged"));
            return -1;
        }
    }
    return got;
}

qint64 ZipEntryDevice::writeData(const char*, qint64)
{
    return -1;
}

bool ZipEntryDevice::seek(qint64 pos)
{
    if (!zip || pos < 0 || pos > location.size || error)
        return false;
    // Going back restarts at byte 0 and inflates forward again: from 200000 back to 50000 inflates
    // 50000 bytes.
    if (pos < memberPos && !startMember())
        return false;
    // Skipped bytes go through readData(), so they are summed too and a seek to the end still
    // checks the CRC.
    char scratch[64 * 1024];
    while (memberPos < pos) {
        if (readData(scratch, qMin<qint64>(sizeof scratch, pos - memberPos)) <= 0)
            return false;
    }
    return QIODevice::seek(pos);
}
