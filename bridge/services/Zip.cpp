#include "Zip.h"

#include "EmptyZip.h"
#include "SizedSource.h"
#include "ZipEntryReader.h"
#include "bridge/protocol/Constants.h"
#include "bridge/protocol/PageAnswer.h"
#include "core/ArchiveException.h"
#include "zipio/DeviceCopy.h"
#include "zipio/FileDoor.h"
#include "zipio/ZipDirectoryWalk.h"

#include <quazip/JlCompress.h>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using Constants::ServiceInvoke;

namespace {

// The system's own codes, the values the library uses for the same meaning.
const int codeBadArguments = UNZ_PARAMERROR;       // -102
const int codeSourceUnreadable = UNZ_INTERNALERROR; // -104
const int codeCannotOpen = UNZ_OPENERROR;           // -1000

// The largest source file of an added entry, and the largest entry that is
// extracted (refused on its declared size).
const qint64 maxEntrySize = std::numeric_limits<int>::max() - (1 << 20);
// What one answer of readFiles may carry to the page in all: the web channel
// hands it over as one message of text, several times its size for binary
// content. An entry declared larger is refused before it is read.
const qint64 maxAnswerBytes = qint64(64) << 20;
// What the running operations may hold in memory at once, in all; a reading
// operation waits until its entries fit.
const qint64 maxHeldBytes = qint64(256) << 20;
const qint64 readChunkSize = 1 << 16;

// The mode of an extracted file: rwxrwxrwx.
const mode_t extractedMode = 0777;
const mode_t sharedFolderMode = 0600;

// The bytes that reading operations hold in memory, shared by all of them.
// An operation takes what it needs at once, before it reads (never a part
// while holding another, so no two wait for each other), and gives it back
// once its answer has been handed on. One that does not fit waits in line,
// without a thread: it is started when the bytes before it come back.
class MemoryBudget
{
public:
    static MemoryBudget& shared()
    {
        static MemoryBudget budget;
        return budget;
    }

    // Takes `bytes` (at most maxHeldBytes) and answers true when they fit
    // beside what is held and no operation waits for its turn before this
    // one (nothing at all is never waited for). Otherwise answers false and
    // puts `start` in line: once the bytes fit, they are taken for it and
    // `start` is called, on the thread that gave back the bytes before.
    bool takeOrWait(qint64 bytes, const void* owner, std::function<void()> start)
    {
        QMutexLocker locker(&lock);
        if (bytes == 0 || (waiting.empty() && held + bytes <= maxHeldBytes)) {
            held += bytes;
            return true;
        }
        waiting.push_back(Waiting{bytes, owner, std::move(start)});
        return false;
    }

    void give(qint64 bytes)
    {
        std::vector<std::function<void()>> ready;
        {
            QMutexLocker locker(&lock);
            held -= bytes;
            while (!waiting.empty() && held + waiting.front().bytes <= maxHeldBytes) {
                held += waiting.front().bytes;
                ready.push_back(std::move(waiting.front().start));
                waiting.pop_front();
            }
        }
        for (const std::function<void()>& start : ready)
            start();
    }

    // Takes the operations of `owner` out of line; answers how many there were.
    int forget(const void* owner)
    {
        QMutexLocker locker(&lock);
        const auto before = waiting.size();
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [owner](const Waiting& w) { return w.owner == owner; }),
                      waiting.end());
        return int(before - waiting.size());
    }

private:
    struct Waiting
    {
        qint64 bytes;
        const void* owner;
        std::function<void()> start;
    };

    QMutex lock;
    qint64 held = 0;
    std::deque<Waiting> waiting;
};

// Bytes taken from the shared budget, given back when this goes.
class HeldBytes
{
public:
    explicit HeldBytes(qint64 taken)
        : bytes(taken)
    {
    }
    ~HeldBytes() { MemoryBudget::shared().give(bytes); }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;

private:
    const qint64 bytes;
};

QString key(const char* text)
{
    return QString::fromLatin1(text);
}

using PageAnswer::withUuid;

QVariantMap withCode(const QString& uuid, int code)
{
    QVariantMap map = withUuid(uuid);
    map.insert(key("code"), code);
    return map;
}

QVariantMap codeOnly(int code)
{
    return QVariantMap{{key("code"), code}};
}

