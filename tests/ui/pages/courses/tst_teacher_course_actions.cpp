/*
 * Drives the teacher's course actions and the bundle versions page against a fake HTTP backend and
 * a local database, and checks the requests, stored rows, dialogs, messages and pages that result.
 * One World serves the whole run, and init() clears what a row could leave behind in it. A typical
 * test makes a local course through World, builds a Host that stands in for the home screen, and
 * attaches a DialogAnswers that replies from the event loop. It then notes the length of the
 * request log as a mark, runs a coroutine to its end with runTask, and compares what was logged
 * after the mark with the row's expected values.
 */
#include "app/snack_bar_host.h"
#include "db/app_database.h"
#include "services/shell/log_crypto_service.h"
#include "services/bundles/marketplace_api_service.h"
#include "ui/pages/courses/bundle_versions_page.h"
#include "ui/pages/courses/teacher_course_actions.h"
#include "ui/pages/settings/settings_world.h"

#include "support/answer_gate.h"
#include "support/fake_backend_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <httplib.h>

#include <QSignalSpy>
#include <QtTest>

using Json = nlohmann::json;

namespace {
// One backend and one install for the whole run, with tara (a teacher) signed
// in and sue (a student) signed in on a second controller.
struct World {
    // Declared first, so it is destroyed last: members go in reverse order, and app, student and
    // api were all given this server's URL.
    FakeBackendServer server;
    std::unique_ptr<SettingsWorld> app;
    // Declared after app, whose database and keys it was built on, so that it goes before them.
    std::unique_ptr<AuthController> student;
    std::shared_ptr<MarketplaceApiService> api;
    qint64 teacherId = 0;
    qint64 studentId = 0;

    World()
    {
        // The accounts must exist before the sign-ins below, since a failed sign-in ends the run.
        server.addAccount("tara", "pw", "teacher");
        server.addAccount("sue", "pw", "student");
        app = std::make_unique<SettingsWorld>(server.baseUrl());
        // Shares tara's database and keys but has a current user of its own, which is what lets
        // refusedForOthers act as a student within the same install.
        student = std::make_unique<AuthController>(app->db(), app->keys(), server.baseUrl());
        // The student first, so the stored tokens end up being tara's.
        if (!runTask(student->login(QStringLiteral("sue"), QStringLiteral("pw"))))
            qFatal("student sign-in failed");
        // qFatal ends the process. Going on would be pointless, because currentUser() is
        // dereferenced below without a check.
        if (!runTask(app->auth->login(QStringLiteral("tara"), QStringLiteral("pw"))))
            qFatal("teacher sign-in failed");
        teacherId = app->auth->currentUser()->id;
        studentId = student->currentUser()->id;
        api = std::make_shared<MarketplaceApiService>(app->keys(), server.baseUrl());
    }

    AppDatabase &db() { return app->db(); }

    // Creates a local course version and returns it as stored. An owner of 0 stands for tara;
    // another id makes the course someone else's, as the refusal test needs.
    CourseVersion course(const QString &subject, std::optional<qint64> link = std::nullopt, qint64 owner = 0)
    {
        const qint64 id = db().createCourseVersion(owner ? owner : teacherId, subject, std::nullopt, 1, QString());
        // Tests whether a link was given, not its value, so a link of 0 is handed to the database
        // too. The rows about a link of 0 depend on that.
        if (link)
            db().upsertCourseRemoteLink(id, *link);
        // Dereferenced unchecked because the row was inserted just above; reading it back gives
        // the tests the subject and id as the database holds them.
        return *db().getCourseVersionById(id);
    }

    // Requests after `mark` with this method whose path is `path`.
    int count(size_t mark, const std::string &method, const std::string &path) const
    {
        // The mark is the length of the log before the action, so it is also the index of the
        // first later request: with a mark of 5 and 8 requests logged, entries 5, 6 and 7 are
        // looked at.
        const auto all = server.requests();
        int n = 0;
        // In the sum below, && binds tighter than +=, so a request adds 1 when method and path
        // both match and 0 otherwise.
        for (size_t i = mark; i < all.size(); ++i)
            n += all[i].method == method && all[i].path == path;
        return n;
    }
    // The body of the last POST to `path`.
    Json lastPost(const std::string &path) const
    {
        // Takes no mark: the log is searched from its newest entry back, so an earlier post to the
        // same path, even from another row, loses to the latest one.
        const auto all = server.requests();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->method == "POST" && it->path == path)
                return Json::parse(it->body);
        // A null value stands for "no such POST".
        return Json();
    }
    // Requests after `mark` other than sign-in and token refresh.
    int countAll(size_t mark) const
    {
        // Sign-in and token traffic is left out because it is not caused by the action under test
        // and would upset the checks that nothing was sent.
        const auto all = server.requests();
        int n = 0;
        // rfind with position 0 can match only at the start of the path, so it returns 0 for a
        // path beginning with /api/auth and something else for the rest.
        for (size_t i = mark; i < all.size(); ++i)
            n += all[i].path.rfind("/api/auth", 0) != 0;
        return n;
    }
};

// A pointer filled by initTestCase() rather than a global object, so that the World is built after
// QTEST_MAIN has created the application and deleted before that goes.
World *world = nullptr;

// What the teacher home hands to the actions: its cached server courses and
// labels, its message card, its refresh, and the pages it would push.
struct Host {
    // Plays the home's cache: tests fill it beforehand, the course finder reads it, and a refresh
    // replaces it.
    QList<TeacherCourseSummary> courses;
    QList<SubjectLabelSummary> labels;
    QStringList messages;
    QList<bool> errors;
    // Name and properties of each page asked for, in order. Nothing is opened, so the tests can
    // read the arguments directly.
    QList<QPair<QString, QVariantMap>> pushed;
    // Lets saveLabels tell a successful save, which refreshes once, from a failed one, which does
    // not refresh.
    int refreshes = 0;
    // Declared last and so destroyed first, while the lists its callbacks write to still exist.
    std::unique_ptr<TeacherCourseActions> actions;

