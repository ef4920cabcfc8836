#include "app/keyboard_focus_return.h"

#include <QQuickItem>
#include <QQuickWindow>

namespace {

// How the item last got the keyboard, for controls and text fields; -1 for
// items that do not say.
int reasonOf(const QQuickItem *item)
{
    if (!item)
        return -1;
    const QVariant reason = item->property("focusReason");
    return reason.isValid() ? reason.toInt() : -1;
}

bool byKeyboard(int reason)
{
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

} // namespace

void KeyboardFocusReturn::install(QQuickWindow *window)
{
    new KeyboardFocusReturn(window);
}

KeyboardFocusReturn::KeyboardFocusReturn(QQuickWindow *window)
    : QObject(window),
      m_window(window)
{
    connect(window, &QQuickWindow::activeFocusItemChanged, this, &KeyboardFocusReturn::focusMoved);
    focusMoved();
}

void KeyboardFocusReturn::focusMoved()
{
    QQuickItem *now = m_window->activeFocusItem();
    if (m_left) {
        if (now == m_left) {
            if (reasonOf(now) == Qt::OtherFocusReason)
                now->setProperty("focusReason", QVariant::fromValue(Qt::FocusReason(m_leftReason)));
            m_left = nullptr;
        } else if (now && !now->isAncestorOf(m_left)) {
            // Taken elsewhere meanwhile: that move stands.
            m_left = nullptr;
        }
    }
    // Disabled under the keyboard, which fell back to the control's scope.
    if (m_current && m_current != now && !m_current->isEnabled() && byKeyboard(m_currentReason)
        && (!now || now->isAncestorOf(m_current))) {
        m_left = m_current;
        m_leftReason = m_currentReason;
    }
    m_current = now;
    m_currentReason = reasonOf(now);
}