// The "data" of a read entry. The web channel hands a byte array to the
// page as its text, but an empty one (like every value whose text is
// empty) as null: no bytes go as empty text instead.
QVariant pageData(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return QString(QLatin1String(""));
    return bytes;
}

// The library leaves no code for some failures (a missing archive name, an
// entry that is not there); they are still failures.
int failureCode(int libraryCode)
{
    return libraryCode != UNZ_OK ? libraryCode : codeCannotOpen;
}

// The content of a "raw" entry: a byte array as it is, anything else as the
// UTF-8 bytes of its text (empty when it has none).
QByteArray rawContent(const QVariant& data)
{
    if (data.userType() == QMetaType::QByteArray)
        return data.toByteArray();
    return data.toString().toUtf8();
}

// An operation asked to stop (by Zip::stop()) ends by this exception, which
// its guard turns into the operation's failure answer; what it was writing
// goes with the objects that held it.
struct Stopped
{
};

void throwIfStopped(const std::atomic<bool>& stop)
{
    if (stop)
        throw Stopped();
}

// A source file of addFiles whose reading failed after part of it went into
// its entry: the archive cannot be used, the operation fails with this code.
struct SourceFailed
{
    int code;
};

// Writes the chunks of `source`, from `chunk` (its first one, read
// already, or empty when none was) on, into the entry open in `entry`. ZIP_OK when the whole file
// went in; the library's code (ZIP_ERRNO when it has none) when the entry
// took less. Throws Stopped when `stop` is set, and SourceFailed when
// reading the source fails or finds it changed.
int copySource(SizedSource& source, QByteArray& chunk, QuaZipFile& entry,
               const std::atomic<bool>& stop)
{
    for (SizedSource::Step step = SizedSource::Step::Chunk; step != SizedSource::Step::End;
         step = source.next(chunk, DeviceCopy::defaultChunkSize)) {
        if (step != SizedSource::Step::Chunk)
            throw SourceFailed{codeSourceUnreadable};
        if (entry.write(chunk) != chunk.size())
            return entry.getZipError() != ZIP_OK ? entry.getZipError() : ZIP_ERRNO;
        throwIfStopped(stop);
    }
    return entry.getZipError();
}

// Writes one entry request of addFiles into `zip` and returns its code. A
// file source is copied in chunks, never held whole, to the size it had
// when it was opened; it throws Stopped when `stop` is set, and
// SourceFailed when its source fails, or is found changed, half-way.
int addEntry(QuaZip& zip, const QVariantMap& request, const std::atomic<bool>& stop)
{
    const QString type = request.value(key("type"), key("raw")).toString();
    const QString path = request.value(key("path")).toString();
    const bool isRaw = type == key("raw");
    if ((!isRaw && type != key("path")) || !request.contains(key("data")) || path.isEmpty())
        return codeBadArguments;

    QByteArray content;
    // Regular files only: a device or a pipe would keep a pool thread, and
    // the program's end, waiting.
    std::unique_ptr<SizedSource> source;
    if (isRaw) {
        content = rawContent(request.value(key("data")));
    } else {
        source = SizedSource::open(request.value(key("data")).toString());
        if (!source || source->size() > maxEntrySize)
            return codeSourceUnreadable;
        // Read before the entry is begun: a source that fails at once, or
        // was changed before any of it went in, fails this entry alone.
        const SizedSource::Step first = source->next(content, DeviceCopy::defaultChunkSize);
        if (first != SizedSource::Step::Chunk && first != SizedSource::Step::End)
            return codeSourceUnreadable;
        if (first == SizedSource::Step::End)
            source.reset();
    }

    QuaZipFile file(&zip);
    if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(path), nullptr, 0, Z_DEFLATED,
                   Z_DEFAULT_COMPRESSION, false, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY))
        return failureCode(file.getZipError());
    int code = ZIP_OK;
    if (source) {
        // Part of the source goes into the entry from here on, and an
        // entry cannot be taken back: a source failing now fails the call.
        code = copySource(*source, content, file, stop);
    } else {
        const qint64 written = file.write(content);
        code = file.getZipError();
        if (code == ZIP_OK && written != content.size())
            code = ZIP_ERRNO;
    }
    file.close();
    // Closing finishes the entry's data and its header; a failure there
    // leaves the entry as broken as a failed write.
    return code != ZIP_OK ? code : file.getZipError();
}

