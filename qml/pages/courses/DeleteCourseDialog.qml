import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// Deleting a course after the teacher typed the confirmation phrase.
PlainDialog {
    id: dialog
    objectName: "delete_course_dialog"
    property var actions: null
    property bool answered: false
    function ask() {
        answered = false
        confirmField.text = ""
        open()
    }
    anchors.centerIn: Overlay.overlay
    width: Math.min(520, (Overlay.overlay ? Overlay.overlay.width : 560) - 48)
    modal: true
    // Drawn plainly: the elevation shadow needs a layer effect.
    background: Rectangle { color: "white"; radius: 4 }
    title: actions ? actions.dialogTitle : ""
    // The title is the course's subject: shown as plain text.
    header: Label {
        objectName: "delete_course_title"
        text: dialog.title
        textFormat: Text.PlainText
        elide: Label.ElideRight
        padding: 24
        bottomPadding: 0
        font.bold: true
        font.pixelSize: 16
    }
    onOpened: confirmField.focusField()

    ColumnLayout {
        width: parent.width
        spacing: 12
        Label {
            objectName: "delete_course_warning"
            Layout.fillWidth: true
            text: "This deletes local and marketplace course data for this course. Students may lose progress linked to this course."
            wrapMode: Text.Wrap
        }
        TextEdit {
            objectName: "delete_course_phrase"
            Layout.fillWidth: true
            text: dialog.actions ? dialog.actions.confirmationPhrase : ""
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            // The phrase holds the course's name, which may need an input
            // method to type: Tab reaches it selected, so Ctrl+C and then
            // Ctrl+V in the field below confirm it.
            activeFocusOnTab: true
            selectByKeyboard: true
            onActiveFocusChanged: if (activeFocus) selectAll()
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            wrapMode: TextEdit.Wrap
            font.weight: Font.Medium
            font.family: dialog.font.family
            font.pixelSize: dialog.font.pixelSize
            color: Material.foreground
        }
        LabeledTextField {
            id: confirmField
            Layout.fillWidth: true
            label: "Type confirmation text"
            fieldKey: "delete_course_confirmation"
            // Enter confirms once the phrase matches, as the button does.
            onAccepted: if (deleteButton.enabled) dialog.accept()
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "delete_course_cancel"
            text: l10n.s.courseDialogCancel
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            id: deleteButton
            objectName: "delete_course_confirm"
            text: l10n.s.courseDialogDelete
            flat: true
            enabled: dialog.actions !== null && dialog.actions.confirmationPhrase !== ""
                     && dialog.actions.confirmationMatches(confirmField.text)
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
    onAccepted: { answered = true; actions.answerDialog(confirmField.text) }
    onClosed: if (!answered) { answered = true; actions.answerDialog(undefined) }
}
