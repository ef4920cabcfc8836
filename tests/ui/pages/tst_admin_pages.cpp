/*
 * Drives the administrator page and the subject admin page against a fake HTTP backend, checking
 * the requests that go out, the lists the pages show and the messages they give. Tests build an
 * AdminWorld, usually sign in through it, then construct a page; for a permitted role,
 * construction already starts the first load. Since loads and actions finish asynchronously,
 * results are polled up to kHangLimitMs, while a result that must not happen is checked after
 * draining events or waiting a fixed time. The snack bar and the log crypto service are
 * process-wide singletons, so they are reset around each test to keep one from affecting the next.
 */
#include "app/snack_bar_host.h"
#include "security/password_hasher.h"
#include "services/shell/log_crypto_service.h"
#include "ui/pages/admin_home_page.h"
#include "ui/pages/subject_admin_page.h"
#include "ui/pages/settings/settings_world.h"

#include "support/answer_gate.h"
#include "support/fake_backend_server.h"

#include <httplib.h>

#include <QSignalSpy>
#include <QtTest>

#include <atomic>

namespace {
// The backend with an administrator, two teachers (ted the subject admin of
// "Math"), one pending registration and two course uploads, and the app's
// shared objects over it.
struct AdminWorld {
    // Declared before app so that it is destroyed after it: the app's objects talk to this
    // server's base URL until they are gone.
    FakeBackendServer server;
    std::unique_ptr<SettingsWorld> app;
    qint64 root = 0, tara = 0, ted = 0, pat = 0, math = 0, physics = 0;
    qint64 registration = 0, upload = 0;

    // Seeding order matters. Accounts come first because labels and requests refer to their ids,
    // and the user list is later expected in this same order: root, tara, ted, sue, pat.
    AdminWorld()
    {
        root = server.addAccount("root", "pw", "admin");
        tara = server.addAccount("tara", "pw", "teacher");
        ted = server.addAccount("ted", "pw", "teacher");
        server.addAccount("sue", "pw", "student");
        pat = server.addAccount("pat", "pw", "teacher_pending");
        math = server.addAdminLabel("Math", "math");
        physics = server.addAdminLabel("Physics", "physics");
        server.addLabelAdmin(math, ted);
        registration = server.addTeacherRegistrationRequest(pat, "", {math});
        upload = server.addCourseUploadRequest("Algebra", "tara", {math});
        app = std::make_unique<SettingsWorld>(server.baseUrl());
        // The snack bar outlives a single test, so a message left by an earlier one would break
        // the checks that expect an empty text.
        SnackBarHost::instance().reset();
    }
    ~AdminWorld() { LogCryptoService::instance().clear(); }
    // Blocks until the login task has finished. A failure aborts the whole run with qFatal,
    // because a QVERIFY here would return only from this helper and let the test go on without a
    // session.
    void signIn(const char *name)
    {
        if (!runTask(app->auth->login(QString::fromLatin1(name), QStringLiteral("pw"))))
            qFatal("sign-in failed");
    }
    // Requests to the administration paths, leaving out the sign-in.
    int adminRequests() const
    {
        int n = 0;
        // rfind with position 0 is a prefix test, and each true result adds 1 to the count.
        for (const auto &r : server.requests())
            n += r.path.rfind("/api/admin", 0) == 0 || r.path.rfind("/api/subject-admin", 0) == 0;
        return n;
    }
    // Counts the POST requests outside /api/auth, so the sign-in does not disturb a check that an
    // action sent nothing.
    int posts() const
    {
        int n = 0;
        for (const auto &r : server.requests())
            n += r.method == "POST" && r.path.rfind("/api/auth", 0) != 0;
        return n;
    }
};

// Polls until the page has no load running. It returns at once if none has started, so call it
// after something that sets loading immediately, such as the constructor or reload(). A timeout is
// recorded as a failure but returns only from this helper; the calling test continues.
template <typename Page>
void waitLoaded(Page &page)
{
    QTRY_VERIFY_WITH_TIMEOUT(!page.loading(), kHangLimitMs);
}

// Pulls one column out of a list of maps as text, keeping row order. Booleans come out as "true"
// or "false", and a missing key gives an empty string, so a misspelt key looks like an empty
// value.
QStringList field(const QVariantList &rows, const char *key)
{
    QStringList out;
    for (const QVariant &row : rows)
        out << row.toMap().value(QString::fromLatin1(key)).toString();
    return out;
}

QString snack() { return SnackBarHost::instance().current(); }
} // namespace

