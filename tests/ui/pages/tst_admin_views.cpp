#include "ui/pages/page_fixture.h"

#include "db/app_database.h"
#include "services/shell/log_crypto_service.h"
#include "services/speech/tts_log_repository.h"
#include "state/auth_controller.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtQml/QQmlExtensionPlugin>

#include <nlohmann/json.hpp>

// Qt needs this reference to a statically linked QML plugin; without it the linker may drop the
// plugin, and the page imports would fail at run time.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

namespace {
const QString kPages = QStringLiteral("qrc:/qt/qml/Brightlore/pages/");

// Saves what the window shows when screenshots are asked for.
void saveShot(const PageView &view, const QString &name)
{
    // The folder must already exist: QImage::save creates no directories, and its result is
    // ignored, so a wrong path yields no picture and no test failure.
    const QString folder = qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    grabFrameShowing(view.window.get(), frameHasContent).save(QStringLiteral("%1/%2.png").arg(folder, name));
}

// Empty while the item is not there yet, so QTRY can wait for it.
QString textOf(const PageView &view, const QString &name)
{
    // findChild follows QObject parents, which items created by a view's delegates may not have
    // below the page; the second lookup covers those. An item without a `text` property also reads
    // as empty.
    QObject *item = view.page->findChild<QObject *>(name);
    if (!item)
        item = PageView::findItem(view.page, name);
    return item ? item->property("text").toString() : QString();
}

// A line of an open dialog: its items sit in the window's overlay.
QString popupText(const PageView &view, const QString &dialog, const QString &name)
{
    // The search starts one level above the content item, so items beside it in the popup are
    // found as well as those inside it. Without a content item the result is empty, which a
    // polling caller treats as not there yet.
    auto *content = view.find(dialog)->property("contentItem").value<QQuickItem *>();
    QQuickItem *root = content ? content->parentItem() : nullptr;
    QQuickItem *item = root ? PageView::findItem(root, name) : nullptr;
    return item ? item->property("text").toString() : QString();
}

// The texts of the shown items whose names begin with `prefix` (one list's rows).
QStringList textsOf(QQuickItem *root, const QString &prefix)
{
    QStringList out;
    // Walks depth first in child order, which need not be the order on screen, so callers ask
    // whether a text is contained and not where. The root itself is not tested against the prefix.
    for (QQuickItem *child : root->childItems()) {
        // isVisible() is the effective visibility: a row inside a hidden parent counts as hidden
        // too, so lists on a tab that is not shown add nothing.
        if (child->objectName().startsWith(prefix) && child->isVisible())
            out << child->property("text").toString();
        out << textsOf(child, prefix);
    }
    return out;
}

// The same two functions supply the backend's label names and the expected texts, so data and
// expectation cannot drift apart between the languages.
QString mathName(bool chinese) { return chinese ? QStringLiteral("数学") : QStringLiteral("Mathematics"); }
QString physicsName(bool chinese) { return chinese ? QStringLiteral("物理") : QStringLiteral("Physics"); }

// Chinese label names and course subject show the pages' glyphs for Chinese.
void fillBackend(FakeBackendServer &server, bool chinese = false)
{
    // The order of these calls matters: tests address rows by index, with tara as user 0 and sue
    // as user 2, mathematics as label 0 and physics as label 1. Adding an account or label in
    // between shifts those indexes.
    const qint64 tara = server.addAccount("tara", "pw", "teacher");
    const qint64 ted = server.addAccount("ted", "pw", "teacher");
    server.addAccount("sue", "pw", "student");
    const qint64 pat = server.addAccount("pat", "pw", "teacher_pending");
    // Only the name changes with the language; the slug stays the same in both.
    const qint64 math = server.addAdminLabel(mathName(chinese).toStdString(), "mathematics");
    const qint64 physics = server.addAdminLabel(physicsName(chinese).toStdString(), "physics");
    server.setUserEmail(tara, "tara@example.org");
    // Both teachers teach mathematics, but only ted administers it, and nobody administers
    // physics. The tests need all three cases: a subject administrator, a teacher who is refused,
    // and a label still without an administrator.
    server.addTeacherLabel(tara, math);
    server.addTeacherLabel(ted, math);
    server.addTeacherLabel(ted, physics);
    server.addLabelAdmin(math, ted);
    // One registration and one upload are pending, so a single approval or rejection empties the
    // list and brings up its empty notice.
    server.addTeacherRegistrationRequest(pat, "Pat Parker", {math, physics});
    server.addCourseUploadRequest(chinese ? "代数一：分数、小数与比例，一个需要足够空间的很长的课程名称"
                                          : "Algebra 1 with a rather long course subject that needs room",
                                  "tara", {math});
}

void languages()
{
    // The column has to exist before rows are added. The row tags also end up in screenshot names,
    // so "en" and "zh" keep the two runs from overwriting each other.
    QTest::addColumn<bool>("chinese");
    QTest::newRow("en") << false;
    QTest::newRow("zh") << true;
}
} // namespace

