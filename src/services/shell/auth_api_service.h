#pragma once

#include "services/shell/backend_connection.h"

#include <QCoro/QCoroTask>
#include <nlohmann/json_fwd.hpp>

#include <QList>
#include <QStringList>
#include <QString>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

class QNetworkAccessManager;

// The answer of the sign-in and both registrations.
struct AuthResponse {
    QString accessToken;
    QString refreshToken;
    qint64 userId = 0;
    QString role = QStringLiteral("student");

    // A token longer than this is no token.
    static constexpr qsizetype kMaxTokenChars = 16 * 1024;

    // Missing keys take their defaults; a present key of another JSON type,
    // a user id that is no whole number from 0 to 2^53 - 1, or no usable
    // access token (visible ASCII, at most kMaxTokenChars) throws
    // JsonTypeError: such an answer signs nobody in. The role is any text.
    static AuthResponse fromJson(const nlohmann::json &json);
};

// The failure of an authentication call; its text is the message.
class AuthApiException : public std::exception {
public:
    explicit AuthApiException(const QString &message) : m_message(message), m_what(message.toStdString()) {}
    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    std::string m_what;
};

// What a teacher fills in to register.
struct TeacherRegistration {
    QString avatarUrl;
    QString bio;
    QString contact;
    bool contactPublished = false;
    QString displayName;
    QString email;
    QString password;
    QList<qint64> subjectLabelIds;
    QString username;
};

// Client of the backend calls that need no token: sign-in and registration.
// User names and other texts are sent trimmed; passwords exactly as given.
class AuthApiService {
public:
    explicit AuthApiService(const QString &baseUrl,
                            std::chrono::milliseconds timeout = BackendConnection::kDefaultTimeout);
    ~AuthApiService();
    AuthApiService(const AuthApiService &) = delete;
    AuthApiService &operator=(const AuthApiService &) = delete;

    QString baseUrl() const { return _baseUrl; }

    QCoro::Task<AuthResponse> login(const QString &username, const QString &password);
    QCoro::Task<AuthResponse> registerStudent(const QString &username, const QString &email,
                                              const QString &password);
    QCoro::Task<AuthResponse> registerTeacher(TeacherRegistration registration);

    // The error text of an error answer, or nothing when the body is blank.
    static std::optional<QString> _extractError(const QString &body);

private:
    QCoro::Task<AuthResponse> _post(QString path, std::string body);

    QString _baseUrl;
    std::chrono::milliseconds _timeout;
    std::unique_ptr<QNetworkAccessManager> _client;
};
