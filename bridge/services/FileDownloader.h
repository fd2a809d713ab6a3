#pragma once

#include "IFileDownloader.h"

#include <QList>
#include <QSslError>
#include <QTimer>

class QFile;
class QNetworkAccessManager;

// Downloads with an HTTP GET into a temporary file in the system's temporary
// folder, named by a new UUID in braces, and reports the finished download by
// that file's path; the receiver moves the file where it belongs.
//
// The data goes to the file as it arrives. A download that receives nothing
// for inactivityTimeout() milliseconds (12000 by default) is aborted and
// reported as onAbort() followed by onError(TimeoutError); a user's abort()
// as onAbort() followed by onError(OperationCanceledError). Every download
// ends in exactly one of onFinish or onError; the temporary file of a
// download that did not finish is removed.
class FileDownloader : public IFileDownloader
{
    Q_OBJECT
public:
    explicit FileDownloader(QObject* parent = nullptr);
    ~FileDownloader() override;

    void downloadFile(const QUrl& url) override;
    // Downloads into the temporary folder's file `fileName`.
    void downloadFile(const QUrl& url, const QString& fileName);
    // True from the request until the download has ended in any way; a
    // download that is still connecting counts as running.
    bool isDownloading() const override;
    void abort() override;

    int inactivityTimeout() const;
    void setInactivityTimeout(int milliseconds);

private slots:
    void onNetworkError(QNetworkReply::NetworkError code);
    void onReadyRead();
    void onFinished();
    void onTimeout();
    void sslErrors(QList<QSslError> sslErrors);

private:
    // Ends the current download without a report of its own: the reply is
    // disconnected, cancelled when `cancelReply` is set, and released; the
    // partial file is removed.
    void cancel(bool cancelReply = true);
    // Ends the current download and reports `code`.
    void fail(QNetworkReply::NetworkError code);
    void discardFile();

    QNetworkAccessManager* manager;
    QNetworkReply* reply = nullptr;
    QFile* file = nullptr;
    QString tempPath;
    QTimer timer;
    // Set by the first data of a download (onStart has been sent).
    bool downloading = false;
    int timeoutMs = 12000;
};
