// The keyboard on the study and teacher pages: real key events on the real
// pages, over the running application's services and the backend stand-in.
#include "ui/pages/page_fixture.h"

#include "app/keyboard_activation.h"
#include "db/app_database.h"
#include "services/tutoring/course_service.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/speech/stt_service.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "support/audio_fixtures.h"
#include "support/fake_audio_recorder.h"
#include "support/fake_provider_chat.h"
#include "support/fake_provider_server.h"
#include "support/settings_update.h"
#include "support/study_fixture.h"
#include "ui/pages/skilltree/skill_tree_detail_panel.h"
#include "ui/pages/skilltree/skill_tree_page.h"
#include "ui/pages/courses/teacher_course_actions.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/pages/session/tutor_session_page.h"

#include <QAccessible>
#include <QScopeGuard>
#include <QWheelEvent>
#include <utility>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

using Json = nlohmann::json;

namespace {

const QString kKeyPages = QStringLiteral("qrc:/qt/qml/Brightlore/pages/");


QString keyFocusName(QQuickWindow *window)
{
    QQuickItem *item = window->activeFocusItem();
    return item ? item->objectName() : QString();
}

// Items of an open popup sit in the window's overlay, outside the page.
QQuickItem *keyOverlayItem(QQuickWindow *window, const QString &name)
{
    QQuickItem *root = window->contentItem();
    while (root->parentItem())
        root = root->parentItem();
    return PageView::findItem(root, name);
}

// Presses Tab until the item named `name` has the keyboard; the names met
// on the way, in order.
QStringList keyTabTo(QQuickWindow *window, const QString &name, int limit = 80)
{
    QStringList seen;
    for (int i = 0; i < limit && keyFocusName(window) != name; ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        seen << keyFocusName(window);
    }
    return seen;
}

// The window's focus ring, as the root window has it.
QQuickItem *keyAttachFocusRing(PageView &view)
{
    QQmlComponent component(&view.engine);
    component.setData("import Brightlore\nFocusRing { z: 100001 }", QUrl());
    auto *ring = qobject_cast<QQuickItem *>(component.create());
    if (!ring)
        qFatal("%s", qPrintable(component.errorString()));
    ring->setProperty("window", QVariant::fromValue(view.window.get()));
    ring->setParentItem(view.window->contentItem());
    return ring;
}

QRectF keySceneRect(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// Contrast ratio of two colours (WCAG's relative luminance).
double keyContrast(QColor a, QColor b)
{
    const auto luminance = [](QColor c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The best contrast against `ground` among the pixels of the ring's band
// (between 1 and 5 pixels outside `target`) beside it (`sides`: at its left
// and right, as a tool bar's button has it) or above and below it.
double keyRingContrast(const QImage &frame, QQuickItem *target, QColor ground, bool sides = false)
{
    const QRectF r = keySceneRect(target);
    double best = 1;
    const auto sample = [&](qreal x, qreal y) {
        const QPoint p = QPointF(x, y).toPoint();
        if (frame.rect().contains(p))
            best = std::max(best, keyContrast(frame.pixelColor(p), ground));
    };
    for (int d = 1; d <= 5; ++d) {
        if (sides) {
            for (qreal y = r.top() + 8; y < r.bottom() - 8; y += 2) {
                sample(r.left() - d, y);
                sample(r.right() + d - 1, y);
            }
            continue;
        }
        for (qreal x = r.left() + 4; x < r.right() - 4; x += 2) {
            sample(x, r.top() - d);
            sample(x, r.bottom() + d - 1);
        }
    }
    return best;
}

void keyType(QQuickWindow *window, const QString &text)
{
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
}

QCoro::Task<> keyRecordAnswer(QCoro::Task<bool> question, std::optional<bool> *answer)
{
    *answer = co_await std::move(question);
}

// A teacher with a course of their own and a student assigned to a course
// with two sessions on one knowledge point. Built once.
struct KeyWorld {
    FakeAudioRecorder *recorder = nullptr; // owned by the speech-input service
    AppFixture f;
    FakeProviderServer provider;
    QTemporaryDir courseDir;
    qint64 teacherId = 0;
    qint64 studentId = 0;
    qint64 teacherCourse = 0;
    qint64 studentCourse = 0;
    QList<qint64> sessions;

    KeyWorld()
        : f(QLocale(QLocale::English), [this](AppServicesOptions &options) {
              options.audioRecorder = [this] {
                  auto made = std::make_unique<FakeAudioRecorder>();
                  recorder = made.get();
                  return made;
              };
          })
    {
        f.server.addAccount("tara", "pw", "teacher");
        f.server.addAccount("root", "pw", "admin");
        f.server.addAccount("pupil", "pw", "student");
        signIn("tara");
        teacherId = f.app->auth()->currentUser()->id;
        teacherCourse = db().createCourseVersion(teacherId, QStringLiteral("Algebra"), std::nullopt, 1, QString());
        signIn("pupil");
        studentId = f.app->auth()->currentUser()->id;

        // The course's teacher never signed in here, as on a student's own machine.
        const qint64 owner = db().createUser(QStringLiteral("owner"), AppDatabase::_remoteTeacherPlaceholderPinHash(),
                                             QStringLiteral("teacher"));
        const QString folder = courseDir.filePath(QStringLiteral("Maths"));
        QDir().mkpath(folder);
        StudyFixture::writeFileOrDie(folder + QStringLiteral("/contents.txt"),
                     "1 Numbers\n1.1 Counting\n1.2 Fractions\n1.3 Decimals\n");
        for (const char *kp : {"1", "1.1", "1.2", "1.3"})
            StudyFixture::writeFileOrDie(folder + QStringLiteral("/%1_lecture.txt").arg(QString::fromLatin1(kp)), "Lecture");
        const CourseLoadResult loaded = f.app->services().courseService().loadCourseFromFolder(
            QStringLiteral("Maths"), std::nullopt, folder, owner);
        if (!loaded.ok)
            qFatal("course did not load: %s", qPrintable(loaded.message));
        studentCourse = loaded.courseVersion->id;
        db().assignStudent(studentCourse, studentId);
        for (const char *title : {"First try", "Second try"}) {
            sessions << db().insert(ChatSessionsCompanion::insert(studentId, studentCourse, QStringLiteral("1.2")));
            db().renameSession(sessions.last(), QString::fromLatin1(title));
        }
        runTask(f.app->services().secureStorage().writeApiKeyForBaseUrl(provider.baseUrl(), QStringLiteral("sk-test")));
        SettingsUpdate u = updateFrom(*f.app->settings()->settings());
        u.baseUrl = provider.baseUrl();
        u.providerId = QStringLiteral("openai");
        u.model = QStringLiteral("gpt-4.1");
        u.llmMode = QStringLiteral("LIVE_RECORD");
        u.timeoutSeconds = 30;
        f.app->settings()->update(u);
    }

    AppDatabase &db() { return f.app->services().database(); }

    // The session screen's parameters for a session of the student's course.
    QVariantMap chatProperties(qint64 session, const QString &kp, bool readOnly = false)
    {
        return {{"sessionId", session},
                {"courseVersion", QVariant::fromValue(*db().getCourseVersionById(studentCourse))},
                {"node", QVariant::fromValue(*db().getCourseNodeByKey(studentCourse, kp))},
                {"readOnly", readOnly}};
    }

    void signIn(const char *name)
    {
        if (f.app->auth()->currentUser())
            runTask(f.app->auth()->logout());
        if (!runTask(f.app->auth()->login(QString::fromLatin1(name), QStringLiteral("pw"))))
            qFatal("sign-in failed");
    }
};

std::unique_ptr<KeyWorld> keyWorld;

// What a page of the pages folder is opened with, for the world's users.
QVariantMap keyPageProperties(KeyWorld &w, const QString &page)
{
    if (page == QLatin1String("ChatSessionPage"))
        return w.chatProperties(w.sessions.first(), QStringLiteral("1.2"), true);
    if (page == QLatin1String("SkillTreePage"))
        return {{"courseVersionId", w.studentCourse}};
    if (page == QLatin1String("StudentSessionsPage"))
        return {{"studentId", w.studentId}};
    if (page == QLatin1String("PromptSettingsPage"))
        return {{"teacherId", w.teacherId}};
    if (page == QLatin1String("CourseVersionPage"))
        return {{"teacherId", w.teacherId}, {"courseVersionId", w.teacherCourse}};
    return {};
}

// A page stack in a window, `page` (a file of the pages folder, without
// ".qml") pushed on it.
struct KeyPageStack {
    QTemporaryDir dir;
    std::unique_ptr<PageView> view;
    QQuickItem *stack = nullptr;

    explicit KeyPageStack(const QString &page, const QVariantMap &properties = {})
    {
        const QString file = dir.filePath(QStringLiteral("KeyStack.qml"));
        StudyFixture::writeFileOrDie(file, StudyFixture::kNavigatorStackQml);
        view = std::make_unique<PageView>(keyWorld->f.l10n, QUrl::fromLocalFile(file), QVariantMap{}, QSize(1100, 800));
        stack = view->page;
        PageNavigator::instance().push(QUrl(kKeyPages + page + QStringLiteral(".qml")), properties);
    }
};

// The tool bar of the page pushed onto the stack, once the push has ended and
// the bar is laid out; null when that did not come within the hang limit.
QQuickItem *keyShownHeader(KeyPageStack &s)
{
    const bool pushed = QTest::qWaitFor(
        [&] { return s.stack->property("depth").toInt() == 2 && !s.stack->property("busy").toBool(); }, kHangLimitMs);
    auto *shown = pushed ? s.stack->property("currentItem").value<QQuickItem *>() : nullptr;
    auto *header = shown ? shown->property("header").value<QQuickItem *>() : nullptr;
    if (!header || !QTest::qWaitFor([&] { return header->height() > 0; }, kHangLimitMs))
        return nullptr;
    return header;
}

// A page stack in a window, the skill tree of the student's course on it.
// The marketplace's catalog: one course of another teacher.
Json oneCourseCatalog()
{
    return Json::array({{{"course_id", 6},
                         {"subject", "French"},
                         {"grade", "Year 8"},
                         {"description", ""},
                         {"teacher_id", 70},
                         {"teacher_name", "Ms Lee"},
                         {"subject_labels", Json::array()}}});
}

struct KeyTreeStack {
    QTemporaryDir dir;
    std::unique_ptr<PageView> view;
    QQuickItem *stack = nullptr;
    QQuickItem *treeItem = nullptr;
    SkillTreePage *tree = nullptr;

    KeyTreeStack()
    {
        const QString file = dir.filePath(QStringLiteral("KeyStack.qml"));
        StudyFixture::writeFileOrDie(file, StudyFixture::kNavigatorStackQml);
        view = std::make_unique<PageView>(keyWorld->f.l10n, QUrl::fromLocalFile(file), QVariantMap{}, QSize(1280, 860));
        stack = view->page;
        PageNavigator::instance().pushNamed(QStringLiteral("SkillTreePage"),
                                            {{"courseVersionId", keyWorld->studentCourse}});
    }
    bool ready()
    {
        if (stack->property("depth").toInt() != 2 || stack->property("busy").toBool())
            return false;
        treeItem = stack->property("currentItem").value<QQuickItem *>();
        tree = treeItem ? treeItem->property("controller").value<SkillTreePage *>() : nullptr;
        return tree && tree->bodyKind() == QLatin1String("tree");
    }
    QQuickWindow *window() const { return view->window.get(); }
    // The tree, once shown, with a node selected and the named item made.
    bool showSelected(const QString &id, const QString &made)
    {
        if (!QTest::qWaitFor([this] { return ready(); }))
            return false;
        tree->selectNodeById(id);
        return QTest::qWaitFor([&] { return PageView::findItem(treeItem, made) != nullptr; });
    }
};

} // namespace

class TestKeyboardPaths : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        // As the application does at start: Enter presses a focused button.
        KeyboardActivation::install();
        keyWorld = std::make_unique<KeyWorld>();
    }
    void cleanupTestCase() { keyWorld.reset(); }
    void init() { SnackBarHost::instance().reset(); }

    void escapeGoesBack_data();
    void escapeGoesBack();
    void enrolmentRequestOpensInItsField();
    void folderPickerOpensFoldersWithEnter();
    void marketplaceLearnsOfAnApproval();
    void studentCourseOpensFromTheKeyboard();
    void treeItemsOpenFromTheKeyboard_data();
    void treeItemsOpenFromTheKeyboard();
    void treeNodesByArrowsAndEnter();
    void treeNodeChosenByPointerOpensWithEnter();
    void sessionPickerFromTheKeyboard_data();
    void sessionPickerFromTheKeyboard();
    void escapeStopsARunningTurn();
    void uploadConfirmationKeys_data();
    void uploadConfirmationKeys();
    void subjectLabelsTabOrder();
    void dialogsOpenInTheirFirstField_data();
    void dialogsOpenInTheirFirstField();
    void microphoneHeldFromTheKeyboard_data();
    void microphoneHeldFromTheKeyboard();
    void sendingWhileScrolledUpShowsTheEnd();
    void teacherHomeTabKeepsTheFocusedCardInView_data();
    void teacherHomeTabKeepsTheFocusedCardInView();
    void focusRingStandsOut_data();
    void focusRingStandsOut();
    void toolBarsAreDrawn_data();
    void toolBarsAreDrawn();
    void toolButtonHighlightStaysOnItsButton_data();
    void toolButtonHighlightStaysOnItsButton();
    void fieldsAndButtonsAreDrawn_data();
    void fieldsAndButtonsAreDrawn();
};

void TestKeyboardPaths::escapeGoesBack_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("objectName");
    QTest::addColumn<QString>("signedIn");
    QTest::newRow("model call logs") << "LlmLogsPage" << "llm_logs_page" << "tara";
    QTest::newRow("speech logs") << "TtsLogsPage" << "tts_logs_page" << "tara";
    QTest::newRow("prompt settings") << "PromptSettingsPage" << "prompt_settings_page" << "tara";
    QTest::newRow("course loading") << "CourseVersionPage" << "course_version_page" << "tara";
    QTest::newRow("marketplace, teacher") << "MarketplacePage" << "marketplace_page" << "tara";
    QTest::newRow("marketplace, student") << "MarketplacePage" << "marketplace_page" << "pupil";
    QTest::newRow("enrolment requests") << "TeacherEnrollmentRequestsPage" << "teacher_enrollment_requests_page"
                                        << "tara";
    QTest::newRow("bundle versions") << "BundleVersionsPage" << "bundle_versions_page" << "tara";
    QTest::newRow("subject admin") << "SubjectAdminPage" << "subject_admin_page" << "tara";
    QTest::newRow("student sessions") << "StudentSessionsPage" << "student_sessions_page" << "tara";
}

