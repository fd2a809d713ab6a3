/*
 * Indexes a zip archive once, at construction: each named entry's directory position, size, CRC
 * and encryption flag is kept under its name. The first password from generate() is tried on each
 * encrypted entry's encryption header, so entries it cannot read, and entries whose bytes cannot
 * be reached, are counted at start. Members are later opened as ZipEntryDevice objects over a
 * shared handle pool. open() wraps the device in an ArchiveMemberDevice, readAll() reads it whole,
 * and readsWhole() checks a member without the logging of a failure.
 */
#include "ZipArchiveAccessManager.h"

#include "ArchiveMemberDevice.h"
#include "zipio/ZipDirectoryWalk.h"
#include "ZipEncryptionHeader.h"
#include "ZipHandlePool.h"
#include "core/ArchiveException.h"
#include "core/SettingsManager.h"
#include "core/Singleton.h"

#include <QFile>

#include <quazip/quazip.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/unzip.h>

ZipArchiveAccessManager::ZipArchiveAccessManager(const QString& archivePath, QObject* parent)
    : ArchiveAccessManager(parent)
{
    std::unique_ptr<QuaZip> zip(new QuaZip(archivePath));
    if (!zip->open(QuaZip::mdUnzip)) {
        // The library gives one code for both: a file it cannot open and one
        // without a zip directory.
        QFile file(archivePath);
        // Reopened as a plain file only to tell an unreadable file from one that is not a zip, and
        // to give the system's reason.
        if (!file.open(QIODevice::ReadOnly))
            throw ArchiveException(zip->getZipError(), QStringLiteral("cannot be opened: ") + file.errorString());
        throw ArchiveException(zip->getZipError(), QStringLiteral("not a zip archive"));
    }
    const QByteArray password = generate();
    long long visited = 0;
    for (bool more = zip->goToFirstFile(); more; more = zip->goToNextFile()) {
        ++visited;
        QuaZipFileInfo64 info;
        unz64_file_pos pos;
        // Either failure throws; when the library reports code 0, UNZ_BADZIPFILE is used, so the
        // exception never carries the success code.
        if (!zip->getCurrentFileInfo(&info) || unzGetFilePos64(zip->getUnzFile(), &pos) != UNZ_OK)
            throw ArchiveException(zip->getZipError() ? zip->getZipError() : UNZ_BADZIPFILE,
                                   QStringLiteral("damaged directory at entry %1").arg(visited));
        // A nameless entry is skipped, and for a repeated name the first entry is kept.
        if (info.name.isEmpty() || entries.contains(info.name))
            continue;
        ZipEntryDevice::Location location;
        // The directory position is saved so that an entry device can go straight to the entry
        // without walking the directory again.
        location.directoryOffset = pos.pos_in_zip_directory;
        location.fileNumber = pos.num_of_file;
        location.size = qint64(info.uncompressedSize);
        location.crc = info.crc;
        // Bit 0 of the general-purpose flags is the zip format's encryption flag.
        location.encrypted = (info.flags & 1) != 0;
        entries.insert(info.name, location);
        if (location.encrypted) {
            if (++encryptedEntries == 1)
                firstEncrypted = info.name;
            // A few small reads per entry: what a page request would meet,
            // learnt once at start rather than one failed request at a time.
            // An empty entry has nothing to decrypt: it reads whatever the
            // password.
            if (location.size == 0)
                continue;
            QByteArray header;
            // A header that cannot be read marks the entry as damaged; one that is read but does
            // not fit the password marks it as foreign.
            if (!ZipEncryptionHeader::read(zip->getUnzFile(), &header)) {
                // The entry's stored bytes cannot be reached (its local
                // header is damaged): no password reads it.
                if (++damagedEntries == 1)
                    firstDamaged = info.name;
            } else if (!ZipEncryptionHeader::fits(header, password, info.crc, info.dateTime.time())) {
                // Tested before the insert, so firstForeign names only the first foreign entry.
                if (foreignEntries.isEmpty())
                    firstForeign = info.name;
                foreignEntries.insert(info.name);
            }
        }
    }
    // Makes sure the loop stopped at the end of the directory and not on a read error; visited
    // names the place in the message.
    if (!zipWalkReachedEnd(*zip, visited))
        throw ArchiveException(zip->getZipError(),
                               QStringLiteral("damaged directory after entry %1").arg(visited));
    // The handle that read the directory serves the first member opened.
    handles = std::make_shared<ZipHandlePool>(zip->getZipName());
    // The pool takes the handle that walked the directory, so the first open does not reopen the
    // archive.
    handles->release(std::move(zip));
}

bool ZipArchiveAccessManager::contains(const QString& path) const
{
    return !path.isEmpty() && entries.contains(path);
}

int ZipArchiveAccessManager::entryCount() const
{
    return entries.size();
}

QStringList ZipArchiveAccessManager::entryNames() const
{
    return entries.keys();
}

