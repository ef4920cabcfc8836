/*
 * Drives QML pages of the teacher side in a real window against a fake server, checking texts,
 * visibility, focus and enabled states. One fixture holds the server, the app and a signed-in
 * teacher for the whole run, so server data, the chosen locale and the process-wide snack bar
 * carry over from test to test unless reset. Each test therefore sets its language and its server
 * or database data first, then builds the view, acts on it by mouse, keyboard or direct calls, and
 * waits for the asynchronous result. Helpers find items by object name, where a trailing number is
 * the position in the list.
 */
#include "ui/pages/page_fixture.h"

#include "db/app_database.h"
#include "services/shell/log_crypto_service.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/shell/secure_storage_service.h"
#include "state/auth_controller.h"
#include "support/manual_timer_source.h"
#include "ui/pages/courses/teacher_course_actions.h"
#include "ui/pages/teacher_home_page.h"

#include <QClipboard>
#include <QtQml/QQmlExtensionPlugin>

// A statically linked QML plugin needs this reference from C++; without it the linker may drop the
// plugin and the page types would not be registered.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

using Json = nlohmann::json;

namespace {
// Ends with a slash, so the tests append a file name, or a subfolder and a file name, directly.
const QString kPages = QStringLiteral("qrc:/qt/qml/Brightlore/pages/");

// Does nothing unless the environment variable is set, so ordinary runs write no files. The folder
// has to exist already, because saving an image does not create it. Callers put the language in
// the name to keep the second data row from overwriting the first one's picture.
void saveShot(const PageView &view, const QString &name)
{
    const QString folder = qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    grabFrameShowing(view.window.get(), frameHasContent).save(QStringLiteral("%1/%2.png").arg(folder, name));
}

// Empty while the item is not there yet, so QTRY can wait for it.
QString textOf(const PageView &view, const QString &name)
{
    // Two searches are needed: findChild follows QObject ownership, while list delegates often
    // hang below the page only as visual children, which the item search follows.
    QObject *item = view.page->findChild<QObject *>(name);
    if (!item)
        item = PageView::findItem(view.page, name);
    // A missing item and an item without a text property both give an empty string, so a wait on
    // this function should expect a non-empty text.
    return item ? item->property("text").toString() : QString();
}

// False for a missing item as well as a hidden one. isVisible also takes hidden ancestors into
// account. A Popup or Dialog is no QQuickItem and would give false here even when open, which is
// why the tests read a dialog's "opened" or "visible" property instead.
bool shown(const PageView &view, const QString &name)
{
    QObject *item = view.page->findChild<QObject *>(name);
    if (!item)
        item = PageView::findItem(view.page, name);
    auto *quick = qobject_cast<QQuickItem *>(item);
    return quick && quick->isVisible();
}

// Items of an open popup (list delegates included) sit in the window's overlay.
QQuickItem *popupItem(const PageView &view, const QString &name)
{
    // Climbing to the topmost parent widens the search beyond the page's own items, so that it
    // takes in whatever the window shows above them.
    QQuickItem *root = view.window->contentItem();
    while (root->parentItem())
        root = root->parentItem();
    return PageView::findItem(root, name);
}

// The QTest macros return from this helper alone when they fail: the test is marked as failed, but
// the calling test function runs on with its next line.
void clickPopupItem(const PageView &view, const QString &name)
{
    QTRY_VERIFY2(popupItem(view, name), qPrintable(name));
    QQuickItem *item = popupItem(view, name);
    // A popup's items move while it opens: clicked once they stand still.
    QVERIFY(waitUntilSettled(view.window.get(), item));
    // The mouse event needs window coordinates. An unscaled item of 200x40 at (100, 60) has its
    // centre at (100, 20) in its own coordinates, which maps to (200, 80).
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(view.window.get(), Qt::LeftButton, {}, centre.toPoint());
}

// The signed-in teacher of one start of the app, for the whole run.
AppFixture *fixture = nullptr;
// Tara's id on the fake server, set in initTestCase. It is not interchangeable with
// currentUser()->id, which courseDialogs uses for rows in the app's database.
qint64 taraRemote = 0;

// Adds 1 for each logged request whose method and path both match exactly. The log also holds
// requests from earlier steps, such as a page's first load, so compare the result with a count
// taken beforehand.
int countRequests(const std::string &method, const std::string &path)
{
    int n = 0;
    for (const auto &r : fixture->server.requests())
        n += r.method == method && r.path == path;
    return n;
}
} // namespace

