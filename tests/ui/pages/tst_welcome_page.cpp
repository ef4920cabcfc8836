/*
 * Drives the welcome page, loaded from its QML file into a window, against a fake backend:
 * sign-in, both registrations, subject labels, language choice and drawing. A Screen holds the
 * application, the backend and the view; a test types into fields and clicks buttons by object
 * name, then waits for the page's controller to stop being busy. Results are read from the
 * server's log and accounts, from the application's sign-in and settings state, and from the texts
 * sent to the shared snack bar host. One test loads the whole application frame instead, to follow
 * a sign-in that replaces the page.
 */
#include "ui/pages/page_fixture.h"

#include "app/app.h"
#include "db/app_database.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/shell/app_services.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "ui/pages/welcome_page.h"

#include <QSignalSpy>
#include <QtQml/QQmlExtensionPlugin>

// Pulls the statically linked QML module into this executable; without the reference the linker
// could leave it out and the page's imports would fail.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

namespace {
const QUrl kPage(QStringLiteral("qrc:/qt/qml/Brightlore/pages/WelcomePage.qml"));

// Counts sign-in and registration requests together, as both live under this path. The label fetch
// that the page makes by itself has another path and does not disturb the count.
int authRequests(const FakeBackendServer &server)
{
    int n = 0;
    for (const auto &r : server.requests())
        n += r.path.rfind("/api/auth/", 0) == 0 ? 1 : 0;
    return n;
}

// Gives a null JSON value when the path was never requested. A body that is not valid JSON makes
// parse throw.
nlohmann::json lastBody(const FakeBackendServer &server, const std::string &path)
{
    const auto request = server.lastRequest(path);
    return request ? nlohmann::json::parse(request->body) : nlohmann::json();
}

// QQuickText is not a public Qt class, so it is recognised by name. The walk up the base classes
// is needed because a Label, for one, is of a class derived from it and would be missed by looking
// at the object's own class alone.
bool isTextItem(const QObject *object)
{
    for (const QMetaObject *m = object->metaObject(); m; m = m->superClass()) {
        if (qstrcmp(m->className(), "QQuickText") == 0)
            return true;
    }
    return false;
}

using LabelList = nlohmann::json;

struct Screen {
    // Declared before the view, so the application and the backend outlive the page that uses
    // them.
    AppFixture fixture;
    std::unique_ptr<PageView> view;
    // Found inside the page and not owned here; valid for as long as the view is.
    WelcomePage *ctl = nullptr;
    // The host is shared by the whole process, but a spy records only from its creation on, so a
    // Screen sees the texts of its own test. It exists before the constructor's body builds the
    // view and so also catches what the page shows while loading.
    QSignalSpy messages{&SnackBarHost::instance(), &SnackBarHost::shown};

    // `labels`: what the backend answers for the subject labels, which the
    // page fetches as soon as it is shown; `labelFailure`: a 503 body instead.
    explicit Screen(const QLocale &system = QLocale(QLocale::English), QSize size = QSize(1280, 800),
                    const LabelList &labels = LabelList::array(),
                    const std::optional<std::string> &labelFailure = std::nullopt)
        : fixture(system)
    {
        // The labels, or the failure, must be in place before the view is built below, since
        // showing the page already sends the request.
        fixture.server.setSubjectLabels(labels);
        if (labelFailure)
            fixture.server.setCannedResponse("GET", "/api/subject-labels", 503, *labelFailure);
        view = std::make_unique<PageView>(fixture.l10n, kPage, QVariantMap{}, size);
        ctl = view->page->findChild<WelcomePage *>();
        if (!ctl)
            qFatal("no controller");
    }

    ~Screen()
    {
        // The label fetch of the page must end before the stand-in stops, or
        // its open connection holds the stop up.
        if (!QTest::qWaitFor([this] { return fixture.server.lastRequest("/api/subject-labels").has_value(); }, 5000))
            qWarning("the page never fetched its subject labels");
        // A logged request does not mean that its answer has been read, so the connection gets a
        // moment to finish.
        QTest::qWait(50);
    }

