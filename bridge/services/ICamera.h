#pragma once

#include <QCamera>
#include <QMultimedia>
#include <QObject>

// The camera of the front end's camera view, as the camera service sees it:
// the state, availability, start and stop of a Qt camera with its two
// signals. CCamera stands for a QCamera; CameraSource finds the current one.
class ICamera : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QMultimedia::AvailabilityStatus availability() const = 0;
    virtual QCamera::State state() const = 0;
    virtual void start() = 0;
    virtual void stop() = 0;

signals:
    void stateChanged(QCamera::State state);
    void error(QCamera::Error error);
};
