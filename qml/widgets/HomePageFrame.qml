import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// The common frame of the home pages: title bar with the settings and
// sign-out actions, and a card naming the signed-in user.
Page {
    id: page
    property string pageTitle: ""
    property var controller: null
    property bool showSettings: true
    property string syncMessage: ""
    property bool syncing: false

    header: ToolBar {
        Material.foreground: "white"
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 4
            Label {
                objectName: "home_title"
                Layout.fillWidth: true
                text: page.pageTitle
                font.pixelSize: 20
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
            IconToolButton {
                objectName: "open_settings"
                visible: page.showSettings
                iconName: "settings"
                iconColor: "white"
                text: l10n.s.settingsTitle
                onClicked: navigator.push("qrc:/qt/qml/Brightlore/pages/SettingsPage.qml")
            }
            IconToolButton {
                objectName: "sign_out"
                iconName: "logout"
                iconColor: "white"
                text: l10n.s.signOut
                onClicked: page.controller.signOut()
            }
        }
    }

    PlainCard {
        anchors.centerIn: parent
        width: Math.min(480, page.width - 48)
        padding: 32
        Material.background: "white"

        ColumnLayout {
            width: parent.width
            spacing: 8
            Label {
                text: l10n.s.signedInAs
                color: Material.secondaryTextColor
            }
            Label {
                objectName: "home_user_name"
                Layout.fillWidth: true
                text: page.controller ? page.controller.userName : ""
                font.pixelSize: 22
                elide: Text.ElideRight
            }
        }
    }

    // Over the title bar too: nothing on the page may be used while it shows.
    ServerSyncOverlay {
        parent: page
        visible: page.syncing
        message: page.syncMessage
    }
}
