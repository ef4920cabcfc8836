/*
 * Sends the POSTs of a model call through a curl-backed network manager and turns each outcome
 * into a result or an exception. postWhole() and postStreamed() share one path: send() starts the
 * reply, a CappedReply applies size and time limits while the coroutine waits, and the way it
 * ended picks the exception or the returned struct. An answer with an error status is returned,
 * not thrown; only a time-out, an oversized body or a transfer without an answer throws. abort()
 * and send() share m_aborted and m_reply, so an abort reaches the running transfer and later ones.
 */
#include "llm/chat_connection.h"
#include "llm/llm_errors.h"
#include "platform/capped_reply.h"
#include "platform/timer_source.h"
#include "platform/curl_http.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcLlmHttp, "brightlore.llm.http", QtWarningMsg)

namespace {

// QNetworkReply reports HTTP error statuses as errors too; those are answers.

// Socket and HTTP protocol failures are tried again by a whole call; a TLS
// failure or our own abort is not.
bool isRetryable(QNetworkReply::NetworkError error)
{
    // Everything not listed counts as retryable, so a new error code is tried again unless it is
    // added here.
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
    // Widened to 64 bits before multiplying: 3,000,000 seconds is 3,000,000,000 ms, past a 32-bit
    // int. Negative seconds become 0.
    return std::chrono::milliseconds(qint64(qMax(0, seconds)) * 1000);
}

QString tooLargeText(qsizetype limit)
{
    return QStringLiteral("The model's answer is larger than %1 MiB.").arg(limit / (1024 * 1024));
}

// A bound of zero seconds still ends the exchange (at once).
std::chrono::milliseconds atLeastOneMs(std::chrono::milliseconds bound)
{
    return std::max(bound, std::chrono::milliseconds(1));
}

// A transfer that ended without a whole answer.
[[noreturn]] void throwTransferFailure(const CappedReply &capped)
{
    // A reply that no longer exists is treated as cancelled, so the failure is not marked
    // retryable.
    const QNetworkReply::NetworkError error =
        capped.reply() ? capped.reply()->error() : QNetworkReply::OperationCanceledError;
    throw LlmNetworkException(capped.failureText(), isRetryable(error));
}

QString reasonOf(const CappedReply &capped)
{
    return capped.reply() ? capped.reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()
                          : QString();
}

} // namespace

