#pragma once

#include <QMutex>
#include <QString>

// The folder of this program's own in which it keeps the temporary copies it
// serves (media members of the package, unmarked media files; the page's
// own copies go elsewhere). For an encrypted package such a copy is the
// decrypted member, so the folder must not outlive the program.
//
// Every program of a user keeps its folder, "run-XXXXXX", under one root in
// the system's temporary folder, "<temp>/<application>-copies-<uid>" (mode
// 0700, owned by the user). When that root cannot be used (another user
// made it, or it is a file or a link), the program makes its folder beside
// it instead, "<temp>/<application>-copies-<uid>-XXXXXX" (mode 0700), and
// says so once. A program holds an exclusive flock() on its folder for as
// long as it runs; the lock goes with the process however it ends. So a
// folder that can be locked belongs to a program that no longer runs
// (killed, crashed), and removeStale() removes it, from either place; a
// folder whose owner still runs is never touched.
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
    // A root that cannot be used is named in one warning only.
    QString path();

    // Removes the program's folder with everything in it.
    void remove();

    // For a program that must end at once while another thread may be stuck
    // anywhere, even holding this object's lock: removes the folder that
    // the program made last with everything in it, taking no lock and
    // allocating nothing (safe in a signal handler too).
    static void removeWithoutLocks();

    // Removes the folders of programs that no longer run. Returns how many.
    int removeStale();

    // The root under which every program of this user keeps its folder.
    static QString rootPath();

private:
    // All with the mutex held.
    // A new folder in the root, or beside it when the root cannot be used
    // (`rootFailure` then says why); empty when neither can be made.
    QString makeFolder(QString* rootFailure, QString* failure);
    // Makes a folder (0700) on `nameTemplate`, which ends in "XXXXXX", and
    // locks it.
    QString makeLockedFolder(const QString& nameTemplate, QString* failure);
    bool holdsFolder() const;
    void release();
    // Keeps the folder's name where removeWithoutLocks() finds it.
    static void publish(const QString& made);
    // Removes the folders in `parent` whose names match `namePattern`, that
    // belong to this user and that no running program holds.
    int removeUnheld(const QString& parent, const QString& namePattern);

    QMutex mutex;
    QString folder;
    int lockDescriptor = -1;
    bool failureReported = false;
    // The root's failure has been logged (said once per program).
    bool rootReported = false;
};
