import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// The profile and preference texts in force for the selected scope.
PlainCard {
    id: card
    objectName: "prompt_preview_card"
    property var preview: null
    property var s: ({})
    Material.background: "white"
    padding: 16

    ColumnLayout {
        width: parent.width
        spacing: 6

        ProgressBar {
            Layout.fillWidth: true
            indeterminate: true
            visible: card.preview !== null && card.preview.loading
        }
        Label {
            objectName: "prompt_preview_error"
            Layout.fillWidth: true
            visible: card.preview !== null && !card.preview.loading && card.preview.errorText !== ""
            text: card.preview ? card.preview.errorText : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Material.color(Material.Red)
        }
        ColumnLayout {
            Layout.fillWidth: true
            visible: card.preview !== null && !card.preview.loading && card.preview.errorText === ""
            spacing: 6
            Label {
                text: card.s.promptPreviewHeading
                font.pixelSize: 18
                font.weight: Font.Medium
            }
            Label {
                text: card.s.promptPreviewProfile
                font.weight: Font.Medium
                color: Material.secondaryTextColor
            }
            TextEdit {
                objectName: "prompt_preview_profile"
                Layout.fillWidth: true
                text: card.preview ? card.preview.profileText : ""
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font: card.font
                color: Material.foreground
            }
            Label {
                text: card.s.promptPreviewPreferences
                font.weight: Font.Medium
                color: Material.secondaryTextColor
            }
            TextEdit {
                objectName: "prompt_preview_preferences"
                Layout.fillWidth: true
                text: card.preview ? card.preview.preferencesText : ""
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font: card.font
                color: Material.foreground
            }
        }
    }
}
