/*
 * Carries out one HTTP exchange for the backend clients and turns whatever happens into a value:
 * an answer with its status and body, or a failure text. The request sending does not check the
 * address itself, so a caller must ask for the address problem first. Each running exchange puts a
 * stop function into one process-wide table, which sign-out runs through. The error text of an
 * answer is extracted separately, after the caller has looked at the status.
 */
#include "services/shell/backend_connection.h"

#include "core/json_depth.h"
#include "platform/capped_reply.h"
#include "platform/timer_source.h"
#include "services/shell/bounded_reply.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>

#include <nlohmann/json.hpp>

#include <map>

namespace BackendConnection {

namespace {
std::map<quint64, std::function<void()>> &cancelHooks()
{
    static std::map<quint64, std::function<void()>> hooks;
    return hooks;
}
// Raised before each use and never reset, so a hook's destructor erases its own entry and no
// other.
quint64 nextCancelHookId = 0;
} // namespace

CancelHook::CancelHook(std::function<void()> cancel) : m_id(++nextCancelHookId)
{
    cancelHooks().emplace(m_id, std::move(cancel));
}

CancelHook::~CancelHook() { cancelHooks().erase(m_id); }

void cancelAll()
{
    // A hook may register or drop others: call a copy.
    const auto hooks = cancelHooks();
    for (const auto &[id, cancel] : hooks)
        cancel();
}

QString normalizeBaseUrl(const QString &baseUrl)
{
    // Trimming comes first so that a slash followed by blanks is still found. Of two trailing
    // slashes one stays.
    QString url = baseUrl.trimmed();
    if (url.endsWith(u'/'))
        url.chop(1);
    return url;
}

std::optional<QString> addressProblem(const QString &baseUrl)
{
    if (baseUrl.trimmed().isEmpty())
        return QStringLiteral("No backend server address is configured.");
    const QUrl url(baseUrl, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("The backend address \"%1\" is not a valid URL.").arg(baseUrl);
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return std::nullopt;
    if (scheme == QLatin1String("http")) {
        const QString host = url.host();
        if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
            return std::nullopt;
        const QHostAddress address(host);
        if (!address.isNull() && address.isLoopback())
            return std::nullopt;
    }
    return QStringLiteral("The backend address \"%1\" does not use HTTPS.").arg(baseUrl);
}

namespace {
// QNetworkReply reports HTTP error statuses as errors too; those are answers.
// 400 and some other 4xx come as an "invalid operation", 407 as a proxy error.

QString describeTimeout(std::chrono::milliseconds timeout)
{
    // 30000 reads as "30 seconds", 1500 as "1500 ms".
    const auto ms = timeout.count();
    if (ms % 1000 == 0)
        return QStringLiteral("The server did not answer within %1 seconds.").arg(ms / 1000);
    return QStringLiteral("The server did not answer within %1 ms.").arg(ms);
}
} // namespace

// All but the client is taken by value, because the coroutine still reads its arguments after
// suspending. The client must outlive the task.
QCoro::Task<Reply> send(QNetworkAccessManager &client, QByteArray verb, QUrl url, Headers headers,
                        QByteArray body, std::chrono::milliseconds timeout, qint64 maxBodyBytes)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    BoundedReply::requestIdentityEncoding(request);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply *reply = verb == "GET" && body.isEmpty() ? client.get(request)
                                                           : client.sendCustomRequest(request, verb, body);
    // The reply may outlive this frame only when the manager deletes it first.
    const QPointer<QNetworkReply> owned(reply);
    // Runs on every way out. Being declared before the capped reader, it fires after the reader is
    // gone.
    auto cleanup = qScopeGuard([owned] {
        if (owned)
            owned->deleteLater();
    });
    CappedReply::Limits limits;
    limits.answerBytes = maxBodyBytes;
    limits.errorBytes = maxBodyBytes;
    limits.deadline = timeout;
    CappedReply capped(reply, limits, TimerSource::system());
    // Declared after the reader it refers to, so it is unregistered first and the table never
    // holds a dangling reference.
    const CancelHook cancelHook([&capped] { capped.stop(); });

    const CappedReply::End end = co_await capped;
    Reply result;
    switch (end) {
    case CappedReply::End::TooLarge:
        result.failure = BoundedReply::tooLargeMessage(maxBodyBytes);
        co_return result;
    case CappedReply::End::PastDeadline:
        result.failure = describeTimeout(timeout);
        co_return result;
    case CappedReply::End::Stopped:
        result.failure = QStringLiteral("Operation canceled");
        co_return result;
    case CappedReply::End::Finished:
        break;
    default:
        result.failure = capped.failureText();
        co_return result;
    }
    if (!capped.answered()) {
        result.failure = capped.failureText();
        co_return result;
    }
    // Set for any HTTP status, 404 and 500 included; callers must still check the status.
    result.answered = true;
    result.status = capped.status();
    result.body = capped.takeBody();
    co_return result;
}

std::optional<QString> extractError(const QString &body)
{
    const QString trimmed = body.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const std::string text = body.toStdString();
    // Error bodies are capped as they arrive; a nesting the parse refuses is no object.
    const nlohmann::json parsed =
        JsonDepth::problem(text).empty() ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
    // Text that is not JSON parses to a discarded value instead of throwing, and fails this test
    // too.
    if (parsed.is_object()) {
        auto it = parsed.find("message");
        // With "message" null and "error" "Locked" the result is Locked. A blank or non-text
        // "message" does not fall back to "error": the whole trimmed body is returned.
        if (it == parsed.end() || it->is_null())
            it = parsed.find("error");
        if (it != parsed.end() && it->is_string()) {
            const QString text = QString::fromStdString(it->get_ref<const std::string &>());
            if (!text.trimmed().isEmpty())
                return text;
        }
    }
    return trimmed;
}

} // namespace BackendConnection
