/*
 * Turns a backend answer, or the local administrator's password, into one current user. Signing in
 * and both kinds of registration take the same path: ask the backend, refuse an answer that would
 * harm the administrator's row, then store tokens and account, activate the log encryption and
 * notify. Only login has a second way in, the offline check, which it tries whenever the backend
 * gave no usable answer. The current user and the last error are the shared state, and the user
 * must be set before log access is activated.
 */
#include "state/auth_controller.h"
#include "services/shell/backend_connection.h"

#include "db/app_database.h"
#include "security/password_hasher.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/secure_storage_service.h"

namespace {
// The message of an answer that signs nobody in.
constexpr const char *kRefusedAnswer = "Unexpected response format.";
} // namespace

// The database and the secure storage are borrowed and must outlive the controller; the API client
// is its own.
AuthController::AuthController(AppDatabase &database, SecureStorageService &secureStorage,
                               const QString &backendBaseUrl, QObject *parent, std::chrono::milliseconds timeout)
    : QObject(parent), m_database(database), m_secureStorage(secureStorage),
      m_api(std::make_unique<AuthApiService>(backendBaseUrl, timeout))
{
}

AuthController::~AuthController() = default;

QVariantMap AuthController::userMap() const
{
    // Nobody signed in gives an empty map. With a user, remoteUserId is always a key, holding an
    // invalid QVariant for an account without a backend id.
    if (!m_currentUser)
        return {};
    return {{QStringLiteral("id"), m_currentUser->id},
            {QStringLiteral("username"), m_currentUser->username},
            {QStringLiteral("role"), m_currentUser->role},
            {QStringLiteral("remoteUserId"), m_currentUser->remoteUserId ? QVariant(*m_currentUser->remoteUserId) : QVariant()}};
}

bool AuthController::_touchesLocalAdmin(const AuthResponse &response, const QString &username)
{
    // The backend may name any role, but the administrator of this computer
    // is not the backend's to take: an answer that would store another role
    // on that row, or fold it into another account, signs nobody in.
    const std::optional<User> byName = m_database.findUserByUsername(username);
    // An id below 1 counts as no backend id, as in _persistAuth, so then the name lookup alone
    // decides.
    const std::optional<User> byRemote =
        response.userId >= 1 ? m_database.findUserByRemoteId(response.userId) : std::nullopt;
    const auto isAdmin = [](const std::optional<User> &u) { return u && u->role == QLatin1String("admin"); };
    if (!isAdmin(byName) && !isAdmin(byRemote))
        return false;
    // Two different rows, at least one of them the administrator's: if the name finds row 1 and
    // the backend id finds row 3, the answer is refused whatever role it names.
    if (byName && byRemote && byName->id != byRemote->id)
        return true;
    // Only one row is concerned now, and it is the administrator's. An answer with role "admin"
    // leaves it as it is and passes; "teacher" would demote it and is refused.
    return response.role != QLatin1String("admin");
}

// Expects the name already trimmed and in lower case, as login passes it. An unknown name, another
// role and a wrong password all give the same false, with no state changed.
bool AuthController::signInOfflineAdmin(const QString &username, const QString &password)
{
    const auto user = m_database.findUserByUsername(username);
    if (!user || user->role != QLatin1String("admin") || !PasswordHasher::verify(password, user->pinHash))
        return false;
    User signedIn = *user;
    if (PasswordHasher::isLegacy(user->pinHash)) {
        // An unsalted hash from an older version is replaced at the first
        // successful sign-in.
        m_database.updateUserPin(user->id, PasswordHasher::make(password));
        // Read again so that the current user carries the new hash; if the row is not found, the
        // copy read before serves.
        if (const auto reread = m_database.getUserById(user->id))
            signedIn = *reread;
    }
    // Must come before activateLogAccess, which throws without a current user.
    m_currentUser = signedIn;
    activateLogAccess(password);
    emit changed();
    return true;
}