    // Without a controller the host acts as tara. The callbacks below capture this, so a Host must
    // stay where it was built for as long as its actions live.
    explicit Host(AuthController *auth = nullptr)
    {
        actions = std::make_unique<TeacherCourseActions>(world->app->services.get(),
                                                         auth ? auth : world->app->auth.get());
        actions->setMarketplaceApi(world->api);
        // Text and flag are appended together, so messages and errors stay the same length and
        // entry i of one belongs to entry i of the other.
        actions->setMessageSink([this](const QString &text, bool isError) {
            messages << text;
            errors << isError;
        });
        // Looks in the cached list with the actions' own matching rule and sends no request, so an
        // empty cache finds no course.
        actions->setRemoteCourseFinder([this](const QString &name) {
            return TeacherCourseActions::_matchRemoteCourse(courses, name);
        });
        actions->setSubjectLabels([this] { return labels; });
        // As the home's refresh: the server's list replaces the cache.
        actions->setRefresh([this]() -> QCoro::Task<> {
            // Counted before the request is awaited: a listing that throws still counts as a
            // refresh, and the cached courses then stay as they were.
            ++refreshes;
            courses = co_await world->api->listTeacherCourses();
        });
        actions->setPagePusher([this](const QString &name, const QVariantMap &properties) {
            pushed.append({name, properties});
        });
    }
};

// Answers every dialog the actions ask for with `answer` (queued, as a user would).
struct DialogAnswers {
    // Gets one entry for each dialog that opens, so its size also tells how many dialogs were
    // shown.
    QStringList kinds;
    QStringList titles;
    // The phrase, the choices and the save state are a snapshot of the latest dialog as it opened.
    // Ticks made later by the answer function do not show up in them.
    QString phrase;
    QVariantList choices;
    bool canSave = false;
    // Looked up when a dialog is answered, so a test can put in another function between two
    // dialogs; labelPreselection does so for its second round.
    std::function<QVariant(TeacherCourseActions &)> answer;

    // The connection captures this, so the object must stay alive and in place while the actions
    // can still open a dialog.
    DialogAnswers(TeacherCourseActions &actions, std::function<QVariant(TeacherCourseActions &)> respond)
        : answer(std::move(respond))
    {
        // Noted as asked (once per dialog), answered once the event loop runs.
        QObject::connect(&actions, &TeacherCourseActions::dialogChanged, &actions, [this, &actions] {
            // An empty kind means that no dialog is open. Without this check a change signal for a
            // closing dialog would be noted and answered as if it were a new question.
            if (actions.dialogKind().isEmpty())
                return;
            kinds << actions.dialogKind();
            titles << actions.dialogTitle();
            phrase = actions.confirmationPhrase();
            choices = actions.labelChoices();
            canSave = actions.canSaveLabels();
            // Queued so that the code raising the signal can finish its step and be waiting before
            // the reply comes. The answer function also runs at that later moment, with the dialog
            // still open, and may tick labels or query it.
            QMetaObject::invokeMethod(&actions, [this, &actions] { actions.answerDialog(answer(actions)); },
                                      Qt::QueuedConnection);
        });
    }
};

// Names of the ticked choices in list order. A choice without a "checked" entry counts as
// unticked, since an invalid QVariant converts to false.
QStringList checkedNames(const QVariantList &choices)
{
    QStringList out;
    for (const QVariant &c : choices)
        if (c.toMap().value(QStringLiteral("checked")).toBool())
            out << c.toMap().value(QStringLiteral("name")).toString();
    return out;
}

// Decodes with the service's own list decoder, so the test data has the same shape as labels that
// came from the server.
QList<SubjectLabelSummary> labelsOf(const char *json)
{
    return MarketplaceApiService::_decodeList<SubjectLabelSummary>(Json::parse(json));
}

QList<TeacherCourseSummary> coursesOf(const char *json)
{
    return MarketplaceApiService::_decodeList<TeacherCourseSummary>(Json::parse(json));
}

// The saving tests rely on these ids: Math (3) is ticked by hand, on top of a preselected Physics
// (5) or the fallback Others (9), which gives [3,5] or [3,9].
const char *const kLabels = R"([{"subject_label_id":3,"slug":"math","name":"Math"},
                               {"subject_label_id":5,"slug":"physics","name":"Physics"},
                               {"subject_label_id":9,"slug":"others","name":"Others"}])";
} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data fills the table for
// the slot it is named after, which then runs once per row, with init() before each run.
class TestTeacherCourseActions : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { world = new World; }
    void cleanupTestCase()
    {
        delete world;
        world = nullptr;
        // This service is a process-wide instance that the World does not own, so deleting the
        // World leaves it standing and it is cleared separately.
        LogCryptoService::instance().clear();
    }
    void init()
    {
        // Reset here and not at the end of the tests, because a failing QCOMPARE or QVERIFY
        // returns at once and skips whatever follows. A canned 503 for the course list would
        // otherwise answer the next row too.
        world->server.clearCannedResponses();
        world->server.setResponseDelay(std::chrono::milliseconds(0));
        world->server.setTeacherCourses(Json::array());
        // deleteVersion compares the current snack text with an empty string in several rows, so
        // text left by an earlier row would make them fail.
        SnackBarHost::instance().reset();
        // Each row is a course of its own: a link an earlier row's course
        // holds would make this one the same course loaded twice.
        world->db().execute(QStringLiteral("DELETE FROM course_remote_links"), {},
                            {QStringLiteral("course_remote_links")});
    }

    void courseNameRules_data();
    void courseNameRules();
    void openBundleVersions_data();
    void openBundleVersions();
    void deleteCourse_data();
    void deleteCourse();
    void localDeletionFails_data();
    void localDeletionFails();
    void labelPreselection_data();
    void labelPreselection();
    void saveLabels_data();
    void saveLabels();
    void versionRows_data();
    void versionRows();
    void versionsLoad();
    void deleteVersion_data();
    void deleteVersion();
    void refusedForOthers_data();
    void refusedForOthers();
    void heldLinkStaysWithItsHolder();
};

// Pins the rule for comparing names: case is ignored, runs of blanks count as one, outer blanks
// are dropped, and an underscore followed by ten or more digits is cut off. Nine digits remain
// part of the name, so "Algebra_170000000" is not "Algebra".
void TestTeacherCourseActions::courseNameRules_data()
{
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("remote");
    QTest::addColumn<bool>("matches");
    QTest::newRow("suffix of ten digits") << "Algebra_1700000000" << "Algebra" << true;
    QTest::newRow("suffix of nine digits stays") << "Algebra_170000000" << "Algebra" << false;
    QTest::newRow("case and blanks") << "  ALGEBRA   One\t" << "algebra one" << true;
    // Blanks are not just ASCII ones: the ideographic space separates the words like a plain
    // space, and the trailing no-break space is dropped.
    QTest::newRow("ideographic and no-break spaces")
        << QStringLiteral("Algebra\u3000One\u00a0") << "algebra one" << true;
    // The suffix is cut from the server's name as well, and thirteen digits count like ten: both
    // sides come down to "algebra".
    QTest::newRow("both suffixed") << "Algebra_1700000000" << "algebra_1800000000000" << true;
    QTest::newRow("other name") << "Algebra" << "Geometry" << false;
}

