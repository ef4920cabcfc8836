/*
 * Runs the teacher's page of enrolment and quit requests against a fake backend and checks what it
 * lists, sends and reports. One World is built before the first test and shared by the whole run;
 * init() makes the teacher the acting user again and clears the canned answers and both lists, so
 * a test sets up only what it needs. The page starts loading in its constructor, so the server's
 * data and the acting user must be in place before a test builds one. Traffic is checked by noting
 * the length of the server's request log and counting what was added after it.
 */
#include "services/shell/log_crypto_service.h"
#include "ui/pages/teacher_enrollment_requests_page.h"
#include "ui/pages/settings/settings_world.h"

#include "support/answer_gate.h"
#include "support/fake_backend_server.h"

#include <httplib.h>

#include <QSignalSpy>
#include <QtTest>

#include <atomic>

using Json = nlohmann::json;

namespace {
// One backend and one install for the whole run: tara (a teacher) is the
// signed-in user of the app; sue (a student) is signed in on a second
// controller that a test can put in her place.
struct World {
    // Declared first, so it is running before the controllers that need its address and is
    // destroyed after them.
    FakeBackendServer server;
    std::unique_ptr<SettingsWorld> app;
    std::unique_ptr<AuthController> student;
    // Never logged in: takes the app's place for the signed-out case. Like `student` it uses the
    // app's database and keys, so both are declared after `app` and destroyed before it.
    std::unique_ptr<AuthController> nobody;

    World()
    {
        server.addAccount("tara", "pw", "teacher");
        server.addAccount("sue", "pw", "student");
        app = std::make_unique<SettingsWorld>(server.baseUrl());
        student = std::make_unique<AuthController>(app->db(), app->keys(), server.baseUrl());
        nobody = std::make_unique<AuthController>(app->db(), app->keys(), server.baseUrl());
        // The student first, so the stored tokens end up being tara's.
        if (!runTask(student->login(QStringLiteral("sue"), QStringLiteral("pw"))))
            qFatal("student sign-in failed");
        if (!runTask(app->auth->login(QStringLiteral("tara"), QStringLiteral("pw"))))
            qFatal("teacher sign-in failed");
    }

    // Swaps only the controller in the global context; services, settings and texts stay those of
    // the one install. Call it before building a page, whose constructor already decides whether
    // to load.
    void actAs(AuthController *auth)
    {
        AppContext::set(app->services.get(), auth, app->settings.get(), &app->l10n);
    }

    // Counts the requests logged from index `mark` on, where `mark` is an earlier length of the
    // log, so sign-ins and first loads stay out of the count. The path is matched by its
    // beginning: "/api/teacher" takes in the enrolment and the quit routes alike.
    int count(size_t mark, const std::string &method, const std::string &prefix) const
    {
        const auto all = server.requests();
        int n = 0;
        // rfind with position 0 can match only at the very start of the path, which makes it a
        // prefix test.
        for (size_t i = mark; i < all.size(); ++i)
            n += all[i].method == method && all[i].path.rfind(prefix, 0) == 0;
        return n;
    }
};

// Built in initTestCase() and not as a static object, so the application object that QTEST_MAIN
// creates exists by then.
World *world = nullptr;

// Keeps the event loop turning until loading() drops, which is also what lets the page handle its
// answers. It returns at once if no load is running, so a test that needs one checks loading()
// first.
void waitLoaded(const TeacherEnrollmentRequestsPage &page)
{
    QTRY_VERIFY_WITH_TIMEOUT(!page.loading(), kHangLimitMs);
}

// Picks one column out of the page's rows as strings. A row without the key adds an empty string,
// so the result is as long as `rows` and a missing value shows up in the comparison.
QStringList field(const QVariantList &rows, const char *key)
{
    QStringList out;
    for (const QVariant &row : rows)
        out << row.toMap().value(QString::fromLatin1(key)).toString();
    return out;
}

// Two requests in a fixed order; the second has an empty message, for which the page shows a
// placeholder.
const char *const kRequests = R"([{"request_id":11,"course_subject":"Algebra","student_username":"sue","message":"Please"},
                                 {"request_id":12,"course_subject":"Optics","student_username":"sam","message":""}])";
