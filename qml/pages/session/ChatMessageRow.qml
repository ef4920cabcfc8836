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
    property bool compact: false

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
            // The row's actions sit here at full width (below the content
            // when compact); they come with the message actions.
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