void TestTeacherCourseActions::courseNameRules()
{
    QFETCH(QString, local);
    QFETCH(QString, remote);
    QFETCH(bool, matches);
    TeacherCourseSummary course;
    course.courseId = 4;
    course.subject = remote;
    // Just the presence of a match is compared; with a single course in the list it could be no
    // other.
    QCOMPARE(TeacherCourseActions::_matchRemoteCourse({course}, local).has_value(), matches);
}

void TestTeacherCourseActions::openBundleVersions_data()
{
    // -1 is used for "no link" because 0 is a case of its own: a stored link that must be treated
    // as if there were none.
    QTest::addColumn<qint64>("link"); // -1: none
    QTest::addColumn<QString>("serverCourses");
    QTest::addColumn<bool>("listFails");
    QTest::addColumn<qint64>("opened"); // 0: no page
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("listRequests");

    // Course 12 comes first so that taking the first entry would fail. "  algebra   ONE " and
    // "Algebra One_1700000000" both reduce to "algebra one", so 52 is the right id.
    const QString match = R"([{"course_id":12,"subject":"Geometry"},{"course_id":52,"subject":"  algebra   ONE "}])";
    // Course 41 is not in the server's list, yet its page opens with no listing request: an
    // existing link is used without looking it up.
    QTest::newRow("linked") << qint64(41) << match << false << qint64(41) << "" << 0;
    QTest::newRow("name match gets linked") << qint64(-1) << match << false << qint64(52) << "" << 1;
    QTest::newRow("link of 0 counts as none") << qint64(0) << match << false << qint64(52) << "" << 1;
    // The message quotes the local name in full, with the suffix that matching ignores.
    QTest::newRow("no match")
        << qint64(-1) << R"([{"course_id":12,"subject":"Geometry"}])" << false << qint64(0)
        << "No remote bundle found for \"Algebra One_1700000000\". Upload bundle first." << 1;
    QTest::newRow("course list fails") << qint64(-1) << match << true << qint64(0)
                                       << "Failed to open bundle versions: Server down." << 1;
    QTest::newRow("course list fails, in Chinese")
        << qint64(-1) << match << true << qint64(0) << QStringLiteral("打开课程包版本失败：Server down.") << 1;
}

void TestTeacherCourseActions::openBundleVersions()
{
    QFETCH(qint64, link);
    QFETCH(QString, serverCourses);
    QFETCH(bool, listFails);
    QFETCH(qint64, opened);
    QFETCH(QString, message);
    QFETCH(int, listRequests);
    // The row's name selects the language, so a new Chinese row must have a name ending in these
    // words.
    if (QString::fromLatin1(QTest::currentDataTag()).endsWith(QLatin1String("in Chinese")))
        world->app->l10n.setLocale(QLocale(QLocale::Chinese, QLocale::China));
    // A scope guard also runs when a failing check returns early, so a Chinese row cannot leave
    // later rows with Chinese texts.
    auto english = qScopeGuard([] { world->app->l10n.setLocale(QLocale(QLocale::English)); });

    world->server.setTeacherCourses(Json::parse(serverCourses.toStdString()));
    if (listFails)
        world->server.setCannedResponse("GET", "/api/teacher/courses", 503, R"({"message":"Server down."})");
    // The row's -1 becomes "no link" here, while 0 passes the test and is stored as a link.
    const CourseVersion course = world->course(QStringLiteral("Algebra One_1700000000"),
                                               link >= 0 ? std::optional<qint64>(link) : std::nullopt);
    Host host;
    const size_t mark = world->server.requests().size();
    // The host's cached list is still empty, so a match by name needs the server's list; that is
    // the one request the unlinked rows expect.
    runTask(host.actions->_openBundleVersionsPage(course));

    QCOMPARE(world->count(mark, "GET", "/api/teacher/courses"), listRequests);
    if (opened) {
        QCOMPARE(host.pushed.size(), 1);
        QCOMPARE(host.pushed[0].first, QStringLiteral("BundleVersionsPage"));
        QCOMPARE(host.pushed[0].second.value("remoteCourseId").toLongLong(), opened);
        QCOMPARE(host.pushed[0].second.value("courseName").toString(), course.subject);
        QVERIFY(host.messages.isEmpty());
        // Linked now: the next opening asks the server for nothing.
        QCOMPARE(world->db().getRemoteCourseId(course.id), std::optional<qint64>(opened));
        runTask(host.actions->_openBundleVersionsPage(course));
        // The mark is still the one from before the first opening, so the count covers both: the
        // name match row had 1 request after the first opening and must still have 1 after the
        // second.
        QCOMPARE(world->count(mark, "GET", "/api/teacher/courses"), listRequests);
        QCOMPARE(host.pushed.size(), 2);
    } else {
        QVERIFY(host.pushed.isEmpty());
        QCOMPARE(host.messages, QStringList{message});
        // A course without a match is reported as plain information, a failed listing as an error,
        // so the expected flag equals listFails.
        QCOMPARE(host.errors, QList<bool>{listFails});
        // Accepts both a missing link and one of 0, as either means that no server course was tied
        // to this one.
        QVERIFY(!world->db().getRemoteCourseId(course.id).value_or(0));
    }
}

