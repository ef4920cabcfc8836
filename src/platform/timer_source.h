#pragma once

#include <chrono>
#include <functional>
#include <memory>

// A running timer; dropping or cancelling it stops it.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    virtual void cancel() = 0;
};

// Starts timers on the event loop. Services that own timers take one of these
// so that tests can drive time by hand.
class TimerSource {
public:
    virtual ~TimerSource() = default;
    virtual std::unique_ptr<TimerHandle> start(std::chrono::milliseconds interval, bool periodic,
                                               std::function<void()> onTimeout) = 0;
    // A steady clock for measuring time between events.
    virtual std::chrono::milliseconds now() const;
    // QTimer on the event loop, precise: never fires before its interval.
    static TimerSource &system();
};
