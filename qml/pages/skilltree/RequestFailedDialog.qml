import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Brightlore

// Why a tap on a detail row opened nothing.
PlainDialog {
    id: dialog
    required property var detail
    required property var strings

    objectName: "tree_error_dialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(480, (parent ? parent.width : 480) - 48)
    title: strings.treeRequestFailed
    closePolicy: Popup.CloseOnEscape

    TextEdit {
        objectName: "tree_error_text"
        width: dialog.availableWidth
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.Wrap
        text: dialog.detail.errorMessage
        color: Material.foreground
        font.pixelSize: 15
    }

    footer: DialogButtonBox {
        Button {
            id: closeButton
            objectName: "tree_error_close"
            flat: true
            text: dialog.strings.treeClose
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }

    Connections {
        target: dialog.detail
        function onErrorChanged() {
            if (dialog.detail.errorVisible && !dialog.visible)
                dialog.open()
            else if (!dialog.detail.errorVisible && dialog.visible)
                dialog.close()
        }
    }
    // Enter or Esc closes it; the text stays selectable with the mouse.
    onOpened: closeButton.forceActiveFocus(Qt.TabFocusReason)
    onClosed: detail.closeError()
}