    // Tab 0 is sign-in, 1 the teacher form and 2 the student form. Call this before filling in a
    // registration form, because its fields do not exist until its tab has been chosen.
    void showTab(int index) { view->find(QStringLiteral("welcome_tabs"))->setProperty("currentIndex", index); }
    // Keys are the object names of the fields. The map is walked in key order and not in the order
    // written, so "login_password" is typed before "login_username".
    void fill(const QVariantMap &fields)
    {
        for (auto it = fields.cbegin(); it != fields.cend(); ++it)
            view->type(it.key(), it.value().toString());
    }
    // Clicks the button and waits until the request it started has ended.
    void press(const QString &button)
    {
        // Counts on the click raising isBusy() before it returns, as busyWhileRequestRuns()
        // checks; otherwise the wait could end before the request had begun. When a field check
        // refuses the form, no request starts and the wait is over at once.
        view->click(button);
        QTRY_VERIFY_WITH_TIMEOUT(!ctl->isBusy(), kHangLimitMs);
        drainEvents();
    }
    // The text is the first argument of the signal; the list keeps the order in which the texts
    // were shown.
    QStringList shown() const
    {
        QStringList texts;
        for (const auto &args : messages)
            texts << args.at(0).toString();
        return texts;
    }
};

// A complete teacher form that passes the field checks; tests copy it and spoil one field. The
// blanks around the display name are there to see them removed from what is sent.
const QVariantMap kTeacherFields{{"register_teacher_username", "tina"},
                                 {"register_teacher_password", "pw"},
                                 {"register_teacher_recovery_email", "tina@example.org"},
                                 {"register_teacher_display_name", "  Ms Tina  "},
                                 {"register_teacher_bio", "Maths"},
                                 {"register_teacher_avatar", "https://example.org/a.png"},
                                 {"register_teacher_contact", "tina@school"}};
} // namespace

class TestWelcomePage : public QObject {
    Q_OBJECT
private slots:
    // The renderer is chosen here because Qt Quick takes the choice only before the first window
    // is set up, and each test makes its own window.
    void initTestCase()
    {
        // Offscreen has no OpenGL; under a real X server (screenshots) the
        // normal renderer draws the shadows and bars the software one leaves out.
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    // The log service is one instance for the whole process, so it is emptied before each test and
    // each data row.
    void init() { LogCryptoService::instance().clear(); }

    void fieldChecksStopBeforeAnythingIsSent_data();
    void fieldChecksStopBeforeAnythingIsSent();
    void signInOutcomes_data();
    void signInOutcomes();
    void signInRoutesAnyRole_data();
    void signInRoutesAnyRole();
    void enterInPasswordSignsIn();
    void keyStepRunsBehindTheNextPage();
    void studentRegistration();
    void teacherRegistrationSendsPickedLabelsInOrder();
    void labelChipKeepsTheKeyboard_data();
    void labelChipKeepsTheKeyboard();
    void subjectLabelPreselection_data();
    void subjectLabelPreselection();
    void failedRegistrationShowsBackendMessage_data();
    void failedRegistrationShowsBackendMessage();
    void busyWhileRequestRuns();
    void languageSelectorStoresChoice();
    void typedTextSurvivesTabChanges();
    void settingsButtonPushesSettingsPage();
    void noTextIsCutOff_data();
    void noTextIsCutOff();
    void buttonsAndFieldsAreDrawn();
};

void TestWelcomePage::fieldChecksStopBeforeAnythingIsSent_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("tab");
    QTest::addColumn<QString>("button");
    // A field left out of the map is never typed into and so stays empty.
    QTest::addColumn<QVariantMap>("fields");
    QTest::addColumn<QString>("message");

    const QString login = QStringLiteral("login_button");
    const QString student = QStringLiteral("register_student_button");
    const QString teacher = QStringLiteral("register_teacher_button");
    QTest::newRow("login: no user name") << "en" << 0 << login << QVariantMap{{"login_password", "pw"}}
                                         << "Username is required.";
    // A user name of three blanks is refused with the same message as one left empty.
    QTest::newRow("login: blank user name")
        << "en" << 0 << login << QVariantMap{{"login_username", "   "}, {"login_password", "pw"}}
        << "Username is required.";
    // A password of blanks alone is refused, although blanks inside or around other characters are
    // kept when it is sent.
    QTest::newRow("login: blank password")
        << "en" << 0 << login << QVariantMap{{"login_username", "bob"}, {"login_password", "  "}}
        << "Password is required.";
    QTest::newRow("login: Chinese") << "zh" << 0 << login << QVariantMap{{"login_password", "pw"}}
                                    << QStringLiteral("需要填写用户名。");
    QTest::newRow("student: no recovery email")
        << "en" << 2 << student
        << QVariantMap{{"register_student_username", "sam"}, {"register_student_password", "pw"}}
        << "Recovery email is required.";
    QTest::newRow("student: blank password")
        << "en" << 2 << student
        << QVariantMap{{"register_student_username", "sam"}, {"register_student_recovery_email", "s@x.org"}}
        << "Password is required.";
    QTest::newRow("student: Chinese e-mail")
        << "zh" << 2 << student
        << QVariantMap{{"register_student_username", "sam"}, {"register_student_password", "pw"}}
        << QStringLiteral("需要填写恢复邮箱。");
    // Starts from the complete form, so the blank display name is the only thing that can be
    // refused.
    QVariantMap noDisplayName = kTeacherFields;
    noDisplayName[QStringLiteral("register_teacher_display_name")] = QStringLiteral("   ");
    QTest::newRow("teacher: blank display name") << "en" << 1 << teacher << noDisplayName
                                                 << "Display name is required.";
    QTest::newRow("teacher: Chinese display name") << "zh" << 1 << teacher << noDisplayName
                                                   << QStringLiteral("需要填写显示名称。");
    QVariantMap noUser = kTeacherFields;
    noUser.remove(QStringLiteral("register_teacher_username"));
    QTest::newRow("teacher: user name first") << "en" << 1 << teacher << noUser << "Username is required.";
}

