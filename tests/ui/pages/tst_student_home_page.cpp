#include "ui/pages/page_fixture.h"

#include "core/errors.h"
#include "db/app_database.h"
#include "services/shell/backup_service.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/sync/session_crypto_service.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/sync_state_repository.h"
#include "state/auth_controller.h"
#include "support/manual_timer_source.h"
#include "ui/models/record_list_model.h"
#include "ui/pages/student_home_page.h"

#include <httplib.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtQml/QQmlExtensionPlugin>

// The QML module is linked in statically, so its plugin has to be imported here before the
// qrc:/qt/qml/Brightlore pages can be loaded.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

using namespace std::chrono_literals;

namespace {
// Its leaves are 1.1, 1.2 and 2, because 1 has children. Percentages checked on courses with this
// outline are therefore averages over three leaves.
const QString kOutline = QStringLiteral("1 Numbers\n1.1 Counting\n1.2 Adding\n2 Shapes");

// A signed-in student (remote id from the stand-in backend) with courses in
// the real database file, and the page over them driven by a manual clock.
struct HomeWorld {
    // The order of the fields matters. They are destroyed from the last to the first: the tester
    // goes before the page whose model it watches, and the page before the clock and the app it
    // uses.
    AppFixture f;
    ManualTimerSource timers;
    // The student's id in the local database. Course assignments, sessions and progress rows use
    // this one.
    qint64 studentId = 0;
    // The same student's id on the backend. The stored key pair and the upload records are filed
    // under this one, so the two ids must not be swapped.
    qint64 remoteId = 0;
    qint64 teacherId = 0;
    std::unique_ptr<StudentHomePage> page;
    std::unique_ptr<QAbstractItemModelTester> tester;

    // The role is given to the backend account and reaches the app through the login, so a test
    // can sign in somebody who is not exactly a "student".
    explicit HomeWorld(const std::string &role = "student")
    {
        remoteId = f.server.addAccount("stu", "pw", role);
        // A QVERIFY here would only leave the constructor, and the test would go on with a world
        // that has no user. Aborting keeps the next line from reading a missing current user.
        if (!runTask(f.app->auth()->login(QStringLiteral("stu"), QStringLiteral("pw"))))
            qFatal("login failed");
        studentId = f.app->auth()->currentUser()->id;
        // The courses' teacher never signed in here, as on a student's own machine.
        teacherId = db().createUser(QStringLiteral("teach"), AppDatabase::_remoteTeacherPlaceholderPinHash(),
                                    QStringLiteral("teacher"));
    }

    AppDatabase &db() { return f.app->services().database(); }
    AppServices &services() { return f.app->services(); }

    // Returns the local course version id, not the remote one. With the defaults the course has a
    // folder, so it can be opened. Passing nullopt as remoteCourseId leaves it without a server
    // link, and passing nullopt as source leaves it without a folder.
    qint64 addCourse(const QString &subject, std::optional<qint64> remoteCourseId,
                     std::optional<QString> source = QStringLiteral("/courses/x"), const QString &outline = kOutline)
    {
        const qint64 id = db().createCourseVersion(teacherId, subject, source, 2, outline);
        db().assignStudent(id, studentId);
        if (remoteCourseId)
            db().upsertCourseRemoteLink(id, *remoteCourseId);
        return id;
    }

    void makePage()
    {
        // The page is only built, not started: no cycle runs and no timer ticks until start() is
        // called. Tests of single steps rely on this to keep their request counts exact.
        page = std::make_unique<StudentHomePage>(timers);
        // Watches the course model for as long as the world lives and reports a broken model rule,
        // such as a wrong row signal, as a failure of the running test.
        tester = std::make_unique<QAbstractItemModelTester>(page->courses(),
                                                            QAbstractItemModelTester::FailureReportingMode::QtTest);
    }

    QVariantMap row(qint64 courseVersionId) const
    {
        for (const QVariantMap &r : page->courses()->records())
            if (r.value(QStringLiteral("courseVersionId")).toLongLong() == courseVersionId)
                return r;
        // An unknown course gives an empty map, whose values read as false, 0 or empty text. A
        // check that a flag is false therefore does not show by itself that the row exists.
        return {};
    }

    // Counts exact matches of method and path since the world was made. Tests compare against the
    // total so far, for example 2 after the first cycle and 3 after the next, or remember the
    // count before an action.
    int count(const std::string &method, const std::string &path) const
    {
        int n = 0;
        for (const auto &r : f.server.requests())
            n += r.method == method && r.path == path;
        return n;
    }

    // Stores a fresh, matching pair under the remote id, as the session sync expects to find it.
    // Without a pair syncIfReady returns quietly and a forced pull fails, so tests that need the
    // session sync to reach the server call this before the page runs.
    void plantKeyPair()
    {
        SessionCryptoService crypto;
        const X25519KeyPair pair = runTask(crypto.generateKeyPair());
        runTask(services().secureStorage().writeUserPrivateKey(remoteId, runTask(crypto.encodePrivateKey(pair))));
        runTask(services().secureStorage().writeUserPublicKey(remoteId,
                                                              SessionCryptoService::encodeBase64(pair.publicKey)));
    }

    // Refreshes the enrolment state the way a cycle does, to its end.
    void refresh() { runTask(page->_refreshRemoteEnrollmentState()); }

    // The page with its rows in and the server's enrolment state read.
    void openPage()
    {
        // The rows have to be in before the refresh, so that the state read from the server meets
        // the courses it belongs to. No cycle is started, so later requests come from what the
        // test does itself.
        makePage();
        drainEvents();
        refresh();
    }

    // The page after its first sync cycle has run; false if it never ended.
    bool startPage()
    {
        makePage();
        // The first cycle is already marked as running when start() returns. Waiting for the flag
        // to drop therefore waits for the end of that cycle and cannot pass before it began.
        page->start();
        return QTest::qWaitFor([this] { return !page->cycleRunning(); });
    }

    // Asks to quit the course; true once the quit dialog is up.
    bool openQuitDialog(qint64 course)
    {
        // The dialog may come up only after a round trip to the server, so it is waited for. When
        // the page refuses the request no dialog appears and the wait ends with false.
        page->requestQuit(course);
        return QTest::qWaitFor([this] { return page->dialogKind() == QStringLiteral("quit"); });
    }
};

// Saves what the window shows when screenshots are asked for.
void saveShot(const PageView &view, const QString &name)
{
    // Without the variable nothing is grabbed or written, so an ordinary run leaves no pictures
    // behind.
    const QString folder = qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    grabFrameShowing(view.window.get(), frameHasContent).save(QStringLiteral("%1/%2.png").arg(folder, name));
}

// An enrolment without a bundle version: the enrolment synchronisation
// installs nothing for it and keeps the linked course.
nlohmann::json enrollment(qint64 enrollmentId, qint64 courseId)
{
    // Teacher 77 is a backend id. It matches a local user only where a test creates a teacher with
    // that remote id, as teachersOwnCourseIsStudied does.
    return {{"enrollment_id", enrollmentId}, {"course_id", courseId}, {"teacher_id", 77}};
}
} // namespace

class TestStudentHomePage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The offscreen platform cannot be relied on for a GPU, so the scene is drawn in software.
        // The choice must be made before the first QQuickWindow exists, hence here and not in a
        // test.
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    // The service is one instance for the whole process. Clearing it before each test function and
    // data row keeps what an earlier sign-in put there from carrying over.
    void init() { LogCryptoService::instance().clear(); }

    void displayCourseName_data();
    void displayCourseName();
    void leafIds_data();
    void leafIds();
    void progressPercent_data();
    void progressPercent();

    void courseListFollowsDatabase();
    void firstCycleUnderOverlayThenEveryMinute();
    void tickDuringRunningCycleDoesNothing();
    void failingSyncStillRefreshesEnrollments();
    void failingEnrollmentSyncStillSyncsSessions();
    void teachersOwnCourseIsStudied();
    void courseKeyRefusalReadsPlainly_data();
    void courseKeyRefusalReadsPlainly();
    void enrollmentStateNeedsStudentWithRemoteId();
    void failedRefreshKeepsPreviousState();
    void quitRequestsListedAs404CountAsNone();

    void quitRefused_data();
    void quitRefused();
    void quitWithoutSignedInUser();
    void quitDialogClosedSendsNothing();
    void quitSendsReasonAsTypedThenShowsPending_data();
    void quitSendsReasonAsTypedThenShowsPending();
    void quitFailureIsShown();
    void quitMessageLeavesWithItsCourse_data();
    void quitMessageLeavesWithItsCourse();

    void serverCopyDeclinedOrNotStudent_data();
    void serverCopyDeclinedOrNotStudent();
    void serverCopyGuardsKeepEverything_data();
    void serverCopyGuardsKeepEverything();
    void serverCopyNamesWhatExistsOnlyHere_data();
    void serverCopyNamesWhatExistsOnlyHere();
    void serverCopyKeepsTheNewestCopies_data();
    void serverCopyKeepsTheNewestCopies();
    void sessionSyncLeastFormGuards();

    void openCourse();
    void pageShowsCoursesAndDialogs();
    void residentMemoryBesideBareWindow();
};

