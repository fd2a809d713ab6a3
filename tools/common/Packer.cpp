#include "Packer.h"

#include "PackerSupport.h"
#include "SignalCleanup.h"

#include "zipio/FileDoor.h"

#include <QDir>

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
    bool packed = false;
    {
        // The staging file is removed when `staged` goes, unless it was
        // moved into place; the signal's cleanup lets go of it only after.
        FileDoor::StagedWrite staged(output);
        bool prepared = false;
        {
            // A signal that comes while the staging file is made removes it
            // once it is known to the cleanup.
            SignalCleanup::Hold hold;
            prepared = staged.prepare();
            if (prepared)
                SignalCleanup::setStagingFile(staged.stagingPath(), staged.descriptor());
        }
        if (!prepared) {
            const FileDoor::Refusal refusal = staged.verdict().refusal;
            inputRefused = refusal == FileDoor::Refusal::NotRegular || refusal == FileDoor::Refusal::Foreign;
            message = inputRefused ? outputRefusal(output, staged.verdict())
                                   : QStringLiteral("cannot write %1: %2")
                                         .arg(QDir::toNativeSeparators(output), staged.verdict().why);
            return false;
        }
        const QString partial = staged.stagingPath();
        // Packing starts: the progress line's clock with it.
        reportProgress();
        const bool written = write(staged.descriptor(), partial);
        if (written && beforeReadBack)
            beforeReadBack(partial);
        packed = written && readBack(staged.descriptor(), partial);
        // The archive's bytes reach the disk before its name does, so that
        // a crash right after the move cannot leave a short file under the
        // name; the move replaces an existing output in one step.
        if (packed && !staged.commit(true)) {
            const FileDoor::Verdict& verdict = staged.verdict();
            message = verdict.refusal == FileDoor::Refusal::Failed
                          ? verdict.why
                          : QStringLiteral("cannot move %1 to %2: %3")
                                .arg(QDir::toNativeSeparators(partial), QDir::toNativeSeparators(output), verdict.why);
            packed = false;
        }
    }
    SignalCleanup::setStagingFile(QString(), -1);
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