// An archive the page names, open for reading. The zip library reads it
// through a file opened here, and only when it is a regular file: a pipe
// would keep a pool thread, and the program's end, waiting in the opening.
class ReadableArchive
{
public:
    // False with `code` set when the archive cannot be used; true with
    // hasEntries false for an archive without entries.
    bool open(const QString& path, int& code)
    {
        file = FileDoor::openForReading(path);
        if (!file) {
            code = codeCannotOpen;
            return false;
        }
        // Told first: the zip library may close the file when it refuses it.
        const bool empty = isEmptyZip(*file);
        if (!file->seek(0)) {
            code = codeCannotOpen;
            return false;
        }
        zip.setIoDevice(file.get());
        hasEntries = zip.open(QuaZip::mdUnzip);
        if (hasEntries || empty)
            return true;
        code = failureCode(zip.getZipError());
        return false;
    }

    ~ReadableArchive()
    {
        if (zip.isOpen())
            zip.close();
    }

    // Declared before the archive that reads it, so it goes after it.
    std::unique_ptr<QFile> file;
    QuaZip zip;
    bool hasEntries = false;
};

// Walks the directory of the archive written through `descriptor`, as a
// reader will: 0 when it can be read, otherwise the library's code. Writes
// whose failure the library does not see (the file's last buffered bytes)
// show here.
int checkWrittenArchive(int descriptor)
{
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) || !file.seek(0))
        return codeCannotOpen;
    if (isEmptyZip(file))
        return UNZ_OK;
    if (!file.seek(0))
        return codeCannotOpen;
    QuaZip zip(&file);
    if (!zip.open(QuaZip::mdUnzip))
        return failureCode(zip.getZipError());
    long long visited = 0;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile())
        ++visited;
    const int code = zipWalkReachedEnd(zip, visited) ? UNZ_OK : zip.getZipError();
    zip.close();
    return code;
}

QVariantMap listedEntry(const QuaZipFileInfo& info)
{
    return QVariantMap{
        {key("crc"), info.crc},
        {key("zipPath"), info.name},
        {key("isDir"), info.name.endsWith(QLatin1Char('/'))},
        {key("comment"), info.comment},
        {key("compressedSize"), info.compressedSize},
        {key("uncompressedSize"), info.uncompressedSize},
    };
}

// Where an extracted entry is written: a new version of the target beside
// it, moved over it once complete, or, where the target's folder takes no
// new files, the target itself. Both only through the door: a device, a
// FIFO or a socket at the target (or behind a link there), and another
// user's entry in a folder others may write in, are refused and stay as
// they are.
class ExtractionTarget
{
public:
    explicit ExtractionTarget(const QString& path)
        : staged(path)
        , path(path)
    {
    }

    ~ExtractionTarget()
    {
        if (inPlace >= 0)
            ::close(inPlace);
    }

    // Makes the target's missing folders and the file to write; false when
    // the door refuses the target or nothing can be written.
    bool open()
    {
        FileDoor::WriteOptions options;
        options.makeFolders = true;
        if (staged.prepare(false, nullptr, true)) {
            descriptor = staged.descriptor();
            return descriptor >= 0;
        }
        // Written in place only where the folder takes no new file: any
        // other failure (no room, say) would cost the file it keeps.
        const FileDoor::Verdict& refused = staged.verdict();
        if (refused.refusal != FileDoor::Refusal::Failed || (refused.error != EACCES && refused.error != EPERM))
            return false;
        options.truncate = true;
        FileDoor::Verdict verdict;
        inPlace = FileDoor::openForWriting(path, options, &verdict, &inPlaceShared);
        descriptor = inPlace;
        return descriptor >= 0;
    }

    int fd() const { return descriptor; }

    // Puts the written file in place with the mode rwxrwxrwx, or, in a
    // folder that others may write in, rw------- (a file open to all there
    // could be changed by anyone before the page reads it).
    bool commit()
    {
        if (inPlace < 0 && !staged.commit())
            return false;
        const bool shared = inPlace < 0 ? staged.inSharedFolder() : inPlaceShared;
        const mode_t mode = shared ? sharedFolderMode : extractedMode;
        // The descriptor still names the file, wherever its name is now.
        return ::fchmod(descriptor, mode) == 0;
    }

private:
    FileDoor::StagedWrite staged;
    const QString path;
    int inPlace = -1;
    // Whether others may write in the folder of the file written in place,
    // as the walk that opened it found; shared until known.
    bool inPlaceShared = true;
    int descriptor = -1;
};

