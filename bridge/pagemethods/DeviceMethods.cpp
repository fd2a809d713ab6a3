// Device and application information services of JSInterface: the attached
// USB devices, the mounted volumes, and where and under which name the
// program runs.

#include "bridge/JSInterface.h"

#include "bridge/protocol/PageAnswer.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QStorageInfo>
#include "bridge/protocol/Constants.h"

using Constants::JSInvoke;

// Reports the attached USB devices: the pair from hardware carries a status in first and the
// device list in second, and the status decides whether the page gets the fail or the done event.
void JSInterface::getUSBDevices(QString uuid)
{
    const QPair<int, QVariantList> result = hardware.getUSBDevices();
    QVariantMap params = PageAnswer::withUuid(uuid);
    // Any nonzero status is sent to the page unchanged as "code", and the list is dropped; only
    // zero sends the list.
    if (result.first != 0) {
        params.insert(QStringLiteral("code"), result.first);
        emit invokeJSCall(Constants::name(JSInvoke::getUSBDevicesFail), params);
        return;
    }
    params.insert(QStringLiteral("devices"), result.second);
    emit invokeJSCall(Constants::name(JSInvoke::getUSBDevicesDone), params);
}

void JSInterface::getMountedDevices(QString uuid)
{
    QVariantList devices;
    // Each volume mounted at call time becomes one map; with none mounted the page still gets the
    // done event, with an empty "devices" list.
    const QList<QStorageInfo> volumes = QStorageInfo::mountedVolumes();
    for (const QStorageInfo& volume : volumes) {
        devices.append(QVariantMap{
            {QStringLiteral("name"), volume.name()},
            {QStringLiteral("isValid"), volume.isValid()},
            {QStringLiteral("isReady"), volume.isReady()},
            {QStringLiteral("rootPath"), volume.rootPath()},
            {QStringLiteral("isReadOnly"), volume.isReadOnly()},
            {QStringLiteral("displayName"), volume.displayName()},
            {QStringLiteral("bytesTotal"), volume.bytesTotal()},
            {QStringLiteral("bytesAvailable"), volume.bytesAvailable()},
            {QStringLiteral("bytesFree"), volume.bytesFree()},
            {QStringLiteral("device"), volume.device()},
        });
    }
    QVariantMap params{{QStringLiteral("uuid"), uuid}, {QStringLiteral("devices"), devices}};
    emit invokeJSCall(Constants::name(JSInvoke::getMountedDevicesDone), params);
}

// Answers from the running application's own values; the display name falls back to the
// application name when none was set.
void JSInterface::applicationInfo(QString uuid)
{
    QVariantMap params{
        {QStringLiteral("uuid"), uuid},
        {QStringLiteral("dir_path"), QCoreApplication::applicationDirPath()},
        {QStringLiteral("file_path"), QCoreApplication::applicationFilePath()},
        {QStringLiteral("name"), QCoreApplication::applicationName()},
        {QStringLiteral("display_name"), QGuiApplication::applicationDisplayName()},
    };
    emit invokeJSCall(Constants::name(JSInvoke::applicationInfoDone), params);
}
