#pragma once

#include <QObject>
#include <QPointer>

class QQuickItem;
class QQuickWindow;

// A control disabled while the work it started runs (a load, a save, a send)
// loses the keyboard to its focus scope, and Qt hands it back once the
// control is enabled again, but as if a program had moved it: the control no
// longer shows the keyboard's place, and a keyboard user lost sight of it.
// Here a control that gets the keyboard back that way, with nothing else
// having taken it meanwhile, keeps the way it first came (Tab, Shift+Tab or
// a shortcut). Everything else about focus is the window's own.
class KeyboardFocusReturn : public QObject {
    Q_OBJECT

public:
    // Watches the window's focus for as long as the window lives.
    static void install(QQuickWindow *window);

private:
    explicit KeyboardFocusReturn(QQuickWindow *window);
    void focusMoved();

    QQuickWindow *m_window;
    // Where the keyboard is, and how it came there.
    QPointer<QQuickItem> m_current;
    int m_currentReason = -1;
    // A control that lost the keyboard by being disabled, while the keyboard
    // waits on its scope.
    QPointer<QQuickItem> m_left;
    int m_leftReason = -1;
};
