#pragma once

#include "db/app_database.h"
#include "db/db_time.h"

#include <optional>
#include <vector>

// Messages of a session as the engine writes them and as synchronisation
// counts them; message ids only grow (the table's key is AUTOINCREMENT).
namespace SessionMessages {

// The session's latest message (the highest id) and its time; id 0 without
// messages. Reading the time of a row holding a multi-megabyte text walks
// all of it: callers on the event loop take this from a worker beforehand.
struct LastMessage {
    qint64 id = 0;
    std::optional<QDateTime> at;
};

inline LastMessage readLast(AppDatabase &db, qint64 sessionId)
{
    const auto last = db.selectSingle(
        QStringLiteral("SELECT \"id\" AS i, \"created_at\" AS t FROM \"chat_messages\" WHERE \"id\" = "
                       "(SELECT MAX(\"id\") FROM \"chat_messages\" WHERE \"session_id\" = ?)"),
        {sessionId});
    if (!last)
        return {};
    return {last->readInt(QStringLiteral("i")), last->readTimeOrNull(QStringLiteral("t"))};
}

// The highest message id of a session, 0 without messages.
inline qint64 lastId(AppDatabase &db, qint64 sessionId)
{
    const auto row = db.selectSingle(
        QStringLiteral("SELECT MAX(\"id\") AS n FROM \"chat_messages\" WHERE \"session_id\" = ?"), {sessionId});
    return row ? row->readIntOrNull(QStringLiteral("n")).value_or(0) : 0;
}

// Inserts a message written now into its session. Without a time of its own
// it is stamped by the application's clock, but never earlier than the
// session's last message, so the dialogue keeps the order it was written in
// whatever the clock does. `known`, read earlier, is used while that message
// is still the latest; otherwise the latest is read here.
inline qint64 insertWrittenNow(AppDatabase &db, ChatMessagesCompanion row,
                               const std::optional<LastMessage> &known = std::nullopt)
{
    return db.transaction([&] {
        if (!row.createdAt.present) {
            QDateTime stamp = dbtime::nowSeconds();
            const qint64 sessionId = row.sessionId.value;
            // Comparing ids reads no message text.
            const LastMessage last =
                known && lastId(db, sessionId) == known->id ? *known : readLast(db, sessionId);
            if (last.at && *last.at > stamp)
                stamp = *last.at;
            row.createdAt = stamp;
        }
        return db.insert(row);
    });
}

// Messages of a session written after the one with `afterId`; all with 0.
inline qint64 countAfter(AppDatabase &db, qint64 sessionId, qint64 afterId)
{
    const auto row = db.selectSingle(
        QStringLiteral("SELECT COUNT(\"id\") AS n FROM \"chat_messages\" WHERE \"session_id\" = ? AND \"id\" > ?"),
        {sessionId, afterId});
    return row ? row->readInt(QStringLiteral("n")) : 0;
}


} // namespace SessionMessages