void TestKeyboardPaths::escapeGoesBack()
{
    QFETCH(QString, page);
    QFETCH(QString, objectName);
    QFETCH(QString, signedIn);
    KeyWorld &w = *keyWorld;
    w.signIn(qPrintable(signedIn));
    QVariantMap properties;
    if (page == QLatin1String("PromptSettingsPage"))
        properties = {{"teacherId", w.teacherId}};
    else if (page == QLatin1String("CourseVersionPage"))
        properties = {{"teacherId", w.teacherId}, {"courseVersionId", w.teacherCourse}};
    else if (page == QLatin1String("BundleVersionsPage"))
        properties = {{"remoteCourseId", 5}, {"courseName", QStringLiteral("Algebra")}};
    else if (page == QLatin1String("StudentSessionsPage"))
        properties = {{"studentId", w.studentId}};

    KeyPageStack s(page, properties);
    PageView &view = *s.view;
    QQuickItem *stack = s.stack;
    QTRY_COMPARE(stack->property("depth").toInt(), 2);
    QTRY_VERIFY(!stack->property("busy").toBool());
    auto *shown = stack->property("currentItem").value<QQuickItem *>();
    QCOMPARE(shown->objectName(), objectName);
    // The page takes the keyboard when shown (the marketplace in its search
    // field); nothing was clicked first.
    QTRY_VERIFY(shown->hasActiveFocus() || shown->isAncestorOf(view.window->activeFocusItem()));
    if (page == QLatin1String("MarketplacePage"))
        QTRY_COMPARE(keyFocusName(view.window.get()), QStringLiteral("marketplace_search"));

    QTest::keyClick(view.window.get(), Qt::Key_Escape);
    QTRY_COMPARE(stack->property("depth").toInt(), 1);
    QCOMPARE(stack->property("currentItem").value<QQuickItem *>()->objectName(), QStringLiteral("stack_base"));
}

// The course loading page's folder picker by keyboard alone: Enter on a
// folder opens it, as a double click does, and the folder chosen with the
// arrows and "Open" becomes the course folder.
void TestKeyboardPaths::folderPickerOpensFoldersWithEnter()
{
    KeyWorld &w = *keyWorld;
    w.signIn("tara");
    QTemporaryDir root;
    const QString courses = root.filePath(QStringLiteral("Courses"));
    QDir().mkpath(courses + QStringLiteral("/Algebra"));
    QDir().mkpath(courses + QStringLiteral("/Geometry"));
    StudyFixture::writeFileOrDie(courses + QStringLiteral("/Geometry/contents.txt"), "1 Shapes\n1.1 Angles\n");
    for (const char *kp : {"1", "1.1"})
        StudyFixture::writeFileOrDie(courses + QStringLiteral("/Geometry/%1_lecture.txt").arg(QLatin1String(kp)),
                                     "Lecture");

    KeyPageStack s(QStringLiteral("CourseVersionPage"), {{"teacherId", w.teacherId}});
    QQuickWindow *window = s.view->window.get();
    QTRY_COMPARE(s.stack->property("depth").toInt(), 2);
    QTRY_VERIFY(!s.stack->property("busy").toBool());
    auto *page = s.stack->property("currentItem").value<QQuickItem *>();
    auto *controller = page->property("controller").value<QObject *>();
    QObject *dialog = page->findChild<QObject *>(QStringLiteral("course_folder_dialog"));
    QVERIFY(dialog);
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(root.path()));
    // The page opens in its folder field.
    QTRY_COMPARE(keyFocusName(window), QStringLiteral("course_folder"));
    keyTabTo(window, QStringLiteral("browse_course_folder"));
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_VERIFY(dialog->property("visible").toBool());

    // The chooser opens on its list, nothing chosen: Down chooses
    // "Courses", the one entry, and Enter opens it.
    QTRY_VERIFY(dialog->property("opened").toBool());
    QTRY_COMPARE(keyFocusName(window), QStringLiteral("file_chooser_list"));
    QTest::keyClick(window, Qt::Key_Down);
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_COMPARE(dialog->property("currentFolder").toUrl(), QUrl::fromLocalFile(courses));
    QVERIFY(dialog->property("visible").toBool());
    // The folder is listed in the background: both entries first.
    const std::function<bool(QQuickItem *)> lists = [&](QQuickItem *item) {
        if (item->isVisible() && item->property("text").toString() == QLatin1String("Geometry"))
            return true;
        for (QQuickItem *child : item->childItems())
            if (lists(child))
                return true;
        return false;
    };
    QTRY_VERIFY(lists(window->contentItem()));
    // Down to "Geometry" (after "Algebra"), then Tab on to "Open" and Enter.
    QTest::keyClick(window, Qt::Key_Down);
    QTest::keyClick(window, Qt::Key_Down);
    QStringList seen;
    for (int i = 0; i < 12; ++i) {
        QQuickItem *focused = window->activeFocusItem();
        if (focused && focused->property("text").toString() == QLatin1String("Open"))
            break;
        QTest::keyClick(window, Qt::Key_Tab);
        seen << (window->activeFocusItem() ? window->activeFocusItem()->property("text").toString() : QString());
    }
    QVERIFY2(window->activeFocusItem()->property("text").toString() == QLatin1String("Open"),
             qPrintable(seen.join(QLatin1Char(','))));
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QTRY_COMPARE(controller->property("folderText").toString(),
                 QDir::toNativeSeparators(courses + QStringLiteral("/Geometry")));
}

