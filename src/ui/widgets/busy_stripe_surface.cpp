/*
 * Draws a busy bar in a small raster window laid over a Quick item. refresh decides from the
 * window, visibility, size and renderer whether that surface should show, creates it when first
 * needed and otherwise hides it. place keeps it over the item, and the setters ask it for a
 * repaint. The surface paints by calling back into the item, which holds the colours and the step.
 */
#include "ui/widgets/busy_stripe_surface.h"

#include <QPainter>
#include <QQuickWindow>
#include <QRasterWindow>
#include <QSGRendererInterface>

// A plain raster window: painting it touches neither the scene nor its GPU
// context.
class StripeWindow : public QRasterWindow {
public:
    explicit StripeWindow(BusyStripeSurface *owner) : m_owner(owner) { setFlag(Qt::WindowTransparentForInput); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        m_owner->paintStripe(painter, size());
        m_owner->notePaint();
    }

private:
    BusyStripeSurface *m_owner;
};

BusyStripeSurface::BusyStripeSurface(QQuickItem *parent) : QQuickItem(parent) {}

// The surface's parent is the window, not this item, so it has to be deleted here. If the window
// went first, the QPointer is null and the delete does nothing.
BusyStripeSurface::~BusyStripeSurface() { delete m_surface.data(); }

void BusyStripeSurface::setStep(int step)
{
    if (step == m_step)
        return;
    m_step = step;
    emit stepChanged();
    if (m_surface && m_surface->isVisible())
        m_surface->update();
}

void BusyStripeSurface::setSteps(int steps)
{
    // Refusing zero and below keeps the division by m_steps in paintStripe valid.
    if (steps == m_steps || steps <= 0)
        return;
    m_steps = steps;
    emit stepChanged();
    if (m_surface)
        m_surface->update();
}

void BusyStripeSurface::setTrackColor(const QColor &color)
{
    if (color == m_track)
        return;
    m_track = color;
    emit colorsChanged();
    if (m_surface)
        m_surface->update();
}

void BusyStripeSurface::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    emit colorsChanged();
    if (m_surface)
        m_surface->update();
}

bool BusyStripeSurface::ownWindowWanted() const
{
    if (m_wanted >= 0)
        return m_wanted == 1;
    if (!m_window)
        return false;
    const QSGRendererInterface *renderer = m_window->rendererInterface();
    return renderer && renderer->graphicsApi() != QSGRendererInterface::Software;
}

void BusyStripeSurface::setOwnWindowWanted(bool wanted)
{
    // Once set, the choice stays fixed; the renderer is no longer asked.
    m_wanted = wanted ? 1 : 0;
    refresh();
}

QWindow *BusyStripeSurface::surfaceWindow() const { return m_active ? m_surface.data() : nullptr; }

void BusyStripeSurface::paintStripe(QPainter &painter, const QSize &size) const
{
    // The page's background under the pale track, as the scene shows it.
    painter.fillRect(QRect(QPoint(0, 0), size), m_window ? m_window->color() : QColor(Qt::white));
    painter.fillRect(QRect(QPoint(0, 0), size), m_track);
    const int stretch = size.width() / 4;
    // The stretch enters from beyond the left edge and leaves past the right. At width 200 and 20
    // steps it is 50 wide: step 0 gives x = -50, step 10 gives 75, step 20 gives 200.
    const int x = (size.width() + stretch) * m_step / m_steps - stretch;
    painter.fillRect(QRect(x, 0, stretch, size.height()), m_color);
}

void BusyStripeSurface::notePaint()
{
    ++m_paints;
    emit painted();
}

void BusyStripeSurface::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange) {
        QObject::disconnect(m_frameConnection);
        m_window = value.window;
        // Layouts move the item without telling it: its place is checked
        // before each frame of the scene (no frame, nothing moved).
        if (m_window)
            m_frameConnection = connect(m_window, &QQuickWindow::afterAnimating, this, &BusyStripeSurface::place);
        // The old surface is a child of the previous window, so refresh must build a new one under
        // the new window.
        delete m_surface.data();
        refresh();
    } else if (change == ItemVisibleHasChanged) {
        refresh();
    }
}

void BusyStripeSurface::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // A new size may cross zero and so switch the surface on or off; a mere move cannot.
    if (newGeometry.size() != oldGeometry.size())
        refresh();
    else
        place();
}

void BusyStripeSurface::refresh()
{
    const bool active = m_window && isVisible() && width() > 0 && height() > 0 && ownWindowWanted();
    if (active && !m_surface) {
        m_surface = new StripeWindow(this);
        m_surface->setParent(m_window);
    }
    if (m_surface) {
        // Placed before it is shown, so it does not appear at an outdated position.
        place();
        m_surface->setVisible(active);
    }
    if (active != m_active) {
        m_active = active;
        emit activeChanged();
    }
}

void BusyStripeSurface::place()
{
    if (!m_surface)
        return;
    // Rounds outward to whole pixels: a span from 10.4 to 110.4 becomes 10 to 111. Scene
    // coordinates serve directly because a child window is positioned relative to its parent.
    const QRect rect = mapRectToScene(QRectF(0, 0, width(), height())).toAlignedRect();
    if (rect != m_surface->geometry())
        m_surface->setGeometry(rect);
}
