/*
 * Checks the page on which a teacher loads a course folder or reloads it over an existing version,
 * against the real services and database of one application fixture. The tests write small course
 * folders, point a page controller at them, start the load, answer the dialogs it raises, and then
 * compare the stored nodes, progress and snack bars with what stood before. Two tests go through
 * the QML page itself with clicks and keys. The fixture, the signed-in teacher and the database
 * are shared by the whole run, so the tests compare with counts and keys taken beforehand and use
 * fresh folders instead of expecting an empty database.
 */
#include "ui/pages/page_fixture.h"

#include "db/app_database.h"
#include "services/tutoring/course_service.h"
#include "state/auth_controller.h"
#include "ui/pages/courses/course_version_page.h"

#include <QClipboard>
#include <QSignalSpy>
#include <QtQml/QQmlExtensionPlugin>

// Links in the statically built QML module, whose pages are opened from qrc:/qt/qml/Brightlore
// below. The macro has to stand at file scope, outside the unnamed namespace.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

namespace {
// One node a line, the key before the first space and the title after it. Four keys result: 1,
// 1.1, 1.2 and 2. loadedCourse() hangs its session on 1.2, so an outline without that line is what
// brings up the deleted-nodes dialog.
const QString kOutline = QStringLiteral("1 Numbers\n1.1 Counting\n1.2 Adding\n2 Shapes");

// Ends the whole run on failure, because a plain helper has no way to fail the calling test. The
// file is closed as f goes out of scope, so its bytes are written out when the call returns.
void writeFile(const QString &path, const QByteArray &bytes)
{
    // QFile creates the file but not the folders above it.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    f.write(bytes);
}

// An outline and a lecture for every id in it.
QString writeCourseFolder(const QString &folder, const QString &outline)
{
    // Starts from nothing, so that writing a shorter outline over an earlier one leaves no lecture
    // of a dropped node behind. Going from kOutline to one without 1.2 also takes 1.2_lecture.txt
    // away.
    QDir(folder).removeRecursively();
    writeFile(QDir(folder).filePath(QStringLiteral("contents.txt")), outline.toUtf8());
    // The text before the first space is the key: "1.1 Counting" gives 1.1_lecture.txt with the
    // content "Lecture 1.1 Counting".
    for (const QString &line : outline.split(QLatin1Char('\n')))
        writeFile(QDir(folder).filePath(line.section(QLatin1Char(' '), 0, 0) + QStringLiteral("_lecture.txt")),
                  "Lecture " + line.toUtf8());
    return folder;
}

// Screenshots are a by-product for a person to look at. Without the environment variable the call
// returns before it grabs a frame, and no test depends on the picture.
void saveShot(const PageView &view, const QString &name)
{
    const QString folder = qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    grabFrameShowing(view.window.get(), frameHasContent).save(QStringLiteral("%1/%2.png").arg(folder, name));
}
} // namespace

// The slots run in the order they are declared and share the fixture, so rows left by one test are
// still there for the next. A new test should measure changes against its own starting state.
class TestCourseVersionPage : public QObject {
    Q_OBJECT
    std::unique_ptr<AppFixture> f;
    qint64 teacherId = 0;
    qint64 otherTeacher = 0;
    qint64 student = 0;
    // Holds the course folders of all tests and is removed with the test object.
    QTemporaryDir courses;
    // Makes folder names unique across tests and data rows, as in c1/Maths and then c2/Maths. The
    // number goes into the parent folder where the last part of the path matters, since the page
    // takes the course name from it.
    int serial = 0;

    AppDatabase &db() { return f->app->services().database(); }

    // Both ids are set before start(), which opens the page for them; 0 as the version means a new
    // course. openedForNewAndExisting() reads the page straight after this returns, without
    // running the event loop, so an existing version has to be there by then.
    std::unique_ptr<CourseVersionPage> makePage(qint64 teacher, qint64 courseVersionId = 0)
    {
        auto page = std::make_unique<CourseVersionPage>();
        page->setTeacherId(teacher);
        page->setCourseVersionId(courseVersionId);
        page->start();
        return page;
    }