void TestKeyboardPaths::enrolmentRequestOpensInItsField()
{
    KeyWorld &w = *keyWorld;
    w.signIn("pupil");
    w.f.server.setCatalog(oneCourseCatalog());
    KeyPageStack s(QStringLiteral("MarketplacePage"));
    PageView &view = *s.view;
    QQuickItem *stack = s.stack;
    QTRY_COMPARE(stack->property("depth").toInt(), 2);
    auto *page = stack->property("currentItem").value<QQuickItem *>();
    QTRY_VERIFY_WITH_TIMEOUT(PageView::findItem(page, QStringLiteral("marketplace_course_6_request")), kHangLimitMs);
    QTRY_VERIFY(PageView::findItem(page, QStringLiteral("marketplace_course_6_request"))->isEnabled());

    // From the search field, where the page opens, to the course's request
    // button, then Enter.
    QTRY_COMPARE(keyFocusName(view.window.get()), QStringLiteral("marketplace_search"));
    const QStringList path = keyTabTo(view.window.get(), QStringLiteral("marketplace_course_6_request"));
    QVERIFY2(keyFocusName(view.window.get()) == QLatin1String("marketplace_course_6_request"),
             qPrintable(path.join(QLatin1Char(','))));
    QTest::keyClick(view.window.get(), Qt::Key_Return);
    QObject *dialog = page->findChild<QObject *>(QStringLiteral("marketplace_enroll_dialog"));
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->property("opened").toBool());

    // Typing goes straight into the message; Esc closes only the dialog.
    QTRY_COMPARE(keyFocusName(view.window.get()), QStringLiteral("marketplace_enroll_message"));
    for (const char c : {'H', 'i', '!'})
        QTest::keyClick(view.window.get(), c);
    QCOMPARE(page->findChild<QObject *>(QStringLiteral("marketplace_enroll_message"))->property("text").toString(),
             QStringLiteral("Hi!"));
    QTest::keyClick(view.window.get(), Qt::Key_Escape);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(stack->property("depth").toInt(), 2);

    // Back on the button: Enter opens the dialog again, and Enter in the
    // message sends the request with it.
    QTRY_COMPARE(keyFocusName(view.window.get()), QStringLiteral("marketplace_course_6_request"));
    const auto sent = [&w] {
        std::vector<std::string> bodies;
        for (const auto &r : w.f.server.requests())
            if (r.method == "POST" && r.path == "/api/enrollment-requests")
                bodies.push_back(r.body);
        return bodies;
    };
    const size_t before = sent().size();
    QTest::keyClick(view.window.get(), Qt::Key_Return);
    QTRY_VERIFY(dialog->property("opened").toBool());
    QTRY_COMPARE(keyFocusName(view.window.get()), QStringLiteral("marketplace_enroll_message"));
    for (const char c : {'O', 'k'})
        QTest::keyClick(view.window.get(), c);
    QTest::keyClick(view.window.get(), Qt::Key_Return);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QTRY_COMPARE_WITH_TIMEOUT(sent().size(), before + 1, kHangLimitMs);
    QCOMPARE(Json::parse(sent().back()).value("message", std::string()), std::string("Ok"));

    // The page has the keyboard back: the next Esc leaves it.
    QTest::keyClick(view.window.get(), Qt::Key_Escape);
    QTRY_COMPARE(stack->property("depth").toInt(), 1);
}

// A request the teacher decided while the marketplace stood open shows when
// the student comes back to the window; the page opens in its search field.
void TestKeyboardPaths::marketplaceLearnsOfAnApproval()
{
    KeyWorld &w = *keyWorld;
    w.signIn("pupil");
    w.f.server.setCatalog(oneCourseCatalog());
    w.f.server.setStudentRequests(Json::array({{{"id", 31}, {"course_id", 6}, {"status", "pending"}}}));
    const auto restore = qScopeGuard([&w] { w.f.server.setStudentRequests(Json::array()); });
    KeyPageStack s(QStringLiteral("MarketplacePage"));
    QQuickWindow *window = s.view->window.get();
    QTRY_COMPARE(s.stack->property("depth").toInt(), 2);
    auto *page = s.stack->property("currentItem").value<QQuickItem *>();
    QTRY_COMPARE(keyFocusName(window), QStringLiteral("marketplace_search"));
    const auto status = [page] {
        QQuickItem *item = PageView::findItem(page, QStringLiteral("marketplace_course_6_status"));
        return item && item->isVisible() ? item->property("text").toString() : QString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Request pending."), kHangLimitMs);
    window->requestActivate();
    QTRY_VERIFY(window->isActive());
    auto *controller = page->property("controller").value<QObject *>();
    QTRY_VERIFY(!controller->property("loading").toBool());

    // The teacher approves; the student works in another window meanwhile.
    w.f.server.setStudentRequests(Json::array({{{"id", 31}, {"course_id", 6}, {"status", "approved"}}}));
    QWindow other;
    other.resize(100, 100);
    other.show();
    other.requestActivate();
    QTRY_VERIFY(!window->isActive());
    QCOMPARE(status(), QStringLiteral("Request pending."));
    window->requestActivate();
    QTRY_VERIFY(window->isActive());
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Request approved."), kHangLimitMs);
    // Typing goes to the search field, and Esc still leaves.
    QTRY_COMPARE(keyFocusName(window), QStringLiteral("marketplace_search"));
    QTest::keyClick(window, Qt::Key_Escape);
    QTRY_COMPARE(s.stack->property("depth").toInt(), 1);
}

// The course list's rows are reached with Tab like its buttons, and Enter
// opens the course's skill tree.
void TestKeyboardPaths::studentCourseOpensFromTheKeyboard()
{
    KeyWorld &w = *keyWorld;
    w.signIn("pupil");
    KeyPageStack s(QStringLiteral("StudentHomePage"));
    PageView &view = *s.view;
    QQuickItem *stack = s.stack;
    QTRY_COMPARE(stack->property("depth").toInt(), 2);
    auto *page = stack->property("currentItem").value<QQuickItem *>();
    const QString row = QStringLiteral("course_open_%1").arg(w.studentCourse);
    QTRY_VERIFY_WITH_TIMEOUT(PageView::findItem(page, row) && PageView::findItem(page, row)->isEnabled(), kHangLimitMs);

    const QStringList path = keyTabTo(view.window.get(), row);
    QVERIFY2(keyFocusName(view.window.get()) == row, qPrintable(path.join(QLatin1Char(','))));
    QTest::keyClick(view.window.get(), Qt::Key_Return);
    QTRY_COMPARE(stack->property("depth").toInt(), 3);
    QTRY_COMPARE(stack->property("currentItem").value<QQuickItem *>()->objectName(), QStringLiteral("skill_tree_page"));
    // Esc comes back to the list, the focus on the course again.
    QTest::keyClick(view.window.get(), Qt::Key_Escape);
    QTRY_COMPARE(stack->property("depth").toInt(), 2);
    QTRY_COMPARE(keyFocusName(view.window.get()), row);
}

void TestKeyboardPaths::treeItemsOpenFromTheKeyboard_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("graph node, Enter") << "tree_node_1.3" << int(Qt::Key_Return) << int(Qt::NoModifier);
    QTest::newRow("graph node, keypad Enter") << "tree_node_1.3" << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    QTest::newRow("graph node, Space") << "tree_node_1.3" << int(Qt::Key_Space) << int(Qt::NoModifier);
    QTest::newRow("detail row, Enter") << "tree_row_1.2" << int(Qt::Key_Return) << int(Qt::NoModifier);
    QTest::newRow("detail row, Space") << "tree_row_1.2" << int(Qt::Key_Space) << int(Qt::NoModifier);
    // The root has no stored knowledge point: its failure answers Enter.
    QTest::newRow("root row, Enter") << "tree_row_math" << int(Qt::Key_Return) << int(Qt::NoModifier);
}