// The blanks around the reason are deliberate: the page is expected to show "Too hard" without
// them.
const char *const kQuits = R"([{"request_id":21,"course_subject":"Algebra","student_username":"ann","reason":" Too hard  "}])";
} // namespace

class TestTeacherRequestsPage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { world = new World; }
    void cleanupTestCase()
    {
        delete world;
        world = nullptr;
        LogCryptoService::instance().clear();
    }
    // QtTest calls this before each data row as well as before each plain test, so a row that
    // changed the user, the language or the answers leaves nothing behind for the next. A route
    // installed with route() is not undone here.
    void init()
    {
        world->actAs(world->app->auth.get());
        world->app->l10n.setLocale(QLocale(QLocale::English));
        world->server.clearCannedResponses();
        world->server.setTeacherRequests(Json::array());
        world->server.setTeacherQuitRequests(Json::array());
    }

    void lists_data();
    void lists();
    void resolve_data();
    void resolve();
    void failingLoadAndRetry();
    void refreshInPlace_data();
    void refreshInPlace();
    void otherRolesSendNothing_data();
    void otherRolesSendNothing();
    // Must stay the last slot: QtTest runs the slots in the order they are declared, and this one
    // changes the server for good.
    void laterLoadWins();
};

void TestTeacherRequestsPage::lists_data()
{
    QTest::addColumn<QString>("requests");
    QTest::addColumn<QString>("quits");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QStringList>("subtitles");
    QTest::addColumn<QStringList>("quitTitles");
    QTest::addColumn<QStringList>("quitSubtitles");

    QTest::newRow("none") << "[]" << "[]" << QStringList() << QStringList() << QStringList() << QStringList();
    QTest::newRow("both kinds, server order")
        << kRequests << kQuits << QStringList{"sue → Algebra", "sam → Optics"} << QStringList{"Please", "No message."}
        << QStringList{"ann requests to quit Algebra"} << QStringList{"Too hard"};
    // A reason made of blanks and a reason left out altogether both give the placeholder.
    QTest::newRow("quit requests only, blank reason")
        << "[]" << R"([{"request_id":21,"course_subject":"Art","student_username":"ann","reason":"   "},
                      {"request_id":22,"course_subject":"Art","student_username":"bo"}])"
        << QStringList() << QStringList() << QStringList{"ann requests to quit Art", "bo requests to quit Art"}
        << QStringList{"No reason provided.", "No reason provided."};
    // Messages are treated differently from reasons: only an empty message gets the placeholder,
    // while two blanks are shown as two blanks.
    QTest::newRow("message of blanks shown unchanged")
        << R"([{"request_id":13,"course_subject":"Art","student_username":"sue","message":"  "}])" << "[]"
        << QStringList{"sue → Art"} << QStringList{"  "} << QStringList() << QStringList();
}

void TestTeacherRequestsPage::lists()
{
    QFETCH(QString, requests);
    QFETCH(QString, quits);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, subtitles);
    QFETCH(QStringList, quitTitles);
    QFETCH(QStringList, quitSubtitles);

    world->server.setTeacherRequests(Json::parse(requests.toStdString()));
    world->server.setTeacherQuitRequests(Json::parse(quits.toStdString()));
    TeacherEnrollmentRequestsPage page;
    // Checked before the event loop runs, so the constructor itself must have started the load.
    // Otherwise the wait below would end at once and the comparisons would meet a page that never
    // asked.
    QVERIFY(page.loading());
    waitLoaded(page);
    QCOMPARE(page.loadError(), QString());
    QCOMPARE(field(page.requests(), "title"), titles);
    QCOMPARE(field(page.requests(), "subtitle"), subtitles);
    QCOMPARE(field(page.quitRequests(), "title"), quitTitles);
    QCOMPARE(field(page.quitRequests(), "subtitle"), quitSubtitles);
    // The page is empty only when both lists are: the row with quit requests alone has no
    // enrolment titles and still is not empty.
    QCOMPARE(page.empty(), titles.isEmpty() && quitTitles.isEmpty());
}

