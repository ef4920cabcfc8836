import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Blocks the page below while its first synchronisation cycle runs and shows
// the current step. English only. The home page removes it when done.
Item {
    id: root
    property string message: ""
    readonly property string shownText: message.trim().length > 0 ? message.trim() : "Syncing from server..."
    anchors.fill: parent
    z: 100

    // The modal barrier: takes every click, drag, wheel turn and hover, so
    // nothing below reacts; it cannot be dismissed.
    Rectangle {
        anchors.fill: parent
        color: "#8a000000"
    }
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        preventStealing: true
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => wheel.accepted = true
    }

    Pane {
        objectName: "server_sync_overlay"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 32
        width: Math.min(480, root.width - 48)
        padding: 20
        // Drawn plainly: the elevation shadow needs a layer effect, whose
        // textures stay after the overlay has gone.
        background: Rectangle { color: "white"; radius: 4 }

        Column {
            width: parent.width
            spacing: 12
            Label {
                objectName: "server_sync_message"
                width: parent.width
                text: root.shownText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
            ProgressBar {
                width: parent.width
                indeterminate: true
            }
        }
    }
}