void TestKeyboardPaths::treeItemsOpenFromTheKeyboard()
{
    QFETCH(QString, item);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    keyWorld->signIn("pupil");
    KeyTreeStack s;
    QVERIFY(s.showSelected(QStringLiteral("1.1"), QStringLiteral("tree_row_1.2")));
    QTRY_VERIFY(PageView::findItem(s.treeItem, QStringLiteral("tree_node_1.3")));

    // Tab reaches the item from the page.
    QTRY_VERIFY(s.treeItem->hasActiveFocus());
    const QStringList path = keyTabTo(s.window(), item);
    QVERIFY2(keyFocusName(s.window()) == item, qPrintable(path.join(QLatin1Char(','))));
    // It shows that it has the keyboard, though it is not the selected one.
    QObject *frame = PageView::findItem(s.treeItem, item)->property("border").value<QObject *>();
    QVERIFY(frame);
    QVERIFY2(frame->property("color").value<QColor>().alpha() > 0, "the item with the keyboard shows no frame");
    QTest::keyClick(s.window(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    if (item.startsWith(QLatin1String("tree_node_"))) {
        // A node is selected as a tap selects it.
        QTRY_COMPARE(s.tree->selectedIdText(), QStringLiteral("1.3"));
        QVERIFY(!s.tree->detail()->pickerVisible());
        // The graph is made anew; the selected node keeps the keyboard and shows it.
        QTRY_COMPARE(keyFocusName(s.window()), item);
        QVERIFY(s.window()->activeFocusItem()->property("visualFocus").toBool());
        QVERIFY(PageView::findItem(s.treeItem, item) == s.window()->activeFocusItem());
    } else if (item == QLatin1String("tree_row_math")) {
        QTRY_VERIFY(s.tree->detail()->errorVisible());
        QTRY_COMPARE(keyFocusName(s.window()), QStringLiteral("tree_error_close"));
        QVERIFY(s.window()->activeFocusItem()->property("visualFocus").toBool());
        QTest::keyClick(s.window(), Qt::Key_Return);
        QTRY_VERIFY(!s.tree->detail()->errorVisible());
        QTRY_VERIFY(!s.tree->detail()->tapRunning());
    } else {
        // A row opens its sessions as a tap does.
        QTRY_VERIFY(s.tree->detail()->pickerVisible());
        QTest::keyClick(s.window(), Qt::Key_Escape);
        QTRY_VERIFY(!s.tree->detail()->pickerVisible());
        QTRY_VERIFY(!s.tree->detail()->tapRunning());
    }
    QCOMPARE(s.stack->property("depth").toInt(), 2);
    // The page still has the keyboard: Esc goes back.
    QTest::keyClick(s.window(), Qt::Key_Escape);
    QTRY_COMPARE(s.stack->property("depth").toInt(), 1);
}

// The graph's squares carry no text: each has its id and title as its
// name. The arrows open and close a branch without selecting it, and Enter
// on the selected knowledge point opens it as its detail row does.
void TestKeyboardPaths::treeNodesByArrowsAndEnter()
{
    keyWorld->signIn("pupil");
    KeyTreeStack s;
    QVERIFY(s.showSelected(QStringLiteral("1.1"), QStringLiteral("tree_node_1.2")));
    QTRY_VERIFY(s.treeItem->hasActiveFocus());
    QQuickWindow *window = s.window();

    const QString branch = QStringLiteral("tree_node_1");
    const QStringList path = keyTabTo(window, branch);
    QVERIFY2(keyFocusName(window) == branch, qPrintable(path.join(QLatin1Char(','))));
    QAccessibleInterface *named = QAccessible::queryAccessibleInterface(window->activeFocusItem());
    QVERIFY(named);
    QCOMPARE(named->text(QAccessible::Name), QStringLiteral("1 Numbers"));
    QAccessibleInterface *root = QAccessible::queryAccessibleInterface(PageView::findItem(s.treeItem, QStringLiteral("tree_node_math")));
    QVERIFY(root);
    QVERIFY(!root->text(QAccessible::Name).isEmpty());
    auto *leaf = PageView::findItem(s.treeItem, QStringLiteral("tree_node_1.2"));
    QCOMPARE(QAccessible::queryAccessibleInterface(leaf)->text(QAccessible::Name), QStringLiteral("1.2 Fractions"));

    // Left closes the branch, Right opens it again; the selection stays
    // and the branch keeps the keyboard.
    QTest::keyClick(window, Qt::Key_Left);
    QTRY_VERIFY(!PageView::findItem(s.treeItem, QStringLiteral("tree_node_1.2")));
    QCOMPARE(s.tree->selectedIdText(), QStringLiteral("1.1"));
    QTRY_COMPARE(keyFocusName(window), branch);
    QTest::keyClick(window, Qt::Key_Left); // already closed: nothing
    QTest::keyClick(window, Qt::Key_Right);
    QTRY_VERIFY(PageView::findItem(s.treeItem, QStringLiteral("tree_node_1.2")));
    QCOMPARE(s.tree->selectedIdText(), QStringLiteral("1.1"));
    QTRY_COMPARE(keyFocusName(window), branch);

    // Enter selects a knowledge point, and Enter again opens it.
    keyTabTo(window, QStringLiteral("tree_node_1.2"));
    QCOMPARE(keyFocusName(window), QStringLiteral("tree_node_1.2"));
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_COMPARE(s.tree->selectedIdText(), QStringLiteral("1.2"));
    QTRY_COMPARE(keyFocusName(window), QStringLiteral("tree_node_1.2"));
    QVERIFY(!s.tree->detail()->pickerVisible());
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_VERIFY(s.tree->detail()->pickerVisible());
    QCOMPARE(s.tree->selectedIdText(), QStringLiteral("1.2"));
    QTest::keyClick(window, Qt::Key_Escape);
    QTRY_VERIFY(!s.tree->detail()->pickerVisible());
    QTRY_VERIFY(!s.tree->detail()->tapRunning());
    QCOMPARE(s.stack->property("depth").toInt(), 2);
}

// A node chosen with the pointer leaves the keyboard with the page: Enter
// opens it as Enter on the node would. Enter in the search field stays the
// field's.
void TestKeyboardPaths::treeNodeChosenByPointerOpensWithEnter()
{
    keyWorld->signIn("pupil");
    KeyTreeStack s;
    QVERIFY(s.showSelected(QStringLiteral("1.1"), QStringLiteral("tree_node_1.2")));
    QQuickWindow *window = s.window();
    QTRY_VERIFY(window->activeFocusItem() == s.treeItem);

    QQuickItem *node = PageView::findItem(s.treeItem, QStringLiteral("tree_node_1.2"));
    const QPoint centre = node->mapToScene(QPointF(node->width() / 2, node->height() / 2)).toPoint();
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
    QTRY_COMPARE(s.tree->selectedIdText(), QStringLiteral("1.2"));
    QVERIFY(!s.tree->detail()->pickerVisible());
    QCOMPARE(window->activeFocusItem(), s.treeItem);
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_VERIFY(s.tree->detail()->pickerVisible());
    QTest::keyClick(window, Qt::Key_Escape);
    QTRY_VERIFY(!s.tree->detail()->pickerVisible());
    QTRY_VERIFY(!s.tree->detail()->tapRunning());
    QCOMPARE(s.stack->property("depth").toInt(), 2);

    auto *search = PageView::findItem(s.treeItem, QStringLiteral("tree_search"));
    QVERIFY(search);
    search->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_Return);
    QVERIFY(!s.tree->detail()->tapRunning());
    QVERIFY(!s.tree->detail()->pickerVisible());
    QCOMPARE(s.stack->property("depth").toInt(), 2);
}

void TestKeyboardPaths::sessionPickerFromTheKeyboard_data()
{
    // Keys pressed in the sheet before the last: t = Tab, T = Shift+Tab,
    // d = Down, u = Up.
    QTest::addColumn<QString>("moves");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("session"); // -1: the new-session tile, answered no; -2: answered yes
    QTest::newRow("first tile, Enter") << "" << int(Qt::Key_Return) << 0;
    QTest::newRow("first tile, Space") << "" << int(Qt::Key_Space) << 0;
    QTest::newRow("down to the second, Enter") << "d" << int(Qt::Key_Return) << 1;
    QTest::newRow("tab to the second, Space") << "t" << int(Qt::Key_Space) << 1;
    QTest::newRow("down and up again, Enter") << "du" << int(Qt::Key_Return) << 0;
    QTest::newRow("back to new, Enter") << "T" << int(Qt::Key_Return) << -1;
    QTest::newRow("back to new, Enter twice") << "T" << int(Qt::Key_Return) << -2;
}

void TestKeyboardPaths::sessionPickerFromTheKeyboard()
{
    QFETCH(QString, moves);
    QFETCH(int, key);
    QFETCH(int, session);
    KeyWorld &w = *keyWorld;
    w.signIn("pupil");
    KeyTreeStack s;
    QTRY_VERIFY(s.ready());
    s.tree->selectNodeById(QStringLiteral("1.2"));
    QTRY_VERIFY(PageView::findItem(s.treeItem, QStringLiteral("tree_row_1.2")));
    QQuickItem *row = PageView::findItem(s.treeItem, QStringLiteral("tree_row_1.2"));
    row->forceActiveFocus();
    QTest::keyClick(s.window(), Qt::Key_Return);
    QTRY_VERIFY(s.tree->detail()->pickerVisible());
    auto *picker = s.treeItem->findChild<QObject *>(QStringLiteral("tree_session_picker"));
    QVERIFY(picker);
    QTRY_VERIFY(picker->property("opened").toBool());

    // The tiles in the sheet's order.
    auto *list = keyOverlayItem(s.window(), QStringLiteral("tree_picker_list"));
    QVERIFY(list);
    QTRY_COMPARE(list->property("count").toInt(), 2);
    const auto tileName = [&](int index) {
        QQuickItem *tile = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, tile), Q_ARG(int, index));
        return tile ? tile->objectName() : QString();
    };
    QTRY_VERIFY(!tileName(1).isEmpty());
    const QString first = tileName(0);
    const QString second = tileName(1);
    QTRY_COMPARE(keyFocusName(s.window()), first);
    // The tile with the keyboard shows it (the ring is drawn around a
    // control with visual focus), the first on opening and after each move.
    QVERIFY(s.window()->activeFocusItem()->property("visualFocus").toBool());
    for (const QChar move : moves) {
        if (move == QLatin1Char('d'))
            QTest::keyClick(s.window(), Qt::Key_Down);
        else if (move == QLatin1Char('u'))
            QTest::keyClick(s.window(), Qt::Key_Up);
        else if (move == QLatin1Char('t'))
            QTest::keyClick(s.window(), Qt::Key_Tab);
        else
            QTest::keyClick(s.window(), Qt::Key_Backtab, Qt::ShiftModifier);
    }
    const QString expected = session < 0 ? QStringLiteral("tree_picker_new") : session == 0 ? first : second;
    QTRY_COMPARE(keyFocusName(s.window()), expected);
    QVERIFY(s.window()->activeFocusItem()->property("visualFocus").toBool());
    QTest::keyClick(s.window(), Qt::Key(key));

    if (session < 0) {
        // The new-session tile asks first; Esc there answers no and leaves
        // the sheet open beneath, with the keyboard; Esc again closes it.
        QTRY_VERIFY(s.tree->detail()->confirmVisible());
        auto *confirm = s.treeItem->findChild<QObject *>(QStringLiteral("tree_confirm_dialog"));
        QVERIFY(confirm);
        QTRY_VERIFY(confirm->property("opened").toBool());
        // The question opens with the keyboard on its start button, shown.
        QTRY_COMPARE(keyFocusName(s.window()), QStringLiteral("tree_confirm_start"));
        QVERIFY(s.window()->activeFocusItem()->property("visualFocus").toBool());
        if (session == -2) {
            const auto sessionsOn12 = [&] {
                return w.db().getSessionsForNode(w.studentCourse, QStringLiteral("1.2"), w.studentId);
            };
            const size_t before = sessionsOn12().size();
            QTest::keyClick(s.window(), Qt::Key_Return);
            QTRY_COMPARE(s.stack->property("depth").toInt(), 3);
            auto *chat = s.stack->property("currentItem").value<QQuickItem *>();
            QCOMPARE(chat->objectName(), QStringLiteral("chat_session_page"));
            const std::vector<ChatSession> after = sessionsOn12();
            QCOMPARE(after.size(), before + 1);
            QCOMPARE(chat->property("sessionId").toLongLong(), after.back().id);
            QTRY_VERIFY(!s.stack->property("busy").toBool());
            QTRY_VERIFY(!s.tree->detail()->tapRunning());
            // The other rows and tests find the node's two sessions.
            // Its first turn fails (the stand-in has no answer); the failure
            // opens with the keyboard on Close, and Enter ends the turn.
            QObject *failure = nullptr;
            QTRY_VERIFY((failure = chat->findChild<QObject *>(QStringLiteral("chat_error_dialog")))
                        && failure->property("opened").toBool());
            QTRY_COMPARE(keyFocusName(s.window()), QStringLiteral("chat_error_close"));
            QTest::keyClick(s.window(), Qt::Key_Return);
            auto *controller = chat->property("controller").value<QObject *>();
            QVERIFY(controller);
            QTRY_VERIFY(!controller->property("isSending").toBool());
            s.view.reset();
            w.db().deleteSessionsWithMessages({after.back().id});
            return;
        }
        QTest::keyClick(s.window(), Qt::Key_Escape);
        QTRY_VERIFY(!s.tree->detail()->confirmVisible());
        QTRY_VERIFY(!confirm->property("visible").toBool());
        QVERIFY(s.tree->detail()->pickerVisible());
        QTest::keyClick(s.window(), Qt::Key_Escape);
        QTRY_VERIFY(!s.tree->detail()->pickerVisible());
        QTRY_VERIFY(!s.tree->detail()->tapRunning());
        return;
    }
    QTRY_COMPARE(s.stack->property("depth").toInt(), 3);
    auto *chat = s.stack->property("currentItem").value<QQuickItem *>();
    QCOMPARE(chat->objectName(), QStringLiteral("chat_session_page"));
    QCOMPARE(QStringLiteral("tree_picker_session_%1").arg(chat->property("sessionId").toLongLong()),
             session == 0 ? first : second);
    QTRY_VERIFY(!s.stack->property("busy").toBool());
    QTRY_VERIFY(!s.tree->detail()->tapRunning());
}

