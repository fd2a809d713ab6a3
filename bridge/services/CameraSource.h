#pragma once

#include <functional>

class ICamera;

// Where the camera service finds the camera: by default the one that the
// front end's camera view handed to CameraManager. A machine without a
// camera view can install a source of its own.
class CameraSource
{
public:
    using Source = std::function<ICamera*()>;

    // The current camera, or null when none has been handed over (or it is gone).
    static ICamera* current();
    // An empty source brings back CameraManager's camera.
    static void setSource(Source source);
};
