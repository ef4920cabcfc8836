/*
 * Runs the marketplace page and its catalogue against a fake HTTP backend and checks what a
 * student and a teacher see and send. Small helpers build the JSON the server gives out; World
 * starts the services, signs one user in and hands out pages already loaded with the lists a test
 * chose. Tests then call the page directly and read the outcome from the tile rows, the page's
 * messages and the server's record of requests. Merging of duplicates, grade options and search
 * are also checked on static catalogue functions, with no page. Two worlds live for the whole run,
 * so a delay, canned answer or route left on a server stays until something resets it.
 */
#include "db/app_database.h"
#include "services/shell/app_services.h"
#include "services/bundles/course_bundle_service.h"
#include "state/auth_controller.h"
#include "support/answer_gate.h"
#include "support/fake_backend_server.h"
#include "support/fake_key_holder.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"
#include "ui/pages/marketplace_catalog.h"
#include "ui/pages/marketplace_page.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QSignalSpy>
#include <QtTest>

#include <atomic>

using Json = nlohmann::json;

namespace {
// Owner of a course or enrolment unless a test names another. Duplicates are merged only within
// one teacher, so courses sharing this id and a subject count as the same one.
constexpr qint64 kTeacher = 7;

// Builds one course as the server would send it. The defaults let a test name only what it is
// about; a test that needs another teacher passes both the id and the name.
Json course(qint64 id, const char *subject, const char *grade = "", const char *description = "",
            qint64 teacher = kTeacher, const char *teacherName = "Ms Lee", std::optional<qint64> bundle = {},
            std::vector<qint64> labels = {})
{
    Json c{{"course_id", id},      {"subject", subject},         {"grade", grade},
           {"description", description}, {"teacher_id", teacher}, {"teacher_name", teacherName}};
    // With no bundle the key is left out altogether rather than sent as null, which is the case
    // behind "Bundle: Not uploaded yet."
    if (bundle)
        c["latest_bundle_version_id"] = *bundle;
    c["subject_labels"] = Json::array();
    // Label names are made from the id, so 11 becomes "L11". They differ on purpose from the names
    // in the server's label list, which shows where a tile takes its text from.
    for (qint64 l : labels)
        c["subject_labels"].push_back({{"subject_label_id", l}, {"name", "L" + std::to_string(l)}});
    return c;
}

// The enrolment id and the course id are separate numbers: tiles are looked up by course, while a
// quit request is addressed by enrolment.
Json enrollment(qint64 enrollmentId, qint64 courseId, const char *subject, qint64 teacher = kTeacher)
{
    return {{"enrollment_id", enrollmentId}, {"course_id", courseId}, {"teacher_id", teacher},
            {"course_subject", subject}, {"teacher_name", "Ms Lee"}};
}

// Goes through CatalogCourse::fromJson, so the static catalogue functions can be tested on the
// same JSON builders without a server or a page.
QList<CatalogCourse> decode(const Json &array)
{
    QList<CatalogCourse> out;
    for (const auto &c : array)
        out << CatalogCourse::fromJson(c);
    return out;
}

// Keeps the order of the list, so comparing the result checks sorting and position as well as
// which courses are there.
QList<qint64> idsOf(const QList<CatalogCourse> &courses)
{
    QList<qint64> ids;
    for (const auto &c : courses)
        ids << c.courseId;
    return ids;
}

// Returns a copy of the row, so it must be fetched again after the page changes. A course without
// a row gives an empty map, whose values read as empty text and false; a test of such values
// should also check something the tile must have.
QVariantMap tileOf(MarketplacePage &page, qint64 courseId)
{
    for (const QVariantMap &row : page.catalog()->records())
        if (row.value("courseId").toLongLong() == courseId)
            return row;
    return {};
}

// Counts over the server's whole history, not since the last load. Callers therefore take a count
// first and compare against it, unless no earlier request can match.
int countRequests(const FakeBackendServer &server, const std::string &method, const std::string &path)
{
    int n = 0;
    // Each comparison adds 1 or 0; the path must match exactly.
    for (const auto &r : server.requests())
        n += r.method == method && r.path == path;
    return n;
}

// The running services over a fresh install with one signed-in user of a
// role, talking to the stand-in backend.
struct World {
    // Members are destroyed from the last to the first: auth goes before the services whose
    // database and storage it was given, and the server goes last, after everything that talks to
    // it.
    FakeBackendServer server;
    QTemporaryDir dir;
    TempSecureStorage storage;
    std::unique_ptr<AppServices> services;
    std::unique_ptr<AuthController> auth;
    qint64 remoteId = 0;

