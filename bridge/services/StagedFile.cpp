/*
 * Resolves the target once, makes a hidden temporary file beside it in prepare(), optionally
 * copies the current content into it, and renames it over the target in commit(). Each object
 * stages at most once, since prepare() refuses when a staging file already exists. Commit needs
 * prepare first. The destructor removes the staging file unless a commit succeeded.
 */
#include "StagedFile.h"

#include "core/ArchiveException.h"
#include "zipio/DeviceCopy.h"
#include "zipio/RegularFile.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cstdio>

namespace {

// Any ArchiveException from the copy becomes false, which fails prepare().
bool copyContent(QFile& from, QFile& to, const std::atomic<bool>* stop)
{
    try {
        DeviceCopy::copy(from, to, DeviceCopy::defaultChunkSize, -1, stop);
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
    // An existing link is resolved so that the rename replaces the file it points to; a dangling
    // link is kept as its own path.
    target = info.isSymLink() && info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
}

StagedFile::~StagedFile()
{
    if (!committed && !staging.isEmpty())
        QFile::remove(staging);
}

bool StagedFile::prepare(bool keepContent, const std::atomic<bool>* stop)
{
    // Only a regular file is replaced (or a new one made): a pipe in its
    // place would keep the copy below waiting for a writer.
    if (target.isEmpty() || !staging.isEmpty() || !RegularFile::isRegularOrAbsent(target))
        return false;
    const QFileInfo info(target);
    // The same folder keeps the rename on one file system: /a/b.txt stages as /a/.b.txt.XXXXXX.
    QTemporaryFile file(info.absolutePath() + QStringLiteral("/.") + info.fileName()
                        + QStringLiteral(".XXXXXX"));
    // The file must outlive this QTemporaryFile; the destructor of StagedFile removes it instead.
    file.setAutoRemove(false);
    if (!file.open())
        return false;
    // Recorded at once, so a later failure here still leaves the file for the destructor to
    // remove.
    staging = file.fileName();

    const bool exists = info.exists();
    if (keepContent) {
        const std::unique_ptr<QFile> current = RegularFile::open(target);
        if (!current || !copyContent(*current, file, stop))
            return false;
    }
    const QFileDevice::Permissions newFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadGroup
        | QFileDevice::ReadOther;
    file.setPermissions(exists ? QFile::permissions(target) : newFile);
    file.close();
    return file.error() == QFileDevice::NoError;
}

bool StagedFile::commit()
{
    if (staging.isEmpty() || committed)
        return false;
    // rename() replaces the target in one step, so readers see the old or the new content, never a
    // mix.
    committed = std::rename(QFile::encodeName(staging).constData(),
                            QFile::encodeName(target).constData()) == 0;
    return committed;
}
