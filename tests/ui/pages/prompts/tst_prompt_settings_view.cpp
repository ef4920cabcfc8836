/*
 * Runs the teacher's home page and the prompt settings page in real windows, over one settings
 * world signed in to a fake backend. The setup fills the database with a course, a student, two
 * layered profiles and two versions of one prompt, and both tests read that data. The first test
 * only checks which page the home button asks the navigator for. The second picks a scope, edits a
 * prompt and views a diff, once per language, comparing what the page shows with what its
 * controller holds. Both language rows share the database, so the second test ends by putting the
 * prompts back.
 */
#include "ui/pages/page_fixture.h"

#include "llm/prompt_repository.h"
#include "support/fake_backend_server.h"
#include "ui/pages/prompts/prompt_settings_page.h"
#include "ui/pages/settings/settings_world.h"

#include <QSignalSpy>
#include <QtQml/QQmlExtensionPlugin>

// A statically linked QML module needs this reference to its plugin class, or the linker may drop
// it and the Brightlore import fails.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

namespace {
// Serves both as the page to load and as the address the home page is expected to push.
const QString kPage = QStringLiteral("qrc:/qt/qml/Brightlore/pages/PromptSettingsPage.qml");

// Saves what the window shows when screenshots are asked for.
void saveShot(const PageView &view, const QString &name)
{
    const QString folder = qEnvironmentVariable("BRIGHTLORE_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    // The multi-argument arg() fills both places in one pass, so a percent sign in the folder is
    // left alone. Folder /tmp/shots and name prompt_diff_zh give /tmp/shots/prompt_diff_zh.png.
    // The result of save() is not checked, so a failed write does not fail the test.
    grabFrameShowing(view.window.get(), frameHasContent).save(QStringLiteral("%1/%2.png").arg(folder, name));
}

// isVisible() is also false when a parent is hidden; the size test rules out items that count as
// visible but are laid out with no area.
bool shown(const PageView &view, const QString &name)
{
    QQuickItem *item = view.find<QQuickItem>(name);
    return item->isVisible() && item->width() > 0 && item->height() > 0;
}
} // namespace

// The page as the teacher sees it: it loads, its controls drive the
// controller, and the dialogs open and save.
class TestPromptSettingsView : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase() { m_world.reset(); }
    void teacherHomeOpensPromptSettings();
    void studentScopeEditAndDiff_data();
    void studentScopeEditAndDiff();

private:
    // Declared before the world, which is built from its address, so that members destroyed in
    // reverse order leave the server for last.
    FakeBackendServer m_backend;
    std::unique_ptr<SettingsWorld> m_world;
    qint64 m_teacher = 0;
};

void TestPromptSettingsView::initTestCase()
{
    m_backend.addAccount("tina", "tp", "teacher");
    m_world = std::make_unique<SettingsWorld>(m_backend.baseUrl());
    // A failed login returns here, before currentUser() is dereferenced below.
    QVERIFY(runTask(m_world->auth->login(QStringLiteral("tina"), QStringLiteral("tp"))));
    m_teacher = m_world->auth->currentUser()->id;

    AppDatabase &db = m_world->db();
    const qint64 maths = db.createCourseVersion(m_teacher, QStringLiteral("Mathematics Grade 7"),
                                                QStringLiteral("/courses/maths7"), 1, QString());
    const qint64 sam = db.createUser(QStringLiteral("sam"), QStringLiteral("unused-hash"),
                                     QStringLiteral("student"), m_teacher);
    db.assignStudent(maths, sam);
    const std::optional<QString> none;
    // The profile with neither course nor student. It holds grade and language, which the
    // student's own profile below leaves unset, so the expected preview has to combine the two.
    db.upsertStudentPromptProfile(m_teacher, none, std::nullopt, QStringLiteral("Grade 7"), none,
                                  QStringLiteral("English"), none, none, none, none, none);
    // The tags in the interests must come back unchanged in the preview's text.
    db.upsertStudentPromptProfile(m_teacher, QStringLiteral("/courses/maths7"), sam, none,
                                  QStringLiteral("Above grade"), none, QStringLiteral("Chess, <b>football</b>"),
                                  QStringLiteral("Encouraging"), none, none,
                                  QStringLiteral("Needs short steps; check understanding often."));
    db.insertPromptTemplate(m_teacher, QStringLiteral("/courses/maths7"), sam, QStringLiteral("learn_init"),
                            QStringLiteral("Sam likes chess analogies.\nKeep answers short."));
    // A second version for the same scope and prompt gives the history an older entry. This later
    // row is the one in force, and the end of the edit test restores exactly that.
    db.insertPromptTemplate(m_teacher, QStringLiteral("/courses/maths7"), sam, QStringLiteral("learn_init"),
                            QStringLiteral("Sam likes chess analogies.\nUse <i>one</i> example per step.\n"
                                           "Keep answers short and ask a check question at the end of every "
                                           "explanation so that Sam stays engaged with the topic."));
}

