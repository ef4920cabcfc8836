import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore
import "prompts"

Page {
    id: page
    objectName: "prompt_settings_page"
    font.capitalization: Font.MixedCase

    property int teacherId: 0
    readonly property var s: controller.l10n ? controller.l10n.s : ({})
    readonly property int columnWidth: Math.min(960, width - 48)

    PromptSettingsPageController {
        id: controller
        objectName: "prompt_settings_controller"
        teacherId: page.teacherId
        onEditorRequested: editor => editorDialog.openFor(editor)
        onValidationFailed: (title, message) => {
            validationDialog.title = title
            validationDialog.message = message
            validationDialog.open()
        }
        onTextDialogRequested: (kind, title, text) => {
            textDialog.kind = kind
            textDialog.title = title
            textDialog.text = text
            textDialog.open()
        }
    }

    // Esc goes back; an open dialog takes Esc itself.
    focus: true
    StackView.onActivated: page.forceActiveFocus()
    Keys.onEscapePressed: event => {
        event.accepted = true
        if (!(editorDialog.visible || validationDialog.visible || textDialog.visible) && page.StackView.view)
            page.StackView.view.pop()
    }

    header: ToolBar {
        Material.background: Material.primary
        Material.foreground: "white"
        // No shadow: it needs a shader effect, which software rendering
        // lacks, and the bar was not drawn there at all.
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "prompt_settings_back"
                text: "\u2190"
                font.pixelSize: 20
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                text: page.s.promptTitle
                font.pixelSize: 20
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
        }
    }

    // A plain item between page and scroll area: the page takes no size
    // from the column, which takes its width from the page.
    Item {
        anchors.fill: parent

    ScrollView {
        id: scroller
        objectName: "prompt_settings_scroll"
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            x: (scroller.availableWidth - width) / 2
            width: page.columnWidth
            spacing: 16

            Item { Layout.preferredHeight: 8 }

            ProgressBar {
                objectName: "prompt_scopes_progress"
                Layout.fillWidth: true
                indeterminate: true
                visible: controller.loading && controller.loadError === ""
            }
            Label {
                objectName: "prompt_scopes_error"
                Layout.fillWidth: true
                visible: controller.loadError !== ""
                text: controller.loadError
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Material.color(Material.Red)
            }

            ColumnLayout {
                Layout.fillWidth: true
                visible: !controller.loading
                spacing: 2
                Label {
                    text: page.s.promptScope
                    font.pixelSize: 13
                    color: Material.secondaryTextColor
                }
                OutlinedComboBox {
                    id: scopeBox
                    objectName: "prompt_scope_selector"
                    Layout.fillWidth: true
                    model: controller.scopeLabels
                    currentIndex: controller.selectedIndex
                    onActivated: index => controller.selectScope(index)
                    delegate: ItemDelegate {
                        required property var modelData
                        required property int index
                        width: scopeBox.width
                        highlighted: scopeBox.highlightedIndex === index
                        contentItem: Label {
                            text: modelData
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                }
            }

            StudentProfileCard {
                Layout.fillWidth: true
                visible: !controller.loading && controller.selectedIndex >= 0
                section: controller.profile
                s: page.s
            }

            ProfilePreviewCard {
                Layout.fillWidth: true
                visible: !controller.loading && controller.selectedIndex >= 0
                preview: controller.preview
                s: page.s
            }

            // Five fixed sections: the delegates stay while their data changes.
            Repeater {
                model: controller.loading || controller.selectedIndex < 0 ? 0 : 5
                delegate: PromptSection {
                    required property int index
                    Layout.fillWidth: true
                    data_: controller.sections[index]
                    s: page.s
                    ctl: controller
                }
            }

            Item { Layout.preferredHeight: 24 }
        }
    }
    }

    PromptEditorDialog {
        id: editorDialog
        s: page.s
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(880, page.width - 32)
        height: Math.min(760, page.height - 32)
        onSaveRequested: (promptName, text) => controller.saveEditor(promptName, text)
    }

    PlainDialog {
        id: validationDialog
        objectName: "prompt_validation_dialog"
        property string message: ""
        modal: true
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(480, page.width - 32)
        TextEdit {
            objectName: "prompt_validation_message"
            width: parent.width
            text: validationDialog.message
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font: page.font
            color: Material.foreground
        }
        footer: DialogButtonBox {
            Button { text: page.s.promptClose; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
        }
    }

    PlainDialog {
        id: textDialog
        objectName: "prompt_text_dialog"
        property string kind: ""
        property string text: ""
        modal: true
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(880, page.width - 32)
        height: Math.min(640, page.height - 32)
        ScrollView {
            anchors.fill: parent
            TextArea {
                objectName: "prompt_text_dialog_text"
                text: textDialog.text
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.family: textDialog.kind === "diff" ? "monospace" : page.font.family
                background: null
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "prompt_text_dialog_close"
                text: page.s.promptClose
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
    }
}