void TestTeacherCourseActions::deleteCourse_data()
{
    QTest::addColumn<qint64>("link"); // -1: none
    // An invalid value has to differ from an empty string, which would be a typed but wrong
    // phrase.
    QTest::addColumn<QVariant>("typed"); // invalid: Cancel
    QTest::addColumn<bool>("serverRefuses");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("serverDeletion");

    // Spelled out rather than taken from the actions, so that the wording itself is under test,
    // including the full subject with its suffix.
    const QString phrase = QStringLiteral("I understand students Algebra_1700000000 progress will be deleted");
    QTest::newRow("cancel") << qint64(61) << QVariant() << false << false << "" << false;
    QTest::newRow("phrase in other case")
        << qint64(61) << QVariant(phrase.toUpper()) << false << false << "" << false;
    QTest::newRow("phrase without the version suffix")
        << qint64(61) << QVariant(QStringLiteral("I understand students Algebra progress will be deleted")) << false
        << false << "" << false;
    // Blanks and line breaks around the phrase are forgiven, unlike a change of case or a
    // shortened course name.
    QTest::newRow("no link: local only, blanks around the phrase")
        << qint64(-1) << QVariant(QStringLiteral("  ") + phrase + QStringLiteral(" \n")) << false << true
        << "Course deleted." << false;
    QTest::newRow("link of 0: local only") << qint64(0) << QVariant(phrase) << false << true << "Course deleted." << false;
    QTest::newRow("linked: server, then local") << qint64(61) << QVariant(phrase) << false << true << "Course deleted."
                                                << true;
    // The request does go out here, so serverDeletion is true although nothing is deleted: the
    // server is asked first, and its refusal stops the local deletion.
    QTest::newRow("server refuses: course kept")
        << qint64(61) << QVariant(phrase) << true << false
        << "Failed to delete marketplace course: Course has enrolled students." << true;
}

void TestTeacherCourseActions::deleteCourse()
{
    QFETCH(qint64, link);
    QFETCH(QVariant, typed);
    QFETCH(bool, serverRefuses);
    QFETCH(bool, deleted);
    QFETCH(QString, message);
    QFETCH(bool, serverDeletion);

    // A server course of the same name never counts without a link.
    world->server.setTeacherCourses(Json::parse(R"([{"course_id":61,"subject":"Algebra"}])"));
    if (serverRefuses)
        world->server.setCannedResponse("POST", "/api/teacher/courses/61/delete", 409,
                                        R"({"message":"Course has enrolled students."})");
    const CourseVersion course =
        world->course(QStringLiteral("Algebra_1700000000"), link >= 0 ? std::optional<qint64>(link) : std::nullopt);
    const qint64 student = world->studentId;
    // Gives the course one assignment, so the test can see that a deletion takes it along (0 left)
    // and a refused or cancelled one keeps it (1 left).
    world->db().assignStudent(course.id, student);
    Host host;
    bool enabledForTyped = false;
    // The typed text is sent back even if it does not match, so the actions must check the phrase
    // themselves and cannot rely on a disabled button.
    DialogAnswers answers(*host.actions, [&](TeacherCourseActions &a) {
        enabledForTyped = a.confirmationMatches(typed.toString());
        return typed;
    });
    const size_t mark = world->server.requests().size();
    runTask(host.actions->_confirmDeleteCourse(course));

    QCOMPARE(answers.kinds, QStringList{"deleteCourse"});
    QCOMPARE(answers.titles, QStringList{"Delete course Algebra_1700000000?"});
    QCOMPARE(answers.phrase, QStringLiteral("I understand students Algebra_1700000000 progress will be deleted"));
    // The phrase is right in the rows that delete and in the one the server refuses. For the
    // upper-case phrase both flags are false, so the button must have stayed disabled.
    QCOMPARE(enabledForTyped, typed.isValid() && (deleted || serverRefuses));
    QCOMPARE(world->count(mark, "POST", "/api/teacher/courses/61/delete"), serverDeletion ? 1 : 0);
    // The count above shows that the deletion was sent; this one shows that nothing else was, such
    // as a listing to look for a course of the same name.
    QCOMPARE(world->countAll(mark), serverDeletion ? 1 : 0);
    QCOMPARE(world->db().getCourseVersionById(course.id).has_value(), !deleted);
    QCOMPARE(world->db().getAssignmentsForCourse(course.id).size(), size_t(deleted ? 0 : 1));
    QCOMPARE(host.messages, message.isEmpty() ? QStringList() : QStringList{message});
    if (!message.isEmpty())
        QCOMPARE(host.errors, QList<bool>{serverRefuses});
    QVERIFY(host.actions->dialogKind().isEmpty());
}

// The rows give just the start of the message, because the database's own error text follows it.
void TestTeacherCourseActions::localDeletionFails_data()
{
    QTest::addColumn<bool>("linked"); // the server's course goes first
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("after the server's deletion")
        << true << false << "Marketplace course deleted, but the local course could not be deleted: ";
    QTest::newRow("after the server's deletion, in Chinese")
        << true << true << QStringLiteral("市场课程已删除，但本地课程无法删除：");
    QTest::newRow("local only, in Chinese") << false << true << QStringLiteral("删除本地课程失败：");
}

void TestTeacherCourseActions::localDeletionFails()
{
    QFETCH(bool, linked);
    QFETCH(bool, chinese);
    QFETCH(QString, prefix);
    if (chinese)
        world->app->l10n.setLocale(QLocale(QLocale::Chinese, QLocale::China));
    auto english = qScopeGuard([] { world->app->l10n.setLocale(QLocale(QLocale::English)); });
    // In the row without a link this course has the same name as the local one and must be left
    // alone.
    world->server.setTeacherCourses(Json::parse(R"([{"course_id":77,"subject":"Chemistry"}])"));
    const CourseVersion course =
        world->course(QStringLiteral("Chemistry"), linked ? std::optional<qint64>(77) : std::nullopt);
    SQLite::Database &connection = world->db().connection();
    // Makes a delete from course_versions fail with a known text. A TEMP trigger belongs to the
    // connection that created it, so it has to be set on the database's own connection to affect
    // the actions.
    connection.exec("CREATE TEMP TRIGGER keep_courses BEFORE DELETE ON course_versions "
                    "BEGIN SELECT RAISE(ABORT, 'disk is locked'); END");
    Host host;
    // Echoes the phrase the dialog asks for, so the confirmation passes and the deletion is really
    // tried.
    DialogAnswers answers(*host.actions, [](TeacherCourseActions &a) { return a.confirmationPhrase(); });
    runTask(host.actions->_confirmDeleteCourse(course));
    // Dropped before the checks: a failing check returns at once, and a trigger left in place
    // would block the course deletions of later tests.
    connection.exec("DROP TRIGGER keep_courses");

    QCOMPARE(host.messages.size(), 1);
    QVERIFY2(host.messages[0].startsWith(prefix), qPrintable(host.messages[0]));
    QVERIFY(host.messages[0].contains("disk is locked"));
    QCOMPARE(host.errors, QList<bool>{true});
    // Linked: the server's course is gone although the local deletion failed, so the list is
    // empty. Not linked: the course is still listed.
    QCOMPARE(world->server.teacherCourses().empty(), linked);
    QVERIFY(world->db().getCourseVersionById(course.id).has_value());
}