void TestTeacherRequestsPage::resolve_data()
{
    QTest::addColumn<bool>("quit");
    QTest::addColumn<bool>("approve");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");
    // Requests remaining on the page afterwards, over both lists together.
    QTest::addColumn<int>("left");

    QTest::newRow("approve the last enrolment request")
        << false << true << false << "/api/teacher/enrollment-requests/11/approve" << "Request updated." << 0;
    QTest::newRow("reject a quit request")
        << true << false << false << "/api/teacher/quit-requests/21/reject" << "Request updated." << 0;
    // The shown text is the page's own "Request failed: " followed by the message from the
    // backend's 409 answer.
    QTest::newRow("failing approve keeps the request")
        << false << true << true << "/api/teacher/enrollment-requests/11/approve"
        << "Request failed: Request already decided." << 1;
}

void TestTeacherRequestsPage::resolve()
{
    QFETCH(bool, quit);
    QFETCH(bool, approve);
    QFETCH(bool, fails);
    QFETCH(QString, path);
    QFETCH(QString, message);
    QFETCH(int, left);

    // Only one of the two lists is filled, with a single request, so the total afterwards is 0
    // when the decision went through and 1 when it failed.
    if (quit)
        world->server.setTeacherQuitRequests(Json::parse(kQuits));
    else
        world->server.setTeacherRequests(
            Json::parse(R"([{"request_id":11,"course_subject":"Algebra","student_username":"sue","message":"Hi"}])"));
    if (fails)
        world->server.setCannedResponse("POST", path.toStdString(), 409, R"({"message":"Request already decided."})");
    TeacherEnrollmentRequestsPage page;
    waitLoaded(page);
    QVERIFY(!page.empty());
    // Taken after the first load, so the GET requests counted below can only come from the reload
    // that follows a decision.
    const size_t mark = world->server.requests().size();
    // The ids are those of the JSON set above. The checks after this line do not wait any further,
    // so the task has to cover the reload as well as the decision.
    runTask(quit ? page._resolveQuitRequest(21, approve) : page._resolveRequest(11, approve));

    QCOMPARE(world->count(mark, "POST", path.toStdString()), 1);
    // The wider prefix rules out a second decision sent to another id or to the other kind, which
    // the exact path above would not notice.
    QCOMPARE(world->count(mark, "POST", "/api/teacher"), 1);
    QCOMPARE(page.message(), message);
    QCOMPARE(page.messageIsError(), fails);
    // Reloaded after a decision only; both lists, the failure leaves them be.
    QCOMPARE(world->count(mark, "GET", "/api/teacher/enrollment-requests"), fails ? 0 : 1);
    QCOMPARE(world->count(mark, "GET", "/api/teacher/quit-requests"), fails ? 0 : 1);
    QVERIFY(!page.loading());
    QCOMPARE(page.requests().size() + page.quitRequests().size(), left);
    // Nothing left: the page shows "No pending requests." and no card.
    QCOMPARE(page.empty(), left == 0);

    // Clearing has to reset the error flag along with the text; the failing row is the one that
    // arrives here with the flag set.
    page.clearMessage();
    QCOMPARE(page.message(), QString());
    QVERIFY(!page.messageIsError());
}