void TestPromptSettingsView::teacherHomeOpensPromptSettings()
{
    PageView view(m_world->l10n, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/TeacherHomePage.qml")));
    // The first sync cycle's overlay takes every click until it ends; the
    // cycle ends with the second look at the teacher's server courses.
    QObject *controller = view.page->property("controller").value<QObject *>();
    const auto courseLists = [this] {
        int n = 0;
        for (const auto &r : m_backend.requests())
            n += r.path == "/api/teacher/courses";
        return n;
    };
    // All three conditions are needed: the flags can be false before the cycle starts, and the
    // second request is counted before its answer has been handled.
    QTRY_VERIFY_WITH_TIMEOUT(courseLists() >= 2 && !controller->property("cycleRunning").toBool()
                                 && !controller->property("overlayVisible").toBool(), kHangLimitMs);
    // The spy must exist before the click, since it records only later signals. Argument 0 is the
    // page's address, argument 1 its properties.
    QSignalSpy pushed(&PageNavigator::instance(), &PageNavigator::pushRequested);
    view.click(QStringLiteral("prompt_settings_button"));
    QCOMPARE(pushed.count(), 1);
    QCOMPARE(pushed.at(0).at(0).toUrl(), QUrl(kPage));
    QCOMPARE(pushed.at(0).at(1).toMap().value("teacherId").toLongLong(), m_teacher);
}

void TestPromptSettingsView::studentScopeEditAndDiff_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("en") << "en";
    QTest::newRow("zh") << "zh";
}

