import QtQuick
import Brightlore

HomePageFrame {
    objectName: "admin_home_page"
    pageTitle: l10n.s.adminHomeTitle
    showSettings: false
    // The administrator reaches the settings from the welcome page.
    controller: AdminHomePageController { }
}
