#pragma once

#include "bridge/plugins/IStatusCheck.h"

#include <QAtomicInt>

// An online state that the test sets; isOnline() may be asked from any thread.
class FakeStatusCheck : public IStatusCheck
{
    Q_OBJECT
public:
    bool isOnline() const override { return online.loadAcquire() != 0; }

    // Sets the state and reports the change.
    void change(bool isOnline)
    {
        online.storeRelease(isOnline ? 1 : 0);
        emit statusChange(isOnline);
    }

    QAtomicInt online{1};
};