void TestTeacherRequestsPage::failingLoadAndRetry()
{
    world->server.setTeacherRequests(Json::parse(kRequests));
    TeacherEnrollmentRequestsPage page;
    waitLoaded(page);
    // Stands for the notice of an earlier decision, which a later load must not wipe out.
    page._setPersistentMessage(QStringLiteral("Request updated."), false);

    // The second list fails: the error view, the earlier lists and the message stay.
    world->server.setCannedResponse("GET", "/api/teacher/quit-requests", 500, R"({"message":"Server down."})");
    page.reload();
    // reload() must raise loading() before it returns, or the wait would end on the state of the
    // first load.
    QVERIFY(page.loading());
    waitLoaded(page);
    QCOMPARE(page.loadError(), QStringLiteral("Server down."));
    QCOMPARE(page.errorViewText(), QStringLiteral("Failed to load marketplace: Server down."));
    QCOMPARE(page.requests().size(), 2);
    QCOMPARE(page.message(), QStringLiteral("Request updated."));
    // The sentence around the error follows a change of language made after the failure; the
    // backend's own words stay as they were sent.
    world->app->l10n.setLocale(QLocale(QLocale::Chinese));
    QCOMPARE(page.errorViewText(), QStringLiteral("加载市场失败：Server down."));

    // "Retry" loads again and clears the error.
    world->server.clearCannedResponses();
    world->server.setTeacherQuitRequests(Json::parse(kQuits));
    page.reload();
    // No event has been handled since reload(), so the old error must go when the load starts and
    // not when its answer arrives.
    QCOMPARE(page.loadError(), QString());
    waitLoaded(page);
    QCOMPARE(page.loadError(), QString());
    QCOMPARE(page.quitRequests().size(), 1);
}

void TestTeacherRequestsPage::refreshInPlace_data()
{
    QTest::addColumn<bool>("loadFails"); // the page's own load failed before
    QTest::addColumn<QString>("then");   // the enrolment requests at the refresh
    QTest::addColumn<bool>("refreshFails");
    QTest::addColumn<bool>("notified"); // the page announced a change
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QString>("error");

    const QStringList two{"sue → Algebra", "sam → Optics"};
    QTest::newRow("unchanged: nothing moves") << false << kRequests << false << false << two << "";
    QTest::newRow("a new request shows")
        << false
        << R"([{"request_id":11,"course_subject":"Algebra","student_username":"sue","message":"Please"},
              {"request_id":12,"course_subject":"Optics","student_username":"sam","message":""},
              {"request_id":14,"course_subject":"Art","student_username":"ida","message":""}])"
        << false << true << QStringList{"sue → Algebra", "sam → Optics", "ida → Art"} << "";
    // The lists are the same as on the server before, but the page holds none of them after its
    // failed load, so this counts as a change.
    QTest::newRow("after a failed load the lists come back")
        << true << kRequests << false << true << two << "";
    // The enrolment list is answered with "[]" and only the quit list fails. Keeping both old
    // titles shows that a refresh takes its two answers together or not at all.
    QTest::newRow("a failed refresh leaves the page as it was")
        << false << "[]" << true << false << two << "";
}

// The quiet re-read of a sync cycle or of the window's return: no spinner,
// no notice when nothing changed, and no error view of its own.
void TestTeacherRequestsPage::refreshInPlace()
{
    QFETCH(bool, loadFails);
    QFETCH(QString, then);
    QFETCH(bool, refreshFails);
    QFETCH(bool, notified);
    QFETCH(QStringList, titles);
    QFETCH(QString, error);

    world->server.setTeacherRequests(Json::parse(kRequests));
    if (loadFails)
        world->server.setCannedResponse("GET", "/api/teacher/enrollment-requests", 500, R"({"message":"Server down."})");
    TeacherEnrollmentRequestsPage page;
    waitLoaded(page);
    QCOMPARE(page.loadError().isEmpty(), !loadFails);
    // Cleared before the refresh, or the failure meant for the first load would answer it too.
    world->server.clearCannedResponses();
    world->server.setTeacherRequests(Json::parse(then.toStdString()));
    if (refreshFails)
        world->server.setCannedResponse("GET", "/api/teacher/quit-requests", 500, R"({"message":"Server down."})");

    // Attached after the first load has ended, so the spies record only what the refresh
    // announces.
    QSignalSpy changed(&page, &TeacherEnrollmentRequestsPage::stateChanged);
    QSignalSpy refreshing(&page, &TeacherEnrollmentRequestsPage::refreshingChanged);
    const size_t mark = world->server.requests().size();
    runTask(page._refresh());
    QCOMPARE(world->count(mark, "GET", "/api/teacher/enrollment-requests"), 1);
    // One change when the refresh begins and one when it ends; loading() is a separate flag and
    // stays down.
    QCOMPARE(refreshing.count(), 2);
    QVERIFY(!page.refreshing());
    QVERIFY(!page.loading());
    QCOMPARE(changed.count() > 0, notified);
    QCOMPARE(field(page.requests(), "title"), titles);
    QCOMPARE(page.loadError(), error);
}

