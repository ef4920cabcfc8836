import QtQuick
import QtTest
import Brightlore

// The screens' icons: each name draws its outline, smooth, in its colour,
// centred and scaled to the item, and again when the colour changes.
Item {
    id: root
    width: 300
    height: 100

    Rectangle {
        anchors.fill: parent
        color: "white"
    }
    AppIcon { id: icon; x: 10; y: 10 }
    AppIcon { id: wide; x: 100; y: 10; width: 96; height: 48; name: "stop"; color: "#0000ff" }

    TestCase {
        name: "AppIcon"
        when: windowShown

        readonly property var names: ["settings", "logout", "refresh", "store", "cloud_download", "info",
            "close", "delete", "arrow_back", "search", "content_copy", "chevron_left", "chevron_right",
            "history", "error_outline", "add", "edit", "send", "stop", "play_arrow", "mic", "pause",
            "arrow_drop_down"]

        // Counts of the pixels that are the colour, white, and in between.
        function tally(image, w, h) {
            let full = 0, blank = 0, edge = 0
            for (let y = 0; y < h; ++y) {
                for (let x = 0; x < w; ++x) {
                    const r = image.red(x, y), g = image.green(x, y), b = image.blue(x, y)
                    if (r > 240 && g < 15 && b < 15)
                        ++full
                    else if (r > 240 && g > 240 && b > 240)
                        ++blank
                    else if (r > 240 && g < b + 5 && g > 15)
                        ++edge
                }
            }
            return {full: full, blank: blank, edge: edge}
        }

        function test_eachNameIsDrawnSmooth_data() {
            // Outlines of straight lines on the pixel grid have no part-covered pixels.
            const onGrid = ["add", "stop", "pause"]
            return names.map(n => ({tag: n, name: n, slanted: !onGrid.includes(n)}))
        }

        function test_eachNameIsDrawnSmooth(data) {
            icon.width = 24
            icon.height = 24
            icon.color = "#ff0000"
            icon.name = data.name
            waitForRendering(icon)
            const counts = tally(grabImage(icon), 24, 24)
            verify(counts.full > 10, "drawn: " + JSON.stringify(counts))
            verify(counts.blank > 40, "not filled: " + JSON.stringify(counts))
            // Smoothed: pixels part covered blend the colour into the ground.
            if (data.slanted)
                verify(counts.edge > 4, "smooth: " + JSON.stringify(counts))
            verify(counts.full + counts.blank + counts.edge > 24 * 24 * 0.9, "only its colour: " + JSON.stringify(counts))
        }

        function test_unknownNameDrawsNothing() {
            icon.width = 24
            icon.height = 24
            icon.name = "no such icon"
            waitForRendering(icon)
            const counts = tally(grabImage(icon), 24, 24)
            compare(counts.blank, 24 * 24)
        }

        function test_scaledCentredAndRecoloured() {
            // "stop" fills 6..18 of 24: at 48 that is 12..36, centred in 96.
            waitForRendering(wide)
            let image = grabImage(wide)
            compare(image.width, 96)
            const inside = [[48, 24], [37, 13], [58, 34]]
            for (const p of inside)
                verify(image.blue(p[0], p[1]) > 240 && image.red(p[0], p[1]) < 15, "inside " + p)
            for (const p of [[20, 24], [76, 24], [48, 4], [48, 44], [30, 24], [66, 24]])
                verify(image.red(p[0], p[1]) > 240 && image.blue(p[0], p[1]) > 240, "outside " + p)
            wide.color = "#ff0000"
            waitForRendering(wide)
            image = grabImage(wide)
            verify(image.red(48, 24) > 240 && image.blue(48, 24) < 15)
        }
    }
}
