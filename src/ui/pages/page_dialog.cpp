#include "ui/pages/page_dialog.h"

#include <QCoro/QCoroSignal>

QCoro::Task<QVariant> PageDialog::ask(QString kind, QString title, QString text)
{
    const std::shared_ptr<PageDialog> keep = shared_from_this();
    while (!m_closed && isOpen())
        co_await qCoro(this, &PageDialog::settled);
    if (m_closed)
        co_return QVariant();
    m_kind = std::move(kind);
    m_title = std::move(title);
    m_text = std::move(text);
    m_answer = QVariant();
    m_answered = false;
    emit changed();
    while (!m_closed && !m_answered)
        co_await qCoro(this, &PageDialog::settled);
    if (m_closed)
        co_return QVariant();
    const QVariant answer = std::exchange(m_answer, QVariant());
    m_kind.clear();
    m_title.clear();
    m_text.clear();
    m_answered = false;
    emit changed();
    // Wakes a flow waiting for its turn.
    emit settled();
    co_return answer;
}

void PageDialog::answer(const QVariant &value)
{
    if (!isOpen() || m_answered)
        return;
    m_answer = value;
    m_answered = true;
    emit settled();
}

void PageDialog::close()
{
    m_closed = true;
    emit settled();
}
