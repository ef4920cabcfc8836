#pragma once

#include <QColor>
#include <QPointer>
#include <QQuickItem>

class QQuickWindow;
class StripeWindow;

// The busy bar's track and moving stretch, drawn in a native window of their
// own laid over the item's place in the scene. With a GPU-style renderer
// (OpenGL, llvmpipe included) every change in the scene redraws the whole
// window; a step of the bar then redraws only its own few pixels. The
// software renderer redraws only what changed anyway: there (and while the
// item is hidden) the surface stays inactive and the bar draws in the scene.
class BusyStripeSurface : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int step READ step WRITE setStep NOTIFY stepChanged)
    Q_PROPERTY(int steps READ steps WRITE setSteps NOTIFY stepChanged)
    Q_PROPERTY(QColor trackColor READ trackColor WRITE setTrackColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorsChanged)
    // Whether to draw in a window of its own: by default when the window's
    // renderer is not the software one.
    Q_PROPERTY(bool ownWindowWanted READ ownWindowWanted WRITE setOwnWindowWanted NOTIFY activeChanged)
    Q_PROPERTY(bool active READ isActive NOTIFY activeChanged)
    // Paints of the own window so far (it repaints on its own, unseen by the scene).
    Q_PROPERTY(int paints READ paints NOTIFY painted)

public:
    explicit BusyStripeSurface(QQuickItem *parent = nullptr);
    ~BusyStripeSurface() override;

    int step() const { return m_step; }
    void setStep(int step);
    int steps() const { return m_steps; }
    void setSteps(int steps);
    QColor trackColor() const { return m_track; }
    void setTrackColor(const QColor &color);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    bool ownWindowWanted() const;
    void setOwnWindowWanted(bool wanted);
    bool isActive() const { return m_active; }
    int paints() const { return m_paints; }
    // The native window while active, for tests.
    QWindow *surfaceWindow() const;

    void paintStripe(class QPainter &painter, const QSize &size) const;
    void notePaint();

signals:
    void stepChanged();
    void colorsChanged();
    void activeChanged();
    void painted();

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    void refresh();
    void place();

    int m_step = 0;
    int m_steps = 20;
    QColor m_track;
    QColor m_color;
    int m_wanted = -1; // -1: by the renderer
    bool m_active = false;
    int m_paints = 0;
    QPointer<QQuickWindow> m_window;
    QMetaObject::Connection m_frameConnection;
    // A child of the window it lies over, which deletes it if it goes first.
    QPointer<StripeWindow> m_surface;
};