void TestWelcomePage::fieldChecksStopBeforeAnythingIsSent()
{
    QFETCH(QString, language);
    QFETCH(int, tab);
    QFETCH(QString, button);
    QFETCH(QVariantMap, fields);
    QFETCH(QString, message);

    // The language is given as that of the system, so the page starts in it without any stored
    // choice.
    Screen s{QLocale(language)};
    s.showTab(tab);
    s.fill(fields);
    s.press(button);
    // The whole list is compared, so the refusal must show one message and no more.
    QCOMPARE(s.shown(), QStringList{message});
    QCOMPARE(authRequests(s.fixture.server), 0);
    QVERIFY(!s.fixture.app->auth()->isSignedIn());
}

void TestWelcomePage::signInOutcomes_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QString>("message"); // the first text shown; empty: none

    QTest::newRow("backend account") << "carol" << "right" << true << "";
    QTest::newRow("backend refuses") << "carol" << "wrong" << false << "Invalid username or password.";
    // The local administrator signs in without a backend account: nothing
    // is synchronised, so no key pair is prepared and no failure shown.
    QTest::newRow("offline admin") << "admin" << "admin-pw" << true << "";
}

void TestWelcomePage::signInOutcomes()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(bool, signedIn);
    QFETCH(QString, message);

    Screen s;
    // Added in each row, the administrator's too. The id it returns is what her keys are stored
    // under.
    const qint64 carol = s.fixture.server.addAccount("carol", "right", "student");
    s.fill({{"login_username", username}, {"login_password", password}});
    s.press(QStringLiteral("login_button"));
    // Has to be asked first: the administrator's row expects no message either, and would
    // otherwise fall into the next branch and wait for a key pair that is never made.
    if (username == QLatin1String("admin")) {
        // Nothing follows the offline sign-in: no key request, no message
        // (a failure would have shown before the page stopped being busy).
        QVERIFY(!s.fixture.server.lastRequest("/api/keys/self"));
        QCOMPARE(s.shown(), QStringList());
    } else if (message.isEmpty()) {
        // The key pair is made, published and stored after the sign-in.
        SecureStorageService &store = s.fixture.app->services().secureStorage();
        // Only the public key is polled for; once it is there, the private key must be readable
        // too.
        QTRY_VERIFY(runTask(store.readUserPublicKey(carol)).has_value());
        QVERIFY(runTask(store.readUserPrivateKey(carol)).has_value());
        // The published key and the stored one must be the same.
        QCOMPARE(QString::fromStdString((*s.fixture.server.keyRecord(carol))["public_key"]),
                 *runTask(store.readUserPublicKey(carol)));
        QCOMPARE(s.shown(), QStringList());
    } else {
        QTRY_VERIFY(!s.messages.isEmpty());
        QCOMPARE(s.shown().first(), message);
    }
    QCOMPARE(s.fixture.app->auth()->isSignedIn(), signedIn);
}

void TestWelcomePage::signInRoutesAnyRole_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("role"); // the answer's
    QTest::addColumn<bool>("sendsRole"); // false: the answer leaves "role" out
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("storedRole"); // the local account's

    // Pages are passed as int to match the column type, which QFETCH checks exactly.
    const auto student = int(AuthGate::Page::StudentHome);
    QTest::newRow("student") << "dora" << "pw" << "student" << true << student << "student";
    QTest::newRow("teacher") << "dora" << "pw" << "teacher" << true
                             << int(AuthGate::Page::TeacherHome) << "teacher";
    QTest::newRow("admin") << "dora" << "pw" << "admin" << true << int(AuthGate::Page::AdminHome)
                           << "admin";
    // A role the application has no page for opens the student home.
    QTest::newRow("parent") << "dora" << "pw" << "parent" << true << student << "parent";
    // A blank role names none: a student's, as without one.
    QTest::newRow("empty") << "dora" << "pw" << "" << true << student << "student";
    // Differs from the row above in what is sent: there the answer has a "role" that is empty,
    // here it has no "role" at all. Both end as a student.
    QTest::newRow("none") << "dora" << "pw" << "" << false << student << "student";
    // The backend names the local administrator's user name a student: the
    // row stays the administrator's, who signs in with the local password.
    QTest::newRow("local admin named a student")
        << "admin" << "admin-pw" << "student" << true << int(AuthGate::Page::AdminHome) << "admin";
    QTest::newRow("local admin named a parent")
        << "admin" << "admin-pw" << "parent" << true << int(AuthGate::Page::AdminHome) << "admin";
}

