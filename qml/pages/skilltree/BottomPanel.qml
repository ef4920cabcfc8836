import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// Below the graph: the count of unparsed outline lines with the raw text on
// request, and the selected node's detail panel.
Rectangle {
    id: panel
    required property var controller
    required property var strings
    readonly property var detail: controller.detail

    color: Material.backgroundColor

    Rectangle {
        anchors.top: parent.top
        width: parent.width
        height: 1
        color: Material.dividerColor
    }

    PanScrollView {
        id: scroller
        objectName: "tree_panel_scroll"
        anchors.fill: parent
        anchors.topMargin: 1
        padding: 12
        barReserve: verticalBar.implicitWidth

        ColumnLayout {
            id: column
            spacing: 8

            RowLayout {
                objectName: "tree_unparsed_row"
                visible: panel.controller.unparsedCount > 0
                spacing: 12
                Label {
                    objectName: "tree_unparsed_count"
                    text: panel.strings.treeUnparsedLines + panel.controller.unparsedCount
                }
                Button {
                    objectName: "tree_toggle_raw"
                    flat: true
                    text: panel.controller.showRaw ? panel.strings.treeHideRaw : panel.strings.treeShowRaw
                    onClicked: panel.controller.toggleRaw()
                }
            }

            Rectangle {
                objectName: "tree_raw_box"
                visible: panel.controller.unparsedCount > 0 && panel.controller.showRaw
                Layout.fillWidth: true
                Layout.preferredHeight: 120
                color: Material.color(Material.Grey, Material.Shade100)
                radius: 4
                Flickable {
                    anchors.fill: parent
                    anchors.margins: 8
                    clip: true
                    contentHeight: rawText.implicitHeight
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
                    TextEdit {
                        id: rawText
                        objectName: "tree_raw_text"
                        width: parent.width
                        readOnly: true
                        selectByMouse: true
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.Wrap
                        text: panel.controller.unparsedText
                        color: Material.foreground
                        font.family: "monospace"
                    }
                }
            }

            Repeater {
                id: rows
                model: panel.detail.rows
                delegate: DetailRow {
                    Layout.fillWidth: true
                    detail: panel.detail
                    strings: panel.strings
                }
            }
        }
    }

    // The selected row stays in view when the rows change.
    function revealSelected() {
        const index = panel.detail.selectedRow
        const item = index >= 0 ? rows.itemAt(index) : null
        if (!item)
            return
        const top = item.mapToItem(scroller.contentItem, 0, 0).y
        const bottom = top + item.height
        const maxY = Math.max(0, scroller.contentHeight - scroller.height)
        if (top - 8 < scroller.contentY)
            scroller.contentY = Math.max(0, Math.min(maxY, top - 8))
        else if (bottom + 8 > scroller.contentY + scroller.height)
            scroller.contentY = Math.max(0, Math.min(maxY, bottom + 8 - scroller.height))
    }
    Connections {
        target: panel.detail
        function onRowsChanged() { Qt.callLater(panel.revealSelected) }
    }
    onHeightChanged: Qt.callLater(panel.revealSelected)
    onVisibleChanged: if (visible) Qt.callLater(panel.revealSelected)
}