void TestStudentHomePage::displayCourseName_data()
{
    // The rows pin the rule from both sides: blanks around the name go, then one ending made of an
    // underscore and at least ten digits. Nine digits are too few, and digits followed by another
    // character are no ending.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("padded, 13 digits") << "  Algebra_1734567890123  " << "Algebra";
    QTest::newRow("10 digits") << "Geo_1234567890" << "Geo";
    QTest::newRow("9 digits stay") << "Geo_123456789" << "Geo_123456789";
    // After the last "_1234567890" is cut, what remains ends the same way again and still has to
    // stay: the cut is made once, not repeated until nothing matches.
    QTest::newRow("only one ending goes") << "A_1234567890_1234567890" << "A_1234567890";
    QTest::newRow("digits not at the end") << "B_12345678901x" << "B_12345678901x";
    QTest::newRow("no underscore") << "C12345678901" << "C12345678901";
}

void TestStudentHomePage::displayCourseName()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QCOMPARE(StudentHomePage::_displayCourseName(name), shown);
}

void TestStudentHomePage::leafIds_data()
{
    QTest::addColumn<QString>("outline");
    QTest::addColumn<QStringList>("leaves");
    QTest::newRow("tree") << kOutline << QStringList{"1.1", "1.2", "2"};
    // The outline has no line for 7, the parent that 7.1 implies. That parent must not turn up
    // among the leaves, so the result is 7.1 alone.
    QTest::newRow("placeholder parent is no leaf") << "7.1 A" << QStringList{"7.1"};
    QTest::newRow("empty") << "" << QStringList{};
    QTest::newRow("no knowledge points") << "just some prose\nand more" << QStringList{};
}

void TestStudentHomePage::leafIds()
{
    QFETCH(QString, outline);
    QFETCH(QStringList, leaves);
    // Compared as sets, so the order in which the leaves are found does not matter.
    QCOMPARE(StudentHomePage::_computeLeafIds(outline), QSet<QString>(leaves.begin(), leaves.end()));
}

void TestStudentHomePage::progressPercent_data()
{
    QTest::addColumn<QStringList>("leaves");
    // key:lit:percent
    QTest::addColumn<QStringList>("rows");
    // The expected figure is the average over the leaves, not over the rows: each leaf brings 0 to
    // 100, and the sum is divided by the number of leaves and rounded.
    QTest::addColumn<int>("percent");
    // With no leaves there is nothing to divide by, and the result is 0 even though a lit row
    // exists.
    QTest::newRow("no leaves") << QStringList{} << QStringList{"a:1:100"} << 0;
    QTest::newRow("lit with 0 counts 100") << QStringList{"a"} << QStringList{"a:1:0"} << 100;
    QTest::newRow("not lit with 0 counts 0") << QStringList{"a"} << QStringList{"a:0:0"} << 0;
    QTest::newRow("150 clamps to 100") << QStringList{"a"} << QStringList{"a:0:150"} << 100;
    // The negative value is raised to 0 before averaging: (0 + 50) / 2 = 25. Averaging first would
    // give 22.5.
    QTest::newRow("-5 clamps to 0") << QStringList{"a", "b"} << QStringList{"a:0:-5", "b:0:50"} << 25;
    // (100 + 33) / 2 = 66.5, which is shown as 67.
    QTest::newRow("66.5 rounds up") << QStringList{"a", "b"} << QStringList{"a:0:100", "b:0:33"} << 67;
    QTest::newRow("other keys and view state ignored")
        << QStringList{"a", "b"} << QStringList{"a:0:40", "x:1:100", "__view_state__:1:100"} << 20;
    // Two of the three leaves have no row but still count in the divisor: 100 / 3 = 33.3, shown as
    // 33.
    QTest::newRow("leaf without row counts 0") << QStringList{"a", "b", "c"} << QStringList{"a:1:100"} << 33;
}

void TestStudentHomePage::progressPercent()
{
    QFETCH(QStringList, leaves);
    QFETCH(QStringList, rows);
    QFETCH(int, percent);
    std::vector<ProgressEntry> entries;
    for (const QString &r : rows) {
        const QStringList parts = r.split(QLatin1Char(':'));
        // Value-initialised, so the fields that the short row text does not mention are not left
        // with random contents.
        ProgressEntry e{};
        e.kpKey = parts[0];
        e.lit = parts[1] == QLatin1String("1");
        e.litPercent = parts[2].toLongLong();
        entries.push_back(e);
    }
    QCOMPARE(StudentHomePage::_calculateProgressPercent(entries, QSet<QString>(leaves.begin(), leaves.end())),
             percent);
}

void TestStudentHomePage::courseListFollowsDatabase()
{
    HomeWorld w;
    w.makePage();
    drainEvents();
    // The page exists before any course does. The rows expected below therefore have to arrive
    // through its watch on the database, without a refresh or a cycle.
    QCOMPARE(w.page->courses()->rowCount(), 0);

    const qint64 algebra = w.addCourse(QStringLiteral("Algebra_1734567890123"), 11);
    const qint64 noFolder = w.addCourse(QStringLiteral("Geometry"), std::nullopt, std::nullopt);
    // A folder path made only of blanks counts like no path at all: the course is listed but
    // cannot be opened.
    const qint64 blankFolder = w.addCourse(QStringLiteral("Physics"), std::nullopt, QStringLiteral("   "));
    // Another student's course is not listed.
    const qint64 other = w.db().createUser(QStringLiteral("other"), QStringLiteral("x"), QStringLiteral("student"));
    w.db().assignStudent(w.db().createCourseVersion(w.teacherId, QStringLiteral("Music"), std::nullopt, 2, kOutline),
                         other);
    // A course that its teacher, signed in on this device too, keeps as
    // their own: listed and opened like any other.
    const qint64 sharer = w.db().createUser(QStringLiteral("sharer"), QStringLiteral("pin"), QStringLiteral("teacher"));
    const qint64 kept = w.db().createCourseVersion(sharer, QStringLiteral("Optics"), QStringLiteral("/t/Optics"), 2,
                                                   kOutline);
    w.db().assignStudent(kept, w.studentId);
    // Algebra, Geometry, Physics and Optics. Music is assigned to the other student and must not
    // make it five.
    QTRY_COMPARE(w.page->courses()->rowCount(), 4);

    QCOMPARE(w.row(algebra).value("title").toString(), QStringLiteral("Algebra"));
    QCOMPARE(w.row(algebra).value("openable").toBool(), true);
    QCOMPARE(w.row(noFolder).value("openable").toBool(), false);
    QCOMPARE(w.row(blankFolder).value("openable").toBool(), false);
    QCOMPARE(w.row(kept).value("openable").toBool(), true);
    // The navigator is shared by the whole process, so the spy is set up right before the call and
    // counts just this push.
    QSignalSpy pushes(&PageNavigator::instance(), &PageNavigator::pushRequested);
    w.page->openCourse(kept);
    QCOMPARE(pushes.count(), 1);
    // Before any refresh no course can be quit.
    for (const QVariantMap &r : w.page->courses()->records()) {
        // Quitting needs an enrolment read from the server, and nothing has been asked yet,
        // although Algebra is already linked.
        QCOMPARE(r.value("canQuit").toBool(), false);
        QCOMPARE(r.value("percent").toInt(), 0);
    }

    // Progress of the leaves shows through each tile's own watch.
    w.db().setProgressLit(w.studentId, algebra, QStringLiteral("1.1"), true, 0);
    // Leaf 1.1 is lit and counts 100, leaf 2 counts 50 and leaf 1.2 has no row of this student's:
    // (100 + 50 + 0) / 3 = 50. If the other student's 1.2 below were counted, it would show 83.
    w.db().setProgressLit(w.studentId, algebra, QStringLiteral("2"), false, 50);
    w.db().setProgressLit(w.studentId, algebra, QStringLiteral("1"), true, 100); // no leaf
    w.db().upsertTreeViewState(w.studentId, algebra, QStringLiteral("{}"));
    w.db().setProgressLit(other, algebra, QStringLiteral("1.2"), true, 100); // someone else
    QTRY_COMPARE(w.row(algebra).value("percent").toInt(), 50);
    QCOMPARE(w.row(noFolder).value("percent").toInt(), 0);
}

