import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brightlore

// A model drop-down, or a read-only box with a hint while there is nothing to offer.
ColumnLayout {
    id: root
    property string label
    property string hint
    property var options: []
    property string value
    property bool allowEmpty: false
    signal chosen(string value)

    spacing: 2
    Layout.fillWidth: true

    readonly property var entries: {
        var list = []
        if (allowEmpty)
            list.push({ text: "None", value: "" })
        for (var i = 0; i < options.length; ++i)
            list.push({ text: options[i], value: options[i] })
        return list
    }

    Label {
        text: root.label
        font.pixelSize: 12
        opacity: 0.7
    }
    OutlinedComboBox {
        id: combo
        objectName: root.objectName + "_combo"
        visible: root.options.length > 0
        Layout.fillWidth: true
        model: root.entries
        textRole: "text"
        valueRole: "value"
        onActivated: root.chosen(currentValue)
        function sync() { currentIndex = indexOfValue(root.value) }
        Component.onCompleted: sync()
        onModelChanged: sync()
        Connections {
            target: root
            function onValueChanged() { combo.sync() }
        }
    }
    TextField {
        visible: root.options.length === 0
        Layout.fillWidth: true
        readOnly: true
        activeFocusOnTab: false
        text: root.hint
        opacity: 0.7
    }
}
