/*
 * Tests the teacher's home page controller, and in several tests its QML page, against an
 * application and a test server shared by the whole run. A test puts courses in the local database
 * or in folders on disk, sets what the server will answer, lets the page refresh, synchronise or
 * upload, and then reads the card texts, messages, stored uploads and request log. One login made
 * at the start serves all tests, and database rows, uploads and logged requests carry over from
 * one test to the next, so checks compare with counts taken beforehand. The page's minute timer
 * moves by hand, while stall limits and server delays run in real time. Asynchronous work is
 * either run to its end on the spot or waited for with a hang limit.
 */
#include "ui/pages/page_fixture.h"

#include "db/app_database.h"
#include "services/bundles/course_bundle_service.h"
#include "services/tutoring/course_service.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/shell/secure_storage_service.h"
#include "security/pin_hasher.h"
#include "services/bundles/remote_teacher_identity_service.h"
#include "services/sync/session_crypto_service.h"
#include "services/sync/session_sync_api_service.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/sync_state_repository.h"
#include "services/sync/user_key_service.h"
#include "state/auth_controller.h"
#include "support/manual_timer_source.h"
#include "ui/models/record_list_model.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/pages/courses/teacher_course_actions.h"

#include <httplib.h>

#include <QCoro/QCoroSignal>

#include <QClipboard>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

// A statically linked QML module has to be imported by name, or the linker may drop it and the
// qrc:/qt/qml/Brightlore pages opened below would not load.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

using namespace std::chrono_literals;

namespace {
// Two chapters, the first with two knowledge points. The ids at the line starts must agree with
// kIds, because the lecture files are named after kIds and not after this text.
const QString kOutline = QStringLiteral("1 Numbers\n1.1 Counting\n1.2 Adding\n2 Shapes");
const QStringList kIds{"1", "1.1", "1.2", "2"};

// Creates missing parent folders and replaces whatever the file held. A failure to open ends the
// whole test program, since a test running on without its input would report something misleading.
// The QFile closes, and so flushes, when the function returns.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    f.write(bytes);
}

// A course folder with an outline and a lecture per knowledge point.
QString writeCourseFolder(const QString &folder, const QString &outline = kOutline)
{
    // Only the outline follows the argument. The lectures are written for the four fixed ids in
    // any case, so a folder made with a shorter outline such as "1 Other" and "1.1 Counting" still
    // holds files for 1.2 and 2. Calling it again on the same folder overwrites the files in
    // place, which the upload test uses to rename a knowledge point.
    writeFile(QDir(folder).filePath(QStringLiteral("contents.txt")), outline.toUtf8());
    for (const QString &id : kIds)
        writeFile(QDir(folder).filePath(id + QStringLiteral("_lecture.txt")), "Lecture " + id.toUtf8());
    return folder;
}

// Names of the bundle archives lying directly in the folder. Tests compare the result for the
// temporary folder with an empty list, to show that each path through an upload removes its
// archive.
QStringList bundlesIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("bundle_*")}, QDir::Files);
}

// One entry of the server's course list. The defaults describe a course that awaits approval and
// has no subject labels; the upload flow publishes after uploading only in the rows that pass
// "approved".
nlohmann::json teacherCourse(qint64 id, const std::string &subject, const std::string &approval = "pending",
                             nlohmann::json labels = nlohmann::json::array())
{
    return {{"course_id", id}, {"subject", subject}, {"approval_status", approval}, {"subject_labels", labels}};
}

// Text of many different words, compressing about as real lectures do.
QByteArray variedText(qsizetype bytes, quint32 seed)
{
    static const char *const words[] = {"angle", "number", "sum", "triangle", "fraction", "proof", "area",
                                        "divide", "equal", "line", "circle", "ratio", "prime", "graph"};
    // The seed alone decides the text, so a failing run can be repeated with the same bytes, and
    // different seeds give lectures that do not repeat each other.
    QRandomGenerator random(seed);
    QByteArray text;
    // The loop may run past the wanted size by one round: at most an 8-letter word, three digits
    // and a separator, 12 bytes. The spare 32 bytes hold that without a new allocation, and the
    // truncate at the end cuts it off.
    text.reserve(bytes + 32);
    while (text.size() < bytes) {
        text += words[random.bounded(int(std::size(words)))];
        text += QByteArray::number(random.bounded(1000));
        text += random.bounded(12) == 0 ? '\n' : ' ';
    }
    text.truncate(bytes);
    return text;
}

// Saves a picture of the window for people to look at, and does nothing unless the environment
// names a folder. No check depends on it, so ordinary runs skip the grabbing.
void saveShot(const PageView &view, const QString &name)
{
    const QString folder = qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    grabFrameShowing(view.window.get(), frameHasContent).save(QStringLiteral("%1/%2.png").arg(folder, name));
}
} // namespace

// Qt Test runs the private slots in their order of declaration, and calls init before each of them
// and before each data row. The application, its database and the logged-in teacher live through
// all of them. A test that needs an exact number of courses or students therefore has to clear
// earlier ones itself.
class TestTeacherHomePage : public QObject {
    Q_OBJECT
    std::unique_ptr<AppFixture> f;
    // Time for the pages built by makePage: their timers fire only when a test advances this
    // clock. One active timer after start() is the sign, used in several tests, that the first
    // cycle is over and the minute timer is set.
    ManualTimerSource timers;
    // The teacher's row in the local database. It differs from remoteId, the account's id on the
    // server: local tables are keyed by the first, requests, keys and stored run times by the
    // second.
    qint64 teacherId = 0;
    qint64 remoteId = 0;
    QTemporaryDir tmp;     // the temporary folder of this process (bundles land here)
    QTemporaryDir courses; // course folders
    // Goes up with each loaded course. It keeps folders apart when two courses share a name, and
    // tests derive server course ids from it (500 + serial), so that data rows do not meet each
    // other's versions.
    int serial = 0;

    AppDatabase &db() { return f->app->services().database(); }

    // Builds a page that listens to the database but has not run a cycle: that waits for start().
    // A test can thus refresh or upload through the page without background work in between. The
    // stall limit is real time, not time of the manual clock.
    std::unique_ptr<TeacherHomePage> makePage(std::chrono::milliseconds stall = 10s)
    {
        return std::make_unique<TeacherHomePage>(timers, stall);
    }

    // The enrolment sync's steps ran a moment ago, so a cycle's real run asks
    // the server nothing, however long the tests before this one took.
    void teacherStepRanJustNow()
    {
        // Both categories have to be marked. With one left out, that step would still be due,
        // would ask the server, and would add requests to the counts the caller compares.
        for (const QString &category :
             {EnrollmentSyncService::kCategoryDeletions, EnrollmentSyncService::kCategoryTeacher})
            runTask(f->app->services().secureStorage().writeSyncRunAt(category, remoteId,
                                                                      QDateTime::currentDateTimeUtc()));
    }

    // Leaves the teacher without courses, for a test whose own courses must
    // be all there is (a sync packs every one of them).
    void dropTeacherCourses()
    {
        // The loop's list is read once, before the first deletion, so deleting does not disturb
        // the walk. Rows of other teachers stay.
        for (const CourseVersion &old : db().getCourseVersionsForTeacher(teacherId))
            db().deleteCourseVersion(old.id);
    }

    // Requests of this method and exact path since the server started. The log is not emptied
    // between tests, so a caller notes the number first and compares the difference.
    int count(const std::string &method, const std::string &path) const
    {
        int n = 0;
        for (const auto &r : f->server.requests())
            n += r.method == method && r.path == path;
        return n;
    }

    // The record behind a course's card, or an empty map when the page does not list the course.
    // Callers wait on the empty result, because the list is filled from the database a little
    // after the page is built.
    QVariantMap card(TeacherHomePage &page, qint64 id) const
    {
        for (const QVariantMap &r : page.courses()->records())
            if (r.value(QStringLiteral("courseVersionId")).toLongLong() == id)
                return r;
        return {};
    }

    // A loaded course version of the teacher over a fresh folder.
    CourseVersion loadCourse(const QString &subject, QString *folderOut = nullptr)
    {
        // The serial is raised first and becomes a folder of its own, for example c7/Twice and
        // c8/Twice for two courses named "Twice". The last part of the path stays the subject.
        const QString folder = writeCourseFolder(courses.filePath(QStringLiteral("c%1/%2").arg(++serial).arg(subject)));
        const CourseLoadResult result =
            f->app->services().courseService().loadCourseFromFolder(subject, std::nullopt, folder, teacherId);
        // The function returns a value, so the QVERIFY family, which leaves with a bare return,
        // cannot be used here. A failed load ends the program instead.
        if (!result.ok || !result.courseVersion)
            qFatal("load failed: %s", qPrintable(result.message));
        if (folderOut)
            *folderOut = folder;
        return *result.courseVersion;
    }

    // Puts the server's answers back to a plain state before each test. It leaves stored uploads,
    // the request log and accounts alone, and does not touch bundle versions, which tests set for
    // course ids of their own.
    void resetServer()
    {
        f->server.clearCannedResponses();
        f->server.setResponseDelay(0ms);
        // Lets go of answers a test held with holdAnswers and did not release, as happens when a
        // failed check returns early. Otherwise the next test's requests to that path would hang.
        f->server.releaseHeld();
        f->server.setTeacherCourses(nlohmann::json::array());
        f->server.setSubjectLabels(nlohmann::json::array());
        f->server.setUploadAnswer(nlohmann::json::object());
    }

signals:
    // Emitted by tickDuringCycleIsSkipped to let its waiting enrolment run finish. A member signal
    // gives the coroutine something to await that the test controls.
    void release();

private slots:
    void initTestCase()
    {
        // The offscreen platform may offer no usable graphics device, so Qt Quick draws in
        // software there. The choice has to be made before the first Quick window is created.
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        // Bundles are written to the temporary folder: one of our own, so a
        // left-over file is seen.
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
        // Built after TMPDIR is set, so temporary paths the application asks for lead into our
        // folder. The course folders lie elsewhere: their QTemporaryDir was created with this
        // object, before the variable changed.
        f = std::make_unique<AppFixture>();
        remoteId = f->server.addAccount("ted", "pw", "teacher");
        if (!runTask(f->app->auth()->login(QStringLiteral("ted"), QStringLiteral("pw"))))
            qFatal("login failed");
        // Known only after the login, which makes the account the current local user.
        teacherId = f->app->auth()->currentUser()->id;
    }
    void init();
    // Members are destroyed in reverse order, and f is declared first, so left alone it would go
    // last, after the timers and both temporary folders. Resetting it here shuts the application
    // down while those still exist.
    void cleanupTestCase() { f.reset(); }

    void stripVersionSuffix_data();
    void stripVersionSuffix();
    void findRemoteCourse_data();
    void findRemoteCourse();
    void cardLines_data();
    void cardLines();
    void heldLinkCards_data();
    void heldLinkCards();
    void listsFollowDatabase();
    void failedRefreshKeepsCaches();

    void firstCycleUnderOverlayThenEveryMinute();
    void tickDuringCycleIsSkipped();
    void syncFailureIsShown_data();
    void syncFailureIsShown();
    void silentBackendEndsOverlay();
    void firstSessionListsItsStudent();

    void upload_data();
    void upload();
    void uploadGuards();
    void reportsAfterLaterActions_data();
    void reportsAfterLaterActions();
    void pageClosedDuringUpload_data();
    void pageClosedDuringUpload();
    void homeUploadAndSyncStayInStep_data();
    void homeUploadAndSyncStayInStep();
    void largeBundleWorkKeepsPageLive_data();
    void largeBundleWorkKeepsPageLive();
    void navigation();

    void pageShows();
    void residentMemoryBesideBareWindow();
};

