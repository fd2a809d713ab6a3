import QtQuick 2.4
import QZXing 2.3
import QtMultimedia 5.5
import QtQuick.Controls 1.5
import QtQuick.Controls.Styles 1.4
import QtQuick.Layouts 1.1

// The camera view that covers the page while a barcode is scanned. It hands
// its camera and decoder to cameraManager; the back button reports closing.
Item {
    id: root

    property alias camera: camera
    readonly property bool isCameraActive: camera.cameraState === Camera.ActiveState

    function updateText(text) {
        cameraText.text = text
    }

    Rectangle {
        color: "#000000"
        anchors.fill: parent
    }

    Camera {
        id: camera
        cameraState: Camera.LoadedState
        captureMode: Camera.CaptureViewfinder
        focus.focusMode: CameraFocus.FocusContinuous
        focus.focusPointMode: CameraFocus.FocusPointAuto
    }

    // Lies beneath the video output, which covers it once frames arrive.
    Text {
        text: "Initializing camera, please wait..."
        anchors.centerIn: parent
        visible: videoOutput.visible
    }

    VideoOutput {
        id: videoOutput
        source: camera
        autoOrientation: true
        anchors.fill: parent
        filters: [qzxingFilter]

        QZXingFilter {
            id: qzxingFilter
            decoder {
                enabledDecoders: QZXing.DecoderFormat_CODE_128
                tryHarder: true
                // The filter leaves its decoder's ways of trying harder
                // undefined; unset, tryHarder mostly does nothing and only
                // rows near the middle of the frame are scanned.
                tryHarderType: QZXing.TryHarderBehaviour_ThoroughScanning | QZXing.TryHarderBehaviour_Rotate
            }
            // The whole frame is decoded; reading contentRect and sourceRect
            // re-evaluates the binding when they change.
            captureRect: {
                videoOutput.contentRect
                videoOutput.sourceRect
                return videoOutput.mapRectToSource(videoOutput.mapNormalizedRectToItem(Qt.rect(0, 0, 1, 1)))
            }
        }

        // Only marks the middle of the picture.
        Rectangle {
            id: captureZone
            color: "transparent"
            border.color: "red"
            border.width: 2
            width: parent.width / 2 + border.width
            height: parent.height / 2 + border.width
            anchors.centerIn: parent
        }
    }

    Component.onCompleted: {
        cameraManager.initialize(camera, qzxingFilter.decoder)
        cameraManager.textChanged.connect(updateText)
        cameraManager.initializationDone()
    }

    ToolBar {
        id: myTolbar
        opacity: 1
        visible: true
        height: Math.max(50, parent.height * 0.07)
        anchors.top: parent.top
        style: ToolBarStyle {
            padding {
                left: 8
                right: 8
                top: 3
                bottom: 3
            }
            background: Rectangle {
                color: "#55FFFFFF"
            }
        }

        RowLayout {
            anchors.fill: parent

            ToolButton {
                width: height
                height: parent.height
                anchors.verticalCenter: parent.verticalCenter
                activeFocusOnPress: true
                onClicked: cameraManager.cameraClose()

                Image {
                    source: "images/arrow_back.png"
                    anchors.fill: parent
                    anchors.margins: 4
                }
            }

            Text {
                id: cameraText
                text: ""
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.WordWrap
                fontSizeMode: Text.Fit
                minimumPointSize: 10
                elide: Label.ElideRight
                Layout.fillWidth: true
                Layout.fillHeight: true
            }
        }
    }
}