// The administration and log pages as a user sees them: every control the
// tests drive is there, and a click reaches the controller.
class TestAdminViews : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The graphics API can only be chosen before the first Qt Quick window sets up its scene
        // graph, hence here, ahead of all tests.
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    // Runs after every data row. The crypto service is one instance for the whole process and
    // outlives each test's fixture, so it is cleared here to keep one row's user from carrying
    // over to the next.
    void cleanup() { LogCryptoService::instance().clear(); }
    void adminHome_data() { languages(); }
    void adminHome();
    void subjectAdminFromTeacherHome_data() { languages(); }
    void subjectAdminFromTeacherHome();
    void logPages_data() { languages(); }
    void logPages();
    void residentMemoryBesideBareWindow();
    void requestPagesRefreshOnReturningToTheWindow_data();
    void requestPagesRefreshOnReturningToTheWindow();
    void adminListsRefreshOnReturningToTheWindow_data();
    void adminListsRefreshOnReturningToTheWindow();
};

// Each row names who signs in, the page, an optional tab, the notice shown while nothing is
// pending, the kind of request to add, and the item and text that must then appear.
void TestAdminViews::requestPagesRefreshOnReturningToTheWindow_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("tab"); // pressed first; empty: none
    QTest::addColumn<QString>("empty"); // what the page shows before
    QTest::addColumn<QString>("request"); // what arrives meanwhile
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("text");

    // Qt Test converts these string literals to QString, matching the column type. The title is
    // the applicant's full name followed by the account name in brackets.
    QTest::newRow("admin: teacher registration")
        << "root" << "AdminHomePage.qml" << "admin_tab_teacher_requests" << "teacher_request_empty"
        << "registration" << "teacher_request_title_0" << "Pat Parker (pat)";
    QTest::newRow("admin: course upload")
        << "root" << "AdminHomePage.qml" << "admin_tab_course_uploads" << "course_upload_empty" << "upload"
        << "course_upload_subtitle_0" << "tara\nMathematics";
    QTest::newRow("subject admin: teacher registration")
        << "ted" << "SubjectAdminPage.qml" << "" << "teacher_request_empty" << "registration"
        << "teacher_request_title_0" << "Pat Parker (pat)";
    QTest::newRow("teacher: enrolment request")
        << "tara" << "TeacherEnrollmentRequestsPage.qml" << "" << "requests_empty" << "enrolment"
        << "request_title_0" << "sue → Algebra";
    // "quit" is not compared by name in the test: any kind other than "registration", "upload" and
    // "enrolment" takes the final branch, so a new kind needs a branch of its own.
    QTest::newRow("teacher: quit request")
        << "tara" << "TeacherEnrollmentRequestsPage.qml" << "" << "requests_empty" << "quit"
        << "quit_request_title_0" << "ann requests to quit Algebra";
}

