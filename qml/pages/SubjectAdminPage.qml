import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// A subject admin's approvals, pushed over the teacher home. English only.
Page {
    id: page
    objectName: "subject_admin_page"
    property alias controller: ctl

    SubjectAdminPageController { id: ctl }

    // Requests decided or sent elsewhere meanwhile show when the user comes
    // back to the window, without pressing refresh.
    Connections {
        target: page.Window.window
        function onActiveChanged() {
            if (page.Window.active && !ctl.loading
                    && (!page.StackView.view || page.StackView.status === StackView.Active))
                ctl.reload()
        }
    }

    // Esc goes back.
    focus: true
    StackView.onActivated: page.forceActiveFocus()
    Keys.onEscapePressed: event => {
        event.accepted = true
        if (page.StackView.view)
            page.StackView.view.pop()
    }

    header: ColumnLayout {
        spacing: 0
        ToolBar {
            Layout.fillWidth: true
            Material.foreground: "white"
            Material.elevation: 0
            RowLayout {
                anchors.fill: parent
                anchors.rightMargin: 4
                ToolButton {
                    objectName: "subject_admin_back"
                    text: "\u2190"
                    font.pixelSize: 20
                    Accessible.name: "Back"
                    onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
                }
                Label {
                    objectName: "subject_admin_title"
                    Layout.fillWidth: true
                    text: "Subject Admin"
                    font.pixelSize: 20
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                }
                IconToolButton {
                    objectName: "subject_admin_refresh"
                    iconName: "refresh"
                    iconColor: "white"
                    text: "Refresh"
                    onClicked: ctl.reload()
                }
            }
        }
        TabBar {
            id: tabs
            objectName: "subject_admin_tabs"
            Layout.fillWidth: true
            AppTabButton { objectName: "subject_admin_tab_teacher_requests"; text: "Teacher Requests" }
            AppTabButton { objectName: "subject_admin_tab_course_uploads"; text: "Course Uploads" }
        }
    }

    LoadStateView {
        id: state
        anchors.fill: parent
        namePrefix: "subject_admin"
        loading: ctl.loading
        errorText: ctl.errorText
    }

    StackLayout {
        anchors.fill: parent
        visible: state.contentVisible
        currentIndex: tabs.currentIndex
        ApprovalRequestList {
            namePrefix: "teacher_request"
            requests: ctl.teacherRequests
            emptyText: "No teacher requests for your labels."
            onDecide: (requestId, approve) => ctl.decideTeacher(requestId, approve)
        }
        ApprovalRequestList {
            namePrefix: "course_upload"
            requests: ctl.courseUploads
            emptyText: "No new course uploads for your labels."
            onDecide: (requestId, approve) => ctl.decideCourse(requestId, approve)
        }
    }
}
