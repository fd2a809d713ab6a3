import QtQuick 2.4
import QtQuick.Controls 1.3
import QtQuick.Controls.Styles 1.3
import QtQuick.Window 2.2

ApplicationWindow {
    id: mainWindow
    visible: true
    color: "white"
    title: settingsManager.get("visual", "ProductName", "")
    width: settingsManager.get("visual", "StageX", 1024)
    height: settingsManager.get("visual", "StageY", 768)

    // The style would cover the window's white with a rectangle in the
    // palette's colour (it takes white for "no colour set"); drawing that
    // rectangle first makes a first launch compile its shader before the
    // window shows, while the page is waiting. The window shows plain white.
    style: ApplicationWindowStyle {
        background: null
    }

    StackView {
        id: pageStack
        focus: true
        anchors.fill: parent
        initialItem: Qt.resolvedUrl("Webview.qml")
    }

    // The camera view replaces the page while its camera is active.
    Component.onCompleted: {
        cameraManager.startInitialization.connect(function () {
            var camera = Qt.createComponent("CameraView.qml").createObject(mainWindow)
            camera.anchors.fill = camera.parent
            camera.visible = Qt.binding(function () { return camera.isCameraActive })
            pageStack.visible = Qt.binding(function () { return !camera.isCameraActive })
        })
    }
}
