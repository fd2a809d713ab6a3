#include "RequestInterceptor.h"

#include "ArchiveAccessManager.h"
#include "core/UrlSchema.h"

#include <QFileInfo>
#include <QMetaEnum>

namespace {
const QStringList interceptedSchemes = {Constants::UrlSchema::kelzip(), Constants::UrlSchema::file()};
const QList<QByteArray> interceptedMethods = {QByteArrayLiteral("HEAD"), QByteArrayLiteral("GET")};
}

RequestInterceptor::RequestInterceptor(const ArchiveAccessManager& archive, const QString& contentsPath,
                                       QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent)
    , archive(archive)
    , contentsPath(contentsPath)
{
}

QByteArray RequestInterceptor::scheme(SchemeTypes type) const
{
    const QMetaObject* meta = metaObject();
    const QMetaEnum schemes = meta->enumerator(meta->indexOfEnumerator("SchemeTypes"));
    return QString::fromLatin1(schemes.valueToKey(type)).toLower().toLocal8Bit();
}

QString RequestInterceptor::archivePath(const QUrl& url)
{
    QString path = url.path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    // A drive letter ("X:") ahead of the path is no part of a member's name;
    // a ":" anywhere else is ("media/12:30.mp3").
    const QChar first = path.isEmpty() ? QChar() : path.at(0).toLower();
    if (path.size() >= 2 && path.at(1) == QLatin1Char(':') && first >= QLatin1Char('a')
        && first <= QLatin1Char('z')) {
        path.remove(0, 2);
        if (path.startsWith(QLatin1Char('/')))
            path.remove(0, 1);
    }
    return path;
}

QUrl RequestInterceptor::redirectFor(const QByteArray& method, const QUrl& url,
                                     const ArchiveAccessManager& archive)
{
    if (!interceptedMethods.contains(method) || !interceptedSchemes.contains(url.scheme()))
        return QUrl();
    const QString path = archivePath(url);
    const bool isKelzip = url.scheme() == Constants::UrlSchema::kelzip();
    // The empty path names no member, whatever the archive says of it.
    if (!path.isEmpty() && archive.contains(path)) {
        if (isKelzip)
            return QUrl();
        // Built part by part, so that "#", "?", "%" and spaces in the name
        // stay part of the path. The query is kept as it was sent (an empty
        // one when there was none); the fragment stays with the page.
        QUrl target;
        target.setScheme(Constants::UrlSchema::kelzip());
        target.setPath(QLatin1Char('/') + path, QUrl::DecodedMode);
        QString query = url.query(QUrl::FullyEncoded);
        if (query.isNull())
            query = QLatin1String("");
        target.setQuery(query, QUrl::StrictMode);
        return target;
    }
    if (!isKelzip)
        return QUrl();
    QUrl target(url);
    target.setScheme(Constants::UrlSchema::file());
    return target;
}

QString RequestInterceptor::missedPath(const QByteArray& method, const QUrl& url,
                                       const ArchiveAccessManager& archive)
{
    if (!interceptedMethods.contains(method) || !interceptedSchemes.contains(url.scheme()))
        return QString();
    const QString path = archivePath(url);
    if (path.isEmpty() || archive.contains(path))
        return QString();
    // A "kelzip" URL that the archive lacks goes on as the "file" URL of
    // the same path.
    QUrl local(url);
    local.setScheme(Constants::UrlSchema::file());
    const QString file = local.toLocalFile();
    if (!file.isEmpty() && QFileInfo::exists(file))
        return QString();
    return path;
}

void RequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    // Nothing may leave the engine's I/O thread as an exception: a request
    // whose decision fails goes on unchanged.
    try {
        const QUrl url = info.requestUrl();
        const QUrl target = redirectFor(info.requestMethod(), url, archive);
        if (!target.isEmpty())
            info.redirect(target);
        // What the page gets does not change; the author learns of the miss.
        const QString missed = missedPath(info.requestMethod(), url, archive);
        if (!missed.isEmpty())
            archive.noteMiss(missed);
    } catch (...) {
    }
}
