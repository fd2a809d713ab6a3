#include "Packer.h"

#include "PackerSupport.h"

#include <QFile>

namespace packer {

void Packer::setProgressHandler(const ProgressHandler& handler)
{
    progress = handler;
}

void Packer::setBeforeReadBack(const std::function<void(const QString&)>& hook)
{
    beforeReadBack = hook;
}

QString Packer::error() const
{
    return message;
}

qint64 Packer::filesPacked() const
{
    return filesDone;
}

qint64 Packer::bytesPacked() const
{
    return bytesDone;
}

void Packer::reportProgress() const
{
    if (progress)
        progress(filesDone, filesTotal, bytesDone, bytesTotal);
}

bool Packer::pack(const QString& folder, const QString& output)
{
    message.clear();
    filesTotal = bytesTotal = filesDone = bytesDone = 0;
    if (!survey(folder))
        return false;
    const QString partial = preparePartial(output, &message);
    if (partial.isEmpty())
        return false;

    // Packing starts: the progress line's clock with it.
    reportProgress();
    const bool written = write(partial);
    if (written && beforeReadBack)
        beforeReadBack(partial);
    if (!written || !readBack(partial)) {
        QFile::remove(partial);
        return false;
    }
    return commitPartial(partial, output, &message);
}

} // namespace packer