void TestPromptSettingsView::studentScopeEditAndDiff()
{
    QFETCH(QString, language);
    m_world->l10n.setLocale(QLocale(language));
    // Runs on an early return from a failed check too. Being declared before the view, it acts
    // after the view is destroyed.
    auto restore = qScopeGuard([this] { m_world->l10n.setLocale(QLocale(QLocale::English)); });
    // The host is shared by the whole process; a message left from an earlier row could otherwise
    // still be current at the check after saving.
    SnackBarHost::instance().reset();

    PageView view(m_world->l10n, QUrl(kPage), {{"teacherId", m_teacher}}, QSize(1280, 860));
    auto *controller = view.find<PromptSettingsPage>(QStringLiteral("prompt_settings_controller"));
    QTRY_VERIFY(!controller->loading());
    QVERIFY(shown(view, QStringLiteral("prompt_scope_selector")));
    const int student = int(controller->scopeLabels().indexOf(QStringLiteral("Mathematics Grade 7 - sam")));
    // Refuses -1, a missing label, and also 0, because another scope is expected to come first.
    QVERIFY(student > 0);

    // Choose the student scope through the selector.
    auto *selector = view.find<QQuickItem>(QStringLiteral("prompt_scope_selector"));
    // Emits the signal without moving the selector itself, so the currentIndex check below proves
    // that the controller's choice comes back to the control.
    QMetaObject::invokeMethod(selector, "activated", Q_ARG(int, student));
    QCOMPARE(controller->selectedIndex(), student);
    QTRY_COMPARE(selector->property("currentIndex").toInt(), student);
    // Waits for the student's profile to arrive; the preview is then compared without waiting.
    QTRY_COMPARE(view.find(QStringLiteral("prompt_profile_support_notes"))->property("text").toString(),
                 QStringLiteral("Needs short steps; check understanding often."));
    QCOMPARE(view.find(QStringLiteral("prompt_preview_profile"))->property("text").toString(),
             QStringLiteral("Grade level: Grade 7\nReading level: Above grade\nPreferred language: English\n"
                            "Interests: Chess, <b>football</b>\nSupport notes: Needs short steps; check "
                            "understanding often."));

    saveShot(view, QStringLiteral("prompt_page_top_") + language);

    // Open the first section: its history rows show.
    view.click(QStringLiteral("prompt_section_header_learn_init"));
    QTRY_VERIFY(shown(view, QStringLiteral("prompt_history_time_learn_init_1")));
    // Opening one section must leave the others closed.
    QVERIFY(!shown(view, QStringLiteral("prompt_edit_review_init")));
    saveShot(view, QStringLiteral("prompt_page_student_") + language);

    // The editor starts from the text in force and saves what was typed.
    view.click(QStringLiteral("prompt_edit_learn_init"));
    // A popup reports opened only once its enter transition is over, and stays visible until its
    // exit transition ends, hence the different property when waiting for it to close.
    QTRY_VERIFY(view.find(QStringLiteral("prompt_editor_dialog"))->property("opened").toBool());
    auto *area = view.find(QStringLiteral("prompt_editor_text"));
    QCOMPARE(area->property("text").toString(), *controller->activeContent(QStringLiteral("learn_init")));
    saveShot(view, QStringLiteral("prompt_editor_") + language);
    // The placeholder at the end also marks this row for the DELETE below; neither seeded text
    // ends with it.
    area->setProperty("text", QStringLiteral("Sam likes chess analogies.\nKeep answers short. {{kp_title}}"));
    view.click(QStringLiteral("prompt_editor_save"));
    QTRY_VERIFY(!view.find(QStringLiteral("prompt_editor_dialog"))->property("visible").toBool());
    QCOMPARE(*controller->activeContent(QStringLiteral("learn_init")),
             QStringLiteral("Sam likes chess analogies.\nKeep answers short. {{kp_title}}"));
    QCOMPARE(SnackBarHost::instance().current(), m_world->l10n.text(QStringLiteral("promptSaved")));
    QTRY_VERIFY(shown(view, QStringLiteral("prompt_history_time_learn_init_2")));

    // The diff of an older version against the text in force.
    view.click(QStringLiteral("prompt_diff_learn_init_1"));
    QTRY_VERIFY(view.find(QStringLiteral("prompt_text_dialog"))->property("opened").toBool());
    const QString diff = view.find(QStringLiteral("prompt_text_dialog_text"))->property("text").toString();
    // The first line is the same in every version, so it appears as unchanged, indented by two
    // spaces. Only this start is compared.
    QVERIFY2(diff.startsWith(QStringLiteral("--- current\n+++ historical\n  Sam likes chess analogies.")),
             qPrintable(diff));
    saveShot(view, QStringLiteral("prompt_diff_") + language);
    view.click(QStringLiteral("prompt_text_dialog_close"));
    QTRY_VERIFY(!view.find(QStringLiteral("prompt_text_dialog"))->property("visible").toBool());

    // Undo this row's save for the next language.
    m_world->db().execute(QStringLiteral("DELETE FROM prompt_templates WHERE content LIKE '%{{kp_title}}'"), {},
                          {QStringLiteral("prompt_templates")});
    // With the saved row deleted, the highest id is the second seeded text again. This holds only
    // while nothing later inserts another template.
    m_world->db().execute(QStringLiteral("UPDATE prompt_templates SET is_active = 1 WHERE id = "
                                         "(SELECT MAX(id) FROM prompt_templates)"),
                          {}, {QStringLiteral("prompt_templates")});
    drainEvents();
}

// The class has Q_OBJECT in a source file, so its moc output must be included below for the slots
// to be found and linked.
QTEST_MAIN(TestPromptSettingsView)
#include "tst_prompt_settings_view.moc"
