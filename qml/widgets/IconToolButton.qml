import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A title-bar action: an icon with its text as tooltip and accessible name.
ToolButton {
    id: root
    property string iconName: "settings"
    property color iconColor: Material.foreground
    Accessible.name: text
    display: AbstractButton.IconOnly
    ToolTip.visible: hovered && text.length > 0
    ToolTip.text: text
    contentItem: Item {
        implicitWidth: 24
        implicitHeight: 24
        AppIcon {
            anchors.centerIn: parent
            name: root.iconName
            color: root.iconColor
            opacity: root.enabled ? 1 : 0.5
        }
    }
}
