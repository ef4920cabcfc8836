import QtQuick
import QtQuick.Controls
import Brightlore

HomePageFrame {
    objectName: "teacher_home_page"
    pageTitle: l10n.s.teacherHomeTitle
    showSettings: true
    controller: TeacherHomePageController { }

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
