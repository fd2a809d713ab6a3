#pragma once

#include "MissLog.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QIODevice;

// Read access to the packaged archive by relative path ("wrapper/wrapper/
// index.html": components separated by "/", no leading "/").
//
// contains() may be called from any thread at once (the request interceptor
// runs on the web engine's I/O thread). Failures to read throw
// ArchiveException; the empty path is never contained.
class ArchiveAccessManager : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~ArchiveAccessManager() override = default;

    virtual bool contains(const QString& path) const = 0;
    // The whole content of the entry. Throws when it cannot be read whole.
    virtual QByteArray readAll(const QString& path) const = 0;
    // A new device, open for reading, on the entry's content; the caller owns
    // it. Each device reads through its own file handle, so it may be used on
    // another thread than the manager. Its read() returns -1 when the data
    // turn out to be damaged, never a short end.
    virtual QIODevice* open(const QString& path) const = 0;

    // The password of encrypted zip entries.
    QByteArray generate() const;

    // Logs, as a warning, that the page asked for `path` and the archive
    // does not hold it, naming a member whose name differs only in letter
    // case when there is one. Each path is logged once (a page that polls
    // does not fill the log), and only the first maxLoggedMisses paths; a
    // long path is shortened in its line (MissLog). Safe from any thread.
    void noteMiss(const QString& path) const;
    static constexpr int maxLoggedMisses = MissLog::maxPaths;
    // The bytes the miss log holds for the paths it has seen.
    qint64 missLogBytes() const;

protected:
    // A member whose name differs from `path` only in letter case; empty
    // when there is none (always, where lookups ignore case).
    virtual QString caseVariant(const QString& path) const;

private:
    mutable MissLog misses;
};