    explicit World(const char *role)
    {
        // Must come before the services are created, so that settings looked up through the home
        // directory land in the temporary one. The variable belongs to the whole process, so the
        // world built last decides it.
        qputenv("HOME", QFile::encodeName(dir.path()));
        qunsetenv("XDG_CONFIG_HOME");
        AppServicesOptions options;
        options.databasePath = dir.filePath(QStringLiteral("brightlore.db"));
        options.backendBaseUrl = server.baseUrl();
        options.initialAdminPassword = QStringLiteral("admin-pw");
        // Moves the storage out of this object, so it can be handed over only once. It also
        // captures this, which is why a World stays where it was built.
        options.secureStorage = [this] { return std::move(storage.service); };
        services = runTask(AppServices::create(options));
        auth = std::make_unique<AuthController>(services->database(), services->secureStorage(),
                                                services->backendBaseUrl());
        // The account has to exist on the server before the login below. The id is kept for tests
        // that need to tell this user from others.
        remoteId = server.addAccount("user", "pw", role);
        drainEvents();
        // A constructor has no result to report a failed login with, and no test makes sense
        // without a user, so the run stops here.
        if (!runTask(auth->login(QStringLiteral("user"), QStringLiteral("pw"))))
            qFatal("sign-in failed");
    }

    // A page over a fresh catalogue, loaded.
    std::unique_ptr<MarketplacePage> loaded(const Json &catalog, const Json &enrollments = Json::array(),
                                            const Json &requests = Json::array())
    {
        // The server's lists are set before the page asks for them. Canned answers are cleared
        // here too, so a test must set its own after calling loaded(), or it is lost. Subject
        // labels and the response delay are not reset.
        server.setCatalog(catalog);
        server.setEnrollments(enrollments);
        server.setStudentRequests(requests);
        server.clearCannedResponses();
        auto page = std::make_unique<MarketplacePage>(services.get(), auth.get());
        runTask(page->_load());
        return page;
    }
};
} // namespace

// QtTest runs the slots in the order declared here, with initTestCase first and cleanupTestCase
// last, and calls a slot once for each row of its _data partner. The order matters where a test
// changes a server for good.
class TestMarketplacePage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void dedupe_data();
    void dedupe();
    void movedRequestsAndEnrolments();
    void gradeOptions();
    void filters_data();
    void filters();
    void filterControls();
    void paging();
    void tileStates_data();
    void tileStates();
    void teacherSeesCatalogueOnly();
    void requests_data();
    void requests();
    void cancelledDialogSendsNothing();
    void failedLoadAndRetry();
    void closedPageDropsResults();
    void downloadMarksTheTileBusy();
    // Last: it replaces the stand-in's list of requests for good.
    void olderLoadIsDropped();

private:
    // Each world has its own server, database and account, so requests made by the student never
    // show up in the teacher's counts.
    std::unique_ptr<World> m_student;
    std::unique_ptr<World> m_teacher;
};

void TestMarketplacePage::initTestCase()
{
    m_student = std::make_unique<World>("student");
    m_teacher = std::make_unique<World>("teacher");
}

void TestMarketplacePage::cleanupTestCase()
{
    m_student.reset();
    m_teacher.reset();
}

void TestMarketplacePage::dedupe_data()
{
    // preferred holds the enrolled course ids; kept lists the surviving ids in display order, so a
    // row checks both who wins and which place it takes.
    QTest::addColumn<QList<qint64>>("preferred");
    QTest::addColumn<QList<qint64>>("kept");
    // 1 "Algebra  I", 3 "Biology", 2 " algebra\ti ", 5 "Algebra I" with an ideographic space (same teacher),
    // 4 "Algebra I" of another teacher.
    QTest::newRow("case and blank runs") << QList<qint64>{} << QList<qint64>{1, 3, 4};
    // Course 5 comes last in the input, yet stands first in the result: an enrolled duplicate
    // takes the place of the first of its group, it does not keep its own.
    QTest::newRow("ideographic space, that one enrolled") << QList<qint64>{5} << QList<qint64>{5, 3, 4};
    QTest::newRow("only the second enrolled: in the first one's place") << QList<qint64>{2} << QList<qint64>{2, 3, 4};
    QTest::newRow("both enrolled: the first") << QList<qint64>{1, 2} << QList<qint64>{1, 3, 4};
    QTest::newRow("the first enrolled") << QList<qint64>{1} << QList<qint64>{1, 3, 4};
}

void TestMarketplacePage::dedupe()
{
    QFETCH(QList<qint64>, preferred);
    QFETCH(QList<qint64>, kept);
    // Courses 1, 2 and 5 form one group once case and runs of blanks are evened out. Course 4 has
    // the same subject but teacher 8, so it stays apart.
    const Json catalog = Json::array({course(1, "Algebra  I"), course(3, "Biology"), course(2, " algebra\ti "),
                                      course(4, "Algebra I", "", "", 8, "Mr Ng"), course(5, "Algebra\u3000I")});
    const QSet<qint64> set(preferred.begin(), preferred.end());
    QCOMPARE(idsOf(MarketplaceCatalog::_dedupeCoursesByTeacherAndName(decode(catalog), set)), kept);
}

