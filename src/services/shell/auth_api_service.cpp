#include "services/shell/auth_api_service.h"
#include "platform/curl_http.h"

#include "core/json_depth.h"
#include "services/shell/bounded_reply.h"
#include "core/json_fields.h"

#include <QNetworkAccessManager>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// A token goes into a request head as it is: visible ASCII only, and no
// longer than any real one.
bool usableToken(const QString &token)
{
    if (token.isEmpty() || token.size() > AuthResponse::kMaxTokenChars)
        return false;
    return std::all_of(token.cbegin(), token.cend(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; });
}

// The user id, when given, is a whole number a database row id can hold
// (JSON's safe integers); a fraction or a number past that names no user.
qint64 readUserId(const nlohmann::json &json)
{
    const auto it = json.find("user_id");
    if (it == json.end() || it->is_null())
        return 0;
    constexpr double kMaxSafeInteger = 9007199254740991.0;
    if (it->is_number_unsigned() || it->is_number_integer()) {
        if (it->is_number_unsigned() ? it->get<std::uint64_t>() > std::uint64_t(kMaxSafeInteger)
                                     : (it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > qint64(kMaxSafeInteger)))
            throw JsonTypeError(QStringLiteral("The user id is out of range."));
        return JsonFields::readInt(json, "user_id");
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        if (!std::isfinite(d) || d != std::trunc(d) || d < 0 || d > kMaxSafeInteger)
            throw JsonTypeError(QStringLiteral("The user id is not a whole number in range."));
        return qint64(d);
    }
    return JsonFields::readInt(json, "user_id"); // throws the type error
}

} // namespace

AuthResponse AuthResponse::fromJson(const nlohmann::json &json)
{
    AuthResponse response;
    response.accessToken = JsonFields::readText(json, "access_token");
    response.refreshToken = JsonFields::readText(json, "refresh_token");
    response.userId = readUserId(json);
    // Absent, the role is a student's; given, any text: the role gate sends a
    // role it has no page for to the student home.
    if (const auto role = json.find("role"); role != json.end() && role->is_null())
        throw JsonTypeError(QStringLiteral("The role is null."));
    response.role = JsonFields::readText(json, "role", QStringLiteral("student"));
    // A blank role names none, as an absent one: the user's log key is
    // salted with the role and cannot be made without one.
    if (response.role.trimmed().isEmpty())
        response.role = QStringLiteral("student");
    JsonFields::checkText(json, "token_type");
    JsonFields::checkNumber(json, "expires_in");
    JsonFields::checkNumber(json, "teacher_id");
    // Without an access token the answer signs nobody in; the refresh token
    // may be left out, but one that is given must be usable too.
    if (!usableToken(response.accessToken.trimmed())
        || (!response.refreshToken.trimmed().isEmpty() && !usableToken(response.refreshToken.trimmed())))
        throw JsonTypeError(QStringLiteral("The answer holds no usable token."));
    return response;
}

AuthApiService::AuthApiService(const QString &baseUrl, std::chrono::milliseconds timeout)
    : _baseUrl(BackendConnection::normalizeBaseUrl(baseUrl)),
      _timeout(timeout),
      _client(std::make_unique<CurlAccessManager>())
{
}

AuthApiService::~AuthApiService() = default;

namespace {
std::string utf8(const QString &text) { return text.toStdString(); }
} // namespace

QCoro::Task<AuthResponse> AuthApiService::login(const QString &username, const QString &password)
{
    nlohmann::ordered_json body;
    body["username"] = utf8(username.trimmed());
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

QCoro::Task<AuthResponse> AuthApiService::_post(QString path, std::string body)
{
    if (auto problem = BackendConnection::addressProblem(_baseUrl))
        throw AuthApiException(QStringLiteral("Request failed: ") + *problem);

    BackendConnection::Headers headers;
    headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
    const BackendConnection::Reply reply = co_await BackendConnection::send(
        *_client, QByteArray("POST"), QUrl(_baseUrl + path), headers, QByteArray::fromStdString(body), _timeout,
        BoundedReply::kSmallAnswerBytes);

    if (!reply.answered)
        throw AuthApiException(BoundedReply::shownError(QStringLiteral("Request failed: ") + reply.failure));
    if (reply.status < 200 || reply.status > 299)
        throw AuthApiException(BoundedReply::shownError(
            _extractError(QString::fromUtf8(reply.body)).value_or(QStringLiteral("Request failed."))));

    // Anything but a JSON object of the answer's types (not JSON, too deep,
    // another shape, a field of another type) is the same failure, which
    // callers handle like any other refused sign-in.
    const QString unexpected = QStringLiteral("Unexpected response format.");
    const std::string text = reply.body.toStdString();
    const nlohmann::json decoded = JsonDepth::problem(text).empty() ? nlohmann::json::parse(text, nullptr, false)
                                                                    : nlohmann::json(nlohmann::json::value_t::discarded);
    if (!decoded.is_object())
        throw AuthApiException(unexpected);
    try {
        co_return AuthResponse::fromJson(decoded);
    } catch (const JsonTypeError &) {
        throw AuthApiException(unexpected);
    }
}
