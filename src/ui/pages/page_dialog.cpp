/*
 * Runs one question at a time for coroutine flows: ask() queues behind an open question, publishes
 * its own and suspends until answer() or close() sets a flag and wakes it.
 */
#include "ui/pages/page_dialog.h"

QCoro::Task<QVariant> PageDialog::ask(QString kind, QString title, QString text)
{
    const std::shared_ptr<PageDialog> keep = shared_from_this();
    // wake() resumes every waiting flow, so each one checks its condition again and may go back to
    // waiting.
    while (!m_closed && isOpen())
        co_await Wait{this};
    if (m_closed)
        co_return QVariant();
    m_kind = std::move(kind);
    m_title = std::move(title);
    m_text = std::move(text);
    m_answer = QVariant();
    m_answered = false;
    emit changed();
    while (!m_closed && !m_answered)
        co_await Wait{this};
    if (m_closed)
        co_return QVariant();
    const QVariant answer = std::exchange(m_answer, QVariant());
    m_kind.clear();
    m_title.clear();
    m_text.clear();
    m_answered = false;
    emit changed();
    // A flow waiting for its turn goes on.
    wake();
    co_return answer;
}

void PageDialog::answer(const QVariant &value)
{
    if (!isOpen() || m_answered)
        return;
    m_answer = value;
    m_answered = true;
    wake();
}

void PageDialog::close()
{
    m_closed = true;
    wake();
}

void PageDialog::wake()
{
    // Emptying the list first means a flow that waits again is queued for the next wake().
    for (const std::coroutine_handle<> flow : std::exchange(m_waiting, {}))
        QMetaObject::invokeMethod(this, [flow] { flow.resume(); }, Qt::QueuedConnection);
}