class TestAdminPages : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before each test function and each data row, so every case starts with the
    // service cleared.
    void init() { LogCryptoService::instance().clear(); }
    void wrongRolesSendNothing_data();
    void wrongRolesSendNothing();
    void adminTabs();
    void usersAndCandidates();
    void labelActions();
    void failingApproveKeepsTheRequest();
    void failingLoadAfterGoodOne();
    void offlineAdminIsToldWhy();
    void laterLoadWins();
    void closedPageIgnoresItsLoad();
    void subjectAdminPage();
    void teacherWithoutLabelsSeesRefusal();
};

// An empty user means nobody signs in. The title is compared only in the rows for the
// administrator page; the other rows leave it empty.
void TestAdminPages::wrongRolesSendNothing_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("adminPage");
    QTest::addColumn<QString>("title");
    QTest::newRow("admin page, nobody") << "" << true << "Admin";
    QTest::newRow("admin page, teacher") << "ted" << true << "Admin - ted";
    QTest::newRow("admin page, student") << "sue" << true << "Admin - sue";
    QTest::newRow("subject admin page, nobody") << "" << false << "";
    QTest::newRow("subject admin page, administrator") << "root" << false << "";
    QTest::newRow("subject admin page, student") << "sue" << false << "";
}

// Both pages must refuse a wrong role on their own: the message is there straight after
// construction, no load begins, and neither an action nor reload() reaches the server.
void TestAdminPages::wrongRolesSendNothing()
{
    QFETCH(QString, user);
    QFETCH(bool, adminPage);
    QFETCH(QString, title);

    AdminWorld w;
    if (!user.isEmpty())
        w.signIn(qPrintable(user));
    // Owns whichever page the row asks for, while the base pointer below drives the calls both
    // share. Being declared after the world, the page is destroyed before it.
    std::unique_ptr<QObject> owner;
    ApprovalPageBase *page = nullptr;
    if (adminPage) {
        auto *admin = new AdminHomePage;
        owner.reset(admin);
        QCOMPARE(admin->title(), title);
        page = admin;
    } else {
        auto *subject = new SubjectAdminPage;
        owner.reset(subject);
        page = subject;
    }
    QVERIFY(!page->loading());
    QCOMPARE(page->errorText(), QStringLiteral("Not available for this account."));
    page->decideTeacher(w.registration, true);
    page->decideCourse(w.upload, false);
    // These actions exist on the administrator page only, so the cast skips them for the other
    // one.
    if (auto *admin = qobject_cast<AdminHomePage *>(owner.get())) {
        admin->deleteTeacher(w.tara);
        admin->createSubjectLabel(QStringLiteral("Music"));
        admin->assignSubjectAdmin(w.math, w.tara);
    }
    page->reload();
    drainEvents();
    // A request that must not be sent cannot be polled for, so allow a short time for a stray one
    // to show up before counting.
    QTest::qWait(20);
    QCOMPARE(w.adminRequests(), 0);
    QCOMPARE(page->errorText(), QStringLiteral("Not available for this account."));
}

