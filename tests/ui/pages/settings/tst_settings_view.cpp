#include "app/keyboard_activation.h"
#include "app/restart_widget.h"
#include "app/snack_bar_host.h"
#include "security/pin_hasher.h"
#include "services/shell/backup_service.h"
#include "services/shell/log_crypto_service.h"
#include "settings_world.h"
#include "support/backup_chooser_fixture.h"
#include "support/fake_backend_server.h"
#include "support/frame_grab.h"
#include "support/users_table_edits.h"
#include "ui/pages/page_fixture.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDir>
#include <QScopeGuard>
#include <QSemaphore>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>


#include <time.h>

Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

namespace {
const char *kHost = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
ApplicationWindow {
    width: 1280; height: 860; visible: true
    Material.theme: Material.Light
    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
        initialItem: Page { objectName: "home" }
    }
    function openSettings() { stack.push("qrc:/qt/qml/Brightlore/pages/SettingsPage.qml") }
    function back() { stack.pop() }
}
)";

// The window above, loaded, with the engine's QML warnings collected.
struct SettingsHost {
    QQmlApplicationEngine engine;
    QStringList warnings;
    QQuickWindow *window = nullptr;

    SettingsHost()
    {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QObject::connect(&engine, &QQmlEngine::warnings, &engine, [this](const QList<QQmlError> &list) {
            for (const QQmlError &e : list)
                warnings << e.toString();
        });
        engine.loadData(kHost);
        if (!engine.rootObjects().isEmpty())
            window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    }

    // Settings opened as the window's tool bar opens it; null when the
    // window or the page never came.
    QQuickItem *openSettings() const
    {
        if (!window || !QTest::qWaitForWindowExposed(window))
            return nullptr;
        QMetaObject::invokeMethod(window, "openSettings");
        QQuickItem *page = nullptr;
        if (!QTest::qWaitFor(
                [&] { return (page = window->findChild<QQuickItem *>(QStringLiteral("settings_page"))) != nullptr; },
                kHangLimitMs))
            return nullptr;
        return page;
    }
};

QQuickItem *find(QObject *root, const char *name)
{
    return root->findChild<QQuickItem *>(QString::fromLatin1(name));
}

// The window's thread, as a user feels it: a 10 ms heartbeat on its event
// loop, and the longest stretch of the thread's own CPU time between two
// beats. CPU time, not the wall clock, so a loaded machine does not stretch
// it; the wall-clock gap is kept for the log.
class UiStallProbe {
public:
    UiStallProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { beat(); });
        m_lastCpu = threadCpuNs();
        m_startCpu = m_lastCpu;
        m_startProcessCpu = processCpuNs();
        m_wall.start();
        m_timer.start();
    }
    void stop()
    {
        beat();
        m_timer.stop();
        m_threadMs = (threadCpuNs() - m_startCpu) / 1'000'000;
        m_processMs = (processCpuNs() - m_startProcessCpu) / 1'000'000;
    }
    qint64 longestBusyMs() const { return m_longestCpu / 1'000'000; }
    // CPU time of the window's thread, and of the whole process, from start to stop.
    qint64 threadMs() const { return m_threadMs; }
    qint64 processMs() const { return m_processMs; }
    qint64 longestGapMs() const { return m_longestGap; }
    int beats() const { return m_beats; }

private:
    static qint64 cpuNs(clockid_t clock)
    {
        timespec now{};
        clock_gettime(clock, &now);
        return qint64(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
    }
    static qint64 threadCpuNs() { return cpuNs(CLOCK_THREAD_CPUTIME_ID); }
    static qint64 processCpuNs() { return cpuNs(CLOCK_PROCESS_CPUTIME_ID); }
    void beat()
    {
        const qint64 cpu = threadCpuNs();
        m_longestCpu = std::max(m_longestCpu, cpu - m_lastCpu);
        m_lastCpu = cpu;
        m_longestGap = std::max(m_longestGap, m_wall.restart());
        ++m_beats;
    }
    QTimer m_timer;
    QElapsedTimer m_wall;
    qint64 m_lastCpu = 0;
    qint64 m_startCpu = 0;
    qint64 m_startProcessCpu = 0;
    qint64 m_threadMs = 0;
    qint64 m_processMs = 0;
    qint64 m_longestCpu = 0;
    qint64 m_longestGap = 0;
    int m_beats = 0;
};

