/*
 * Drives the skill tree page and its detail panel over an application with a database and an
 * account server, first through the C++ objects alone and at the end through the QML page with
 * mouse and keyboard. One shared TreeWorld keeps the application, the users and the common courses
 * for the whole run; a test signs in the role it needs, opens the page through OpenPage, acts on
 * it and compares what the page publishes with the stored rows. Because that world outlives each
 * test, tests that need a known start on the common course clear its rows first, and tests about
 * view states make a course of their own. OpenPage hands the page a manual clock, so a delayed
 * save happens there only when a test advances time or closes the page. The last test uses the
 * page's ordinary timers and therefore really waits.
 */
#include "ui/pages/page_fixture.h"

#include "db/app_database.h"
#include "services/shell/log_crypto_service.h"
#include "state/auth_controller.h"
#include "support/manual_timer_source.h"
#include "support/sql_beside.h"
#include "ui/models/record_list_model.h"
#include "ui/pages/skilltree/skill_tree_detail_panel.h"
#include "ui/pages/skilltree/skill_tree_page.h"
#include "ui/pages/skilltree/progress_display.h"

#include <QAbstractItemModelTester>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtQml/QQmlExtensionPlugin>

// Makes the executable refer to the statically linked QML module. Without that reference the
// linker may drop the plugin, and the qrc page opened in the last test would not find its types.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

using namespace std::chrono_literals;

namespace {
// Three levels, years on some nodes, two lines without an id.
const QString kOutline = QStringLiteral(
    "1 Numbers (Y1-3)\n"
    "1.1 Counting (Y1)\n"
    "1.2 Adding\n"
    "1.2.1 Carry (Y2)\n"
    "1.2.3 Column sums (Y3)\n"
    "1.2.10 Mental sums\n"
    "2 Shapes\n"
    "2.1 Triangles (Y4)\n"
    "2.2 Squares\n"
    "3 Measures\n"
    "Unit review\n"
    "Appendix notes\n");

// Ids in the order the page publishes them, so a comparison with a list checks the order of the
// graph as well as which nodes are visible.
QStringList graphIds(const SkillTreePage &page)
{
    QStringList out;
    for (const QVariant &v : page.graphNodes())
        out << v.toMap().value("id").toString();
    return out;
}

// Reads one role from each record of the model. A record that lacks the role gives an empty string
// rather than being skipped, so positions in the result stay equal to row numbers.
QStringList column(const RecordListModel *model, const char *role)
{
    QStringList out;
    for (const QVariantMap &r : model->records())
        out << r.value(QString::fromLatin1(role)).toString();
    return out;
}

// Does nothing unless the environment names a folder, so ordinary runs neither wait nor write
// pictures.
void saveShot(const PageView &view, const QString &name)
{
    const QString folder = qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    // Gives transitions and pending repaints time to finish before the frame is grabbed.
    QTest::qWait(400);
    view.window->grabWindow().save(QStringLiteral("%1/%2.png").arg(folder, name));
}

// One application for the whole run: signing in costs a slow key
// derivation, so each account signs in only when the role changes.
struct TreeWorld {
    // As a member it is complete before the constructor body runs, which already needs its server
    // and its database.
    AppFixture f;
    // Name of the account signed in now, empty for nobody. Only signIn changes it, and signIn
    // compares against it to skip a login that would change nothing, so tests must switch accounts
    // through signIn and not through the auth controller.
    QString signedAs;
    // The ids below are database ids. Those of "teach" and "pupil" are read from the current user
    // after a sign-in, the others come straight from createUser.
    qint64 teacherId = 0;
    qint64 studentId = 0;       // "pupil", assigned to `course`
    qint64 otherStudent = 0;    // assigned to nothing
    // Exists only as a database row that owns a course; no test signs in as this user.
    qint64 otherTeacher = 0;
    qint64 course = 0;          // the teacher's, pupil assigned
    qint64 foreignCourse = 0;   // another teacher's, pupil assigned
    qint64 unloadedCourse = 0;  // no folder recorded

    // Signs in each account once to learn its id, the pupil first, so the teacher is the one left
    // signed in. The courses come last because they need the ids of their owners and of the pupil.
    // Reading currentUser without a check works because signIn ends the run when a login fails.
    TreeWorld()
    {
        f.server.addAccount("teach", "pw", "teacher");
        f.server.addAccount("pupil", "pw", "student");
        signIn(QStringLiteral("pupil"));
        studentId = auth()->currentUser()->id;
        signIn(QStringLiteral("teach"));
        teacherId = auth()->currentUser()->id;
        // These two users are only owners or targets in permission checks, so a plain row with a
        // dummy password value is enough.
        otherTeacher = db().createUser(QStringLiteral("other_teacher"), QStringLiteral("x"), QStringLiteral("teacher"));
        otherStudent = db().createUser(QStringLiteral("kid"), QStringLiteral("x"), QStringLiteral("student"));
        // The spaces around the subject are deliberate: the detail panel is expected to show the
        // root as "Algebra", which proves the trimming.
        course = addCourse(teacherId, QStringLiteral(" Algebra "), kOutline);
        db().assignStudent(course, studentId);
        foreignCourse = addCourse(otherTeacher, QStringLiteral("Geometry"), kOutline);
        db().assignStudent(foreignCourse, studentId);
        // The missing folder is what makes the page answer with its "not loaded" message. No
        // course nodes are stored for it either.
        unloadedCourse = db().createCourseVersion(teacherId, QStringLiteral("Draft"), std::nullopt, 2, kOutline);
    }

    AppDatabase &db() { return f.app->services().database(); }
    AuthController *auth() { return f.app->auth(); }

    // Creates a course version and, unless told otherwise, stores one course node for each real
    // outline node, using the same parser type for the split. Placeholders and id "3" are left out
    // whatever the outline is, so "3" appears in the tree but has no stored node;
    // missingCourseDataAndFailures depends on that. Returns the id of the new course version.
    qint64 addCourse(qint64 teacher, const QString &subject, const QString &outline, bool withNodes = true)
    {
        const qint64 id = db().createCourseVersion(teacher, subject, QStringLiteral("/courses/x"), 2, outline);
        if (withNodes) {
            const SkillTreeParseResult parsed = SkillTreeParser().parse(outline);
            qint64 order = 0;
            // The order number advances only when a row is inserted, so skipped nodes leave no
            // gap. With kOutline nine nodes are stored, numbered 0 to 8.
            for (const SkillNodePtr &n : parsed.nodes)
                if (!n->isPlaceholder && n->id != QLatin1String("3")) // "3" has no stored node
                    db().insert(CourseNodesCompanion::insert(id, n->id, n->title, QString(), order++));
        }
        return id;
    }

    // "" signs out.
    void signIn(const QString &name)
    {
        // The usual case between tests of one role: no logout, no login, no key derivation.
        if (signedAs == name)
            return;
        // Ends the previous session before another account logs in; for the empty name this is the
        // whole job.
        if (auth()->isSignedIn())
            runTask(auth()->logout());
        // Recorded before the login is tried. That cannot leave a wrong name behind, because a
        // failed login stops the process below.
        signedAs = name;
        if (name.isEmpty())
            return;
        // The administrator has a password of its own; the two accounts added in the constructor
        // share the other one.
        const QString password = name == QLatin1String("admin") ? QStringLiteral("admin-pw") : QStringLiteral("pw");
        // Stops the whole run instead of failing one test, since the constructor and the tests go
        // on to use the signed-in user without looking again.
        if (!runTask(auth()->login(name, password)))
            qFatal("sign-in of %s failed: %s", qPrintable(name), qPrintable(auth()->lastErrorText()));
    }

    // Inserts a session row directly, past the page. Leaving out the title keeps that column
    // unset, while a blank title is stored as given; the picker tests use a blank one to see the
    // fallback name. Returns the row id.
    qint64 addSession(qint64 student, qint64 courseVersion, const QString &kp, std::optional<QString> title = {})
    {
        ChatSessionsCompanion row = ChatSessionsCompanion::insert(student, courseVersion, kp);
        if (title)
            row.title = OptText(*title);
        return db().insert(row);
    }

    // Removes the progress and the sessions of all users for this course. Tree view states are
    // stored in progress_entries too, so they go as well, and the next page on the course starts
    // from its defaults. Course nodes and assignments stay.
    void clearRows(qint64 courseVersion)
    {
        db().customStatement(QStringLiteral("DELETE FROM progress_entries WHERE course_version_id = ?"),
                             {courseVersion});
        db().customStatement(QStringLiteral("DELETE FROM chat_sessions WHERE course_version_id = ?"),
                             {courseVersion});
    }

