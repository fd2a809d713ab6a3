#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>

class ArchiveAccessManager;

// Sends the web view's requests for the packaged content to the "kelzip"
// scheme: a GET or HEAD of a "file" or "kelzip" URL whose path the archive
// holds goes to "kelzip" (path and query kept), one whose path it lacks goes
// back to "file". Everything else passes untouched. A request that neither
// the archive nor a file on disk answers is logged through the manager's
// noteMiss().
//
// Runs on the web engine's I/O thread; it reads constants, asks the archive
// manager's contains() once per request and, for a path the archive lacks,
// looks at the disk and calls noteMiss(): all safe there.
class RequestInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT
public:
    enum SchemeTypes { KelZip = 0 };
    Q_ENUM(SchemeTypes)

    RequestInterceptor(const ArchiveAccessManager& archive, const QString& contentsPath,
                       QObject* parent = nullptr);

    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

    // The scheme name of a type: "kelzip" for KelZip.
    QByteArray scheme(SchemeTypes type) const;

    // The archive path a request URL names: its decoded path without the
    // leading "/" (and without a leading drive letter such as "/X:/").
    static QString archivePath(const QUrl& url);

    // Where a request of this method and URL must go; an empty URL leaves it
    // untouched.
    static QUrl redirectFor(const QByteArray& method, const QUrl& url,
                            const ArchiveAccessManager& archive);

    // The archive path of a request that nothing answers: a GET or HEAD of a
    // "file" or "kelzip" URL whose path the archive lacks and no file on
    // disk stands at. Empty for every other request.
    static QString missedPath(const QByteArray& method, const QUrl& url,
                              const ArchiveAccessManager& archive);

private:
    const ArchiveAccessManager& archive;
    const QString contentsPath;
};