void TestKeyboardPaths::escapeStopsARunningTurn()
{
    KeyWorld &w = *keyWorld;
    w.signIn("pupil");
    // A new session starts its first turn on opening; the answer stalls.
    const qint64 session = w.db().insert(ChatSessionsCompanion::insert(w.studentId, w.studentCourse, QStringLiteral("1.1")));
    ChatScript::Piece first{ChatScript::deltaEvent(QStringLiteral("Let us")), std::chrono::milliseconds{0}, true};
    w.provider.chat().queue(ChatScript::stream({first}));
    const int piecesBefore = w.provider.chat().piecesWritten();
    const auto releaseProvider = qScopeGuard([&] { w.provider.chat().release(); });

    KeyPageStack s(QStringLiteral("ChatSessionPage"),
                   w.chatProperties(session, QStringLiteral("1.1")));
    PageView &view = *s.view;
    QQuickItem *stack = s.stack;
    QTRY_COMPARE(stack->property("depth").toInt(), 2);
    auto *chat = stack->property("currentItem").value<QQuickItem *>();
    auto *controller = chat->property("controller").value<ChatSessionPage *>();
    QVERIFY(controller);
    QTRY_VERIFY2_WITH_TIMEOUT(w.provider.chat().piecesWritten() > piecesBefore,
                              qPrintable(QStringLiteral("requests %1, sending %2, loading %3, dialog %4 %5")
                                             .arg(w.provider.chat().requestCount())
                                             .arg(controller->isSending())
                                             .arg(controller->isLoading())
                                             .arg(controller->dialogKind(), controller->dialogMessage())),
                              kHangLimitMs);
    QVERIFY(controller->isSending());
    // Stop is what the send button offers now.
    auto *send = PageView::findItem(chat, QStringLiteral("chat_send_button"));
    QVERIFY(send && send->isVisible() && send->isEnabled());

    // Esc stops the turn and stays; the turn's failure dialog follows and
    // takes the next Esc; the screen has the keyboard again and Esc goes back.
    QTRY_VERIFY(chat->hasActiveFocus());
    QTest::keyClick(view.window.get(), Qt::Key_Escape);
    QTRY_VERIFY(!controller->isSending());
    QCOMPARE(stack->property("depth").toInt(), 2);
    auto *error = chat->findChild<QObject *>(QStringLiteral("chat_error_dialog"));
    QVERIFY(error);
    QTRY_VERIFY_WITH_TIMEOUT(error->property("opened").toBool(), kHangLimitMs);
    QTest::keyClick(view.window.get(), Qt::Key_Escape);
    QTRY_VERIFY(!error->property("visible").toBool());
    QCOMPARE(stack->property("depth").toInt(), 2);
    QTRY_VERIFY(chat->hasActiveFocus());
    QTest::keyClick(view.window.get(), Qt::Key_Escape);
    QTRY_COMPARE(stack->property("depth").toInt(), 1);
}

void TestKeyboardPaths::uploadConfirmationKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("answer");
    QTest::newRow("Enter uploads") << int(Qt::Key_Return) << int(Qt::NoModifier) << true;
    QTest::newRow("keypad Enter uploads") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true;
    QTest::newRow("Esc cancels") << int(Qt::Key_Escape) << int(Qt::NoModifier) << false;
}

void TestKeyboardPaths::uploadConfirmationKeys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, answer);
    KeyWorld &w = *keyWorld;
    w.signIn("tara");
    PageView view(w.f.l10n, QUrl(kKeyPages + QStringLiteral("TeacherHomePage.qml")), {}, QSize(1100, 800));
    auto *controller = view.page->property("controller").value<TeacherHomePage *>();
    QVERIFY(controller);
    QTRY_VERIFY_WITH_TIMEOUT(!controller->cycleRunning() && !controller->overlayVisible(), kHangLimitMs);

    CourseKpDiffSummary diff;
    diff.addedCount = 2;
    std::optional<bool> answered;
    QCoro::Task<> asking = keyRecordAnswer(controller->_confirmUploadWithKpDiff(QStringLiteral("Algebra"), diff), &answered);
    auto *dialog = view.find<QObject>(QStringLiteral("upload_confirm_dialog"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("Confirm Course Upload"));
    QTest::keyClick(view.window.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_VERIFY(answered.has_value());
    QCOMPARE(*answered, answer);
    QTRY_VERIFY(!dialog->property("visible").toBool());
}

void TestKeyboardPaths::subjectLabelsTabOrder()
{
    KeyWorld &w = *keyWorld;
    w.signIn("tara");
    TeacherCourseActions actions;
    actions.setMessageSink([](const QString &, bool) {});
    actions.setSubjectLabels([] {
        return MarketplaceApiService::_decodeList<SubjectLabelSummary>(Json::parse(
            R"([{"subject_label_id":3,"slug":"math","name":"Mathematics"},{"subject_label_id":4,"slug":"physics","name":"Physics"},
                {"subject_label_id":9,"slug":"others","name":"Others"}])"));
    });
    PageView view(w.f.l10n, QUrl(kKeyPages + QStringLiteral("courses/CourseActionDialogs.qml")),
                  {{QStringLiteral("actions"), QVariant::fromValue<QObject *>(&actions)}}, QSize(1000, 640));
    actions.editSubjectLabels(w.teacherCourse);
    auto *dialog = view.find<QObject>(QStringLiteral("subject_labels_dialog"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    QTRY_VERIFY(keyOverlayItem(view.window.get(), QStringLiteral("subject_label_2")));

    // From where the dialog opens, the boxes come first, in order, then
    // Cancel and Save.
    const QStringList boxes{QStringLiteral("subject_label_0"), QStringLiteral("subject_label_1"),
                            QStringLiteral("subject_label_2")};
    const QStringList buttons{QStringLiteral("subject_labels_cancel"), QStringLiteral("subject_labels_save")};
    QStringList seen{keyFocusName(view.window.get())};
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(view.window.get(), Qt::Key_Tab);
        seen << keyFocusName(view.window.get());
    }
    QStringList stops = seen;
    stops.removeIf([&](const QString &name) { return !boxes.contains(name) && !buttons.contains(name); });
    QVERIFY2(stops.size() >= 5, qPrintable(seen.join(QLatin1Char(','))));
    QVERIFY2(stops.mid(0, 5) == boxes + buttons, qPrintable(seen.join(QLatin1Char(','))));

    // Space on a box checks it; Save, reached with Tab, takes Enter.
    keyTabTo(view.window.get(), boxes.first());
    QCOMPARE(keyFocusName(view.window.get()), boxes.first());
    QTest::keyClick(view.window.get(), Qt::Key_Space);
    QTRY_VERIFY(actions.selectedLabelIds().contains(3));
    keyTabTo(view.window.get(), QStringLiteral("subject_labels_save"));
    QCOMPARE(keyFocusName(view.window.get()), QStringLiteral("subject_labels_save"));
    QTest::keyClick(view.window.get(), Qt::Key_Return);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QTRY_VERIFY(actions.dialogKind().isEmpty());
}

void TestKeyboardPaths::dialogsOpenInTheirFirstField_data()
{
    QTest::addColumn<QString>("opener");
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("field");
    QTest::newRow("create subject label") << "label_create" << "create_label_dialog" << "create_label_name";
    QTest::newRow("edit subject label") << "label_edit_0" << "edit_label_dialog" << "edit_label_name";
    QTest::newRow("assign subject admin") << "label_assign_0" << "assign_admin_dialog" << "assign_admin_choice";
}

// The administrator's dialogs open with the keyboard in their first field:
// what is typed at once is not lost.
void TestKeyboardPaths::dialogsOpenInTheirFirstField()
{
    QFETCH(QString, opener);
    QFETCH(QString, dialog);
    QFETCH(QString, field);
    KeyWorld &w = *keyWorld;
    w.signIn("root");
    static const bool labelled = [&w] { return w.f.server.addAdminLabel("Algebra", "algebra") > 0; }();
    QVERIFY(labelled);
    PageView view(w.f.l10n, QUrl(kKeyPages + QStringLiteral("AdminHomePage.qml")), {}, QSize(1100, 800));
    QQuickWindow *window = view.window.get();
    view.click(QStringLiteral("admin_tab_subject_labels"));
    QTRY_VERIFY_WITH_TIMEOUT(PageView::findItem(view.page, opener) && PageView::findItem(view.page, opener)->isVisible(),
                             kHangLimitMs);
    // From the keyboard: Tab to the button, Enter.
    PageView::findItem(view.page, QStringLiteral("admin_tab_subject_labels"))->forceActiveFocus();
    const QStringList path = keyTabTo(window, opener);
    QVERIFY2(keyFocusName(window) == opener, qPrintable(path.join(QLatin1Char(','))));
    QTest::keyClick(window, Qt::Key_Return);
    auto *popup = view.find<QObject>(dialog);
    QTRY_VERIFY(popup->property("opened").toBool());
    QTRY_COMPARE(keyFocusName(window), field);
    if (field == QLatin1String("assign_admin_choice")) {
        // A choice shows its focus only as visual focus (text fields show
        // theirs by the caret).
        QVERIFY(window->activeFocusItem()->property("visualFocus").toBool());
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!popup->property("visible").toBool());
        return;
    }
    auto *input = keyOverlayItem(window, field);
    input->setProperty("text", QString());
    keyType(window, QStringLiteral("Music"));
    QCOMPARE(input->property("text").toString(), QStringLiteral("Music"));
    // Enter in the new label's name creates it.
    if (field == QLatin1String("create_label_name")) {
        const auto posted = [&w] {
            int n = 0;
            for (const auto &r : w.f.server.requests())
                n += r.method == "POST" && r.path == "/api/admin/subject-labels" && r.body.find("Music") != std::string::npos;
            return n;
        };
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(!popup->property("visible").toBool());
        QTRY_COMPARE_WITH_TIMEOUT(posted(), 1, kHangLimitMs);
    } else {
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!popup->property("visible").toBool());
    }
}

void TestKeyboardPaths::microphoneHeldFromTheKeyboard_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("discard"); // Esc while held
    // Repeats as an X11 server without detectable auto-repeat sends them:
    // a release and a press, neither marked as a repeat.
    QTest::addColumn<bool>("x11Repeats");
    QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier) << false << false;
    QTest::newRow("Enter") << int(Qt::Key_Return) << int(Qt::NoModifier) << false << false;
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << false << false;
    QTest::newRow("Space, then Esc") << int(Qt::Key_Space) << int(Qt::NoModifier) << true << false;
    QTest::newRow("Space, X11 repeats") << int(Qt::Key_Space) << int(Qt::NoModifier) << false << true;
    QTest::newRow("Enter, X11 repeats") << int(Qt::Key_Return) << int(Qt::NoModifier) << false << true;
    QTest::newRow("Space, X11 repeats, then Esc") << int(Qt::Key_Space) << int(Qt::NoModifier) << true << true;
}

