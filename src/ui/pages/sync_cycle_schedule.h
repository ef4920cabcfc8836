#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

class QQuickItem;
class TimerHandle;
class TimerSource;

// When a home page's synchronisation cycles run: the first once the window
// showing the page has drawn a frame, then one every interval. Calls reach
// the page only while it exists.
class SyncCycleSchedule {
public:
    // One cycle of the page; `foreground` for the first, under the overlay.
    using Cycle = std::function<QCoro::Task<>(bool foreground)>;
    // Shows what failed in a task that nobody awaits.
    using FailureSink = std::function<void(const QString &error)>;

    SyncCycleSchedule(QObject *page, TimerSource &timers, std::chrono::milliseconds interval);
    ~SyncCycleSchedule();
    SyncCycleSchedule(const SyncCycleSchedule &) = delete;
    SyncCycleSchedule &operator=(const SyncCycleSchedule &) = delete;

    // Calls `start` once, queued, after the first frame of the window that
    // shows `item` (whichever window it is put in later); at once without one.
    void startAfterFirstFrame(QQuickItem *item, std::function<void()> start);
    void setCycle(Cycle cycle, FailureSink onFailure);
    // Runs `task` without awaiting it. Nothing that fails on the page may end
    // the program: what the task throws goes to the failure sink while the
    // page exists.
    void runGuarded(QCoro::Task<> task);
    // The first cycle, in the foreground; once only.
    QCoro::Task<> runFirstCycle();
    // From now on a background cycle every interval, in place of an earlier timer.
    void repeat();
    void stop();

private:
    QPointer<QObject> m_page;
    TimerSource &m_timers;
    std::chrono::milliseconds m_interval;
    std::shared_ptr<bool> m_firstFrameSeen = std::make_shared<bool>(false);
    bool m_firstCycleTaken = false;
    Cycle m_cycle;
    FailureSink m_onFailure;
    std::unique_ptr<TimerHandle> m_timer;
};