void TestWelcomePage::signInRoutesAnyRole()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(QString, role);
    QFETCH(bool, sendsRole);
    QFETCH(int, page);
    QFETCH(QString, storedRole);

    Screen s;
    AppDatabase &db = s.fixture.app->services().database();
    // Reads the administrator's row afresh on each call and flattens what must not change: id,
    // role, PIN hash and remote id, with -1 when there is none. The list is empty if the row does
    // not exist.
    const auto adminRow = [&] {
        const std::optional<User> admin = db.findUserByUsername(QStringLiteral("admin"));
        return admin ? QStringList{QString::number(admin->id), admin->role, admin->pinHash,
                                   QString::number(admin->remoteUserId.value_or(-1))}
                     : QStringList();
    };
    const QStringList adminBefore = adminRow();
    // Without this, a missing administrator would give two empty lists and the comparison at the
    // end would pass for nothing.
    QVERIFY(!adminBefore.isEmpty());
    s.fixture.server.addAccount(username.toStdString(), password.toStdString(), role.toStdString());
    s.fixture.server.setAnswersOmitRole(!sendsRole);
    // Made while nobody is signed in, so it has to follow the sign-in to reach the expected page.
    AuthGate gate(s.fixture.app->auth());

    s.fill({{"login_username", username}, {"login_password", password}});
    s.press(QStringLiteral("login_button"));
    // On failure the texts the page has shown are printed, joined by bars, since they give the
    // reason for the refusal.
    QVERIFY2(s.fixture.app->auth()->isSignedIn(), qPrintable(s.shown().join(u'|')));
    QCOMPARE(int(gate.page()), page);
    // For "dora" this is the role that was just received, or "student" when none was named; for
    // "admin" it stays "admin" whatever the backend says.
    QCOMPARE(s.fixture.app->auth()->currentUser()->role, storedRole);
    // No remote answer demotes, replaces or re-keys the local administrator.
    QCOMPARE(adminRow(), adminBefore);
}

void TestWelcomePage::enterInPasswordSignsIn()
{
    Screen s;
    // Signing in to "dana" by typing " Dana " shows that blanks around the user name and its case
    // do not matter. The password has blanks at both ends and in the middle, so any trimming would
    // be refused.
    s.fixture.server.addAccount("dana", " pass word ", "student");
    s.fill({{"login_username", " Dana "}, {"login_password", " pass word "}});
    auto *password = s.view->find<QQuickItem>(QStringLiteral("login_password"));
    // The key press goes to whatever item has the window's focus, so the password field must have
    // it first.
    password->forceActiveFocus();
    QTest::keyClick(s.view->window.get(), Qt::Key_Return);
    // Polled, because the key press returns before the backend has answered.
    QTRY_VERIFY(s.fixture.app->auth()->isSignedIn());
    QCOMPARE(s.fixture.app->auth()->role(), QStringLiteral("student"));
    // The password goes out exactly as typed.
    QCOMPARE(lastBody(s.fixture.server, "/api/auth/login")["password"].get<std::string>(), " pass word ");
}

void TestWelcomePage::keyStepRunsBehindTheNextPage()
{
    // Behind the role gate the page is replaced as soon as the sign-in
    // succeeds; the key-pair step of a backend account still runs.
    AppFixture f;
    const qint64 boss = f.server.addAccount("boss", "pw", "admin");
    // Attached before the sign-in, so a failure of the key step would be caught even after the
    // page that started it is gone.
    QSignalSpy shown(&SnackBarHost::instance(), &SnackBarHost::shown);
    // Loads the application's frame and not the single page, because it is the frame's gate that
    // replaces the page once the role is known.
    PageView frame(f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/AppFrame.qml")),
                   {{QStringLiteral("app"), QVariant::fromValue<QObject *>(f.app.get())}});
    frame.type(QStringLiteral("login_username"), QStringLiteral("boss"));
    frame.type(QStringLiteral("login_password"), QStringLiteral("pw"));
    frame.click(QStringLiteral("login_button"));
    QTRY_VERIFY(f.app->auth()->isSignedIn());
    auto *gate = frame.find(QStringLiteral("gate_page"));
    // The admin home in the gate means the welcome page has already been replaced when the keys
    // are looked for below.
    QTRY_COMPARE(gate->property("item").value<QObject *>()->objectName(), QStringLiteral("admin_home_page"));
    SecureStorageService &store = f.app->services().secureStorage();
    // The user is signed in before the key pair is finished, so this waits for it with the long
    // limit.
    QTRY_VERIFY_WITH_TIMEOUT(runTask(store.readUserPublicKey(boss)).has_value(), kHangLimitMs);
    QCOMPARE(QString::fromStdString((*f.server.keyRecord(boss))["public_key"]), *runTask(store.readUserPublicKey(boss)));
    QCOMPARE(shown.count(), 0);
}

