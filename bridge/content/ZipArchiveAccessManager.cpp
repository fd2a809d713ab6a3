#include "ZipArchiveAccessManager.h"

#include "ArchiveException.h"
#include "ZipHandlePool.h"
#include "SettingsManager.h"
#include "Singleton.h"

#include <quazip/quazip.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/unzip.h>

ZipArchiveAccessManager::ZipArchiveAccessManager(const QString& archivePath, QObject* parent)
    : ArchiveAccessManager(parent)
{
    std::unique_ptr<QuaZip> zip(new QuaZip(archivePath));
    if (!zip->open(QuaZip::mdUnzip))
        throw ArchiveException(zip->getZipError(), QString());
    for (bool more = zip->goToFirstFile(); more; more = zip->goToNextFile()) {
        QuaZipFileInfo64 info;
        unz64_file_pos pos;
        if (!zip->getCurrentFileInfo(&info) || unzGetFilePos64(zip->getUnzFile(), &pos) != UNZ_OK)
            break;
        if (info.name.isEmpty() || entries.contains(info.name))
            continue;
        ZipEntryDevice::Location location;
        location.directoryOffset = pos.pos_in_zip_directory;
        location.fileNumber = pos.num_of_file;
        location.size = qint64(info.uncompressedSize);
        location.crc = info.crc;
        location.encrypted = (info.flags & 1) != 0;
        entries.insert(info.name, location);
    }
    const int code = zip->getZipError();
    if (code != UNZ_OK && code != UNZ_END_OF_LIST_OF_FILE)
        throw ArchiveException(code, QString());
    // The handle that read the directory serves the first member opened.
    handles = std::make_shared<ZipHandlePool>(zip->getZipName());
    handles->release(std::move(zip));
}

bool ZipArchiveAccessManager::contains(const QString& path) const
{
    return !path.isEmpty() && entries.contains(path);
}

bool ZipArchiveAccessManager::passwordWanted() const
{
    return Singleton<SettingsManager>::instance()
        ->get(QStringLiteral("wrapper"), QStringLiteral("encrypted"), true)
        .toBool();
}

QIODevice* ZipArchiveAccessManager::open(const QString& path) const
{
    const QString failure = QStringLiteral("cannot open file: ") + path;
    const auto found = path.isEmpty() ? entries.constEnd() : entries.constFind(path);
    if (found == entries.constEnd())
        throw ArchiveException(UNZ_END_OF_LIST_OF_FILE, failure);
    QByteArray password;
    if (found->encrypted) {
        if (!passwordWanted())
            throw ArchiveException(UNZ_PARAMERROR, failure);
        password = generate();
    }
    auto* device = new ZipEntryDevice(handles, *found, password);
    if (!device->open(QIODevice::ReadOnly)) {
        const int code = device->zipError();
        delete device;
        throw ArchiveException(code, failure);
    }
    return device;
}

QByteArray ZipArchiveAccessManager::readAll(const QString& path) const
{
    if (!contains(path))
        throw ArchiveException(UNZ_END_OF_LIST_OF_FILE, QStringLiteral("file not found: ") + path);
    std::unique_ptr<QIODevice> device(open(path));
    QByteArray content;
    content.resize(int(qMin<qint64>(device->size(), INT_MAX - 1)));
    qint64 done = 0;
    while (done < content.size()) {
        const qint64 got = device->read(content.data() + done, content.size() - done);
        if (got <= 0) {
            const int code = static_cast<ZipEntryDevice*>(device.get())->zipError();
            throw ArchiveException(code ? code : UNZ_ERRNO, QStringLiteral("cannot read file: ") + path);
        }
        done += got;
    }
    return content;
}