void TestTeacherCourseActions::labelPreselection_data()
{
    QTest::addColumn<QString>("labels");
    QTest::addColumn<QString>("cached");
    QTest::addColumn<QStringList>("checked");

    // Without an Others label there is nothing to fall back on, so the dialog opens with no tick
    // and Save disabled.
    const QString noOthers = R"([{"subject_label_id":3,"slug":"math","name":"Math"},
                                 {"subject_label_id":5,"slug":"physics","name":"Physics"}])";
    QTest::newRow("matched course: its labels") << QString(kLabels)
        << R"([{"course_id":8,"subject":"Algebra","subject_labels":[{"subject_label_id":5,"name":"Physics"}]}])"
        << QStringList{"Physics"};
    QTest::newRow("no match: others") << QString(kLabels) << "[]" << QStringList{"Others"};
    // An empty label list is treated like no match, so Others is ticked even though "algebra" does
    // match the local "Algebra".
    QTest::newRow("matched without labels: others") << QString(kLabels)
        << R"([{"course_id":8,"subject":"algebra","subject_labels":[]}])" << QStringList{"Others"};
    QTest::newRow("no others label: nothing") << noOthers << "[]" << QStringList{};
}

void TestTeacherCourseActions::labelPreselection()
{
    QFETCH(QString, labels);
    QFETCH(QString, cached);
    QFETCH(QStringList, checked);

    const CourseVersion course = world->course(QStringLiteral("Algebra"));
    Host host;
    host.labels = labelsOf(labels.toUtf8().constData());
    host.courses = coursesOf(cached.toUtf8().constData());
    // Save pressed as it stands (a disabled Save sends a true all the same).
    DialogAnswers answers(*host.actions, [&](TeacherCourseActions &) {
        // Rows with a preselection cancel instead, since a Save there would be sent. That way no
        // row may cause a request in this first round.
        return checked.isEmpty() ? QVariant(true) : QVariant();
    });
    const size_t mark = world->server.requests().size();
    runTask(host.actions->_editCourseSubjectLabels(course));

    QCOMPARE(answers.kinds, QStringList{"subjectLabels"});
    QCOMPARE(answers.titles, QStringList{"Subject labels - Algebra"});
    QCOMPARE(answers.choices.size(), host.labels.size());
    QCOMPARE(checkedNames(answers.choices), checked);
    // Taken as the dialog opened, before any tick: Save starts enabled exactly when something is
    // preselected.
    QCOMPARE(answers.canSave, !checked.isEmpty());
    QCOMPARE(world->countAll(mark), 0);
    QVERIFY(host.messages.isEmpty());

    // Ticking a label enables Save; unticking every one disables it again,
    // and a Save with nothing ticked sends nothing.
    bool enabledByTick = false;
    bool disabledAgain = false;
    answers.answer = [&](TeacherCourseActions &a) {
        // Math (3) is in both label lists used by the rows, so this tick works in each of them.
        a.setLabelChecked(3, true);
        enabledByTick = a.canSaveLabels() && checkedNames(a.labelChoices()).contains("Math");
        for (const QVariant &c : a.labelChoices())
            a.setLabelChecked(c.toMap().value("labelId").toLongLong(), false);
        disabledAgain = !a.canSaveLabels();
        return QVariant(true);
    };
    runTask(host.actions->_editCourseSubjectLabels(course));
    // Counts both rounds, one dialog each.
    QCOMPARE(answers.kinds.size(), 2);
    QVERIFY(enabledByTick);
    QVERIFY(disabledAgain);
    QCOMPARE(world->countAll(mark), 0);
}

void TestTeacherCourseActions::saveLabels_data()
{
    QTest::addColumn<bool>("known"); // the server has the course already
    // Names the request that is made to fail; an empty string means that all of them succeed.
    QTest::addColumn<QString>("failing"); // "", "relist", "update", "create"
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("isError");

    QTest::newRow("course new to the server") << false << "" << "Course subject labels updated." << false;
    QTest::newRow("known course") << true << "" << "Course subject labels updated." << false;
    // Once the labels are saved, a failing refresh does not turn the outcome into an error: the
    // success message stands.
    QTest::newRow("re-listing fails after the save") << true << "relist" << "Course subject labels updated." << false;
    QTest::newRow("update fails") << true << "update" << "Failed to update subject labels: Label is inactive." << true;
    QTest::newRow("creation fails") << false << "create" << "Failed to update subject labels: Subject taken." << true;
}

