import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A card drawn plainly: a filled box with an outline. The style's raised
// card draws its box through a shadow effect, which software rendering
// cannot draw: there the card's fill was missing, its text standing on the
// page.
Pane {
    id: card
    // The card's outline; the fill's own colour hides it.
    property color outline: Material.theme === Material.Dark ? "#49454f" : "#cac4d0"
    Material.elevation: 0
    background: Rectangle {
        radius: 4
        color: card.Material.backgroundColor
        border.width: 1
        border.color: card.outline
    }
}