// Runs before each test and each data row. The snack bar host is one object for the whole process,
// so a message left by an earlier test would otherwise be counted in a later one.
void TestTeacherHomePage::init()
{
    resetServer();
    SnackBarHost::instance().reset();
    // The stand-in answers the upload as stored unless a test says otherwise.
}

// The rule these rows pin down: blanks around the name go, then one underscore followed by ten or
// more digits at the very end. Nine digits are taken as part of the name, as are digits with a
// letter after them. Of two suffixes the last is removed and the other stays.
void TestTeacherHomePage::stripVersionSuffix_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stripped");
    QTest::newRow("ten digits") << " Algebra_1234567890 " << "Algebra";
    QTest::newRow("nine digits stay") << "Algebra_123456789" << "Algebra_123456789";
    QTest::newRow("thirteen digits") << "Geo_1734567890123" << "Geo";
    QTest::newRow("only the last") << "A_1234567890_1234567890" << "A_1234567890";
    QTest::newRow("not at the end") << "B_12345678901x" << "B_12345678901x";
}

void TestTeacherHomePage::stripVersionSuffix()
{
    QFETCH(QString, name);
    QFETCH(QString, stripped);
    QCOMPARE(TeacherHomePage::_stripVersionSuffix(name), stripped);
}

// Names are compared after the suffix is stripped, the case folded, the ends trimmed and runs of
// white space made one blank. "Algebra_1234567890" becomes "algebra" and so does the server's "
// ALGEBRA ", which stands before the second "algebra"; 11 is therefore expected and not 12.
void TestTeacherHomePage::findRemoteCourse_data()
{
    QTest::addColumn<QString>("local");
    QTest::addColumn<qint64>("expected"); // 0: none
    // Server list: 11 " ALGEBRA ", 12 "algebra" (a second equal name),
    // 13 "Geo_123456789", 14 "Data  Science".
    QTest::newRow("ten-digit suffix, case and blanks") << "Algebra_1234567890" << qint64(11);
    QTest::newRow("first of two equal names") << "algebra" << qint64(11);
    QTest::newRow("nine digits stay part of the name") << "Geo_123456789" << qint64(13);
    QTest::newRow("nine digits match no shorter name") << "Geo_987654321" << qint64(0);
    QTest::newRow("white space runs") << "data \t science" << qint64(14);
    // Unicode spaces count as white space too: the ideographic and the no-break space in the
    // middle act as one blank, and the trailing em space is trimmed, which leaves "data science"
    // as for course 14.
    QTest::newRow("ideographic and no-break spaces")
        << QStringLiteral("Data\u3000\u00a0Science\u2003") << qint64(14);
    QTest::newRow("no match") << "Physics" << qint64(0);
}

void TestTeacherHomePage::findRemoteCourse()
{
    QFETCH(QString, local);
    QFETCH(qint64, expected);
    f->server.setTeacherCourses(nlohmann::json::array({teacherCourse(11, " ALGEBRA "), teacherCourse(12, "algebra"),
                                                        teacherCourse(13, "Geo_123456789"),
                                                        teacherCourse(14, "Data  Science")}));
    auto page = makePage();
    // The look-up works on the list the page has cached, so without this refresh there would be
    // nothing to match.
    runTask(page->_refreshMarketplaceState());
    const std::optional<TeacherCourseSummary> found = page->_findRemoteCourse(local);
    // No server course in the list has the id 0, so 0 can stand for "not found" and a single
    // column covers both outcomes.
    QCOMPARE(found ? found->courseId : qint64(0), expected);
}

void TestTeacherHomePage::cardLines_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("labels");
    QTest::addColumn<QString>("approval");
    QTest::addColumn<bool>("uploadEnabled");
    // Where the course's folder is: the teacher's own, or one a download made.
    QTest::addColumn<QString>("folderLine");
    // The thirteen digits are stripped for the title and for the match with the server's "maths",
    // from which the labels and the approval line come.
    QTest::newRow("matched, two labels") << "Maths_1734567890123" << "/c/m" << "Maths" << "Labels: Algebra, Geometry"
                                         << "Approval: approved" << true << "Folder: /c/m";
    QTest::newRow("matched, no labels, empty status") << "Bare" << "/c/b" << "Bare" << "Labels: No subject labels"
                                                      << "" << true << "Folder: /c/b";
    // The padding around the path shows that the folder line is trimmed. Upload stays enabled
    // although the server has no course of this name: the folder alone decides that.
    QTest::newRow("no server course") << "Lonely" << " /home/t/Documents/downloaded_courses/Lonely_1/Lonely "
                                      << "Lonely" << "Labels: No subject labels" << "" << true
                                      << "Folder: /home/t/Documents/downloaded_courses/Lonely_1/Lonely";
    // A path of blanks counts as no folder: the upload button is off and the folder line is empty,
    // not a bare "Folder:".
    QTest::newRow("blank folder") << "Lonely" << "   " << "Lonely" << "Labels: No subject labels" << "" << false
                                  << "";
}

void TestTeacherHomePage::cardLines()
{
    QFETCH(QString, subject);
    QFETCH(QString, folder);
    QFETCH(QString, title);
    QFETCH(QString, labels);
    QFETCH(QString, approval);
    QFETCH(bool, uploadEnabled);
    QFETCH(QString, folderLine);
    f->server.setTeacherCourses(nlohmann::json::array(
        {teacherCourse(21, "maths", "approved",
                       nlohmann::json::array({{{"subject_label_id", 1}, {"name", "Algebra"}},
                                              {{"subject_label_id", 2}, {"name", "Geometry"}}})),
         teacherCourse(22, "bare", "")}));
    // The row goes straight into the database with a folder that need not exist, because the card
    // shows the stored path as text. Loading a course would check the folder's files.
    const qint64 id = db().createCourseVersion(teacherId, subject, folder, 2, kOutline);
    auto page = makePage();
    QTRY_VERIFY_WITH_TIMEOUT(!card(*page, id).isEmpty(), kHangLimitMs);
    // The card is already listed from the database; this adds what comes from the server, the
    // labels and the approval status.
    runTask(page->_refreshMarketplaceState());
    const QVariantMap row = card(*page, id);
    QCOMPARE(row.value("title").toString(), title);
    QCOMPARE(row.value("labelsLine").toString(), labels);
    QCOMPARE(row.value("approvalLine").toString(), approval);
    QCOMPARE(row.value("uploadEnabled").toBool(), uploadEnabled);
    QCOMPARE(row.value("folderLine").toString(), folderLine);
    QCOMPARE(row.value("uploading").toBool(), false);
    db().deleteCourseVersion(id);
}

// Two cards of one name, one holding the server link: each card says which
// holds it, and Upload Bundle on the other one names the holder's folder.
void TestTeacherHomePage::heldLinkCards_data()
{
    // False stands for a holder whose source path is NULL in the database. The other card then
    // cannot name a folder, so its texts tell the teacher to use Reload Course on the holder.
    QTest::addColumn<bool>("holderHasFolder");
    QTest::addColumn<bool>("listed");  // the page has fetched the server's list (else not yet)
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("holderLine");
    QTest::addColumn<QString>("otherLine");  // %1: the holder's folder
    QTest::addColumn<QString>("refusal");    // the other card's Upload Bundle; %1 as above
    const QString linked = QStringLiteral("Server course: linked to this card");
    const QString elsewhere = QStringLiteral("Server course: linked to the other card of this name, the one with the "
                                             "folder \"%1\"; upload from that card");
    // The refusal is the upload's error message as the page shows it. "Bad state:" stands
    // untranslated in the Chinese row too; only the words around it follow the locale.
    const QString refused = QStringLiteral("Upload failed: Bad state: The server course \"Twice\" is linked to the "
                                           "other card of this course, the one with the folder \"%1\"; upload from "
                                           "that card, or rename this one first.");
    QTest::newRow("holder with a folder") << true << true << false << linked << elsewhere << refused;
    // The expected texts are the same as with the list fetched, because which card holds the link
    // is read from the local database.
    QTest::newRow("holder with a folder, server list not fetched") << true << false << false << linked << elsewhere
                                                                   << refused;
    QTest::newRow("holder without a folder")
        << false << true << false << linked
        << QStringLiteral("Server course: linked to the other card of this name, which has no folder yet; load this "
                          "folder into it with Reload Course")
        << QStringLiteral("Upload failed: Bad state: The server course \"Twice\" is linked to the other card of this "
                          "course, which has no folder yet; load this folder into that card with Reload Course, or "
                          "rename this one first.");
    QTest::newRow("Chinese") << true << true << true << QStringLiteral("服务器课程：已关联到此卡片")
                             << QStringLiteral("服务器课程：已关联到另一张同名卡片（文件夹为“%1”）；请从那张卡片上传")
                             << QStringLiteral("上传失败：Bad state: 服务器上的课程“Twice”已关联到这门课的另一张卡片"
                                               "（文件夹为“%1”）；请从那张卡片上传，或先给这张卡片改名。");
}

void TestTeacherHomePage::heldLinkCards()
{
    QFETCH(bool, holderHasFolder);
    QFETCH(bool, listed);
    QFETCH(bool, chinese);
    QFETCH(QString, holderLine);
    QFETCH(QString, otherLine);
    QFETCH(QString, refusal);
    QString holderFolder;
    const CourseVersion holder = loadCourse(QStringLiteral("Twice"), &holderFolder);
    // loadCourse gives each version a folder, so the holder loses its path through a direct
    // update. The texts of that row contain no %1, and arg leaves them unchanged.
    if (!holderHasFolder) {
        db().execute(QStringLiteral("UPDATE course_versions SET source_path = NULL WHERE id = ?"), {holder.id},
                     {QStringLiteral("course_versions")});
        holderFolder.clear();
    }
    const CourseVersion other = loadCourse(QStringLiteral("Twice"));
    const CourseVersion lone = loadCourse(QStringLiteral("Alone"));
    // Both "Twice" cards match the server's "twice" by name. This link alone tells them apart: the
    // first card holds course 31 and the second must be refused.
    db().upsertCourseRemoteLink(holder.id, 31);
    f->server.setTeacherCourses(nlohmann::json::array({teacherCourse(31, "twice")}));
    if (chinese)
        f->l10n.setLocale(QLocale(QLocale::Chinese, QLocale::China));
    auto page = makePage();
    // All three courses were stored before the page was built, so once the last of them is listed
    // the other two are as well.
    QTRY_VERIFY_WITH_TIMEOUT(!card(*page, lone.id).isEmpty(), kHangLimitMs);
    if (listed)
        runTask(page->_refreshMarketplaceState());
    // The page shows paths with the platform's separators, so the expected text has to be
    // converted in the same way.
    const QString folder = QDir::toNativeSeparators(holderFolder);
    QCOMPARE(card(*page, holder.id).value("linkLine").toString(), holderLine);
    QCOMPARE(card(*page, other.id).value("linkLine").toString(), otherLine.arg(folder));
    // A course of its own name says nothing of links.
    QCOMPARE(card(*page, lone.id).value("linkLine").toString(), QString());

    const size_t uploads = f->server.uploads().size();
    // Returns before the work is done. The wait below ends when the course is no longer busy, and
    // by then the message is set.
    page->uploadCourse(other.id);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isUploading(other.id), kHangLimitMs);
    QCOMPARE(page->message(), refusal.arg(folder));
    QVERIFY(page->messageIsError());
    // A refusal has to come before anything is sent or stored: the number of uploads is the same,
    // the second card gets no link, and the holder keeps course 31.
    QCOMPARE(f->server.uploads().size(), uploads);
    QCOMPARE(db().getRemoteCourseId(other.id), std::optional<qint64>());
    QCOMPARE(db().getRemoteCourseId(holder.id), std::optional<qint64>(31));

    // The locale belongs to the shared application, so later tests that compare English texts need
    // it set back.
    f->l10n.setLocale(QLocale(QLocale::English));
    for (const qint64 id : {holder.id, other.id, lone.id})
        db().deleteCourseVersion(id);
}

