import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Pending requests as cards with "Approve" and "Reject"; a centred text when
// there are none. Server texts show as plain text.
Item {
    id: root
    property var requests: []
    property string emptyText: ""
    property string namePrefix: "request"
    signal decide(var requestId, bool approve)

    Label {
        objectName: root.namePrefix + "_empty"
        anchors.centerIn: parent
        visible: root.requests.length === 0
        text: root.emptyText
        textFormat: Text.PlainText
        color: Material.secondaryTextColor
    }

    ListView {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        clip: true
        model: root.requests
        delegate: Pane {
            required property var modelData
            required property int index
            objectName: root.namePrefix + "_card_" + index
            width: ListView.view.width
            background: Rectangle { color: "white"; radius: 4; border.color: "#e0e0e0" }
            RowLayout {
                width: parent.width
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        objectName: root.namePrefix + "_title_" + index
                        Layout.fillWidth: true
                        text: modelData.title
                        textFormat: Text.PlainText
                        font.pixelSize: 16
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: root.namePrefix + "_subtitle_" + index
                        Layout.fillWidth: true
                        text: modelData.subtitle
                        textFormat: Text.PlainText
                        color: Material.secondaryTextColor
                        wrapMode: Text.Wrap
                    }
                }
                // Approve first, as on the teacher's request lists: a subject
                // admin uses both and must not meet them swapped.
                Button {
                    objectName: root.namePrefix + "_approve_" + index
                    text: "Approve"
                    highlighted: true
                    flat: true
                    onClicked: root.decide(modelData.requestId, true)
                }
                Button {
                    objectName: root.namePrefix + "_reject_" + index
                    text: "Reject"
                    flat: true
                    onClicked: root.decide(modelData.requestId, false)
                }
            }
        }
    }
}
