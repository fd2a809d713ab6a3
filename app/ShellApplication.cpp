#include "ShellApplication.h"

#include "core/ArchiveException.h"
#include "core/PathsManager.h"
#include "core/QMLFileOpenEvent.h"
#include "core/Singleton.h"

#include <QDir>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QUrl>
#include <QWindow>

namespace {

// The application object that receives log messages, and the lock that
// serialises writing them (messages come from any thread). Both are
// ready before main() installs the handler. Recursive, so a message raised
// while a line is being written cannot deadlock.
QRecursiveMutex logMutex;
ShellApplication* logReceiver = nullptr;

void forwardMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QMutexLocker lock(&logMutex);
    if (logReceiver)
        logReceiver->messageHandler(type, context, message);
}

// The text of an "--open-uri=" argument as the URL to open. A scheme
// followed by "//" (file:///tmp/a b.txt, https://host/a b) is a URL even
// when not strictly valid, read in tolerant mode; a URI that names its scheme
// otherwise (mailto:a@b.c) is taken when strictly valid. Anything else, a
// drive letter ("C:") included, is a local file name.
QFileOpenEvent* fileOpenEventFor(const QString& text)
{
    static const QRegularExpression schemePrefix(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:(//)?"));
    const QRegularExpressionMatch scheme = schemePrefix.match(text);
    if (scheme.hasMatch()) {
        const bool withAuthority = scheme.capturedLength(1) > 0;
        const QUrl url(text, withAuthority ? QUrl::TolerantMode : QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty())
            return new QFileOpenEvent(url);
    }
    return new QFileOpenEvent(text);
}

void bringToFront(QWindow* window)
{
    window->show();
    window->raise();
    window->alert(0);
    window->requestActivate();
}

} // namespace

ShellApplication::ShellApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{
    makeLogs();
    installMessageHandler();
}

ShellApplication::~ShellApplication()
{
    // Messages logged from now on are dropped; wait for a write in progress.
    QMutexLocker lock(&logMutex);
    if (logReceiver == this)
        logReceiver = nullptr;
}

void ShellApplication::makeLogs()
{
    const QString path = Singleton<PathsManager>::instance()->get(QStringLiteral("logsPath"));
    const QFileInfo info(path);
    if (!info.absoluteDir().mkpath(QStringLiteral(".")))
        qCritical("Application logs path can not be created");

    QMutexLocker lock(&logMutex);
    logFile.reset(new QFile(info.absoluteFilePath()));
    if (!logFile->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered)) {
        logFile.reset();
        qCritical("Log file cannot be opened at '%s'", info.absoluteFilePath().toUtf8().constData());
    }
}

void ShellApplication::installMessageHandler()
{
    qSetMessagePattern(QStringLiteral("[%{type}] %{category}: %{message}\r\n"));
    {
        QMutexLocker lock(&logMutex);
        logReceiver = this;
    }
    qInstallMessageHandler(forwardMessage);
}

void ShellApplication::messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Called with logMutex held: one write per whole line, never interleaved.
    if (!logFile)
        return;
    logFile->write(qFormatLogMessage(type, context, message).toUtf8());
}

void ShellApplication::handleArguments(const QStringList& arguments)
{
    static const QRegularExpression prefix(QStringLiteral("^--open-uri="));
    for (const QString& argument : arguments) {
        if (!argument.startsWith(QLatin1String("--open-uri")))
            continue;
        QString text = argument;
        text.remove(prefix);
        QCoreApplication::postEvent(this, fileOpenEventFor(text));
    }
}

bool ShellApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        if (event->type() != QEvent::FileOpen || static_cast<QFileOpenEvent*>(event)->url().isEmpty())
            return QApplication::notify(receiver, event);

        const QUrl url = static_cast<QFileOpenEvent*>(event)->url();
        if (storeEventsMode) {
            eventsAsArguments.append(QStringLiteral("--open-uri=%2").arg(url.toString()));
            return true;
        }
        qDebug("Application event: open %s", url.toString().toUtf8().constData());
        emit applicationEvent(QMLEvent(new QMLFileOpenEvent(url)));
        const QWindowList windows = QGuiApplication::topLevelWindows();
        if (!windows.isEmpty())
            bringToFront(windows.first());
        return true;
    } catch (const ArchiveException& e) {
        qFatal("Archive error, code: %i, message: %s.", e.code, e.message.toLocal8Bit().constData());
    }
    return false;
}

void ShellApplication::storeEventsAsArguments(bool store)
{
    storeEventsMode = store;
}

QStringList& ShellApplication::getEventsAsArguments()
{
    return eventsAsArguments;
}

void ShellApplication::installSchemeHandler()
{
}
