import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// A failure of the session screen: its message and, when there are any,
// details, both selectable, with one Close action.
PlainDialog {
    id: dialog

    property var s: ({})
    property string message
    property string details

    modal: true
    width: Math.min(520 + leftPadding + rightPadding, (parent ? parent.width : 600) - 48)
    closePolicy: Popup.CloseOnEscape

    contentItem: ScrollView {
        id: scroll
        implicitHeight: Math.min(body.implicitHeight, 420)
        contentWidth: availableWidth
        clip: true
        ColumnLayout {
            id: body
            width: scroll.availableWidth
            spacing: 4
            Label {
                text: dialog.s.chatDialogMessage
                font.weight: Font.Medium
            }
            TextEdit {
                objectName: "chat_error_message"
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                text: dialog.message
                font: dialog.font
                color: Material.foreground
                selectionColor: Material.textSelectionColor
            }
            Item {
                visible: dialog.details !== ""
                Layout.preferredHeight: 12
            }
            Label {
                visible: dialog.details !== ""
                text: dialog.s.chatDialogDetails
                font.weight: Font.Medium
            }
            TextEdit {
                objectName: "chat_error_details"
                visible: dialog.details !== ""
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                text: dialog.details
                font: dialog.font
                color: Material.foreground
                selectionColor: Material.textSelectionColor
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            id: closeButton
            objectName: "chat_error_close"
            flat: true
            text: dialog.s.chatClose
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }

    // Enter or Esc closes it; the texts stay selectable with the mouse.
    onOpened: closeButton.forceActiveFocus(Qt.TabFocusReason)
}