void TestAdminPages::adminTabs()
{
    AdminWorld w;
    w.signIn("root");
    AdminHomePage page;
    QCOMPARE(page.title(), QStringLiteral("Admin - root"));
    QVERIFY(page.loading());
    waitLoaded(page);
    QCOMPARE(page.errorText(), QString());
    // The four lists, fetched in this order.
    QStringList paths;
    for (const auto &r : w.server.requests())
        if (r.path.rfind("/api/admin", 0) == 0)
            paths << QString::fromStdString(r.path);
    // The whole list is compared, so an extra or repeated request fails as well as a wrong order.
    QCOMPARE(paths, (QStringList{"/api/admin/users", "/api/admin/subject-labels",
                                 "/api/admin/teacher-registration-requests", "/api/admin/course-upload-requests"}));

    QCOMPARE(field(page.teacherRequests(), "title"), QStringList{"pat"});
    QCOMPARE(field(page.teacherRequests(), "subtitle"), QStringList{"Math"});
    QCOMPARE(field(page.courseUploads(), "title"), QStringList{"Algebra"});
    QCOMPARE(field(page.courseUploads(), "subtitle"), QStringList{"tara\nMath"});
    QCOMPARE(field(page.subjectLabels(), "heading"), (QStringList{"Math (math)", "Physics (physics)"}));
    QCOMPARE(field(page.subjectLabels(), "adminsLine"), (QStringList{"Subject admins: ted", "No subject admins"}));
    const QVariantList admins = page.subjectLabels().at(0).toMap().value("admins").toList();
    QCOMPARE(field(admins, "removeText"), QStringList{"Remove ted"});

    // Approving reloads: the request is gone.
    page.decideTeacher(w.registration, true);
    QTRY_COMPARE_WITH_TIMEOUT(page.teacherRequests().size(), 0, kHangLimitMs);
    // The list may already be empty while the reload is still running; let it end before the next
    // decision.
    waitLoaded(page);
    QCOMPARE(w.server.account("pat")->role, std::string("teacher"));
    page.decideCourse(w.upload, false);
    QTRY_COMPARE_WITH_TIMEOUT(page.courseUploads().size(), 0, kHangLimitMs);
    // The fallback text for an empty label list, which the upload and registration subtitles rely
    // on.
    QCOMPARE(ApprovalPageBase::_labelSummary({}), QStringLiteral("No subject labels"));
}

void TestAdminPages::usersAndCandidates()
{
    AdminWorld w;
    // The capital T is deliberate: roles are matched by exact case, so this account can neither be
    // deleted nor offered as a subject admin, although it carries a label.
    const qint64 capital = w.server.addAccount("cap", "pw", "Teacher");
    w.server.setUserEmail(w.tara, "tara@example.org");
    w.server.addTeacherLabel(w.ted, w.math);
    w.server.addTeacherLabel(w.ted, w.physics);
    w.server.addTeacherLabel(capital, w.math);
    w.signIn("root");
    AdminHomePage page;
    waitLoaded(page);

    const QVariantList users = page.users();
    QCOMPARE(field(users, "title"), (QStringList{"root (admin)", "tara (teacher)", "ted (teacher)", "sue (student)",
                                                 "pat (teacher_pending)", "cap (Teacher)"}));
    // An empty email with two labels: an empty first line.
    QCOMPARE(field(users, "subtitle"),
             (QStringList{"", "tara@example.org", "\nMath, Physics", "", "", "\nMath"}));
    // Only tara and ted have exactly the role "teacher"; the administrator, the student, the
    // pending teacher and "cap" stay protected.
    QCOMPARE(field(users, "canDelete"), (QStringList{"false", "true", "true", "false", "false", "false"}));
    QCOMPARE(field(page.assignCandidates(), "username"), (QStringList{"tara", "ted"}));
    QVERIFY(page.prepareAssign());
    QCOMPARE(snack(), QString());

    page.deleteTeacher(w.tara);
    // Six accounts at the start, so five remain after tara and four after ted. Waiting between the
    // two deletions makes sure the first has been applied and reloaded.
    QTRY_COMPARE_WITH_TIMEOUT(page.users().size(), 5, kHangLimitMs);
    page.deleteTeacher(w.ted);
    QTRY_COMPARE_WITH_TIMEOUT(page.users().size(), 4, kHangLimitMs);
    waitLoaded(page);
    // Only "cap" is left, whose role is not exactly "teacher".
    QVERIFY(page.assignCandidates().isEmpty());
    // With no candidate left, prepareAssign() must refuse locally: it returns false and shows a
    // message, and the number of POST requests stays the same.
    const int before = w.posts();
    QVERIFY(!page.prepareAssign());
    QCOMPARE(snack(), QStringLiteral("No active teachers available."));
    QCOMPARE(w.posts(), before);
}

