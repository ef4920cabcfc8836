#include "app/keyboard_activation.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QUrl>

namespace {

// An entry of Qt Quick's own file or folder picker that names a folder opens
// it on a double click only (a click or Space just selects it): Enter opens
// it too, and a file picker's file entry keeps the button behaviour. True
// when the key was taken.
bool openFolderEntry(QObject *entry, QEvent::Type type, const QKeyEvent *key)
{
    QObject *dialog = entry->property("dialog").value<QObject *>();
    const QUrl file = entry->property("file").toUrl();
    if (!dialog || !file.isLocalFile() || !QFileInfo(file.toLocalFile()).isDir())
        return false;
    if (type == QEvent::KeyRelease && !key->isAutoRepeat())
        dialog->setProperty("currentFolder", file);
    return true;
}

} // namespace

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
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    QObject *target = watched;
    if (watched->inherits("QQuickListView")) {
        // A picker's entry list may hold the keyboard itself: Enter goes to
        // its current entry.
        auto *current = watched->property("currentItem").value<QObject *>();
        if (!current || !current->inherits("QQuickFileDialogDelegate"))
            return false;
        target = current;
    }
    if (target->inherits("QQuickFileDialogDelegate") && openFolderEntry(target, type, key))
        return true;
    // Buttons, tab buttons, switches and check boxes of Qt Quick Controls.
    if (!target->inherits("QQuickAbstractButton"))
        return false;
    if (key->isAutoRepeat())
        return true;
    QKeyEvent space(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(target, &space);
    return true;
}
