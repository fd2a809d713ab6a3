#include "ZipExtractionThread.h"

#include "EmptyZip.h"
#include "ZipEntryReader.h"
#include "zipio/DeviceCopy.h"
#include "zipio/FileDoor.h"
#include "zipio/ZipDirectoryWalk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaType>
#include <QStringList>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/unzip.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Emit progress after entries 1, 51, 101, ...
const int progressStep = 50;

// True when the canonical `path` is `canonicalRoot` or lies below it.
bool isInside(const QString& path, const QString& canonicalRoot)
{
    if (path.isEmpty() || canonicalRoot.isEmpty())
        return false;
    if (path == canonicalRoot)
        return true;
    const QString prefix = canonicalRoot.endsWith(QLatin1Char('/')) ? canonicalRoot
                                                                    : canonicalRoot + QLatin1Char('/');
    return path.startsWith(prefix);
}

// Splits an entry name into the parts of a path below the target folder.
// Backslashes separate too; empty and "." parts are dropped. Fails for names
// that are absolute or climb out with "..".
bool relativeParts(QString name, QStringList& parts)
{
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (name.startsWith(QLatin1Char('/')))
        return false;
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter())
        return false;
    parts.clear();
    const QStringList all = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : all) {
        if (part == QLatin1String(".."))
            return false;
        if (part != QLatin1String("."))
            parts << part;
    }
    return true;
}

// Walks the folders `parts` below the resolved `canonicalRoot` as far as
// they exist: none of them may be a link that leads out of it (or nowhere).
// What does not exist yet will be created as plain folders.
bool foldersStayInside(const QString& canonicalRoot, const QStringList& parts)
{
    QString path = canonicalRoot;
    for (const QString& part : parts) {
        path += QLatin1Char('/') + part;
        const QFileInfo info(path);
        if (info.isSymLink()) {
            if (!isInside(info.canonicalFilePath(), canonicalRoot))
                return false;
        } else if (!info.exists()) {
            return true;
        }
    }
    return true;
}

} // namespace

ZipExtractionThread::ZipExtractionThread(QObject* parent)
    : QThread(parent)
{
    qRegisterMetaType<ZipExtractionThread::ExtractionError>("ZipExtractionThread::ExtractionError");
    // Connected before anyone else: the extraction counts as over once its
    // last signal arrives here, before its receivers see it.
    connect(this, &ZipExtractionThread::zipFinish, this, [this] { busy = false; });
    connect(this, &ZipExtractionThread::zipError, this, [this] { busy = false; });
}

ZipExtractionThread::~ZipExtractionThread()
{
    abort();
    wait();
}

void ZipExtractionThread::startWithParams(const QString& archivePath, const QString& targetPath)
{
    if (isRunning())
        return;
    this->archivePath = archivePath;
    this->targetPath = targetPath;
    abortRequested = false;
    busy = true;
    start(QThread::InheritPriority);
}

void ZipExtractionThread::abort()
{
    abortRequested = true;
}

bool ZipExtractionThread::isBusy() const
{
    return busy || isRunning();
}

void ZipExtractionThread::run()
{
    unzipArchive(archivePath, targetPath);
}

bool ZipExtractionThread::aborted()
{
    if (!abortRequested)
        return false;
    emit onAbort();
    emit zipError(ExtractionAborted);
    return true;
}

void ZipExtractionThread::unzipArchive(const QString& archivePath, const QString& targetPath)
{
    if (aborted())
        return;
    // An empty target would make the current directory the target.
    if (targetPath.isEmpty()) {
        emit zipError(EntryWriteFailed);
        return;
    }
    // The target through the door before anything else, made when missing:
    // nothing is made or removed through a link that another user controls.
    FileDoor::Verdict verdict;
    QString canonicalTarget;
    const FileDoor::Descriptor target(FileDoor::openFolder(targetPath, true, &verdict, &canonicalTarget));
    const QFileInfo archiveInfo(archivePath);
    if (archivePath.isEmpty() || !archiveInfo.exists()) {
        emit zipError(ArchiveNotFound);
        return;
    }
    if (target.get() < 0) {
        if (verdict.refusal == FileDoor::Refusal::Foreign)
            qWarning("Unzip into '%s' refused: %s.", qUtf8Printable(targetPath), qUtf8Printable(verdict.why));
        emit zipError(EntryWriteFailed);
        return;
    }

    // Opened before anything is removed: an archive that cannot be read
    // leaves the target as it was. Only a regular file is read (a pipe would
    // keep this thread, and the program's end, waiting), through the file
    // opened here. The zip library refuses archives without entries, which
    // are extracted all the same (to nothing).
    const std::unique_ptr<QFile> archiveFile = FileDoor::openForReading(archivePath);
    if (!archiveFile) {
        emit zipError(ArchiveOpenFailed);
        return;
    }
    // Told first: the zip library may close the file when it refuses it.
    const bool empty = isEmptyZip(*archiveFile);
    if (!archiveFile->seek(0)) {
        emit zipError(ArchiveOpenFailed);
        return;
    }
    QuaZip zip(archiveFile.get());
    const bool opened = zip.open(QuaZip::mdUnzip);
    if (!opened && !empty) {
        emit zipError(ArchiveOpenFailed);
        return;
    }
    clearSubfolders(target.get(), canonicalTarget, archiveInfo.canonicalFilePath());

    const int total = opened ? zip.getEntriesCount() : 0;
    emit zipProgress(total, 0);
    if (opened) {
        const int failure = extractEntries(zip, total, canonicalTarget);
        zip.close();
        if (failure == ExtractionAborted) {
            aborted();
            return;
        }
        if (failure) {
            emit zipError(static_cast<ExtractionError>(failure));
            return;
        }
    }
    emit zipProgress(total, total);
    emit zipFinish(QDir(targetPath).absolutePath());
}

