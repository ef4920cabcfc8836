import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// One student's tutoring sessions on this device, newest first, with a
// course filter and deletion.
Page {
    id: page
    objectName: "student_sessions_page"
    readonly property var s: l10n.s
    property alias studentId: controller.studentId
    property alias initialCourseVersionId: controller.initialCourseVersionId
    property alias controller: controller

    StudentSessionsPageController { id: controller }

    // Esc goes back; an open dialog takes Esc itself.
    focus: true
    StackView.onActivated: page.forceActiveFocus()
    Keys.onEscapePressed: event => {
        event.accepted = true
        if (!deleteDialog.visible && page.StackView.view)
            page.StackView.view.pop()
    }

    header: ToolBar {
        Material.foreground: "white"
        // No shadow: it needs a shader effect, which software rendering
        // lacks, and the bar was not drawn there at all.
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.rightMargin: 16
            IconToolButton {
                objectName: "back"
                iconName: "arrow_back"
                iconColor: "white"
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                objectName: "sessions_title"
                Layout.fillWidth: true
                text: page.s.sessionsTitlePrefix + controller.studentName
                font.pixelSize: 20
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
        }
    }

    BusyIndicator {
        objectName: "sessions_loading"
        anchors.centerIn: parent
        running: controller.loading
        visible: controller.loading
    }

    Label {
        objectName: "sessions_empty"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 48)
        visible: !controller.loading && controller.emptyText !== ""
        text: controller.emptyText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        opacity: 0.7
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        visible: !controller.loading && controller.emptyText === ""

        RowLayout {
            objectName: "sessions_filter"
            Layout.fillWidth: true
            spacing: 12
            Label { text: page.s.courseFilter }
            OutlinedComboBox {
                objectName: "course_filter"
                Layout.fillWidth: true
                model: controller.courseOptions
                textRole: "name"
                currentIndex: controller.selectedOptionIndex
                onActivated: (index) => controller.selectOption(index)
            }
            Label {
                objectName: "sessions_count"
                text: controller.rows.count
                color: Material.secondaryTextColor
            }
        }

        ListView {
            objectName: "session_list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 8
            model: controller.rows
            delegate: PlainCard {
                id: row
                required property var sessionId
                required property string title
                required property string subtitle
                required property string litLine
                required property string summaryLine
                objectName: "session_item_" + sessionId
                width: ListView.view.width
                RowLayout {
                    width: parent.width
                    spacing: 12
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Label {
                            Layout.fillWidth: true
                            text: row.title
                            textFormat: Text.PlainText
                            font.pixelSize: 16
                            elide: Text.ElideRight
                        }
                        Label {
                            Layout.fillWidth: true
                            text: row.subtitle
                            textFormat: Text.PlainText
                            color: Material.secondaryTextColor
                            wrapMode: Text.Wrap
                        }
                        Label {
                            Layout.fillWidth: true
                            visible: row.litLine !== ""
                            text: row.litLine
                            textFormat: Text.PlainText
                        }
                        Label {
                            Layout.fillWidth: true
                            visible: row.summaryLine !== ""
                            text: row.summaryLine
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            maximumLineCount: 3
                            elide: Text.ElideRight
                        }
                    }
                    IconToolButton {
                        objectName: "delete_session_" + row.sessionId
                        Layout.alignment: Qt.AlignTop
                        iconName: "delete"
                        text: page.s.deleteSession
                        onClicked: controller.confirmDelete(row.sessionId)
                    }
                }
            }
        }
    }

    Connections {
        target: controller
        function onDialogChanged() {
            if (controller.dialogKind === "delete")
                deleteDialog.open()
        }
    }

    PlainDialog {
        id: deleteDialog
        objectName: "delete_dialog"
        anchors.centerIn: parent
        modal: true
        width: Math.min(480, page.width - 48)
        title: controller.dialogTitle
        closePolicy: Popup.CloseOnEscape
        Label {
            width: deleteDialog.availableWidth
            text: page.s.deleteSessionText
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "delete_cancel"
                flat: true
                text: page.s.cancel
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "delete_confirm"
                flat: true
                text: page.s["delete"]
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: controller.answerDialog(true)
        onRejected: controller.answerDialog(undefined)
        // Closing without a button is a "no"; a button has answered first.
        onClosed: Qt.callLater(controller.answerDialog, undefined)
    }
}
