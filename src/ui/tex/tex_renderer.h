#pragma once

#include "ui/tex/tex_layout.h"

#include <QColor>
#include <QImage>

#include <memory>

class QPainter;

// One formula drawn into an image, with its baseline.
struct TexRendering {
    bool ok = false;
    QString error;
    QImage image;       // device pixels; devicePixelRatio set
    qreal width = 0;    // logical pixels
    qreal ascent = 0;   // logical pixels from the top of the image to the baseline
    qreal descent = 0;  // logical pixels from the baseline to the bottom
};

// Paints a laid-out box with its baseline origin at `origin`.
void paintTexBox(QPainter &painter, const TexBox &box, QPointF origin, qreal pixelSize, const QColor &color);

// Ink extents of a box in em: left, top (negative above the baseline), right, bottom.
QRectF texInkBounds(const TexBox &box);

class TexRenderer {
public:
    // Cached per formula, style, size, colour and pixel ratio; a formula that
    // does not parse yields a result with ok == false (cached too).
    static std::shared_ptr<const TexRendering> render(const QString &tex, TexStyleMode mode, qreal pixelSize,
                                                      const QColor &color, qreal devicePixelRatio = 1.0);
    // Renders without touching the cache.
    static TexRendering renderUncached(const QString &tex, TexStyleMode mode, qreal pixelSize,
                                       const QColor &color, qreal devicePixelRatio = 1.0);

    static int cachedCount();
    static qint64 layoutCount();  // formulas laid out since start, for checking cache use
    static void clearCache();
};