void TestMarketplacePage::movedRequestsAndEnrolments()
{
    // A request for the dropped duplicate counts for the kept course; an
    // enrolment in the second makes the second the kept one.
    auto page = m_student->loaded(
        Json::array({course(1, "Algebra"), course(2, "ALGEBRA "), course(5, "Chemistry"), course(6, "chemistry", "", "", kTeacher, "Ms Lee", 3)}),
        Json::array({enrollment(40, 6, "chemistry")}),
        Json::array({{{"course_id", 2}, {"status", "pending"}}}));
    // Four courses make two groups, Algebra (1, 2) and Chemistry (5, 6). Course 1 wins as the
    // first of its group, course 6 because of the enrolment.
    QCOMPARE(page->catalog()->rowCount(), 2);
    // The request names course 2, which has no tile. Without moving it to course 1 the student
    // would see no sign of it and could ask again.
    QCOMPARE(tileOf(*page, 1).value("statusLine").toString(), QStringLiteral("Request pending."));
    QVERIFY(tileOf(*page, 5).isEmpty());
    const QVariantMap chemistry = tileOf(*page, 6);
    QCOMPARE(chemistry.value("statusLine").toString(), QStringLiteral("Enrolled."));
    QVERIFY(chemistry.value("quitEnabled").toBool());
    // The map is keyed by the kept course's id and holds the enrolment's own id, 40, which a quit
    // request needs.
    QCOMPARE(page->_enrollmentsByCourseId().value(6).enrollmentId, 40);
}

void TestMarketplacePage::gradeOptions()
{
    const Json catalog = Json::array({course(1, "A", "Year 3"), course(2, "B", " Year 3 "), course(3, "C", ""),
                                      course(4, "D", "  "), course(5, "E", "year 3"), course(6, "F", "Year 10")});
    // Options are trimmed, blank grades give none, and "Year 3" and " Year 3 " become one.
    // Spellings that differ in case stay separate. The order is by characters, not by number, so
    // "Year 10" comes before "Year 3".
    QCOMPARE(MarketplaceCatalog::_gradeFilterOptions(decode(catalog)),
             (QStringList{"Year 10", "Year 3", "year 3"}));

    // Choosing an option keeps the courses of that grade, blanks and case
    // aside; the drop-down shows the first option equal to it.
    auto page = m_student->loaded(catalog);
    MarketplaceCatalog &c = *page->catalog();
    QCOMPARE(c.gradeIndex(), 0);
    // Index 0 stands for no filter, so option n of the list is at index n: 1 is "Year 10", 2 is
    // "Year 3", 3 is "year 3".
    c.chooseGrade(3); // "year 3"
    QCOMPARE(c.gradeFilter(), QStringLiteral("year 3"));
    // The index is worked out from the chosen text without regard to case, so "year 3" finds "Year
    // 3" at 2 first. The index read back can differ from the one chosen.
    QCOMPARE(c.gradeIndex(), 2);
    QCOMPARE(idsOf(c.filteredCourses()), (QList<qint64>{1, 2, 5}));
    QVERIFY(c.canClear());
    c.chooseGrade(0);
    QCOMPARE(c.resultCount(), 6);
    QVERIFY(!c.canClear());
}

void TestMarketplacePage::filters_data()
{
    QTest::addColumn<QString>("search");
    QTest::addColumn<QString>("grade");
    QTest::addColumn<QList<qint64>>("labels");
    QTest::addColumn<QList<qint64>>("expected");

    // Courses 1 and 2 compare as the same subject despite their case, so the teacher decides: "Mr
    // Ng" comes before "Ms Lee", which puts 2 ahead of 1 although it comes later in the input.
    QTest::newRow("none: sorted by subject, then teacher") << "" << "" << QList<qint64>{}
                                                           << QList<qint64>{4, 3, 2, 1, 5};
    QTest::newRow("capitals find a description") << "  FRACTIONS " << "" << QList<qint64>{} << QList<qint64>{1};
    QTest::newRow("teacher name") << "ng" << "" << QList<qint64>{} << QList<qint64>{4, 2};
    QTest::newRow("grade text") << "year 5" << "" << QList<qint64>{} << QList<qint64>{2};
    QTest::newRow("subject") << "bio" << "" << QList<qint64>{} << QList<qint64>{3};
    // The description of course 1 ends in "fractions" and its grade starts with "Year". Searching
    // the fields as one joined string could match here; each field has to be searched by itself.
    QTest::newRow("no field joins another") << "fractionsyear" << "" << QList<qint64>{} << QList<qint64>{};
    // Labels widen each other: 11 brings in 3 and 1, 12 brings in 5. Label, grade and search
    // narrow each other, as the next two rows show.
    QTest::newRow("one of the selected labels") << "" << "" << QList<qint64>{11, 12} << QList<qint64>{3, 1, 5};
    QTest::newRow("label and grade") << "" << " YEAR 3" << QList<qint64>{11} << QList<qint64>{3, 1};
    QTest::newRow("label and search") << "lab" << "" << QList<qint64>{12} << QList<qint64>{5};
}