    // A loaded course of the teacher with progress and one session on 1.2.
    CourseVersion loadedCourse(QString *folderOut)
    {
        // Goes through the service directly, so no page, dialog or snack bar takes part in the
        // setup.
        const QString folder = writeCourseFolder(courses.filePath(QStringLiteral("c%1/Maths").arg(++serial)), kOutline);
        const CourseLoadResult result = f->app->services().courseService().loadCourseFromFolder(
            QStringLiteral("Maths"), std::nullopt, folder, teacherId);
        // QVERIFY returns from a void function and cannot be used in one that returns a value,
        // hence the hard stop.
        if (!result.ok)
            qFatal("%s", qPrintable(result.message));
        const qint64 id = result.courseVersion->id;
        db().assignStudent(id, student);
        // Two progress rows, so that an override without 1.2 can be seen to drop one of them and
        // keep the other.
        db().upsertProgressDifficulty(student, id, QStringLiteral("1.2"), QStringLiteral("hard"));
        db().upsertProgressDifficulty(student, id, QStringLiteral("1.1"), QStringLiteral("easy"));
        // This single session is the 1 in "sessions deleted: 1" that the dialog texts are compared
        // with.
        db().insert(ChatSessionsCompanion::insert(student, id, QStringLiteral("1.2")));
        *folderOut = folder;
        return *result.courseVersion;
    }

    // Keeps the order the database returns, so comparing two results checks the order of the nodes
    // as well as their keys.
    QStringList keys(qint64 courseVersionId)
    {
        QStringList out;
        for (const CourseNode &n : db().getCourseNodes(courseVersionId))
            out << n.kpKey;
        return out;
    }

private slots:
    void initTestCase()
    {
        // The offscreen platform is drawn in software. The graphics API has to be chosen before
        // the first Quick window exists.
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        f = std::make_unique<AppFixture>();
        // The account must be on the test server before the login asks for it.
        f->server.addAccount("ted", "pw", "teacher");
        if (!runTask(f->app->auth()->login(QStringLiteral("ted"), QStringLiteral("pw"))))
            qFatal("login failed");
        teacherId = f->app->auth()->currentUser()->id;
        // Olga and Sam exist as database rows and are not signed in. A page opened with Olga's id
        // therefore belongs to someone other than the current user, which refusals() relies on.
        otherTeacher = db().createUser(QStringLiteral("olga"), QStringLiteral("x"), QStringLiteral("teacher"));
        student = db().createUser(QStringLiteral("sam"), QStringLiteral("x"), QStringLiteral("student"));
    }
    // The snack bar host is one object for the whole process, so a message from the previous test
    // must not reach the next one.
    void init() { SnackBarHost::instance().reset(); }
    // Takes the application and its database down before the temporary folder goes. Left to the
    // destructor the order would be the reverse, as members are destroyed from the last declared
    // to the first.
    void cleanupTestCase() { f.reset(); }

    void deletedNodesText_data();
    void deletedNodesText();
    void openedForNewAndExisting();
    void otherTeachersVersionIsMissing();
    void firstLoadThenReload();
    void reloadChoice_data();
    void reloadChoice();
    void refusals_data();
    void refusals();
    void pageClosedDuringReloadDialog();
    void pageShows();
    void folderTypedOrPasted_data();
    void folderTypedOrPasted();
};

void TestCourseVersionPage::deletedNodesText_data()
{
    QTest::addColumn<qint64>("firstCount");
    QTest::addColumn<qint64>("secondCount");
    QTest::addColumn<QString>("text");
    const QString intro = QStringLiteral("Intro:\n\n");
    // The casts matter: QTest checks the type of each value against its column, and a plain 0
    // would be an int.
    QTest::newRow("no sessions: no total")
        << qint64(0) << qint64(0) << intro + "1.2 Adding\n3 Third";
    // The total is the sum over the entries, 2 + 1 = 3, and each line carries its own count. In
    // the row above both counts are 0, and the total and the brackets are both left out.
    QTest::newRow("sessions counted")
        << qint64(2) << qint64(1)
        << intro + "This reload will delete 3 linked sessions.\n\n1.2 Adding (sessions deleted: 2)\n3 Third (sessions deleted: 1)";
}

