import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// A title-bar or row action: an icon with its text as tooltip and accessible
// name. Built on the template with the style's round ripple: the style's own
// tool button also sets up an icon and a label this button never shows, and
// a long session's rows hold two to four of these each.
T.ToolButton {
    id: root
    property string iconName: "settings"
    property color iconColor: Material.foreground

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    padding: 6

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

    // The software renderer draws the style's ripple at the window's corner
    // instead of on the button: there the highlight is a plain disc.
    readonly property bool plainHighlight: GraphicsInfo.api === GraphicsInfo.Software
    readonly property bool lit: enabled && (down || visualFocus || hovered)

    background: Item {
        implicitWidth: root.Material.touchTarget
        implicitHeight: root.Material.touchTarget
        Ripple {
            visible: !root.plainHighlight
            x: (parent.width - width) / 2
            y: (parent.height - height) / 2
            width: parent.height / 2
            height: parent.height / 2
            pressed: root.pressed
            anchor: root
            active: root.lit
            color: root.Material.rippleColor
        }
        Rectangle {
            visible: root.plainHighlight && root.lit
            anchors.centerIn: parent
            width: Math.min(parent.width, parent.height) - 4
            height: width
            radius: width / 2
            color: root.down ? Qt.darker(root.Material.rippleColor, 1.4) : root.Material.rippleColor
        }
    }
}