void TestMarketplacePage::filters()
{
    QFETCH(QString, search);
    QFETCH(QString, grade);
    QFETCH(QList<qint64>, labels);
    QFETCH(QList<qint64>, expected);
    // The data is uneven on purpose: "Year 5 " has a trailing blank, two subjects differ only in
    // case, and course 4 has neither grade, description nor labels.
    const Json catalog = Json::array({
        course(1, "Maths", "Year 3", "Halves and fractions", kTeacher, "Ms Lee", {}, {11}),
        course(2, "maths", "Year 5 ", "Times tables", 8, "Mr Ng"),
        course(3, "Biology", "Year 3", "Cells", kTeacher, "Ms Lee", {}, {11}),
        course(4, "Art", "", "", 8, "Mr Ng"),
        course(5, "Physics", "Year 4", "In the lab", kTeacher, "Ms Lee", {}, {12, 13}),
    });
    const QSet<qint64> set(labels.begin(), labels.end());
    QCOMPARE(idsOf(MarketplaceCatalog::_applySearchAndFilters(decode(catalog), search, grade, set)), expected);
}

void TestMarketplacePage::filterControls()
{
    m_student->server.setSubjectLabels(Json::array({{{"subject_label_id", 12}, {"name", "Science"}},
                                                    {{"subject_label_id", 11}, {"name", "<b>Maths</b>"}}}));
    auto page = m_student->loaded(Json::array({course(1, "Maths", "", "", kTeacher, "Ms Lee", {}, {11}),
                                               course(2, "Physics", "", "", kTeacher, "Ms Lee", {}, {12})}));
    // The page has its labels by now. The list is emptied because loaded() does not reset it and
    // the server is shared with later tests.
    m_student->server.setSubjectLabels(Json::array());
    MarketplaceCatalog &c = *page->catalog();
    // Chips in the server's order.
    QCOMPARE(c.labels().size(), 2);
    QCOMPARE(c.labels().at(0).toMap().value("name").toString(), QStringLiteral("Science"));
    // The name comes from the course's own labels, "L11", not from the label list, where 11 is
    // called "<b>Maths</b>".
    QCOMPARE(tileOf(*page, 1).value("labelsLine").toString(), QStringLiteral("Labels: L11"));

    c.toggleLabel(11);
    QCOMPARE(idsOf(c.filteredCourses()), QList<qint64>{1});
    QVERIFY(c.labels().at(1).toMap().value("selected").toBool());
    c.toggleLabel(11);
    QCOMPARE(c.resultCount(), 2);

    // Blank search text leaves Clear off; typing turns it on.
    c._updateSearchQuery(QStringLiteral("   "));
    QVERIFY(!c.canClear());
    QCOMPARE(c.searchText(), QStringLiteral("   "));
    c._updateSearchQuery(QStringLiteral("zzz"));
    QVERIFY(c.canClear());
    QCOMPARE(c.rowCount(), 0);
    QCOMPARE(c.emptyText(), QStringLiteral("No courses match the current filters."));
    // Adds a label to the search text, so that clearing has to drop both before the two courses
    // come back.
    c.toggleLabel(12);
    c._clearSearchAndFilters();
    QVERIFY(!c.canClear());
    QCOMPARE(c.searchText(), QString());
    QCOMPARE(c.rowCount(), 2);

    // With no courses at all the text differs from the one shown when filters hide them.
    auto empty = m_student->loaded(Json::array());
    QCOMPARE(empty->catalog()->emptyText(), QStringLiteral("No courses available."));
    QCOMPARE(empty->catalog()->resultCount(), 0);
}

void TestMarketplacePage::paging()
{
    Json catalog = Json::array();
    // Numbers are padded to two digits because the list is sorted by subject as text; otherwise
    // "Course 10" would come before "Course 2" and course 21 would not be on page 3. The first
    // five get "Year 1" for the filter below.
    for (int i = 1; i <= 23; ++i)
        catalog.push_back(course(i, QStringLiteral("Course %1").arg(i, 2, 10, QLatin1Char('0')).toUtf8().constData(),
                                 i <= 5 ? "Year 1" : "Year 2"));
    auto page = m_student->loaded(catalog);
    MarketplaceCatalog &c = *page->catalog();
    QCOMPARE(c.showingText(), QStringLiteral("Showing 1-10 of 23"));
    QCOMPARE(c.pageText(), QStringLiteral("Page 1 / 3"));
    QVERIFY(!c.hasPreviousPage());
    QVERIFY(c.hasNextPage());
    c.nextPage();
    c.nextPage();
    c.nextPage(); // past the last: stays
    QCOMPARE(c.showingText(), QStringLiteral("Showing 21-23 of 23"));
    QCOMPARE(c.pageText(), QStringLiteral("Page 3 / 3"));
    QVERIFY(!c.hasNextPage());
    // rowCount covers the current page only: 23 courses at 10 a page leave 3 for the last one.
    QCOMPARE(c.rowCount(), 3);
    QCOMPARE(tileOf(*page, 21).value("subject").toString(), QStringLiteral("Course 21"));

    // A filter that leaves five courses shows their first page.
    c.chooseGrade(1);
    QCOMPARE(c.showingText(), QStringLiteral("Showing 1-5 of 5"));
    QCOMPARE(c.pageText(), QStringLiteral("Page 1 / 1"));
    QVERIFY(!c.hasNextPage());
    c.chooseGrade(0);
    c.nextPage();
    QCOMPARE(c.pageText(), QStringLiteral("Page 2 / 3"));
    c.previousPage();
    QCOMPARE(c.pageText(), QStringLiteral("Page 1 / 3"));

    // A successful load goes back to page 1.
    c.nextPage();
    runTask(page->_load());
    QCOMPARE(c.pageText(), QStringLiteral("Page 1 / 3"));
}

