/*
 * Checks a settings controller against a real temporary database and a screen-lock guard over a
 * fake window. Each test builds a fresh Rig, then a controller on the rig's store and guard. The
 * controller's first load waits for the event loop, so most tests spin the loop until isLoading()
 * turns false before they act. Where the signal spy is attached decides whether the load's own
 * signal is counted.
 */
#include "db/app_database.h"
#include "services/shell/screen_lock_service.h"
#include "services/shell/settings_repository.h"
#include "state/settings_controller.h"
#include "support/fake_study_window.h"
#include "support/manual_timer_source.h"
#include "support/settings_update.h"
#include "support/test_helpers.h"

#include <QSignalSpy>
#include <QtTest>

namespace {
// A settings store over a real database, and a study-mode guard over a fake window.
struct Rig {
    // The order of these members matters: they are built top down, so the database exists before
    // the store dereferences it, and the clock, locker and window before the guard. They go in
    // reverse, so the guard is destroyed before the window it was given.
    TempDatabase t;
    SettingsRepository repo{*t.db};
    ManualTimerSource clock;
    CountingLocker locker;
    FakeStudyWindow window;
    ScreenLockService lock{clock, locker};
    Rig() { lock.setWindow(&window); }
};
} // namespace

class TestSettingsController : public QObject {
    Q_OBJECT
private slots:
    void firstLoadRunsFromTheEventLoop_data();
    void firstLoadRunsFromTheEventLoop();
    void changesSwitchStudyMode();
    void localeLeavesStudyModeAlone();
    void failedChangeKeepsTheCache();
    void failedFirstLoadStaysLoading();
    void restartWithStudyModeOnChangesNothing();
};

void TestSettingsController::firstLoadRunsFromTheEventLoop_data()
{
    // The column name must match the QFETCH below. The row with the flag on matters most, because
    // a new guard is off and the other row alone would pass if the flag were never applied.
    QTest::addColumn<bool>("stored");
    QTest::newRow("study mode off") << false;
    QTest::newRow("study mode on") << true;
}

void TestSettingsController::firstLoadRunsFromTheEventLoop()
{
    QFETCH(bool, stored);
    Rig r;
    r.repo.load();
    // Written before the controller exists, so the controller can learn the value only by loading
    // it.
    r.repo.updateStudyModeEnabled(stored);
    SettingsController controller(r.repo, r.lock);
    QSignalSpy spy(&controller, &SettingsController::changed);
    // No event has run yet, so a constructor that loaded at once would fail here, and so would a
    // guard switched on before the load.
    QVERIFY(controller.isLoading());
    QVERIFY(!controller.settings());
    QVERIFY(!r.lock.isEnabled());

    QTRY_VERIFY(!controller.isLoading());
    QCOMPARE(spy.count(), 1);
    QVERIFY(controller.settings());
    QCOMPARE(controller.settings()->studyModeEnabled, stored);
    QCOMPARE(r.lock.isEnabled(), stored);
    QCOMPARE(r.window.alwaysOnTop, stored);
    QCOMPARE(controller.values().value("studyModeEnabled").toBool(), stored);
    QCOMPARE(controller.values().value("baseUrl").toString(), controller.settings()->baseUrl);
}

void TestSettingsController::changesSwitchStudyMode()
{
    Rig r;
    SettingsController controller(r.repo, r.lock);
    QTRY_VERIFY(!controller.isLoading());
    // Attached after the first load, so the counts below start at 0 and hold changes only.
    QSignalSpy spy(&controller, &SettingsController::changed);

    AppSetting s = controller.updateStudyMode(true);
    QVERIFY(s.studyModeEnabled);
    QVERIFY(r.lock.isEnabled());
    QCOMPARE(spy.count(), 1);
    QCOMPARE(controller.settings(), std::optional<AppSetting>(s));

    // Starting from the returned settings keeps the fields that are not touched. Two fields change
    // in one update, yet the count goes only from 1 to 2.
    SettingsUpdate u = updateFrom(s);
    u.studyModeEnabled = false;
    u.model = QStringLiteral("other-model");
    s = controller.update(u);
    QVERIFY(!r.lock.isEnabled());
    QCOMPARE(controller.settings()->model, QStringLiteral("other-model"));
    QCOMPARE(spy.count(), 2);

    // The struct still holds the other model name, so this update differs from the stored settings
    // only in the flag.
    u.studyModeEnabled = true;
    controller.update(u);
    QVERIFY(r.lock.isEnabled());
    QCOMPARE(spy.count(), 3);
}

