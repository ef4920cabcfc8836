import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// The sessions of the tapped knowledge point as a bottom sheet; a student
// may also start a new one. Closing it any other way dismisses it.
Drawer {
    id: sheet
    required property var detail
    required property var strings

    objectName: "tree_session_picker"
    edge: Qt.BottomEdge
    modal: true
    interactive: true
    width: parent ? parent.width : 0
    height: Math.min(list.contentHeight + 16, (parent ? parent.height : 600) * 0.6)
    // While the confirmation is open the sheet stays put beneath it.
    closePolicy: detail.confirmVisible ? Popup.NoAutoClose
                                       : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
    parent: Overlay.overlay
    // The style's sheet is drawn through a shadow layer, which software
    // rendering leaves out: the tiles stood on the tree.
    background: ElevatedBox {
        color: sheet.Material.dialogColor
        elevation: sheet.Material.elevation
    }

    function sync() {
        if (detail.pickerVisible && !sheet.opened && !sheet.visible)
            sheet.open()
        else if (!detail.pickerVisible && sheet.visible)
            sheet.close()
    }
    Connections {
        target: sheet.detail
        function onPickerChanged() { sheet.sync() }
        function onConfirmChanged() { sheet.sync() }
    }
    // The keyboard is the sheet's while it is open: Tab and the arrows move
    // through its tiles, Enter or Space opens one. The first session starts
    // with it (the new-session tile when there is none); the list alone
    // would hold the focus without passing it to a tile. The tile shows the
    // focus as it does after Tab.
    focus: true
    onOpened: {
        if (list.count > 0) {
            list.currentIndex = 0
            list.positionViewAtBeginning()
            list.currentItem.forceActiveFocus(Qt.TabFocusReason)
        } else if (list.headerItem && list.headerItem.visible && list.headerItem.children.length > 0) {
            list.headerItem.children[0].forceActiveFocus(Qt.TabFocusReason)
        } else {
            list.forceActiveFocus()
        }
    }
    onClosed: {
        detail.dismissPicker()
        Qt.callLater(sheet.sync)
    }

    ListView {
        id: list
        objectName: "tree_picker_list"
        anchors.fill: parent
        keyNavigationEnabled: true
        // The arrows move the current tile; the keyboard goes with it, shown.
        onCurrentItemChanged: {
            if (currentItem && activeFocus)
                currentItem.focusReason = Qt.TabFocusReason
        }
        anchors.topMargin: 8
        clip: true
        model: sheet.detail.pickerSessions
        header: Column {
            width: list.width
            visible: sheet.detail.pickerOffersNew
            height: visible ? implicitHeight : 0
            ItemDelegate {
                objectName: "tree_picker_new"
                activeFocusOnTab: true
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                width: parent.width
                text: sheet.strings.treeStartNewSession
                leftPadding: 56
                AppIcon {
                    anchors.left: parent.left
                    anchors.leftMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    name: "add"
                    color: Material.foreground
                }
                onClicked: sheet.detail.requestNewSession()
            }
            Rectangle {
                width: parent.width
                height: 1
                color: Material.dividerColor
            }
        }
        delegate: ItemDelegate {
            required property var sessionId
            required property string title
            objectName: "tree_picker_session_" + sessionId
            width: ListView.view.width
            focus: ListView.isCurrentItem
            activeFocusOnTab: true
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            leftPadding: 56
            contentItem: Label {
                text: title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
            }
            onClicked: sheet.detail.pickSession(sessionId)
        }
    }
}
