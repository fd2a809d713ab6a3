#include "DesktopBridge.h"

#include "ArchiveException.h"
#include "JSInterface.h"
#include "PathsManager.h"
#include "SettingsManager.h"
#include "Singleton.h"
#include "content/KelPakArchiveManager.h"
#include "content/RequestInterceptor.h"
#include "content/ZipArchiveAccessManager.h"
#include "content/ZipHandler.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QUrl>
#include <QtWebEngine/QQuickWebEngineProfile>

#include <exception>

namespace {

// Exit code of a program whose content archive cannot be opened.
const int archiveErrorExitCode = 1;

void quitForArchiveError(int code, const QString& message)
{
    qCritical("Archive error, code: %i, message: %s.", code, message.toLocal8Bit().constData());
    // The bridge is built while the front end loads, before the event loop
    // runs: end the program cleanly as soon as it does.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(archiveErrorExitCode); },
        Qt::QueuedConnection);
}

} // namespace

DesktopBridge::DesktopBridge(QObject* parent)
    : QObject(parent)
{
    const bool archiveOpened = createArchiveManager();

    jsInterface = new JSInterface(archiveManager, this);
    connect(jsInterface, SIGNAL(invokeJSCall(QString, QVariantMap&)),
            this, SLOT(onInvokeJS(QString, QVariantMap&)));
    connect(this, SIGNAL(applicationEvent(QMLEvent)), jsInterface, SIGNAL(applicationEvent(QMLEvent)));

    // The profile the QML web view really uses (not the widgets' one).
    profile = QQuickWebEngineProfile::defaultProfile();
    const QString storagePath =
        Singleton<PathsManager>::instance()->get(QStringLiteral("localStoragePath"), QString());
    profile->setCachePath(storagePath);
    profile->setPersistentStoragePath(storagePath);

    if (archiveOpened)
        addRequestInterceptor();

    menuBar.reset(new QMenuBar());
    QMenu* menu = menuBar->addMenu(QStringLiteral("Parloria"));
    QAction* exitAction = menu->addAction(tr("Exit"));
    exitAction->setMenuRole(QAction::QuitRole);
    connect(exitAction, &QAction::triggered, this, &DesktopBridge::onWindowClose);
}

DesktopBridge::~DesktopBridge()
{
    removeRequestInterceptor();
    menuBar.reset();
    delete archiveManager;
    archiveManager = nullptr;
    delete jsInterface;
    jsInterface = nullptr;
}

bool DesktopBridge::createArchiveManager()
{
    SettingsManager* settings = Singleton<SettingsManager>::instance();
    const QString archivePath = settings->wrapperArchivePath();
    const QString kind =
        settings->get(QStringLiteral("wrapper"), QStringLiteral("archiveManager"), QStringLiteral("zip"))
            .toString();
    // A manager that cannot open the archive must not take the front end
    // (and the exception the web engine or QML) down with it.
    try {
        if (kind == QLatin1String("kelpak"))
            archiveManager = new KelPakArchiveManager(archivePath, nullptr);
        else
            archiveManager = new ZipArchiveAccessManager(archivePath, nullptr);
        return true;
    } catch (const ArchiveException& e) {
        quitForArchiveError(e.code, e.message);
    } catch (const std::exception& e) {
        quitForArchiveError(-1, QString::fromUtf8(e.what()));
    }
    archiveManager = nullptr;
    return false;
}

void DesktopBridge::addRequestInterceptor()
{
    const QString mode = Singleton<SettingsManager>::instance()
                             ->get(QStringLiteral("wrapper"), QStringLiteral("interceptor"),
                                   QStringLiteral("RequestInterceptor"))
                             .toString();
    if (mode == QLatin1String("ForwardRequestInterceptor")) {
        // Serving the package from a folder on disk is not part of this
        // program yet; without the folder interceptor nothing is installed.
        qWarning("Interceptor mode ForwardRequestInterceptor is not available.");
        return;
    }
    const QString contentsPath =
        Singleton<PathsManager>::instance()->get(QStringLiteral("contentsPath"), QString());
    auto* requestInterceptor = new RequestInterceptor(*archiveManager, contentsPath, nullptr);
    interceptor.reset(requestInterceptor);
    schemeHandler.reset(new ZipHandler(*archiveManager, *jsInterface, nullptr));
    profile->installUrlSchemeHandler(requestInterceptor->scheme(RequestInterceptor::KelZip),
                                     schemeHandler.get());
    profile->setUrlRequestInterceptor(interceptor.get());
}