// Writes the archive's current entry to `target`, creating its folder, as
// it is read: nothing of it is held in memory but one chunk. The file is
// replaced only once the whole entry was read and written. Fills "path" on
// success.
// Throws Stopped, the target left as it was, when `stop` is set meanwhile.
int extractCurrentEntry(QuaZip& zip, const QString& target, QVariantMap& result,
                        const std::atomic<bool>& stop)
{
    // Refused on what the directory declares, before anything is read.
    const qint64 declared = ZipEntryReader::declaredSize(zip);
    if (declared < 0 || declared > maxEntrySize)
        return codeCannotOpen;
    QuaZipFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly))
        return codeCannotOpen;

    const QFileInfo info(target);
    const QString path = info.absoluteFilePath();
    ExtractionTarget output(path);
    if (!output.open())
        return codeCannotOpen;
    // An entry that the disk cannot take is not begun.
    if (!ZipEntryReader::fitsOnDisk(declared, info.absolutePath()))
        return codeCannotOpen;
    QFile file;
    if (!file.open(output.fd(), QIODevice::WriteOnly | QIODevice::Unbuffered,
                   QFileDevice::DontCloseHandle))
        return codeCannotOpen;
    int zipError = UNZ_OK;
    switch (ZipEntryReader::copyDeclared(entry, declared, file, readChunkSize, zipError, &stop)) {
    case ZipEntryReader::Outcome::Copied:
        break;
    case ZipEntryReader::Outcome::ReadFailed:
        return zipError;
    case ZipEntryReader::Outcome::WriteFailed:
        return codeCannotOpen;
    case ZipEntryReader::Outcome::Stopped:
        throw Stopped();
    }
    if (!file.flush() || !output.commit())
        return codeCannotOpen;
    result.insert(key("path"), path);
    return UNZ_OK;
}

// The entries of a readFiles request that are read, from the sizes the
// archive's directory declares, in key order: those that fit in what one
// answer can carry and in `allowance`, and what they declare in all. The
// others are refused into `answer` at once (code -1000, empty "data").
struct ReadPlan
{
    QStringList keys;
    qint64 total = 0;
};

ReadPlan planRead(QuaZip& zip, bool hasEntries, const QVariantMap& filesPaths, qint64 allowance,
                  QVariantMap& answer)
{
    ReadPlan plan;
    const qint64 limit = qMin(allowance, maxAnswerBytes);
    for (auto it = filesPaths.cbegin(); it != filesPaths.cend(); ++it) {
        const QString name = it.value().toString();
        qint64 declared = -1;
        if (hasEntries && !name.isEmpty() && zip.setCurrentFile(name))
            declared = ZipEntryReader::declaredSize(zip);
        if (declared < 0 || declared > limit - plan.total) {
            answer.insert(it.key(), QVariantMap{{key("code"), codeCannotOpen}, {key("data"), pageData({})}});
            continue;
        }
        plan.total += declared;
        plan.keys << it.key();
    }
    return plan;
}

} // namespace

Zip::Zip(QObject* parent)
    : QObject(parent)
{
}

Zip::~Zip()
{
    // The operations emit through this object: it must outlive them. Reads
    // still waiting for memory have not begun; they are dropped.
    QMutexLocker locker(&runningLock);
    dropWaitingReads();
    while (running > 0)
        allFinished.wait(&runningLock);
}

void Zip::stop()
{
    stopping = true;
    QMutexLocker locker(&runningLock);
    dropWaitingReads();
}

void Zip::dropWaitingReads()
{
    closing = true;
    running -= MemoryBudget::shared().forget(this);
    if (running == 0)
        allFinished.wakeAll();
}

void Zip::begin()
{
    QMutexLocker locker(&runningLock);
    ++running;
}

void Zip::end()
{
    QMutexLocker locker(&runningLock);
    if (--running == 0)
        allFinished.wakeAll();
}

