#include "FolderZipper.h"

#include "tools/common/PackerSupport.h"
#include "zipio/ZipDirectoryWalk.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 ChunkSize = 1024 * 1024;

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QString shown(const QByteArray& path)
{
    return packer::displayPath(path);
}

} // namespace

// The zip library moves about in the file after a failed write, and every
// later successful call clears the file's error: the first failure's reason
// is kept here. A write that stops part-way sets no error in the file, but
// the system call that stopped it left its reason in errno.
class FolderZipper::ArchiveFile : public QFile
{
public:
    explicit ArchiveFile(const QString& path = QString())
        : path(path)
    {
    }
    // The file's path, for messages: a file opened on a descriptor has no
    // name of its own.
    QString path;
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

// Lists the whole tree, following symbolic links: what cannot be packed
// fails the pack before the archive is created.
bool FolderZipper::survey(const QString& folder)
{
    items.clear();
    const QByteArray root = QFile::encodeName(QDir::cleanPath(folder));
    struct stat rootInfo;
    if (::stat(root.constData(), &rootInfo) != 0) {
        message = QStringLiteral("cannot read %1: %2").arg(native(folder), packer::systemReason(errno));
        return false;
    }
    if (!S_ISDIR(rootInfo.st_mode)) {
        message = QStringLiteral("cannot read %1: %2").arg(native(folder), packer::systemReason(ENOTDIR));
        return false;
    }
    QVector<FolderId> enclosing{{rootInfo.st_dev, rootInfo.st_ino}};
    if (!collect(root, QByteArray(), enclosing))
        return false;
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
    filesTotal = items.size();
    for (const Item& item : qAsConst(items))
        bytesTotal += item.size;
    return true;
}

bool FolderZipper::write(int descriptor, const QString& archive)
{
    // The zip library writes to the staging file's descriptor, never to a
    // file it opens by name.
    target.reset(new ArchiveFile(archive));
    if (!target->open(descriptor, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
        message = QStringLiteral("cannot create %1: %2").arg(native(archive), target->errorString());
        return false;
    }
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
    for (int i = 0; ok && i < items.size(); ++i)
        ok = addFile(zip, items.at(i));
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
    return ok;
}

// Lists `folder` (`prefix` is its path inside the archive) into `items`,
// following symbolic links; `enclosing` holds the folders it lies in, so
// that a link back to one of them is caught.
bool FolderZipper::collect(const QByteArray& folder, const QByteArray& prefix, QVector<FolderId>& enclosing)
{
    QList<QByteArray> names;
    if (!packer::listFolder(folder, &names, &message))
        return false;
    for (const QByteArray& name : qAsConst(names)) {
        const QByteArray path = folder + '/' + name;
        if (!packer::isValidUtf8(name)) {
            message = packer::notUtf8Message(path);
            return false;
        }
        struct stat own;
        if (::lstat(path.constData(), &own) != 0) {
            message = QStringLiteral("cannot read %1: %2").arg(shown(path), packer::systemReason(errno));
            return false;
        }
        const bool link = S_ISLNK(own.st_mode);
        struct stat info = own;
        if (link && ::stat(path.constData(), &info) != 0) {
            const int why = errno;
            if (why == ENOENT)
                message = QStringLiteral("%1 is a symbolic link to %2, which does not exist. Remove the link, or "
                                         "make it lead to a file or folder.")
                              .arg(shown(path), packer::linkText(path));
            else if (why == ELOOP)
                message = QStringLiteral("%1 is a symbolic link to %2, which leads in a loop. Remove the link, or "
                                         "make it lead to a file or folder.")
                              .arg(shown(path), packer::linkText(path));
            else
                message = QStringLiteral("cannot follow the symbolic link %1 to %2: %3")
                              .arg(shown(path), packer::linkText(path), packer::systemReason(why));
            return false;
        }
        if (S_ISDIR(info.st_mode)) {
            const bool loop = std::any_of(enclosing.cbegin(), enclosing.cend(), [&](const FolderId& id) {
                return id.device == info.st_dev && id.inode == info.st_ino;
            });
            if (loop) {
                message = QStringLiteral("%1 is a symbolic link to %2, a folder that holds the link: packing it "
                                         "would never end. Remove the link.")
                              .arg(shown(path), packer::linkText(path));
                return false;
            }
            enclosing.append({info.st_dev, info.st_ino});
            if (!collect(path, prefix + name + '/', enclosing))
                return false;
            enclosing.removeLast();
        } else if (S_ISREG(info.st_mode)) {
            // A file that cannot be read is found now, not after the files
            // before it were written.
            if (::access(path.constData(), R_OK) != 0) {
                message = QStringLiteral("cannot read %1: %2").arg(shown(path), packer::systemReason(errno));
                return false;
            }
            items.append({QString::fromUtf8(prefix + name), path, qint64(info.st_size), packer::stampOf(info)});
        } else {
            if (link)
                message = QStringLiteral("%1 is a symbolic link to %2, %3: only files and folders can be packed. "
                                         "Remove the link.")
                              .arg(shown(path), packer::linkText(path), packer::describeType(info.st_mode));
            else
                message = QStringLiteral("%1 is %2: only files and folders can be packed. Remove it from the "
                                         "package folder.")
                              .arg(shown(path), packer::describeType(info.st_mode));
            return false;
        }
    }
    return true;
}

bool FolderZipper::addFile(QuaZip& zip, const Item& item)
{
    const QString& name = item.name;
    const QString path = shown(item.path);
    const qint64 size = item.size;
    // Opened without waiting, in case the file was swapped for a FIFO since
    // the tree was looked at; only a regular file is read.
    const int fd = ::open(item.path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        message = QStringLiteral("cannot read %1: %2").arg(path, packer::systemReason(errno));
        return false;
    }
    struct stat info;
    const bool opened = ::fstat(fd, &info) == 0;
    const int reason = errno;
    if (!opened || !S_ISREG(info.st_mode) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        if (opened && !S_ISREG(info.st_mode))
            message = QStringLiteral("%1 changed while it was being packed: it is now %2")
                          .arg(path, packer::describeType(info.st_mode));
        else
            message = QStringLiteral("cannot read %1: %2").arg(path, packer::systemReason(opened ? errno : reason));
        ::close(fd);
        return false;
    }
    QFile source;
    if (!source.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        message = QStringLiteral("cannot read %1: %2").arg(path, source.errorString());
        ::close(fd);
        return false;
    }
    QByteArray buffer(int(ChunkSize), Qt::Uninitialized);
    // Reads the next chunk into buffer; -1 after a failure (message set).
    const auto readChunk = [&]() -> qint64 {
        const qint64 got = source.read(buffer.data(), ChunkSize);
        if (got < 0)
            message = QStringLiteral("cannot read %1: %2").arg(path, source.errorString());
        return got;
    };
    const auto changed = [&](qint64 got) {
        message = QStringLiteral("%1 changed while it was being packed: %2 bytes read, %3 expected")
                      .arg(path).arg(got).arg(size);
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
            // A file that keeps growing is not read on and on.
            if (total > size)
                return changed(total);
        }
        if (total != size)
            return changed(total);
        if (!source.seek(0)) {
            message = QStringLiteral("cannot read %1: %2").arg(path, source.errorString());
            return false;
        }
        crc = quint32(sum);
    }

    zip.setZip64Enabled(size >= Zip64Threshold);
    QuaZipNewInfo newInfo(name, QFile::decodeName(item.path));
    QuaZipFile entry(&zip);
    const char* key = password.isEmpty() ? nullptr : password.constData();
    if (!entry.open(QIODevice::WriteOnly, newInfo, key, crc)) {
        message = QStringLiteral("cannot add %1 to %2: %3")
                      .arg(name, native(target->path), targetReason(entry.getZipError()));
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
        if (total + got > size) {
            entry.close();
            return changed(total + got);
        }
        if (!password.isEmpty())
            sum = crc32(sum, reinterpret_cast<const Bytef*>(buffer.constData()), uInt(got));
        if (entry.write(buffer.constData(), got) != got) {
            message = QStringLiteral("cannot write %1 into %2: %3")
                          .arg(name, native(target->path), targetReason(entry.getZipError()));
            entry.close();
            return false;
        }
        total += got;
        bytesDone += got;
        reportProgress();
    }
    entry.close();
    if (entry.getZipError() != UNZ_OK) {
        message = QStringLiteral("cannot write %1 into %2: %3")
                      .arg(name, native(target->path), targetReason(entry.getZipError()));
        return false;
    }
    if (total != size)
        return changed(total);
    // The same size read is not yet the same bytes: a file rewritten in
    // place while it was read keeps its size, not its times.
    const QString change = ::fstat(source.handle(), &info) == 0 ? packer::stampChange(item.stamp, info)
                                                               : packer::systemReason(errno);
    if (!change.isEmpty()) {
        message = QStringLiteral("%1 changed while it was being packed: %2").arg(path, change);
        return false;
    }
    if (!password.isEmpty() && quint32(sum) != crc) {
        message = QStringLiteral("%1 changed while it was being packed: its bytes differ between the two readings")
                      .arg(path);
        return false;
    }
    ++filesDone;
    reportProgress();
    return true;
}

// Reads the finished archive's directory back to its end: every file must
// be there once, with its full size, and nothing else; every entry must read
// to its end with its CRC.
bool FolderZipper::readBack(int descriptor, const QString& archive)
{
    // Read on the staging file's descriptor too: what is checked is what
    // will be moved into place.
    QFile file(archive);
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        message = QStringLiteral("cannot read back %1: %2").arg(native(archive), file.errorString());
        return false;
    }
    QuaZip zip(&file);
    if (!zip.open(QuaZip::mdUnzip)) {
        message = QStringLiteral("cannot read back %1 (zip error %2)").arg(native(archive)).arg(zip.getZipError());
        return false;
    }
    QHash<QString, qint64> expected;
    expected.reserve(items.size());
    for (const Item& item : items)
        expected.insert(item.name, item.size);
    long long visited = 0;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 entry;
        if (!zip.getCurrentFileInfo(&entry)) {
            message = QStringLiteral("cannot read back %1: entry %2 is damaged (zip error %3)")
                          .arg(native(archive)).arg(visited + 1).arg(zip.getZipError());
            return false;
        }
        ++visited;
        const auto found = expected.find(entry.name);
        if (found == expected.end()) {
            message = QStringLiteral("%1 holds the entry %2, which was not packed (or holds it twice)")
                          .arg(native(archive), entry.name);
            return false;
        }
        if (qint64(entry.uncompressedSize) != found.value()) {
            message = QStringLiteral("%1: the entry %2 holds %3 bytes instead of %4")
                          .arg(native(archive), entry.name)
                          .arg(qint64(entry.uncompressedSize))
                          .arg(found.value());
            return false;
        }
        expected.erase(found);
        if (!readEntry(zip, archive, entry.name, qint64(entry.uncompressedSize)))
            return false;
    }
    // The walk stops at the directory's end, or at a damaged record.
    if (!zipWalkReachedEnd(zip, visited)) {
        message = QStringLiteral("cannot read back %1: its directory breaks off after %2 of %3 entries (zip error %4)")
                      .arg(native(archive)).arg(visited).arg(items.size()).arg(zip.getZipError());
        return false;
    }
    if (!expected.isEmpty()) {
        message = QStringLiteral("%1 holds %2 entries instead of %3: %4 is missing")
                      .arg(native(archive)).arg(visited).arg(items.size()).arg(expected.cbegin().key());
        return false;
    }
    return true;
}

// Reads the current entry of `zip` to its end: it must give `size` bytes,
// which the zip library checks against the entry's CRC when it is closed.
bool FolderZipper::readEntry(QuaZip& zip, const QString& archive, const QString& name, qint64 size)
{
    QuaZipFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly, password.isEmpty() ? nullptr : password.constData())) {
        message = QStringLiteral("cannot read back %1: the entry %2 cannot be opened (zip error %3)")
                      .arg(native(archive), name).arg(entry.getZipError());
        return false;
    }
    QByteArray buffer(int(ChunkSize), Qt::Uninitialized);
    qint64 got = 0;
    qint64 total = 0;
    while ((got = entry.read(buffer.data(), ChunkSize)) > 0)
        total += got;
    entry.close();
    if (got < 0 || total != size || entry.getZipError() != UNZ_OK) {
        message = QStringLiteral("cannot read back %1: the entry %2 does not read to its end with its CRC (zip error %3)")
                      .arg(native(archive), name).arg(entry.getZipError());
        return false;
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
