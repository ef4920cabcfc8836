import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

Page {
    id: page
    font.capitalization: Font.MixedCase
    objectName: "tts_logs_page"
    readonly property var s: controller.l10n ? controller.l10n.s : ({})

    TtsLogsPageController { id: controller }

    header: ToolBar {
        Material.background: Material.primary
        Material.foreground: "white"
        RowLayout {
            anchors.fill: parent
            ToolButton {
                text: "\u2190"
                font.pixelSize: 20
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                text: page.s.logsTtsTitle
                font.pixelSize: 20
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
            ToolButton {
                objectName: "tts_logs_refresh"
                text: "\u21bb"
                font.pixelSize: 20
                ToolTip.visible: hovered
                ToolTip.text: page.s.logsRefresh
                onClicked: controller.refresh()
            }
        }
    }

    Label {
        anchors.centerIn: parent
        visible: controller.entries.length === 0
        text: controller.errorText !== "" ? controller.errorText : page.s.logsEmpty
        opacity: 0.7
    }

    ListView {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        clip: true
        model: controller.entries
        delegate: Pane {
            required property var modelData
            width: ListView.view.width
            Material.elevation: 1
            ColumnLayout {
                width: parent.width
                Label {
                    Layout.fillWidth: true
                    font.bold: true
                    elide: Text.ElideRight
                    text: modelData.createdAt + "  ·  " + modelData.event
                          + (modelData.statusCode !== undefined ? "  ·  " + modelData.statusCode : "")
                          + (modelData.model !== "" ? "  ·  " + modelData.model : "")
                }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: modelData.message
                    visible: text !== ""
                }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    maximumLineCount: 4
                    elide: Text.ElideRight
                    opacity: 0.7
                    text: modelData.textSnippet
                    visible: text !== ""
                }
            }
        }
    }
}
