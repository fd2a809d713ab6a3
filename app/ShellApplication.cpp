#include "ShellApplication.h"

#include "core/ArchiveException.h"
#include "core/CopyFolder.h"
#include "core/LogLine.h"
#include "core/PathsManager.h"
#include "core/QMLFileOpenEvent.h"
#include "core/Singleton.h"

#include <QDir>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QUrl>
#include <QWindow>

#include <algorithm>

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

// The longest message a log line holds, in bytes of UTF-8: a page's console
// (or a call the web channel cannot convert, which it logs whole) may hand
// over megabytes at a time.
constexpr int logMessageLimit = 4096;

// `message` as a log line carries it: whole up to logMessageLimit bytes,
// otherwise cut there (never inside a character) and followed by
// "... (N bytes in all)", N being the whole message's size in bytes.
QString boundedMessage(const QString& message)
{
    // A UTF-16 unit never takes more than 3 bytes in UTF-8.
    if (qint64(message.size()) * 3 <= logMessageLimit)
        return message;
    const QByteArray bytes = message.toUtf8();
    if (bytes.size() <= logMessageLimit)
        return message;
    int cut = logMessageLimit;
    while (cut > 0 && (uchar(bytes.at(cut)) & 0xC0) == 0x80)
        --cut;
    return QString::fromUtf8(bytes.constData(), cut)
           + QStringLiteral("... (%1 bytes in all)").arg(QLocale(QLocale::English).toString(qlonglong(bytes.size())));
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
    if (logFile)
        logFile->write(qFormatLogMessage(type, context, LogLine::escapeControls(boundedMessage(message))).toUtf8());
    // A fatal message ends the process at once: the temporary copies (for
    // an encrypted package, decrypted members) go first.
    if (type == QtFatalMsg)
        Singleton<CopyFolder>::instance()->remove();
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
