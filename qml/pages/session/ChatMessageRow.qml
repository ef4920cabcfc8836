import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Brightlore

// One message of the session: label and time, then the content. Tutor answers
// are Markdown with math; everything else is plain, selectable text.
// The row's actions sit at its end in every row. At rest they are their
// icons, with one press area for them all (a tap or click runs the action
// under it); the buttons themselves, with tooltips, ripple and keyboard
// stops, are made only while the pointer is over the row or the keyboard is
// in it (Tab stops on the row, then on its buttons): buttons made for every
// row were most of what opening a long session cost.
FocusScope {
    id: row

    required property var messageId
    required property bool isTutor
    required property string title
    required property string content
    required property real progress
    required property var actions
    property bool compact: false
    // A request runs: the buttons that wait for it are off. They follow this
    // themselves, so the start and end of a turn rebuild no row's buttons.
    property bool busy: false
    // The pointer is over the row. The list tells it: a hover handler in
    // every row was handed the pointer at every frame that moved the list.
    property bool pointerOver: false

    // A button of the row was pressed, by its action name.
    signal actionTriggered(string name)
    // The buttons go when the keyboard leaves; coming back, it lands on the
    // row, not on the place where they were.
    onActiveFocusChanged: if (!activeFocus) actionBar.focus = false

    // The content's text style: the body style two sizes up.
    readonly property font contentFont: Qt.font({
        family: "Microsoft YaHei UI",
        pixelSize: 16
    })

    objectName: "message_row_" + messageId
    activeFocusOnTab: true
    Accessible.role: Accessible.ListItem
    Accessible.name: row.title

    // A press on the resting icons lasts. A touch counts as the pointer over
    // the row from its press, so buttons made then would take the icons'
    // place before the release that ends the tap: they wait for it. Set by
    // the icons' handler, not bound to it, as the icons come and go with
    // showsActions.
    property bool restingPressed: false

    // The keyboard is on the row or one of its buttons (a focus scope has
    // active focus while anything in it has).
    readonly property bool showsActions: actionCount > 0 && (row.pointerOver || row.activeFocus)
                                         && !row.restingPressed
    // The window's focus ring goes round the row while the row itself,
    // not one of its buttons, has the keyboard.
    readonly property bool visualFocus: activeFocus && Window.activeFocusItem === row

    // Every height below is a binding on widths the row already has, so a row
    // is as tall as it will stay the moment the list creates it: a row that
    // grew after the list placed it would move the list. The buttons' place
    // is kept whether they are made or not.
    readonly property real innerWidth: Math.max(0, width - 32)
    // The size of an IconToolButton: its touch target, or its 24-pixel icon
    // with 6 pixels of padding.
    readonly property real buttonWidth: Math.max(row.Material.touchTarget, 36)
    readonly property real buttonHeight: buttonWidth
    readonly property int actionCount: row.actions ? row.actions.length : 0
    // The buttons' box: at the end of a wide row, beside the content; under
    // the content of a narrow one, 8 pixels below it, right-aligned and
    // wrapping with 4-pixel gaps.
    readonly property real gap: 4
    readonly property int perLine: Math.max(1, Math.floor((innerWidth + gap) / Math.max(1, buttonWidth + gap)))
    readonly property int lines: Math.ceil(actionCount / perLine)
    readonly property real barWidth: compact ? innerWidth : actionCount * buttonWidth
    readonly property real barHeight: actionCount === 0 ? 0
                                      : compact ? lines * buttonHeight + (lines - 1) * gap : buttonHeight
    readonly property real contentWidth: row.compact || actionCount === 0
                                         ? innerWidth : Math.max(0, innerWidth - barWidth - 8)
    readonly property real contentHeight: content.item ? content.item.height : 0
    readonly property real contentTop: titleLabel.y + titleLabel.height + 4
    readonly property real contentBottom: contentTop + Math.max(contentHeight, row.compact ? 0 : barHeight)
    // Where action `index` stands in the bar: a line of its own per perLine
    // actions in a narrow row, right-aligned.
    function buttonX(index) {
        if (!row.compact)
            return index * row.buttonWidth
        const line = Math.floor(index / row.perLine)
        const inLine = Math.min(row.perLine, row.actionCount - line * row.perLine)
        return row.barWidth - inLine * (row.buttonWidth + row.gap) + row.gap
                + (index % row.perLine) * (row.buttonWidth + row.gap)
    }
    function buttonY(index) {
        return row.compact ? Math.floor(index / row.perLine) * (row.buttonHeight + row.gap) : 0
    }
    function actionEnabled(action) {
        return action.enabled && !(action.waitsForIdle && row.busy)
    }
    readonly property real compactBottom: row.compact && actionCount > 0 ? contentBottom + 8 + barHeight : contentBottom
    implicitHeight: (progressBar.visible ? progressBar.y + progressBar.height : compactBottom) + 8

    Label {
        id: titleLabel
        objectName: "message_title_" + row.messageId
        x: 16
        y: 8
        width: row.innerWidth
        text: row.title
        textFormat: Text.PlainText
        font.family: "Microsoft YaHei UI"
        font.weight: Font.Medium
        color: Material.secondaryTextColor
        elide: Text.ElideRight
    }

    Loader {
        id: content
        x: 16
        y: row.contentTop
        width: row.contentWidth
        sourceComponent: row.isTutor ? tutorContent : plainContent
    }

    // Made only while shown: a repeater with no buttons still cost every
    // row a model of its own.
    Loader {
        id: actionBar
        objectName: "message_actions_" + row.messageId
        x: row.compact ? 16 : row.width - 16 - row.barWidth
        y: row.compact ? row.contentBottom + 8 : row.contentTop
        width: row.barWidth
        height: row.barHeight
        active: row.showsActions
        sourceComponent: Repeater {
            model: row.actions
            IconToolButton {
                required property var modelData
                required property int index
                objectName: "message_" + modelData.name + "_" + row.messageId
                x: row.buttonX(index)
                y: row.buttonY(index)
                width: row.buttonWidth
                height: row.buttonHeight
                iconName: modelData.icon
                text: modelData.tooltip
                enabled: row.actionEnabled(modelData)
                onClicked: row.actionTriggered(modelData.name)
            }
        }
    }

    // The actions at rest: each icon where its button stands, drawn as a
    // painted picture, and one tap handler for the bar.
    Loader {
        id: restingBar
        objectName: "message_resting_actions_" + row.messageId
        x: actionBar.x
        y: actionBar.y
        width: row.barWidth
        height: row.barHeight
        active: row.actionCount > 0 && !row.showsActions
        sourceComponent: Item {
            Repeater {
                model: row.actions
                AppIcon {
                    required property var modelData
                    required property int index
                    objectName: "message_icon_" + modelData.name + "_" + row.messageId
                    x: row.buttonX(index) + (row.buttonWidth - width) / 2
                    y: row.buttonY(index) + (row.buttonHeight - height) / 2
                    name: modelData.icon
                    color: row.Material.foreground
                    opacity: row.actionEnabled(modelData) ? 1 : 0.5
                }
            }
            TapHandler {
                onPressedChanged: row.restingPressed = pressed
                onTapped: point => {
                    for (let i = 0; i < row.actionCount; ++i) {
                        const x = point.position.x - row.buttonX(i)
                        const y = point.position.y - row.buttonY(i)
                        if (x >= 0 && x < row.buttonWidth && y >= 0 && y < row.buttonHeight) {
                            if (row.actionEnabled(row.actions[i]))
                                row.actionTriggered(row.actions[i].name)
                            return
                        }
                    }
                }
            }
        }
    }

    // Made only while the row's audio plays.
    Loader {
        id: progressBar
        x: 16
        y: row.compactBottom + 6
        width: row.innerWidth
        active: row.progress >= 0
        visible: active
        sourceComponent: ProgressBar {
            objectName: "message_progress_" + row.messageId
            width: progressBar.width
            from: 0
            to: 1
            value: Math.max(0, row.progress)
        }
    }

    Component {
        id: tutorContent
        MathMarkdownView {
            objectName: "msg_" + row.messageId
            width: row.contentWidth
            text: row.content
            font: row.contentFont
        }
    }

    Component {
        id: plainContent
        TextEdit {
            objectName: "msg_" + row.messageId
            width: row.contentWidth
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            text: row.content
            font: row.contentFont
            color: Material.foreground
            selectionColor: Material.textSelectionColor
        }
    }
}
