import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Templates as T

// A list row's background without the Material ripple: with software
// rendering the ripple keeps a picture as wide as the row's diagonal (about
// 6 MB a row at 1280 px). Hover, focus and press still show.
Rectangle {
    readonly property T.Control control: parent as T.Control
    implicitHeight: control ? control.Material.delegateHeight : 48
    color: !control ? "transparent"
         : control.highlighted ? control.Material.listHighlightColor
         : (control.down || control.visualFocus || control.hovered) ? control.Material.rippleColor
         : "transparent"
}
