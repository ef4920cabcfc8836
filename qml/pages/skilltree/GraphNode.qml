import QtQuick
import QtQuick.Controls.Material

// One node of the skill-tree graph: a square in its progress colour, framed
// orange while selected; a tap selects it.
Rectangle {
    id: node
    required property var modelData
    required property string nodeId
    property string selectedId
    property var nodeColors: ({})
    signal tapped(string id)

    objectName: "tree_node_" + nodeId
    implicitWidth: modelData.size
    implicitHeight: modelData.size
    radius: 6
    color: nodeColors[nodeId] !== undefined ? nodeColors[nodeId] : "#e0e0e0"
    border.width: 2
    border.color: selectedId === nodeId ? Material.color(Material.Orange) : "transparent"

    TapHandler {
        onTapped: node.tapped(node.nodeId)
    }
}
