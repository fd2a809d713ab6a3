#pragma once

#include <QHash>
#include <QMimeDatabase>
#include <QMutex>
#include <QSharedPointer>
#include <QString>
#include <QTemporaryFile>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>

// Serves the learning package from plain files in a base folder on disk (the
// folder beside the archive), with no kelzip scheme:
// - a local file outside the base folder that does not exist is looked for
//   under the base folder (query and fragment kept);
// - an audio or video file under the base folder that starts with the
//   8-byte media mark is served from a temporary copy without the mark.
// Copies are made in the program's own folder (CopyFolder) and kept, and
// reused, until the interceptor goes; then their files are removed.
//
// Called on the web engine's thread for requests; no exception leaves it: a
// media file that cannot be read or copied ends in a failed request.
class ForwardRequestInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT
public:
    // What becomes of one request.
    struct Decision
    {
        enum Action { Continue, Redirect, Block };
        Action action = Continue;
        QUrl target; // for Redirect
    };

    ForwardRequestInterceptor(const QString& basePath, QObject* parent = nullptr);

    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

    // The decision for a request of `url`. Never throws.
    Decision decide(const QUrl& url);

    // The unmarked copy of the marked media file `path`, or null when the file
    // holds no mark. Answered from the copy cache once a path has been seen.
    // Throws ArchiveException -101 when the file cannot be opened, -100 when
    // the copy cannot be written, -106 when the file cannot be read.
    QSharedPointer<QTemporaryFile> deobfuscateFile(const QString& path);

    // The mark at the start of a marked media file.
    static QByteArray signature();

private:
    bool isUnderBase(const QString& cleanPath) const;
    // `path` as a local-file URL with the query and fragment of `request`.
    static QUrl localFileUrl(const QString& path, const QUrl& request);
    void redirectToLocalFile(QWebEngineUrlRequestInfo& info, const QString& path);

    const QString basePath;
    QMimeDatabase mimeDatabase;
    // Source path -> its copy (null: no mark); a copy's own name -> null.
    QHash<QString, QSharedPointer<QTemporaryFile>> copies;
    QMutex copiesMutex;
};
