/*
 * Binds the sync collaborators by reference and checks a user's remote id before automatic sync.
 */
#include "services/session_sync_service.h"

#include "services/errors.h"

SessionSyncService::SessionSyncService(AppDatabase &database, DatabaseSyncStateRepository &stateRepository,
                                       SessionSyncApiService &api, UserKeyService &userKeys,
                                       SessionCryptoService &crypto,
                                       const RemoteTeacherIdentityService &teacherIdentities)
    : m_database(database), m_stateRepository(stateRepository), m_api(api), m_userKeys(userKeys), m_crypto(crypto),
      m_teacherIdentities(teacherIdentities)
{
}

// The throw happens inside a coroutine, so the caller sees the error when it awaits the task.
QCoro::Task<void> SessionSyncService::prepareForAutoSync(User user, QString password)
{
    Q_UNUSED(password);
    // Presence is tested first because dereferencing an empty optional is undefined; 0 and
    // negative ids fail too, 1 passes.
    if (!user.remoteUserId || *user.remoteUserId < 1)
        throw StateError(QStringLiteral("Remote user id missing."));
    // The key pair exchange with the backend is not built yet.
    co_return;
}