Zip::Answer Zip::guarded(const QString& failCallback, const QString& uuid, bool withCodeOnFail,
                         const std::function<Answer()>& body)
{
    try {
        return body();
    } catch (...) {
        return Answer(failCallback, withCodeOnFail ? withCode(uuid, codeCannotOpen) : withUuid(uuid));
    }
}

void Zip::finish(const Answer& answer, std::shared_ptr<void> heldUntilHandedOn)
{
    // However the hand-over goes (a directly connected receiver may throw),
    // the operation has ended: the destructor waits for every one of them.
    const auto ended = qScopeGuard([this] { end(); });
    emit invokeJSCall(answer.first, answer.second);
    if (heldUntilHandedOn) {
        // The answer reaches the page from this object's thread, through
        // events posted before this one: what it holds is given back once
        // it has been handed on, not while it still waits to be.
        QMetaObject::invokeMethod(
            this, [held = std::move(heldUntilHandedOn)]() mutable { held.reset(); },
            Qt::QueuedConnection);
    }
}

void Zip::launch(const QString& failCallback, const QString& uuid, bool withCodeOnFail,
                 std::function<Answer()> body)
{
    begin();
    QtConcurrent::run(QThreadPool::globalInstance(), [this, failCallback, uuid, withCodeOnFail,
                                                      body] {
        finish(guarded(failCallback, uuid, withCodeOnFail, [this, &body] {
            throwIfStopped(stopping);
            return body();
        }));
    });
}

// ------------------------------------------------------------ launchers

void Zip::addFiles(const QString& uuid, const QString& archivePath, const QString& mode,
                   const QVariantMap& files)
{
    launch(Constants::name(ServiceInvoke::zipAddFilesFail), uuid, true, [=] {
        return addFilesAsync(uuid, archivePath, mode, files);
    });
}

void Zip::readFiles(const QString& uuid, const QString& archivePath, const QVariantMap& filesPaths)
{
    begin();
    QtConcurrent::run(QThreadPool::globalInstance(), [this, uuid, archivePath, filesPaths] {
        const QString fail = Constants::name(ServiceInvoke::zipReadFilesFail);
        qint64 needed = 0;
        const Answer refused = guarded(fail, uuid, true, [&] {
            return readFilesNeeds(uuid, archivePath, filesPaths, needed);
        });
        if (!refused.first.isEmpty())
            return finish(refused);

        auto read = [this, uuid, archivePath, filesPaths, fail, needed] {
            auto held = std::make_shared<HeldBytes>(needed);
            finish(guarded(fail, uuid, true, [&] {
                       return readFilesAsync(uuid, archivePath, filesPaths, needed);
                   }),
                   std::move(held));
        };
        // A read that must wait for memory gives its thread back meanwhile.
        QMutexLocker locker(&runningLock);
        if (closing) {
            locker.unlock();
            return end();
        }
        const bool now = MemoryBudget::shared().takeOrWait(needed, this, [read] {
            QtConcurrent::run(QThreadPool::globalInstance(), read);
        });
        locker.unlock();
        if (now)
            read();
    });
}

void Zip::compressDirectory(const QString& uuid, const QString& archivePath,
                            const QString& dirPath)
{
    launch(Constants::name(ServiceInvoke::zipCompressDirectoryFail), uuid, false, [=] {
        return compressDirectoryAsync(uuid, archivePath, dirPath);
    });
}

void Zip::listContents(const QString& uuid, const QString& archivePath)
{
    launch(Constants::name(ServiceInvoke::zipListContentsFail), uuid, true, [=] {
        return listContentsAsync(uuid, archivePath);
    });
}

void Zip::extractFiles(const QString& uuid, const QString& archivePath, const QVariantMap& paths)
{
    launch(Constants::name(ServiceInvoke::zipListContentsFail), uuid, true, [=] {
        return extractFilesAsync(uuid, archivePath, paths);
    });
}

// ------------------------------------------------------------ helpers

