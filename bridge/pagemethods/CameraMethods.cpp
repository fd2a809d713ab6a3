// Camera control of JSInterface: the page's startCamera, stopCamera and
// setCameraText, the scanned-barcode and close events of the camera view,
// and the "Camera" branch of initializePlugin that asks the front end for
// that view.
//
// The camera belongs to the front end's camera view and is reached through
// CameraSource. A start or stop that has to wait for the camera leaves a pair
// of connections from the camera to this object that answer the call when
// the camera reaches the awaited state or reports an error; the pair stays
// until the next start or stop that waits replaces it.

#include "bridge/JSInterface.h"

#include "bridge/protocol/Constants.h"
#include "bridge/protocol/PageAnswer.h"
#include "bridge/services/CameraSource.h"
#include "bridge/services/ICamera.h"
#include "core/CameraManager.h"
#include "core/Singleton.h"

using Constants::JSInvoke;

namespace {

using PageAnswer::withUuid;

} // namespace

void JSInterface::initializeCameraPlugin(const QString& uuid, const QVariantMap&)
{
    QVariantMap params = withUuid(uuid);
    if (CameraSource::current()) {
        params.insert(QStringLiteral("code"), Constants::Code::pluginAlreadyInitialized);
        answer(Constants::name(JSInvoke::initializePluginFail), params);
        return;
    }
    CameraManager* manager = Singleton<CameraManager>::instance();
    // Unique: a repeated initialisation (the view never handed a camera over)
    // must not report every barcode twice.
    connect(manager, &CameraManager::barcodeScanned, this, &JSInterface::_barcodeScanned,
            Qt::UniqueConnection);
    connect(manager, &CameraManager::cameraClose, this, &JSInterface::_cameraClose,
            Qt::UniqueConnection);

    // Answers once, when the camera view reports it has handed over its camera.
    auto ready = std::make_shared<QMetaObject::Connection>();
    *ready = connect(manager, &CameraManager::initializationDone, this, [this, params, ready] {
        QObject::disconnect(*ready);
        answer(Constants::name(JSInvoke::initializePluginDone), params);
    });
    emit manager->startInitialization();
}

void JSInterface::startCamera(QString uuid)
{
    ICamera* camera = CameraSource::current();
    if (!camera || camera->availability() != QMultimedia::Available) {
        answer(Constants::name(JSInvoke::startCameraFail), withUuid(uuid));
        return;
    }
    if (camera->state() == QCamera::ActiveState) {
        answer(Constants::name(JSInvoke::startCameraDone), withUuid(uuid));
        return;
    }
    QObject::disconnect(camera, nullptr, this, nullptr);
    connect(camera, &ICamera::error, this, [this, uuid](QCamera::Error) {
        answer(Constants::name(JSInvoke::startCameraFail), withUuid(uuid));
    });
    connect(camera, &ICamera::stateChanged, this, [this, uuid](QCamera::State state) {
        if (state == QCamera::ActiveState)
            answer(Constants::name(JSInvoke::startCameraDone), withUuid(uuid));
    });
    camera->start();
}

void JSInterface::stopCamera(QString uuid)
{
    ICamera* camera = CameraSource::current();
    if (!camera || camera->availability() != QMultimedia::Available) {
        answer(Constants::name(JSInvoke::stopCameraFail), withUuid(uuid));
        return;
    }
    if (camera->state() != QCamera::ActiveState) {
        answer(Constants::name(JSInvoke::stopCameraDone), withUuid(uuid));
        return;
    }
    QObject::disconnect(camera, nullptr, this, nullptr);
    connect(camera, &ICamera::error, this, [this, uuid](QCamera::Error) {
        answer(Constants::name(JSInvoke::stopCameraFail), withUuid(uuid));
    });
    connect(camera, &ICamera::stateChanged, this, [this, uuid](QCamera::State state) {
        if (state != QCamera::ActiveState)
            answer(Constants::name(JSInvoke::stopCameraDone), withUuid(uuid));
    });
    camera->stop();
}

void JSInterface::setCameraText(QString uuid, QString text)
{
    Singleton<CameraManager>::instance()->text(text);
    answer(Constants::name(JSInvoke::setCameraTextDone), withUuid(uuid));
}

void JSInterface::_barcodeScanned(QString tag)
{
    answer(Constants::name(JSInvoke::barcodeScanned), QVariantMap{{QStringLiteral("tag"), tag}});
}

void JSInterface::_cameraClose()
{
    answer(Constants::name(JSInvoke::cameraClose), QVariantMap());
}
