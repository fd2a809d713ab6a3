#include "StartupFailure.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>

namespace {
StartupFailure* current = nullptr;
}

StartupFailure::StartupFailure()
    : outer(current)
{
    current = this;
}

StartupFailure::~StartupFailure()
{
    current = outer;
}

int StartupFailure::exitCode() const
{
    return code;
}

void StartupFailure::logCritical(const QString& line)
{
    const QByteArray text = line.toLocal8Bit();
    qCritical("%s", text.constData());
    std::fprintf(stderr, "%s\n", text.constData());
    std::fflush(stderr);
}

void StartupFailure::report(int exitCode, const QString& line)
{
    logCritical(line);
    if (current) {
        if (current->code == 0)
            current->code = exitCode;
        return;
    }
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [exitCode] { QCoreApplication::exit(exitCode); }, Qt::QueuedConnection);
    }
}
