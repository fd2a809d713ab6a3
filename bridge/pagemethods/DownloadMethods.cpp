// Downloads of JSInterface: the page methods downloadFile and
// abortDownloadFile and the slots that turn the downloader's signals into the
// page's "fileDownload*" events.

#include "bridge/JSInterface.h"

#include "bridge/protocol/Constants.h"
#include "bridge/services/IFileDownloader.h"
#include "zipio/FileDoor.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <functional>
#include <memory>

using Constants::JSInvoke;

namespace {

// Progress is reported at most once per this many bytes (and at the end).
const qint64 progressStep = 512000;

const char* const uuidKey = "uuid";
const char* const fileNameKey = "file_name";
const char* const filePathKey = "file_path";
const char* const lastProgressKey = "last_progress_bytes";
const char* const abortUuidKey = "abort_uuid";

// The download's target: the file `name` in the folder `folder` (relative
// to the working folder when it is relative); empty without a name, which
// would make the folder itself the target.
QString downloadTarget(const QString& folder, const QString& name)
{
    return name.isEmpty() ? QString() : QDir(folder).absoluteFilePath(name);
}

// Whether what is at `target` (or on the way to it) can never take the
// download: a device, FIFO, socket or folder, another user's entry in a
// folder others may write in, or a file (or folder) the user may not write.
// A folder that is still missing is no reason: it is made when the download
// is stored. The door logs the refusal.
bool refusesDownload(const QString& target)
{
    const FileDoor::Refusal refusal = FileDoor::check(target).refusal;
    return refusal != FileDoor::Refusal::None && refusal != FileDoor::Refusal::Failed;
}

// Writes the finished download to `target` through a staging file beside it,
// moved over `target` only once it is complete and only while `target` is
// still absent or a regular file; `fill` fills the staging file. The
// missing folders on the way are made.
bool storeDownload(const QString& target, const std::function<bool(FileDoor::StagedWrite&)>& fill)
{
    FileDoor::StagedWrite staged(target);
    if (staged.prepare(false, nullptr, true) && fill(staged) && staged.commit(true))
        return true;
    // What the door refused, it has logged itself.
    if (staged.verdict().refusal == FileDoor::Refusal::Failed)
        qWarning() << "Cannot store the download at" << target << staged.verdict().why;
    return false;
}

// Writes `write`'s bytes into the staging file.
bool writeStaging(FileDoor::StagedWrite& staged, const std::function<bool(QFile&)>& write)
{
    QFile out;
    if (!out.open(staged.descriptor(), QIODevice::WriteOnly, QFileDevice::DontCloseHandle)
        || !write(out) || !out.flush())
        return false;
    out.close();
    return true;
}

} // namespace

void JSInterface::downloadFile(QString uuid, QString url, QString relFilePath, QString fileName)
{
    if (downloader->isDownloading()) {
        answer(Constants::name(JSInvoke::fileDownloadError),
               QVariantMap{{QStringLiteral("uuid"), uuid},
                           {QStringLiteral("file_name"), fileName},
                           {QStringLiteral("file_path"), relFilePath},
                           {QStringLiteral("code"), Constants::Code::downloadRunning}});
        return;
    }
    downloader->setProperty(lastProgressKey, qlonglong(0));
    downloader->setProperty(uuidKey, uuid);
    downloader->setProperty(fileNameKey, fileName);
    downloader->setProperty(filePathKey, relFilePath);
    // A target that can never take the download is refused before anything
    // is fetched; it is checked once more when the download is stored.
    const QString target = downloadTarget(relFilePath, fileName);
    if (!target.isEmpty() && refusesDownload(target)) {
        QVariantMap params = downloadParams();
        params.insert(QStringLiteral("code"), Constants::Code::downloadNotStored);
        answer(Constants::name(JSInvoke::fileDownloadError), params);
        return;
    }
    downloader->downloadFile(QUrl(url));
}

void JSInterface::abortDownloadFile(QString uuid)
{
    downloader->setProperty(abortUuidKey, uuid);
    downloader->abort();
}

