import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A text field with its label above it; the automation key goes on the
// field itself.
ColumnLayout {
    id: root
    property string label: ""
    property string fieldKey: ""
    property alias field: input
    property alias text: input.text
    spacing: 2

    signal accepted()
    function focusField() { input.forceActiveFocus() }

    Label {
        Layout.fillWidth: true
        text: root.label
        font.pixelSize: 13
        color: input.activeFocus ? Material.accentColor : Material.secondaryTextColor
        elide: Text.ElideRight
    }

    TextField {
        id: input
        objectName: root.fieldKey
        Layout.fillWidth: true
        selectByMouse: true
        Accessible.name: root.label
        onAccepted: root.accepted()
    }
}
