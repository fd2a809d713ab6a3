// Unzipping of JSInterface: the page methods archiveUnzip and
// abortArchiveUnzip and the slots that turn the extraction thread's signals
// into the page's "archiveUnzip*" events. The slots run on the GUI thread.

#include "bridge/JSInterface.h"

#include "bridge/protocol/Constants.h"

using Constants::JSInvoke;

namespace {

const char* const uuidKey = "uuid";
const char* const filePathKey = "file_path";
const char* const targetPathKey = "target_path";
const char* const abortUuidKey = "abort_uuid";

} // namespace

void JSInterface::archiveUnzip(QString uuid, QString relFilePath, QString targetPath)
{
    // Busy until the last event of the running extraction has been sent, so
    // that its late events never carry the next extraction's identifiers.
    if (unzipThread.isBusy()) {
        answer(Constants::name(JSInvoke::archiveUnzipError),
               QVariantMap{{QStringLiteral("file_path"), relFilePath},
                           {QStringLiteral("target_path"), targetPath},
                           {QStringLiteral("uuid"), uuid},
                           {QStringLiteral("code"), Constants::Code::unzipRunning}});
        return;
    }
    unzipThread.setProperty(filePathKey, relFilePath);
    unzipThread.setProperty(targetPathKey, targetPath);
    unzipThread.setProperty(uuidKey, uuid);
    unzipThread.startWithParams(relFilePath, targetPath);
}

void JSInterface::abortArchiveUnzip(QString uuid)
{
    unzipThread.setProperty(abortUuidKey, uuid);
    unzipThread.abort();
}

QVariantMap JSInterface::unzipParams() const
{
    return QVariantMap{{QStringLiteral("uuid"), unzipThread.property(uuidKey)},
                       {QStringLiteral("file_path"), unzipThread.property(filePathKey)},
                       {QStringLiteral("target_path"), unzipThread.property(targetPathKey)}};
}

void JSInterface::_zipProgress(int total, int progress)
{
    QVariantMap params = unzipParams();
    params.insert(QStringLiteral("total"), total);
    params.insert(QStringLiteral("progress"), progress);
    answer(Constants::name(JSInvoke::archiveUnzipProgress), params);
}

void JSInterface::_zipError(ZipExtractionThread::ExtractionError code)
{
    QVariantMap params = unzipParams();
    params.insert(QStringLiteral("code"), static_cast<int>(code));
    answer(Constants::name(JSInvoke::archiveUnzipError), params);
}

void JSInterface::_zipAbort()
{
    QVariantMap params = unzipParams();
    params.insert(QStringLiteral("uuid"), unzipThread.property(abortUuidKey));
    answer(Constants::name(JSInvoke::archiveUnzipAbort), params);
}

void JSInterface::_zipFinish(QString path)
{
    QVariantMap params = unzipParams();
    params.insert(QStringLiteral("extracted_path"), QStringLiteral("/") + path);
    answer(Constants::name(JSInvoke::archiveUnzipFinish), params);
}
