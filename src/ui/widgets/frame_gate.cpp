#include "ui/widgets/frame_gate.h"

#include <QQuickWindow>

FrameGate::FrameGate(QQuickItem *parent) : QQuickItem(parent) {}

FrameGate::~FrameGate()
{
    disconnect(m_swapped);
}

void FrameGate::setArmed(bool armed)
{
    if (m_armed == armed)
        return;
    m_armed = armed;
    emit armedChanged();
    watch();
}

void FrameGate::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange)
        watch();
}

void FrameGate::watch()
{
    disconnect(m_swapped);
    if (!m_armed || m_open)
        return;
    QQuickWindow *shown = window();
    if (!shown || !shown->isExposed()) {
        openNow();
        return;
    }
    // Frames may be swapped on the render thread, and on ours inside the
    // frame: the gate opens from the event loop after it.
    m_swapped = connect(shown, &QQuickWindow::frameSwapped, this, [this] {
        disconnect(m_swapped);
        openNow();
    }, Qt::QueuedConnection);
    shown->update();
}

void FrameGate::openNow()
{
    if (m_open)
        return;
    m_open = true;
    emit openChanged();
}