void TestTeacherHomePage::listsFollowDatabase()
{
    // The student is tied to the teacher by the second call. The student list shows the teacher's
    // students, whether or not they have a course.
    const qint64 student = db().createUser(QStringLiteral("sam"), QStringLiteral("x"), QStringLiteral("student"));
    db().updateStudentTeacherId(student, teacherId);
    const qint64 other = db().createUser(QStringLiteral("olga"), QStringLiteral("x"), QStringLiteral("teacher"));
    const qint64 foreign = db().createCourseVersion(other, QStringLiteral("Foreign"), QStringLiteral("/f"), 2, kOutline);
    // The page is built before the course and the assignment exist, so the lists can only show
    // them by following changes in the database.
    auto page = makePage();
    const qint64 course = db().createCourseVersion(teacherId, QStringLiteral("Chem_1234567890"), QStringLiteral("/c"), 2,
                                                   kOutline);
    db().assignStudent(course, student);
    QTRY_COMPARE_WITH_TIMEOUT(page->assignments()->rowCount(), 1, kHangLimitMs);
    // The card and assignment titles drop the version suffix: "Chem_1234567890" for sam reads
    // "Chem / sam".
    QCOMPARE(page->assignments()->records().first().value("title").toString(), QStringLiteral("Chem / sam"));
    QTRY_COMPARE_WITH_TIMEOUT(page->students()->rowCount(), 1, kHangLimitMs);
    QCOMPARE(page->students()->records().first().value("name").toString(), QStringLiteral("sam"));
    QVERIFY(!card(*page, course).isEmpty());
    QVERIFY(card(*page, foreign).isEmpty()); // another teacher's version is not listed

    // Actions on a version that is not the teacher's own do nothing.
    QSignalSpy pushed(&PageNavigator::instance(), &PageNavigator::pushRequested);
    QSignalSpy actions(page.get(), &TeacherHomePage::courseActionRequested);
    page->deleteCourse(foreign);
    page->editSubjectLabels(foreign);
    // Checked before the same two actions run on the teacher's own course. The counts 0 and then 2
    // show that the owner makes the difference, not a dead signal.
    QCOMPARE(actions.count(), 0);
    // This only asks for the deletion. The row stays, since the dialog that follows is dismissed,
    // and the test deletes it itself further down.
    page->deleteCourse(course);
    page->editSubjectLabels(course);
    QCOMPARE(actions.count(), 2);
    QCOMPARE(actions.at(0), (QVariantList{QStringLiteral("delete"), course}));
    QCOMPARE(actions.at(1), (QVariantList{QStringLiteral("subjectLabels"), course}));
    // ... and reach the course actions, which ask before they send anything.
    QVERIFY(page->courseActions());
    QTRY_VERIFY_WITH_TIMEOUT(!page->courseActions()->dialogKind().isEmpty(), kHangLimitMs);
    // An empty QVariant is the answer of a dismissed dialog. It ends the waiting action, so none
    // is left open when the page goes.
    page->courseActions()->answerDialog(QVariant());
    page->reloadCourse(foreign);
    page->uploadCourse(foreign);
    page->openAssignmentTree(foreign, student);
    QCOMPARE(pushed.count(), 0);
    QVERIFY(!page->isUploading(foreign));

    // Deleting the version takes the student's assignment off the page as well, which the last
    // check waits for.
    db().deleteCourseVersion(course);
    db().deleteCourseVersion(foreign);
    QTRY_COMPARE_WITH_TIMEOUT(page->assignments()->rowCount(), 0, kHangLimitMs);
}

void TestTeacherHomePage::failedRefreshKeepsCaches()
{
    // One course and one label are cached first, so that a later failure has something it could
    // wrongly overwrite.
    f->server.setTeacherCourses(nlohmann::json::array({teacherCourse(31, "Kept")}));
    f->server.setSubjectLabels(nlohmann::json::array({{{"subject_label_id", 1}, {"name", "A"}}}));
    auto page = makePage();
    runTask(page->_refreshMarketplaceState());
    QCOMPARE(page->remoteCourses().size(), 1);
    QCOMPARE(page->subjectLabels().size(), 1);

    // The labels fail after the courses arrived: neither list changes.
    f->server.setTeacherCourses(nlohmann::json::array());
    // The course list now answers with an empty list and the labels with an error. Had the page
    // stored the courses as soon as they came, the size below would be 0; it must take both
    // answers or neither.
    f->server.setCannedResponse("GET", "/api/subject-labels", 500, R"({"message":"labels down"})");
    runTask(page->_refreshMarketplaceState());
    QCOMPARE(page->remoteCourses().size(), 1);
    QCOMPARE(page->remoteCourses().first().courseId, qint64(31));
    // A failed refresh is silent: it runs in the background and the old lists still serve.
    QCOMPARE(page->message(), QString());
}

void TestTeacherHomePage::firstCycleUnderOverlayThenEveryMinute()
{
    auto page = makePage();
    QStringList overlaySteps;
    // stateChanged fires for more than the overlay, so a text is noted only while the overlay is
    // visible and only when it differs from the last one. What remains is the order of the two
    // steps.
    connect(page.get(), &TeacherHomePage::stateChanged, this, [&] {
        if (page->overlayVisible() && (overlaySteps.isEmpty() || overlaySteps.last() != page->overlayText()))
            overlaySteps << page->overlayText();
    });
    const int before = count("GET", "/api/teacher/courses");
    page->start();
    // The minute timer is set once the first cycle has ended, so an active timer here also means
    // the checks below see a finished cycle.
    QTRY_COMPARE_WITH_TIMEOUT(timers.activeCount(), 1, kHangLimitMs);
    QVERIFY(!page->cycleRunning());
    QVERIFY(!page->overlayVisible());
    QCOMPARE(page->overlayText(), QString());
    QCOMPARE(overlaySteps, (QStringList{"Syncing enrollments from server...", "Syncing sessions from server..."}));
    // Before the first frame's cycle and at its end, and once by the
    // teacher's course synchronisation inside the cycle.
    QCOMPARE(count("GET", "/api/teacher/courses"), before + 3);
    QCOMPARE(page->message(), QString());

    page->start(); // a second first frame runs nothing more
    // An unwanted second run would send its requests asynchronously. The short wait lets the event
    // loop turn so that they would show in the count.
    QTest::qWait(20);
    QCOMPARE(count("GET", "/api/teacher/courses"), before + 3);

    // One second short of the minute nothing may happen. The next second brings the tick, and the
    // number of requests goes from before + 3 to before + 4.
    timers.advance(59s);
    QCOMPARE(count("GET", "/api/teacher/courses"), before + 3);
    timers.advance(1s);
    QVERIFY(!page->overlayVisible()); // timed cycles run without it
    // The course synchronisation's spacing runs on the wall clock, so only
    // the page lists again.
    QTRY_COMPARE_WITH_TIMEOUT(count("GET", "/api/teacher/courses"), before + 4, kHangLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!page->cycleRunning(), kHangLimitMs);

    // Destroying the page must take its timer along; a tick after this would reach an object that
    // is gone.
    page.reset();
    QCOMPARE(timers.activeCount(), 0);
}

void TestTeacherHomePage::tickDuringCycleIsSkipped()
{
    auto page = makePage();
    int runs = 0;
    // An enrolment run that waits until the test lets it finish.
    page->setEnrollmentSyncRun([&runs, this](User, bool) -> QCoro::Task<void> {
        ++runs;
        co_await qCoro(this, &TestTeacherHomePage::release);
    });
    page->start();
    QTRY_COMPARE_WITH_TIMEOUT(runs, 1, kHangLimitMs);
    // The first cycle holds the overlay for as long as its enrolment run waits.
    QVERIFY(page->overlayVisible());
    emit release();
    QTRY_COMPARE_WITH_TIMEOUT(timers.activeCount(), 1, kHangLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!page->cycleRunning(), kHangLimitMs);

    // advance runs the tick at once, so the second run has begun when it returns and the count
    // needs no waiting.
    timers.advance(60s);
    QCOMPARE(runs, 2);
    QVERIFY(page->cycleRunning());
    QVERIFY(!page->overlayVisible());
    // A skipped tick is dropped, not saved up: after the release the count stays at 2 until the
    // next minute brings it to 3. Queued ticks would pile up behind a slow server.
    timers.advance(60s); // finds the cycle still running
    QCOMPARE(runs, 2);
    emit release();
    QTRY_VERIFY_WITH_TIMEOUT(!page->cycleRunning(), kHangLimitMs);
    timers.advance(60s); // the next tick runs again
    QCOMPARE(runs, 3);
    // The last run has to finish before the function ends, because the coroutine belongs to a page
    // that is about to be destroyed.
    emit release();
    QTRY_VERIFY_WITH_TIMEOUT(!page->cycleRunning(), kHangLimitMs);
}

void TestTeacherHomePage::syncFailureIsShown_data()
{
    QTest::addColumn<bool>("enrollmentFails");
    QTest::addColumn<bool>("sessionFails");
    QTest::newRow("enrolment run fails") << true << false;
    QTest::newRow("session run fails") << false << true;
    // The enrolment run comes first in a cycle, so its error is the one the teacher sees, even
    // when the session run fails after it.
    QTest::newRow("both fail: the first error") << true << true;
}

void TestTeacherHomePage::syncFailureIsShown()
{
    QFETCH(bool, enrollmentFails);
    QFETCH(bool, sessionFails);
    SecureStorageService &storage = f->app->services().secureStorage();
    // A key pair lets the session run reach the server; one that no longer
    // decodes makes it fail.
    SessionCryptoService crypto;
    const X25519KeyPair pair = runTask(crypto.generateKeyPair());
    // The stored key pair steers the session run. A real pair lets it reach the server, while text
    // that does not decode makes it fail on this device, whatever the server would answer.
    runTask(storage.writeUserPrivateKey(remoteId, sessionFails ? QStringLiteral("not a key")
                                                               : runTask(crypto.encodePrivateKey(pair))));
    runTask(storage.writeUserPublicKey(remoteId, sessionFails ? QStringLiteral("not a key either")
                                                              : SessionCryptoService::encodeBase64(pair.publicKey)));
    // A failed check returns from the test at once, so the keys are cleared by a guard. Left in
    // the storage they would change the session runs of later tests.
    auto cleanup = qScopeGuard([&] {
        // Empty entries count as no key pair.
        runTask(storage.writeUserPrivateKey(remoteId, QString()));
        runTask(storage.writeUserPublicKey(remoteId, QString()));
    });

    f->server.setCannedResponse("GET", "/api/enrollments", 500, R"({"message":"Enrollment store offline."})");
    auto page = makePage();
    // Captured by value in the lambda below, so the service lives as long as the page keeps the
    // run and may call it.
    const std::shared_ptr<MarketplaceApiService> api =
        std::make_shared<MarketplaceApiService>(storage, f->server.baseUrl());
    int enrollmentRuns = 0;
    if (enrollmentFails)
        // The server refuses the enrolment list on every run.
        page->setEnrollmentSyncRun([api, &enrollmentRuns](User, bool) -> QCoro::Task<void> {
            ++enrollmentRuns;
            co_await api->listEnrollments();
        });
    // The count below is the page's own refreshes, not the sync's list.
    teacherStepRanJustNow();
    const int manifests = count("GET", "/api/sync/download-manifest");
    const int refreshes = count("GET", "/api/teacher/courses");
    page->start();
    // The timer is set after a failed first cycle too. Otherwise one bad start would end the
    // background synchronisation until the page is opened again.
    QTRY_COMPARE_WITH_TIMEOUT(timers.activeCount(), 1, kHangLimitMs);
    QVERIFY(!page->cycleRunning());
    QVERIFY(!page->overlayVisible());
    QVERIFY(page->messageIsError());
    // The message has the same beginning for either run. For the session run the wording after it
    // is not fixed here, only that there is some.
    if (enrollmentFails)
        QCOMPARE(page->message(), QStringLiteral("Session sync failed: Enrollment store offline."));
    else
        QVERIFY2(page->message().startsWith(QStringLiteral("Session sync failed: "))
                     && page->message().size() > QStringLiteral("Session sync failed: ").size(),
                 qPrintable(page->message()));
    if (!sessionFails)
        // The session run still went to the server after the enrolment failure.
        QVERIFY(count("GET", "/api/sync/download-manifest") > manifests);
    // Only the refresh before the first cycle; none after a failure.
    QCOMPARE(count("GET", "/api/teacher/courses"), refreshes + 1);

    // A failure does not stop the timer: the next minute starts a second run, which fails in the
    // same way and reports it again.
    if (enrollmentFails) {
        timers.advance(60s);
        QTRY_COMPARE_WITH_TIMEOUT(enrollmentRuns, 2, kHangLimitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!page->cycleRunning(), kHangLimitMs);
        QCOMPARE(page->message(), QStringLiteral("Session sync failed: Enrollment store offline."));
    }
}

