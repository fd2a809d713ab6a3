#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

// Fetches one file at a time from a URL and reports its course through
// signals. A finished download is reported with exactly one of the two
// onFinish signals: the bytes themselves, or the path of a file holding them.
class IFileDownloader : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~IFileDownloader() override = default;

public slots:
    virtual void downloadFile(const QUrl& url) = 0;
    // True while a download is under way.
    virtual bool isDownloading() const = 0;
    // Stops the current download; reports onAbort() in any case.
    virtual void abort() = 0;

signals:
    void onStart(qlonglong total);
    void onProgress(qlonglong total, qlonglong progress);
    void onFinish(QByteArray data);
    void onFinish(QString filePath);
    void onError(QNetworkReply::NetworkError code);
    void onAbort();
};
