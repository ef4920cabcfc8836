import QtQuick
import QtQuick.Controls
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
    // Enter on the selected node opens it as a tap on its detail row does.
    signal opened(string id)
    signal expandRequested(string id, bool expanded)

    objectName: "tree_node_" + nodeId
    // Reached with Tab; Enter or Space selects it as a tap does.
    activeFocusOnTab: true
    // Only Tab gives it the keyboard: the window's focus ring goes round it
    // too, so the place shows beside the orange frame of a selected one.
    readonly property bool visualFocus: activeFocus
    readonly property string label: modelData.label !== undefined ? modelData.label : nodeId
    Accessible.role: Accessible.Button
    Accessible.name: label
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            if (node.selectedId === node.nodeId)
                node.opened(node.nodeId)
            else
                node.tapped(node.nodeId)
        } else if (event.key === Qt.Key_Space) {
            event.accepted = true
            node.tapped(node.nodeId)
        } else if ((event.key === Qt.Key_Right || event.key === Qt.Key_Left) && modelData.branch) {
            event.accepted = true
            const open = event.key === Qt.Key_Right
            if (open !== modelData.expanded)
                node.expandRequested(node.nodeId, open)
        }
    }
    // The square has no text: the pointer and the keyboard show its name.
    ToolTip.visible: activeFocus || hover.hovered
    ToolTip.text: label
    ToolTip.delay: activeFocus ? 0 : 500
    HoverHandler { id: hover }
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
