/*
 * Keeps one process-wide camera source, empty at first; current() calls it when set, otherwise
 * wraps CameraManager's camera through CCamera::of.
 */
#include "CameraSource.h"

#include "CCamera.h"
#include "core/CameraManager.h"
#include "core/Singleton.h"

namespace {

CameraSource::Source& installedSource()
{
    static CameraSource::Source source;
    return source;
}

} // namespace

ICamera* CameraSource::current()
{
    const Source& source = installedSource();
    if (source)
        return source();
    return CCamera::of(Singleton<CameraManager>::instance()->camera());
}

void CameraSource::setSource(Source source)
{
    installedSource() = std::move(source);
}
