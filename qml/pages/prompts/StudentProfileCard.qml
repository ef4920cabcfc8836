import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// The student prompt profile stored for exactly the selected scope.
PlainCard {
    id: card
    objectName: "prompt_profile_card"
    property var section: null
    property var s: ({})
    readonly property var keys: ["grade_level", "reading_level", "preferred_language", "interests",
                                 "preferred_tone", "preferred_pace", "preferred_format", "support_notes"]
    Material.background: "white"
    padding: 16

    ColumnLayout {
        width: parent.width
        spacing: 8

        Label {
            text: card.s.promptProfileHeading
            font.pixelSize: 18
            font.weight: Font.Medium
        }
        Label {
            Layout.fillWidth: true
            text: card.s.promptProfileDescription
            wrapMode: Text.Wrap
            color: Material.secondaryTextColor
        }
        ProgressBar {
            objectName: "prompt_profile_progress"
            Layout.fillWidth: true
            indeterminate: true
            visible: card.section !== null && card.section.loading
        }
        GridLayout {
            Layout.fillWidth: true
            visible: card.section !== null && !card.section.loading
            columns: card.width > 640 ? 2 : 1
            columnSpacing: 16
            rowSpacing: 8
            Repeater {
                model: 8
                delegate: ColumnLayout {
                    id: field
                    required property int index
                    readonly property string key: card.keys[index]
                    readonly property bool notes: key === "support_notes"
                    Layout.fillWidth: true
                    Layout.columnSpan: notes ? 2 : 1
                    Layout.preferredWidth: 1
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: card.s["promptField_" + field.key] || ""
                        font.pixelSize: 13
                        color: Material.secondaryTextColor
                        elide: Text.ElideRight
                    }
                    TextField {
                        objectName: "prompt_profile_" + field.key
                        visible: !field.notes
                        Layout.fillWidth: true
                        selectByMouse: true
                        text: card.section ? card.section.values[field.index] : ""
                        onTextEdited: if (card.section) card.section.setValue(field.index, text)
                    }
                    ScrollView {
                        visible: field.notes
                        Layout.fillWidth: true
                        // Two lines, growing to four.
                        Layout.preferredHeight: Math.min(Math.max(notesArea.implicitHeight,
                                                                  notesArea.lineHeight * 2 + notesArea.topPadding + notesArea.bottomPadding),
                                                         notesArea.lineHeight * 4 + notesArea.topPadding + notesArea.bottomPadding)
                        TextArea {
                            id: notesArea
                            readonly property real lineHeight: fontMetrics.lineSpacing
                            objectName: field.notes ? "prompt_profile_support_notes" : ""
                            wrapMode: TextEdit.Wrap
                            selectByMouse: true
                            textFormat: TextEdit.PlainText
                            text: card.section && field.notes ? card.section.values[field.index] : ""
                            onTextChanged: if (card.section && field.notes && activeFocus) card.section.setValue(field.index, text)
                            FontMetrics { id: fontMetrics; font: notesArea.font }
                        }
                    }
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            visible: card.section !== null && !card.section.loading
            spacing: 8
            RaisedButton {
                objectName: "prompt_profile_save"
                text: card.s.promptSave
                highlighted: true
                onClicked: card.section.save()
            }
            Button {
                objectName: "prompt_profile_clear"
                text: card.s.promptProfileClear
                flat: true
                onClicked: card.section.clear()
            }
            Label {
                objectName: "prompt_profile_status"
                Layout.fillWidth: true
                text: card.section ? card.section.statusText : ""
                color: Material.secondaryTextColor
                elide: Text.ElideRight
            }
        }
    }
}
