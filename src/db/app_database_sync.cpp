/*
 * Keeps the sync bookkeeping of chat sessions. A session awaits upload while its updated time is
 * set and differs from its uploaded time; one never marked is not listed.
 */
#include "db/app_database.h"

#include "db/db_time.h"

std::vector<ChatSession> AppDatabase::getSessionsChangedForSync()
{
    return selectRows<ChatSession>(
        QStringLiteral("\"sync_updated_at\" IS NOT NULL AND "
                       "(\"sync_uploaded_at\" IS NULL OR \"sync_uploaded_at\" <> \"sync_updated_at\")"),
        {}, QStringLiteral("ORDER BY \"id\" ASC"));
}

std::optional<ChatSession> AppDatabase::getSessionBySyncId(const QString &syncId)
{
    const auto rows = selectRows<ChatSession>(QStringLiteral("\"sync_id\" = ?"), {syncId},
                                              QStringLiteral("ORDER BY \"id\" ASC LIMIT 1"));
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

int AppDatabase::updateSessionSyncMeta(qint64 sessionId, const QString &syncId, const QDateTime &syncUpdatedAt)
{
    ChatSessionsCompanion change;
    change.syncId = OptText(syncId);
    change.syncUpdatedAt = OptTime(syncUpdatedAt);
    return update(change, QStringLiteral("\"id\" = ?"), {sessionId});
}

// The pending test is for inequality, so the time passed has to equal the stored sync_updated_at,
// or the session stays listed.
int AppDatabase::updateSessionSyncUploadedAt(qint64 sessionId, const QDateTime &uploadedAt)
{
    ChatSessionsCompanion change;
    change.syncUploadedAt = OptTime(uploadedAt);
    return update(change, QStringLiteral("\"id\" = ?"), {sessionId});
}

// Moves the mark forward even within one second or after the clock went back: with 1000 stored, a
// call at 1000 or at 900 writes 1001. With NULL stored, the current time is written.
int AppDatabase::markSessionChanged(qint64 sessionId)
{
    return executeBound(QStringLiteral("UPDATE \"chat_sessions\" SET \"sync_updated_at\" = "
                                       "MAX(?, COALESCE(\"sync_updated_at\" + 1, 0)) WHERE \"id\" = ?"),
                        {dbtime::nowSeconds(), sessionId}, ChatSession::table().name);
}

