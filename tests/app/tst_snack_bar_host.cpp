/*
 * Runs the process-wide snack-bar host through its queue on a hand-driven clock, so no test waits
 * out a real display time. Each test starts from a reset host whose timers come from the fixture,
 * shows some texts, then moves them on by dismissal or by advancing the clock. Events are
 * processed before checks that a text has stayed, so a time-out still pending would show.
 */
#include "app/snack_bar_host.h"
#include "support/hang_limit.h"
#include "support/manual_timer_source.h"

#include <QSignalSpy>
#include <QtTest>

// Outcome texts queue behind the one showing; none is dropped or cut short.
class TestSnackBarHost : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        SnackBarHost::instance().reset();
        SnackBarHost::instance().setTimerSource(m_timers);
    }
    void cleanup()
    {
        SnackBarHost::instance().reset();
        // The host outlives this fixture, so it must not keep pointing at m_timers once the test
        // object is gone.
        SnackBarHost::instance().setTimerSource(TimerSource::system());
    }

    void textsQueueBehindTheOneShowing()
    {
        SnackBarHost &host = SnackBarHost::instance();
        host.show(QStringLiteral("first"));
        host.show(QStringLiteral("second"));
        host.show(QStringLiteral("third"));
        QCOMPARE(host.current(), QStringLiteral("first"));
        QCOMPARE(host.queued(), (QStringList{QStringLiteral("second"), QStringLiteral("third")}));
        host.dismissCurrent();
        QCOMPARE(host.current(), QStringLiteral("second"));
        host.dismissCurrent();
        // Three texts take three dismissals: this one removes "third" and leaves nothing to move
        // up.
        host.dismissCurrent();
        QVERIFY(host.current().isEmpty());
        QVERIFY(host.queued().isEmpty());
    }

    void eachTextGoesAfterItsDisplayTime()
    {
        using std::chrono::milliseconds;
        SnackBarHost &host = SnackBarHost::instance();
        host.show(QStringLiteral("saved"));
        host.show(QStringLiteral("next"));
        // One millisecond short of the limit; the single millisecond added below reaches it
        // exactly.
        m_timers.advance(milliseconds(SnackBarHost::kDisplayMs - 1));
        QCoreApplication::processEvents();
        QCOMPARE(host.current(), QStringLiteral("saved"));
        m_timers.advance(milliseconds(1));
        QTRY_COMPARE_WITH_TIMEOUT(host.current(), QStringLiteral("next"), kHangLimitMs);
        // The next text gets its own full display time.
        m_timers.advance(milliseconds(SnackBarHost::kDisplayMs - 1));
        QCoreApplication::processEvents();
        QCOMPARE(host.current(), QStringLiteral("next"));
        m_timers.advance(milliseconds(1));
        QTRY_VERIFY_WITH_TIMEOUT(host.current().isEmpty(), kHangLimitMs);
    }

    // A text dismissed by hand while its time-out is being delivered does
    // not take the following text with it.
    void dismissedTextLeavesTheNextItsTime()
    {
        SnackBarHost &host = SnackBarHost::instance();
        host.show(QStringLiteral("first"));
        host.show(QStringLiteral("second"));
        m_timers.advance(std::chrono::milliseconds(SnackBarHost::kDisplayMs));
        host.dismissCurrent();
        QCOMPARE(host.current(), QStringLiteral("second"));
        // Gives a late time-out of "first" its chance to arrive; if it counted against "second",
        // the queue would now be empty.
        QCoreApplication::processEvents();
        QCOMPARE(host.current(), QStringLiteral("second"));
    }

private:
    ManualTimerSource m_timers;
};

QTEST_MAIN(TestSnackBarHost)
#include "tst_snack_bar_host.moc"
