#include "ForwardRequestInterceptor.h"

#include "core/ArchiveException.h"
#include "core/CopyFolder.h"
#include "core/Singleton.h"
#include "zipio/DeviceCopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QWebEngineUrlRequestInfo>

#include <exception>

namespace {

const char* const signatureHex = "076AFF2845052E3A";

bool isMediaType(const QString& mimeName)
{
    return mimeName.startsWith(QLatin1String("audio"), Qt::CaseInsensitive)
        || mimeName.startsWith(QLatin1String("video"), Qt::CaseInsensitive);
}

} // namespace

ForwardRequestInterceptor::ForwardRequestInterceptor(const QString& basePath, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent)
    , basePath(basePath.isEmpty() ? QString() : QDir::cleanPath(basePath))
{
}

QByteArray ForwardRequestInterceptor::signature()
{
    return QByteArray::fromHex(signatureHex);
}

bool ForwardRequestInterceptor::isUnderBase(const QString& cleanPath) const
{
    if (cleanPath == basePath)
        return true;
    const QString folder = basePath.endsWith(QLatin1Char('/')) ? basePath : basePath + QLatin1Char('/');
    return cleanPath.startsWith(folder);
}

QUrl ForwardRequestInterceptor::localFileUrl(const QString& path, const QUrl& request)
{
    QUrl target = QUrl::fromLocalFile(path);
    target.setQuery(request.query(QUrl::PrettyDecoded), QUrl::TolerantMode);
    target.setFragment(request.fragment(QUrl::PrettyDecoded), QUrl::TolerantMode);
    return target;
}

void ForwardRequestInterceptor::redirectToLocalFile(QWebEngineUrlRequestInfo& info, const QString& path)
{
    info.redirect(localFileUrl(path, info.requestUrl()));
}

ForwardRequestInterceptor::Decision ForwardRequestInterceptor::decide(const QUrl& url)
{
    Decision decision;
    // Only local files are served from the base folder; a web address or any
    // other scheme is none of this interceptor's business.
    if (basePath.isEmpty() || !url.isLocalFile())
        return decision;
    QString local = url.toLocalFile();
    if (local.isEmpty())
        return decision;

    const QString clean = QDir::cleanPath(local);
    if (isUnderBase(clean)) {
        const QString mimeName = mimeDatabase.mimeTypeForFile(clean, QMimeDatabase::MatchExtension).name();
        if (!isMediaType(mimeName))
            return decision;
        try {
            const QSharedPointer<QTemporaryFile> copy = deobfuscateFile(clean);
            if (copy) {
                decision.action = Decision::Redirect;
                decision.target = localFileUrl(copy->fileName(), url);
            }
        } catch (const ArchiveException& e) {
            qWarning("Media file %s not served, code: %i, message: %s.", qUtf8Printable(clean), e.code,
                     qUtf8Printable(e.message));
            decision.action = Decision::Block;
        } catch (const std::exception& e) {
            qWarning("Media file %s not served: %s.", qUtf8Printable(clean), e.what());
            decision.action = Decision::Block;
        }
        return decision;
    }

    if (QFileInfo::exists(local))
        return decision;
    // A drive or scheme part ("X:") goes; the rest is looked for under the
    // base folder.
    const int drive = local.indexOf(QLatin1String(":/"));
    if (drive > 0)
        local = local.mid(drive + 1);
    const QString target = QDir::cleanPath(basePath + local);
    if (!isUnderBase(target)) {
        // "../" would lead out of the base folder: nothing there is served.
        decision.action = Decision::Block;
        return decision;
    }
    decision.action = Decision::Redirect;
    decision.target = localFileUrl(target, url);
    return decision;
}

void ForwardRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    try {
        const Decision decision = decide(info.requestUrl());
        if (decision.action == Decision::Redirect)
            info.redirect(decision.target);
        else if (decision.action == Decision::Block)
            info.block(true);
    } catch (...) {
        // Nothing may leave the engine's thread: the request fails instead.
        info.block(true);
    }
}

QSharedPointer<QTemporaryFile> ForwardRequestInterceptor::deobfuscateFile(const QString& path)
{
    QMutexLocker lock(&copiesMutex);
    const auto known = copies.constFind(path);
    if (known != copies.constEnd())
        return known.value();

    QFile source(path);
    if (!source.open(QIODevice::ReadOnly))
        throw ArchiveException(-101, QStringLiteral("File '%1' cannot be read").arg(path));

    const QByteArray mark = signature();
    // A file shorter than the mark reads short and so is not marked.
    const QByteArray head = source.read(mark.size());
    QSharedPointer<QTemporaryFile> copy;
    if (head == mark) {
        // In the program's own folder, which no copy outlives.
        const QString folder = Singleton<CopyFolder>::instance()->path();
        if (folder.isEmpty())
            throw ArchiveException(-100, QStringLiteral("QFS cannot write into target device"));
        copy.reset(new QTemporaryFile(
            QStringLiteral("%1/XXXXXX-%2").arg(folder, QFileInfo(path).fileName())));
        copy->setAutoRemove(true);
        if (!copy->open())
            throw ArchiveException(-100, QStringLiteral("QFS cannot write into target device"));
        DeviceCopy::copy(source, *copy, DeviceCopy::defaultChunkSize);
        // The web engine reads the copy by its name: all of it must be on disk.
        if (!copy->flush())
            throw ArchiveException(-100, QStringLiteral("QFS cannot write into target device"));
    }
    source.close();

    // Only finished copies (or files found unmarked) are remembered, so a
    // failed copy is tried again by the next request.
    copies.insert(path, copy);
    if (copy)
        copies.insert(copy->fileName(), QSharedPointer<QTemporaryFile>());
    return copy;
}
