import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A filter chip: an outlined, rounded toggle that fills when selected.
Button {
    id: chip

    property color selectedColor: Material.color(Material.Teal, Material.Shade100)

    checkable: true
    flat: true
    topInset: 6
    bottomInset: 6
    leftPadding: 14
    rightPadding: 14
    background: Rectangle {
        radius: 8
        color: chip.checked ? chip.selectedColor : "transparent"
        border.width: chip.checked ? 0 : 1
        border.color: chip.Material.hintTextColor
        opacity: chip.enabled ? 1 : 0.5
    }
}
