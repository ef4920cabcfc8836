import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brightlore

// Sign-in and registration, shown whenever nobody is signed in.
Page {
    id: page
    objectName: "welcome_page"

    WelcomePageController {
        id: ctl
    }

    readonly property bool busy: ctl.busy
    readonly property int formWidth: Math.min(520, width - 48)
    property bool labelsAsked: false

    Component.onCompleted: Qt.callLater(focusFirstField)
    // The subject labels, which only the teacher's form shows, are asked for
    // once the page is on screen, or when that form is first chosen: not
    // while the page is being made and drawn the first time.
    Connections {
        target: page.Window.window
        enabled: !labelsTimer.running && !page.labelsAsked
        function onFrameSwapped() { labelsTimer.start() }
    }
    Timer {
        id: labelsTimer
        interval: 200
        onTriggered: {
            page.labelsAsked = true
            ctl.loadSubjectLabels()
        }
    }

    // Each form starts in its first field: when the page opens and when its
    // tab is chosen.
    function focusFirstField() {
        const form = [loginForm, teacherForm.item, studentForm.item][tabs.currentIndex]
        if (form)
            form.focusFirstField()
    }

    header: Column {
        ToolBar {
            width: parent.width
            Material.foreground: "white"
            // The tab bar below covers the bar's shadow; without it the
            // renderer is spared an offscreen pass and three shadow effects.
            Material.elevation: 0
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 4
                Label {
                    Layout.fillWidth: true
                    text: l10n.s.appTitle
                    font.pixelSize: 20
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                }
                IconToolButton {
                    objectName: "open_settings"
                    iconName: "settings"
                    iconColor: "white"
                    text: l10n.s.settingsTitle
                    onClicked: navigator.push("qrc:/qt/qml/Brightlore/pages/SettingsPage.qml")
                }
            }
        }
        TabBar {
            id: tabs
            objectName: "welcome_tabs"
            width: parent.width
            AppTabButton { objectName: "tab_login"; text: l10n.s.login }
            AppTabButton { objectName: "tab_register_teacher"; text: l10n.s.registerTeacher }
            AppTabButton { objectName: "tab_register_student"; text: l10n.s.registerStudent }
            onCurrentIndexChanged: {
                if (currentIndex === 1) {
                    teacherForm.active = true
                    if (!page.labelsAsked) {
                        page.labelsAsked = true
                        ctl.loadSubjectLabels()
                    }
                } else if (currentIndex === 2) {
                    studentForm.active = true
                }
                Qt.callLater(page.focusFirstField)
            }
        }
    }

    component LanguageSelector: RowLayout {
        readonly property var entries: [
            { code: "", text: l10n.s.systemDefault },
            { code: "en", text: l10n.s.english },
            { code: "zh", text: l10n.s.chinese }
        ]
        Layout.fillWidth: true
        spacing: 12
        Item { Layout.fillWidth: true }
        Label {
            text: l10n.s.language
            color: Material.secondaryTextColor
        }
        OutlinedComboBox {
            objectName: "language_selector"
            Layout.preferredWidth: Math.max(180, implicitWidth)
            model: parent.entries
            textRole: "text"
            valueRole: "code"
            currentIndex: Math.max(0, ["", "en", "zh"].indexOf(ctl.localeCode))
            onActivated: (index) => ctl.chooseLocale(parent.entries[index].code)
            // The style's arrow is an image, and the first image of a run
            // makes the renderer set up its image store, which the first
            // page can do without.
            indicator: AppIcon {
                readonly property ComboBox control: parent
                x: control.mirrored ? control.padding : control.width - width - control.padding
                y: control.topPadding + (control.availableHeight - height) / 2
                name: "arrow_drop_down"
                color: control.enabled ? control.Material.foreground : control.Material.hintTextColor
            }
        }
    }

    component FormColumn: ColumnLayout {
        width: page.formWidth
        x: (page.width - width) / 2
        spacing: 16
    }

    // A form's button: while its request runs it shows a spinner in place
    // of its text. Drawn plainly: with software rendering the style's raised
    // button lost its fill.
    component SubmitButton: RaisedButton {
        id: submit
        property string request: ""
        readonly property bool running: ctl.busyAction === request
        Layout.fillWidth: true
        highlighted: true
        // The pressed button keeps its colour while it runs.
        enabled: !page.busy || running
        contentItem: Item {
            implicitWidth: label.implicitWidth
            implicitHeight: label.implicitHeight
            Label {
                id: label
                anchors.centerIn: parent
                visible: !submit.running
                text: submit.text
                font: submit.font
                color: !submit.enabled ? submit.Material.hintTextColor
                     : submit.highlighted ? submit.Material.primaryHighlightedTextColor : submit.Material.foreground
            }
            BusyIndicator {
                objectName: submit.objectName + "_busy"
                anchors.centerIn: parent
                width: 28
                height: 28
                running: submit.running
                visible: running
                Material.accent: submit.Material.primaryHighlightedTextColor
            }
        }
    }

    component RecoveryNote: Label {
        Layout.fillWidth: true
        text: l10n.s.recoveryEmailNote
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Material.secondaryTextColor
    }

    StackLayout {
        anchors.fill: parent
        currentIndex: tabs.currentIndex

        // Login
        Flickable {
            id: loginForm
            function focusFirstField() { loginUsername.focusField() }
            contentHeight: loginColumn.implicitHeight + 48
            clip: true
            ScrollBar.vertical: ScrollBar { }
            FormColumn {
                id: loginColumn
                y: 24
                LanguageSelector { }
                LabeledTextField {
                    id: loginUsername
                    Layout.fillWidth: true
                    fieldKey: "login_username"
                    label: l10n.s.username
                    field.inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    onTextChanged: ctl.loginUsername = text
                    onAccepted: loginPassword.focusField()
                }
                LabeledTextField {
                    id: loginPassword
                    Layout.fillWidth: true
                    fieldKey: "login_password"
                    label: l10n.s.password
                    field.echoMode: TextInput.Password
                    field.passwordCharacter: "•"
                    onTextChanged: ctl.loginPassword = text
                    onAccepted: ctl.login()
                }
                SubmitButton {
                    objectName: "login_button"
                    request: "login"
                    text: l10n.s.login
                    onClicked: ctl.login()
                }
            }
        }

        // Register Teacher. The registration forms are built when their tab
        // is first chosen, so that they do not hold up the first frame; once
        // built they stay, with what was typed into them.
        Loader {
            id: teacherForm
            active: false
            sourceComponent: Flickable {
                function focusFirstField() { teacherUsername.focusField() }
                contentHeight: teacherColumn.implicitHeight + 48
                clip: true
                ScrollBar.vertical: ScrollBar { }
                FormColumn {
                    id: teacherColumn
                    y: 24
                    LanguageSelector { }
                    RecoveryNote { }
                    LabeledTextField {
                        id: teacherUsername
                        Layout.fillWidth: true
                        fieldKey: "register_teacher_username"
                        label: l10n.s.username
                        field.inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                        onTextChanged: ctl.teacherUsername = text
                        onAccepted: teacherPassword.focusField()
                    }
                    LabeledTextField {
                        id: teacherPassword
                        Layout.fillWidth: true
                        fieldKey: "register_teacher_password"
                        label: l10n.s.password
                        field.echoMode: TextInput.Password
                        field.passwordCharacter: "•"
                        onTextChanged: ctl.teacherPassword = text
                        onAccepted: teacherEmail.focusField()
                    }
                    LabeledTextField {
                        id: teacherEmail
                        Layout.fillWidth: true
                        fieldKey: "register_teacher_recovery_email"
                        label: l10n.s.recoveryEmail
                        field.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoPredictiveText
                        onTextChanged: ctl.teacherRecoveryEmail = text
                        onAccepted: teacherDisplayName.focusField()
                    }
                    LabeledTextField {
                        id: teacherDisplayName
                        Layout.fillWidth: true
                        fieldKey: "register_teacher_display_name"
                        label: l10n.s.displayName
                        onTextChanged: ctl.teacherDisplayName = text
                        onAccepted: teacherBio.focusField()
                    }
                    LabeledTextField {
                        id: teacherBio
                        Layout.fillWidth: true
                        fieldKey: "register_teacher_bio"
                        label: l10n.s.bio
                        onTextChanged: ctl.teacherBio = text
                        onAccepted: teacherAvatar.focusField()
                    }
                    LabeledTextField {
                        id: teacherAvatar
                        Layout.fillWidth: true
                        fieldKey: "register_teacher_avatar"
                        label: l10n.s.avatarUrl
                        field.inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText
                        onTextChanged: ctl.teacherAvatarUrl = text
                        onAccepted: teacherContact.focusField()
                    }
                    LabeledTextField {
                        id: teacherContact
                        Layout.fillWidth: true
                        fieldKey: "register_teacher_contact"
                        label: l10n.s.contact
                        onTextChanged: ctl.teacherContact = text
                        // Enter ends editing here; it never registers.
                        onAccepted: field.focus = false
                    }
                    Label {
                        Layout.fillWidth: true
                        Layout.topMargin: 8
                        text: "Subject labels"
                        font.pixelSize: 16
                        font.weight: Font.Medium
                    }
                    Label {
                        objectName: "subject_labels_loading"
                        visible: ctl.subjectLabels.length === 0
                        text: "Loading subject labels..."
                        color: Material.secondaryTextColor
                    }
                    Flow {
                        objectName: "subject_labels"
                        Layout.fillWidth: true
                        visible: ctl.subjectLabels.length > 0
                        spacing: 8
                        Repeater {
                            id: labelChips
                            // The chips are made anew when one is toggled:
                            // the keyboard goes on from the new chip of the
                            // one toggled.
                            property string keyboardOn: ""
                            model: ctl.subjectLabels
                            onItemAdded: (index, item) => {
                                if (item.objectName === keyboardOn) {
                                    keyboardOn = ""
                                    item.forceActiveFocus(Qt.TabFocusReason)
                                }
                            }
                            delegate: LabelChip {
                                required property var modelData
                                objectName: "subject_label_" + modelData.id
                                text: modelData.name
                                checked: modelData.selected
                                onToggled: {
                                    labelChips.keyboardOn = activeFocus ? objectName : ""
                                    ctl.setLabelSelected(modelData.id, checked)
                                }
                            }
                        }
                    }
                    PlainSwitch {
                        objectName: "register_teacher_contact_public"
                        text: l10n.s.makeContactPublic
                        checked: ctl.contactPublic
                        onToggled: ctl.contactPublic = checked
                    }
                    SubmitButton {
                        objectName: "register_teacher_button"
                        request: "registerTeacher"
                        text: l10n.s.registerTeacher
                        onClicked: ctl.registerTeacher()
                    }
                }
            }
        }

        // Register Student
        Loader {
            id: studentForm
            active: false
            sourceComponent: Flickable {
                function focusFirstField() { studentUsername.focusField() }
                contentHeight: studentColumn.implicitHeight + 48
                clip: true
                ScrollBar.vertical: ScrollBar { }
                FormColumn {
                    id: studentColumn
                    y: 24
                    LanguageSelector { }
                    RecoveryNote { }
                    LabeledTextField {
                        id: studentUsername
                        Layout.fillWidth: true
                        fieldKey: "register_student_username"
                        label: l10n.s.username
                        field.inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                        onTextChanged: ctl.studentUsername = text
                        onAccepted: studentPassword.focusField()
                    }
                    LabeledTextField {
                        id: studentPassword
                        Layout.fillWidth: true
                        fieldKey: "register_student_password"
                        label: l10n.s.password
                        field.echoMode: TextInput.Password
                        field.passwordCharacter: "•"
                        onTextChanged: ctl.studentPassword = text
                        onAccepted: studentEmail.focusField()
                    }
                    LabeledTextField {
                        id: studentEmail
                        Layout.fillWidth: true
                        fieldKey: "register_student_recovery_email"
                        label: l10n.s.recoveryEmail
                        field.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoPredictiveText
                        onTextChanged: ctl.studentRecoveryEmail = text
                        onAccepted: ctl.registerStudent()
                    }
                    SubmitButton {
                        objectName: "register_student_button"
                        request: "registerStudent"
                        text: l10n.s.registerStudent
                        onClicked: ctl.registerStudent()
                    }
                }
            }
        }
    }
}
