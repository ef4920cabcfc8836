import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// Students' open enrolment and quit requests for the teacher's courses.
Page {
    id: page
    objectName: "teacher_enrollment_requests_page"
    readonly property var s: l10n.s
    property alias controller: ctl

    TeacherEnrollmentRequestsPageController { id: ctl }

    // Requests decided or sent elsewhere meanwhile show when the user comes
    // back to the window, without pressing refresh.
    Connections {
        target: page.Window.window
        function onActiveChanged() {
            if (page.Window.active
                    && (!page.StackView.view || page.StackView.status === StackView.Active))
                ctl.refresh()
        }
    }

    // Esc goes back.
    focus: true
    StackView.onActivated: page.forceActiveFocus()
    Keys.onEscapePressed: event => {
        event.accepted = true
        if (page.StackView.view)
            page.StackView.view.pop()
    }

    header: ToolBar {
        Material.foreground: "white"
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.rightMargin: 4
            ToolButton {
                objectName: "requests_back"
                text: "\u2190"
                font.pixelSize: 20
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                objectName: "requests_title"
                Layout.fillWidth: true
                text: page.s.requestsTitle
                font.pixelSize: 20
                elide: Text.ElideRight
            }
            IconToolButton {
                objectName: "requests_refresh"
                iconName: "refresh"
                iconColor: "white"
                onClicked: ctl.reload()
            }
        }
    }

    BusyIndicator {
        objectName: "requests_loading"
        anchors.centerIn: parent
        running: ctl.loading
        visible: ctl.loading
    }

    // The failed load, with "Retry".
    ColumnLayout {
        objectName: "requests_error_view"
        anchors.centerIn: parent
        width: Math.min(560, page.width - 48)
        visible: !ctl.loading && ctl.loadError !== ""
        spacing: 12
        Label {
            objectName: "requests_error"
            Layout.fillWidth: true
            text: ctl.errorViewText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        RaisedButton {
            objectName: "requests_retry"
            Layout.alignment: Qt.AlignHCenter
            text: page.s.requestsRetry
            onClicked: ctl.reload()
        }
    }

    Label {
        objectName: "requests_empty"
        anchors.centerIn: parent
        visible: !ctl.loading && ctl.loadError === "" && ctl.empty
        text: page.s.requestsNone
        color: Material.secondaryTextColor
    }

    ScrollView {
        id: scroller
        objectName: "requests_scroll"
        anchors.fill: parent
        visible: !ctl.loading && ctl.loadError === "" && !ctl.empty
        contentWidth: availableWidth

        ColumnLayout {
            width: scroller.availableWidth
            spacing: 8

            Item { implicitHeight: 8 }

            PlainCard {
                objectName: "requests_message_card"
                visible: ctl.message !== ""
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                padding: 12
                Material.background: ctl.messageIsError ? "#ffdad6" : "#d0e8e4"
                RowLayout {
                    // The icon and the first line of the text stand level with the
                    // buttons' middle.
                    FontMetrics { id: messageLine; font: page.font }
                    width: parent.width
                    spacing: 12
                    AppIcon {
                        Layout.alignment: Qt.AlignTop
                        Layout.topMargin: (messageClear.implicitHeight - implicitHeight) / 2
                        name: "info"
                        color: ctl.messageIsError ? "#93000a" : "#00504a"
                    }
                    TextEdit {
                        objectName: "requests_message_text"
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        Layout.topMargin: Math.max(0, (messageClear.implicitHeight - messageLine.height) / 2)
                        text: ctl.message
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font: page.font
                        color: ctl.messageIsError ? "#410002" : "#00201d"
                    }
                    IconToolButton {
                        id: messageClear
                        objectName: "requests_message_clear"
                        Layout.alignment: Qt.AlignTop
                        iconName: "close"
                        text: page.s.requestsClear
                        onClicked: ctl.clearMessage()
                    }
                }
            }

            Label {
                objectName: "requests_heading"
                visible: ctl.requests.length > 0
                Layout.leftMargin: 16
                Layout.topMargin: 8
                text: "Enrollment requests"
                font.weight: Font.Bold
                font.pixelSize: 16
            }
            Repeater {
                model: ctl.requests
                RequestTile {
                    namePrefix: "request"
                    onDecide: approve => ctl.resolveRequest(modelData.requestId, approve)
                }
            }

            Label {
                objectName: "quit_requests_heading"
                visible: ctl.quitRequests.length > 0
                Layout.leftMargin: 16
                Layout.topMargin: 8
                text: "Quit course requests"
                font.weight: Font.Bold
                font.pixelSize: 16
            }
            Repeater {
                model: ctl.quitRequests
                RequestTile {
                    namePrefix: "quit_request"
                    onDecide: approve => ctl.resolveQuitRequest(modelData.requestId, approve)
                }
            }

            Item { implicitHeight: 8 }
        }
    }

    // One request as a card: who and which course, the message or reason,
    // and the two answers.
    component RequestTile: Pane {
        id: tile
        required property var modelData
        required property int index
        property string namePrefix: "request"
        signal decide(bool approve)
        objectName: namePrefix + "_card_" + index
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        background: Rectangle { color: "white"; radius: 4; border.color: "#e0e0e0" }
        RowLayout {
            width: parent.width
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: tile.namePrefix + "_title_" + tile.index
                    Layout.fillWidth: true
                    text: tile.modelData.title
                    textFormat: Text.PlainText
                    font.pixelSize: 16
                    wrapMode: Text.Wrap
                }
                Label {
                    objectName: tile.namePrefix + "_subtitle_" + tile.index
                    Layout.fillWidth: true
                    text: tile.modelData.subtitle
                    textFormat: Text.PlainText
                    color: Material.secondaryTextColor
                    wrapMode: Text.Wrap
                }
            }
            Button {
                objectName: tile.namePrefix + "_approve_" + tile.index
                text: page.s.requestsApprove
                highlighted: true
                flat: true
                onClicked: tile.decide(true)
            }
            Button {
                objectName: tile.namePrefix + "_reject_" + tile.index
                text: page.s.requestsReject
                flat: true
                onClicked: tile.decide(false)
            }
        }
    }
}
