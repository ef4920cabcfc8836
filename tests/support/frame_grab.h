#pragma once

#include "hang_limit.h"

#include <QDeadlineTimer>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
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

// What a grab shows of a control's background, in the scene's pixels: inside
// it left of the label, on its left edge half way down, and above it, where
// the control's top inset (or the space over a control without one) shows
// what lies behind. A background the renderer left out shows `behind` in
// all three places.
struct DrawnBackground {
    QColor fill;
    QColor edge;
    QColor behind;
};

inline DrawnBackground drawnBackground(const QImage &shot, QObject *control)
{
    auto *background = control->property("background").value<QQuickItem *>();
    if (!background)
        return {};
    const auto at = [&](qreal x, qreal y) {
        return shot.pixelColor(background->mapToScene(QPointF(x, y)).toPoint());
    };
    const qreal middle = background->height() / 2;
    const qreal above = background->y() >= 4 ? -background->y() / 2 : -3;
    return {at(6, middle), at(0, middle), at(background->width() / 2, above)};
}

// Whether the outline of an outlined field (or list) is drawn on `side` of
// it: a pixel at that border, half way along, has the outline's colour. The
// item may sit at a fraction of a pixel, so the pixels either side count too.
inline bool outlineDrawn(const QImage &shot, QQuickItem *outlined, Qt::Edge side = Qt::LeftEdge)
{
    const QColor outline = outlined->property("border").value<QObject *>()->property("color").value<QColor>();
    const qreal w = outlined->width(), h = outlined->height();
    QPointF at;
    QPointF across;
    switch (side) {
    case Qt::LeftEdge: at = {0, h / 2}; across = {1, 0}; break;
    case Qt::RightEdge: at = {w - 1, h / 2}; across = {1, 0}; break;
    case Qt::TopEdge: at = {w / 2, 0}; across = {0, 1}; break;
    case Qt::BottomEdge: at = {w / 2, h - 1}; across = {0, 1}; break;
    }
    for (int d = -1; d <= 1; ++d) {
        const QPoint p = outlined->mapToScene(at + across * d).toPoint();
        if (shot.rect().contains(p) && shot.pixelColor(p) == outline)
            return true;
    }
    return false;
}

// Whether a popup's box (a dialog, a menu, a sheet) is drawn in a grab:
// pixels just inside its top edge, in the padding above its content, have
// the box's colour. A box the renderer left out shows what lies behind it.
inline bool popupBoxDrawn(const QImage &shot, QObject *popup)
{
    auto *box = popup ? popup->property("background").value<QQuickItem *>() : nullptr;
    if (!box || box->width() < 24 || box->height() < 8)
        return false;
    const QColor fill = box->property("color").value<QColor>();
    for (const qreal x : {12.0, box->width() / 2, box->width() - 12}) {
        const QPoint p = box->mapToScene(QPointF(x, 3)).toPoint();
        if (!shot.rect().contains(p))
            return false;
        const QColor seen = shot.pixelColor(p);
        if (std::abs(seen.red() - fill.red()) > 3 || std::abs(seen.green() - fill.green()) > 3
            || std::abs(seen.blue() - fill.blue()) > 3)
            return false;
    }
    return true;
}
