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
    // needed: its bold title, laid out though hidden, would bring in a face
    // of the UI font of its own. Closed with Esc, it comes back at the next
    // refused write until what is open is saved.
    Loader {
        id: lostDialogLoader
        readonly property bool lost: root.app !== null && root.app.databaseLost
        // Set, not bound: once made, the dialog stays with what it shows.
        active: false
        onLostChanged: if (lost) active = true
        Component.onCompleted: if (lost) active = true
        sourceComponent: Component {
            PlainDialog {
                id: lostDialog
                objectName: "database_lost_dialog"
                readonly property var s: l10n.s
                property string outcome: ""
                parent: Overlay.overlay
                anchors.centerIn: parent
                width: Math.min(600, root.width - 48)
                modal: true
                closePolicy: Popup.CloseOnEscape
                title: s.databaseLostTitle
                readonly property bool overwritten: root.app !== null && root.app.databaseOverwritten
                Component.onCompleted: open()
                Column {
                    width: lostDialog.availableWidth
                    spacing: 12
                    Label {
                        width: parent.width
                        objectName: "database_lost_text"
                        text: lostDialog.overwritten ? lostDialog.s.databaseOverwrittenText
                                                     : lostDialog.s.databaseLostText
                        wrapMode: Text.WordWrap
                    }
                    TextField {
                        id: rescueField
                        objectName: "database_lost_path"
                        visible: !lostDialog.overwritten
                        width: parent.width
                        placeholderText: lostDialog.s.databaseLostPath
                        text: root.app ? root.app.rescuePath : ""
                    }
                    BusyIndicator {
                        objectName: "database_lost_busy"
                        running: lostDialog.asked
                        visible: running
                    }
                    Label {
                        objectName: "database_lost_outcome"
                        width: parent.width
                        text: lostDialog.outcome
                        wrapMode: Text.WordWrap
                        visible: text !== ""
                    }
                }
                // The copy is saved off the window's thread; its outcome
                // arrives when it is done.
                property bool asked: false
                Connections {
                    target: root.app
                    function onDatabaseSaved(outcome) {
                        if (!lostDialog.asked)
                            return
                        lostDialog.asked = false
                        lostDialog.outcome = outcome
                    }
                }
                footer: DialogButtonBox {
                    Button {
                        objectName: "database_lost_save"
                        visible: !lostDialog.overwritten
                        enabled: root.app !== null && !root.app.savingDatabase
                        flat: true
                        text: lostDialog.s.databaseLostSave
                        onClicked: {
                            lostDialog.outcome = ""
                            lostDialog.asked = true
                            root.app.saveOpenDatabase(rescueField.text)
                        }
                    }
                }
            }
        }
    }

    Connections {
        target: root.app
        function onDatabaseLostAgain() {
            if (!lostDialogLoader.active)
                lostDialogLoader.active = true
            else if (lostDialogLoader.item)
                lostDialogLoader.item.open()
        }
    }

    // Part of the database found damaged while running: what can still be
    // read may be saved to a new file, and the start-up screen's ways out
    // are offered. Closed with Esc, it comes back at the next damaged read
    // or write.
    Loader {
        id: damagedDialogLoader
        readonly property bool damaged: root.bootstrap !== null && root.bootstrap.damagedWhileRunning
        active: false
        onDamagedChanged: if (damaged) active = true
        Component.onCompleted: if (damaged) active = true
        sourceComponent: Component {
            PlainDialog {
                id: damagedDialog
                objectName: "database_damaged_dialog"
                focus: true
                readonly property var s: l10n.s
                property string outcome: ""
                parent: Overlay.overlay
                anchors.centerIn: parent
                width: Math.min(720, root.width - 48)
                height: Math.min(implicitHeight, root.height - 48)
                modal: true
                closePolicy: Popup.CloseOnEscape
                Component.onCompleted: open()
                onOpened: recoveryView.focusFirstButton()
                // The copy is read off the window's thread, for seconds on a
                // large file; its outcome arrives when it is done.
                property bool asked: false
                Connections {
                    target: root.app
                    function onDatabaseSaved(outcome) {
                        if (!damagedDialog.asked)
                            return
                        damagedDialog.asked = false
                        damagedDialog.outcome = outcome
                    }
                }
                Flickable {
                    anchors.fill: parent
                    contentHeight: damagedColumn.implicitHeight
                    implicitHeight: damagedColumn.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    Column {
                        id: damagedColumn
                        width: damagedDialog.availableWidth
                        spacing: 12
                        DatabaseRecoveryView {
                            id: recoveryView
                            width: parent.width
                            bootstrap: root.bootstrap
                            title: damagedDialog.s.dbDamagedTitle
                            errorText: damagedDialog.s.dbDamagedText
                        }
                        TextField {
                            id: salvageField
                            objectName: "database_damaged_path"
                            width: parent.width
                            placeholderText: damagedDialog.s.databaseLostPath
                            Accessible.name: damagedDialog.s.databaseLostPath
                            text: root.app ? root.app.rescuePath : ""
                        }
                        Row {
                            spacing: 12
                            Button {
                                objectName: "database_damaged_save"
                                text: damagedDialog.s.dbDamagedSave
                                enabled: root.app !== null && !root.app.savingDatabase
                                onClicked: {
                                    damagedDialog.outcome = ""
                                    damagedDialog.asked = true
                                    root.app.saveOpenDatabase(salvageField.text)
                                }
                            }
                            BusyIndicator {
                                objectName: "database_damaged_busy"
                                running: damagedDialog.asked
                                visible: running
                            }
                        }
                        Label {
                            objectName: "database_damaged_outcome"
                            width: parent.width
                            text: damagedDialog.outcome
                            wrapMode: Text.WordWrap
                            visible: text !== ""
                        }
                    }
                }
            }
        }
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
