#pragma once

#include <QByteArray>
#include <QMutex>
#include <QSet>
#include <QString>

// Which paths a log has reported already, for logs that report each path
// once: the first maxPaths paths are taken, then none. A path is kept as a
// digest of fixed size, so whatever the page asks for the memory held stays
// bounded. Safe from any thread.
class OncePerPath
{
public:
    enum Outcome {
        First,   // not seen before: log it
        Again,   // seen before: log nothing
        Filled,  // the first path past maxPaths: say that no further ones are logged
        Dropped, // after that: log nothing
    };

    explicit OncePerPath(int maxPaths);

    Outcome note(const QString& path);

    // The bytes held for the paths seen so far.
    qint64 heldBytes() const;

private:
    static QByteArray digest(const QString& path);

    const int maxPaths;
    mutable QMutex mutex;
    QSet<QByteArray> seen;
    bool full = false;
};
