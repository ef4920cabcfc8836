#include "db/app_database.h"

std::vector<ChatMessage> AppDatabase::getMessagesForSession(qint64 sessionId)
{
    // A student message and its answer are often stored within one second;
    // the id keeps them in the order they were written.
    return selectRows<ChatMessage>(QStringLiteral("\"session_id\" = ?"), {sessionId},
                                   QStringLiteral("ORDER BY \"created_at\" ASC, \"id\" ASC"));
}

Watch<std::vector<ChatMessage>> AppDatabase::watchMessagesForSession(qint64 sessionId)
{
    return watch<std::vector<ChatMessage>>({ChatMessage::table().name},
                                           [this, sessionId] { return getMessagesForSession(sessionId); });
}

int AppDatabase::updateChatMessageContent(qint64 messageId, const QString &content)
{
    ChatMessagesCompanion change;
    change.content = content;
    return update(change, QStringLiteral("\"id\" = ?"), {messageId});
}

int AppDatabase::updateChatMessageAssistantPayload(qint64 messageId, const QString &content,
                                                   const std::optional<QString> &parsedJson,
                                                   const std::optional<QString> &rawContent)
{
    ChatMessagesCompanion change;
    change.content = content;
    change.parsedJson = parsedJson;
    change.rawContent = rawContent;
    return update(change, QStringLiteral("\"id\" = ?"), {messageId});
}

int AppDatabase::deleteMessagesFrom(qint64 messageId, qint64 sessionId)
{
    return deleteWhere<ChatMessage>(QStringLiteral("\"session_id\" = ? AND \"id\" >= ?"), {sessionId, messageId});
}
