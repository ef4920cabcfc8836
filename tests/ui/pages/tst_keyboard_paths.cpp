// The keyboard on the study and teacher pages: real key events on the real
// pages, over the running application's services and the backend stand-in.
#include "ui/pages/page_fixture.h"

#include "app/keyboard_activation.h"
#include "db/app_database.h"
#include "services/course_service.h"
#include "services/marketplace_api_service.h"
#include "services/secure_storage_service.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "support/fake_provider_chat.h"
#include "support/fake_provider_server.h"
#include "support/settings_update.h"
#include "support/study_fixture.h"
#include "ui/pages/skill_tree_detail_panel.h"
#include "ui/pages/skill_tree_page.h"
#include "ui/pages/teacher_course_actions.h"
#include "ui/pages/teacher_home_page.h"
#include "ui/tutor_session_page.h"

#include <QScopeGuard>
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

QCoro::Task<> keyRecordAnswer(QCoro::Task<bool> question, std::optional<bool> *answer)
{
    *answer = co_await std::move(question);
}

// A teacher with a course of their own and a student assigned to a course
// with two sessions on one knowledge point. Built once.
struct KeyWorld {
    AppFixture f;
    FakeProviderServer provider;
    QTemporaryDir courseDir;
    qint64 teacherId = 0;
    qint64 studentId = 0;
    qint64 teacherCourse = 0;
    qint64 studentCourse = 0;
    QList<qint64> sessions;

    KeyWorld()
    {
        f.server.addAccount("tara", "pw", "teacher");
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

    void signIn(const char *name)
    {
        if (f.app->auth()->currentUser())
            runTask(f.app->auth()->logout());
        if (!runTask(f.app->auth()->login(QString::fromLatin1(name), QStringLiteral("pw"))))
            qFatal("sign-in failed");
    }
};

std::unique_ptr<KeyWorld> keyWorld;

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

// A page stack in a window, the skill tree of the student's course on it.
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
    void studentCourseOpensFromTheKeyboard();
    void treeItemsOpenFromTheKeyboard_data();
    void treeItemsOpenFromTheKeyboard();
    void sessionPickerFromTheKeyboard_data();
    void sessionPickerFromTheKeyboard();
    void escapeStopsARunningTurn();
    void uploadConfirmationKeys_data();
    void uploadConfirmationKeys();
    void subjectLabelsTabOrder();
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

    KeyPageStack s(page, properties);
    PageView &view = *s.view;
    QQuickItem *stack = s.stack;
    QTRY_COMPARE(stack->property("depth").toInt(), 2);
    QTRY_VERIFY(!stack->property("busy").toBool());
    auto *shown = stack->property("currentItem").value<QQuickItem *>();
    QCOMPARE(shown->objectName(), objectName);
    // The page takes the keyboard when shown; nothing was clicked first.
    QTRY_VERIFY(shown->hasActiveFocus());

    QTest::keyClick(view.window.get(), Qt::Key_Escape);
    QTRY_COMPARE(stack->property("depth").toInt(), 1);
    QCOMPARE(stack->property("currentItem").value<QQuickItem *>()->objectName(), QStringLiteral("stack_base"));
}

void TestKeyboardPaths::enrolmentRequestOpensInItsField()
{
    KeyWorld &w = *keyWorld;
    w.signIn("pupil");
    w.f.server.setCatalog(Json::array({{{"course_id", 6},
                                        {"subject", "French"},
                                        {"grade", "Year 8"},
                                        {"description", ""},
                                        {"teacher_id", 70},
                                        {"teacher_name", "Ms Lee"},
                                        {"subject_labels", Json::array()}}}));
    KeyPageStack s(QStringLiteral("MarketplacePage"));
    PageView &view = *s.view;
    QQuickItem *stack = s.stack;
    QTRY_COMPARE(stack->property("depth").toInt(), 2);
    auto *page = stack->property("currentItem").value<QQuickItem *>();
    QTRY_VERIFY_WITH_TIMEOUT(PageView::findItem(page, QStringLiteral("marketplace_course_6_request")), kHangLimitMs);
    QTRY_VERIFY(PageView::findItem(page, QStringLiteral("marketplace_course_6_request"))->isEnabled());

    // From the page's keyboard focus to the course's request button, then Enter.
    QTRY_VERIFY(page->hasActiveFocus());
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
}

void TestKeyboardPaths::treeItemsOpenFromTheKeyboard()
{
    QFETCH(QString, item);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    keyWorld->signIn("pupil");
    KeyTreeStack s;
    QTRY_VERIFY(s.ready());
    s.tree->selectNodeById(QStringLiteral("1.1"));
    QTRY_VERIFY(PageView::findItem(s.treeItem, QStringLiteral("tree_row_1.2")));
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

void TestKeyboardPaths::sessionPickerFromTheKeyboard_data()
{
    // Keys pressed in the sheet before the last: t = Tab, T = Shift+Tab,
    // d = Down, u = Up.
    QTest::addColumn<QString>("moves");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("session"); // -1: the new-session tile
    QTest::newRow("first tile, Enter") << "" << int(Qt::Key_Return) << 0;
    QTest::newRow("first tile, Space") << "" << int(Qt::Key_Space) << 0;
    QTest::newRow("down to the second, Enter") << "d" << int(Qt::Key_Return) << 1;
    QTest::newRow("tab to the second, Space") << "t" << int(Qt::Key_Space) << 1;
    QTest::newRow("down and up again, Enter") << "du" << int(Qt::Key_Return) << 0;
    QTest::newRow("back to new, Enter") << "T" << int(Qt::Key_Return) << -1;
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
    QTest::keyClick(s.window(), Qt::Key(key));

    if (session < 0) {
        // The new-session tile asks first; Esc there answers no and leaves
        // the sheet open beneath, with the keyboard; Esc again closes it.
        QTRY_VERIFY(s.tree->detail()->confirmVisible());
        auto *confirm = s.treeItem->findChild<QObject *>(QStringLiteral("tree_confirm_dialog"));
        QVERIFY(confirm);
        QTRY_VERIFY(confirm->property("opened").toBool());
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
                   {{"sessionId", session},
                    {"courseVersion", QVariant::fromValue(*w.db().getCourseVersionById(w.studentCourse))},
                    {"node", QVariant::fromValue(*w.db().getCourseNodeByKey(w.studentCourse, QStringLiteral("1.1")))},
                    {"readOnly", false}});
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

QTEST_MAIN(TestKeyboardPaths)
#include "tst_keyboard_paths.moc"
