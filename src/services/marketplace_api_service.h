#pragma once

#include "services/backend_connection.h"

#include <QCoro/QCoroTask>
#include <nlohmann/json_fwd.hpp>

#include <QList>
#include <QString>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

class QNetworkAccessManager;
class SecureStorageService;

// A subject label as the public label list gives it.
struct SubjectLabelSummary {
    qint64 subjectLabelId = 0;
    QString slug;
    QString name;

    static SubjectLabelSummary fromJson(const nlohmann::json &json);
};

// The failure of a marketplace call: its message, and the HTTP status when an
// answer of the server caused it.
class MarketplaceApiException : public std::exception {
public:
    explicit MarketplaceApiException(const QString &message, std::optional<int> statusCode = std::nullopt)
        : m_message(message), m_statusCode(statusCode), m_what(message.toStdString())
    {
    }
    const QString &message() const noexcept { return m_message; }
    std::optional<int> statusCode() const noexcept { return m_statusCode; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    std::optional<int> m_statusCode;
    std::string m_what;
};

// Client of the backend's marketplace endpoints. For now it offers the public
// subject-label list, which needs no token.
class MarketplaceApiService {
public:
    MarketplaceApiService(SecureStorageService &secureStorage, const QString &baseUrl,
                          std::chrono::milliseconds timeout = BackendConnection::kDefaultTimeout);
    ~MarketplaceApiService();
    MarketplaceApiService(const MarketplaceApiService &) = delete;
    MarketplaceApiService &operator=(const MarketplaceApiService &) = delete;

    QString baseUrl() const { return _baseUrl; }

    // GET "/api/subject-labels"; entries that are not objects are skipped.
    QCoro::Task<QList<SubjectLabelSummary>> listSubjectLabels();

private:
    QCoro::Task<nlohmann::json> _getPublic(QString path);

    SecureStorageService &_secureStorage;
    QString _baseUrl;
    std::chrono::milliseconds _timeout;
    std::unique_ptr<QNetworkAccessManager> _client;
};
