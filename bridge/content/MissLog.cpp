#include "MissLog.h"

#include <QCryptographicHash>
#include <QMutexLocker>

namespace {
// Of the characters a shortened path shows, those from its end.
constexpr int shownTail = 80;
}

QByteArray MissLog::digest(const QString& path)
{
    // The whole path counts: two long paths that differ only in the middle
    // are two misses.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(reinterpret_cast<const char*>(path.constData()), path.size() * int(sizeof(QChar)));
    return hash.result();
}

void MissLog::note(const QString& path, const std::function<QString(const QString&)>& caseVariant)
{
    if (path.isEmpty())
        return;
    {
        const QByteArray key = digest(path);
        QMutexLocker lock(&mutex);
        if (full || seen.contains(key))
            return;
        if (seen.size() == maxPaths) {
            full = true;
            lock.unlock();
            qWarning("More than %d paths that the archive does not hold were asked for; "
                     "no further ones are logged",
                     maxPaths);
            return;
        }
        seen.insert(key);
    }
    const QString variant = caseVariant ? caseVariant(path) : QString();
    if (variant.isEmpty()) {
        qWarning("The archive does not hold a path the page asked for: %s", qUtf8Printable(shown(path)));
        return;
    }
    qWarning("The archive does not hold a path the page asked for, but one that differs only in letter case (zip "
             "names must match exactly): %s; it holds %s",
             qUtf8Printable(shown(path)), qUtf8Printable(shown(variant)));
}

qint64 MissLog::heldBytes() const
{
    QMutexLocker lock(&mutex);
    qint64 bytes = 0;
    for (const QByteArray& key : seen)
        bytes += key.capacity();
    return bytes;
}

QString MissLog::shown(const QString& path)
{
    if (path.size() <= maxShownLength)
        return path;
    int head = maxShownLength - shownTail;
    int tail = shownTail;
    // A character outside the basic plane stays whole on either side.
    if (path.at(head - 1).isHighSurrogate())
        --head;
    if (path.at(path.size() - tail).isLowSurrogate())
        --tail;
    return QStringLiteral("%1 ...(%2 characters in all)... %3")
        .arg(path.left(head))
        .arg(path.size())
        .arg(path.right(tail));
}
