#include "DesktopBridge.h"

#include "JSInterface.h"
#include "bridge/content/ArchiveAccessManager.h"
#include "bridge/content/ContentArchive.h"
#include "bridge/content/ForwardRequestInterceptor.h"
#include "bridge/content/KelPakArchiveManager.h"
#include "bridge/content/RequestInterceptor.h"
#include "bridge/content/ZipHandler.h"
#include "bridge/protocol/Constants.h"
#include "core/ArchiveException.h"
#include "core/PathsManager.h"
#include "core/SettingsManager.h"
#include "core/Singleton.h"
#include "core/StartupFailure.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QMetaMethod>
#include <QMetaObject>
#include <QTimer>
#include <QUrl>
#include <QtWebEngine/QQuickWebEngineProfile>

#include <exception>

using Constants::JSInvoke;
using Constants::ServiceInvoke;

namespace {

// Exit code of a program whose content archive cannot be opened.
const int archiveErrorExitCode = 1;

void quitForArchiveError(int code, const QString& message)
{
    // The bridge is built while the front end loads: the start-up function
    // ends the program before the event loop runs (a bridge built later ends
    // it through the event loop).
    StartupFailure::report(archiveErrorExitCode,
                           QStringLiteral("Archive error, code: %1, message: %2.").arg(code).arg(message));
}

// True when the package is served as plain files from the folder beside the
// archive ([wrapper] interceptor = "ForwardRequestInterceptor").
bool forwardMode()
{
    return Singleton<SettingsManager>::instance()
               ->get(QStringLiteral("wrapper"), QStringLiteral("interceptor"),
                     QStringLiteral("RequestInterceptor"))
               .toString()
           == QLatin1String("ForwardRequestInterceptor");
}

// The folder the forward mode serves the package from: the archive's.
QString forwardBasePath()
{
    const QString archivePath =
        Singleton<PathsManager>::instance()->get(QStringLiteral("wrapperArchivePath"), QString());
    return QFileInfo(archivePath).absolutePath();
}

// Runs a forwarded page call. Services report failures as answers; should
// one throw all the same, the exception ends here, logged, instead of in the
// web channel that made the call.
template <typename Call>
void guarded(const char* method, Call&& call)
{
    try {
        call();
    } catch (const ArchiveException& e) {
        qCritical("Page call %s failed, code: %i, message: %s.", method, e.code,
                  qUtf8Printable(e.message));
    } catch (const std::exception& e) {
        qCritical("Page call %s failed: %s.", method, e.what());
    }
}

} // namespace

DesktopBridge::DesktopBridge(QObject* parent)
    : QObject(parent)
{
    const bool servable = createArchiveManager();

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

    if (servable)
        addRequestInterceptor();

    // The page's first load does not need the menu, and the first widget
    // sets up the widget style and its image plugins: the menu is built once
    // the event loop runs.
    QTimer::singleShot(0, this, [this] {
        menuBar.reset(new QMenuBar());
        QMenu* menu = menuBar->addMenu(QStringLiteral("Parloria"));
        QAction* exitAction = menu->addAction(tr("Exit"));
        exitAction->setMenuRole(QAction::QuitRole);
        connect(exitAction, &QAction::triggered, this, [this] {
            if (pageConnected()) {
                onWindowClose();
                return;
            }
            qWarning("Exit requested while no page is connected to shellInterface: the program ends");
            QCoreApplication::quit();
        });
    });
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
    int code = 0;
    QString message;
    if (forwardMode()) {
        // The page comes from the folder: without its start page the window
        // would stay blank.
        try {
            checkForwardStartPage(forwardBasePath());
        } catch (const ArchiveException& e) {
            quitForArchiveError(e.code, e.message);
            archiveManager = nullptr;
            return false;
        }
    }
    try {
        // In forward mode the page comes from the folder: the archive is kept
        // whenever it opens, for the page's copies of its members.
        archiveManager =
            openContentArchive(archivePath, kind, forwardMode() ? ArchiveUse::HoldsMembers : ArchiveUse::ServesPage);
        return true;
    } catch (const ArchiveException& e) {
        code = e.code;
        message = e.message;
    } catch (const std::exception& e) {
        code = -1;
        message = QString::fromUtf8(e.what());
    }
    if (forwardMode()) {
        // The page comes from the folder, not from the archive: the program
        // runs on with a manager that holds none, and the archive-backed
        // page methods answer as for a member that is not there.
        qWarning("Content archive not opened, code: %i, message: %s. The package is served from %s "
                 "without it.",
                 code, qUtf8Printable(message), qUtf8Printable(QDir::toNativeSeparators(forwardBasePath())));
        archiveManager = KelPakArchiveManager::holdingNone();
        return true;
    }
    quitForArchiveError(code, message);
    archiveManager = nullptr;
    return false;
}

