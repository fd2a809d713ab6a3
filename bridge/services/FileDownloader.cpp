#include "FileDownloader.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUuid>

namespace {

// True unless the reply carries an HTTP status outside 2xx (other schemes
// have no status).
bool isSuccessStatus(const QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return !status.isValid() || (status.toInt() >= 200 && status.toInt() <= 299);
}

} // namespace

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
    FileDoor::WriteOptions options;
    options.truncate = true;
    FileDoor::Verdict verdict;
    file = FileDoor::openFileForWriting(tempPath, options, &verdict);
    if (!file) {
        qWarning() << "Cannot open the download's temporary file" << tempPath << verdict.why;
        emit onError(QNetworkReply::UnknownContentError);
        return;
    }
    madeFile = FileDoor::MadeFile::of(file->handle(), tempPath);

    reply = manager->get(QNetworkRequest(url));
    // The network layer stops reading from the connection while the reply
    // holds this much; onReadyRead() writes it out and so lets it go on.
    reply->setReadBufferSize(readBufferSize);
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

    // The body of an error or redirect status is not the document: the
    // download ends with an error once the reply is over.
    if (!isSuccessStatus(current)) {
        current->readAll();
        return;
    }

    const qlonglong total = current->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (!downloading) {
        downloading = true;
        emit onStart(total);
        if (reply != current) // the receiver ended the download
            return;
    }

    if (!drain(current)) {
        fail(QNetworkReply::UnknownContentError);
        return;
    }
    emit onProgress(total, file->pos());
}

void FileDownloader::onFinished()
{
    QNetworkReply* current = reply;
    if (sender() != current || !file)
        return;

    // Whatever the network layer still holds belongs to the file.
    if (!drain(current)) {
        fail(QNetworkReply::UnknownContentError);
        return;
    }
    if (current->error() != QNetworkReply::NoError) {
        fail(current->error());
        return;
    }
    // Redirects are not followed: a redirect's or any other non-success
    // status's body is not the document asked for.
    if (!isSuccessStatus(current)) {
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
    file.reset();
    madeFile = FileDoor::MadeFile();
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

bool FileDownloader::drain(QNetworkReply* current)
{
    while (current->bytesAvailable() > 0) {
        const QByteArray data = current->read(readBufferSize);
        if (data.isEmpty())
            break;
        if (file->write(data) != data.size())
            return false;
    }
    return true;
}

void FileDownloader::discardFile()
{
    if (!file)
        return;
    file.reset();
    // Only the file this download made goes, never what is at its name now.
    madeFile.remove();
    madeFile = FileDoor::MadeFile();
}
