#include "Packer.h"

#include "PackerSupport.h"

#include <QFile>

#include <memory>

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

int runPacker(const QString& tool, Packer& packer, const QString& folder, const QString& output,
              const std::function<void()>& whenPacked)
{
    std::unique_ptr<Progress> progress;
    packer.setProgressHandler([&](qint64 filesDone, qint64 filesTotal, qint64 bytesDone, qint64 bytesTotal) {
        if (!progress)
            progress.reset(new Progress(tool, filesTotal, bytesTotal));
        progress->update(filesDone, bytesDone);
    });
    const bool packed = packer.pack(folder, output);
    packer.setProgressHandler({}); // it refers to this function's progress line
    if (progress)
        progress->finish();
    if (!packed) {
        printError(tool, packer.error());
        return PackingFailed;
    }
    if (whenPacked)
        whenPacked();
    printSummary(tool, packer.filesPacked(), packer.bytesPacked(), output);
    return Packed;
}

} // namespace packer
