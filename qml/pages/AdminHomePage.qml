import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Shapes
import Brightlore

// The administrator's console. English only.
Page {
    id: page
    objectName: "admin_home_page"
    property alias controller: ctl

    AdminHomePageController { id: ctl }

    // Requests decided or sent elsewhere meanwhile show when the user comes
    // back to the window, without pressing refresh.
    Connections {
        target: page.Window.window
        function onActiveChanged() {
            if (page.Window.active && !ctl.loading
                    && !(deleteDialog.visible || createDialog.visible || editDialog.visible || assignDialog.visible)
                    && (!page.StackView.view || page.StackView.status === StackView.Active))
                ctl.reload()
        }
    }

    header: ColumnLayout {
        spacing: 0
        ToolBar {
            Layout.fillWidth: true
            Material.foreground: "white"
            Material.elevation: 0
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 4
                Label {
                    objectName: "home_title"
                    Layout.fillWidth: true
                    text: ctl.title
                    textFormat: Text.PlainText
                    font.pixelSize: 20
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                }
                IconToolButton {
                    objectName: "admin_refresh"
                    iconName: "refresh"
                    iconColor: "white"
                    text: "Refresh"
                    onClicked: ctl.reload()
                }
                IconToolButton {
                    objectName: "sign_out"
                    iconName: "logout"
                    iconColor: "white"
                    text: "Sign out"
                    onClicked: ctl.signOut()
                }
            }
        }
        TabBar {
            id: tabs
            objectName: "admin_tabs"
            Layout.fillWidth: true
            AppTabButton { objectName: "admin_tab_users"; text: "Users" }
            AppTabButton { objectName: "admin_tab_teacher_requests"; text: "Teacher Requests" }
            AppTabButton { objectName: "admin_tab_course_uploads"; text: "Course Uploads" }
            AppTabButton { objectName: "admin_tab_subject_labels"; text: "Subject Labels" }
        }
    }

    LoadStateView {
        id: state
        anchors.fill: parent
        namePrefix: "admin"
        loading: ctl.loading
        errorText: ctl.errorText
    }

    StackLayout {
        anchors.fill: parent
        visible: state.contentVisible
        currentIndex: tabs.currentIndex

        // Users
        ListView {
            objectName: "admin_users"
            clip: true
            spacing: 8
            topMargin: 16; bottomMargin: 16; leftMargin: 16; rightMargin: 16
            model: ctl.users
            delegate: Pane {
                required property var modelData
                required property int index
                width: ListView.view.width - 32
                background: Rectangle { color: "white"; radius: 4; border.color: "#e0e0e0" }
                RowLayout {
                    width: parent.width
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            objectName: "user_title_" + index
                            Layout.fillWidth: true
                            text: modelData.title
                            textFormat: Text.PlainText
                            font.pixelSize: 16
                            elide: Text.ElideRight
                        }
                        Label {
                            objectName: "user_subtitle_" + index
                            Layout.fillWidth: true
                            visible: modelData.subtitle.length > 0
                            text: modelData.subtitle
                            textFormat: Text.PlainText
                            color: Material.secondaryTextColor
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }
                    }
                    ToolButton {
                        objectName: "user_delete_" + index
                        visible: modelData.canDelete
                        Accessible.name: "Delete"
                        ToolTip.visible: hovered
                        ToolTip.text: "Delete"
                        contentItem: Item {
                            implicitWidth: 24
                            implicitHeight: 24
                            Shape {
                                anchors.fill: parent
                                ShapePath {
                                    fillColor: Material.color(Material.Red)
                                    strokeColor: "transparent"
                                    PathSvg { path: "M6 19c0 1.1.9 2 2 2h8c1.1 0 2-.9 2-2V7H6v12zM19 4h-3.5l-1-1h-5l-1 1H5v2h14V4z" }
                                }
                            }
                        }
                        onClicked: {
                            deleteDialog.userId = modelData.userId
                            deleteDialog.username = modelData.username
                            deleteDialog.open()
                        }
                    }
                }
            }
        }

        ApprovalRequestList {
            namePrefix: "teacher_request"
            requests: ctl.teacherRequests
            emptyText: "No pending teacher registration requests."
            onDecide: (requestId, approve) => ctl.decideTeacher(requestId, approve)
        }

        ApprovalRequestList {
            namePrefix: "course_upload"
            requests: ctl.courseUploads
            emptyText: "No pending course upload requests."
            onDecide: (requestId, approve) => ctl.decideCourse(requestId, approve)
        }

        // Subject labels
        ColumnLayout {
        spacing: 0
        Button {
            objectName: "label_create"
            Layout.leftMargin: 16
            Layout.topMargin: 8
            text: "Create Subject Label"
            highlighted: true
            flat: true
            onClicked: {
                createName.text = ""
                createDialog.open()
            }
        }
        ListView {
            objectName: "admin_labels"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 8
            topMargin: 8; bottomMargin: 16; leftMargin: 16; rightMargin: 16
            model: ctl.subjectLabels
            delegate: Pane {
                id: labelCard
                required property var modelData
                required property int index
                width: ListView.view.width - 32
                background: Rectangle { color: "white"; radius: 4; border.color: "#e0e0e0" }
                ColumnLayout {
                    width: parent.width
                    spacing: 4
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            objectName: "label_heading_" + index
                            Layout.fillWidth: true
                            text: modelData.heading
                            textFormat: Text.PlainText
                            font.pixelSize: 16
                            elide: Text.ElideRight
                            opacity: modelData.isActive ? 1 : 0.6
                        }
                        Button {
                            objectName: "label_edit_" + index
                            text: "Edit"
                            flat: true
                            onClicked: {
                                editDialog.labelId = modelData.labelId
                                editName.text = modelData.name
                                editActive.checked = modelData.isActive
                                editDialog.open()
                            }
                        }
                        Button {
                            objectName: "label_assign_" + index
                            text: "Assign Admin"
                            flat: true
                            onClicked: {
                                if (!ctl.prepareAssign())
                                    return
                                assignDialog.labelId = modelData.labelId
                                assignDialog.title = "Assign Subject Admin - " + modelData.name
                                assignCombo.model = ctl.assignCandidates()
                                assignCombo.currentIndex = 0
                                assignDialog.open()
                            }
                        }
                    }
                    Label {
                        objectName: "label_admins_" + index
                        Layout.fillWidth: true
                        text: modelData.adminsLine
                        textFormat: Text.PlainText
                        color: Material.secondaryTextColor
                        wrapMode: Text.Wrap
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 8
                        Repeater {
                            model: modelData.admins
                            Button {
                                required property var modelData
                                required property int index
                                objectName: "label_remove_" + labelCard.index + "_" + index
                                text: modelData.removeText
                                flat: true
                                onClicked: ctl.removeSubjectAdmin(labelCard.modelData.labelId, modelData.userId)
                            }
                        }
                    }
                }
            }
        }
        }
    }

    Dialog {
        id: deleteDialog
        objectName: "delete_teacher_dialog"
        property var userId: 0
        property string username: ""
        anchors.centerIn: parent
        modal: true
        // Drawn plainly: the elevation shadow needs a layer effect.
        background: Rectangle { color: "white"; radius: 4 }
        title: "Delete teacher " + username + "?"
        footer: DialogButtonBox {
            Button { objectName: "delete_cancel"; text: "Cancel"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { objectName: "delete_confirm"; text: "Delete"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: ctl.deleteTeacher(userId)
    }

    Dialog {
        id: createDialog
        objectName: "create_label_dialog"
        anchors.centerIn: parent
        width: Math.min(420, page.width - 48)
        modal: true
        // Drawn plainly: the elevation shadow needs a layer effect.
        background: Rectangle { color: "white"; radius: 4 }
        title: "Create Subject Label"
        // Typing goes into the name at once; Enter creates.
        onOpened: createName.forceActiveFocus()
        TextField {
            id: createName
            objectName: "create_label_name"
            width: parent.width
            placeholderText: "Name"
            onAccepted: createDialog.accept()
        }
        footer: DialogButtonBox {
            Button { objectName: "create_cancel"; text: "Cancel"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { objectName: "create_confirm"; text: "Create"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: ctl.createSubjectLabel(createName.text)
    }

    Dialog {
        id: editDialog
        objectName: "edit_label_dialog"
        property var labelId: 0
        anchors.centerIn: parent
        width: Math.min(420, page.width - 48)
        modal: true
        // Drawn plainly: the elevation shadow needs a layer effect.
        background: Rectangle { color: "white"; radius: 4 }
        title: "Edit Subject Label"
        onOpened: editName.forceActiveFocus()
        ColumnLayout {
            width: parent.width
            TextField {
                id: editName
                objectName: "edit_label_name"
                Layout.fillWidth: true
                placeholderText: "Name"
            }
            PlainSwitch {
                id: editActive
                objectName: "edit_label_active"
                text: "Active"
            }
        }
        footer: DialogButtonBox {
            Button { objectName: "edit_cancel"; text: "Cancel"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { objectName: "edit_confirm"; text: "Save"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: ctl.editSubjectLabel(labelId, editName.text, editActive.checked)
    }

    Dialog {
        id: assignDialog
        objectName: "assign_admin_dialog"
        property var labelId: 0
        anchors.centerIn: parent
        width: Math.min(460, page.width - 48)
        modal: true
        // Drawn plainly: the elevation shadow needs a layer effect.
        background: Rectangle { color: "white"; radius: 4 }
        // A choice shows the focus only when given as by Tab.
        onOpened: assignCombo.forceActiveFocus(Qt.TabFocusReason)
        OutlinedComboBox {
            id: assignCombo
            objectName: "assign_admin_choice"
            width: parent.width
            textRole: "username"
            valueRole: "userId"
        }
        footer: DialogButtonBox {
            Button { objectName: "assign_cancel"; text: "Cancel"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                objectName: "assign_confirm"
                text: "Assign"
                flat: true
                enabled: assignCombo.currentIndex >= 0
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: ctl.assignSubjectAdmin(labelId, assignCombo.currentValue)
    }
}
