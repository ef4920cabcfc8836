import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// The course marketplace: search and filters, the persistent message, the
// catalogue's tiles of the shown page, paging, and a student's requests.
Page {
    id: page
    objectName: "marketplace_page"
    readonly property var s: l10n.s
    property string pageTitle: s.marketplace
    property alias controller: controller
    readonly property var catalog: controller.catalog

    MarketplacePageController { id: controller }

    Component.onCompleted: controller.reload()

    // Esc goes back; an open dialog takes Esc itself.
    focus: true
    // A request decided elsewhere (the teacher approved it meanwhile) shows
    // when the student comes back to the window: the requests and enrolments
    // are fetched again, the catalogue and the place in it stay.
    Connections {
        target: page.Window.window
        function onActiveChanged() {
            if (page.Window.active && (!page.StackView.view || page.StackView.status === StackView.Active)
                    && !controller.loading
                    && !(enrollDialog.visible || quitDialog.visible))
                controller.refreshEnrollmentState()
        }
    }

    // The page opens in its search field; Esc there still goes back.
    StackView.onActivated: search.focusField()
    Keys.onEscapePressed: event => {
        event.accepted = true
        if (!(enrollDialog.visible || quitDialog.visible) && page.StackView.view)
            page.StackView.view.pop()
    }
    // After a dialog the keyboard comes back to the page; the window would
    // otherwise keep it and Esc would reach nothing.
    function takeKeyboard() {
        if (!page.StackView.view || page.StackView.status === StackView.Active)
            page.forceActiveFocus()
    }

    header: ToolBar {
        Material.foreground: "white"
        // No shadow: it needs a shader effect, which software rendering
        // lacks, and the bar was not drawn there at all.
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.rightMargin: 4
            IconToolButton {
                objectName: "back"
                iconName: "arrow_back"
                iconColor: "white"
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                objectName: "marketplace_title"
                Layout.fillWidth: true
                text: page.pageTitle
                font.pixelSize: 20
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
            IconToolButton {
                objectName: "marketplace_refresh"
                iconName: "refresh"
                iconColor: "white"
                onClicked: controller.reload()
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        // Search and filters.
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            LabeledTextField {
                id: search
                Layout.fillWidth: true
                label: page.s.marketplaceSearchLabel
                fieldKey: "marketplace_search"
                field.placeholderText: page.s.marketplaceSearchHint
                field.leftPadding: 36
                onTextChanged: page.catalog._updateSearchQuery(search.text)
                AppIcon {
                    parent: search.field
                    anchors.left: parent.left
                    anchors.leftMargin: 6
                    anchors.verticalCenter: parent.verticalCenter
                    width: 20
                    height: 20
                    name: "search"
                    color: Material.hintTextColor
                }
            }
            ColumnLayout {
                spacing: 2
                Label {
                    text: page.s.marketplaceGrade
                    font.pixelSize: 13
                    color: Material.secondaryTextColor
                }
                OutlinedComboBox {
                    id: grade
                    objectName: "marketplace_grade"
                    Layout.preferredWidth: 200
                    model: [page.s.marketplaceAllGrades].concat(page.catalog.gradeOptions)
                    currentIndex: page.catalog.gradeIndex
                    onActivated: (index) => page.catalog.chooseGrade(index)
                    Accessible.name: page.s.marketplaceGrade
                    // Grades are the server's text: shown as plain text.
                    contentItem: Label {
                        leftPadding: 12
                        rightPadding: grade.indicator.width + 8
                        text: grade.displayText
                        textFormat: Text.PlainText
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                    delegate: ItemDelegate {
                        required property var modelData
                        required property int index
                        objectName: "marketplace_grade_option_" + index
                        width: ListView.view ? ListView.view.width : grade.width
                        highlighted: grade.highlightedIndex === index
                        contentItem: Label {
                            text: modelData
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                        }
                    }
                }
            }
            Button {
                objectName: "marketplace_clear"
                Layout.alignment: Qt.AlignBottom
                Layout.minimumWidth: 88
                flat: true
                enabled: page.catalog.canClear
                text: page.s.marketplaceClear
                background: Rectangle {
                    implicitHeight: 40
                    radius: 20
                    color: "transparent"
                    border.width: 1
                    border.color: parent.enabled ? Material.color(Material.Grey, Material.Shade500)
                                                 : Material.color(Material.Grey, Material.Shade300)
                }
                onClicked: {
                    search.text = ""
                    page.catalog._clearSearchAndFilters()
                }
            }
        }

        Flow {
            objectName: "marketplace_labels"
            Layout.fillWidth: true
            visible: page.catalog.labels.length > 0
            spacing: 8
            Repeater {
                id: labelChips
                // The chips are made anew when one is toggled: the keyboard
                // goes on from the new chip of the one toggled.
                property string keyboardOn: ""
                model: page.catalog.labels
                onItemAdded: (index, item) => {
                    if (item.objectName === keyboardOn) {
                        keyboardOn = ""
                        item.forceActiveFocus(Qt.TabFocusReason)
                    }
                }
                LabelChip {
                    required property var modelData
                    objectName: "marketplace_label_" + modelData.id
                    text: modelData.name
                    checked: modelData.selected
                    onClicked: {
                        labelChips.keyboardOn = activeFocus ? objectName : ""
                        page.catalog.toggleLabel(modelData.id)
                    }
                }
            }
        }

        Label {
            objectName: "marketplace_result_count"
            text: page.catalog.resultCount + page.s.marketplaceResults
            color: Material.secondaryTextColor
        }

        // The persistent message.
        PlainCard {
            objectName: "marketplace_message_card"
            visible: controller.persistentMessage !== ""
            Layout.fillWidth: true
            padding: 12
            Material.background: controller.persistentMessageIsError ? "#ffdad6" : "#d0e8e4"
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
                    color: controller.persistentMessageIsError ? "#93000a" : "#00504a"
                }
                TextEdit {
                    objectName: "marketplace_message_text"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: Math.max(0, (messageClear.implicitHeight - messageLine.height) / 2)
                    text: controller.persistentMessage
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font: page.font
                    color: controller.persistentMessageIsError ? "#410002" : "#00201d"
                }
                IconToolButton {
                    objectName: "marketplace_message_copy"
                    Layout.alignment: Qt.AlignTop
                    iconName: "content_copy"
                    text: page.s.marketplaceCopy
                    onClicked: controller.copyMessage()
                }
                IconToolButton {
                    id: messageClear
                    objectName: "marketplace_message_clear"
                    Layout.alignment: Qt.AlignTop
                    iconName: "close"
                    text: page.s.marketplaceClear
                    onClicked: controller.clearMessage()
                }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                objectName: "marketplace_loading"
                anchors.centerIn: parent
                running: controller.loading
                visible: controller.loading
            }

            ColumnLayout {
                objectName: "marketplace_error_view"
                anchors.centerIn: parent
                width: Math.min(640, parent.width - 32)
                visible: !controller.loading && controller.loadError !== ""
                spacing: 12
                TextEdit {
                    objectName: "marketplace_error_text"
                    Layout.fillWidth: true
                    text: controller.loadErrorText
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    horizontalAlignment: TextEdit.AlignHCenter
                    color: Material.color(Material.Red, Material.Shade800)
                    font.pixelSize: 15
                }
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 12
                    Button {
                        objectName: "marketplace_error_copy"
                        flat: true
                        text: page.s.marketplaceCopy
                        leftPadding: 44
                        AppIcon {
                            anchors.left: parent.left
                            anchors.leftMargin: 16
                            anchors.verticalCenter: parent.verticalCenter
                            width: 20
                            height: 20
                            name: "content_copy"
                            color: Material.accentColor
                        }
                        onClicked: controller.copyLoadError()
                    }
                    RaisedButton {
                        objectName: "marketplace_retry"
                        highlighted: true
                        text: page.s.marketplaceRetry
                        onClicked: controller.reload()
                    }
                }
            }

            Label {
                objectName: "marketplace_empty"
                anchors.centerIn: parent
                visible: !controller.loading && controller.loadError === "" && page.catalog.count === 0
                text: page.catalog.emptyText
                opacity: 0.7
            }

            ListView {
                objectName: "marketplace_course_list"
                anchors.fill: parent
                visible: !controller.loading && controller.loadError === ""
                clip: true
                spacing: 8
                // A page holds ten tiles at most: all of them are made.
                cacheBuffer: 4000
                model: page.catalog
                ScrollBar.vertical: ScrollBar {}
                delegate: PlainCard {
                    id: tile
                    required property var courseId
                    required property string subject
                    required property string teacherLine
                    required property string labelsLine
                    required property string gradeLine
                    required property string description
                    required property bool showControls
                    required property bool enrolled
                    required property string statusLine
                    required property string bundleLine
                    required property string downloadText
                    required property bool downloadEnabled
                    required property bool quitEnabled
                    required property string requestText
                    required property bool requestEnabled
                    readonly property string key: "marketplace_course_" + courseId
                    objectName: key
                    width: ListView.view.width - 12
                    padding: 14
                    Material.background: "white"

                    RowLayout {
                        width: parent.width
                        spacing: 16
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 3
                            Label {
                                objectName: tile.key + "_subject"
                                Layout.fillWidth: true
                                text: tile.subject
                                textFormat: Text.PlainText
                                font.pixelSize: 17
                                font.weight: Font.Medium
                                wrapMode: Text.Wrap
                            }
                            Label {
                                objectName: tile.key + "_teacher"
                                Layout.fillWidth: true
                                text: tile.teacherLine
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                            }
                            Label {
                                objectName: tile.key + "_labels"
                                Layout.fillWidth: true
                                visible: text !== ""
                                text: tile.labelsLine
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: Material.secondaryTextColor
                            }
                            Label {
                                objectName: tile.key + "_grade"
                                Layout.fillWidth: true
                                visible: text !== ""
                                text: tile.gradeLine
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: Material.secondaryTextColor
                            }
                            Label {
                                objectName: tile.key + "_description"
                                Layout.fillWidth: true
                                visible: text !== ""
                                text: tile.description
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                            }
                            Label {
                                objectName: tile.key + "_status"
                                Layout.fillWidth: true
                                visible: tile.showControls && text !== ""
                                text: tile.statusLine
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: Material.accentColor
                                font.weight: Font.Medium
                            }
                            Label {
                                objectName: tile.key + "_bundle"
                                Layout.fillWidth: true
                                visible: tile.showControls && text !== ""
                                text: tile.bundleLine
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: Material.secondaryTextColor
                            }
                        }
                        ColumnLayout {
                            Layout.alignment: Qt.AlignVCenter
                            Layout.preferredWidth: 200
                            Layout.maximumWidth: 200
                            visible: tile.showControls
                            spacing: 2
                            RaisedButton {
                                objectName: tile.key + "_download"
                                Layout.fillWidth: true
                                visible: tile.enrolled
                                highlighted: true
                                enabled: tile.downloadEnabled
                                text: tile.downloadText
                                onClicked: controller.download(tile.courseId)
                            }
                            Button {
                                objectName: tile.key + "_quit"
                                Layout.fillWidth: true
                                visible: tile.enrolled
                                flat: true
                                enabled: tile.quitEnabled
                                text: page.s.marketplaceRequestQuit
                                onClicked: controller.requestQuit(tile.courseId)
                            }
                            RaisedButton {
                                objectName: tile.key + "_request"
                                Layout.fillWidth: true
                                visible: !tile.enrolled
                                highlighted: tile.requestEnabled
                                enabled: tile.requestEnabled
                                text: tile.requestText
                                onClicked: controller.requestEnrollment(tile.courseId)
                            }
                        }
                    }
                }
            }
        }

        // Paging.
        RowLayout {
            objectName: "marketplace_pagination"
            Layout.fillWidth: true
            visible: !controller.loading && controller.loadError === "" && page.catalog.resultCount > 0
            spacing: 8
            Label {
                objectName: "marketplace_showing"
                Layout.fillWidth: true
                text: page.catalog.showingText
                color: Material.secondaryTextColor
            }
            IconToolButton {
                objectName: "marketplace_previous_page"
                iconName: "chevron_left"
                text: page.s.marketplacePreviousPage
                enabled: page.catalog.hasPreviousPage
                onClicked: page.catalog.previousPage()
            }
            Label {
                objectName: "marketplace_page_text"
                text: page.catalog.pageText
            }
            IconToolButton {
                objectName: "marketplace_next_page"
                iconName: "chevron_right"
                text: page.s.marketplaceNextPage
                enabled: page.catalog.hasNextPage
                onClicked: page.catalog.nextPage()
            }
        }
    }

    Connections {
        target: controller
        function onDialogChanged() {
            if (controller.dialogKind === "enroll") {
                enrollMessage.text = ""
                enrollDialog.open()
            } else if (controller.dialogKind === "quit") {
                quitReason.text = ""
                quitDialog.open()
            }
        }
    }

    component TitleHeader: Label {
        property string title: ""
        text: title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        padding: 24
        bottomPadding: 0
        font.pixelSize: 18
        font.weight: Font.Medium
    }

    PlainDialog {
        id: enrollDialog
        objectName: "marketplace_enroll_dialog"
        anchors.centerIn: parent
        modal: true
        width: Math.min(480, page.width - 48)
        title: controller.dialogKind === "enroll" ? controller.dialogTitle : ""
        closePolicy: Popup.CloseOnEscape
        // The course's subject is the server's text.
        header: TitleHeader { objectName: "marketplace_enroll_title"; title: enrollDialog.title }
        contentHeight: enrollMessage.implicitHeight
        // Opens ready for the message.
        onOpened: enrollMessage.forceActiveFocus()
        TextField {
            id: enrollMessage
            objectName: "marketplace_enroll_message"
            width: enrollDialog.availableWidth
            placeholderText: page.s.marketplaceMessageOptional
            selectByMouse: true
            onAccepted: enrollDialog.accept()
        }
        footer: DialogButtonBox {
            Button {
                objectName: "marketplace_enroll_cancel"
                flat: true
                text: page.s.marketplaceCancel
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "marketplace_enroll_send"
                flat: true
                text: page.s.marketplaceRequestEnrollment
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: controller.answerDialog(enrollMessage.text)
        onRejected: controller.answerDialog(undefined)
        // Closing without a button sends nothing; a button has answered first.
        onClosed: {
            Qt.callLater(controller.answerDialog, undefined)
            page.takeKeyboard()
        }
    }

    PlainDialog {
        id: quitDialog
        objectName: "marketplace_quit_dialog"
        anchors.centerIn: parent
        modal: true
        width: Math.min(480, page.width - 48)
        title: controller.dialogKind === "quit" ? controller.dialogTitle : ""
        closePolicy: Popup.CloseOnEscape
        header: TitleHeader { objectName: "marketplace_quit_title"; title: quitDialog.title }
        contentHeight: quitReason.implicitHeight
        onOpened: quitReason.forceActiveFocus()
        TextField {
            id: quitReason
            objectName: "marketplace_quit_reason"
            width: quitDialog.availableWidth
            placeholderText: page.s.marketplaceReasonOptional
            selectByMouse: true
            onAccepted: quitDialog.accept()
        }
        footer: DialogButtonBox {
            Button {
                objectName: "marketplace_quit_cancel"
                flat: true
                text: page.s.marketplaceCancel
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "marketplace_quit_send"
                flat: true
                text: page.s.marketplaceSendRequest
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: controller.answerDialog(quitReason.text)
        onRejected: controller.answerDialog(undefined)
        onClosed: {
            Qt.callLater(controller.answerDialog, undefined)
            page.takeKeyboard()
        }
    }
}
