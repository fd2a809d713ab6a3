#pragma once

#include "CIdentifiable.h"
#include "CTask.h"
#include "IPlugin.h"
#include "core/QMLEvent.h"

#include <QAtomicInt>
#include <QFuture>
#include <QList>
#include <QVariantMap>

// The application plugin. Holds back the application events (documents and
// URLs the system asks to open) until the page has initialised the plugin,
// then sends the held ones, oldest first, and every later one once, as
// "applicationEvent". It also owns the registry of the service object's
// pending tasks.
//
// initialize() starts the plugin on the global thread pool; the worker sets
// `initialized`, and the task's resolution, back on the GUI thread, flushes
// the held events before any other handler of the task runs. An event that
// arrives while held events are still waiting joins the end of the queue, so
// the page always gets them in the order they came.
class CApplication : public CIdentifiable<IPlugin>
{
    Q_OBJECT
public:
    CApplication();
    ~CApplication() override;

    // The plugin's start task (a Task::CFutureTask); the caller runs it.
    QSharedPointer<Task::ITask> initialize() override;
    // Nothing to finish: a null task.
    QSharedPointer<Task::ITask> finalize() override;

    // The registry of the service object's pending tasks.
    Task::Registry& taskRegistry() { return tasks; }

public slots:
    void applicationEvent(QMLEvent event);

signals:
    void invokeJSCall(QString functionName, QVariantMap params);

private:
    void flushPendingEvents();
    void sendEvent(const QMLEvent& event);

    Task::Registry tasks;
    // Written by the start worker on a pool thread, read on the GUI thread.
    QAtomicInt initialized{0};
    QList<QMLEvent> pendingEvents;
    // Start workers not known to have finished; waited for on destruction,
    // since they write `initialized`.
    QList<QFuture<QSharedPointer<IResponse>>> starts;
};
