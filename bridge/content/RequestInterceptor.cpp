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

namespace {

// What one request asks of the archive: its archive path and whether the
// archive holds it. Looked up once per request, for both the redirect and the
// miss log.
struct Lookup
{
    QString path;
    bool held = false;
};

// False for a request that the interceptor leaves alone whatever the archive
// holds.
bool lookUp(const QByteArray& method, const QUrl& url, const ArchiveAccessManager& archive, Lookup* lookup)
{
    if (!interceptedMethods.contains(method) || !interceptedSchemes.contains(url.scheme()))
        return false;
    lookup->path = RequestInterceptor::archivePath(url);
    // The empty path names no member, whatever the archive says of it.
    lookup->held = !lookup->path.isEmpty() && archive.contains(lookup->path);
    return true;
}

QUrl redirectTarget(const QUrl& url, const Lookup& lookup)
{
    const bool isKelzip = url.scheme() == Constants::UrlSchema::kelzip();
    if (lookup.held) {
        if (isKelzip)
            return QUrl();
        // Built part by part, so that "#", "?", "%" and spaces in the name
        // stay part of the path. The query is kept as it was sent (an empty
        // one when there was none); the fragment stays with the page.
        QUrl target;
        target.setScheme(Constants::UrlSchema::kelzip());
        target.setPath(QLatin1Char('/') + lookup.path, QUrl::DecodedMode);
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

QString missed(const QUrl& url, const Lookup& lookup)
{
    if (lookup.held || lookup.path.isEmpty())
        return QString();
    // A "kelzip" URL that the archive lacks goes on as the "file" URL of
    // the same path.
    QUrl local(url);
    local.setScheme(Constants::UrlSchema::file());
    const QString file = local.toLocalFile();
    if (!file.isEmpty() && QFileInfo::exists(file))
        return QString();
    return lookup.path;
}

} // namespace

QUrl RequestInterceptor::redirectFor(const QByteArray& method, const QUrl& url,
                                     const ArchiveAccessManager& archive)
{
    Lookup lookup;
    return lookUp(method, url, archive, &lookup) ? redirectTarget(url, lookup) : QUrl();
}

QString RequestInterceptor::missedPath(const QByteArray& method, const QUrl& url,
                                       const ArchiveAccessManager& archive)
{
    Lookup lookup;
    return lookUp(method, url, archive, &lookup) ? missed(url, lookup) : QString();
}

void RequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    // Nothing may leave the engine's I/O thread as an exception: a request
    // whose decision fails goes on unchanged.
    try {
        const QUrl url = info.requestUrl();
        Lookup lookup;
        if (!lookUp(info.requestMethod(), url, archive, &lookup))
            return;
        const QUrl target = redirectTarget(url, lookup);
        if (!target.isEmpty())
            info.redirect(target);
        // What the page gets does not change; the author learns of the miss.
        const QString path = missed(url, lookup);
        if (!path.isEmpty())
            archive.noteMiss(path);
    } catch (...) {
    }
}
