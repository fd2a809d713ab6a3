import QtQuick 2.4

// The page of the main window's stack: the platform's web view.
Item {
    id: root

    Loader {
        id: webviewContainer
        focus: true
        anchors.fill: parent
        source: stateManager.isMobile() ? "MobileWebView.qml" : "DesktopWebView.qml"
    }
}
