import QtQuick
import QtQuick.Controls.Material
import Brightlore

// A thin bar without a value, for work under way: a stretch of the accent
// colour steps along a pale track. It moves eight times a second rather than
// at the display's rate, and only while it and its window are shown. With a
// GPU-style renderer every change in the scene redraws the whole window, so
// there the bar draws in a small window of its own over its place (a step
// redraws its own pixels only); the software renderer redraws only what
// changed, and there it draws in the scene.
Item {
    id: bar
    property bool running: true
    readonly property bool moving: stepper.running
    readonly property int steps: 20
    property int step: 0
    // Whether the bar draws in its own window (see above).
    readonly property bool ownWindow: surface.active
    implicitWidth: 200
    implicitHeight: 2
    clip: true

    readonly property color trackColor: Qt.rgba(bar.Material.accentColor.r, bar.Material.accentColor.g,
                                                 bar.Material.accentColor.b, 0.25)
    Rectangle {
        anchors.fill: parent
        visible: !surface.active
        color: bar.trackColor
    }
    Rectangle {
        objectName: "busy_bar_stretch"
        visible: !surface.active
        width: bar.width / 4
        height: bar.height
        // Still while the own window draws: a moved item asks the scene for a frame.
        x: surface.active ? 0 : (bar.width + width) * bar.step / bar.steps - width
        color: bar.Material.accentColor
    }
    BusyStripeSurface {
        id: surface
        objectName: "busy_bar_surface"
        anchors.fill: parent
        step: bar.step
        steps: bar.steps
        trackColor: bar.trackColor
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