// Each action is followed by a wait for its effect in the reloaded list, so the next one starts
// from known data.
void TestAdminPages::labelActions()
{
    AdminWorld w;
    w.signIn("root");
    AdminHomePage page;
    waitLoaded(page);

    // Blank names send nothing.
    page.createSubjectLabel(QStringLiteral("   "));
    page.editSubjectLabel(w.math, QStringLiteral(" \t"), false);
    drainEvents();
    QCOMPARE(w.posts(), 0);

    page.createSubjectLabel(QStringLiteral("  Music "));
    // The two seeded labels plus the new one.
    QTRY_COMPARE_WITH_TIMEOUT(page.subjectLabels().size(), 3, kHangLimitMs);
    QString created;
    for (const auto &r : w.server.requests())
        if (r.method == "POST" && r.path == "/api/admin/subject-labels")
            created = QString::fromStdString(r.body);
    // The name is trimmed before sending and the label starts out active. The body is compared as
    // exact text, so key order counts too.
    QCOMPARE(created, QStringLiteral(R"({"name":"Music","is_active":true})"));
    page.editSubjectLabel(w.physics, QStringLiteral(" Physik "), false);
    // Renaming changes only the name; the part in parentheses stays "physics", and the label keeps
    // its place at index 1.
    QTRY_COMPARE_WITH_TIMEOUT(field(page.subjectLabels(), "heading").at(1), QStringLiteral("Physik (physics)"), kHangLimitMs);
    QCOMPARE(page.subjectLabels().at(1).toMap().value("isActive").toBool(), false);
    page.assignSubjectAdmin(w.physics, w.tara);
    QTRY_COMPARE_WITH_TIMEOUT(field(page.subjectLabels(), "adminsLine").at(1), QStringLiteral("Subject admins: tara"), kHangLimitMs);
    page.removeSubjectAdmin(w.math, w.ted);
    QTRY_COMPARE_WITH_TIMEOUT(field(page.subjectLabels(), "adminsLine").at(0), QStringLiteral("No subject admins"), kHangLimitMs);
    QCOMPARE(snack(), QString());
}

void TestAdminPages::failingApproveKeepsTheRequest()
{
    AdminWorld w;
    w.signIn("root");
    AdminHomePage page;
    waitLoaded(page);
    const std::string path = "/api/admin/teacher-registration-requests/" + std::to_string(w.registration) + "/approve";
    w.server.setCannedResponse("POST", path, 409, R"({"message":"Labels changed meanwhile."})");
    // Taken after the first load has ended, so the approve request is the only one that may
    // follow.
    const size_t sent = w.server.requests().size();
    page.decideTeacher(w.registration, true);
    QTRY_COMPARE_WITH_TIMEOUT(snack(), QStringLiteral("Labels changed meanwhile."), kHangLimitMs);
    // Gives a wrongly queued reload the chance to start before the requests are counted.
    drainEvents();
    // No reload after the failure; the request stays listed and no error replaces the tabs.
    QCOMPARE(w.server.requests().size(), sent + 1);
    QCOMPARE(field(page.teacherRequests(), "title"), QStringList{"pat"});
    QCOMPARE(page.errorText(), QString());
    QVERIFY(!page.loading());
}

