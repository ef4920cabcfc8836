import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// The template editor of one prompt with the variables it may use.
PlainDialog {
    id: dialog
    objectName: "prompt_editor_dialog"
    property var s: ({})
    property var editor: ({})
    signal saveRequested(string promptName, string text)
    modal: true
    title: editor.title || ""

    function openFor(data) {
        editor = data
        templateArea.text = data.text
        open()
        templateArea.forceActiveFocus()
    }

    onAccepted: saveRequested(editor.promptName, templateArea.text)

    ScrollView {
        id: body
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: body.availableWidth
            spacing: 6

            Label {
                text: dialog.s.promptTemplate
                font.pixelSize: 13
                color: templateArea.activeFocus ? Material.accentColor : Material.secondaryTextColor
            }
            ScrollView {
                Layout.fillWidth: true
                // Eight lines, growing to eighteen.
                Layout.preferredHeight: Math.min(Math.max(templateArea.implicitHeight, metrics.lineSpacing * 8 + 24),
                                                 metrics.lineSpacing * 18 + 24)
                TextArea {
                    id: templateArea
                    objectName: "prompt_editor_text"
                    wrapMode: TextEdit.Wrap
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    FontMetrics { id: metrics; font: templateArea.font }
                }
            }
            Label {
                objectName: "prompt_editor_required"
                Layout.fillWidth: true
                text: dialog.editor.required || ""
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "prompt_editor_allowed"
                Layout.fillWidth: true
                text: dialog.editor.allowed || ""
                wrapMode: Text.Wrap
            }
            Label {
                Layout.topMargin: 8
                text: "Prompt variables"
                font.weight: Font.Medium
            }
            Repeater {
                model: dialog.editor.promptRows || []
                delegate: VariableHelpRow { required property var modelData; row: modelData; Layout.fillWidth: true }
            }
            Label {
                Layout.topMargin: 8
                text: "All supported variables"
                font.weight: Font.Medium
            }
            Repeater {
                model: dialog.editor.allRows || []
                delegate: VariableHelpRow { required property var modelData; row: modelData; Layout.fillWidth: true }
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "prompt_editor_cancel"
            text: dialog.s.promptCancel
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: "prompt_editor_save"
            text: dialog.s.promptSave
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