void TestMarketplacePage::tileStates_data()
{
    // An enrolled tile is checked by its download and quit buttons, any other by its request
    // button. An empty download text marks the row as not enrolled, and the values for the other
    // kind are not compared.
    QTest::addColumn<qint64>("courseId");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("bundle");
    QTest::addColumn<QString>("download");      // empty: no download button
    QTest::addColumn<bool>("downloadEnabled");
    QTest::addColumn<bool>("quitEnabled");
    QTest::addColumn<QString>("request");       // empty: no request button
    QTest::addColumn<bool>("requestEnabled");

    QTest::newRow("enrolled with a bundle") << qint64(1) << "Enrolled." << "" << "Download Course" << true << true
                                            << "" << false;
    QTest::newRow("enrolled without a bundle") << qint64(2) << "Enrolled." << "Bundle: Not uploaded yet."
                                               << "No Bundle" << false << true << "" << false;
    QTest::newRow("no request") << qint64(3) << "" << "" << "" << false << false << "Request Enrollment" << true;
    QTest::newRow("pending") << qint64(4) << "Request pending." << "" << "" << false << false << "Request pending."
                             << false;
    // Only a pending request blocks a new one; after a rejected or approved request the status is
    // shown and the button stays on.
    QTest::newRow("rejected") << qint64(5) << "Request rejected." << "" << "" << false << false
                              << "Request Enrollment" << true;
    QTest::newRow("approved") << qint64(6) << "Request approved." << "" << "" << false << false
                              << "Request Enrollment" << true;
    QTest::newRow("status in capitals is no status") << qint64(7) << "" << "" << "" << false << false
                                                     << "Request Enrollment" << true;
}

void TestMarketplacePage::tileStates()
{
    QFETCH(qint64, courseId);
    QFETCH(QString, status);
    QFETCH(QString, bundle);
    QFETCH(QString, download);
    QFETCH(bool, downloadEnabled);
    QFETCH(bool, quitEnabled);
    QFETCH(QString, request);
    QFETCH(bool, requestEnabled);
    Json catalog = Json::array();
    // Seven different subjects, so no two courses of the shared teacher are merged and each id
    // keeps its own tile. Only course 1 gets a bundle.
    const char *names[] = {"A", "B", "C", "D", "E", "F", "G"};
    for (int i = 0; i < 7; ++i)
        catalog.push_back(course(i + 1, names[i], "", "", kTeacher, "Ms Lee", i == 0 ? std::optional<qint64>(9) : std::nullopt));
    auto page = m_student->loaded(catalog, Json::array({enrollment(50, 1, "A"), enrollment(51, 2, "B")}),
                                  Json::array({{{"course_id", 4}, {"status", "rejected"}},
                                               {{"course_id", 4}, {"status", "pending"}}, // the later one counts
                                               {{"course_id", 5}, {"status", "rejected"}},
                                               {{"course_id", 6}, {"status", "approved"}},
                                               {{"course_id", 7}, {"status", "PENDING"}}}));
    QVERIFY(page->isStudent());
    const QVariantMap tile = tileOf(*page, courseId);
    QVERIFY(tile.value("showControls").toBool());
    QCOMPARE(tile.value("statusLine").toString(), status);
    QCOMPARE(tile.value("bundleLine").toString(), bundle);
    QCOMPARE(tile.value("enrolled").toBool(), !download.isEmpty());
    if (!download.isEmpty()) {
        QCOMPARE(tile.value("downloadText").toString(), download);
        QCOMPARE(tile.value("downloadEnabled").toBool(), downloadEnabled);
        QCOMPARE(tile.value("quitEnabled").toBool(), quitEnabled);
    } else {
        QCOMPARE(tile.value("requestText").toString(), request);
        QCOMPARE(tile.value("requestEnabled").toBool(), requestEnabled);
    }
}

