/*
 * Sends sign-in and registration requests to the backend as JSON and turns the answers into
 * AuthResponse values. Each public request builds its body and awaits _post(), which checks the
 * address, sends the request and ends in either a response or an AuthApiException. The requests
 * share the one network manager the service owns, so the service must outlive a request that is
 * still awaited.
 */
#include "services/auth_api_service.h"

#include "core/json_depth.h"
#include "services/bounded_reply.h"
#include "services/json_fields.h"

#include <QNetworkAccessManager>

#include <nlohmann/json.hpp>

AuthResponse AuthResponse::fromJson(const nlohmann::json &json)
{
    AuthResponse response;
    response.accessToken = JsonFields::readText(json, "access_token");
    response.refreshToken = JsonFields::readText(json, "refresh_token");
    response.userId = JsonFields::readInt(json, "user_id");
    response.role = JsonFields::readText(json, "role", QStringLiteral("student"));
    // These three fields are not kept in the response; they are looked at only so that an answer
    // with a wrong type in them is refused as a whole.
    JsonFields::checkText(json, "token_type");
    JsonFields::checkNumber(json, "expires_in");
    JsonFields::checkNumber(json, "teacher_id");
    return response;
}

AuthApiService::AuthApiService(const QString &baseUrl, std::chrono::milliseconds timeout)
    : _baseUrl(BackendConnection::normalizeBaseUrl(baseUrl)),
      _timeout(timeout),
      _client(std::make_unique<QNetworkAccessManager>())
{
}

// Defined here because unique_ptr needs the complete QNetworkAccessManager type to delete it.
AuthApiService::~AuthApiService() = default;

namespace {
std::string utf8(const QString &text) { return text.toStdString(); }
} // namespace

QCoro::Task<AuthResponse> AuthApiService::login(const QString &username, const QString &password)
{
    nlohmann::ordered_json body;
    body["username"] = utf8(username.trimmed());
    // Unlike the user name, the password is not trimmed: blanks at its ends are part of it.
    body["password"] = utf8(password);
    co_return co_await _post(QStringLiteral("/api/auth/login"), body.dump());
}

QCoro::Task<AuthResponse> AuthApiService::registerStudent(const QString &username, const QString &email,
                                                          const QString &password)
{
    nlohmann::ordered_json body;
    body["username"] = utf8(username.trimmed());
    body["email"] = utf8(email.trimmed());
    body["password"] = utf8(password);
    co_return co_await _post(QStringLiteral("/api/auth/register-student"), body.dump());
}

QCoro::Task<AuthResponse> AuthApiService::registerTeacher(TeacherRegistration r)
{
    nlohmann::ordered_json body;
    body["username"] = utf8(r.username.trimmed());
    body["email"] = utf8(r.email.trimmed());
    body["password"] = utf8(r.password);
    body["display_name"] = utf8(r.displayName.trimmed());
    body["bio"] = utf8(r.bio.trimmed());
    body["avatar_url"] = utf8(r.avatarUrl.trimmed());
    body["contact"] = utf8(r.contact.trimmed());
    body["contact_published"] = r.contactPublished;
    // Starting from an explicit array makes an empty selection go out as [] and not as null.
    auto ids = nlohmann::ordered_json::array();
    for (qint64 id : r.subjectLabelIds)
        ids.push_back(id);
    body["subject_label_ids"] = std::move(ids);
    co_return co_await _post(QStringLiteral("/api/auth/register-teacher"), body.dump());
}

std::optional<QString> AuthApiService::_extractError(const QString &body)
{
    return BackendConnection::extractError(body);
}

// Path and body are taken by value, so the coroutine frame owns them while the request is awaited.
QCoro::Task<AuthResponse> AuthApiService::_post(QString path, std::string body)
{
    // A base address with a problem is refused before anything, including a password, is sent.
    if (auto problem = BackendConnection::addressProblem(_baseUrl))
        throw AuthApiException(QStringLiteral("Request failed: ") + *problem);

    BackendConnection::Headers headers;
    headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
    const BackendConnection::Reply reply = co_await BackendConnection::send(
        *_client, QByteArray("POST"), QUrl(_baseUrl + path), headers, QByteArray::fromStdString(body), _timeout,
        false, BoundedReply::kSmallAnswerBytes);

    // The status and body count only once an answer has arrived, so this test comes first and
    // reports the transport failure instead.
    if (!reply.answered)
        throw AuthApiException(BoundedReply::shownError(QStringLiteral("Request failed: ") + reply.failure));
    // Any 2xx status passes, but a 204 with an empty body still fails below, since empty text is
    // not a JSON object. For other statuses the backend's own message is shown if one can be
    // extracted, else a general one.
    if (reply.status < 200 || reply.status > 299)
        throw AuthApiException(BoundedReply::shownError(
            _extractError(QString::fromUtf8(reply.body)).value_or(QStringLiteral("Request failed."))));

    // Anything but a JSON object of the answer's types (not JSON, too deep,
    // another shape, a field of another type) is the same failure, which
    // callers handle like any other refused sign-in.
    const QString unexpected = QStringLiteral("Unexpected response format.");
    const std::string text = reply.body.toStdString();
    // The depth is checked on the raw text, before the parser builds anything from it. With
    // exceptions switched off, parse() returns a discarded value for invalid JSON, the same value
    // a too deep text gets, so the single is_object() test refuses both, and arrays or bare
    // numbers as well.
    const nlohmann::json decoded = JsonDepth::problem(text).empty() ? nlohmann::json::parse(text, nullptr, false)
                                                                    : nlohmann::json(nlohmann::json::value_t::discarded);
    if (!decoded.is_object())
        throw AuthApiException(unexpected);
    // Only the type error is translated; any other exception passes through to the awaiting caller
    // unchanged.
    try {
        co_return AuthResponse::fromJson(decoded);
    } catch (const JsonTypeError &) {
        throw AuthApiException(unexpected);
    }
}
