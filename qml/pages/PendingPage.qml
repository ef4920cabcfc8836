import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// A page this build does not offer yet: its title and the way back.
Page {
    id: page
    objectName: "pending_page"
    property string pageTitle: ""

    header: ToolBar {
        Material.foreground: "white"
        // No shadow: it needs a shader effect, which software rendering
        // lacks, and the bar was not drawn there at all.
        Material.elevation: 0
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
                objectName: "pending_title"
                Layout.fillWidth: true
                text: page.pageTitle
                font.pixelSize: 20
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
        }
    }
}