    // Reads the saved tree state, which is a progress row under a reserved key with the JSON in
    // its summary text. The result is empty both when there is no row and when the row holds no
    // text.
    std::optional<QString> viewState(qint64 viewer, qint64 courseVersion)
    {
        const auto row = db().getProgress(viewer, courseVersion, AppDatabase::treeViewStateKey());
        return row ? row->summaryText : std::nullopt;
    }

    // Another connection changes the file under the page's database.
    void execOnFile(const char *sql)
    {
        // Runs the statement beside the program's own connection. If it fails, QVERIFY2 marks the
        // running test as failed but returns only from this helper, not from the test.
        const QString error = execBesideTheProgram(f.dir.filePath(QStringLiteral("brightlore.db")), QString::fromUtf8(sql));
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
};

// Created in initTestCase, when the application object from QTEST_MAIN already exists, and deleted
// in cleanupTestCase while it still does. A static object would be built too early for that.
TreeWorld *world = nullptr;

// A page as its opener pushes it, loaded, with its list models checked.
struct OpenPage {
    // Declared before the page so that it is destroyed after it: a page that closes with a save
    // pending still has its timers at that moment.
    ManualTimerSource timers;
    // Destroying this pointer is how a test closes the page, and closing writes a pending view
    // state. Tests that check the result put OpenPage in a block of its own.
    std::unique_ptr<SkillTreePage> page;
    // The two testers check each change of the list models and report breaches of the model
    // contract as test failures. Being declared after the page, they are destroyed before the
    // models they watch.
    std::unique_ptr<QAbstractItemModelTester> rowsTester;
    std::unique_ptr<QAbstractItemModelTester> matchesTester;

    // Brings a page to the state in which tests may start: course, role flag and student are set
    // first, then initialize() runs, then loading and restoring have to end. An invalid QVariant
    // for the student means that none was given, which teacherCheck treats as a case of its own.
    explicit OpenPage(qint64 courseVersionId, bool teacher = false, QVariant student = QVariant())
    {
        page = std::make_unique<SkillTreePage>(timers);
        rowsTester = std::make_unique<QAbstractItemModelTester>(page->detail()->rows(),
                                                                QAbstractItemModelTester::FailureReportingMode::QtTest);
        matchesTester = std::make_unique<QAbstractItemModelTester>(
            page->searchMatches(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        page->setCourseVersionId(courseVersionId);
        page->setIsTeacher(teacher);
        page->setStudentIdValue(student);
        page->initialize();
        // Two separate waits, because restoring the stored view state has its own flag; after
        // both, the level, filter and expansion can be compared at once.
        QTRY_VERIFY(!page->loading());
        QTRY_VERIFY(!page->restoring());
        drainEvents(); // the first progress delivery
    }
    // Lets tests write page->x for the page itself, while page.timers and page.detail() reach the
    // wrapper's own members.
    SkillTreePage *operator->() const { return page.get(); }
    SkillTreeDetailPanel *detail() const { return page->detail(); }
};
} // namespace

// The slots run in the order in which they are declared, all on the same world, so whatever a test
// changes in the common data is still there for those after it. A slot ending in _data fills the
// table for the slot of the same name.
class TestSkillTreePage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The offscreen platform gets the software renderer. The choice has to come before the
        // first QQuickWindow is created, hence its place at the very start.
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        QElapsedTimer clock;
        clock.start();
        world = new TreeWorld;
        qInfo("fixture with two sign-ins: %lld ms", clock.elapsed());
    }
    void cleanupTestCase()
    {
        delete world;
        world = nullptr;
    }
    // The snack bar host is a single object for the whole process, so it is reset before each test
    // and each data row to keep messages from carrying over.
    void init() { SnackBarHost::instance().reset(); }

