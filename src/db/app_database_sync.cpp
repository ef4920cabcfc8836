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

int AppDatabase::updateSessionSyncUploadedAt(qint64 sessionId, const QDateTime &uploadedAt)
{
    ChatSessionsCompanion change;
    change.syncUploadedAt = OptTime(uploadedAt);
    return update(change, QStringLiteral("\"id\" = ?"), {sessionId});
}

int AppDatabase::markSessionChanged(qint64 sessionId)
{
    return executeBound(QStringLiteral("UPDATE \"chat_sessions\" SET \"sync_updated_at\" = "
                                       "MAX(?, COALESCE(\"sync_updated_at\" + 1, 0)) WHERE \"id\" = ?"),
                        {dbtime::nowSeconds(), sessionId}, ChatSession::table().name);
}

SessionSyncBacklog AppDatabase::getUnsentSessionsOfStudent(qint64 studentId)
{
    SessionSyncBacklog out;
    const auto row = selectSingle(
        QStringLiteral("SELECT COUNT(*) AS sessions, "
                       "(SELECT COUNT(*) FROM \"chat_messages\" m WHERE m.\"session_id\" IN "
                       "(SELECT s2.\"id\" FROM \"chat_sessions\" s2 WHERE s2.\"student_id\" = ? AND "
                       "(s2.\"sync_uploaded_at\" IS NULL OR s2.\"sync_updated_at\" IS NULL OR "
                       "s2.\"sync_uploaded_at\" <> s2.\"sync_updated_at\"))) AS messages "
                       "FROM \"chat_sessions\" s WHERE s.\"student_id\" = ? AND "
                       "(s.\"sync_uploaded_at\" IS NULL OR s.\"sync_updated_at\" IS NULL OR "
                       "s.\"sync_uploaded_at\" <> s.\"sync_updated_at\")"),
        {studentId, studentId});
    if (row) {
        out.sessions = row->readIntOrNull(QStringLiteral("sessions")).value_or(0);
        out.messages = row->readIntOrNull(QStringLiteral("messages")).value_or(0);
    }
    return out;
}