QCoro::Task<bool> AuthController::login(QString username, QString password)
{
    m_lastError.reset();
    const QString name = username.trimmed().toLower();
    std::optional<AuthResponse> response;
    std::optional<QString> failure;
    // Only AuthApiException becomes a message; any other exception reaches the awaiting caller and
    // skips the offline attempt. The failure is kept for later because C++ allows no co_await
    // inside a catch handler, and the offline path needs one.
    try {
        response = co_await m_api->login(name, password);
    } catch (const AuthApiException &e) {
        failure = e.message();
    }
    // A refused answer is dropped and handled like a failed request, so the administrator can
    // still get in with the local password.
    if (response && _touchesLocalAdmin(*response, name)) {
        response.reset();
        failure = QString::fromLatin1(kRefusedAnswer);
    }
    if (response) {
        co_await _persistAuth(*response, name, password);
        co_return true;
    }
    if (signInOfflineAdmin(name, password)) {
        // The administrator works offline: tokens of an earlier backend user
        // must not be used on their behalf.
        co_await m_secureStorage.deleteAuthTokens();
        co_return true;
    }
    // Without a backend the local administrator's password alone decided:
    // the refusal is the password's (the page says so), not the address's.
    if (BackendConnection::addressProblem(m_api->baseUrl())) {
        const std::optional<User> local = m_database.findUserByUsername(name);
        if (local && local->role == QLatin1String("admin"))
            failure.reset();
    }
    // Empty if it was cleared above, so a false result can come without a message.
    m_lastError = failure;
    co_return false;
}

QCoro::Task<std::optional<User>> AuthController::registerStudent(QString email, QString password, QString username)
{
    m_lastError.reset();
    std::optional<AuthResponse> response;
    try {
        response = co_await m_api->registerStudent(username, email, password);
    } catch (const AuthApiException &e) {
        m_lastError = e.message();
        co_return std::nullopt;
    }
    // Checks the name in the form _persistAuth stores, so both look at the same row: " Anna "
    // becomes "anna".
    if (_touchesLocalAdmin(*response, username.trimmed().toLower())) {
        m_lastError = QString::fromLatin1(kRefusedAnswer);
        co_return std::nullopt;
    }
    co_return co_await _persistAuth(*response, username, password);
}

QCoro::Task<std::optional<User>> AuthController::registerTeacher(TeacherRegistration registration)
{
    m_lastError.reset();
    std::optional<AuthResponse> response;
    // Copied before the registration is moved into the request, since both are needed once the
    // answer is there.
    const QString username = registration.username;
    const QString password = registration.password;
    try {
        response = co_await m_api->registerTeacher(std::move(registration));
    } catch (const AuthApiException &e) {
        m_lastError = e.message();
        co_return std::nullopt;
    }
    if (_touchesLocalAdmin(*response, username.trimmed().toLower())) {
        m_lastError = QString::fromLatin1(kRefusedAnswer);
        co_return std::nullopt;
    }
    co_return co_await _persistAuth(*response, username, password);
}

// Callers must have ruled out _touchesLocalAdmin first, as nothing here protects the
// administrator's row. The parameters are taken by value because they are read after a suspension.
QCoro::Task<User> AuthController::_persistAuth(AuthResponse response, QString username, QString password)
{
    // Tokens go first: if writing them throws, neither the local row nor the current user has been
    // touched.
    co_await m_secureStorage.writeAuthTokens(response.accessToken.trimmed(), response.refreshToken.trimmed());
    const std::optional<qint64> remoteId =
        response.userId >= 1 ? std::optional<qint64>(response.userId) : std::nullopt;
    const User user = m_database.upsertAuthenticatedUser(username.trimmed().toLower(), PasswordHasher::make(password),
                                                         response.role, remoteId);
    m_currentUser = user;
    // Activated with the id of the local row, not the backend's, and before the signal, so
    // listeners find log access already set up.
    LogCryptoService::instance().activate(password, user.role, user.id);
    emit changed();
    co_return user;
}

void AuthController::activateLogAccess(const QString &password)
{
    if (!m_currentUser)
        throw StateError(QStringLiteral("Cannot activate log access without a signed-in user."));
    LogCryptoService::instance().activate(password, m_currentUser->role, m_currentUser->id);
}

void AuthController::refreshCurrentUser()
{
    if (!m_currentUser)
        return;
    // If the row is gone, this empties the current user, and bindings then see nobody signed in.
    m_currentUser = m_database.getUserById(m_currentUser->id);
    emit changed();
}

void AuthController::applyServerRole(const QString &role)
{
    // An unchanged role ends here, without a database write or a notification.
    if (!m_currentUser || m_currentUser->role == role)
        return;
    UsersCompanion change;
    change.role = role;
    m_database.update(change, QStringLiteral("id = ?"), {m_currentUser->id});
    // Reads the stored row back and emits the signal, so the current user matches the database.
    refreshCurrentUser();
}

QCoro::Task<void> AuthController::logout()
{
    // What the user who leaves still has under way ends now, not at its time-out.
    BackendConnection::cancelAll();
    LogCryptoService::instance().clear();
    // Cleared before the suspension below, so code running while the tokens are being deleted
    // already finds nobody signed in. The signal follows once the deletion is done.
    m_currentUser.reset();
    m_lastError.reset();
    co_await m_secureStorage.deleteAuthTokens();
    emit changed();
}
