/*
 * Runs the marketplace QML page in a window against a fake backend and checks what a student and a
 * teacher can see and do there. The helpers look items up by object name and read them as text,
 * visibility or enabled state, while fillBackend gives the server a fixed set of courses,
 * enrolments and requests that the expected texts and counts depend on. One test walks through the
 * controls by click and key in English and Chinese. The other leaves the window and comes back,
 * then counts the server's requests to prove which lists were fetched again. The backend must be
 * filled before sign-in, and sign-in comes before a page is opened.
 */
#include "ui/pages/page_fixture.h"

#include "state/auth_controller.h"
#include "ui/pages/marketplace_catalog.h"
#include "ui/pages/marketplace_page.h"
#include "ui/pages/student_home_page.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QtQml/QQmlExtensionPlugin>

#include <nlohmann/json.hpp>

// Static QML plugins have to be imported by name, otherwise the linker may leave out the module
// that carries the pages.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

using Json = nlohmann::json;

namespace {
// Used both to open the page directly and as the address the home page's button must push, so the
// two cannot drift apart.
const QUrl kPage(QStringLiteral("qrc:/qt/qml/Brightlore/pages/MarketplacePage.qml"));

// Does nothing unless the environment variable names a folder, so ordinary runs write no files.
// The result of save is not checked: a picture that cannot be written does not fail the test.
void saveShot(const PageView &view, const QString &name)
{
    const QString folder = qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    grabFrameShowing(view.window.get(), frameHasContent).save(QStringLiteral("%1/%2.png").arg(folder, name));
}

QObject *itemOf(const PageView &view, const QString &name)
{
    // findChild follows QObject parentage, which can miss items that hang only in the visual tree,
    // as delegates may; findItem is the second try for those.
    QObject *item = view.page->findChild<QObject *>(name);
    return item ? item : PageView::findItem(view.page, name);
}

// Empty while the item is not there yet, so QTRY can wait for it.
QString textOf(const PageView &view, const QString &name)
{
    QObject *item = itemOf(view, name);
    return item ? item->property("text").toString() : QString();
}

// A missing item and a hidden one both give false, and isVisible also turns false when a parent is
// hidden. A popup is not a QQuickItem and would give false too, which is why the tests read the
// dialogs' own "opened" and "visible" properties instead.
bool shown(const PageView &view, const QString &name)
{
    auto *item = qobject_cast<QQuickItem *>(itemOf(view, name));
    return item && item->isVisible();
}

// A missing item counts as disabled, so a negated check does not by itself prove that the item
// exists.
bool enabled(const PageView &view, const QString &name)
{
    QObject *item = itemOf(view, name);
    return item && item->property("enabled").toBool();
}

// Builds one catalogue entry. The teacher is the same for each course, and the search for "lee" in
// the second test relies on that name. Label id 1 is named Mathematics and any other id Science,
// in step with the labels set in fillBackend.
Json course(qint64 id, const std::string &subject, const char *grade, const char *description,
            std::optional<qint64> bundle, std::vector<qint64> labels)
{
    Json c{{"course_id", id},   {"subject", subject}, {"grade", grade}, {"description", description},
           {"teacher_id", 70},  {"teacher_name", "Ms Lee"}};
    // Without a bundle the key is left out rather than sent as null. Course 2 is such a case: its
    // tile says nothing is uploaded yet and its download button is disabled.
    if (bundle)
        c["latest_bundle_version_id"] = *bundle;
    // Set before the loop so that a course without labels still sends an empty array; otherwise
    // the key would be absent.
    c["subject_labels"] = Json::array();
    for (qint64 l : labels)
        c["subject_labels"].push_back({{"subject_label_id", l}, {"name", l == 1 ? "Mathematics" : "Science"}});
    return c;
}

// Sue is enrolled in courses 1 and 2. The second test builds its own lists from this one by adding
// Music or leaving it out.
const Json kSeededEnrollments = Json::array({{{"enrollment_id", 40}, {"course_id", 1}, {"teacher_id", 70},
                                              {"course_subject", "Algebra I"}},
                                             {{"enrollment_id", 41}, {"course_id", 2}, {"teacher_id", 70},
                                              {"course_subject", "Biology"}}});

// Twelve courses, one in each state a student's tile can show, over two
// pages; gives the catalogue.
Json fillBackend(FakeBackendServer &server)
{
    server.addAccount("sue", "pw", "student");
    server.addAccount("tara", "pw", "teacher");
    server.setSubjectLabels(Json::array({{{"subject_label_id", 1}, {"name", "Mathematics"}},
                                         {{"subject_label_id", 2}, {"name", "Science"}}}));
    // Course 1 is enrolled with a bundle, 2 enrolled without one, 3 pending, 4 rejected, 5
    // approved, and 6 has neither request nor enrolment. Only 2 and 3 carry label 2, and only 2
    // has "cells" in its text; the filter and search counts rest on this.
    Json catalog = Json::array({
        course(1, "Algebra I", "Year 7", "Equations, unknowns and graphs, step by step with worked examples.", 5, {1}),
        course(2, "Biology", "Year 8", "Cells and living things.", {}, {2}),
        course(3, "Chemistry", "Year 9", "", {}, {2}),
        course(4, "Drawing", "", "Pencil and ink.", {}, {}),
        course(5, "English <b>Reading</b>", "Year 7", "Short stories.", {}, {}),
        course(6, "French", "Year 8", "", {}, {}),
    });
    const char *more[] = {"Geography", "History", "Informatics", "Japanese", "Latin", "Music"};
    // The ids go on from 7, so Geography is 7 and Music is 7 + 5 = 12. Subjects run alphabetically
    // in id order, so with ten tiles a page, Latin (11) and Music (12) land on page two.
    for (int i = 0; i < 6; ++i)
        catalog.push_back(course(7 + i, more[i], "Year 9", "", {}, {}));
    server.setCatalog(catalog);
    server.setEnrollments(kSeededEnrollments);
    server.setStudentRequests(Json::array({{{"course_id", 3}, {"status", "pending"}},
                                           {{"course_id", 4}, {"status", "rejected"}},
                                           {{"course_id", 5}, {"status", "approved"}}}));
    // Returned so that a test can add a course to it and hand the longer list back to the server.
    return catalog;
}

// Counts GET requests only. Sending an enrolment request is a POST to the same path that lists
// them, and must not count as a refresh.
int requestsTo(const FakeBackendServer &server, const std::string &path)
{
    int n = 0;
    for (const auto &r : server.requests())
        n += r.method == "GET" && r.path == path ? 1 : 0;
    return n;
}

// What the clipboard holds; `expected` itself where the platform keeps no
// clipboard (offscreen), so only a real clipboard can fail the comparison.
QString clipboardOr(const QString &expected)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return expected;
    return clipboard->text();
}

} // namespace