int Zip::readFile(QuaZip& zip, const QString& name, QByteArray& out, const std::atomic<bool>* stop)
{
    // An empty name would leave the archive without a current entry.
    if (name.isEmpty() || !zip.setCurrentFile(name))
        return codeCannotOpen;
    // Refused on what the directory declares, before anything is read: an
    // entry too large to hand to the page, or one whose size is unknown.
    const qint64 declared = ZipEntryReader::declaredSize(zip);
    if (declared < 0 || declared > maxAnswerBytes)
        return codeCannotOpen;
    QuaZipFile file(&zip);
    if (!file.open(QIODevice::ReadOnly))
        return codeCannotOpen;

    out.clear();
    int code = UNZ_OK;
    try {
        out.reserve(int(declared));
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        switch (ZipEntryReader::copyDeclared(file, declared, buffer, readChunkSize, code, stop)) {
        case ZipEntryReader::Outcome::Copied:
        case ZipEntryReader::Outcome::ReadFailed:
            break;
        case ZipEntryReader::Outcome::WriteFailed:
        case ZipEntryReader::Outcome::Stopped:
            out.clear();
            code = codeCannotOpen;
            break;
        }
    } catch (const std::bad_alloc&) {
        out.clear();
        if (file.isOpen())
            file.close();
        code = codeCannotOpen;
    }
    return code;
}

bool Zip::readFsFile(const QString& path, QByteArray& out)
{
    // Regular files only: a device or a pipe would keep a pool thread, and
    // the program's end, waiting.
    const std::unique_ptr<QFile> opened = FileDoor::openForReading(path);
    if (!opened)
        return false;
    QFile& file = *opened;
    if (file.size() > maxEntrySize)
        return false;
    QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;
    out = content;
    return true;
}

// ------------------------------------------------------------ operations

Zip::Answer Zip::addFilesAsync(const QString& uuid, const QString& archivePath,
                               const QString& mode, const QVariantMap& files)
{
    const QString fail = Constants::name(ServiceInvoke::zipAddFilesFail);
    const bool adding = mode.compare(key("add"), Qt::CaseInsensitive) == 0;
    if (!adding && mode.compare(key("create"), Qt::CaseInsensitive) != 0)
        return Answer(fail, withCode(uuid, codeBadArguments));

    // The entries go into a copy that replaces the archive once it is
    // complete: a write that fails half-way, or a stop, cannot cost the
    // archive's existing entries. Only a regular file is used as the
    // archive (or replaced by a new one), through the door.
    FileDoor::StagedWrite staged(archivePath);
    if (archivePath.isEmpty() || !staged.prepare(adding, &stopping)) {
        throwIfStopped(stopping);
        return Answer(fail, withCode(uuid, codeCannotOpen));
    }
    QFile stagingFile;
    if (!stagingFile.open(staged.descriptor(), QIODevice::ReadWrite | QIODevice::Unbuffered,
                          QFileDevice::DontCloseHandle))
        return Answer(fail, withCode(uuid, codeCannotOpen));
    QuaZip zip(&stagingFile);
    zip.setUtf8Enabled(true);
    if (!zip.open(adding ? QuaZip::mdAdd : QuaZip::mdCreate))
        return Answer(fail, withCode(uuid, failureCode(zip.getZipError())));

    QVariantMap answer = withUuid(uuid);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        throwIfStopped(stopping);
        int code;
        try {
            code = addEntry(zip, it.value().toMap(), stopping);
        } catch (const std::bad_alloc&) {
            code = codeSourceUnreadable;
        } catch (const SourceFailed& failed) {
            return Answer(fail, withCode(uuid, failed.code));
        }
        answer.insert(it.key(), codeOnly(code));
    }

    // Closing writes the archive's directory; without it nothing was added.
    zip.close();
    int code = zip.getZipError();
    if (code == ZIP_OK)
        code = checkWrittenArchive(staged.descriptor());
    if (code != ZIP_OK)
        return Answer(fail, withCode(uuid, code));
    throwIfStopped(stopping);
    if (!staged.commit())
        return Answer(fail, withCode(uuid, codeCannotOpen));
    return Answer(Constants::name(ServiceInvoke::zipAddFilesDone), answer);
}

Zip::Answer Zip::readFilesNeeds(const QString& uuid, const QString& archivePath,
                                const QVariantMap& filesPaths, qint64& needed)
{
    throwIfStopped(stopping);
    ReadableArchive archive;
    int openCode;
    if (!archive.open(archivePath, openCode))
        return Answer(Constants::name(ServiceInvoke::zipReadFilesFail), withCode(uuid, openCode));
    QVariantMap refused;
    needed = planRead(archive.zip, archive.hasEntries, filesPaths, maxAnswerBytes, refused).total;
    return Answer();
}