// A page of pending requests, open while one arrives, shows it when the
// user comes back to the window, without the refresh icon.
void TestAdminViews::requestPagesRefreshOnReturningToTheWindow()
{
    QFETCH(QString, user);
    QFETCH(QString, page);
    QFETCH(QString, tab);
    QFETCH(QString, empty);
    QFETCH(QString, request);
    QFETCH(QString, item);
    QFETCH(QString, text);

    // fillBackend is not used here because it already adds a registration and an upload; the pages
    // would then not start empty, and the arrival of a request could not be told from the first
    // load.
    AppFixture f;
    f.server.addAccount("root", "pw", "admin");
    const qint64 tara = f.server.addAccount("tara", "pw", "teacher");
    const qint64 ted = f.server.addAccount("ted", "pw", "teacher");
    const qint64 pat = f.server.addAccount("pat", "pw", "teacher_pending");
    const qint64 math = f.server.addAdminLabel("Mathematics", "mathematics");
    f.server.addTeacherLabel(tara, math);
    f.server.addTeacherLabel(ted, math);
    // Makes ted a subject administrator; without it his row would meet the refusal that a teacher
    // without an administered label gets.
    f.server.addLabelAdmin(math, ted);
    f.signIn(user.toLatin1().constData());
    PageView view(f.l10n, QUrl(kPages + page));
    if (!tab.isEmpty())
        view.click(tab);
    // Waiting for the empty notice shows that the page found nothing pending, so the text expected
    // later must come from a later load.
    QTRY_VERIFY_WITH_TIMEOUT(view.find<QQuickItem>(empty)->isVisible(), kHangLimitMs);

    // The request is added to the backend alone; nothing here tells the open page about it.
    if (request == QLatin1String("registration"))
        f.server.addTeacherRegistrationRequest(pat, "Pat Parker", {math});
    else if (request == QLatin1String("upload"))
        f.server.addCourseUploadRequest("Algebra", "tara", {math});
    else if (request == QLatin1String("enrolment"))
        f.server.setTeacherRequests(nlohmann::json::parse(
            R"([{"request_id":11,"course_subject":"Algebra","student_username":"sue","message":"Please"}])"));
    else
        f.server.setTeacherQuitRequests(nlohmann::json::parse(
            R"([{"request_id":21,"course_subject":"Algebra","student_username":"ann","reason":"Too hard"}])"));

    leaveAndReturn(view.window.get());
    // textOf gives an empty string until the row exists, so the macro keeps polling through the
    // reload.
    QTRY_COMPARE_WITH_TIMEOUT(textOf(view, item), text, kHangLimitMs);
    // Checked at once, without waiting: the notice must already be gone when the first row is
    // shown.
    QVERIFY(!view.find<QQuickItem>(empty)->isVisible());
}

void TestAdminViews::adminListsRefreshOnReturningToTheWindow_data()
{
    QTest::addColumn<QString>("tab");
    QTest::addColumn<QString>("prefix"); // names of the list's row titles
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    // "before" is on the server when the page opens and "after" is added while it is open; the tab
    // name also decides below whether an account or a label is added.
    QTest::newRow("users") << "admin_tab_users" << "user_title_" << "tara (teacher)" << "nina (teacher)";
    QTest::newRow("subject labels") << "admin_tab_subject_labels" << "label_heading_" << "Mathematics (mathematics)"
                                    << "Music (music)";
}

// The administrator runs no sync cycle: users and subject labels added
// elsewhere while the console is open show when the user comes back to the
// window, without the refresh icon.
void TestAdminViews::adminListsRefreshOnReturningToTheWindow()
{
    QFETCH(QString, tab);
    QFETCH(QString, prefix);
    QFETCH(QString, before);
    QFETCH(QString, after);

    AppFixture f;
    f.server.addAccount("root", "pw", "admin");
    f.server.addAccount("tara", "pw", "teacher");
    f.server.addAdminLabel("Mathematics", "mathematics");
    f.signIn("root");
    PageView view(f.l10n, QUrl(kPages + QStringLiteral("AdminHomePage.qml")));
    view.click(tab);
    // The old row has to be there first; otherwise the check that the new one is missing would
    // also pass on a list that has not loaded.
    QTRY_VERIFY_WITH_TIMEOUT(textsOf(view.page, prefix).contains(before), kHangLimitMs);
    QVERIFY(!textsOf(view.page, prefix).contains(after));

    if (tab == QLatin1String("admin_tab_users"))
        f.server.addAccount("nina", "pw", "teacher");
    else
        f.server.addAdminLabel("Music", "music");
    leaveAndReturn(view.window.get());
    QTRY_VERIFY_WITH_TIMEOUT(textsOf(view.page, prefix).contains(after), kHangLimitMs);
    // The reload must keep the earlier row as well as bring the new one.
    QVERIFY(textsOf(view.page, prefix).contains(before));
}

