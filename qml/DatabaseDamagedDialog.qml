import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Brightlore

// Part of the database found damaged while running: what can still be read
// may be saved to a new file, and the start-up screen's ways out are
// offered. Closed with Esc, it comes back at the next damaged read or write.
PlainDialog {
    id: damagedDialog
    // The running application's frame (AppFrame): its app and start.
    property var frame: null
    objectName: "database_damaged_dialog"
    focus: true
    readonly property var s: l10n.s
    property string outcome: ""
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(720, frame.width - 48)
    height: Math.min(implicitHeight, frame.height - 48)
    modal: true
    closePolicy: Popup.CloseOnEscape
    Component.onCompleted: open()
    onOpened: recoveryView.focusFirstButton()
    // The copy is read off the window's thread, for seconds on a
    // large file; its outcome arrives when it is done.
    property bool asked: false
    Connections {
        target: frame.app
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
                bootstrap: frame.bootstrap
                title: damagedDialog.s.dbDamagedTitle
                errorText: damagedDialog.s.dbDamagedText
            }
            TextField {
                id: salvageField
                objectName: "database_damaged_path"
                width: parent.width
                placeholderText: damagedDialog.s.databaseLostPath
                Accessible.name: damagedDialog.s.databaseLostPath
                text: frame.app ? frame.app.rescuePath : ""
            }
            Row {
                spacing: 12
                Button {
                    objectName: "database_damaged_save"
                    text: damagedDialog.s.dbDamagedSave
                    enabled: frame.app !== null && !frame.app.savingDatabase
                    onClicked: {
                        damagedDialog.outcome = ""
                        damagedDialog.asked = true
                        frame.app.saveOpenDatabase(salvageField.text)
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
