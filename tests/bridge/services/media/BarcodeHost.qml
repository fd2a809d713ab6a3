import QtQuick 2.4
import QtMultimedia 5.5

// Stands in for the main window: builds the program's camera view on each
// start request, as the main window does. The player plays the frames that
// the test shows the camera view in place of the camera's.
Item {
    id: host
    width: 640
    height: 480

    property alias player: player

    MediaPlayer {
        id: player
        loops: MediaPlayer.Infinite
        muted: true
    }

    Component.onCompleted: {
        cameraManager.startInitialization.connect(function () {
            var view = Qt.createComponent("qrc:/CameraView.qml").createObject(host)
            view.anchors.fill = host
        })
    }
}
