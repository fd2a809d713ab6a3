// Packing a folder tree into a KelPak archive.

#include "kelpak/Archive.h"

#include "kelpak/CompressedDevice.h"
#include "kelpak/DigestingReader.h"
#include "kelpak/EntryRecordReader.h"
#include "kelpak/FSUtils.h"
#include "kelpak/SourceFile.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <limits>
#include <memory>
#include <stdexcept>

namespace kelpak {

namespace {

constexpr qint64 CopyChunkSize = 1024 * 1024;
constexpr qint64 PlaceholderOffset = std::numeric_limits<qint64>::max();

[[noreturn]] void fail(const QString& message)
{
    throw std::runtime_error(message.toStdString());
}

// Builds the entries below `parent` from the folder `dir`: folders and files
// in name order, leaving out hidden entries, symbolic links, unreadable
// entries and the file `excluded` (the archive being written). File offsets
// are provisional: the running `counter` of sizes on disk.
void makeEntryFromDir(Entry& parent, const QDir& dir, qint64& counter, const QString& excluded, int depth)
{
    if (depth > EntryRecordReader::MaxDepth)
        fail(QStringLiteral("Folder '%1' is nested too deeply").arg(dir.path()));
    const QFileInfoList items = dir.entryInfoList(
        QDir::Dirs | QDir::Files | QDir::NoSymLinks | QDir::Readable | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& item : items) {
        if (item.isDir()) {
            Entry folder(item.fileName());
            makeEntryFromDir(folder, QDir(item.absoluteFilePath()), counter, excluded, depth + 1);
            parent.add(folder);
        } else {
            if (!excluded.isEmpty() && item.canonicalFilePath() == excluded)
                continue;
            parent.add(Entry(item.fileName(), counter, item.size()));
            counter += item.size();
        }
    }
}

// Opens `source` afresh, so that it reads again from its start.
void reopen(const QString& name, QIODevice* source)
{
    source->close();
    if (!source->open(QIODevice::ReadOnly))
        fail(QStringLiteral("Secure copy cannot reopen %1: %2").arg(name, source->errorString()));
}

// Copies `source` from where it stands to its end into `target` and returns
// the bytes written. With `digest`, the bytes taken are added to it.
qint64 copyFrom(QIODevice* source, QIODevice& target, QCryptographicHash* digest)
{
    if (!digest)
        return FSUtils::copy(*source, target, CopyChunkSize);
    DigestingReader reader(source, digest);
    return FSUtils::copy(reader, target, CopyChunkSize);
}

// Copies `source` to its end into `target` and returns the bytes written.
// When fewer than the source's size arrive, the source is reopened, the
// target put back where it was, and the copy made once more. `digest`, when
// given, ends up with the digest of the bytes of the copy that counted.
qint64 secureCopy(const QString& name, QIODevice* source, QIODevice* target, bool retry,
                  QCryptographicHash* digest = nullptr)
{
    const qint64 expected = source->size();
    const qint64 mark = target->pos();
    if (digest)
        digest->reset();
    const qint64 copied = copyFrom(source, *target, digest);
    if (copied == expected)
        return copied;
    if (!retry)
        fail(QStringLiteral("Secure copy has failed from %1: %2").arg(name, source->errorString()));
    reopen(name, source);
    if (!target->seek(mark))
        fail(QStringLiteral("Secure copy has failed from %1: %2").arg(name, target->errorString()));
    return secureCopy(name, source, target, false, digest);
}

// The digest is taken in a reading of its own before the file is stored: a
// file rewritten in place in between would be stored with a digest that does
// not match its bytes. `stored` is the digest of the bytes the copy took.
void checkDigest(const Entry& entry, const QCryptographicHash& stored, const QString& filePath)
{
    if (!entry.hash().isNull() && stored.result() != entry.hash())
        fail(QStringLiteral("File '%1' changed while it was being packed: its bytes differ between the two readings")
                 .arg(filePath));
}

void writeHeader(QDataStream& out, qint16 version, qint64 treeOffset, qint64 dataOffset)
{
    out << QStringLiteral("KELPAK") << version << treeOffset << dataOffset;
}

} // namespace

Archive* Archive::makeAndSave(const QString& path, const QDir& dir)
{
    std::unique_ptr<Archive> archive(new Archive);
    if (!archive->save(dir, path))
        return nullptr;
    return archive.release();
}

bool Archive::save(const QDir& dir, const QString& path)
{
    const QString dirPath = QDir::cleanPath(dir.absolutePath());
    const QFileInfo dirInfo(dirPath);
    if (!dirInfo.isDir() || !dirInfo.isReadable())
        fail(QStringLiteral("Folder '%1' cannot be read").arg(dirPath));
    // The file system's root has no name of its own.
    const QString rootName = dirInfo.fileName().isEmpty() ? dirPath : dirInfo.fileName();

    Entry root(rootName);
    qint64 counter = 0;
    makeEntryFromDir(root, QDir(dirPath), counter, QFileInfo(path).canonicalFilePath(), 0);

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QDataStream out(&file);

    writeHeader(out, FormatVersion, PlaceholderOffset, PlaceholderOffset);
    const qint64 dataOffset = file.pos();
    if (out.status() != QDataStream::Ok || dataOffset != HeaderSize)
        fail(QStringLiteral("Archive '%1' cannot be written: %2").arg(path, file.errorString()));
    emit headLoaded(ushort(FormatVersion), dataOffset);

    counter = 0;
    writeEntry(root, QDir(dirPath), &file, counter);

    const qint64 treeOffset = file.pos();
    if (treeOffset != dataOffset + counter)
        fail(QStringLiteral("Archive '%1' cannot be written: %2 bytes stored, %3 counted")
                 .arg(path).arg(treeOffset - dataOffset).arg(counter));
    out << root;
    // A retried copy may have left bytes past the end.
    if (out.status() != QDataStream::Ok || !file.resize(file.pos()) || !file.seek(0))
        fail(QStringLiteral("Archive '%1' cannot be written: %2").arg(path, file.errorString()));
    writeHeader(out, FormatVersion, treeOffset, dataOffset);
    if (out.status() != QDataStream::Ok || !file.flush())
        fail(QStringLiteral("Archive '%1' cannot be written: %2").arg(path, file.errorString()));
    file.close();
    m_path = path;
    m_version = FormatVersion;
    m_treeOffset = treeOffset;
    m_dataOffset = dataOffset;
    m_root = root;
    return true;
}

void Archive::writeEntry(Entry& entry, QDir dir, QIODevice* out, qint64& counter)
{
    for (Entry& child : entry.m_children) {
        if (child.isDir())
            writeEntry(child, QDir(dir.filePath(child.name())), out, counter);
        else
            copyFileToPak(child, dir.absoluteFilePath(child.name()), out, counter);
    }
}

void Archive::copyFileToPak(Entry& entry, const QString& filePath, QIODevice* out, qint64& counter)
{
    SourceFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("File '%1' cannot be open for reading: %2").arg(filePath, file.errorString()));

