#pragma once

#include "core/QMLEvent.h"

#include <QApplication>
#include <QFile>
#include <QScopedPointer>
#include <QStringList>

// The program's application object. Beyond QApplication it
//  - writes every log message of the process, from any thread, into the log
//    file "appLogs.txt" ("logsPath"), one whole line per write; a message
//    longer than 4 KiB of UTF-8 is cut there and ends in
//    "... (N bytes in all)", and control characters in it are written as
//    escapes ("\n", "\r", "\t", "\xNN", "\uNNNN"), so that every message
//    is one line;
//  - turns "--open-uri=" arguments (its own and forwarded ones) into
//    file-open events, and every file-open event into applicationEvent()
//    for the page, raising the window;
//  - ends the program with a fatal log line when an ArchiveException
//    escapes event dispatch. Any fatal message removes the program's
//    temporary copies (CopyFolder) before the process ends.
class ShellApplication : public QApplication
{
    Q_OBJECT
public:
    ShellApplication(int& argc, char** argv);
    ~ShellApplication() override;

    void makeLogs();
    void installMessageHandler();
    void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

    // Posts one file-open event per argument that begins with "--open-uri".
    void handleArguments(const QStringList& arguments);

    bool notify(QObject* receiver, QEvent* event) override;

    void storeEventsAsArguments(bool store);
    QStringList& getEventsAsArguments();
    void installSchemeHandler();

signals:
    void applicationEvent(QMLEvent event);

private:
    QScopedPointer<QFile, QScopedPointerDeleteLater> logFile;
    bool storeEventsMode = false;
    QStringList eventsAsArguments;
};