// The bundle versions page, the enrolment requests page and the course
// dialogs as a user sees them, in English and Chinese.
class TestTeacherPagesView : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The offscreen platform may offer no usable GPU, so the scene graph renders in software.
        // Qt accepts this choice only before the first QQuickWindow exists, hence its place ahead
        // of everything else.
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        fixture = new AppFixture;
        // The account has to be on the server before the login below can succeed.
        taraRemote = fixture->server.addAccount("tara", "pw", "teacher");
        // Ends the whole process on failure, since the tests build on this session; courseDialogs,
        // for one, dereferences currentUser() without a check.
        if (!runTask(fixture->app->auth()->login(QStringLiteral("tara"), QStringLiteral("pw"))))
            qFatal("sign-in failed");
    }
    void cleanupTestCase()
    {
        delete fixture;
        fixture = nullptr;
        // This service is reached through a process-wide instance rather than through the fixture,
        // so it is cleared in a step of its own.
        LogCryptoService::instance().clear();
    }
    // QTest calls this before each data row, not just before each function. Without it the 400
    // answer for version 303 would survive from the "en" row of bundleVersions into the "zh" row,
    // and an old "Deleted version 2." could satisfy the next row's check.
    void init()
    {
        fixture->server.clearCannedResponses();
        SnackBarHost::instance().reset();
    }

    // QTest pairs a slot with its "_data" twin by name and runs it once per row, here once in
    // English and once in Chinese.
    void bundleVersions_data() { languages(); }
    void bundleVersions();
    void requests_data() { languages(); }
    void requests();
    void requestsFollowSyncCycles();
    void courseDialogs_data() { languages(); }
    void courseDialogs();

private:
    // The column name must stay equal to the variable name in the tests' QFETCH, which looks the
    // value up by that name.
    static void languages()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("zh") << "zh";
    }
    // Any value other than "zh" selects English. The locale outlasts the test, so a test without
    // language rows has to call this too.
    static void setLanguage(const QString &language)
    {
        fixture->l10n.setLocale(QLocale(language == QLatin1String("zh") ? QLocale::Chinese : QLocale::English));
    }
};

