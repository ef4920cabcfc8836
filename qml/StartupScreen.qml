import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The bare frame shown before the services exist: a spinner, or the start-up
// failure. English only: the text table is not in use yet.
Pane {
    id: root
    property string errorText: ""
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
        visible: root.errorText.length > 0
        text: root.errorText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }
}