// The users of a database file (name and remote id, in id order), read
// without this program's opener.
QStringList usersIn(const QString &path)
{
    SQLite::Database raw(path.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement query(raw, "SELECT username, ifnull(remote_user_id, '') FROM users ORDER BY id");
    QStringList users;
    while (query.executeStep())
        users << QString::fromStdString(query.getColumn(0).getString() + "/" + query.getColumn(1).getString());
    return users;
}

QStringList usersIn(AppDatabase &db)
{
    QStringList users;
    for (const SqlRow &row : db.select(QStringLiteral("SELECT username, ifnull(remote_user_id, '') AS remote "
                                                      "FROM users ORDER BY id")))
        users << row.readText(QStringLiteral("username")) + u'/' + row.readText(QStringLiteral("remote"));
    return users;
}

// An exported file turned into one that schema version 24 wrote: without the
// columns and the index added since. Its upgrade deletes one of two users
// that share a remote id.
void downgradeTo24(SQLite::Database &raw)
{
    raw.exec("DROP INDEX uq_users_remote_user_id");
    for (const char *column :
         {"control_state_json", "control_state_updated_at", "evidence_state_json", "evidence_state_updated_at"})
        raw.exec(std::string("ALTER TABLE chat_sessions DROP COLUMN ") + column);
    raw.exec("PRAGMA user_version = 24");
    raw.exec("UPDATE users SET remote_user_id = 77 WHERE username IN ('user1', 'user2')");
}

// Turns an exported backup into the file a row chooses.
void makeChosenFile(const QString &kind, const QString &path)
{
    SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE);
    if (kind == QLatin1String("endless trigger")) {
        downgradeTo24(raw);
        raw.exec("CREATE TRIGGER stall AFTER DELETE ON users BEGIN SELECT count(*) FROM (WITH RECURSIVE r(n) AS "
                 "(SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n FROM r); END");
    } else if (kind == QLatin1String("huge string")) {
        downgradeTo24(raw);
        raw.exec("CREATE TRIGGER balloon AFTER DELETE ON users BEGIN "
                 "SELECT length(printf('%.*c', 1000000000, 'x')); END");
    } else if (kind == QLatin1String("reordered")) {
        // users declared again with two of its columns swapped, rows kept.
        redeclareUsers(raw, swapRoleAndPinColumns);
    } else if (kind == QLatin1String("statistics")) {
        // Statistics that tell the planner the users table holds a billion
        // rows behind each key.
        raw.exec("ANALYZE");
        raw.exec("DELETE FROM sqlite_stat1");
        raw.exec("INSERT INTO sqlite_stat1 SELECT tbl, idx, '1000000000 1000000000' FROM "
                 "(SELECT 'users' AS tbl, name AS idx FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'users')");
    }
}
} // namespace

// The settings page and the log pages as the root shows them: pushed onto a
// StackView without arguments, in both languages, without QML warnings.
// With BRIGHTLORE_SHOT_DIR set, each view is saved there as a PNG.
class TestSettingsView : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    void bothTabsInBothLanguages();
    void buttonsAndSwitchesAreDrawn();
    void choosersDrawTheirBox();
    void restoreFromThePage_data();
    void restoreFromThePage();
    void restoreChooserByKeyboard_data();
    void restoreChooserByKeyboard();
};

