import QtQuick
import QtQuick.Controls.Material

// A thin bar without a value, for work under way: a stretch of the accent
// colour steps along a pale track. It moves eight times a second rather than
// at the display's rate (every move redraws the window, a few milliseconds
// each with software rendering), and only while it and its window are shown.
Item {
    id: bar
    property bool running: true
    readonly property bool moving: stepper.running
    readonly property int steps: 20
    property int step: 0
    implicitWidth: 200
    implicitHeight: 2
    clip: true

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(bar.Material.accentColor.r, bar.Material.accentColor.g, bar.Material.accentColor.b, 0.25)
    }
    Rectangle {
        objectName: "busy_bar_stretch"
        width: bar.width / 4
        height: bar.height
        x: (bar.width + width) * bar.step / bar.steps - width
        color: bar.Material.accentColor
    }
    Timer {
        id: stepper
        interval: 125
        repeat: true
        running: bar.running && bar.visible && bar.Window.window !== null
                 && bar.Window.window.visibility !== Window.Minimized && bar.Window.window.visibility !== Window.Hidden
        onTriggered: bar.step = (bar.step + 1) % (bar.steps + 1)
    }
}
