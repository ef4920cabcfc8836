/*
 * Drives the study-mode guard through a hand-moved clock, a fake window and a locker that only
 * counts, so that long waits take no real time. Apart from the check of the shared instance, each
 * test switches the guard on or off, raises window events, moves the clock, then reads the
 * recorded window calls, running timers and locks. The call log grows through a test, so it is
 * cleared before a step whose own calls are to be compared.
 */
#include "services/shell/screen_lock_service.h"
#include "support/fake_study_window.h"
#include "support/manual_timer_source.h"

#include <QtTest>

using namespace std::chrono_literals;

// A study-mode guard over a fake window, a hand-driven clock and a counting lock.
struct Rig {
    ManualTimerSource clock;
    CountingLocker locker;
    FakeStudyWindow window;
    // Must stay last: members are built in declaration order and destroyed in reverse, so the
    // service goes before the clock, locker and window it refers to.
    ScreenLockService service{clock, locker};
    Rig() { service.setWindow(&window); }
};

class TestScreenLockService : public QObject {
    Q_OBJECT
private slots:
    void switchingOnAndOff();
    void focusTimeline_data();
    void focusTimeline();
    void blurBringsTheWindowBack();
    void watchdogRestoresTopPosition();
    void closeRequests();
    void eventsOutsideStudyModeDoNothing();
    void failures();
    void windowAttachedWhileOn();
    void instanceIsProcessWide();
};

void TestScreenLockService::switchingOnAndOff()
{
    Rig r;
    // Switching off what is already off must not touch the window.
    r.service.setEnabled(false);
    QVERIFY(r.window.calls.isEmpty());
    QCOMPARE(r.clock.activeCount(), 0);

    r.service.setEnabled(true);
    r.service.setEnabled(true);
    QVERIFY(r.service.isEnabled());
    // Close prevention first, then on top; once.
    QCOMPARE(r.window.calls, (QStringList{"preventClose:1", "alwaysOnTop:1"}));
    QCOMPARE(r.window.listeners.size(), size_t(1));
    QCOMPARE(r.clock.activeCount(), 1); // one watchdog

    r.window.loseFocus();
    QCOMPARE(r.clock.activeCount(), 2); // watchdog and lock timer
    r.window.calls.clear();
    r.service.setEnabled(false);
    QVERIFY(!r.service.isEnabled());
    QCOMPARE(r.window.calls, (QStringList{"preventClose:0", "alwaysOnTop:0"}));
    QVERIFY(r.window.listeners.empty());
    QCOMPARE(r.clock.activeCount(), 0);
    // Runs well past the 10 s of both timers, so a timer that survived the switch-off would show
    // up as a lock.
    r.clock.advance(60s);
    QCOMPARE(r.locker.locks, 0);
}

// The expected counts add up two sources. A watchdog tick comes every 10 s from switching on and
// locks if the window is away at that moment; a lock timer fires once, 10 s after the latest blur,
// unless focus returns first. With a blur at 9 and focus at 12, the tick at 10 locks and the timer
// due at 19 is cancelled, which makes one.
void TestScreenLockService::focusTimeline_data()
{
    // Events at clock times (seconds): "b" blur, "f" focus; then the clock runs
    // to `until` and the number of locks is checked.
    QTest::addColumn<QList<int>>("times");
    QTest::addColumn<QString>("events");
    QTest::addColumn<int>("until");
    QTest::addColumn<int>("locks");
    QTest::newRow("back within 10 s, between ticks") << QList<int>{1, 5} << "bf" << 30 << 0;
    QTest::newRow("tick and lock timer both lock") << QList<int>{3} << "b" << 13 << 2; // 10, 13
    QTest::newRow("tick falls while away") << QList<int>{9, 12} << "bf" << 30 << 1;
    QTest::newRow("away at 1: ticks and timer") << QList<int>{1} << "b" << 30 << 4; // 10, 11, 20, 30
    QTest::newRow("second blur re-arms the timer") << QList<int>{1, 5, 6, 8} << "bfbf" << 40 << 0;
    QTest::newRow("re-armed timer counts from the last blur") << QList<int>{12, 18} << "bb" << 27 << 1; // tick at 20; the timer of 22 was replaced
}

void TestScreenLockService::focusTimeline()
{
    QFETCH(QList<int>, times);
    QFETCH(QString, events);
    QFETCH(int, until);
    QFETCH(int, locks);
    Rig r;
    r.service.setEnabled(true);
    for (int i = 0; i < times.size(); ++i) {
        // The rows give absolute times but the clock takes steps: times 9 and 12 advance it by 9,
        // then 3. Times must therefore ascend, with one event letter for each.
        r.clock.advance(std::chrono::seconds(times[i]) - r.clock.now());
        if (events[i] == u'b')
            r.window.loseFocus();
        else
            r.window.gainFocus();
    }
    // A timer due exactly at the end still counts, as the lock at 30 in the row that is away from
    // 1 shows.
    r.clock.advance(std::chrono::seconds(until) - r.clock.now());
    QCOMPARE(r.locker.locks, locks);
}