int ZipExtractionThread::extractEntries(QuaZip& zip, int total, const QString& canonicalTarget)
{
    int count = 0;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        if (abortRequested)
            return ExtractionAborted;
        ++count;
        const int failure = extractEntry(zip, zip.getCurrentFileName(), canonicalTarget);
        if (failure)
            return failure;
        if (count % progressStep == 1)
            emit zipProgress(total, count);
    }
    // The entry list itself may be damaged.
    return zipWalkReachedEnd(zip, count) && count == total ? 0 : int(ArchiveOpenFailed);
}

void ZipExtractionThread::clearSubfolders(int target, const QString& canonicalTarget,
                                          const QString& canonicalArchive)
{
    // Listed whole first, on a descriptor of its own, then removed.
    const int listed = ::fcntl(target, F_DUPFD_CLOEXEC, 0);
    DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!listing) {
        if (listed >= 0)
            ::close(listed);
        return;
    }
    ::rewinddir(listing);
    QList<QByteArray> names;
    while (const dirent* entry = ::readdir(listing)) {
        // Hidden folders stay.
        if (entry->d_name[0] != '.')
            names << QByteArray(entry->d_name);
    }
    ::closedir(listing);
    for (const QByteArray& name : qAsConst(names)) {
        struct stat entry;
        if (::fstatat(target, name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(entry.st_mode)) {
            // A linked folder loses the link, never what it leads to; a link
            // to anything else (a file, a device, a FIFO) stays.
            struct stat led;
            if (::fstatat(target, name.constData(), &led, 0) != 0 || !S_ISDIR(led.st_mode))
                continue;
        } else if (!S_ISDIR(entry.st_mode)) {
            continue;
        } else if (isInside(canonicalArchive, canonicalTarget + QLatin1Char('/') + QFile::decodeName(name))) {
            // The folder holding the archive being extracted stays.
            continue;
        }
        FileDoor::removeAt(target, name);
    }
}

int ZipExtractionThread::extractEntry(QuaZip& zip, const QString& name, const QString& canonicalTarget)
{
    QStringList parts;
    if (!relativeParts(name, parts))
        return EntryWriteFailed;

    const bool isFolder = name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'));
    if (isFolder) {
        if (!foldersStayInside(canonicalTarget, parts))
            return EntryWriteFailed;
        if (parts.isEmpty())
            return 0;
        const FileDoor::Descriptor folder(
            FileDoor::openFolder(canonicalTarget + QLatin1Char('/') + parts.join(QLatin1Char('/')), true));
        return folder.get() < 0 ? int(EntryWriteFailed) : 0;
    }

    if (parts.isEmpty())
        return EntryWriteFailed;
    const QStringList folders = parts.mid(0, parts.size() - 1);
    if (!foldersStayInside(canonicalTarget, folders))
        return EntryWriteFailed;
    const QString out = canonicalTarget + QLatin1Char('/') + parts.join(QLatin1Char('/'));
    // A link in the output's place is replaced, not written through; one
    // the door refuses (to a device, a FIFO or a socket, or another user's
    // in a folder others may write in) stays, and ends the extraction.
    if (QFileInfo(out).isSymLink()) {
        const FileDoor::Refusal refusal = FileDoor::check(out).refusal;
        if (refusal == FileDoor::Refusal::NotRegular || refusal == FileDoor::Refusal::Foreign
            || !FileDoor::remove(out))
            return EntryWriteFailed;
    }

    // Encrypted entries cannot be read: no password is known here.
    QuaZipFileInfo64 info;
    if (!zip.getCurrentFileInfo(&info) || (info.flags & 1))
        return ArchiveOpenFailed;
    QuaZipFile in(&zip);
    if (!in.open(QIODevice::ReadOnly))
        return ArchiveOpenFailed;
    // An entry that the disk cannot take is not begun.
    const qint64 declared = ZipEntryReader::declaredSize(zip);
    if (declared < 0)
        return ArchiveOpenFailed;
    // The output replaces a file of that name only once it is complete,
    // and only a regular file: the door refuses a device, a FIFO or a
    // socket there, and another user's file in a folder others may write in.
    // The folders on the way are made through the door too.
    FileDoor::StagedWrite staged(out);
    if (!staged.prepare(false, nullptr, true))
        return EntryWriteFailed;
    if (!ZipEntryReader::fitsOnDisk(declared, QFileInfo(staged.targetPath()).absolutePath()))
        return EntryWriteFailed;
    QFile output;
    if (!output.open(staged.descriptor(), QIODevice::WriteOnly | QIODevice::Unbuffered,
                     QFileDevice::DontCloseHandle))
        return EntryWriteFailed;
    // Never read beyond the size the archive declares; an entry that holds
    // more or less, or fails its checksum, is damaged.
    int zipError = UNZ_OK;
    // An abort stops the copy too: the entry being written is dropped.
    switch (ZipEntryReader::copyDeclared(in, declared, output, DeviceCopy::defaultChunkSize, zipError,
                                         &abortRequested)) {
    case ZipEntryReader::Outcome::Copied:
        break;
    case ZipEntryReader::Outcome::ReadFailed:
        return ArchiveOpenFailed;
    case ZipEntryReader::Outcome::WriteFailed:
        return EntryWriteFailed;
    case ZipEntryReader::Outcome::Stopped:
        return ExtractionAborted;
    }
    if (!staged.commit())
        return EntryWriteFailed;
    return 0;
}