void TestTeacherHomePage::silentBackendEndsOverlay()
{
    // The server holds every answer until the end of the test: a cycle that
    // ends before then was ended by the stall limit, not by an answer.
    f->server.setResponseDelay(std::chrono::milliseconds(kHangLimitMs));
    // Only the page's refresh meets the silent server: a due sync step would
    // wait out its own stall limit and say so.
    teacherStepRanJustNow();
    // 300 ms lies far below the time for which the server holds its answers, so only the stall
    // limit can end the cycle within the wait.
    auto page = makePage(300ms);
    page->start();
    // The wait runs in real time and the manual clock is not moved, so the stall limit cannot
    // depend on these timers.
    QTRY_COMPARE_WITH_TIMEOUT(timers.activeCount(), 1, kHangLimitMs);
    QVERIFY(!page->overlayVisible());
    QVERIFY(!page->cycleRunning());
    QVERIFY(count("GET", "/api/teacher/courses") >= 1);
    QCOMPARE(page->message(), QString()); // a failed refresh shows nothing
    f->server.setResponseDelay(0ms);
}

// A student's first session, sent from the student's own installation, puts
// the student on the open home page once a cycle has brought it in.
void TestTeacherHomePage::firstSessionListsItsStudent()
{
    constexpr qint64 kCourse = 4711;
    const qint64 stella = f->server.addAccount("stella", "pw", "student");
    // The course exists on the server alone; no version of it is in the teacher's database. The
    // session thus has to bring in the student without a local course to attach to.
    f->server.setCourseTeacher(kCourse, remoteId);
    f->server.enrollStudent(kCourse, stella);
    SessionSyncService &teacherSync = f->app->services().sessionSyncService();
    // Prepares the teacher's key pair with the account's password. The server can then hand out
    // the teacher's public key, which the check further down requires before anything is
    // encrypted.
    runTask(teacherSync.prepareForAutoSync(*f->app->auth()->currentUser(), QStringLiteral("pw")));
    SecureStorageService &storage = f->app->services().secureStorage();
    auto dropKeys = qScopeGuard([&] {
        runTask(storage.writeUserPrivateKey(remoteId, QString()));
        runTask(storage.writeUserPublicKey(remoteId, QString()));
    });

    // The student's installation: its own database, store and keys.
    TempDatabase studentDb;
    TempSecureStorage studentStore;
    // The tokens come straight from the server, without a login, because the shared application
    // stays logged in as the teacher. They go into the student's own store.
    const auto [access, refresh] = f->server.issueTokens(stella);
    runTask(studentStore.service->writeAuthTokens(QString::fromStdString(access), QString::fromStdString(refresh)));
    SessionSyncApiService studentApi(*studentStore.service, f->server.baseUrl());
    SessionCryptoService crypto;
    UserKeyService studentKeys(*studentStore.service, studentApi, crypto);
    DatabaseSyncStateRepository studentStates(*studentDb.db);
    RemoteTeacherIdentityService studentTeachers;
    SessionSyncService studentSync(*studentDb.db, studentStates, studentApi, studentKeys, crypto, studentTeachers);
    // Two ids for one person: the local row id of this installation, which the function returns,
    // and the server's account id, stored with the row as its last argument.
    const qint64 localStella =
        studentDb.db->createUser(QStringLiteral("stella"), QStringLiteral("h"), QStringLiteral("student"), std::nullopt,
                                 stella);
    runTask(studentSync.prepareForAutoSync(*studentDb.db->getUserById(localStella), QStringLiteral("pw")));

    // A minute in the past, so that the session's times do not lie ahead of the clock when the
    // teacher's side reads them.
    const QString updated = QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODateWithMs);
    // ordered_json keeps the fields in the order in which they are added here; plain json would
    // sort them by name.
    nlohmann::ordered_json payload;
    payload["version"] = 1;
    payload["session_sync_id"] = "first-session";
    payload["course_id"] = kCourse;
    payload["course_subject"] = "Geometry";
    payload["kp_key"] = "1.1";
    payload["kp_title"] = "Counting";
    payload["session_title"] = "First try";
    payload["started_at"] = updated.toStdString();
    payload["ended_at"] = updated.toStdString();
    payload["summary_text"] = "";
    payload["control_state_json"] = "";
    payload["control_state_updated_at"] = nullptr;
    payload["evidence_state_json"] = "";
    payload["evidence_state_updated_at"] = nullptr;
    payload["student_remote_user_id"] = stella;
    payload["student_username"] = "stella";
    payload["teacher_remote_user_id"] = remoteId;
    payload["updated_at"] = updated.toStdString();
    payload["messages"] = nlohmann::ordered_json::array(
        {{{"role", "user"}, {"content", "Hello"}, {"action", "learn"}, {"created_at", updated.toStdString()}}});
    const CourseKeyBundle keys = runTask(studentApi.getCourseKeys(kCourse, stella));
    QVERIFY(!keys.teacherPublicKey.isEmpty());
    // Sealed for two recipients, each with the public key the server gave for that user id. The
    // teacher's entry is the one that lets the teacher's installation open the session.
    const EncryptedEnvelope envelope = runTask(crypto.encryptPayload(
        payload, {{keys.teacherUserId, crypto.decodePublicKey(keys.teacherPublicKey)},
                  {keys.studentUserId, crypto.decodePublicKey(keys.studentPublicKey)}}));
    const QString sealed = QString::fromStdString(envelope.toJson().dump());

    // The page as the app shows it, its first cycle over.
    const int manifests = count("GET", "/api/sync/download-manifest");
    // Opens the page through its QML file, so the page makes its own controller and starts its own
    // first cycle. The controller is fetched from the page's property.
    PageView view(f->l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/TeacherHomePage.qml")));
    auto *page = view.page->property("controller").value<TeacherHomePage *>();
    QVERIFY(page);
    // Two conditions are needed: cycleRunning is false before the first cycle as well, and only a
    // new manifest request shows that one has been under way.
    QTRY_VERIFY_WITH_TIMEOUT(count("GET", "/api/sync/download-manifest") > manifests && !page->cycleRunning(),
                             kHangLimitMs);
    auto *list = view.find<QQuickItem>(QStringLiteral("student_list"));
    // Reads the names off the rows on screen instead of the model. The list's content item may
    // also hold helper items and hidden rows, so an item counts only when it is visible and has a
    // name.
    const auto listed = [list] {
        QStringList names;
        for (QQuickItem *row : list->property("contentItem").value<QQuickItem *>()->childItems())
            if (row->isVisible() && row->property("name").isValid())
                names << row->property("name").toString();
        return names;
    };
    // Sent once the page's first cycle is over, so that cycle cannot have brought the session in.
    // The entry carries the sealed text in base64 and the hash of the text before that encoding.
    runTask(studentApi.uploadSessionBatch({SessionUploadEntry{QStringLiteral("first-session"), kCourse, stella,
                                                              QStringLiteral("1"), updated,
                                                              QString::fromLatin1(sealed.toUtf8().toBase64()),
                                                              PinHasher::hash(sealed)}}));
    // The teacher's download is due whatever ran before.
    DatabaseSyncStateRepository teacherStates(db());
    // The first cycle has just recorded a download, and the spacing between downloads would make
    // the next one skip. A run time one day back makes it due.
    runTask(teacherStates.writeRunAt(SessionSyncService::kCategoryDownload, remoteId,
                                     QDateTime::currentDateTimeUtc().addDays(-1)));
    teacherStepRanJustNow();
    QTRY_VERIFY_WITH_TIMEOUT(!page->cycleRunning(), kHangLimitMs);
    // Shows that the student is new to the list; without this the last check could pass for the
    // wrong reason.
    QVERIFY(!listed().contains(QStringLiteral("stella")));
    runTask(page->_runSyncCycle(false));
    QCOMPARE(page->message(), QString());
    QVERIFY(db().findUserByRemoteId(stella));
    QTRY_VERIFY_WITH_TIMEOUT(listed().contains(QStringLiteral("stella")), kHangLimitMs);
}

// ---- upload --------------------------------------------------------------------

void TestTeacherHomePage::upload_data()
{
    // Each row names a setup that the test function turns into files or server answers. The
    // uploads column counts archives the server stored or took in, so a refused upload counts 0
    // and an "unchanged" answer counts 1.
    QTest::addColumn<QString>("setup");   // what the server or the folder holds first
    QTest::addColumn<QString>("answer");  // the teacher's answer to the dialog: "" none shown, "yes", "no"
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("isError");
    QTest::addColumn<int>("uploads");
    QTest::addColumn<QString>("dialogLine"); // a line the dialog must show

    const QString pending = QStringLiteral("Upload saved. Waiting for subject-admin approval before the course can be public.");
    QTest::newRow("blank folder") << "blankFolder" << "" << "Course folder is required." << true << 0 << "";
    QTest::newRow("renamed knowledge point")
        << "renamed" << "" << "Upload blocked: local course folder is invalid.\n" << true << 0 << "";
    QTest::newRow("preview throws") << "badText" << "" << "Upload failed: " << true << 0 << "";
    // Without a version on the server there is nothing to compare with, so the upload starts
    // without asking.
    QTest::newRow("no server version: no dialog") << "" << "" << pending << false << 1 << "";
    QTest::newRow("newest has the same hash")
        << "sameHash" << "" << "No file changes detected compared with latest version hash. No upload needed." << false
        << 0 << "";
    // An empty hash cannot equal the computed one, so the flow downloads the newest version and
    // compares contents. They are the same, hence "KP updated: 0", but the teacher is still asked.
    QTest::newRow("newest with empty hash") << "emptyHash" << "yes" << pending << false << 1 << "KP updated: 0";
    // Only the newest version's hash counts. Going back to the content of an older version is a
    // change the teacher may want to upload.
    QTest::newRow("only an older version has the hash")
        << "olderHash" << "yes" << pending << false << 1 << "KP added: 0";
    QTest::newRow("declined") << "lectureChanged" << "no" << "Upload cancelled by teacher." << false << 0
                              << "Detected changes against the latest server version.";
    QTest::newRow("only prompt files changed")
        << "promptChanged" << "yes" << pending << false << 1 << "No KP changes detected. Only non-KP metadata changed.";
    // The list names version 777 but the server has no bytes for it. The flow must stop there,
    // because without the download it could not say what changed.
    QTest::newRow("newest cannot be downloaded")
        << "missingFile" << "" << "Upload failed: Bundle version not found." << true << 0 << "";
    QTest::newRow("server answers unchanged")
        << "unchanged" << "" << "No file changes detected. No upload needed." << false << 1 << "";
    QTest::newRow("approved course is published") << "approved" << "" << "Bundle uploaded." << false << 1 << "";
    // The bundle is stored before the publishing is tried, so the message has to say both: one
    // upload counted and an error shown.
    QTest::newRow("publish fails after the upload")
        << "publishFails" << ""
        << "Bundle uploaded, but publishing the course failed: Publishing is closed." << true << 1 << "";
    QTest::newRow("upload refused") << "uploadFails" << "" << "Upload failed: Disk full." << true << 0 << "";
}

