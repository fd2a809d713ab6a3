#include "FileDownloader.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUuid>

FileDownloader::FileDownloader(QObject* parent)
    : IFileDownloader(parent)
    , manager(new QNetworkAccessManager(this))
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &FileDownloader::onTimeout);
}

FileDownloader::~FileDownloader()
{
    cancel();
}

void FileDownloader::downloadFile(const QUrl& url)
{
    downloadFile(url, QUuid::createUuid().toString());
}

void FileDownloader::downloadFile(const QUrl& url, const QString& fileName)
{
    // A request still under way is replaced silently: it must not write into
    // the new download's file.
    cancel();

    tempPath = QDir(QDir::tempPath()).absoluteFilePath(fileName);
    file = new QFile(tempPath);
    if (!file->open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        delete file;
        file = nullptr;
        emit onError(QNetworkReply::UnknownContentError);
        return;
    }

    reply = manager->get(QNetworkRequest(url));
    connect(reply, &QNetworkReply::errorOccurred, this, &FileDownloader::onNetworkError);
    connect(reply, &QNetworkReply::readyRead, this, &FileDownloader::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &FileDownloader::onFinished);
    connect(reply, &QNetworkReply::sslErrors, this, &FileDownloader::sslErrors);
    timer.start(timeoutMs);
}

bool FileDownloader::isDownloading() const
{
    return reply != nullptr;
}

void FileDownloader::abort()
{
    if (reply) {
        cancel();
        emit onAbort();
        emit onError(QNetworkReply::OperationCanceledError);
        return;
    }
    cancel();
    emit onAbort();
}

int FileDownloader::inactivityTimeout() const
{
    return timeoutMs;
}

void FileDownloader::setInactivityTimeout(int milliseconds)
{
    timeoutMs = milliseconds;
}

void FileDownloader::onNetworkError(QNetworkReply::NetworkError code)
{
    if (sender() != reply)
        return;
    cancel(false);
    if (code == QNetworkReply::OperationCanceledError)
        emit onAbort();
    emit onError(code);
}

void FileDownloader::onReadyRead()
{
    QNetworkReply* current = reply;
    if (sender() != current || !file)
        return;
    timer.start(timeoutMs);

    const qlonglong total = current->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (!downloading) {
        downloading = true;
        emit onStart(total);
        if (reply != current) // the receiver ended the download
            return;
    }

    const QByteArray data = current->readAll();
    if (file->write(data) != data.size()) {
        fail(QNetworkReply::UnknownContentError);
        return;
    }
    emit onProgress(total, file->size());
}

void FileDownloader::onFinished()
{
    QNetworkReply* current = reply;
    if (sender() != current || !file)
        return;

    // Whatever the network layer still holds belongs to the file.
    const QByteArray rest = current->readAll();
    if (file->write(rest) != rest.size()) {
        fail(QNetworkReply::UnknownContentError);
        return;
    }
    if (current->error() != QNetworkReply::NoError) {
        fail(current->error());
        return;
    }
    // Redirects are not followed: a redirect's or any other non-success
    // status's body is not the document asked for.
    const QVariant status = current->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
        fail(QNetworkReply::ProtocolFailure);
        return;
    }
    if (!file->flush()) {
        fail(QNetworkReply::UnknownContentError);
        return;
    }

    timer.stop();
    downloading = false;
    reply = nullptr;
    current->disconnect(this);
    current->deleteLater();
    delete file;
    file = nullptr;
    emit onFinish(tempPath);
}

void FileDownloader::onTimeout()
{
    const bool wasRunning = reply != nullptr;
    cancel();
    if (wasRunning)
        emit onAbort();
    emit onError(QNetworkReply::TimeoutError);
}

void FileDownloader::sslErrors(QList<QSslError> sslErrors)
{
    for (const QSslError& error : sslErrors)
        qDebug() << error.errorString();
}

void FileDownloader::cancel(bool cancelReply)
{
    timer.stop();
    downloading = false;
    if (reply) {
        QNetworkReply* current = reply;
        reply = nullptr;
        current->disconnect(this);
        if (cancelReply)
            current->abort();
        current->deleteLater();
    }
    discardFile();
}

void FileDownloader::fail(QNetworkReply::NetworkError code)
{
    cancel();
    emit onError(code);
}

void FileDownloader::discardFile()
{
    if (!file)
        return;
    delete file;
    file = nullptr;
    QFile::remove(tempPath);
}
