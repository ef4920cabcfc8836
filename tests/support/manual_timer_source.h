#pragma once

#include "platform/timer_source.h"

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

// Timers that fire only when the test moves the clock on with advance().
class ManualTimerSource : public TimerSource {
public:
    std::unique_ptr<TimerHandle> start(std::chrono::milliseconds interval, bool periodic,
                                       std::function<void()> onTimeout) override;

    // Moves the clock on, firing every due timer in time order.
    void advance(std::chrono::milliseconds by);
    std::chrono::milliseconds now() const override { return m_now; }
    // Timers that are still armed.
    int activeCount() const;
    // Timers started so far, armed or not.
    quint64 startedCount() const { return m_nextOrder; }

private:
    struct Entry {
        std::chrono::milliseconds due;
        std::chrono::milliseconds interval;
        bool periodic;
        std::function<void()> callback;
        bool active = true;
        quint64 order;
    };
    std::chrono::milliseconds m_now{0};
    quint64 m_nextOrder = 0;
    std::vector<std::shared_ptr<Entry>> m_entries;
};
