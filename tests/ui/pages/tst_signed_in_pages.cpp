#include "ui/pages/page_fixture.h"

#include "services/shell/log_crypto_service.h"
#include "state/auth_controller.h"
#include "ui/pages/teacher_pending_page.h"
#include "support/manual_timer_source.h"

#include "db/app_database.h"
#include "services/shell/app_services.h"
#include "services/sync/enrollment_sync_service.h"

#include <httplib.h>

#include <atomic>
#include <thread>

#include <QQmlExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

namespace {
QString textOf(const PageView &view, const char *name)
{
    return view.find(QString::fromLatin1(name))->property("text").toString();
}

// Saves what the window shows when screenshots are asked for.
void saveShot(const PageView &view, const QString &name)
{
    const QString folder = qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QTest::qWait(400);
    view.window->grabWindow().save(QStringLiteral("%1/%2.png").arg(folder, name));
}

// A piece of QML written in the test, shown alone in an 800 x 600 window.
struct InlineScene {
    AppLocalizations l10n;
    QQmlEngine engine;
    std::unique_ptr<QObject> root;
    QQuickItem *item = nullptr;
    QQuickWindow window;

    explicit InlineScene(const QByteArray &qml)
    {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.rootContext()->setContextProperty(QStringLiteral("l10n"), &l10n);
        QQmlComponent component(&engine);
        component.setData(qml, QUrl());
        root.reset(component.create());
        item = qobject_cast<QQuickItem *>(root.get());
        if (!item)
            qFatal("%s", qPrintable(component.errorString()));
        window.resize(800, 600);
        item->setParentItem(window.contentItem());
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            qFatal("window not exposed");
    }
    ~InlineScene() { root.reset(); }
};

int requestsTo(const FakeBackendServer &server, const std::string &path)
{
    int n = 0;
    for (const auto &request : server.requests())
        n += request.path == path ? 1 : 0;
    return n;
}

QObject *gateItem(const PageView &frame)
{
    return frame.find(QStringLiteral("gate_page"))->property("item").value<QObject *>();
}

// The administrator decides the teacher's registration request on the
// stand-in, through its own HTTP route with an administrator's token.
void decideRegistration(FakeBackendServer &server, const std::string &username, bool approve)
{
    const qint64 adminId = server.addAccount("boss-" + username + (approve ? "-yes" : "-no"), "pw", "admin");
    const auto account = server.account(username);
    QVERIFY(account);
    qint64 requestId = 0;
    for (const auto &request : server.adminRegistrationRequests())
        if (request.value("user_id", qint64(0)) == account->userId)
            requestId = request.value("request_id", qint64(0));
    QVERIFY(requestId > 0);
    httplib::Client client("127.0.0.1", server.port());
    const auto result = client.Post(("/api/admin/teacher-registration-requests/" + std::to_string(requestId)
                                     + (approve ? "/approve" : "/reject"))
                                        .c_str(),
                                    {{"Authorization", "Bearer " + server.issueTokens(adminId).first}}, "{}",
                                    "application/json");
    QVERIFY(result);
    QCOMPARE(result->status, 200);
}
} // namespace

class TestSignedInPages : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    void init() { LogCryptoService::instance().clear(); }

    void pendingPageTexts_data();
    void pendingPageTexts();
    void pendingPageWithoutUserRepeatsTitle();
    void pendingPageLearnsOfTheApproval_data();
    void pendingPageLearnsOfTheApproval();
    void signOutReturnsToWelcome_data();
    void signOutReturnsToWelcome();
    void signOutEndsAStalledSync();
    void overlayMessage_data();
    void overlayMessage();
    void overlayBlocksThePageBelow();
    void homeOverlayCoversTheTitleBar();
};

void TestSignedInPages::pendingPageTexts_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("explanation");

    const QString pending = QStringLiteral(
        "Your teacher account is waiting for approval. Admin or a matching subject admin can approve it.");
    QTest::newRow("pending") << "teacher_pending" << "Teacher Registration Pending" << pending;
    QTest::newRow("rejected") << "teacher_rejected" << "Teacher Registration Rejected"
                              << "Your teacher account is currently rejected. Ask the admin or a matching subject "
                                 "admin to review it again after updating the subject labels.";
}