// The marketplace page as a student and a teacher see it, in both languages:
// every control the tests drive is there and a click reaches the controller.
class TestMarketplaceView : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The graphics API has to be chosen before the first QQuickWindow exists, hence here and
        // not in a test. The software renderer lets the offscreen platform draw without a GPU.
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    // Qt Test pairs the slots by name: page_data() fills the table, then page() runs once for each
    // row.
    void page_data();
    void page();
    void returningToTheWindowRefreshesRequestStateOnly_data();
    void returningToTheWindowRefreshesRequestStateOnly();
};

void TestMarketplaceView::page_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::newRow("en") << false;
    QTest::newRow("zh") << true;
}

void TestMarketplaceView::page()
{
    QFETCH(bool, chinese);
    const QString lang = chinese ? QStringLiteral("zh") : QStringLiteral("en");
    // Picks the expected text for the row's language. Texts compared with a plain literal instead,
    // such as "12 result(s)" or "Page 2 / 2", are expected to be the same in both languages.
    const auto s = [chinese](const char *en, const char *zh) { return QString::fromUtf8(chinese ? zh : en); };
    AppFixture f(chinese ? QLocale(QLocale::Chinese) : QLocale(QLocale::English));
    fillBackend(f.server);
    f.signIn("sue");

    {
        // The student home's store button opens the page without arguments.
        PageView home(f.l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/StudentHomePage.qml")));
        QCOMPARE(home.find("open_marketplace")->property("text").toString(), s("Marketplace", "课程市场"));
        // The first synchronisation's overlay covers the page until it ends.
        auto *controller = home.page->property("controller").value<StudentHomePage *>();
        QVERIFY(controller);
        // Both conditions are needed: "no cycle running" would also hold before the first cycle
        // had begun, so the enrolments request must have reached the server too.
        QTRY_VERIFY_WITH_TIMEOUT(f.server.lastRequest("/api/enrollments") && !controller->cycleRunning(), kHangLimitMs);
        QSignalSpy pushed(&PageNavigator::instance(), &PageNavigator::pushRequested);
        home.click("open_marketplace");
        QTRY_COMPARE_WITH_TIMEOUT(pushed.count(), 1, kHangLimitMs);
        QCOMPARE(pushed.at(0).at(0).toUrl(), kPage);
        // The signal may carry a map of page arguments as its second value; a missing map and an
        // empty one both count as no arguments.
        QCOMPARE(pushed.at(0).size() > 1 ? pushed.at(0).at(1).toMap().size() : 0, 0);
    }
    {
        PageView view(f.l10n, kPage);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(view, "marketplace_course_1_subject"), QStringLiteral("Algebra I"), kHangLimitMs);
        // Tiles further down are made after the first frames.
        QTRY_COMPARE_WITH_TIMEOUT(textOf(view, "marketplace_course_10_subject"), QStringLiteral("Japanese"), kHangLimitMs);
        QCOMPARE(textOf(view, "marketplace_title"), s("Marketplace", "课程市场"));
        QCOMPARE(textOf(view, "marketplace_result_count"), QStringLiteral("12 result(s)"));
        // The subject contains tags, and the text property must hold them exactly as the server
        // sent them.
        QCOMPARE(textOf(view, "marketplace_course_5_subject"), QStringLiteral("English <b>Reading</b>"));
        QCOMPARE(textOf(view, "marketplace_course_1_download"), s("Download Course", "下载课程"));
        QVERIFY(enabled(view, "marketplace_course_1_download"));
        QCOMPARE(textOf(view, "marketplace_course_2_bundle"), s("Bundle: Not uploaded yet.", "课程包：尚未上传。"));
        QVERIFY(!enabled(view, "marketplace_course_2_download"));
        QCOMPARE(textOf(view, "marketplace_course_3_request"), s("Request pending.", "申请处理中。"));
        QVERIFY(!enabled(view, "marketplace_course_3_request"));
        QCOMPARE(textOf(view, "marketplace_course_4_status"), s("Request rejected.", "申请被拒绝。"));
        // A rejected request may be sent again, unlike the pending one of course 3, whose button
        // is disabled.
        QVERIFY(enabled(view, "marketplace_course_4_request"));
        QVERIFY(!shown(view, "marketplace_course_6_status"));
        QCOMPARE(textOf(view, "marketplace_showing"), QStringLiteral("Showing 1-10 of 12"));
        QVERIFY(!enabled(view, "marketplace_clear"));
        saveShot(view, "marketplace-student-" + lang);

        view.click("marketplace_next_page");
        QTRY_COMPARE_WITH_TIMEOUT(textOf(view, "marketplace_page_text"), QStringLiteral("Page 2 / 2"), kHangLimitMs);
        QVERIFY(!enabled(view, "marketplace_next_page"));
        saveShot(view, "marketplace-page2-" + lang);
        view.click("marketplace_previous_page");
        QTRY_COMPARE_WITH_TIMEOUT(textOf(view, "marketplace_page_text"), QStringLiteral("Page 1 / 2"), kHangLimitMs);

        // A label chip filters, picked with Space: the keyboard stays on it,
        // shown, and Tab goes on below it, not back to the top of the page.
        // Clear turns it off again.
        QQuickWindow *window = view.window.get();
        auto *chip = qobject_cast<QQuickItem *>(itemOf(view, "marketplace_label_2"));
        QVERIFY(chip);
        // Measured before the key press, because filtering may lay out the page anew. From here on
        // the checks ask the window for its focus item rather than using the chip pointer, so they
        // hold even if the chip is made again.
        const qreal chipY = chip->mapToScene(QPointF(0, 0)).y();
        // The focus reason matters: Qt Quick Controls set visualFocus only for focus gained by
        // keyboard, and that property is checked below.
        chip->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window, Qt::Key_Space);
        // Biology and Chemistry are the two courses with label 2.
        QTRY_COMPARE_WITH_TIMEOUT(textOf(view, "marketplace_result_count"), QStringLiteral("2 result(s)"), kHangLimitMs);
        QTRY_VERIFY(window->activeFocusItem()
                    && window->activeFocusItem()->objectName() == QLatin1String("marketplace_label_2"));
        QVERIFY(window->activeFocusItem()->property("visualFocus").toBool());
        QVERIFY(window->activeFocusItem()->property("checked").toBool());
        QTest::keyClick(window, Qt::Key_Tab);
        QVERIFY(window->activeFocusItem());
        // Scene coordinates grow downwards, so a larger y means the focus moved on below the chip.
        // On failure the name of the item that took the focus is printed.
        QVERIFY2(window->activeFocusItem()->mapToScene(QPointF(0, 0)).y() > chipY,
                 qPrintable(window->activeFocusItem()->objectName()));
        QVERIFY(enabled(view, "marketplace_clear"));
        view.click("marketplace_search");
        // Typed in capitals while Biology's description has "Cells", so the search must ignore
        // case and cover descriptions. The label is still on, so the count goes from 2 to 1, and
        // Clear must undo both to reach 12 again.
        for (const char c : {'C', 'E', 'L', 'L', 'S'})
            QTest::keyClick(view.window.get(), c);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(view, "marketplace_result_count"), QStringLiteral("1 result(s)"), kHangLimitMs);
        view.click("marketplace_clear");
        QTRY_COMPARE_WITH_TIMEOUT(textOf(view, "marketplace_result_count"), QStringLiteral("12 result(s)"), kHangLimitMs);
        QCOMPARE(textOf(view, "marketplace_search"), QString());

        // The enrolment dialog sends what was typed, then the card says so.
        QTRY_VERIFY_WITH_TIMEOUT(itemOf(view, "marketplace_course_6_request"), kHangLimitMs);
        view.click("marketplace_course_6_request");
        // "opened" turns true only when the opening transition has ended, so the typing and clicks
        // that follow meet a finished dialog.
        QTRY_VERIFY_WITH_TIMEOUT(view.find("marketplace_enroll_dialog")->property("opened").toBool(), kHangLimitMs);
        QCOMPARE(view.find("marketplace_enroll_dialog")->property("title").toString(),
                 s("Request enrollment for French", "申请加入 French"));
        view.type("marketplace_enroll_message", QStringLiteral("I would like to join."));
        saveShot(view, "marketplace-enroll-dialog-" + lang);
        view.click("marketplace_enroll_send");
        QTRY_COMPARE_WITH_TIMEOUT(textOf(view, "marketplace_message_text"), s("Enrollment request sent.", "申请已发送。"), kHangLimitMs);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(view, "marketplace_course_6_request"), s("Request pending.", "申请处理中。"), kHangLimitMs);
        std::string sent;
        for (const auto &r : f.server.requests())
            if (r.method == "POST" && r.path == "/api/enrollment-requests")
                sent = r.body;
        // The typed text must arrive in the body of the POST; the loop above keeps the last one
        // sent.
        QCOMPARE(Json::parse(sent).value("message", ""), std::string("I would like to join."));
        saveShot(view, "marketplace-message-" + lang);
        // A closing dialog still takes the clicks until it is gone.
        QTRY_VERIFY_WITH_TIMEOUT(!view.find("marketplace_enroll_dialog")->property("visible").toBool(), kHangLimitMs);
        // Emptied first, so that the notice checked below can only come from the copy button.
        SnackBarHost::instance().reset();
        view.click("marketplace_message_copy");
        const QString sentText = s("Enrollment request sent.", "申请已发送。");
        QCOMPARE(clipboardOr(sentText), sentText);
        QCOMPARE(SnackBarHost::instance().current(), s("Copied to clipboard.", "已复制到剪贴板。"));
        view.click("marketplace_message_clear");
        QTRY_VERIFY_WITH_TIMEOUT(!shown(view, "marketplace_message_card"), kHangLimitMs);

        view.click("marketplace_course_1_quit");
        QTRY_VERIFY_WITH_TIMEOUT(view.find("marketplace_quit_dialog")->property("opened").toBool(), kHangLimitMs);
        QCOMPARE(view.find("marketplace_quit_dialog")->property("title").toString(),
                 QStringLiteral("Request quit: Algebra I"));
        saveShot(view, "marketplace-quit-dialog-" + lang);
        // Cancelling leaves course 1 enrolled. The wait after it keeps the closing dialog from
        // taking the click on Refresh.
        view.click("marketplace_quit_cancel");
        QTRY_VERIFY_WITH_TIMEOUT(!view.find("marketplace_quit_dialog")->property("visible").toBool(), kHangLimitMs);

        // A failed load shows the error view; Retry brings the tiles back.
        f.server.setCannedResponse("GET", "/api/catalog/courses", 503, R"({"message":"Service unavailable."})");
        view.click("marketplace_refresh");
        QTRY_VERIFY_WITH_TIMEOUT(shown(view, "marketplace_error_view"), kHangLimitMs);
        // Only the prefix is translated; the server's own message is appended as it came, in both
        // languages.
        QCOMPARE(textOf(view, "marketplace_error_text"),
                 s("Failed to load marketplace: Service unavailable.", "加载市场失败：Service unavailable."));
        QVERIFY(!shown(view, "marketplace_pagination"));
        saveShot(view, "marketplace-error-" + lang);
        view.click("marketplace_error_copy");
        const QString errorText = textOf(view, "marketplace_error_text");
        QCOMPARE(clipboardOr(errorText), errorText);
        // The canned reply has to go before Retry is clicked, or the reload would get the 503
        // again.
        f.server.clearCannedResponses();
        view.click("marketplace_retry");
        QTRY_VERIFY_WITH_TIMEOUT(shown(view, "marketplace_course_1"), kHangLimitMs);
        QVERIFY(!shown(view, "marketplace_error_view"));
    }

    // A teacher sees the catalogue without states or buttons.
    runTask(f.app->auth()->logout());
    f.signIn("tara");
    // The student's pages went out of scope with the blocks above, so none of them is open during
    // the logout and the change of account.
    PageView teacher(f.l10n, kPage);
    // Waiting for a tile's text comes first because shown() is also false on a page that has not
    // loaded, and the negated checks below would then pass for nothing.
    QTRY_COMPARE_WITH_TIMEOUT(textOf(teacher, "marketplace_course_1_teacher"), s("Teacher: Ms Lee", "老师：Ms Lee"), kHangLimitMs);
    QVERIFY(!shown(teacher, "marketplace_course_1_download"));
    QVERIFY(!shown(teacher, "marketplace_course_3_request"));
    QVERIFY(!shown(teacher, "marketplace_course_3_status"));
    saveShot(teacher, "marketplace-teacher-" + lang);
}

