#include "ArchiveAccessManager.h"

#include "zipio/ZipPassword.h"

#include <QMutexLocker>

QByteArray ArchiveAccessManager::generate() const
{
    return ZipPassword::generate();
}

QString ArchiveAccessManager::caseVariant(const QString&) const
{
    return QString();
}

void ArchiveAccessManager::noteMiss(const QString& path) const
{
    if (path.isEmpty())
        return;
    {
        QMutexLocker lock(&missesMutex);
        if (loggedMisses.size() > maxLoggedMisses || loggedMisses.contains(path))
            return;
        loggedMisses.insert(path);
        if (loggedMisses.size() > maxLoggedMisses) {
            qWarning("More than %d paths that the archive does not hold were asked for; "
                     "no further ones are logged",
                     maxLoggedMisses);
            return;
        }
    }
    const QString variant = caseVariant(path);
    if (variant.isEmpty()) {
        qWarning("The page asked for %s, which the archive does not hold", qUtf8Printable(path));
        return;
    }
    qWarning("The page asked for %s, which the archive does not hold; it holds %s, which differs only "
             "in letter case (zip names must match exactly)",
             qUtf8Printable(path), qUtf8Printable(variant));
}