void TestSignedInPages::pendingPageTexts()
{
    QFETCH(QString, role);
    QFETCH(QString, title);
    QFETCH(QString, explanation);

    // Shown through the role gate, as a user meets it, in Chinese: the page
    // stays English.
    AppFixture f{QLocale(QLocale::Chinese)};
    f.server.addAccount("Penny", "pw", role.toStdString());
    PageView frame(f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/AppFrame.qml")),
                   {{QStringLiteral("app"), QVariant::fromValue<QObject *>(f.app.get())}});
    QVERIFY(runTask(f.app->auth()->login(QStringLiteral("penny"), QStringLiteral("pw"))));
    QTRY_COMPARE(gateItem(frame)->objectName(), QStringLiteral("teacher_pending_page"));
    QCOMPARE(textOf(frame, "pending_title"), title);
    QCOMPARE(textOf(frame, "pending_greeting"), QStringLiteral("Hello, penny"));
    QCOMPARE(textOf(frame, "pending_explanation"), explanation);
    saveShot(frame, role);
}

void TestSignedInPages::pendingPageWithoutUserRepeatsTitle()
{
    AppFixture f;
    TeacherPendingPage page;
    page.setRole(QStringLiteral("teacher_rejected"));
    QCOMPARE(page.greeting(), QStringLiteral("Teacher Registration Rejected"));
    page.setRole(QStringLiteral("anything else"));
    QCOMPARE(page.title(), QStringLiteral("Teacher Registration Pending"));
}

void TestSignedInPages::pendingPageLearnsOfTheApproval_data()
{
    QTest::addColumn<bool>("byWindow");
    QTest::addColumn<bool>("rejectedFirst");
    QTest::newRow("back to the window") << true << false;
    QTest::newRow("next minute") << false << false;
    QTest::newRow("rejected, then approved") << false << true;
}

// A teacher who registered waits on the pending page; the administrator's
// approval on the backend moves the page on to the teacher's home without a
// new sign-in, while a check before the decision changes nothing.
void TestSignedInPages::pendingPageLearnsOfTheApproval()
{
    QFETCH(bool, byWindow);
    QFETCH(bool, rejectedFirst);

    AppFixture f;
    PageView frame(f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/AppFrame.qml")),
                   {{QStringLiteral("app"), QVariant::fromValue<QObject *>(f.app.get())}});
    TeacherRegistration registration;
    registration.username = QStringLiteral("Tess");
    registration.email = QStringLiteral("tess@example.org");
    registration.password = QStringLiteral("pw");
    registration.displayName = QStringLiteral("Tess T");
    QVERIFY(runTask(f.app->auth()->registerTeacher(registration)));
    QTRY_COMPARE(gateItem(frame)->objectName(), QStringLiteral("teacher_pending_page"));
    if (rejectedFirst) {
        decideRegistration(f.server, "tess", false);
        QVERIFY(runTask(f.app->auth()->login(QStringLiteral("tess"), QStringLiteral("pw"))));
        QTRY_COMPARE(frame.find(QStringLiteral("pending_title"))->property("text").toString(),
                     QStringLiteral("Teacher Registration Rejected"));
    }
    QWindow other;
    other.resize(100, 100);
    ManualTimerSource timers;
    TeacherPendingPage ticking(timers); // the page's minute, driven by hand
    ticking.start();
    // The page that checks: the shown one when its window becomes active,
    // the one driven by hand at its minute.
    QObject *checking = byWindow ? gateItem(frame)->findChild<TeacherPendingPage *>() : &ticking;
    QVERIFY(checking);
    bool approvedAnswer = false; // what the last check's answer was
    const auto check = [&] {
        const int before = requestsTo(f.server, "/api/teacher/courses");
        QSignalSpy answered(checking, SIGNAL(approvalChecked(bool)));
        if (byWindow) {
            other.show();
            other.requestActivate();
            QTRY_VERIFY(!frame.window->isActive());
            frame.window->requestActivate();
            QTRY_VERIFY(frame.window->isActive());
        } else {
            timers.advance(TeacherPendingPage::kCheckInterval);
        }
        QTRY_VERIFY(requestsTo(f.server, "/api/teacher/courses") > before);
        // The page took the answer in.
        QTRY_VERIFY(!answered.isEmpty());
        approvedAnswer = answered.last().at(0).toBool();
    };

    // Still waiting: the server refuses the teacher's list and nothing changes.
    check();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!approvedAnswer);
    QCOMPARE(f.app->auth()->role(), rejectedFirst ? QStringLiteral("teacher_rejected")
                                                  : QStringLiteral("teacher_pending"));
    QCOMPARE(gateItem(frame)->objectName(), QStringLiteral("teacher_pending_page"));

    // Asked to look again after the rejection, the administrator has a new request.
    if (rejectedFirst)
        f.server.addTeacherRegistrationRequest(f.server.account("tess")->userId, "Tess T", {});
    decideRegistration(f.server, "tess", true);
    check();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(approvedAnswer);
    QTRY_COMPARE(gateItem(frame)->objectName(), QStringLiteral("teacher_home_page"));
    QCOMPARE(f.app->auth()->role(), QStringLiteral("teacher"));
    QCOMPARE(f.app->services().database().getUserById(f.app->auth()->currentUser()->id)->role,
             QStringLiteral("teacher"));
    QCOMPARE(textOf(frame, "home_title"), QStringLiteral("Teacher: tess"));
    // Let the home page's first cycle end before the fixture goes.
    QObject *controller = gateItem(frame)->property("controller").value<QObject *>();
    QTRY_VERIFY_WITH_TIMEOUT(requestsTo(f.server, "/api/enrollments/deletion-events") >= 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!controller->property("cycleRunning").toBool(), 60000);
}

