#pragma once

#include "BaseHandler.h"
#include "MemberCopier.h"
#include "MissLog.h"
#include "OncePerPath.h"

#include <QString>
#include <QWebEngineUrlRequestJob>

class ArchiveAccessManager;

// Answers "kelzip" requests from the packaged archive: each member with the
// MIME type of its extension, streamed from the archive; audio and video
// under the wrapper root are copied once to a temporary file (through the
// service object's copy cache, reached as a MemberCopier) and the request is
// sent there, so that the player can seek. Every job is answered, redirected
// or failed; a copy that fails is logged once per path.
class ZipHandler : public BaseHandler
{
    Q_OBJECT
public:
    // What to do with one request.
    struct Plan {
        enum Action { Fail, Send, Forward };
        Action action = Fail;
        QWebEngineUrlRequestJob::Error error = QWebEngineUrlRequestJob::RequestFailed;
        QString archivePath; // the member to stream or copy
        QString mimeType;    // its MIME type name
        QString cacheKey;    // Forward: the decoded URL path, leading "/" kept
    };

    // A failed copy is logged once per path, for the first this many paths;
    // then one line says that no further ones are logged.
    static constexpr int maxLoggedCopyFailures = MissLog::maxPaths;

    ZipHandler(const ArchiveAccessManager& archive, MemberCopier& copier, QObject* parent = nullptr);

    void requestStarted(QWebEngineUrlRequestJob* job) override;

    // The plan for a request URL.
    static Plan plan(const QUrl& url, const ArchiveAccessManager& archive,
                     const QMimeDatabase& mimeDatabase);

    // Copies the member at archivePath to a temporary file, kept in the copy
    // cache under path (the decoded URL path), and redirects the job there.
    void forwardToTempFile(QWebEngineUrlRequestJob* job, const QString& path, const QString& archivePath);
    void sendContent(QWebEngineUrlRequestJob* job, const QString& path, const QString& mimeType) const;

    // Logs that the copy of `path` failed with `code`: once per path, for
    // the first maxLoggedCopyFailures paths, then one line saying that no
    // further ones are logged. A long path is shortened as the miss log
    // shortens it.
    void noteCopyFailure(const QString& path, int code);

private:
    const ArchiveAccessManager& archive;
    MemberCopier& copier;
    OncePerPath copyFailures;
};
