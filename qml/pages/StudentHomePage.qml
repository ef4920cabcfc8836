import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// The student's home: assigned courses with progress and quit requests,
// the sync cycle under its overlay, and "Take Server Copy".
Page {
    id: page
    objectName: "student_home_page"
    readonly property var s: l10n.s
    property alias controller: controller

    StudentHomePageController { id: controller }

    // The first cycle starts once the page has been drawn.
    Component.onCompleted: controller.startAfterFirstFrame(page)

    // No shadow under the title bar: it renders through offscreen layers
    // that hold megabytes with software rendering.
    header: ToolBar {
        Material.foreground: "white"
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 4
            Label {
                objectName: "home_title"
                Layout.fillWidth: true
                text: page.s.studentTitlePrefix + controller.userName
                font.pixelSize: 20
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
            IconToolButton {
                objectName: "open_marketplace"
                iconName: "store"
                iconColor: "white"
                text: page.s.marketplace
                onClicked: navigator.push("qrc:/qt/qml/Brightlore/pages/MarketplacePage.qml")
            }
            IconToolButton {
                objectName: "open_settings"
                iconName: "settings"
                iconColor: "white"
                Accessible.name: page.s.settingsTitle
                onClicked: navigator.push("qrc:/qt/qml/Brightlore/pages/SettingsPage.qml")
            }
            IconToolButton {
                objectName: "sign_out"
                iconName: "logout"
                iconColor: "white"
                Accessible.name: page.s.signOut
                onClicked: controller.signOut()
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        PlainCard {
            objectName: "message_card"
            visible: controller.message !== ""
            Layout.fillWidth: true
            padding: 12
            Material.background: controller.messageIsError ? "#ffdad6" : "#d0e8e4"
            RowLayout {
                // The icon and the first line of the text stand level with the
                // buttons' middle.
                FontMetrics { id: messageLine; font: page.font }
                width: parent.width
                spacing: 12
                AppIcon {
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: (messageClear.implicitHeight - implicitHeight) / 2
                    name: "info"
                    color: controller.messageIsError ? "#93000a" : "#00504a"
                }
                TextEdit {
                    objectName: "message_text"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: Math.max(0, (messageClear.implicitHeight - messageLine.height) / 2)
                    text: controller.message
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font: page.font
                    color: controller.messageIsError ? "#410002" : "#00201d"
                }
                IconToolButton {
                    id: messageClear
                    objectName: "message_clear"
                    Layout.alignment: Qt.AlignTop
                    iconName: "close"
                    text: page.s.clear
                    onClicked: controller.clearMessage()
                }
            }
        }

        Button {
            objectName: "take_server_copy"
            Layout.alignment: Qt.AlignLeft
            flat: true
            enabled: !controller.cycleRunning
            text: page.s.takeServerCopyButton
            icon.source: ""
            leftPadding: 44
            background: Rectangle {
                implicitHeight: 40
                radius: 20
                color: "transparent"
                border.width: 1
                border.color: parent.enabled ? Material.color(Material.Grey, Material.Shade500) : Material.color(Material.Grey, Material.Shade300)
            }
            AppIcon {
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                width: 20
                height: 20
                name: "cloud_download"
                color: parent.enabled ? Material.accentColor : Material.hintTextColor
            }
            onClicked: controller.takeServerCopy()
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Label {
                objectName: "no_courses"
                anchors.centerIn: parent
                visible: controller.courses.count === 0
                text: page.s.noAssignedCourses
                opacity: 0.7
            }

            ListView {
                objectName: "course_list"
                anchors.fill: parent
                clip: true
                spacing: 4
                model: controller.courses
                delegate: Item {
                    id: row
                    required property var courseVersionId
                    required property string title
                    required property int percent
                    required property bool openable
                    required property bool quitPending
                    required property bool quitSending
                    required property bool canQuit
                    objectName: "course_item_" + courseVersionId
                    width: ListView.view.width
                    height: Math.max(tile.implicitHeight, quitButton.implicitHeight)

                    // A course without its folder is listed but cannot be opened;
                    // its quit button stays usable.
                    ItemDelegate {
                        id: tile
                        objectName: "course_open_" + row.courseVersionId
                        // A delegate takes no focus of its own; this one is
                        // how a course is opened, from the keyboard too.
                        focusPolicy: Qt.StrongFocus
                        anchors.fill: parent
                        enabled: row.openable
                        rightPadding: quitButton.width + 24
                        background: PlainRowBackground { }
                        onClicked: controller.openCourse(row.courseVersionId)
                        contentItem: ColumnLayout {
                            spacing: 2
                            Label {
                                Layout.fillWidth: true
                                text: row.title
                                textFormat: Text.PlainText
                                font.pixelSize: 16
                                elide: Text.ElideRight
                            }
                            Label {
                                Layout.fillWidth: true
                                text: page.s.progressPrefix + row.percent + "%"
                                color: Material.secondaryTextColor
                            }
                        }
                    }
                    Button {
                        id: quitButton
                        objectName: "quit_" + row.courseVersionId
                        anchors.right: parent.right
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        flat: true
                        enabled: !row.quitSending && !row.quitPending && row.canQuit
                        text: row.quitSending ? page.s.quitSending
                            : row.quitPending ? page.s.quitPending : page.s.requestQuit
                        onClicked: controller.requestQuit(row.courseVersionId)
                    }
                }
            }
        }
    }

    Connections {
        target: controller
        function onDialogChanged() {
            if (controller.dialogKind === "quit") {
                quitDialogLoader.active = true
                quitDialogLoader.item.ask()
            } else if (controller.dialogKind === "serverCopy") {
                copyDialogLoader.active = true
                copyDialogLoader.item.open()
            }
        }
    }

    // The dialogs are made when first asked for: a dialog's bold title,
    // laid out though hidden, would bring in a face of the UI font of its
    // own.
    Loader {
        id: quitDialogLoader
        active: false
        sourceComponent: quitDialogComponent
    }
    Loader {
        id: copyDialogLoader
        active: false
        sourceComponent: copyDialogComponent
    }

    Component {
        id: quitDialogComponent
        PlainDialog {
            id: quitDialog
            parent: page.contentItem
            objectName: "quit_dialog"
            anchors.centerIn: parent
            modal: true
            width: Math.min(480, page.width - 48)
            title: controller.dialogTitle
            closePolicy: Popup.CloseOnEscape
            contentHeight: reasonField.implicitHeight
            onOpened: reasonField.forceActiveFocus()
            TextField {
                id: reasonField
                objectName: "quit_reason"
                width: quitDialog.availableWidth
                placeholderText: page.s.quitReason
                onAccepted: quitDialog.accept()
            }
            footer: DialogButtonBox {
                Button {
                    objectName: "quit_cancel"
                    flat: true
                    text: page.s.cancel
                    DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                }
                Button {
                    objectName: "quit_send"
                    flat: true
                    text: page.s.sendRequest
                    DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                }
            }
            function ask() {
                reasonField.text = ""
                open()
            }
            onAccepted: controller.answerDialog(reasonField.text)
            onRejected: controller.answerDialog(undefined)
            // Closing without a button is a "no"; a button has answered first.
            onClosed: Qt.callLater(controller.answerDialog, undefined)
        }
    }

    Component {
        id: copyDialogComponent
        PlainDialog {
            id: copyDialog
            parent: page.contentItem
            objectName: "server_copy_dialog"
            anchors.centerIn: parent
            modal: true
            width: Math.min(560, page.width - 48)
            title: page.s.serverCopyTitle
            closePolicy: Popup.CloseOnEscape
            // A fixed content height: a wrapped text would feed its height back
            // into the dialog's size.
            contentHeight: copyMetrics.height * 6
            FontMetrics { id: copyMetrics; font: copyText.font }
            Label {
                id: copyText
                objectName: "server_copy_text"
                width: copyDialog.availableWidth
                text: controller.dialogText !== "" ? controller.dialogText : page.s.serverCopyText
                wrapMode: Text.WordWrap
            }
            footer: DialogButtonBox {
                Button {
                    objectName: "server_copy_cancel"
                    flat: true
                    text: page.s.cancel
                    DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                }
                Button {
                    objectName: "server_copy_confirm"
                    flat: true
                    text: page.s.serverCopyTitle
                    DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                }
            }
            onAccepted: controller.answerDialog(true)
            onRejected: controller.answerDialog(undefined)
            // Closing without a button is a "no"; a button has answered first.
            onClosed: Qt.callLater(controller.answerDialog, undefined)
        }
    }

    ServerSyncOverlay {
        parent: page
        visible: controller.overlayVisible
        message: controller.overlayText
    }
}