// One pass through the four tabs on a single fixture. Later steps build on earlier changes: the
// label created near the end gets index 2 because two labels exist, and removing ted leaves
// mathematics without an administrator.
void TestAdminViews::adminHome()
{
    QFETCH(bool, chinese);
    const QString lang = QLatin1Char('-') + QLatin1String(QTest::currentDataTag());
    AppFixture f(chinese ? QLocale(QLocale::Chinese) : QLocale(QLocale::English));
    fillBackend(f.server, chinese);
    // Added after fillBackend so that the administrator's own account does not take index 0 from
    // tara.
    f.server.addAccount("root", "pw", "admin");
    f.signIn("root");
    PageView view(f.l10n, QUrl(kPages + QStringLiteral("AdminHomePage.qml")));
    QTRY_VERIFY_WITH_TIMEOUT(!view.find<QQuickItem>(QStringLiteral("admin_loading"))->isVisible(), kHangLimitMs);
    // This page's own texts are expected in English in both runs; the Chinese run changes the
    // locale and the label and course names.
    QCOMPARE(textOf(view, QStringLiteral("home_title")), QStringLiteral("Admin - root"));
    QTRY_COMPARE(textOf(view, QStringLiteral("user_title_0")), QStringLiteral("tara (teacher)"));
    QVERIFY(view.find<QQuickItem>(QStringLiteral("user_delete_0"))->isVisible());
    QVERIFY(!view.find<QQuickItem>(QStringLiteral("user_delete_2"))->isVisible()); // sue, a student
    saveShot(view, QStringLiteral("admin-users") + lang);

    view.click(QStringLiteral("user_delete_0"));
    // `opened` turns true only when the opening transition has ended, so the next click lands on a
    // dialog that is in place.
    QTRY_VERIFY(view.find(QStringLiteral("delete_teacher_dialog"))->property("opened").toBool());
    QCOMPARE(view.find(QStringLiteral("delete_teacher_dialog"))->property("title").toString(),
             QStringLiteral("Delete teacher tara?"));
    saveShot(view, QStringLiteral("admin-delete-dialog") + lang);
    view.click(QStringLiteral("delete_cancel"));
    // `visible` stays true until the closing transition has ended; waiting for it keeps the dialog
    // from swallowing the click on the next tab.
    QTRY_VERIFY(!view.find(QStringLiteral("delete_teacher_dialog"))->property("visible").toBool());

    view.click(QStringLiteral("admin_tab_teacher_requests"));
    QTRY_COMPARE(textOf(view, QStringLiteral("teacher_request_title_0")), QStringLiteral("Pat Parker (pat)"));
    saveShot(view, QStringLiteral("admin-teacher-requests") + lang);
    // Approve before Reject, as on the teacher's own request lists.
    QVERIFY(view.find<QQuickItem>(QStringLiteral("teacher_request_approve_0"))->mapToScene({}).x()
            < view.find<QQuickItem>(QStringLiteral("teacher_request_reject_0"))->mapToScene({}).x());
    view.click(QStringLiteral("teacher_request_approve_0"));
    QTRY_VERIFY_WITH_TIMEOUT(view.find<QQuickItem>(QStringLiteral("teacher_request_empty"))->isVisible(), kHangLimitMs);
    QCOMPARE(textOf(view, QStringLiteral("teacher_request_empty")),
             QStringLiteral("No pending teacher registration requests."));

    view.click(QStringLiteral("admin_tab_course_uploads"));
    // The uploader and the label stand on two lines, so the Chinese run expects "tara", a line
    // break and "数学".
    QTRY_COMPARE(textOf(view, QStringLiteral("course_upload_subtitle_0")), QStringLiteral("tara\n") + mathName(chinese));
    saveShot(view, QStringLiteral("admin-course-uploads") + lang);

    view.click(QStringLiteral("admin_tab_subject_labels"));
    QTRY_COMPARE(textOf(view, QStringLiteral("label_admins_0")), QStringLiteral("Subject admins: ted"));
    saveShot(view, QStringLiteral("admin-subject-labels") + lang);
    // Index 1 is physics, which has no administrator yet. Nothing is chosen in the dialog before
    // confirming, so the "tara" expected below is the choice it opens with.
    view.click(QStringLiteral("label_assign_1"));
    QTRY_VERIFY(view.find(QStringLiteral("assign_admin_dialog"))->property("opened").toBool());
    QCOMPARE(view.find(QStringLiteral("assign_admin_dialog"))->property("title").toString(),
             QStringLiteral("Assign Subject Admin - ") + physicsName(chinese));
    saveShot(view, QStringLiteral("admin-assign-dialog") + lang);
    view.click(QStringLiteral("assign_confirm"));
    QTRY_COMPARE_WITH_TIMEOUT(textOf(view, QStringLiteral("label_admins_1")), QStringLiteral("Subject admins: tara"), kHangLimitMs);
    // A click while the closing dialog still covers the page would be lost.
    QTRY_VERIFY(!view.find(QStringLiteral("assign_admin_dialog"))->property("visible").toBool());

    view.click(QStringLiteral("label_create"));
    QTRY_VERIFY(view.find(QStringLiteral("create_label_dialog"))->property("opened").toBool());
    // The spaces around the name are deliberate: the heading expected below is "Music (music)",
    // without them.
    view.type(QStringLiteral("create_label_name"), QStringLiteral("  Music "));
    saveShot(view, QStringLiteral("admin-create-dialog") + lang);
    view.click(QStringLiteral("create_confirm"));
    QTRY_COMPARE_WITH_TIMEOUT(textOf(view, QStringLiteral("label_heading_2")), QStringLiteral("Music (music)"), kHangLimitMs);
    QTRY_VERIFY(!view.find(QStringLiteral("create_label_dialog"))->property("visible").toBool());

    // The first number is the label and the second the administrator within it, here ted on
    // mathematics.
    view.click(QStringLiteral("label_remove_0_0"));
    QTRY_COMPARE_WITH_TIMEOUT(textOf(view, QStringLiteral("label_admins_0")), QStringLiteral("No subject admins"), kHangLimitMs);
}

