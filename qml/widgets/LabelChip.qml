import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A selectable chip: outlined when off, filled with the accent when on.
AbstractButton {
    id: root
    checkable: true
    implicitWidth: label.implicitWidth + 32
    implicitHeight: 34
    hoverEnabled: true
    Accessible.role: Accessible.CheckBox

    background: Rectangle {
        radius: 8
        color: root.checked ? Material.color(Material.Teal, Material.Shade100)
                            : (root.hovered ? Material.color(Material.Grey, Material.Shade100) : "transparent")
        border.width: 1
        border.color: root.checked ? Material.color(Material.Teal) : Material.color(Material.Grey, Material.Shade400)
    }

    contentItem: Label {
        id: label
        text: root.text
        // Label names are the server's text.
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: root.checked ? Material.color(Material.Teal, Material.Shade900) : Material.foreground
    }
}