QVariantMap JSInterface::downloadParams() const
{
    return QVariantMap{{QStringLiteral("uuid"), downloader->property(uuidKey)},
                       {QStringLiteral("file_name"), downloader->property(fileNameKey)},
                       {QStringLiteral("file_path"), downloader->property(filePathKey)}};
}

void JSInterface::_fileDownloadStart(qlonglong total)
{
    QVariantMap params = downloadParams();
    params.insert(QStringLiteral("total"), total);
    params.insert(QStringLiteral("progress"), 0);
    answer(Constants::name(JSInvoke::fileDownloadStart), params);
}

void JSInterface::_fileDownloadProgress(qlonglong total, qlonglong progress)
{
    const qlonglong last = downloader->property(lastProgressKey).toLongLong();
    if (progress != total && progress - last < progressStep)
        return;
    downloader->setProperty(lastProgressKey, progress);
    QVariantMap params = downloadParams();
    params.insert(QStringLiteral("total"), total);
    params.insert(QStringLiteral("progress"), progress);
    answer(Constants::name(JSInvoke::fileDownloadProgress), params);
}

void JSInterface::_fileDownloadError(QNetworkReply::NetworkError code)
{
    QVariantMap params = downloadParams();
    params.insert(QStringLiteral("code"), static_cast<int>(code));
    answer(Constants::name(JSInvoke::fileDownloadError), params);
}

void JSInterface::_fileDownloadAbort()
{
    QVariantMap params = downloadParams();
    params.insert(QStringLiteral("uuid"), downloader->property(abortUuidKey));
    answer(Constants::name(JSInvoke::fileDownloadAbort), params);
}

QString JSInterface::prepareDownloadTarget(QVariantMap& params) const
{
    const QString name = downloader->property(fileNameKey).toString();
    const QString folder = downloader->property(filePathKey).toString();
    params = QVariantMap{{QStringLiteral("file_name"), name},
                         {QStringLiteral("file_path"), folder},
                         {QStringLiteral("uuid"), downloader->property(uuidKey)}};
    return downloadTarget(folder, name);
}

void JSInterface::_fileDownloadFinish(QString filePath)
{
    QVariantMap params;
    const QString target = prepareDownloadTarget(params);
    // The temporary file is read only while it is a regular file, and
    // removed only while it is the very file that was read.
    std::unique_ptr<QFile> in = FileDoor::openForReading(filePath);
    const FileDoor::MadeFile temporary = in ? FileDoor::MadeFile::of(in->handle(), filePath)
                                            : FileDoor::MadeFile();
    in.reset();
    // Within one file system the finished file itself is moved beside the
    // target; otherwise it is copied there.
    const bool stored = temporary.isValid() && !target.isEmpty()
                        && storeDownload(target, [&](FileDoor::StagedWrite& staged) { return staged.take(temporary); });
    // Nobody else knows the temporary file: it goes in any case.
    temporary.remove();
    if (!stored) {
        params.insert(QStringLiteral("code"), Constants::Code::downloadNotStored);
        answer(Constants::name(JSInvoke::fileDownloadError), params);
        return;
    }
    params.insert(QStringLiteral("downloaded_path"), target);
    answer(Constants::name(JSInvoke::fileDownloadFinish), params);
}

void JSInterface::_fileDownloadFinish(QByteArray data)
{
    QVariantMap params;
    const QString target = prepareDownloadTarget(params);
    const bool stored = !target.isEmpty() && storeDownload(target, [&](FileDoor::StagedWrite& staged) {
        return writeStaging(staged, [&](QFile& out) { return out.write(data) == data.size(); });
    });
    if (!stored) {
        params.insert(QStringLiteral("code"), Constants::Code::downloadNotStored);
        answer(Constants::name(JSInvoke::fileDownloadError), params);
        return;
    }
    params.insert(QStringLiteral("downloaded_path"), target);
    answer(Constants::name(JSInvoke::fileDownloadFinish), params);
}