void TestStudentHomePage::firstCycleUnderOverlayThenEveryMinute()
{
    HomeWorld w;
    w.f.server.setEnrollments(nlohmann::json::array({enrollment(5, 11)}));
    // Linked to remote course 11, the one in the enrolment above. The match of these two numbers
    // is what lets the tile offer quitting after the refresh.
    const qint64 course = w.addCourse(QStringLiteral("Algebra"), 11);
    w.makePage();
    QSignalSpy states(w.page.get(), &StudentHomePage::stateChanged);
    QStringList overlaySteps;
    connect(w.page.get(), &StudentHomePage::stateChanged, this, [&] {
        // The signal may come several times while one text is showing. Only a change of text is
        // kept, so the list holds the steps in order, and texts seen without the overlay are left
        // out.
        if (w.page->overlayVisible() && (overlaySteps.isEmpty() || overlaySteps.last() != w.page->overlayText()))
            overlaySteps << w.page->overlayText();
    });

    w.page->start();
    // Checked without waiting: the cycle and its overlay have to be up when start() returns, so
    // that the user never gets at the page before the first sync.
    QVERIFY(w.page->cycleRunning());
    QVERIFY(w.page->overlayVisible());
    QCOMPARE(w.timers.activeCount(), 0); // the timer starts after the first cycle
    QTRY_VERIFY(!w.page->cycleRunning());
    QVERIFY(!w.page->overlayVisible());
    QCOMPARE(w.page->overlayText(), QString());
    QCOMPARE(overlaySteps, (QStringList{"Syncing enrollments from server...", "Syncing sessions/progress from server...",
                                        "Refreshing enrollment status..."}));
    QCOMPARE(w.timers.activeCount(), 1);
    // The enrolment synchronisation's list, then the refresh's.
    QCOMPARE(w.count("GET", "/api/enrollments"), 2);
    QTRY_VERIFY(w.row(course).value("canQuit").toBool());
    QCOMPARE(w.page->message(), QString());

    // Starting again (a second first frame) runs nothing more.
    w.page->start();
    // Had a second cycle begun, the flag would be up at once, as it was after the first start().
    QVERIFY(!w.page->cycleRunning());

    // Later cycles within a real minute: the synchronisation waits out its
    // spacing, the refresh asks every time.
    w.timers.advance(59s);
    // The minute counts from the end of the first cycle, when the timer was started. At 59 seconds
    // the total is still 2; the next second completes the interval.
    QCOMPARE(w.count("GET", "/api/enrollments"), 2);
    w.timers.advance(1s);
    QVERIFY(w.page->cycleRunning());
    QVERIFY(!w.page->overlayVisible()); // periodic cycles run without it
    QTRY_VERIFY(!w.page->cycleRunning());
    // One more request, not two: within the spacing only the refresh asks for the list, while the
    // enrolment synchronisation skips its turn.
    QCOMPARE(w.count("GET", "/api/enrollments"), 3);
    w.timers.advance(60s);
    QTRY_COMPARE(w.count("GET", "/api/enrollments"), 4);
    QTRY_VERIFY(!w.page->cycleRunning());

    // A page that is gone stops its timer.
    w.page.reset();
    // The clock outlives the page here, so a timer left behind would show up as active and would
    // call into a page that is gone.
    QCOMPARE(w.timers.activeCount(), 0);
}

void TestStudentHomePage::tickDuringRunningCycleDoesNothing()
{
    HomeWorld w;
    QVERIFY(w.startPage());
    QCOMPARE(w.count("GET", "/api/enrollments"), 2); // synchronisation and refresh

    w.timers.advance(60s);
    QVERIFY(w.page->cycleRunning()); // waiting for the backend
    // The event loop has not run between the two ticks, so the first cycle cannot have had its
    // answer yet. That makes the overlap certain instead of a matter of timing.
    w.timers.advance(60s);           // this tick finds the cycle running
    QTRY_VERIFY(!w.page->cycleRunning());
    // Gives a cycle that had been queued instead of dropped the time to show itself as a fourth
    // request.
    QTest::qWait(20);
    QCOMPARE(w.count("GET", "/api/enrollments"), 3);
    // The next tick tries again.
    w.timers.advance(60s);
    QTRY_COMPARE(w.count("GET", "/api/enrollments"), 4);
    QTRY_VERIFY(!w.page->cycleRunning());
}

void TestStudentHomePage::failingSyncStillRefreshesEnrollments()
{
    HomeWorld w;
    w.f.server.setEnrollments(nlohmann::json::array({enrollment(5, 11)}));
    const qint64 course = w.addCourse(QStringLiteral("Algebra"), 11);
    // A stored key that no longer decodes makes the session sync fail.
    runTask(w.services().secureStorage().writeUserPrivateKey(w.remoteId, QStringLiteral("not a key")));
    // Both halves are present but unreadable. Missing keys would not do for this test, since the
    // sync returns quietly without a pair and there would be no failure to report.
    runTask(w.services().secureStorage().writeUserPublicKey(w.remoteId, QStringLiteral("not a key either")));
    QVERIFY(w.startPage());
    QVERIFY(w.page->message().startsWith(QStringLiteral("Session sync failed: ")));
    // Some reason has to follow the prefix; its wording belongs to the decoder and is not pinned
    // here.
    QVERIFY(w.page->message().size() > QStringLiteral("Session sync failed: ").size());
    QVERIFY(w.page->messageIsError());
    QVERIFY(!w.page->overlayVisible());
    // The second request is the refresh, which comes after the session sync. It shows that the
    // failure did not cut the cycle short.
    QCOMPARE(w.count("GET", "/api/enrollments"), 2); // synchronisation and refresh
    QVERIFY(w.row(course).value("canQuit").toBool());
    // The timer keeps running after a failed cycle.
    QCOMPARE(w.timers.activeCount(), 1);
    // The failure has to release the running mark as well, or later cycles would find the sync
    // busy.
    QVERIFY(!w.services().sessionSyncService().isRunning());
}

void TestStudentHomePage::failingEnrollmentSyncStillSyncsSessions()
{
    HomeWorld w;
    // With a usable pair the session sync goes to the server. Without one it would end quietly,
    // and the manifest request checked below would not be made.
    w.plantKeyPair();
    // The deletion events fail; the page's own enrolment refresh works.
    w.f.server.setCannedResponse("GET", "/api/enrollments/deletion-events", 500, R"({"message":"Events are down"})");
    QVERIFY(w.startPage());
    // The text after the prefix is the "message" field of the server's reply. The enrolment
    // failure is shown under the same prefix as a session failure.
    QCOMPARE(w.page->message(), QStringLiteral("Session sync failed: Events are down"));
    QVERIFY(w.page->messageIsError());
    // The manifest is asked for by the session sync, so one request shows that it ran although the
    // enrolment part before it had failed.
    QCOMPARE(w.count("GET", "/api/sync/download-manifest"), 1);
    QVERIFY(!w.services().enrollmentSyncService().isRunning());
    QVERIFY(!w.services().sessionSyncService().isRunning());
}

// Her teacher signed in on this device and keeps the enrolled course here as
// their own: a cycle assigns her to it, and it opens from her home.
void TestStudentHomePage::teachersOwnCourseIsStudied()
{
    HomeWorld w;
    w.plantKeyPair();
    // The remote id 77 is the teacher_id that enrollment() writes. It ties the enrolment from the
    // server to this local teacher.
    const qint64 teacher = w.db().createUser(QStringLiteral("sharer"), QStringLiteral("pin"), QStringLiteral("teacher"),
                                             std::nullopt, 77);
    const qint64 own = w.db().createCourseVersion(teacher, QStringLiteral("Algebra"), QStringLiteral("/t/Algebra"), 2,
                                                  kOutline);
    w.db().upsertCourseRemoteLink(own, 11);
    nlohmann::json e = enrollment(5, 11);
    e["course_subject"] = "Algebra";
    // With a bundle version named, the synchronisation has something it could download. That gives
    // the later check for zero downloads its meaning.
    e["latest_bundle_version_id"] = 40;
    w.f.server.setEnrollments(nlohmann::json::array({e}));
    QVERIFY(w.startPage());
    QVERIFY(!w.page->messageIsError());
    QCOMPARE(w.count("GET", "/api/bundles/download"), 0);
    // The test never assigned the student to the course. The row can only come from the assignment
    // made during the cycle.
    QTRY_COMPARE(w.page->courses()->rowCount(), 1);
    QCOMPARE(w.row(own).value("openable").toBool(), true);
    QSignalSpy pushes(&PageNavigator::instance(), &PageNavigator::pushRequested);
    w.page->openCourse(own);
    QCOMPARE(pushes.count(), 1);
    const CourseVersion after = *w.db().getCourseVersionById(own);
    // Studying the course must not take it from its teacher: the owner and the folder are what
    // they were before the cycle.
    QCOMPARE(after.teacherId, teacher);
    QCOMPARE(after.sourcePath, std::optional<QString>(QStringLiteral("/t/Algebra")));
}