// The microphone is reached with Tab from the message and held with a key as
// with the pointer: down records, up has the take transcribed into the
// message; Send stays off, and looks it, while the take is transcribed.
void TestKeyboardPaths::microphoneHeldFromTheKeyboard()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, discard);
    QFETCH(bool, x11Repeats);
    KeyWorld &w = *keyWorld;
    w.signIn("pupil");
    SettingsUpdate u = updateFrom(*w.f.app->settings()->settings());
    u.sttModel = QStringLiteral("whisper-1");
    w.f.app->settings()->update(u);
    const auto noStt = qScopeGuard([&w] {
        SettingsUpdate back = updateFrom(*w.f.app->settings()->settings());
        back.sttModel = QString();
        w.f.app->settings()->update(back);
    });
    // A session under way: opening it starts no turn.
    const qint64 session = w.db().insert(ChatSessionsCompanion::insert(w.studentId, w.studentCourse, QStringLiteral("1.2")));
    ChatMessagesCompanion first = ChatMessagesCompanion::insert(session, QStringLiteral("assistant"), QStringLiteral("What is 1/2 + 1/4?"));
    first.action = OptText(QStringLiteral("learn"));
    w.db().insert(first);
    w.recorder->wavAtStop = AudioFixtures::wav(AudioFixtures::shapedSamples(16000 * 2, 0.5, 0.2));
    FakeProviderServer::TranscriptionAnswer heard;
    heard.body = QByteArrayLiteral("{\"text\":\"three quarters\"}");
    heard.delay = std::chrono::milliseconds(1500);
    w.provider.setTranscriptionAnswer(heard);
    qint64 takeClock = 1000;
    w.f.app->services().sttService().setClock([&takeClock] { return takeClock; });
    const auto realClock = qScopeGuard([&w] { w.f.app->services().sttService().setClock({}); });

    KeyPageStack s(QStringLiteral("ChatSessionPage"),
                   w.chatProperties(session, QStringLiteral("1.2")));
    QQuickWindow *window = s.view->window.get();
    QTRY_COMPARE(s.stack->property("depth").toInt(), 2);
    auto *chat = s.stack->property("currentItem").value<QQuickItem *>();
    auto *controller = chat->property("controller").value<ChatSessionPage *>();
    QTRY_VERIFY(controller->sttAvailable());
    QTRY_COMPARE(keyFocusName(window), QStringLiteral("chat_input"));
    keyType(window, QStringLiteral("one half"));
    QTest::keyClick(window, Qt::Key_Tab);
    QCOMPARE(keyFocusName(window), QStringLiteral("chat_mic_button"));
    auto *mic = PageView::findItem(chat, QStringLiteral("chat_mic_button"));
    QVERIFY(mic->property("visualFocus").toBool());

    QTest::keyPress(window, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_VERIFY(controller->sttRecording());
    // A held key repeats: the take goes on.
    const QString typed = key == Qt::Key_Space ? QStringLiteral(" ") : QStringLiteral("\r");
    const auto repeatKey = [&] {
        if (!x11Repeats) {
            QKeyEvent repeat(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), typed, true);
            QCoreApplication::sendEvent(window, &repeat);
            return;
        }
        QKeyEvent up(QEvent::KeyRelease, key, Qt::KeyboardModifiers(modifiers), typed, false);
        QCoreApplication::sendEvent(window, &up);
        QKeyEvent down(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), typed, false);
        QCoreApplication::sendEvent(window, &down);
    };
    // No let-go is pending after a repeat either.
    auto *keyRelease = chat->findChild<QObject *>(QStringLiteral("chat_mic_key_release"));
    for (int i = 0; i < 3; ++i) {
        repeatKey();
        QVERIFY(controller->sttRecording());
        QVERIFY(controller->sttPressActive());
        QVERIFY(!keyRelease || !keyRelease->property("running").toBool());
    }
    auto *send = PageView::findItem(chat, QStringLiteral("chat_send_button"));
    QVERIFY(!send->isEnabled());
    takeClock = 3000;
    if (discard) {
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!controller->micBusy());
        QTRY_COMPARE(keyFocusName(window), QStringLiteral("chat_input"));
        // The key, still held, neither types into the draft nor starts a take.
        for (int i = 0; i < 3; ++i)
            repeatKey();
        QCOMPARE(controller->inputText(), QStringLiteral("one half"));
        QVERIFY(!controller->micBusy());
        QTest::keyRelease(window, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(controller->inputText(), QStringLiteral("one half"));
        // Let go, the key types again.
        QTRY_COMPARE(chat->property("heldKeyLatch").toInt(), 0);
        QTest::keyClick(window, Qt::Key_Space);
        QCOMPARE(controller->inputText(), QStringLiteral("one half "));
        QVERIFY(!controller->pendingSttAudioPath().has_value());
        // Esc went to the take, not to the page.
        QCOMPARE(s.stack->property("depth").toInt(), 2);
        return;
    }
    QTest::keyRelease(window, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_VERIFY(controller->sttTranscribing());
    QVERIFY(!send->isEnabled());
    auto *icon = PageView::findItem(chat, QStringLiteral("chat_send_icon"));
    QVERIFY2(icon->opacity() < 0.5, "Send looks pressable while it is held off");
    QTRY_COMPARE_WITH_TIMEOUT(controller->inputText(), QStringLiteral("one half three quarters"), kHangLimitMs);
    QVERIFY(send->isEnabled());
    QCOMPARE(icon->opacity(), 1.0);
    QTRY_COMPARE(keyFocusName(window), QStringLiteral("chat_input"));
    QCOMPARE(controller->pendingSttAudioPath().has_value(), true);
}

// A new message goes to the end of the list and so does the view, even when
// the student had scrolled up to read; the answer that follows is in sight.
void TestKeyboardPaths::sendingWhileScrolledUpShowsTheEnd()
{
    KeyWorld &w = *keyWorld;
    w.signIn("pupil");
    const qint64 session = w.db().insert(ChatSessionsCompanion::insert(w.studentId, w.studentCourse, QStringLiteral("1.3")));
    w.db().transaction([&] {
        for (int i = 0; i < 60; ++i) {
            ChatMessagesCompanion row = ChatMessagesCompanion::insert(
                session, i % 2 ? QStringLiteral("user") : QStringLiteral("assistant"),
                QStringLiteral("Message %1 with a formula $x_{%1}$ and some words to fill a line or two.").arg(i));
            if (i % 2 == 0)
                row.action = OptText(QStringLiteral("learn"));
            w.db().insert(row);
        }
    });
    ChatScript::Piece answer{ChatScript::deltaEvent(QStringLiteral("{")), std::chrono::milliseconds{0}, true};
    w.provider.chat().queue(ChatScript::stream({answer}));
    KeyPageStack s(QStringLiteral("ChatSessionPage"),
                   w.chatProperties(session, QStringLiteral("1.3")));
    QQuickWindow *window = s.view->window.get();
    QTRY_COMPARE(s.stack->property("depth").toInt(), 2);
    auto *chat = s.stack->property("currentItem").value<QQuickItem *>();
    QPointer<ChatSessionPage> controller = chat->property("controller").value<ChatSessionPage *>();
    // Whatever happens below, the stalled turn ends before the page goes.
    const auto stopTurn = qScopeGuard([&] {
        if (controller && controller->isSending())
            controller->pressSend();
        w.provider.chat().release();
    });
    auto *list = PageView::findItem(chat, QStringLiteral("chat_message_list"));
    QTRY_COMPARE(list->property("count").toInt(), 60);
    QTRY_VERIFY(list->property("atYEnd").toBool());

    // The student scrolls up with the wheel, well away from the end.
    const QPointF over = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
    for (int i = 0; i < 10; ++i) {
        QWheelEvent wheel(over, over, QPoint(), QPoint(0, 360), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(window, &wheel);
    }
    QTRY_VERIFY(!list->property("moving").toBool() && !list->property("atYEnd").toBool());
    QVERIFY(!list->property("followsEnd").toBool());

    // Typing and Enter send from there.
    QTRY_COMPARE(keyFocusName(window), QStringLiteral("chat_input"));
    keyType(window, QStringLiteral("Is it 3/4?"));
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_VERIFY(controller->isSending());
    // The student's message, then the tutor's row, each at the end and in view.
    QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 62, kHangLimitMs);
    QTRY_VERIFY(list->property("atYEnd").toBool());
    const auto itemAt = [list](int index) {
        QQuickItem *item = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, index));
        return item;
    };
    // The list may reach its end a frame before the new row's delegate is
    // made and laid out on a busy machine.
    QTRY_VERIFY(itemAt(61) != nullptr);
    const auto bottomOfLast = [&] {
        QQuickItem *last = itemAt(61);
        return last ? last->mapToItem(list, QPointF(0, last->height())).y() : -1.0;
    };
    QTRY_VERIFY2(bottomOfLast() <= list->height() + 1 && bottomOfLast() > 0, qPrintable(QString::number(bottomOfLast())));
    QQuickItem *asked = itemAt(60);
    QVERIFY(asked && asked->mapToItem(list, QPointF(0, 0)).y() >= -asked->height());
}

void TestKeyboardPaths::teacherHomeTabKeepsTheFocusedCardInView_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("message");
    QTest::newRow("1600x900") << QSize(1600, 900) << false;
    QTest::newRow("1024x700") << QSize(1024, 700) << false;
    QTest::newRow("1024x700, a message shown") << QSize(1024, 700) << true;
    QTest::newRow("1600x900, a message shown") << QSize(1600, 900) << true;
}

