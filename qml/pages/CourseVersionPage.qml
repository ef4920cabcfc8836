import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// Loads a course folder into a new course version or reloads an existing one.
Page {
    id: page
    objectName: "course_version_page"
    readonly property var s: l10n.s
    property alias teacherId: controller.teacherId
    property alias courseVersionId: controller.courseVersionId
    property alias controller: controller

    CourseVersionPageController { id: controller }

    // Esc goes back; an open dialog takes Esc itself. The page opens in its
    // folder field, so a path can be typed or pasted at once.
    focus: true
    StackView.onActivated: folderField.forceActiveFocus()
    Keys.onEscapePressed: event => {
        event.accepted = true
        if (!(folderDialog.visible || reloadDialog.visible || deleteDialog.visible || nodesDialog.visible) && page.StackView.view)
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
                objectName: "course_version_title"
                Layout.fillWidth: true
                text: page.s.loadCourseTitle
                font.pixelSize: 20
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
        }
    }

    BusyIndicator {
        objectName: "course_version_loading"
        anchors.centerIn: parent
        visible: controller.loading
        running: visible
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        visible: !controller.loading

        // The error banner: stays until closed or replaced.
        PlainCard {
            objectName: "error_banner"
            visible: controller.bannerTitle !== ""
            Layout.fillWidth: true
            padding: 12
            Material.background: "#ffdad6"
            RowLayout {
                width: parent.width
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.maximumWidth: 640
                    spacing: 4
                    Label {
                        objectName: "error_banner_title"
                        Layout.fillWidth: true
                        text: controller.bannerTitle
                        font.pixelSize: 16
                        font.weight: Font.Medium
                        color: "#410002"
                        wrapMode: Text.Wrap
                    }
                    TextEdit {
                        objectName: "error_banner_message"
                        Layout.fillWidth: true
                        text: controller.bannerMessage
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font: page.font
                        color: "#410002"
                    }
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "error_banner_close"
                    Layout.alignment: Qt.AlignTop
                    flat: true
                    text: page.s.closeButton
                    onClicked: controller.closeBanner()
                }
            }
        }

        Label { text: page.s.courseFolderLabel }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            TextField {
                id: folderField
                objectName: "course_folder"
                Layout.fillWidth: true
                // A path may be typed or pasted as well as picked; it is
                // taken as a picked one is, when the field is left or Enter.
                readOnly: controller.busy
                text: controller.folderText
                placeholderText: page.s.courseFolderHint
                Accessible.name: page.s.courseFolderLabel
                selectByMouse: true
                onEditingFinished: controller.folderTyped(text)
            }
            RaisedButton {
                objectName: "browse_course_folder"
                text: page.s.browseButton
                enabled: !controller.busy
                onClicked: folderDialog.open()
            }
        }

        Label {
            objectName: "course_name"
            Layout.fillWidth: true
            visible: controller.courseName !== ""
            text: page.s.coursePrefix + controller.courseName
            textFormat: Text.PlainText
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }

        RowLayout {
            spacing: 8
            RaisedButton {
                objectName: "load_course_button"
                text: controller.loadButtonText
                enabled: !controller.busy
                highlighted: true
                onClicked: {
                    controller.folderTyped(folderField.text)
                    controller.loadCourse()
                }
            }
            RaisedButton {
                objectName: "view_tree_button"
                visible: controller.canViewTree
                text: page.s.viewTreeButton
                onClicked: controller.viewTree()
            }
        }

        Item { Layout.fillHeight: true }
    }

    FileChooser {
        id: folderDialog
        objectName: "course_folder_dialog"
        mode: "folder"
        title: page.s.pickCourseFolderTitle
        onAccepted: controller.folderPicked(selectedFolder)
    }

    Connections {
        target: controller
        function onDialogChanged() {
            if (controller.dialogKind === "reloadChoice")
                reloadDialog.open()
            else if (controller.dialogKind === "confirmDelete")
                deleteDialog.open()
            else if (controller.dialogKind === "deletedNodes")
                nodesDialog.open()
        }
    }

    component ChoiceDialog: PlainDialog {
        id: choice
        property alias text: choiceText.text
        property string kind
        anchors.centerIn: parent
        modal: true
        width: Math.min(520, page.width - 48)
        closePolicy: Popup.CloseOnEscape
        // A fixed height: a wrapped text would feed its height back into
        // the dialog's size.
        property int lines: 3
        contentHeight: choiceMetrics.height * lines
        FontMetrics { id: choiceMetrics; font: choiceText.font }
        Label {
            id: choiceText
            width: choice.availableWidth
            wrapMode: Text.Wrap
        }
        // Closing without a button is a "no"; a button has answered first,
        // and the next question may already be open.
        onClosed: Qt.callLater(page.dismiss, kind)
    }

    ChoiceDialog {
        id: reloadDialog
        objectName: "reload_choice_dialog"
        kind: "reloadChoice"
        title: page.s.reloadCourseTitle
        text: page.s.reloadCourseText
        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            Button {
                objectName: "reload_cancel"
                flat: true
                text: page.s.cancel
                onClicked: { controller.answerDialog(undefined); reloadDialog.close() }
            }
            Button {
                objectName: "reload_override"
                flat: true
                text: page.s.overrideButton
                onClicked: { controller.answerDialog("override"); reloadDialog.close() }
            }
            Button {
                objectName: "reload_delete"
                flat: true
                text: page.s.delete
                onClicked: { controller.answerDialog("delete"); reloadDialog.close() }
            }
        }
    }

    ChoiceDialog {
        id: deleteDialog
        objectName: "confirm_delete_dialog"
        kind: "confirmDelete"
        title: page.s.deleteCourseDataTitle
        text: page.s.deleteCourseDataText
        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            Button {
                objectName: "confirm_delete_cancel"
                flat: true
                text: page.s.cancel
                onClicked: { controller.answerDialog(undefined); deleteDialog.close() }
            }
            Button {
                objectName: "confirm_delete_delete"
                flat: true
                text: page.s.delete
                onClicked: { controller.answerDialog(true); deleteDialog.close() }
            }
        }
    }

    // Fills the window less 16 px on each side.
    PlainDialog {
        id: nodesDialog
        objectName: "deleted_nodes_dialog"
        parent: Overlay.overlay
        x: 16
        y: 16
        width: parent ? parent.width - 32 : 0
        height: parent ? parent.height - 32 : 0
        modal: true
        closePolicy: Popup.CloseOnEscape
        title: page.s.deletedNodesTitle
        ColumnLayout {
            anchors.fill: parent
            spacing: 8
            MenuSeparator { Layout.fillWidth: true; padding: 0 }
            ScrollView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                TextArea {
                    objectName: "deleted_nodes_text"
                    text: controller.dialogText
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    background: null
                }
            }
            MenuSeparator { Layout.fillWidth: true; padding: 0 }
        }
        footer: DialogButtonBox {
            alignment: Qt.AlignRight
            Button {
                objectName: "deleted_nodes_cancel"
                flat: true
                text: page.s.cancel
                onClicked: { controller.answerDialog(undefined); nodesDialog.close() }
            }
            Button {
                objectName: "deleted_nodes_ok"
                flat: true
                text: page.s.okButton
                onClicked: { controller.answerDialog(true); nodesDialog.close() }
            }
        }
        onClosed: Qt.callLater(page.dismiss, "deletedNodes")
    }

    function dismiss(kind) {
        if (controller.dialogKind === kind)
            controller.answerDialog(undefined)
    }
}
