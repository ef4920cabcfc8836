/*
 * Keeps a study window in front and locks the workstation when it stays without focus. Blur brings
 * the window back and starts a delay that ends in a lock unless focus returns, while a watchdog
 * timer checks focus and the on-top state independently of events. m_listening records whether a
 * window should have this object as listener, even when none is set. The window is borrowed
 * through a raw pointer, so setWindow(nullptr) must be called before it is destroyed.
 */
#include "services/shell/screen_lock_service.h"

#include <exception>

namespace {
// Swallows exceptions derived from std::exception; others pass through. Steps that must not stop
// one another each need a call of their own.
template <typename F>
void ignoringFailures(F &&f)
{
    try {
        f();
    } catch (const std::exception &) {
    }
}
} // namespace

ScreenLockService &ScreenLockService::instance()
{
    static ScreenLockService service;
    return service;
}

ScreenLockService::ScreenLockService(TimerSource &timers, WorkstationLocker &locker)
    : m_timers(timers), m_locker(locker)
{
}

ScreenLockService::~ScreenLockService()
{
    if (m_window && m_listening)
        m_window->removeListener(this);
}

void ScreenLockService::setWindow(StudyWindow *window)
{
    if (m_window == window)
        return;
    if (m_window && m_listening)
        m_window->removeListener(this);
    m_window = window;
    if (m_window && m_listening) {
        // Study mode was already on: the new window is guarded at once.
        m_window->addListener(this);
        ignoringFailures([&] {
            // A close permission granted before the window changed carries over to the new one.
            m_window->setPreventClose(!m_allowClose);
            m_window->setAlwaysOnTop(true);
        });
    }
}

void ScreenLockService::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    if (enabled)
        start();
    else
        stop();
    m_enabled = enabled;
}

void ScreenLockService::start()
{
    m_enabled = true;
    if (m_window && !m_listening)
        m_window->addListener(this);
    // Set even when there is no window, so that setWindow() attaches one that arrives later.
    m_listening = true;
    if (m_window) {
        m_window->setPreventClose(true);
        m_window->setAlwaysOnTop(true);
    }
    m_watchdogTimer.reset();
    m_watchdogTimer = m_timers.start(kWatchdogInterval, true, [this] { watchdogTick(); });
}

void ScreenLockService::stop()
{
    if (m_window && m_listening)
        m_window->removeListener(this);
    m_listening = false;
    m_lockTimer.reset();
    m_watchdogTimer.reset();
    m_allowClose = false;
    m_enabled = false;
    if (m_window) {
        // Wrapped separately, so a failure to release the close guard does not leave the window on
        // top.
        ignoringFailures([&] { m_window->setPreventClose(false); });
        ignoringFailures([&] { m_window->setAlwaysOnTop(false); });
    }
}

void ScreenLockService::allowCloseOnce()
{
    m_allowClose = true;
    if (m_window)
        m_window->setPreventClose(false);
}

void ScreenLockService::watchdogTick()
{
    if (!m_window)
        return;
    ignoringFailures([&] {
        // Catches lost focus even if no blur event came. If the focus query throws, this tick does
        // nothing.
        if (m_window->isFocused()) {
            if (!m_window->isAlwaysOnTop())
                m_window->setAlwaysOnTop(true);
        } else {
            lockWorkstation();
        }
    });
}

void ScreenLockService::lockWorkstation()
{
    ignoringFailures([&] { m_locker.lock(); });
}

void ScreenLockService::bringBack()
{
    if (!m_window)
        return;
    ignoringFailures([&] { m_window->show(); });
    ignoringFailures([&] { m_window->focus(); });
}

void ScreenLockService::onWindowBlur()
{
    if (!m_enabled)
        return;
    bringBack();
    m_lockTimer.reset();
    m_lockTimer = m_timers.start(kLockDelay, false, [this] {
        // Focus is asked again when the delay ends. A failed query or a detached window leaves
        // this false and so leads to the lock, unlike in watchdogTick(), which returns when there
        // is no window.
        bool focused = false;
        ignoringFailures([&] { focused = m_window && m_window->isFocused(); });
        if (!focused)
            lockWorkstation();
    });
}

void ScreenLockService::onWindowFocus()
{
    if (!m_enabled)
        return;
    // Dropping the handle cancels the pending lock.
    m_lockTimer.reset();
}

void ScreenLockService::onWindowClose()
{
    if (!m_enabled || m_allowClose)
        return;
    bringBack();
}