void TestSettingsView::choosersDrawTheirBox()
{
    // The file and folder choosers of the page over the dimmed page, each in
    // its box, under software rendering: the toolkit's picker drew its title
    // and list straight over the page there.
    FakeBackendServer backend;
    backend.addAccount("tina", "teach pw", "teacher");
    SettingsWorld world(backend.baseUrl());
    QVERIFY(runTask(world.auth->login(QStringLiteral("tina"), QStringLiteral("teach pw"))));
    SettingsHost host;
    QQuickWindow *window = host.window;
    QVERIFY(window);
    QQuickItem *page = host.openSettings();
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(find(page, "settings_tabs")->isVisible(), kHangLimitMs);

    const QPoint corner(4, window->height() - 4);
    for (const char *name : {"settings_restore_dialog", "settings_export_dialog", "settings_folder_dialog"}) {
        QObject *chooser = page->findChild<QObject *>(QString::fromLatin1(name));
        QVERIFY2(chooser, name);
        const QColor pageBefore = grabFrameShowing(window, frameHasContent).pixelColor(corner);
        QMetaObject::invokeMethod(chooser, "open");
        QTRY_VERIFY_WITH_TIMEOUT(chooser->property("opened").toBool(), kHangLimitMs);
        auto *box = chooser->property("background").value<QQuickItem *>();
        QVERIFY(waitUntilSettled(window, box));
        const QImage shot = grabFrameShowing(window, [&](const QImage &i) { return popupBoxDrawn(i, chooser); });
        if (const QString shotDir = qEnvironmentVariable("BRIGHTLORE_SHOT_DIR"); !shotDir.isEmpty())
            shot.save(QDir(shotDir).filePath(QString::fromLatin1(name) + QStringLiteral(".png")));
        QVERIFY2(popupBoxDrawn(shot, chooser), name);
        // The page behind is dimmed.
        QVERIFY2(qGray(shot.pixel(corner)) < qGray(pageBefore.rgb()) - 20, name);
        QMetaObject::invokeMethod(chooser, "close");
        QTRY_VERIFY_WITH_TIMEOUT(!chooser->property("visible").toBool(), kHangLimitMs);
    }
}