// Three course cards on the teacher home: Tab walks through every card's
// buttons, and each card comes into view whole when one of its buttons takes
// the keyboard; the ring stays within the list of cards. With room to spare
// the cards are not cut at all, and a message above them covers none.
void TestKeyboardPaths::teacherHomeTabKeepsTheFocusedCardInView()
{
    QFETCH(QSize, size);
    QFETCH(bool, message);
    KeyWorld &w = *keyWorld;
    w.signIn("tara");
    static QList<qint64> extra;
    if (extra.isEmpty())
        for (const char *subject : {"Geometry", "Statistics"})
            extra << w.db().createCourseVersion(w.teacherId, QString::fromLatin1(subject), std::nullopt, 1, QString());
    const QList<qint64> courses = QList<qint64>{w.teacherCourse} + extra;
    PageView view(w.f.l10n, QUrl(kKeyPages + QStringLiteral("TeacherHomePage.qml")), {}, size);
    QQuickWindow *window = view.window.get();
    keyAttachFocusRing(view);
    auto *controller = view.page->property("controller").value<TeacherHomePage *>();
    QTRY_VERIFY_WITH_TIMEOUT(!controller->cycleRunning() && !controller->overlayVisible(), kHangLimitMs);
    if (message) {
        // No labels to choose from yet: the page says so in its message card.
        controller->editSubjectLabels(w.teacherCourse);
        QTRY_VERIFY(!controller->message().isEmpty());
    }
    auto *list = view.find<QQuickItem>(QStringLiteral("course_list"));
    QTRY_COMPARE(list->property("count").toInt(), 3);
    // The lists have shared out the height.
    QTRY_VERIFY(list->height() > 100);
    QVERIFY(settleForMeasurement(window));
    const auto listRect = [list] { return keySceneRect(list); };
    if (message) {
        // The message sits above the lists, over none of the cards' buttons.
        const QRectF card = keySceneRect(view.find<QQuickItem>(QStringLiteral("message_card")));
        QVERIFY(card.bottom() <= keySceneRect(view.find<QQuickItem>(QStringLiteral("student_list"))).top());
    }
    if (size.height() >= 900) {
        // Room enough: the three cards are shown whole, nothing to scroll.
        QVERIFY2(list->property("contentHeight").toReal() <= list->height() + 1,
                 qPrintable(QStringLiteral("%1 in %2").arg(list->property("contentHeight").toReal()).arg(list->height())));
    }

    QSet<qint64> reached;
    view.find<QQuickItem>(QStringLiteral("create_course_button"))->forceActiveFocus(Qt::TabFocusReason);
    auto *ring = PageView::findItem(window->contentItem(), QStringLiteral("focus_ring_area"));
    QVERIFY(ring);
    for (int i = 0; i < 60 && reached.size() < 3; ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        QQuickItem *focused = window->activeFocusItem();
        QVERIFY(focused);
        qint64 card = 0;
        QQuickItem *cardItem = nullptr;
        for (QQuickItem *p = focused; p; p = p->parentItem())
            if (p->objectName().startsWith(QLatin1String("course_card_"))) {
                card = p->objectName().mid(12).toLongLong();
                cardItem = p;
            }
        if (!cardItem)
            continue;
        reached << card;
        QVERIFY(waitForNextFrame(window));
        // The whole card is in sight, and the button with it.
        const QRectF shown = keySceneRect(cardItem);
        QVERIFY2(listRect().contains(shown.adjusted(1, 1, -1, -1)),
                 qPrintable(QStringLiteral("%1: card %2 at %3..%4, list %5..%6")
                                .arg(focused->objectName())
                                .arg(card)
                                .arg(shown.top())
                                .arg(shown.bottom())
                                .arg(listRect().top())
                                .arg(listRect().bottom())));
        // The ring is drawn within the list only.
        if (ring->isVisible()) {
            const QRectF drawn = keySceneRect(ring);
            QVERIFY2(listRect().adjusted(-1, -1, 1, 1).contains(drawn), qPrintable(focused->objectName()));
        }
    }
    QCOMPARE(reached, QSet<qint64>(courses.begin(), courses.end()));
    // Enter on the focused card's button acts on what is in sight: the last
    // card's delete icon asks about that card.
    keyTabTo(window, QStringLiteral("course_delete_%1").arg(courses.last()));
    QCOMPARE(keyFocusName(window), QStringLiteral("course_delete_%1").arg(courses.last()));
    const QRectF button = keySceneRect(window->activeFocusItem());
    QVERIFY(listRect().contains(button));
    if (!qEnvironmentVariableIsEmpty("BRIGHTLORE_SCREENSHOT_DIR"))
        window->grabWindow().save(QStringLiteral("%1/teacher_home_tab_%2x%3%4.png")
                                      .arg(qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR"))
                                      .arg(size.width())
                                      .arg(size.height())
                                      .arg(message ? "_message" : ""));
}

void TestKeyboardPaths::focusRingStandsOut_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("tool bar") << "toolbar";
    QTest::newRow("selected tree node") << "node";
}

// The ring stands out from what it sits on: the accent-coloured tool bar,
// and the orange frame of the selected tree node and the page around it.
void TestKeyboardPaths::focusRingStandsOut()
{
    QFETCH(QString, where);
    KeyWorld &w = *keyWorld;
    if (where == QLatin1String("toolbar")) {
        w.signIn("tara");
        PageView view(w.f.l10n, QUrl(kKeyPages + QStringLiteral("TeacherHomePage.qml")), {}, QSize(1100, 800));
        QQuickWindow *window = view.window.get();
        keyAttachFocusRing(view);
        auto *controller = view.page->property("controller").value<TeacherHomePage *>();
        QTRY_VERIFY_WITH_TIMEOUT(!controller->cycleRunning() && !controller->overlayVisible(), kHangLimitMs);
        view.find<QQuickItem>(QStringLiteral("create_course_button"))->forceActiveFocus(Qt::TabFocusReason);
        const QStringList path = keyTabTo(window, QStringLiteral("open_marketplace"));
        QVERIFY2(keyFocusName(window) == QLatin1String("open_marketplace"), qPrintable(path.join(u',')));
        QQuickItem *button = window->activeFocusItem();
        const QImage frame = grabFrameShowing(window, [](const QImage &) { return true; });
        // The tool bar's own colour, beside the button.
        const QRectF r = keySceneRect(button);
        const QColor bar = frame.pixelColor(QPointF(r.left() - 20, r.center().y()).toPoint());
        QVERIFY2(keyRingContrast(frame, button, bar, true) >= 3.0,
                 qPrintable(QStringLiteral("best contrast %1 on %2").arg(keyRingContrast(frame, button, bar, true)).arg(bar.name())));
        return;
    }
    w.signIn("pupil");
    KeyTreeStack s;
    QQuickItem *ringItem = keyAttachFocusRing(*s.view);
    QTRY_VERIFY(s.ready());
    s.tree->selectNodeById(QStringLiteral("1.3"));
    QTRY_VERIFY(PageView::findItem(s.treeItem, QStringLiteral("tree_node_1.3")));
    QTRY_VERIFY(s.treeItem->hasActiveFocus());
    const QStringList path = keyTabTo(s.window(), QStringLiteral("tree_node_1.3"));
    QVERIFY2(keyFocusName(s.window()) == QLatin1String("tree_node_1.3"), qPrintable(path.join(u',')));
    QQuickItem *node = s.window()->activeFocusItem();
    const QImage frame = grabFrameShowing(s.window(), [](const QImage &) { return true; });
    const QColor orange = QColor(0xff, 0x98, 0x00);
    const QRectF r = keySceneRect(node);
    const QColor page = frame.pixelColor(QPointF(r.center().x(), r.top() - 12).toPoint());
    if (!qEnvironmentVariableIsEmpty("BRIGHTLORE_SCREENSHOT_DIR"))
        frame.copy(r.toRect().adjusted(-40, -40, 40, 40)).scaled(r.width() * 6 + 480, r.height() * 6 + 480).save(qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR") + QStringLiteral("/ring_node.png"));
    // Something beyond the selection frame, set off from both it and the page.
    QVERIFY2(keyRingContrast(frame, node, page) >= 3.0,
             qPrintable(page.name() + QStringLiteral(" ring visible %1 shown %2,%3 %4x%5 node %6,%7")
                                          .arg(ringItem->isVisible())
                                          .arg(ringItem->property("shown").toRectF().x())
                                          .arg(ringItem->property("shown").toRectF().y())
                                          .arg(ringItem->property("shown").toRectF().width())
                                          .arg(ringItem->property("shown").toRectF().height())
                                          .arg(r.x())
                                          .arg(r.y())));
    double apartFromOrange = 1;
    for (int d = 3; d <= 5; ++d)
        apartFromOrange = std::max(apartFromOrange, keyContrast(frame.pixelColor(QPointF(r.center().x(), r.top() - d).toPoint()), orange));
    QVERIFY(apartFromOrange >= 1.5);
}

void TestKeyboardPaths::toolBarsAreDrawn_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("signedIn");
    for (const char *page : {"ChatSessionPage", "SkillTreePage", "StudentSessionsPage", "MarketplacePage",
                             "SettingsPage", "CourseVersionPage", "PromptSettingsPage"})
        QTest::newRow(page) << page << (QByteArray(page).startsWith("Course") || QByteArray(page).startsWith("Prompt")
                                            ? "tara"
                                            : "pupil");
}

// Every page's tool bar is drawn in the accent colour, also by the software
// renderer, which draws no shader effects (a tool bar with a shadow was left
// out altogether).
void TestKeyboardPaths::toolBarsAreDrawn()
{
    QFETCH(QString, page);
    QFETCH(QString, signedIn);
    KeyWorld &w = *keyWorld;
    w.signIn(qPrintable(signedIn));
    KeyPageStack s(page, keyPageProperties(w, page));
    QQuickItem *header = keyShownHeader(s);
    QVERIFY(header);
    const QImage frame = grabFrameShowing(s.view->window.get(), [](const QImage &) { return true; });
    const QRectF bar = keySceneRect(header);
    // Beside the title, where no button is: the bar's own colour.
    const QColor drawn = frame.pixelColor(QPointF(bar.center().x(), bar.top() + 4).toPoint());
    QVERIFY2(keyContrast(drawn, QColor(Qt::white)) >= 3.0, qPrintable(drawn.name()));
}

void TestKeyboardPaths::toolButtonHighlightStaysOnItsButton_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("signedIn");
    QTest::addColumn<QString>("button"); // empty: the tool bar's last button
    QTest::addColumn<QString>("how");    // "focus", "hover" or "press"
    QTest::newRow("marketplace") << "MarketplacePage" << "pupil" << "" << "focus";
    QTest::newRow("enrolment requests") << "TeacherEnrollmentRequestsPage" << "tara" << "" << "focus";
    QTest::newRow("settings") << "SettingsPage" << "pupil" << "" << "focus"; // the style's own tool button
    QTest::newRow("settings, tab focused") << "SettingsPage" << "pupil" << "settings_tab_apis" << "focus";
    QTest::newRow("settings, tab hovered") << "SettingsPage" << "pupil" << "settings_tab_apis" << "hover";
    QTest::newRow("settings, tab pressed") << "SettingsPage" << "pupil" << "settings_tab_general" << "press";
}

