#pragma once

#include "platform/timer_source.h"

#include <QObject>

#include <chrono>
#include <memory>

class QQuickWindow;

// Gives the heap's free pages back to the system once the window has drawn
// nothing for a while. Building a page frees far more than it keeps (parsed
// QML, query results, layout passes), and glibc keeps those pages mapped in
// every thread's arena until told otherwise; the program then sits idle on
// memory it no longer uses. Once per quiet spell: an animation that runs on
// restarts the wait, and nothing is done while frames keep coming.
class HeapTrim : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kQuietFor{1500};

    HeapTrim(QQuickWindow *window, TimerSource &timers, QObject *parent = nullptr);
    ~HeapTrim() override;

    // Returns free pages now; true when the C library gave any back
    // (always false where it has no such call).
    static bool trimNow();
    int trims() const { return m_trims; }

private:
    void arm();

    TimerSource &m_timers;
    std::unique_ptr<TimerHandle> m_wait;
    bool m_armed = false;
    bool m_framed = false;
    int m_trims = 0;
};
