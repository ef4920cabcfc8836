#include "app/snack_bar_host.h"

SnackBarHost::SnackBarHost(QObject *parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(kDisplayMs);
    connect(&m_timer, &QTimer::timeout, this, &SnackBarHost::next);
}

SnackBarHost &SnackBarHost::instance()
{
    static SnackBarHost host;
    return host;
}

void SnackBarHost::show(const QString &text)
{
    emit shown(text);
    if (m_current.isNull()) {
        m_current = text;
        m_timer.start();
        emit currentChanged();
    } else {
        m_queue.append(text);
    }
}

void SnackBarHost::dismissCurrent()
{
    m_timer.stop();
    next();
}

void SnackBarHost::next()
{
    if (m_queue.isEmpty()) {
        m_current = QString();
    } else {
        m_current = m_queue.takeFirst();
        m_timer.start();
    }
    emit currentChanged();
}

void SnackBarHost::reset()
{
    m_timer.stop();
    m_queue.clear();
    m_current = QString();
    emit currentChanged();
    setBottomClearance(0);
}
