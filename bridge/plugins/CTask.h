#pragma once

#include "ITask.h"

#include <QMap>

namespace Task {

class CTask;

// Pending tasks by id. A task is entered by CTask::run/store and removed by
// its first outcome (resolved, rejected or canceled).
using Registry = QMap<QString, QSharedPointer<CTask>>;

// The basic task: nothing runs behind it; whoever holds it settles it with
// resolve() or reject(). Every call emits again; there is no guard against
// several outcomes.
//
// Callers connect their handlers to onResolved/onRejected (direct
// connections, task as context) before CTask::run(task, registry), so their
// handlers run before the registry lets go of the task. Lives and emits on
// the GUI thread.
class CTask : public ITask
{
    Q_OBJECT
public:
    CTask();

    QString getId() const override;
    void resolve(QSharedPointer<IResponse> response) override;
    void reject(QSharedPointer<IResponse> response) override;
    void notify(QSharedPointer<IResponse> response) override;
    void cancel() override;
    void run() override;

    // Enters `task` in `registry` (store), then starts it.
    static void run(QSharedPointer<CTask> task, Registry& registry);
    // Enters `task` in `registry` under its id and removes it on its first
    // resolution, rejection or cancellation. `registry` must outlive the task.
    // The registry's pointer is let go from the event loop, so that a task is
    // never destroyed inside the emission that settled it.
    static void store(QSharedPointer<CTask> task, Registry& registry);

signals:
    void onResolved(QSharedPointer<IResponse> response) override;
    void onRejected(QSharedPointer<IResponse> response) override;
    void onProgress(QSharedPointer<IResponse> response) override;
    void onCanceled() override;

private:
    QString id;
    qint32 canceled = 0;
};

} // namespace Task
