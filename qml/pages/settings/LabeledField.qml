import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A caption above a text field; the field shows `value` and reports edits.
ColumnLayout {
    id: root
    property string label
    property string value
    property bool numeric: false
    property bool secret: false
    property alias field: input
    signal edited(string text)

    spacing: 0
    Layout.fillWidth: true

    Label {
        text: root.label
        font.pixelSize: 12
        opacity: 0.7
        Layout.fillWidth: true
        elide: Text.ElideRight
    }
    TextField {
        id: input
        objectName: root.objectName + "_field"
        Layout.fillWidth: true
        text: root.value
        echoMode: root.secret ? TextInput.Password : TextInput.Normal
        inputMethodHints: root.numeric ? Qt.ImhFormattedNumbersOnly : Qt.ImhNone
        // Whole numbers as the settings read them: a sign, then decimal
        // digits or "0x" and hexadecimal digits; anything else is not typed.
        validator: root.numeric ? integerForm : null
        onTextEdited: root.edited(text)
    }
    RegularExpressionValidator {
        id: integerForm
        regularExpression: /^\s*[+-]?(0x[0-9A-Fa-f]*|[0-9]*)\s*$/
    }
}
