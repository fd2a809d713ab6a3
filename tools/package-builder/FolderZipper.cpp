#include "FolderZipper.h"

#include "tools/common/PackerSupport.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>

#include <zlib.h>

#include <cerrno>

namespace {

constexpr qint64 ChunkSize = 1024 * 1024;

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

} // namespace

// The zip library moves about in the file after a failed write, and every
// later successful call clears the file's error: the first failure's reason
// is kept here. A write that stops part-way sets no error in the file, but
// the system call that stopped it left its reason in errno.
class FolderZipper::ArchiveFile : public QFile
{
public:
    using QFile::QFile;
    QString failure;

protected:
    qint64 writeData(const char* data, qint64 length) override
    {
        errno = 0;
        const qint64 written = QFile::writeData(data, length);
        const int reason = errno;
        if (written < length && failure.isEmpty()) {
            if (written < 0)
                failure = errorString();
            else
                failure = reason ? packer::systemReason(reason)
                                 : QStringLiteral("the file system took fewer bytes than were written");
        }
        return written;
    }
};

FolderZipper::FolderZipper(const QByteArray& password)
    : password(password)
    , target(new ArchiveFile)
{
}

FolderZipper::~FolderZipper() = default;

void FolderZipper::setProgressHandler(const ProgressHandler& handler)
{
    progress = handler;
}

QString FolderZipper::error() const
{
    return message;
}

bool FolderZipper::pack(const QString& folder, const QString& output)
{
    const QString partial = packer::preparePartial(output, &message);
    if (partial.isEmpty())
        return false;
    if (!write(folder, partial)) {
        QFile::remove(partial);
        return false;
    }
    return packer::commitPartial(partial, output, &message);
}

bool FolderZipper::write(const QString& folder, const QString& archive)
{
    const QDir root(folder);
    if (!QFileInfo(folder).isDir()) {
        message = QStringLiteral("cannot read %1: %2").arg(native(folder), packer::systemReason(ENOENT));
        return false;
    }
    // The archive being written is left out, should it lie in the folder.
    const QString self = QFileInfo(QFileInfo(archive).absolutePath()).canonicalFilePath()
                         + QLatin1Char('/') + QFileInfo(archive).fileName();
    QStringList names;
    QHash<QString, qint64> sizeOf;
    QDirIterator it(root.absolutePath(), QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isDir()) {
            // The iterator passes over a folder it cannot list without a
            // word: its files would be missing from the archive.
            if (!info.isSymLink() && (!info.isReadable() || !info.isExecutable())) {
                message = QStringLiteral("cannot read %1: %2").arg(native(path), packer::systemReason(EACCES));
                return false;
            }
            continue;
        }
        if (info.canonicalFilePath() == self)
            continue;
        const QString name = root.relativeFilePath(path);
        names << name;
        sizeOf.insert(name, info.size());
    }
    names.sort();
    QList<qint64> sizes;
    filesTotal = names.size();
    bytesTotal = 0;
    for (const QString& name : qAsConst(names)) {
        sizes << sizeOf.value(name);
        bytesTotal += sizeOf.value(name);
    }
    filesDone = 0;
    bytesDone = 0;

    target.reset(new ArchiveFile(archive));
    QuaZip zip(target.get());
    zip.setAutoClose(false);
    zip.setUtf8Enabled(true);
    // Without data descriptors the encryption header's check byte is the
    // CRC's high byte, as every zip reader expects.
    zip.setDataDescriptorWritingEnabled(false);
    if (!zip.open(QuaZip::mdCreate)) {
        message = QStringLiteral("cannot create %1: %2").arg(native(archive), targetReason(zip.getZipError()));
        target->close();
        return false;
    }
    bool ok = true;
    for (int i = 0; ok && i < names.size(); ++i)
        ok = addFile(zip, root.filePath(names.at(i)), names.at(i), sizes.at(i));
    zip.close();
    if (ok && zip.getZipError() != UNZ_OK) {
        message = QStringLiteral("cannot write %1: %2").arg(native(archive), targetReason(zip.getZipError()));
        ok = false;
    }
    if (ok && !target->flush()) {
        message = QStringLiteral("cannot write %1: %2").arg(native(archive), targetReason(UNZ_OK));
        ok = false;
    }
    target->close();
    return ok && checkDirectory(archive, names, sizes);
}

