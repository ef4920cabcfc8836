#include "platform/heap_trim.h"

#include <QQuickWindow>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

HeapTrim::HeapTrim(QQuickWindow *window, TimerSource &timers, QObject *parent)
    : QObject(parent), m_timers(timers)
{
    // frameSwapped may come from the render thread; the wait runs here.
    connect(window, &QQuickWindow::frameSwapped, this, &HeapTrim::arm, Qt::QueuedConnection);
}

HeapTrim::~HeapTrim() = default;

void HeapTrim::arm()
{
    m_framed = true;
    if (m_armed)
        return;
    m_armed = true;
    // One timer per quiet spell, not one per frame: each tick looks back
    // over its interval.
    m_wait = m_timers.start(kQuietFor, true, [this] {
        if (m_framed) {
            m_framed = false;
            return;
        }
        m_wait->cancel();
        m_armed = false;
        trimNow();
        ++m_trims;
    });
}

bool HeapTrim::trimNow()
{
#if defined(__GLIBC__)
    return malloc_trim(0) != 0;
#else
    return false;
#endif
}
