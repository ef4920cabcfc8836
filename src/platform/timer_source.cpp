/*
 * Runs callbacks on Qt timers. The handle returned by start owns its QTimer, so the caller must
 * keep it: destroying it stops the timer as cancel does. Time-outs need a running event loop in
 * the thread that called start.
 */
#include "platform/timer_source.h"

#include <QTimer>

namespace {

class QtTimerHandle : public TimerHandle {
public:
    QtTimerHandle(std::chrono::milliseconds interval, bool periodic, std::function<void()> onTimeout)
    {
        m_timer.setSingleShot(!periodic);
        // A coarse timer may fire up to 5 % early: a time-out is never shorter than asked.
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(interval);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, std::move(onTimeout));
        m_timer.start();
    }
    void cancel() override { m_timer.stop(); }

private:
    QTimer m_timer;
};

class QtTimerSource : public TimerSource {
public:
    std::unique_ptr<TimerHandle> start(std::chrono::milliseconds interval, bool periodic,
                                       std::function<void()> onTimeout) override
    {
        return std::make_unique<QtTimerHandle>(interval, periodic, std::move(onTimeout));
    }
};

} // namespace

std::chrono::milliseconds TimerSource::now() const
{
    // Steady time ignores wall-clock changes; use only differences between two values, not as a
    // date.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

TimerSource &TimerSource::system()
{
    static QtTimerSource source;
    return source;
}
