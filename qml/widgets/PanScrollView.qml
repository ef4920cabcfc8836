import QtQuick
import QtQuick.Controls

// Content larger than its area, panned by dragging with any pointer (the
// mouse too), vertically and, with `horizontal`, sideways as well. The
// scrollbars stay visible. Holds one child; `padding` surrounds it inside
// the scrolled area.
Flickable {
    id: view
    property bool horizontal: false
    property real padding: 0
    default property alias content: holder.data
    readonly property Item child: holder.children.length > 0 ? holder.children[0] : null
    // Width kept free at the right for the vertical bar, so content laid out
    // to the view's width does not run under it.
    property real barReserve: 0
    readonly property alias verticalBar: verticalBar

    clip: true
    // Nothing to pan when the content fits; no overshoot past the edges.
    boundsBehavior: Flickable.StopAtBounds
    flickableDirection: horizontal ? Flickable.HorizontalAndVerticalFlick : Flickable.VerticalFlick
    contentWidth: horizontal ? holder.width + 2 * padding : width
    contentHeight: holder.height + 2 * padding

    onHorizontalChanged: contentX = 0

    Item {
        id: holder
        x: view.padding
        y: view.padding
        width: view.child ? view.child.width : 0
        height: view.child ? view.child.height : 0
    }

    // Without sideways scrolling the content is laid out to the view's width.
    Binding {
        target: view.child
        property: "width"
        value: Math.max(0, view.width - 2 * view.padding - view.barReserve)
        when: !view.horizontal && view.child !== null
        restoreMode: Binding.RestoreBindingOrValue
    }

    // A bar shows only where there is something to pan: content that fits
    // would otherwise draw a thumb as long as the whole track (the style
    // hides a bar whose policy is AlwaysOff).
    ScrollBar.vertical: ScrollBar {
        id: verticalBar
        objectName: "pan_scroll_vertical_bar"
        policy: size < 1 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    }
    ScrollBar.horizontal: ScrollBar {
        objectName: "pan_scroll_horizontal_bar"
        policy: view.horizontal && size < 1 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        orientation: Qt.Horizontal
    }
}
