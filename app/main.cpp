#include "QSingleInstance.h"
#include "ShellApplication.h"
#include "StandardDescriptors.h"
#include "Startup.h"
#include "TerminationSignals.h"
#include "UrlSchemeRegistration.h"
#include "core/CopyFolder.h"
#include "core/Singleton.h"

#include <QQmlApplicationEngine>
#include <QtWebEngine>

#include <memory>

int main(int argc, char* argv[])
{
    // Before anything is opened, so that no file of the program's takes the
    // number of a closed stdin, stdout or stderr.
    openClosedStandardDescriptors();

    // Both names fix the data location and the single-instance identifier.
    QCoreApplication::setOrganizationName(QStringLiteral("Kelvaran"));
    QCoreApplication::setApplicationName(QStringLiteral("Parloria"));

    // The web engine wants both before the application object exists.
    registerUrlSchemes();
    QtWebEngine::initialize();

    const std::pair<int, char**> adjusted = adjustArguments(argc, argv, extraArguments);
    int adjustedArgc = adjusted.first;
    // Declared before the application object, so released after it.
    const std::unique_ptr<char*[]> adjustedArgv(adjusted.second);

    int exitCode = 0;
    {
        ShellApplication app(adjustedArgc, adjustedArgv.get());
        // SIGTERM, SIGINT and SIGHUP take the road of the page's
        // exitApplication; the process then ends by the signal (below).
        TerminationSignals terminationSignals;

        QQmlApplicationEngine* engine = nullptr;
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&engine]() {
            if (engine)
                finishBeforeQuit(*engine);
            delete engine;
        }, Qt::DirectConnection);

        QSingleInstance guard;
        guard.setStartupFunction([&engine, &app, &guard]() {
            return startupFunction(engine, app, guard);
        });
        QObject::connect(&guard, &QSingleInstance::instanceMessage, &guard, [&app](const QStringList& arguments) {
            app.handleArguments(arguments);
        }, Qt::DirectConnection);

        exitCode = TerminationSignals::exitCode(guard.singleExec(true));
    }

    // Every holder of a temporary copy went with the front end: the program's
    // own folder for them goes last.
    Singleton<CopyFolder>::instance()->remove();
    TerminationSignals::endByReceivedSignal();
    return exitCode;
}
