import QtQuick
import Brightlore

HomePageFrame {
    objectName: "student_home_page"
    pageTitle: l10n.s.studentHomeTitle
    showSettings: true
    controller: StudentHomePageController { }
}
