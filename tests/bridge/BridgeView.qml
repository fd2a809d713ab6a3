import QtQuick 2.5
import QtWebEngine 1.2
import DesktopBridge 1.0

// A web view with the bridge, as the front end builds it; the bridge can be
// removed on its own.
Item {
    Loader {
        objectName: "bridgeLoader"
        sourceComponent: Component { DesktopBridge {} }
    }

    WebEngineView {
        objectName: "webview"
        anchors.fill: parent
        url: firstPage
    }
}
