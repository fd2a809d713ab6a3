#pragma once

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
};
