#pragma once

#include <QObject>

// Source of the computer's online state. isOnline() may be asked from any
// thread; statusChange reports every change.
class IStatusCheck : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool isOnline() const = 0;

signals:
    void statusChange(bool isOnline);
};
