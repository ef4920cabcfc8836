#include "llm/chat_connection.h"
#include "platform/http_status.h"

#include "llm/llm_errors.h"
#include "llm/request_handle.h"
#include "platform/timer_source.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <QLoggingCategory>

#include <memory>

Q_LOGGING_CATEGORY(lcLlmHttp, "brightlore.llm.http", QtWarningMsg)

namespace {

// QNetworkReply reports HTTP error statuses as errors too; those are answers.

// Socket and HTTP protocol failures are tried again by a whole call; a TLS
// failure or our own abort is not.
bool isRetryable(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::OperationCanceledError:
        return false;
    default:
        return true;
    }
}

std::chrono::milliseconds secondsToMs(int seconds)
{
    return std::chrono::milliseconds(qint64(qMax(0, seconds)) * 1000);
}

// What happened to one request; shared by its handlers and the awaiting
// coroutine, so a late signal never touches a finished coroutine's frame.
struct Transfer {
    enum class End { Running, Finished, TimedOut, PastDeadline, TooLarge, StoppedByReader };
    End end = End::Running;
    bool headSeen = false;
    int status = 0;
    QByteArray body;
    qsizetype streamedBytes = 0; // of a 2xx streamed body
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    QByteArray retryAfter;
    SharedPromise<void> done;
};

// Completes the transfer from the event loop, never from inside a handler of
// the reply: the coroutine that resumes may delete what emits the signal.
void finishLater(QObject *context, const std::shared_ptr<Transfer> &t, Transfer::End end)
{
    if (t->end != Transfer::End::Running)
        return;
    t->end = end;
    QMetaObject::invokeMethod(context, [t] { t->done.setValue(); }, Qt::QueuedConnection);
}

constexpr qint64 kStreamReadBuffer = 256 * 1024;

QString tooLargeText(qsizetype limit)
{
    return QStringLiteral("The model's answer is larger than %1 MiB.").arg(limit / (1024 * 1024));
}

// The bound on one streamed attempt: first on the wait for the head, then on
// each silence of the body, and on the whole attempt a deadline that no data
// moves. Body bytes only note the time: re-arming a timer for each of a long
// answer's many reads costs more than the reads. The one timer never waits
// past the deadline.
class StreamBound {
public:
    StreamBound(TimerSource &timers, std::chrono::milliseconds limit, std::chrono::milliseconds deadline,
                std::function<void()> onExpired, std::function<void()> onDeadline)
        : m_timers(timers), m_limit(limit), m_deadline(timers.now() + deadline), m_onExpired(std::move(onExpired)),
          m_onDeadline(std::move(onDeadline))
    {
    }

    void startHeadWait() { arm(m_limit); }
    void startBodyWait()
    {
        m_inBody = true;
        m_quietSince = m_timers.now();
        arm(m_limit);
    }
    void noteData() { m_quietSince = m_timers.now(); }
    void stop()
    {
        m_armed.reset();
        m_spent.reset();
    }

private:
    void arm(std::chrono::milliseconds interval)
    {
        const auto untilDeadline = std::max(m_deadline - m_timers.now(), std::chrono::milliseconds(0));
        m_armed = m_timers.start(std::min(interval, untilDeadline), false, [this] { fired(); });
    }
    void fired()
    {
        if (m_timers.now() >= m_deadline) {
            m_onDeadline();
            return;
        }
        if (m_inBody) {
            const auto quiet = m_timers.now() - m_quietSince;
            if (quiet < m_limit) {
                // The timer that fired is kept, not dropped inside its own callback.
                m_spent = std::move(m_armed);
                arm(m_limit - quiet);
                return;
            }
        }
        m_onExpired();
    }

    TimerSource &m_timers;
    const std::chrono::milliseconds m_limit;
    const std::chrono::milliseconds m_deadline; // on m_timers' clock
    std::function<void()> m_onExpired;
    std::function<void()> m_onDeadline;
    bool m_inBody = false;
    std::chrono::milliseconds m_quietSince{0};
    std::unique_ptr<TimerHandle> m_armed;
    std::unique_ptr<TimerHandle> m_spent;
};

void recordFinish(QNetworkReply *reply, const std::shared_ptr<Transfer> &t)
{
    t->error = reply->error();
    t->errorText = reply->errorString();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid())
        t->status = status.toInt();
    t->retryAfter = reply->rawHeader("Retry-After");
}

} // namespace

