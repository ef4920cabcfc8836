import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// The course marketplace; its catalogue comes with the marketplace client.
Page {
    id: page
    objectName: "marketplace_page"
    property string pageTitle: l10n.s.marketplace

    header: ToolBar {
        Material.foreground: "white"
        RowLayout {
            anchors.fill: parent
            anchors.rightMargin: 16
            IconToolButton {
                objectName: "back"
                iconName: "arrow_back"
                iconColor: "white"
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                objectName: "marketplace_title"
                Layout.fillWidth: true
                text: page.pageTitle
                font.pixelSize: 20
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
        }
    }
}