    void loadFailures_data();
    void loadFailures();
    void viewStateReadRules_data();
    void viewStateReadRules();
    void outlineEdges();
    void savesTheLastStateOfABurst();
    void expansionFollowsSelectionAndLevel();
    void yearFilterKeepsBranchesWithMatchingYears();
    void searchMatchesAsChips_data();
    void searchMatchesAsChips();
    void progressColoursNodes();
    void detailRowsAroundSelection_data();
    void detailRowsAroundSelection();
    void studentOpensSessions();
    void missingCourseDataAndFailures();
    void teacherOpensReadOnly();
    void teacherCheck_data();
    void teacherCheck();
    void litToggle();
    void recheckBeforeWrite();
    void nobodySignedIn();
    void pageViewInBothLanguages_data();
    void pageViewInBothLanguages();
};

// ---- loading -----------------------------------------------------------------

void TestSkillTreePage::loadFailures_data()
{
    // Chooses the course in the test body: 0 keeps an id that no course has, 1 takes the course
    // without a folder, 2 creates a course whose outline is the `text` column.
    QTest::addColumn<int>("which");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("no such course") << 0 << "message" << "Course not found.";
    QTest::newRow("no folder recorded") << 1 << "message" << "Course not loaded. Load the folder first.";
    // Here `text` plays two parts: it is stored as the outline and is also the body text expected
    // back, line break included.
    QTest::newRow("no knowledge point: the outline itself") << 2 << "outline" << "Just prose\nno ids";
}

void TestSkillTreePage::loadFailures()
{
    QFETCH(int, which);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    world->signIn(QStringLiteral("teach"));
    // Stays in force for row 0, the course that does not exist.
    qint64 id = 999999;
    if (which == 1)
        id = world->unloadedCourse;
    else if (which == 2)
        id = world->addCourse(world->teacherId, QStringLiteral("Prose"), text, false);
    OpenPage page(id);
    QCOMPARE(page->bodyKind(), kind);
    QCOMPARE(page->bodyText(), text);
    // Loading never writes a view state.
    QCOMPARE(page.timers.startedCount(), quint64(0));
}

// ---- view state --------------------------------------------------------------

void TestSkillTreePage::viewStateReadRules_data()
{
    // A null string, as in the first row, means that no view state is stored at all. That differs
    // from the rows that store something unreadable, although the outcome is the same.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("level");
    // A position in the list of year choices, where 0 is "All years". The years of kOutline run
    // from 1 to 4, so here the position equals the year number.
    QTest::addColumn<int>("yearIndex");
    QTest::addColumn<QStringList>("expanded");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("showRaw");

    // The default expansion: the root and the top-level nodes that have children. "3" is a leaf
    // and so is missing. Rows without a usable expanded list expect this set at any level, even at
    // level 1 or 3, because a restored level limit alone does not recompute the expansion.
    const QStringList byLevel2{"math", "1", "2"};
    QTest::newRow("nothing stored: level 2 with its branches")
        << QString() << 2 << 0 << byLevel2 << "" << "" << false;
    QTest::newRow("not JSON") << "{levelLimit: 3" << 2 << 0 << byLevel2 << "" << "" << false;
    QTest::newRow("not an object") << "[3]" << 2 << 0 << byLevel2 << "" << "" << false;
    QTest::newRow("level 0 becomes 1") << R"({"levelLimit":0})" << 1 << 0 << byLevel2 << "" << "" << false;
    // Levels are brought into the range from 1 to the depth of the outline, which is 3 for
    // kOutline, instead of being rejected.
    QTest::newRow("level 7 becomes the depth") << R"({"levelLimit":7})" << 3 << 0 << byLevel2 << "" << "" << false;
    // Numbers written as text are accepted after trimming.
    QTest::newRow("a text holding 2") << R"({"levelLimit":" 2 "})" << 2 << 0 << byLevel2 << "" << "" << false;
    // Fractions are cut off, not rounded: 2.9 gives level 2 and 3.7 gives year 3.
    QTest::newRow("2.9 truncates") << R"({"levelLimit":2.9,"yearFilter":3.7})" << 2 << 3 << byLevel2 << "" << ""
                                   << false;
    // Each field here has a type or text that cannot be used, and each falls back to its own
    // default without spoiling the others.
    QTest::newRow("unreadable values are ignored")
        << R"({"levelLimit":"two","yearFilter":true,"expanded":"1","selectedId":7,"searchQuery":5,"showRaw":"yes"})"
        << 2 << 0 << byLevel2 << "" << "" << false;
    // Unlike the level, a year outside the choices is not moved to the nearest one; the filter is
    // simply off.
    QTest::newRow("year outside the range") << R"({"yearFilter":9})" << 2 << 0 << byLevel2 << "" << "" << false;
    QTest::newRow("year as text") << R"({"yearFilter":"4"})" << 2 << 4 << byLevel2 << "" << "" << false;
    // A list that names ids counts as stored even if none of them exists any more, so only the
    // root remains open. Compare the next two rows, where nothing is named and the default
    // applies.
    QTest::newRow("expanded ids all absent") << R"({"expanded":["9","8.1"]})" << 2 << 0 << QStringList{"math"}
                                             << "" << "" << false;
    QTest::newRow("empty expanded list") << R"({"expanded":[]})" << 2 << 0 << byLevel2 << "" << "" << false;
    // Blank ids are dropped before the list is tested for emptiness, so this behaves like the
    // empty list above.
    QTest::newRow("blank expanded ids only") << R"({"expanded":[" ",""]})" << 2 << 0 << byLevel2 << "" << ""
                                             << false;
    // Traced: " 1.2 " is trimmed and kept, the number 5 is dropped, "1" is kept, "9" is not in the
    // outline, and the missing root is appended. The order of the stored list survives.
    QTest::newRow("expanded ids trimmed, in order, root added")
        << R"({"expanded":[" 1.2 ",5,"1","9"]})" << 2 << 0 << QStringList{"1.2", "1", "math"} << "" << "" << false;
    QTest::newRow("selected id not in the outline") << R"({"selectedId":"9.9"})" << 2 << 0 << byLevel2 << ""
                                                    << "" << false;
    QTest::newRow("the root selected") << R"({"selectedId":"math"})" << 2 << 0 << byLevel2 << "math" << ""
                                       << false;
    // The stored query keeps its spaces, whereas text entered through setSearchText is trimmed, as
    // the burst test shows.
    QTest::newRow("selection trimmed; query kept as written; raw shown")
        << R"({"version":1,"selectedId":" 1.2 ","searchQuery":"  add ","showRaw":true})" << 2 << 0 << byLevel2
        << "1.2" << "  add " << true;
}

// Uses a new course for each row, so a state stored for one row cannot reach the next.
void TestSkillTreePage::viewStateReadRules()
{
    QFETCH(QString, stored);
    QFETCH(int, level);
    QFETCH(int, yearIndex);
    QFETCH(QStringList, expanded);
    QFETCH(QString, selected);
    QFETCH(QString, query);
    QFETCH(bool, showRaw);
    world->signIn(QStringLiteral("teach"));
    const qint64 course = world->addCourse(world->teacherId, QStringLiteral("Algebra"), kOutline);
    // Tests for null and not for empty, to keep "no row" apart from "a row with some text".
    if (!stored.isNull())
        world->db().upsertTreeViewState(world->teacherId, course, stored);
    // Someone else's view state of the same course is not this viewer's.
    world->db().upsertTreeViewState(world->studentId, course, QStringLiteral(R"({"levelLimit":1})"));

    OpenPage page(course);
    QCOMPARE(page->bodyKind(), QStringLiteral("tree"));
    QCOMPARE(page->levelLimit(), level);
    QCOMPARE(page->yearIndex(), yearIndex);
    QCOMPARE(page->expanded().ids(), expanded);
    QCOMPARE(page->selectedIdText(), selected);
    QCOMPARE(page->searchQuery(), query);
    QCOMPARE(page->showRaw(), showRaw);
    QCOMPARE(page->bottomPanelVisible(), true); // the outline has unparsed lines
    // Restoring sets level, filter and selection without scheduling a save, so merely opening a
    // course leaves the stored text as it was.
    QCOMPARE(page.timers.startedCount(), quint64(0));
    if (selected == QLatin1String("math")) {
        // The root's detail panel: every top-level point, then the root.
        QCOMPARE(column(page.detail()->rows(), "nodeId"), (QStringList{"1", "2", "3", "math"}));
    }
}

void TestSkillTreePage::outlineEdges()
{
    world->signIn(QStringLiteral("teach"));
    // Ids of one part only and no years: one level, no years to choose.
    const qint64 flat = world->addCourse(world->teacherId, QStringLiteral("Flat"), QStringLiteral("1 A\n2 B\n3 C"));
    // Both values are out of reach for this outline: level 2 comes down to the only level, 1, and
    // the year filter is dropped because there are no years.
    world->db().upsertTreeViewState(world->teacherId, flat, QStringLiteral(R"({"levelLimit":2,"yearFilter":1})"));
    OpenPage page(flat);
    QCOMPARE(page->levelOptions(), QVariantList{1});
    QCOMPARE(page->levelLimit(), 1);
    QCOMPARE(page->yearOptions(), QStringList{"All years"});
    QVERIFY(!(page->yearFilter()).has_value());
    QCOMPARE(page->bottomPanelVisible(), false);
    QCOMPARE(graphIds(*page.page), (QStringList{"math", "1", "2", "3"}));

    // Four levels and years: the default shows levels 1 and 2.
    const qint64 deep = world->addCourse(world->teacherId, QStringLiteral("Deep"),
                                         QStringLiteral("1 A (Y2-3)\n1.1 B\n1.1.1 C\n1.1.1.1 D (Y5)\n2 E\n2.1 F"));
    OpenPage second(deep);
    QCOMPARE(second->maxDepth(), 4);
    QCOMPARE(second->levelLimit(), 2);
    // With 1 and 2 open, their children 1.1 and 2.1 are visible, but 1.1 itself is closed, so
    // levels 3 and 4 stay hidden.
    QCOMPARE(second->expanded().ids(), (QStringList{"math", "1", "2"}));
    QCOMPARE(graphIds(*second.page), (QStringList{"math", "1", "1.1", "2", "2.1"}));
    // The choices run without gaps from the lowest to the highest year in the outline. Y4 is
    // offered although no node mentions it: the years named are 2 to 3 and 5.
    QCOMPARE(second->yearOptions(), (QStringList{"All years", "Y2", "Y3", "Y4", "Y5"}));
    // A mistyped range must not build millions of year entries.
    const qint64 typo = world->addCourse(world->teacherId, QStringLiteral("Typo"),
                                         QStringLiteral("1 A (Y1-99999999)\n1.1 B (Y5)"));
    OpenPage third(typo);
    // The list is cut at the maximum; the extra entry is "All years".
    QCOMPARE(third->yearOptions().size(), SkillTreePage::kMaxYearOptions + 1);
    // The range starts at Y1, so position 5 is Y5, well inside the part that is kept.
    QCOMPARE(third->yearOptions().at(5), QStringLiteral("Y5"));
    third->chooseYearIndex(5);
    // Year 5 lies within the range of node 1 and is the year of 1.1, so both pass the filter.
    QCOMPARE(graphIds(*third.page), (QStringList{"math", "1", "1.1"}));

    // Node sizes shrink with depth.
    QCOMPARE(second->graphNodes().at(0).toMap().value("size").toInt(), 30);
    // Entry 0 is the root and entry 2 is 1.1, two levels below it: 30 shrinks to 25.
    QCOMPARE(second->graphNodes().at(2).toMap().value("size").toInt(), 25);
}

void TestSkillTreePage::savesTheLastStateOfABurst()
{
    world->signIn(QStringLiteral("teach"));
    // A course of its own, so the check that nothing is stored yet cannot be upset by another
    // test's state.
    const qint64 course = world->addCourse(world->teacherId, QStringLiteral("Algebra"), kOutline);
    {
        OpenPage page(course);
        // Five changes in a row, with no time passing on the manual clock. They must end up in one
        // write that holds the final state.
        page->setSearchText(QStringLiteral(" sum "));
        page->chooseLevel(3);
        page->chooseYearIndex(3);
        page->toggleRaw();
        page->selectNodeById(QStringLiteral("1.2"));
        // One timer for the five changes: a new change replaces the pending save instead of adding
        // another.
        QCOMPARE(page.timers.activeCount(), 1);
        // The delay is 400 ms. At 399 ms nothing may be stored; the next millisecond triggers the
        // write.
        page.timers.advance(399ms);
        QVERIFY(!(world->viewState(world->teacherId, course)).has_value());
        page.timers.advance(1ms);
        // Level 3 expanded 1, 1.2 and 2; selecting the expanded 1.2 collapsed it.
        QCOMPARE(world->viewState(world->teacherId, course),
                 QStringLiteral(R"({"version":1,"levelLimit":3,"yearFilter":3,"expanded":["math","1","2"],)"
                                R"("selectedId":"1.2","searchQuery":"sum","showRaw":true})"));
        // Closing saves at once what is still pending.
        page->chooseYearIndex(0);
        // The change is still waiting here. The end of this block destroys the page, and that
        // alone has to store it, since the clock does not advance again.
        QCOMPARE(page.timers.activeCount(), 1);
    }
    // "All years" is written as null. The whole text is compared, so the order of the keys counts
    // too.
    QCOMPARE(world->viewState(world->teacherId, course),
             QStringLiteral(R"({"version":1,"levelLimit":3,"yearFilter":null,"expanded":["math","1","2"],)"
                            R"("selectedId":"1.2","searchQuery":"sum","showRaw":true})"));
    // The next opening gets it back.
    OpenPage again(course);
    // These values come from the row just checked, which shows that what the page writes is also
    // what it can read.
    QCOMPARE(again->levelLimit(), 3);
    QCOMPARE(again->selectedIdText(), QStringLiteral("1.2"));
    QCOMPARE(again->searchQuery(), QStringLiteral("sum"));
    QCOMPARE(again->showRaw(), true);
    QCOMPARE(again->expanded().ids(), (QStringList{"math", "1", "2"}));
}

// ---- graph, filters, search ---------------------------------------------------

void TestSkillTreePage::expansionFollowsSelectionAndLevel()
{
    world->signIn(QStringLiteral("teach"));
    const qint64 course = world->addCourse(world->teacherId, QStringLiteral("Algebra"), kOutline);
    OpenPage page(course);
    // At level 3 the whole outline is open: the root and ten nodes, eleven ids in all. Later
    // checks use the number 11 for "everything visible again".
    page->chooseLevel(3);
    QCOMPARE(graphIds(*page.page),
             (QStringList{"math", "1", "1.1", "1.2", "1.2.1", "1.2.3", "1.2.10", "2", "2.1", "2.2", "3"}));
    // The number goes up by one for the change of the graph below. The QML view puts it in the
    // name of its graph item, which the last test looks for.
    const int generation = page->graphGeneration();

    // Selecting the expanded 1 collapses it and hides its subtree...
    page->selectNodeById(QStringLiteral("1"));
    QCOMPARE(page->graphGeneration(), generation + 1);
    QCOMPARE(graphIds(*page.page), (QStringList{"math", "1", "2", "2.1", "2.2", "3"}));
    // While 1 is closed, 1.2 below it does not count as expanded either, yet the page remembers it
    // for the next selection of 1.
    QVERIFY(!page->expanded().contains("1.2"));
    // ...and selecting it again brings back exactly what was expanded below.
    page->selectNodeById(QStringLiteral("1"));
    QVERIFY(page->expanded().contains("1.2"));
    QCOMPARE(graphIds(*page.page).size(), 11);

    // A level choice discards manual expansion.
    page->chooseLevel(1);
    QCOMPARE(page->expanded().ids(), QStringList{"math"});
    QCOMPARE(graphIds(*page.page), (QStringList{"math", "1", "2", "3"}));

    // Selecting a match deep inside collapsed branches shows it.
    page->selectNodeById(QStringLiteral("1.2.10"));
    QVERIFY(page->expanded().contains("1"));
    QVERIFY(page->expanded().contains("1.2"));
    QVERIFY(graphIds(*page.page).contains("1.2.10"));
    // Only the branch that leads to the match opens; 2 stays closed, so its children stay out of
    // the graph.
    QVERIFY(!graphIds(*page.page).contains("2.1"));
}

void TestSkillTreePage::yearFilterKeepsBranchesWithMatchingYears()
{
    world->signIn(QStringLiteral("teach"));
    const qint64 course = world->addCourse(world->teacherId, QStringLiteral("Algebra"), kOutline);
    OpenPage page(course);
    page->chooseLevel(3);
    // Kept for comparison because the filter may only hide nodes. If it altered the expansion,
    // switching it off could not bring back the same eleven nodes.
    const QStringList expandedBefore = page->expanded().ids();
    page->chooseYearIndex(3); // Y3
    QCOMPARE(page->yearFilter(), std::optional<qint64>(3));
    // 1 ends at 3; 1.2 has no years but 1.2.3 does; 1.1, 1.2.10, 2, 3 are out.
    QCOMPARE(graphIds(*page.page), (QStringList{"math", "1", "1.2", "1.2.3"}));
    QCOMPARE(page->expanded().ids(), expandedBefore);
    page->chooseYearIndex(4); // Y4: only the branch 2 through its leaf
    QCOMPARE(graphIds(*page.page), (QStringList{"math", "2", "2.1"}));
    page->chooseYearIndex(0);
    QVERIFY(!(page->yearFilter()).has_value());
    QCOMPARE(graphIds(*page.page).size(), 11);
}

void TestSkillTreePage::searchMatchesAsChips_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("matches");
    // "1.2" also occurs inside "11.2". In code-unit order the dot sorts before the digit 1, which
    // puts "1.2.10" ahead of "11.2".
    QTest::newRow("id substring, code-unit order") << "1.2" << QStringList{"1.2", "1.2.1", "1.2.10", "11.2"};
    QTest::newRow("title without regard to case") << "GAMMA" << QStringList{"2.1"};
    // The small "b" finds "Beta", "B" and "b side"; none of the ids contains it.
    QTest::newRow("titles of any case") << "b" << QStringList{"1.2.1", "1.2.10", "2.2"};
    // 11 exists only as the parent that 11.2 implies, without an outline line, so it is left out;
    // 5.11 matches by its id.
    QTest::newRow("placeholders never match") << "11" << QStringList{"11.2", "5.11"};
    QTest::newRow("no match") << "zebra" << QStringList{};
    QStringList first12;
    for (int i = 1; i <= 20; ++i)
        first12 << QStringLiteral("5.%1").arg(i);
    // Sorted as text the list begins 5.1, then 5.10 to 5.19, then 5.2, which makes exactly twelve.
    // 5.20 and 5.3 onwards fall behind the limit.
    first12.sort();
    QTest::newRow("20 matches, the first 12 by id") << "Item" << first12.mid(0, 12);
}

