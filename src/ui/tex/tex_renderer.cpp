/*
 * Turns a TeX formula into a transparent image with its width, ascent and descent in logical
 * pixels. A request is first looked up in a process-wide cache; on a miss the source is laid out
 * into a box, the box is measured for ink, an image is sized to that ink, and the box is painted
 * into it. Box coordinates are multiples of the pixel size, with y growing downward from the
 * baseline at 0. The cache and the layout counter have no lock, so calls must not overlap between
 * threads.
 */
#include "ui/tex/tex_renderer.h"

#include <QCache>
#include <QGlyphRun>
#include <QPainter>

#include <cmath>

namespace {

qint64 g_layouts = 0;

struct CacheEntry {
    // Shared with callers, so a rendering they still hold outlives its eviction from the cache.
    std::shared_ptr<const TexRendering> rendering;
};

QCache<QString, CacheEntry> &cache()
{
    // Cost in KiB of image data; about 48 MiB of formulas stay cached.
    static QCache<QString, CacheEntry> c(48 * 1024);
    return c;
}

QString cacheKey(const QString &tex, TexStyleMode mode, qreal pixelSize, const QColor &color, qreal dpr)
{
    // The source is appended after the last arg() call, so a TeX comment such as %1 is not taken
    // for a place marker.
    return QStringLiteral("%1|%2|%3|%4|")
               .arg(mode == TexStyleMode::Display ? 'D' : 'T')
               .arg(pixelSize, 0, 'f', 3)
               .arg(color.rgba(), 8, 16)
               .arg(dpr, 0, 'f', 3)
        + tex;
}

} // namespace

QRectF texInkBounds(const TexBox &box)
{
    // Starting from the box's own metrics means ink can only enlarge the result: left is at most 0
    // and right at least the box width.
    qreal left = 0, right = box.width, top = -box.height, bottom = box.depth;
    TexFonts &fonts = TexFonts::instance();
    for (const TexItem &item : box.items) {
        switch (item.kind) {
        case TexItem::Kind::Glyph: {
            auto g = fonts.glyph(item.font, item.ch);
            if (!g)
                break;
            qreal inkLeft = item.x + g->inkLeft * item.scale, inkRight = item.x + g->inkRight * item.scale;
            // For a clipped glyph, w and h are not a size but the left and right clip edges,
            // measured from x. With x = 2, w = 0.1 and h = 0.5, ink counts only between 2.1 and
            // 2.5.
            if (item.clipped) {
                inkLeft = std::max(inkLeft, item.x + item.w);
                inkRight = std::min(inkRight, item.x + item.h);
            }
            left = std::min(left, inkLeft);
            right = std::max(right, inkRight);
            top = std::min(top, item.y - g->height * item.scale);
            bottom = std::max(bottom, item.y + g->depth * item.scale);
            break;
        }
        case TexItem::Kind::Rule:
            left = std::min(left, item.x);
            right = std::max(right, item.x + item.w);
            top = std::min(top, item.y);
            bottom = std::max(bottom, item.y + item.h);
            break;
        case TexItem::Kind::Line: {
            // A line's scale is its thickness, and w and h are the offset to its end point. Either
            // may be negative, hence the inner min and max.
            const qreal half = item.scale / 2;
            left = std::min(left, std::min(item.x, item.x + item.w) - half);
            right = std::max(right, std::max(item.x, item.x + item.w) + half);
            top = std::min(top, std::min(item.y, item.y + item.h) - half);
            bottom = std::max(bottom, std::max(item.y, item.y + item.h) + half);
            break;
        }
        }
    }
    return QRectF(QPointF(left, top), QPointF(right, bottom));
}