// Follows ted from the teacher home to the subject administrator page, where he handles an upload,
// then opens the same page as tara, who administers nothing.
void TestAdminViews::subjectAdminFromTeacherHome()
{
    QFETCH(bool, chinese);
    const QString lang = QLatin1Char('-') + QLatin1String(QTest::currentDataTag());
    AppFixture f(chinese ? QLocale(QLocale::Chinese) : QLocale(QLocale::English));
    fillBackend(f.server, chinese);
    f.signIn("ted");
    PageView home(f.l10n, QUrl(kPages + QStringLiteral("TeacherHomePage.qml")));
    // The first sync cycle's overlay takes every click until it ends; the
    // cycle ends with the second look at the teacher's server courses.
    QObject *controller = home.page->property("controller").value<QObject *>();
    // Counts the matching requests the backend has recorded so far; each comparison adds 0 or 1.
    const auto courseLists = [&f] {
        int n = 0;
        for (const auto &r : f.server.requests())
            n += r.path == "/api/teacher/courses";
        return n;
    };
    // The count is part of the condition because the two flags alone could not tell a finished
    // cycle from one that has not begun.
    QTRY_VERIFY_WITH_TIMEOUT(courseLists() >= 2 && !controller->property("cycleRunning").toBool()
                                 && !controller->property("overlayVisible").toBool(), kHangLimitMs);
    // The spy must exist before the click, or the signal would be missed. The home page stands
    // alone in its window, so only the request to push is checked and the target page is opened
    // separately below.
    QSignalSpy pushed(&PageNavigator::instance(), &PageNavigator::pushRequested);
    home.click(QStringLiteral("open_subject_admin"));
    QTRY_COMPARE(pushed.count(), 1);
    QCOMPARE(pushed.at(0).at(0).toUrl(), QUrl(kPages + QStringLiteral("SubjectAdminPage.qml")));

    PageView view(f.l10n, QUrl(kPages + QStringLiteral("SubjectAdminPage.qml")));
    QTRY_COMPARE_WITH_TIMEOUT(textOf(view, QStringLiteral("teacher_request_title_0")), QStringLiteral("Pat Parker (pat)"), kHangLimitMs);
    // The request names both labels, so the English run expects "Mathematics, Physics" although
    // ted administers only the first.
    QCOMPARE(textOf(view, QStringLiteral("teacher_request_subtitle_0")),
             mathName(chinese) + QStringLiteral(", ") + physicsName(chinese));
    saveShot(view, QStringLiteral("subject-admin-teacher-requests") + lang);
    view.click(QStringLiteral("subject_admin_tab_course_uploads"));
    QTRY_VERIFY(view.find<QQuickItem>(QStringLiteral("course_upload_card_0"))->isVisible());
    saveShot(view, QStringLiteral("subject-admin-course-uploads") + lang);
    view.click(QStringLiteral("course_upload_reject_0"));
    QTRY_VERIFY_WITH_TIMEOUT(view.find<QQuickItem>(QStringLiteral("course_upload_empty"))->isVisible(), kHangLimitMs);
    QCOMPARE(textOf(view, QStringLiteral("course_upload_empty")), QStringLiteral("No new course uploads for your labels."));

    // A teacher who administers no label sees the server's refusal.
    runTask(f.app->auth()->logout());
    f.signIn("tara");
    PageView refused(f.l10n, QUrl(kPages + QStringLiteral("SubjectAdminPage.qml")));
    QTRY_COMPARE_WITH_TIMEOUT(textOf(refused, QStringLiteral("subject_admin_error")),
                              QStringLiteral("Subject admin access required."), kHangLimitMs);
    // textOf also reads hidden items, so visibility needs a check of its own.
    QVERIFY(refused.find<QQuickItem>(QStringLiteral("subject_admin_error"))->isVisible());
    saveShot(refused, QStringLiteral("subject-admin-refused") + lang);
}