void TestMarketplaceView::returningToTheWindowRefreshesRequestStateOnly_data()
{
    QTest::addColumn<QString>("sent"); // the request sent for Music before leaving: "", "enroll", "quit"
    QTest::addColumn<bool>("decided"); // the teacher decided it while the window was left
    QTest::addColumn<QString>("status"); // Music's status line after coming back; empty: none
    QTest::addColumn<QString>("message"); // the message card after coming back

    const QString requestSent = QStringLiteral("Enrollment request sent.");
    const QString quitSent = QStringLiteral("Quit request sent. Waiting for teacher approval.");
    // Each row follows Music, course 12. In "request approved meanwhile" the request is sent, the
    // enrolment appears while the window is left, and the status becomes "Enrolled."; the message
    // that a request was sent no longer holds, so it must be gone. In "quit approved meanwhile"
    // the enrolment disappears, and status and message both end up empty.
    QTest::newRow("nothing sent") << "" << false << "" << "";
    QTest::newRow("request still pending") << "enroll" << false << "Request pending." << requestSent;
    QTest::newRow("request approved meanwhile") << "enroll" << true << "Enrolled." << "";
    QTest::newRow("quit still pending") << "quit" << false << "Enrolled." << quitSent;
    QTest::newRow("quit approved meanwhile") << "quit" << true << "" << "";
}