void TestTeacherRequestsPage::otherRolesSendNothing_data()
{
    QTest::addColumn<bool>("signedOut");
    QTest::newRow("student") << false;
    QTest::newRow("signed out") << true;
}

void TestTeacherRequestsPage::otherRolesSendNothing()
{
    QFETCH(bool, signedOut);
    // The server has requests to give, so an empty page below means that none were fetched.
    world->server.setTeacherRequests(Json::parse(kRequests));
    world->actAs(signedOut ? world->nobody.get() : world->student.get());
    // Taken before the page is built, so that a load started by its constructor would be counted.
    const size_t mark = world->server.requests().size();
    TeacherEnrollmentRequestsPage page;
    QVERIFY(!page.loading());
    QCOMPARE(page.errorViewText(), QStringLiteral("Not available for this account."));
    // Both decisions, the reload and the refresh are called directly: the role check has to sit in
    // the methods themselves and not only in what the view offers.
    runTask(page._resolveRequest(11, true));
    runTask(page._resolveQuitRequest(21, false));
    page.reload();
    runTask(page._refresh());
    // That nothing is sent cannot be polled for, so a stray request gets a moment to reach the
    // server before the count.
    drainEvents();
    QTest::qWait(20);
    QCOMPARE(world->count(mark, "GET", "/api/teacher"), 0);
    QCOMPARE(world->count(mark, "POST", "/api/teacher"), 0);
    QCOMPARE(page.message(), QString());
    QVERIFY(page.empty());
    world->app->l10n.setLocale(QLocale(QLocale::Chinese));
    // Unlike the load error, this text stays the same when the language changes.
    QCOMPARE(page.errorViewText(), QStringLiteral("Not available for this account."));
}

// Last: it leaves its own route in place.
void TestTeacherRequestsPage::laterLoadWins()
{
    // The first list is taken at once but answered late, with a request that
    // the second load no longer finds (it was answered meanwhile): its answer
    // is held until the second load has ended.
    std::atomic<int> calls{0};
    // Atomic because the handler runs on the server's threads while the test reads these values on
    // its own.
    std::atomic<bool> arrived{false};
    std::atomic<bool> served{false};
    AnswerGate gate;
    world->server.route("GET", "/api/teacher/enrollment-requests",
                        [&calls, &arrived, &served, hold = gate.hold()](const httplib::Request &, httplib::Response &res) {
                            // The counter hands 0 to exactly one request, so only the first load
                            // is held. The reload sees 1 and gets its empty list at once, even
                            // while the other is still waiting.
                            if (calls++ == 0) {
                                arrived = true;
                                hold.wait();
                                FakeBackendServer::sendJson(res, 200, Json::parse(kRequests));
                                served = true;
                                return;
                            }
                            FakeBackendServer::sendJson(res, 200, Json::array());
                        });
    TeacherEnrollmentRequestsPage page;
    // The first request must be inside the handler before the reload starts; otherwise the
    // reload's request could arrive first and be the one that is held.
    QTRY_VERIFY_WITH_TIMEOUT(arrived.load(), kHangLimitMs);
    page.reload();
    QTRY_COMPARE_WITH_TIMEOUT(calls.load(), 2, kHangLimitMs);
    // Loading ends with the second answer although the first request is still open.
    waitLoaded(page);
    gate.release();
    // Set when the late answer has been filled in, which is before it has travelled back; hence
    // the pause that follows.
    QTRY_VERIFY_WITH_TIMEOUT(served.load(), kHangLimitMs);
    // Time for the late answer to reach the page, which must not take it.
    QTest::qWait(200);
    // The late answer carries two requests, so taking it would leave the page filled.
    QVERIFY(page.empty());
    QVERIFY(!page.loading());
    QCOMPARE(page.loadError(), QString());
}

QTEST_MAIN(TestTeacherRequestsPage)
#include "tst_teacher_requests_page.moc"
