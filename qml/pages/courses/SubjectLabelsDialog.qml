import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// Choosing a course's subject labels. English only.
PlainDialog {
    id: dialog
    objectName: "subject_labels_dialog"
    property var actions: null
    property bool answered: false
    function ask() {
        answered = false
        open()
    }
    anchors.centerIn: Overlay.overlay
    width: Math.min(460, (Overlay.overlay ? Overlay.overlay.width : 500) - 48)
    height: Math.min(implicitHeight, (Overlay.overlay ? Overlay.overlay.height : 600) - 48)
    modal: true
    // Drawn plainly: the elevation shadow needs a layer effect.
    background: Rectangle { color: "white"; radius: 4 }
    title: actions ? actions.dialogTitle : ""
    // The title is the course's subject: shown as plain text.
    header: Label {
        objectName: "subject_labels_title"
        text: dialog.title
        textFormat: Text.PlainText
        elide: Label.ElideRight
        padding: 24
        bottomPadding: 0
        font.bold: true
        font.pixelSize: 16
    }

    // Opens in the first box, shown as after Tab, so Tab walks the boxes
    // before Cancel and Save.
    focus: true
    onOpened: {
        const first = labelList.itemAtIndex(0)
        if (first)
            first.forceActiveFocus(Qt.TabFocusReason)
        else
            labelList.forceActiveFocus()
    }

    ListView {
        id: labelList
        objectName: "subject_labels_list"
        implicitHeight: Math.min(contentHeight, 400)
        width: parent.width
        height: parent.height
        clip: true
        model: dialog.actions ? dialog.actions.labelChoices : []
        ScrollBar.vertical: ScrollBar { }
        delegate: CheckBox {
            id: box
            required property var modelData
            required property int index
            objectName: "subject_label_" + index
            width: ListView.view.width
            text: modelData.name
            checked: modelData.checked
            onToggled: dialog.actions.setLabelChecked(modelData.labelId, checked)
            // Label names come from the server: plain text.
            contentItem: Label {
                leftPadding: box.indicator.width + box.spacing
                text: box.text
                textFormat: Text.PlainText
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "subject_labels_cancel"
            text: "Cancel"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: "subject_labels_save"
            text: "Save"
            flat: true
            enabled: dialog.actions !== null && dialog.actions.canSaveLabels
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
    onAccepted: { answered = true; actions.answerDialog(true) }
    onClosed: if (!answered) { answered = true; actions.answerDialog(false) }
}