void TestTeacherHomePage::upload()
{
    QFETCH(QString, setup);
    QFETCH(QString, answer);
    QFETCH(QString, message);
    QFETCH(bool, isError);
    QFETCH(int, uploads);
    QFETCH(QString, dialogLine);

    // The row's name is part of the subject, so the name match on the server and the remembered
    // link of one row cannot serve another.
    const QString subject = QStringLiteral("Upload %1").arg(QTest::currentDataTag());
    QString folder;
    CourseVersion course = loadCourse(subject, &folder);
    // Changes the copy handed to the flow, not the database row, whose folder stays as loaded.
    if (setup == QLatin1String("blankFolder"))
        course.sourcePath = QStringLiteral("  ");
    else if (setup == QLatin1String("renamed"))
        writeCourseFolder(folder, QStringLiteral("1 Numbers\n1.1 Counting things\n1.2 Adding\n2 Shapes"));
    else if (setup == QLatin1String("badText"))
        writeFile(QDir(folder).filePath(QStringLiteral("contents.txt")), QByteArray("1 Numbers\n1.1 \xff\xfe bad\n"));

    // The server's newest versions. A first upload of the same folder gives
    // the stored archive whose hash the server would list.
    const qint64 remoteCourseId = 500 + serial;
    if (setup != QLatin1String("approved") && setup != QLatin1String("publishFails"))
        f->server.setTeacherCourses(nlohmann::json::array({teacherCourse(remoteCourseId, subject.toStdString())}));
    else
        f->server.setTeacherCourses(
            nlohmann::json::array({teacherCourse(remoteCourseId, subject.toStdString(), "approved")}));
    const CourseBundleService bundles;
    if (setup == QLatin1String("sameHash") || setup == QLatin1String("emptyHash")
        || setup == QLatin1String("olderHash") || setup == QLatin1String("lectureChanged")
        || setup == QLatin1String("promptChanged")) {
        // The hash of exactly what the flow will build: run it once against a
        // server without versions and take the stored upload.
        auto first = makePage();
        // The first run meets a server without versions, so it uploads without a dialog. What it
        // stores is built by the same code as the run under test, prompts and metadata included,
        // and its hash is therefore the one to expect.
        runTask(first->_refreshMarketplaceState());
        runTask(first->_uploadCourseToMarketplace(*f->app->auth()->currentUser(), course));
        const auto stored = f->server.uploads();
        QVERIFY(!stored.empty());
        // The name does not begin with "bundle_" and the copy is removed at once, so it cannot
        // appear in the final look at the temporary folder.
        const QString copy = tmp.filePath(QStringLiteral("first.zip"));
        writeFile(copy, QByteArray::fromStdString(stored.back().bytes));
        const QString hash = bundles.computeBundleSemanticHash(copy);
        QFile::remove(copy);
        f->server.setBundleBytes(900, stored.back().bytes);
        nlohmann::json newest = {{"bundle_version_id", 900}, {"version", 2}, {"hash", hash.toStdString()}};
        // Of this group sameHash keeps the entry as it is. The other setups change one thing each:
        // the hash, the place of the hash in the list, a lecture or a prompt file.
        if (setup == QLatin1String("emptyHash"))
            newest["hash"] = "";
        if (setup == QLatin1String("olderHash")) {
            // Version 900 still holds the same bytes but lists another hash, and the true hash is
            // moved to the older 899. A flow that searched the whole list would wrongly report no
            // changes.
            newest = {{"bundle_version_id", 900}, {"version", 2}, {"hash", "other"}};
            f->server.setBundleVersions(remoteCourseId, nlohmann::json::array(
                                                           {newest, {{"bundle_version_id", 899},
                                                                     {"version", 1},
                                                                     {"hash", hash.toStdString()}}}));
        } else {
            f->server.setBundleVersions(remoteCourseId, nlohmann::json::array({newest}));
        }
        // Written after the hash was taken, so the server keeps the old lecture and the folder has
        // the new one.
        if (setup == QLatin1String("lectureChanged"))
            writeFile(QDir(folder).filePath(QStringLiteral("1.2_lecture.txt")), "A new lecture");
        if (setup == QLatin1String("promptChanged"))
            writeFile(QDir(folder).filePath(QStringLiteral("prompts/learn_init.txt")), "Be brief.");
    } else if (setup == QLatin1String("missingFile")) {
        f->server.setBundleVersions(remoteCourseId,
                                    nlohmann::json::array({{{"bundle_version_id", 777}, {"version", 1}, {"hash", "x"}}}));
    } else {
        f->server.setBundleVersions(remoteCourseId, nlohmann::json::array());
    }
    if (setup == QLatin1String("unchanged"))
        f->server.setUploadAnswer({{"status", "unchanged"}});
    if (setup == QLatin1String("publishFails"))
        f->server.setCannedResponse("POST", QStringLiteral("/api/teacher/courses/%1/publish").arg(remoteCourseId).toStdString(), 409,
                                    R"({"message":"Publishing is closed."})");
    if (setup == QLatin1String("uploadFails"))
        f->server.setCannedResponse("POST", "/api/bundles/upload", 507, R"({"message":"Disk full."})");

    // Taken after the preparing upload, so the differences below cover only the run under test.
    const size_t uploadsBefore = f->server.uploads().size();
    const int publishesBefore = count("POST", QStringLiteral("/api/teacher/courses/%1/publish")
                                                  .arg(remoteCourseId).toStdString());
    // A fresh page has no message, no busy course and no cached list from the preparing run.
    auto page = makePage();
    runTask(page->_refreshMarketplaceState());
    QStringList dialogs;
    // The signal comes when a dialog opens and again when it closes; the empty kind marks the
    // closing and is passed over.
    connect(page.get(), &TeacherHomePage::dialogChanged, this, [&] {
        if (page->dialogKind().isEmpty())
            return;
        dialogs << page->dialogText();
        QCOMPARE(page->dialogTitle(), QStringLiteral("Confirm Course Upload"));
        QVERIFY(page->isUploading(course.id));
        QVERIFY(!card(*page, course.id).value("uploadEnabled").toBool());
        const QVariant reply = answer == QLatin1String("yes") ? QVariant(true) : QVariant();
        // The answer is queued, not given inside the signal, so the flow can first reach the point
        // where it waits for it. With the page as context object the call is dropped should the
        // page be gone.
        QMetaObject::invokeMethod(page.get(), [&page, reply] { page->answerDialog(reply); }, Qt::QueuedConnection);
    });
    const int refreshes = count("GET", "/api/teacher/courses");
    runTask(page->_uploadCourseToMarketplace(*f->app->auth()->currentUser(), course));

    // Compares only as many characters as expected, because some messages go on with details that
    // vary, such as the list of problems in the folder.
    QCOMPARE(page->message().left(message.size()), message);
    if (setup == QLatin1String("renamed"))
        QVERIFY2(page->message().contains(QStringLiteral("1.1")), qPrintable(page->message()));
    if (setup == QLatin1String("badText"))
        QVERIFY(page->message().size() > message.size());
    QCOMPARE(page->messageIsError(), isError);
    QCOMPARE(int(f->server.uploads().size() - uploadsBefore), uploads);
    // One dialog at most for each upload, and none where the row gives no answer. An unexpected
    // dialog would show here as 1 against 0.
    QCOMPARE(dialogs.size(), answer.isEmpty() ? 0 : 1);
    if (!dialogLine.isEmpty()) {
        QVERIFY2(dialogs.value(0).split(QLatin1Char('\n')).contains(dialogLine), qPrintable(dialogs.value(0)));
        QVERIFY(dialogs.value(0).startsWith(QStringLiteral("Course: ") + subject + QStringLiteral("\n\nKP added: ")));
        QVERIFY(dialogs.value(0).endsWith(QStringLiteral("\n\nUpload this as a new version?")));
    }
    if (setup == QLatin1String("promptChanged"))
        QVERIFY(dialogs.value(0).contains(QStringLiteral("KP added: 0\nKP deleted: 0\nKP updated: 0\n")));
    const int publishes =
        count("POST", QStringLiteral("/api/teacher/courses/%1/publish").arg(remoteCourseId).toStdString()) - publishesBefore;
    QCOMPARE(publishes, setup == QLatin1String("approved") || setup == QLatin1String("publishFails") ? 1 : 0);
    // The target's look-up once the course is busy, and a refresh after
    // every upload that reached the server.
    const bool busy = setup != QLatin1String("blankFolder") && setup != QLatin1String("renamed")
                      && setup != QLatin1String("badText");
    // Worked through: a blank folder stops before any request, 0 + 0. A declined upload looks up
    // its target, 1 + 0. A stored upload also refreshes the page's list, 1 + 1. A refused upload
    // stays at 1.
    QCOMPARE(count("GET", "/api/teacher/courses") - refreshes, int(busy) + int(uploads > 0));
    QVERIFY(!page->isUploading(course.id));
    QCOMPARE(card(*page, course.id).value("uploading").toBool(), false);
    // Holds for every row: success, refusal, cancellation and a preview that throws all remove the
    // archive they built.
    QCOMPARE(bundlesIn(QDir::tempPath()), QStringList());
}

