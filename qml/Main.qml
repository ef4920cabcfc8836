import QtQuick
import QtQuick.Controls.Material

ApplicationWindow {
    id: window
    title: "Brightlore"
    visible: true
    width: 1280
    height: 800
    Material.theme: Material.Light

    Label {
        anchors.centerIn: parent
        text: "Brightlore"
        font.pixelSize: 32
    }
}
