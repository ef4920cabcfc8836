import QtQuick
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// A box with the style's elevation shadow where the renderer can draw it.
// The shadow is a layer effect (a shader), which software rendering lacks:
// there the layer left the whole box undrawn, so the box is drawn flat.
Rectangle {
    id: box
    property int elevation: 0
    readonly property bool shadowDrawn: elevation > 0 && GraphicsInfo.api !== GraphicsInfo.Software
                                        && GraphicsInfo.api !== GraphicsInfo.Unknown
    layer.enabled: shadowDrawn
    layer.effect: ElevationEffect {
        elevation: box.elevation
    }
}