void DesktopBridge::addRequestInterceptor()
{
    if (forwardMode()) {
        // The package lies as plain files in the folder beside the bundle's
        // archive; no kelzip scheme in this mode.
        interceptor.reset(new ForwardRequestInterceptor(forwardBasePath(), nullptr));
        profile->setUrlRequestInterceptor(interceptor.get());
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
    emit invokeJSCall(Constants::name(ServiceInvoke::openUrlPlatformDefFinish),
                      QVariantMap{{QStringLiteral("uuid"), uuid}, {QStringLiteral("result"), opened}});
}

void DesktopBridge::exitApplication(QString, int exitCode)
{
    QCoreApplication::exit(exitCode);
}

void DesktopBridge::setApplicationState(QString uuid, QString)
{
    emit invokeJSCall(Constants::name(JSInvoke::setApplicationStateFinish),
                      QVariantMap{{QStringLiteral("uuid"), uuid}, {QStringLiteral("result"), false}});
}

void DesktopBridge::onWindowClose()
{
    emit invokeJSCall(Constants::name(ServiceInvoke::onApplicationClose), QVariantMap());
}

bool DesktopBridge::pageConnected() const
{
    // The web channel connects to a signal while a page subscribes to it;
    // nothing of the program's own listens to this one.
    return isSignalConnected(QMetaMethod::fromSignal(&DesktopBridge::invokeJSCall));
}

// ---------------------------------------------------------------- forwarded

void DesktopBridge::initialize(QString uuid)
{
    guarded("initialize", [&] { jsInterface->initialize(uuid); });
}

void DesktopBridge::finalize(QString uuid)
{
    guarded("finalize", [&] { jsInterface->finalize(uuid); });
}

void DesktopBridge::downloadFile(QString uuid, QString url, QString relFilePath, QString fileName)
{
    guarded("downloadFile", [&] { jsInterface->downloadFile(uuid, url, relFilePath, fileName); });
}

void DesktopBridge::archiveUnzip(QString uuid, QString relFilePath, QString targetPath)
{
    guarded("archiveUnzip", [&] { jsInterface->archiveUnzip(uuid, relFilePath, targetPath); });
}

// The host is not used: the check reports the computer's online state.
void DesktopBridge::checkNetworkStatus(QString uuid, QString)
{
    guarded("checkNetworkStatus", [&] { jsInterface->checkNetworkStatus(uuid); });
}

void DesktopBridge::fsItemsInfo(QString uuid, QVariantMap paths)
{
    guarded("fsItemsInfo", [&] { jsInterface->fsItemsInfo(uuid, paths); });
}

void DesktopBridge::fsItemsDelete(QString uuid, QVariantMap paths)
{
    guarded("fsItemsDelete", [&] { jsInterface->fsItemsDelete(uuid, paths); });
}

void DesktopBridge::fsItemsCopy(QString uuid, QVariantMap paths)
{
    guarded("fsItemsCopy", [&] { jsInterface->fsItemsCopy(uuid, paths); });
}

void DesktopBridge::fsItemsList(QString uuid, QVariantMap paths)
{
    guarded("fsItemsList", [&] { jsInterface->fsItemsList(uuid, paths); });
}

void DesktopBridge::fsContentsRootPath(QString uuid)
{
    guarded("fsContentsRootPath", [&] { jsInterface->fsContentsRootPath(uuid); });
}

void DesktopBridge::abortDownloadFile(QString uuid)
{
    guarded("abortDownloadFile", [&] { jsInterface->abortDownloadFile(uuid); });
}

void DesktopBridge::abortArchiveUnzip(QString uuid)
{
    guarded("abortArchiveUnzip", [&] { jsInterface->abortArchiveUnzip(uuid); });
}

void DesktopBridge::getApplicationState(QString uuid)
{
    guarded("getApplicationState", [&] { jsInterface->getApplicationState(uuid); });
}

void DesktopBridge::stateChanged(Qt::ApplicationState state)
{
    guarded("applicationStateChanged", [&] { jsInterface->applicationStateChanged(static_cast<int>(state)); });
}

void DesktopBridge::dbSql(QString uuid, QString query, QVariantList data)
{
    guarded("dbSql", [&] { jsInterface->dbSql(uuid, query, data); });
}

void DesktopBridge::dbSqlBatch(QString uuid, QString query, QVariantList data)
{
    guarded("dbSqlBatch", [&] { jsInterface->dbSqlBatch(uuid, query, data); });
}

void DesktopBridge::dbTransaction(QString uuid)
{
    guarded("dbTransaction", [&] { jsInterface->dbTransaction(uuid); });
}

void DesktopBridge::dbCommit(QString uuid)
{
    guarded("dbCommit", [&] { jsInterface->dbCommit(uuid); });
}

void DesktopBridge::dbRollback(QString uuid)
{
    guarded("dbRollback", [&] { jsInterface->dbRollback(uuid); });
}

void DesktopBridge::playMedia(QString uuid, QString url)
{
    guarded("playMedia", [&] { jsInterface->playMedia(uuid, url); });
}

void DesktopBridge::setMediaStatus(QString uuid, QVariantMap status)
{
    guarded("setMediaStatus", [&] { jsInterface->setMediaStatus(uuid, status); });
}

void DesktopBridge::mediaStatus(QString uuid)
{
    guarded("mediaStatus", [&] { jsInterface->mediaStatus(uuid); });
}

void DesktopBridge::recordAudio(QString uuid, QString url)
{
    guarded("recordAudio", [&] { jsInterface->recordAudio(uuid, url); });
}

void DesktopBridge::audioRecordSettings(QString uuid)
{
    guarded("audioRecordSettings", [&] { jsInterface->audioRecordSettings(uuid); });
}

void DesktopBridge::setAudioRecordSettings(QString uuid, QVariantMap settings)
{
    guarded("setAudioRecordSettings", [&] { jsInterface->setAudioRecordSettings(uuid, settings); });
}

void DesktopBridge::audioRecordStatus(QString uuid)
{
    guarded("audioRecordStatus", [&] { jsInterface->audioRecordStatus(uuid); });
}

void DesktopBridge::setAudioRecordStatus(QString uuid, QVariantMap status)
{
    guarded("setAudioRecordStatus", [&] { jsInterface->setAudioRecordStatus(uuid, status); });
}

void DesktopBridge::getOpenFileName(QString uuid, QString title, QString dir, QString filter)
{
    guarded("getOpenFileName", [&] { jsInterface->getOpenFileName(uuid, title, dir, filter); });
}

void DesktopBridge::getSaveFileName(QString uuid, QString title, QString dir, QString filter)
{
    guarded("getSaveFileName", [&] { jsInterface->getSaveFileName(uuid, title, dir, filter); });
}

void DesktopBridge::zipAddFiles(QString uuid, QString archivePath, QString mode, QVariantMap files)
{
    guarded("zipAddFiles", [&] { jsInterface->zipAddFiles(uuid, archivePath, mode, files); });
}

void DesktopBridge::zipReadFiles(QString uuid, QString archivePath, QVariantMap filesPaths)
{
    guarded("zipReadFiles", [&] { jsInterface->zipReadFiles(uuid, archivePath, filesPaths); });
}

void DesktopBridge::zipCompressDirectory(QString uuid, QString archivePath, QString dirPath)
{
    guarded("zipCompressDirectory", [&] { jsInterface->zipCompressDirectory(uuid, archivePath, dirPath); });
}

void DesktopBridge::zipListContents(QString uuid, QString archivePath)
{
    guarded("zipListContents", [&] { jsInterface->zipListContents(uuid, archivePath); });
}

void DesktopBridge::zipExtractFiles(QString uuid, QString archivePath, QVariantMap paths)
{
    guarded("zipExtractFiles", [&] { jsInterface->zipExtractFiles(uuid, archivePath, paths); });
}

void DesktopBridge::startCamera(QString uuid)
{
    guarded("startCamera", [&] { jsInterface->startCamera(uuid); });
}

void DesktopBridge::stopCamera(QString uuid)
{
    guarded("stopCamera", [&] { jsInterface->stopCamera(uuid); });
}

void DesktopBridge::setCameraText(QString uuid, QString text)
{
    guarded("setCameraText", [&] { jsInterface->setCameraText(uuid, text); });
}

void DesktopBridge::getUSBDevices(QString uuid)
{
    guarded("getUSBDevices", [&] { jsInterface->getUSBDevices(uuid); });
}

void DesktopBridge::getMountedDevices(QString uuid)
{
    guarded("getMountedDevices", [&] { jsInterface->getMountedDevices(uuid); });
}

void DesktopBridge::applicationInfo(QString uuid)
{
    guarded("applicationInfo", [&] { jsInterface->applicationInfo(uuid); });
}

void DesktopBridge::initializePlugin(QString uuid, QString pluginName, QVariantMap params)
{
    guarded("initializePlugin", [&] { jsInterface->initializePlugin(uuid, pluginName, params); });
}

void DesktopBridge::saveDBItem(QString uuid, QString key, QString value)
{
    guarded("saveDBItem", [&] { jsInterface->saveDBItem(uuid, key, value); });
}

void DesktopBridge::saveDBItems(QString uuid, QVariantMap items)
{
    guarded("saveDBItems", [&] { jsInterface->saveDBItems(uuid, items); });
}

void DesktopBridge::loadDBItem(QString uuid, QString key)
{
    guarded("loadDBItem", [&] { jsInterface->loadDBItem(uuid, key); });
}

void DesktopBridge::loadDBItems(QString uuid, QStringList keys)
{
    guarded("loadDBItems", [&] { jsInterface->loadDBItems(uuid, keys); });
}

void DesktopBridge::removeDBItems(QString uuid, QStringList keys)
{
    guarded("removeDBItems", [&] { jsInterface->removeDBItems(uuid, keys); });
}

void DesktopBridge::getDBKeys(QString uuid, QString pattern)
{
    guarded("getDBKeys", [&] { jsInterface->getDBKeys(uuid, pattern); });
}
