import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// A raised button drawn plainly. The style draws its shadow as a layer
// effect: software rendering cannot draw that effect, and the button's fill
// (a highlight's colour with it) went missing; elsewhere it costs two
// offscreen textures and a dozen items per button.
Button {
    id: control
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: control.Material.buttonHeight
        radius: 2
        color: !control.enabled ? control.Material.buttonDisabledColor
             : control.highlighted ? control.Material.highlightedButtonColor
             : control.Material.buttonColor
        Ripple {
            clipRadius: 2
            width: parent.width
            height: parent.height
            pressed: control.pressed
            anchor: control
            active: enabled && (control.down || control.visualFocus || control.hovered)
            color: control.flat && control.highlighted ? control.Material.highlightedRippleColor
                                                       : control.Material.rippleColor
        }
    }
}
