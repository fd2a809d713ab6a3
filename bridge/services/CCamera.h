#pragma once

#include "ICamera.h"

#include <QPointer>

// ICamera for one QCamera. It lives as a child of that camera, so there is
// one per camera (of() finds or makes it) and it goes, with every connection
// made to it, when the camera goes.
class CCamera : public ICamera
{
    Q_OBJECT
public:
    // Null for a null camera.
    static CCamera* of(QCamera* camera);

    QMultimedia::AvailabilityStatus availability() const override;
    QCamera::State state() const override;
    void start() override;
    void stop() override;

private:
    explicit CCamera(QCamera* camera);

    QCamera* camera;
};