void TestSkillTreePage::searchMatchesAsChips()
{
    QFETCH(QString, query);
    QFETCH(QStringList, matches);
    world->signIn(QStringLiteral("teach"));
    QString outline = QStringLiteral("1.2 Alpha\n1.2.1 Beta\n1.2.10 B\n11.2 Delta\n2.1 Gamma\n2.2 b side\n");
    // arg() replaces both %1 marks, so each line has the same number in id and title, such as "5.7
    // Item 7".
    for (int i = 1; i <= 20; ++i)
        outline += QStringLiteral("5.%1 Item %1\n").arg(i);
    const qint64 course = world->addCourse(world->teacherId, QStringLiteral("Search"), outline);
    OpenPage page(course);
    // Taken before the search so that the graph can be shown to be untouched by it.
    const QStringList before = graphIds(*page.page);
    // The added spaces must not become part of the query, so `query` itself is expected back.
    page->setSearchText(QStringLiteral("  ") + query + QStringLiteral(" "));
    QCOMPARE(page->searchQuery(), query);
    QCOMPARE(column(page->searchMatches(), "nodeId"), matches);
    // Placeholders (1, 11, 2, 5) never match, and the graph does not change.
    QCOMPARE(graphIds(*page.page), before);
    if (!matches.isEmpty()) {
        // Selecting a match must work even if its branch is closed at that moment.
        page->selectNodeById(matches.last());
        QCOMPARE(page->selectedIdText(), matches.last());
    }
}

// ---- progress ----------------------------------------------------------------

void TestSkillTreePage::progressColoursNodes()
{
    world->signIn(QStringLiteral("pupil"));
    AppDatabase &db = world->db();
    world->clearRows(world->course);
    OpenPage page(world->course);
    // For a student the page shows the student's own progress, without a student id being passed.
    QCOMPARE(page->progressOwner(), std::optional<qint64>(world->studentId));
    QCOMPARE(page->nodeColor("1"), resolveProgressDisplayColor(0));

    db.setProgressLit(world->studentId, world->course, QStringLiteral("1.1"), true, 100);
    db.upsertProgressDifficulty(world->studentId, world->course, QStringLiteral("1.2.1"), QStringLiteral("medium"));
    // 250 is above the range; the sums below count it as 100.
    db.setProgressLit(world->studentId, world->course, QStringLiteral("1.2.3"), false, 250);
    // A question level outranks a stored percent.
    db.setProgressLit(world->studentId, world->course, QStringLiteral("3"), false, 10);
    // The level is recognised despite its spaces and capitals and gives 100, although the row also
    // stores 10.
    db.upsertProgressDifficulty(world->studentId, world->course, QStringLiteral("3"), QStringLiteral(" HARD "));
    // The view state shares the progress table. Its row must not be counted as a knowledge point,
    // or the fractions below would change.
    db.upsertTreeViewState(world->studentId, world->course, QStringLiteral("{}"));
    // The page learns of the writes through the database, some time after they are made. This
    // waits for the first value, and the drain that follows lets the news of the later writes
    // arrive before exact figures are compared.
    QTRY_COMPARE(page->percents().value("1.1"), 100);
    drainEvents();
    QCOMPARE(page->percents().value("1.2.1"), 66);
    QCOMPARE(page->percents().value("3"), 100);
    // 1.2: (66 + 100 + 0) / 3 leaves; 1: (100 + 66 + 100 + 0) / 4; the root
    // adds 2.1, 2.2 and 3.
    QCOMPARE(page->fraction("1.2"), 166.0 / 300.0);
    // Each leaf has the same weight, however deep it lies. Averaging the two children instead
    // would give (100 + 55.3) / 2, about 78 percent, and not 66.5.
    QCOMPARE(page->fraction("1"), 266.0 / 400.0);
    QCOMPARE(page->fraction("math"), 366.0 / 700.0);
    QCOMPARE(page->nodeColors().value("1").value<QColor>(), resolveProgressDisplayColor(266.0 / 400.0));
    QCOMPARE(page->nodeColors().value("3").value<QColor>(), resolveProgressDisplayColor(1.0));
    world->clearRows(world->course);
}

