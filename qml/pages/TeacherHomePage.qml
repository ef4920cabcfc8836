import QtQuick
import QtQuick.Controls
import Brightlore

HomePageFrame {
    id: home
    objectName: "teacher_home_page"
    pageTitle: l10n.s.teacherHomeTitle
    showSettings: true
    controller: TeacherHomePageController { }

    Button {
        objectName: "prompt_settings_button"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 32
        text: l10n.s.promptSettingsButton
        onClicked: navigator.push(Qt.resolvedUrl("PromptSettingsPage.qml"), { teacherId: home.controller.userId })
    }

    // The server decides whether this teacher is a subject admin.
    Button {
        objectName: "open_subject_admin"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        text: "Subject Admin"
        onClicked: navigator.push("qrc:/qt/qml/Brightlore/pages/SubjectAdminPage.qml")
    }
}
