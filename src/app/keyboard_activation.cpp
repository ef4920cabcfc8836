/*
 * Lets a plain Enter or Return work a Qt Quick button by sending the same item a Space event in
 * its place, from an event filter on the application.
 */
#include "app/keyboard_activation.h"

#include <QCoreApplication>
#include <QKeyEvent>

void KeyboardActivation::install()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || app->findChild<KeyboardActivation *>(QString(), Qt::FindDirectChildrenOnly))
        return;
    app->installEventFilter(new KeyboardActivation(app));
}

bool KeyboardActivation::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease)
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    // Keypad Enter carries KeypadModifier, so that bit is masked out; Ctrl+Enter still passes
    // through.
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    QObject *target = watched;
    // Buttons, tab buttons, switches and check boxes of Qt Quick Controls.
    if (!target->inherits("QQuickAbstractButton"))
        return false;
    // Repeats are swallowed, so holding the key down does not press the button again.
    if (key->isAutoRepeat())
        return true;
    QKeyEvent space(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(target, &space);
    return true;
}
