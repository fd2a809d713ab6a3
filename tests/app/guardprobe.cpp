// A minimal program around the single-instance guard, for tests with real
// processes. The master prints "MASTER <instance id>"; every hand-over it
// receives is printed as "MESSAGE " followed by the hex of the UTF-8 of the
// arguments joined with "\n". A hand-over holding "--quit" ends the master.
// GUARDPROBE_MAX_FILES in the environment limits the probe's file
// descriptors to that number.
#include "app/QSingleInstance.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

int main(int argc, char* argv[])
{
    if (const char* maxFiles = std::getenv("GUARDPROBE_MAX_FILES")) {
        const rlimit limit { rlim_t(std::atol(maxFiles)), rlim_t(std::atol(maxFiles)) };
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::perror("setrlimit");
            return 100;
        }
    }
    QCoreApplication::setOrganizationName(QStringLiteral("Kelvaran"));
    QCoreApplication::setApplicationName(QStringLiteral("Parloria"));
    QCoreApplication app(argc, argv);

    QSingleInstance guard;
    guard.setStartupFunction([&guard]() {
        std::printf("MASTER %s\n", qPrintable(guard.instanceID()));
        std::fflush(stdout);
        return 0;
    });
    QObject::connect(&guard, &QSingleInstance::instanceMessage, &app, [](const QStringList& arguments) {
        std::printf("MESSAGE %s\n", arguments.join(QLatin1Char('\n')).toUtf8().toHex().constData());
        std::fflush(stdout);
        if (arguments.contains(QStringLiteral("--quit")))
            QCoreApplication::quit();
    });
    return guard.singleExec(true);
}