void TestTeacherPagesView::bundleVersions()
{
    // Of the texts compared here, only the Delete button's differs between the languages; the
    // titles, the question and the snack bar message are expected in English in both rows.
    QFETCH(QString, language);
    setLanguage(language);
    // Newest first, so positions run against version numbers: index 0 is v3 (id 303), index 1 is
    // v2 and index 2 is v1. Version 2 alone carries file_missing, which the subtitle check at
    // index 1 relies on.
    fixture->server.setBundleVersions(
        77, Json::parse(R"([{"bundle_version_id":303,"version":3,"hash":"9f86d081884c7d659a2feaa0c55ad015",
                            "created_at":"2026-12-01T08:30:00Z","size_bytes":48213,"is_latest":true},
                           {"bundle_version_id":302,"version":2,"hash":"60303ae22b998861bce3b28f33eec1be",
                            "created_at":"2026-11-20T17:02:11Z","size_bytes":47002,"file_missing":true},
                           {"bundle_version_id":301,"version":1,"hash":"fd61a03a",
                            "created_at":"2026-11-02T09:15:40Z","size_bytes":120}])"));
    PageView view(fixture->l10n, QUrl(kPages + QStringLiteral("BundleVersionsPage.qml")),
                  {{QStringLiteral("remoteCourseId"), 77}, {QStringLiteral("courseName"), QStringLiteral("代数 Algebra One_1700000000")}},
                  QSize(1000, 640));
    // The page loads asynchronously. Once the first row has its text the list has arrived, so the
    // checks that follow can compare at once without waiting.
    QTRY_COMPARE_WITH_TIMEOUT(textOf(view, QStringLiteral("version_title_0")), QStringLiteral("v3 (latest)"), kHangLimitMs);
    // The course name is expected whole, with its "_1700000000" suffix.
    QCOMPARE(textOf(view, QStringLiteral("bundle_versions_title")),
             QStringLiteral("Bundle Versions - 代数 Algebra One_1700000000"));
    QVERIFY(shown(view, QStringLiteral("bundle_versions_note")));
    QVERIFY(!shown(view, QStringLiteral("bundle_versions_error_card")));
    QVERIFY(textOf(view, QStringLiteral("version_subtitle_1")).endsWith(QStringLiteral(" [file missing]")));
    saveShot(view, QStringLiteral("bundle-versions-") + language);

    // Deleting the middle version through its dialog.
    view.click(QStringLiteral("version_delete_1"));
    // "opened" turns true only after the enter transition has ended, whereas "visible" is already
    // true while the dialog moves. Waiting for it keeps the following click on a button that
    // stands still.
    QTRY_VERIFY(view.find(QStringLiteral("delete_version_dialog"))->property("opened").toBool());
    QCOMPARE(view.find(QStringLiteral("delete_version_dialog"))->property("title").toString(),
             QStringLiteral("Delete Bundle Version"));
    QCOMPARE(textOf(view, QStringLiteral("delete_version_text")), QStringLiteral("Delete version 2?"));
    QCOMPARE(textOf(view, QStringLiteral("delete_version_confirm")),
             language == QLatin1String("zh") ? QStringLiteral("删除") : QStringLiteral("Delete"));
    saveShot(view, QStringLiteral("bundle-version-delete-") + language);
    view.click(QStringLiteral("delete_version_confirm"));
    // With v2 gone, v1 moves up from index 2 to index 1, so this text changes from v2's to v1's.
    // The snack bar is then compared without a wait: its message has to be set by the time the
    // list has changed.
    QTRY_COMPARE_WITH_TIMEOUT(textOf(view, QStringLiteral("version_title_1")), QStringLiteral("v1"), kHangLimitMs);
    QCOMPARE(SnackBarHost::instance().current(), QStringLiteral("Deleted version 2."));
    // The dialog stays visible during its exit transition. The next click goes to a button in the
    // list below, so it has to be gone first.
    QTRY_VERIFY(!view.find(QStringLiteral("delete_version_dialog"))->property("visible").toBool());

    // A refused deletion shows in the error card above the list.
    fixture->server.setCannedResponse("POST", "/api/teacher/courses/77/bundle-versions/303/delete", 400,
                                      R"({"message":"The latest version cannot be deleted."})");
    // Index 0 is version 303, the id in the refused path above.
    view.click(QStringLiteral("version_delete_0"));
    QTRY_VERIFY(view.find(QStringLiteral("delete_version_dialog"))->property("opened").toBool());
    view.click(QStringLiteral("delete_version_confirm"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(view, QStringLiteral("bundle_versions_error_card")), kHangLimitMs);
    QCOMPARE(textOf(view, QStringLiteral("bundle_versions_error")),
             QStringLiteral("The latest version cannot be deleted."));
    // After a refusal the row is still there and its button must be usable again.
    QTRY_VERIFY(view.find<QQuickItem>(QStringLiteral("version_delete_0"))->isEnabled());
    QTRY_VERIFY(!view.find(QStringLiteral("delete_version_dialog"))->property("visible").toBool());
    saveShot(view, QStringLiteral("bundle-versions-error-") + language);

    // The empty list.
    fixture->server.setBundleVersions(77, Json::array());
    // The refused answer is still in place but covers only the POST for version 303, so this load
    // succeeds. It must also take down the error card left from the refusal.
    view.click(QStringLiteral("bundle_versions_refresh"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(view, QStringLiteral("bundle_versions_empty")), kHangLimitMs);
    QCOMPARE(textOf(view, QStringLiteral("bundle_versions_empty")), QStringLiteral("No bundle versions yet."));
    QVERIFY(!shown(view, QStringLiteral("bundle_versions_error_card")));
}

void TestTeacherPagesView::requests()
{
    QFETCH(QString, language);
    setLanguage(language);
    const bool zh = language == QLatin1String("zh");
    // Sam's empty message and, below, Ann's reason of two spaces both have to bring up a fallback
    // text, so a blank string counts as none. "No message." is translated, while "No reason
    // provided." is expected in English in both rows.
    fixture->server.setTeacherRequests(Json::parse(
        R"([{"request_id":11,"course_subject":"代数 Algebra","student_username":"sue","message":"I would like to join, please."},
            {"request_id":12,"course_subject":"Optics","student_username":"sam","message":""}])"));
    fixture->server.setTeacherQuitRequests(Json::parse(
        R"([{"request_id":21,"course_subject":"Chemistry","student_username":"ann","reason":"  "}])"));
    PageView view(fixture->l10n, QUrl(kPages + QStringLiteral("TeacherEnrollmentRequestsPage.qml")), {},
                  QSize(1000, 640));
    QTRY_COMPARE_WITH_TIMEOUT(textOf(view, QStringLiteral("request_title_0")), QStringLiteral("sue → 代数 Algebra"), kHangLimitMs);
    QCOMPARE(textOf(view, QStringLiteral("requests_title")), zh ? QStringLiteral("报名申请") : QStringLiteral("Enrollment Requests"));
    QCOMPARE(textOf(view, QStringLiteral("request_subtitle_1")), zh ? QStringLiteral("无留言。") : QStringLiteral("No message."));
    QCOMPARE(textOf(view, QStringLiteral("quit_request_title_0")), QStringLiteral("ann requests to quit Chemistry"));
    QCOMPARE(textOf(view, QStringLiteral("quit_request_subtitle_0")), QStringLiteral("No reason provided."));
    QVERIFY(shown(view, QStringLiteral("requests_heading")));
    QVERIFY(shown(view, QStringLiteral("quit_requests_heading")));
    QVERIFY(!shown(view, QStringLiteral("requests_message_card")));

    // Index 1 is sam's request, id 12. Sue's tile must keep its place at index 0, and the loss of
    // the tile at index 1 shows that the approved request has left the list.
    view.click(QStringLiteral("request_approve_1"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(view, QStringLiteral("requests_message_card")), kHangLimitMs);
    QCOMPARE(textOf(view, QStringLiteral("requests_message_text")),
             zh ? QStringLiteral("申请已更新。") : QStringLiteral("Request updated."));
    QTRY_COMPARE_WITH_TIMEOUT(textOf(view, QStringLiteral("request_subtitle_0")),
                              QStringLiteral("I would like to join, please."), kHangLimitMs);
    QTRY_VERIFY(!PageView::findItem(view.page, QStringLiteral("request_title_1")));
    saveShot(view, QStringLiteral("requests-") + language);

    // A failed load, then "Retry"; the message stays meanwhile.
    fixture->server.setCannedResponse("GET", "/api/teacher/enrollment-requests", 502, R"({"message":"Bad gateway."})");
    view.click(QStringLiteral("requests_refresh"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(view, QStringLiteral("requests_error_view")), kHangLimitMs);
    // The prefix is translated, but the server's own "Bad gateway." is appended unchanged, also
    // after the Chinese prefix.
    QCOMPARE(textOf(view, QStringLiteral("requests_error")),
             zh ? QStringLiteral("加载市场失败：Bad gateway.") : QStringLiteral("Failed to load marketplace: Bad gateway."));
    QCOMPARE(textOf(view, QStringLiteral("requests_retry")), zh ? QStringLiteral("重试") : QStringLiteral("Retry"));
    QVERIFY(!shown(view, QStringLiteral("requests_message_card")));
    saveShot(view, QStringLiteral("requests-error-") + language);
    // Without the canned 502 the server answers from the lists set above again, so Retry can
    // succeed.
    fixture->server.clearCannedResponses();
    view.click(QStringLiteral("requests_retry"));
    QTRY_VERIFY_WITH_TIMEOUT(shown(view, QStringLiteral("requests_message_card")), kHangLimitMs);
    QVERIFY(!shown(view, QStringLiteral("requests_error_view")));
    QCOMPARE(textOf(view, QStringLiteral("quit_request_title_0")), QStringLiteral("ann requests to quit Chemistry"));
    view.click(QStringLiteral("requests_message_clear"));
    QTRY_VERIFY(!shown(view, QStringLiteral("requests_message_card")));

    // Nothing left: the centred text alone.
    fixture->server.setTeacherRequests(Json::array());
    fixture->server.setTeacherQuitRequests(Json::array());
    // The controller is reached through the page's property and called by name, so this test needs
    // no header for its type. The name must match a slot or invokable method; a wrong one fails
    // only at run time, with a warning.
    QMetaObject::invokeMethod(view.page->property("controller").value<QObject *>(), "reload");
    QTRY_VERIFY_WITH_TIMEOUT(shown(view, QStringLiteral("requests_empty")), kHangLimitMs);
    QCOMPARE(textOf(view, QStringLiteral("requests_empty")),
             zh ? QStringLiteral("暂无待处理申请。") : QStringLiteral("No pending requests."));
    QVERIFY(!shown(view, QStringLiteral("requests_scroll")));
    saveShot(view, QStringLiteral("requests-empty-") + language);
}

// A request a student files while the page is open shows after the home
// page's next sync cycle, with nothing pressed. A cycle that finds the same
// requests leaves the tiles and the keyboard's place on them as they were,
// and none sends a second request while one is under way.
void TestTeacherPagesView::requestsFollowSyncCycles()
{
    // There are no language rows here, and the "zh" row of the previous test has left the locale
    // Chinese.
    setLanguage(QStringLiteral("en"));
    fixture->server.setTeacherRequests(Json::array());
    fixture->server.setTeacherQuitRequests(Json::array());
    constexpr qint64 kCourse = 515;
    // In these nested braces each inner pair starts with a string, which the JSON library reads as
    // a key and value. The pairs together form one object, and Json::array wraps it as the single
    // catalog entry. The entry names tara's server id as the teacher, so a request for course 515
    // comes to the signed-in account.
    fixture->server.setCatalog(Json::array({{{"course_id", kCourse},
                                             {"subject", "Geometry"},
                                             {"grade", ""},
                                             {"description", ""},
                                             {"teacher_id", taraRemote},
                                             {"teacher_name", "tara"},
                                             {"subject_labels", Json::array()}}}));
    fixture->server.setCourseTeacher(kCourse, taraRemote);
    const qint64 sue = fixture->server.addAccount("sue", "pw", "student");

    PageView view(fixture->l10n, QUrl(kPages + QStringLiteral("TeacherEnrollmentRequestsPage.qml")), {},
                  QSize(1000, 640));
    QObject *ctl = view.page->property("controller").value<QObject *>();
    // The first load must be over before the student files anything, or the request could show up
    // without a sync cycle. The window must be active so that leaving and returning later is a
    // real change.
    QTRY_VERIFY_WITH_TIMEOUT(view.window->isActive() && shown(view, QStringLiteral("requests_empty")), kHangLimitMs);

    // The student asks from her own installation.
    TempSecureStorage studentStore;
    // Sue's tokens go into a store of their own, which leaves the teacher's session in the app's
    // store untouched.
    const auto [access, refresh] = fixture->server.issueTokens(sue);
    runTask(studentStore.service->writeAuthTokens(QString::fromStdString(access), QString::fromStdString(refresh)));
    MarketplaceApiService studentApi(*studentStore.service, fixture->server.baseUrl());
    runTask(studentApi.createEnrollmentRequest(kCourse, QStringLiteral("Let me in")));

    // This test fires no timer. Each cycle starts from an explicit call, so the number of cycles
    // is known when requests are counted below.
    ManualTimerSource timers;
    TeacherHomePage home(timers, std::chrono::seconds(10));
    runTask(home._runSyncCycle(false));
    QTRY_COMPARE_WITH_TIMEOUT(textOf(view, QStringLiteral("request_title_0")), QStringLiteral("sue → Geometry"),
                              kHangLimitMs);
    QCOMPARE(textOf(view, QStringLiteral("request_subtitle_0")), QStringLiteral("Let me in"));
    QVERIFY(!shown(view, QStringLiteral("requests_empty")));

    // The keyboard on the tile; the next cycle finds the list unchanged.
    const QPointer<QQuickItem> approve = view.find<QQuickItem>(QStringLiteral("request_approve_0"));
    approve->forceActiveFocus(Qt::TabFocusReason);
    // Baseline for the counts below: if it is 3, the first cycle must make it 4, and it must still
    // be 4 after the window's return and the second cycle.
    const int lists = countRequests("GET", "/api/teacher/enrollment-requests");
    fixture->server.holdAnswers("/api/teacher/enrollment-requests");
    // A failing check returns from the function early. The guard then still releases the held
    // answers, which would otherwise stay stuck on the server shared with the later tests. On the
    // normal path the release simply happens twice.
    auto release = qScopeGuard([] { fixture->server.releaseHeld(); });
    runTask(home._runSyncCycle(false));
    // The cycle has finished although the page's answer is still held back: it starts the page's
    // refresh but does not wait for it.
    QVERIFY(ctl->property("refreshing").toBool());
    QTRY_COMPARE_WITH_TIMEOUT(countRequests("GET", "/api/teacher/enrollment-requests"), lists + 1, kHangLimitMs);
    // Coming back to the window and another cycle while it is under way.
    leaveAndReturn(view.window.get());
    runTask(home._runSyncCycle(false));
    fixture->server.releaseHeld();
    QTRY_VERIFY_WITH_TIMEOUT(!ctl->property("refreshing").toBool(), kHangLimitMs);
    // Still one above the baseline, so neither the return to the window nor the second cycle sent
    // a request of its own.
    QCOMPARE(countRequests("GET", "/api/teacher/enrollment-requests"), lists + 1);
    QVERIFY(approve);
    QVERIFY(approve->hasActiveFocus());
    QVERIFY(shown(view, QStringLiteral("requests_scroll")));

    // Decided elsewhere: the next cycle empties the page.
    fixture->server.clearCannedResponses();
    {
        // Uses the teacher's session but a separate service object, so the open page learns of the
        // rejection only through the next cycle.
        MarketplaceApiService teacherApi(fixture->app->services().secureStorage(), fixture->server.baseUrl());
        const QList<TeacherRequestSummary> open = runTask(teacherApi.listTeacherRequests());
        // Must come before open.first(), which is undefined on an empty list.
        QCOMPARE(open.size(), 1);
        runTask(teacherApi.rejectRequest(open.first().requestId));
    }
    runTask(home._runSyncCycle(false));
    QTRY_VERIFY_WITH_TIMEOUT(shown(view, QStringLiteral("requests_empty")), kHangLimitMs);
}

void TestTeacherPagesView::courseDialogs()
{
    QFETCH(QString, language);
    setLanguage(language);
    const bool zh = language == QLatin1String("zh");
    AppDatabase &db = fixture->app->services().database();
    const qint64 teacher = fixture->app->auth()->currentUser()->id;
    // A real row in the app's database. The end of this test deletes it, so the "zh" row can
    // create a course of the same name again.
    const qint64 courseId = db.createCourseVersion(teacher, QStringLiteral("代数 Algebra_1700000000"), std::nullopt, 1, QString());

    // Declared before the view and so destroyed after it; the QML dialogs hold a plain pointer to
    // this object and must not outlive it.
    TeacherCourseActions actions;
    QStringList messages;
    actions.setMessageSink([&](const QString &text, bool) { messages << text; });
    // Fixed labels in place of a server call, still passed through the service's own decoder.
    // Index and id differ: index 2 is "语文 Chinese" with id 5, and index 3 is "Others" with id 9.
    actions.setSubjectLabels([] {
        return MarketplaceApiService::_decodeList<SubjectLabelSummary>(Json::parse(
            R"([{"subject_label_id":3,"slug":"math","name":"Mathematics"},{"subject_label_id":4,"slug":"physics","name":"Physics"},
                {"subject_label_id":5,"slug":"chinese","name":"语文 Chinese"},{"subject_label_id":9,"slug":"others","name":"Others"}])"));
    });
    PageView view(fixture->l10n, QUrl(kPages + QStringLiteral("courses/CourseActionDialogs.qml")),
                  {{QStringLiteral("actions"), QVariant::fromValue<QObject *>(&actions)}}, QSize(1000, 640));

    // Subject labels: "Others" preselected; Save follows the selection.
    actions.editSubjectLabels(courseId);
    QTRY_VERIFY(view.find(QStringLiteral("subject_labels_dialog"))->property("opened").toBool());
    QCOMPARE(view.find(QStringLiteral("subject_labels_dialog"))->property("title").toString(),
             QStringLiteral("Subject labels - 代数 Algebra_1700000000"));
    // The delegates may be created slightly after the dialog opens, so the last one is awaited
    // before any is read.
    QTRY_VERIFY(popupItem(view, QStringLiteral("subject_label_3")));
    QCOMPARE(popupItem(view, QStringLiteral("subject_label_2"))->property("text").toString(),
             QStringLiteral("语文 Chinese"));
    QVERIFY(popupItem(view, QStringLiteral("subject_label_3"))->property("checked").toBool());
    QVERIFY(!popupItem(view, QStringLiteral("subject_label_0"))->property("checked").toBool());
    QVERIFY(view.find<QQuickItem>(QStringLiteral("subject_labels_save"))->isEnabled());
    saveShot(view, QStringLiteral("subject-labels-") + language);
    // "Others" is the only ticked label, so unticking it empties the selection and has to disable
    // Save.
    clickPopupItem(view, QStringLiteral("subject_label_3"));
    QTRY_VERIFY(!view.find<QQuickItem>(QStringLiteral("subject_labels_save"))->isEnabled());
    QVERIFY(actions.selectedLabelIds().isEmpty());
    clickPopupItem(view, QStringLiteral("subject_label_2"));
    QTRY_VERIFY(view.find<QQuickItem>(QStringLiteral("subject_labels_save"))->isEnabled());
    // The selection holds label ids, not positions: clicking index 2 gives 5.
    QCOMPARE(actions.selectedLabelIds(), QList<qint64>{5});
    view.click(QStringLiteral("subject_labels_cancel"));
    // Cancel first clears the kind in the actions object, then the dialog closes. Both are awaited
    // so that the next dialog opens on its own.
    QTRY_VERIFY(actions.dialogKind().isEmpty());
    QTRY_VERIFY(!view.find(QStringLiteral("subject_labels_dialog"))->property("visible").toBool());

    // Course deletion: Delete only once the phrase is typed.
    actions.deleteCourse(courseId);
    QTRY_VERIFY(view.find(QStringLiteral("delete_course_dialog"))->property("opened").toBool());
    QCOMPARE(view.find(QStringLiteral("delete_course_dialog"))->property("title").toString(),
             zh ? QStringLiteral("删除课程 代数 Algebra_1700000000？") : QStringLiteral("Delete course 代数 Algebra_1700000000?"));
    // Contains the full course name and stays in English in both rows.
    const QString phrase = QStringLiteral("I understand students 代数 Algebra_1700000000 progress will be deleted");
    QCOMPARE(textOf(view, QStringLiteral("delete_course_phrase")), phrase);
    QCOMPARE(textOf(view, QStringLiteral("delete_course_cancel")), zh ? QStringLiteral("取消") : QStringLiteral("Cancel"));
    QVERIFY(!view.find<QQuickItem>(QStringLiteral("delete_course_confirm"))->isEnabled());
    // A name that needs an input method is not typed: from the keyboard,
    // Shift+Tab reaches the phrase selected, and it is copied into the field.
    QQuickWindow *window = view.window.get();
    QTRY_COMPARE(window->activeFocusItem()->objectName(), QStringLiteral("delete_course_confirmation"));
    // Qt reports Shift+Tab as Key_Backtab, so a plain Key_Tab with Shift would not be the event a
    // keyboard sends.
    QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(window->activeFocusItem()->objectName(), QStringLiteral("delete_course_phrase"));
    // The phrase is the same in both language rows, so a copy left from the first row could hide a
    // failed Ctrl+C in the second.
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), phrase);
    QTest::keyClick(window, Qt::Key_Tab);
    QCOMPARE(window->activeFocusItem()->objectName(), QStringLiteral("delete_course_confirmation"));
    QTest::keyClick(window, Qt::Key_V, Qt::ControlModifier);
    QTRY_VERIFY(view.find<QQuickItem>(QStringLiteral("delete_course_confirm"))->isEnabled());
    // Lower case turns "I" into "i" and "Algebra" into "algebra", which must no longer match: the
    // comparison is case-sensitive.
    view.type(QStringLiteral("delete_course_confirmation"), phrase.toLower());
    QVERIFY(!view.find<QQuickItem>(QStringLiteral("delete_course_confirm"))->isEnabled());
    // Enter in the field does what Delete would: nothing before the phrase
    // matches.
    view.find<QQuickItem>(QStringLiteral("delete_course_confirmation"))->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_Return);
    // Lets anything the key press may have queued run first; otherwise the checks that nothing
    // happened could pass too early.
    drainEvents();
    QVERIFY(view.find(QStringLiteral("delete_course_dialog"))->property("visible").toBool());
    QVERIFY(db.getCourseVersionById(courseId));
    // One space before and two after must still match, so surrounding blanks are ignored.
    view.type(QStringLiteral("delete_course_confirmation"), QStringLiteral(" ") + phrase + QStringLiteral("  "));
    QTRY_VERIFY(view.find<QQuickItem>(QStringLiteral("delete_course_confirm"))->isEnabled());
    saveShot(view, QStringLiteral("delete-course-") + language);
    // Return has to reach the text field, so the focus is confirmed first.
    QCOMPARE(window->activeFocusItem()->objectName(), QStringLiteral("delete_course_confirmation"));
    QTest::keyClick(window, Qt::Key_Return);
    // The whole list is compared, so this is the only message of the test: neither the cancelled
    // label dialog nor the earlier Return sent one.
    QTRY_COMPARE_WITH_TIMEOUT(messages, QStringList{zh ? QStringLiteral("课程已删除。") : QStringLiteral("Course deleted.")}, kHangLimitMs);
    QVERIFY(!db.getCourseVersionById(courseId));
}

// The Q_OBJECT class lives in a .cpp file, so its generated moc code has to be included after the
// class; without it the test would not link.
QTEST_MAIN(TestTeacherPagesView)
#include "tst_teacher_pages_view.moc"