void TestStudentHomePage::courseKeyRefusalReadsPlainly_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("shown");
    // The number in the failure is the remote course id. Course 11 is linked to the local Algebra,
    // so the message can name it; course 99 in later rows has no local course and is shown by its
    // number.
    QTest::newRow("English, a course of hers")
        << false << "Bad state: Course keys do not match for course 11."
        << "Session sync failed: the server's encryption keys for \"Algebra\" do not belong to this account, so its "
           "sessions were not exchanged. Your sessions stay on this device; ask your teacher to check the course.";
    QTest::newRow("Chinese, a course of hers")
        << true << "Bad state: Course keys do not match for course 11."
        << "会话同步失败：服务器上“Algebra”的加密密钥与此账号不符，因此没有同步该课程的会话。你的会话仍保存在本设备上，"
           "请联系老师检查该课程。";
    QTest::newRow("English, a course not on this device")
        << false << "Bad state: Course keys do not match for course 99."
        << "Session sync failed: the server's encryption keys for \"course 99\" do not belong to this account, so its "
           "sessions were not exchanged. Your sessions stay on this device; ask your teacher to check the course.";
    QTest::newRow("Chinese, a course not on this device")
        << true << "Bad state: Course keys do not match for course 99."
        << "会话同步失败：服务器上“课程 99”的加密密钥与此账号不符，因此没有同步该课程的会话。你的会话仍保存在本设备上，"
           "请联系老师检查该课程。";
    QTest::newRow("English, the teacher has no key yet")
        << false << "Bad state: The teacher of course 11 has no encryption key yet."
        << "Session sync failed: the teacher of \"Algebra\" has not signed in to Brightlore since the course was "
           "published, so there is no key yet to seal its sessions for them. Your sessions stay on this device and "
           "are sent once they have.";
    QTest::newRow("Chinese, the teacher has no key yet")
        << true << "Bad state: The teacher of course 11 has no encryption key yet."
        << "会话同步失败：“Algebra”的老师自课程发布以来还没有登录过晓光学伴，因此还没有可用于加密会话的密钥。"
           "你的会话仍保存在本设备上，老师登录后会自动发送。";
    // Without a course number the failure does not fit the known pattern, so the raw text is shown
    // after the usual prefix.
    QTest::newRow("other failures as they came") << false << "Bad state: Course keys do not match."
                                                  << "Session sync failed: Bad state: Course keys do not match.";
}

// The session sync's refusal of a course's keys names the course and says
// that nothing on the device was lost, in her language.
void TestStudentHomePage::courseKeyRefusalReadsPlainly()
{
    QFETCH(bool, chinese);
    QFETCH(QString, failure);
    QFETCH(QString, shown);
    HomeWorld w;
    // Set before the page is made, so the page sees one language from start to end.
    if (chinese)
        w.f.l10n.setLocale(QLocale(QLocale::Chinese));
    w.f.server.setEnrollments(nlohmann::json::array({enrollment(5, 11)}));
    w.addCourse(QStringLiteral("Algebra"), 11);
    w.openPage();
    // The translation step is called directly with the failure's text, so no sync has to be made
    // to fail in just this way.
    QCOMPARE(w.page->_syncFailureText(failure), shown);
}

void TestStudentHomePage::enrollmentStateNeedsStudentWithRemoteId()
{
    // Any role but exactly "student" sees the page without enrolment state.
    HomeWorld w("Student");
    // The server does list an enrolment for the linked course. A tile that cannot be quit is
    // therefore due to the role, which differs from "student" by its capital letter, and not to
    // missing data.
    w.f.server.setEnrollments(nlohmann::json::array({enrollment(5, 11)}));
    const qint64 course = w.addCourse(QStringLiteral("Algebra"), 11);
    QVERIFY(w.startPage());
    QTest::qWait(20);
    // Only the synchronisation asks (every role but "teacher" has a
    // student's list); the refresh does not.
    QCOMPARE(w.count("GET", "/api/enrollments"), 1);
    QCOMPARE(w.row(course).value("canQuit").toBool(), false);
    QCOMPARE(w.page->message(), QString());
}

void TestStudentHomePage::failedRefreshKeepsPreviousState()
{
    HomeWorld w;
    w.f.server.setEnrollments(nlohmann::json::array({enrollment(5, 11)}));
    // The outer braces are the array's list, the next pair one request object, the inner ones its
    // fields. Course 12 is pending here without being enrolled, so the two courses show one flag
    // each.
    w.f.server.setStudentQuitRequests(nlohmann::json::array({{{"course_id", 12}, {"status", "pending"}}}));
    const qint64 algebra = w.addCourse(QStringLiteral("Algebra"), 11);
    const qint64 geometry = w.addCourse(QStringLiteral("Geometry"), 12);
    w.openPage();
    QVERIFY(w.row(algebra).value("canQuit").toBool());
    QVERIFY(w.row(geometry).value("quitPending").toBool());

    // Set only after openPage() has read a good state, so there is something to lose when the next
    // refresh fails.
    w.f.server.setCannedResponse("GET", "/api/enrollments", 500, R"({"message":"Database down."})");
    w.refresh();
    QCOMPARE(w.page->message(), QStringLiteral("Failed to load enrollment state: Database down."));
    QVERIFY(w.page->messageIsError());
    // A failed answer must not be taken for an empty list. If it were, both flags would drop and
    // the student could no longer ask to quit.
    QVERIFY(w.row(algebra).value("canQuit").toBool());
    QVERIFY(w.row(geometry).value("quitPending").toBool());

    w.page->clearMessage();
    QCOMPARE(w.page->message(), QString());
}

void TestStudentHomePage::quitRequestsListedAs404CountAsNone()
{
    HomeWorld w;
    w.f.server.setEnrollments(nlohmann::json::array({enrollment(5, 11)}));
    // The server now answers this path with 404, as one without the route would. That is read as
    // "no requests", unlike other failures, which are reported.
    w.f.server.removeRoute("GET", "/api/enrollments/quit-requests");
    const qint64 algebra = w.addCourse(QStringLiteral("Algebra"), 11);
    w.openPage();
    QCOMPARE(w.page->message(), QString());
    QVERIFY(w.row(algebra).value("canQuit").toBool());
    QVERIFY(!w.row(algebra).value("quitPending").toBool());
}

void TestStudentHomePage::quitRefused_data()
{
    QTest::addColumn<bool>("linked");
    QTest::addColumn<bool>("enrolled");
    QTest::addColumn<bool>("pending");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("isError");
    QTest::addColumn<int>("extraRefreshes");
    // The account is enrolled in course 11, but the local course has no link to it. The missing
    // link is noticed first, and no request goes out to look further.
    QTest::newRow("not linked") << false << true << false
                                << "Cannot request quit: this course is not linked to the server." << true << 0;
    // Waiting for approval is a normal state, so this refusal is shown as information and not as
    // an error.
    QTest::newRow("already pending") << true << true << true << "Quit request already pending for \" Algebra_1734567890123\"."
                                     << false << 0;
    QTest::newRow("no enrolment after one refresh")
        << true << false << false
        << "Cannot request quit: no active server enrollment found for \" Algebra_1734567890123\"." << true << 1;
}

void TestStudentHomePage::quitRefused()
{
    QFETCH(bool, linked);
    QFETCH(bool, enrolled);
    QFETCH(bool, pending);
    QFETCH(QString, message);
    QFETCH(bool, isError);
    QFETCH(int, extraRefreshes);

    HomeWorld w;
    if (enrolled)
        w.f.server.setEnrollments(nlohmann::json::array({enrollment(5, 11)}));
    if (pending)
        w.f.server.setStudentQuitRequests(nlohmann::json::array({{{"course_id", 11}, {"status", "pending"}}}));
    // The messages name the stored subject, not the display name.
    const qint64 course = w.addCourse(QStringLiteral(" Algebra_1734567890123"),
                                      linked ? std::optional<qint64>(11) : std::nullopt);
    w.openPage();
    // openPage() has already asked for the list, so only the difference from here on belongs to
    // the press on quit.
    const int before = w.count("GET", "/api/enrollments");

    w.page->requestQuit(course);
    QTRY_COMPARE(w.page->message(), message);
    QCOMPARE(w.page->messageIsError(), isError);
    QCOMPARE(w.page->dialogKind(), QString());
    QCOMPARE(w.count("GET", "/api/enrollments"), before + extraRefreshes);
    QCOMPARE(w.count("POST", "/api/enrollments/5/quit-request"), 0);
}

