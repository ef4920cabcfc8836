import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A ring around the control that has keyboard focus, drawn in the window's
// popup layer so that dialogs get it too. Text fields show their own focus.
//
// Two lines, a dark accent colour outside and white inside, so that one of them
// stands out on the page, on the accent-coloured tool bar and around a
// selected (orange-framed) item alike. The ring stays within what shows of
// its control (a list, a scrolled area), and a control that takes the
// keyboard while a scrolled area hides it, wholly or in part, is scrolled
// into view first: the row of a list whole when it fits.
Item {
    id: ring
    objectName: "focus_ring"
    property var window: null
    readonly property Item focusItem: window ? window.activeFocusItem : null
    readonly property Item target: focusItem && focusItem.visualFocus === true ? focusItem : null
    // The part of the window the ring may draw on, in window coordinates.
    property rect shown: Qt.rect(0, 0, 0, 0)
    visible: target !== null && target.visible && shown.width > 0 && shown.height > 0

    readonly property int gap: 3
    readonly property int line: 2

    // Keyboard focus: the controls' own flag, or Tab for text fields.
    function byKeyboard(item) {
        return item.visualFocus === true || item.focusReason === Qt.TabFocusReason
               || item.focusReason === Qt.BacktabFocusReason
    }

    function isFlickable(item) {
        return item.contentItem !== undefined && item.contentY !== undefined && item.originY !== undefined
               && item.flickableDirection !== undefined
    }

    // Scrolls every scrolled area around the item, innermost first, until
    // the item (or the list row holding it) is in view.
    function reveal(item) {
        const chain = []
        for (let p = item; p; p = p.parent)
            chain.push(p)
        const margin = 8
        for (let i = 1; i < chain.length; ++i) {
            const view = chain[i]
            if (!isFlickable(view))
                continue
            let shownItem = item
            if (i >= 2 && chain[i - 1] === view.contentItem && chain[i - 2] !== item
                    && chain[i - 2].height + 2 * margin <= view.height)
                shownItem = chain[i - 2]
            const r = shownItem.mapToItem(view, 0, 0, shownItem.width, shownItem.height)
            view.contentY = revealed(view.contentY, r.y, r.height, view.height, view.originY, view.contentHeight, margin)
            view.contentX = revealed(view.contentX, r.x, r.width, view.width, view.originX, view.contentWidth, margin)
        }
    }

    // The new scroll position along one axis that brings [start, start + size)
    // (relative to the view) into a view of `extent`.
    function revealed(position, start, size, extent, origin, content, margin) {
        if (content <= extent)
            return position
        let moved = position
        if (size + 2 * margin > extent) {
            // Larger than the view: only when it is out of sight altogether.
            if (start + size <= 0 || start >= extent)
                moved = position + start
        } else if (start < margin) {
            moved = position + start - margin
        } else if (start + size > extent - margin) {
            moved = position + start + size - extent + margin
        }
        return Math.max(origin, Math.min(origin + content - extent, moved))
    }

    function place() {
        if (!target)
            return
        const r = target.mapToItem(null, -gap - line, -gap - line, target.width + 2 * (gap + line),
                                   target.height + 2 * (gap + line))
        let x1 = r.x, y1 = r.y, x2 = r.x + r.width, y2 = r.y + r.height
        for (let p = target.parent; p; p = p.parent) {
            if (!p.clip)
                continue
            const c = p.mapToItem(null, 0, 0, p.width, p.height)
            x1 = Math.max(x1, c.x)
            y1 = Math.max(y1, c.y)
            x2 = Math.min(x2, c.x + c.width)
            y2 = Math.min(y2, c.y + c.height)
        }
        ring.x = r.x
        ring.y = r.y
        ring.width = r.width
        ring.height = r.height
        shown = Qt.rect(x1, y1, Math.max(0, x2 - x1), Math.max(0, y2 - y1))
    }

    // Once the item's own focus flags have caught up with the window's.
    function revealFocus() {
        if (focusItem && byKeyboard(focusItem))
            reveal(focusItem)
        place()
    }
    onFocusItemChanged: Qt.callLater(ring.revealFocus)
    onTargetChanged: place()
    // Scrolling and layout moves show up as frames; follow them.
    Connections {
        target: ring.window
        function onAfterAnimating() { ring.place() }
    }

    // The ring's item spans the whole ring; it is drawn closed within the
    // part of it that may be seen (a row at the edge of its list gets a
    // ring along the list's edge rather than one cut open).
    Item {
        id: clipper
        objectName: "focus_ring_area"
        x: ring.shown.x - ring.x
        y: ring.shown.y - ring.y
        width: ring.shown.width
        height: ring.shown.height
        Rectangle {
            id: frame
            objectName: "focus_ring_frame"
            anchors.fill: parent
            color: "transparent"
            border.width: ring.line
            // Darker than the accent: it stands apart from light grey too.
            border.color: Qt.darker(Material.accentColor, 1.5)
            radius: 7
            Rectangle {
                anchors.fill: parent
                anchors.margins: ring.line
                color: "transparent"
                border.width: ring.line
                border.color: "white"
                radius: 5
            }
        }
    }
}
