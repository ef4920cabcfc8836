/*
 * Turns a QWindow's close requests and activation changes into listener calls, and passes window
 * commands back to it. The window is held by a QPointer, so once it is destroyed commands do
 * nothing and queries return false. Close requests arrive through the event filter, focus changes
 * through activeChanged.
 */
#include "platform/study_window.h"

#include <QEvent>
#include <QWindow>

#include <algorithm>

QtStudyWindow::QtStudyWindow(QWindow *window, QObject *parent)
    : QObject(parent), m_window(window)
{
    if (m_window) {
        m_window->installEventFilter(this);
        connect(m_window, &QWindow::activeChanged, this, &QtStudyWindow::onActiveChanged);
    }
}

void QtStudyWindow::setPreventClose(bool on)
{
    m_preventClose = on;
}

void QtStudyWindow::setAlwaysOnTop(bool on)
{
    if (m_window && m_window->flags().testFlag(Qt::WindowStaysOnTopHint) != on)
        m_window->setFlag(Qt::WindowStaysOnTopHint, on);
}

bool QtStudyWindow::isFocused() const
{
    return m_window && m_window->isActive();
}

bool QtStudyWindow::isAlwaysOnTop() const
{
    return m_window && m_window->flags().testFlag(Qt::WindowStaysOnTopHint);
}

void QtStudyWindow::show()
{
    if (!m_window)
        return;
    // setVisible keeps the full-screen state that show() might reset.
    m_window->setVisible(true);
    m_window->raise();
}

void QtStudyWindow::focus()
{
    if (m_window)
        m_window->requestActivate();
}

void QtStudyWindow::close()
{
    if (m_window)
        m_window->close();
}

void QtStudyWindow::addListener(StudyWindowListener *listener)
{
    // Listeners are not owned, and one added twice is still called once per event.
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
}

void QtStudyWindow::removeListener(StudyWindowListener *listener)
{
    std::erase(m_listeners, listener);
}

bool QtStudyWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Close) {
        // Iterating a copy lets a listener add or remove listeners during its call; one removed
        // meanwhile is still called this round.
        const auto listeners = m_listeners;
        // Read before the listeners run, so one that calls setPreventClose(false) affects the next
        // close request, not this one.
        const bool prevent = m_preventClose;
        if (prevent)
            event->ignore();
        for (StudyWindowListener *l : listeners)
            l->onWindowClose();
        // True keeps the ignored event from reaching the window, which stays open.
        return prevent;
    }
    return QObject::eventFilter(watched, event);
}

void QtStudyWindow::onActiveChanged()
{
    const auto listeners = m_listeners;
    const bool active = m_window && m_window->isActive();
    for (StudyWindowListener *l : listeners) {
        if (active)
            l->onWindowFocus();
        else
            l->onWindowBlur();
    }
}
