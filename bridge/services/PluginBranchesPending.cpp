// Stand-ins for the "AudioRecorder" and "Camera" branches of initializePlugin
// until the recorder and the camera services are in place: they answer the
// page as those branches do, but set nothing up.

#include "JSInterface.h"

#include "CameraManager.h"
#include "Singleton.h"

void JSInterface::initializeAudioRecorderPlugin(const QString& uuid, const QVariantMap&)
{
    answer(QStringLiteral("initializePluginDone"), QVariantMap{{QStringLiteral("uuid"), uuid}});
}

void JSInterface::initializeCameraPlugin(const QString& uuid, const QVariantMap&)
{
    QVariantMap params{{QStringLiteral("uuid"), uuid}};
    if (Singleton<CameraManager>::instance()->camera()) {
        params.insert(QStringLiteral("code"), 608);
        answer(QStringLiteral("initializePluginFail"), params);
        return;
    }
    answer(QStringLiteral("initializePluginDone"), params);
}
