import QtQuick
import QtQuick.Controls.Material

// A text field's caret that blinks a few times when the keyboard comes to the
// field or the caret moves, then stays lit. With OpenGL every blink redraws
// the whole window; the field's own caret, hidden behind this one, asked for
// as many redraws again. Set as the field's cursorDelegate.
Rectangle {
    id: caret

    // On and off this many times after each key, click or focus change.
    property int blinks: 3
    property int phasesLeft: 0
    readonly property alias blinking: blink.running
    readonly property var field: parent
    readonly property bool shown: field !== null && field.activeFocus && !field.readOnly
                                  && field.selectionStart === field.selectionEnd

    color: field ? field.Material.accentColor : "transparent"
    width: 2
    visible: shown

    function wake() {
        caret.opacity = 1
        caret.phasesLeft = 2 * caret.blinks
        blink.restart()
    }
    // The field's own caret is still drawn into its text, invisibly below
    // this one, and its blink redraws the window; it stays off.
    function quietField() {
        if (caret.field && caret.field.cursorVisible)
            caret.field.cursorVisible = false
    }
    Component.onCompleted: {
        Qt.callLater(caret.quietField)
        if (caret.shown)
            caret.wake()
    }
    onShownChanged: if (shown) wake()

    Connections {
        target: caret.field
        function onCursorPositionChanged() { caret.wake() }
        function onCursorVisibleChanged() {
            if (caret.field.cursorVisible)
                Qt.callLater(caret.quietField)
        }
    }

    Timer {
        id: blink
        // The platform's blink time; none means a caret that does not blink.
        interval: Qt.styleHints.cursorFlashTime / 2
        running: caret.shown && caret.phasesLeft > 0 && interval > 0
        repeat: true
        onTriggered: {
            caret.phasesLeft -= 1
            // Ends lit.
            caret.opacity = caret.phasesLeft > 0 && caret.opacity > 0 ? 0 : 1
        }
        onRunningChanged: if (!running) caret.opacity = 1
    }
}