void TestWelcomePage::studentRegistration()
{
    Screen s;
    s.showTab(2);
    // "Sam" is typed here and looked up as "sam" below, while the blanks around the password must
    // reach the account unchanged.
    s.fill({{"register_student_username", "Sam"},
            {"register_student_password", " pw "},
            {"register_student_recovery_email", "sam@example.org"}});
    s.press(QStringLiteral("register_student_button"));
    // Registering also signs the new user in; no separate sign-in is made.
    QTRY_VERIFY(s.fixture.app->auth()->isSignedIn());
    const auto account = s.fixture.server.account("sam");
    QVERIFY(account);
    QCOMPARE(account->password, std::string(" pw "));
    QCOMPARE(account->registration["email"].get<std::string>(), "sam@example.org");
    QCOMPARE(s.fixture.app->auth()->role(), QStringLiteral("student"));
}

void TestWelcomePage::teacherRegistrationSendsPickedLabelsInOrder()
{
    // The labels come as 4, 9, 2, which is neither the order of their ids nor the order they are
    // picked in. The expected 9, 2, 4 can therefore only come from the picking.
    Screen s{QLocale(QLocale::English), QSize(1280, 800),
             nlohmann::json::array({
                 {{"subject_label_id", 4}, {"slug", "math"}, {"name", "Math"}},
                 {{"subject_label_id", 9}, {"slug", "others"}, {"name", "Others"}},
                 {{"subject_label_id", 2}, {"slug", "art"}, {"name", "Art"}},
             })};
    // "Others" is preselected when the labels arrive, so nothing may be picked before that or it
    // would not be first.
    QTRY_COMPARE(s.ctl->subjectLabels().size(), 3);
    s.showTab(1);
    drainEvents();
    // Picked after the preselected "others": art, then math.
    s.view->click(QStringLiteral("subject_label_2"));
    s.view->click(QStringLiteral("subject_label_4"));
    // One click has to end in a published contact, so the box starts out unchecked.
    s.view->click(QStringLiteral("register_teacher_contact_public"));
    s.fill(kTeacherFields);
    s.press(QStringLiteral("register_teacher_button"));
    QTRY_VERIFY(s.fixture.server.account("tina"));
    const auto body = s.fixture.server.account("tina")->registration;
    // 9 was preselected, then 2 and 4 were clicked: the ids go out in that order, unsorted.
    QCOMPARE(body["subject_label_ids"], nlohmann::json::array({9, 2, 4}));
    // Typed with two blanks on either side; they are gone from the request.
    QCOMPARE(body["display_name"].get<std::string>(), "Ms Tina");
    QCOMPARE(body["contact_published"].get<bool>(), true);
    QCOMPARE(body["avatar_url"].get<std::string>(), "https://example.org/a.png");
}

void TestWelcomePage::labelChipKeepsTheKeyboard_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("en") << "en";
    QTest::newRow("zh") << "zh";
}

void TestWelcomePage::labelChipKeepsTheKeyboard()
{
    // Space on a subject label picks it and leaves the keyboard on it, shown;
    // the next Tab goes on to the next control of the form, not back to the
    // top of the window.
    QFETCH(QString, language);
    Screen s{QLocale(language), QSize(1280, 800),
             nlohmann::json::array({
                 {{"subject_label_id", 4}, {"slug", "math"}, {"name", "Math"}},
                 {{"subject_label_id", 2}, {"slug", "art"}, {"name", "Art"}},
             })};
    QTRY_COMPARE(s.ctl->subjectLabels().size(), 2);
    s.showTab(1);
    QQuickWindow *window = s.view->window.get();
    QQuickItem *chip = nullptr;
    // The assignment sits inside the condition so that each poll looks the chip up again until it
    // has been built and is visible.
    QTRY_VERIFY((chip = s.view->find<QQuickItem>(QStringLiteral("subject_label_4"))) && chip->isVisible());
    // Asks for the focus item on each call and gives an empty string when there is none, so a lost
    // focus fails a comparison instead of reading through a null pointer.
    const auto focusName = [window] {
        return window->activeFocusItem() ? window->activeFocusItem()->objectName() : QString();
    };
    // Measured before the pick. From then on the checks use names and the window's focus item and
    // not `chip`, so they hold even if picking rebuilds the labels.
    const qreal chipY = chip->mapToScene(QPointF(0, 0)).y();
    drainEvents();
    // The Tab reason matters: Qt Quick Controls set visualFocus only for focus that came from the
    // keyboard, and it is checked below.
    chip->forceActiveFocus(Qt::TabFocusReason);
    QTRY_COMPARE(focusName(), QStringLiteral("subject_label_4"));
    QTest::keyClick(window, Qt::Key_Space);
    // Looks label 4 up by its id in the model, so its position does not matter; a model without it
    // counts as not picked.
    const auto picked = [&] {
        for (const QVariant &label : s.ctl->subjectLabelsModel())
            if (label.toMap().value(QStringLiteral("id")).toLongLong() == 4)
                return label.toMap().value(QStringLiteral("selected")).toBool();
        return false;
    };
    QTRY_VERIFY(picked());
    QTRY_COMPARE(focusName(), QStringLiteral("subject_label_4"));
    // Focus alone is not enough: it must still be drawn, so that a keyboard user can see where it
    // is.
    QVERIFY(window->activeFocusItem()->property("visualFocus").toBool());
    QVERIFY(window->activeFocusItem()->property("checked").toBool());
    // On to the next label or a control below, not the top of the page.
    QTest::keyClick(window, Qt::Key_Tab);
    QVERIFY(window->activeFocusItem());
    // Label 2 may follow, or a control further down. A focus that had jumped back to the top of
    // the window would have neither such a name nor a greater y than the chip.
    QVERIFY2(focusName().startsWith(QLatin1String("subject_label_"))
                 || window->activeFocusItem()->mapToScene(QPointF(0, 0)).y() > chipY,
             qPrintable(focusName()));
}

