#include "ArchiveAccessManager.h"

#include "ZipPassword.h"

QByteArray ArchiveAccessManager::generate() const
{
    return ZipPassword::generate();
}
