import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The bare frame shown before the services exist: a spinner, or the start-up
// failure. The failure itself is English only (the text table is not in use
// yet); a database that cannot be used also gets the ways out, in the
// system's language.
Pane {
    id: root
    property string errorText: ""
    // The start whose failure is shown, for the ways out of a database that
    // cannot be used.
    property var bootstrap: null
    readonly property bool recovery: root.bootstrap !== null && root.bootstrap.recoveryOffered
    padding: 24

    BusyIndicator {
        objectName: "startup_spinner"
        anchors.centerIn: parent
        running: root.errorText.length === 0
        visible: running
    }

    Label {
        objectName: "startup_error"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, root.availableWidth)
        visible: root.errorText.length > 0 && !root.recovery
        text: root.errorText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }

    // Loaded only when needed: the spinner's first frame waits for no more
    // types than it shows.
    Loader {
        anchors.centerIn: parent
        width: Math.min(720, root.availableWidth)
        active: root.recovery
        source: "DatabaseRecoveryView.qml"
        onLoaded: {
            item.bootstrap = Qt.binding(() => root.bootstrap)
            item.errorText = Qt.binding(() => root.errorText)
        }
    }
}
