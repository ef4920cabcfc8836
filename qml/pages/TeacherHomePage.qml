import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore
import "courses"

// The teacher's home: students, course cards and assignments, the sync cycle
// under its overlay, the course upload and one message card for outcomes.
Page {
    id: page
    objectName: "teacher_home_page"
    readonly property var s: l10n.s
    property alias controller: controller

    TeacherHomePageController { id: controller }

    // The marketplace state and the first cycle start once the page has been drawn.
    Component.onCompleted: controller.startAfterFirstFrame(page)

    // Shadows and raised buttons are left out on this page: each one renders
    // through two offscreen textures, the shadow's 100 px larger on every
    // side, and a card's pair alone holds about 5 MB with software rendering.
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
                text: page.s.teacherTitlePrefix + controller.userName
                textFormat: Text.PlainText
                font.pixelSize: 20
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
            IconToolButton {
                objectName: "open_marketplace"
                iconName: "store"
                iconColor: "white"
                text: page.s.marketplace
                onClicked: controller.openMarketplace()
            }
            IconToolButton {
                objectName: "open_settings"
                iconName: "settings"
                iconColor: "white"
                Accessible.name: page.s.settingsTitle
                onClicked: {
                    controller.userActed()
                    navigator.push("qrc:/qt/qml/Brightlore/pages/SettingsPage.qml")
                }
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

    component Heading: Label {
        font.bold: true
        font.pixelSize: 16
    }

    component EmptyText: Label {
        anchors.centerIn: parent
        opacity: 0.7
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8

        Pane {
            objectName: "message_card"
            visible: controller.message !== ""
            Layout.fillWidth: true
            Layout.bottomMargin: 4
            padding: 12
            background: Rectangle { color: controller.messageIsError ? "#ffdad6" : "#cce8e4"; radius: 4 }
            RowLayout {
                // The icon and the first line of the text stand level with the
                // buttons' middle.
                FontMetrics { id: messageLine; font: page.font }
                width: parent.width
                spacing: 12
                AppIcon {
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: (messageClear.implicitHeight - implicitHeight) / 2
                    name: "error_outline"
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
                    objectName: "message_copy"
                    Layout.alignment: Qt.AlignTop
                    iconName: "content_copy"
                    text: page.s.copy
                    onClicked: controller.copyMessage()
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

        Flow {
            Layout.fillWidth: true
            spacing: 8
            Button {
                objectName: "create_course_button"
                flat: true
                highlighted: true
                text: page.s.loadCourseButton
                enabled: controller.hasPage("CourseVersionPage")
                onClicked: controller.openLoadCourse()
            }
            Button {
                objectName: "enrollment_requests_button"
                flat: true
                highlighted: true
                text: page.s.enrollmentRequestsButton
                enabled: controller.hasPage("TeacherEnrollmentRequestsPage")
                onClicked: controller.openEnrollmentRequests()
            }
            Button {
                objectName: "prompt_settings_button"
                flat: true
                highlighted: true
                text: page.s.promptSettingsButton
                onClicked: controller.openPromptSettings()
            }
            // The server decides whether this teacher is a subject admin.
            Button {
                objectName: "open_subject_admin"
                flat: true
                highlighted: true
                text: page.s.subjectAdminButton
                onClicked: controller.openSubjectAdmin()
            }
        }

        // The three lists share the height below the buttons equally, but a
        // list that needs less than its part leaves the rest to the others:
        // course cards are not cut off while another list has room to spare.
        // Placed by hand rather than by a layout: the parts follow from the
        // lists' own heights, which a layout pass must not be changing.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Column {
                id: sections
                width: parent.width
                spacing: 4
                readonly property real listsHeight: Math.max(0, parent.height - studentsHeading.height
                                                             - coursesHeading.height - assignmentsHeading.height
                                                             - 5 * spacing)
                // The height a list needs; an empty one shows its one line of text.
                function needed(list) {
                    return Math.max(48, list.count > 0 ? list.contentHeight : 0)
                }
                readonly property var needs: [needed(studentList), needed(courseList), needed(assignmentList)]
                readonly property real studentsHeight: share(needs, listsHeight)[0]
                readonly property real coursesHeight: share(needs, listsHeight)[1]
                readonly property real assignmentsHeight: share(needs, listsHeight)[2]
                // Equal parts of `total`; a need below its part is met, and what
                // it leaves is shared again among the others.
                function share(needs, total) {
                    const out = needs.map(() => 0)
                    let open = needs.map((need, i) => i)
                    let left = total
                    while (open.length > 0) {
                        const part = left / open.length
                        const met = open.filter(i => needs[i] <= part)
                        if (met.length === 0) {
                            open.forEach(i => out[i] = part)
                            break
                        }
                        met.forEach(i => { out[i] = needs[i]; left -= needs[i] })
                        open = open.filter(i => needs[i] > part)
                    }
                    return out
                }

                Heading { id: studentsHeading; text: page.s.studentsHeading }
                Item {
                    width: parent.width
                    height: sections.studentsHeight
                    EmptyText {
                        objectName: "no_students"
                        visible: controller.students.count === 0
                        text: page.s.noStudents
                    }
                    ListView {
                        id: studentList
                        objectName: "student_list"
                        anchors.fill: parent
                        clip: true
                        model: controller.students
                        ScrollBar.vertical: ScrollBar { }
                        delegate: ItemDelegate {
                            id: studentRow
                            required property var studentId
                            required property string name
                            objectName: "student_row_" + studentId
                            width: ListView.view.width
                            background: PlainRowBackground { }
                            contentItem: RowLayout {
                                Label {
                                    Layout.fillWidth: true
                                    text: studentRow.name
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                }
                                IconToolButton {
                                    objectName: "student_sessions_" + studentRow.studentId
                                    iconName: "history"
                                    text: page.s.studentSessionsTooltip
                                    onClicked: controller.openStudentSessions(studentRow.studentId)
                                }
                            }
                        }
                    }
                }

                Heading { id: coursesHeading; text: page.s.courseVersionsHeading }
                Item {
                    width: parent.width
                    height: sections.coursesHeight
                    EmptyText {
                        objectName: "no_courses"
                        visible: controller.courses.count === 0
                        text: page.s.noCourses
                    }
                    ListView {
                        id: courseList
                        objectName: "course_list"
                        anchors.fill: parent
                        clip: true
                        spacing: 6
                        model: controller.courses
                        ScrollBar.vertical: ScrollBar { }
                        delegate: Pane {
                            id: card
                            required property var courseVersionId
                            required property string title
                            required property string labelsLine
                            required property string approvalLine
                            required property string folderLine
                            required property string linkLine
                            required property bool uploading
                            required property bool uploadEnabled
                            objectName: "course_card_" + courseVersionId
                            width: ListView.view.width - 12
                            x: 2
                            padding: 10
                            background: Rectangle { color: "white"; radius: 4; border.color: "#e0e0e0" }
                            ColumnLayout {
                                width: parent.width
                                spacing: 2
                                Label {
                                    objectName: "course_title_" + card.courseVersionId
                                    Layout.fillWidth: true
                                    text: card.title
                                    textFormat: Text.PlainText
                                    font.pixelSize: 16
                                    font.weight: Font.Medium
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                                Label {
                                    objectName: "course_labels_" + card.courseVersionId
                                    Layout.fillWidth: true
                                    text: card.labelsLine
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    color: Material.secondaryTextColor
                                }
                                Label {
                                    objectName: "course_approval_" + card.courseVersionId
                                    Layout.fillWidth: true
                                    visible: card.approvalLine !== ""
                                    text: card.approvalLine
                                    textFormat: Text.PlainText
                                    color: Material.secondaryTextColor
                                }
                                Label {
                                    objectName: "course_folder_" + card.courseVersionId
                                    Layout.fillWidth: true
                                    visible: card.folderLine !== ""
                                    text: card.folderLine
                                    textFormat: Text.PlainText
                                    elide: Text.ElideMiddle
                                    color: Material.secondaryTextColor
                                }
                                Label {
                                    objectName: "course_link_" + card.courseVersionId
                                    Layout.fillWidth: true
                                    visible: card.linkLine !== ""
                                    text: card.linkLine
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    color: Material.secondaryTextColor
                                }
                                RowLayout {
                                    Layout.fillWidth: true
                                    spacing: 4
                                    Button {
                                        objectName: "course_edit_" + card.courseVersionId
                                        flat: true
                                        text: page.s.reloadCourseButton
                                        enabled: controller.hasPage("CourseVersionPage")
                                        onClicked: controller.reloadCourse(card.courseVersionId)
                                    }
                                    Button {
                                        objectName: "course_labels_button_" + card.courseVersionId
                                        flat: true
                                        text: page.s.subjectLabelsButton
                                        onClicked: controller.editSubjectLabels(card.courseVersionId)
                                    }
                                    Button {
                                        objectName: "course_versions_" + card.courseVersionId
                                        flat: true
                                        text: page.s.bundleVersionsButton
                                        enabled: controller.hasPage("BundleVersionsPage")
                                        onClicked: controller.openBundleVersions(card.courseVersionId)
                                    }
                                    IconToolButton {
                                        objectName: "course_delete_" + card.courseVersionId
                                        iconName: "delete"
                                        text: page.s.deleteCourseTooltip
                                        onClicked: controller.deleteCourse(card.courseVersionId)
                                    }
                                    Item { Layout.fillWidth: true }
                                    Button {
                                        objectName: "course_upload_" + card.courseVersionId
                                        flat: true
                                        highlighted: true
                                        text: card.uploading ? page.s.uploadingButton : page.s.uploadBundleButton
                                        enabled: card.uploadEnabled
                                        onClicked: controller.uploadCourse(card.courseVersionId)
                                    }
                                }
                            }
                        }
                    }
                }

                Heading { id: assignmentsHeading; text: page.s.assignmentsHeading }
                Item {
                    width: parent.width
                    height: sections.assignmentsHeight
                    EmptyText {
                        objectName: "no_assignments"
                        visible: controller.assignments.count === 0
                        text: page.s.noRows
                    }
                    ListView {
                        id: assignmentList
                        objectName: "assignment_list"
                        anchors.fill: parent
                        clip: true
                        model: controller.assignments
                        ScrollBar.vertical: ScrollBar { }
                        delegate: ItemDelegate {
                            id: assignment
                            required property string rowKey
                            required property var courseVersionId
                            required property var studentId
                            required property string title
                            objectName: "assignment_" + rowKey
                            focusPolicy: Qt.StrongFocus
                            width: ListView.view.width
                            background: PlainRowBackground { }
                            onClicked: controller.openAssignment(assignment.courseVersionId, assignment.studentId)
                            contentItem: RowLayout {
                                Label {
                                    Layout.fillWidth: true
                                    text: assignment.title
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                }
                                Button {
                                    objectName: "assignment_tree_" + assignment.rowKey
                                    flat: true
                                    text: page.s.treeButton
                                    enabled: controller.hasPage("SkillTreePage")
                                    onClicked: controller.openAssignmentTree(assignment.courseVersionId, assignment.studentId)
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Connections {
        target: controller
        function onDialogChanged() {
            if (controller.dialogKind === "uploadConfirm") {
                uploadDialog.answered = false
                uploadDialog.open()
            }
        }
    }

    Dialog {
        id: uploadDialog
        objectName: "upload_confirm_dialog"
        property bool answered: false
        anchors.centerIn: parent
        modal: true
        width: Math.min(520, page.width - 48)
        title: controller.dialogTitle
        closePolicy: Popup.CloseOnEscape
        // Enter uploads: the dialog opens with Upload focused, and shows it.
        focus: true
        onOpened: uploadButton.forceActiveFocus(Qt.TabFocusReason)
        // Drawn plainly: the elevation shadow needs a layer effect.
        background: Rectangle { color: "white"; radius: 4 }
        contentHeight: uploadText.implicitHeight
        Label {
            id: uploadText
            objectName: "upload_confirm_text"
            width: uploadDialog.availableWidth
            text: controller.dialogText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "upload_confirm_cancel"
                flat: true
                text: page.s.cancel
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                id: uploadButton
                objectName: "upload_confirm_upload"
                flat: true
                text: page.s.uploadBundleButton
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: { answered = true; controller.answerDialog(true) }
        onRejected: { answered = true; controller.answerDialog(undefined) }
        // Closing without a button is a "no"; the next upload's question may
        // already be waiting, so a button's answer is never repeated.
        onClosed: if (!answered) controller.answerDialog(undefined)
    }

    CourseActionDialogs {
        anchors.fill: parent
        actions: controller.courseActions
    }

    ServerSyncOverlay {
        parent: page
        visible: controller.overlayVisible
        message: controller.overlayText
    }
}
