#pragma once

#include <QMutex>
#include <QString>

// The folder of this program's own in which it keeps the temporary copies it
// serves (media members of the package, unmarked media files, the page's
// self-deleting copies). For an encrypted package such a copy is the
// decrypted member, so the folder must not outlive the program.
//
// Every program of a user keeps its folder, "run-XXXXXX", under one root in
// the system's temporary folder, "<temp>/<application>-copies-<uid>" (mode
// 0700, owned by the user). A program holds an exclusive flock() on its
// folder for as long as it runs; the lock goes with the process however it
// ends. So a folder that can be locked belongs to a program that no longer
// runs (killed, crashed), and removeStale() removes it; a folder whose owner
// still runs is never touched.
//
// The orderly end removes the program's folder (remove(), also run by the
// destructor). Reach the program's one instance through
// Singleton<CopyFolder>; thread-safe.
class CopyFolder
{
public:
    CopyFolder();
    ~CopyFolder();
    CopyFolder(const CopyFolder&) = delete;
    CopyFolder& operator=(const CopyFolder&) = delete;

    // The program's folder, made on first use (and made again should it
    // have been removed behind the program's back). Empty when none can be
    // made: the reason is logged as a warning, once until a folder is made.
    QString path();

    // Removes the program's folder with everything in it.
    void remove();

    // Removes the folders of programs that no longer run. Returns how many.
    int removeStale();

    // The root under which every program of this user keeps its folder.
    static QString rootPath();

private:
    // Both with the mutex held.
    QString makeFolder(QString* failure);
    bool holdsFolder() const;
    void release();

    QMutex mutex;
    QString folder;
    int lockDescriptor = -1;
    bool failureReported = false;
};
