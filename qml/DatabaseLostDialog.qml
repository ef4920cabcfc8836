import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Brightlore

// The database file gone while running: writing has stopped; what is open
// can be saved to a new file. Closed with Esc, it comes back at the next
// refused write until what is open is saved.
PlainDialog {
    id: lostDialog
    // The running application's frame (AppFrame): its app and start.
    property var frame: null
    objectName: "database_lost_dialog"
    readonly property var s: l10n.s
    property string outcome: ""
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(600, frame.width - 48)
    modal: true
    closePolicy: Popup.CloseOnEscape
    title: s.databaseLostTitle
    readonly property bool overwritten: frame.app !== null && frame.app.databaseOverwritten
    Component.onCompleted: open()
    // Saving is what the dialog is for: Enter does it at once.
    onOpened: if (saveButton.visible) saveButton.forceActiveFocus(Qt.TabFocusReason)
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
            text: frame.app ? frame.app.rescuePath : ""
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
        target: frame.app
        function onDatabaseSaved(outcome) {
            if (!lostDialog.asked)
                return
            lostDialog.asked = false
            lostDialog.outcome = outcome
        }
    }
    footer: DialogButtonBox {
        Button {
            id: saveButton
            objectName: "database_lost_save"
            visible: !lostDialog.overwritten
            enabled: frame.app !== null && !frame.app.savingDatabase
            flat: true
            text: lostDialog.s.databaseLostSave
            onClicked: {
                lostDialog.outcome = ""
                lostDialog.asked = true
                frame.app.saveOpenDatabase(rescueField.text)
            }
        }
    }
}
