#pragma once

#include <QMetaObject>
#include <QQuickItem>

// Opens once the window has shown a frame made after `armed` became true, so
// that what that frame does not need is made after it (a Loader's `active`).
// A window that is not on the screen draws no frame: there it opens at once.
class FrameGate : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool armed READ armed WRITE setArmed NOTIFY armedChanged)
    Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)

public:
    explicit FrameGate(QQuickItem *parent = nullptr);
    ~FrameGate() override;

    bool armed() const { return m_armed; }
    void setArmed(bool armed);
    bool isOpen() const { return m_open; }

signals:
    void armedChanged();
    void openChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private:
    void watch();
    void openNow();

    bool m_armed = false;
    bool m_open = false;
    QMetaObject::Connection m_swapped;
};
