#pragma once

#include "IFileDownloader.h"

#include "zipio/FileDoor.h"

#include <QList>
#include <QSslError>
#include <QTimer>

#include <memory>

class QFile;
class QNetworkAccessManager;

// Downloads with an HTTP GET into a temporary file in the system's temporary
// folder, named by a new UUID in braces, and reports the finished download by
// that file's path; the receiver moves the file where it belongs.
//
// The temporary file is opened through the file door, so a device, a FIFO or
// another user's file planted at its name is never written. The data goes to
// the file as it arrives: the reply holds at most readBufferSize bytes, and
// the network layer waits for them to be written before it reads more, so
// memory does not grow with the file however fast the network is. A download
// that receives nothing for inactivityTimeout() milliseconds (12000 by
// default) is aborted and reported as onAbort() followed by
// onError(TimeoutError); a user's abort() as onAbort() followed by
// onError(OperationCanceledError). Every download ends in exactly one of
// onFinish or onError; the temporary file of a download that did not finish
// is removed.
class FileDownloader : public IFileDownloader
{
    Q_OBJECT
public:
    // The most a reply holds unread, and the most written at once: 1 MiB.
    static constexpr qint64 readBufferSize = 1048576;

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
    // Writes everything the reply holds to the file, a buffer at a time;
    // false when the file does not take it all.
    bool drain(QNetworkReply* reply);
    void discardFile();

    QNetworkAccessManager* manager;
    QNetworkReply* reply = nullptr;
    std::unique_ptr<QFile> file;
    QString tempPath;
    // The temporary file as it was made, removed only while it is still that file.
    FileDoor::MadeFile madeFile;
    QTimer timer;
    // Set by the first data of a download (onStart has been sent).
    bool downloading = false;
    int timeoutMs = 12000;
};
