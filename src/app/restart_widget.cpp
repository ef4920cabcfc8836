#include "app/restart_widget.h"

#include <QMetaObject>
#include <QCoreApplication>

namespace {
std::function<void()> &handler()
{
    static std::function<void()> h;
    return h;
}
} // namespace

void RestartWidget::restartApp()
{
    if (!handler())
        return;
    // The rebuild happens on the next turn of the event loop, after the
    // caller's handler has returned.
    auto h = handler();
    QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h(); }, Qt::QueuedConnection);
}

void RestartWidget::setHandler(std::function<void()> h) { handler() = std::move(h); }
