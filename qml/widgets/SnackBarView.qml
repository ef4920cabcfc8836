import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Shows the window's current snack-bar text at the bottom.
Item {
    id: root
    property var host: null
    readonly property string message: host ? host.current : ""
    height: bar.height + 24

    Rectangle {
        id: bar
        objectName: "snack_bar"
        visible: root.message.length > 0
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(Math.max(label.implicitWidth + 48, 344), root.width - 32)
        height: label.implicitHeight + 28
        radius: 4
        color: "#323232"

        Label {
            id: label
            objectName: "snack_bar_text"
            anchors.fill: parent
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            color: "white"
            text: root.message
        }
    }
}