// A tool bar button taken by the keyboard shows its highlight on itself: the
// software renderer drew the style's round highlight at the window's corner.
// A tab's highlight, which that renderer drew as a large disc over the page,
// stays on the tab as well.
void TestKeyboardPaths::toolButtonHighlightStaysOnItsButton()
{
    QFETCH(QString, page);
    QFETCH(QString, signedIn);
    QFETCH(QString, button);
    QFETCH(QString, how);
    KeyWorld &w = *keyWorld;
    w.signIn(qPrintable(signedIn));
    KeyPageStack s(page, keyPageProperties(w, page));
    QQuickItem *header = keyShownHeader(s);
    QVERIFY(header);
    QQuickItem *target = nullptr;
    if (button.isEmpty()) {
        for (QQuickItem *item : header->findChildren<QQuickItem *>()) {
            if (item->inherits("QQuickAbstractButton") && item->isVisible() && item->width() > 0
                && (!target || keySceneRect(item).x() > keySceneRect(target).x()))
                target = item;
        }
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(PageView::findItem(s.view->page, button), kHangLimitMs);
        target = PageView::findItem(s.view->page, button);
    }
    QVERIFY(target);
    QQuickWindow *window = s.view->window.get();
    const QRect whole(QPoint(), window->size());
    // A tool bar button is looked at in its bar; a tab in the whole window.
    const QRect area = button.isEmpty() ? keySceneRect(header).toAlignedRect().intersected(whole) : whole;
    // A field that holds the keyboard would give it up, with its caret,
    // when the tab takes it: the page holds it meanwhile.
    if (!button.isEmpty() && window->activeFocusItem())
        window->activeFocusItem()->setFocus(false);
    QVERIFY(waitUntilSettled(window, target));
    const QImage before = window->grabWindow().copy(area);

    const QPoint centre = keySceneRect(target).center().toPoint();
    auto release = qScopeGuard([&] {
        if (how == QLatin1String("press"))
            QTest::mouseRelease(window, Qt::LeftButton, {}, centre);
    });
    if (how == QLatin1String("focus")) {
        target->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY(target->property("visualFocus").toBool());
    } else if (how == QLatin1String("hover")) {
        // The headless platform asks for no hover effects; a desktop does.
        target->setProperty("hoverEnabled", true);
        // Two moves: the first into a window only enters it.
        QTest::mouseMove(window, centre + QPoint(1, 0));
        QTest::mouseMove(window, centre);
        QTRY_VERIFY_WITH_TIMEOUT(target->property("hovered").toBool(), kHangLimitMs);
    } else {
        QTest::mousePress(window, Qt::LeftButton, {}, centre);
        QVERIFY(target->property("pressed").toBool());
    }
    // The highlight fades in: wait until two frames in a row show the same area.
    QImage after;
    QImage previous;
    grabFrameShowing(window, [&](const QImage &frame) {
        previous = std::exchange(after, frame.copy(area));
        return after != before && after == previous;
    });
    QVERIFY(after != before);
    // What changed lies on the button and its focus ring.
    const QRect allowed = keySceneRect(target).toAlignedRect().adjusted(-8, -8, 8, 8).translated(-area.topLeft());
    int inside = 0;
    for (int y = 0; y < after.height(); ++y) {
        for (int x = 0; x < after.width(); ++x) {
            if (after.pixel(x, y) == before.pixel(x, y))
                continue;
            QVERIFY2(allowed.contains(x, y), qPrintable(QStringLiteral("changed at %1,%2, away from the button at %3,%4")
                                                            .arg(x)
                                                            .arg(y)
                                                            .arg(allowed.x())
                                                            .arg(allowed.y())));
            ++inside;
        }
    }
    QVERIFY(inside > 0);
}

void TestKeyboardPaths::fieldsAndButtonsAreDrawn_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("signedIn");
    QTest::addColumn<QString>("first"); // an item clicked first (a tab, a section); empty: none
    QTest::addColumn<QString>("field"); // a combo box; empty: none
    QTest::addColumn<QString>("button"); // a raised button or a card; empty: none

    QTest::newRow("settings") << "SettingsPage" << "pupil" << "" << "settings_llm_mode" << "settings_export_db";
    QTest::newRow("settings, quit") << "SettingsPage" << "pupil" << "" << "" << "settings_quit";
    QTest::newRow("settings, services") << "SettingsPage" << "pupil" << "settings_tab_apis"
                                        << "settings_provider"
                                        << "settings_test_key";
    QTest::newRow("settings, models") << "SettingsPage" << "pupil" << "settings_tab_apis"
                                      << "settings_text_model_combo" << "";
    QTest::newRow("skill tree") << "SkillTreePage" << "pupil" << "" << "tree_levels" << "";
    QTest::newRow("student sessions") << "StudentSessionsPage" << "tara" << "" << "course_filter" << "";
    QTest::newRow("course loading") << "CourseVersionPage" << "tara" << "" << "" << "browse_course_folder";
    QTest::newRow("prompt settings") << "PromptSettingsPage" << "tara"
                                     << "prompt_section_header_learn_init" << "prompt_scope_selector"
                                     << "prompt_preview_learn_init";
    QTest::newRow("marketplace") << "MarketplacePage" << "pupil" << "" << "marketplace_grade"
                                 << "marketplace_course_6_request";
    QTest::newRow("marketplace, course card") << "MarketplacePage" << "pupil" << "" << ""
                                              << "marketplace_course_6";
    QTest::newRow("prompt settings, card") << "PromptSettingsPage" << "tara" << "" << ""
                                           << "prompt_preview_card";
    QTest::newRow("enrolment requests, failed") << "TeacherEnrollmentRequestsPage" << "tara" << "" << ""
                                                << "requests_retry";
}

// The pages' combo boxes, raised buttons and cards are drawn by the software
// renderer too, which leaves out the style's layer effects: a field shows its
// outline, its open list the list's outline, a button or a card its fill
// behind the label.
void TestKeyboardPaths::fieldsAndButtonsAreDrawn()
{
    QFETCH(QString, page);
    QFETCH(QString, signedIn);
    QFETCH(QString, first);
    QFETCH(QString, field);
    QFETCH(QString, button);
    KeyWorld &w = *keyWorld;
    w.signIn(qPrintable(signedIn));
    if (page == QLatin1String("MarketplacePage"))
        w.f.server.setCatalog(oneCourseCatalog());
    // The requests fail to load: the page offers Retry.
    if (page == QLatin1String("TeacherEnrollmentRequestsPage"))
        w.f.server.setCannedResponse("GET", "/api/teacher/enrollment-requests", 502, R"({"message":"Bad gateway."})");
    const auto restore = qScopeGuard([&w] {
        w.f.server.setCatalog(Json::array());
        w.f.server.clearCannedResponses();
    });
    QVariantMap properties = keyPageProperties(w, page);
    if (page == QLatin1String("StudentSessionsPage")) {
        // A student of the signed-in teacher, with sessions to filter by course.
        const qint64 student = w.db().createUser(QStringLiteral("drawn-sessions"), QStringLiteral("hash"),
                                                 QStringLiteral("student"), w.teacherId);
        w.db().insert(ChatSessionsCompanion::insert(student, w.studentCourse, QStringLiteral("1.2")));
        properties = {{"studentId", student}};
    }
    KeyPageStack s(page, properties);
    QQuickWindow *window = s.view->window.get();
    QTRY_COMPARE(s.stack->property("depth").toInt(), 2);
    QTRY_VERIFY(!s.stack->property("busy").toBool());
    auto *shown = s.stack->property("currentItem").value<QQuickItem *>();
    // Saves what the window shows when screenshots are asked for.
    const auto saveShot = [window](const char *step) {
        const QString folder = qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR");
        QString row = QString::fromLatin1(QTest::currentDataTag());
        row.replace(QRegularExpression(QStringLiteral("[^a-z]+")), QStringLiteral("_"));
        if (!folder.isEmpty())
            window->grabWindow().save(QStringLiteral("%1/drawn_%2_%3.png").arg(folder, row, QLatin1String(step)));
    };
    const auto showControl = [&](const QString &name) {
        QQuickItem *control = nullptr;
        if (!QTest::qWaitFor([&] {
                control = PageView::findItem(shown, name);
                return control && control->isVisible() && control->width() > 0;
            }, kHangLimitMs))
            return static_cast<QQuickItem *>(nullptr);
        PageView::scrollIntoView(control);
        return waitUntilSettled(window, control) ? control : nullptr;
    };
    if (!first.isEmpty()) {
        QQuickItem *opener = showControl(first);
        QVERIFY2(opener, qPrintable(first));
        QTest::mouseClick(window, Qt::LeftButton, {}, keySceneRect(opener).center().toPoint());
    }
    if (!button.isEmpty()) {
        QQuickItem *raised = showControl(button);
        QVERIFY2(raised, qPrintable(button));
        const DrawnBackground drawn = drawnBackground(window->grabWindow(), raised);
        QVERIFY2(drawn.fill != drawn.behind,
                 qPrintable(QStringLiteral("%1 on %2").arg(drawn.fill.name(), drawn.behind.name())));
        QCOMPARE(drawn.fill, raised->property("background").value<QQuickItem *>()->property("color").value<QColor>());
        saveShot("button");
    }
    if (field.isEmpty())
        return;
    QQuickItem *combo = showControl(field);
    QVERIFY2(combo, qPrintable(field));
    QVERIFY(outlineDrawn(window->grabWindow(), combo->property("background").value<QQuickItem *>()));
    saveShot("field");

    // Open, its list lies over the page; the list's outline, drawn along a
    // row that is not highlighted, keeps it apart from what is below. (A list
    // of one row is all highlighted.)
    if (combo->property("count").toInt() < 2)
        return;
    auto *popup = combo->property("popup").value<QObject *>();
    QMetaObject::invokeMethod(popup, "open");
    QTRY_VERIFY_WITH_TIMEOUT(popup->property("opened").toBool(), kHangLimitMs);
    QVERIFY(waitForNextFrame(window));
    const Qt::Edge side = combo->property("highlightedIndex").toInt() == 0 ? Qt::BottomEdge : Qt::TopEdge;
    saveShot("list");
    QVERIFY(outlineDrawn(window->grabWindow(), popup->property("background").value<QQuickItem *>(), side));
    QMetaObject::invokeMethod(popup, "close");
    QTRY_VERIFY_WITH_TIMEOUT(!popup->property("visible").toBool(), kHangLimitMs);
}

QTEST_MAIN(TestKeyboardPaths)
#include "tst_keyboard_paths.moc"
