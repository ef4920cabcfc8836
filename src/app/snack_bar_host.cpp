/*
 * Keeps one text current and the others in a queue, in order of arrival. next() moves on when the
 * display time ends or the text is dismissed, and a null m_current means nothing is showing.
 */
#include "app/snack_bar_host.h"

#include "platform/timer_source.h"

#include <QMetaObject>

SnackBarHost::SnackBarHost(QObject *parent) : QObject(parent), m_timers(&TimerSource::system()) {}

SnackBarHost::~SnackBarHost() = default;

void SnackBarHost::setTimerSource(TimerSource &timers)
{
    stopDisplayTime();
    m_timers = &timers;
    // The text on display gets its full time again from the new source.
    if (!m_current.isNull())
        startDisplayTime();
}

void SnackBarHost::startDisplayTime()
{
    // Queued, as next() replaces the handle whose callback is running; a
    // text dismissed meanwhile makes the call stale.
    const quint64 shown = ++m_displayCount;
    m_timer = m_timers->start(std::chrono::milliseconds(kDisplayMs), false, [this, shown] {
        QMetaObject::invokeMethod(
            this,
            [this, shown] {
                // A text started at count 1 and dismissed moves the count to 2, and the next text
                // to 3, so a call still queued for 1 does nothing.
                if (shown == m_displayCount)
                    next();
            },
            Qt::QueuedConnection);
    });
}

void SnackBarHost::stopDisplayTime()
{
    m_timer.reset();
    ++m_displayCount;
}

SnackBarHost &SnackBarHost::instance()
{
    static SnackBarHost host;
    return host;
}

void SnackBarHost::show(const QString &text)
{
    // Emitted for queued texts too, before their turn comes.
    emit shown(text);
    if (m_current.isNull()) {
        m_current = text;
        startDisplayTime();
        emit currentChanged();
    } else {
        m_queue.append(text);
    }
}

void SnackBarHost::dismissCurrent()
{
    stopDisplayTime();
    next();
}

void SnackBarHost::next()
{
    if (m_queue.isEmpty()) {
        m_current = QString();
    } else {
        m_current = m_queue.takeFirst();
        startDisplayTime();
    }
    emit currentChanged();
}

void SnackBarHost::reset()
{
    stopDisplayTime();
    m_queue.clear();
    m_current = QString();
    emit currentChanged();
    setBottomClearance(0);
}
