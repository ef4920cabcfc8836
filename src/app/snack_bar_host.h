#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QStringList>
#include <memory>

class TimerHandle;
class TimerSource;

// The window's queue of short outcome texts. It lives at the root of the
// window for the whole process, so a text shown just before a page is
// replaced stays visible on the next screen. One text shows at a time; a new
// one waits behind the one showing.
class SnackBarHost : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The window's snack-bar host is provided by the root.")
    Q_PROPERTY(QString current READ current NOTIFY currentChanged)
    // Height at the window's bottom that the current page keeps clear of
    // snack bars (its own controls sit there).
    Q_PROPERTY(qreal bottomClearance READ bottomClearance WRITE setBottomClearance NOTIFY bottomClearanceChanged)
public:
    static constexpr int kDisplayMs = 4000;

    static SnackBarHost &instance();

    QString current() const { return m_current; }
    QStringList queued() const { return m_queue; }
    qreal bottomClearance() const { return m_bottomClearance; }
    void setBottomClearance(qreal height)
    {
        if (qFuzzyCompare(m_bottomClearance + 1, height + 1))
            return;
        m_bottomClearance = height;
        emit bottomClearanceChanged();
    }

    Q_INVOKABLE void show(const QString &text);
    // Ends the text showing now (the snack bar's own dismissal).
    Q_INVOKABLE void dismissCurrent();
    // Drops everything, for tests.
    void reset();
    // The clock the display time runs on; tests give a manual one.
    void setTimerSource(TimerSource &timers);

signals:
    void currentChanged();
    void shown(const QString &text);
    void bottomClearanceChanged();

private:
    explicit SnackBarHost(QObject *parent = nullptr);
    ~SnackBarHost() override;
    void next();
    void startDisplayTime();
    void stopDisplayTime();

    QString m_current;
    QStringList m_queue;
    TimerSource *m_timers;
    std::unique_ptr<TimerHandle> m_timer;
    quint64 m_displayCount = 0;
    qreal m_bottomClearance = 0;
};