int ZipArchiveAccessManager::encryptedEntryCount() const
{
    return encryptedEntries;
}

QString ZipArchiveAccessManager::caseVariant(const QString& path) const
{
    QString variant;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        // Exact matches are excluded, and among several variants the smallest by code unit wins,
        // so the answer is stable: for "a.png" with "A.png" and "a.PNG" held, it gives "A.png".
        if (it.key().compare(path, Qt::CaseInsensitive) == 0 && it.key() != path
            && (variant.isEmpty() || it.key() < variant))
            variant = it.key();
    }
    return variant;
}

bool ZipArchiveAccessManager::isEncrypted(const QString& path) const
{
    const auto found = entries.constFind(path);
    return found != entries.constEnd() && found->encrypted;
}

QString ZipArchiveAccessManager::firstEncryptedEntry() const
{
    return firstEncrypted;
}

int ZipArchiveAccessManager::foreignEncryptedEntryCount(QString* first) const
{
    if (first)
        *first = firstForeign;
    return foreignEntries.size();
}

int ZipArchiveAccessManager::damagedEncryptedEntryCount(QString* first) const
{
    if (first)
        *first = firstDamaged;
    return damagedEntries;
}

bool ZipArchiveAccessManager::isForeignEncrypted(const QString& path) const
{
    return foreignEntries.contains(path);
}

bool ZipArchiveAccessManager::readsWhole(const QString& path, int* code, QString* reason) const
{
    // Straight from the entry device: the ArchiveMemberDevice of open()
    // would log the failure as one the page met.
    std::unique_ptr<ZipEntryDevice> device;
    try {
        // openEntry() throws for a missing or unopenable entry; its code and message go back
        // through code and reason, which must not be null.
        device.reset(openEntry(path));
    } catch (const ArchiveException& e) {
        *code = e.code;
        *reason = e.message;
        return false;
    }
    char buffer[64 * 1024];
    qint64 got = 0;
    // Reads into a 64 KiB buffer until end or error, keeping only the last result.
    while ((got = device->read(buffer, sizeof buffer)) > 0) {
    }
    // Whole only when the last read returned 0 and the device reports no zip error.
    if (got == 0 && device->zipError() == 0)
        return true;
    *code = device->zipError() ? device->zipError() : UNZ_INTERNALERROR;
    *reason = device->errorString();
    return false;
}

bool ZipArchiveAccessManager::passwordWanted()
{
    // The setting is read on each open, so a change applies to the next member opened; it defaults
    // to true.
    return Singleton<SettingsManager>::instance()
        ->get(QStringLiteral("wrapper"), QStringLiteral("encrypted"), true)
        .toBool();
}

ZipEntryDevice* ZipArchiveAccessManager::openEntry(const QString& path) const
{
    const QString failure = QStringLiteral("cannot open file: ") + path;
    // An empty path is treated as missing, never looked up.
    const auto found = path.isEmpty() ? entries.constEnd() : entries.constFind(path);
    if (found == entries.constEnd())
        throw ArchiveException(UNZ_END_OF_LIST_OF_FILE, failure);
    QByteArray password;
    if (found->encrypted) {
        // With the setting off, an encrypted entry is refused with UNZ_PARAMERROR before any read.
        if (!passwordWanted())
            throw ArchiveException(UNZ_PARAMERROR,
                                   failure + QStringLiteral(" (the entry is encrypted, but [wrapper] encrypted is false)"));
        password = generate();
    }
    // Every device shares the pool through its shared pointer.
    auto* device = new ZipEntryDevice(handles, *found, password);
    if (!device->open(QIODevice::ReadOnly)) {
        // The code and reason are read before the device is deleted.
        const int code = device->zipError();
        const QString reason = device->errorString();
        delete device;
        throw ArchiveException(code, QStringLiteral("%1 (%2)").arg(failure, reason));
    }
    return device;
}

QIODevice* ZipArchiveAccessManager::open(const QString& path) const
{
    // An exception from openEntry() passes to the caller; no device is made.
    return new ArchiveMemberDevice(openEntry(path), path);
}

QByteArray ZipArchiveAccessManager::readAll(const QString& path) const
{
    // Checked first so that a missing path gets a "file not found" message rather than the open
    // failure.
    if (!contains(path))
        throw ArchiveException(UNZ_END_OF_LIST_OF_FILE, QStringLiteral("file not found: ") + path);
    ZipEntryDevice* entry = openEntry(path);
    ArchiveMemberDevice device(entry, path);
    QByteArray content;
    if (!device.readToEnd(content)) {
        // The code is taken from the entry device, with UNZ_INTERNALERROR when it reports none, so
        // a failure never carries code 0.
        const int code = entry->zipError();
        throw ArchiveException(code ? code : UNZ_INTERNALERROR,
                               QStringLiteral("cannot read file: %1 (%2)").arg(path, device.errorString()));
    }
    return content;
}