void TestSignedInPages::signOutReturnsToWelcome_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("page");
    QTest::newRow("pending page") << "teacher_pending" << "teacher_pending_page";
    QTest::newRow("teacher home") << "teacher" << "teacher_home_page";
    QTest::newRow("student home") << "student" << "student_home_page";
    QTest::newRow("admin home") << "admin" << "admin_home_page";
}

void TestSignedInPages::signOutReturnsToWelcome()
{
    QFETCH(QString, role);
    QFETCH(QString, page);

    AppFixture f;
    f.server.addAccount("user1", "pw", role.toStdString());
    PageView frame(f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/AppFrame.qml")),
                   {{QStringLiteral("app"), QVariant::fromValue<QObject *>(f.app.get())}});
    QVERIFY(runTask(f.app->auth()->login(QStringLiteral("user1"), QStringLiteral("pw"))));
    QTRY_COMPARE(gateItem(frame)->objectName(), page);
    QVERIFY(LogCryptoService::instance().isActive());
    if (page == QLatin1String("admin_home_page")) {
        QCOMPARE(textOf(frame, "home_title"), QStringLiteral("Admin - user1"));
    } else if (page == QLatin1String("student_home_page")) {
        QCOMPARE(textOf(frame, "home_title"), QStringLiteral("Student: user1"));
        // The first sync cycle's overlay takes every click until it ends.
        QObject *controller = gateItem(frame)->property("controller").value<QObject *>();
        QTRY_VERIFY(f.server.lastRequest("/api/enrollments")); // the cycle has run
        QTRY_VERIFY(!controller->property("cycleRunning").toBool() && !controller->property("overlayVisible").toBool());
    } else if (page == QLatin1String("teacher_home_page")) {
        QCOMPARE(textOf(frame, "home_title"), QStringLiteral("Teacher: user1"));
        // The first sync cycle's overlay takes every click until it ends.
        QObject *controller = gateItem(frame)->property("controller").value<QObject *>();
        // The marketplace state is asked for before the cycle starts: wait
        // for a request of the cycle's own.
        QTRY_VERIFY(requestsTo(f.server, "/api/enrollments/deletion-events") >= 1);
        QTRY_VERIFY(!controller->property("cycleRunning").toBool() && !controller->property("overlayVisible").toBool());
    } else if (page.endsWith(QLatin1String("home_page"))) {
        QCOMPARE(textOf(frame, "home_user_name"), QStringLiteral("user1"));
    }
    saveShot(frame, page);
    frame.click(QStringLiteral("sign_out"));
    // Signing out ends the running work first; a loaded machine can take a while.
    QTRY_COMPARE_WITH_TIMEOUT(gateItem(frame)->objectName(), QStringLiteral("welcome_page"), 15000);
    QVERIFY(!f.app->auth()->isSignedIn());
    QVERIFY(!LogCryptoService::instance().isActive());
    // Let the new welcome page's label fetch end, so no connection is left open.
    QTRY_VERIFY(f.server.lastRequest("/api/subject-labels"));
    QTest::qWait(100);
}

