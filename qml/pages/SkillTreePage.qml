import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore
import "skilltree"

// One course version's outline as a tree coloured by a student's progress,
// with level and year filters, a search and the selected node's detail panel.
Page {
    id: page
    objectName: "skill_tree_page"
    readonly property var s: l10n.s
    property alias courseVersionId: controller.courseVersionId
    property alias isTeacher: controller.isTeacher
    property alias studentId: controller.studentId
    property alias controller: controller

    SkillTreePageController {
        id: controller
        onSearchFieldReset: text => searchField.text = text
    }

    Component.onCompleted: controller.attachView(page)

    // Esc goes back; the sheet and the dialogs take Esc themselves.
    focus: true
    StackView.onActivated: page.forceActiveFocus()
    // A node chosen with the pointer leaves the keyboard with the page: Enter
    // then opens it, as Enter on a selected node does. Only while the page
    // itself has the keyboard: Enter in a field is the field's.
    function openSelectedByKey(event) {
        if (page.Window.activeFocusItem !== page || controller.selectedId === "") {
            event.accepted = false
            return
        }
        event.accepted = true
        controller.detail.tapRow(controller.selectedId)
    }
    Keys.onReturnPressed: event => page.openSelectedByKey(event)
    Keys.onEnterPressed: event => page.openSelectedByKey(event)
    Keys.onEscapePressed: event => {
        event.accepted = true
        const detail = controller.detail
        if (detail.pickerVisible || detail.confirmVisible || detail.errorVisible)
            return
        if (page.StackView.view)
            page.StackView.view.pop()
    }

    // After a selection the graph is rebuilt: the selected node is scrolled
    // into view once its item exists.
    // A node selected from the keyboard keeps it: selecting rebuilds the
    // graph, and the node's new square takes the keyboard once laid out.
    property bool keyboardOnSelected: false
    // A branch opened or closed with the arrow keys keeps the keyboard the same way.
    property string keyboardOnNode: ""
    function revealSelectedNode() {
        const display = graphView.child
        const keyed = display && page.keyboardOnNode !== "" ? display.itemForNode(page.keyboardOnNode) : null
        const item = keyed ? keyed
                   : display && controller.selectedId !== "" ? display.itemForNode(controller.selectedId) : null
        if (!item)
            return
        if (keyed || page.keyboardOnSelected) {
            page.keyboardOnNode = ""
            page.keyboardOnSelected = false
            item.forceActiveFocus(Qt.TabFocusReason)
        }
        const p = item.mapToItem(graphView.contentItem, 0, 0)
        const margin = 24
        const maxX = Math.max(0, graphView.contentWidth - graphView.width)
        const maxY = Math.max(0, graphView.contentHeight - graphView.height)
        if (p.x - margin < graphView.contentX)
            graphView.contentX = Math.max(0, Math.min(maxX, p.x - margin))
        else if (p.x + item.width + margin > graphView.contentX + graphView.width)
            graphView.contentX = Math.max(0, Math.min(maxX, p.x + item.width + margin - graphView.width))
        if (p.y - margin < graphView.contentY)
            graphView.contentY = Math.max(0, Math.min(maxY, p.y - margin))
        else if (p.y + item.height + margin > graphView.contentY + graphView.height)
            graphView.contentY = Math.max(0, Math.min(maxY, p.y + item.height + margin - graphView.height))
    }
    Connections {
        target: controller
        function onGraphChanged() { Qt.callLater(page.revealSelectedNode) }
        function onStateChanged() { Qt.callLater(page.revealSelectedNode) }
    }

    header: ToolBar {
        Material.foreground: "white"
        // No shadow: it needs a shader effect, which software rendering
        // lacks, and the bar was not drawn there at all.
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.rightMargin: 16
            IconToolButton {
                objectName: "back"
                iconName: "arrow_back"
                iconColor: "white"
                onClicked: page.StackView.view ? page.StackView.view.pop() : undefined
            }
            Label {
                objectName: "tree_title"
                Layout.fillWidth: true
                text: page.s.treeTitle
                color: "white"
                font.pixelSize: 20
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
        }
    }

    BusyIndicator {
        objectName: "tree_loading"
        anchors.centerIn: parent
        running: controller.bodyKind === "loading"
        visible: running
    }

    // A load error, or the outline itself when it holds no knowledge point.
    Flickable {
        objectName: "tree_message"
        anchors.fill: parent
        anchors.margins: 16
        visible: controller.bodyKind === "message" || controller.bodyKind === "outline"
        contentHeight: messageText.implicitHeight
        clip: true
        ScrollBar.vertical: ScrollBar {}
        TextEdit {
            id: messageText
            objectName: "tree_message_text"
            width: parent.width
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            text: controller.bodyText
            color: Material.foreground
            font.pixelSize: 15
        }
    }

    ColumnLayout {
        id: body
        objectName: "tree_body"
        anchors.fill: parent
        anchors.topMargin: 12
        spacing: 8
        visible: controller.bodyKind === "tree"

        TextField {
            id: searchField
            objectName: "tree_search"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            leftPadding: 40
            selectByMouse: true
            placeholderText: activeFocus || text.length > 0 ? page.s.treeSearchHint : page.s.treeSearchLabel
            Accessible.name: page.s.treeSearchLabel
            onTextChanged: controller.setSearchText(text)
            AppIcon {
                anchors.left: parent.left
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                name: "search"
                color: Material.secondaryTextColor
            }
        }

        Flow {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            spacing: 16
            ColumnLayout {
                width: 160
                spacing: 0
                Label {
                    text: page.s.treeLevels
                    font.pixelSize: 12
                    color: Material.secondaryTextColor
                }
                OutlinedComboBox {
                    objectName: "tree_levels"
                    Layout.fillWidth: true
                    model: controller.levelOptions
                    currentIndex: controller.levelLimit - 1
                    onActivated: index => controller.chooseLevel(index + 1)
                }
            }
            ColumnLayout {
                width: 180
                spacing: 0
                Label {
                    text: page.s.treeYear
                    font.pixelSize: 12
                    color: Material.secondaryTextColor
                }
                OutlinedComboBox {
                    objectName: "tree_year"
                    Layout.fillWidth: true
                    model: controller.yearOptions
                    currentIndex: controller.yearIndex
                    onActivated: index => controller.chooseYearIndex(index)
                }
            }
        }

        Flow {
            objectName: "tree_matches"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            visible: controller.searchQuery !== ""
            spacing: 8
            Repeater {
                model: controller.searchMatches
                delegate: LabelChip {
                    required property string nodeId
                    objectName: "tree_match_" + nodeId
                    text: nodeId
                    checkable: false
                    checked: controller.selectedId === nodeId
                    onClicked: controller.selectNodeById(nodeId)
                }
            }
            Label {
                objectName: "tree_no_matches"
                visible: controller.searchMatches.count === 0
                text: page.s.treeNoMatches
                color: Material.secondaryTextColor
                topPadding: 8
                bottomPadding: 8
            }
        }

        PanScrollView {
            id: graphView
            objectName: "tree_graph_view"
            Layout.fillWidth: true
            Layout.fillHeight: true
            horizontal: true
            padding: 200
            TreeGraphDisplay {
                objectName: "graph_" + controller.graphGeneration
                onLaidOut: Qt.callLater(page.revealSelectedNode)
                nodes: controller.graphNodes
                delegate: GraphNode {
                    selectedId: controller.selectedId
                    nodeColors: controller.nodeColors
                    onTapped: id => {
                        page.keyboardOnSelected = activeFocus
                        controller.selectNodeById(id)
                    }
                    onOpened: id => controller.detail.tapRow(id)
                    onExpandRequested: (id, expanded) => {
                        page.keyboardOnNode = id
                        controller.setNodeExpanded(id, expanded)
                    }
                }
            }
        }

        BottomPanel {
            objectName: "tree_bottom_panel"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(0.35 * page.availableHeight, 260)
            visible: controller.bottomPanelVisible
            controller: controller
            strings: page.s
        }
    }

    // After the sheet or a dialog the keyboard comes back to the page; the
    // window would otherwise keep it and Esc would reach nothing.
    function takeKeyboard() {
        if (!page.StackView.view || page.StackView.status === StackView.Active)
            page.forceActiveFocus()
    }

    SessionPicker {
        detail: controller.detail
        strings: page.s
        onClosed: page.takeKeyboard()
    }

    ConfirmNewSessionDialog {
        detail: controller.detail
        strings: page.s
    }

    RequestFailedDialog {
        detail: controller.detail
        strings: page.s
        onClosed: page.takeKeyboard()
    }
}