void TestMarketplacePage::teacherSeesCatalogueOnly()
{
    World &w = *m_teacher;
    // The sign-in is already in the server's record, so only requests from this point on are held
    // against the two allowed paths.
    const int before = int(w.server.requests().size());
    auto page = w.loaded(Json::array({course(1, "Maths", "Year 3", "", kTeacher, "Ms Lee", 9)}),
                         Json::array({enrollment(50, 1, "Maths")}),
                         Json::array({{{"course_id", 1}, {"status", "pending"}}}));
    QVERIFY(!page->isStudent());
    QVERIFY(page->loadError().isEmpty());
    const auto recorded = w.server.requests();
    for (size_t i = before; i < recorded.size(); ++i) {
        const auto &r = recorded[i];
        QVERIFY2(r.path == "/api/subject-labels" || r.path == "/api/catalog/courses", r.path.c_str());
    }
    const QVariantMap tile = tileOf(*page, 1);
    QCOMPARE(tile.value("teacherLine").toString(), QStringLiteral("Teacher: Ms Lee"));
    QCOMPARE(tile.value("gradeLine").toString(), QStringLiteral("Grade: Year 3"));
    QVERIFY(!tile.value("showControls").toBool());
    // The server does hold a pending request and an enrolment for course 1; the line is empty
    // because a teacher's page never asks for them.
    QVERIFY(tile.value("statusLine").toString().isEmpty());

    // The student-only actions send nothing for another role, not even a dialog.
    page->_setEnrollments({EnrollmentSummary::fromJson(enrollment(50, 1, "Maths"))});
    QSignalSpy dialogs(page.get(), &MarketplacePage::dialogChanged);
    QSignalSpy busy(page.get(), &MarketplacePage::downloadingChanged);
    const size_t sent = w.server.requests().size();
    const CatalogCourse maths = page->catalog()->courses().front();
    runTask(page->_requestEnrollment(maths));
    runTask(page->_requestQuitCourse(page->_enrollmentsByCourseId().value(1)));
    runTask(page->_downloadBundle(maths));
    QCOMPARE(dialogs.size(), 0);
    QCOMPARE(busy.size(), 0);
    QCOMPARE(w.server.requests().size(), sent);
    QVERIFY(page->persistentMessage().isEmpty());
}

void TestMarketplacePage::requests_data()
{
    QTest::addColumn<bool>("quit");
    QTest::addColumn<int>("status"); // 0: the stand-in's own answer
    QTest::addColumn<QString>("message");

    QTest::newRow("enrolment sent") << false << 0 << "Enrollment request sent.";
    QTest::newRow("enrolment refused") << false << 409 << "Request failed: Already requested.";
    QTest::newRow("quit sent") << true << 0 << "Quit request sent. Waiting for teacher approval.";
    QTest::newRow("quit refused") << true << 409 << "Quit request failed: Already requested.";
}

void TestMarketplacePage::requests()
{
    QFETCH(bool, quit);
    QFETCH(int, status);
    QFETCH(QString, message);
    World &w = *m_student;
    auto page = w.loaded(Json::array({course(1, "Maths"), course(2, "Art")}),
                         Json::array({enrollment(77, 2, "Art & <i>Craft</i>")}));
    // A quit goes to the enrolment's id, 77, although the page is asked by course id, 2.
    const std::string path = quit ? "/api/enrollments/77/quit-request" : "/api/enrollment-requests";
    if (status)
        w.server.setCannedResponse("POST", path, status, R"({"message":"Already requested."})");

    // The dialog's text goes out as typed.
    QSignalSpy dialogs(page.get(), &MarketplacePage::dialogChanged);
    // Connected before the action starts, because the dialog opens during that call. The signal
    // does not say whether a dialog opened or closed, so an answer is given only when there is a
    // kind.
    connect(page.get(), &MarketplacePage::dialogChanged, page.get(), [&page] {
        if (!page->dialogKind().isEmpty())
            page->answerDialog(QStringLiteral("  see you \n"));
    });
    // Taken after the first load, so the catalogue request of that load does not count as a reload
    // below.
    const size_t before = w.server.requests().size();
    if (quit)
        page->requestQuit(2);
    else
        page->requestEnrollment(1);
    QTRY_COMPARE(page->persistentMessage(), message);
    // Waits for the reload to end as well, so that the record read below is complete and the tile
    // shows the new lists.
    QTRY_VERIFY(!page->loading());
    QCOMPARE(page->dialogTitle(), QString());
    QVERIFY(dialogs.size() >= 1);
    QCOMPARE(page->persistentMessageIsError(), status != 0);

    const auto recorded = w.server.requests();
    std::string sent;
    int posts = 0;
    for (size_t i = before; i < recorded.size(); ++i)
        if (recorded[i].method == "POST" && recorded[i].path == path) {
            sent = recorded[i].body;
            ++posts;
        }
    QCOMPARE(posts, 1);
    const Json body = Json::parse(sent);
    // The blanks and the line break survive. The text travels as "reason" for a quit and as
    // "message" for an enrolment.
    QCOMPARE(QString::fromStdString(body.value(quit ? "reason" : "message", "")), QStringLiteral("  see you \n"));
    if (!quit)
        QCOMPARE(body.value("course_id", 0), 1);
    // A success reloads; a failure leaves the lists as they were.
    int reloads = 0;
    for (size_t i = before; i < recorded.size(); ++i)
        reloads += recorded[i].path == "/api/catalog/courses";
    QCOMPARE(reloads, status ? 0 : 1);
    if (!quit)
        QCOMPARE(tileOf(*page, 1).value("statusLine").toString(),
                 status ? QString() : QStringLiteral("Request pending."));
    // A test that builds its page without loaded() would otherwise still get the 409.
    w.server.clearCannedResponses();
}

