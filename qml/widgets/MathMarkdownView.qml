import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Window
import Brightlore

// One answer as read-only, selectable text with its formulas typeset in the
// text flow. Copying puts the formulas' TeX source on the clipboard.
Item {
    id: root

    property string text
    property font font: Qt.application.font
    property color color: Material.foreground
    readonly property alias textEdit: edit
    readonly property alias controller: state
    readonly property alias contextMenu: contextMenu

    implicitWidth: edit.implicitWidth
    implicitHeight: edit.implicitHeight

    TextEdit {
        id: edit
        width: root.width
        readOnly: true
        selectByMouse: true
        persistentSelection: true
        wrapMode: TextEdit.Wrap
        textFormat: TextEdit.RichText
        font: root.font
        color: root.color
        selectionColor: root.Material.textSelectionColor
        selectedTextColor: root.color

        Keys.onPressed: event => {
            if (event.matches(StandardKey.Copy)) {
                state.copyRange(edit.selectionStart, edit.selectionEnd)
                event.accepted = true
            }
        }

        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: contextMenu.popup()
        }
    }

    // The document is handed over once the TextEdit has set itself up, so its
    // own initialisation cannot clear what the controller wrote.
    Component.onCompleted: state.textDocument = edit.textDocument

    MathMarkdownViewController {
        id: state
        text: root.text
        font: root.font
        color: root.color
        devicePixelRatio: Screen.devicePixelRatio > 0 ? Screen.devicePixelRatio : 1
    }

    Menu {
        id: contextMenu
        // Where no text table is set (tests, tools), the English wording stands in.
        readonly property var s: typeof l10n !== "undefined" && l10n ? l10n.s : ({})
        MenuItem {
            text: contextMenu.s.copy || "Copy"
            enabled: edit.selectedText.length > 0
            onTriggered: state.copyRange(edit.selectionStart, edit.selectionEnd)
        }
        MenuItem {
            text: contextMenu.s.selectAll || "Select All"
            onTriggered: edit.selectAll()
        }
    }
}