void TestCourseVersionPage::deletedNodesText()
{
    QFETCH(qint64, firstCount);
    QFETCH(qint64, secondCount);
    QFETCH(QString, text);
    // The stored line wins; without it the key and the title; without a title the key.
    const std::vector<CourseReloadEntry> entries{
        {QStringLiteral("1.2"), QStringLiteral("ignored"), QStringLiteral("  1.2 Adding  "), firstCount},
        {QStringLiteral("3"), QStringLiteral(" Third "), QStringLiteral("  "), secondCount},
    };
    // "  1.2 Adding  " comes out trimmed and its title "ignored" is not used. The second stored
    // line is blank, so the key 3 and the trimmed title give "3 Third".
    QCOMPARE(CourseVersionPage::_deletedNodesText(entries, QStringLiteral("Intro:")), text);
    // With neither a title nor a line the key stands alone, without a trailing space.
    const std::vector<CourseReloadEntry> bare{{QStringLiteral("4"), QStringLiteral(""), QString(), 0}};
    QCOMPARE(CourseVersionPage::_deletedNodesText(bare, QStringLiteral("Intro:")), QStringLiteral("Intro:\n\n4"));
}

void TestCourseVersionPage::openedForNewAndExisting()
{
    QString folder;
    const CourseVersion course = loadedCourse(&folder);
    auto existing = makePage(teacherId, course.id);
    // Checked without waiting: a page for an existing version is ready as soon as start() returns.
    QVERIFY(!existing->loading());
    QCOMPARE(existing->folderText(), course.sourcePath.value_or(QString()));
    QCOMPARE(existing->courseName(), QStringLiteral("Maths"));
    QCOMPARE(existing->loadButtonText(), QStringLiteral("Reload Course"));
    QVERIFY(existing->canViewTree());
    QCOMPARE(existing->bannerTitle(), QString());

    // A chosen folder keeps the version's subject as the name.
    existing->folderPicked(QUrl::fromLocalFile(courses.filePath(QStringLiteral("Elsewhere"))));
    QCOMPARE(existing->folderText(), courses.filePath(QStringLiteral("Elsewhere")));
    QCOMPARE(existing->courseName(), QStringLiteral("Maths"));

    auto fresh = makePage(teacherId);
    QCOMPARE(fresh->folderText(), QString());
    QCOMPARE(fresh->courseName(), QString());
    QCOMPARE(fresh->loadButtonText(), QStringLiteral("Load Course"));
    QVERIFY(!fresh->canViewTree());
    fresh->folderPicked(QStringLiteral("   ")); // cancelled or blank: nothing changes
    QCOMPARE(fresh->folderText(), QString());
    // The outer spaces go but the final slash stays in the folder text, while the name is still
    // found in front of it: "Algebra 2". The folder need not exist, as picking does not read it.
    fresh->folderPicked(QStringLiteral("  /courses/Algebra 2/  "));
    QCOMPARE(fresh->folderText(), QStringLiteral("/courses/Algebra 2/"));
    QCOMPARE(fresh->courseName(), QStringLiteral("Algebra 2"));
    // A failing folder picker reports through the same banner as a failing load, and closing the
    // banner clears it.
    fresh->folderPickerFailed(QStringLiteral("No portal."));
    QCOMPARE(fresh->bannerTitle(), QStringLiteral("Course load failed"));
    QCOMPARE(fresh->bannerMessage(), QStringLiteral("No portal."));
    fresh->closeBanner();
    QCOMPARE(fresh->bannerTitle(), QString());
}

