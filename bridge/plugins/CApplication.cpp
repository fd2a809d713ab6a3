/*
 * Starts the application plugin on the global thread pool and passes application events to the
 * page through invokeJSCall. Events wait in pendingEvents until the start task resolves and
 * flushes them.
 */
#include "CApplication.h"

#include "CApplicationEvent.h"
#include "CApplicationResponse.h"
#include "CFutureTask.h"
#include "bridge/protocol/Constants.h"

#include <QThreadPool>
#include <QtConcurrent>

CApplication::CApplication() = default;

CApplication::~CApplication()
{
    for (QFuture<QSharedPointer<IResponse>>& start : starts)
        start.waitForFinished();
}

QSharedPointer<Task::ITask> CApplication::initialize()
{
    // Drops start futures that have already finished, so repeated initialize calls do not grow the
    // list. Unfinished ones stay for the destructor to wait on.
    starts.erase(std::remove_if(starts.begin(), starts.end(),
                                [](const QFuture<QSharedPointer<IResponse>>& start) {
                                    return start.isFinished();
                                }),
                 starts.end());

    // The worker gets the flag's address rather than this. The destructor's wait keeps that
    // address valid while any worker still runs.
    QAtomicInt* flag = &initialized;
    auto runApplicationInitialize = [flag]() -> QSharedPointer<IResponse> {
        flag->storeRelease(1);
        return QSharedPointer<IResponse>(new CApplicationResponse());
    };
    const QFuture<QSharedPointer<IResponse>> future =
        QtConcurrent::run(QThreadPool::globalInstance(), runApplicationInitialize);
    starts.append(future);

    QSharedPointer<Task::CFutureTask> task(new Task::CFutureTask(future));
    // This is connected here, before the caller can connect its own handler, so on resolution the
    // flush runs ahead of it.
    connect(task.data(), &Task::CTask::onResolved, task.data(),
            [this](QSharedPointer<IResponse>) { flushPendingEvents(); }, Qt::DirectConnection);
    return task;
}

QSharedPointer<Task::ITask> CApplication::finalize()
{
    return QSharedPointer<Task::ITask>();
}

void CApplication::applicationEvent(QMLEvent event)
{
    // Held events go first: a new one waits behind them until the flush.
    if (initialized.loadAcquire() == 0 || !pendingEvents.isEmpty()) {
        pendingEvents.append(event);
        return;
    }
    sendEvent(event);
}

void CApplication::flushPendingEvents()
{
    // An event that arrives during a send joins the end and goes out in turn.
    while (!pendingEvents.isEmpty()) {
        sendEvent(pendingEvents.first());
        pendingEvents.removeFirst();
    }
}

void CApplication::sendEvent(const QMLEvent& event)
{
    // The page receives the event's serialized properties as the call's parameters.
    emit invokeJSCall(Constants::name(Constants::ServiceInvoke::applicationEvent), CApplicationEvent(event).data());
}
