/*
 * Tells whether a path was seen before by keeping SHA-256 digests in a set under a mutex. note()
 * returns one of four outcomes, and heldBytes() adds up the digests' storage.
 */
#include "OncePerPath.h"

#include <QCryptographicHash>
#include <QMutexLocker>

OncePerPath::OncePerPath(int maxPaths)
    : maxPaths(maxPaths)
{
}

QByteArray OncePerPath::digest(const QString& path)
{
    // The whole path counts: two long paths that differ only in the middle
    // are two paths.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Hashes the raw UTF-16 code units, so two paths share a key only when every character
    // matches, barring a collision.
    hash.addData(reinterpret_cast<const char*>(path.constData()), path.size() * int(sizeof(QChar)));
    return hash.result();
}

OncePerPath::Outcome OncePerPath::note(const QString& path)
{
    // Hashed before the lock is taken, so other threads do not wait on the hashing.
    const QByteArray key = digest(path);
    QMutexLocker lock(&mutex);
    // Once full, even a path seen before gets Dropped, because this check comes before the lookup.
    if (full)
        return Dropped;
    if (seen.contains(key))
        return Again;
    // With maxPaths 1000, the 1001st new path sets full and returns Filled without being stored,
    // so the set never holds more than maxPaths digests.
    if (seen.size() == maxPaths) {
        full = true;
        return Filled;
    }
    seen.insert(key);
    return First;
}

qint64 OncePerPath::heldBytes() const
{
    QMutexLocker lock(&mutex);
    qint64 bytes = 0;
    // Uses capacity rather than size, so the count includes any room each array reserved.
    for (const QByteArray& key : seen)
        bytes += key.capacity();
    return bytes;
}
