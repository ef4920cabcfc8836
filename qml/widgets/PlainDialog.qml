import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A dialog drawn plainly. The style draws its box as a layer effect (its
// shadow), which software rendering does not draw: the dialog's text was
// left over the dimmed page between its title and its buttons.
Dialog {
    id: dialog
    background: Rectangle {
        radius: 2
        color: dialog.Material.dialogColor
    }
}