void TestTeacherHomePage::uploadGuards()
{
    QString folder;
    const CourseVersion course = loadCourse(QStringLiteral("Guarded"), &folder);
    f->server.setTeacherCourses(nlohmann::json::array({teacherCourse(601, "Guarded")}));
    f->server.setBundleVersions(601, nlohmann::json::array());
    // Each answer takes 200 ms, which keeps the first upload running while the second press comes.
    f->server.setResponseDelay(200ms);
    auto page = makePage();
    QTRY_VERIFY_WITH_TIMEOUT(!card(*page, course.id).isEmpty(), kHangLimitMs);
    const size_t before = f->server.uploads().size();
    page->uploadCourse(course.id);
    // The course is marked busy before uploadCourse returns. That mark is what turns the second
    // press away, so it cannot wait for the event loop.
    QVERIFY(page->isUploading(course.id));
    page->uploadCourse(course.id); // a second press while the first runs
    QCOMPARE(page->message(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!page->isUploading(course.id), kHangLimitMs);
    // Exactly one archive has arrived, and the second press left neither a message nor an error.
    QCOMPARE(f->server.uploads().size(), before + 1);
    QVERIFY(!page->messageIsError());
    f->server.setResponseDelay(0ms);
}

void TestTeacherHomePage::reportsAfterLaterActions_data()
{
    QTest::addColumn<bool>("refused"); // the upload fails on the server
    QTest::addColumn<QString>("then"); // "marketplace", "reload", "wait"
    QTest::addColumn<bool>("stays");
    QTest::newRow("success, then the marketplace") << false << "marketplace" << false;
    QTest::newRow("success, then a course reload") << false << "reload" << false;
    QTest::newRow("success, then a while") << false << "wait" << false;
    QTest::newRow("failure, then the marketplace") << true << "marketplace" << true;
    QTest::newRow("failure, then a while") << true << "wait" << true;
}

// A report of success goes once the teacher has moved on or after a while; a
// failure stays on the card until it is cleared or replaced.
void TestTeacherHomePage::reportsAfterLaterActions()
{
    QFETCH(bool, refused);
    QFETCH(QString, then);
    QFETCH(bool, stays);

    const QString subject = QStringLiteral("Reported %1").arg(QTest::currentDataTag());
    const CourseVersion course = loadCourse(subject);
    const qint64 remoteCourseId = 700 + serial;
    // An approved course, so a successful upload ends with the short "Bundle uploaded." after
    // publishing.
    f->server.setTeacherCourses(nlohmann::json::array({teacherCourse(remoteCourseId, subject.toStdString(), "approved")}));
    f->server.setBundleVersions(remoteCourseId, nlohmann::json::array());
    if (refused)
        f->server.setCannedResponse("POST", "/api/bundles/upload", 507, R"({"message":"Disk full."})");
    auto page = makePage();
    runTask(page->_refreshMarketplaceState());
    runTask(page->_uploadCourseToMarketplace(*f->app->auth()->currentUser(), course));
    const QString report = refused ? QStringLiteral("Upload failed: Disk full.") : QStringLiteral("Bundle uploaded.");
    QCOMPARE(page->message(), report);
    QCOMPARE(page->messageIsError(), refused);

    // Its own time is not up yet, and the sync cycle's ticks are no action.
    timers.advance(TeacherHomePage::kTransientMessageTime - 1s);
    // One second before its time is up the report must still stand, so that a disappearance below
    // is due to the action or to that last second.
    QCOMPARE(page->message(), report);
    // For "wait", a success gets the one second that completes its time, while a failure gets a
    // whole hour and must outlast it.
    if (then == QLatin1String("marketplace"))
        page->openMarketplace();
    else if (then == QLatin1String("reload"))
        page->reloadCourse(course.id);
    else
        timers.advance(refused ? 1h : 1s);
    QCOMPARE(page->message(), stays ? report : QString());
}

void TestTeacherHomePage::pageClosedDuringUpload_data()
{
    QTest::addColumn<bool>("atDialog");
    QTest::addColumn<bool>("confirmFirst");
    QTest::newRow("closed before the dialog would show") << false << false;
    QTest::newRow("closed while the dialog shows") << true << false;
    QTest::newRow("closed while the confirmed upload runs") << true << true;
}

// The upload is a coroutine that outlives the page. These cases destroy the page at three points
// where it is suspended, and check that it still runs to its end, sends nothing without a yes and
// removes its archive.
void TestTeacherHomePage::pageClosedDuringUpload()
{
    QFETCH(bool, atDialog);
    QFETCH(bool, confirmFirst);
    QString folder;
    const CourseVersion course = loadCourse(QStringLiteral("Closing"), &folder);
    const qint64 remote = 700 + serial;
    f->server.setTeacherCourses(nlohmann::json::array({teacherCourse(remote, "Closing")}));
    // A newest version with other content: the flow wants the dialog.
    writeCourseFolder(courses.filePath(QStringLiteral("other")), QStringLiteral("1 Other\n1.1 Counting"));
    // Another course's archive serves as the newest version's content. It is read into the server
    // and deleted at once, since the last check expects an empty temporary folder.
    const QString zip = CourseBundleService().createBundleFromFolder(courses.filePath(QStringLiteral("other")),
                                                                     nlohmann::ordered_json::object());
    QFile file(zip);
    QVERIFY(file.open(QIODevice::ReadOnly));
    f->server.setBundleBytes(950, file.readAll().toStdString());
    file.close();
    QFile::remove(zip);
    // "older" cannot equal a computed hash, so the flow goes on to download and compare instead of
    // stopping at "no changes".
    f->server.setBundleVersions(remote, nlohmann::json::array({{{"bundle_version_id", 950}, {"hash", "older"}}}));

    auto page = makePage();
    runTask(page->_refreshMarketplaceState());
    const size_t before = f->server.uploads().size();
    const int downloads = count("GET", "/api/bundles/download");
    // Answers held until the page has gone: the download of the newest
    // version, or the confirmed upload.
    if (!atDialog)
        f->server.holdAnswers("/api/bundles/download");
    bool done = false;
    // The coroutine takes everything as parameters and captures nothing: the lambda object is gone
    // after this statement, and captures would go with it, while the parameters live in the
    // coroutine's own frame. Teacher and course are copies; the flag refers to done, which the
    // test waits on.
    [](TeacherHomePage *p, User teacher, CourseVersion c, bool &flag) -> QCoro::Task<> {
        co_await p->_uploadCourseToMarketplace(teacher, c);
        flag = true;
    }(page.get(), *f->app->auth()->currentUser(), course, done);
    if (atDialog) {
        QTRY_COMPARE_WITH_TIMEOUT(page->dialogKind(), QStringLiteral("uploadConfirm"), kHangLimitMs);
        if (confirmFirst) {
            // The upload is on its way when the page goes; it completes.
            const int posts = count("POST", "/api/bundles/upload");
            f->server.holdAnswers("/api/bundles/upload");
            page->answerDialog(true);
            // Waits for the request to arrive at the server, whose answer is held. Only then is
            // the upload truly under way when the page is destroyed.
            QTRY_VERIFY_WITH_TIMEOUT(count("POST", "/api/bundles/upload") > posts, kHangLimitMs);
            QVERIFY(page->isUploading(course.id));
        }
    } else {
        // The download of the newest version is in flight.
        QTRY_VERIFY_WITH_TIMEOUT(count("GET", "/api/bundles/download") > downloads, kHangLimitMs);
        // With the download held there is nothing to compare yet, so no dialog can have opened.
        QVERIFY(page->dialogKind().isEmpty());
    }
    // The order matters: first the page goes, then the answers are let through, so the coroutine
    // resumes without its page.
    page.reset();
    f->server.releaseHeld();
    // Also covers the dialog left unanswered: destroying the page must end that wait, or the
    // coroutine and its archive would stay behind.
    QTRY_VERIFY_WITH_TIMEOUT(done, kHangLimitMs);
    // Nothing is uploaded without the teacher's yes.
    QCOMPARE(f->server.uploads().size(), before + (confirmFirst ? 1 : 0));
    QCOMPARE(bundlesIn(QDir::tempPath()), QStringList());
}

void TestTeacherHomePage::homeUploadAndSyncStayInStep_data()
{
    QTest::addColumn<bool>("homeFirst");
    // The teacher edits after the last home upload: the next sync sends it.
    QTest::addColumn<bool>("editAfterHome");
    // These two rows cover both orders of a first upload. The third adds an edit after the last
    // home upload, which the synchronisation has to send as an ordinary change.
    QTest::newRow("home upload, then background sync") << true << false;
    QTest::newRow("background sync, then home upload") << false << false;
    QTest::newRow("background sync, home upload, then an edit") << false << true;
}

// The teacher home's upload carries the teacher-wide prompts, the background
// course synchronisation's bundle does not; the home records the hash the
// synchronisation will compute, so a home upload is never sent again by the
// next run, a synchronised course is uploaded from the home only for those
// prompts, there is no conflict, and the course stays on the teacher's own
// folder.
void TestTeacherHomePage::homeUploadAndSyncStayInStep()
{
    QFETCH(bool, homeFirst);
    QFETCH(bool, editAfterHome);
    // Only this test's course is the teacher's: the sync uploads them all.
    dropTeacherCourses();
    // A prompt of the teacher that belongs to no single course. It makes the home's bundle differ
    // from the synchronisation's bundle of the same folder, which is the situation under test.
    db().insertPromptTemplate(teacherId, std::nullopt, std::nullopt, QStringLiteral("learn_init"),
                              QStringLiteral("Teacher default"));
    // Gives the three rows the subjects "Shapes 1", "Shapes 2" and "Shapes 3", so that no row
    // finds the server course of another.
    const QString subject = QStringLiteral("Shapes %1").arg(editAfterHome ? 3 : homeFirst ? 1 : 2);
    QString folder;
    const CourseVersion course = loadCourse(subject, &folder);
    const User teacher = *f->app->auth()->currentUser();

    EnrollmentSyncService &sync = f->app->services().enrollmentSyncService();
    SecureStorageService &secure = f->app->services().secureStorage();
    // Runs a day back, two minutes apart: past the spacing, never ahead of
    // the clock of later tests. Earlier runs on this device are stored an
    // hour before, so every run here is a later one and runs in full.
    QDateTime clock = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), QTimeZone::utc()).addDays(-1);
    const QStringList categories{EnrollmentSyncService::kCategoryDeletions, EnrollmentSyncService::kCategoryTeacher};
    // The device's run times as they were, for the tests after this one.
    QList<std::optional<QDateTime>> runTimes;
    // Keeps each old run time and then writes one an hour before the test's clock. The first run
    // comes 120 seconds after that clock's start, 3720 seconds after the stored time.
    for (const QString &category : categories) {
        runTimes << runTask(secure.readSyncRunAt(category, remoteId));
        runTask(secure.writeSyncRunAt(category, remoteId, clock.addSecs(-3600)));
    }
    // Runs on every way out, failed checks included. A category without an earlier time gets the
    // present moment, since there is no old value to write back.
    auto keepRunTimes = qScopeGuard([&] {
        for (int i = 0; i < categories.size(); ++i)
            runTask(secure.writeSyncRunAt(categories[i], remoteId,
                                          runTimes[i].value_or(QDateTime::currentDateTimeUtc())));
    });
    sync.setClock([&clock] { return clock; });
    // The clock function refers to a local variable of this test. It must be taken out of the
    // shared service before that variable goes, or a later run would read a dead reference.
    auto restore = qScopeGuard([&sync] { sync.setClock({}); });
    const auto runSync = [&] {
        // Each run is moved two minutes on, so the spacing between runs does not make it skip. The
        // check after the run reads this same time back, which proves the teacher step was carried
        // out.
        clock = clock.addSecs(120);
        // A course out of step fails the run with a message that names it.
        try {
            runTask(sync.syncIfReady(teacher));
        } catch (const AppException &e) {
            QFAIL(qPrintable(e.message()));
        }
        // The teacher step did run, and found no course out of step.
        QCOMPARE(runTask(secure.readSyncRunAt(EnrollmentSyncService::kCategoryTeacher, remoteId)),
                 std::optional<QDateTime>(clock));
    };
    auto page = makePage();
    connect(page.get(), &TeacherHomePage::dialogChanged, this, [&page] {
        if (!page->dialogKind().isEmpty())
            QMetaObject::invokeMethod(page.get(), [&page] { page->answerDialog(true); }, Qt::QueuedConnection);
    });
    const auto homeUpload = [&] {
        runTask(page->_refreshMarketplaceState());
        // The version is read anew each time, because the uploads and runs in between may have
        // changed its row.
        runTask(page->_uploadCourseToMarketplace(teacher, *db().getCourseVersionById(course.id)));
        QVERIFY2(!page->messageIsError(), qPrintable(page->message()));
    };
    const auto edit = [&](const QByteArray &lecture) {
        writeFile(QDir(folder).filePath(QStringLiteral("1.2_lecture.txt")), lecture);
    };
    const size_t start = f->server.uploads().size();

    // Stored archives counted from start: the home upload gives 1, the following run adds none,
    // and the edited home upload gives 2.
    if (homeFirst) {
        homeUpload();
        QCOMPARE(f->server.uploads().size(), start + 1);
        runSync();
        QCOMPARE(f->server.uploads().size(), start + 1);
        edit("Adding, edited at home");
        homeUpload();
        QCOMPARE(f->server.uploads().size(), start + 2);
    } else {
        // Counted from start: the run gives 1, the home upload with its prompt 2, the next run
        // none, the run after an edit 3, and the home upload after another edit 4. A run that took
        // the home's upload for a foreign change would stop with a conflict instead.
        runSync(); // uploads the course
        QCOMPARE(f->server.uploads().size(), start + 1);
        homeUpload(); // adds the teacher-wide prompt the synchronisation leaves out
        QCOMPARE(f->server.uploads().size(), start + 2);
        runSync();
        QCOMPARE(f->server.uploads().size(), start + 2);
        edit("Adding, edited for the sync");
        runSync();
        QCOMPARE(f->server.uploads().size(), start + 3);
        edit("Adding, edited at home");
        homeUpload();
        QCOMPARE(f->server.uploads().size(), start + 4);
    }
    if (editAfterHome) {
        // Taken for an edit since the home's upload, not for a conflict.
        const size_t homeUploaded = f->server.uploads().size();
        edit("Adding, edited after the home upload");
        runSync();
        QCOMPARE(f->server.uploads().size(), homeUploaded + 1);
    }
    // Two more runs find everything in step: no conflict, nothing sent.
    const size_t uploaded = f->server.uploads().size();
    runSync();
    runSync();
    QCOMPARE(f->server.uploads().size(), uploaded);

    const CourseVersion after = *db().getCourseVersionById(course.id);
    // A synchronisation that downloaded its own course again would have moved the version to a new
    // folder; the path must still be the one loaded at the start.
    QCOMPARE(after.sourcePath, std::optional<QString>(folder));
    const std::optional<qint64> remote = db().getRemoteCourseId(course.id);
    QVERIFY(remote);
    // The link is read in both directions, so neither a second local version nor a second server
    // course has taken its place.
    QCOMPARE(db().getCourseVersionIdForRemoteCourse(*remote), std::optional<qint64>(course.id));
    QFile lecture(QDir(folder).filePath(QStringLiteral("1.2_lecture.txt")));
    QVERIFY(lecture.open(QIODevice::ReadOnly));
    // The lecture holds the last edit: no run has overwritten the teacher's file with the server's
    // content.
    QCOMPARE(lecture.readAll(),
             QByteArray(editAfterHome ? "Adding, edited after the home upload" : "Adding, edited at home"));
    QVERIFY(QDir(folder).entryList(QDir::Files).contains(QStringLiteral("contents.txt")));
}

