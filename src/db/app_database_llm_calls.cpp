/*
 * Loads the log of model calls, with the names of teacher and student joined in, and copies an
 * LlmCall with selected fields replaced. getLlmLogEntries runs one fixed statement and hands each
 * row to fromRow, which checks the stored type of each column through the helpers. A wrong type in
 * a checked column throws and ends the whole read, while parse_valid and created_at accept several
 * forms and never throw for their type.
 */
#include "db/app_database.h"

#include "db/db_time.h"
#include "db/llm_call_copy.h"

namespace {
// LEFT JOIN keeps calls whose teacher or student id is NULL or matches no user; their names come
// back NULL. users is joined twice, so each username needs its own alias.
const QString kLogSql = QStringLiteral(
    "SELECT l.id, l.call_hash, l.prompt_name, l.rendered_prompt, l.model, l.base_url, l.response_text, "
    "l.response_json, l.parse_valid, l.parse_error, l.latency_ms, l.teacher_id, l.student_id, "
    "l.course_version_id, l.session_id, l.kp_key, l.action, l.created_at, l.mode, "
    "t.username AS teacher_name, s.username AS student_name "
    "FROM llm_calls l "
    "LEFT JOIN users t ON t.id = l.teacher_id "
    "LEFT JOIN users s ON s.id = l.student_id "
    "ORDER BY l.created_at DESC");

// Bool is left out, which is why fromRow tests parse_valid for it separately. Doubles and numeric
// text do not count either.
bool isInteger(const QVariant &v)
{
    const int t = v.typeId();
    return t == QMetaType::LongLong || t == QMetaType::Int || t == QMetaType::ULongLong || t == QMetaType::UInt;
}

bool isNull(const QVariant &v) { return !v.isValid() || v.isNull(); }

// Never returns, so the helpers can convert right after the check. A text id gives "Column id
// holds QString where an integer is required".
[[noreturn]] void typeError(const QString &column, const char *expected, const QVariant &v)
{
    throw FormatException(QStringLiteral("Column %1 holds %2 where %3 is required")
                              .arg(column, isNull(v) ? QStringLiteral("NULL") : QString::fromLatin1(v.typeName()),
                                   QLatin1String(expected)));
}

// Only the type is tested, so an empty string passes.
QString requiredText(const SqlRow &row, const QString &column)
{
    const QVariant v = row.value(column);
    if (v.typeId() != QMetaType::QString)
        typeError(column, "text", v);
    return v.toString();
}

std::optional<QString> optionalText(const SqlRow &row, const QString &column)
{
    const QVariant v = row.value(column);
    // Must come before the type test, which would reject NULL as a wrong type.
    if (isNull(v))
        return std::nullopt;
    if (v.typeId() != QMetaType::QString)
        typeError(column, "text", v);
    return v.toString();
}

// NULL gives nullopt and so stays distinct from a stored 0.
std::optional<qint64> optionalInt(const SqlRow &row, const QString &column)
{
    const QVariant v = row.value(column);
    if (isNull(v))
        return std::nullopt;
    if (!isInteger(v))
        typeError(column, "an integer", v);
    return v.toLongLong();
}

// Unparseable text, NULL and other types fall back to the time of the read instead of failing the
// row.
QDateTime readCreatedAt(const QVariant &v)
{
    if (v.typeId() == QMetaType::QDateTime)
        return v.toDateTime();
    if (v.typeId() == QMetaType::QString) {
        if (const auto parsed = dbtime::parseIsoDateTime(v.toString()))
            return *parsed;
        return QDateTime::currentDateTime();
    }
    if (isInteger(v)) {
        // 1700000000 becomes 1700000000000 ms, while 1700000000000 is over the limit and kept, so
        // both give the same moment.
        const qint64 n = v.toLongLong();
        // Up to 2*10^10 (year 2603 as seconds) the value counts seconds.
        const qint64 ms = n <= 20000000000LL ? n * 1000 : n;
        return QDateTime::fromMSecsSinceEpoch(ms);
    }
    return QDateTime::currentDateTime();
}
} // namespace

LlmLogEntry LlmLogEntry::fromRow(const SqlRow &row)
{
    LlmLogEntry e;
    const QVariant id = row.value(QStringLiteral("id"));
    if (!isInteger(id))
        typeError(QStringLiteral("id"), "an integer", id);
    e.id = id.toLongLong();
    e.callHash = requiredText(row, QStringLiteral("call_hash"));
    e.promptName = requiredText(row, QStringLiteral("prompt_name"));
    e.renderedPrompt = requiredText(row, QStringLiteral("rendered_prompt"));
    e.model = requiredText(row, QStringLiteral("model"));
    e.baseUrl = requiredText(row, QStringLiteral("base_url"));
    e.responseText = optionalText(row, QStringLiteral("response_text"));
    e.responseJson = optionalText(row, QStringLiteral("response_json"));
    // Of the integers only 1 means true, so 2 gives false. NULL or another type leaves the field
    // as the entry was created.
    const QVariant valid = row.value(QStringLiteral("parse_valid"));
    if (valid.typeId() == QMetaType::Bool)
        e.parseValid = valid.toBool();
    else if (isInteger(valid))
        e.parseValid = valid.toLongLong() == 1;
    e.parseError = optionalText(row, QStringLiteral("parse_error"));
    e.latencyMs = optionalInt(row, QStringLiteral("latency_ms"));
    e.teacherId = optionalInt(row, QStringLiteral("teacher_id"));
    e.studentId = optionalInt(row, QStringLiteral("student_id"));
    e.courseVersionId = optionalInt(row, QStringLiteral("course_version_id"));
    e.sessionId = optionalInt(row, QStringLiteral("session_id"));
    e.kpKey = optionalText(row, QStringLiteral("kp_key"));
    e.action = optionalText(row, QStringLiteral("action"));
    e.createdAt = readCreatedAt(row.value(QStringLiteral("created_at")));
    e.mode = requiredText(row, QStringLiteral("mode"));
    e.teacherName = optionalText(row, QStringLiteral("teacher_name"));
    e.studentName = optionalText(row, QStringLiteral("student_name"));
    return e;
}

LlmCall copyWith(const LlmCall &row, const LlmCallsCompanion &changes)
{
    LlmCall copy = row;
// The present flag separates a field set to null, which is copied, from one not set, which keeps
// the row's value. The other parameters are unused but must match what the column list passes.
#define BL_X_COPY(f, col, kind, nullable, def) \
    if (changes.f.present)                     \
        copy.f = changes.f.value;
    BL_LLM_CALLS(BL_X_COPY)
#undef BL_X_COPY
    return copy;
}

std::vector<LlmLogEntry> AppDatabase::getLlmLogEntries()
{
    std::vector<LlmLogEntry> out;
    for (const SqlRow &row : select(kLogSql))
        out.push_back(LlmLogEntry::fromRow(row));
    return out;
}
