#include "db/app_database.h"

#include <algorithm>

std::vector<ChatMessage> AppDatabase::getMessagesForSession(qint64 sessionId)
{
    // A student message and its answer are often stored within one second;
    // the id keeps them in the order they were written.
    return selectRows<ChatMessage>(QStringLiteral("\"session_id\" = ?"), {sessionId},
                                   QStringLiteral("ORDER BY \"created_at\" ASC, \"id\" ASC"));
}

bool AppDatabase::messageBefore(const ChatMessage &a, const ChatMessage &b)
{
    return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
}

std::vector<ChatMessage> AppDatabase::getLastWrittenMessagesForSession(qint64 sessionId, int limit)
{
    // The table is walked back from its last row and the walk stops at
    // `limit` rows of the session: no sort of the whole session.
    std::vector<ChatMessage> rows = selectRows<ChatMessage>(
        QStringLiteral("\"session_id\" = ?"), {sessionId, std::max(limit, 0)}, QStringLiteral("ORDER BY \"id\" DESC LIMIT ?"));
    std::sort(rows.begin(), rows.end(), messageBefore);
    return rows;
}

qint64 AppDatabase::countMessagesForSession(qint64 sessionId)
{
    const auto row = selectSingle(
        QStringLiteral("SELECT COUNT(\"id\") AS n FROM \"chat_messages\" WHERE \"session_id\" = ?"), {sessionId});
    return row ? row->readInt(QStringLiteral("n")) : 0;
}

QHash<qint64, std::vector<ChatMessage>> AppDatabase::getMessagesForSessions(const std::vector<qint64> &sessionIds)
{
    // Fixed-size chunks keep the bound variables far below SQLite's limit and
    // the statement text reused from the cache.
    constexpr size_t kChunk = 256;
    QHash<qint64, std::vector<ChatMessage>> out;
    for (size_t start = 0; start < sessionIds.size(); start += kChunk) {
        const size_t count = std::min(kChunk, sessionIds.size() - start);
        QVariantList args;
        args.reserve(qsizetype(kChunk));
        for (size_t i = 0; i < kChunk; ++i)
            // The last chunk repeats its final id to keep the same statement.
            args.append(sessionIds[start + std::min(i, count - 1)]);
        QString marks = QStringLiteral("?");
        marks.reserve(int(kChunk) * 2);
        for (size_t i = 1; i < kChunk; ++i)
            marks += QStringLiteral(",?");
        auto rows = selectRows<ChatMessage>(QStringLiteral("\"session_id\" IN (") + marks + u')', args,
                                            QStringLiteral("ORDER BY \"created_at\" ASC, \"id\" ASC"));
        for (ChatMessage &row : rows)
            out[row.sessionId].push_back(std::move(row));
    }
    return out;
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
