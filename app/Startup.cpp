#include "Startup.h"

#include "QSingleInstance.h"
#include "QmlTypes.h"
#include "ShellApplication.h"
#include "TerminationSignals.h"
#include "bridge/JSInterface.h"
#include "core/CameraManager.h"
#include "core/CopyFolder.h"
#include "core/PathsManager.h"
#include "core/SettingsManager.h"
#include "core/Singleton.h"
#include "core/StartupFailure.h"
#include "core/StateManager.h"

#include <QDir>
#include <QGuiApplication>
#include <QNetworkProxyFactory>
#include <QQmlApplicationEngine>
#include <QQmlContext>

#include <algorithm>
#include <vector>

const std::list<const char*> extraArguments = { "--disable-web-security" };

// Past the deadline the watchdog ends the program in the middle of the
// finish, and the recording loses its index.
static_assert(recordingFinishMs < TerminationSignals::orderlyEndSeconds * 1000,
              "the recording's finish must end before the watchdog ends the program");

std::pair<int, char**> adjustArguments(int argc, char** argv, const std::list<const char*>& extra)
{
    std::vector<char*> list(argv, argv + argc);
    for (const char* argument : extra) {
        const QString text = QString::fromLocal8Bit(argument);
        const bool present = std::any_of(list.begin(), list.end(), [&text](const char* existing) {
            return QString::compare(QString::fromLocal8Bit(existing), text, Qt::CaseInsensitive) == 0;
        });
        if (!present)
            list.push_back(const_cast<char*>(argument));
    }
    char** array = new char*[list.size()];
    std::copy(list.begin(), list.end(), array);
    return { int(list.size()), array };
}

void mainInitialization(ShellApplication& app, QQmlApplicationEngine& engine)
{
    StateManager* stateManager = Singleton<StateManager>::instance();
    PathsManager* pathsManager = Singleton<PathsManager>::instance();
    CameraManager* cameraManager = Singleton<CameraManager>::instance();
    SettingsManager* settingsManager = Singleton<SettingsManager>::instance();

    QQmlContext* context = engine.rootContext();
    context->setContextProperty(QStringLiteral("shellApp"), &app);
    context->setContextProperty(QStringLiteral("pathsManager"), pathsManager);
    context->setContextProperty(QStringLiteral("stateManager"), stateManager);
    context->setContextProperty(QStringLiteral("cameraManager"), cameraManager);
    context->setContextProperty(QStringLiteral("settingsManager"), settingsManager);

    const QString localStorage = pathsManager->get(QStringLiteral("localStorageRootPath")) + QLatin1Char('/')
        + settingsManager->get(QStringLiteral("storage"), QStringLiteral("path"), QStringLiteral("storage")).toString();
    pathsManager->set(QStringLiteral("localStoragePath"), localStorage);
    QDir(localStorage).mkpath(QStringLiteral("."));
    QDir(pathsManager->get(QStringLiteral("contentsPath"))).mkpath(QStringLiteral("."));

    registerQmlTypes();

    QNetworkProxyFactory::setUseSystemConfiguration(true);

    engine.load(QUrl(QStringLiteral("qrc:/Main.qml")));
}

int startupFunction(QQmlApplicationEngine*& engine, ShellApplication& app, QSingleInstance& guard)
{
    // Copies that programs killed or crashed left behind (for an encrypted
    // package, decrypted members) go before this run makes any.
    const int stale = Singleton<CopyFolder>::instance()->removeStale();
    if (stale > 0)
        qInfo("Temporary copies removed, of programs that no longer run: %d", stale);

    StartupFailure failure;
    engine = new QQmlApplicationEngine();
    mainInitialization(app, *engine);
    if (failure.exitCode() != 0) {
        // Reported while the front end loaded (the content archive cannot be
        // served): the front end goes before the event loop has run once, so
        // the web engine never starts on the page it was given.
        delete engine;
        engine = nullptr;
        return failure.exitCode();
    }
    if (engine->rootObjects().isEmpty()) {
        // Without a window this master would only swallow every later start.
        StartupFailure::logCritical(QStringLiteral("The front end could not be loaded from qrc:/Main.qml"));
        delete engine;
        engine = nullptr;
        return 1;
    }
    app.handleArguments(QCoreApplication::arguments());
    const QWindowList windows = QGuiApplication::topLevelWindows();
    if (!windows.isEmpty())
        guard.setNotifyWindow(windows.first());
    return 0;
}

void finishBeforeQuit(QQmlApplicationEngine& engine)
{
    // The service objects belong to the bridge the front end made.
    const QList<QObject*> roots = engine.rootObjects();
    for (QObject* root : roots) {
        const QList<JSInterface*> services = root->findChildren<JSInterface*>();
        for (JSInterface* service : services)
            service->finishRecording(recordingFinishMs);
    }
}
