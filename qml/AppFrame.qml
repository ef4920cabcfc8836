import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Brightlore

// The running application: the role gate's page at the base of the page
// stack; full pages (settings, logs) are pushed on top of it.
Item {
    id: root
    property var app: null

    StackView {
        id: stack
        objectName: "page_stack"
        anchors.fill: parent
        initialItem: gatePage
    }

    Item {
        id: gatePage
        AuthGate { id: gate }

        Loader {
            id: pageLoader
            objectName: "gate_page"
            anchors.fill: parent
            function load() { setSource(gate.pageUrl, gate.pageProperties) }
            Component.onCompleted: load()
        }

        Connections {
            target: gate
            function onPageChanged() { pageLoader.load() }
        }
    }

    Connections {
        target: navigator
        function onPushRequested(page) { stack.push(page) }
        function onPushWithPropertiesRequested(page, properties) { stack.push(page, properties) }
    }

    // Back on the role gate's page, keyboard focus returns to where it was.
    Connections {
        target: stack
        function onCurrentItemChanged() {
            if (stack.currentItem === gatePage && pageLoader.item)
                pageLoader.item.forceActiveFocus()
        }
    }
}
