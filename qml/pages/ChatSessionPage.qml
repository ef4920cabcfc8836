import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore
import "session"
import "session/controls_height.js" as ControlsHeight

// The tutoring session: the message list, the input and the turn controls.
Page {
    id: page
    objectName: "chat_session_page"
    readonly property var s: l10n.s
    property alias sessionId: controller.sessionId
    property alias courseVersion: controller.courseVersion
    property alias node: controller.node
    property alias readOnly: controller.readOnly
    property alias controller: controller

    // The theme's colour roles the screen uses. The ink on a role is named
    // after it, not "on" + role: QML took "onErrorContainer: ..." beside a
    // property errorContainer for a handler, and the colour was never set.
    readonly property bool dark: Material.theme === Material.Dark
    readonly property color surfaceContainerHighest: dark ? "#36343b" : "#e6e0e9"
    readonly property color surfaceVariantInk: dark ? "#cac4d0" : "#49454f"
    readonly property color tertiaryContainer: dark ? "#633b48" : "#ffd8e4"
    readonly property color tertiaryContainerInk: dark ? "#ffd8e4" : "#31111d"
    readonly property color bannerColor: dark ? "#8c1d18" : "#f9dedc"
    readonly property color errorContainer: dark ? "#8c1d18" : "#f9dedc"
    readonly property color errorContainerInk: dark ? "#f9dedc" : "#410e0b"
    readonly property color errorColor: dark ? "#f2b8b5" : "#b3261e"
    readonly property color outlineColor: dark ? "#938f99" : "#79747e"
    readonly property color surfaceColor: dark ? "#141218" : "#fef7ff"

    // The cancel bubble's box in scene coordinates; empty when not shown.
    function cancelBubbleBox() {
        const bubble = cancelOverlay.item ? cancelOverlay.item.bubble : null
        if (!bubble || !bubble.visible)
            return Qt.rect(0, 0, 0, 0)
        const p = bubble.mapToItem(null, 0, 0)
        return Qt.rect(p.x, p.y, bubble.width, bubble.height)
    }

    ChatSessionPageController { id: controller }
    FrameGate {
        id: controlsGate
        armed: list.placed
    }
    // A key that held the microphone and is still down after its take
    // ended (Esc, a failed start): its repeats are swallowed until it is let go.
    property int heldKeyLatch: 0
    // A release of the latched key may be one of X11's repeat pairs: it lets
    // go only when no press follows.
    function latchedKeyPressed(key) {
        if (key !== heldKeyLatch || key === 0)
            return false
        latchRelease.stop()
        return true
    }
    function latchedKeyReleased(key) {
        if (key !== heldKeyLatch || key === 0)
            return false
        latchRelease.restart()
        return true
    }
    Timer {
        id: latchRelease
        interval: 120
        onTriggered: page.heldKeyLatch = 0
    }

    // The screen takes the keyboard when shown. Esc goes back, or, while a
    // turn runs and the send button shows Stop, stops it; an open dialog
    // takes Esc itself.
    focus: true
    StackView.onActivated: if (controller.inputShown) input.forceActiveFocus(); else page.forceActiveFocus()
    // After a dialog the keyboard comes back to the screen: the window
    // would otherwise keep it, and Esc and typing would reach nothing.
    function takeKeyboard() {
        if (page.StackView.view && page.StackView.status !== StackView.Active)
            return
        if (controller.inputShown && input.enabled)
            input.forceActiveFocus()
        else
            page.forceActiveFocus()
    }
    function goBack() {
        if (page.StackView.view)
            page.StackView.view.pop()
    }
    // Snack bars sit above the input and the controls while the screen shows.
    readonly property real controlsHeight: controller.inputShown
                                           ? inputRow.height + 8 + controlsFlow.height + 24 : 0
    Binding {
        target: typeof snackBarHost !== "undefined" ? snackBarHost : null
        property: "bottomClearance"
        value: page.controlsHeight
        when: page.StackView.status === StackView.Active
        restoreMode: Binding.RestoreBindingOrValue
    }
    readonly property bool dialogOpen: (errorDialogLoader.item !== null && errorDialogLoader.item.visible)
                                       || (renameDialogLoader.item !== null && renameDialogLoader.item.visible)
                                       || (editDialogLoader.item !== null && editDialogLoader.item.visible)
    Keys.onEscapePressed: event => {
        event.accepted = true
        if (page.dialogOpen)
            return
        if (controller.isSending)
            controller.pressSend()
        else
            page.goBack()
    }

    header: ToolBar {
        Material.foreground: "white"
        // No shadow: it needs a shader effect, which software rendering
        // lacks, and the bar was not drawn there at all.
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.rightMargin: 8
            IconToolButton {
                objectName: "back"
                iconName: "arrow_back"
                iconColor: "white"
                onClicked: page.goBack()
            }
            Label {
                objectName: "chat_title"
                Layout.fillWidth: true
                text: controller.title
                textFormat: Text.PlainText
                font.pixelSize: 20
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
            IconToolButton {
                objectName: "rename_button"
                visible: controller.canRename
                enabled: !controller.isSending
                iconName: "edit"
                iconColor: "white"
                text: page.s.chatRename
                onClicked: controller.renameSession()
            }
        }
    }

    BusyIndicator {
        objectName: "chat_loading"
        anchors.centerIn: parent
        running: controller.isLoading
        visible: controller.isLoading
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: !controller.isLoading

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            // On the list's frame: one declared in the list goes to its
            // content, whose bounds need not cover the rows in view.
            HoverHandler { id: listHover }

            ListView {
                id: list
                objectName: "chat_message_list"
                // No taller than nothing until it first stands at its end: the
                // rows at the start of a long session would otherwise be made
                // for the first layout, only to be thrown away.
                property bool placed: false
                // Nor any rows made ahead of the view until then: a long
                // session's first rows were made, between the page's creation
                // and its first frame, only to be thrown away at the jump.
                property int restingCacheBuffer: 0
                Component.onCompleted: {
                    restingCacheBuffer = cacheBuffer
                    cacheBuffer = 0
                }
                onPlacedChanged: if (placed) cacheBuffer = restingCacheBuffer
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                height: placed ? parent.height : 0
                clip: true
                model: controller.messages
                // The list draws no highlight, but the invisible one it makes
                // glided after each new current row, a redraw of the window
                // at every step for seconds after the list changed.
                highlightFollowsCurrentItem: false
                readonly property bool compact: width < 520
                // The row under the pointer, whose buttons show.
                readonly property int hoveredIndex: listHover.hovered
                                                    ? indexAt(listHover.point.position.x + contentX,
                                                              listHover.point.position.y + contentY)
                                                    : -1
                delegate: ChatMessageRow {
                    required property int index
                    width: ListView.view.width
                    compact: list.compact
                    // After the first frame, as the turn controls.
                    pointerOver: controlsGate.open && index === list.hoveredIndex
                    busy: controller.isSending
                    onActionTriggered: name => controller.runMessageAction(messageId, name)
                    // A row the keyboard went to stays in view as the list grows.
                    onActiveFocusChanged: if (activeFocus) list.followsEnd = list.nearEnd()
                }
                ScrollBar.vertical: ScrollBar { id: listBar }
                // The list goes to its end with every message added or taken
                // away (a send, the tutor's answer, an edit), and follows it
                // while an answer grows until the user scrolls away from it,
                // and again once they scroll back to it.
                property bool followsEnd: true
                readonly property bool userScrolling: moving || listBar.pressed
                function nearEnd() {
                    return contentY + height >= originY + contentHeight - 2
                }
                onUserScrollingChanged: if (!userScrolling) followsEnd = nearEnd()
                onContentYChanged: if (userScrolling) followsEnd = nearEnd()
                // Every cause of a jump asks for one, made once before the
                // next frame (Qt.callLater runs a function asked for
                // repeatedly once): a reopening scrolls to the end once.
                onCountChanged: {
                    followsEnd = true
                    Qt.callLater(list.jumpToEnd)
                }
                // Until the first frame, rows laid out for it (or the estimate
                // of those not made) change the height while that frame is made:
                // the jump comes at once, or the frame would show the list short
                // of its end.
                onContentHeightChanged: {
                    if (!followsEnd || userScrolling)
                        return
                    if (placed && !controlsGate.open)
                        jumpToEnd()
                    else
                        Qt.callLater(list.jumpToEnd)
                }
                // At once: the page's layout gives the list its height while the
                // frame is being made, and that frame shows the end.
                onHeightChanged: if (placed && followsEnd && !userScrolling) list.jumpToEnd()
                // Placed once the session is read, with the input below it
                // laid out: placed sooner, the list would shrink under the
                // reader when the input appears.
                readonly property bool loaded: !controller.isLoading
                onLoadedChanged: if (loaded) jumpToEnd()
                function jumpToEnd() {
                    if (!placed) {
                        if (!loaded)
                            return
                        // At the end while it has no height, then given it
                        // (its height handler keeps it there): the rows made
                        // are the last ones.
                        if (count > 0)
                            positionViewAtEnd()
                        placed = true
                        return
                    }
                    if (count > 0 && followsEnd && !userScrolling && !nearEnd())
                        positionViewAtEnd()
                }
                NumberAnimation {
                    id: scrollAnimation
                    target: list
                    property: "contentY"
                    duration: 140
                    easing.type: Easing.OutCubic
                }
            }

            Label {
                objectName: "chat_empty"
                anchors.centerIn: parent
                visible: list.count === 0
                text: page.s.chatNoMessages
                opacity: 0.7
            }
        }

        // The banners and overlays below are made when first shown, then kept.
        Loader {
            Layout.fillWidth: true
            visible: controller.summaryFailed
            active: controller.summaryFailed || item !== null
            sourceComponent: Pane {
                objectName: "summary_banner"
                Material.background: page.bannerColor
                padding: 8
                RowLayout {
                    anchors.fill: parent
                    spacing: 8
                    Label {
                        Layout.fillWidth: true
                        text: page.s.chatSummaryBanner
                        wrapMode: Text.Wrap
                    }
                    Button {
                        objectName: "summary_details_button"
                        flat: true
                        text: page.s.chatDetails
                        onClicked: controller.showSummaryDetails()
                    }
                    RaisedButton {
                        objectName: "summary_retry_button"
                        enabled: !controller.isSending
                        highlighted: true
                        text: page.s.chatRetry
                        onClicked: controller.requestSummary()
                    }
                }
            }
        }

        // Made when it first has chips; kept after.
        Loader {
            objectName: "error_book_strip"
            visible: controller.inputShown && controller.errorBookItems.length > 0
            active: visible || item !== null
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 8
            sourceComponent: Rectangle {
                implicitHeight: errorBookFlow.implicitHeight + 20
                radius: 10
                color: page.surfaceContainerHighest
                Flow {
                    id: errorBookFlow
                    x: 10
                    y: 10
                    width: parent.width - 20
                    spacing: 8
                    Label {
                        height: 32
                        verticalAlignment: Text.AlignVCenter
                        text: page.s.chatErrorBookFocus
                        font.weight: Font.DemiBold
                    }
                    Repeater {
                        model: controller.errorBookItems
                        Control {
                            id: chip
                            required property var modelData
                            required property int index
                            objectName: "error_book_chip_" + index
                            hoverEnabled: true
                            leftPadding: 12
                            rightPadding: 12
                            implicitHeight: 32
                            // The note is made when the chip is first hovered.
                            property bool noteWanted: false
                            onHoveredChanged: if (hovered) noteWanted = true
                            Loader {
                                active: chip.noteWanted
                                sourceComponent: ToolTip {
                                    objectName: "error_book_note_" + chip.index
                                    parent: chip
                                    visible: chip.hovered
                                    text: chip.modelData.note
                                    contentItem: Label {
                                        text: chip.modelData.note
                                        textFormat: Text.PlainText
                                        wrapMode: Text.Wrap
                                        color: "white"
                                    }
                                }
                            }
                            background: Rectangle {
                                radius: 8
                                color: "transparent"
                                border.width: 1
                                border.color: page.surfaceVariantInk
                            }
                            contentItem: Label {
                                // Tags come from the model's answers: plain text.
                                text: chip.modelData.label
                                textFormat: Text.PlainText
                                verticalAlignment: Text.AlignVCenter
                            }
                        }
                    }
                }
            }
        }

        // Made at the first turn; kept after.
        Loader {
            Layout.fillWidth: true
            Layout.preferredHeight: 2
            visible: controller.isSending
            active: visible || item !== null
            sourceComponent: BusyBar {
                objectName: "chat_busy_bar"
                visible: controller.isSending
            }
        }

        RowLayout {
            id: inputRow
            objectName: "chat_input_row"
            visible: controller.inputShown
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 8
            spacing: 4

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    text: page.s.chatInputLabel
                    font.pixelSize: 12
                    color: input.activeFocus ? Material.accentColor : Material.secondaryTextColor
                }
                ScrollView {
                    id: inputScroll
                    Layout.fillWidth: true
                    // One to three visible lines.
                    Layout.preferredHeight: Math.min(input.implicitHeight,
                                                     3 * input.font.pixelSize * 1.4 + input.topPadding + input.bottomPadding)
                    TextArea {
                        id: input
                        objectName: "chat_input"
                        enabled: !controller.isSending && !controller.sttTranscribing
                        wrapMode: TextEdit.Wrap
                        placeholderText: controller.inputHint
                        text: controller.inputText
                        onTextChanged: if (controller.inputText !== text) controller.inputText = text
                        leftPadding: 12
                        rightPadding: 12
                        topPadding: 10
                        bottomPadding: 10
                        // The keyboard rests here while the tutor answers.
                        cursorDelegate: QuietCaret { objectName: "chat_input_caret" }
                        background: Rectangle {
                            radius: 10
                            color: page.surfaceContainerHighest
                            border.width: input.activeFocus ? 2 : 1
                            border.color: input.activeFocus ? page.Material.accentColor : page.surfaceVariantInk
                        }
                        // Tab moves on (Shift+Tab back), as in a one-line field.
                        KeyNavigation.priority: KeyNavigation.BeforeItem
                        KeyNavigation.tab: micButton.activeFocusOnTab ? micButton : sendButton
                        Keys.onPressed: event => {
                            // The microphone's key, still held after its take.
                            if (page.latchedKeyPressed(event.key)) {
                                event.accepted = true
                                return
                            }
                            if (controller.handleInputKey(event.key, event.modifiers))
                                event.accepted = true
                        }
                        Keys.onReleased: event => {
                            if (!event.isAutoRepeat && page.latchedKeyReleased(event.key))
                                event.accepted = true
                        }
                    }
                }
            }

            // Press-to-talk: hold to record, let go to transcribe; let go over
            // the cancel bubble to discard the take. From the keyboard the
            // button is held with Space or Enter the same way, and Esc while
            // it is held discards the take.
            Rectangle {
                id: micButton
                objectName: "chat_mic_button"
                Layout.alignment: Qt.AlignBottom
                Layout.bottomMargin: 4
                Layout.leftMargin: 4 // with the row's spacing, 8 before the microphone
                implicitWidth: 40
                implicitHeight: 40
                radius: 20
                readonly property bool acceptsPress: !controller.isSending && !controller.sttTranscribing
                                                     && controller.sttAvailable
                activeFocusOnTab: controller.sttAvailable
                // Only Tab gives it the keyboard; the window's ring shows it.
                readonly property bool visualFocus: activeFocus
                // A key holds the button down (not the pointer).
                property bool keyHeld: false
                property int heldKey: 0
                function isHoldKey(key) {
                    return key === Qt.Key_Space || key === Qt.Key_Return || key === Qt.Key_Enter
                }
                // The take ended while its key is still down: the key's
                // repeats neither start another take nor reach the draft.
                function endHoldWithKeyDown() {
                    if (keyHeld)
                        page.heldKeyLatch = heldKey
                    keyHeld = false
                    keyRelease.stop()
                }
                // Some X11 servers repeat a held key as a release and a new
                // press; a press of the same key right after a release is
                // the key still held, not a second take.
                Timer {
                    id: keyRelease
                    objectName: "chat_mic_key_release"
                    interval: 120
                    onTriggered: {
                        if (!micButton.keyHeld)
                            return
                        micButton.keyHeld = false
                        // Let go away from the cancel bubble: the take is transcribed.
                        controller.sttPointerUp(Qt.point(-1, -1), Qt.rect(0, 0, 0, 0))
                    }
                }
                Keys.onPressed: event => {
                    if (isHoldKey(event.key)) {
                        event.accepted = true
                        if (keyHeld && event.key === heldKey) {
                            keyRelease.stop()
                            return
                        }
                        if (page.latchedKeyPressed(event.key))
                            return
                        if (!event.isAutoRepeat && !keyHeld && acceptsPress && !controller.sttPressActive) {
                            keyHeld = true
                            heldKey = event.key
                            controller.sttPointerDown()
                        }
                    } else if (event.key === Qt.Key_Escape && keyHeld) {
                        event.accepted = true
                        endHoldWithKeyDown()
                        controller.sttPointerCancel()
                    }
                }
                Keys.onReleased: event => {
                    if (!isHoldKey(event.key) || event.isAutoRepeat)
                        return
                    event.accepted = true
                    if (page.latchedKeyReleased(event.key))
                        return
                    if (keyHeld && event.key === heldKey)
                        keyRelease.restart()
                }
                onActiveFocusChanged: {
                    if (!activeFocus && keyHeld) {
                        endHoldWithKeyDown()
                        controller.sttPointerCancel()
                    }
                }
                opacity: controller.sttAvailable ? 1 : 0.5
                color: controller.sttRecording ? page.errorContainer : page.surfaceContainerHighest
                Behavior on color { ColorAnimation { duration: 150 } }
                Accessible.role: Accessible.Button
                Accessible.name: micArea.tooltip
                AppIcon {
                    anchors.centerIn: parent
                    visible: !controller.sttTranscribing
                    name: "mic"
                    color: controller.sttRecording ? page.errorContainerInk : page.surfaceVariantInk
                    Behavior on color { ColorAnimation { duration: 150 } }
                }
                StepSpinner {
                    objectName: "chat_transcribing_spinner"
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    running: controller.sttTranscribing
                    visible: running
                }
                MouseArea {
                    id: micArea
                    anchors.fill: parent
                    hoverEnabled: true
                    preventStealing: true
                    readonly property string tooltip: !controller.sttAvailable ? controller.micTooltip
                        : controller.sttTranscribing ? page.s.chatTranscribing
                        : controller.sttRecording ? page.s.chatStopRecording : controller.micTooltip
                    ToolTip.visible: containsMouse && !pressed
                    ToolTip.text: tooltip
                    function scenePoint(mouse) { return mapToItem(null, mouse.x, mouse.y) }
                    onPressed: mouse => {
                        if (!micButton.acceptsPress) {
                            mouse.accepted = false
                            return
                        }
                        controller.sttPointerDown()
                    }
                    onPositionChanged: mouse => {
                        if (pressed && !controller.sttTranscribing)
                            controller.sttPointerMove(scenePoint(mouse), page.cancelBubbleBox())
                    }
                    onReleased: mouse => {
                        if (!controller.sttTranscribing)
                            controller.sttPointerUp(scenePoint(mouse), page.cancelBubbleBox())
                    }
                    onCanceled: {
                        if (!controller.sttTranscribing)
                            controller.sttPointerCancel()
                    }
                }
            }

            RoundButton {
                id: sendButton
                objectName: "chat_send_button"
                Layout.alignment: Qt.AlignBottom
                flat: true
                // Stop is always there; Send waits while press-to-talk owns the draft.
                enabled: controller.isSending || !controller.micBusy
                Accessible.name: controller.isSending ? page.s.chatStop : page.s.chatSend
                ToolTip.visible: hovered
                ToolTip.text: controller.isSending ? page.s.chatStop : page.s.chatSend
                contentItem: Item {
                    implicitWidth: 24
                    implicitHeight: 24
                    AppIcon {
                        objectName: "chat_send_icon"
                        anchors.centerIn: parent
                        name: controller.isSending ? "stop" : "send"
                        color: page.Material.accentColor
                        // Held off while press-to-talk owns the draft, and it shows.
                        opacity: sendButton.enabled ? 1 : 0.38
                    }
                }
                onClicked: controller.pressSend()
            }
        }

        // The turn controls are made after the frame that first shows the
        // session, which needs only the list and the input; until then their
        // room is held at the height they last had, so the list stays put.
        Loader {
            id: controlsFlow
            visible: controller.inputShown
            Layout.fillWidth: true
            Layout.margins: 12
            Layout.preferredHeight: item ? item.implicitHeight : ControlsHeight.height
            active: controlsGate.open
            sourceComponent: Flow {
                objectName: "chat_controls"
                spacing: 8
                onImplicitHeightChanged: if (implicitHeight > 0) ControlsHeight.height = implicitHeight

                Row {
                    spacing: 8
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.s.chatModel
                        color: Material.secondaryTextColor
                    }
                    OutlinedComboBox {
                        id: modelSelector
                        objectName: "model_selector"
                        width: 260
                        enabled: !controller.isSending
                        model: controller.modelItems
                        currentIndex: controller.modelItems.indexOf(controller.currentModel)
                        displayText: controller.currentModel
                        onActivated: index => controller.selectModel(controller.modelItems[index])
                    }
                }
                RaisedButton {
                    objectName: "learn_button"
                    enabled: !controller.isSending
                    text: page.s.chatLearn
                    Material.background: controller.learnHighlighted ? page.tertiaryContainer : undefined
                    Material.foreground: controller.learnHighlighted ? page.tertiaryContainerInk : undefined
                    onClicked: controller.startNewLearnTurn()
                }
                RaisedButton {
                    objectName: "review_button"
                    enabled: !controller.isSending
                    text: page.s.chatReview
                    Material.background: controller.reviewHighlighted ? page.tertiaryContainer : undefined
                    Material.foreground: controller.reviewHighlighted ? page.tertiaryContainerInk : undefined
                    onClicked: controller.startNewReviewTurn()
                }
                FilterChip {
                    objectName: "chip_easier"
                    enabled: !controller.isSending
                    checked: controller.helpBias === "EASIER"
                    text: page.s.chatEasier
                    onToggled: controller.setHelpBiasChip("EASIER", checked)
                }
                FilterChip {
                    objectName: "chip_harder"
                    enabled: !controller.isSending
                    checked: controller.helpBias === "HARDER"
                    text: page.s.chatHarder
                    onToggled: controller.setHelpBiasChip("HARDER", checked)
                }
                // A 12-pixel gap; the speech group follows it.
                Item { width: 4; height: 1 }
                Row {
                    objectName: "tts_group"
                    spacing: 0
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.s.chatTts
                        // Room for the switch's focus ring, which would
                        // otherwise cover the label's last letters.
                        rightPadding: 6
                    }
                    // The hover sits outside the switch: a disabled switch still
                    // tells why on hover.
                    Item {
                        anchors.verticalCenter: parent.verticalCenter
                        implicitWidth: ttsSwitch.implicitWidth
                        implicitHeight: ttsSwitch.implicitHeight
                        HoverHandler { id: ttsSwitchHover }
                        PlainSwitch {
                            id: ttsSwitch
                            objectName: "tts_switch"
                            anchors.fill: parent
                            // The handle drawn plainly with every renderer, as the
                            // rest of the page is.
                            plainHandle: true
                            checked: controller.liveTtsEnabled
                            enabled: controller.ttsSwitchEnabled
                            ToolTip.visible: ttsSwitchHover.hovered && controller.ttsTooltip !== ""
                            ToolTip.text: controller.ttsTooltip
                            onToggled: {
                                controller.liveTtsEnabled = checked
                                checked = Qt.binding(() => controller.liveTtsEnabled)
                            }
                        }
                    }
                    RoundButton {
                        objectName: "tts_pause_button"
                        anchors.verticalCenter: parent.verticalCenter
                        flat: true
                        enabled: controller.ttsPauseEnabled
                        Accessible.name: controller.ttsPaused ? page.s.chatResumeAudio : page.s.chatPauseAudio
                        ToolTip.visible: hovered
                        ToolTip.text: controller.ttsPaused ? page.s.chatResumeAudio : page.s.chatPauseAudio
                        contentItem: Item {
                            implicitWidth: 24
                            implicitHeight: 24
                            AppIcon {
                                anchors.centerIn: parent
                                name: controller.ttsPaused ? "play_arrow" : "pause"
                                color: page.surfaceVariantInk
                                opacity: parent.parent.enabled ? 1 : 0.38
                            }
                        }
                        onClicked: controller.toggleLiveTtsPause()
                    }
                    RoundButton {
                        objectName: "tts_stop_button"
                        anchors.verticalCenter: parent.verticalCenter
                        flat: true
                        enabled: controller.ttsStopEnabled
                        Accessible.name: page.s.chatStopAudio
                        ToolTip.visible: hovered
                        ToolTip.text: page.s.chatStopAudio
                        contentItem: Item {
                            implicitWidth: 24
                            implicitHeight: 24
                            AppIcon {
                                anchors.centerIn: parent
                                name: "stop"
                                color: page.surfaceVariantInk
                                opacity: parent.parent.enabled ? 1 : 0.38
                            }
                        }
                        onClicked: controller.stopLiveTts()
                    }
                }
                // Made when first shown; kept after.
                Loader {
                    objectName: "tts_preparing"
                    visible: controller.ttsPreparingShown
                    active: visible || item !== null
                    sourceComponent: Row {
                        spacing: 8
                        // As tall as the buttons beside it, so its text lines up with theirs.
                        height: Math.max(implicitHeight, summaryButton.implicitHeight)
                        StepSpinner {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 16
                            height: 16
                        }
                        Label {
                            anchors.verticalCenter: parent.verticalCenter
                            text: page.s.chatPreparingTts
                        }
                    }
                }
                RaisedButton {
                    id: summaryButton
                    objectName: "summary_button"
                    enabled: !controller.isSending
                    text: page.s.chatSummary
                    Material.background: controller.summaryRecommended ? page.tertiaryContainer : undefined
                    Material.foreground: controller.summaryRecommended ? page.tertiaryContainerInk : undefined
                    onClicked: controller.requestSummary()
                }
                Button {
                    objectName: "exit_button"
                    enabled: !controller.isSending
                    flat: true
                    text: page.s.chatExit
                    onClicked: controller.exitSession()
                }
            }
        }
    }

    // While the microphone is held or recording: the cancel bubble, its
    // bottom middle 8 pixels above the button's top middle.
    Loader {
        id: cancelOverlay
        anchors.fill: parent
        visible: controller.sttPressActive || controller.sttRecording
        active: controller.sttPressActive || controller.sttRecording || item !== null
        z: 10
        sourceComponent: Item {
            objectName: "stt_cancel_overlay"
            readonly property alias bubble: cancelBubble

            Item {
                id: bubbleAnchor
                // mapToItem alone is not re-run when the layout moves the button.
                readonly property point micTop: {
                    micButton.x; micButton.y; micButton.width; inputRow.x; inputRow.y; parent.width; parent.height
                    return micButton.mapToItem(parent, micButton.width / 2, 0)
                }
                x: micTop.x - 22
                y: micTop.y - 8 - 44
                width: 44
                height: 44

                // A soft shadow 6 pixels down.
                Repeater {
                    model: 4
                    Rectangle {
                        required property int index
                        readonly property real spread: 2 + index * 3
                        x: -spread
                        y: 6 - spread
                        width: 44 + 2 * spread
                        height: width
                        radius: width / 2
                        color: "#000000"
                        opacity: 0.25 / 4
                    }
                }

                Rectangle {
                    id: cancelBubble
                    objectName: "stt_cancel_bubble"
                    anchors.fill: parent
                    radius: 22
                    color: controller.sttCancelHover ? page.errorContainer : page.surfaceColor
                    border.width: 2
                    border.color: controller.sttCancelHover ? page.errorColor : page.outlineColor
                    Behavior on color { ColorAnimation { duration: 150 } }
                    Behavior on border.color { ColorAnimation { duration: 150 } }
                    AppIcon {
                        anchors.centerIn: parent
                        width: 20
                        height: 20
                        name: "close"
                        color: controller.sttCancelHover ? page.errorContainerInk : page.surfaceVariantInk
                        Behavior on color { ColorAnimation { duration: 150 } }
                    }
                }
            }
        }
    }

    // The notice that stays until closed (the prompt history was cut).
    Loader {
        visible: controller.persistentMessage !== ""
        active: controller.persistentMessage !== "" || item !== null
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(page.width - 32, 640)
        sourceComponent: PlainCard {
            objectName: "persistent_message"
            Material.background: "#323232"
            outline: "#323232"
            Material.foreground: "white"
            RowLayout {
                anchors.fill: parent
                Label {
                    Layout.fillWidth: true
                    text: controller.persistentMessage
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                }
                Button {
                    objectName: "persistent_message_close"
                    flat: true
                    text: page.s.chatClose
                    Material.foreground: Material.color(Material.Teal, Material.Shade200)
                    onClicked: controller.closePersistentMessage()
                }
            }
        }
    }

    Connections {
        target: controller
        function onDialogChanged() { Qt.callLater(page.syncDialogs) }
        function onScrollToBottomRequested(animated) {
            if (animated) {
                list.followsEnd = true
                scrollAnimation.to = Math.max(list.originY, list.originY + list.contentHeight - list.height)
                scrollAnimation.restart()
            } else {
                Qt.callLater(list.jumpToEnd)
            }
        }
        function onInputFocusRequested() { input.forceActiveFocus() }
        function onInputFocusReleased() { input.focus = false }
        function onInputCaretToEndRequested() { Qt.callLater(() => { input.cursorPosition = input.length }) }
        function onLeaveRequested() {
            if (page.StackView.view)
                page.StackView.view.pop()
        }
    }

    function syncDialogs() {
        const kind = controller.dialogKind
        // A question answered by another path leaves no dialog behind: a
        // stale modal one would hold the pointer, and closing it would
        // answer the next question.
        for (const shown of [errorDialogLoader.item, renameDialogLoader.item, editDialogLoader.item]) {
            if (shown !== null && shown.visible && shown.kind !== kind) {
                shown.withdrawn = true
                shown.close()
            }
        }
        if (kind === "")
            return
        page.dialogsMade = true
        const loader = kind === "error" ? errorDialogLoader
                     : kind === "edit" ? editDialogLoader
                     : kind === "rename" ? renameDialogLoader : null
        // Asked for before it was made in the background: made now.
        if (loader)
            loader.asynchronous = false
        const dialog = loader ? loader.item : null
        if (dialog && !dialog.visible)
            dialog.show()
    }

    // The dialogs are made in the background between frames half a second
    // after the session is first on screen, or at once when one is asked for:
    // neither the session's first frames nor its first scroll wait for them.
    property bool dialogsMade: false
    Connections {
        target: page.Window.window
        enabled: !page.dialogsMade && !controller.isLoading && !dialogsTimer.running
        function onFrameSwapped() { dialogsTimer.start() }
    }
    Timer {
        id: dialogsTimer
        interval: 500
        onTriggered: page.dialogsMade = true
    }

    Loader {
        id: errorDialogLoader
        active: page.dialogsMade
        asynchronous: true
        sourceComponent: SessionErrorDialog {
            objectName: "chat_error_dialog"
            readonly property string kind: "error"
            property bool withdrawn: false
            parent: page
            anchors.centerIn: parent
            s: page.s
            function show() {
                title = controller.dialogTitle
                message = controller.dialogMessage
                details = controller.dialogDetails
                open()
            }
            onClosed: {
                if (!withdrawn)
                    controller.answerDialog(true)
                withdrawn = false
                page.takeKeyboard()
            }
        }
    }

    Loader {
        id: renameDialogLoader
        active: page.dialogsMade
        asynchronous: true
        sourceComponent: PlainDialog {
            id: renameDialog
            objectName: "chat_rename_dialog"
            readonly property string kind: "rename"
            property bool withdrawn: false
            parent: page
            anchors.centerIn: parent
            function show() {
                renameField.text = controller.dialogMessage
                open()
                renameField.forceActiveFocus()
            }
            modal: true
            width: Math.min(440, page.width - 48)
            title: page.s.chatRenameTitle
            closePolicy: Popup.CloseOnEscape
            property var answer: undefined
            onOpened: answer = undefined
            Column {
                width: renameDialog.availableWidth
                spacing: 2
                Label {
                    text: page.s.chatRenameField
                    font.pixelSize: 12
                    color: renameField.activeFocus ? Material.accentColor : Material.secondaryTextColor
                }
                TextField {
                    id: renameField
                    objectName: "rename_field"
                    width: parent.width
                    selectByMouse: true
                    onAccepted: {
                        renameDialog.answer = text
                        renameDialog.close()
                    }
                }
            }
            footer: DialogButtonBox {
                Button {
                    objectName: "rename_cancel"
                    flat: true
                    text: page.s.chatCancel
                    DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                }
                Button {
                    objectName: "rename_save"
                    flat: true
                    text: page.s.chatSave
                    DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                }
            }
            onAccepted: answer = renameField.text
            onClosed: {
                if (!withdrawn)
                    controller.answerDialog(answer)
                withdrawn = false
                page.takeKeyboard()
            }
        }
    }

    Loader {
        id: editDialogLoader
        active: page.dialogsMade
        asynchronous: true
        sourceComponent: PlainDialog {
            id: editDialog
            objectName: "chat_edit_dialog"
            readonly property string kind: "edit"
            property bool withdrawn: false
            parent: page
            anchors.centerIn: parent
            function show() {
                editField.text = controller.dialogMessage
                open()
                editField.forceActiveFocus()
            }
            modal: true
            width: Math.min(520, page.width - 48)
            title: page.s.chatEdit
            closePolicy: Popup.CloseOnEscape
            property var answer: undefined
            onOpened: answer = undefined
            Column {
                width: editDialog.availableWidth
                spacing: 2
                Label {
                    text: page.s.chatEditField
                    font.pixelSize: 12
                    color: editField.activeFocus ? Material.accentColor : Material.secondaryTextColor
                }
                ScrollView {
                    width: parent.width
                    // One to six visible lines.
                    height: Math.min(editField.implicitHeight,
                                     6 * editField.font.pixelSize * 1.4 + editField.topPadding + editField.bottomPadding)
                    TextArea {
                        id: editField
                        objectName: "edit_field"
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.Wrap
                        selectByMouse: true
                    }
                }
            }
            footer: DialogButtonBox {
                Button {
                    objectName: "edit_cancel"
                    flat: true
                    text: page.s.chatCancel
                    DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                }
                Button {
                    objectName: "edit_send"
                    flat: true
                    text: page.s.chatSend
                    DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                }
            }
            onAccepted: answer = editField.text
            onClosed: {
                if (!withdrawn)
                    controller.answerDialog(answer)
                withdrawn = false
                page.takeKeyboard()
            }
        }
    }
}
