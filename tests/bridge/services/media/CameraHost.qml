import QtQuick 2.4

// Stands in for the main window: builds the front end's camera view on each
// start request, as the main window does.
Item {
    id: host
    width: 640
    height: 480

    Component.onCompleted: {
        cameraManager.startInitialization.connect(function () {
            var view = Qt.createComponent("CameraView.qml").createObject(host)
            view.anchors.fill = host
        })
    }
}
