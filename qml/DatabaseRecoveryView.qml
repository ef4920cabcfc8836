import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// The ways out of a database that start-up cannot use: restore the copy the
// last restore kept, restore a backup, or set the file aside and start
// afresh (nothing is deleted); or try again when the file is not at fault.
Item {
    id: root
    property var bootstrap: null
    property string errorText: ""
    property string title: l10n.text("dbRecoveryTitle")
    // Over the running application only the file's own ways out are
    // offered: trying again would start on the same damaged file.
    readonly property bool running: root.recovery && root.bootstrap.damagedWhileRunning
    readonly property bool recovery: root.bootstrap !== null && root.bootstrap.recoveryOffered
    implicitHeight: panel.implicitHeight

    // The view opens with its first way out focused, so Enter or Space
    // takes it and Tab goes on to the others.
    function focusFirstButton() {
        for (const button of [restorePrevious, restoreBackup, startFresh, retryButton]) {
            if (button.visible) {
                button.forceActiveFocus(Qt.TabFocusReason)
                return
            }
        }
    }
    onRecoveryChanged: Qt.callLater(root.focusFirstButton)
    Component.onCompleted: Qt.callLater(root.focusFirstButton)

    ColumnLayout {
        id: panel
        objectName: "startup_recovery"
        width: root.width
        spacing: 12

        Label {
            Layout.fillWidth: true
            text: root.title
            font.pixelSize: 22
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "startup_recovery_error"
            Layout.fillWidth: true
            text: root.errorText
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            text: l10n.text("dbRecoveryFile").arg(root.recovery ? root.bootstrap.databasePath : "")
            wrapMode: Text.WrapAnywhere
        }
        RaisedButton {
            id: restorePrevious
            objectName: "startup_restore_previous"
            visible: root.recovery && root.bootstrap.fileAtFault && root.bootstrap.previousPath.length > 0
            text: l10n.text("dbRecoveryRestorePrevious")
            onClicked: root.bootstrap.restorePrevious()
        }
        RaisedButton {
            id: restoreBackup
            objectName: "startup_restore_backup"
            visible: root.recovery && root.bootstrap.fileAtFault
            text: l10n.text("dbRecoveryRestoreBackup")
            onClicked: backupDialog.open()
        }
        RaisedButton {
            id: startFresh
            objectName: "startup_start_fresh"
            visible: root.recovery && root.bootstrap.fileAtFault
            text: l10n.text("dbRecoveryStartFresh")
            onClicked: root.bootstrap.startFresh()
        }
        RaisedButton {
            id: retryButton
            objectName: "startup_retry"
            visible: !root.running
            text: l10n.text("dbRecoveryRetry")
            onClicked: root.bootstrap.retry()
        }
        Label {
            Layout.fillWidth: true
            visible: root.recovery && root.bootstrap.fileAtFault
            text: l10n.text("dbRecoveryNothingDeleted")
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "startup_recovery_failure"
            Layout.fillWidth: true
            visible: root.recovery && root.bootstrap.recoveryError.length > 0
            text: root.recovery ? l10n.text("dbRecoveryFailed").arg(root.bootstrap.recoveryError) : ""
            color: Material.color(Material.Red)
            wrapMode: Text.Wrap
        }
    }

    FileChooser {
        id: backupDialog
        objectName: "startup_backup_chooser"
        title: l10n.text("dbRecoveryPickBackup")
        onAccepted: root.bootstrap.restoreBackup(selectedFile)
    }
}
