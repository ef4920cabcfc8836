import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Brightlore

// The running application: the role gate's page at the base of the page
// stack; full pages (settings, logs) are pushed on top of it.
Item {
    id: root
    property var app: null
    // The start this frame belongs to: it offers the ways out of a database
    // found damaged while running.
    property var bootstrap: null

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

    // The database file gone while running: writing has stopped; what is
    // open can be saved to a new file. The dialog is made when first
    // needed, from its own file: its types are not loaded with the frame,
    // and its bold title, laid out though hidden, would bring in a face of
    // the UI font of its own.
    Loader {
        id: lostDialogLoader
        readonly property bool lost: root.app !== null && root.app.databaseLost
        // Made once, then kept with what it shows.
        active: false
        function make() {
            if (active)
                return
            setSource("DatabaseLostDialog.qml", { frame: root })
            active = true
        }
        onLostChanged: if (lost) make()
        Component.onCompleted: if (lost) make()
    }

    Connections {
        target: root.app
        function onDatabaseLostAgain() {
            if (!lostDialogLoader.active)
                lostDialogLoader.make()
            else if (lostDialogLoader.item)
                lostDialogLoader.item.open()
        }
    }

    // Part of the database found damaged while running: what can still be
    // read may be saved to a new file, and the start-up screen's ways out
    // are offered. Made when first needed, from its own file.
    Loader {
        id: damagedDialogLoader
        readonly property bool damaged: root.bootstrap !== null && root.bootstrap.damagedWhileRunning
        active: false
        function make() {
            if (active)
                return
            setSource("DatabaseDamagedDialog.qml", { frame: root })
            active = true
        }
        onDamagedChanged: if (damaged) make()
        Component.onCompleted: if (damaged) make()
    }

    Connections {
        target: root.bootstrap
        function onDamagedAgain() {
            if (damagedDialogLoader.item && !damagedDialogLoader.item.visible)
                damagedDialogLoader.item.open()
        }
    }

    Connections {
        target: navigator
        function onPushRequested(page, properties) { stack.push(page, properties) }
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
