#pragma once

// Collects the messages logged while it exists (and passes them on to the
// handler that was installed before), so that a test can count the lines a
// failure leaves in the log.

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>
#include <QtGlobal>

class LogCapture
{
public:
    LogCapture()
    {
        current() = this;
        previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines of `type` that match `pattern`.
    QStringList matching(QtMsgType type, const QRegularExpression& pattern) const
    {
        QMutexLocker lock(&mutex);
        QStringList found;
        for (const auto& line : lines)
            if (line.first == type && pattern.match(line.second).hasMatch())
                found << line.second;
        return found;
    }

private:
    static LogCapture*& current()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        LogCapture* capture = current();
        if (!capture)
            return;
        {
            QMutexLocker lock(&capture->mutex);
            capture->lines.append({type, message});
        }
        if (capture->previous)
            capture->previous(type, context, message);
    }

    QtMessageHandler previous = nullptr;
    mutable QMutex mutex;
    QList<QPair<QtMsgType, QString>> lines;
};