void TestCourseVersionPage::otherTeachersVersionIsMissing()
{
    // Loaded through the service in Olga's name, so a foreign version exists that the signed-in
    // teacher's page can be pointed at.
    const QString folder = writeCourseFolder(courses.filePath(QStringLiteral("olga/Bio")), kOutline);
    const CourseLoadResult foreign = f->app->services().courseService().loadCourseFromFolder(
        QStringLiteral("Bio"), std::nullopt, folder, otherTeacher);
    QVERIFY(foreign.ok);
    const QStringList before = keys(foreign.courseVersion->id);

    // A version of another teacher gets the same message as an id that does not exist, which the
    // last lines of this test compare.
    auto page = makePage(teacherId, foreign.courseVersion->id);
    QCOMPARE(page->bannerTitle(), QStringLiteral("Course load failed"));
    QCOMPARE(page->bannerMessage(), QStringLiteral("Course version not found: %1").arg(foreign.courseVersion->id));
    QVERIFY(!page->hasLoadedVersion());
    QCOMPARE(page->folderText(), QString());

    // Pointing the page at the folder must not reload the other teacher's course.
    writeCourseFolder(folder, QStringLiteral("1 Cells"));
    // The folder now lists one node where the database has four, so a reload that slipped through
    // would show in the keys.
    page->folderPicked(folder);
    // Clears the message left from opening the page, so that the one checked next must come from
    // loadCourse().
    page->closeBanner();
    page->loadCourse();
    QCOMPARE(page->bannerMessage(), QStringLiteral("Course version not found: %1").arg(foreign.courseVersion->id));
    QCOMPARE(keys(foreign.courseVersion->id), before);
    QVERIFY(!page->busy());

    // So is a version that does not exist.
    auto gone = makePage(teacherId, 987654);
    QCOMPARE(gone->bannerMessage(), QStringLiteral("Course version not found: 987654"));
}

void TestCourseVersionPage::firstLoadThenReload()
{
    const QString folder = writeCourseFolder(courses.filePath(QStringLiteral("first/Physics")), kOutline);
    // Earlier tests have left versions of this teacher behind, so the final check is for one more
    // than this number.
    const size_t versionsBefore = db().getCourseVersionsForTeacher(teacherId).size();
    auto page = makePage(teacherId);
    QSignalSpy dialogs(page.get(), &CourseVersionPage::dialogChanged);
    QSignalSpy snacks(&SnackBarHost::instance(), &SnackBarHost::shown);
    page->folderPicked(folder);
    QCOMPARE(page->courseName(), QStringLiteral("Physics"));
    page->loadCourse();
    // The load finishes through the event loop, which QTRY_VERIFY keeps running until the page is
    // no longer busy.
    QTRY_VERIFY(!page->busy());
    QCOMPARE(dialogs.count(), 0); // a first load asks nothing
    QCOMPARE(page->bannerTitle(), QString());
    QVERIFY(page->hasLoadedVersion());
    QCOMPARE(page->loadedVersion()->teacherId, teacherId);
    QCOMPARE(keys(page->loadedVersion()->id), (QStringList{"1", "1.1", "1.2", "2"}));
    QCOMPARE(page->loadButtonText(), QStringLiteral("Reload Course"));
    QVERIFY(page->canViewTree());
    QCOMPARE(snacks.count(), 1);
    QCOMPARE(snacks.at(0).at(0).toString(), QStringLiteral("Course loaded."));
    QSignalSpy pushed(&PageNavigator::instance(), &PageNavigator::pushRequested);
    page->viewTree();
    QCOMPARE(pushed.count(), 1);

    // The next press reloads the version it created, which now has nodes.
    const qint64 created = page->loadedVersion()->id;
    page->loadCourse();
    // The page stays busy while the dialog waits for an answer, and its button reads as loading
    // for that time.
    QTRY_COMPARE(page->dialogKind(), QStringLiteral("reloadChoice"));
    QVERIFY(page->busy());
    QCOMPARE(page->loadButtonText(), QStringLiteral("Loading..."));
    // The folder is unchanged, so no node disappears and the override needs no second dialog.
    page->answerDialog(QStringLiteral("override"));
    QTRY_VERIFY(!page->busy());
    QCOMPARE(page->loadedVersion()->id, created);
    // Two loads, one new version: the reload wrote into the version that the first load had
    // created.
    QCOMPARE(db().getCourseVersionsForTeacher(teacherId).size(), versionsBefore + 1);
}

