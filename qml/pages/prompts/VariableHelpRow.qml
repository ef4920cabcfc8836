import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// "{{name}}: " emphasised, then what the variable holds.
Label {
    property var row: ({})
    wrapMode: Text.Wrap
    textFormat: Text.StyledText
    // Names and descriptions are our own fixed texts, but escape anyway.
    function esc(t) { return String(t).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") }
    text: "<b>" + esc("{{" + row.name + "}}: ") + "</b>" + esc(row.description)
}
