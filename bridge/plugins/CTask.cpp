#include "CTask.h"

#include "TaskId.h"

#include <QCoreApplication>

namespace Task {

CTask::CTask()
    : id(makeTaskId())
{
}

QString CTask::getId() const
{
    return id;
}

void CTask::resolve(QSharedPointer<IResponse> response)
{
    emit onResolved(response);
}

void CTask::reject(QSharedPointer<IResponse> response)
{
    emit onRejected(response);
}

void CTask::notify(QSharedPointer<IResponse> response)
{
    emit onProgress(response);
}

void CTask::cancel()
{
    canceled = 1;
    emit onCanceled();
}

void CTask::run()
{
}

void CTask::run(QSharedPointer<CTask> task, Registry& registry)
{
    store(task, registry);
    task->run();
}

void CTask::store(QSharedPointer<CTask> task, Registry& registry)
{
    const QString taskId = task->getId();
    registry.insert(taskId, task);

    Registry* entries = &registry;
    auto removeFromRegistry = [entries, taskId] {
        const auto entry = entries->find(taskId);
        if (entry == entries->end())
            return;
        // The task may be emitting from inside one of its own members (a
        // future watcher's notice): its last pointer goes on the next pass
        // of the event loop, not here.
        QSharedPointer<CTask> released = entry.value();
        entries->erase(entry);
        if (QCoreApplication* application = QCoreApplication::instance())
            QMetaObject::invokeMethod(application, [released] {}, Qt::QueuedConnection);
    };
    CTask* sender = task.data();
    connect(sender, &CTask::onResolved, sender, removeFromRegistry, Qt::DirectConnection);
    connect(sender, &CTask::onRejected, sender, removeFromRegistry, Qt::DirectConnection);
    connect(sender, &CTask::onCanceled, sender, removeFromRegistry, Qt::DirectConnection);
}

} // namespace Task