void TestTeacherHomePage::largeBundleWorkKeepsPageLive_data()
{
    QTest::addColumn<bool>("viaSync");
    QTest::newRow("upload from the card") << false;
    QTest::newRow("background course synchronisation") << true;
}

// Packing a course of tens of megabytes takes a while. Meanwhile the event
// loop goes on: the page's thread sees the bundle grow in the temporary
// folder, which it cannot while the packing blocks it, and each time it
// looks the course's card reads "Uploading...". Afterwards the card is back
// and the temporary folder is empty.
void TestTeacherHomePage::largeBundleWorkKeepsPageLive()
{
    QFETCH(bool, viaSync);
    // Only this test's course is the teacher's: the sync packs them all.
    dropTeacherCourses();
    QString folder;
    const CourseVersion course = loadCourse(viaSync ? QStringLiteral("Large synced") : QStringLiteral("Large uploaded"),
                                            &folder);
    const User teacher = *f->app->auth()->currentUser();

    PageView view(f->l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/TeacherHomePage.qml")));
    auto *controller = view.page->property("controller").value<TeacherHomePage *>();
    QVERIFY(controller);
    const QString buttonName = QStringLiteral("course_upload_%1").arg(course.id);
    // Looks the button up each time instead of keeping a pointer, because the list may rebuild its
    // rows when the data changes. Without a button the text is empty, which the checks treat as a
    // wrong text.
    const auto buttonText = [&] {
        QQuickItem *button = PageView::findItem(view.page, buttonName);
        return button ? button->property("text").toString() : QString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(), QStringLiteral("Upload Bundle"), kHangLimitMs);
    // The lectures grow after the page's first cycle, which may have sent
    // the small course: the work below has a change to pack and send. No
    // synchronisation may be under way meanwhile: one that packed the small
    // course would mark the teacher's step as just run once it ends.
    EnrollmentSyncService &sync = f->app->services().enrollmentSyncService();
    QTRY_VERIFY_WITH_TIMEOUT(!controller->cycleRunning() && !controller->overlayVisible() && !sync.isRunning(),
                             kHangLimitMs);
    // Four lectures of 8 MiB make 32 MiB of input. The seed differs for each file, so the packing
    // has real work and lasts long enough to be watched.
    for (int i = 0; i < kIds.size(); ++i)
        writeFile(QDir(folder).filePath(kIds[i] + QStringLiteral("_lecture.txt")),
                  variedText(8 * 1024 * 1024, quint32(i + 1)));
    connect(controller, &TeacherHomePage::dialogChanged, this, [controller] {
        if (!controller->dialogKind().isEmpty())
            QMetaObject::invokeMethod(controller, [controller] { controller->answerDialog(true); }, Qt::QueuedConnection);
    });

    QHash<QString, qint64> sizes;
    int growths = 0;
    QStringList textsWhileGrowing;
    QTimer look;
    // A timer with interval 0 fires on every turn of the event loop. It looks as often as the loop
    // is free, and not at all while something blocks the page's thread.
    look.setInterval(0);
    connect(&look, &QTimer::timeout, this, [&] {
        const QFileInfoList files = QDir(QDir::tempPath()).entryInfoList({QStringLiteral("bundle_*")}, QDir::Files);
        for (const QFileInfo &file : files) {
            const auto known = sizes.constFind(file.fileName());
            // The first sight of a file only stores its size; growth is a known file seen with
            // another size. Sizes of 0, 4096, 4096 and 9000 in a row would count as two growths.
            if (known != sizes.constEnd() && *known != file.size()) {
                ++growths;
                textsWhileGrowing << buttonText();
            }
            sizes.insert(file.fileName(), file.size());
        }
    });
    look.start();

    const size_t uploadsBefore = f->server.uploads().size();
    const size_t requestsBefore = f->server.requests().size();
    // What the work asked of the server, for a failure's message.
    const auto asked = [&] {
        QStringList out;
        const auto all = f->server.requests();
        for (size_t i = requestsBefore; i < all.size(); ++i)
            out << QString::fromStdString(all[i].method + " " + all[i].path);
        return out.join(QStringLiteral(", "));
    };
    std::optional<QString> failure;
    bool done = false;
    if (viaSync) {
        // The teacher's step is due, and this device ran it before: it packs
        // the course and uploads it when it changed.
        SecureStorageService &secure = f->app->services().secureStorage();
        const QDateTime earlier = QDateTime::currentDateTimeUtc().addSecs(-3600);
        for (const QString &category : {EnrollmentSyncService::kCategoryDeletions, EnrollmentSyncService::kCategoryTeacher})
            runTask(secure.writeSyncRunAt(category, remoteId, earlier));
        // A run already going (begun after the lectures grew, so it sends
        // them) would make this one return at once.
        QTRY_VERIFY_WITH_TIMEOUT(!sync.isRunning(), kHangLimitMs);
        // As the task is not awaited, an exception would not reach the test, so it is kept as text
        // and checked later. The user is copied into the coroutine; the service and the two
        // results are references that outlive the wait.
        [](EnrollmentSyncService &service, User user, std::optional<QString> &error, bool &flag) -> QCoro::Task<> {
            try {
                co_await service.syncIfReady(user);
            } catch (const std::exception &e) {
                error = QString::fromUtf8(e.what());
            }
            flag = true;
        }(sync, teacher, failure, done);
    } else {
        controller->uploadCourse(course.id);
        // Busy at once or not at all: a refused start leaves the course idle, and its message then
        // explains the failure.
        QVERIFY2(controller->isUploading(course.id), qPrintable(controller->message()));
    }
    QTRY_VERIFY_WITH_TIMEOUT(viaSync ? done : !controller->isUploading(course.id), kHangLimitMs);
    look.stop();
    QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
    QVERIFY2(!controller->messageIsError(), qPrintable(controller->message()));
    // The page's own background cycle may come due during long work on a
    // loaded machine and send the changed course as well.
    QVERIFY2(f->server.uploads().size() >= uploadsBefore + 1,
             qPrintable(controller->message() + QStringLiteral(" | asked: ") + asked()));

    // Three changes of size seen from the page's own thread show that it kept running during the
    // packing. Blocked work would be noticed only after the file was finished, or removed.
    QVERIFY2(growths >= 3, qPrintable(QStringLiteral("the bundle was seen growing %1 times").arg(growths)));
    // The filtered list is as long as the full one, so each look during the growth found the busy
    // text, for the background run as well as for the card's own upload.
    QCOMPARE(textsWhileGrowing.filter(QStringLiteral("Uploading...")).size(), textsWhileGrowing.size());
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(), QStringLiteral("Upload Bundle"), kHangLimitMs);
    QCOMPARE(bundlesIn(QDir::tempPath()), QStringList());
    db().deleteCourseVersion(course.id);
}

// Follows the page's requests to open other pages. The navigator is only listened to, so the
// checks cover the address and the properties passed on, not the pages themselves.
void TestTeacherHomePage::navigation()
{
    const qint64 student = db().createUser(QStringLiteral("nina"), QStringLiteral("x"), QStringLiteral("student"));
    db().updateStudentTeacherId(student, teacherId);
    const qint64 course = db().createCourseVersion(teacherId, QStringLiteral("Nav_1234567890"), QStringLiteral("/n"), 2,
                                                   kOutline);
    db().assignStudent(course, student);
    auto page = makePage();
    QTRY_VERIFY_WITH_TIMEOUT(!card(*page, course).isEmpty(), kHangLimitMs);
    // Earlier tests have left the teacher other students, so the wait is for this student's row
    // and not for a number of rows.
    QTRY_VERIFY(std::any_of(page->students()->records().begin(), page->students()->records().end(),
                            [student](const QVariantMap &r) { return r.value("studentId").toLongLong() == student; }));
    QSignalSpy pushed(&PageNavigator::instance(), &PageNavigator::pushRequested);
    const auto last = [&pushed] { return pushed.last(); };
    const auto url = [](const QString &name) { return PageNavigator::pageUrl(name); };

    page->openLoadCourse();
    QCOMPARE(last().at(0).toUrl(), url("CourseVersionPage"));
    QCOMPARE(last().at(1).toMap(), (QVariantMap{{"teacherId", teacherId}}));
    page->reloadCourse(course);
    // Loading and reloading use one page; the course id in the properties makes it a reload.
    QCOMPARE(last().at(1).toMap(), (QVariantMap{{"teacherId", teacherId}, {"courseVersionId", course}}));
    page->openPromptSettings();
    QCOMPARE(last().at(0).toUrl(), url("PromptSettingsPage"));
    QCOMPARE(last().at(1).toMap().value("teacherId").toLongLong(), teacherId);
    page->openSubjectAdmin();
    QCOMPARE(last().at(0).toUrl(), url("SubjectAdminPage"));
    page->openMarketplace();
    QCOMPARE(last().at(0).toUrl(), url("MarketplacePage"));
    page->openStudentSessions(student);
    QCOMPARE(last().at(0).toUrl(), url("StudentSessionsPage"));
    QCOMPARE(last().at(1).toMap(), (QVariantMap{{"studentId", student}}));
    page->openAssignment(course, student);
    QCOMPARE(last().at(1).toMap(), (QVariantMap{{"studentId", student}, {"initialCourseVersionId", course}}));
    const int count = pushed.count();
    // An assignment opens only for a student the page lists. An unknown id has to be ignored,
    // because a card may be pressed just as its student is removed.
    page->openAssignment(course, 987654); // the student's row is gone
    QCOMPARE(pushed.count(), count);
    page->openEnrollmentRequests();
    QCOMPARE(last().at(0).toUrl(), url("TeacherEnrollmentRequestsPage"));
    QCOMPARE(last().at(1).toMap(), QVariantMap());
    page->openAssignmentTree(course, student);
    QCOMPARE(last().at(0).toUrl(), url("SkillTreePage"));
    QCOMPARE(last().at(1).toMap(), (QVariantMap{{"courseVersionId", course}, {"studentId", student}, {"isTeacher", true}}));

    db().deleteCourseVersion(course);
}

