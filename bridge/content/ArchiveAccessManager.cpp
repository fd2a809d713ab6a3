/*
 * Gives the abstract archive manager its shared parts: the zip password, the miss log that
 * noteMiss() fills, and a default caseVariant() that never finds one.
 */
#include "ArchiveAccessManager.h"

#include "zipio/ZipPassword.h"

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
    misses.note(path, [this](const QString& missed) { return caseVariant(missed); });
}

qint64 ArchiveAccessManager::missLogBytes() const
{
    return misses.heldBytes();
}
