import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// Shown to a teacher whose account is waiting for approval or was rejected.
// English only.
Page {
    id: page
    objectName: "teacher_pending_page"
    property string role: "teacher_pending"

    TeacherPendingPageController {
        id: ctl
        role: page.role
    }

    // An approval given meanwhile is looked for every minute and whenever
    // the teacher comes back to the window.
    Component.onCompleted: ctl.start()
    Connections {
        target: page.Window.window
        function onActiveChanged() {
            if (page.Window.active)
                ctl.checkApproval()
        }
    }

    header: ToolBar {
        Material.foreground: "white"
        // No shadow: it needs a shader effect, which software rendering
        // lacks, and the bar was not drawn there at all.
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 4
            Label {
                objectName: "pending_title"
                Layout.fillWidth: true
                text: ctl.title
                font.pixelSize: 20
                font.weight: Font.Medium
                elide: Text.ElideRight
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

    PlainCard {
        anchors.centerIn: parent
        width: Math.min(560, page.width - 48)
        padding: 32
        Material.background: "white"

        ColumnLayout {
            width: parent.width
            spacing: 16
            Label {
                objectName: "pending_greeting"
                Layout.fillWidth: true
                text: ctl.greeting
                font.pixelSize: 22
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "pending_explanation"
                Layout.fillWidth: true
                text: ctl.explanation
                wrapMode: Text.Wrap
                color: Material.secondaryTextColor
            }
        }
    }
}
