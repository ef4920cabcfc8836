import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Label {
    Layout.fillWidth: true
    Layout.topMargin: 8
    font.pixelSize: 18
    font.bold: true
    elide: Text.ElideRight
}
