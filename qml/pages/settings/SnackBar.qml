import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Short outcome texts, one at a time; a new one waits behind the one shown.
Rectangle {
    id: bar
    property var queue: []
    property string current: ""

    function show(text) {
        queue.push(text)
        if (!timer.running)
            next()
    }
    function next() {
        if (queue.length === 0) {
            current = ""
            return
        }
        current = queue.shift()
        timer.restart()
    }

    objectName: "settings_snackbar"
    visible: current !== ""
    color: "#323232"
    radius: 4
    height: label.implicitHeight + 28
    width: Math.min(parent ? parent.width - 32 : 600, Math.max(320, label.implicitWidth + 48))

    Label {
        id: label
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: 24
        text: bar.current
        color: "white"
        wrapMode: Text.Wrap
    }
    Timer {
        id: timer
        interval: 4000
        onTriggered: bar.next()
    }
}
