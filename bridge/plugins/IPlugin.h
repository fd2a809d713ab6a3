#pragma once

#include "ITask.h"

#include <QObject>
#include <QSharedPointer>

// A native service that the page switches on. initialize() and finalize()
// return the task that reports when the work is done (null when there is
// none); the caller runs it.
class IPlugin : public QObject
{
public:
    using QObject::QObject;

    virtual QSharedPointer<Task::ITask> initialize() = 0;
    virtual QSharedPointer<Task::ITask> finalize() = 0;
};
