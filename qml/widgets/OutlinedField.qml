import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A combo box's field drawn plainly, outlined: the style's raised field is a
// layer effect, which software rendering does not draw at all. The colours
// come through the control, whose Material settings the field inherits.
Rectangle {
    property Item control: null
    readonly property bool enabledField: control ? control.enabled : true
    implicitWidth: 120
    implicitHeight: Material.buttonHeight
    radius: 4
    color: control && control.hovered && enabledField ? Material.rippleColor : "transparent"
    border.width: control && control.activeFocus ? 2 : 1
    border.color: !enabledField ? Material.hintTextColor
                : control && control.activeFocus ? Material.accentColor
                : Material.theme === Material.Dark ? "#938f99" : "#79747e"
}
