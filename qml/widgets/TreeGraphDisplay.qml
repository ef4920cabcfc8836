import QtQuick
import QtQuick.Shapes
import Brightlore

// A tree graph with its edges stroked beneath the nodes.
TreeGraphView {
    id: graph
    property color edgeColor: "#9e9e9e"
    property real edgeWidth: 1.5

    Shape {
        z: -1
        width: graph.implicitWidth
        height: graph.implicitHeight
        ShapePath {
            strokeColor: graph.edgeColor
            strokeWidth: graph.edgeWidth
            fillColor: "transparent"
            PathMultiline { paths: graph.edgePaths }
        }
    }
}