// Writes two model calls to the database and three speech events to the log file, then opens each
// log page and reads one entry's details. Signing in comes first because the texts are encrypted
// for the current user.
void TestAdminViews::logPages()
{
    QFETCH(bool, chinese);
    AppFixture f(chinese ? QLocale(QLocale::Chinese) : QLocale(QLocale::English));
    fillBackend(f.server);
    f.signIn("tara");
    // Taken from the signed-in user, not from the id the backend gave the account, since the
    // entries are stored on the application's side.
    const qint64 tara = f.app->auth()->currentUser()->id;
    LogCryptoService &crypto = LogCryptoService::instance();
    AppDatabase &db = f.app->services().database();
    const char *texts[] = {"Explain fractions to a ten-year-old with one picture. 请用一个例子解释分数。",
                           "Review the last three answers."};
    // The entries differ in text, validity and time: entry 0 is valid at 09:05:07, entry 1 is not
    // valid at 09:06:07. Sharing a day puts both under one date.
    for (int i = 0; i < 2; ++i) {
        auto c = LlmCallsCompanion::insert(QStringLiteral("hash-%1").arg(i), QStringLiteral("learn_init"),
                                           crypto.encryptForCurrentUser(QString::fromUtf8(texts[i])),
                                           QStringLiteral("gpt-4o-mini"), QStringLiteral("https://llm.invalid/v1"),
                                           QStringLiteral("LIVE_RECORD"));
        c.teacherId = tara;
        c.responseText = crypto.encryptForCurrentUser(QStringLiteral("{\"text\": \"A fraction is a part of a whole.\"}"));
        c.parseValid = i == 0;
        c.latencyMs = 1200;
        c.kpKey = QStringLiteral("1.2");
        c.createdAt = QDateTime(QDate(2026, 3, 1), QTime(9, 5 + i, 7));
        db.insert(c);
    }

    PageView llm(f.l10n, QUrl(kPages + QStringLiteral("LlmLogsPage.qml")));
    // The list is a tree of teacher, student and date, and each name carries the path so far. The
    // levels are opened from the outside in, and the rows are looked for only after the date is
    // open.
    llm.click(QStringLiteral("llm_teacher_0"));
    llm.click(QStringLiteral("llm_student_0_0"));
    llm.click(QStringLiteral("llm_date_0_0_0"));
    QTRY_VERIFY(PageView::findItem(llm.page, QStringLiteral("llm_row_1")));
    saveShot(llm, QStringLiteral("llm-logs-") + QTest::currentDataTag());
    llm.click(QStringLiteral("llm_row_1"));
    QTRY_VERIFY(llm.find(QStringLiteral("llm_details_dialog"))->property("opened").toBool());
    // The sixth detail line shows the latency of 1200 stored above; unlike the administration
    // pages, this text is expected in the page's language.
    QTRY_COMPARE(popupText(llm, QStringLiteral("llm_details_dialog"), QStringLiteral("log_detail_5")),
             chinese ? QStringLiteral("耗时：1200 毫秒") : QStringLiteral("Latency: 1200 ms"));
    saveShot(llm, QStringLiteral("llm-details-") + QTest::currentDataTag());

    // Speech log: two events of one snippet and one alone.
    const auto line = [&](const char *at, const char *event, std::optional<int> status, const char *snippet) {
        // Builds one log line. Without a status the event carries an encrypted error message and
        // no `status_code`; with one, the message is empty. Compact JSON contains no line breaks,
        // so the added one ends the entry.
        QJsonObject o;
        o.insert("log_version", 2);
        o.insert("created_at", QString::fromLatin1(at));
        o.insert("event", QString::fromLatin1(event));
        o.insert("message_enc", crypto.encryptForCurrentUser(status ? "" : "Timed out after 30 s"));
        if (status)
            o.insert("status_code", *status);
        o.insert("base_url_enc", crypto.encryptForCurrentUser("https://api.openai.com/v1"));
        o.insert("model_enc", crypto.encryptForCurrentUser("tts-1"));
        o.insert("voice_enc", crypto.encryptForCurrentUser("alloy"));
        o.insert("text_snippet_enc", crypto.encryptForCurrentUser(QString::fromUtf8(snippet)));
        o.insert("session_id", 7);
        o.insert("teacher_id", tara);
        o.insert("owner_user_id", tara);
        o.insert("owner_role", "teacher");
        return QJsonDocument(o).toJson(QJsonDocument::Compact) + "\n";
    };
    // WriteOnly truncates the file, so it holds exactly the three lines written here. It is closed
    // before the page opens, which flushes them to disk.
    QFile out(f.app->services().ttsLogRepository().resolveFile());
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(line("2026-03-01T10:00:00.250", "error", std::nullopt, "一个分数是整体的一部分。"));
    out.write(line("2026-03-01T10:00:05.500", "response", 200, "一个分数是整体的一部分。"));
    out.write(line("2026-03-01T10:05:00", "response", 200, "Next question."));
    out.close();

    PageView tts(f.l10n, QUrl(kPages + QStringLiteral("TtsLogsPage.qml")));
    QTRY_VERIFY(PageView::findItem(tts.page, QStringLiteral("tts_row_1")));
    saveShot(tts, QStringLiteral("tts-logs-") + QTest::currentDataTag());
    tts.click(QStringLiteral("tts_row_1"));
    QTRY_VERIFY(tts.find(QStringLiteral("tts_details_dialog"))->property("opened").toBool());
    // Row 1 stands for the pair with the same snippet and must show the time of the later event,
    // 10:00:05.500, not the 10:00:00.250 of the error before it.
    QTRY_COMPARE(popupText(tts, QStringLiteral("tts_details_dialog"), QStringLiteral("log_detail_0")),
             (chinese ? QStringLiteral("时间：") : QStringLiteral("Time: ")) + QStringLiteral("2026-03-01T10:00:05.500"));
    saveShot(tts, QStringLiteral("tts-details-") + QTest::currentDataTag());
}

