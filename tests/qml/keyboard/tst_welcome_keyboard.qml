import QtQuick
import QtQuick.Controls
import QtTest
import Brightlore

// The welcome page from the keyboard: where focus starts, what Enter does,
// and that a focused button answers Enter and shows its focus.
Item {
    id: root
    width: 1000
    height: 900

    property var page: null

    FocusRing {
        id: ring
        window: root.Window.window
    }

    SignalSpy {
        id: shown
        target: snackBarHost
        signalName: "shown"
    }

    TestCase {
        name: "WelcomeKeyboard"
        when: windowShown

        function init() {
            testSupport.clearMessages()
            shown.clear()
            const component = Qt.createComponent("qrc:/qt/qml/Brightlore/pages/WelcomePage.qml")
            compare(component.status, Component.Ready, component.errorString())
            root.page = component.createObject(root, { width: root.width, height: root.height })
        }
        function cleanup() {
            if (testAuth.signedIn)
                testSupport.signOut()
            root.page.destroy()
            root.page = null
            wait(0)
        }
        function field(name) {
            const found = findChild(root.page, name)
            verify(found, name)
            return found
        }
        function typeText(text) {
            for (let i = 0; i < text.length; ++i)
                keyClick(text[i])
        }

        function test_focusStartsInTheFirstFieldOfEachForm_data() {
            return [
                { tag: "login", tab: 0, first: "login_username" },
                { tag: "teacher", tab: 1, first: "register_teacher_username" },
                { tag: "student", tab: 2, first: "register_student_username" },
            ]
        }
        function test_focusStartsInTheFirstFieldOfEachForm(data) {
            tryVerify(() => field("login_username").activeFocus, 2000, "focus on open")
            field("welcome_tabs").currentIndex = data.tab
            tryVerify(() => field(data.first).activeFocus, 2000, data.first)
            // Typing goes straight into it.
            typeText("amy")
            compare(field(data.first).text, "amy")
        }

        function test_enterMovesOnThenSignsIn() {
            tryVerify(() => field("login_username").activeFocus)
            keyClick(Qt.Key_Return)
            verify(field("login_password").activeFocus, "Enter in the user name moves on")
            // Enter in the password runs the sign-in and its checks.
            keyClick(Qt.Key_Return)
            compare(shown.count, 1)
            compare(shown.signalArguments[0][0], "Username is required.")
            field("login_username").text = "admin"
            field("login_password").forceActiveFocus()
            typeText("admin-pw")
            keyClick(Qt.Key_Return)
            tryVerify(() => testAuth.signedIn, 20000, "signed in by Enter")
        }

        function test_enterRegistersStudentFromTheLastField() {
            field("welcome_tabs").currentIndex = 2
            tryVerify(() => field("register_student_username").activeFocus)
            typeText("sue")
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Return)
            verify(field("register_student_recovery_email").activeFocus)
            keyClick(Qt.Key_Return)
            compare(shown.signalArguments[shown.count - 1][0], "Password is required.")
        }

        function test_focusedButtonAnswersEnterAndSpaceAndShowsItsFocus() {
            tryVerify(() => field("login_password").activeFocus === false && field("login_username").activeFocus)
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Tab)
            const button = field("login_button")
            verify(button.activeFocus, "Tab reaches the button")
            // The ring is drawn around the focused button.
            tryVerify(() => ring.visible)
            const p = button.mapToItem(null, 0, 0)
            verify(ring.x < p.x && ring.y < p.y, "ring starts outside the button")
            verify(ring.x + ring.width > p.x + button.width && ring.y + ring.height > p.y + button.height,
                   "ring ends outside the button")
            keyClick(Qt.Key_Return)
            compare(shown.signalArguments[shown.count - 1][0], "Username is required.")
            const before = shown.count
            keyClick(Qt.Key_Space)
            compare(shown.count, before + 1)
            // Keys that are not Enter do nothing to it.
            keyClick(Qt.Key_A)
            compare(shown.count, before + 1)
        }

        function test_busyIndicatorOnThePressedButtonOnly() {
            // The student form is built once its tab has been chosen.
            field("welcome_tabs").currentIndex = 2
            field("welcome_tabs").currentIndex = 0
            field("login_username").text = "nobody"
            field("login_password").text = "pw"
            field("login_button").clicked()
            // The stand-in backend answers quickly; the spinner shows meanwhile.
            verify(findChild(root.page, "login_button_busy").running)
            verify(!findChild(root.page, "register_student_button_busy").running)
            tryVerify(() => !findChild(root.page, "login_button_busy").running, 20000)
            verify(!testAuth.signedIn)
        }
    }
}