// The answer at an index belongs to the dialog at the same index in kinds, and an empty QVariant
// stands for cancelling.
void TestCourseVersionPage::reloadChoice_data()
{
    QTest::addColumn<QString>("outline");
    QTest::addColumn<QVariantList>("answers");
    QTest::addColumn<QStringList>("kinds");  // the dialogs shown, in order
    QTest::addColumn<QString>("effect");     // "none", "override", "wipe"

    // Leaves out 1.2, the node with a progress row and the session, so an override has something
    // to confirm.
    const QString without12 = QStringLiteral("1 Numbers\n1.1 Counting\n2 Shapes");
    QTest::newRow("cancel") << without12 << QVariantList{QVariant()} << QStringList{"reloadChoice"} << "none";
    QTest::newRow("override, nothing deleted")
        << kOutline + "\n3 Angles" << QVariantList{"override"} << QStringList{"reloadChoice"} << "override";
    QTest::newRow("override, deleted nodes confirmed")
        << without12 << QVariantList{"override", true} << QStringList{"reloadChoice", "deletedNodes"} << "override";
    // Choosing override is not yet a change: cancelling the second dialog must leave the nodes and
    // the progress as they were.
    QTest::newRow("override, deleted nodes cancelled")
        << without12 << QVariantList{"override", QVariant()} << QStringList{"reloadChoice", "deletedNodes"} << "none";
    // The outline stays the same here, so progress that disappears was removed by the choice
    // itself and not by a missing node.
    QTest::newRow("delete confirmed")
        << kOutline << QVariantList{"delete", true} << QStringList{"reloadChoice", "confirmDelete"} << "wipe";
    QTest::newRow("delete cancelled")
        << kOutline << QVariantList{"delete", QVariant()} << QStringList{"reloadChoice", "confirmDelete"} << "none";
}

void TestCourseVersionPage::reloadChoice()
{
    QFETCH(QString, outline);
    QFETCH(QVariantList, answers);
    QFETCH(QStringList, kinds);
    QFETCH(QString, effect);

    QString folder;
    const CourseVersion course = loadedCourse(&folder);
    const QStringList keysBefore = keys(course.id);
    const size_t progressBefore = db().getProgressForCourseVersion(course.id).size();
    // Rewritten after the course was loaded, so the folder and the stored nodes now differ as the
    // data row wants.
    writeCourseFolder(folder, outline);

    auto page = makePage(teacherId, course.id);
    QStringList shown;
    QString nodesText;
    // Plays the user: it notes each dialog and sends the next answer. The signal also comes when a
    // dialog closes, with an empty kind, and that must not use up an answer.
    connect(page.get(), &CourseVersionPage::dialogChanged, this, [&] {
        if (page->dialogKind().isEmpty())
            return;
        shown << page->dialogKind();
        if (page->dialogKind() == QLatin1String("deletedNodes"))
            nodesText = page->dialogText();
        // Past the end of the list value() gives an empty QVariant, so an unexpected extra dialog
        // is cancelled instead of leaving the page busy, and the comparison of shown with kinds
        // then fails.
        const QVariant reply = answers.value(shown.size() - 1);
        // Queued, so the page has finished emitting its signal before the answer reaches it.
        // Having the page as the context object drops the call if the page is destroyed first.
        QMetaObject::invokeMethod(page.get(), [&page, reply] { page->answerDialog(reply); }, Qt::QueuedConnection);
    });
    QSignalSpy snacks(&SnackBarHost::instance(), &SnackBarHost::shown);
    page->loadCourse();
    QTRY_VERIFY(!page->busy());
    QCOMPARE(shown, kinds);
    QCOMPARE(page->bannerTitle(), QString()); // a cancel shows nothing either

    if (kinds.contains(QStringLiteral("deletedNodes")))
        QCOMPARE(nodesText, QStringLiteral("These nodes are missing in the new contents and their progress will be "
                                           "deleted:\n\nThis reload will delete 1 linked sessions.\n\n"
                                           "1.2 Adding (sessions deleted: 1)"));
    const auto progress = db().getProgressForCourseVersion(course.id);
    if (effect == QLatin1String("none")) {
        QCOMPARE(keys(course.id), keysBefore);
        QCOMPARE(progress.size(), progressBefore);
        QCOMPARE(snacks.count(), 0);
    } else {
        QCOMPARE(snacks.count(), 1);
        QVERIFY(page->loadedVersion());
        QCOMPARE(page->loadedVersion()->id, course.id);
        if (effect == QLatin1String("wipe")) {
            QCOMPARE(progress.size(), size_t(0));
        } else {
            // Override keeps what still exists.
            QVERIFY(db().getProgress(student, course.id, QStringLiteral("1.1")).has_value());
            // Progress on 1.2 survives the override that adds 3 Angles and is gone after the one
            // that leaves 1.2 out, the case with the deletedNodes dialog.
            QCOMPARE(db().getProgress(student, course.id, QStringLiteral("1.2")).has_value(),
                     !kinds.contains(QStringLiteral("deletedNodes")));
        }
    }
}

