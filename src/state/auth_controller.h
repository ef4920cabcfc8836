#pragma once

#include "db/tables.h"
#include "services/shell/auth_api_service.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QVariantMap>

#include <chrono>
#include <memory>
#include <optional>

class AppDatabase;
class SecureStorageService;

// Who is signed in. Signs in and registers against the backend, keeps the
// local copy of the account, stores the backend tokens and unlocks the
// per-user log encryption; the local administrator can sign in offline.
class AuthController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool signedIn READ isSignedIn NOTIFY changed)
    Q_PROPERTY(QVariantMap user READ userMap NOTIFY changed)
    Q_PROPERTY(QString role READ role NOTIFY changed)
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY changed)
public:
    AuthController(AppDatabase &database, SecureStorageService &secureStorage, const QString &backendBaseUrl,
                   QObject *parent = nullptr,
                   std::chrono::milliseconds timeout = BackendConnection::kDefaultTimeout);
    ~AuthController() override;

    const std::optional<User> &currentUser() const { return m_currentUser; }
    const std::optional<QString> &lastError() const { return m_lastError; }

    bool isSignedIn() const { return m_currentUser.has_value(); }
    QVariantMap userMap() const;
    QString role() const { return m_currentUser ? m_currentUser->role : QString(); }
    QString lastErrorText() const { return m_lastError.value_or(QString()); }

    // True when someone is signed in afterwards; false with lastError set.
    QCoro::Task<bool> login(QString username, QString password);
    QCoro::Task<std::optional<User>> registerStudent(QString email, QString password, QString username);
    QCoro::Task<std::optional<User>> registerTeacher(TeacherRegistration registration);
    void activateLogAccess(const QString &password);
    void refreshCurrentUser();
    // The backend was seen to treat the signed-in account as `role` without a
    // new sign-in (a teacher approved meanwhile): the local row and the
    // current user take it, and the role gate follows. Tokens and the log key
    // stay as the sign-in left them.
    void applyServerRole(const QString &role);
    QCoro::Task<void> logout();

signals:
    void changed();

private:
    QCoro::Task<User> _persistAuth(AuthResponse response, QString username, QString password);
    // True when storing this answer for this user name would demote the
    // local administrator or merge its row with another account.
    bool _touchesLocalAdmin(const AuthResponse &response, const QString &username);
    // Offline sign-in of the local administrator; true when it succeeded.
    bool signInOfflineAdmin(const QString &username, const QString &password);

    AppDatabase &m_database;
    SecureStorageService &m_secureStorage;
    std::unique_ptr<AuthApiService> m_api;
    std::optional<User> m_currentUser;
    std::optional<QString> m_lastError;
};
