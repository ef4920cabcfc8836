import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// One prompt name of the selected scope: what is in force, the actions and
// the saved versions. Expanded or not is kept by the controller, so it
// survives the data changing underneath.
PlainCard {
    id: section
    property var data_: ({})
    property var s: ({})
    property var ctl: null
    readonly property string promptName: data_.promptName || ""
    readonly property bool expanded: data_.expanded === true
    objectName: "prompt_section_" + promptName
    Material.background: "white"
    padding: 0

    ColumnLayout {
        width: parent.width
        spacing: 0

        ItemDelegate {
            objectName: "prompt_section_header_" + section.promptName
            focusPolicy: Qt.StrongFocus
            Layout.fillWidth: true
            onClicked: section.ctl.setExpanded(section.promptName, !section.expanded)
            contentItem: RowLayout {
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: section.data_.label || ""
                        font.pixelSize: 16
                        font.weight: Font.Medium
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "prompt_section_subtitle_" + section.promptName
                        Layout.fillWidth: true
                        text: section.data_.subtitle || ""
                        color: Material.secondaryTextColor
                        elide: Text.ElideRight
                    }
                }
                Label {
                    text: section.expanded ? "\u25B2" : "\u25BC"
                    color: Material.secondaryTextColor
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 12
            visible: section.expanded
            spacing: 4

            Flow {
                Layout.fillWidth: true
                spacing: 8
                RaisedButton {
                    objectName: "prompt_edit_" + section.promptName
                    text: section.s.promptEdit
                    highlighted: true
                    onClicked: section.ctl.openEditor(section.promptName)
                }
                RaisedButton {
                    objectName: "prompt_preview_" + section.promptName
                    text: section.s.promptPreview
                    onClicked: section.ctl.showPreview(section.promptName)
                }
                Button {
                    objectName: "prompt_use_default_" + section.promptName
                    text: section.s.promptUseDefault
                    flat: true
                    onClicked: section.ctl.useDefault(section.promptName)
                }
            }

            Label {
                Layout.topMargin: 8
                text: section.s.promptHistory
                font.weight: Font.Medium
            }
            Label {
                objectName: "prompt_no_history_" + section.promptName
                visible: (section.data_.history || []).length === 0
                text: section.s.promptNoHistory
                color: Material.secondaryTextColor
            }
            Repeater {
                model: section.data_.history || []
                delegate: RowLayout {
                    id: row
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    spacing: 8
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label {
                            objectName: "prompt_history_time_" + section.promptName + "_" + row.index
                            Layout.fillWidth: true
                            text: row.modelData.time
                            textFormat: Text.PlainText
                        }
                        Label {
                            Layout.fillWidth: true
                            text: row.modelData.snippet
                            textFormat: Text.PlainText
                            color: Material.secondaryTextColor
                            wrapMode: Text.Wrap
                            elide: Text.ElideRight
                            maximumLineCount: 2
                        }
                    }
                    Button {
                        objectName: "prompt_diff_" + section.promptName + "_" + row.index
                        text: "Diff"
                        flat: true
                        onClicked: section.ctl.showDiff(section.promptName, row.modelData.id)
                    }
                    Button {
                        objectName: "prompt_use_" + section.promptName + "_" + row.index
                        text: section.s.promptUse
                        flat: true
                        onClicked: section.ctl.useVersion(section.promptName, row.modelData.id)
                    }
                }
            }
        }
    }
}