// The folder column holds a tag that refusals() turns into a path: "empty" for a folder without
// contents.txt, "good" for a complete course, blank for no path. A blank message means that some
// message must appear but its wording is not compared.
void TestCourseVersionPage::refusals_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("ownTeacher");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty folder field") << "" << true << "Course folder is required.";
    QTest::newRow("folder without an outline") << "empty" << true << "";
    // The folder is complete here, so the teacher is the one thing left to refuse.
    QTest::newRow("page of another teacher") << "good" << false << "Not logged in.";
}

void TestCourseVersionPage::refusals()
{
    QFETCH(QString, folder);
    QFETCH(bool, ownTeacher);
    QFETCH(QString, message);
    // Counts the versions of both teachers, so a refused load that stored a course under either of
    // them is noticed.
    const size_t versionsBefore = db().getCourseVersionsForTeacher(teacherId).size()
                                  + db().getCourseVersionsForTeacher(otherTeacher).size();
    auto page = makePage(ownTeacher ? teacherId : otherTeacher);
    QString path;
    if (folder == QLatin1String("empty")) {
        path = courses.filePath(QStringLiteral("refused/empty%1").arg(++serial));
        QDir().mkpath(path);
    } else if (folder == QLatin1String("good")) {
        path = writeCourseFolder(courses.filePath(QStringLiteral("refused/good%1").arg(++serial)), kOutline);
    }
    page->folderPicked(path);
    page->loadCourse();
    QTRY_VERIFY(!page->busy());
    QCOMPARE(page->bannerTitle(), QStringLiteral("Course load failed"));
    QVERIFY(!page->bannerMessage().isEmpty());
    if (!message.isEmpty())
        QCOMPARE(page->bannerMessage(), message);
    QCOMPARE(db().getCourseVersionsForTeacher(teacherId).size() + db().getCourseVersionsForTeacher(otherTeacher).size(),
             versionsBefore);
    QVERIFY(!page->hasLoadedVersion());
    // A refusal keeps the folder in the field, so the user can correct it and try again.
    QCOMPARE(page->folderText(), path);
}

// Destroys the page while its load is waiting for an answer. The folder has shrunk to one node, so
// a reload that went on regardless would change the keys.
void TestCourseVersionPage::pageClosedDuringReloadDialog()
{
    QString folder;
    const CourseVersion course = loadedCourse(&folder);
    writeCourseFolder(folder, QStringLiteral("1 Numbers"));
    const QStringList before = keys(course.id);
    auto page = makePage(teacherId, course.id);
    page->loadCourse();
    QTRY_COMPARE(page->dialogKind(), QStringLiteral("reloadChoice"));
    QSignalSpy snacks(&SnackBarHost::instance(), &SnackBarHost::shown);
    page.reset();
    // Runs the event loop for a moment, so that anything still queued when the page went has its
    // chance to act before the checks.
    QTest::qWait(50);
    QCOMPARE(keys(course.id), before);
    QCOMPARE(snacks.count(), 0);
}

