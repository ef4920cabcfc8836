#pragma once

#include "db/app_database.h"
#include "db/db_time.h"

#include <vector>

// Messages of a session as the engine writes them and as synchronisation
// counts them; message ids only grow (the table's key is AUTOINCREMENT).
namespace SessionMessages {

// Inserts a message written now into its session. Without a time of its own
// it is stamped by the application's clock, but never earlier than the
// session's last message, so the dialogue keeps the order it was written in
// whatever the clock does.
inline qint64 insertWrittenNow(AppDatabase &db, ChatMessagesCompanion row)
{
    return db.transaction([&] {
        if (!row.createdAt.present) {
            QDateTime stamp = dbtime::nowSeconds();
            // The time of the session's latest message alone (its id is the
            // highest): this runs on the event loop, and its text may be a
            // multi-megabyte answer.
            const auto last = db.selectSingle(
                QStringLiteral("SELECT \"created_at\" AS t FROM \"chat_messages\" WHERE \"id\" = "
                               "(SELECT MAX(\"id\") FROM \"chat_messages\" WHERE \"session_id\" = ?)"),
                {row.sessionId.value});
            if (const auto at = last ? last->readTimeOrNull(QStringLiteral("t")) : std::nullopt; at && *at > stamp)
                stamp = *at;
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

// The highest message id of a session, 0 without messages.
inline qint64 lastId(AppDatabase &db, qint64 sessionId)
{
    const auto row = db.selectSingle(
        QStringLiteral("SELECT MAX(\"id\") AS n FROM \"chat_messages\" WHERE \"session_id\" = ?"), {sessionId});
    return row ? row->readIntOrNull(QStringLiteral("n")).value_or(0) : 0;
}

} // namespace SessionMessages
