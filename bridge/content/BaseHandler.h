#pragma once

#include <QMimeDatabase>
#include <QWebEngineUrlSchemeHandler>

// Base of the program's scheme handlers: the MIME database, and the clean-up
// of the data stream that a handler attaches to a job it answers.
class BaseHandler : public QWebEngineUrlSchemeHandler
{
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

public slots:
    // Connected to a job's destroyed(): deletes the QDataStream held in the
    // job's property "stream".
    void cleanStream(QObject* object);

protected:
    QMimeDatabase mimeDatabase;
};