void TestTeacherCourseActions::saveLabels()
{
    QFETCH(bool, known);
    QFETCH(QString, failing);
    QFETCH(QString, message);
    QFETCH(bool, isError);

    // Used both as the server's course and, for the known rows, as the host's cached one, so the
    // two agree at the start.
    const Json serverCourse = Json::parse(R"({"course_id":71,"subject":"Optics","approval_status":"approved",
                                              "subject_labels":[{"subject_label_id":5,"name":"Physics"}]})");
    world->server.setTeacherCourses(known ? Json::array({serverCourse}) : Json::array());
    // The course in this row is found in the host's cache, so the broken listing is met by the
    // refresh after the save.
    if (failing == QLatin1String("relist"))
        world->server.setCannedResponse("GET", "/api/teacher/courses", 500, R"({"message":"List broken."})");
    if (failing == QLatin1String("update"))
        world->server.setCannedResponse("POST", "/api/teacher/courses/71/subject-labels", 400,
                                        R"({"message":"Label is inactive."})");
    // This answer carries its text under "error", not "message" as the others do; the row expects
    // the text to be shown all the same.
    if (failing == QLatin1String("create"))
        world->server.setCannedResponse("POST", "/api/teacher/courses", 409, R"({"error":"Subject taken."})");

    const CourseVersion course = world->course(QStringLiteral("Optics_1712345678"));
    Host host;
    host.labels = labelsOf(kLabels);
    if (known)
        host.courses = coursesOf(("[" + serverCourse.dump() + "]").c_str());
    // Math ticked besides the preselected label.
    DialogAnswers answers(*host.actions, [](TeacherCourseActions &a) {
        // Adds to the preselection instead of replacing it: a known course sends Math and Physics,
        // a new one Math and Others.
        a.setLabelChecked(3, true);
        return QVariant(true);
    });
    const size_t mark = world->server.requests().size();
    runTask(host.actions->_editCourseSubjectLabels(course));

    QCOMPARE(host.messages, QStringList{message});
    QCOMPARE(host.errors, QList<bool>{isError});
    if (!known) {
        // A new course is created under its full local name, suffix included, and with the ticked
        // labels already in the request.
        const Json body = world->lastPost("/api/teacher/courses");
        QCOMPARE(body.value("subject", ""), std::string("Optics_1712345678"));
        QCOMPARE(body["subject_label_ids"], Json::parse("[3,9]"));
    }
    if (failing == QLatin1String("create")) {
        QVERIFY(!world->db().getRemoteCourseId(course.id));
        QCOMPARE(world->count(mark, "POST", "/api/teacher/courses/71/subject-labels"), 0);
        return;
    }
    // Linked before the labels are sent, whatever the server answers next.
    const qint64 remoteId = known ? 71 : world->server.teacherCourses().back().value("course_id", qint64(0));
    // For a new course, remoteId is the id of the last entry in the server's list, the one just
    // created. The row where the update fails gets here as well and must have its link.
    QCOMPARE(world->db().getRemoteCourseId(course.id), std::optional<qint64>(remoteId));
    // The labels are sent by this request for new courses too, although the creation already
    // carried them.
    const Json update = world->lastPost("/api/teacher/courses/" + std::to_string(remoteId) + "/subject-labels");
    QCOMPARE(update["subject_label_ids"], Json::parse(known ? "[3,5]" : "[3,9]"));
    // The refresh comes after a successful save, so a failed update leaves the count at 0 while a
    // failed re-listing still counts as 1.
    QCOMPARE(host.refreshes, isError ? 0 : 1);
    // Left out for the row whose re-listing fails, because its cache never received the new list.
    if (failing.isEmpty()) {
        // The card's matched course now carries the labels (and approval state).
        const auto matched = TeacherCourseActions::_matchRemoteCourse(host.courses, course.subject);
        QVERIFY(matched);
        QStringList names;
        for (const auto &label : matched->subjectLabels)
            names << label.name;
        QCOMPARE(names.size(), 2);
        // The known course keeps its approved state through the label change; one just created
        // comes back as pending.
        QCOMPARE(matched->approvalStatus, QString(known ? "approved" : "pending"));
    }
}

// ---- bundle versions page ----------------------------------------------------------

void TestTeacherCourseActions::versionRows_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("subtitle");

    // The hash is cut to its first 12 characters, so "0123456789abcdef0123" is shown as
    // "0123456789ab".
    QTest::newRow("latest, long hash")
        << R"({"bundle_version_id":31,"version":3,"hash":"0123456789abcdef0123","created_at":"2026-01-02T03:04:05Z",
               "size_bytes":2048,"is_latest":true,"file_missing":false})"
        << "v3 (latest)" << "id=31, hash=0123456789ab, size=2048 bytes, created=2026-01-02T03:04:05Z";
    // A hash of exactly 12 characters is shown whole, "created" is shown as received even if it is
    // no date, and a missing is_latest counts as false.
    QTest::newRow("file missing, hash of 12")
        << R"({"bundle_version_id":30,"version":2,"hash":"0123456789ab","created_at":"yesterday",
               "size_bytes":0,"file_missing":true})"
        << "v2" << "id=30, hash=0123456789ab, size=0 bytes, created=yesterday [file missing]";
    QTest::newRow("short hash whole, empty time left out")
        << R"({"bundle_version_id":29,"version":1,"hash":"abc","created_at":"",
               "size_bytes":7})" << "v1" << "id=29, hash=abc, size=7 bytes";
    // A part without a value disappears along with its label and comma, whereas the missing-file
    // note is still added at the end.
    QTest::newRow("no hash, no time") << R"({"bundle_version_id":28,"version":1,"size_bytes":7,"file_missing":true})"
                                      << "v1" << "id=28, size=7 bytes [file missing]";
}

void TestTeacherCourseActions::versionRows()
{
    QFETCH(QString, version);
    QFETCH(QString, title);
    QFETCH(QString, subtitle);
    world->server.setBundleVersions(90, Json::array({Json::parse(version.toStdString())}));
    BundleVersionsPage page(world->api, world->app->auth.get(), 90, QStringLiteral("Algebra"));
    QCOMPARE(page.title(), QStringLiteral("Bundle Versions - Algebra"));
    // A page counts as loading from its construction on, before start() has been called.
    QVERIFY(page.loading());
    page.start();
    // The answer arrives through the event loop, which the QTRY macro keeps running while it
    // waits, up to the limit.
    QTRY_VERIFY_WITH_TIMEOUT(!page.loading(), kHangLimitMs);
    QCOMPARE(page.errorText(), QString());
    QCOMPARE(page.versions().size(), 1);
    QCOMPARE(page.versions()[0].toMap().value("title").toString(), title);
    QCOMPARE(page.versions()[0].toMap().value("subtitle").toString(), subtitle);
}

