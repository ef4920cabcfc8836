import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// The app's file and folder chooser, for opening a file, saving one or
// picking a folder. Drawn plainly, so its box and the dim behind it show with
// every renderer (the toolkit's own picker drew its title and list straight
// over the page under software rendering). By keyboard: the arrows choose an
// entry, Enter opens a folder and accepts a file, Backspace goes up; the list
// is one Tab stop, so Open and Cancel are the next ones, and moving the focus
// never changes what is chosen.
PlainDialog {
    id: chooser
    objectName: "file_chooser"

    // "open" a file, "save" a file, or pick a "folder".
    property string mode: "open"
    property alias currentFolder: entries.folder
    // The file chosen (open, save) or the folder chosen (folder). Set before
    // opening, the chooser opens in its folder with it chosen.
    property url selectedFile
    property alias selectedFolder: chooser.selectedFile
    // Where no text table is set (tests, tools), the English wording stands in.
    readonly property var s: typeof l10n !== "undefined" && l10n ? l10n.s : ({})
    property string acceptLabel: mode === "save" ? (s.chooserSave || "Save") : (s.chooserOpen || "Open")
    property string rejectLabel: s.chooserCancel || "Cancel"

    readonly property bool folderMode: mode === "folder"
    readonly property bool saveMode: mode === "save"
    readonly property alias entries: entries
    readonly property alias list: list

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(680, parent ? parent.width - 48 : 680)
    height: Math.min(560, parent ? parent.height - 48 : 560)
    closePolicy: Popup.CloseOnEscape
    // The keyboard is the chooser's from the moment it opens (the list's,
    // or the file name's when saving), not only once it has slid in.
    focus: true
    padding: 16
    topPadding: 8

    FolderEntries {
        id: entries
        foldersOnly: chooser.folderMode
    }

    // Where the chooser opens: the chosen file's folder, with the file
    // chosen; otherwise (and for folders) where it was last, first the
    // documents folder.
    onAboutToShow: {
        answered = false
        const chosen = chooser.selectedFile
        if (!chooser.folderMode && chosen.toString() !== "" && (entries.isFile(chosen) || chooser.saveMode)) {
            entries.folder = entries.folderOf(chosen)
            entries.refresh()
            nameBox.field.text = chooser.saveMode ? entries.fileName(chosen) : ""
            chooser.showFolder(entries.fileName(chosen))
        } else {
            entries.refresh()
            nameBox.field.text = ""
            chooser.showFolder("")
        }
    }
    // Esc answers as Cancel does.
    property bool answered: false
    onAccepted: answered = true
    onRejected: answered = true
    onClosed: {
        if (!answered) {
            answered = true
            chooser.rejected()
        }
    }
    onOpened: (chooser.saveMode ? nameBox.field : list).forceActiveFocus()

    // Lists the folder now shown with `name` chosen (none when empty).
    function showFolder(name) {
        pathField.text = entries.folderPath
        list.currentIndex = name !== "" ? entries.indexOfName(name) : -1
        list.positionViewAtIndex(Math.max(0, list.currentIndex), ListView.Contain)
        chooser.noteChoice()
    }

    function goTo(folder, selectName) {
        if (!entries.isFolder(folder))
            return false
        entries.folder = folder
        chooser.showFolder(selectName || "")
        return true
    }

    function goUp() {
        const from = entries.folder
        if (entries.parentFolder.toString() !== "")
            goTo(entries.parentFolder, entries.fileName(from))
    }

    // The chosen entry becomes the answer as it is chosen, as with the
    // toolkit's picker; a folder chosen in a file chooser is not an answer.
    function noteChoice() {
        const row = list.currentIndex
        if (chooser.folderMode)
            chooser.selectedFile = row >= 0 ? entries.urlAt(row) : entries.folder
        else if (!chooser.saveMode)
            chooser.selectedFile = row >= 0 && !entries.isFolderAt(row) ? entries.urlAt(row) : ""
        else if (row >= 0 && !entries.isFolderAt(row))
            nameBox.field.text = entries.fileName(entries.urlAt(row))
    }

    // Enter or a double click on an entry: a folder opens (in every mode),
    // a file is accepted.
    function activate(row) {
        if (row < 0)
            return
        if (entries.isFolderAt(row)) {
            goTo(entries.urlAt(row), "")
        } else if (chooser.saveMode) {
            nameBox.field.text = entries.fileName(entries.urlAt(row))
            finish()
        } else {
            list.currentIndex = row
            chooser.noteChoice()
            chooser.accept()
        }
    }

    // The Open (or Save) button.
    function finish() {
        if (chooser.saveMode) {
            const typed = entries.typedUrl(nameBox.field.text)
            if (typed.toString() === "")
                return
            if (!goTo(typed, "")) {
                chooser.selectedFile = typed
                chooser.accept()
            }
            return
        }
        if (!chooser.folderMode && list.currentIndex >= 0 && entries.isFolderAt(list.currentIndex)) {
            goTo(entries.urlAt(list.currentIndex), "")
            return
        }
        chooser.noteChoice()
        if (chooser.selectedFile.toString() !== "")
            chooser.accept()
    }

    // A typed folder is gone to; a typed file is chosen (and, when opening,
    // accepted).
    function followTyped(text) {
        const typed = entries.typedUrl(text)
        if (goTo(typed, ""))
            return
        if (!chooser.folderMode && entries.isFile(typed)) {
            const name = entries.fileName(typed)
            goTo(entries.folderOf(typed), name)
            if (chooser.saveMode)
                nameBox.field.text = name
            else
                chooser.accept()
        }
    }

    contentItem: ColumnLayout {
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            IconToolButton {
                id: upButton
                objectName: "file_chooser_up"
                iconName: "arrow_upward"
                text: chooser.s.chooserUp || "Up one folder"
                enabled: entries.parentFolder.toString() !== ""
                onClicked: chooser.goUp()
            }
            TextField {
                id: pathField
                objectName: "file_chooser_path"
                Layout.fillWidth: true
                selectByMouse: true
                placeholderText: chooser.s.chooserFolder || "Folder"
                Accessible.name: chooser.s.chooserFolder || "Folder"
                onAccepted: chooser.followTyped(text)
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: "transparent"
            radius: 4
            border.width: list.activeFocus ? 2 : 1
            border.color: list.activeFocus ? chooser.Material.accentColor : chooser.Material.hintTextColor

            ListView {
                id: list
                objectName: "file_chooser_list"
                anchors.fill: parent
                anchors.margins: 2
                clip: true
                model: entries
                currentIndex: -1
                focus: !chooser.saveMode
                activeFocusOnTab: true
                keyNavigationEnabled: true
                highlightMoveDuration: 0
                boundsBehavior: Flickable.StopAtBounds
                Accessible.role: Accessible.List
                Accessible.name: chooser.title
                ScrollBar.vertical: ScrollBar {}

                onCurrentIndexChanged: chooser.noteChoice()

                Keys.onPressed: event => {
                    if (event.modifiers & ~Qt.KeypadModifier)
                        return
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                        event.accepted = true
                        if (!event.isAutoRepeat)
                            chooser.activate(list.currentIndex)
                    } else if (event.key === Qt.Key_Backspace) {
                        event.accepted = true
                        chooser.goUp()
                    } else if (event.key === Qt.Key_Down && list.currentIndex < 0 && list.count > 0) {
                        event.accepted = true
                        list.currentIndex = 0
                    } else if (event.key === Qt.Key_Home && list.count > 0) {
                        event.accepted = true
                        list.currentIndex = 0
                    } else if (event.key === Qt.Key_End && list.count > 0) {
                        event.accepted = true
                        list.currentIndex = list.count - 1
                    }
                }

                delegate: Rectangle {
                    id: row
                    required property int index
                    required property string name
                    required property bool isFolder
                    required property string size
                    required property string modified
                    width: ListView.view.width
                    height: 36
                    color: ListView.isCurrentItem
                           ? Qt.rgba(chooser.Material.accentColor.r, chooser.Material.accentColor.g,
                                     chooser.Material.accentColor.b, list.activeFocus ? 0.3 : 0.18)
                           : "transparent"
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 8
                        spacing: 8
                        AppIcon {
                            name: row.isFolder ? "folder" : "file"
                            color: chooser.Material.secondaryTextColor
                        }
                        Label {
                            Layout.fillWidth: true
                            text: row.name
                            elide: Text.ElideMiddle
                        }
                        Label {
                            text: row.size
                            color: chooser.Material.secondaryTextColor
                        }
                        Label {
                            text: row.modified
                            color: chooser.Material.secondaryTextColor
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: {
                            list.currentIndex = row.index
                            list.forceActiveFocus()
                        }
                        onDoubleClicked: chooser.activate(row.index)
                    }
                }

                Label {
                    anchors.centerIn: parent
                    width: parent.width - 32
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    visible: list.count === 0
                    text: entries.readable ? (chooser.s.chooserEmpty || "This folder is empty.")
                                          : (chooser.s.chooserUnreadable || "This folder cannot be read.")
                    color: chooser.Material.secondaryTextColor
                }
            }
        }

        LabeledTextField {
            id: nameBox
            Layout.fillWidth: true
            visible: chooser.saveMode
            label: chooser.s.chooserFileName || "File name"
            fieldKey: "file_chooser_name"
            onAccepted: chooser.finish()
        }
    }


    footer: Item {
        implicitHeight: buttons.implicitHeight + 16
        // Open first in the Tab order, right after the list, and rightmost.
        RowLayout {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            layoutDirection: Qt.RightToLeft
            spacing: 8
            Button {
                objectName: "file_chooser_accept"
                text: chooser.acceptLabel
                flat: true
                enabled: chooser.saveMode ? nameBox.field.text.trim() !== ""
                         : chooser.folderMode || list.currentIndex >= 0
                onClicked: chooser.finish()
            }
            Button {
                objectName: "file_chooser_reject"
                text: chooser.rejectLabel
                flat: true
                onClicked: chooser.reject()
            }
        }
    }
}
