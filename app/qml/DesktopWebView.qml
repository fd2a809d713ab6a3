import QtQuick 2.5
import QtWebEngine 1.2
import QtWebChannel 1.0
import DesktopBridge 1.0
import QtQuick.Window 2.2

// The web view with the learning package and the bridge published to it as
// "shellInterface". The window never closes by itself: a close request is
// reported to the page, which ends the program with exitApplication.
Item {
    property var showNormal: true
    anchors.fill: parent

    DesktopBridge {
        id: bridge
        WebChannel.id: "shellInterface"
    }

    WebEngineView {
        id: webview
        anchors.fill: parent
        visible: true
        url: pathsManager.get("wrapperStartupPath")
        webChannel.registeredObjects: [bridge]

        onRenderProcessTerminated: Qt.quit()

        onFullScreenRequested: {
            if (request.toggleOn) {
                // Remember whether the window was in full screen before the page asked.
                showNormal = mainWindow.visibility !== Window.FullScreen
                mainWindow.showFullScreen()
            } else if (showNormal) {
                mainWindow.showNormal()
            }
            request.accept()
        }

        Component.onCompleted: {
            webview.settings.autoLoadImages = true
            webview.settings.playbackRequiresUserGesture = false
            mainWindow.closing.connect(function (ev) {
                ev.accepted = false
                bridge.onWindowClose()
            })
        }

        Connections {
            target: shellApp
            function onApplicationStateChanged() { bridge.stateChanged(Qt.application.state) }
            function onApplicationEvent(event) { bridge.applicationEvent(event) }
        }
    }
}