Zip::Answer Zip::readFilesAsync(const QString& uuid, const QString& archivePath,
                                const QVariantMap& filesPaths, qint64 allowance)
{
    ReadableArchive archive;
    int openCode;
    if (!archive.open(archivePath, openCode))
        return Answer(Constants::name(ServiceInvoke::zipReadFilesFail), withCode(uuid, openCode));

    // First the sizes the directory declares: the entries of one answer are
    // refused beyond what it can carry and what was taken for them from the
    // shared budget, before anything is read.
    QVariantMap answer = withUuid(uuid);
    const ReadPlan plan = planRead(archive.zip, archive.hasEntries, filesPaths, allowance, answer);
    for (const QString& entryKey : plan.keys) {
        throwIfStopped(stopping);
        QByteArray data;
        const int code = readFile(archive.zip, filesPaths.value(entryKey).toString(), data, &stopping);
        throwIfStopped(stopping);
        answer.insert(entryKey, QVariantMap{{key("code"), code}, {key("data"), pageData(data)}});
    }
    return Answer(Constants::name(ServiceInvoke::zipReadFilesDone), answer);
}

bool Zip::compressFolder(QuaZip& zip, const QDir& root, const QString& folder,
                         const QFileInfoList& skipped, FolderIds& walked)
{
    throwIfStopped(stopping);
    const QDir directory(folder);
    const QByteArray encoded = QFile::encodeName(folder);
    struct stat status;
    if (::stat(encoded.constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return false;
    // A link back to a folder the walk is in would be walked for ever.
    const FolderIds::value_type id(quint64(status.st_dev), quint64(status.st_ino));
    if (std::find(walked.cbegin(), walked.cend(), id) != walked.cend()) {
        qWarning("zipCompressDirectory: %s leads back to a folder it is in; left out",
                 encoded.constData());
        return true;
    }
    walked.push_back(id);
    const auto leave = qScopeGuard([&walked] { walked.pop_back(); });
    // The folder's own entry, a name ending in "/", stored; the root has none.
    const QString name = root.relativeFilePath(directory.absolutePath());
    if (directory.absolutePath() != root.absolutePath()) {
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::WriteOnly, QuaZipNewInfo(name + QLatin1Char('/'), directory.absolutePath()),
                        nullptr, 0, 0))
            return false;
        entry.close();
    }
    // Subfolders first, then the files, each list sorted by name without
    // regard to case; hidden names, pipes, devices and sockets are left out.
    const QFileInfoList folders = directory.entryInfoList(QDir::AllDirs | QDir::NoDotAndDotDot);
    for (const QFileInfo& sub : folders) {
        if (sub.isDir() && !compressFolder(zip, root, sub.absoluteFilePath(), skipped, walked))
            return false;
    }
    const QFileInfoList files = directory.entryInfoList(QDir::Files);
    for (const QFileInfo& file : files) {
        throwIfStopped(stopping);
        // The archive being replaced (and its successor) stays out.
        if (!file.isFile()
            || std::any_of(skipped.cbegin(), skipped.cend(), [&file](const QFileInfo& skip) {
                   return file.absoluteFilePath() == skip.absoluteFilePath()
                       || (skip.exists() && file.canonicalFilePath() == skip.canonicalFilePath());
               }))
            continue;
        const QString entryName = root.relativeFilePath(file.absoluteFilePath());
        // A link goes in as the zip library stores links.
        if (file.isSymLink()) {
            if (!JlCompress::compressFile(&zip, file.absoluteFilePath(), entryName))
                return false;
            continue;
        }
        // Read to the size the file had when it was opened: one that
        // changes meanwhile fails the call.
        const std::unique_ptr<SizedSource> source = SizedSource::open(file.absoluteFilePath());
        if (!source)
            return false;
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::WriteOnly, QuaZipNewInfo(entryName, file.absoluteFilePath())))
            return false;
        // Nothing read yet: the copy starts with an empty chunk.
        QByteArray chunk;
        try {
            if (copySource(*source, chunk, entry, stopping) != ZIP_OK)
                return false;
        } catch (const SourceFailed&) {
            return false;
        }
        entry.close();
        if (entry.getZipError() != ZIP_OK)
            return false;
    }
    return true;
}