void TestTeacherCourseActions::versionsLoad()
{
    // Goes through a first load, a failed reload, an emptied list and two overlapping loads in
    // turn; the first three share one page, so the order matters.
    world->server.setBundleVersions(91, Json::parse(R"([{"bundle_version_id":41,"version":2,"is_latest":true},
                                                        {"bundle_version_id":40,"version":1}])"));
    BundleVersionsPage page(world->api, world->app->auth.get(), 91, QStringLiteral("Algebra"));
    page.start();
    QTRY_VERIFY_WITH_TIMEOUT(!page.loading(), kHangLimitMs);
    QCOMPARE(page.versions().size(), 2);

    // A failed reload keeps the list and shows the server's message.
    world->server.setCannedResponse("GET", "/api/teacher/courses/91/bundle-versions", 500,
                                    R"({"message":"Storage offline."})");
    page.reload();
    // Checked before the event loop runs again, so reload() itself must have set the loading state
    // and cleared the error, not the answer.
    QVERIFY(page.loading());
    QCOMPARE(page.errorText(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!page.loading(), kHangLimitMs);
    QCOMPARE(page.errorText(), QStringLiteral("Storage offline."));
    QCOMPARE(page.versions().size(), 2);

    // The empty list; a load clears the error first.
    world->server.clearCannedResponses();
    world->server.setBundleVersions(91, Json::array());
    page.reload();
    QCOMPARE(page.errorText(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!page.loading(), kHangLimitMs);
    QVERIFY(page.versions().isEmpty());

    // A load that started earlier but answers later changes nothing: its
    // answer is held until the later load has ended.
    std::atomic<int> calls{0};
    // Atomic because the route handler runs on a server thread while the test reads both values
    // from its own.
    std::atomic<bool> served{false};
    AnswerGate gate;
    world->server.route("GET", "/api/teacher/courses/92/bundle-versions",
                        [&calls, &served, hold = gate.hold()](const httplib::Request &, httplib::Response &res) {
                            // calls++ yields the old value, so the first request sees 0 and is
                            // held, while later ones see 1 or more and get an empty list at once.
                            if (calls++ == 0) {
                                hold.wait();
                                FakeBackendServer::sendJson(res, 200, Json::parse(R"([{"bundle_version_id":1}])"));
                                // Set after the held answer has been written, so the test can tell
                                // when the handler is through with it.
                                served = true;
                                return;
                            }
                            FakeBackendServer::sendJson(res, 200, Json::array());
                        });
    BundleVersionsPage racing(world->api, world->app->auth.get(), 92, QStringLiteral("Optics"));
    racing.start();
    // The reload must wait until the first request is in the handler; otherwise either of the two
    // could become the held one.
    QTRY_COMPARE_WITH_TIMEOUT(calls.load(), 1, kHangLimitMs);
    racing.reload();
    QTRY_VERIFY_WITH_TIMEOUT(!racing.loading(), kHangLimitMs);
    // Released after the later load has ended, so the older answer is certain to come last.
    gate.release();
    QTRY_VERIFY_WITH_TIMEOUT(served.load(), kHangLimitMs);
    // Time for the late answer to reach the page, which must not take it.
    QTest::qWait(200);
    // The late answer holds one version and the newer one none, so an empty list shows which of
    // them the page kept.
    QVERIFY(racing.versions().isEmpty());
    QVERIFY(!racing.loading());
    // The handler refers to calls and served, which are local to this function, so its route is
    // removed before they go.
    world->server.removeRoute("GET", "/api/teacher/courses/92/bundle-versions");
}

void TestTeacherCourseActions::deleteVersion_data()
{
    // False and an invalid value are both tested as a refusal: one for Cancel, the other for a
    // dialog closed without an answer.
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("snack");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("left");

    QTest::newRow("cancel") << QVariant(false) << false << "" << "" << 3;
    QTest::newRow("dismissed") << QVariant() << false << "" << "" << 3;
    QTest::newRow("deleted") << QVariant(true) << false << "Deleted version 2." << "" << 2;
    QTest::newRow("server refuses") << QVariant(true) << true << "" << "Cannot delete the latest version." << 3;
}

void TestTeacherCourseActions::deleteVersion()
{
    QFETCH(QVariant, answer);
    QFETCH(bool, fails);
    QFETCH(QString, snack);
    QFETCH(QString, error);
    QFETCH(int, left);

    world->server.setBundleVersions(93, Json::parse(R"([{"bundle_version_id":52,"version":3,"is_latest":true},
                                                        {"bundle_version_id":51,"version":2},
                                                        {"bundle_version_id":50,"version":1}])"));
    if (fails)
        world->server.setCannedResponse("POST", "/api/teacher/courses/93/bundle-versions/51/delete", 400,
                                        R"({"message":"Cannot delete the latest version."})");
    BundleVersionsPage page(world->api, world->app->auth.get(), 93, QStringLiteral("Algebra"));
    page.start();
    QTRY_VERIFY_WITH_TIMEOUT(!page.loading(), kHangLimitMs);

    QStringList asked;
    qint64 busyWhileSending = 0;
    // With a queued connection dialogKind() is read when the event loop delivers the signal, and
    // an empty kind by then means that there is nothing to answer.
    connect(&page, &BundleVersionsPage::dialogChanged, &page, [&] {
        if (page.dialogKind().isEmpty())
            return;
        asked << page.dialogText();
        page.answerDialog(answer);
    }, Qt::QueuedConnection);
    // The row being deleted, as the request reaches the server: its answer
    // is held until that was seen.
    world->server.setResponseDelay(std::chrono::milliseconds(kHangLimitMs));
    const size_t mark = world->server.requests().size();
    // Just a true answer may lead to a request; neither false nor an invalid value equals it.
    const bool sendExpected = answer == QVariant(true);
    // The id goes into the request path and the version number into the question and the snack
    // text; no other field is set for this call.
    TeacherBundleVersionSummary version;
    version.bundleVersionId = 51;
    version.version = 2;
    // The task is kept rather than run to its end at once, so that deletingId() can be read while
    // the request is under way.
    auto task = page._deleteVersion(version);
    if (sendExpected) {
        QTRY_COMPARE_WITH_TIMEOUT(world->count(mark, "POST", "/api/teacher/courses/93/bundle-versions/51/delete"), 1, kHangLimitMs);
        busyWhileSending = page.deletingId();
    }
    // Lifted before the task is awaited, since the reload that follows a deletion would be delayed
    // as well.
    world->server.setResponseDelay(std::chrono::milliseconds(0));
    runTask(std::move(task));

    QCOMPARE(asked, QStringList{"Delete version 2?"});
    // Id 0 means that no row is being deleted. It must be back to 0 after a refusal too, or the
    // row would stay marked.
    QCOMPARE(busyWhileSending, sendExpected ? qint64(51) : qint64(0));
    QCOMPARE(page.deletingId(), qint64(0));
    QCOMPARE(world->count(mark, "POST", "/api/teacher/courses/93/bundle-versions/51/delete"), sendExpected ? 1 : 0);
    // A success is told in the snack bar and a refusal on the page itself, so at most one of the
    // two texts is set in a row.
    QCOMPARE(SnackBarHost::instance().current(), snack);
    QCOMPARE(page.errorText(), error);
    QCOMPARE(page.versions().size(), left);
    // Reloaded only after a deletion.
    QCOMPARE(world->count(mark, "GET", "/api/teacher/courses/93/bundle-versions"), snack.isEmpty() ? 0 : 1);
}

// ---- refusals -----------------------------------------------------------------------

void TestTeacherCourseActions::refusedForOthers_data()
{
    QTest::addColumn<QString>("who");
    QTest::newRow("another teacher's course") << "teacher";
    QTest::newRow("signed out") << "nobody";
    QTest::newRow("student") << "student";
}

void TestTeacherCourseActions::refusedForOthers()
{
    QFETCH(QString, who);
    world->server.setTeacherCourses(Json::parse(R"([{"course_id":61,"subject":"Algebra"}])"));
    world->server.setBundleVersions(61, Json::parse(R"([{"bundle_version_id":1,"version":1}])"));
    // Never signed in, which makes it the signed-out case even though it shares the install's
    // database and keys.
    AuthController nobody(world->db(), world->app->keys(), world->server.baseUrl());
    AuthController *auth = who == QLatin1String("teacher") ? world->app->auth.get()
        : who == QLatin1String("student")                  ? world->student.get()
                                                           : &nobody;
    // The teacher acts on a course of someone else; the others on tara's.
    const CourseVersion course = world->course(QStringLiteral("Algebra"), 61,
                                               who == QLatin1String("teacher") ? world->studentId : 0);
    // The host still uses the shared API service with the install's keys, where the stored tokens
    // are tara's. The refusal therefore has to come from the controller's user, before a request
    // is sent.
    Host host(auth);
    host.labels = labelsOf(kLabels);
    QSignalSpy dialogs(host.actions.get(), &TeacherCourseActions::dialogChanged);
    const size_t mark = world->server.requests().size();
    // Called without waiting for a result, so the drain and the short wait below give any work
    // they started time to show itself.
    host.actions->openBundleVersions(course.id);
    host.actions->deleteCourse(course.id);
    host.actions->editSubjectLabels(course.id);
    // A course that does not exist is refused the same way.
    host.actions->deleteCourse(course.id + 1000);
    drainEvents();
    // Nothing is expected to happen, so there is no condition to wait for and a fixed time has to
    // do.
    QTest::qWait(50);
    QCOMPARE(dialogs.count(), 0);
    QVERIFY(host.messages.isEmpty());
    QVERIFY(host.pushed.isEmpty());
    QCOMPARE(world->countAll(mark), 0);
    QVERIFY(world->db().getCourseVersionById(course.id).has_value());

    BundleVersionsPage page(world->api, auth, 61, QStringLiteral("Algebra"));
    page.start();
    if (who == QLatin1String("teacher")) {
        // The page itself is the teacher's; the server checks the course.
        QTRY_VERIFY_WITH_TIMEOUT(!page.loading(), kHangLimitMs);
        QCOMPARE(page.versions().size(), 1);
        return;
    }
    // Checked without waiting: for these accounts start() must end the loading state at once and
    // not send the listing.
    QVERIFY(!page.loading());
    QCOMPARE(page.errorText(), QStringLiteral("Not available for this account."));
    page.deleteVersion(1);
    drainEvents();
    QCOMPARE(page.dialogKind(), QString());
    // Uses the mark taken before the course actions, so it also covers the page's start and its
    // refused deletion.
    QCOMPARE(world->countAll(mark), 0);
}

// The same course loaded twice: the second card's bundle versions and labels
// are those of the server course the first card holds, and the first keeps
// the link, so its changes still go up and deleting the second card deletes
// nothing on the server.
void TestTeacherCourseActions::heldLinkStaysWithItsHolder()
{
    const Json serverCourse = Json::parse(R"({"course_id":63,"subject":"Acoustics","approval_status":"approved",
                                              "subject_labels":[{"subject_label_id":5,"name":"Physics"}]})");
    world->server.setTeacherCourses(Json::array({serverCourse}));
    // Same subject twice, but just the first course has the link; the second can find course 63 by
    // name alone.
    const CourseVersion holder = world->course(QStringLiteral("Acoustics"), qint64(63));
    const CourseVersion again = world->course(QStringLiteral("Acoustics"));
    Host host;
    host.labels = labelsOf(kLabels);
    host.courses = coursesOf(("[" + serverCourse.dump() + "]").c_str());
    const QString phrase = TeacherCourseActions::_confirmationPhrase(again.subject);
    // One function serves both dialogs of this test, so it goes by the kind: the phrase for the
    // deletion, a Math tick and Save for the labels.
    DialogAnswers answers(*host.actions, [phrase](TeacherCourseActions &a) {
        if (a.dialogKind() == QLatin1String("deleteCourse"))
            return QVariant(phrase);
        a.setLabelChecked(3, true);
        return QVariant(true);
    });
    const size_t mark = world->server.requests().size();

    runTask(host.actions->_openBundleVersionsPage(again));
    QCOMPARE(host.pushed.size(), 1);
    QCOMPARE(host.pushed[0].second.value("remoteCourseId").toLongLong(), qint64(63));

    runTask(host.actions->_editCourseSubjectLabels(again));
    QCOMPARE(host.messages, QStringList{"Course subject labels updated."});
    QCOMPARE(world->lastPost("/api/teacher/courses/63/subject-labels")["subject_label_ids"], Json::parse("[3,5]"));

    // Checked in both directions: course 63 still leads to the first local course, and the second
    // has gained no link from either action.
    QCOMPARE(world->db().getCourseVersionIdForRemoteCourse(63), std::optional<qint64>(holder.id));
    QVERIFY(!world->db().getRemoteCourseId(again.id));

    runTask(host.actions->_confirmDeleteCourse(again));
    // The extra parentheses keep the macro from taking the comma between the braces as the start
    // of another argument.
    QCOMPARE(answers.kinds, (QStringList{"subjectLabels", "deleteCourse"}));
    QVERIFY(!world->db().getCourseVersionById(again.id));
    // Without a link the deletion stays local, although a server course of the same name exists.
    QCOMPARE(world->count(mark, "POST", "/api/teacher/courses/63/delete"), 0);
    QCOMPARE(world->db().getCourseVersionIdForRemoteCourse(63), std::optional<qint64>(holder.id));
}

// The Q_OBJECT class is declared in a source file rather than a header, so the code moc generates
// for it has to be included after it, as the next line does.
QTEST_MAIN(TestTeacherCourseActions)
#include "tst_teacher_course_actions.moc"