void TestWelcomePage::subjectLabelPreselection_data()
{
    QTest::addColumn<QByteArray>("labels");
    QTest::addColumn<QList<qint64>>("selected");
    QTest::addColumn<bool>("loadingShown");

    // Two labels have the slug "others"; only the first of them, 5, is selected.
    QTest::newRow("others preselected")
        << QByteArray(R"([{"subject_label_id":1,"slug":"math","name":"Math"},
                          {"subject_label_id":5,"slug":"others","name":"Others"},
                          {"subject_label_id":6,"slug":"others","name":"Others 2"}])")
        << QList<qint64>{5} << false;
    // The match is on the slug and minds its case: "Others" is not "others", so nothing is
    // selected.
    QTest::newRow("no others label") << QByteArray(R"([{"subject_label_id":1,"slug":"Others","name":"Misc"}])")
                                     << QList<qint64>{} << false;
    // With no labels to show, the loading line stays visible, just as after a failed fetch.
    QTest::newRow("empty list") << QByteArray("[]") << QList<qint64>{} << true;
    QTest::newRow("failed fetch") << QByteArray("{\"message\":\"down\"}") << QList<qint64>{} << true;
}

void TestWelcomePage::subjectLabelPreselection()
{
    QFETCH(QByteArray, labels);
    QFETCH(QList<qint64>, selected);
    QFETCH(bool, loadingShown);

    const auto parsed = nlohmann::json::parse(labels.toStdString());
    // A row that holds an object and not an array stands for a failure, and its text becomes the
    // body of the 503 answer.
    const bool fails = !parsed.is_array();
    Screen s{QLocale(QLocale::English), QSize(1280, 800), fails ? LabelList::array() : parsed,
             fails ? std::optional<std::string>(labels.toStdString()) : std::nullopt};
    QTRY_VERIFY_WITH_TIMEOUT(s.fixture.server.lastRequest("/api/subject-labels"), kHangLimitMs);
    // A list with labels arrives when the page holds them; an empty or failed
    // one leaves nothing to wait for.
    if (!fails && !parsed.empty())
        QTRY_VERIFY_WITH_TIMEOUT(!s.ctl->subjectLabels().isEmpty(), kHangLimitMs);
    drainEvents();
    QCOMPARE(s.ctl->selectedLabelIds(), selected);
    s.showTab(1);
    QCOMPARE(s.view->find(QStringLiteral("subject_labels_loading"))->property("visible").toBool(), loadingShown);
    // A failed fetch shows nothing and is not tried again.
    QVERIFY(s.messages.isEmpty());
    // Asks again by hand; the count below must stay at one, whether the first fetch brought
    // labels, an empty list or an error.
    s.ctl->loadSubjectLabels();
    // A request that must not happen cannot be waited for, so it gets a short time in which to
    // show up.
    QTest::qWait(100);
    int fetches = 0;
    for (const auto &r : s.fixture.server.requests())
        fetches += r.path == "/api/subject-labels" ? 1 : 0;
    QCOMPARE(fetches, 1);
}

void TestWelcomePage::failedRegistrationShowsBackendMessage_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::newRow("backend message") << 409 << QByteArray(R"({"message":"Username already taken."})")
                                     << "Username already taken.";
}

void TestWelcomePage::failedRegistrationShowsBackendMessage()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);

    Screen s;
    s.fixture.server.setCannedResponse("POST", "/api/auth/register-student", status, body.toStdString());
    s.showTab(2);
    s.fill({{"register_student_username", "sam"},
            {"register_student_password", "pw"},
            {"register_student_recovery_email", "sam@example.org"}});
    s.press(QStringLiteral("register_student_button"));
    // The backend's sentence is shown as it came, with nothing added, and it is the only text.
    QTRY_COMPARE(s.shown(), QStringList{message});
    QVERIFY(!s.fixture.app->auth()->isSignedIn());
}