ChatConnection::ChatConnection(TimerSource &timers, QObject *parent)
    : QObject(parent), m_timers(timers), m_network(new QNetworkAccessManager(this))
{
    // Redirects are answers: a POST with the key is never sent elsewhere.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

ChatConnection::~ChatConnection()
{
    if (m_reply)
        m_reply->abort();
}

bool ChatConnection::isAbortError(int networkError)
{
    return networkError == QNetworkReply::OperationCanceledError;
}

void ChatConnection::abort()
{
    m_aborted = true;
    if (m_reply)
        m_reply->abort();
}

QNetworkReply *ChatConnection::send(const QNetworkRequest &request, const QByteArray &body)
{
    QNetworkReply *reply = m_network->post(request, body);
    m_reply = reply;
    if (m_aborted)
        reply->abort();
    return reply;
}

QCoro::Task<ChatConnection::Answer> ChatConnection::postWhole(QNetworkRequest request, QByteArray body,
                                                              int timeoutSeconds)
{
    auto t = std::make_shared<Transfer>();
    QNetworkReply *reply = send(request, body);
    QPointer<QNetworkReply> guard(reply);
    std::unique_ptr<TimerHandle> bound;
    connect(reply, &QNetworkReply::readyRead, this, [this, t, reply] {
        if (t->end != Transfer::End::Running)
            return;
        t->body += reply->readAll();
        if (t->body.size() > kMaxWholeBody) {
            finishLater(this, t, Transfer::End::TooLarge);
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, t, reply] {
        if (t->end != Transfer::End::Running)
            return;
        recordFinish(reply, t);
        if (reply->isOpen())
            t->body += reply->readAll();
        if (t->body.size() > kMaxWholeBody)
            finishLater(this, t, Transfer::End::TooLarge);
        else
            finishLater(this, t, Transfer::End::Finished);
    });
    if (!reply->isFinished()) {
        bound = m_timers.start(secondsToMs(timeoutSeconds), false, [this, t, guard] {
            finishLater(this, t, Transfer::End::TimedOut);
            if (guard)
                guard->abort();
        });
    } else {
        QMetaObject::invokeMethod(reply, "finished", Qt::QueuedConnection);
    }

    co_await t->done.future();
    bound.reset();
    if (guard) {
        guard->disconnect(this);
        guard->deleteLater();
    }
    qCDebug(lcLlmHttp) << "whole attempt ended" << int(t->end) << "status" << t->status << "error" << t->error
                       << t->errorText << "bytes" << t->body.size();

    switch (t->end) {
    case Transfer::End::TimedOut:
        throw LlmTimeoutException(QStringLiteral("Request timed out after %1 seconds.").arg(timeoutSeconds));
    case Transfer::End::TooLarge:
        throw LlmNetworkException(tooLargeText(kMaxWholeBody), false);
    default:
        break;
    }
    const bool answered = t->status > 0 && (t->error == QNetworkReply::NoError || isHttpStatusError(t->error, t->status));
    if (!answered)
        throw LlmNetworkException(t->errorText, isRetryable(t->error));
    co_return Answer{t->status, t->body, t->retryAfter};
}

QCoro::Task<ChatConnection::StreamEnd> ChatConnection::postStreamed(QNetworkRequest request, QByteArray body,
                                                                    int timeoutSeconds, DataHandler onData,
                                                                    HeadHandler onHead)
{
    auto t = std::make_shared<Transfer>();
    const auto deadline = secondsToMs(timeoutSeconds) * kStreamDeadlineFactor;
    QNetworkReply *reply = send(request, body);
    // Asks Qt to hold back while this much waits unread. On a busy machine
    // Qt's network thread was still seen holding tens of MB ahead of us, so
    // the size cut below and the deadline are what end a flood.
    reply->setReadBufferSize(kStreamReadBuffer);
    QPointer<QNetworkReply> guard(reply);
    const auto endWith = [this, t, guard](Transfer::End end) {
        finishLater(this, t, end);
        if (guard)
            guard->abort();
    };
    auto bound = std::make_shared<StreamBound>(
        m_timers, secondsToMs(timeoutSeconds), deadline, [endWith] { endWith(Transfer::End::TimedOut); },
        [endWith] { endWith(Transfer::End::PastDeadline); });

    auto takeHead = [t, reply, onHead]() {
        if (t->headSeen)
            return true;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return false;
        t->headSeen = true;
        t->status = status.toInt();
        if (onHead && t->status >= 200 && t->status <= 299)
            onHead(reply->rawHeader("Content-Type"));
        return true;
    };
    // Counts a 2xx body's bytes; past the bound the transfer ends.
    auto withinBound = [this, t, bound, reply](qsizetype size) {
        t->streamedBytes += size;
        if (t->streamedBytes <= kMaxStreamedBody)
            return true;
        finishLater(this, t, Transfer::End::TooLarge);
        bound->stop();
        reply->abort();
        return false;
    };

    connect(reply, &QNetworkReply::metaDataChanged, this, [t, takeHead, bound] {
        if (t->end == Transfer::End::Running && !t->headSeen && takeHead())
            bound->startBodyWait();
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, t, reply, takeHead, bound, onData, withinBound] {
        if (t->end != Transfer::End::Running)
            return;
        if (!t->headSeen) {
            if (!takeHead())
                return;
            bound->startBodyWait();
        }
        const QByteArray bytes = reply->readAll();
        if (bytes.isEmpty())
            return;
        bound->noteData();
        if (t->status >= 200 && t->status <= 299) {
            if (!withinBound(bytes.size()))
                return;
            if (!onData(bytes) && t->end == Transfer::End::Running) {
                finishLater(this, t, Transfer::End::StoppedByReader);
                bound->stop();
                reply->abort();
            }
        } else {
            t->body += bytes;
            if (t->body.size() > kMaxWholeBody) {
                finishLater(this, t, Transfer::End::TooLarge);
                reply->abort();
            }
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, t, reply, takeHead, onData, withinBound] {
        if (t->end != Transfer::End::Running)
            return;
        takeHead();
        recordFinish(reply, t);
        const QByteArray rest = reply->isOpen() ? reply->readAll() : QByteArray();
        if (!rest.isEmpty()) {
            if (t->status >= 200 && t->status <= 299) {
                if (!withinBound(rest.size()))
                    return;
                if (!onData(rest)) {
                    finishLater(this, t, Transfer::End::StoppedByReader);
                    return;
                }
            } else {
                t->body += rest;
            }
        }
        finishLater(this, t, t->body.size() > kMaxWholeBody ? Transfer::End::TooLarge : Transfer::End::Finished);
    });
    if (!reply->isFinished())
        bound->startHeadWait();
    else
        QMetaObject::invokeMethod(reply, "finished", Qt::QueuedConnection);

    co_await t->done.future();
    bound->stop();
    if (guard) {
        guard->disconnect(this);
        guard->deleteLater();
    }
    qCDebug(lcLlmHttp) << "streamed attempt ended" << int(t->end) << "status" << t->status << "error" << t->error
                       << t->errorText << "head" << t->headSeen;

    switch (t->end) {
    case Transfer::End::TimedOut:
        if (t->headSeen)
            throw LlmTimeoutException(QStringLiteral("No data from the model for %1 seconds.").arg(timeoutSeconds));
        throw LlmTimeoutException(QStringLiteral("Request timed out after %1 seconds.").arg(timeoutSeconds));
    case Transfer::End::PastDeadline:
        throw LlmTimeoutException(QStringLiteral("The model's answer did not end within %1 seconds.")
                                      .arg(qint64(deadline.count() / 1000)));
    case Transfer::End::TooLarge:
        throw LlmNetworkException(tooLargeText(t->headSeen && t->status >= 200 && t->status <= 299 ? kMaxStreamedBody
                                                                                                   : kMaxWholeBody),
                                  false);
    case Transfer::End::StoppedByReader:
        co_return StreamEnd{t->status, {}, true};
    default:
        break;
    }
    const bool answered = t->status > 0 && (t->error == QNetworkReply::NoError || isHttpStatusError(t->error, t->status));
    if (!answered)
        throw LlmNetworkException(t->errorText, isRetryable(t->error));
    if (t->status >= 200 && t->status <= 299)
        co_return StreamEnd{t->status, {}, false};
    co_return StreamEnd{t->status, t->body, false};
}