// Coming back to the window brings the requests and enrolments the teacher
// decided meanwhile, and nothing else: the catalogue (one course more on the
// server now), the search, the page shown and a message still true stay.
void TestMarketplaceView::returningToTheWindowRefreshesRequestStateOnly()
{
    QFETCH(QString, sent);
    QFETCH(bool, decided);
    QFETCH(QString, status);
    QFETCH(QString, message);

    AppFixture f;
    Json catalog = fillBackend(f.server);
    const Json music{{"enrollment_id", 42}, {"course_id", 12}, {"teacher_id", 70}, {"course_subject", "Music"}};
    Json enrolled = kSeededEnrollments;
    // A student can only quit a course she is enrolled in, so the quit rows start with Music in
    // the list. This replaces the enrolments set by fillBackend and has to happen before the page
    // loads them.
    if (sent == QLatin1String("quit"))
        enrolled.push_back(music);
    f.server.setEnrollments(enrolled);
    f.signIn("sue");
    PageView view(f.l10n, kPage);
    auto *ctl = view.page->property("controller").value<MarketplacePage *>();
    QVERIFY(ctl);
    QTRY_VERIFY_WITH_TIMEOUT(!ctl->loading() && ctl->catalog()->resultCount() == 12, kHangLimitMs);

    if (!sent.isEmpty()) {
        // The dialog is opened through the controller because Music sits on page two and has no
        // tile to click yet.
        if (sent == QLatin1String("enroll"))
            ctl->requestEnrollment(12);
        else
            ctl->requestQuit(12);
        // The column value becomes part of the object names: "enroll" gives
        // marketplace_enroll_dialog and marketplace_enroll_send, so its spelling must match the
        // page.
        const QString dialog = QStringLiteral("marketplace_%1_dialog").arg(sent);
        QTRY_VERIFY_WITH_TIMEOUT(view.find(dialog)->property("opened").toBool(), kHangLimitMs);
        view.click(QStringLiteral("marketplace_%1_send").arg(sent));
        // Waits for the reload after sending to end as well, so that its requests are not mistaken
        // for the refresh counted later.
        QTRY_VERIFY_WITH_TIMEOUT(!ctl->persistentMessage().isEmpty() && !ctl->loading(), kHangLimitMs);
        QVERIFY2(!ctl->persistentMessageIsError(), qPrintable(ctl->persistentMessage()));
        for (const char *dialog : {"marketplace_enroll_dialog", "marketplace_quit_dialog"})
            QTRY_VERIFY_WITH_TIMEOUT(!view.find(dialog)->property("visible").toBool(), kHangLimitMs);
    }
    // "lee" matches the teacher's name, so all twelve courses stay and there is still a second
    // page. The course added later has the same teacher: had the catalogue been fetched again, the
    // count would be 13, not 12.
    ctl->catalog()->_updateSearchQuery(QStringLiteral("lee"));
    ctl->catalog()->nextPage();
    QTRY_COMPARE_WITH_TIMEOUT(textOf(view, "marketplace_page_text"), QStringLiteral("Page 2 / 2"), kHangLimitMs);
    QTRY_COMPARE_WITH_TIMEOUT(textOf(view, "marketplace_course_12_subject"), QStringLiteral("Music"), kHangLimitMs);

    // Meanwhile: the teacher decides, and another course is published.
    if (decided) {
        // An approval shows only in the enrolment list: Music is added for "enroll" and missing
        // for "quit". In undecided rows the server keeps the list set at the start.
        Json now = kSeededEnrollments;
        if (sent == QLatin1String("enroll"))
            now.push_back(music);
        f.server.setEnrollments(now);
    }
    catalog.push_back(course(13, "Zoology", "Year 9", "Animals.", {}, {}));
    f.server.setCatalog(catalog);
    // Counted directly before the window is left, so the differences below come from the return
    // alone.
    const int labels = requestsTo(f.server, "/api/subject-labels");
    const int courses = requestsTo(f.server, "/api/catalog/courses");
    const int enrollments = requestsTo(f.server, "/api/enrollments");
    const int requests = requestsTo(f.server, "/api/enrollment-requests");

    leaveAndReturn(view.window.get());
    QTRY_COMPARE_WITH_TIMEOUT(requestsTo(f.server, "/api/enrollment-requests"), requests + 1, kHangLimitMs);
    // A hidden status line may still hold text, so it counts as empty unless it is shown. QString
    // treats null and empty as equal, so this matches the "" in the table.
    QTRY_COMPARE_WITH_TIMEOUT(shown(view, "marketplace_course_12_status") ? textOf(view, "marketplace_course_12_status")
                                                                          : QString(),
                              status, kHangLimitMs);
    QTRY_COMPARE_WITH_TIMEOUT(ctl->persistentMessage(), message, kHangLimitMs);
    // Exactly one more: the return must fetch the enrolments, but not twice.
    QCOMPARE(requestsTo(f.server, "/api/enrollments"), enrollments + 1);
    QCOMPARE(requestsTo(f.server, "/api/catalog/courses"), courses);
    QCOMPARE(requestsTo(f.server, "/api/subject-labels"), labels);
    QCOMPARE(textOf(view, "marketplace_page_text"), QStringLiteral("Page 2 / 2"));
    QCOMPARE(ctl->catalog()->searchText(), QStringLiteral("lee"));
    // Still 12 although the server now offers 13, which shows that the page kept the catalogue it
    // had.
    QCOMPARE(ctl->catalog()->resultCount(), 12);
    QCOMPARE(textOf(view, "marketplace_course_12_subject"), QStringLiteral("Music"));
}

// Supplies main() with an application object and runs the slots. The moc output is included after
// it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestMarketplaceView)
#include "tst_marketplace_view.moc"