void TestWelcomePage::busyWhileRequestRuns()
{
    Screen s;
    s.fixture.server.addAccount("erin", "pw", "student");
    // Answers are held until the checks below are done: a loaded machine
    // can take longer than any fixed delay between two clicks.
    s.fixture.server.setResponseDelay(std::chrono::milliseconds(kHangLimitMs));
    // The student form is built once its tab has been chosen.
    s.showTab(2);
    // Back to sign-in. The student form stays built, so its button can be looked at while the
    // request runs.
    s.showTab(0);
    // A wrong password, so the request ends on this page with a message and is followed by no key
    // step.
    s.fill({{"login_username", "erin"}, {"login_password", "bad"}});
    s.view->click(QStringLiteral("login_button"));
    // Checked with no wait, since press() depends on the flag being up as soon as the click
    // returns.
    QVERIFY(s.ctl->isBusy());
    // The pressed button shows a spinner in place of its text; the others
    // are disabled.
    QVERIFY(s.view->find(QStringLiteral("login_button_busy"))->property("running").toBool());
    QVERIFY(!s.view->find(QStringLiteral("register_student_button_busy"))->property("running").toBool());
    QVERIFY(!s.view->find(QStringLiteral("register_student_button"))->property("enabled").toBool());
    // A second press and an Enter in the password field start nothing.
    s.view->click(QStringLiteral("login_button"));
    // Calls the controller directly, as a disabled button alone would not stop this way in.
    s.ctl->login();
    QVERIFY(s.ctl->isBusy());
    // The wait below has the same limit as the delay, so it counts on the held answer being let go
    // now and not after its full delay.
    s.fixture.server.setResponseDelay(std::chrono::milliseconds(0));
    QTRY_VERIFY_WITH_TIMEOUT(!s.ctl->isBusy(), kHangLimitMs);
    QVERIFY(!s.view->find(QStringLiteral("login_button_busy"))->property("running").toBool());
    QVERIFY(s.view->find(QStringLiteral("register_student_button"))->property("enabled").toBool());
    // One request in all: neither the second click nor the direct call has sent another.
    QCOMPARE(authRequests(s.fixture.server), 1);
    QCOMPARE(s.shown(), QStringList{"Invalid username or password."});
}

void TestWelcomePage::languageSelectorStoresChoice()
{
    Screen s;
    QObject *selector = s.view->find(QStringLiteral("language_selector"));
    QCOMPARE(selector->property("currentIndex").toInt(), 0);
    // Emits the signal of a user's choice. Index 0 is the system's language and 2 is Chinese.
    QVERIFY(QMetaObject::invokeMethod(selector, "activated", Q_ARG(int, 2)));
    QCOMPARE(s.fixture.app->settings()->settings()->locale, std::optional<QString>(QStringLiteral("zh")));
    QCOMPARE(s.fixture.l10n.languageCode(), QStringLiteral("zh"));
    // The page is already open, so its texts must change in place without being loaded again.
    QCOMPARE(s.view->find(QStringLiteral("login_button"))->property("text").toString(), QStringLiteral("登录"));
    // Emitting the signal does not move the selector by itself; it has to follow the stored
    // setting.
    QCOMPARE(selector->property("currentIndex").toInt(), 2);

    // "System default" stores no language; the system's (English here) applies.
    QVERIFY(QMetaObject::invokeMethod(selector, "activated", Q_ARG(int, 0)));
    // The setting must be absent, not an empty string or "en", for the system's language to apply.
    QCOMPARE(s.fixture.app->settings()->settings()->locale, std::optional<QString>());
    QCOMPARE(s.fixture.l10n.languageCode(), QStringLiteral("en"));
    QCOMPARE(s.view->find(QStringLiteral("login_button"))->property("text").toString(), QStringLiteral("Login"));
}

void TestWelcomePage::typedTextSurvivesTabChanges()
{
    Screen s;
    // The registration forms are only built once their tab is chosen, to keep
    // them out of the first frame.
    QVERIFY(!PageView::findItem(s.view->page, QStringLiteral("register_student_username")));
    QVERIFY(!PageView::findItem(s.view->page, QStringLiteral("register_teacher_username")));
    s.view->type(QStringLiteral("login_username"), QStringLiteral("bob"));
    s.showTab(2);
    s.view->type(QStringLiteral("register_student_username"), QStringLiteral("sam"));
    s.showTab(1);
    s.view->type(QStringLiteral("register_teacher_bio"), QStringLiteral("Maths"));
    // Visits all three tabs once more after the typing, so a form that was built anew whenever its
    // tab is shown would have lost its text.
    s.showTab(0);
    s.showTab(2);
    s.showTab(1);
    QCOMPARE(s.view->find(QStringLiteral("login_username"))->property("text").toString(), QStringLiteral("bob"));
    QCOMPARE(s.view->find(QStringLiteral("register_student_username"))->property("text").toString(),
             QStringLiteral("sam"));
    QCOMPARE(s.view->find(QStringLiteral("register_teacher_bio"))->property("text").toString(), QStringLiteral("Maths"));
    // And the form's request uses it.
    s.showTab(2);
    // Only the password is added; the user name is the one typed before the tabs were changed. The
    // recovery email is left out, so the form stops at its check and sends nothing.
    s.fill({{"register_student_password", "pw"}});
    s.press(QStringLiteral("register_student_button"));
    QCOMPARE(s.shown(), QStringList{"Recovery email is required."});
}

