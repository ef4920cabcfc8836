/*
 * Constructs the sync service and has the user's key pair ensured from a password; without a
 * locally stored pair, syncIfReady returns without syncing.
 */
#include "services/sync/session_sync_service.h"

#include "core/errors.h"
#include "services/sync/user_key_service.h"

// Only references are kept, so all six objects must outlive the service and its unfinished tasks.
SessionSyncService::SessionSyncService(AppDatabase &database, DatabaseSyncStateRepository &stateRepository,
                                       SessionSyncApiService &api, UserKeyService &userKeys,
                                       SessionCryptoService &crypto,
                                       const RemoteTeacherIdentityService &teacherIdentities)
    : m_database(database), m_stateRepository(stateRepository), m_api(api), m_userKeys(userKeys), m_crypto(crypto),
      m_teacherIdentities(teacherIdentities)
{
}

qint64 SessionSyncService::_requireRemoteUserId(const User &user)
{
    // Absence is tested first, so the dereference is valid; an id of 0 throws, 1 passes.
    if (!user.remoteUserId || *user.remoteUserId < 1)
        throw StateError(QStringLiteral("Remote user id missing."));
    return *user.remoteUserId;
}

QCoro::Task<void> SessionSyncService::prepareForAutoSync(User user, QString password)
{
    // Thrown inside a coroutine, this error surfaces when the task is awaited, before the password
    // is used.
    const qint64 remoteUserId = _requireRemoteUserId(user);
    co_await _ensureKeyPairWithPassword(std::move(password), remoteUserId);
}

QCoro::Task<void> SessionSyncService::_ensureKeyPairWithPassword(QString password, qint64 remoteUserId)
{
    co_await m_userKeys.ensureUserKeyPair(std::move(password), remoteUserId);
}