void TestStudentHomePage::quitWithoutSignedInUser()
{
    HomeWorld w;
    const qint64 course = w.addCourse(QStringLiteral("Algebra"), 11);
    w.makePage();
    drainEvents();
    // Read while the user is still signed in, because the step below takes the course row itself
    // and not its id.
    const CourseVersion row = *w.db().getCourseVersionById(course);
    runTask(w.f.app->auth()->logout());
    // Calling the step itself lets runTask wait for its end, so the message can be read without
    // polling.
    runTask(w.page->_requestQuitCourse(row));
    QCOMPARE(w.page->message(), QStringLiteral("Not logged in."));
    QVERIFY(w.page->messageIsError());
}

void TestStudentHomePage::quitDialogClosedSendsNothing()
{
    HomeWorld w;
    w.f.server.setEnrollments(nlohmann::json::array({enrollment(5, 11)}));
    const qint64 course = w.addCourse(QStringLiteral("Algebra"), 11);
    w.openPage();

    QVERIFY2(w.openQuitDialog(course), qPrintable(w.page->dialogKind()));
    QCOMPARE(w.page->dialogTitle(), QStringLiteral("Request quit: Algebra"));
    // An invalid QVariant means no answer. An empty string is something else: a valid answer that
    // sends a request with an empty reason.
    w.page->answerDialog(QVariant()); // closed, or "Cancel"
    QTRY_COMPARE(w.page->dialogKind(), QString());
    // Leaves time for a request sent by mistake to reach the server before the count of zero is
    // taken.
    QTest::qWait(20);
    QCOMPARE(w.count("POST", "/api/enrollments/5/quit-request"), 0);
    QCOMPARE(w.page->message(), QString());
    QVERIFY(!w.row(course).value("quitSending").toBool());
}

void TestStudentHomePage::quitSendsReasonAsTypedThenShowsPending_data()
{
    QTest::addColumn<QString>("reason");
    QTest::newRow("empty reason") << "";
    // Blanks and the line break have to arrive unchanged; trimming the text on the way would fail
    // this row.
    QTest::newRow("kept as typed") << "  moving away \n";
}

void TestStudentHomePage::quitSendsReasonAsTypedThenShowsPending()
{
    QFETCH(QString, reason);
    HomeWorld w;
    w.f.server.setEnrollments(nlohmann::json::array({enrollment(5, 11)}));
    // The backend lists the request as pending once it has it.
    FakeBackendServer &server = w.f.server;
    server.route("POST", "/api/enrollments/*/quit-request", [&server](const httplib::Request &req, httplib::Response &res) {
        if (!server.authenticate(req, res))
            return;
        // Pending appears on the server only once the request has come in. A tile that shows it
        // must have got it from a refresh made after sending, not from the state read when the
        // page opened.
        server.setStudentQuitRequests(nlohmann::json::array(
            {{{"course_id", 11}, {"status", "pending"}}, {{"course_id", 12}, {"status", "rejected"}}}));
        FakeBackendServer::sendJson(res, 200, {{"ok", true}});
    });
    const qint64 course = w.addCourse(QStringLiteral("Algebra"), 11);
    w.openPage();

    QVERIFY2(w.openQuitDialog(course), qPrintable(w.page->dialogKind()));
    QVERIFY(!w.row(course).value("quitPending").toBool());
    // While the request is under way the tile shows it, and a second press
    // does nothing.
    bool sawSending = false;
    // Starts with a text that is no dialog kind, so a handler that never ran cannot be mistaken
    // for one that saw no dialog.
    QString dialogOnSecondPress = QStringLiteral("not pressed");
    connect(w.page->courses(), &QAbstractItemModel::dataChanged, this, [&] {
        // The handler presses at the very moment the tile first shows the sending mark; polling
        // could miss that short time.
        if (sawSending || !w.row(course).value("quitSending").toBool())
            return;
        // Set before the press, because the press could change the model again and lead straight
        // back into this handler.
        sawSending = true;
        w.page->requestQuit(course);
        dialogOnSecondPress = w.page->dialogKind();
    });
    w.page->answerDialog(reason);
    QTRY_VERIFY(sawSending);
    QCOMPARE(dialogOnSecondPress, QString());

    QTRY_VERIFY(!w.row(course).value("quitSending").toBool());
    QCOMPARE(w.page->message(),
             QStringLiteral("Quit request sent for \"Algebra\". Waiting for teacher approval."));
    QVERIFY(!w.page->messageIsError());
    QVERIFY(w.row(course).value("quitPending").toBool());
    const auto sent = server.lastRequest("/api/enrollments/5/quit-request");
    QVERIFY(sent);
    // The whole body is compared, so an additional field would fail the test as well as a changed
    // reason.
    QCOMPARE(nlohmann::json::parse(sent->body), (nlohmann::json{{"reason", reason.toStdString()}}));
    QVERIFY(QString::fromStdString(sent->header("Authorization")).startsWith(QStringLiteral("Bearer ")));
    // Two presses, one request: the second press had no effect while the first was being sent.
    QCOMPARE(w.count("POST", "/api/enrollments/5/quit-request"), 1);
}

void TestStudentHomePage::quitFailureIsShown()
{
    HomeWorld w;
    w.f.server.setEnrollments(nlohmann::json::array({enrollment(5, 11)}));
    w.f.server.setCannedResponse("POST", "/api/enrollments/5/quit-request", 409,
                                 R"({"message":"Quit request already exists."})");
    const qint64 course = w.addCourse(QStringLiteral("Algebra"), 11);
    w.openPage();

    QVERIFY2(w.openQuitDialog(course), qPrintable(w.page->dialogKind()));
    w.page->answerDialog(QStringLiteral("bye"));
    QTRY_COMPARE(w.page->message(), QStringLiteral("Quit request failed: Quit request already exists."));
    QVERIFY(!w.row(course).value("quitSending").toBool());
    QVERIFY(w.page->messageIsError());
    // The refusal leaves the enrolment as it was, so the student can ask again.
    QVERIFY(w.row(course).value("canQuit").toBool());
}

void TestStudentHomePage::quitMessageLeavesWithItsCourse_data()
{
    QTest::addColumn<bool>("itsCourseGoes"); // else another course goes
    QTest::newRow("its course taken away") << true;
    QTest::newRow("another course taken away") << false;
}

// "Waiting for teacher approval" stays while the course is there and leaves
// with it: the sync takes a course away once its quit was approved.
void TestStudentHomePage::quitMessageLeavesWithItsCourse()
{
    QFETCH(bool, itsCourseGoes);
    HomeWorld w;
    w.f.server.setEnrollments(nlohmann::json::array({enrollment(5, 11)}));
    const qint64 course = w.addCourse(QStringLiteral("Algebra"), 11);
    // Not enrolled and not asked about; it is here so that a course can leave the list that the
    // message does not speak of.
    const qint64 other = w.addCourse(QStringLiteral("Biology"), 12);
    w.openPage();

    QVERIFY2(w.openQuitDialog(course), qPrintable(w.page->dialogKind()));
    w.page->answerDialog(QStringLiteral("bye"));
    const QString sent = QStringLiteral("Quit request sent for \"Algebra\". Waiting for teacher approval.");
    QTRY_COMPARE(w.page->message(), sent);
    // Sending has to be over first. Otherwise the end of the request could still write its message
    // after the course was deleted.
    QTRY_VERIFY(!w.row(course).value("quitSending").toBool());

    w.db().deleteCourseVersion(itsCourseGoes ? course : other);
    // The deletion reaches the page through its watch on the database. Waiting for one remaining
    // row makes sure the page has noticed it before the message is checked.
    QTRY_COMPARE(w.page->courses()->rowCount(), 1);
    QCOMPARE(w.page->message(), itsCourseGoes ? QString() : sent);
}

void TestStudentHomePage::serverCopyDeclinedOrNotStudent_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<bool>("asked");
    QTest::newRow("declined") << "student" << true;
    QTest::newRow("not a student") << "Student" << false;
}

void TestStudentHomePage::serverCopyDeclinedOrNotStudent()
{
    QFETCH(QString, role);
    QFETCH(bool, asked);
    HomeWorld w(role.toStdString());
    w.plantKeyPair();
    w.makePage();
    QSignalSpy states(w.page.get(), &StudentHomePage::stateChanged);
    w.page->takeServerCopy();
    // Read without waiting, since the question is put up within the call itself. For any role but
    // "student" the call ends without one.
    QCOMPARE(w.page->dialogKind(), asked ? QStringLiteral("serverCopy") : QString());
    if (asked) {
        QCOMPARE(w.page->dialogTitle(), QStringLiteral("Take server copy"));
        w.page->answerDialog(QVariant());
        QTRY_COMPARE(w.page->dialogKind(), QString());
    }
    QTest::qWait(20);
    QVERIFY(!w.page->cycleRunning());
    QVERIFY(!w.page->overlayVisible());
    QCOMPARE(w.page->message(), QString());
    // No state change at all, not even a short one: an overlay that flashed up and went would be
    // counted here although the checks above passed.
    QCOMPARE(states.count(), 0);
}

