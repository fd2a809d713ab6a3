import QtQuick 2.5
import QtWebEngine 1.2
import QtWebChannel 1.0
import DesktopBridge 1.0
import QtQuick.Window 2.2

// The web view with the learning package and the bridge published to it as
// "shellInterface". Once a page is connected the window never closes by
// itself: a close request is reported to the page, which ends the program
// with exitApplication. Until then nobody could answer the report, so closing
// the window ends the program. A render process that dies ends it too, with
// a failure code.
Item {
    property var showNormal: true
    // Why the page cannot answer a close request; empty while it loads fine.
    property string pageProblem: ""
    readonly property int renderProcessFailureExitCode: 1
    anchors.fill: parent

    // The engine's text for a failed load, when it is plain text, and its
    // error number. For some failures the engine gives the template of its
    // own error page (markup with placeholders) in place of a text; that
    // says nothing to a reader of the log.
    function loadFailureReason(loadRequest) {
        var text = String(loadRequest.errorString || "")
        var number = "error " + loadRequest.errorCode
        if (text === "" || /[<>]/.test(text))
            return number
        return text + " (" + number + ")"
    }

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

        onLoadingChanged: {
            // An aborted navigation (net error -3) leaves the page that was
            // shown in place.
            if (loadRequest.status === WebEngineView.LoadFailedStatus && loadRequest.errorCode !== -3) {
                var reason = loadFailureReason(loadRequest)
                pageProblem = "the page failed to load (" + loadRequest.url + ": " + reason + ")"
                console.warn("The page failed to load: " + loadRequest.url + ": " + reason)
            } else if (loadRequest.status === WebEngineView.LoadSucceededStatus) {
                pageProblem = ""
            }
        }

        onRenderProcessTerminated: {
            if (terminationStatus === WebEngineView.NormalTerminationStatus) {
                Qt.quit()
                return
            }
            var names = {}
            names[WebEngineView.AbnormalTerminationStatus] = "abnormal termination"
            names[WebEngineView.CrashedTerminationStatus] = "crashed"
            names[WebEngineView.KilledTerminationStatus] = "killed"
            console.error("The web engine's render process ended: " + names[terminationStatus]
                          + ", exit code " + exitCode + "; the program ends")
            Qt.exit(renderProcessFailureExitCode)
        }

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
                var problem = pageProblem
                if (problem === "" && !bridge.pageConnected())
                    problem = "the page has not connected to shellInterface"
                if (problem !== "") {
                    console.warn("The window was closed and the program ends: " + problem)
                    Qt.quit()
                    return
                }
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