void TestSettingsView::bothTabsInBothLanguages()
{
    FakeBackendServer backend;
    backend.addAccount("tina", "teach pw", "teacher");
    SettingsWorld world(backend.baseUrl());
    QVERIFY(runTask(world.auth->login(QStringLiteral("tina"), QStringLiteral("teach pw"))));
    world.db().insertApiConfig(PinHasher::hash("k"), QStringLiteral("https://api.deepseek.com/v1"),
                               QStringLiteral("deepseek-chat"), QString(), QString());
    world.db().insertApiConfig(PinHasher::hash("k2"), QStringLiteral("https://api.openai.com/v1"),
                               QStringLiteral("gpt-4.1"), QStringLiteral("gpt-4o-mini-tts"),
                               QStringLiteral("whisper-1"));

    SettingsHost host;
    QCOMPARE(host.engine.rootObjects().size(), 1);
    QQuickWindow *window = host.window;
    const QStringList &warnings = host.warnings;
    QVERIFY(window);
    QQuickItem *page = host.openSettings();
    QVERIFY(page);
    QQuickItem *tabs = find(page, "settings_tabs");
    QVERIFY(tabs);
    QTRY_VERIFY_WITH_TIMEOUT(tabs->isVisible(), kHangLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(find(page, "settings_timeout_field")->property("text").toString() == QStringLiteral("60"), kHangLimitMs);

    const QString shotDir = qEnvironmentVariable("BRIGHTLORE_SHOT_DIR");
    if (!shotDir.isEmpty())
        QDir().mkpath(shotDir);
    const auto shoot = [&](const QString &name) {
        const QImage image = grabFrameShowing(window, frameHasContent);
        if (!shotDir.isEmpty())
            QVERIFY(image.save(QDir(shotDir).filePath(name + QStringLiteral(".png"))));
        QVERIFY2(frameHasContent(image), qPrintable(name));
    };

    for (const QString &lang : {QStringLiteral("en"), QStringLiteral("zh")}) {
        world.l10n.setLocale(QLocale(lang));
        tabs->setProperty("currentIndex", 0);
        QQuickItem *general = find(page, "settings_general_scroll");
        auto *flick = general->property("contentItem").value<QQuickItem *>();
        flick->setProperty("contentY", 0);
        shoot(QStringLiteral("settings_general_top_") + lang);
        flick->setProperty("contentY",
                           qMax(0.0, flick->property("contentHeight").toReal() - flick->height()));
        shoot(QStringLiteral("settings_general_bottom_") + lang);
        tabs->setProperty("currentIndex", 1);
        shoot(QStringLiteral("settings_apis_") + lang);
        QCOMPARE(find(page, "settings_test_key")->property("text").toString(),
                 lang == QLatin1String("en") ? QStringLiteral("Test API key") : QStringLiteral("测试 API key"));
    }

    // An outcome text goes to the window's snack-bar host.
    SnackBarHost::instance().reset();
    QMetaObject::invokeMethod(find(page, "settings_save_general"), "clicked");
    QTRY_COMPARE_WITH_TIMEOUT(SnackBarHost::instance().current(), QStringLiteral("设置已保存。"), kHangLimitMs);

    // The dialogs, over the page.
    auto *controller = page->findChild<SettingsPage *>();
    QVERIFY(controller);
    tabs->setProperty("currentIndex", 0);
    QMetaObject::invokeMethod(find(page, "settings_change_password"), "clicked");
    QObject *passwordDialog = page->findChild<QObject *>(QStringLiteral("settings_password_dialog"));
    QTRY_VERIFY_WITH_TIMEOUT(passwordDialog->property("opened").toBool(), kHangLimitMs);
    shoot(QStringLiteral("settings_password_dialog_zh"));
    QMetaObject::invokeMethod(passwordDialog, "close");
    QTRY_VERIFY_WITH_TIMEOUT(!passwordDialog->property("visible").toBool(), kHangLimitMs);

    // Switching study mode off asks for the teacher's password.
    runTask(controller->_handleStudyModeToggle(true));
    QVERIFY(world.lock->isEnabled());
    controller->setStudyMode(false);
    QObject *pinDialog = page->findChild<QObject *>(QStringLiteral("settings_pin_dialog"));
    QTRY_VERIFY_WITH_TIMEOUT(pinDialog->property("opened").toBool(), kHangLimitMs);
    shoot(QStringLiteral("settings_pin_dialog_zh"));
    page->findChild<QObject *>(QStringLiteral("settings_pin_field"))->setProperty("text", QStringLiteral("teach pw"));
    QMetaObject::invokeMethod(pinDialog, "accept");
    QTRY_VERIFY_WITH_TIMEOUT(!world.lock->isEnabled(), kHangLimitMs);
    QVERIFY(!world.settings->settings()->studyModeEnabled);

    // The log pages open from the General tab and come back.
    {
        auto c = LlmCallsCompanion::insert(QStringLiteral("h1"), QStringLiteral("learn_init"),
                                           LogCryptoService::instance().encryptForCurrentUser("Explain fractions."),
                                           QStringLiteral("deepseek-chat"), QStringLiteral("https://api.deepseek.com/v1"),
                                           QStringLiteral("LIVE_RECORD"));
        c.teacherId = world.auth->currentUser()->id;
        c.responseText = OptText(LogCryptoService::instance().encryptForCurrentUser(
            QStringLiteral("A fraction names equal parts of a whole.")));
        c.latencyMs = OptInt(850);
        c.action = OptText(QStringLiteral("learn"));
        world.db().insert(c);
    }
    QObject *stack = window->findChild<QObject *>(QStringLiteral("stack"));
    for (const char *button : {"settings_view_llm_logs", "settings_view_tts_logs"}) {
        QMetaObject::invokeMethod(find(page, button), "clicked");
        QTRY_COMPARE_WITH_TIMEOUT(stack->property("depth").toInt(), 3, kHangLimitMs);
        const QString logPage = stack->property("currentItem").value<QObject *>()->objectName();
        QVERIFY(logPage == QLatin1String("llm_logs_page") || logPage == QLatin1String("tts_logs_page"));
        shoot(logPage + QStringLiteral("_zh"));
        QMetaObject::invokeMethod(window, "back");
        QTRY_COMPARE_WITH_TIMEOUT(stack->property("depth").toInt(), 2, kHangLimitMs);
    }
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void TestSettingsView::restoreFromThePage_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("outcome"); // "refused", "cancelled", "restored"
    QTest::addColumn<QString>("reason");  // in the refusal, English

    // Upgrading a schema-24 file deletes one of two users sharing a remote id;
    // a trigger on that delete would run inside the upgrade.
    QTest::newRow("endless trigger") << "endless trigger" << "en" << "refused" << "(trigger stall)";
    QTest::newRow("1 GB string trigger") << "huge string" << "en" << "refused" << "(trigger balloon)";
    QTest::newRow("columns reordered") << "reordered" << "en" << "refused" << "(table users)";
    QTest::newRow("columns reordered, Chinese") << "reordered" << "zh" << "refused" << "table users";
    // The page's cancel, while the worker holds the endless-trigger file.
    QTest::newRow("cancelled") << "endless trigger" << "en" << "cancelled" << QString();
    QTest::newRow("cancelled, Chinese") << "endless trigger" << "zh" << "cancelled" << QString();
    // Planted statistics are dropped; the rest is a good backup.
    QTest::newRow("planted statistics") << "statistics" << "en" << "restored" << QString();
    QTest::newRow("valid backup") << "valid" << "en" << "restored" << QString();
}

// A restore through the real page: the Restore DB button, the file chooser's
// accepted file and the confirmation, as the page wires them. While the
// file is checked the page shows the step and a cancel, the window's thread
// keeps beating, and a refused or cancelled file leaves the database open
// with its users as they were.
void TestSettingsView::restoreFromThePage()
{
    QFETCH(QString, kind);
    QFETCH(QString, language);
    QFETCH(QString, outcome);
    QFETCH(QString, reason);
    const bool cancel = outcome == QLatin1String("cancelled");

    int restarts = 0;
    RestartWidget::setHandler([&restarts] { ++restarts; });
    auto noRestartHandler = qScopeGuard([] { RestartWidget::setHandler({}); });
    SettingsWorld world;
    world.db().transaction([&] {
        for (int i = 0; i < 200; ++i)
            world.db().createUser(QStringLiteral("user%1").arg(i), QStringLiteral("hash"), QStringLiteral("student"));
    });
    // A backup of some weight (a thousand tutor answers with math, about
    // 30 MB): its copy and check would freeze the window for a while if they
    // ran on the window's thread.
    world.db().customStatement(QStringLiteral(
        "INSERT INTO llm_calls (call_hash, prompt_name, rendered_prompt, model, base_url, response_text, "
        "created_at, mode) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "SELECT 'h' || i, 'learn_cont', 'Explain fractions.', 'deepseek-chat', 'https://api.deepseek.com/v1', "
        "i || ': ' || replace(hex(zeroblob(1000)), '00', 'So $\\frac{' || i || '}{4} + \\sqrt{x^2}$. '), "
        "1700000000000, 'LIVE_RECORD' FROM n"));
    const QString chosen = world.dir.filePath(QStringLiteral("chosen.db"));
    world.services->backupService().exportTo(chosen);
    makeChosenFile(kind, chosen);
    const QStringList backupUsers = usersIn(chosen);
    // Only in the running database: a restore that went through drops it.
    world.db().createUser(QStringLiteral("later"), QStringLiteral("hash"), QStringLiteral("student"));
    const QStringList before = usersIn(world.db());
    const QString dbPath = world.db().path();

    // The cancel row holds the worker once it has copied the file, until the
    // page's cancel button was pressed (or a hang is called), so the cancel
    // lands while the restore runs. Released on every way out: a worker
    // left waiting would hold the test's end forever.
    QSemaphore cancelPressed;
    auto releaseWorker = qScopeGuard([&cancelPressed] { cancelPressed.release(); });
    if (cancel)
        world.services->backupService().setStepHook([&cancelPressed](const QString &step) {
            if (step == QLatin1String("staged"))
                cancelPressed.tryAcquire(1, kHangLimitMs);
        });

    world.l10n.setLocale(QLocale(language));
    SettingsHost host;
    QCOMPARE(host.engine.rootObjects().size(), 1);
    const QStringList &warnings = host.warnings;
    QQuickItem *page = host.openSettings();
    QVERIFY(page);
    auto *controller = page->findChild<SettingsPage *>();
    QVERIFY(controller);
    QTRY_VERIFY_WITH_TIMEOUT(controller->isReady(), kHangLimitMs);
    Messages messages(*controller);

    QQuickItem *restoreButton = find(page, "settings_restore_db");
    QQuickItem *progressRow = find(page, "settings_restore_progress");
    QQuickItem *stepLabel = find(page, "settings_restore_step");
    QQuickItem *cancelButton = find(page, "settings_restore_cancel");
    QVERIFY(restoreButton && progressRow && stepLabel && cancelButton);
    QVERIFY(!progressRow->isVisible());
    // What the page showed while the restore ran, however short.
    QStringList stepsShown;
    bool barShown = false;
    // Gone before what the watchers write to, so nothing the page emits as
    // it is torn down reaches them.
    QObject watching;
    connect(progressRow, &QQuickItem::visibleChanged, &watching, [&] {
        if (progressRow->isVisible())
            barShown = find(page, "settings_restore_bar")->isVisible();
    });
    connect(controller, &SettingsPage::restoreProgressChanged, &watching, [&] {
        const QString shown = stepLabel->property("text").toString();
        if (!shown.isEmpty() && (stepsShown.isEmpty() || stepsShown.last() != shown))
            stepsShown << shown;
    });
    // The button's clicked() is a QML signal: a zero timer started by it
    // lets the worker go on once the page's own handler has run.
    QTimer afterCancel;
    afterCancel.setSingleShot(true);
    afterCancel.setInterval(0);
    connect(&afterCancel, &QTimer::timeout, &afterCancel, [&cancelPressed] { cancelPressed.release(); });
    if (cancel)
        connect(cancelButton, SIGNAL(clicked()), &afterCancel, SLOT(start()));

    // The chooser opens on the chosen file, as on the file chosen last time;
    // accepting it answers with its own selection. (A selectedFile set from
    // outside once it is open is not what accept() answers with.)
    QObject *fileDialog = page->findChild<QObject *>(QStringLiteral("settings_restore_dialog"));
    QVERIFY(fileDialog);
    QVERIFY(fileDialog->setProperty("selectedFile", QUrl::fromLocalFile(chosen)));

    SnackBarHost::instance().reset();
    QMetaObject::invokeMethod(restoreButton, "clicked");
    QTRY_VERIFY_WITH_TIMEOUT(fileDialog->property("visible").toBool(), kHangLimitMs);
    // From the file chosen on: the restore's work. The chooser's opening,
    // the first time the longest stretch of all (its folder read and its
    // items made), is not the restore's, and CPU time of that size grew
    // threefold on a loaded virtual machine.
    UiStallProbe probe;
    QMetaObject::invokeMethod(fileDialog, "accept");
    QCOMPARE(fileDialog->property("selectedFile").toUrl(), QUrl::fromLocalFile(chosen));
    QObject *confirm = page->findChild<QObject *>(QStringLiteral("settings_restore_confirm"));
    QTRY_VERIFY_WITH_TIMEOUT(confirm->property("opened").toBool(), kHangLimitMs);
    QMetaObject::invokeMethod(confirm, "accept");

    if (cancel) {
        const QString copying = language == QLatin1String("en") ? QStringLiteral("Copying the backup…")
                                                                : QStringLiteral("正在复制备份…");
        QTRY_COMPARE_WITH_TIMEOUT(stepLabel->property("text").toString(), copying, kHangLimitMs);
        QVERIFY(progressRow->isVisible());
        QVERIFY(cancelButton->isVisible());
        QVERIFY(!restoreButton->isEnabled());
        QVERIFY(messages.texts.isEmpty());
        QMetaObject::invokeMethod(cancelButton, "clicked");
    }
    QTRY_VERIFY_WITH_TIMEOUT(!messages.texts.isEmpty(), kHangLimitMs);
    drainEvents();
    probe.stop();
    qInfo("UI thread: longest busy %lld ms, longest gap between 10 ms beats %lld ms, %d beats; "
          "%lld ms of CPU of the process's %lld ms",
          probe.longestBusyMs(), probe.longestGapMs(), probe.beats(), probe.threadMs(), probe.processMs());
    // The check, copy and upgrade ran beside the window's thread: it spent
    // less CPU than the rest of the process (a loaded machine stretches a
    // stretch of it, not the share; the longest stretch is only logged).
    // A cancelled restore's worker mostly waits for the button, and the
    // sanitizer's own bookkeeping weighs on each thread differently.
#if !defined(__SANITIZE_ADDRESS__)
    if (!cancel)
        QVERIFY2(probe.threadMs() * 2 < probe.processMs(),
                 qPrintable(QStringLiteral("the window's thread took %1 of %2 ms of CPU")
                                .arg(probe.threadMs())
                                .arg(probe.processMs())));
#endif
    QCOMPARE(messages.texts.size(), 1);
    const QString said = messages.last();
    QTRY_COMPARE_WITH_TIMEOUT(SnackBarHost::instance().current(), said, kHangLimitMs);

    // The page showed the restore while it ran, and no longer does.
    QVERIFY2(!stepsShown.isEmpty(), "the page never showed the restore's step");
    const QString checking = language == QLatin1String("en") ? QStringLiteral("Checking the backup…")
                                                             : QStringLiteral("正在检查备份…");
    QCOMPARE(stepsShown.first(), checking);
    QVERIFY(barShown);
    QVERIFY(!progressRow->isVisible());

    if (outcome == QLatin1String("restored")) {
        QCOMPARE(said, language == QLatin1String("en") ? QStringLiteral("Database restored. Restarting...")
                                                       : QStringLiteral("数据库已恢复，正在重启..."));
        QCOMPARE(restarts, 1);
        QVERIFY(world.db().isClosed());
        QCOMPARE(usersIn(dbPath), backupUsers);
        QCOMPARE(usersIn(dbPath + QStringLiteral(".previous")), before);
        SQLite::Database raw(dbPath.toStdString(), SQLite::OPEN_READONLY);
        QCOMPARE(raw.execAndGet("SELECT count(*) FROM sqlite_schema WHERE name LIKE 'sqlite_stat%'").getInt(), 0);
    } else {
        if (cancel) {
            QCOMPARE(said, language == QLatin1String("en") ? QStringLiteral("Restore cancelled. Nothing was changed.")
                                                           : QStringLiteral("已取消恢复，未做任何更改。"));
        } else if (language == QLatin1String("en")) {
            QVERIFY2(said.startsWith(QStringLiteral("The file \"%1\" cannot be restored: it holds schema objects "
                                                    "Brightlore does not create ").arg(chosen)),
                     qPrintable(said));
            QVERIFY2(said.contains(reason), qPrintable(said));
        } else {
            QVERIFY2(said.startsWith(QStringLiteral("无法恢复文件“%1”：它含有晓光学伴不会创建的数据库结构对象（").arg(chosen)),
                     qPrintable(said));
            QVERIFY2(said.contains(reason), qPrintable(said));
        }
        QCOMPARE(restarts, 0);
        QVERIFY(!world.db().isClosed());
        QCOMPARE(usersIn(world.db()), before);
        QVERIFY(!QFile::exists(dbPath + QStringLiteral(".previous")));
        QVERIFY(!QFile::exists(dbPath + QStringLiteral(".restoring")));
        // Still the database the program writes to, and the page offers
        // the restore again.
        world.db().createUser(QStringLiteral("after"), QStringLiteral("hash"), QStringLiteral("student"));
        QVERIFY(restoreButton->isEnabled());
    }
    world.services->backupService().setStepHook({});
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void TestSettingsView::restoreChooserByKeyboard_data() { BackupChooserFixture::addKeyRows(); }

// Settings, Restore DB by keyboard alone through the real page: Space on the
// button, the chooser by arrows, Tab, Shift+Tab and Enter, Enter on the
// confirmation. The file restored is the one chosen, not the folder's first.
void TestSettingsView::restoreChooserByKeyboard()
{
    QFETCH(QString, language);
    QFETCH(QStringList, keys);
    QFETCH(QString, restored);

    // Enter presses a focused button, as in the program.
    KeyboardActivation::install();
    BackupChooserFixture backups;
    int restarts = 0;
    RestartWidget::setHandler([&restarts] { ++restarts; });
    auto noRestartHandler = qScopeGuard([] { RestartWidget::setHandler({}); });
    SettingsWorld world;
    world.l10n.setLocale(QLocale(language));
    const QString dbPath = world.db().path();
    const QStringList before = usersIn(world.db());

    SettingsHost host;
    QQuickWindow *window = host.window;
    QQuickItem *page = host.openSettings();
    QVERIFY(page);
    auto *controller = page->findChild<SettingsPage *>();
    QVERIFY(controller);
    QTRY_VERIFY_WITH_TIMEOUT(controller->isReady(), kHangLimitMs);
    QQuickItem *restoreButton = find(page, "settings_restore_db");
    QVERIFY(restoreButton);
    restoreButton->forceActiveFocus(Qt::TabFocusReason);
    QTRY_COMPARE(window->activeFocusItem(), restoreButton);
    QTest::keyClick(window, Qt::Key_Space);

    QObject *chooser = page->findChild<QObject *>(QStringLiteral("settings_restore_dialog"));
    QVERIFY(chooser);
    QTRY_VERIFY_WITH_TIMEOUT(chooser->property("opened").toBool(), kHangLimitMs);
    QCOMPARE(chooser->property("currentFolder").toUrl(), QUrl::fromLocalFile(backups.documents));
    QCOMPARE(chooser->property("title").toString(), world.l10n.text(QStringLiteral("settingsRestoreDatabase")));
    auto *list = chooser->findChild<QQuickItem *>(QStringLiteral("file_chooser_list"));
    QVERIFY(list);
    QTRY_VERIFY(list->hasActiveFocus());

    const QUrl chosen = BackupChooserFixture::pressKeys(window, chooser, keys);
    QVERIFY(!chosen.isEmpty());
    QCOMPARE(BackupChooserFixture::userNames(chosen.toLocalFile()), QStringList{restored});

    // The confirmation opens with its Restore button focused, so Enter
    // restores; checked before the key, as a key that reaches nothing
    // leaves the restore waiting for ever.
    QObject *confirm = page->findChild<QObject *>(QStringLiteral("settings_restore_confirm"));
    QVERIFY(confirm);
    QTRY_VERIFY_WITH_TIMEOUT(confirm->property("opened").toBool(), kHangLimitMs);
    QCOMPARE(window->activeFocusItem(), find(confirm, "settings_restore_confirm_accept"));
    QCOMPARE(window->activeFocusItem()->property("text").toString(), world.l10n.text(QStringLiteral("settingsRestore")));
    QVERIFY(window->activeFocusItem()->property("visualFocus").toBool());
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(restarts, 1, kHangLimitMs);
    QVERIFY(world.db().isClosed());
    QCOMPARE(BackupChooserFixture::userNames(dbPath), QStringList{restored});
    QCOMPARE(usersIn(dbPath + QStringLiteral(".previous")), before);
    QVERIFY2(host.warnings.isEmpty(), qPrintable(host.warnings.join('\n')));
}

// With software rendering too (this test's renderer offscreen), each tab's
// save button shows its fill behind its white text.
void TestSettingsView::buttonsAndSwitchesAreDrawn()
{
    SettingsWorld world;
    SettingsHost host;
    QVERIFY(host.window);
    QVERIFY(QTest::qWaitForWindowExposed(host.window));
    QMetaObject::invokeMethod(host.window, "openSettings");
    QQuickItem *page = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((page = find(host.window, "settings_page")) != nullptr, kHangLimitMs);
    auto *controller = page->findChild<SettingsPage *>();
    QVERIFY(controller);
    QTRY_VERIFY_WITH_TIMEOUT(controller->isReady(), kHangLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!find(host.window, "stack")->property("busy").toBool(), kHangLimitMs);
    for (const auto &[tab, name] : {std::pair{0, "settings_save_general"}, std::pair{1, "settings_save_api_config"}}) {
        find(page, "settings_tabs")->setProperty("currentIndex", tab);
        QQuickItem *button = find(page, name);
        QVERIFY(button);
        QTRY_VERIFY_WITH_TIMEOUT(button->isVisible() && button->height() > 0, kHangLimitMs);
        PageView::scrollIntoView(button);
        QVERIFY(waitForNextFrame(host.window));
        const DrawnBackground drawn = drawnBackground(host.window->grabWindow(), button);
        QVERIFY2(drawn.fill != drawn.behind,
                 qPrintable(QStringLiteral("%1: %2 on %3")
                                .arg(QLatin1String(name), drawn.fill.name(), drawn.behind.name())));
        QCOMPARE(drawn.fill, button->property("background").value<QQuickItem *>()->property("color").value<QColor>());
    }
    // A switch shows its handle, on or off.
    find(page, "settings_tabs")->setProperty("currentIndex", 0);
    for (const char *name : {"settings_stt_auto_send", "settings_enter_to_send"}) {
        QQuickItem *toggle = find(page, name);
        QVERIFY(toggle);
        PageView::scrollIntoView(toggle);
        QVERIFY(waitForNextFrame(host.window));
        auto *handle = toggle->property("indicator").value<QQuickItem *>()->property("handle").value<QQuickItem *>();
        QVERIFY(handle);
        const QPoint centre = handle->mapToScene(QPointF(handle->width() / 2, handle->height() / 2)).toPoint();
        QCOMPARE(host.window->grabWindow().pixelColor(centre), handle->property("color").value<QColor>());
    }
}

QTEST_MAIN(TestSettingsView)
#include "tst_settings_view.moc"