// Rules and lines are painted at once in item order, while glyphs are collected and drawn
// afterwards, so glyphs lie on top of bars. Clipped glyphs come last.
void paintTexBox(QPainter &painter, const TexBox &box, QPointF origin, qreal pixelSize, const QColor &color)
{
    TexFonts &fonts = TexFonts::instance();
    struct Run {
        TexFont font;
        qreal size;
        QRgb color;
        QList<quint32> glyphs;
        QList<QPointF> positions;
    };
    std::vector<Run> runs;
    std::vector<const TexItem *> clipped;
    // Snapping multiplies by this ratio alone, so edges meet device pixels only if the painter has
    // no fractional offset or scaling of its own.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatio() : 1.0;
    const QRgb base = color.rgba();
    auto colourOf = [&](const TexItem &item) { return item.color ? QColor::fromRgba(item.color) : color; };
    // Clip edges fall on whole device pixels, so pieces that meet there join without a seam.
    auto snap = [&](qreal x) { return std::round(x * dpr) / dpr; };
    painter.save();
    for (const TexItem &item : box.items) {
        switch (item.kind) {
        case TexItem::Kind::Glyph: {
            if (item.clipped) {
                clipped.push_back(&item);
                break;
            }
            const qreal size = pixelSize * item.scale;
            const QRgb rgb = item.color ? item.color : base;
            // Glyphs join a run with equal font, colour and size even when other items lie between
            // them, which keeps the number of draw calls low.
            auto it = std::find_if(runs.begin(), runs.end(), [&](const Run &r) {
                return r.font == item.font && r.color == rgb && qFuzzyCompare(r.size, size);
            });
            if (it == runs.end()) {
                runs.push_back(Run{item.font, size, rgb, {}, {}});
                it = runs.end() - 1;
            }
            it->glyphs.push_back(item.glyph);
            it->positions.push_back(QPointF(origin.x() + item.x * pixelSize, origin.y() + item.y * pixelSize));
            break;
        }
        case TexItem::Kind::Rule: {
            // Bars snap to whole device pixels and never vanish below one.
            qreal top = origin.y() + item.y * pixelSize;
            qreal h = item.h * pixelSize;
            const qreal hDev = std::max<qreal>(1.0, std::round(h * dpr));
            // The bar is rounded about its centre, so widening it to one pixel does not shift it
            // to one side. At ratio 1, top 10.3 and height 0.4 give centre 10.5, and the bar fills
            // 10 to 11.
            const qreal topDev = std::round((top + h / 2) * dpr - hDev / 2);
            painter.fillRect(QRectF(origin.x() + item.x * pixelSize, topDev / dpr, item.w * pixelSize, hDev / dpr),
                             colourOf(item));
            break;
        }
        case TexItem::Kind::Line: {
            QPen pen(colourOf(item), std::max<qreal>(1.0 / dpr, item.scale * pixelSize));
            pen.setCapStyle(Qt::FlatCap);
            painter.setPen(pen);
            const QPointF from(origin.x() + item.x * pixelSize, origin.y() + item.y * pixelSize);
            painter.drawLine(from, from + QPointF(item.w * pixelSize, item.h * pixelSize));
            break;
        }
        }
    }
    for (const Run &run : runs) {
        QGlyphRun glyphRun;
        glyphRun.setRawFont(fonts.rawFont(run.font, run.size));
        glyphRun.setGlyphIndexes(run.glyphs);
        glyphRun.setPositions(run.positions);
        painter.setPen(QColor::fromRgba(run.color));
        painter.drawGlyphRun(QPointF(0, 0), glyphRun);
    }
    for (const TexItem *item : clipped) {
        const qreal x = origin.x() + item->x * pixelSize;
        const qreal x0 = snap(x + item->w * pixelSize), x1 = snap(x + item->h * pixelSize);
        if (x1 <= x0)
            continue;
        // Only the x edges cut; the huge height leaves the glyph whole vertically. Each call
        // replaces the previous clip, and restore() brings back the caller's.
        painter.setClipRect(QRectF(x0, -1e6, x1 - x0, 2e6));
        QGlyphRun glyphRun;
        glyphRun.setRawFont(fonts.rawFont(item->font, pixelSize * item->scale));
        glyphRun.setGlyphIndexes({item->glyph});
        glyphRun.setPositions({QPointF(x, origin.y() + item->y * pixelSize)});
        painter.setPen(colourOf(*item));
        painter.drawGlyphRun(QPointF(0, 0), glyphRun);
    }
    painter.restore();
}

TexRendering TexRenderer::renderUncached(const QString &tex, TexStyleMode mode, qreal pixelSize,
                                         const QColor &color, qreal dpr)
{
    TexRendering out;
    TexBox box;
    try {
        // Counted before the layout runs, so formulas that fail to parse count too.
        ++g_layouts;
        box = layoutTex(tex, mode);
    } catch (const TexParseError &e) {
        out.error = QString::fromUtf8(e.what());
        return out;
    }
    if (dpr <= 0)
        dpr = 1;
    const QRectF ink = texInkBounds(box);
    const qreal scale = pixelSize * dpr;
    // Ink left of the origin becomes padding. With pixel size 20 and ratio 2, ink from -0.06 to
    // 1.51 gives a padding of 3 and a width of 3 + 61 + 1 = 65 device pixels, reported as 32.5.
    const int leftPad = int(std::ceil(-ink.left() * scale));
    const int ascentDev = int(std::ceil(-ink.top() * scale)) + 1;
    const int descentDev = int(std::ceil(ink.bottom() * scale)) + 1;
    const int widthDev = std::max(1, leftPad + int(std::ceil(ink.right() * scale)) + 1);
    const int heightDev = std::max(1, ascentDev + descentDev);
    // The product is taken in 64 bits so it cannot overflow int. The limit, 256 MiB at four bytes
    // a pixel, is checked before anything is allocated.
    if (qint64(widthDev) * heightDev > 64ll * 1024 * 1024) {
        out.error = QStringLiteral("formula too large");
        return out;
    }
    QImage image(widthDev, heightDev, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(dpr);
    {
        // The painter must end before the image is assigned below, since copying a QImage that is
        // being painted on duplicates its pixels.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        paintTexBox(painter, box, QPointF(leftPad / dpr, ascentDev / dpr), pixelSize, color);
    }
    out.ok = true;
    out.image = image;
    out.width = widthDev / dpr;
    out.ascent = ascentDev / dpr;
    out.descent = descentDev / dpr;
    return out;
}

std::shared_ptr<const TexRendering> TexRenderer::render(const QString &tex, TexStyleMode mode, qreal pixelSize,
                                                        const QColor &color, qreal dpr)
{
    const QString key = cacheKey(tex, mode, pixelSize, color, dpr);
    if (CacheEntry *hit = cache().object(key))
        return hit->rendering;
    auto rendering = std::make_shared<const TexRendering>(renderUncached(tex, mode, pixelSize, color, dpr));
    // The added 1 gives failed formulas, which have no image, a cost as well, so their errors are
    // cached but still bounded. An image costing more than the whole cache is dropped by insert(),
    // yet the caller still gets it through the shared pointer.
    const qsizetype cost = 1 + rendering->image.sizeInBytes() / 1024;
    cache().insert(key, new CacheEntry{rendering}, cost);
    return rendering;
}

int TexRenderer::cachedCount()
{
    return int(cache().count());
}

qint64 TexRenderer::layoutCount()
{
    return g_layouts;
}

// Leaves the layout counter as it is.
void TexRenderer::clearCache()
{
    cache().clear();
}
