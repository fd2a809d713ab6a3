#pragma once

#include "CTask.h"

#include <QFuture>
#include <QFutureWatcher>

namespace Task {

// A task resolved with the result of a computation (usually on the global
// thread pool). run() starts watching the future; the result always arrives
// later from the event loop, even when the future has already finished.
// Rejects only a computation that ended without a result (it threw);
// cancel() does not stop the computation.
class CFutureTask : public CTask
{
public:
    explicit CFutureTask(QFuture<QSharedPointer<IResponse>> future);

    void run() override;

private:
    void emitFutureResult();

    QFuture<QSharedPointer<IResponse>> future;
    QFutureWatcher<QSharedPointer<IResponse>> watcher;
};

} // namespace Task
