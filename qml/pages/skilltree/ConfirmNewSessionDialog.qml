import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Brightlore

// Asks before a student starts another session on a knowledge point that
// has sessions already; any close but the start button is a "no".
PlainDialog {
    id: dialog
    required property var detail
    required property var strings

    objectName: "tree_confirm_dialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(480, (parent ? parent.width : 480) - 48)
    title: strings.treeConfirmNewSessionTitle
    closePolicy: Popup.CloseOnEscape

    Label {
        objectName: "tree_confirm_text"
        width: dialog.availableWidth
        text: dialog.detail.confirmText
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
    }

    footer: DialogButtonBox {
        Button {
            objectName: "tree_confirm_cancel"
            flat: true
            text: dialog.strings.treeCancel
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        RaisedButton {
            id: startButton
            objectName: "tree_confirm_start"
            highlighted: true
            text: dialog.strings.treeStartNewSession
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }

    Connections {
        target: dialog.detail
        function onConfirmChanged() {
            if (dialog.detail.confirmVisible && !dialog.visible)
                dialog.open()
            else if (!dialog.detail.confirmVisible && dialog.visible)
                dialog.close()
        }
    }
    // The keyboard starts on the asked-for action: Enter answers yes, Esc no.
    onOpened: startButton.forceActiveFocus(Qt.TabFocusReason)
    onAccepted: detail.answerConfirm(true)
    onRejected: detail.answerConfirm(false)
    // A button has answered before the dialog closes.
    onClosed: Qt.callLater(detail.answerConfirm, false)
}
