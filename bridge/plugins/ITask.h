#pragma once

#include "IResponse.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace Task {

// A promise-like operation that finishes later. Its outcome is announced by
// one of the on* signals (implemented as signals by CTask), each carrying a
// response. resolve/reject/notify/cancel emit them.
class ITask : public QObject
{
public:
    using QObject::QObject;

    virtual QString getId() const = 0;
    virtual void resolve(QSharedPointer<IResponse> response) = 0;
    virtual void reject(QSharedPointer<IResponse> response) = 0;
    virtual void notify(QSharedPointer<IResponse> response) = 0;
    virtual void cancel() = 0;
    // Starts the work behind the task, if any.
    virtual void run() = 0;

    virtual void onResolved(QSharedPointer<IResponse> response) = 0;
    virtual void onRejected(QSharedPointer<IResponse> response) = 0;
    virtual void onProgress(QSharedPointer<IResponse> response) = 0;
    virtual void onCanceled() = 0;
};

} // namespace Task
