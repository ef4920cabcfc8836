import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A ring around the control that has keyboard focus, drawn in the window's
// popup layer so that dialogs get it too. Text fields show their own focus.
Rectangle {
    id: ring
    objectName: "focus_ring"
    property var window: null
    readonly property Item target: {
        const item = window ? window.activeFocusItem : null
        return item && item.visualFocus === true ? item : null
    }
    visible: target !== null && target.visible
    color: "transparent"
    border.width: 2
    border.color: Material.accentColor
    radius: 6

    function place() {
        if (!target)
            return
        const p = target.mapToItem(null, 0, 0)
        x = p.x - 3
        y = p.y - 3
        width = target.width + 6
        height = target.height + 6
    }
    onTargetChanged: place()
    // Scrolling and layout moves show up as frames; follow them.
    Connections {
        target: ring.window
        function onAfterAnimating() { ring.place() }
    }
}
