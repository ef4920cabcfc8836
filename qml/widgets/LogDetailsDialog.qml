import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The details of one log row: a scrollable column of plain lines, headings
// and selectable long texts.
Dialog {
    id: dialog
    property var lines: []
    property string closeText: "Close"
    modal: true
    // Drawn plainly: the elevation shadow needs a layer effect.
    background: Rectangle { color: "white"; radius: 4 }
    anchors.centerIn: parent
    width: Math.min(760, parent ? parent.width - 48 : 760)
    height: Math.min(640, parent ? parent.height - 48 : 640)

    ScrollView {
        anchors.fill: parent
        clip: true
        contentWidth: availableWidth
        ColumnLayout {
            width: parent.width
            spacing: 6
            Repeater {
                model: dialog.lines
                TextEdit {
                    required property var modelData
                    required property int index
                    objectName: "log_detail_" + index
                    Layout.fillWidth: true
                    Layout.topMargin: modelData.kind === "heading" ? 8 : 0
                    text: modelData.text
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: modelData.kind === "body"
                    wrapMode: TextEdit.Wrap
                    font.bold: modelData.kind === "heading"
                    color: Material.foreground
                }
            }
        }
    }
    footer: DialogButtonBox {
        Button {
            objectName: "log_details_close"
            text: dialog.closeText
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }
}