Zip::Answer Zip::compressDirectoryAsync(const QString& uuid, const QString& archivePath,
                                        const QString& dirPath)
{
    const Answer failed(Constants::name(ServiceInvoke::zipCompressDirectoryFail), withUuid(uuid));
    // Checked first: the archive is not touched for a folder that is not there.
    if (dirPath.isEmpty() || !QFileInfo(dirPath).isDir() || archivePath.isEmpty())
        return failed;
    // The archive is written beside its place, through the door, under a
    // staging name and replaces an old one only once it is complete; an old
    // archive inside the folder is not packed into the new one, nor is the
    // new one.
    FileDoor::StagedWrite staged(archivePath);
    if (!staged.prepare(false, &stopping, true))
        return failed;
    QFile stagingFile;
    if (!stagingFile.open(staged.descriptor(), QIODevice::ReadWrite | QIODevice::Unbuffered,
                          QFileDevice::DontCloseHandle))
        return failed;
    QuaZip zip(&stagingFile);
    if (!zip.open(QuaZip::mdCreate))
        return failed;
    const QFileInfoList skipped{QFileInfo(archivePath), QFileInfo(staged.stagingPath())};
    FolderIds walked;
    const bool written = compressFolder(zip, QDir(dirPath), dirPath, skipped, walked);
    zip.close();
    if (!written || zip.getZipError() != ZIP_OK || checkWrittenArchive(staged.descriptor()) != UNZ_OK)
        return failed;
    throwIfStopped(stopping);
    if (!staged.commit())
        return failed;
    return Answer(Constants::name(ServiceInvoke::zipCompressDirectoryDone), withUuid(uuid));
}

Zip::Answer Zip::listContentsAsync(const QString& uuid, const QString& archivePath)
{
    const QString fail = Constants::name(ServiceInvoke::zipListContentsFail);
    ReadableArchive archive;
    int openCode;
    if (!archive.open(archivePath, openCode))
        return Answer(fail, withCode(uuid, openCode));
    QuaZip& zip = archive.zip;

    QVariantList entries;
    int code = UNZ_OK;
    const int count = archive.hasEntries ? zip.getEntriesCount() : 0;
    if (count < 0) {
        code = failureCode(zip.getZipError());
    } else if (count > 0) {
        for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
            throwIfStopped(stopping);
            QuaZipFileInfo info;
            if (!zip.getCurrentFileInfo(&info)) {
                code = codeCannotOpen;
                break;
            }
            entries.append(listedEntry(info));
        }
        // The walk also stops at a damaged directory record; that is no end
        // of the entries.
        if (code == UNZ_OK && !zipWalkReachedEnd(zip, entries.size()))
            code = zip.getZipError();
    }
    if (code != UNZ_OK)
        return Answer(fail, withCode(uuid, code));
    QVariantMap answer = withUuid(uuid);
    answer.insert(key("data"), entries);
    return Answer(Constants::name(ServiceInvoke::zipListContentsDone), answer);
}

Zip::Answer Zip::extractFilesAsync(const QString& uuid, const QString& archivePath,
                                   const QVariantMap& paths)
{
    ReadableArchive archive;
    int openCode;
    if (!archive.open(archivePath, openCode))
        return Answer(Constants::name(ServiceInvoke::zipListContentsFail), withCode(uuid, openCode));
    QuaZip& zip = archive.zip;

    QVariantMap answer = withUuid(uuid);
    for (auto it = paths.cbegin(); it != paths.cend(); ++it) {
        throwIfStopped(stopping);
        const QVariantMap request = it.value().toMap();
        const QString source = request.value(key("source")).toString();
        const QString target = request.value(key("target")).toString();
        QVariantMap result;
        int code;
        if (source.isEmpty() || target.isEmpty()) {
            code = codeBadArguments;
        } else if (!archive.hasEntries) {
            code = codeCannotOpen;
        } else if (!zip.setCurrentFile(source)) {
            code = failureCode(zip.getZipError());
        } else {
            // The target is the page's path; the entry's own name never
            // becomes part of it.
            code = extractCurrentEntry(zip, target, result, stopping);
        }
        result.insert(key("code"), code);
        answer.insert(it.key(), result);
    }
    return Answer(Constants::name(ServiceInvoke::zipListContentsDone), answer);
}
