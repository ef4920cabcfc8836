import QtQuick
import QtQuick.Controls
import QtTest
import Brightlore

// The settings page from the keyboard: focus on open, Esc to leave, the
// dialogs' focus, Enter and Esc, and number fields that take only numbers.
Item {
    id: root
    width: 1000
    height: 900

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: Item { objectName: "home" }
    }

    SignalSpy {
        id: shown
        target: snackBarHost
        signalName: "shown"
    }

    TestCase {
        name: "SettingsKeyboard"
        when: windowShown

        property var page: null
        property var controller: null

        function init() {
            testSupport.clearMessages()
            shown.clear()
            page = stack.push("qrc:/qt/qml/Brightlore/pages/SettingsPage.qml")
            verify(page)
            controller = findChild(page, "settings_controller")
            verify(controller)
            tryVerify(() => controller.ready, 5000)
            // Focus moves to the first field once the page is in place.
            tryVerify(() => findChild(page, "settings_timeout_field").activeFocus, 5000)
        }
        function cleanup() {
            stack.pop(null, StackView.Immediate)
            page = null
            wait(0)
        }
        function field(name) {
            const found = findChild(page, name)
            verify(found, name)
            return found
        }
        function typeText(text) {
            for (let i = 0; i < text.length; ++i)
                keyClick(text[i])
        }

        function test_opensInTheFirstFieldAndEscLeaves() {
            tryVerify(() => field("settings_timeout_field").activeFocus, 2000)
            compare(stack.depth, 2)
            keyClick(Qt.Key_Escape)
            tryCompare(stack, "depth", 1)
        }

        function test_numberFieldsTakeOnlyTheIntegerForms_data() {
            return [
                { tag: "digits", typed: "120", shown: "120" },
                { tag: "letters dropped", typed: "1a2b", shown: "12" },
                { tag: "only letters", typed: "abc", shown: "" },
                { tag: "sign", typed: "-30", shown: "-30" },
                { tag: "plus sign", typed: "+7", shown: "+7" },
                { tag: "hexadecimal", typed: "0x1F", shown: "0x1F" },
                { tag: "decimal point", typed: "2.5", shown: "25" },
                { tag: "second sign", typed: "5-", shown: "5" },
                { tag: "capital X", typed: "0X1", shown: "01" },
            ]
        }
        function test_numberFieldsTakeOnlyTheIntegerForms(data) {
            for (const name of ["settings_timeout_field", "settings_max_tokens_field",
                                "settings_tts_initial_delay_field", "settings_tts_text_lead_field"]) {
                const f = field(name)
                f.forceActiveFocus()
                f.selectAll()
                keyClick(Qt.Key_Delete)
                typeText(data.typed)
                compare(f.text, data.shown, name)
            }
        }

        function test_fieldsShowWhatASaveStored() {
            const timeout = field("settings_timeout_field")
            timeout.forceActiveFocus()
            timeout.selectAll()
            keyClick(Qt.Key_Delete)
            const delay = field("settings_tts_initial_delay_field")
            delay.forceActiveFocus()
            delay.selectAll()
            keyClick(Qt.Key_Delete)
            typeText("-4")
            field("settings_save_general").clicked()
            // Blank time-out stores 60; a negative delay stores 0.
            compare(timeout.text, "60")
            compare(delay.text, "0")
        }

        function test_teacherPasswordDialogFromTheKeyboard() {
            controller.dialogRequested("teacherPin")
            const dialog = findChild(page, "settings_pin_dialog")
            tryVerify(() => dialog.opened)
            const pin = findChild(page, "settings_pin_field")
            tryVerify(() => pin.activeFocus, 2000, "the password field has focus")
            // Esc closes the dialog (a cancel) and leaves the page where it is.
            keyClick(Qt.Key_Escape)
            tryVerify(() => !dialog.visible)
            compare(stack.depth, 2)

            controller.dialogRequested("teacherPin")
            tryVerify(() => dialog.opened)
            tryVerify(() => pin.activeFocus)
            const answered = signalSpy.createObject(root, { target: controller, signalName: "dialogAnswered" })
            typeText("pw")
            keyClick(Qt.Key_Return)
            tryVerify(() => !dialog.visible)
            compare(answered.count, 1)
        }

        // The backup's file is named in a field: the proposed name is ready
        // to be typed over, Enter saves, and Tab stays in the dialog.
        function test_exportNamesItsFileFromTheKeyboard() {
            controller.exportDb()
            const dialog = findChild(page, "settings_export_path_dialog")
            verify(dialog)
            tryVerify(() => dialog.opened)
            const path = field("settings_export_path")
            tryVerify(() => path.activeFocus, 2000, "the file field has focus")
            compare(path.selectedText.indexOf("brightlore_backup"), 0)
            verify(path.text.endsWith(".db"))
            // Tab walks the dialog's own controls and comes back.
            keyClick(Qt.Key_Tab)
            compare(root.Window.activeFocusItem.objectName, "settings_export_browse")
            let presses = 1
            while (!path.activeFocus && presses < 6) {
                keyClick(Qt.Key_Tab)
                ++presses
            }
            verify(path.activeFocus, "Tab left the dialog")
            compare(presses, 4) // Browse, the two buttons, back to the field
            verify(dialog.visible)
            path.selectAll()
            const target = testSupport.scratchFolder() + "/typed_backup.db"
            typeText(target)
            compare(path.text, target)
            keyClick(Qt.Key_Return)
            tryVerify(() => !dialog.visible)
            tryVerify(() => shown.count > 0, 5000)
            compare(shown.signalArguments[shown.count - 1][0], "Backup exported.")
            verify(testSupport.fileExists(target))
            compare(stack.depth, 2)

            // Esc is a cancel: nothing is written.
            controller.exportDb()
            tryVerify(() => dialog.opened)
            tryVerify(() => path.activeFocus)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !dialog.visible)
            compare(stack.depth, 2)
        }

        function test_passwordDialogEnterWalksAndSubmits() {
            const dialog = findChild(page, "settings_password_dialog")
            dialog.open()
            tryVerify(() => dialog.opened)
            tryVerify(() => findChild(page, "settings_current_password").activeFocus)
            typeText("old")
            keyClick(Qt.Key_Return)
            typeText("new one")
            keyClick(Qt.Key_Return)
            verify(findChild(page, "settings_confirm_password").activeFocus)
            typeText("other")
            keyClick(Qt.Key_Return)
            compare(shown.signalArguments[shown.count - 1][0], "Passwords do not match.")
            verify(dialog.visible)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !dialog.visible)
        }

        function test_readOnlyTextsAreNotTabStops() {
            field("settings_tabs").currentIndex = 1
            // From the API key field Tab goes to the buttons, never to the
            // read-only base URL or model hints.
            const key = field("settings_api_key_field")
            key.forceActiveFocus()
            const seen = []
            for (let i = 0; i < 12; ++i) {
                keyClick(Qt.Key_Tab)
                const item = root.Window.window.activeFocusItem
                seen.push(item ? item.objectName : "")
                verify(!(item && item.readOnly === true), "read-only stop after " + seen.join(","))
            }
        }
    }

    Component {
        id: signalSpy
        SignalSpy { }
    }
}
