// Downloads of JSInterface: the page methods downloadFile and
// abortDownloadFile and the slots that turn the downloader's signals into the
// page's "fileDownload*" events.

#include "bridge/JSInterface.h"

#include "bridge/protocol/Constants.h"
#include "bridge/services/IFileDownloader.h"
#include "core/ArchiveException.h"
#include "zipio/DeviceCopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>

using Constants::JSInvoke;

namespace {

// Progress is reported at most once per this many bytes (and at the end).
const qint64 progressStep = 512000;

const char* const uuidKey = "uuid";
const char* const fileNameKey = "file_name";
const char* const filePathKey = "file_path";
const char* const lastProgressKey = "last_progress_bytes";
const char* const abortUuidKey = "abort_uuid";

// Copies `source` to `target` through a staging file beside the target, so
// that `target` is replaced only once the copy is complete.
bool copyInPlace(const QString& source, const QString& target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    try {
        DeviceCopy::copy(in, out, DeviceCopy::defaultChunkSize);
    } catch (const ArchiveException&) {
        return false;
    }
    return out.commit();
}

// Moves the finished download `source` to `target`, replacing a file of that
// name only when the new one is completely there; a file of that name stays as
// it was when the move fails.
bool moveInPlace(const QString& source, const QString& target)
{
    const QFileInfo targetInfo(target);
    if (targetInfo.isDir() && !targetInfo.isSymLink())
        return false;
    // Within one file system a rename replaces the target in one step.
    if (std::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0)
        return true;
    if (!copyInPlace(source, target))
        return false;
    QFile::remove(source);
    return true;
}

bool writeInPlace(const QByteArray& data, const QString& target)
{
    const QFileInfo targetInfo(target);
    if (targetInfo.isDir() && !targetInfo.isSymLink())
        return false;
    QSaveFile out(target);
    return out.open(QIODevice::WriteOnly) && out.write(data) == data.size() && out.commit();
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
    QDir(folder).mkpath(QStringLiteral("."));
    params = QVariantMap{{QStringLiteral("file_name"), name},
                         {QStringLiteral("file_path"), folder},
                         {QStringLiteral("uuid"), downloader->property(uuidKey)}};
    // Without a name the target would be the folder itself.
    return name.isEmpty() ? QString() : QDir(folder).absoluteFilePath(name);
}

void JSInterface::_fileDownloadFinish(QString filePath)
{
    QVariantMap params;
    const QString target = prepareDownloadTarget(params);
    if (target.isEmpty() || !moveInPlace(filePath, target)) {
        // Nobody else knows the temporary file: it goes.
        QFile::remove(filePath);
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
    if (target.isEmpty() || !writeInPlace(data, target)) {
        params.insert(QStringLiteral("code"), Constants::Code::downloadNotStored);
        answer(Constants::name(JSInvoke::fileDownloadError), params);
        return;
    }
    params.insert(QStringLiteral("downloaded_path"), target);
    answer(Constants::name(JSInvoke::fileDownloadFinish), params);
}