void TestWelcomePage::settingsButtonPushesSettingsPage()
{
    Screen s;
    // The page only asks the shared navigator to open another page. The test checks that request
    // and its address, not a change on the screen.
    QSignalSpy pushed(&PageNavigator::instance(), &PageNavigator::pushRequested);
    s.view->click(QStringLiteral("open_settings"));
    QCOMPARE(pushed.count(), 1);
    QCOMPARE(pushed.at(0).at(0).toUrl(), QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/SettingsPage.qml")));
}

void TestWelcomePage::noTextIsCutOff_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QSize>("size");
    QTest::newRow("English") << "en" << QSize(1280, 800);
    QTest::newRow("Chinese") << "zh" << QSize(1280, 800);
    QTest::newRow("English, small window") << "en" << QSize(800, 600);
    QTest::newRow("Chinese, small window") << "zh" << QSize(800, 600);
}

void TestWelcomePage::noTextIsCutOff()
{
    QFETCH(QString, language);
    QFETCH(QSize, size);

    Screen s{QLocale(language), size,
             nlohmann::json::array({
                 {{"subject_label_id", 1}, {"slug", "math"}, {"name", "Mathematics"}},
                 {{"subject_label_id", 2}, {"slug", "others"}, {"name", "Others"}},
             })};
    QTRY_COMPARE(s.ctl->subjectLabels().size(), 2);
    // Pictures are written only when this variable names a folder; otherwise the test just checks
    // the texts.
    const QString shots = qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR");
    for (int tab = 0; tab < 3; ++tab) {
        s.showTab(tab);
        // Sizes are settled when a frame is prepared, so `truncated` is read only after one has
        // followed the tab change.
        QVERIFY(waitForNextFrame(s.view->window.get()));
        // Collected anew for each tab, because the registration forms are added to the page when
        // first shown.
        const auto items = s.view->page->findChildren<QQuickItem *>();
        for (QQuickItem *item : items) {
            // Text on the tabs not shown is skipped here and checked when its own tab has its
            // turn.
            if (!isTextItem(item) || !item->isVisible())
                continue;
            const QString text = item->property("text").toString();
            QVERIFY2(!item->property("truncated").toBool(), qPrintable(QStringLiteral("cut off: ") + text));
        }
        if (!shots.isEmpty()) {
            const QImage image = s.view->window->grabWindow();
            // The name tells the cases apart, for example welcome-en-1280x800-tab0.png.
            image.save(QStringLiteral("%1/welcome-%2-%3x%4-tab%5.png")
                           .arg(shots, language)
                           .arg(size.width())
                           .arg(size.height())
                           .arg(tab));
            // The teacher form gets a second picture, scrolled down to its submit button.
            if (tab == 1) {
                PageView::scrollIntoView(s.view->find<QQuickItem>(QStringLiteral("register_teacher_button")));
                QTest::qWait(50);
                s.view->window->grabWindow().save(QStringLiteral("%1/welcome-%2-%3x%4-tab1-bottom.png")
                                                      .arg(shots, language)
                                                      .arg(size.width())
                                                      .arg(size.height()));
            }
        }
    }
}

// With software rendering too (this test's renderer offscreen), the submit
// buttons show their fill and the language field its outline.
void TestWelcomePage::buttonsAndFieldsAreDrawn()
{
    Screen s{QLocale(QLocale::English), QSize(1280, 800)};
    QTRY_VERIFY(s.fixture.server.lastRequest("/api/subject-labels").has_value());
    for (const auto &[tab, button] : {std::pair{0, "login_button"}, std::pair{1, "register_teacher_button"},
                                      std::pair{2, "register_student_button"}}) {
        s.showTab(tab);
        auto *submit = s.view->find<QQuickItem>(QString::fromLatin1(button));
        // The colours are read from a picture of the window, so the button has to lie within the
        // visible part first.
        PageView::scrollIntoView(submit);
        QVERIFY(waitForNextFrame(s.view->window.get()));
        const DrawnBackground drawn = drawnBackground(s.view->window->grabWindow(), submit);
        // A button whose fill equals what lies behind it would look like bare text. The message
        // names both colours.
        QVERIFY2(drawn.fill != drawn.behind, qPrintable(QStringLiteral("%1: %2 on %3").arg(
                                                 QString::fromLatin1(button), drawn.fill.name(), drawn.behind.name())));
        // The accent colour the page's window sets.
        QCOMPARE(drawn.fill, QColor(QStringLiteral("#009688")));
    }
    s.showTab(0);
    QVERIFY(waitForNextFrame(s.view->window.get()));
    // This field is judged by its edge and not by its fill, since its outline is what has to be
    // visible.
    auto *field = s.view->find<QQuickItem>(QStringLiteral("language_selector"));
    QCOMPARE(drawnBackground(s.view->window->grabWindow(), field).edge, QColor(QStringLiteral("#79747e")));
}

// Generates a main() that creates the application and runs the slots above. The .moc include below
// is needed because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestWelcomePage)
#include "tst_welcome_page.moc"
