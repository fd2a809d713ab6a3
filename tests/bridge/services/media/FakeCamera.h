#pragma once

#include "bridge/services/ICamera.h"

// A camera without hardware: availability and state are set by the test;
// start() and stop() only count and, when told to, move to the state that
// the test chose (through the steps given), reporting each step.
class FakeCamera : public ICamera
{
    Q_OBJECT
public:
    using ICamera::ICamera;

    QMultimedia::AvailabilityStatus m_availability = QMultimedia::Available;
    QCamera::State m_state = QCamera::LoadedState;
    QList<QCamera::State> startSteps; // states reported by start(), in order
    QList<QCamera::State> stopSteps;
    int startCalls = 0;
    int stopCalls = 0;

    QMultimedia::AvailabilityStatus availability() const override { return m_availability; }
    QCamera::State state() const override { return m_state; }
    void start() override
    {
        ++startCalls;
        for (QCamera::State s : startSteps)
            moveTo(s);
    }
    void stop() override
    {
        ++stopCalls;
        for (QCamera::State s : stopSteps)
            moveTo(s);
    }

    void moveTo(QCamera::State state)
    {
        m_state = state;
        emit stateChanged(state);
    }
    void fail() { emit error(QCamera::CameraError); }
};
