import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Window
import Brightlore

// One answer as read-only, selectable text with its formulas typeset in the
// text flow. Copying puts the formulas' TeX source on the clipboard. A display
// formula wider than the view is drawn smaller, down to 70 %; past that the
// answer scrolls sideways, and nothing is drawn beyond the view's edge.
Item {
    id: root

    property string text
    property font font: Qt.application.font
    property color color: Material.foreground
    readonly property alias textEdit: edit
    readonly property alias controller: state
    // The context menu, made when first asked for: a menu per answer in a
    // long session costs more than the answers' text.
    property Menu contextMenu: null
    function menu() {
        if (!contextMenu)
            contextMenu = contextMenuComponent.createObject(root)
        return contextMenu
    }
    readonly property alias flickable: flick
    readonly property bool scrollsSideways: flick.contentWidth > flick.width + 0.5
    // The sideways scroll bar, made the first time the answer scrolls
    // sideways: most answers never do, and a bar costs more than a short
    // answer. Made once the layout has settled (before the next frame): while
    // an answer is first laid out it can overflow for a moment.
    property ScrollBar sidewaysBar: null
    function makeSidewaysBar() {
        if (scrollsSideways && !sidewaysBar)
            sidewaysBar = sidewaysBarComponent.createObject(flick)
    }
    onScrollsSidewaysChanged: if (scrollsSideways && !sidewaysBar) Qt.callLater(makeSidewaysBar)

    // No implicit width: asking the TextEdit for one lays the whole answer out
    // twice on every change (once unwrapped), and rows set their width anyway.
    implicitHeight: flick.height

    Flickable {
        id: flick
        width: root.width
        height: edit.implicitHeight + (root.scrollsSideways && root.sidewaysBar ? root.sidewaysBar.height : 0)
        contentWidth: Math.max(width, Math.ceil(edit.contentWidth))
        contentHeight: edit.implicitHeight
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        interactive: root.scrollsSideways
        clip: true

        ScrollBar.horizontal: root.sidewaysBar

        TextEdit {
            id: edit
            width: flick.width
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
                onTapped: root.menu().popup()
            }
        }
    }

    // The document is handed over once the TextEdit has set itself up, so its
    // own initialisation cannot clear what the controller wrote.
    Component.onCompleted: {
        state.textDocument = edit.textDocument
        if (scrollsSideways)
            Qt.callLater(makeSidewaysBar)
    }

    MathMarkdownViewController {
        id: state
        text: root.text
        font: root.font
        color: root.color
        devicePixelRatio: Screen.devicePixelRatio > 0 ? Screen.devicePixelRatio : 1
        availableWidth: edit.width - edit.leftPadding - edit.rightPadding - 2 * edit.textMargin
    }

    Component {
        id: sidewaysBarComponent
        ScrollBar {
            policy: root.scrollsSideways ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
    }

    Component {
        id: contextMenuComponent
        Menu {
            id: menu
            // Where no text table is set (tests, tools), the English wording stands in.
            readonly property var s: typeof l10n !== "undefined" && l10n ? l10n.s : ({})
            // The style's box is drawn through a shadow layer, which
            // software rendering leaves out: the items stood on the answer.
            background: ElevatedBox {
                implicitWidth: 200
                implicitHeight: menu.Material.menuItemHeight
                radius: 3
                color: menu.Material.dialogColor
                elevation: menu.Material.elevation
            }
            MenuItem {
                text: menu.s.copy || "Copy"
                enabled: edit.selectedText.length > 0
                onTriggered: state.copyRange(edit.selectionStart, edit.selectionEnd)
            }
            MenuItem {
                text: menu.s.selectAll || "Select All"
                onTriggered: edit.selectAll()
            }
        }
    }
}