// ---- detail panel ------------------------------------------------------------

void TestSkillTreePage::detailRowsAroundSelection_data()
{
    // The three lists run side by side: node ids, the labels shown in front, and the texts. The
    // root's id is never shown, so its label is empty.
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QStringList>("texts");
    // Here 1.2.10 stands before 1.2.3, since the panel sorts siblings as text; the graph shows
    // them the other way round. The uncle 1.1 is not listed.
    QTest::newRow("third level: path, siblings, root last")
        << "1.2.3" << QStringList{"1", "1.2", "1.2.1", "1.2.10", "1.2.3", "math"}
        << QStringList{"1", "1.2", "1.2.1", "1.2.10", "1.2.3", ""}
        << QStringList{"Numbers (Y1-3)", "Adding", "Carry (Y2)", "Mental sums", "Column sums (Y3)", "Algebra"};
    QTest::newRow("top level: own children, no sibling top levels")
        << "2" << QStringList{"2", "2.1", "2.2", "math"} << QStringList{"2", "2.1", "2.2", ""}
        << QStringList{"Shapes", "Triangles (Y4)", "Squares", "Algebra"};
    QTest::newRow("the root: every top level, then the root with the subject")
        << "math" << QStringList{"1", "2", "3", "math"} << QStringList{"1", "2", "3", ""}
        << QStringList{"Numbers (Y1-3)", "Shapes", "Measures", "Algebra"};
}

void TestSkillTreePage::detailRowsAroundSelection()
{
    QFETCH(QString, selected);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, labels);
    QFETCH(QStringList, texts);
    world->signIn(QStringLiteral("pupil"));
    OpenPage page(world->course);
    page->selectNodeById(selected);
    const RecordListModel *model = page.detail()->rows();
    QCOMPARE(column(model, "nodeId"), rows);
    QCOMPARE(column(model, "idLabel"), labels);
    QCOMPARE(column(model, "text"), texts);
    // The panel reports the position of the selected node in its rows, for example 4 for 1.2.3 and
    // 0 for 2.
    QCOMPARE(page.detail()->selectedRow(), int(rows.indexOf(selected)));
    QVERIFY(page->bottomPanelVisible());
    // The student sees no lit buttons.
    QVERIFY(!page.detail()->litButtonsShown());
}

void TestSkillTreePage::studentOpensSessions()
{
    world->signIn(QStringLiteral("pupil"));
    world->clearRows(world->course);
    OpenPage page(world->course);
    // Records requests to open a page, which makes both "opened once" and "opened nothing"
    // countable.
    QSignalSpy pushes(&PageNavigator::instance(), &PageNavigator::pushRequested);
    // Expects exactly one request since the last check and then clears the spy, so that the next
    // step again starts from zero.
    const auto checkPush = [&](qint64 sessionId, const QString &kp) {
        QCOMPARE(pushes.count(), 1);
        const QUrl url = pushes[0][0].toUrl();
        const QVariantMap properties = pushes[0][1].toMap();
        pushes.clear();
        if (url.fileName() == QLatin1String("ChatSessionPage.qml")) {
            QCOMPARE(properties.value("sessionId").toLongLong(), sessionId);
            QCOMPARE(properties.value("readOnly").toBool(), false);
            QCOMPARE(properties.value("courseVersion").value<CourseVersion>().id, world->course);
            QCOMPARE(properties.value("node").value<CourseNode>().kpKey, kp);
        } else {
            // Until the session screen exists, a bare page named after the node.
            QCOMPARE(url.fileName(), QStringLiteral("PendingPage.qml"));
            QVERIFY(!properties.value("pageTitle").toString().isEmpty());
        }
    };

    // No session yet: one is made and opened at once.
    page.detail()->tapRow(QStringLiteral("1.1"));
    // A tap counts as running until its outcome is settled, and that includes the time an open
    // picker or error message waits for an answer. The next tap therefore comes only after this.
    QTRY_VERIFY(!page.detail()->tapRunning());
    QCOMPARE(page->selectedIdText(), QStringLiteral("1.1"));
    const std::vector<ChatSession> made =
        world->db().getSessionsForNode(world->course, QStringLiteral("1.1"), world->studentId);
    QCOMPARE(made.size(), size_t(1));
    checkPush(made[0].id, QStringLiteral("1.1"));

    // One session: the question speaks of one.
    page.detail()->tapRow(QStringLiteral("1.1"));
    QVERIFY(page.detail()->pickerVisible());
    page.detail()->requestNewSession();
    QCOMPARE(page.detail()->confirmText(),
             QStringLiteral("There is already 1 session for this knowledge point. Start another one?"));
    // "No" ends the question only. The picker has to be dismissed separately before the tap is
    // over.
    page.detail()->answerConfirm(false);
    page.detail()->dismissPicker();
    QTRY_VERIFY(!page.detail()->tapRunning());
    QCOMPARE(pushes.count(), 0);

    // Two sessions: the picker offers a new one first, then both.
    const qint64 second = world->addSession(world->studentId, world->course, QStringLiteral("1.1"), QString("  "));
    page.detail()->tapRow(QStringLiteral("1.1"));
    QVERIFY(page.detail()->pickerVisible());
    QVERIFY(page.detail()->pickerOffersNew());
    QCOMPARE(column(page.detail()->pickerSessions(), "title"),
             (QStringList{made[0].title.value_or(QString()).trimmed(), QStringLiteral("Session %1").arg(second)}));
    // "Start new session" asks first; "no" keeps the sheet open.
    page.detail()->requestNewSession();
    QVERIFY(page.detail()->confirmVisible());
    QCOMPARE(page.detail()->confirmText(),
             QStringLiteral("There are already 2 sessions for this knowledge point. Start another one?"));
    page.detail()->dismissPicker(); // the sheet stays while the question is open
    page.detail()->answerConfirm(false);
    QVERIFY(page.detail()->pickerVisible());
    // Takes the second entry, so the request must carry that id and not the first one.
    page.detail()->pickSession(second);
    QTRY_VERIFY(!page.detail()->tapRunning());
    checkPush(second, QStringLiteral("1.1"));

    // Confirmed: a third session opens.
    page.detail()->tapRow(QStringLiteral("1.1"));
    page.detail()->requestNewSession();
    page.detail()->answerConfirm(true);
    QTRY_VERIFY(!page.detail()->tapRunning());
    const auto after = world->db().getSessionsForNode(world->course, QStringLiteral("1.1"), world->studentId);
    QCOMPARE(after.size(), size_t(3));
    // The new session is taken from the end of the list, behind the two that were there before.
    checkPush(after.back().id, QStringLiteral("1.1"));

    // Dismissed: nothing is made or opened.
    page.detail()->tapRow(QStringLiteral("1.1"));
    page.detail()->dismissPicker();
    QTRY_VERIFY(!page.detail()->tapRunning());
    QCOMPARE(pushes.count(), 0);
    QCOMPARE(world->db().getSessionsForNode(world->course, QStringLiteral("1.1"), world->studentId).size(),
             size_t(3));
    world->clearRows(world->course);
}

void TestSkillTreePage::teacherOpensReadOnly()
{
    world->signIn(QStringLiteral("teach"));
    world->clearRows(world->course);
    OpenPage page(world->course, true, world->studentId);
    QCOMPARE(page->progressOwner(), std::optional<qint64>(world->studentId));
    QSignalSpy pushes(&PageNavigator::instance(), &PageNavigator::pushRequested);

    // Where a student would get a new session, a teacher gets a message. The tap stays open until
    // the message is closed.
    page.detail()->tapRow(QStringLiteral("1.2.1"));
    QVERIFY(page.detail()->errorVisible());
    QCOMPARE(page.detail()->errorMessage(), QStringLiteral("No sessions yet."));
    page.detail()->closeError();
    QTRY_VERIFY(!page.detail()->tapRunning());
    // Confirms in the database that the teacher's tap made no session for the student.
    QVERIFY(world->db().getSessionsForNode(world->course, QStringLiteral("1.2.1"), world->studentId).empty());

    const qint64 session =
        world->addSession(world->studentId, world->course, QStringLiteral("1.2.1"), QStringLiteral(" Carrying "));
    page.detail()->tapRow(QStringLiteral("1.2.1"));
    QVERIFY(page.detail()->pickerVisible());
    QVERIFY(!page.detail()->pickerOffersNew());
    QCOMPARE(column(page.detail()->pickerSessions(), "title"), QStringList{"Carrying"});
    // Calls the method directly, past the missing tile, to show that the panel itself refuses and
    // not only the view.
    page.detail()->requestNewSession(); // not offered to a teacher
    QVERIFY(!page.detail()->confirmVisible());
    page.detail()->pickSession(session);
    QTRY_VERIFY(!page.detail()->tapRunning());
    QCOMPARE(pushes.count(), 1);
    if (pushes[0][0].toUrl().fileName() == QLatin1String("ChatSessionPage.qml")) {
        QCOMPARE(pushes[0][1].toMap().value("sessionId").toLongLong(), session);
        QCOMPARE(pushes[0][1].toMap().value("readOnly").toBool(), true);
    }
    world->clearRows(world->course);
}