void TestAdminPages::failingLoadAfterGoodOne()
{
    AdminWorld w;
    w.signIn("root");
    AdminHomePage page;
    waitLoaded(page);
    QCOMPARE(page.users().size(), 5);

    // This is the last of the four lists to be fetched, so the load fails after the other three
    // have been answered.
    w.server.setCannedResponse("GET", "/api/admin/course-upload-requests", 500, R"({"error":"Database down."})");
    page.reload();
    QVERIFY(page.loading());
    // Starting a reload leaves no error text showing; it is set again only when the load fails.
    QCOMPARE(page.errorText(), QString());
    waitLoaded(page);
    QCOMPARE(page.errorText(), QStringLiteral("Database down."));
    QCOMPARE(page.users().size(), 5); // kept, hidden behind the error

    // A failing reload after an action goes to the snack bar instead.
    page.createSubjectLabel(QStringLiteral("Music"));
    // The label is created, but the reload that follows still meets the canned 500. The count of
    // three labels below, two seeded plus Music, shows that the creation itself went through.
    QTRY_COMPARE_WITH_TIMEOUT(snack(), QStringLiteral("Database down."), kHangLimitMs);

    w.server.clearCannedResponses();
    page.reload();
    waitLoaded(page);
    QCOMPARE(page.errorText(), QString());
    QCOMPARE(page.subjectLabels().size(), 3);
}

// The administrator signed in on this device while the backend refused or
// was out of reach: there is no server session, and the page says so plainly.
void TestAdminPages::offlineAdminIsToldWhy()
{
    AdminWorld w;
    AppDatabase &db = w.app->db();
    db.ensureAdminUser(PasswordHasher::make(QStringLiteral("local-admin")));
    // The lookup result is dereferenced directly, so the row from ensureAdminUser must already
    // exist.
    db.updateUserPin(db.findUserByUsername(QStringLiteral("admin"))->id, PasswordHasher::make(QStringLiteral("local-admin")));
    // The server turns the login down, yet the login task succeeds from the local account, which
    // leaves an administrator role without a server session.
    w.server.setCannedResponse("POST", "/api/auth/login", 401, R"({"message":"Invalid credentials"})");
    QVERIFY(runTask(w.app->auth->login(QStringLiteral("admin"), QStringLiteral("local-admin"))));
    QCOMPARE(w.app->auth->role(), QStringLiteral("admin"));
    // Cleared before the page opens, so the message checked below comes from the missing session
    // and not from this canned answer.
    w.server.clearCannedResponses();
    AdminHomePage page;
    waitLoaded(page);
    QCOMPARE(page.errorText(),
             QStringLiteral("Not connected to the server: this sign-in happened while the server could not be "
                            "reached. Sign out and sign in again once the server is reachable."));
    QCOMPARE(w.adminRequests(), 0);
}

void TestAdminPages::laterLoadWins()
{
    AdminWorld w;
    w.signIn("root");
    // The first user list is taken at once but answered only once the
    // second load has ended.
    std::atomic<int> calls{0};
    std::atomic<bool> arrived{false};
    std::atomic<bool> served{false};
    AnswerGate gate;
    w.server.route("GET", "/api/admin/users", [&w, &calls, &arrived, &served, hold = gate.hold()](
                                                  const httplib::Request &, httplib::Response &res) {
        // The list is read before waiting, so the held answer is out of date by the time it goes
        // out: it lacks "newbie", and taking it would remove that name from the page.
        const nlohmann::json users = w.server.adminUsers();
        // calls++ yields 0 for the first request only, so the second is answered without waiting.
        const bool first = calls++ == 0;
        if (first) {
            arrived = true;
            hold.wait();
        }
        FakeBackendServer::sendJson(res, 200, users);
        if (first)
            served = true;
    });
    AdminHomePage page;
    QSignalSpy lists(&page, &AdminHomePage::listsChanged);
    // The new account may be added only once the first request has reached the handler, or the old
    // list could already contain it.
    QTRY_VERIFY_WITH_TIMEOUT(arrived.load(), kHangLimitMs);
    w.server.addAccount("newbie", "pw", "teacher");
    page.reload();
    QTRY_VERIFY_WITH_TIMEOUT(field(page.users(), "username").contains("newbie"), kHangLimitMs);
    QVERIFY(!page.loading());
    // The first load ends after the second and changes nothing.
    QCOMPARE(calls.load(), 2);
    gate.release();
    // This flag means only that the handler is done; the response is still to be sent and
    // received, hence the fixed wait that follows.
    QTRY_VERIFY_WITH_TIMEOUT(served.load(), kHangLimitMs);
    // Time for the late answer to reach the page, which must not take it.
    QTest::qWait(200);
    QVERIFY(field(page.users(), "username").contains("newbie"));
    // One signal for two loads: the second load announced its lists, the overtaken one stayed
    // silent.
    QCOMPARE(lists.count(), 1);
    QVERIFY(!page.loading());
}