void TestStudentHomePage::serverCopyGuardsKeepEverything_data()
{
    QTest::addColumn<bool>("keyPair");
    QTest::addColumn<QString>("message");
    // This text has no %1; the test adds the sentence about the saved copy itself. The missing
    // pair is found only after the copy was made.
    QTest::newRow("no key pair") << false
                                 << "Take server copy failed: Bad state: Session sync key is not ready. Log out and "
                                    "log in again first.";
    // The server holds nothing for this student: its copy is empty.
    QTest::newRow("server copy taken") << true
                                       << "Server copy completed. Local session/progress now matches server data. "
                                          "The data from before was saved to %1.";
}

void TestStudentHomePage::serverCopyGuardsKeepEverything()
{
    QFETCH(bool, keyPair);
    QFETCH(QString, message);
    HomeWorld w;
    if (keyPair)
        w.plantKeyPair();
    // Still enrolled: the enrolment part of the server copy keeps the course.
    w.f.server.setEnrollments(nlohmann::json::array({enrollment(5, 11)}));
    const qint64 course = w.addCourse(QStringLiteral("Algebra"), 11);
    // Written without any upload mark, so this session exists only here. That is why a copy of the
    // database is saved in both rows.
    const qint64 session = w.db().insert(ChatSessionsCompanion::insert(w.studentId, course, QStringLiteral("1.1")));
    w.db().insert(ChatMessagesCompanion::insert(session, QStringLiteral("user"), QStringLiteral("hello")));
    w.db().setProgressLit(w.studentId, course, QStringLiteral("1.1"), true, 100);
    w.makePage();
    QStringList overlaySteps;
    connect(w.page.get(), &StudentHomePage::stateChanged, this, [&] {
        // Repeated texts are kept here, because the checks below only ask whether a step was shown
        // at all.
        if (w.page->overlayVisible())
            overlaySteps << w.page->overlayText();
    });

    w.page->takeServerCopy();
    QCOMPARE(w.page->dialogKind(), QStringLiteral("serverCopy"));
    w.page->answerDialog(true);
    const QString saved = w.db().path() + QStringLiteral(".before-server-copy");
    // The server's own text carries the place for the path, while the failure's text does not.
    // Both end up naming the same file, because the copy is saved before anything is downloaded.
    if (message.contains(QLatin1String("%1")))
        message = message.arg(saved);
    else
        message += QStringLiteral(" The data from before was saved to %1.").arg(saved);
    QTRY_COMPARE(w.page->message(), message);
    QVERIFY(QFileInfo::exists(saved));
    QTRY_VERIFY(!w.page->cycleRunning());
    QCOMPARE(w.page->messageIsError(), !keyPair);
    QVERIFY(!w.page->overlayVisible());
    QVERIFY(overlaySteps.contains(QStringLiteral("Taking server copy: syncing enrollments...")));
    QVERIFY(overlaySteps.contains(QStringLiteral("Taking server copy: downloading sessions/progress...")));
    // Nothing is lost when no server copy came down; a copy that came down
    // replaces the local sessions and progress.
    const size_t kept = keyPair ? 0 : 1;
    // With a key pair the server's empty copy replaces the local rows, leaving 0; without one the
    // session and its message remain, 1 each.
    QCOMPARE(w.db().getSessionsForStudent(w.studentId).size(), kept);
    QCOMPARE(w.db().getMessagesForSession(session).size(), kept);
    QCOMPARE(bool(w.db().getProgress(w.studentId, course, QStringLiteral("1.1"))), !keyPair);
    QVERIFY(!w.services().sessionSyncService().isRunning());
    QVERIFY(!w.services().enrollmentSyncService().isRunning());
}

void TestStudentHomePage::serverCopyNamesWhatExistsOnlyHere_data()
{
    QTest::addColumn<bool>("unsent");
    QTest::addColumn<bool>("messagesOnServerKnown");
    QTest::addColumn<QString>("question");
    // Nothing exists only here: no question, and no copy is made.
    QTest::newRow("all uploaded") << false << true << QString();
    // Of the changed session, only the message written after its upload.
    QTest::newRow("unsent sessions and progress")
        << true << true
        << "2 session(s) with 4 message(s) and 1 progress row(s) on this device never reached the server and exist "
           "only here: taking the server copy deletes them. The database is saved beside itself first. Continue?";
    // Uploaded by an earlier version, which kept no record of its messages:
    // all of them count.
    QTest::newRow("uploaded before messages were recorded")
        << true << false
        << "2 session(s) with 5 message(s) and 1 progress row(s) on this device never reached the server and exist "
           "only here: taking the server copy deletes them. The database is saved beside itself first. Continue?";
}

