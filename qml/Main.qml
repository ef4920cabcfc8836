import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Brightlore

// The one window. Shows the start-up spinner, the start-up failure or the
// running application of the current start; main shows it full screen.
ApplicationWindow {
    id: window
    title: "Brightlore"
    width: 1280
    height: 800
    visible: false
    font.family: "Microsoft YaHei UI"
    // The current Material generation writes button and tab texts as given.
    font.capitalization: Font.MixedCase

    Material.theme: Material.Light
    Material.primary: Material.Teal
    Material.accent: Material.Teal

    readonly property var bootstrap: appHost ? appHost.bootstrap : null

    // The content is made once the window is complete, and so has its size:
    // a page made before would be laid out twice, its tab bar's indicator
    // sliding into place in the first frames.
    property bool completed: false
    Component.onCompleted: completed = true

    Loader {
        id: content
        objectName: "app_content"
        anchors.fill: parent
        active: window.completed
        sourceComponent: {
            if (!window.bootstrap || window.bootstrap.status === AppBootstrap.Starting)
                return startingView
            if (window.bootstrap.status === AppBootstrap.Failed)
                return failedView
            return runningView
        }
    }

    Component {
        id: startingView
        StartupScreen { }
    }

    Component {
        id: failedView
        StartupScreen {
            errorText: window.bootstrap ? window.bootstrap.errorText : ""
            bootstrap: window.bootstrap
        }
    }

    // The running application's frame, the focus ring and the snack bar are
    // loaded by name once the spinner is up: the spinner's first frame does
    // not wait for their types.
    readonly property bool started: window.bootstrap !== null && window.bootstrap.status !== AppBootstrap.Starting

    Component {
        id: runningView
        Loader {
            source: "AppFrame.qml"
            onLoaded: {
                item.app = Qt.binding(() => window.bootstrap ? window.bootstrap.app : null)
                item.bootstrap = Qt.binding(() => window.bootstrap)
            }
        }
    }

    Loader {
        active: window.started
        parent: Overlay.overlay
        z: 100001
        sourceComponent: FocusRing { window: Window.window }
    }

    // In the popup layer, above every dialog and its dimming; it belongs to
    // the window, so page changes and restarts leave it in place.
    Loader {
        active: window.started
        parent: Overlay.overlay
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: snackBarHost ? snackBarHost.bottomClearance : 0
        z: 100000
        sourceComponent: SnackBarView {
            objectName: "snack_bar_view"
            host: snackBarHost
        }
    }
}