void TestAdminPages::closedPageIgnoresItsLoad()
{
    AdminWorld w;
    w.signIn("root");
    // Answers are held until the pages are gone.
    w.server.setResponseDelay(std::chrono::milliseconds(kHangLimitMs));
    const size_t mark = w.server.requests().size();
    {
        AdminHomePage page;
        QVERIFY(page.loading());
        // The page must not close before a request is really under way, otherwise there would be
        // no late answer to ignore.
        QTRY_VERIFY_WITH_TIMEOUT(w.server.requests().size() > mark, kHangLimitMs);
    }
    {
        SubjectAdminPage page;
    }
    w.server.setResponseDelay(std::chrono::milliseconds(0));
    QTest::qWait(300); // the requests already sent end against the gone pages
    QCOMPARE(snack(), QString());
}

void TestAdminPages::subjectAdminPage()
{
    AdminWorld w;
    w.signIn("ted");
    // The canned entry has no label field, which must give the fallback text. Once it is cleared,
    // the seeded upload shows "Math" instead.
    w.server.setCannedResponse("GET", "/api/subject-admin/course-upload-requests", 200,
                               R"([{"request_id":7,"course_subject":"Mechanics","teacher_name":"tara"}])");
    SubjectAdminPage page;
    waitLoaded(page);
    QCOMPARE(page.errorText(), QString());
    QCOMPARE(field(page.teacherRequests(), "title"), QStringList{"pat"}); // empty display name
    QCOMPARE(field(page.teacherRequests(), "subtitle"), QStringList{"Math"});
    QCOMPARE(field(page.courseUploads(), "subtitle"), QStringList{"tara\nNo subject labels"});

    w.server.clearCannedResponses();
    page.reload();
    waitLoaded(page);
    QCOMPARE(field(page.courseUploads(), "subtitle"), QStringList{"tara\nMath"});
    page.decideCourse(w.upload, true);
    QTRY_COMPARE_WITH_TIMEOUT(page.courseUploads().size(), 0, kHangLimitMs);
    // The decision must go to the subject admin path, not to the administrator one.
    QVERIFY(w.server.lastRequest("/api/subject-admin/course-upload-requests/" + std::to_string(w.upload) + "/approve"));

    // A request the server does not let this teacher decide: its text, the list kept.
    page.decideTeacher(9999, false);
    // No request has the id 9999, so the server's refusal reaches the snack bar and the one
    // pending registration stays listed.
    QTRY_COMPARE_WITH_TIMEOUT(snack(), QStringLiteral("Request not found."), kHangLimitMs);
    QCOMPARE(page.teacherRequests().size(), 1);
}

// tara has the same role as ted, so the page's own role check lets her through and she does not
// get "Not available for this account."; the refusal comes from administering no label.
void TestAdminPages::teacherWithoutLabelsSeesRefusal()
{
    AdminWorld w;
    w.signIn("tara");
    SubjectAdminPage page;
    waitLoaded(page);
    QCOMPARE(page.errorText(), QStringLiteral("Subject admin access required."));
    QVERIFY(page.teacherRequests().isEmpty());
}

// Supplies main() with an application object and event loop support. The moc output is included
// below because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(TestAdminPages)
#include "tst_admin_pages.moc"