void TestAdminViews::residentMemoryBesideBareWindow()
{
    AppFixture f;
    fillBackend(f.server);
    f.server.addAccount("root", "pw", "admin");
    f.signIn("root");
    // Measured after signing in and before the page is opened, so what the application and its
    // services hold is in both figures and drops out of the difference.
    const qint64 bare = bareWindowHeldKiB(f.l10n);
    PageView view(f.l10n, QUrl(kPages + QStringLiteral("AdminHomePage.qml")));
    QTRY_VERIFY_WITH_TIMEOUT(!view.find<QQuickItem>(QStringLiteral("admin_loading"))->isVisible(), kHangLimitMs);
    QTRY_COMPARE_WITH_TIMEOUT(textOf(view, QStringLiteral("user_title_0")), QStringLiteral("tara (teacher)"),
                              kHangLimitMs);
    // Both figures come from one process, so the page has to come to rest before the second
    // reading or passing work would count as its memory.
    QVERIFY(settleForMeasurement(view.window.get()));
    const qint64 home = heldMemoryKiB();
    qInfo("%s: bare window %lld KiB, admin home with its users %lld KiB, difference %lld KiB", kHeldMemoryKind, bare,
          home, home - bare);
    // Rejects failed readings: two zeros would give a difference of 0 and pass the limit below.
    QVERIFY(bare > 0 && home > 0);
    QVERIFY2(home - bare <= kIdleMemoryAimKiB, "above the aim for an idle home page");
}

// Supplies main() for this test class. The class is declared in a .cpp file, so the moc output has
// to be included after it for its slots to be found.
QTEST_MAIN(TestAdminViews)
#include "tst_admin_views.moc"
