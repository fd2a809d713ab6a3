#include "CFutureTask.h"

#include "CErrorResponse.h"

namespace Task {

CFutureTask::CFutureTask(QFuture<QSharedPointer<IResponse>> future)
    : future(future)
{
}

void CFutureTask::run()
{
    connect(&watcher, &QFutureWatcherBase::finished, &watcher, [this] { emitFutureResult(); },
            Qt::DirectConnection);
    watcher.setFuture(future);
}

void CFutureTask::emitFutureResult()
{
    if (future.resultCount() > 0) {
        emit onResolved(future.resultAt(0));
        return;
    }
    // A computation that ended without a result (it threw): settle the task
    // all the same, so that it does not stay pending for ever.
    reject(QSharedPointer<IResponse>(new CErrorResponse(-1, QString())));
}

} // namespace Task