void TestSkillTreePage::missingCourseDataAndFailures()
{
    world->signIn(QStringLiteral("pupil"));
    world->clearRows(world->course);
    OpenPage page(world->course);
    QSignalSpy pushes(&PageNavigator::instance(), &PageNavigator::pushRequested);
    // Both can be selected in the tree but have no course node: the root is not part of the
    // outline, and addCourse leaves out "3".
    for (const QString &id : {QStringLiteral("math"), QStringLiteral("3")}) {
        page.detail()->tapRow(id);
        QCOMPARE(page->selectedIdText(), id);
        QCOMPARE(page.detail()->errorMessage(),
                 QStringLiteral("Unable to open session for %1. Course data is missing.").arg(id));
        page.detail()->closeError();
        QTRY_VERIFY(!page.detail()->tapRunning());
    }
    // A failed session creation is shown, not swallowed.
    world->execOnFile("CREATE TRIGGER refuse_sessions BEFORE INSERT ON chat_sessions "
                      "BEGIN SELECT RAISE(ABORT, 'sessions are refused'); END;");
    page.detail()->tapRow(QStringLiteral("2.2"));
    QTRY_VERIFY(page.detail()->errorVisible());
    QVERIFY2(page.detail()->errorMessage().contains(QStringLiteral("sessions are refused")),
             qPrintable(page.detail()->errorMessage()));
    page.detail()->closeError();
    QTRY_VERIFY(!page.detail()->tapRunning());
    // The database is shared with the tests that follow, and they insert sessions again.
    world->execOnFile("DROP TRIGGER refuse_sessions;");
    QCOMPARE(pushes.count(), 0);
}

// ---- who may see and change a student's tree ------------------------------------

void TestSkillTreePage::teacherCheck_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("courseKind"); // 0 own, 1 another teacher's
    QTest::addColumn<int>("studentKind"); // 0 none given, 1 pupil, 2 the unassigned kid
    QTest::addColumn<bool>("owned");      // the page shows the pupil's progress
    QTest::addColumn<bool>("litButtons");
    QTest::addColumn<QString>("tapError");

    const QString none = QStringLiteral("No assigned student for this course.");
    // The rows differ in account, course and student. The first two succeed: an assigned student
    // is named, or none is named and the page finds the assigned pupil by itself.
    QTest::newRow("own course, assigned student") << "teach" << 0 << 1 << true << true << "No sessions yet.";
    QTest::newRow("own course, first assignment") << "teach" << 0 << 0 << true << true << "No sessions yet.";
    QTest::newRow("own course, student not assigned") << "teach" << 0 << 2 << false << false << none;
    // The pupil is assigned to this course too, so the refusal comes from the course belonging to
    // another teacher.
    QTest::newRow("another teacher's course") << "teach" << 1 << 1 << false << false << none;
    QTest::newRow("another teacher's course, first assignment") << "teach" << 1 << 0 << false << false << none;
    // The role of the account decides, not the flag passed to the page: the pupil sees only their
    // own progress and gets no lit buttons.
    QTest::newRow("a student with the teacher flag") << "pupil" << 0 << 1 << true << false << "";
    // An administrator has neither a progress owner nor an error message; the tap only selects.
    QTest::newRow("an administrator with the teacher flag") << "admin" << 0 << 1 << false << false << "";
}

void TestSkillTreePage::teacherCheck()
{
    QFETCH(QString, account);
    QFETCH(int, courseKind);
    QFETCH(int, studentKind);
    QFETCH(bool, owned);
    QFETCH(bool, litButtons);
    QFETCH(QString, tapError);
    world->signIn(account);
    const qint64 course = courseKind == 0 ? world->course : world->foreignCourse;
    world->clearRows(course);
    // 2.2 is lit while its sibling 2.1 has no row. A press on 2 that goes through lights both, so
    // a row for 2.1 later shows whether anything was written.
    world->db().setProgressLit(world->studentId, course, QStringLiteral("2.2"), true, 100);
    // Stays invalid for kind 0, which the page takes as "no student given".
    QVariant student;
    if (studentKind == 1)
        student = world->studentId;
    else if (studentKind == 2)
        student = world->otherStudent;
    OpenPage page(course, true, student);
    QCOMPARE(page->progressOwner().has_value(), owned);
    // Without an owner no progress is loaded, and the lookup of a missing key gives 0 although the
    // database holds 100.
    QCOMPARE(page->percents().value("2.2"), owned ? 100 : 0);
    page->selectNodeById(QStringLiteral("2"));
    QCOMPARE(page.detail()->litButtonsShown(), litButtons);

    // Pressing lit without the right writes nothing.
    page.detail()->pressLit(QStringLiteral("2"));
    if (!litButtons) {
        QVERIFY(!(world->db().getProgress(world->studentId, course, QStringLiteral("2.1"))).has_value());
        QVERIFY(!page.detail()->errorVisible());
    } else {
        QTRY_VERIFY(world->db().getProgress(world->studentId, course, QStringLiteral("2.1")).has_value());
    }

    page.detail()->tapRow(QStringLiteral("2.1"));
    QCOMPARE(page->selectedIdText(), QStringLiteral("2.1"));
    // The pupil's row, whose error text is empty as well, is excluded here: nothing is compared
    // for it beyond the selection and the end of the tap.
    if (tapError.isEmpty() && account != QLatin1String("pupil")) {
        // Anyone but a student or teacher only selects.
        QVERIFY(!page.detail()->errorVisible());
        QVERIFY(!page.detail()->pickerVisible());
    } else if (!tapError.isEmpty()) {
        QCOMPARE(page.detail()->errorMessage(), tapError);
        page.detail()->closeError();
    }
    QTRY_VERIFY(!page.detail()->tapRunning());
    world->clearRows(course);
}