void TestMarketplacePage::cancelledDialogSendsNothing()
{
    World &w = *m_student;
    auto page = w.loaded(Json::array({course(1, "Maths <b>II</b>")}));
    const int posts = countRequests(w.server, "POST", "/api/enrollment-requests");
    // The call runs as far as the open dialog before it returns, so the dialog can be looked at
    // and answered before the task is run to its end.
    auto task = page->_requestEnrollment(page->catalog()->courses().front());
    QCOMPARE(page->dialogKind(), QStringLiteral("enroll"));
    QCOMPARE(page->dialogTitle(), QStringLiteral("Request enrollment for Maths <b>II</b>"));
    // An invalid QVariant means cancelled. An empty string would be a different value, an answer
    // without text.
    page->answerDialog(QVariant());
    runTask(std::move(task));
    QCOMPARE(countRequests(w.server, "POST", "/api/enrollment-requests"), posts);
    QVERIFY(page->persistentMessage().isEmpty());
    QVERIFY(page->dialogKind().isEmpty());
}

void TestMarketplacePage::failedLoadAndRetry()
{
    World &w = *m_student;
    auto page = w.loaded(Json::array({course(1, "Maths"), course(2, "Art")}));
    // Set after loaded(), which clears canned answers.
    w.server.setCannedResponse("GET", "/api/catalog/courses", 500, R"({"message":"Catalogue offline."})");
    runTask(page->_load());
    QVERIFY(!page->loading());
    // loadError is the server's message alone; loadErrorText puts the page's wording in front of
    // it.
    QCOMPARE(page->loadError(), QStringLiteral("Catalogue offline."));
    QCOMPARE(page->loadErrorText(), QStringLiteral("Failed to load marketplace: Catalogue offline."));
    QCOMPARE(page->catalog()->resultCount(), 2); // the earlier lists stay

    w.server.clearCannedResponses();
    w.server.setCatalog(Json::array({course(3, "Music")}));
    runTask(page->_load());
    QVERIFY(page->loadError().isEmpty());
    // A successful retry replaces the lists instead of adding to them: courses 1 and 2 are gone.
    QCOMPARE(idsOf(page->catalog()->filteredCourses()), QList<qint64>{3});
}

void TestMarketplacePage::olderLoadIsDropped()
{
    World &w = *m_student;
    auto page = w.loaded(Json::array({course(1, "Maths")}));
    // The first list of requests is held until the load after it has ended,
    // and then shows no request; the ones after it answer at once with the
    // request pending.
    auto calls = std::make_shared<std::atomic<int>>(0);
    AnswerGate gate;
    FakeBackendServer *server = &w.server;
    // The handler stays with the server after this test returns, so it shares ownership of the
    // counter instead of pointing at a local. It runs on a server thread while the test polls,
    // hence the atomic.
    w.server.route("GET", "/api/enrollment-requests",
                   [server, calls, hold = gate.hold()](const httplib::Request &req, httplib::Response &res) {
                       // On failure authenticate has the response in hand, so the handler just
                       // returns. Calls that fail here are not counted.
                       if (!server->authenticate(req, res))
                           return;
                       if (++*calls == 1) {
                           hold.wait();
                           FakeBackendServer::sendJson(res, 200, Json::array());
                           return;
                       }
                       FakeBackendServer::sendJson(res, 200, Json::array({{{"course_id", 1}, {"status", "pending"}}}));
                   });
    auto older = page->_load();
    // The older load must have reached the handler before the next one starts; otherwise the
    // second load could be call 1 and be held instead.
    QTRY_COMPARE(calls->load(), 1);
    runTask(page->_load());
    // The newer load has ended while the older one still waits for its list.
    QCOMPARE(tileOf(*page, 1).value("statusLine").toString(), QStringLiteral("Request pending."));
    gate.release();
    runTask(std::move(older));
    QVERIFY(!page->loading());
    // Had the older answer been applied, its empty list would have wiped this line.
    QCOMPARE(tileOf(*page, 1).value("statusLine").toString(), QStringLiteral("Request pending."));
}

