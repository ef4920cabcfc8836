#pragma once

#include "hang_limit.h"

#include <QDeadlineTimer>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <optional>

// Waits until the window has shown a frame drawn after this call: the
// layouts and bindings of what was just changed are then settled. Returns
// false only when no frame came within the hang limit.
inline bool waitForNextFrame(QQuickWindow *window)
{
    QDeadlineTimer hang(kHangLimitMs);
    QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
    window->update();
    while (swapped.isEmpty() && !hang.hasExpired())
        swapped.wait(50);
    return !swapped.isEmpty();
}

// Waits until `item` stands still: the same place and size in the window in
// two frames drawn one after the other (a sheet that slides in has arrived).
// Returns false only when it still moved at the hang limit.
inline bool waitUntilSettled(QQuickWindow *window, QQuickItem *item)
{
    QDeadlineTimer hang(kHangLimitMs);
    std::optional<QRectF> before;
    while (!hang.hasExpired()) {
        if (!waitForNextFrame(window))
            return false;
        const QRectF now = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        if (before == now)
            return true;
        before = now;
    }
    return false;
}

// The window's picture from a frame drawn after this call, taken once
// `shows(image)` holds: a loaded machine draws late and animations end late,
// so the grab waits for that, up to the hang limit, rather than a fixed time.
inline QImage grabFrameShowing(QQuickWindow *window, const std::function<bool(const QImage &)> &shows)
{
    QDeadlineTimer hang(kHangLimitMs);
    waitForNextFrame(window);
    QImage image = window->grabWindow();
    while (!shows(image) && !hang.hasExpired()) {
        QTest::qWait(20);
        image = window->grabWindow();
    }
    return image;
}

// Whether a grab shows more than a flat fill (text, lines, controls).
inline bool frameHasContent(const QImage &image)
{
    if (image.isNull())
        return false;
    const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
    int different = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            different += image.pixel(x, y) != background;
    return different > 400;
}