    QCryptographicHash md5(QCryptographicHash::Md5);
    if (!md5.addData(&file) || !file.seek(0))
        fail(QStringLiteral("File '%1' cannot be open for reading: %2").arg(filePath, file.errorString()));
    entry.m_hash = md5.result();

    if (isCompressedFile(file)) {
        QCryptographicHash stored(QCryptographicHash::Md5);
        entry.m_size = secureCopy(entry.name(), &file, out, true, &stored);
        checkDigest(entry, stored, filePath);
        entry.m_options = Entry::Options();
    } else {
        compressAndCopyFileToPak(entry, &file, out);
    }
    entry.m_offset = counter;
    counter += entry.m_size;
    emit entryOpened(entry);
    file.close();
}

void Archive::compressAndCopyFileToPak(Entry& entry, QFile* source, QIODevice* out)
{
    QTemporaryFile temporary;
    if (!temporary.open())
        fail(QStringLiteral("Temporary compressed file for '%1' cannot be created: %2")
                 .arg(source->fileName(), temporary.errorString()));

    // Compresses the source from where it stands into the emptied temporary
    // file and returns the bytes taken, their digest in `taken`.
    QCryptographicHash taken(QCryptographicHash::Md5);
    auto compress = [&]() {
        taken.reset();
        if (!temporary.resize(0) || !temporary.seek(0))
            fail(QStringLiteral("Temporary compressed file for '%1' cannot be created: %2")
                     .arg(source->fileName(), temporary.errorString()));
        CompressedDevice compressor(&temporary, false);
        if (!compressor.open(QIODevice::WriteOnly))
            fail(QStringLiteral("Compressor for file '%1' cannot be created: %2")
                     .arg(source->fileName(), compressor.errorString()));
        const qint64 copied = copyFrom(source, compressor, &taken);
        if (!compressor.flush())
            fail(QStringLiteral("Target device cannot be written"));
        return copied;
    };
    // When fewer bytes than the source's size arrive, start once more with
    // the source reopened.
    const qint64 sourceSize = source->size();
    if (compress() != sourceSize) {
        reopen(source->fileName(), source);
        if (compress() != sourceSize)
            fail(QStringLiteral("Secure copy has failed from %1: %2").arg(source->fileName(), source->errorString()));
    }
    checkDigest(entry, taken, source->fileName());

    const qint64 compressedSize = temporary.size();
    const double saving = sourceSize > 0 ? (sourceSize - compressedSize) * 100.0 / sourceSize : 0.0;
    if (saving > 1.0) {
        if (!temporary.seek(0))
            fail(QStringLiteral("Secure copy has failed from %1: %2").arg(temporary.fileName(), temporary.errorString()));
        const qint64 stored = secureCopy(temporary.fileName(), &temporary, out, true);
        emit entryCompressed(entry, sourceSize, compressedSize);
        entry.m_options = Entry::Compressed;
        entry.m_size = stored;
    } else {
        if (!source->seek(0))
            fail(QStringLiteral("Secure copy has failed from %1: %2").arg(entry.name(), source->errorString()));
        entry.m_size = secureCopy(entry.name(), source, out, true, &taken);
        checkDigest(entry, taken, source->fileName());
    }
}

bool Archive::isCompressedFile(const QFile& file) const
{
    return FSUtils::isMediaFileName(file.fileName()) || file.size() == 0;
}

} // namespace kelpak
