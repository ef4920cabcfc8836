import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A dialog whose box is drawn with every renderer: the style's box is a
// layer effect (its shadow), which software rendering does not draw, and the
// dialog's text was left over the dimmed page between its title and its
// buttons. The shadow stays where the renderer draws it.
Dialog {
    id: dialog
    background: ElevatedBox {
        radius: 2
        color: dialog.Material.dialogColor
        elevation: dialog.Material.elevation
    }
}