void TestSettingsController::localeLeavesStudyModeAlone()
{
    Rig r;
    SettingsController controller(r.repo, r.lock);
    QTRY_VERIFY(!controller.isLoading());
    // Stored flag off, guard on: a locale change must not re-apply the flag.
    r.lock.setEnabled(true);
    QSignalSpy spy(&controller, &SettingsController::changed);
    const AppSetting s = controller.updateLocale(QStringLiteral("zh"));
    QCOMPARE(s.locale, std::optional<QString>("zh"));
    QCOMPARE(controller.settings()->locale, std::optional<QString>("zh"));
    QCOMPARE(spy.count(), 1);
    QVERIFY(r.lock.isEnabled());
}

void TestSettingsController::failedChangeKeepsTheCache()
{
    Rig r;
    SettingsController controller(r.repo, r.lock);
    QTRY_VERIFY(!controller.isLoading());
    // A copy taken before the failures, so the later comparison is with the old values and not
    // with the controller's current ones.
    const auto cached = controller.settings();
    QSignalSpy spy(&controller, &SettingsController::changed);
    // Closed only after the load, so the cache is filled and it is the writes that throw.
    r.t.db->close();
    QVERIFY_THROWS_EXCEPTION(AppException, controller.updateStudyMode(true));
    QVERIFY_THROWS_EXCEPTION(AppException, controller.updateLocale(QStringLiteral("en")));
    QVERIFY_THROWS_EXCEPTION(AppException, controller.update(updateFrom(*cached)));
    QCOMPARE(controller.settings(), cached);
    QCOMPARE(spy.count(), 0);
    // The first failed call asked for study mode on, so a guard that is still off shows it was not
    // switched ahead of a successful write.
    QVERIFY(!r.lock.isEnabled());
}

void TestSettingsController::failedFirstLoadStaysLoading()
{
    Rig r;
    r.t.db->close();
    // Has to be registered before the load runs. QtTest also fails the test if the message never
    // comes, so this proves that the load was tried.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Loading the settings failed: "));
    SettingsController controller(r.repo, r.lock);
    QSignalSpy spy(&controller, &SettingsController::changed);
    // There is no state change to wait for here, since the controller is expected to stay loading,
    // so the pending events are simply run.
    drainEvents();
    QVERIFY(controller.isLoading());
    QVERIFY(!controller.settings());
    QCOMPARE(spy.count(), 0);
}

void TestSettingsController::restartWithStudyModeOnChangesNothing()
{
    Rig r;
    r.repo.load();
    r.repo.updateStudyModeEnabled(true);
    r.lock.setEnabled(true);
    // Forgets what the window recorded during setup, so any call found later comes from the new
    // controller.
    r.window.calls.clear();
    const int timers = r.clock.activeCount();
    // A new screen tree after a restart: same guard, new controller.
    SettingsController controller(r.repo, r.lock);
    QTRY_VERIFY(!controller.isLoading());
    QVERIFY(r.lock.isEnabled());
    QVERIFY(r.window.calls.isEmpty());
    QCOMPARE(r.clock.activeCount(), timers);
}

// Runs on a QCoreApplication: the event loop is there for the delayed load, but no display is
// needed.
QTEST_GUILESS_MAIN(TestSettingsController)
#include "tst_settings_controller.moc"
