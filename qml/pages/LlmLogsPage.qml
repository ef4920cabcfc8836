import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// Model calls of the signed-in user, by teacher, student and day.
Page {
    id: page
    font.capitalization: Font.MixedCase
    objectName: "llm_logs_page"
    readonly property var s: controller.l10n ? controller.l10n.s : ({})
    property alias controller: controller

    LlmLogsPageController { id: controller }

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
                text: page.s.logsLlmTitle
                font.pixelSize: 20
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
            IconToolButton {
                objectName: "llm_logs_refresh"
                iconName: "refresh"
                iconColor: "white"
                text: page.s.logsRefresh
                onClicked: controller.refresh()
            }
        }
    }

    BusyIndicator {
        objectName: "llm_logs_loading"
        anchors.centerIn: parent
        visible: controller.loading
        running: controller.loading
    }

    Label {
        objectName: "llm_logs_status"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, page.width - 48)
        visible: !controller.loading && (controller.errorText !== "" || controller.empty)
        text: controller.errorText !== "" ? page.s.logsFailed + controller.errorText : page.s.logsLlmEmpty
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: Material.secondaryTextColor
    }

    component SectionHeader: ItemDelegate {
        // Rows are buttons: Tab reaches them, Enter opens them.
        focusPolicy: Qt.StrongFocus
        property bool expanded: false
        property int level: 0
        Layout.fillWidth: true
        leftPadding: 16 + level * 24
        font.pixelSize: 16 - level
        font.weight: level === 0 ? Font.Medium : Font.Normal
        contentItem: RowLayout {
            spacing: 8
            Label {
                text: parent.parent.expanded ? "\u25be" : "\u25b8"
                color: Material.secondaryTextColor
            }
            Label {
                Layout.fillWidth: true
                text: parent.parent.text
                textFormat: Text.PlainText
                font: parent.parent.font
                elide: Text.ElideRight
            }
        }
        onClicked: expanded = !expanded
    }

    ScrollView {
        anchors.fill: parent
        visible: !controller.loading && controller.errorText === "" && !controller.empty
        contentWidth: availableWidth
        ColumnLayout {
            width: parent.width
            spacing: 0
            Repeater {
                model: controller.groups
                ColumnLayout {
                    id: teacherGroup
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    spacing: 0
                    SectionHeader {
                        id: teacherHeader
                        objectName: "llm_teacher_" + teacherGroup.index
                        text: teacherGroup.modelData.label
                    }
                    Repeater {
                        model: teacherHeader.expanded ? teacherGroup.modelData.students : []
                        ColumnLayout {
                            id: studentGroup
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            spacing: 0
                            SectionHeader {
                                id: studentHeader
                                objectName: "llm_student_" + teacherGroup.index + "_" + studentGroup.index
                                level: 1
                                text: studentGroup.modelData.label
                            }
                            Repeater {
                                model: studentHeader.expanded ? studentGroup.modelData.dates : []
                                ColumnLayout {
                                    id: dateGroup
                                    required property var modelData
                                    required property int index
                                    Layout.fillWidth: true
                                    spacing: 0
                                    SectionHeader {
                                        id: dateHeader
                                        objectName: "llm_date_" + teacherGroup.index + "_" + studentGroup.index + "_"
                                                    + dateGroup.index
                                        level: 2
                                        text: dateGroup.modelData.label
                                    }
                                    Repeater {
                                        model: dateHeader.expanded ? dateGroup.modelData.entries : []
                                        ItemDelegate {
                                            required property var modelData
                                            objectName: "llm_row_" + modelData.index
                                            focusPolicy: Qt.StrongFocus
                                            Layout.fillWidth: true
                                            leftPadding: 16 + 3 * 24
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
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    LogDetailsDialog {
        id: details
        objectName: "llm_details_dialog"
        title: page.s.logsLlmDetails
        closeText: page.s.logsClose
    }
}
