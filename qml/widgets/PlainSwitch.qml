import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// A switch whose handle software rendering draws too: the style draws the
// handle with its shadow as one layer effect, which software rendering
// leaves out, so the switch showed its track alone. There (or wherever
// plainHandle is set) the handle is drawn plainly, outlined, as it would
// otherwise vanish on a light page.
Switch {
    id: control
    property bool plainHandle: GraphicsInfo.api === GraphicsInfo.Software
    indicator: SwitchIndicator {
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding : control.leftPadding)
                        : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        control: control
        Material.elevation: control.plainHandle ? 0 : 1
        handle.border.width: control.plainHandle ? 1 : 0
        handle.border.color: control.Material.theme === Material.Dark ? "#938f99" : "#79747e"

        Ripple {
            x: parent.handle.x + parent.handle.width / 2 - width / 2
            y: parent.handle.y + parent.handle.height / 2 - height / 2
            width: 28
            height: 28
            pressed: control.pressed
            active: enabled && (control.down || control.visualFocus || control.hovered)
            color: control.checked ? control.Material.highlightedRippleColor : control.Material.rippleColor
        }
    }
}
