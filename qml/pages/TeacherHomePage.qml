import QtQuick
import Brightlore

HomePageFrame {
    objectName: "teacher_home_page"
    pageTitle: l10n.s.teacherHomeTitle
    showSettings: true
    controller: TeacherHomePageController { }
}
