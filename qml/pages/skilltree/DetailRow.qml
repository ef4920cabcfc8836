import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// One knowledge point of the detail panel in its progress colour; the
// selected one is framed orange and, for a teacher viewing a student, carries
// the lit buttons. A tap opens a session on the node.
Rectangle {
    id: row
    required property string nodeId
    required property string idLabel
    required property string text
    required property color fill
    required property bool selected
    required property var detail
    required property var strings

    objectName: "tree_row_" + nodeId
    // Reached with Tab; Enter or Space opens it as a tap does.
    activeFocusOnTab: true
    // Only Tab gives it the keyboard: the window's focus ring goes round it
    // too, so the place shows beside the orange frame of a selected one.
    readonly property bool visualFocus: activeFocus
    Accessible.role: Accessible.Button
    Accessible.name: idLabel + " " + text
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            event.accepted = true
            row.detail.tapRow(row.nodeId)
        }
    }
    implicitHeight: content.implicitHeight + 16
    radius: 6
    color: row.fill
    // Framed orange when selected, in the accent colour while it has the keyboard.
    border.width: selected || activeFocus ? 2 : 1
    border.color: selected ? Material.color(Material.Orange) : activeFocus ? Material.accentColor : "transparent"

    MouseArea {
        objectName: "tree_row_tap_" + row.nodeId
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: row.detail.tapRow(row.nodeId)
    }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 8
        spacing: 8
        Label {
            Layout.preferredWidth: 80
            Layout.alignment: Qt.AlignTop
            text: row.idLabel
            textFormat: Text.PlainText
            font.weight: Font.DemiBold
            color: "#212121"
            elide: Text.ElideRight
        }
        Label {
            objectName: "tree_row_text_" + row.nodeId
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            text: row.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "#212121"
        }
        RowLayout {
            Layout.alignment: Qt.AlignTop
            visible: row.selected && row.detail.litButtonsShown
            spacing: 8
            RaisedButton {
                objectName: "tree_lit_" + row.nodeId
                text: row.strings.treeLit
                topInset: 0
                bottomInset: 0
                implicitHeight: Math.max(32, implicitContentHeight + topPadding + bottomPadding)
                Material.background: row.detail.selectedFullyLit ? Material.color(Material.Green)
                                                                 : Material.color(Material.Grey)
                Material.foreground: "white"
                onClicked: row.detail.pressLit(row.nodeId)
            }
            Button {
                objectName: "tree_all_" + row.nodeId
                text: row.strings.treeAll
                flat: true
                topInset: 0
                bottomInset: 0
                implicitHeight: Math.max(32, implicitContentHeight + topPadding + bottomPadding)
                background: Rectangle {
                    radius: 4
                    color: "transparent"
                    border.width: 1
                    border.color: Material.color(Material.Grey, Material.Shade600)
                }
                Material.foreground: "#212121"
                onClicked: row.detail.pressAll(row.nodeId)
            }
        }
    }
}
