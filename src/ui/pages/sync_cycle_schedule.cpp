/*
 * Times a page's synchronisation cycles: startAfterFirstFrame() delays the start until a frame is
 * on screen, runFirstCycle() gives the single foreground cycle, and repeat() then ticks background
 * ones through runGuarded(). setCycle() has to come before either, since without a cycle nothing
 * is run. The page is held weakly and checked before it is called.
 */
#include "ui/pages/sync_cycle_schedule.h"

#include "core/errors.h"
#include "platform/timer_source.h"

#include <QQuickItem>
#include <QQuickWindow>

SyncCycleSchedule::SyncCycleSchedule(QObject *page, TimerSource &timers, std::chrono::milliseconds interval)
    : m_page(page), m_timers(timers), m_interval(interval)
{
}

SyncCycleSchedule::~SyncCycleSchedule() = default;

void SyncCycleSchedule::startAfterFirstFrame(QQuickItem *item, std::function<void()> start)
{
    if (!item) {
        start();
        return;
    }
    QPointer<QObject> page = m_page;
    // Shared by the frame handlers, so an item moved from one window to another has two
    // connections but one start.
    const std::shared_ptr<bool> seen = m_firstFrameSeen;
    const auto watch = [page, seen, start](QQuickWindow *window) {
        if (!page || !window)
            return;
        // Frames may be swapped on the render thread; start on the page's.
        QObject::connect(window, &QQuickWindow::frameSwapped, page, [page, seen, start] {
            if (!page || *seen)
                return;
            *seen = true;
            QMetaObject::invokeMethod(page, start, Qt::QueuedConnection);
        });
    };
    if (item->window())
        watch(item->window());
    QObject::connect(item, &QQuickItem::windowChanged, page, watch);
}

void SyncCycleSchedule::setCycle(Cycle cycle, FailureSink onFailure)
{
    m_cycle = std::move(cycle);
    m_onFailure = std::move(onFailure);
}

void SyncCycleSchedule::runGuarded(QCoro::Task<> task)
{
    // The lambda captures nothing: its arguments live in the coroutine frame and so outlast this
    // call, which captures would not.
    [](QPointer<QObject> page, FailureSink sink, QCoro::Task<> work) -> QCoro::Task<> {
        try {
            co_await std::move(work);
        } catch (const std::exception &e) {
            if (page && sink)
                sink(describeError(e));
        }
    }(m_page, m_onFailure, std::move(task));
}

QCoro::Task<> SyncCycleSchedule::runFirstCycle()
{
    // The flag is exchanged last, so a call made before setCycle() does not use up the one
    // foreground cycle.
    if (!m_page || !m_cycle || std::exchange(m_firstCycleTaken, true))
        co_return;
    // The page, and this with it, may go while the cycle runs.
    const Cycle cycle = m_cycle;
    co_await cycle(true);
}

void SyncCycleSchedule::repeat()
{
    m_timer.reset();
    // The timer goes with this object, which goes with the page.
    m_timer = m_timers.start(m_interval, true, [this] {
        if (m_page && m_cycle)
            runGuarded(m_cycle(false));
    });
}

void SyncCycleSchedule::stop() { m_timer.reset(); }