void TestCourseVersionPage::pageShows()
{
    const bool chinese = qEnvironmentVariableIsSet("BRIGHTLORE_SHOT_ZH");
    if (chinese)
        f->l10n.setLocale(QLocale(QLocale::Chinese));
    // The locale belongs to the shared fixture. The guard puts English back even when a failed
    // check returns early, as later tests would otherwise run in Chinese.
    auto restore = qScopeGuard([this] { f->l10n.setLocale(QLocale(QLocale::English)); });
    const QString lang = chinese ? QStringLiteral("zh") : QStringLiteral("en");
    const QString url = QStringLiteral("qrc:/qt/qml/Brightlore/pages/CourseVersionPage.qml");

    {
        // No version id is passed, so this is the page for a new course. The block closes its
        // window before the second view opens.
        PageView fresh(f->l10n, QUrl(url), {{QStringLiteral("teacherId"), teacherId}}, QSize(900, 600));
        auto *controller = fresh.page->property("controller").value<CourseVersionPage *>();
        QVERIFY(!controller->loading());
        fresh.click(QStringLiteral("load_course_button"));
        QTRY_VERIFY(fresh.find<QQuickItem>(QStringLiteral("error_banner"))->isVisible());
        QCOMPARE(fresh.find<QQuickItem>(QStringLiteral("error_banner_message"))->property("text").toString(),
                 chinese ? QStringLiteral("需要选择课程文件夹。") : QStringLiteral("Course folder is required."));
        saveShot(fresh, QStringLiteral("course-load-banner-") + lang);
        fresh.click(QStringLiteral("error_banner_close"));
        QTRY_VERIFY(!fresh.find<QQuickItem>(QStringLiteral("error_banner"))->isVisible());
    }

    QString folder;
    const CourseVersion course = loadedCourse(&folder);
    writeCourseFolder(folder, QStringLiteral("1 Numbers\n1.1 Counting\n2 Shapes"));
    // The stored course still has 1.2 and the folder no longer does, so choosing override leads on
    // to the deleted-nodes dialog.
    PageView view(f->l10n, QUrl(url),
                  {{QStringLiteral("teacherId"), teacherId}, {QStringLiteral("courseVersionId"), course.id}},
                  QSize(900, 600));
    auto *controller = view.page->property("controller").value<CourseVersionPage *>();
    QCOMPARE(view.find<QQuickItem>(QStringLiteral("course_folder"))->property("text").toString(), folder);
    QCOMPARE(view.find<QQuickItem>(QStringLiteral("load_course_button"))->property("text").toString(),
             chinese ? QStringLiteral("重新加载课程") : QStringLiteral("Reload Course"));
    QVERIFY(view.find<QQuickItem>(QStringLiteral("view_tree_button"))->isVisible());
    saveShot(view, QStringLiteral("course-load-existing-") + lang);

    view.click(QStringLiteral("load_course_button"));
    // A popup's opened turns true once its enter transition is over, so the picture and the next
    // click meet a dialog that has settled.
    QTRY_VERIFY(view.find<QObject>(QStringLiteral("reload_choice_dialog"))->property("opened").toBool());
    saveShot(view, QStringLiteral("course-load-reload-dialog-") + lang);
    view.click(QStringLiteral("reload_override"));
    QTRY_VERIFY(view.find<QObject>(QStringLiteral("deleted_nodes_dialog"))->property("opened").toBool());
    QVERIFY(controller->dialogText().contains(QStringLiteral("1.2 Adding (sessions deleted: 1)")));
    saveShot(view, QStringLiteral("course-load-deleted-nodes-") + lang);
    view.click(QStringLiteral("deleted_nodes_cancel"));
    QTRY_VERIFY(!controller->busy());
    // Waits on visible and not on opened, because the popup remains visible until its exit
    // transition has ended.
    QTRY_VERIFY(!view.find<QObject>(QStringLiteral("deleted_nodes_dialog"))->property("visible").toBool());
    QCOMPARE(keys(course.id), (QStringList{"1", "1.1", "1.2", "2"}));
}

// asUrl has a meaning for pasted rows alone; typed rows enter the plain path.
void TestCourseVersionPage::folderTypedOrPasted_data()
{
    QTest::addColumn<bool>("paste");
    QTest::addColumn<bool>("asUrl");
    QTest::newRow("typed, Enter") << false << false;
    QTest::newRow("pasted path") << true << false;
    QTest::newRow("pasted file URL") << true << true;
}

