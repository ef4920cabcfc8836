import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// A tab of a tab bar: the style's tab button, but under the software renderer
// the highlight is a plain rectangle on the tab. There the style's ripple is
// not clipped to the tab and leaves a large disc over the page until the
// next redraw.
T.TabButton {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    padding: 12
    spacing: 6

    icon.width: 24
    icon.height: 24
    icon.color: !enabled ? Material.hintTextColor : down || checked ? Material.accentColor : Material.foreground

    contentItem: IconLabel {
        spacing: control.spacing
        mirrored: control.mirrored
        display: control.display

        icon: control.icon
        text: control.text
        font: control.font
        color: !control.enabled ? control.Material.hintTextColor
                                : control.down || control.checked ? control.Material.accentColor
                                                                  : control.Material.foreground
    }

    readonly property bool plainHighlight: GraphicsInfo.api === GraphicsInfo.Software
    readonly property bool lit: enabled && (down || visualFocus || hovered)

    background: Item {
        implicitHeight: control.Material.touchTarget
        Ripple {
            visible: !control.plainHighlight
            anchors.fill: parent
            clip: true
            pressed: control.pressed
            anchor: control
            active: control.lit
            color: control.Material.rippleColor
        }
        Rectangle {
            visible: control.plainHighlight && control.lit
            anchors.fill: parent
            color: control.down ? Qt.darker(control.Material.rippleColor, 1.4) : control.Material.rippleColor
        }
    }
}
