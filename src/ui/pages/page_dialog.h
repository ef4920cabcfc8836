#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>

#include <coroutine>
#include <memory>
#include <vector>

// The one question a page puts to the user at a time. A flow asks and waits
// for the answer; a second flow waits until the first question has ended.
// Held by shared pointer: a flow still waiting when its page goes away is
// woken with no answer and keeps this object alive until then.
class PageDialog : public QObject, public std::enable_shared_from_this<PageDialog> {
    Q_OBJECT
public:
    using QObject::QObject;

    QString kind() const { return m_kind; }
    QString title() const { return m_title; }
    QString text() const { return m_text; }
    bool isOpen() const { return !m_kind.isEmpty(); }

    // Shows the question and resolves to the answer given; an invalid
    // QVariant once the page has closed this. Pass named strings: a
    // temporary inside co_await is destroyed twice by this compiler.
    QCoro::Task<QVariant> ask(QString kind, QString title, QString text);
    // The first answer to the open question counts; nothing open, nothing done.
    void answer(const QVariant &value);
    // The page goes: every waiting flow ends with no answer.
    void close();

signals:
    // A question shows or goes.
    void changed();

private:
    // Suspends the flow until the next wake().
    struct Wait {
        PageDialog *dialog;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> flow) { dialog->m_waiting.push_back(flow); }
        void await_resume() const noexcept {}
    };
    // Resumes each waiting flow once, from the event loop. (A signal awaited
    // by several flows is unsafe here: one emitted twice before the loop runs
    // resumes a flow that has already gone on.)
    void wake();

    QString m_kind;
    QString m_title;
    QString m_text;
    QVariant m_answer;
    bool m_answered = false;
    bool m_closed = false;
    std::vector<std::coroutine_handle<>> m_waiting;
};
