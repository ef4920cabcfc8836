/*
 * Limits how often the window redraws. Qt's update delay is derived from the display's refresh
 * rate, and a swap that comes early is followed by a sleep on the swapping thread. CaretBlink
 * switches the application-wide cursor flash time between the value it found and 0: key, click and
 * focus events go through wake(), and its timer ends the blinking.
 */
#include "app/redraw_pacing.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QStyleHints>
#include <QThread>

#include <cmath>
#include <memory>

void paceRedrawsToDisplay()
{
    if (qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME"))
        return;
    const QScreen *screen = QGuiApplication::primaryScreen();
    // No screen, or a rate of 1 or less, counts as 60 Hz, which gives floor(16.67) = 16 ms.
    const qreal rate = screen && screen->refreshRate() > 1 ? screen->refreshRate() : 60.0;
    // Whole milliseconds, rounded down: a frame waits no longer than the display.
    const int interval = std::max(1, int(std::floor(1000.0 / rate)));
    qputenv("QT_QPA_UPDATE_IDLE_TIME", QByteArray::number(interval));
}

void paceAnimatorFramesToDisplay(QQuickWindow *window)
{
    const QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    const qreal rate = screen && screen->refreshRate() > 1 ? screen->refreshRate() : 60.0;
    const qint64 intervalNs = qint64(1e9 / rate);
    // Touched only by the thread that swaps.
    auto sinceSwap = std::make_shared<QElapsedTimer>();
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [sinceSwap, intervalNs] {
            if (sinceSwap->isValid()) {
                // At 60 Hz the interval is 16,666,666 ns, so a swap 10 ms after the last start
                // sleeps about 6.6 ms; a late one does not sleep.
                const qint64 early = intervalNs - sinceSwap->nsecsElapsed();
                if (early > 0)
                    QThread::usleep(quint64(early / 1000));
            }
            // Started after the sleep, so the next interval runs from the end of the pause.
            sinceSwap->start();
        },
        Qt::DirectConnection);
}

CaretBlink::CaretBlink(TimerSource &timers, QObject *parent)
    : QObject(parent), m_timers(timers), m_flashTime(QGuiApplication::styleHints()->cursorFlashTime())
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(this);
    wake();
}

CaretBlink::~CaretBlink()
{
    // The flash time is 0 only while the caret is still, so the application gets back the value
    // read at construction.
    if (m_still && m_flashTime > 0)
        QGuiApplication::styleHints()->setCursorFlashTime(m_flashTime);
}

CaretBlink *CaretBlink::install()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return nullptr;
    if (auto *present = app->findChild<CaretBlink *>(QString(), Qt::FindDirectChildrenOnly))
        return present;
    return new CaretBlink(TimerSource::system(), app);
}

bool CaretBlink::eventFilter(QObject *, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::FocusIn:
        wake();
        break;
    default:
        break;
    }
    return false;
}

void CaretBlink::wake()
{
    if (m_flashTime <= 0)
        return; // the platform's carets do not blink at all
    if (m_still) {
        m_still = false;
        QGuiApplication::styleHints()->setCursorFlashTime(m_flashTime);
    }
    m_stillness = m_timers.start(kBlinkFor, false, [this] {
        m_still = true;
        QGuiApplication::styleHints()->setCursorFlashTime(0);
    });
}