void TestScreenLockService::blurBringsTheWindowBack()
{
    Rig r;
    r.service.setEnabled(true);
    r.window.calls.clear();
    r.window.loseFocus();
    QCOMPARE(r.window.calls, (QStringList{"show", "focus"}));
}

void TestScreenLockService::watchdogRestoresTopPosition()
{
    Rig r;
    r.service.setEnabled(true);
    // Set directly on the fake, so the service hears of it only by looking at its next tick.
    r.window.alwaysOnTop = false; // another window took the top
    r.window.calls.clear();
    r.clock.advance(10s);
    QCOMPARE(r.window.calls, QStringList{"alwaysOnTop:1"});
    r.clock.advance(10s);
    QCOMPARE(r.window.calls, QStringList{"alwaysOnTop:1"}); // already on top: untouched
    QCOMPARE(r.locker.locks, 0);
}

void TestScreenLockService::closeRequests()
{
    Rig r;
    r.service.setEnabled(true);
    r.window.calls.clear();
    r.window.requestClose();
    QVERIFY(r.window.open);
    QCOMPARE(r.window.calls, (QStringList{"show", "focus"}));

    r.window.calls.clear();
    // Lifts close prevention alone; study mode itself stays on.
    r.service.allowCloseOnce();
    QVERIFY(r.service.isEnabled());
    QVERIFY(r.service.isCloseAllowed());
    QCOMPARE(r.window.calls, QStringList{"preventClose:0"});
    r.window.requestClose();
    QVERIFY(!r.window.open);
    QVERIFY(!r.window.calls.contains("show"));

    // Leaving study mode forgets the allowance.
    r.service.setEnabled(false);
    QVERIFY(!r.service.isCloseAllowed());
}

void TestScreenLockService::eventsOutsideStudyModeDoNothing()
{
    Rig r;
    // The handlers are called directly, because a service that is off has no listener on the
    // window to pass events on.
    r.service.onWindowBlur();
    r.service.onWindowClose();
    r.service.onWindowFocus();
    QVERIFY(r.window.calls.isEmpty());
    QCOMPARE(r.clock.activeCount(), 0);
    // Outside study mode a close ends the window.
    r.window.requestClose();
    QVERIFY(!r.window.open);
}

void TestScreenLockService::failures()
{
    Rig r;
    r.window.failWith = QStringLiteral("window manager gone");
    // A failure while switching on reaches the caller, unlike the later ones in this test.
    QVERIFY_THROWS_EXCEPTION(AppException, r.service.setEnabled(true));

    Rig s;
    s.service.setEnabled(true);
    s.window.failWith = QStringLiteral("window manager gone");
    s.window.focused = false;
    s.window.loseFocus();      // bringing back fails silently
    s.window.requestClose();   // likewise
    s.clock.advance(10s);      // tick and lock timer still lock
    QCOMPARE(s.locker.locks, 2);
    s.service.setEnabled(false); // failures of stop are ignored
    QVERIFY(!s.service.isEnabled());
    QCOMPARE(s.clock.activeCount(), 0);
}

void TestScreenLockService::windowAttachedWhileOn()
{
    // Built by hand because Rig attaches its window at once, while here the service must be on
    // before it has one.
    ManualTimerSource clock;
    CountingLocker locker;
    ScreenLockService service(clock, locker);
    service.setEnabled(true); // no window yet: ticks do nothing
    clock.advance(20s);
    QCOMPARE(locker.locks, 0);

    FakeStudyWindow window;
    service.setWindow(&window);
    QVERIFY(window.preventClose);
    QVERIFY(window.alwaysOnTop);
    window.loseFocus();
    clock.advance(10s);
    // A lower bound only, since the tick and the lock timer can both fall due within these 10 s.
    QVERIFY(locker.locks >= 1);
    // The window is declared after the service and so is destroyed first; detaching it here keeps
    // the service from holding a dangling pointer.
    service.setWindow(nullptr);
    QVERIFY(window.listeners.empty());
}

void TestScreenLockService::instanceIsProcessWide()
{
    QCOMPARE(&ScreenLockService::instance(), &ScreenLockService::instance());
    QVERIFY(!ScreenLockService::instance().isEnabled());
}

QTEST_GUILESS_MAIN(TestScreenLockService)
#include "tst_screen_lock_service.moc"
