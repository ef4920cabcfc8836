import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A combo box drawn plainly: the style draws its field and its open list as
// layer effects, which software rendering does not draw, and the box was
// left as loose text over the page.
ComboBox {
    id: combo
    background: OutlinedField { control: combo }
    // The list keeps its fill; the outline stands in for the shadow.
    popup.background: OutlinedField { color: combo.Material.dialogColor }
}
