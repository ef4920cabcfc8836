/*
 * Fetches the public subject labels over HTTP and turns the JSON answer into value objects.
 * _getPublic() does the request and sorts out the failures, listSubjectLabels() checks the shape
 * of the answer, and fromJson() reads one entry. Connection, status and shape problems surface as
 * MarketplaceApiException, malformed JSON as FormatException.
 */
#include "services/marketplace_api_service.h"

#include "services/json_fields.h"

#include <QNetworkAccessManager>

#include <nlohmann/json.hpp>

SubjectLabelSummary SubjectLabelSummary::fromJson(const nlohmann::json &json)
{
    SubjectLabelSummary label;
    label.subjectLabelId = JsonFields::readInt(json, "subject_label_id");
    label.slug = JsonFields::readText(json, "slug");
    label.name = JsonFields::readText(json, "name");
    // The flag is checked but not stored, so callers cannot see it in the summary.
    JsonFields::checkBool(json, "is_active");
    return label;
}

MarketplaceApiService::MarketplaceApiService(SecureStorageService &secureStorage, const QString &baseUrl,
                                             std::chrono::milliseconds timeout)
    : _secureStorage(secureStorage),
      _baseUrl(BackendConnection::normalizeBaseUrl(baseUrl)),
      _timeout(timeout),
      _client(std::make_unique<QNetworkAccessManager>())
{
}

// Defined here, where QNetworkAccessManager is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
MarketplaceApiService::~MarketplaceApiService() = default;

QCoro::Task<QList<SubjectLabelSummary>> MarketplaceApiService::listSubjectLabels()
{
    const nlohmann::json decoded = co_await _getPublic(QStringLiteral("/api/subject-labels"));
    // Also catches the null value that _getPublic() returns for a blank body.
    if (!decoded.is_array())
        throw MarketplaceApiException(QStringLiteral("Unexpected response format."));
    QList<SubjectLabelSummary> labels;
    for (const auto &entry : decoded)
        if (entry.is_object())
            labels.append(SubjectLabelSummary::fromJson(entry));
    co_return labels;
}

// The path is taken by value so that it lives in the coroutine while the request is pending.
QCoro::Task<nlohmann::json> MarketplaceApiService::_getPublic(QString path)
{
    // An unusable address fails before any request is sent.
    if (auto problem = BackendConnection::addressProblem(_baseUrl))
        throw MarketplaceApiException(QStringLiteral("Request failed: ") + *problem);

    const BackendConnection::Reply reply = co_await BackendConnection::send(
        *_client, QByteArray("GET"), QUrl(_baseUrl + path), {}, {}, _timeout, true);

    if (!reply.answered)
        throw MarketplaceApiException(QStringLiteral("Request failed: ") + reply.failure);
    // Any status outside 200 to 299 is an error, so 304 fails as 404 does. Only this failure
    // carries the status code; the server's own message is preferred to the general one.
    if (reply.status < 200 || reply.status > 299)
        throw MarketplaceApiException(
            BackendConnection::extractError(QString::fromUtf8(reply.body)).value_or(QStringLiteral("Request failed.")),
            reply.status);
    // A blank 2xx body is an empty answer: neither an object nor an array.
    if (reply.body.trimmed().isEmpty())
        co_return nlohmann::json();
    try {
        co_return nlohmann::json::parse(reply.body.toStdString());
    } catch (const nlohmann::json::parse_error &e) {
        throw FormatException(QString::fromUtf8(e.what()));
    }
}
