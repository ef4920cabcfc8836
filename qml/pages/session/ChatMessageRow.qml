import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// One message of the session: label and time, then the content. Tutor answers
// are Markdown with math; everything else is plain, selectable text.
Item {
    id: row

    required property var messageId
    required property bool isTutor
    required property string title
    required property string content
    required property real progress
    required property var actions
    property bool compact: false

    // A button of the row was pressed, by its action name.
    signal actionTriggered(string name)

    // The content's text style: the body style two sizes up.
    readonly property font contentFont: Qt.font({
        family: "Microsoft YaHei UI",
        pixelSize: 16
    })

    objectName: "message_row_" + messageId
    implicitHeight: column.implicitHeight + 16

    ColumnLayout {
        id: column
        x: 16
        y: 8
        width: row.width - 32
        spacing: 4

        Label {
            objectName: "message_title_" + row.messageId
            Layout.fillWidth: true
            text: row.title
            textFormat: Text.PlainText
            font.family: "Microsoft YaHei UI"
            font.weight: Font.Medium
            color: Material.secondaryTextColor
            elide: Text.ElideRight
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            Loader {
                id: content
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                sourceComponent: row.isTutor ? tutorContent : plainContent
            }
            Loader {
                Layout.alignment: Qt.AlignTop
                active: !row.compact
                visible: active // no spacing kept for it when compact
                sourceComponent: actionBar
            }
        }

        // Narrow windows put the buttons under the content, 8 pixels below
        // it, right-aligned and wrapping.
        Loader {
            Layout.fillWidth: true
            Layout.topMargin: 4
            active: row.compact
            visible: active
            sourceComponent: compactActionBar
        }

        ProgressBar {
            objectName: "message_progress_" + row.messageId
            Layout.fillWidth: true
            Layout.topMargin: 6
            visible: row.progress >= 0
            from: 0
            to: 1
            value: Math.max(0, row.progress)
        }
    }

    Component {
        id: actionBar
        Row {
            objectName: "message_actions_" + row.messageId
            spacing: 0
            Repeater {
                model: row.actions
                IconToolButton {
                    required property var modelData
                    objectName: "message_" + modelData.name + "_" + row.messageId
                    iconName: modelData.icon
                    text: modelData.tooltip
                    enabled: modelData.enabled
                    onClicked: row.actionTriggered(modelData.name)
                }
            }
        }
    }

    Component {
        id: compactActionBar
        Item {
            implicitHeight: wrapped.implicitHeight
            Flow {
                id: wrapped
                objectName: "message_actions_" + row.messageId
                // As wide as the buttons need, at most the row: pushed right.
                readonly property real natural: {
                    let total = 0
                    for (let i = 0; i < buttons.count; ++i) {
                        const button = buttons.itemAt(i)
                        if (button)
                            total += button.implicitWidth
                    }
                    return total + Math.max(0, buttons.count - 1) * spacing
                }
                anchors.right: parent.right
                width: Math.min(parent.width, natural)
                spacing: 4
                Repeater {
                    id: buttons
                    model: row.actions
                    IconToolButton {
                        required property var modelData
                        objectName: "message_" + modelData.name + "_" + row.messageId
                        iconName: modelData.icon
                        text: modelData.tooltip
                        enabled: modelData.enabled
                        onClicked: row.actionTriggered(modelData.name)
                    }
                }
            }
        }
    }

    Component {
        id: tutorContent
        MathMarkdownView {
            objectName: "msg_" + row.messageId
            width: content.width
            text: row.content
            font: row.contentFont
        }
    }

    Component {
        id: plainContent
        TextEdit {
            objectName: "msg_" + row.messageId
            width: content.width
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            text: row.content
            font: row.contentFont
            color: Material.foreground
            selectionColor: Material.textSelectionColor
        }
    }
}
