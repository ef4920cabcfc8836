#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

class TimerHandle;
class TimerSource;

// Reads one answer of an outside server within bounds: the bytes of its body
// (one cap for a 2xx answer, one for any other status), the wait for its
// head, each silence and the whole exchange. Every outgoing call reads its
// answer through one of these, made right after the request is sent.
//
// Qt's network thread reads ahead of the caller only as far as the reply's
// read buffer, and only once it has been told that buffer's size: a request
// with a body starts from the event loop, after the caller could set it, so
// the size is given again once the request is under way. Reading stops at the
// cap, so the peer can send no more than the buffers on the way hold. The
// reply is aborted from the event loop, never inside one of its own signals,
// and the waiter resumes from the event loop after that.
class CappedReply : public QObject {
public:
    struct Limits {
        // The body of a 2xx answer, and of an answer of any other status.
        qint64 answerBytes = 0;
        qint64 errorBytes = 0;
        // Past errorBytes an error answer stands with its body cut there and
        // the rest never read; otherwise it ends the exchange as TooLarge.
        bool cutErrorBody = false;
        // The wait for the head, from the request on; zero: the silence bound
        // covers that wait too.
        std::chrono::milliseconds headWait{0};
        // The longest time without a byte sent or received; zero: none.
        std::chrono::milliseconds silence{0};
        // The whole exchange; zero: none.
        std::chrono::milliseconds deadline{0};
        // When set, every this many bytes moved either way add a second to
        // the deadline: a large transfer at a usable rate is never cut, a
        // drip gains next to nothing.
        qint64 deadlineBytesPerSecond = 0;
    };

    enum class End {
        Running,
        Finished,     // the reply ended, or an error body reached its cut
        TooLarge,     // the body passed its cap (or its declared length did)
        HeadTimeout,  // no head within headWait
        Silent,       // nothing moved for the silence bound
        PastDeadline, // the exchange outlived its deadline
        Stopped,      // stop(), or the sink asked to stop
        Gone,         // the reply was deleted under way: the waiter is not resumed
    };

    // Takes the body of a 2xx answer piece by piece instead of keeping it;
    // returns false to end the exchange (End::Stopped). Called inside the
    // reply's signals: it must not delete or abort the reply.
    using Sink = std::function<bool(const QByteArray &piece)>;
    // Called once when the head has arrived, before any of the body.
    using HeadHandler = std::function<void()>;

    // How far Qt's network thread reads ahead of the caller.
    static constexpr qint64 kReadAhead = 256 * 1024;

    CappedReply(QNetworkReply *reply, Limits limits, TimerSource &timers, Sink sink = {}, HeadHandler onHead = {});
    ~CappedReply() override;
    CappedReply(const CappedReply &) = delete;
    CappedReply &operator=(const CappedReply &) = delete;

    // Ends the exchange (End::Stopped) for a reason of the caller's own.
    void stop();

    // co_await capped: resumes once the exchange has ended, from the event
    // loop; gives how it ended.
    struct Awaiter {
        CappedReply *capped;
        bool await_ready() const noexcept { return capped->m_notified; }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { capped->m_waiter = waiter; }
        End await_resume() const noexcept { return capped->m_end; }
    };
    Awaiter operator co_await() noexcept { return Awaiter{this}; }

    End end() const { return m_end; }
    QNetworkReply *reply() const { return m_reply.data(); }
    // Whether a whole HTTP answer came (an error status is one, a transfer
    // that broke off or fell short of its declared length is not).
    bool answered() const { return m_answered; }
    bool headSeen() const { return m_headSeen; }
    int status() const { return m_status; }
    // The cap on the body, known with the head.
    qint64 limit() const { return m_limit; }
    bool bodyCut() const { return m_cut; }
    // Body bytes taken (kept or handed to the sink).
    qint64 bodyBytes() const { return m_received; }
    // Why the transfer failed when it ended without an answer.
    const QString &failureText() const { return m_failure; }
    // The first coding of a Content-Encoding that an Accept-Encoding set by
    // the caller does not offer (with q above zero), or empty. An answer in
    // such a coding ends at its head: a 2xx one as a failure naming the
    // coding, another status as an answer whose body is left unread.
    static QByteArray unrequestedCoding(const QByteArray &acceptEncoding, const QByteArray &contentEncoding);
    // The kept body of an answer; empty otherwise.
    QByteArray takeBody() { return std::exchange(m_body, QByteArray()); }

private:
    void holdBack();
    void replyDestroyed();
    void noteMoved(qint64 bytes);
    bool takeHead();
    void readAvailable();
    void replyFinished();
    void endWith(End end);
    void arm();
    void checkBounds();
    std::optional<std::chrono::milliseconds> nextCheck() const;
    std::chrono::milliseconds deadlineAt() const;

    QPointer<QNetworkReply> m_reply;
    const Limits m_limits;
    TimerSource &m_timers;
    Sink m_sink;
    HeadHandler m_onHead;
    const std::chrono::milliseconds m_startedAt;
    std::chrono::milliseconds m_lastMoved;
    qint64 m_moved = 0;    // bytes sent and received
    qint64 m_uploaded = 0; // bytes of the request sent so far
    std::unique_ptr<TimerHandle> m_timer;
    std::unique_ptr<TimerHandle> m_spent; // the one that fired, kept until it returns

    End m_end = End::Running;
    bool m_notified = false;
    bool m_abandoned = false; // the reply went before the waiter could go on
    std::coroutine_handle<> m_waiter;

    bool m_headSeen = false;
    int m_status = 0;
    qint64 m_limit = 0;
    qint64 m_declared = -1;
    bool m_cuts = false;
    bool m_cut = false;
    bool m_answered = false;
    qint64 m_received = 0;
    QByteArray m_body;
    QString m_failure;
};
