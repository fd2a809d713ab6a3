#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

#include "core/QMLEvent.h"

class ArchiveAccessManager;
class JSInterface;
class QMenuBar;
class QQuickWebEngineProfile;
class QWebEngineUrlRequestInterceptor;
class QWebEngineUrlSchemeHandler;

// The page's "shellInterface" on the web channel. Its invokable methods are
// the page's whole command set; every answer and event goes back to the page
// through invokeJSCall(name, data).
//
// Construction sets up content serving: the archive manager on the packaged
// archive, the service object JSInterface, the storage paths of the web
// profile the QML web view uses, the request interceptor with the kelzip
// scheme handler, and the application menu. Almost every page method is
// forwarded unchanged to JSInterface; opening a URL, quitting, the
// application state and the window-close report are answered here.
class DesktopBridge : public QObject
{
    Q_OBJECT
public:
    explicit DesktopBridge(QObject* parent = nullptr);
    ~DesktopBridge() override;

    // The service object, for the front end's wiring and for tests.
    JSInterface* service() const { return jsInterface; }

    Q_INVOKABLE void initialize(QString uuid);
    Q_INVOKABLE void finalize(QString uuid);
    Q_INVOKABLE void downloadFile(QString uuid, QString url, QString relFilePath, QString fileName);
    Q_INVOKABLE void archiveUnzip(QString uuid, QString relFilePath, QString targetPath);
    Q_INVOKABLE void checkNetworkStatus(QString uuid, QString host);
    Q_INVOKABLE void fsItemsInfo(QString uuid, QVariantMap paths);
    Q_INVOKABLE void fsItemsDelete(QString uuid, QVariantMap paths);
    Q_INVOKABLE void fsItemsCopy(QString uuid, QVariantMap paths);
    Q_INVOKABLE void fsItemsList(QString uuid, QVariantMap paths);
    Q_INVOKABLE void fsContentsRootPath(QString uuid);
    Q_INVOKABLE void abortDownloadFile(QString uuid);
    Q_INVOKABLE void abortArchiveUnzip(QString uuid);
    Q_INVOKABLE void openUrlPlatformDef(QString uuid, QString url);
    Q_INVOKABLE void exitApplication(QString uuid, int exitCode);
    Q_INVOKABLE void setApplicationState(QString uuid, QString state);
    Q_INVOKABLE void getApplicationState(QString uuid);
    Q_INVOKABLE void stateChanged(Qt::ApplicationState state);
    Q_INVOKABLE void dbSql(QString uuid, QString query, QVariantList data);
    Q_INVOKABLE void dbSqlBatch(QString uuid, QString query, QVariantList data);
    Q_INVOKABLE void dbTransaction(QString uuid);
    Q_INVOKABLE void dbCommit(QString uuid);
    Q_INVOKABLE void dbRollback(QString uuid);
    Q_INVOKABLE void playMedia(QString uuid, QString url);
    Q_INVOKABLE void setMediaStatus(QString uuid, QVariantMap status);
    Q_INVOKABLE void mediaStatus(QString uuid);
    Q_INVOKABLE void recordAudio(QString uuid, QString url);
    Q_INVOKABLE void audioRecordSettings(QString uuid);
    Q_INVOKABLE void setAudioRecordSettings(QString uuid, QVariantMap settings);
    Q_INVOKABLE void audioRecordStatus(QString uuid);
    Q_INVOKABLE void setAudioRecordStatus(QString uuid, QVariantMap status);
    Q_INVOKABLE void onWindowClose();
    Q_INVOKABLE void getOpenFileName(QString uuid, QString title, QString dir, QString filter);
    Q_INVOKABLE void getSaveFileName(QString uuid, QString title, QString dir, QString filter);
    Q_INVOKABLE void zipAddFiles(QString uuid, QString archivePath, QString mode, QVariantMap files);
    Q_INVOKABLE void zipReadFiles(QString uuid, QString archivePath, QVariantMap filesPaths);
    Q_INVOKABLE void zipCompressDirectory(QString uuid, QString archivePath, QString dirPath);
    Q_INVOKABLE void zipListContents(QString uuid, QString archivePath);
    Q_INVOKABLE void zipExtractFiles(QString uuid, QString archivePath, QVariantMap paths);
    Q_INVOKABLE void startCamera(QString uuid);
    Q_INVOKABLE void stopCamera(QString uuid);
    Q_INVOKABLE void setCameraText(QString uuid, QString text);
    Q_INVOKABLE void getUSBDevices(QString uuid);
    Q_INVOKABLE void getMountedDevices(QString uuid);
    Q_INVOKABLE void applicationInfo(QString uuid);
    Q_INVOKABLE void initializePlugin(QString uuid, QString pluginName, QVariantMap params);
    Q_INVOKABLE void saveDBItem(QString uuid, QString key, QString value);
    Q_INVOKABLE void saveDBItems(QString uuid, QVariantMap items);
    Q_INVOKABLE void loadDBItem(QString uuid, QString key);
    Q_INVOKABLE void loadDBItems(QString uuid, QStringList keys);
    Q_INVOKABLE void removeDBItems(QString uuid, QStringList keys);
    Q_INVOKABLE void getDBKeys(QString uuid, QString pattern);

signals:
    void invokeJSCall(QString name, QVariantMap data);
    void applicationEvent(QMLEvent event);

protected:
    // For the front end only: true while a page listens to invokeJSCall, so
    // that a close request reported as "onApplicationClose" can be answered.
    // Protected on purpose: QML may call it, the web channel publishes only
    // public methods, so the page never sees it.
    Q_INVOKABLE bool pageConnected() const;

private slots:
    void onInvokeJS(QString functionName, QVariantMap& params);

private:
    // Sets archiveManager. False when the package cannot be served (the
    // program is then asked to end); in forward mode a folder without the
    // start page cannot be served either, but an archive that cannot be
    // opened gives a manager that holds none, and true.
    bool createArchiveManager();
    void addRequestInterceptor();
    void removeRequestInterceptor();

    JSInterface* jsInterface = nullptr;
    ArchiveAccessManager* archiveManager = nullptr;

    // Content serving installed on the profile; removed from it before they
    // are freed, so that no request reaches them once the bridge goes.
    QPointer<QQuickWebEngineProfile> profile;
    std::unique_ptr<QWebEngineUrlRequestInterceptor> interceptor;
    std::unique_ptr<QWebEngineUrlSchemeHandler> schemeHandler;
    std::unique_ptr<QMenuBar> menuBar;
};