ChatConnection::ChatConnection(TimerSource &timers, QObject *parent)
    : QObject(parent), m_timers(timers), m_network(new CurlAccessManager(this))
{
    // Redirects are answers: a POST with the key is never sent elsewhere.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

ChatConnection::~ChatConnection()
{
    // m_reply is a QPointer: it is null once the reply has been deleted, so a finished exchange is
    // not touched here.
    if (m_reply)
        m_reply->abort();
}

bool ChatConnection::isAbortError(int networkError)
{
    return networkError == QNetworkReply::OperationCanceledError;
}

void ChatConnection::abort()
{
    // Set before the reply is aborted, so that code running because of the abort already sees
    // isAborted() as true.
    m_aborted = true;
    if (m_reply)
        m_reply->abort();
}

QNetworkReply *ChatConnection::send(const QNetworkRequest &request, const QByteArray &body)
{
    // The answer as it is, never compressed: the caps count what the server
    // sends, and an answer in a coding not asked for ends at its head.
    QNetworkRequest plain = request;
    plain.setRawHeader("Accept-Encoding", "identity");
    QNetworkReply *reply = m_network->post(plain, body);
    m_reply = reply;
    // The aborted reply is still returned, so the caller learns of the abort through its
    // CappedReply like any other failed transfer.
    if (m_aborted)
        reply->abort();
    return reply;
}

QCoro::Task<ChatConnection::Answer> ChatConnection::postWhole(QNetworkRequest request, QByteArray body,
                                                              int timeoutSeconds)
{
    QNetworkReply *reply = send(request, body);
    // The reply can be deleted while the coroutine is suspended; the guard then reads null instead
    // of dangling.
    const QPointer<QNetworkReply> guard(reply);
    CappedReply::Limits limits;
    limits.answerBytes = kMaxWholeBody;
    limits.errorBytes = kMaxWholeBody;
    limits.cutErrorBody = true;
    limits.deadline = atLeastOneMs(secondsToMs(timeoutSeconds));
    CappedReply capped(reply, limits, m_timers);
    const CappedReply::End end = co_await capped;
    // Deferred deletion keeps the reply alive for the header and reason reads below, which run
    // without another suspension.
    if (guard)
        guard->deleteLater();
    qCDebug(lcLlmHttp) << "whole attempt ended" << int(end) << "status" << capped.status() << "answered"
                       << capped.answered() << capped.failureText() << "bytes" << capped.bodyBytes();

    switch (end) {
    case CappedReply::End::PastDeadline:
        throw LlmTimeoutException(QStringLiteral("Request timed out after %1 seconds.").arg(timeoutSeconds));
    case CappedReply::End::TooLarge:
        throw LlmNetworkException(tooLargeText(kMaxWholeBody), false);
    default:
        break;
    }
    // Checked after the limits above, which have their own messages. A 404 or 500 that was
    // answered passes and reaches the caller as an Answer.
    if (!capped.answered())
        throwTransferFailure(capped);
    const QByteArray retryAfter = capped.reply() ? capped.reply()->rawHeader("Retry-After") : QByteArray();
    co_return Answer{capped.status(), capped.takeBody(), retryAfter, reasonOf(capped), capped.bodyCut()};
}

QCoro::Task<ChatConnection::StreamEnd> ChatConnection::postStreamed(QNetworkRequest request, QByteArray body,
                                                                    int timeoutSeconds, DataHandler onData,
                                                                    HeadHandler onHead)
{
    const auto timeout = atLeastOneMs(secondsToMs(timeoutSeconds));
    // With a time-out of 30 seconds the whole stream may take 300. Zero stays zero here and is
    // raised to 1 ms where the limit is set.
    const auto deadline = secondsToMs(timeoutSeconds) * kStreamDeadlineFactor;
    QNetworkReply *reply = send(request, body);
    const QPointer<QNetworkReply> guard(reply);
    CappedReply::Limits limits;
    limits.answerBytes = kMaxStreamedBody;
    limits.errorBytes = kMaxWholeBody;
    limits.cutErrorBody = true;
    // The head within the time-out, then no silence longer than it, and the
    // whole answer within its deadline, however steadily bytes, comments or
    // keep-alives come.
    limits.headWait = timeout;
    limits.silence = timeout;
    limits.deadline = atLeastOneMs(deadline);
    bool stoppedByReader = false;
    // Captures by reference hold across the suspension because the handler, the flag and the
    // CappedReply all live in this coroutine's frame.
    const auto take = [&onData, &stoppedByReader](const QByteArray &bytes) {
        if (onData(bytes))
            return true;
        // Records that the reader asked for the stop, which the switch below needs to tell it from
        // another Stopped end.
        stoppedByReader = true;
        return false;
    };
    const auto head = [&onHead, guard] {
        // A vanished reply gives status 0, which fails the 2xx test, so the guard is not
        // dereferenced on the next line.
        const int status = guard ? guard->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        if (onHead && status >= 200 && status <= 299)
            onHead(guard->rawHeader("Content-Type"));
    };
    CappedReply capped(reply, limits, m_timers, take, head);
    const CappedReply::End end = co_await capped;
    if (guard)
        guard->deleteLater();
    qCDebug(lcLlmHttp) << "streamed attempt ended" << int(end) << "status" << capped.status() << "answered"
                       << capped.answered() << capped.failureText() << "head" << capped.headSeen();

    const bool success = capped.status() >= 200 && capped.status() <= 299;
    switch (end) {
    case CappedReply::End::HeadTimeout:
        throw LlmTimeoutException(QStringLiteral("Request timed out after %1 seconds.").arg(timeoutSeconds));
    case CappedReply::End::Silent:
        throw LlmTimeoutException(QStringLiteral("No data from the model for %1 seconds.").arg(timeoutSeconds));
    case CappedReply::End::PastDeadline:
        throw LlmTimeoutException(QStringLiteral("The model's answer did not end within %1 seconds.")
                                      .arg(qint64(deadline.count() / 1000)));
    case CappedReply::End::TooLarge:
        // Names the limit that applied: 8 MiB for a 2xx answer whose head was seen, 1 MiB
        // otherwise.
        throw LlmNetworkException(tooLargeText(capped.headSeen() && success ? kMaxStreamedBody : kMaxWholeBody),
                                  false);
    case CappedReply::End::Stopped:
        // A stop by the reader is a normal end, returned before the answered() check, since the
        // transfer was broken off on purpose. Any other stop goes on to that check.
        if (stoppedByReader)
            co_return StreamEnd{capped.status(), {}, true, {}, false, {}};
        break;
    default:
        break;
    }
    if (!capped.answered())
        throwTransferFailure(capped);
    // The body has already gone to onData piece by piece, so only the status is returned.
    if (success)
        co_return StreamEnd{capped.status(), {}, false, {}, false, {}};
    const QByteArray retryAfter = capped.reply() ? capped.reply()->rawHeader("Retry-After") : QByteArray();
    // Filled by position: retryAfter comes last in StreamEnd but third in Answer.
    co_return StreamEnd{capped.status(), capped.takeBody(), false, reasonOf(capped), capped.bodyCut(), retryAfter};
}
