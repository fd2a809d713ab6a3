/*
 * qmlRegisterType makes each type creatable in QML under the module name and version given, the
 * decoder's two types first.
 */
#include "QmlTypes.h"

#include "bridge/DesktopBridge.h"

#include <QQmlEngine>
#include <QZXing.h>
#include <QZXingFilter.h>

void registerDecoderTypes()
{
    qmlRegisterType<QZXing>("QZXing", 2, 3, "QZXing");
    qmlRegisterType<QZXingFilter>("QZXing", 2, 3, "QZXingFilter");
}

void registerQmlTypes()
{
    registerDecoderTypes();
    qmlRegisterType<DesktopBridge>("DesktopBridge", 1, 0, "DesktopBridge");
}