void TestSkillTreePage::litToggle()
{
    world->signIn(QStringLiteral("teach"));
    AppDatabase &db = world->db();
    world->clearRows(world->course);
    OpenPage page(world->course, true, world->studentId);
    // Gives the lit flag and the percent of a row, or -1 as percent if there is no row. That keeps
    // "never written" apart from "un-lit", which is stored as 0.
    const auto stored = [&](const QString &kp) {
        const auto row = db.getProgress(world->studentId, world->course, kp);
        return row ? std::pair(row->lit, row->litPercent) : std::pair(false, qint64(-1));
    };
    // The four leaves under branch 1. Presses on the branch are expected to write exactly these,
    // so the checks loop over them.
    const QStringList leaves{"1.1", "1.2.1", "1.2.3", "1.2.10"};
    for (const QString &kp : leaves)
        db.setProgressLit(world->studentId, world->course, kp, true, 100);
    // Waits for the leaf written last, so the page has caught up with the seeded rows before the
    // branch is judged as fully lit.
    QTRY_COMPARE(page->percents().value("1.2.10"), 100);
    page->selectNodeById(QStringLiteral("1"));
    QVERIFY(page.detail()->selectedFullyLit());

    // All lit: "lit" on the branch un-lights every leaf below it.
    page.detail()->pressLit(QStringLiteral("1"));
    for (const QString &kp : leaves)
        QCOMPARE(stored(kp), std::pair(false, qint64(0)));
    // The rows can be compared straight after the press, but the page's own figures follow with a
    // delay. The next press waits until they agree with the table.
    QTRY_VERIFY(!page.detail()->selectedFullyLit());
    // Again: all lit.
    page.detail()->pressLit(QStringLiteral("1"));
    for (const QString &kp : leaves)
        QCOMPARE(stored(kp), std::pair(true, qint64(100)));
    // One leaf below 100: the first press lights them all.
    db.setProgressLit(world->studentId, world->course, QStringLiteral("1.2.3"), false, 80);
    // storedPercents holds what the rows say, apart from the difficulty level; 80 must have
    // arrived before the next press decides between lighting and un-lighting.
    QTRY_COMPARE(page->storedPercents().value("1.2.3"), 80);
    // "all" acts on a branch just as "lit" does: one leaf at 80 is enough for it to light all four
    // instead of clearing them.
    page.detail()->pressAll(QStringLiteral("1"));
    for (const QString &kp : leaves)
        QCOMPARE(stored(kp), std::pair(true, qint64(100)));
    QTRY_VERIFY(page.detail()->selectedFullyLit());

    // "lit" and "all" on a leaf write the same row.
    page->selectNodeById(QStringLiteral("2.2"));
    page.detail()->pressLit(QStringLiteral("2.2"));
    QCOMPARE(stored("2.2"), std::pair(true, qint64(100)));
    QTRY_COMPARE(page->storedPercents().value("2.2"), 100);
    page.detail()->pressAll(QStringLiteral("2.2"));
    QCOMPARE(stored("2.2"), std::pair(false, qint64(0)));
    // The sibling still has no row, so pressing a leaf writes to that leaf alone.
    QCOMPARE(stored("2.1"), std::pair(false, qint64(-1)));

    // A leaf that reached "hard" shows 100 whatever it stores, yet can be lit
    // and un-lit.
    db.upsertProgressDifficulty(world->studentId, world->course, QStringLiteral("3"), QStringLiteral("hard"));
    QTRY_COMPARE(page->percents().value("3"), 100);
    page->selectNodeById(QStringLiteral("3"));
    // Whether a node is fully lit depends on the stored percent and not on the one shown. The
    // display says 100 here, but nothing is stored as lit yet, so the first press lights the leaf.
    QVERIFY(!page.detail()->selectedFullyLit());
    page.detail()->pressLit(QStringLiteral("3"));
    QCOMPARE(stored("3"), std::pair(true, qint64(100)));
    QTRY_VERIFY(page.detail()->selectedFullyLit());
    page.detail()->pressLit(QStringLiteral("3"));
    QCOMPARE(stored("3"), std::pair(false, qint64(0)));
    QTRY_VERIFY(!page.detail()->selectedFullyLit());
    // Un-lighting sets the stored value to 0, while the "hard" level keeps the shown value at 100.
    QCOMPARE(page->percents().value("3"), 100);
    world->clearRows(world->course);
}

void TestSkillTreePage::recheckBeforeWrite()
{
    world->signIn(QStringLiteral("teach"));
    world->clearRows(world->course);
    // With a session present, a permitted tap would open the picker. An error message instead
    // shows that the permission is looked up before the sessions.
    const qint64 session = world->addSession(world->studentId, world->course, QStringLiteral("2.1"));
    Q_UNUSED(session);
    OpenPage page(world->course, true, world->studentId);
    page->selectNodeById(QStringLiteral("2"));
    // The right exists when the page opens, and the button is already on display. The rest of the
    // test is about that right becoming outdated.
    QVERIFY(page.detail()->litButtonsShown());
    // The assignment goes away while the page is open.
    world->db().customStatement(
        QStringLiteral("DELETE FROM student_course_assignments WHERE course_version_id = ? AND student_id = ?"),
        {world->course, world->studentId});
    // The press has to ask the database again and refuse, even though the page was entitled to
    // write when it loaded.
    page.detail()->pressLit(QStringLiteral("2"));
    QCOMPARE(page.detail()->errorMessage(), QStringLiteral("No assigned student for this course."));
    page.detail()->closeError();
    QVERIFY(!(world->db().getProgress(world->studentId, world->course, QStringLiteral("2.1"))).has_value());
    QSignalSpy pushes(&PageNavigator::instance(), &PageNavigator::pushRequested);
    page.detail()->tapRow(QStringLiteral("2.1"));
    QCOMPARE(page.detail()->errorMessage(), QStringLiteral("No assigned student for this course."));
    page.detail()->closeError();
    QTRY_VERIFY(!page.detail()->tapRunning());
    QCOMPARE(pushes.count(), 0);
    // Puts the assignment back, because the course is shared and the last test needs the pupil as
    // an assigned student.
    world->db().assignStudent(world->course, world->studentId);
    world->clearRows(world->course);
}

void TestSkillTreePage::nobodySignedIn()
{
    world->signIn(QString());
    const qint64 course = world->addCourse(world->teacherId, QStringLiteral("Algebra"), kOutline);
    // Real progress exists for the pupil, so the empty result below shows that nobody's data is
    // displayed and not that there is none.
    world->db().setProgressLit(world->studentId, course, QStringLiteral("1.1"), true, 100);
    {
        OpenPage page(course);
        QVERIFY(!(page->progressOwner()).has_value());
        QCOMPARE(page->percents().size(), 0);
        QCOMPARE(page->nodeColor("1.1"), resolveProgressDisplayColor(0));
        page->chooseLevel(3);
        // The level change would normally schedule a save. Without a viewer there is no one to
        // store it for, so no timer starts.
        QCOMPARE(page.timers.activeCount(), 0);
        page.detail()->tapRow(QStringLiteral("1.1"));
        QCOMPARE(page->selectedIdText(), QStringLiteral("1.1"));
        QVERIFY(!page.detail()->errorVisible());
    }
    // Checked after the block has closed the page, since closing is the other moment at which a
    // state could be written. The query looks for rows of any user.
    QCOMPARE(world->db().select(QStringLiteral("SELECT id FROM progress_entries WHERE kp_key = '__view_state__' "
                                               "AND course_version_id = ?"),
                                {course})
                 .size(),
             size_t(0));
}

// ---- the page as the user sees it ------------------------------------------------

void TestSkillTreePage::pageViewInBothLanguages_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::newRow("English") << false;
    QTest::newRow("Chinese") << true;
}

