import QtQuick
import QtQuick.Controls
import QtTest
import Brightlore

// The bar and the spinner shown while the application waits step along a
// few times a second, and only while they are shown.
Item {
    id: root
    width: 600
    height: 200

    Item {
        id: holder
        anchors.fill: parent
        BusyBar { id: bar; width: 400; height: 2 }
        StepSpinner { id: spinner; y: 20; width: 20; height: 20 }
    }

    TestCase {
        name: "WaitingIndicators"
        when: windowShown

        function init() {
            holder.visible = true
            bar.visible = true
            spinner.visible = true
            bar.running = true
            spinner.running = true
        }

        function test_stepsWhileShown_data() {
            return [{tag: "bar", item: bar}, {tag: "spinner", item: spinner}]
        }

        function test_stepsWhileShown(data) {
            const item = data.item
            verify(item.moving)
            const first = item.step
            tryVerify(() => item.step !== first, 5000)
            // Not faster than ten steps a second: twice in 150 ms at most.
            const at = item.step
            wait(150)
            verify(Math.abs(item.step - at) <= 2 || item.step < at)
        }

        function test_stillWhenHidden_data() {
            return [{tag: "bar", item: bar}, {tag: "spinner", item: spinner}]
        }

        function test_stillWhenHidden(data) {
            const item = data.item
            verify(item.moving)
            item.visible = false
            verify(!item.moving)
            item.visible = true
            verify(item.moving)
            // Hidden with what holds it.
            holder.visible = false
            verify(!item.moving)
            holder.visible = true
            verify(item.moving)
            item.running = false
            verify(!item.moving)
        }

        Component {
            id: hiddenSpinner
            StepSpinner { visible: false; width: 20; height: 20 }
        }

        // A spinner that waits hidden has no dots until first shown; then
        // it keeps them, and keeps its size throughout.
        function test_dotsMadeWhenFirstShown() {
            const made = createTemporaryObject(hiddenSpinner, root)
            const dots = () => Array.from(made.children).filter(c => c instanceof Rectangle).length
            compare(dots(), 0)
            compare(made.width, 20)
            made.visible = true
            compare(dots(), 8)
            verify(made.moving)
            made.visible = false
            compare(dots(), 8)
        }
    }
}
