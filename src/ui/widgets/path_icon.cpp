#include "ui/widgets/path_icon.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>

#include <cmath>

namespace {
struct PictureKey {
    QString path;
    QRgb color;
    int pixels;
    friend bool operator==(const PictureKey &a, const PictureKey &b)
    {
        return a.path == b.path && a.color == b.color && a.pixels == b.pixels;
    }
};

size_t qHash(const PictureKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.path, key.color, key.pixels);
}

// Pictures are made on the thread that renders a window, and two windows may
// render at once. A colour animation makes a picture per step: past the
// bound the store starts over.
struct PictureStore {
    QMutex lock;
    QHash<PictureKey, QImage> pictures;
};

constexpr qsizetype kMaxPictures = 256;

// The outline drawn at a size in device pixels, in a colour; a null image
// for an outline that draws nothing.
QImage pictureOf(const QString &path, const QColor &color, int pixels)
{
    if (path.isEmpty() || pixels <= 0 || !color.isValid())
        return {};
    static PictureStore store;
    const PictureKey key{path, color.rgba(), pixels};
    QMutexLocker locker(&store.lock);
    if (auto found = store.pictures.constFind(key); found != store.pictures.cend())
        return *found;
    // Drawn black, then coloured where drawn. Escaped, so an outline stays
    // one attribute of the document whatever it holds.
    const QString svg = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\">"
                                       "<path fill-rule=\"evenodd\" d=\"%1\"/></svg>")
                            .arg(path.toHtmlEscaped());
    QSvgRenderer renderer(svg.toUtf8());
    if (!renderer.isValid())
        return {};
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    if (store.pictures.size() >= kMaxPictures)
        store.pictures.clear();
    store.pictures.insert(key, image);
    return image;
}
} // namespace

PathIcon::PathIcon(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void PathIcon::setPath(const QString &path)
{
    if (m_path == path)
        return;
    m_path = path;
    emit pathChanged();
    update();
}

void PathIcon::setColor(const QColor &color)
{
    if (m_color == color)
        return;
    m_color = color;
    emit colorChanged();
    update();
}

void PathIcon::paint(QPainter *painter)
{
    const qreal side = std::min(width(), height());
    if (side <= 0)
        return;
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    QImage image = pictureOf(m_path, m_color, int(std::ceil(side * ratio)));
    if (image.isNull())
        return;
    const QRectF box((width() - side) / 2, (height() - side) / 2, side, side);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(box, image);
}
