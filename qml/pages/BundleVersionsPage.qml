import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// The bundle versions a server course holds, newest first. English only.
Page {
    id: page
    objectName: "bundle_versions_page"
    property var remoteCourseId: 0
    property string courseName: ""
    property alias controller: ctl

    BundleVersionsPageController {
        id: ctl
        remoteCourseId: page.remoteCourseId
        courseName: page.courseName
        onDialogChanged: {
            if (ctl.dialogKind === "deleteVersion") {
                deleteDialog.answered = false
                deleteDialog.open()
            }
        }
    }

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
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.rightMargin: 4
            ToolButton {
                objectName: "bundle_versions_back"
                text: "\u2190"
                font.pixelSize: 20
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                objectName: "bundle_versions_title"
                Layout.fillWidth: true
                text: ctl.title
                textFormat: Text.PlainText
                font.pixelSize: 20
                elide: Text.ElideRight
            }
            IconToolButton {
                objectName: "bundle_versions_refresh"
                iconName: "refresh"
                iconColor: "white"
                text: "Refresh"
                onClicked: ctl.reload()
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        Label {
            objectName: "bundle_versions_note"
            Layout.fillWidth: true
            text: "Auto keep latest 5 versions after each upload."
            color: Material.secondaryTextColor
            wrapMode: Text.Wrap
        }

        PlainCard {
            objectName: "bundle_versions_error_card"
            visible: ctl.errorText !== ""
            Layout.fillWidth: true
            padding: 12
            Material.background: "#ffdad6"
            TextEdit {
                objectName: "bundle_versions_error"
                width: parent.width
                text: ctl.errorText
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font: page.font
                color: "#410002"
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                objectName: "bundle_versions_loading"
                anchors.centerIn: parent
                running: ctl.loading
                visible: ctl.loading
            }
            Label {
                objectName: "bundle_versions_empty"
                anchors.centerIn: parent
                visible: !ctl.loading && ctl.versions.length === 0
                text: "No bundle versions yet."
                color: Material.secondaryTextColor
            }
            ListView {
                objectName: "bundle_versions_list"
                anchors.fill: parent
                visible: !ctl.loading && ctl.versions.length > 0
                clip: true
                spacing: 8
                model: ctl.versions
                delegate: Pane {
                    required property var modelData
                    required property int index
                    width: ListView.view.width
                    background: Rectangle { color: "white"; radius: 4; border.color: "#e0e0e0" }
                    readonly property bool busy: ctl.deletingId === modelData.bundleVersionId
                    RowLayout {
                        width: parent.width
                        spacing: 12
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                objectName: "version_title_" + index
                                Layout.fillWidth: true
                                text: modelData.title
                                textFormat: Text.PlainText
                                font.pixelSize: 16
                                elide: Text.ElideRight
                            }
                            Label {
                                objectName: "version_subtitle_" + index
                                Layout.fillWidth: true
                                text: modelData.subtitle
                                textFormat: Text.PlainText
                                color: Material.secondaryTextColor
                                wrapMode: Text.WrapAnywhere
                            }
                        }
                        Item {
                            implicitWidth: 48
                            implicitHeight: 48
                            BusyIndicator {
                                objectName: "version_busy_" + index
                                anchors.centerIn: parent
                                width: 32
                                height: 32
                                visible: busy
                                running: busy
                            }
                            IconToolButton {
                                objectName: "version_delete_" + index
                                anchors.centerIn: parent
                                visible: !busy
                                enabled: !busy
                                iconName: "delete"
                                iconColor: Material.color(Material.Red)
                                text: "Delete"
                                onClicked: ctl.deleteVersion(modelData.bundleVersionId)
                            }
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: deleteDialog
        objectName: "delete_version_dialog"
        property bool answered: false
        anchors.centerIn: parent
        width: Math.min(420, page.width - 48)
        modal: true
        // Drawn plainly: the elevation shadow needs a layer effect.
        background: Rectangle { color: "white"; radius: 4 }
        title: "Delete Bundle Version"
        Label {
            objectName: "delete_version_text"
            width: parent.width
            text: ctl.dialogText
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button { objectName: "delete_version_cancel"; text: l10n.s.courseDialogCancel; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { objectName: "delete_version_confirm"; text: l10n.s.courseDialogDelete; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: { answered = true; ctl.answerDialog(true) }
        onClosed: if (!answered) { answered = true; ctl.answerDialog(false) }
    }
}
