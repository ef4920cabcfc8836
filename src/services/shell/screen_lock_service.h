#pragma once

#include "platform/study_window.h"
#include "platform/timer_source.h"
#include "platform/workstation_lock.h"

#include <chrono>
#include <memory>

// Study mode: while on, the window stays on top, a close request only brings
// it back, and the session is locked when the window stays without focus.
// The window operations do not wait on anything here, so the calls are
// plain synchronous calls.
class ScreenLockService : public StudyWindowListener {
public:
    static constexpr std::chrono::milliseconds kWatchdogInterval{10000};
    static constexpr std::chrono::milliseconds kLockDelay{10000};

    // The process-wide guard; it outlives in-process restarts.
    static ScreenLockService &instance();

    explicit ScreenLockService(TimerSource &timers = TimerSource::system(),
                               WorkstationLocker &locker = WorkstationLocker::system());
    ~ScreenLockService() override;
    ScreenLockService(const ScreenLockService &) = delete;
    ScreenLockService &operator=(const ScreenLockService &) = delete;

    // The window to guard (the root window); null detaches it.
    void setWindow(StudyWindow *window);
    StudyWindow *window() const { return m_window; }

    bool isEnabled() const { return m_enabled; }
    bool isCloseAllowed() const { return m_allowClose; }

    // No change when the flag equals isEnabled(); otherwise start() or stop().
    void setEnabled(bool enabled);
    // Window failures pass on.
    void start();
    // Never fails.
    void stop();
    // Lets the next close pass; study mode stays on.
    void allowCloseOnce();

    void onWindowBlur() override;
    void onWindowFocus() override;
    void onWindowClose() override;

private:
    void watchdogTick();
    void lockWorkstation();
    void bringBack();

    TimerSource &m_timers;
    WorkstationLocker &m_locker;
    StudyWindow *m_window = nullptr;
    bool m_enabled = false;
    bool m_allowClose = false;
    bool m_listening = false;
    std::unique_ptr<TimerHandle> m_lockTimer;
    std::unique_ptr<TimerHandle> m_watchdogTimer;
};