// Takes the QML page through overlay, cards, confirmation dialog and message card with real
// clicks. Set BRIGHTLORE_SHOT_ZH to run it in Chinese; the expected texts follow, and the pictures
// get the language in their names.
void TestTeacherHomePage::pageShows()
{
    const bool chinese = qEnvironmentVariableIsSet("BRIGHTLORE_SHOT_ZH");
    if (chinese)
        f->l10n.setLocale(QLocale(QLocale::Chinese));
    auto restore = qScopeGuard([this] { f->l10n.setLocale(QLocale(QLocale::English)); });
    const QString lang = chinese ? QStringLiteral("zh") : QStringLiteral("en");
    // Only this test's courses on the page.
    dropTeacherCourses();

    const qint64 student = db().createUser(QStringLiteral("lily"), QStringLiteral("x"), QStringLiteral("student"));
    db().updateStudentTeacherId(student, teacherId);
    QString folder;
    const CourseVersion course = loadCourse(QStringLiteral("Fractions_1734567890123"), &folder);
    // This course has no folder, so its upload button must be disabled. The one beside it has a
    // folder and shows the opposite.
    const qint64 blank = db().createCourseVersion(teacherId, QStringLiteral("Geometry without a folder"), std::nullopt, 2,
                                                  kOutline);
    db().assignStudent(course.id, student);
    f->server.setTeacherCourses(nlohmann::json::array(
        {teacherCourse(801, "fractions_1734567890123", "approved",
                       nlohmann::json::array({{{"subject_label_id", 1}, {"name", "Mathematics"}},
                                              {{"subject_label_id", 2}, {"name", "Grade 5"}}}))}));
    // Newest server version differs: the upload asks for confirmation.
    f->server.setBundleBytes(960, "not a zip");
    f->server.setBundleVersions(801, nlohmann::json::array({{{"bundle_version_id", 960}, {"hash", "older"}}}));
    // The first cycle leaves the course as loaded (a due step would take the
    // server's spelling of its name).
    teacherStepRanJustNow();
    // The first cycle's answers are held until the overlay has been seen.
    f->server.setResponseDelay(std::chrono::milliseconds(kHangLimitMs));

    PageView view(f->l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/TeacherHomePage.qml")), {},
                  QSize(1100, 800));
    auto *controller = view.page->property("controller").value<TeacherHomePage *>();
    QVERIFY(controller);
    // The held answers keep the first cycle, and with it the overlay, on screen long enough to be
    // checked and photographed.
    QTRY_VERIFY_WITH_TIMEOUT(controller->overlayVisible(), kHangLimitMs);
    saveShot(view, QStringLiteral("teacher-home-overlay-") + lang);
    f->server.setResponseDelay(0ms);
    QTRY_VERIFY_WITH_TIMEOUT(!controller->cycleRunning() && !controller->overlayVisible(), kHangLimitMs);
    QTRY_COMPARE_WITH_TIMEOUT(view.find<QQuickItem>(QStringLiteral("course_labels_%1").arg(course.id))->property("text").toString(),
                 (chinese ? QStringLiteral("Labels: Mathematics, Grade 5") : QStringLiteral("Labels: Mathematics, Grade 5")), kHangLimitMs);
    QCOMPARE(view.find<QQuickItem>(QStringLiteral("course_title_%1").arg(course.id))->property("text").toString(),
             QStringLiteral("Fractions"));
    QVERIFY(!view.find<QQuickItem>(QStringLiteral("course_upload_%1").arg(blank))->isEnabled());
    QVERIFY(view.find<QQuickItem>(QStringLiteral("course_upload_%1").arg(course.id))->isEnabled());
    QCOMPARE(view.find<QQuickItem>(QStringLiteral("home_title"))->property("text").toString(),
             (chinese ? QStringLiteral("老师：ted") : QStringLiteral("Teacher: ted")));

    // The upload's confirmation: a download that is no bundle fails, so the
    // card shows the message instead; a real dialog comes with readable bytes.
    QString otherFolder = writeCourseFolder(courses.filePath(QStringLiteral("shot-other")),
                                            QStringLiteral("1 Numbers\n1.1 Counting"));
    const QString zip = CourseBundleService().createBundleFromFolder(otherFolder, nlohmann::ordered_json::object());
    QFile file(zip);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Replaces the bytes of version 960 before the button is pressed. The flow can now read the
    // newest version, finds a smaller outline than the local one, and asks.
    f->server.setBundleBytes(960, file.readAll().toStdString());
    file.close();
    QFile::remove(zip);
    view.click(QStringLiteral("course_upload_%1").arg(course.id));
    QTRY_VERIFY2_WITH_TIMEOUT(view.find<QObject>(QStringLiteral("upload_confirm_dialog"))->property("opened").toBool(),
                              qPrintable(controller->message()), kHangLimitMs);
    // While the dialog waits for an answer the card already reads as busy, so the upload cannot be
    // started twice.
    QCOMPARE(view.find<QQuickItem>(QStringLiteral("course_upload_%1").arg(course.id))->property("text").toString(),
             (chinese ? QStringLiteral("上传中...") : QStringLiteral("Uploading...")));
    saveShot(view, QStringLiteral("teacher-home-upload-dialog-") + lang);
    view.click(QStringLiteral("upload_confirm_cancel"));
    // This message is compared with the English text in both languages.
    QTRY_COMPARE_WITH_TIMEOUT(controller->message(), QStringLiteral("Upload cancelled by teacher."), kHangLimitMs);
    // The dialog stays visible for a moment while it closes and would take the next click, so the
    // test waits until it has gone.
    QTRY_VERIFY_WITH_TIMEOUT(!view.find<QObject>(QStringLiteral("upload_confirm_dialog"))->property("visible").toBool(), kHangLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(view.find<QQuickItem>(QStringLiteral("course_upload_%1").arg(course.id))->isEnabled(), kHangLimitMs);

    // An error message in the card, copied and cleared.
    view.click(QStringLiteral("course_upload_%1").arg(blank));
    QCOMPARE(controller->message(), QString("Upload cancelled by teacher.")); // disabled: nothing happened
    // Calls the controller directly, past the disabled button. The controller makes its own check
    // of the folder and does not rely on the button.
    controller->uploadCourse(blank);
    QCOMPARE(controller->message(), chinese ? QStringLiteral("需要选择课程文件夹。") : QStringLiteral("Course folder is required."));
    QVERIFY(view.find<QQuickItem>(QStringLiteral("message_card"))->isVisible());
    saveShot(view, QStringLiteral("teacher-home-message-") + lang);
    QSignalSpy snacks(&SnackBarHost::instance(), &SnackBarHost::shown);
    view.click(QStringLiteral("message_copy"));
    QTRY_COMPARE_WITH_TIMEOUT(snacks.count(), 1, kHangLimitMs);
    QCOMPARE(snacks.at(0).at(0).toString(),
             chinese ? QStringLiteral("已复制到剪贴板。") : QStringLiteral("Copied to clipboard."));
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) // no clipboard there
        QCOMPARE(QGuiApplication::clipboard()->text(), controller->message());
    // Copying leaves the message in place; it takes the clear button to hide the card.
    QVERIFY(view.find<QQuickItem>(QStringLiteral("message_card"))->isVisible());
    view.click(QStringLiteral("message_clear"));
    QTRY_VERIFY_WITH_TIMEOUT(!view.find<QQuickItem>(QStringLiteral("message_card"))->isVisible(), kHangLimitMs);

    db().deleteCourseVersion(course.id);
    db().deleteCourseVersion(blank);
}

// The figure and its bound: idle with two courses and one student after its
// first sync cycle, beside a bare window of the same style.
void TestTeacherHomePage::residentMemoryBesideBareWindow()
{
    // The figure depends on the number of cards, so earlier courses go first, and the wait below
    // expects exactly two courses, one student and one assignment.
    dropTeacherCourses();
    // Every listed row costs memory: the students earlier tests gave this
    // teacher move to another, so the figure is the same in any order.
    std::optional<std::vector<User>> earlierStudents;
    {
        // The watch delivers the present list soon after it begins. The optional tells "nothing
        // delivered yet" from "no students", and the block ends the watch before the students are
        // moved, so the list does not change while it is walked.
        const Subscription watching = db().watchStudents(teacherId).listen(
            [&earlierStudents](const std::vector<User> &students) { earlierStudents = students; });
        QTRY_VERIFY_WITH_TIMEOUT(earlierStudents.has_value(), kHangLimitMs);
    }
    if (!earlierStudents->empty()) {
        const qint64 elsewhere =
            db().createUser(QStringLiteral("memory-other-teacher"), QStringLiteral("x"), QStringLiteral("teacher"));
        for (const User &earlier : *earlierStudents)
            db().updateStudentTeacherId(earlier.id, elsewhere);
    }
    const qint64 student = db().createUser(QStringLiteral("mia"), QStringLiteral("x"), QStringLiteral("student"));
    db().updateStudentTeacherId(student, teacherId);
    const CourseVersion algebra = loadCourse(QStringLiteral("Algebra"));
    const CourseVersion geometry = loadCourse(QStringLiteral("Geometry"));
    db().assignStudent(algebra.id, student);

    // Measured before the page is opened, in the same process. Subtracting it removes the cost of
    // Qt, the style and the application, and leaves what the page adds.
    const qint64 bare = bareWindowHeldKiB(f->l10n);
    const int deletionEventsBefore = count("GET", "/api/enrollments/deletion-events");
    PageView view(f->l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/TeacherHomePage.qml")));
    auto *controller = view.page->property("controller").value<TeacherHomePage *>();
    QVERIFY(controller);
    QTRY_VERIFY_WITH_TIMEOUT(controller->courses()->rowCount() == 2 && controller->students()->rowCount() == 1
                                 && controller->assignments()->rowCount() == 1,
                             kHangLimitMs);
    // The marketplace state is asked for before the first cycle starts; the
    // deletion events only by the cycle, so after them an idle page is one
    // whose cycle ended.
    QTRY_VERIFY_WITH_TIMEOUT(count("GET", "/api/enrollments/deletion-events") > deletionEventsBefore, kHangLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!controller->cycleRunning() && !controller->overlayVisible(), kHangLimitMs);
    // Lets the window come to rest first, so that memory used only for loading and the first
    // frames does not go into the figure.
    QVERIFY(settleForMeasurement(view.window.get()));
    const qint64 home = heldMemoryKiB();
    qInfo("%s: bare window %lld KiB, teacher home with two courses %lld KiB, difference %lld KiB", kHeldMemoryKind,
          bare, home, home - bare);
    // A reading of 0 or less means the measurement failed; without this check a failed second
    // reading would give a difference that passes the bound.
    QVERIFY(bare > 0 && home > 0);
    QVERIFY2(home - bare <= kIdleMemoryAimKiB, "above the aim for an idle home page");
    db().deleteCourseVersion(algebra.id);
    db().deleteCourseVersion(geometry.id);
}

// Supplies main with the Qt application object. The class with Q_OBJECT is defined in this source
// file, so its generated moc code has to be included after it.
QTEST_MAIN(TestTeacherHomePage)
#include "tst_teacher_home_page.moc"
