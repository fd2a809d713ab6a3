/*
 * Serves each kelzip request in two steps: plan() decides from the URL alone whether to fail,
 * stream the member or forward it, and requestStarted() carries that out. Streaming hands the job
 * a device from the archive manager; forwarding asks the MemberCopier for a local copy and
 * redirects the job to it. Copy failures go through copyFailures, which bounds how many paths are
 * logged.
 */
#include "ZipHandler.h"

#include "ArchiveAccessManager.h"
#include "core/ArchiveException.h"
#include "core/UrlSchema.h"

#include <QBuffer>
#include <QDataStream>
#include <QUuid>
#include <QVariant>
#include <QVariantMap>

#include <exception>

ZipHandler::ZipHandler(const ArchiveAccessManager& archive, MemberCopier& copier, QObject* parent)
    : BaseHandler(parent)
    , archive(archive)
    , copier(copier)
    , copyFailures(maxLoggedCopyFailures)
{
}

ZipHandler::Plan ZipHandler::plan(const QUrl& url, const ArchiveAccessManager& archive,
                                  const QMimeDatabase& mimeDatabase)
{
    Plan result;
    // Each check answers through the Plan's error, with action left at Fail.
    if (url.scheme() != Constants::UrlSchema::kelzip()) {
        result.error = QWebEngineUrlRequestJob::UrlInvalid;
        return result;
    }
    // The decoded path keeps its leading "/", which mid(1) drops: "/img/a%20b.png" decodes to
    // "/img/a b.png", the member "img/a b.png". A path of "/" leaves an empty name, answered as
    // not found.
    const QString decodedPath = url.path(QUrl::FullyDecoded);
    const QString path = decodedPath.mid(1);
    if (path.isEmpty() || !archive.contains(path)) {
        result.error = QWebEngineUrlRequestJob::UrlNotFound;
        return result;
    }
    // The type comes from the extension only; any type starting with "audio" or "video", in any
    // letter case, is forwarded.
    const QString mimeType = mimeDatabase.mimeTypeForFile(path, QMimeDatabase::MatchExtension).name();
    const bool media = mimeType.startsWith(QLatin1String("audio"), Qt::CaseInsensitive)
        || mimeType.startsWith(QLatin1String("video"), Qt::CaseInsensitive);
    result.action = media ? Plan::Forward : Plan::Send;
    result.archivePath = path;
    result.mimeType = mimeType;
    if (media)
        result.cacheKey = decodedPath;
    return result;
}

void ZipHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    // No exception may reach the web engine, and no job may be left
    // unanswered.
    try {
        const Plan next = plan(job->requestUrl(), archive, mimeDatabase);
        switch (next.action) {
        case Plan::Fail:
            job->fail(next.error);
            break;
        case Plan::Forward:
            forwardToTempFile(job, next.cacheKey, next.archivePath);
            break;
        case Plan::Send:
            sendContent(job, next.archivePath, next.mimeType);
            break;
        }
    } catch (const ArchiveException& e) {
        // ArchiveException is caught first so its zip code and message reach the log; each handler
        // fails the job.
        qWarning("kelzip: %s failed: code %d, %s", qUtf8Printable(job->requestUrl().toString()), e.code,
                 qUtf8Printable(e.message));
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
    } catch (const std::exception& e) {
        qWarning("kelzip: %s failed: %s", qUtf8Printable(job->requestUrl().toString()), e.what());
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
    } catch (...) {
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
    }
}

void ZipHandler::forwardToTempFile(QWebEngineUrlRequestJob* job, const QString& path,
                                   const QString& archivePath)
{
    // A fresh UUID names each copy; a nonzero code from the copier is a failure.
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QVariantMap result;
    const int code = copier.copyArchiveMember(path, archivePath, name, QStringLiteral("temporary"),
                                               QStringLiteral("temporary"), result, false);
    if (code != 0) {
        noteCopyFailure(path, code);
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    // The copier's result map gives the copy's local path under "filepath".
    job->redirect(QUrl::fromLocalFile(result.value(QStringLiteral("filepath")).toString()));
}

void ZipHandler::noteCopyFailure(const QString& path, int code)
{
    // A page that asks again and again (a player that retries) gets a
    // failure each time, and the log one line per path.
    switch (copyFailures.note(path)) {
    case OncePerPath::First:
        qWarning("kelzip: cannot copy %s (code %d)", qUtf8Printable(MissLog::shown(path)), code);
        break;
    case OncePerPath::Filled:
        qWarning("kelzip: more than %d media files could not be copied; no further ones are logged",
                 maxLoggedCopyFailures);
        break;
    // Paths seen before, and new ones past the limit, fail silently.
    case OncePerPath::Again:
    case OncePerPath::Dropped:
        break;
    }
}

void ZipHandler::sendContent(QWebEngineUrlRequestJob* job, const QString& path, const QString& mimeType) const
{
    static const QByteArray nothing;
    QIODevice* device = archive.open(path);
    // With no device, an empty read-only buffer answers instead, so the job still gets a reply.
    if (!device) {
        auto* empty = new QBuffer(const_cast<QByteArray*>(&nothing));
        empty->open(QIODevice::ReadOnly);
        device = empty;
    }
    // The engine reads the device on its I/O thread until the job goes; the
    // job owns it.
    device->setParent(job);
    job->setProperty("stream", QVariant::fromValue(static_cast<void*>(new QDataStream(device))));
    connect(job, &QObject::destroyed, this, &BaseHandler::cleanStream);
    job->reply(mimeType.toLocal8Bit(), device);
}