void DesktopBridge::removeRequestInterceptor()
{
    if (profile) {
        if (interceptor)
            profile->setUrlRequestInterceptor(nullptr);
        if (schemeHandler)
            profile->removeUrlSchemeHandler(schemeHandler.get());
    }
    schemeHandler.reset();
    interceptor.reset();
}

void DesktopBridge::onInvokeJS(QString functionName, QVariantMap& params)
{
    emit invokeJSCall(functionName, params);
}

// ---------------------------------------------------------------- answered here

void DesktopBridge::openUrlPlatformDef(QString uuid, QString url)
{
    const bool opened = QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
    emit invokeJSCall(QStringLiteral("openUrlPlatformDefFinish"),
                      QVariantMap{{QStringLiteral("uuid"), uuid}, {QStringLiteral("result"), opened}});
}

void DesktopBridge::exitApplication(QString, int exitCode)
{
    QCoreApplication::exit(exitCode);
}

void DesktopBridge::setApplicationState(QString uuid, QString)
{
    emit invokeJSCall(QStringLiteral("setApplicationStateFinish"),
                      QVariantMap{{QStringLiteral("uuid"), uuid}, {QStringLiteral("result"), false}});
}

void DesktopBridge::onWindowClose()
{
    emit invokeJSCall(QStringLiteral("onApplicationClose"), QVariantMap());
}

// ---------------------------------------------------------------- forwarded

void DesktopBridge::initialize(QString uuid) { jsInterface->initialize(uuid); }
void DesktopBridge::finalize(QString uuid) { jsInterface->finalize(uuid); }

void DesktopBridge::downloadFile(QString uuid, QString url, QString relFilePath, QString fileName)
{
    jsInterface->downloadFile(uuid, url, relFilePath, fileName);
}

void DesktopBridge::archiveUnzip(QString uuid, QString relFilePath, QString targetPath)
{
    jsInterface->archiveUnzip(uuid, relFilePath, targetPath);
}

// The host is not used: the check reports the computer's online state.
void DesktopBridge::checkNetworkStatus(QString uuid, QString) { jsInterface->checkNetworkStatus(uuid); }

void DesktopBridge::fsItemsInfo(QString uuid, QVariantMap paths) { jsInterface->fsItemsInfo(uuid, paths); }
void DesktopBridge::fsItemsDelete(QString uuid, QVariantMap paths) { jsInterface->fsItemsDelete(uuid, paths); }
void DesktopBridge::fsItemsCopy(QString uuid, QVariantMap paths) { jsInterface->fsItemsCopy(uuid, paths); }
void DesktopBridge::fsItemsList(QString uuid, QVariantMap paths) { jsInterface->fsItemsList(uuid, paths); }
void DesktopBridge::fsContentsRootPath(QString uuid) { jsInterface->fsContentsRootPath(uuid); }
void DesktopBridge::abortDownloadFile(QString uuid) { jsInterface->abortDownloadFile(uuid); }
void DesktopBridge::abortArchiveUnzip(QString uuid) { jsInterface->abortArchiveUnzip(uuid); }
void DesktopBridge::getApplicationState(QString uuid) { jsInterface->getApplicationState(uuid); }

void DesktopBridge::stateChanged(Qt::ApplicationState state)
{
    jsInterface->applicationStateChanged(static_cast<int>(state));
}

void DesktopBridge::dbSql(QString uuid, QString query, QVariantList data)
{
    jsInterface->dbSql(uuid, query, data);
}

void DesktopBridge::dbSqlBatch(QString uuid, QString query, QVariantList data)
{
    jsInterface->dbSqlBatch(uuid, query, data);
}

