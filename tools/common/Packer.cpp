#include "Packer.h"

#include "PackerSupport.h"
#include "SignalCleanup.h"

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

bool Packer::refusedInput() const
{
    return inputRefused;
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
    inputRefused = false;
    filesTotal = bytesTotal = filesDone = bytesDone = 0;
    if (!survey(folder)) {
        inputRefused = true;
        return false;
    }
    const QString partial = preparePartial(output, &message);
    if (partial.isEmpty())
        return false;

    SignalCleanup::setPartialFile(partial);
    // Packing starts: the progress line's clock with it.
    reportProgress();
    const bool written = write(partial);
    if (written && beforeReadBack)
        beforeReadBack(partial);
    bool packed = written && readBack(partial);
    if (packed)
        packed = commitPartial(partial, output, &message);
    else
        QFile::remove(partial);
    SignalCleanup::setPartialFile(QString());
    return packed;
}

int runPacker(const QString& tool, Packer& packer, const QString& folder, const QString& output,
              const std::function<void()>& whenPacked)
{
    SignalCleanup::install();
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
        return packer.refusedInput() ? BadInput : PackingFailed;
    }
    if (whenPacked)
        whenPacked();
    printSummary(tool, packer.filesPacked(), packer.bytesPacked(), output);
    return Packed;
}

} // namespace packer
