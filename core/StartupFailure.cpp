#include "StartupFailure.h"

#include "LogLine.h"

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
    qCritical("%s", line.toLocal8Bit().constData());
    // Names from the archive or the page may hold line breaks: the line on
    // the terminal stays one line, as in the log.
    std::fprintf(stderr, "%s\n", LogLine::escapeControls(line).toLocal8Bit().constData());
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