void DesktopBridge::dbTransaction(QString uuid) { jsInterface->dbTransaction(uuid); }
void DesktopBridge::dbCommit(QString uuid) { jsInterface->dbCommit(uuid); }
void DesktopBridge::dbRollback(QString uuid) { jsInterface->dbRollback(uuid); }
void DesktopBridge::playMedia(QString uuid, QString url) { jsInterface->playMedia(uuid, url); }
void DesktopBridge::setMediaStatus(QString uuid, QVariantMap status) { jsInterface->setMediaStatus(uuid, status); }
void DesktopBridge::mediaStatus(QString uuid) { jsInterface->mediaStatus(uuid); }
void DesktopBridge::recordAudio(QString uuid, QString url) { jsInterface->recordAudio(uuid, url); }
void DesktopBridge::audioRecordSettings(QString uuid) { jsInterface->audioRecordSettings(uuid); }

void DesktopBridge::setAudioRecordSettings(QString uuid, QVariantMap settings)
{
    jsInterface->setAudioRecordSettings(uuid, settings);
}

void DesktopBridge::audioRecordStatus(QString uuid) { jsInterface->audioRecordStatus(uuid); }

void DesktopBridge::setAudioRecordStatus(QString uuid, QVariantMap status)
{
    jsInterface->setAudioRecordStatus(uuid, status);
}

void DesktopBridge::getOpenFileName(QString uuid, QString title, QString dir, QString filter)
{
    jsInterface->getOpenFileName(uuid, title, dir, filter);
}

void DesktopBridge::getSaveFileName(QString uuid, QString title, QString dir, QString filter)
{
    jsInterface->getSaveFileName(uuid, title, dir, filter);
}

void DesktopBridge::zipAddFiles(QString uuid, QString archivePath, QString mode, QVariantMap files)
{
    jsInterface->zipAddFiles(uuid, archivePath, mode, files);
}

void DesktopBridge::zipReadFiles(QString uuid, QString archivePath, QVariantMap filesPaths)
{
    jsInterface->zipReadFiles(uuid, archivePath, filesPaths);
}

void DesktopBridge::zipCompressDirectory(QString uuid, QString archivePath, QString dirPath)
{
    jsInterface->zipCompressDirectory(uuid, archivePath, dirPath);
}

void DesktopBridge::zipListContents(QString uuid, QString archivePath)
{
    jsInterface->zipListContents(uuid, archivePath);
}

void DesktopBridge::zipExtractFiles(QString uuid, QString archivePath, QVariantMap paths)
{
    jsInterface->zipExtractFiles(uuid, archivePath, paths);
}

void DesktopBridge::startCamera(QString uuid) { jsInterface->startCamera(uuid); }
void DesktopBridge::stopCamera(QString uuid) { jsInterface->stopCamera(uuid); }
void DesktopBridge::setCameraText(QString uuid, QString text) { jsInterface->setCameraText(uuid, text); }
void DesktopBridge::getUSBDevices(QString uuid) { jsInterface->getUSBDevices(uuid); }
void DesktopBridge::getMountedDevices(QString uuid) { jsInterface->getMountedDevices(uuid); }
void DesktopBridge::applicationInfo(QString uuid) { jsInterface->applicationInfo(uuid); }

void DesktopBridge::initializePlugin(QString uuid, QString pluginName, QVariantMap params)
{
    jsInterface->initializePlugin(uuid, pluginName, params);
}

void DesktopBridge::saveDBItem(QString uuid, QString key, QString value)
{
    jsInterface->saveDBItem(uuid, key, value);
}

void DesktopBridge::saveDBItems(QString uuid, QVariantMap items) { jsInterface->saveDBItems(uuid, items); }
void DesktopBridge::loadDBItem(QString uuid, QString key) { jsInterface->loadDBItem(uuid, key); }
void DesktopBridge::loadDBItems(QString uuid, QStringList keys) { jsInterface->loadDBItems(uuid, keys); }
void DesktopBridge::removeDBItems(QString uuid, QStringList keys) { jsInterface->removeDBItems(uuid, keys); }
void DesktopBridge::getDBKeys(QString uuid, QString pattern) { jsInterface->getDBKeys(uuid, pattern); }