// The server copy deletes what never reached the server: the question says
// how much, and the database is saved beside itself first, to a file that
// restores, when anything exists only here.
void TestStudentHomePage::serverCopyNamesWhatExistsOnlyHere()
{
    QFETCH(bool, unsent);
    QFETCH(bool, messagesOnServerKnown);
    QFETCH(QString, question);
    HomeWorld w;
    w.plantKeyPair();
    w.f.server.setEnrollments(nlohmann::json::array({enrollment(5, 11)}));
    const qint64 course = w.addCourse(QStringLiteral("Algebra"), 11);
    // One fixed moment serves as both the change time and the upload time, so an uploaded session
    // counts as unchanged until markSessionChanged() is called on it.
    const QDateTime t = QDateTime::fromSecsSinceEpoch(1767225600);
    DatabaseSyncStateRepository states(w.db());
    // Builds a session with the given number of messages. Without an upload time it counts as
    // never sent; with one it is on the server as it stands, until a test step changes it.
    const auto addSession = [&](const QString &kp, int messages, std::optional<QDateTime> uploaded) {
        ChatSessionsCompanion row = ChatSessionsCompanion::insert(w.studentId, course, kp);
        row.syncId = OptText(kp + QStringLiteral("-sync"));
        row.syncUpdatedAt = OptTime(t);
        row.syncUploadedAt = uploaded ? OptTime(*uploaded) : OptTime();
        const qint64 id = w.db().insert(row);
        qint64 last = 0;
        // After the loop this is the id of the newest message, which the upload record below
        // carries: messages added later lie beyond it.
        for (int i = 0; i < messages; ++i)
            last = w.db().insert(ChatMessagesCompanion::insert(id, QStringLiteral("user"), QStringLiteral("m%1").arg(i)));
        // What the upload records of the copy it sent.
        if (uploaded && messagesOnServerKnown)
            states.writeItemStateNow(QString::number(last), QStringLiteral("session_messages_on_server"), t, t,
                                     w.remoteId, kp + QStringLiteral("-sync"));
        return id;
    };
    addSession(QStringLiteral("1.1"), 4, t); // on the server as it is here
    if (unsent) {
        // Together with the changed session this gives the figures in the question: 2 sessions, 3
        // + 1 = 4 messages when the upload was recorded, and 3 + 2 = 5 when it was not.
        addSession(QStringLiteral("1.2"), 3, std::nullopt);               // never uploaded
        const qint64 changed = addSession(QStringLiteral("1.3"), 1, t); // changed after its upload
        w.db().insert(ChatMessagesCompanion::insert(changed, QStringLiteral("user"), QStringLiteral("later")));
        // Adding a message does not by itself stand for a change here; the session is marked
        // explicitly, as an edit after the upload would.
        w.db().markSessionChanged(changed);
        w.db().setProgressLit(w.studentId, course, QStringLiteral("1.1"), true, 100);
    }
    const size_t sessionsBefore = w.db().getSessionsForStudent(w.studentId).size();
    w.makePage();

    w.page->takeServerCopy();
    QCOMPARE(w.page->dialogKind(), QStringLiteral("serverCopy"));
    // For the row where all is uploaded the expected text is a null string, which compares equal
    // to an empty one.
    QCOMPARE(w.page->dialogText(), question);
    w.page->answerDialog(true);
    const QString saved = w.db().path() + QStringLiteral(".before-server-copy");
    const QString done = QStringLiteral("Server copy completed. Local session/progress now matches server data.");
    QTRY_COMPARE(w.page->message(),
                 unsent ? done + QStringLiteral(" The data from before was saved to %1.").arg(saved) : done);
    QTRY_VERIFY(!w.page->cycleRunning());
    QCOMPARE(w.page->dialogText(), QString());
    QCOMPARE(w.db().getSessionsForStudent(w.studentId).size(), size_t(0));
    // A copy is made exactly when something would be lost; with everything on the server no file
    // appears.
    QCOMPARE(QFileInfo::exists(saved), unsent);
    if (!unsent)
        return;

    // The saved copy is a backup the restore takes, holding what was here,
    // readable by its owner only.
    QCOMPARE(QFile::permissions(saved) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    BackupService::checkBackupFile(saved);
    // Opens the saved file as a database of its own beside the live one, so the counts below come
    // from the copy and not from the emptied original.
    const std::unique_ptr<AppDatabase> copy = AppDatabase::openFile(saved);
    QCOMPARE(copy->getSessionsForStudent(w.studentId).size(), sessionsBefore);
    QVERIFY(copy->getProgress(w.studentId, course, QStringLiteral("1.1")));
}

void TestStudentHomePage::serverCopyKeepsTheNewestCopies_data()
{
    QTest::addColumn<bool>("localOnly");
    QTest::newRow("a session only here at each press") << true;
    QTest::newRow("nothing only here") << false;
}

// Three presses: each saves a copy only when something exists only here;
// the newest copies stay, under names that move on, and older ones this
// button made go.
void TestStudentHomePage::serverCopyKeepsTheNewestCopies()
{
    QFETCH(bool, localOnly);
    HomeWorld w;
    w.plantKeyPair();
    w.f.server.setEnrollments(nlohmann::json::array({enrollment(5, 11)}));
    const qint64 course = w.addCourse(QStringLiteral("Algebra"), 11);
    const QString base = w.db().path() + QStringLiteral(".before-server-copy");
    // Copies an earlier version numbered on without end.
    for (const QString &old : {base, base + QStringLiteral(".2"), base + QStringLiteral(".7")}) {
        // Plain text instead of a database, so a file that was left alone can be told from one
        // that was replaced. It is closed at the end of each round, before the page looks at it.
        QFile file(old);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("an earlier copy");
    }
    // Not a copy of this button's: it stays.
    const QString other = base + QStringLiteral(".notes");
    {
        QFile file(other);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("mine");
    }
    w.makePage();
    for (int press = 1; press <= 3; ++press) {
        if (localOnly) {
            // The key names the press, so a copy can later be matched to the press that made it.
            // The server's empty copy removes the session again, so the next press starts with
            // none.
            const qint64 session = w.db().insert(
                ChatSessionsCompanion::insert(w.studentId, course, QStringLiteral("press %1").arg(press)));
            w.db().insert(ChatMessagesCompanion::insert(session, QStringLiteral("user"), QStringLiteral("hello")));
        }
        w.page->takeServerCopy();
        QCOMPARE(w.page->dialogKind(), QStringLiteral("serverCopy"));
        QCOMPARE(w.page->dialogText().isEmpty(), !localOnly);
        w.page->answerDialog(true);
        // Each press downloads the server's copy once, then ends.
        QTRY_COMPARE(w.count("GET", "/api/sync/download-manifest"), press);
        QTRY_VERIFY(!w.page->cycleRunning());
        QVERIFY2(w.page->message().startsWith(QStringLiteral("Server copy completed.")), qPrintable(w.page->message()));
        // The message names a file only when one was written.
        QCOMPARE(w.page->message().contains(base), localOnly);
    }

    QVERIFY(QFileInfo::exists(other));
    // Three copies are kept at most: the plain name, .2 and .3. With three presses and earlier
    // files present, a fourth would show here.
    QVERIFY(!QFileInfo::exists(base + QStringLiteral(".4")));
    if (!localOnly) {
        // Without a copy to make nothing is touched: the earlier copies stay
        // as they were and none was added.
        QVERIFY(QFileInfo::exists(base + QStringLiteral(".7")));
        for (const QString &name : {base, base + QStringLiteral(".2")}) {
            QFile file(name);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("an earlier copy"));
        }
        QVERIFY(!QFileInfo::exists(base + QStringLiteral(".3")));
        return;
    }
    // Numbers beyond the kept ones are cleared too, even where the numbering had a gap between .2
    // and .7.
    QVERIFY(!QFileInfo::exists(base + QStringLiteral(".7")));
    // Newest first: each copy holds the session of its press.
    for (int index = 1; index <= 3; ++index) {
        // Index 1 is the plain name, index 2 ends in .2 and index 3 in .3; the newest copy has no
        // number.
        const QString name = index == 1 ? base : base + u'.' + QString::number(index);
        // Qt reports the current user's rights beside the owner's. Those two flags are masked out,
        // so what is left must be reading and writing for the owner and nothing for group or
        // others.
        QCOMPARE(QFile::permissions(name) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const std::unique_ptr<AppDatabase> copy = AppDatabase::openFile(name);
        const std::vector<ChatSession> sessions = copy->selectRows<ChatSession>();
        QCOMPARE(sessions.size(), size_t(1));
        // Each new copy pushes the older ones one name further. Index 1 therefore holds press 3,
        // index 2 press 2 and index 3 press 1, which is 4 - index.
        QCOMPARE(sessions.front().kpKey, QStringLiteral("press %1").arg(4 - index));
    }
}

void TestStudentHomePage::sessionSyncLeastFormGuards()
{
    HomeWorld w;
    SessionSyncService &sync = w.services().sessionSyncService();
    User user = *w.f.app->auth()->currentUser();
    User noRemote = user;
    // Changes only this copy of the user; the signed-in user keeps the remote id and serves for
    // the case without a key pair further down.
    noRemote.remoteUserId = std::nullopt;
    try {
        runTask(sync.forcePullFromServer(noRemote));
        QFAIL("no failure");
    } catch (const StateError &e) {
        QCOMPARE(e.message(), QStringLiteral("Remote user id missing."));
    }
    // An id of 0 is treated as missing, just like no id.
    noRemote.remoteUserId = 0;
    QVERIFY_THROWS_EXCEPTION(StateError, runTask(sync.forcePullFromServer(noRemote)));
    // The quiet forms return without a remote id or without a key pair.
    runTask(sync.syncIfReady(noRemote));
    // This user has a remote id, but no pair was planted in this world, so the sync has nothing to
    // work with and ends without an exception.
    runTask(sync.syncIfReady(user));
    runTask(w.services().enrollmentSyncService().syncIfReady(noRemote, true));
    // Unlike the session sync, the enrolment sync's forced form does not throw without a remote
    // id; an exception would come out of runTask and fail the test.
    runTask(w.services().enrollmentSyncService().forcePullFromServer(noRemote));
    QVERIFY(!sync.isRunning());
}

void TestStudentHomePage::openCourse()
{
    HomeWorld w;
    const qint64 course = w.addCourse(QStringLiteral("Algebra_1734567890123"), 11);
    const qint64 noFolder = w.addCourse(QStringLiteral("Geometry"), std::nullopt, std::nullopt);
    w.makePage();
    QTRY_COMPARE(w.page->courses()->rowCount(), 2);
    QSignalSpy pushes(&PageNavigator::instance(), &PageNavigator::pushRequested);
    w.page->openCourse(noFolder);
    // A course without a folder is refused in openCourse() itself, not merely shown as closed by
    // the tile.
    QCOMPARE(pushes.count(), 0);
    w.page->openCourse(course);
    QCOMPARE(pushes.count(), 1);
    // The signal's first argument is the page's URL, the second the properties the new page is
    // given.
    const QUrl url = pushes[0][0].toUrl();
    const QVariantMap properties = pushes[0][1].toMap();
    if (url.fileName() == QLatin1String("SkillTreePage.qml")) {
        QCOMPARE(properties.value("courseVersionId").toLongLong(), course);
        QCOMPARE(properties.value("isTeacher").toBool(), false);
        // The student opens her own tree, so no studentId is handed over.
        QVERIFY(!properties.contains("studentId"));
    } else {
        // Until the skill tree exists, a bare page named after the course.
        QCOMPARE(url.fileName(), QStringLiteral("PendingPage.qml"));
        QCOMPARE(properties.value("pageTitle").toString(), QStringLiteral("Algebra"));
    }
}

void TestStudentHomePage::pageShowsCoursesAndDialogs()
{
    const bool chinese = qEnvironmentVariableIsSet("BRIGHTLORE_SHOT_ZH");
    HomeWorld w;
    if (chinese)
        w.f.l10n.setLocale(QLocale(QLocale::Chinese));
    w.f.server.setEnrollments(nlohmann::json::array({enrollment(5, 11), enrollment(6, 12)}));
    w.f.server.setStudentQuitRequests(nlohmann::json::array({{{"course_id", 12}, {"status", "pending"}}}));
    const qint64 algebra = w.addCourse(QStringLiteral("Algebra_1734567890123"), 11);
    w.addCourse(QStringLiteral("Geometry"), 12);
    w.addCourse(QStringLiteral("Physics (no folder)"), std::nullopt, std::nullopt);
    w.db().setProgressLit(w.studentId, algebra, QStringLiteral("1.1"), true, 100);

    PageView view(w.f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/StudentHomePage.qml")));
    // QML builds this controller itself, so it is not driven by w.timers and w.page stays empty.
    // The helpers of HomeWorld that read w.page cannot be used here; algebraRow below stands in
    // for row().
    auto *page = view.page->property("controller").value<StudentHomePage *>();
    QVERIFY(page);
    // The first frame starts the first cycle.
    QTRY_VERIFY(page->courses()->rowCount() == 3);
    // The enrolment synchronisation's list, then the refresh's.
    QTRY_COMPARE(w.count("GET", "/api/enrollments"), 2);
    const auto algebraRow = [&] {
        for (const QVariantMap &r : page->courses()->records())
            if (r.value("courseVersionId").toLongLong() == algebra)
                return r;
        return QVariantMap();
    };
    QTRY_VERIFY(algebraRow().value("canQuit").toBool());
    QTRY_VERIFY(!page->cycleRunning());
    // Counted again after the cycle has ended, so a late third request would be noticed.
    QCOMPARE(w.count("GET", "/api/enrollments"), 2);
    QCOMPARE(view.find(QStringLiteral("home_title"))->property("text").toString(),
             chinese ? QStringLiteral("学生：stu") : QStringLiteral("Student: stu"));
    QVERIFY(view.find(QStringLiteral("course_item_") + QString::number(algebra)));
    // The label is the same in both languages, so the expected text does not depend on the locale.
    QCOMPARE(view.find(QStringLiteral("quit_") + QString::number(algebra))->property("text").toString(),
             QStringLiteral("Request Quit"));
    saveShot(view, chinese ? "home-zh-courses" : "home-en-courses");

    // The overlay over the whole page.
    page->_runSyncCycle(true);
    QTRY_VERIFY(page->overlayVisible());
    saveShot(view, chinese ? "home-zh-overlay" : "home-en-overlay");
    QTRY_VERIFY(!page->cycleRunning());

    // No dialog exists until one is asked for: a hidden dialog's bold title
    // would load a second face of the UI font for nothing.
    const auto popups = [&] {
        // Tool tips are popups too, but they belong to the buttons and may exist from the start,
        // so they are left out of the count.
        int n = 0;
        for (QObject *o : view.page->findChildren<QObject *>())
            n += o->inherits("QQuickPopup") && !o->inherits("QQuickToolTip");
        return n;
    };
    QCOMPARE(popups(), 0);

    // An information card, then an error card, cleared by its button.
    view.click(QStringLiteral("quit_") + QString::number(algebra));
    QTRY_COMPARE(page->dialogKind(), QStringLiteral("quit"));
    auto *dialog = view.find(QStringLiteral("quit_dialog"));
    // Opened turns true only when the opening transition has ended. A grab taken earlier could
    // catch the dialog half faded in.
    QTRY_VERIFY(dialog->property("opened").toBool());
    // Its box is drawn by every renderer: the style draws it with its shadow
    // as one layer effect, which software rendering (these grabs) leaves out.
    QVERIFY(waitForNextFrame(view.window.get()));
    const DrawnBackground box = drawnBackground(view.window->grabWindow(), dialog);
    // The colour found in the grabbed picture must be the one the background item asks for; a box
    // that was not drawn would let the page or its dimming show instead.
    QCOMPARE(box.fill, dialog->property("background").value<QQuickItem *>()->property("color").value<QColor>());
    // By keyboard: from the reason, Tab goes through the buttons in the order
    // they show, Shift+Tab back, each time round to the reason again. Their
    // row is a horizontal list, of buttons of unequal widths.
    QQuickWindow *window = view.window.get();
    // The round of Tab presses starts from here, so the focus has to have reached the reason
    // before the first key is sent.
    QTRY_COMPARE(window->activeFocusItem()->objectName(), QStringLiteral("quit_reason"));
    const auto tab = [window](bool forward) {
        QTest::keyClick(window, Qt::Key_Tab, forward ? Qt::NoModifier : Qt::ShiftModifier);
        return window->activeFocusItem() ? window->activeFocusItem()->objectName() : QString();
    };
    QStringList forward, back;
    // Three steps make a full round: two buttons, then the reason again. The second loop can
    // therefore start from the same place.
    for (int i = 0; i < 3; ++i)
        forward << tab(true);
    for (int i = 0; i < 3; ++i)
        back << tab(false);
    QCOMPARE(forward, (QStringList{"quit_cancel", "quit_send", "quit_reason"}));
    QCOMPARE(back, (QStringList{"quit_send", "quit_cancel", "quit_reason"}));
    view.type(QStringLiteral("quit_reason"), QStringLiteral("Moving to another school"));
    saveShot(view, chinese ? "home-zh-quit-dialog" : "home-en-quit-dialog");
    // Enter in the reason sends it, as Send does.
    view.find<QQuickItem>(QStringLiteral("quit_reason"))->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_COMPARE(w.count("POST", "/api/enrollments/5/quit-request"), 1);
    QTRY_VERIFY(page->message().startsWith(QStringLiteral("Quit request sent for")));
    QCOMPARE(nlohmann::json::parse(w.f.server.lastRequest("/api/enrollments/5/quit-request")->body)["reason"],
             "Moving to another school");
    QTRY_VERIFY(view.find(QStringLiteral("message_card"))->property("visible").toBool());
    saveShot(view, chinese ? "home-zh-info" : "home-en-info");

    // The closing dialog still covers the page while it fades out, and the next click would land
    // on it instead of on the button.
    QTRY_VERIFY(!view.find(QStringLiteral("quit_dialog"))->property("visible").toBool());
    view.click(QStringLiteral("take_server_copy"));
    QTRY_COMPARE(page->dialogKind(), QStringLiteral("serverCopy"));
    QTRY_VERIFY(view.find(QStringLiteral("server_copy_dialog"))->property("opened").toBool());
    saveShot(view, chinese ? "home-zh-copy-dialog" : "home-en-copy-dialog");
    view.click(QStringLiteral("server_copy_confirm"));
    // No key pair was planted in this world, so the copy has to fail. That gives the error card
    // the next steps need.
    QTRY_VERIFY(page->message().startsWith(QStringLiteral("Take server copy failed: ")));
    QTRY_VERIFY(!page->cycleRunning());
    saveShot(view, chinese ? "home-zh-error" : "home-en-error");

    // The dialog's dimming takes clicks until it has faded out.
    QTRY_VERIFY(!view.find(QStringLiteral("server_copy_dialog"))->property("visible").toBool());
    view.click(QStringLiteral("message_clear"));
    QTRY_COMPARE(page->message(), QString());
    QTRY_VERIFY(!view.find(QStringLiteral("message_card"))->property("visible").toBool());
}

// The figure and its bound: idle with three courses after its first sync
// cycle, beside a bare window of the same style.
void TestStudentHomePage::residentMemoryBesideBareWindow()
{
    HomeWorld w;
    w.f.server.setEnrollments(nlohmann::json::array({enrollment(5, 11), enrollment(6, 12)}));
    w.addCourse(QStringLiteral("Algebra"), 11);
    w.addCourse(QStringLiteral("Geometry"), 12);
    w.addCourse(QStringLiteral("Physics"), std::nullopt);
    // Measured before the page exists. Once its QML and fonts are loaded, the process would hold
    // them and the bare figure would come out too high.
    const qint64 bare = bareWindowHeldKiB(w.f.l10n);
    PageView view(w.f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/StudentHomePage.qml")));
    auto *page = view.page->property("controller").value<StudentHomePage *>();
    QVERIFY(page);
    // The enrolment list is asked for by the cycle itself, so once it was
    // asked for, a cycle not running is one that ended.
    QTRY_VERIFY_WITH_TIMEOUT(page->courses()->rowCount() == 3 && w.count("GET", "/api/enrollments") >= 1,
                             kHangLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!page->cycleRunning() && !page->overlayVisible(), kHangLimitMs);
    // Memory still in motion after the cycle would blur the figure, so the reading waits until the
    // window has settled.
    QVERIFY(settleForMeasurement(view.window.get()));
    const qint64 home = heldMemoryKiB();
    qInfo("%s: bare window %lld KiB, home page with three courses %lld KiB, difference %lld KiB", kHeldMemoryKind,
          bare, home, home - bare);
    // A reading of 0 means that measuring did not work, and the comparison below could then pass
    // without saying anything.
    QVERIFY(bare > 0 && home > 0);
    // Only the difference is held to the bound, so what a plain window of this style costs on the
    // machine does not count against the page.
    QVERIFY2(home - bare <= kIdleMemoryAimKiB, "above the aim for an idle home page");
}

QTEST_MAIN(TestStudentHomePage)
#include "tst_student_home_page.moc"
