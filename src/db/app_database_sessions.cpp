/*
 * Reads, lists and edits chat sessions and finds the LLM calls stored with them. The student
 * listing runs one joined query and turns each row into a StudentSessionInfo through fromRow,
 * which leaves the start time to readStartedAt. Renaming and contract updates pair their write
 * with markSessionChanged in one transaction, so the sync query picks up the edit.
 */
#include "db/app_database.h"
#include "db/db_time.h"

namespace {
// The current local time at whole seconds, the column format of time columns.

constexpr qint64 kLargestSecondsValue = 20'000'000'000LL;
} // namespace

// Yields a time for numbers, ISO text and missing values alike instead of failing. A row with an
// unusable value therefore shows the moment it was read, and two reads of it can differ.
QDateTime StudentSessionInfo::readStartedAt(const QVariant &raw)
{
    if (!raw.isValid() || raw.isNull())
        return dbtime::nowSeconds();
    switch (raw.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
        // 1'700'000'000 is below the limit and read as seconds; 1'700'000'000'000 is above it and
        // read as milliseconds, which gives the same instant. The limit itself still counts as
        // seconds.
        const qint64 n = raw.toLongLong();
        // Larger values can only be milliseconds (seconds would be past year 2600).
        return n <= kLargestSecondsValue ? QDateTime::fromSecsSinceEpoch(n) : QDateTime::fromMSecsSinceEpoch(n);
    }
    case QMetaType::QString: {
        const QString text = raw.toString().trimmed();
        QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (!parsed.isValid())
            parsed = QDateTime::fromString(text, Qt::ISODate);
        if (!parsed.isValid()) {
            const QDate date = QDate::fromString(text, Qt::ISODate);
            if (date.isValid())
                parsed = date.startOfDay();
        }
        // Text with an offset, such as 2024-05-01T10:00:00Z, is shifted to local time; text
        // without one was already parsed as local.
        return parsed.isValid() ? parsed.toLocalTime() : QDateTime::currentDateTime();
    }
    default:
        return QDateTime::currentDateTime();
    }
}

// The names read here are the aliases set by the query in getSessionsForStudent, so an alias has
// to change in both places.
StudentSessionInfo StudentSessionInfo::fromRow(const SqlRow &row)
{
    StudentSessionInfo info;
    info.sessionId = row.readInt(QStringLiteral("session_id"));
    info.sessionTitle = row.readTextOrNull(QStringLiteral("session_title"));
    info.startedAt = readStartedAt(row.value(QStringLiteral("started_at")));
    info.courseVersionId = row.readInt(QStringLiteral("course_version_id"));
    info.courseSubject = row.readTextOrNull(QStringLiteral("course_subject"));
    info.nodeTitle = row.readTextOrNull(QStringLiteral("node_title"));
    info.summaryText = row.readTextOrNull(QStringLiteral("summary_text"));
    info.summaryLitPercent = row.readIntOrNull(QStringLiteral("summary_lit_percent"));
    return info;
}

std::optional<ChatSession> AppDatabase::getSession(qint64 sessionId)
{
    return selectSingleRow<ChatSession>(QStringLiteral("\"id\" = ?"), {sessionId});
}

std::vector<ChatSession> AppDatabase::getSessionsForNode(qint64 courseVersionId, const QString &kpKey,
                                                         qint64 studentId)
{
    // The id breaks ties between sessions started within the same second.
    return selectRows<ChatSession>(
        QStringLiteral("\"student_id\" = ? AND \"course_version_id\" = ? AND \"kp_key\" = ?"),
        {studentId, courseVersionId, kpKey}, QStringLiteral("ORDER BY \"started_at\" ASC, \"id\" ASC"));
}

std::vector<StudentSessionInfo> AppDatabase::getSessionsForStudent(qint64 studentId)
{
    // The left joins keep a session whose course version or node has no row; its subject or title
    // is then NULL. The node is matched on version and key together, so its title comes from the
    // session's own version. Two nodes sharing both would list the session twice.
    static const QString sql = QStringLiteral(
        "SELECT s.id AS session_id, s.title AS session_title, s.started_at AS started_at, "
        "s.course_version_id AS course_version_id, s.kp_key AS kp_key, s.summary_text AS summary_text, "
        "s.summary_lit_percent AS summary_lit_percent, c.subject AS course_subject, n.title AS node_title "
        "FROM chat_sessions s "
        "LEFT JOIN course_versions c ON c.id = s.course_version_id "
        "LEFT JOIN course_nodes n ON n.course_version_id = s.course_version_id AND n.kp_key = s.kp_key "
        "WHERE s.student_id = ? "
        "ORDER BY s.started_at DESC, s.id DESC");
    std::vector<StudentSessionInfo> out;
    for (const SqlRow &row : select(sql, {studentId}))
        out.push_back(StudentSessionInfo::fromRow(row));
    return out;
}

int AppDatabase::renameSession(qint64 sessionId, const QString &title)
{
    const QString trimmed = title.trimmed();
    ChatSessionsCompanion change;
    // A title of only spaces trims to nothing and is passed on as an empty OptText, not as an
    // empty string.
    change.title = trimmed.isEmpty() ? OptText() : OptText(trimmed);
    int changed = 0;
    // Committed apart, a new title could be stored without its mark, and getSessionsChangedForSync
    // would not list it.
    transaction([&] {
        changed = update(change, QStringLiteral("\"id\" = ?"), {sessionId});
        markSessionChanged(sessionId);
    });
    return changed;
}

void AppDatabase::deleteSession(qint64 sessionId)
{
    // Messages and calls are found by session id, so they go in the same transaction as the
    // session and none are left behind under an id without a row.
    transaction([&] {
        deleteWhere<ChatMessage>(QStringLiteral("\"session_id\" = ?"), {sessionId});
        deleteWhere<LlmCall>(QStringLiteral("\"session_id\" = ?"), {sessionId});
        deleteWhere<ChatSession>(QStringLiteral("\"id\" = ?"), {sessionId});
    });
}

int AppDatabase::updateSessionContracts(qint64 sessionId, const QString &controlStateJson,
                                        const QDateTime &controlStateUpdatedAt,
                                        const std::optional<QString> &evidenceStateJson,
                                        const std::optional<QDateTime> &evidenceStateUpdatedAt)
{
    ChatSessionsCompanion change;
    change.controlStateJson = OptText(controlStateJson);
    change.controlStateUpdatedAt = OptTime(controlStateUpdatedAt);
    // A control-only update keeps the stored evidence.
    if (evidenceStateJson)
        change.evidenceStateJson = OptText(*evidenceStateJson);
    // The evidence text and its time are tested separately: passing just one of them assigns just
    // that column.
    if (evidenceStateUpdatedAt)
        change.evidenceStateUpdatedAt = OptTime(*evidenceStateUpdatedAt);
    int changed = 0;
    transaction([&] {
        changed = update(change, QStringLiteral("\"id\" = ?"), {sessionId});
        markSessionChanged(sessionId);
    });
    return changed;
}

std::optional<LlmCall> AppDatabase::getLatestLlmCallForSession(qint64 sessionId, const QString &promptName)
{
    // Calls recorded within one second: the later id is the later call.
    const auto rows = selectRows<LlmCall>(QStringLiteral("\"session_id\" = ? AND \"prompt_name\" = ?"),
                                          {sessionId, promptName},
                                          QStringLiteral("ORDER BY \"created_at\" DESC, \"id\" DESC LIMIT 1"));
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}
