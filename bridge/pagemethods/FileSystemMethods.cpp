// File-system services of JSInterface: the page's fsItems* methods, the
// named locations, and open()/copyFile() beneath them (also used by the
// kelzip scheme handler to serve audio and video from temporary copies).

#include "bridge/JSInterface.h"

#include "bridge/content/ArchiveAccessManager.h"
#include "bridge/protocol/Constants.h"
#include "bridge/services/TemporaryCopy.h"
#include "core/ArchiveException.h"
#include "core/CopyFolder.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "zipio/DeviceCopy.h"
#include "zipio/FileDoor.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <exception>

#include <sys/stat.h>
#include <unistd.h>

using Constants::JSInvoke;

namespace {

QString namedPath(const char* key)
{
    return Singleton<PathsManager>::instance()->get(QString::fromLatin1(key), QString());
}

QString wrapperRoot()
{
    return namedPath("wrapperRootPath");
}

bool isUnderWrapperRoot(const QString& path)
{
    const QString root = wrapperRoot();
    return !root.isEmpty() && path.startsWith(root);
}

// The listed entry's path relative to the listed folder as the page wrote it:
// the folder prefix is removed once, from the front only.
QString relativeEntryPath(const QString& folder, const QString& absoluteEntry)
{
    if (!folder.isEmpty() && absoluteEntry.startsWith(folder))
        return absoluteEntry.mid(folder.size());
    QString absoluteFolder = QDir(folder).absolutePath();
    if (folder.endsWith(QLatin1Char('/')) && !absoluteFolder.endsWith(QLatin1Char('/')))
        absoluteFolder += QLatin1Char('/');
    if (absoluteEntry.startsWith(absoluteFolder))
        return absoluteEntry.mid(absoluteFolder.size());
    return absoluteEntry;
}

void fillCopyResult(QVariantMap& result, const QString& filePath, const QString& fileName,
                    const QString& fileDir, qint64 size)
{
    result.insert(QStringLiteral("filepath"), filePath);
    result.insert(QStringLiteral("filename"), fileName);
    result.insert(QStringLiteral("filedir"), fileDir);
    result.insert(QStringLiteral("size"), size);
}

// Fills `result` from the copy cached under `key` while that copy is still on
// disk and answers true; a cached copy that has gone from disk since (or
// whose name leads elsewhere now) is forgotten, so that it is made again.
bool answerFromCopyCache(QMap<QString, std::shared_ptr<TemporaryCopy>>& cache, const QString& key,
                         QVariantMap& result)
{
    const auto cached = cache.constFind(key);
    if (cached == cache.constEnd())
        return false;
    if (!(*cached)->isThere()) {
        cache.remove(key);
        return false;
    }
    const QFileInfo info((*cached)->path());
    fillCopyResult(result, info.absoluteFilePath(), (*cached)->path(), info.absolutePath(),
                   info.size());
    return true;
}

// The folder of a copy: for the location "local" the contents folder; for
// "temporary" the system's temporary folder, where the page's copies of both
// types go, and the program's own folder in it (CopyFolder) for the shell's
// own self-deleting copies, which the page never sees. Empty when that
// folder is not there to be had.
QString copyFolder(bool local, bool ownCopy)
{
    if (local) {
        const QString contents = namedPath("contentsPath");
        return contents.isEmpty() ? QString() : contents + QLatin1Char('/');
    }
    if (ownCopy)
        return Singleton<CopyFolder>::instance()->path();
    return QDir::tempPath();
}

// Whether `path` lies in the system's temporary folder, as written (".."
// taken as it stands).
bool isInTemporaryFolder(const QString& path)
{
    const QString temporary = QDir::cleanPath(QDir::tempPath());
    const QString cleaned = QDir::cleanPath(QDir(temporary).absoluteFilePath(path));
    return cleaned.startsWith(temporary.endsWith(QLatin1Char('/')) ? temporary : temporary + QLatin1Char('/'));
}

// True when the open `descriptor` is the file that `source` reads.
bool isSourceFile(int descriptor, QIODevice& source)
{
    const auto* file = qobject_cast<QFileDevice*>(&source);
    struct stat sourceInfo;
    struct stat targetInfo;
    return file && file->handle() >= 0 && ::fstat(file->handle(), &sourceInfo) == 0
           && ::fstat(descriptor, &targetInfo) == 0 && sourceInfo.st_dev == targetInfo.st_dev
           && sourceInfo.st_ino == targetInfo.st_ino;
}

// Opens the copy's target at `path` through the door, for writing, making
// the folders on the way, and empties it; a new file is the user's alone
// when `privateFile`. -1 when the door refuses it, or when it is the copy's
// own source (emptying it would lose what is to be read).
int openTarget(const QString& path, QIODevice& source, bool privateFile)
{
    FileDoor::WriteOptions options;
    options.makeFolders = true;
    options.privateNewFile = privateFile;
    FileDoor::Verdict verdict;
    // A refusal is logged by the door.
    const int descriptor = FileDoor::openForWriting(path, options, &verdict);
    if (descriptor < 0)
        return -1;
    if (isSourceFile(descriptor, source) || ::ftruncate(descriptor, 0) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Copies the whole of `source` into the open `destination`, the file at
// `path`, and closes it; `size` is then the size of what was written. A
// partial copy is worthless: it is removed (while it is still the file
// `made`, nothing put in its place) rather than left behind, and the answer
// is false.
bool copyWhole(QIODevice& source, QFile& destination, const QString& path,
               const FileDoor::MadeFile& made, qint64* size)
{
    bool copied = false;
    try {
        const qint64 total = DeviceCopy::copy(source, destination, DeviceCopy::defaultChunkSize);
        copied = total >= 0 && (source.isSequential() || total == source.size());
    } catch (const ArchiveException& e) {
        qWarning("Copy to '%s' failed, code: %i, message: %s.", qUtf8Printable(path), e.code,
                 qUtf8Printable(e.message));
    } catch (const std::exception& e) {
        qWarning("Copy to '%s' failed: %s.", qUtf8Printable(path), e.what());
    }
    if (copied)
        copied = destination.flush();
    struct stat written;
    if (copied && ::fstat(destination.handle(), &written) == 0)
        *size = written.st_size;
    destination.close();
    if (copied && destination.error() == QFileDevice::NoError)
        return true;
    made.remove();
    return false;
}

} // namespace

// ---------------------------------------------------------------- page methods

void JSInterface::fsItemsList(QString uuid, QVariantMap paths)
{
    QVariantMap params{{QStringLiteral("uuid"), uuid}};
    for (auto it = paths.constBegin(); it != paths.constEnd(); ++it) {
        const QVariantMap request = it.value().toMap();
        if (!request.contains(QStringLiteral("path"))) {
            params.insert(it.key(), QVariantMap());
            continue;
        }
        const QString folder = request.value(QStringLiteral("path")).toString();
        QVariantList entries;
        QDirIterator entry(folder, QDir::AllEntries | QDir::NoDot | QDir::NoDotDot);
        while (entry.hasNext()) {
            entry.next();
            const QFileInfo info = entry.fileInfo();
            entries.append(QVariantMap{
                {QStringLiteral("size"), info.size()},
                {QStringLiteral("isDir"), info.isDir()},
                {QStringLiteral("file_path"), relativeEntryPath(folder, info.absoluteFilePath())},
            });
        }
        params.insert(it.key(), QVariantMap{{QStringLiteral("file_path"), folder},
                                            {QStringLiteral("entries"), entries}});
    }
    answer(Constants::name(JSInvoke::fsItemsListDone), params);
}

void JSInterface::fsItemsInfo(QString uuid, QVariantMap paths)
{
    QVariantMap params{{QStringLiteral("uuid"), uuid}};
    for (auto it = paths.constBegin(); it != paths.constEnd(); ++it) {
        const QFileInfo info(it.value().toString());
        params.insert(it.key(), QVariantMap{
            {QStringLiteral("file_path"), it.value()},
            {QStringLiteral("size"), info.size()},
            {QStringLiteral("isDir"), info.isDir()},
            {QStringLiteral("exists"), info.exists()},
            {QStringLiteral("isWritable"), info.isWritable()},
            {QStringLiteral("isReadable"), info.isReadable()},
        });
    }
    answer(Constants::name(JSInvoke::fsItemsInfoFinish), params);
}

void JSInterface::fsItemsDelete(QString uuid, QVariantMap paths)
{
    QVariantMap params{{QStringLiteral("uuid"), uuid}};
    for (auto it = paths.constBegin(); it != paths.constEnd(); ++it) {
        const QString path = it.value().toString();
        // The path as the page wrote it: "notes.txt/" names no folder and is
        // not there. A link is taken as the link itself however the page
        // spells it ("link/" too). It answers as what it leads to (a dangling
        // one is not there and stays), and only the link itself is removed,
        // never the files of a folder it leads to.
        const QFileInfo link(FileDoor::withoutTrailingSeparators(path));
        const bool isLink = link.isSymLink();
        const QFileInfo info = isLink ? link : QFileInfo(path);
        const bool existed = info.exists();
        QVariantMap item{{QStringLiteral("file_path"), it.value()},
                         {QStringLiteral("existed"), existed}};
        if (existed) {
            // Through the door: nothing on the way or inside is followed,
            // and another user's entries where others may write stay.
            const bool isDir = info.isDir();
            FileDoor::Verdict verdict;
            const bool deleted = FileDoor::remove(link.filePath(), &verdict);
            if (verdict.refusal == FileDoor::Refusal::Foreign)
                qWarning("Delete of '%s' refused: %s.", qUtf8Printable(path), qUtf8Printable(verdict.why));
            item.insert(QStringLiteral("isDir"), isDir);
            item.insert(QStringLiteral("isDeleted"), deleted);
        }
        params.insert(it.key(), item);
    }
    answer(Constants::name(JSInvoke::fsItemsDeleteFinish), params);
}

void JSInterface::fsItemsCopy(QString uuid, QVariantMap paths)
{
    QVariantMap params{{QStringLiteral("uuid"), uuid}};
    for (auto it = paths.constBegin(); it != paths.constEnd(); ++it) {
        const QVariantMap request = it.value().toMap();
        const QString from = request.value(QStringLiteral("from")).toString();
        const QString to = request.value(QStringLiteral("to")).toString();
        const QString location =
            request.value(QStringLiteral("location"), QStringLiteral("temporary")).toString();
        const QString type = request.value(QStringLiteral("type"), QStringLiteral("normal")).toString();
        QVariantMap result;
        const int code = copyFile(from, from, to, location, type, result, true);
        result.insert(QStringLiteral("code"), code);
        params.insert(it.key(), result);
    }
    answer(Constants::name(JSInvoke::fsItemsCopyFinish), params);
}

void JSInterface::fsContentsRootPath(QString uuid)
{
    QVariantMap params{{QStringLiteral("uuid"), uuid}};
    params.insert(QStringLiteral("home_path"), namedPath("homePath"));
    params.insert(QStringLiteral("download_path"), namedPath("downloadPath"));
    params.insert(QStringLiteral("contents_root_path"), namedPath("contentsPath"));
    params.insert(QStringLiteral("wrapper_access_path"), namedPath("wrapperAccessPath"));
    params.insert(QStringLiteral("documents_path"), namedPath("documentsPath"));
    answer(Constants::name(JSInvoke::fsContentsRootPathFinish), params);
}

// ---------------------------------------------------------------- open and copy

QIODevice* JSInterface::openArchiveMember(const QString& archivePath) const
{
    if (!archiveManager || archivePath.isEmpty())
        return nullptr;
    try {
        if (!archiveManager->contains(archivePath)) {
            archiveManager->noteMiss(archivePath);
            return nullptr;
        }
        return archiveManager->open(archivePath);
    } catch (const ArchiveException& e) {
        qWarning("Archive member '%s' cannot be opened, code: %i, message: %s.",
                 qUtf8Printable(archivePath), e.code, qUtf8Printable(e.message));
    } catch (const std::exception& e) {
        qWarning("Archive member '%s' cannot be opened: %s.", qUtf8Printable(archivePath), e.what());
    }
    return nullptr;
}

QIODevice* JSInterface::open(const QString& path) const
{
    if (isUnderWrapperRoot(path)) {
        // The archive holds the package as "wrapper/wrapper/...": the path
        // after its first "/". Such a path is never looked for on disk.
        return openArchiveMember(path.mid(path.indexOf(QLatin1Char('/')) + 1));
    }
    // Only regular files: anything else would copy without end or block.
    return FileDoor::openForReading(path).release();
}

int JSInterface::copyFile(const QString& key, const QString& source, const QString& target,
                          const QString& location, const QString& type, QVariantMap& result,
                          bool force)
{
    if (source.isEmpty())
        return Constants::Code::copyBadArguments;
    return copyFrom(key, [this, &source] { return open(source); }, target, location, type, result,
                    force, false);
}

int JSInterface::copyArchiveMember(const QString& key, const QString& archivePath,
                                   const QString& target, const QString& location,
                                   const QString& type, QVariantMap& result, bool force)
{
    if (archivePath.isEmpty())
        return Constants::Code::copyBadArguments;
    return copyFrom(key, [this, &archivePath] { return openArchiveMember(archivePath); }, target,
                    location, type, result, force, true);
}

int JSInterface::copyFrom(const QString& key, const SourceOpener& openSource,
                          const QString& target, const QString& location, const QString& type,
                          QVariantMap& result, bool force, bool shellCopy)
{
    static const QStringList locations{QStringLiteral("temporary"), QStringLiteral("local")};
    static const QStringList types{QStringLiteral("temporary"), QStringLiteral("normal")};

    if (target.isEmpty() || !locations.contains(location, Qt::CaseInsensitive)
        || !types.contains(type, Qt::CaseInsensitive))
        return Constants::Code::copyBadArguments;

    const bool temporaryType = type.compare(QStringLiteral("temporary"), Qt::CaseInsensitive) == 0;

    if (temporaryType && !force && answerFromCopyCache(copyCache, key, result))
        return 0;

    // The source first: a copy that cannot be read leaves the target as it is.
    std::unique_ptr<QIODevice> sourceDevice(openSource());
    if (!sourceDevice)
        return Constants::Code::copyFailed;

    const bool selfDeleting = type == QLatin1String("temporary");
    const bool local = location.compare(QStringLiteral("local"), Qt::CaseInsensitive) == 0;
    const QString folder = copyFolder(local, shellCopy && selfDeleting);
    if (folder.isEmpty())
        return Constants::Code::copyFailed;
    // A relative target below the folder, an absolute one as it is: either
    // way through the door, which never writes what another user planted.
    const QString targetPath = QDir(folder).filePath(target);
    // A new copy of the program's own, and the page's copy for the
    // temporary location that lands in the temporary folder (for an
    // encrypted package a decrypted member), is the user's alone, also in a
    // folder of the user's below the shared one. A copy that the page sends
    // elsewhere by an absolute name gets the mode any new file gets there.
    const bool privateCopy = shellCopy || (!local && isInTemporaryFolder(targetPath));
    const int descriptor = openTarget(targetPath, *sourceDevice, privateCopy);
    if (descriptor < 0)
        return Constants::Code::copyFailed;

    const auto copy = std::make_shared<TemporaryCopy>(descriptor, targetPath, selfDeleting);
    // A copy held earlier that this one writes into is kept on disk by its
    // holder from now on; the copy held under `key` before is released only
    // now that the new target is accepted.
    for (const std::shared_ptr<TemporaryCopy>& held : qAsConst(copyCache))
        if (held->isFile(descriptor))
            held->keep();
    if (temporaryType)
        copyCache.remove(key);

    QFile destination;
    if (!destination.open(descriptor, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return Constants::Code::copyFailed;
    }
    qint64 size = 0;
    if (!copyWhole(*sourceDevice, destination, targetPath, copy->madeFile(), &size)) {
        copy->keep(); // removed already, when it was still the file made
        return Constants::Code::copyFailed;
    }

    if (temporaryType)
        copyCache.insert(key, copy);

    const QFileInfo targetInfo(targetPath);
    fillCopyResult(result, targetInfo.absoluteFilePath(), targetInfo.fileName(),
                   targetInfo.absolutePath(), size);
    return 0;
}
