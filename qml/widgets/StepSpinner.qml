import QtQuick
import QtQuick.Controls.Material

// A small round spinner for a wait: eight dots, one lit after the other ten
// times a second (not at the display's rate: each step redraws the window),
// and only while it and its window are shown.
Item {
    id: spinner
    property bool running: true
    property color color: Material.accentColor
    readonly property bool moving: stepper.running
    property int step: 0
    implicitWidth: 20
    implicitHeight: 20

    // The dots are made when the spinner is first shown: most spinners wait
    // hidden (a microphone's, a notice's) and are never shown.
    property bool shownOnce: false
    onVisibleChanged: if (visible) shownOnce = true
    Component.onCompleted: if (visible) shownOnce = true
    Repeater {
        model: spinner.shownOnce ? 8 : 0
        Rectangle {
            required property int index
            readonly property real angle: index * Math.PI / 4
            readonly property real dot: Math.max(2, spinner.width / 5)
            width: dot
            height: dot
            radius: dot / 2
            x: spinner.width / 2 + Math.sin(angle) * (spinner.width - dot) / 2 - dot / 2
            y: spinner.height / 2 - Math.cos(angle) * (spinner.height - dot) / 2 - dot / 2
            color: spinner.color
            // The lit dot, and a fading tail behind it.
            opacity: Math.max(0.25, 1 - 0.2 * ((spinner.step - index + 8) % 8))
        }
    }
    Timer {
        id: stepper
        interval: 100
        repeat: true
        running: spinner.running && spinner.visible && spinner.Window.window !== null
                 && spinner.Window.window.visibility !== Window.Minimized
                 && spinner.Window.window.visibility !== Window.Hidden
        onTriggered: spinner.step = (spinner.step + 1) % 8
    }
}