// Walks through the QML page once per language, first as the teacher and then as the pupil in a
// second window. The two halves share the course, its rows and the application, and each step
// waits for the page or for a popup transition before the next click.
void TestSkillTreePage::pageViewInBothLanguages()
{
    QFETCH(bool, chinese);
    const QString lang = chinese ? QStringLiteral("zh") : QStringLiteral("en");
    world->signIn(QStringLiteral("teach"));
    world->f.l10n.setLocale(chinese ? QLocale(QLocale::Chinese) : QLocale(QLocale::English));
    AppDatabase &db = world->db();
    world->clearRows(world->course);
    db.setProgressLit(world->studentId, world->course, QStringLiteral("1.1"), true, 100);
    db.setProgressLit(world->studentId, world->course, QStringLiteral("1.2.1"), false, 50);
    db.upsertProgressDifficulty(world->studentId, world->course, QStringLiteral("2.1"), QStringLiteral("easy"));
    // Two sessions for 1.2.3, one of them without a title, so the teacher's tap on that row leads
    // to the picker and not to the "no sessions" message.
    world->addSession(world->studentId, world->course, QStringLiteral("1.2.3"), QStringLiteral("Column sums, first try"));
    world->addSession(world->studentId, world->course, QStringLiteral("1.2.3"));
    // Written by hand without the version and the other keys that the page adds when it saves. Any
    // save by the page would therefore change the text and be noticed below.
    world->db().upsertTreeViewState(world->teacherId, world->course,
                                    QStringLiteral(R"({"levelLimit":3,"searchQuery":"sum","showRaw":true})"));

    PageView view(world->f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/SkillTreePage.qml")),
                  {{"courseVersionId", world->course}, {"isTeacher", true}, {"studentId", world->studentId}},
                  QSize(1280, 860));
    // The QML page exposes its C++ object as a property. Through it the test can compare state
    // with what is drawn, and change state where a click is not the point.
    auto *page = view.page->property("controller").value<SkillTreePage *>();
    QVERIFY(page);
    QTRY_COMPARE(page->bodyKind(), QStringLiteral("tree"));
    QTRY_VERIFY(!page->restoring());
    // The restored query reached the field and was taken over without a save.
    QCOMPARE(view.find("tree_search")->property("text").toString(), QStringLiteral("sum"));
    QCOMPARE(page->searchQuery(), QStringLiteral("sum"));
    // Waits in real time, past the save delay with 150 ms to spare, so that an unwanted save would
    // have happened by now.
    QTest::qWait(int(SkillTreePage::kSaveDelay.count()) + 150);
    QCOMPARE(world->viewState(world->teacherId, world->course),
             std::optional<QString>(QStringLiteral(R"({"levelLimit":3,"searchQuery":"sum","showRaw":true})")));
    QTRY_VERIFY(page->progressOwner().has_value());
    QTRY_COMPARE(page->percents().value("1.1"), 100);
    QCOMPARE(view.find("tree_title")->property("text").toString(), world->f.l10n.text("treeTitle"));
    QTRY_VERIFY(PageView::findItem(view.page, QStringLiteral("tree_match_1.2.3")));
    // The graph item carries the current generation in its name, so finding it means that the view
    // has drawn the latest graph.
    QTRY_VERIFY(PageView::findItem(view.page, QStringLiteral("graph_%1").arg(page->graphGeneration())));

    // A click on a graph node selects it and shows its rows.
    QTRY_VERIFY(PageView::findItem(view.page, QStringLiteral("tree_node_1.2")));
    view.click(QStringLiteral("tree_node_1.2"));
    QTRY_COMPARE(page->selectedIdText(), QStringLiteral("1.2"));
    QTRY_VERIFY(PageView::findItem(view.page, QStringLiteral("tree_row_1.2.3")));
    QTRY_VERIFY(PageView::findItem(view.page, QStringLiteral("tree_lit_1.2")));
    // The selected row is inside the visible part of the panel.
    {
        auto *row = view.find<QQuickItem>(QStringLiteral("tree_row_1.2"));
        auto *panel = view.find<QQuickItem>(QStringLiteral("tree_panel_scroll"));
        // Both edges are measured in the panel's coordinates: the top may not be above 0, the
        // bottom not below the panel's height. The waits allow for scrolling.
        QTRY_VERIFY(row->mapToItem(panel, QPointF(0, 0)).y() >= 0);
        QTRY_VERIFY(row->mapToItem(panel, QPointF(0, row->height())).y() <= panel->height());
    }
    saveShot(view, QStringLiteral("skill_tree_") + lang);
    // A graph narrower than its view has no sideways bar to draw.
    QTRY_VERIFY(!PageView::findItem(view.find<QQuickItem>(QStringLiteral("tree_graph_view")),
                                    QStringLiteral("pan_scroll_horizontal_bar"))
                     ->isVisible());

    // The year filter.
    page->chooseYearIndex(3);
    // Branch 2 has only Y4 below it, so filtering by Y3 removes it from the drawn graph.
    QTRY_VERIFY(!PageView::findItem(view.page, QStringLiteral("tree_node_2")));
    saveShot(view, QStringLiteral("skill_tree_year_") + lang);
    page->chooseYearIndex(0);

    // A row tap: the picker, then the confirmation is not offered to a
    // teacher; a click outside closes the sheet.
    auto *picker = view.find<QObject>(QStringLiteral("tree_session_picker"));
    view.click(QStringLiteral("tree_row_tap_1.2.3"));
    // A popup reports "opened" only after its enter transition has ended; the controller's own
    // flag is checked separately.
    QTRY_VERIFY(picker->property("opened").toBool());
    QTRY_VERIFY(page->detail()->pickerVisible());
    // The sheet is drawn in its box over the dimmed tree, with software
    // rendering too (the style's sheet is a shadow layer it leaves out).
    QVERIFY(waitUntilSettled(view.window.get(), picker->property("background").value<QQuickItem *>()));
    QVERIFY(popupBoxDrawn(grabFrameShowing(view.window.get(), [&](const QImage &i) { return popupBoxDrawn(i, picker); }),
                          picker));
    saveShot(view, QStringLiteral("skill_tree_picker_") + lang);
    // The point is half-way across the 1280 wide window and close to its top, away from the sheet.
    QTest::mouseClick(view.window.get(), Qt::LeftButton, {}, QPoint(640, 40));
    QTRY_VERIFY(!page->detail()->pickerVisible());
    // "visible" turns false only when the exit transition is over. Until then the sheet could
    // still catch the click on the row that follows.
    QTRY_VERIFY(!picker->property("visible").toBool());
    QTRY_VERIFY(!page->detail()->tapRunning());

    // The error dialog answers a tap on a node without stored data.
    view.click(QStringLiteral("tree_row_tap_math"));
    auto *error = view.find<QObject>(QStringLiteral("tree_error_dialog"));
    QTRY_VERIFY(error->property("opened").toBool());
    saveShot(view, QStringLiteral("skill_tree_error_") + lang);
    view.click(QStringLiteral("tree_error_close"));
    QTRY_VERIFY(!page->detail()->errorVisible());
    QTRY_VERIFY(!page->detail()->tapRunning());

    // The lit button through a real click.
    page->selectNodeById(QStringLiteral("2"));
    QTRY_VERIFY(PageView::findItem(view.page, QStringLiteral("tree_lit_2")));
    // Neither 2.1, which is only "easy", nor 2.2 is stored as lit, so one click on the branch has
    // to light both.
    view.click(QStringLiteral("tree_lit_2"));
    QTRY_COMPARE(page->storedPercents().value("2.2"), 100);
    QTRY_VERIFY(page->detail()->selectedFullyLit());
    saveShot(view, QStringLiteral("skill_tree_lit_") + lang);

    // A student's picker with the new-session tile and its confirmation.
    world->signIn(QStringLiteral("pupil"));
    world->addSession(world->studentId, world->course, QStringLiteral("1.2.1"), QStringLiteral("Carrying practice"));
    world->addSession(world->studentId, world->course, QStringLiteral("1.2.1"));
    // Only the course is passed: no teacher flag and no student, so the signed-in pupil sees their
    // own tree.
    PageView studentView(world->f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/SkillTreePage.qml")),
                         {{"courseVersionId", world->course}}, QSize(1280, 860));
    auto *studentPage = studentView.page->property("controller").value<SkillTreePage *>();
    QTRY_COMPARE(studentPage->bodyKind(), QStringLiteral("tree"));
    studentPage->selectNodeById(QStringLiteral("1.2.1"));
    QTRY_VERIFY(PageView::findItem(studentView.page, QStringLiteral("tree_row_tap_1.2.1")));
    studentView.click(QStringLiteral("tree_row_tap_1.2.1"));
    QTRY_VERIFY(studentPage->detail()->pickerVisible());
    // Popups live in the window's overlay, outside the page.
    QQuickItem *overlay = studentView.window->contentItem();
    QTRY_VERIFY(PageView::findItem(overlay, QStringLiteral("tree_picker_new")));
    QQuickItem *newTile = PageView::findItem(overlay, QStringLiteral("tree_picker_new"));
    QVERIFY(newTile);
    // The sheet has slid in.
    QTRY_VERIFY(studentView.find<QObject>(QStringLiteral("tree_session_picker"))->property("opened").toBool());
    // While the sheet is moving the tile moves with it, and a position worked out too early would
    // miss it.
    QVERIFY(waitUntilSettled(studentView.window.get(), newTile));
    // Clicks the middle of the tile. Scene coordinates of an item are those of its window, so they
    // can be given to mouseClick directly.
    QTest::mouseClick(studentView.window.get(), Qt::LeftButton, {},
                      newTile->mapToScene(QPointF(newTile->width() / 2, newTile->height() / 2)).toPoint());
    QTRY_VERIFY(studentPage->detail()->confirmVisible());
    auto *confirm = studentView.find<QObject>(QStringLiteral("tree_confirm_dialog"));
    QTRY_VERIFY(confirm->property("opened").toBool());
    QQuickItem *start = PageView::findItem(overlay, QStringLiteral("tree_confirm_start"));
    QQuickItem *cancel = PageView::findItem(overlay, QStringLiteral("tree_confirm_cancel"));
    QVERIFY(start && cancel && start->isVisible() && cancel->isVisible());
    // A button can count as visible and still have no width, so the layout is checked as well.
    QVERIFY(start->width() > 0 && cancel->width() > 0);
    saveShot(studentView, QStringLiteral("skill_tree_confirm_") + lang);
    QTest::mouseClick(studentView.window.get(), Qt::LeftButton, {},
                      cancel->mapToScene(QPointF(cancel->width() / 2, cancel->height() / 2)).toPoint());
    QTRY_VERIFY(!studentPage->detail()->confirmVisible());
    // "Cancel" leaves the sheet open; Escape dismisses it.
    QTest::qWait(300);
    QVERIFY(studentPage->detail()->pickerVisible());
    QTRY_VERIFY(picker != nullptr);
    QTest::keyClick(studentView.window.get(), Qt::Key_Escape);
    QTRY_VERIFY(!studentPage->detail()->pickerVisible());
    QTRY_VERIFY(!studentPage->detail()->tapRunning());

    // Locale, rows and view states belong to the shared world and are put back for the next data
    // row. The last statement removes the view states of every course, not only of this one.
    world->f.l10n.setLocale(QLocale(QLocale::English));
    world->clearRows(world->course);
    world->db().customStatement(QStringLiteral("DELETE FROM progress_entries WHERE kp_key = '__view_state__'"));
}

// Supplies main() with the application object that initTestCase relies on. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestSkillTreePage)
#include "tst_skill_tree_page.moc"
