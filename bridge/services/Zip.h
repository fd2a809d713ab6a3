#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariantMap>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QFileInfo>

class QDir;
class QuaZip;

// The page's zip tool: writes entries into a zip archive, reads chosen
// entries into memory, compresses a folder into an archive, lists an
// archive's entries and extracts chosen entries to files.
//
// Each operation runs on the global thread pool, opens the archive itself
// and closes it before it answers; the launchers return at once. Every
// operation emits exactly one invokeJSCall, from the pool thread, with the
// callback name and the answer map (JSInterface re-emits it to the page on
// the GUI thread, the thread of this object). Codes are the zip library's
// own, or UNZ_PARAMERROR (-102) for bad arguments, UNZ_INTERNALERROR (-104)
// for a source file that cannot be read and UNZ_OPENERROR (-1000) for an
// entry or file that cannot be opened.
//
// Archives the page names are used only when they are regular files (or not
// there yet, for adding and compressing): anything else (a pipe, a device,
// a folder) answers the operation's failure at once, without being opened
// for reading or writing. Every file is opened through FileDoor.
//
// Archives are never damaged by a failed write: adding and compressing work
// on a staged copy beside the archive that replaces it only when it was
// completed. Files go into entries in chunks, never whole, and only to the
// size they had when opened: a file that changes meanwhile fails.
// Extraction writes to the target paths the page names, never to paths made
// from entry names, as the entry is read, and only where the door lets it.
// Entries are refused on the size the archive declares for them before they
// are read, and are never read beyond it; what reading operations hold in
// memory is bounded in all. A read whose entries do not fit beside what the
// others hold waits in line without a thread of the pool, and what a read holds is given back only
// once its answer has been handed on from this object's thread.
//
// The destructor waits for the operations still running; reads still
// waiting for memory are dropped. stop() makes the running ones end soon.
class Zip : public QObject
{
    Q_OBJECT
public:
    explicit Zip(QObject* parent = nullptr);
    ~Zip() override;

    // Asks the running operations to stop at their next step (between
    // chunks and entries) and to answer their failure; what they were
    // writing is thrown away, so every file stays as it was before. Reads
    // waiting for memory are dropped; later calls answer their failure at
    // once. For the program's end: there is no way back.
    void stop();

    // `mode` is "add" (to an existing archive) or "create" (a new archive,
    // replacing the file), without regard to case. `files` maps the page's
    // keys to {"type": "raw"|"path", "path": entry name, "data": content or
    // source file}. Answers "zipAddFilesDone" with {"code"} per key (-104
    // for a source that cannot be read, or is found changed, before any of
    // it went into its entry), or "zipAddFilesFail" with "code": -104 when a
    // source fails or changes after part of it went into its entry (an entry
    // cannot be taken back, so the archive stays as it was).
    void addFiles(const QString& uuid, const QString& archivePath, const QString& mode,
                  const QVariantMap& files);
    // `filesPaths` maps the page's keys to entry names. Answers
    // "zipReadFilesDone" with {"code", "data"} per key ("data" empty text,
    // never an empty byte array, which the page would get as null), or
    // "zipReadFilesFail".
    void readFiles(const QString& uuid, const QString& archivePath, const QVariantMap& filesPaths);
    // Answers "zipCompressDirectoryDone" or "zipCompressDirectoryFail", both
    // with "uuid" alone. A link back to a folder the walk is in is left out
    // with a warning; a source that fails or changes fails the call.
    void compressDirectory(const QString& uuid, const QString& archivePath, const QString& dirPath);
    // Answers "zipListContentsDone" with "data", the entries in archive order,
    // or "zipListContentsFail" with "code".
    void listContents(const QString& uuid, const QString& archivePath);
    // `paths` maps the page's keys to {"source": entry name, "target": file}.
    // Answers under the listing's names: "zipListContentsDone" with {"code"}
    // per key and "path" on success, or "zipListContentsFail" with "code".
    void extractFiles(const QString& uuid, const QString& archivePath, const QVariantMap& paths);

    // Reads the entry `name` of `zip` (open for reading) into `out`: 0, -1000
    // when it cannot be found or opened or is declared too large to hand to
    // the page (then nothing is read), or the library's code of a read or
    // checksum failure, or of an entry longer or shorter than declared (`out`
    // then holds what was read, never more than the declared size). -1000
    // with `out` empty when `stop` is set before the entry was read whole.
    static int readFile(QuaZip& zip, const QString& name, QByteArray& out,
                        const std::atomic<bool>* stop = nullptr);
    // Reads the whole file `path` into `out`; false (and `out` untouched) when
    // it is no regular file (a device, a pipe, a folder) or cannot be opened
    // or read.
    static bool readFsFile(const QString& path, QByteArray& out);

signals:
    void invokeJSCall(QString functionName, QVariantMap params);

private:
    using Answer = QPair<QString, QVariantMap>;

    // Runs `body` on the global pool and emits its answer (see guarded()).
    void launch(const QString& failCallback, const QString& uuid, bool withCode,
                std::function<Answer()> body);
    // The answer of `body`; should it throw, `failCallback` with "uuid" (and
    // "code" -1000 when `withCode`).
    static Answer guarded(const QString& failCallback, const QString& uuid, bool withCode,
                          const std::function<Answer()>& body);
    // An operation has begun / has ended.
    void begin();
    void end();
    // Drops the reads waiting for memory; later ones are not started. With
    // runningLock held.
    void dropWaitingReads();
    // Emits the operation's answer and ends it. `heldUntilHandedOn`, when
    // given, is released on this object's thread once the answer has been
    // handed on there.
    void finish(const Answer& answer, std::shared_ptr<void> heldUntilHandedOn = {});

    Answer addFilesAsync(const QString& uuid, const QString& archivePath, const QString& mode,
                         const QVariantMap& files);
    // What the entries of a readFiles request will hold, in `needed`; the
    // failure answer when the archive cannot be used, else an empty one.
    Answer readFilesNeeds(const QString& uuid, const QString& archivePath,
                          const QVariantMap& filesPaths, qint64& needed);
    // Reads the entries that fit in `allowance` bytes in all.
    Answer readFilesAsync(const QString& uuid, const QString& archivePath,
                          const QVariantMap& filesPaths, qint64 allowance);
    Answer compressDirectoryAsync(const QString& uuid, const QString& archivePath,
                                  const QString& dirPath);
    // Device and inode of each folder on a walk's path.
    using FolderIds = std::vector<std::pair<quint64, quint64>>;
    // Writes the folder `folder` below `root` into `zip` (the folder's own
    // entry, its subfolders, then its files), leaving out the files
    // `skipped`; a folder that is one of `walked` (a link back up) is left
    // out whole, with a warning. False when a source or the archive fails, or a
    // source changes while it is read.
    bool compressFolder(QuaZip& zip, const QDir& root, const QString& folder,
                        const QFileInfoList& skipped, FolderIds& walked);
    Answer listContentsAsync(const QString& uuid, const QString& archivePath);
    Answer extractFilesAsync(const QString& uuid, const QString& archivePath,
                             const QVariantMap& paths);

    QMutex runningLock;
    QWaitCondition allFinished;
    int running = 0;
    bool closing = false;
    // Set by stop(), read by the operations between their steps.
    std::atomic<bool> stopping{false};
};