// The folder field takes a typed or pasted path as the picker's: the course
// name follows it, and Tab and Enter on the load button load that folder.
void TestCourseVersionPage::folderTypedOrPasted()
{
    QFETCH(bool, paste);
    QFETCH(bool, asUrl);
    const QString folder = writeCourseFolder(courses.filePath(QStringLiteral("typed%1/Geometry").arg(++serial)), kOutline);
    PageView view(f->l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/CourseVersionPage.qml")),
                  {{QStringLiteral("teacherId"), teacherId}}, QSize(900, 600));
    auto *controller = view.page->property("controller").value<CourseVersionPage *>();
    QTRY_VERIFY(!controller->loading());
    auto *field = view.find<QQuickItem>(QStringLiteral("course_folder"));
    // Key events go to the item with active focus, so the field must have it before the first key
    // is sent.
    field->forceActiveFocus();
    QTRY_VERIFY(field->hasActiveFocus());
    QQuickWindow *window = view.window.get();
    // Two spaces in front, a slash and a space behind: the typed row expects the spaces gone and
    // the slash kept.
    const QString entered = QStringLiteral("  ") + folder + QStringLiteral("/ ");
    if (paste) {
        QGuiApplication::clipboard()->setText(asUrl ? QUrl::fromLocalFile(folder).toString() : entered);
        QTest::keyClick(window, Qt::Key_V, Qt::ControlModifier);
    } else {
        // keyClick takes a char, and toLatin1() gives 0 for a character outside Latin-1, so the
        // path of the temporary folder must keep to that range.
        for (const QChar c : entered)
            QTest::keyClick(window, c.toLatin1());
    }
    QVERIFY(field->property("text").toString().contains(QStringLiteral("Geometry")));
    if (!paste) {
        QTest::keyClick(window, Qt::Key_Return);
        QCOMPARE(controller->folderText(), folder + QStringLiteral("/"));
        QCOMPARE(controller->courseName(), QStringLiteral("Geometry"));
    }
    // Tab to the load button (Browse first), Space loads the folder.
    QTest::keyClick(window, Qt::Key_Tab);
    QCOMPARE(window->activeFocusItem()->objectName(), QStringLiteral("browse_course_folder"));
    // The pasted rows have not pressed Return, so here the name must have followed from the paste
    // or from leaving the field.
    QCOMPARE(controller->courseName(), QStringLiteral("Geometry"));
    QTest::keyClick(window, Qt::Key_Tab);
    QCOMPARE(window->activeFocusItem()->objectName(), QStringLiteral("load_course_button"));
    QTest::keyClick(window, Qt::Key_Space);
    QTRY_VERIFY(controller->hasLoadedVersion());
    QTRY_VERIFY(!controller->busy());
    // The button, disabled while the course loaded, has the keyboard back,
    // shown as the keyboard's: Tab goes on from it.
    auto *load = view.find<QQuickItem>(QStringLiteral("load_course_button"));
    QTRY_VERIFY(load->hasActiveFocus());
    // visualFocus is true for focus that came by a keyboard reason such as Tab. Focus given back
    // without such a reason would pass the check above and fail this one.
    QVERIFY(load->property("visualFocus").toBool());
    QCOMPARE(controller->loadedVersion()->subject, QStringLiteral("Geometry"));
    // The typed path ended in a slash; cleanPath removes it, so one comparison serves all three
    // rows.
    QCOMPARE(QDir::cleanPath(controller->loadedVersion()->sourcePath.value_or(QString())), folder);

    // A cleared field leaves no folder: the load asks for one.
    field->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_Backspace);
    QTest::keyClick(window, Qt::Key_Return);
    // Clearing the field has to take effect: the path of the course just loaded must not linger in
    // the controller.
    QCOMPARE(controller->folderText(), QString());
}

// Supplies main() with the application object and runs the private slots. The moc file is included
// because a class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(TestCourseVersionPage)
#include "tst_course_version_page.moc"
