import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A centred progress indicator while loading, else the error text (plain and
// selectable) when there is one; the content shows only when neither does.
Item {
    id: root
    property bool loading: false
    property string errorText: ""
    property string namePrefix: "page"
    readonly property bool contentVisible: !loading && errorText.length === 0

    BusyIndicator {
        objectName: root.namePrefix + "_loading"
        anchors.centerIn: parent
        running: root.loading
        visible: root.loading
    }
    TextEdit {
        objectName: root.namePrefix + "_error"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, root.width - 48)
        visible: !root.loading && root.errorText.length > 0
        text: root.errorText
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        horizontalAlignment: TextEdit.AlignHCenter
        color: Material.foreground
        font.pixelSize: 15
    }
}
