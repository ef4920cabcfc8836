import QtQuick
import QtQuick.Controls
import QtTest
import Brightlore

Item {
    id: root
    width: 600
    height: 500

    Component {
        id: bigContent
        PanScrollView {
            width: 400
            height: 300
            Rectangle { objectName: "content"; width: 2000; height: 1600; color: "teal" }
        }
    }
    Component {
        id: smallContent
        PanScrollView {
            width: 400
            height: 300
            horizontal: true
            Rectangle { width: 100; height: 80; color: "teal" }
        }
    }

    TestCase {
        name: "PanScrollView"
        when: windowShown

        function make(component, props) {
            const view = createTemporaryObject(component, root, props || {})
            verify(view)
            waitForRendering(view)
            return view
        }

        function drag(view, dx, dy) {
            // Several small steps, as a hand moves; no flick speed left over.
            mousePress(view, 300, 200)
            for (let i = 1; i <= 10; ++i)
                mouseMove(view, 300 + dx * i / 10, 200 + dy * i / 10, 20)
            wait(50)
            mouseRelease(view, 300 + dx, 200 + dy)
            tryCompare(view, "moving", false)
        }

        function test_verticalOnly() {
            const view = make(bigContent)
            compare(view.contentWidth, view.width)
            compare(view.child.width, 400) // laid out to the view's width
            drag(view, -150, -120)
            compare(view.contentX, 0)
            verify(view.contentY > 0)
            verify(!view.ScrollBar.horizontal.visible)
            verify(view.ScrollBar.vertical.visible)
            // The thumb shows without the user touching anything.
            tryVerify(function() { return view.ScrollBar.vertical.contentItem.opacity > 0 })
        }

        function test_mouseDragPansBothAxes() {
            const view = make(bigContent, {horizontal: true})
            compare(view.child.width, 2000)
            compare(view.contentWidth, 2000)
            drag(view, -150, -120)
            verify(view.contentX > 0, view.contentX)
            verify(view.contentY > 0, view.contentY)
            verify(view.ScrollBar.horizontal.visible)
        }

        function test_wheelScrollsVertically() {
            const view = make(bigContent, {horizontal: true})
            mouseWheel(view, 200, 150, 0, -240)
            tryVerify(function() { return view.contentY > 0 })
            compare(view.contentX, 0)
        }

        function test_turningHorizontalOnStartsAtTheStartEdge() {
            const view = make(bigContent)
            view.contentY = 200
            view.horizontal = true
            compare(view.contentX, 0)
            drag(view, -150, 0)
            verify(view.contentX > 0)
            view.horizontal = false
            compare(view.contentX, 0)
            view.horizontal = true
            compare(view.contentX, 0)
            compare(view.contentY, 200)
        }

        function test_paddingSurroundsTheContent() {
            const view = make(bigContent, {horizontal: true, padding: 200})
            compare(view.contentWidth, 2400)
            compare(view.contentHeight, 2000)
            const content = findChild(view, "content")
            compare(content.mapToItem(view.contentItem, 0, 0).x, 200)
        }

        function test_smallContentDoesNotScroll() {
            const view = make(smallContent)
            drag(view, -150, -120)
            compare(view.contentX, 0)
            compare(view.contentY, 0)
            mouseWheel(view, 200, 150, 0, -240)
            wait(50)
            compare(view.contentY, 0)
            compare(view.ScrollBar.vertical.size, 1)
            // No thumb as long as the track where nothing can move.
            wait(300)
            compare(view.ScrollBar.vertical.contentItem.opacity, 0)
        }
    }
}
