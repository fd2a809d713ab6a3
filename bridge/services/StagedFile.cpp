#include "StagedFile.h"

#include "core/ArchiveException.h"
#include "zipio/DeviceCopy.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cstdio>

namespace {

bool copyContent(QFile& from, QFile& to)
{
    try {
        DeviceCopy::copy(from, to, DeviceCopy::defaultChunkSize);
        return true;
    } catch (const ArchiveException&) {
        return false;
    }
}

} // namespace

StagedFile::StagedFile(const QString& path)
{
    if (path.isEmpty())
        return;
    const QFileInfo info(path);
    target = info.isSymLink() && info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
}

StagedFile::~StagedFile()
{
    if (!committed && !staging.isEmpty())
        QFile::remove(staging);
}

bool StagedFile::prepare(bool keepContent)
{
    if (target.isEmpty() || !staging.isEmpty())
        return false;
    const QFileInfo info(target);
    QTemporaryFile file(info.absolutePath() + QStringLiteral("/.") + info.fileName()
                        + QStringLiteral(".XXXXXX"));
    file.setAutoRemove(false);
    if (!file.open())
        return false;
    staging = file.fileName();

    QFile current(target);
    const bool exists = info.exists();
    if (keepContent) {
        if (!current.open(QIODevice::ReadOnly) || !copyContent(current, file))
            return false;
    }
    const QFileDevice::Permissions newFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadGroup
        | QFileDevice::ReadOther;
    file.setPermissions(exists ? current.permissions() : newFile);
    file.close();
    return file.error() == QFileDevice::NoError;
}

bool StagedFile::commit()
{
    if (staging.isEmpty() || committed)
        return false;
    committed = std::rename(QFile::encodeName(staging).constData(),
                            QFile::encodeName(target).constData()) == 0;
    return committed;
}
