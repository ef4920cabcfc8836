/*
 * Keeps timers in a list and runs their callbacks on the caller's stack inside advance(), with no
 * real waiting. A handle only clears its entry's active flag; the entry itself is erased at the
 * next round of advance().
 */
#include "support/manual_timer_source.h"

#include <algorithm>

namespace {
class ManualHandle : public TimerHandle {
public:
    explicit ManualHandle(std::weak_ptr<bool> active) : m_active(std::move(active)) {}
    ~ManualHandle() override { cancel(); }
    void cancel() override
    {
        if (auto a = m_active.lock())
            *a = false;
    }

private:
    // Weak, so cancelling after the entry or the whole source has gone does nothing.
    std::weak_ptr<bool> m_active;
};
} // namespace

std::unique_ptr<TimerHandle> ManualTimerSource::start(std::chrono::milliseconds interval, bool periodic,
                                                      std::function<void()> onTimeout)
{
    auto entry = std::make_shared<Entry>(Entry{m_now + interval, interval, periodic, std::move(onTimeout), true,
                                               m_nextOrder++});
    m_entries.push_back(entry);
    // The handle shares the entry's active flag through an aliasing pointer.
    return std::make_unique<ManualHandle>(std::shared_ptr<bool>(entry, &entry->active));
}

void ManualTimerSource::advance(std::chrono::milliseconds by)
{
    const auto target = m_now + by;
    for (;;) {
        // Done afresh each round, since a callback may have cancelled or started timers.
        std::erase_if(m_entries, [](const auto &e) { return !e->active; });
        auto next = std::min_element(m_entries.begin(), m_entries.end(), [](const auto &a, const auto &b) {
            // Timers due at the same moment fire in the order they were started.
            return a->due != b->due ? a->due < b->due : a->order < b->order;
        });
        if (next == m_entries.end() || (*next)->due > target)
            break;
        auto entry = *next;
        // The clock stands at the due time during the callback, so a timer started there counts
        // from it. A 10 ms periodic timer under advance(25) fires at 10 and 20, and is next due at
        // 30.
        m_now = entry->due;
        if (entry->periodic)
            entry->due += entry->interval;
        else
            entry->active = false;
        auto callback = entry->callback; // the callback may drop its own timer
        callback();
    }
    m_now = target;
}

int ManualTimerSource::activeCount() const
{
    return int(std::count_if(m_entries.begin(), m_entries.end(), [](const auto &e) { return e->active; }));
}
