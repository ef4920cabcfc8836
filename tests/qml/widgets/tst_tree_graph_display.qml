import QtQuick
import QtTest
import Brightlore

Item {
    id: root
    width: 800
    height: 600

    Component {
        id: nodeCard
        Rectangle {
            required property var modelData
            required property string nodeId
            objectName: "node_" + nodeId
            implicitWidth: modelData.w || 100
            implicitHeight: modelData.h || 40
            color: "teal"
        }
    }

    Component {
        id: graphComponent
        TreeGraphDisplay { delegate: nodeCard }
    }

    Component {
        id: pannedGraph
        PanScrollView {
            width: 800
            height: 600
            horizontal: true
            padding: 200
            property alias graph: graph
            TreeGraphDisplay { id: graph; delegate: nodeCard }
        }
    }

    TestCase {
        name: "TreeGraphDisplay"
        when: windowShown

        function outline(count) {
            const nodes = [{id: "root", parent: ""}]
            let made = 1
            for (let c = 1; made < count; ++c) {
                nodes.push({id: "" + c, parent: "root"}); ++made
                for (let s = 1; s <= 10 && made < count; ++s) {
                    nodes.push({id: c + "." + s, parent: "" + c}); ++made
                    for (let p = 1; p <= 9 && made < count; ++p) {
                        nodes.push({id: c + "." + s + "." + p, parent: c + "." + s, w: 80 + (p * 13) % 60}); ++made
                    }
                }
            }
            return nodes
        }

        function test_layoutAndEdges() {
            const g = createTemporaryObject(graphComponent, root, {nodes: [
                {id: "r", parent: "", w: 100, h: 40},
                {id: "a", parent: "r", w: 100, h: 40},
                {id: "b", parent: "r", w: 100, h: 50},
                {id: "a", parent: "r", w: 500, h: 500}, // added once
                {id: "b1", parent: "b", w: 200, h: 20}
            ]})
            compare(g.nodeCount, 4)
            compare(g.itemForNode("a").x, 0)
            compare(g.itemForNode("a").y, 100)
            compare(g.itemForNode("a").width, 100)
            compare(g.itemForNode("b").x, 130)
            compare(g.itemForNode("b1").x, 80)
            compare(g.itemForNode("b1").y, 210)
            compare(g.itemForNode("r").x, 65)
            compare(g.implicitWidth, 280)
            compare(g.implicitHeight, 230)
            compare(g.edgePaths.length, 3)
            for (let i = 0; i < g.edgePaths.length; ++i)
                compare(g.edgePaths[i].length, 4)
            verify(g.itemForNode("missing") === null)
        }

        function test_newNodesLayOutAfresh() {
            const g = createTemporaryObject(graphComponent, root, {nodes: outline(30)})
            const before = g.layoutCount
            const oldItem = g.itemForNode("1.1")
            g.nodes = [{id: "x", parent: ""}, {id: "y", parent: "x"}]
            compare(g.nodeCount, 2)
            verify(g.layoutCount > before)
            verify(g.itemForNode("1.1") === null)
            tryVerify(function() { return oldItem === null || oldItem.parent === null })
            compare(g.itemForNode("y").y, 100)
        }

        function test_aNodeGrowingMovesItsNeighbours() {
            const g = createTemporaryObject(graphComponent, root, {nodes: [
                {id: "r", parent: ""}, {id: "a", parent: "r"}, {id: "b", parent: "r"}]})
            compare(g.itemForNode("b").x, 130)
            g.itemForNode("a").implicitWidth = 300
            tryCompare(g.itemForNode("b"), "x", 330)
            compare(g.itemForNode("a").width, 300)
        }

        function test_panningTwoThousandNodesDoesNotLayOutAgain() {
            const view = createTemporaryObject(pannedGraph, root)
            const started = Date.now()
            view.graph.nodes = outline(2000)
            const built = Date.now() - started
            compare(view.graph.nodeCount, 2000)
            verify(view.contentWidth > view.width)
            const layouts = view.graph.layoutCount
            for (let i = 0; i < 30; ++i) {
                view.contentX += 97
                view.contentY += 13
                waitForRendering(view)
            }
            compare(view.graph.layoutCount, layouts)
            verify(view.contentX > 0)
            console.log("2000 nodes built and laid out in " + built + " ms")
        }
    }
}
