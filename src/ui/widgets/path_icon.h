#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

// An icon drawn from an outline in SVG path notation in a 24x24 box, as one
// painted picture: smooth with every renderer, with no render pass of its own
// and no triangulation. Pictures are kept per outline, colour and size, so
// the same icon in many rows is drawn once.
class PathIcon : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit PathIcon(QQuickItem *parent = nullptr);

    QString path() const { return m_path; }
    void setPath(const QString &path);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);

    void paint(QPainter *painter) override;

signals:
    void pathChanged();
    void colorChanged();

private:
    QString m_path;
    QColor m_color = Qt::black;
};
