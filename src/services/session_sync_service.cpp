#include "services/session_sync_service.h"

#include "services/errors.h"

SessionSyncService::SessionSyncService(AppDatabase &database) : m_database(database) {}

QCoro::Task<void> SessionSyncService::prepareForAutoSync(User user, QString password)
{
    Q_UNUSED(password);
    if (!user.remoteUserId || *user.remoteUserId < 1)
        throw StateError(QStringLiteral("Remote user id missing."));
    // The key pair exchange with the backend is not built yet.
    co_return;
}