bool FolderZipper::addFile(QuaZip& zip, const QString& path, const QString& name, qint64 size)
{
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly)) {
        message = QStringLiteral("cannot read %1: %2").arg(native(path), source.errorString());
        return false;
    }
    QByteArray buffer(int(ChunkSize), Qt::Uninitialized);
    // Reads the next chunk into buffer; -1 after a failure (message set).
    const auto readChunk = [&]() -> qint64 {
        const qint64 got = source.read(buffer.data(), ChunkSize);
        if (got < 0)
            message = QStringLiteral("cannot read %1: %2").arg(native(path), source.errorString());
        return got;
    };
    const auto changed = [&](qint64 got) {
        message = QStringLiteral("%1 changed while it was being packed: %2 bytes read, %3 expected")
                      .arg(native(path)).arg(got).arg(size);
        return false;
    };

    // Classic encryption needs the CRC before the data: one pass for the
    // CRC, another for the entry.
    quint32 crc = 0;
    if (!password.isEmpty()) {
        uLong sum = crc32(0, nullptr, 0);
        qint64 total = 0;
        for (;;) {
            const qint64 got = readChunk();
            if (got < 0)
                return false;
            if (got == 0)
                break;
            sum = crc32(sum, reinterpret_cast<const Bytef*>(buffer.constData()), uInt(got));
            total += got;
        }
        if (total != size)
            return changed(total);
        if (!source.seek(0)) {
            message = QStringLiteral("cannot read %1: %2").arg(native(path), source.errorString());
            return false;
        }
        crc = quint32(sum);
    }

    zip.setZip64Enabled(size >= Zip64Threshold);
    QuaZipNewInfo info(name, path);
    QuaZipFile entry(&zip);
    const char* key = password.isEmpty() ? nullptr : password.constData();
    if (!entry.open(QIODevice::WriteOnly, info, key, crc)) {
        message = QStringLiteral("cannot add %1 to %2: %3")
                      .arg(name, native(target->fileName()), targetReason(entry.getZipError()));
        return false;
    }
    qint64 total = 0;
    // The second reading must give the bytes the CRC was taken from.
    uLong sum = crc32(0, nullptr, 0);
    for (;;) {
        const qint64 got = readChunk();
        if (got < 0) {
            entry.close();
            return false;
        }
        if (got == 0)
            break;
        if (!password.isEmpty())
            sum = crc32(sum, reinterpret_cast<const Bytef*>(buffer.constData()), uInt(got));
        if (entry.write(buffer.constData(), got) != got) {
            message = QStringLiteral("cannot write %1 into %2: %3")
                          .arg(name, native(target->fileName()), targetReason(entry.getZipError()));
            entry.close();
            return false;
        }
        total += got;
        bytesDone += got;
        if (progress)
            progress(filesDone, filesTotal, bytesDone, bytesTotal);
    }
    entry.close();
    if (entry.getZipError() != UNZ_OK) {
        message = QStringLiteral("cannot write %1 into %2: %3")
                      .arg(name, native(target->fileName()), targetReason(entry.getZipError()));
        return false;
    }
    if (total != size)
        return changed(total);
    if (!password.isEmpty() && quint32(sum) != crc) {
        message = QStringLiteral("%1 changed while it was being packed: its bytes differ between the two readings")
                      .arg(native(path));
        return false;
    }
    ++filesDone;
    if (progress)
        progress(filesDone, filesTotal, bytesDone, bytesTotal);
    return true;
}

// Reads the finished archive's directory back: every file must be there
// once, with its full size.
bool FolderZipper::checkDirectory(const QString& archive, const QStringList& names, const QList<qint64>& sizes)
{
    QuaZip zip(archive);
    if (!zip.open(QuaZip::mdUnzip)) {
        message = QStringLiteral("cannot read back %1 (zip error %2)").arg(native(archive)).arg(zip.getZipError());
        return false;
    }
    const QList<QuaZipFileInfo64> entries = zip.getFileInfoList64();
    zip.close();
    QHash<QString, qint64> stored;
    for (const QuaZipFileInfo64& entry : entries)
        stored.insert(entry.name, qint64(entry.uncompressedSize));
    if (entries.size() != names.size()) {
        message = QStringLiteral("%1 holds %2 entries instead of %3")
                      .arg(native(archive)).arg(entries.size()).arg(names.size());
        return false;
    }
    for (int i = 0; i < names.size(); ++i) {
        if (stored.value(names.at(i), -1) != sizes.at(i)) {
            message = QStringLiteral("%1: the entry %2 holds %3 bytes instead of %4")
                          .arg(native(archive), names.at(i))
                          .arg(stored.value(names.at(i), -1))
                          .arg(sizes.at(i));
            return false;
        }
    }
    return true;
}

// Why the zip library failed: the archive file's own error when it has one
// (e.g. "No space left on device"), otherwise the library's code.
QString FolderZipper::targetReason(int zipError) const
{
    if (!target->failure.isEmpty())
        return target->failure;
    if (target->error() != QFileDevice::NoError)
        return target->errorString();
    return QStringLiteral("zip error %1").arg(zipError);
}
