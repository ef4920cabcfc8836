import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// Speech events of the signed-in user; events of one snippet close together
// share a row.
Page {
    id: page
    font.capitalization: Font.MixedCase
    objectName: "tts_logs_page"
    readonly property var s: controller.l10n ? controller.l10n.s : ({})
    property alias controller: controller

    TtsLogsPageController { id: controller }

    // Esc goes back; an open details dialog takes Esc itself.
    focus: true
    StackView.onActivated: page.forceActiveFocus()
    Keys.onEscapePressed: event => {
        event.accepted = true
        if (!details.visible && page.StackView.view)
            page.StackView.view.pop()
    }

    header: ToolBar {
        Material.foreground: "white"
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.rightMargin: 4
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
            IconToolButton {
                objectName: "tts_logs_refresh"
                iconName: "refresh"
                iconColor: "white"
                text: page.s.logsRefresh
                onClicked: controller.refresh()
            }
        }
    }

    BusyIndicator {
        objectName: "tts_logs_loading"
        anchors.centerIn: parent
        visible: controller.loading
        running: controller.loading
    }

    Label {
        objectName: "tts_logs_status"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, page.width - 48)
        visible: !controller.loading && (controller.errorText !== "" || controller.rows.length === 0)
        text: controller.errorText !== "" ? page.s.logsFailed + controller.errorText : page.s.logsTtsEmpty
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: Material.secondaryTextColor
    }

    ListView {
        objectName: "tts_logs_list"
        anchors.fill: parent
        visible: !controller.loading && controller.errorText === ""
        clip: true
        model: controller.rows
        delegate: ItemDelegate {
            required property var modelData
            objectName: "tts_row_" + modelData.index
            focusPolicy: Qt.StrongFocus
            width: ListView.view.width
            leftPadding: 16
            contentItem: ColumnLayout {
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: modelData.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                }
                Label {
                    Layout.fillWidth: true
                    text: modelData.subtitle
                    textFormat: Text.PlainText
                    color: Material.secondaryTextColor
                    elide: Text.ElideRight
                }
            }
            onClicked: {
                details.lines = controller.detailLines(modelData.index)
                details.open()
            }
        }
    }

    LogDetailsDialog {
        id: details
        objectName: "tts_details_dialog"
        title: page.s.logsTtsDetails
        closeText: page.s.logsClose
    }
}