// Builds its pages by hand instead of through loaded(), because it has to close them in the middle
// of their work.
void TestMarketplacePage::closedPageDropsResults()
{
    World &w = *m_student;
    w.server.setCatalog(Json::array({course(1, "Maths")}));
    w.server.setEnrollments(Json::array());
    // A load and a sent request both outlive their page.
    const int postsBefore = countRequests(w.server, "POST", "/api/enrollment-requests");
    auto page = std::make_unique<MarketplacePage>(w.services.get(), w.auth.get());
    auto load = page->_load();
    page.reset();
    // The task outlives the page it was started on. There is no page left to ask, so reaching the
    // next line is the check.
    runTask(std::move(load));

    page = std::make_unique<MarketplacePage>(w.services.get(), w.auth.get());
    runTask(page->_load());
    // Closed while the request is on its way, its answer held until then:
    // its outcome is dropped.
    w.server.setResponseDelay(std::chrono::milliseconds(kHangLimitMs));
    auto request = page->_requestEnrollment(page->catalog()->courses().front());
    page->answerDialog(QStringLiteral("hi"));
    // Closing waits until the server has recorded the request, so this covers an answer that
    // arrives too late and not a request that was never sent.
    QTRY_COMPARE_WITH_TIMEOUT(countRequests(w.server, "POST", "/api/enrollment-requests"), postsBefore + 1, kHangLimitMs);
    page.reset();
    w.server.setResponseDelay(std::chrono::milliseconds(0));
    runTask(std::move(request));

    // A dialog still open when the page closes sends nothing.
    const int posts = countRequests(w.server, "POST", "/api/enrollment-requests");
    page = std::make_unique<MarketplacePage>(w.services.get(), w.auth.get());
    runTask(page->_load());
    auto open = page->_requestEnrollment(page->catalog()->courses().front());
    page.reset();
    // Closing the page has to end the wait for an answer; otherwise this would not return.
    runTask(std::move(open));
    QCOMPARE(countRequests(w.server, "POST", "/api/enrollment-requests"), posts);
    w.server.setResponseDelay(std::chrono::milliseconds(0));
    // The request sent above can stay in the server's list, so it is emptied for the tests that
    // follow.
    w.server.setStudentRequests(Json::array());
}

void TestMarketplacePage::downloadMarksTheTileBusy()
{
    World &w = *m_student;
    const QString folder = w.dir.filePath(QStringLiteral("src/Algebra"));
    QDir().mkpath(folder);
    // Creates a small course folder on disk, so the download gets a real bundle that can be
    // unpacked and stored.
    for (const auto &[name, text] : {std::pair{"contents.txt", "1 Fractions"}, std::pair{"1_lecture.txt", "Fractions"}}) {
        QFile f(QDir(folder).filePath(QString::fromLatin1(name)));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    const QString zip = CourseBundleService().createBundleFromFolder(folder, nlohmann::ordered_json::object());
    QFile file(zip);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The server keeps the bytes under bundle version 5, the version the course below names as its
    // latest. The file itself is no longer needed once they are read.
    w.server.setBundleBytes(5, file.readAll().toStdString());
    file.close();
    QFile::remove(zip);

    // The enrolment's teacher id is one above the student's own, so it cannot be this user.
    auto page = w.loaded(Json::array({course(9, "Algebra", "", "", kTeacher, "Ms Lee", 5)}),
                         Json::array({enrollment(60, 9, "Algebra", w.remoteId + 1)}));
    // Slows the answers so that the busy state can be seen before the download ends. Set after
    // loaded(), so the load itself is not slowed.
    w.server.setResponseDelay(std::chrono::milliseconds(150));
    page->download(9);
    QVERIFY(page->isDownloading(9));
    QVariantMap tile = tileOf(*page, 9);
    QCOMPARE(tile.value("downloadText").toString(), QStringLiteral("Downloading..."));
    QVERIFY(!tile.value("downloadEnabled").toBool());
    // Quitting is blocked as well while the download runs, not only a second download.
    QVERIFY(!tile.value("quitEnabled").toBool());
    page->download(9); // a busy tile does not start again
    QTRY_VERIFY_WITH_TIMEOUT(!page->isDownloading(9), kHangLimitMs);
    w.server.setResponseDelay(std::chrono::milliseconds(0));
    QCOMPARE(page->persistentMessage(), QStringLiteral("Course downloaded."));
    // An absolute count over the student server's history: it holds because no other test
    // downloads as the student. Adding one before this needs a count taken first.
    QCOMPARE(countRequests(w.server, "GET", "/api/bundles/download"), 1);
    tile = tileOf(*page, 9);
    QCOMPARE(tile.value("downloadText").toString(), QStringLiteral("Download Course"));
    QVERIFY(tile.value("downloadEnabled").toBool());
    QVERIFY(tile.value("quitEnabled").toBool());
    // The message alone would not prove it: the local database must now link remote course 9 to a
    // stored version.
    QVERIFY(w.services->database().getCourseVersionIdForRemoteCourse(9));
}

// Supplies main() with an application object, which the event loop needs. The moc include has to
// follow because a Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestMarketplacePage)
#include "tst_marketplace_page.moc"
