/*
 * Adapts one QCamera to ICamera, forwarding its state changes and errors and passing start and
 * stop straight through.
 */
#include "CCamera.h"

CCamera* CCamera::of(QCamera* camera)
{
    if (!camera)
        return nullptr;
    // Only direct children are searched, so the wrapper that of() made earlier is reused rather
    // than a second one being made.
    if (auto* existing = camera->findChild<CCamera*>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new CCamera(camera);
}

CCamera::CCamera(QCamera* camera)
    : ICamera(camera)
    , camera(camera)
{
    connect(camera, &QCamera::stateChanged, this, &ICamera::stateChanged);
    connect(camera, &QCamera::errorOccurred, this, &ICamera::error);
}

QMultimedia::AvailabilityStatus CCamera::availability() const
{
    return camera->availability();
}

QCamera::State CCamera::state() const
{
    return camera->state();
}

void CCamera::start()
{
    camera->start();
}

void CCamera::stop()
{
    camera->stop();
}
