import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore
import "settings"

Page {
    id: page
    objectName: "settings_page"
    // Button and tab texts are shown exactly as written, not upper-cased.
    font.capitalization: Font.MixedCase

    readonly property var s: controller.l10n ? controller.l10n.s : ({})
    readonly property int columnWidth: Math.min(760, width - 48)

    function back() {
        if (page.StackView.view)
            page.StackView.view.pop()
    }
    // Focus starts in the first field once the page has its values.
    property bool firstFieldFocused: false
    function focusFirstField() {
        if (firstFieldFocused || !controller.ready || page.StackView.status !== StackView.Active || dialogOpen)
            return
        firstFieldFocused = true
        timeoutField.field.forceActiveFocus()
    }
    focus: true
    // Esc leaves the page; with a dialog open, Esc is the dialog's.
    readonly property bool dialogOpen: pinDialog.visible || restoreConfirm.visible || passwordDialog.visible
                                       || studentDialog.visible || exportDialog.visible || exportPathDialog.visible
                                       || restoreFileDialog.visible || folderDialog.visible
    Keys.onEscapePressed: event => {
        event.accepted = true
        if (!dialogOpen)
            page.back()
    }
    StackView.onActivated: focusFirstField()
    Connections {
        target: controller
        function onStateChanged() { page.focusFirstField() }
    }

    // The snack bar's room at the window's bottom: a two-line text with its
    // margin. The entry a message speaks of is kept above it.
    readonly property real snackRoom: 96
    // After a save, until its message has gone: the new entry (the first, the
    // newest) stays in view above the message.
    property bool revealSavedConfig: false
    function revealNewestConfig() {
        const card = savedConfigCards.count > 0 ? savedConfigCards.itemAt(0) : null
        if (!revealSavedConfig || !card || card.height <= 0)
            return
        const flick = apisScroll.contentItem
        const clearance = typeof snackBarHost !== "undefined" && snackBarHost ? snackBarHost.bottomClearance : 0
        const hidden = Math.max(0, flick.mapToItem(null, 0, flick.height).y
                                   - (page.Window.height - page.snackRoom - clearance))
        const room = flick.height - hidden
        const top = card.mapToItem(flick.contentItem, 0, 0).y
        let y = flick.contentY
        if (top + card.height > y + room)
            y = top + card.height - room
        if (top < y)
            y = top
        flick.contentY = Math.max(0, Math.min(y, flick.contentHeight - flick.height))
    }
    // The column grows with the new entry after the entry is placed.
    Connections {
        target: apisScroll.contentItem
        function onContentHeightChanged() { page.revealNewestConfig() }
        function onHeightChanged() { page.revealNewestConfig() }
    }
    Connections {
        target: typeof snackBarHost !== "undefined" ? snackBarHost : null
        function onCurrentChanged() {
            if (snackBarHost.current !== page.s.settingsConfigSaved)
                page.revealSavedConfig = false
        }
    }

    SettingsPageController {
        id: controller
        objectName: "settings_controller"
        onApiConfigSaved: {
            page.revealSavedConfig = true
            page.revealNewestConfig()
        }
        onDialogRequested: kind => {
            if (kind === "teacherPin") {
                pinField.text = ""
                pinDialog.answered = false
                pinDialog.open()
            } else if (kind === "exportFile") {
                // The proposed file, in a field that takes a typed name or
                // path; Browse offers the picker beside it.
                exportPathField.text = controller.localFile(controller.proposedBackupFile(controller.documentsFolder))
                exportPathDialog.answered = false
                exportPathDialog.open()
            } else if (kind === "restoreFile") {
                restoreFileDialog.open()
            } else if (kind === "restoreConfirm") {
                restoreConfirm.answered = false
                restoreConfirm.open()
            }
        }
        onStudentPasswordDialogRequested: students => {
            studentDialog.students = students
            studentCombo.currentIndex = 0
            newStudentPw.text = ""
            teacherPw.text = ""
            studentDialog.open()
        }
    }

    header: ToolBar {
        Material.background: Material.primary
        Material.foreground: "white"
        // No shadow: it needs a shader effect, which software rendering
        // lacks, and the bar was not drawn there at all.
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "settings_back"
                text: "\u2190"
                font.pixelSize: 20
                onClicked: page.back()
            }
            // Until the settings are there the page shows only the spinner.
            Label {
                objectName: "settings_title"
                visible: controller.ready
                text: page.s.settingsTitle
                font.pixelSize: 20
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: !controller.ready
        visible: running
    }

    ColumnLayout {
        anchors.fill: parent
        visible: controller.ready
        spacing: 0

        TabBar {
            id: tabs
            objectName: "settings_tabs"
            z: 2 // above the shadows of scrolled content
            Layout.fillWidth: true
            AppTabButton { objectName: "settings_tab_general"; text: page.s.settingsTabGeneral }
            AppTabButton { objectName: "settings_tab_apis"; text: page.s.settingsTabApis }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex

            // ---- General ----------------------------------------------------
            ScrollView {
                id: generalScroll
                objectName: "settings_general_scroll"
                contentWidth: availableWidth
                clip: true
                ColumnLayout {
                    width: page.columnWidth
                    x: (generalScroll.availableWidth - width) / 2
                    spacing: 10

                    Item { implicitHeight: 8 }
                    SectionHeading { text: page.s.settingsTabGeneral }

                    GridLayout {
                        columns: 2
                        columnSpacing: 16
                        Layout.fillWidth: true
                        LabeledField {
                            id: timeoutField
                            objectName: "settings_timeout"
                            label: page.s.settingsTimeoutSeconds
                            value: controller.timeoutText
                            numeric: true
                            onEdited: t => controller.timeoutText = t
                        }
                        LabeledField {
                            objectName: "settings_max_tokens"
                            label: page.s.settingsMaxTokens
                            value: controller.maxTokensText
                            numeric: true
                            onEdited: t => controller.maxTokensText = t
                        }
                        LabeledField {
                            objectName: "settings_tts_initial_delay"
                            label: page.s.settingsTtsInitialDelay
                            value: controller.initialDelayText
                            numeric: true
                            onEdited: t => controller.initialDelayText = t
                        }
                        LabeledField {
                            objectName: "settings_tts_text_lead"
                            label: page.s.settingsTtsTextLead
                            value: controller.textLeadText
                            numeric: true
                            onEdited: t => controller.textLeadText = t
                        }
                    }

                    RowLayout {
                        Layout.fillWidth: true
                        PlainSwitch {
                            objectName: "settings_stt_auto_send"
                            text: page.s.settingsSttAutoSend
                            checked: controller.sttAutoSend
                            onToggled: controller.sttAutoSend = checked
                        }
                        PlainSwitch {
                            objectName: "settings_enter_to_send"
                            text: page.s.settingsEnterToSend
                            checked: controller.enterToSend
                            onToggled: controller.enterToSend = checked
                        }
                    }

                    RowLayout {
                        Layout.fillWidth: true
                        LabeledField {
                            objectName: "settings_tts_audio_path"
                            label: page.s.settingsTtsAudioFolder
                            value: controller.ttsAudioPathText
                            numeric: false
                            onEdited: t => controller.ttsAudioPathText = t
                        }
                        RaisedButton {
                            Layout.alignment: Qt.AlignBottom
                            text: page.s.settingsBrowse
                            onClicked: { folderDialog.target = "audio"; folderDialog.open() }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        LabeledField {
                            objectName: "settings_log_directory"
                            label: page.s.settingsLogDirectory
                            value: controller.logDirectoryText
                            numeric: false
                            onEdited: t => controller.logDirectoryText = t
                        }
                        RaisedButton {
                            Layout.alignment: Qt.AlignBottom
                            text: page.s.settingsBrowse
                            onClicked: { folderDialog.target = "logs"; folderDialog.open() }
                        }
                    }

                    GridLayout {
                        columns: 2
                        columnSpacing: 16
                        rowSpacing: 4
                        Layout.fillWidth: true
                        Label { text: page.s.settingsLlmLogFile; opacity: 0.7 }
                        TextEdit {
                            Layout.fillWidth: true
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.WrapAnywhere
                            text: controller.llmLogPath
                            color: Material.foreground
                            font.pixelSize: 14
                        }
                        Label { text: page.s.settingsTtsLogFile; opacity: 0.7 }
                        TextEdit {
                            Layout.fillWidth: true
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.WrapAnywhere
                            text: controller.ttsLogPath
                            color: Material.foreground
                            font.pixelSize: 14
                        }
                    }

                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Label { text: page.s.settingsLlmMode; font.pixelSize: 12; opacity: 0.7 }
                        OutlinedComboBox {
                            id: modeCombo
                            objectName: "settings_llm_mode"
                            Layout.fillWidth: true
                            textRole: "text"
                            valueRole: "value"
                            model: [
                                { text: page.s.settingsLlmModeLiveRecord, value: "LIVE_RECORD" },
                                { text: page.s.settingsLlmModeReplay, value: "REPLAY" },
                                { text: page.s.settingsLlmModeLive, value: "LIVE" }
                            ]
                            function sync() { currentIndex = indexOfValue(controller.llmMode) }
                            Component.onCompleted: sync()
                            onModelChanged: sync()
                            onActivated: controller.llmMode = currentValue
                            Connections {
                                target: controller
                                function onStateChanged() { modeCombo.sync() }
                            }
                        }
                    }

                    RaisedButton {
                        objectName: "settings_save_general"
                        text: page.s.settingsSaveGeneral
                        highlighted: true
                        onClicked: controller.saveGeneralSettings()
                    }
                    RowLayout {
                        Button {
                            objectName: "settings_view_llm_logs"
                            flat: true
                            text: page.s.settingsViewLlmLogs
                            onClicked: page.StackView.view.push(Qt.resolvedUrl("LlmLogsPage.qml"))
                        }
                        Button {
                            objectName: "settings_view_tts_logs"
                            flat: true
                            text: page.s.settingsViewTtsLogs
                            onClicked: page.StackView.view.push(Qt.resolvedUrl("TtsLogsPage.qml"))
                        }
                    }

                    ColumnLayout {
                        visible: controller.signedIn
                        Layout.fillWidth: true
                        MenuSeparator { Layout.fillWidth: true }
                        SectionHeading { text: page.s.settingsPasswordHeading }
                        RowLayout {
                            RaisedButton {
                                objectName: "settings_change_password"
                                text: page.s.settingsChangePassword
                                onClicked: {
                                    currentPw.text = ""; newPw.text = ""; confirmPw.text = ""
                                    passwordDialog.open()
                                }
                            }
                            RaisedButton {
                                objectName: "settings_change_student_password"
                                visible: controller.isTeacher
                                text: page.s.settingsChangeStudentPassword
                                onClicked: controller.openStudentPasswordDialog()
                            }
                        }
                    }

                    MenuSeparator { Layout.fillWidth: true }
                    SectionHeading { text: page.s.settingsBackupRestore }
                    RowLayout {
                        RaisedButton {
                            objectName: "settings_export_db"
                            text: page.s.settingsExportDb
                            onClicked: controller.exportDb()
                        }
                        RaisedButton {
                            objectName: "settings_restore_db"
                            text: page.s.settingsRestoreDb
                            enabled: controller.restoreStep === ""
                            onClicked: controller.restoreDb()
                        }
                    }
                    // A restore under way: its step, how far it is, and a way out.
                    RowLayout {
                        objectName: "settings_restore_progress"
                        Layout.fillWidth: true
                        visible: controller.restoreStep !== ""
                        Label {
                            objectName: "settings_restore_step"
                            text: controller.restoreStep
                        }
                        ProgressBar {
                            objectName: "settings_restore_bar"
                            Layout.fillWidth: true
                            from: 0
                            to: 1
                            indeterminate: controller.restoreProgress < 0
                            value: Math.max(0, controller.restoreProgress)
                        }
                        RaisedButton {
                            objectName: "settings_restore_cancel"
                            text: page.s.settingsRestoreCancel
                            onClicked: controller.cancelRestore()
                        }
                    }

                    MenuSeparator { Layout.fillWidth: true }
                    SectionHeading { text: page.s.settingsAppHeading }
                    RowLayout {
                        Layout.fillWidth: true
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label { text: page.s.settingsStudyMode; font.pixelSize: 16 }
                            Label {
                                Layout.fillWidth: true
                                text: page.s.settingsStudyModeSubtitle
                                opacity: 0.7
                                wrapMode: Text.Wrap
                            }
                        }
                        PlainSwitch {
                            id: studySwitch
                            objectName: "settings_study_mode"
                            checked: controller.studyModeEnabled
                            onToggled: controller.setStudyMode(checked)
                            Connections {
                                target: controller
                                function onStateChanged() { studySwitch.checked = controller.studyModeEnabled }
                            }
                        }
                    }
                    RaisedButton {
                        objectName: "settings_quit"
                        text: page.s.settingsQuit
                        Material.background: Material.Red
                        Material.foreground: "white"
                        onClicked: controller.quit()
                    }
                    Item { implicitHeight: 24 }
                }
            }

            // ---- APIs -------------------------------------------------------
            ScrollView {
                id: apisScroll
                objectName: "settings_apis_scroll"
                contentWidth: availableWidth
                clip: true
                ColumnLayout {
                    width: page.columnWidth
                    x: (apisScroll.availableWidth - width) / 2
                    spacing: 10

                    Item { implicitHeight: 8 }
                    SectionHeading { text: page.s.settingsTabApis }

                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Label { text: page.s.settingsProvider; font.pixelSize: 12; opacity: 0.7 }
                        OutlinedComboBox {
                            id: providerCombo
                            objectName: "settings_provider"
                            Layout.fillWidth: true
                            model: controller.providers
                            textRole: "name"
                            valueRole: "id"
                            function sync() { currentIndex = indexOfValue(controller.providerId) }
                            Component.onCompleted: sync()
                            onModelChanged: sync()
                            onActivated: controller.selectProvider(currentValue)
                            Connections {
                                target: controller
                                function onStateChanged() { providerCombo.sync() }
                            }
                        }
                    }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Label { text: page.s.settingsBaseUrl; font.pixelSize: 12; opacity: 0.7 }
                        TextEdit {
                            objectName: "settings_base_url"
                            Layout.fillWidth: true
                            readOnly: true
                            selectByMouse: true
                            text: controller.baseUrl
                            color: Material.foreground
                            font.pixelSize: 15
                        }
                    }
                    LabeledField {
                        objectName: "settings_api_key"
                        label: page.s.settingsApiKey
                        value: controller.apiKey
                        secret: true
                        onEdited: t => controller.apiKey = t
                    }
                    RowLayout {
                        RaisedButton {
                            objectName: "settings_test_key"
                            enabled: !controller.testingKey
                            text: controller.testingKey ? "" : page.s.settingsTestApiKey
                            implicitWidth: Math.max(implicitContentWidth + leftPadding + rightPadding, 140)
                            onClicked: controller.testApiKey()
                            BusyIndicator {
                                anchors.centerIn: parent
                                width: 28
                                height: 28
                                running: controller.testingKey
                                visible: running
                            }
                        }
                        RaisedButton {
                            objectName: "settings_clear_key"
                            text: page.s.settingsClearKey
                            onClicked: controller.clearKey()
                        }
                    }
                    Label {
                        objectName: "settings_key_error"
                        visible: controller.keyTestError !== ""
                        Layout.fillWidth: true
                        text: page.s.settingsApiKeyTestFailed + controller.keyTestError
                        color: Material.color(Material.Red)
                        wrapMode: Text.Wrap
                    }

                    ModelPicker {
                        objectName: "settings_text_model"
                        label: page.s.settingsTextModel
                        hint: page.s.settingsTextModelHint
                        options: controller.textModelOptions
                        value: controller.textModelValue
                        onChosen: v => controller.selectTextModel(v)
                    }
                    ModelPicker {
                        objectName: "settings_tts_model"
                        label: page.s.settingsTtsModel
                        hint: page.s.settingsTtsModelHint
                        options: controller.ttsModelOptions
                        value: controller.ttsModelValue
                        allowEmpty: true
                        onChosen: v => controller.selectTtsModel(v)
                    }
                    ModelPicker {
                        objectName: "settings_stt_model"
                        label: page.s.settingsSttModel
                        hint: page.s.settingsSttModelHint
                        options: controller.sttModelOptions
                        value: controller.sttModelValue
                        allowEmpty: true
                        onChosen: v => controller.selectSttModel(v)
                    }

                    RaisedButton {
                        objectName: "settings_save_api_config"
                        text: page.s.settingsSaveApiConfig
                        highlighted: true
                        onClicked: controller.saveApiConfig()
                    }

                    MenuSeparator { Layout.fillWidth: true }
                    SectionHeading { text: page.s.settingsSavedApiConfigs }
                    Label {
                        visible: controller.savedConfigs.length === 0
                        text: page.s.settingsNoSavedConfigs
                        opacity: 0.7
                    }
                    Repeater {
                        id: savedConfigCards
                        model: controller.savedConfigs
                        delegate: PlainCard {
                            required property var modelData
                            required property int index
                            objectName: "settings_saved_config_" + modelData.id
                            Layout.fillWidth: true
                            // Laid out after the save that made it.
                            onYChanged: if (index === 0) page.revealNewestConfig()
                            onHeightChanged: if (index === 0) page.revealNewestConfig()
                            padding: 12
                            RowLayout {
                                anchors.fill: parent
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 4
                                    Label {
                                        text: modelData.title
                                        font.bold: true
                                        Layout.fillWidth: true
                                        elide: Text.ElideRight
                                    }
                                    Label {
                                        text: modelData.body
                                        Layout.fillWidth: true
                                        wrapMode: Text.WrapAnywhere
                                        opacity: 0.8
                                    }
                                }
                                Button {
                                    flat: true
                                    text: page.s.settingsLoad
                                    onClicked: controller.loadConfig(modelData.id)
                                }
                                ToolButton {
                                    text: "\u2715"
                                    ToolTip.visible: hovered
                                    ToolTip.text: page.s.settingsDelete
                                    onClicked: controller.deleteConfig(modelData.id)
                                }
                            }
                        }
                    }
                    // Room to bring the last entry above a snack bar.
                    Item { implicitHeight: page.snackRoom }
                }
            }
        }
    }

    // ---- dialogs --------------------------------------------------------------

    PlainDialog {
        id: pinDialog
        objectName: "settings_pin_dialog"
        property bool answered: false
        title: page.s.settingsTeacherPasswordTitle
        modal: true
        focus: true
        onOpened: pinField.forceActiveFocus()
        anchors.centerIn: parent
        width: Math.min(420, page.width - 32)
        TextField {
            id: pinField
            objectName: "settings_pin_field"
            focus: true
            width: parent.width
            placeholderText: page.s.settingsPasswordField
            echoMode: TextInput.Password
            onAccepted: pinDialog.accept()
        }
        footer: DialogButtonBox {
            Button { text: page.s.settingsCancel; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole; flat: true }
            Button { text: page.s.settingsConfirm; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole; flat: true }
        }
        onAccepted: { answered = true; controller.answerDialog(pinField.text) }
        onClosed: if (!answered) { answered = true; controller.answerDialog(undefined) }
    }

    PlainDialog {
        id: restoreConfirm
        property bool answered: false
        objectName: "settings_restore_confirm"
        title: page.s.settingsRestoreConfirmTitle
        modal: true
        focus: true
        // Restore has the keyboard, so Enter or Space goes on. Asked for on
        // opening: a focus flag inside the button box stays in the box's own
        // scope and leaves the keys on the dialog, where they do nothing.
        onOpened: restoreConfirmAccept.forceActiveFocus(Qt.TabFocusReason)
        anchors.centerIn: parent
        width: Math.min(460, page.width - 32)
        Label {
            width: parent.width
            text: page.s.settingsRestoreWarning
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button { text: page.s.settingsCancel; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole; flat: true }
            Button {
                id: restoreConfirmAccept
                objectName: "settings_restore_confirm_accept"
                text: page.s.settingsRestore
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                flat: true
            }
        }
        onAccepted: { answered = true; controller.answerDialog(true) }
        onClosed: if (!answered) { answered = true; controller.answerDialog(false) }
    }

    PlainDialog {
        id: passwordDialog
        objectName: "settings_password_dialog"
        function confirm() {
            if (controller.changePassword(currentPw.text, newPw.text, confirmPw.text))
                close()
        }
        onOpened: currentPw.forceActiveFocus()
        title: page.s.settingsChangePassword
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        anchors.centerIn: parent
        width: Math.min(460, page.width - 32)
        ColumnLayout {
            width: parent.width
            TextField {
                id: currentPw
                objectName: "settings_current_password"
                focus: true
                Layout.fillWidth: true
                echoMode: TextInput.Password
                placeholderText: page.s.settingsCurrentPassword
                onAccepted: newPw.forceActiveFocus()
            }
            TextField {
                id: newPw
                Layout.fillWidth: true
                echoMode: TextInput.Password
                placeholderText: page.s.settingsNewPassword
                onAccepted: confirmPw.forceActiveFocus()
            }
            TextField {
                id: confirmPw
                objectName: "settings_confirm_password"
                Layout.fillWidth: true
                echoMode: TextInput.Password
                placeholderText: page.s.settingsConfirmNewPassword
                onAccepted: passwordDialog.confirm()
            }
        }
        footer: RowLayout {
            Item { Layout.fillWidth: true }
            Button { flat: true; text: page.s.settingsCancel; onClicked: passwordDialog.close() }
            Button {
                flat: true
                text: page.s.settingsConfirm
                onClicked: passwordDialog.confirm()
            }
            Item { implicitWidth: 8 }
        }
    }

    PlainDialog {
        id: studentDialog
        objectName: "settings_student_password_dialog"
        property var students: []
        function confirm() {
            if (controller.changeStudentPassword(studentCombo.currentValue, newStudentPw.text, teacherPw.text))
                close()
        }
        title: page.s.settingsChangeStudentPassword
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        // A choice shows the focus only when given as by Tab.
        onOpened: studentCombo.forceActiveFocus(Qt.TabFocusReason)
        anchors.centerIn: parent
        width: Math.min(460, page.width - 32)
        ColumnLayout {
            width: parent.width
            Label { text: page.s.settingsStudent; font.pixelSize: 12; opacity: 0.7 }
            OutlinedComboBox {
                id: studentCombo
                Layout.fillWidth: true
                model: studentDialog.students
                textRole: "username"
                valueRole: "id"
            }
            TextField {
                id: newStudentPw
                Layout.fillWidth: true
                echoMode: TextInput.Password
                placeholderText: page.s.settingsNewStudentPassword
                onAccepted: teacherPw.forceActiveFocus()
            }
            TextField {
                id: teacherPw
                Layout.fillWidth: true
                echoMode: TextInput.Password
                placeholderText: page.s.settingsTeacherPasswordField
                onAccepted: studentDialog.confirm()
            }
        }
        footer: RowLayout {
            Item { Layout.fillWidth: true }
            Button { flat: true; text: page.s.settingsCancel; onClicked: studentDialog.close() }
            Button {
                flat: true
                text: page.s.settingsConfirm
                onClicked: studentDialog.confirm()
            }
            Item { implicitWidth: 8 }
        }
    }

    PlainDialog {
        id: exportPathDialog
        objectName: "settings_export_path_dialog"
        property bool answered: false
        title: page.s.settingsExportDatabase
        modal: true
        focus: true
        anchors.centerIn: parent
        width: Math.min(560, page.width - 32)
        // The picker above it keeps Esc and the keyboard to itself.
        closePolicy: exportDialog.visible ? Popup.NoAutoClose : Popup.CloseOnEscape
        onOpened: {
            exportPathField.forceActiveFocus()
            // The name is ready to be typed over; the folder stays.
            const slash = exportPathField.text.lastIndexOf("/")
            const dot = exportPathField.text.lastIndexOf(".")
            exportPathField.select(slash + 1, dot > slash ? dot : exportPathField.text.length)
        }
        RowLayout {
            width: parent.width
            spacing: 8
            TextField {
                id: exportPathField
                objectName: "settings_export_path"
                Layout.fillWidth: true
                selectByMouse: true
                placeholderText: page.s.settingsBackupFile
                Accessible.name: page.s.settingsBackupFile
                onAccepted: if (text.trim() !== "") exportPathDialog.accept()
            }
            Button {
                objectName: "settings_export_browse"
                text: page.s.settingsBrowse
                flat: true
                onClicked: {
                    exportDialog.currentFolder = controller.folderUrlOf(exportPathField.text)
                    exportDialog.selectedFile = controller.fileUrlOf(exportPathField.text)
                    exportDialog.open()
                }
            }
        }
        footer: DialogButtonBox {
            Button { text: page.s.settingsCancel; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole; flat: true }
            Button {
                objectName: "settings_export_save"
                text: page.s.settingsSave
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                flat: true
                enabled: exportPathField.text.trim() !== ""
            }
        }
        onAccepted: { answered = true; controller.answerDialog(exportPathField.text.trim()) }
        onClosed: {
            if (!answered) { answered = true; controller.answerDialog(undefined) }
            page.forceActiveFocus()
        }
    }

    FileChooser {
        id: exportDialog
        objectName: "settings_export_dialog"
        title: page.s.settingsExportDatabase
        mode: "save"
        acceptLabel: page.s.settingsSave
        rejectLabel: page.s.settingsCancel
        onAccepted: exportPathField.text = controller.localFile(selectedFile)
        onVisibleChanged: if (!visible && exportPathDialog.visible) exportPathField.forceActiveFocus()
    }

    FileChooser {
        id: restoreFileDialog
        objectName: "settings_restore_dialog"
        title: page.s.settingsRestoreDatabase
        acceptLabel: page.s.settingsOpen
        rejectLabel: page.s.settingsCancel
        onAccepted: controller.answerDialog(selectedFile)
        onRejected: controller.answerDialog(undefined)
    }

    FileChooser {
        id: folderDialog
        objectName: "settings_folder_dialog"
        mode: "folder"
        property string target
        onAccepted: {
            var path = controller.localFile(selectedFolder)
            if (target === "audio")
                controller.ttsAudioPathText = path
            else
                controller.logDirectoryText = path
        }
    }
}
