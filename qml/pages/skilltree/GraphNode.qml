import QtQuick
import QtQuick.Controls.Material

// One node of the skill-tree graph: a square in its progress colour, framed
// orange while selected and in the accent colour while it has the keyboard;
// a tap selects it.
Rectangle {
    id: node
    required property var modelData
    required property string nodeId
    property string selectedId
    property var nodeColors: ({})
    signal tapped(string id)

    objectName: "tree_node_" + nodeId
    // Reached with Tab; Enter or Space selects it as a tap does.
    activeFocusOnTab: true
    // Only Tab gives it the keyboard: the window's focus ring goes round it
    // too, so the place shows beside the orange frame of a selected one.
    readonly property bool visualFocus: activeFocus
    Accessible.role: Accessible.Button
    Accessible.name: nodeId
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            event.accepted = true
            node.tapped(node.nodeId)
        }
    }
    implicitWidth: modelData.size
    implicitHeight: modelData.size
    radius: 6
    color: nodeColors[nodeId] !== undefined ? nodeColors[nodeId] : "#e0e0e0"
    border.width: 2
    // The keyboard's place shows too: the squares carry no text to underline.
    border.color: selectedId === nodeId ? Material.color(Material.Orange)
                : activeFocus ? Material.accentColor : "transparent"

    TapHandler {
        onTapped: node.tapped(node.nodeId)
    }
}
