#pragma once

#include <QString>
#include <QThread>

#include <atomic>

class QuaZip;

// Extracts one whole zip archive into a folder on a thread of its own and
// reports the course through queued signals. One extraction at a time.
//
// The target folder is opened (made when missing) through FileDoor before
// anything else: a target reached through another user's link in a folder
// others may write in ends the extraction with EntryWriteFailed, with
// nothing removed or made. Before extracting, the target's (non-hidden)
// subfolders are removed with their contents through the door's removal
// (a linked folder loses the link only; another user's entries in a target
// others may write in stay); files directly in the target stay unless the
// archive holds one of the same name. The folders it makes, like its files,
// are the user's alone where others may write. Nothing is ever written
// outside the target folder:
// entries whose names climb out of it ("..", absolute names) or lead through
// a link out of it end the extraction with EntryWriteFailed. Each file entry
// is written completely or not at all, through FileDoor: a device, a FIFO or
// a socket in its place (or behind a link there), or another user's file or
// link in a folder others may write in, stays as it is and ends the
// extraction with EntryWriteFailed. Only a regular file is read as the
// archive: anything else (a pipe, a device, a folder) ends the extraction
// with ArchiveOpenFailed before anything is touched.
//
// Every extraction ends in exactly one of zipFinish, zipError, or onAbort
// followed by zipError(ExtractionAborted).
class ZipExtractionThread : public QThread
{
    Q_OBJECT
public:
    enum ExtractionError {
        ArchiveNotFound = 1,
        // The archive cannot be opened or read as a zip archive.
        ArchiveOpenFailed = 3,
        // An entry cannot be written into the target folder.
        EntryWriteFailed = 4,
        ExtractionAborted = 5
    };
    Q_ENUM(ExtractionError)

    explicit ZipExtractionThread(QObject* parent = nullptr);
    // Stops a running extraction (see abort()) and waits for it.
    ~ZipExtractionThread() override;

    void startWithParams(const QString& archivePath, const QString& targetPath);
    // Asks the extraction to stop at its next step: before its next entry,
    // or within an entry, whose file is then left as it was. Kept until the
    // next startWithParams when nothing runs.
    void abort();
    // True from startWithParams until the extraction's last signal has been
    // delivered to this object's thread; unlike isRunning() it covers signals
    // still queued after the thread has stopped.
    bool isBusy() const;

    // The extraction itself, on the calling thread.
    void unzipArchive(const QString& archivePath, const QString& targetPath);

signals:
    void zipProgress(int total, int progress);
    void zipError(ZipExtractionThread::ExtractionError code);
    void zipFinish(QString path);
    void onAbort();

protected:
    void run() override;

private:
    bool aborted();
    // Removes the non-hidden subfolders of the target, open as `target`
    // at the resolved path `canonicalTarget`, but the one holding the
    // archive.
    void clearSubfolders(int target, const QString& canonicalTarget, const QString& canonicalArchive);
    // Extracts every entry of the open archive below the resolved target
    // folder; 0 or the ExtractionError.
    int extractEntries(QuaZip& zip, int total, const QString& canonicalTarget);
    // Writes the archive's current entry `name`; 0 on success.
    int extractEntry(QuaZip& zip, const QString& name, const QString& canonicalTarget);

    QString targetPath;
    QString archivePath;
    std::atomic<bool> abortRequested{false};
    bool busy = false;
};