void TestSignedInPages::signOutEndsAStalledSync()
{
    // Every wait is on a condition; the limit only ends a test that hangs.
    constexpr int hangLimitMs = 180000;
    const std::string stalledPath = "/api/enrollments/deletion-events";
    AppFixture f;
    f.server.addAccount("tina", "pw", "teacher");
    PageView frame(f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/AppFrame.qml")),
                   {{QStringLiteral("app"), QVariant::fromValue<QObject *>(f.app.get())}});
    QVERIFY(runTask(f.app->auth()->login(QStringLiteral("tina"), QStringLiteral("pw"))));
    QTRY_COMPARE(gateItem(frame)->objectName(), QStringLiteral("teacher_home_page"));
    QObject *controller = gateItem(frame)->property("controller").value<QObject *>();
    QTRY_VERIFY_WITH_TIMEOUT(!controller->property("cycleRunning").toBool()
                                 && !controller->property("overlayVisible").toBool()
                                 && requestsTo(f.server, stalledPath) == 1,
                             hangLimitMs);

    // From now on the server answers that request a byte at a time for as
    // long as the client listens: no time-out of the client's ever fires.
    auto released = std::make_shared<std::atomic<bool>>(false);
    f.server.route("GET", stalledPath, [released](const httplib::Request &, httplib::Response &res) {
        res.set_chunked_content_provider("application/json", [released](size_t offset, httplib::DataSink &sink) {
            if (released->load())
                return false;
            if (offset > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return sink.write(offset == 0 ? "{" : " ", 1);
        });
    });
    auto releaseAtEnd = qScopeGuard([released] { *released = true; });
    // A run of the teacher's that the page does not wait for (as the
    // background cycle runs), held up by the server.
    const User teacher = *f.app->auth()->currentUser();
    auto stalledRun = f.app->services().enrollmentSyncService().forcePullFromServer(teacher);
    QTRY_VERIFY_WITH_TIMEOUT(requestsTo(f.server, stalledPath) == 2, hangLimitMs);

    frame.click(QStringLiteral("sign_out"));
    QTRY_VERIFY_WITH_TIMEOUT(gateItem(frame)->objectName() == QLatin1String("welcome_page"), hangLimitMs);
    QVERIFY(!f.app->auth()->isSignedIn());

    // The run of the user who left has ended, so the next sign-in's first
    // cycle runs instead of being refused as "still running".
    QVERIFY(runTask(f.app->auth()->login(QStringLiteral("tina"), QStringLiteral("pw"))));
    QTRY_COMPARE(gateItem(frame)->objectName(), QStringLiteral("teacher_home_page"));
    QTRY_VERIFY_WITH_TIMEOUT(requestsTo(f.server, stalledPath) == 3, hangLimitMs);
}

void TestSignedInPages::overlayMessage_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("empty") << "" << "Syncing from server...";
    QTest::newRow("blanks") << " \t " << "Syncing from server...";
    QTest::newRow("trimmed") << "  Downloading sessions 2/5  " << "Downloading sessions 2/5";
}

void TestSignedInPages::overlayMessage()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);

    AppLocalizations l10n;
    PageView view(l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/widgets/ServerSyncOverlay.qml")),
                  {{QStringLiteral("message"), message}});
    QCOMPARE(textOf(view, "server_sync_message"), shown);
    QVERIFY(view.find(QStringLiteral("server_sync_overlay")));
    saveShot(view, QStringLiteral("overlay-") + QTest::currentDataTag());
}

void TestSignedInPages::overlayBlocksThePageBelow()
{
    InlineScene scene(R"(
        import QtQuick
        import QtQuick.Controls
        import Brightlore
        Item {
            width: 800; height: 600
            property int clicks: 0
            property alias overlayShown: overlay.visible
            Button { objectName: "below"; anchors.fill: parent; onClicked: parent.clicks++ }
            ServerSyncOverlay { id: overlay; message: "Uploading" }
        })");
    QQuickWindow &window = scene.window;
    QObject *root = scene.root.get();

    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(400, 580)); // on the card
    QCOMPARE(root->property("clicks").toInt(), 0);
    // Once the home page removes it, the page reacts again.
    root->setProperty("overlayShown", false);
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(100, 100));
    QCOMPARE(root->property("clicks").toInt(), 1);
}

void TestSignedInPages::homeOverlayCoversTheTitleBar()
{
    InlineScene scene(R"(
        import QtQuick
        import Brightlore
        HomePageFrame {
            width: 800; height: 600; pageTitle: "Home"; showSettings: false; syncing: true
            controller: QtObject { property string userName: "amy"; function signOut() {} }
        })");
    QQuickWindow &window = scene.window;
    QObject *root = scene.root.get();
    QQuickItem *item = scene.item;

    auto *signOut = item->findChild<QQuickItem *>(QStringLiteral("sign_out"));
    QVERIFY(signOut);
    QSignalSpy clicked(signOut, SIGNAL(clicked()));
    const QPointF centre = signOut->mapToScene(QPointF(signOut->width() / 2, signOut->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
    QCOMPARE(clicked.count(), 0);
    root->setProperty("syncing", false);
    QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
    QCOMPARE(clicked.count(), 1);
}

QTEST_MAIN(TestSignedInPages)
#include "tst_signed_in_pages.moc"
