/*
 * Stores each student's progress per course version and key, and merges rows that arrive from
 * synchronisation into it. Local writers read the row and then update or insert it inside one
 * transaction, while sync rows first try a pair of conditional SQL statements and fall back to the
 * same read-and-write pattern when neither writes. The merge rules therefore exist twice, as C++
 * helpers and as SQL text, and the two must change together. The table also holds a tree view
 * state under a reserved key, which the sync reads filter out. Change times are what upload
 * selection and ties between equally strong rows are decided by.
 */
#include "db/app_database.h"

#include "db/bound_texts.h"
#include "db/db_time.h"
#include "db/statement_cache.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>

namespace {
// Limits a percent to 0..100, so 130 counts as 100 and -5 as 0.
qint64 boundPercent(qint64 percent) { return std::clamp<qint64>(percent, 0, 100); }

// LIKE pattern of the keys below a chapter; "%", "_" and "\" inside the key
// match only themselves.
QString chapterChildPattern(const QString &chapter)
{
    QString escaped;
    for (const QChar c : chapter) {
        // The backslash needs escaping as well, because the query that uses this pattern names it
        // as its ESCAPE character. A key "a_1" becomes "a\_1.%", which matches "a_1.2" but not
        // "ax1.2".
        if (c == u'\\' || c == u'%' || c == u'_')
            escaped += u'\\';
        escaped += c;
    }
    // The dot keeps chapter "1" from matching "10.2". The chapter's own key does not match either,
    // so the caller tests it separately.
    return escaped + QStringLiteral(".%");
}

// A stored change time as UTC: integers are seconds up to 10^12 and
// milliseconds above; texts are ISO-8601. None for anything unreadable.
std::optional<QDateTime> readChangeTime(sqlite3_value *v)
{
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: {
        // A fractional number loses its fraction here: 1700000000.9 is read as 1700000000.
        const qint64 n = sqlite3_value_type(v) == SQLITE_FLOAT ? static_cast<qint64>(sqlite3_value_double(v))
                                                               : sqlite3_value_int64(v);
        // The limit itself still counts as seconds. As milliseconds 10^12 falls in 2001, as
        // seconds it lies tens of thousands of years ahead, so present-day values of the two units
        // do not overlap.
        if (n <= 1000000000000LL)
            return QDateTime::fromSecsSinceEpoch(n, Qt::UTC);
        return QDateTime::fromMSecsSinceEpoch(n, Qt::UTC);
    }
    case SQLITE_TEXT: {
        // The text has to be fetched before its byte count: fetching may convert the value to
        // UTF-8, and the count then belongs to the converted text.
        const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(v));
        const auto parsed = dbtime::parseIsoDateTime(QString::fromUtf8(text, sqlite3_value_bytes(v)));
        if (!parsed)
            return std::nullopt;
        return parsed->toUTC();
    }
    default:
        return std::nullopt;
    }
}

// Tells whether the bytes can be trimmed in place and widened one by one to UTF-16, which holds
// only below 0x80. Empty input counts as ASCII.
bool isAscii(QByteArrayView bytes)
{
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// A row whose course version has no remote link drops out through the inner join, and one with
// several links appears once per link. The reader takes the columns by position, so their order
// here must match the indexes 0, 1 and 2 used there.
const QString kChangeTimesSql = QStringLiteral(
    "SELECT crl.remote_course_id AS remote_course_id, p.kp_key AS kp_key, p.updated_at AS updated_at "
    "FROM progress_entries p "
    "INNER JOIN course_remote_links crl ON crl.course_version_id = p.course_version_id "
    "WHERE p.student_id = ? AND p.kp_key <> ?");
} // namespace

// ---- merge rules -------------------------------------------------------------

int AppDatabase::_questionLevelRank(const std::optional<QString> &level)
{
    // A missing level and an unknown text both rank 0, below "easy".
    if (!level)
        return 0;
    // Case is ignored, so "Hard" ranks 3 like "hard".
    const QString l = level->toLower();
    if (l == QLatin1String("hard"))
        return 3;
    if (l == QLatin1String("medium"))
        return 2;
    if (l == QLatin1String("easy"))
        return 1;
    return 0;
}

// Keeps the higher-ranked level. A stored level without a rank gives way to whatever comes in,
// even to none, and an equal rank keeps the stored spelling: stored "Hard" with incoming "hard"
// stays "Hard".
std::optional<QString> AppDatabase::_mergeQuestionLevel(const std::optional<QString> &stored,
                                                        const std::optional<QString> &incoming)
{
    const int storedRank = _questionLevelRank(stored);
    if (storedRank == 0)
        return incoming;
    const int incomingRank = _questionLevelRank(incoming);
    if (incomingRank == 0)
        return stored;
    return incomingRank > storedRank ? incoming : stored;
}

// Multiplying by 10 leaves the last digit for the level rank of 0 to 3, so the percent decides
// first and the level only breaks ties. 80 with "hard" gives 803 and beats 80 with "easy" at 801,
// but loses to 81 without a level at 810. Bounding the percent first keeps the result within
// 0..1003.
int AppDatabase::_progressStrengthRank(qint64 percent, const std::optional<QString> &level)
{
    return static_cast<int>(boundPercent(percent)) * 10 + _questionLevelRank(level);
}

// Decides whether the summary fields and the change time come from the incoming row. Strength goes
// first and time only settles a tie; the comparison is strict, so the same row arriving twice
// leaves the stored details alone.
bool AppDatabase::_shouldTakeIncomingProgressDetails(const ProgressEntry &stored, qint64 incomingBoundedPercent,
                                                     const std::optional<QString> &incomingLevel,
                                                     const QDateTime &incomingUpdatedAt)
{
    // The stored percent is passed unbounded, since setProgressLit writes it as given; the rank
    // function bounds it.
    const int storedStrength = _progressStrengthRank(stored.litPercent, stored.questionLevel);
    const int incomingStrength = _progressStrengthRank(incomingBoundedPercent, incomingLevel);
    if (incomingStrength != storedStrength)
        return incomingStrength > storedStrength;
    return incomingUpdatedAt > stored.updatedAt;
}

// Combines two local rows that turn out to stand for the same progress. Unlike the sync merge, the
// details follow the later change time alone, without regard to strength. With 40 percent kept at
// 10:00 and 90 percent dropped at 09:00, the result has 90 percent but the kept row's summary and
// time.
ProgressEntriesCompanion AppDatabase::_progressClashMergeValues(const ProgressEntry &kept, const ProgressEntry &dropped)
{
    ProgressEntriesCompanion merged;
    merged.lit = kept.lit || dropped.lit;
    merged.litPercent = std::max(kept.litPercent, dropped.litPercent);
    merged.questionLevel = _mergeQuestionLevel(kept.questionLevel, dropped.questionLevel);
    // On equal times the kept row supplies the details. All summary fields and the time come from
    // the same row, so the time still belongs to the summary next to it.
    const ProgressEntry &details = dropped.updatedAt > kept.updatedAt ? dropped : kept;
    merged.summaryText = details.summaryText;
    merged.summaryRawResponse = details.summaryRawResponse;
    merged.summaryValid = details.summaryValid;
    merged.updatedAt = details.updatedAt;
    return merged;
}

// Writes to the kept row only; the dropped row is neither changed nor deleted here.
void AppDatabase::_mergeProgressClash(const ProgressEntry &kept, const ProgressEntry &dropped)
{
    update(_progressClashMergeValues(kept, dropped), kIdIs, {kept.id});
}

// ---- reads -------------------------------------------------------------------

std::optional<ProgressEntry> AppDatabase::getProgress(qint64 studentId, qint64 courseVersionId, const QString &kpKey)
{
    // The key is compared as given, without trimming. The local writers and the general sync merge
    // use this lookup to choose between update and insert.
    return selectSingleRowBound<ProgressEntry>(
        QStringLiteral("\"student_id\" = ? AND \"course_version_id\" = ? AND \"kp_key\" = ?"),
        {studentId, courseVersionId, kpKey});
}

Watch<std::vector<ProgressEntry>> AppDatabase::watchProgressForCourse(qint64 studentId, qint64 courseVersionId)
{
    // The ids are captured by value, so the query does not depend on this call's parameters still
    // existing. The tree view row is not filtered out here, unlike in the sync reads.
    return watch<std::vector<ProgressEntry>>({ProgressEntry::table().name}, [this, studentId, courseVersionId] {
        return selectRows<ProgressEntry>(QStringLiteral("\"student_id\" = ? AND \"course_version_id\" = ?"),
                                         {studentId, courseVersionId});
    });
}

std::vector<ProgressEntry> AppDatabase::listProgressEntriesForSyncUpload(qint64 studentId,
                                                                        const std::optional<QDateTime> &since)
{
    // The tree view state shares the table but is not progress, so its key is excluded from
    // uploads.
    QString where = QStringLiteral("\"student_id\" = ? AND \"kp_key\" <> ?");
    QVariantList args{studentId, treeViewStateKey()};
    // The limit is inclusive. Sync times are stored in whole seconds, so a row changed later
    // within the same second as the limit is listed again instead of being missed.
    if (since) {
        where += QStringLiteral(" AND \"updated_at\" >= ?");
        args << sqlvalue::toVariant(*since);
    }
    return selectRows<ProgressEntry>(where, args);
}

std::vector<ProgressEntry> AppDatabase::listProgressEntriesForChapterSyncUpload(const QString &chapterKey,
                                                                               qint64 courseVersionId,
                                                                               qint64 studentId)
{
    QString where = QStringLiteral("\"student_id\" = ? AND \"course_version_id\" = ? AND \"kp_key\" <> ?");
    QVariantList args{studentId, courseVersionId, treeViewStateKey()};
    const QString chapter = chapterKey.trimmed();
    // A blank chapter or "ungrouped" adds no key condition, which lists the whole course version.
    // Chapter "2" lists "2", "2.1" and "2.1.3", but not "20.1".
    if (!chapter.isEmpty() && chapter != QLatin1String("ungrouped")) {
        where += QStringLiteral(" AND (\"kp_key\" = ? OR \"kp_key\" LIKE ? ESCAPE '\\')");
        // The two arguments follow the order of the placeholders just added: the exact key, then
        // the pattern for the keys below it.
        args << chapter << chapterChildPattern(chapter);
    }
    return selectRows<ProgressEntry>(where, args);
}

std::optional<QDateTime> AppDatabase::getLatestProgressUpdatedAtForSync(qint64 studentId)
{
    // MAX without GROUP BY yields one row even when the student has no progress; its value is then
    // NULL. That is why the value is tested below as well as the row.
    const auto row = selectSingle(QStringLiteral("SELECT MAX(\"updated_at\") AS latest FROM \"progress_entries\" "
                                                 "WHERE \"student_id\" = ? AND \"kp_key\" <> ?"),
                                  {studentId, treeViewStateKey()});
    if (!row)
        return std::nullopt;
    const auto latest = row->readIntOrNull(QStringLiteral("latest"));
    if (!latest)
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(*latest, Qt::UTC);
}

// Maps "remote course id:key" to the newest change time. Several local versions can be linked to
// one remote course, and keys that differ only in outer spaces fall together, so one entry may
// draw on several rows. A row with an unusable id, key or time is skipped without failing the
// whole read.
QHash<QString, QDateTime> AppDatabase::getProgressUpdatedAtByRemoteCourseAndKp(qint64 studentId)
{
    // Read by position from the statement: every synchronisation download
    // reads all of a student's rows here.
    QHash<QString, QDateTime> out;
    forEachRow(
        kChangeTimesSql, {studentId, treeViewStateKey()}, 3,
        [&out](sqlite3_stmt *st) {
            sqlite3_value *remote = sqlite3_column_value(st, 0);
            qint64 remoteCourseId = 0;
            if (sqlite3_value_type(remote) == SQLITE_INTEGER)
                remoteCourseId = sqlite3_value_int64(remote);
            else if (sqlite3_value_type(remote) == SQLITE_FLOAT)
                remoteCourseId = static_cast<qint64>(sqlite3_value_double(remote));
            // Also drops ids of another type, such as text or NULL, because those left the value
            // at 0.
            if (remoteCourseId < 1)
                return;
            sqlite3_value *key = sqlite3_column_value(st, 1);
            if (sqlite3_value_type(key) != SQLITE_TEXT)
                return;
            const auto *keyText = reinterpret_cast<const char *>(sqlite3_value_text(key));
            QByteArrayView keyBytes(keyText, sqlite3_value_bytes(key));
            // The key trimmed: an ASCII key in place, any other as a text.
            QString kpKey;
            if (isAscii(keyBytes)) {
                // This view still points into SQLite's memory, which is valid only while the
                // statement stays on this row. The key is copied into the map key before the
                // callback returns.
                keyBytes = keyBytes.trimmed();
            } else {
                kpKey = QString::fromUtf8(keyBytes).trimmed();
                // Emptied so that at most one of the two forms holds the key. The size and copy
                // steps below choose between them by whether kpKey is empty.
                keyBytes = {};
            }
            // Both are empty when the key was blank, including one made of non-ASCII spaces only.
            if (keyBytes.isEmpty() && kpKey.isEmpty())
                return;
            const auto time = readChangeTime(sqlite3_column_value(st, 2));
            if (!time)
                return;
            // "<remote course id>:<key>", written in one allocation.
            char digits[20];
            qsizetype count = 0;
            // Collects the digits from the last to the first, so 205 is stored as 5, 0, 2 and
            // written out backwards below. The id is at least 1, which guarantees one digit, and
            // the largest 64-bit id has 19, which fits the buffer.
            for (quint64 n = quint64(remoteCourseId); n > 0; n /= 10)
                digits[count++] = char('0' + n % 10);
            // The string starts uninitialised, so the size must equal exactly what is written
            // below. Id 42 with key "1.2" needs 2 + 1 + 3 = 6 characters. The size has to be taken
            // before the digit loop counts down to zero.
            QString mapKey(count + 1 + (kpKey.isEmpty() ? keyBytes.size() : kpKey.size()), Qt::Uninitialized);
            QChar *at = mapKey.data();
            while (count > 0)
                *at++ = QLatin1Char(digits[--count]);
            *at++ = u':';
            if (kpKey.isEmpty())
                for (const char c : keyBytes)
                    *at++ = QLatin1Char(c);
            else
                std::copy(kpKey.cbegin(), kpKey.cend(), at);
            // One look-up: a new key finds the invalid default time.
            QDateTime &newest = out[mapKey];
            if (!newest.isValid() || *time > newest)
                newest = *time;
        },
        [&out](std::optional<std::size_t> expected) { out.reserve(qsizetype(expected.value_or(0))); });
    return out;
}

// ---- writes ------------------------------------------------------------------

void AppDatabase::setProgressLit(qint64 studentId, qint64 courseVersionId, const QString &kpKey, bool lit,
                                 qint64 litPercent)
{
    // Looking up and writing share one transaction, so the choice between update and insert still
    // holds when the write happens. For an existing row the companion starts empty, and only the
    // fields set here are written; level and summary stay.
    transaction([&] {
        const auto existing = getProgress(studentId, courseVersionId, kpKey);
        ProgressEntriesCompanion row =
            existing ? ProgressEntriesCompanion() : ProgressEntriesCompanion::insert(studentId, courseVersionId, kpKey);
        // A plain overwrite without merging: both values can go down, and neither is derived from
        // the other.
        row.lit = lit;
        row.litPercent = litPercent;
        row.updatedAt = dbtime::now();
        if (existing)
            update(row, kIdIs, {existing->id});
        else
            insert(row);
    });
}

void AppDatabase::upsertTreeViewState(qint64 studentId, qint64 courseVersionId, const QString &viewStateJson)
{
    // The view state lives in a progress row under a reserved key, with the JSON in the summary
    // text. Lit and percent get neutral values because the row carries no progress.
    auto row = ProgressEntriesCompanion::insert(studentId, courseVersionId, treeViewStateKey());
    row.summaryText = OptText(viewStateJson);
    row.lit = false;
    row.litPercent = qint64(0);
    row.updatedAt = dbtime::now();
    // On a conflict SQLite deletes the old row and inserts this one, so fields not set here are
    // not carried over from the old row.
    insert(row, InsertMode::OrReplace);
}

void AppDatabase::upsertProgressDifficulty(qint64 studentId, qint64 courseVersionId, const QString &kpKey,
                                           const QString &level)
{
    const QString normalised = level.trimmed().toLower();
    // Checked before the transaction starts, so an unknown level throws with nothing written. "
    // HARD " passes and is stored as "hard", the spelling that the merge statement ranks without a
    // function call.
    if (normalised != QLatin1String("easy") && normalised != QLatin1String("medium") &&
        normalised != QLatin1String("hard"))
        throw StateError(QStringLiteral("Unsupported question level: ") + level);
    transaction([&] {
        const auto existing = getProgress(studentId, courseVersionId, kpKey);
        ProgressEntriesCompanion row =
            existing ? ProgressEntriesCompanion() : ProgressEntriesCompanion::insert(studentId, courseVersionId, kpKey);
        // Replaces the stored level even with a lower one; the higher level wins only in the
        // merges.
        row.questionLevel = OptText(normalised);
        row.updatedAt = dbtime::now();
        if (existing)
            update(row, kIdIs, {existing->id});
        else
            insert(row);
    });
}

void AppDatabase::upsertProgressSummary(qint64 studentId, qint64 courseVersionId, const QString &kpKey,
                                        std::optional<bool> lit, std::optional<qint64> litPercent,
                                        const std::optional<QString> &questionLevel,
                                        const std::optional<QString> &summaryText)
{
    const bool verdict = lit.value_or(false);
    // Without a percent, a lit verdict counts as 100 and anything else as 0. A given percent wins
    // over that: lit with 60 stores 60.
    const qint64 percent = litPercent.value_or(verdict ? 100 : 0);
    transaction([&] {
        const auto existing = getProgress(studentId, courseVersionId, kpKey);
        if (!existing) {
            auto row = ProgressEntriesCompanion::insert(studentId, courseVersionId, kpKey);
            row.lit = verdict;
            row.litPercent = percent;
            row.questionLevel = questionLevel;
            row.summaryText = summaryText;
            row.summaryRawResponse = OptText();
            row.summaryValid = OptBool(true);
            row.updatedAt = dbtime::now();
            insert(row);
            return;
        }
        ProgressEntriesCompanion row;
        // A new summary cannot take progress back: lit stays set once it is, and a stored 80
        // remains 80 when 60 comes in.
        row.lit = existing->lit || verdict;
        row.litPercent = std::max(existing->litPercent, percent);
        // A given level replaces the stored one whatever their ranks; only a missing one keeps it.
        row.questionLevel = questionLevel ? questionLevel : existing->questionLevel;
        row.summaryText = summaryText;
        // The earlier raw response belongs to the summary being replaced, so it is cleared along
        // with it.
        row.summaryRawResponse = OptText();
        row.summaryValid = OptBool(true);
        row.updatedAt = dbtime::now();
        update(row, kIdIs, {existing->id});
    });
}

void AppDatabase::upsertProgressFromSync(qint64 studentId, qint64 courseVersionId, const QString &kpKey, bool lit,
                                         qint64 litPercent, const std::optional<QString> &questionLevel,
                                         const std::optional<QString> &summaryText,
                                         const std::optional<QString> &summaryRawResponse,
                                         std::optional<bool> summaryValid, const QDateTime &updatedAt)
{
    // Bounded before either path runs, so the direct statements and the general merge work with
    // the same percent.
    const qint64 percent = boundPercent(litPercent);
    // False means that nothing was written: the time is invalid, or neither statement changed a
    // row, as with an existing row of unexpected column types. The general merge below then
    // handles the row.
    if (mergeProgressFromSyncDirectly(studentId, courseVersionId, kpKey, lit, percent, questionLevel, summaryText,
                                      summaryRawResponse, summaryValid, updatedAt))
        return;
    transaction([&] {
        const auto existing = getProgress(studentId, courseVersionId, kpKey);
        if (!existing) {
            auto row = ProgressEntriesCompanion::insert(studentId, courseVersionId, kpKey);
            // A new row takes lit as sent, even at 100 percent, just as the insert statement does.
            // Only the merge with an existing row derives it from the percent.
            row.lit = lit;
            row.litPercent = percent;
            row.questionLevel = questionLevel;
            row.summaryText = summaryText;
            row.summaryRawResponse = summaryRawResponse;
            row.summaryValid = summaryValid;
            row.updatedAt = updatedAt;
            insert(row);
            return;
        }
        ProgressEntriesCompanion row;
        const qint64 mergedPercent = std::max(existing->litPercent, percent);
        row.litPercent = mergedPercent;
        row.questionLevel = _mergeQuestionLevel(existing->questionLevel, questionLevel);
        row.lit = existing->lit || lit || mergedPercent >= 100;
        // Percent and level merge on their own, whatever this decides. Stored 80 with "easy" has
        // strength 801 and incoming 50 with "hard" has 503: the row becomes 80 with "hard" but
        // keeps its stored summary and change time.
        if (_shouldTakeIncomingProgressDetails(*existing, percent, questionLevel, updatedAt)) {
            row.summaryText = summaryText;
            row.summaryRawResponse = summaryRawResponse;
            row.summaryValid = summaryValid;
            row.updatedAt = updatedAt;
        }
        update(row, kIdIs, {existing->id});
    });
}

namespace {
// The merge rules above as two conditional statements, of which at most one
// writes: the insert of a missing row, or the update of an existing one,
// which takes the higher percent and level and, when the incoming row is
// stronger (or as strong and newer, to the millisecond), its details. The
// update only touches rows of the types this system writes (its WHERE); a row
// holding anything else is left to the general merge, which reads by the kind
// rules. ?12 is the incoming strength and ?13 the lowest stored level rank
// that the incoming level does not replace (at least 1: an unranked stored
// level is always replaced); both are computed before the statement runs.
const QString kSyncMergeInsertSql = QStringLiteral(
    "INSERT INTO \"progress_entries\" (\"student_id\", \"course_version_id\", \"kp_key\", \"lit\", \"lit_percent\", "
    "\"question_level\", \"summary_text\", \"summary_raw_response\", \"summary_valid\", \"updated_at\") "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT DO NOTHING");

const QString kSyncMergeUpdateSql = [] {
    // The three levels as this system writes them are ranked in the
    // statement; only other texts go to the function (a call per use costs
    // more than the rest of the expression).
    const QString storedRank = QStringLiteral(
        "(CASE \"question_level\" WHEN 'hard' THEN 3 WHEN 'medium' THEN 2 WHEN 'easy' THEN 1 "
        "ELSE question_level_rank(\"question_level\") END)");
    // The SQL form of _progressStrengthRank: a stored 80 with "medium" gives 802. The scaling by
    // 10 and the bounds must stay equal to those in C++, because ?12 is computed there.
    const QString storedStrength = QStringLiteral("min(max(\"lit_percent\", 0), 100) * 10 + ") + storedRank;
    // The inner min and max reduce the strength difference to its sign: 803 against 801 gives 1
    // and takes the details, a negative difference does not. At 0 the times decide; the stored
    // seconds are scaled to milliseconds, so an incoming 10.5 s is newer than a stored 10 s.
    const QString take =
        QStringLiteral("CASE min(max(?12 - (%1), -1), 1) WHEN 1 THEN 1 WHEN 0 THEN ?11 > \"updated_at\" * 1000 ELSE 0 END")
            .arg(storedStrength);
    // SQL evaluates the right-hand sides against the row as it was before the update, so the
    // strength still sees the old percent and level although both are assigned in the same
    // statement. Both fragments are filled in by one arg() call, which does not search inserted
    // text for further markers.
    return QStringLiteral(
               "UPDATE \"progress_entries\" SET "
               "\"lit\" = (\"lit\" <> 0 OR ?4 <> 0 OR max(\"lit_percent\", ?5) >= 100), "
               "\"lit_percent\" = max(\"lit_percent\", ?5), "
               "\"question_level\" = CASE WHEN %2 < ?13 THEN ?6 ELSE \"question_level\" END, "
               "\"summary_text\" = CASE WHEN %1 THEN ?7 ELSE \"summary_text\" END, "
               "\"summary_raw_response\" = CASE WHEN %1 THEN ?8 ELSE \"summary_raw_response\" END, "
               "\"summary_valid\" = CASE WHEN %1 THEN ?9 ELSE \"summary_valid\" END, "
               "\"updated_at\" = CASE WHEN %1 THEN ?10 ELSE \"updated_at\" END "
               "WHERE \"student_id\" = ?1 AND \"course_version_id\" = ?2 AND \"kp_key\" = ?3 "
               "AND typeof(\"lit\") = 'integer' AND typeof(\"lit_percent\") = 'integer' "
               "AND typeof(\"updated_at\") = 'integer' AND \"updated_at\" BETWEEN -100000000000 AND 100000000000 "
               "AND typeof(\"summary_valid\") IN ('integer', 'null') "
               "AND typeof(\"question_level\") IN ('text', 'null')")
        .arg(take, storedRank);
}();

// The bound values of one merge; texts in UTF-8, kept for both statements.
struct SyncMergeValues {
    // Index i holds the value of parameter ?i+1 in both arrays; a text parameter uses its slot in
    // texts and leaves the one here unused.
    qint64 ints[13] = {}; // summary_valid (index 8) is -1 for NULL
    std::optional<BoundTexts::Utf8> texts[13];
    // Holds the converted bytes that texts points to, so it must live until the statements have
    // run.
    BoundTexts kept;
};

void bindSyncMerge(sqlite3_stmt *st, const SyncMergeValues &values)
{
    // The insert uses parameters up to ?10 and the update up to ?13, so one set of values serves
    // both and each binds only as many as it has.
    const int count = sqlite3_bind_parameter_count(st);
    for (int i = 0; i < count; ++i) {
        int rc = SQLITE_OK;
        // These are ?3 and ?6 to ?8: the key, the level, the summary text and the raw response. A
        // change in the parameter numbering must be repeated here.
        const bool isText = i == 2 || (i >= 5 && i <= 7);
        const bool isNull = (isText && !values.texts[i]) || (i == 8 && values.ints[i] < 0);
        if (isNull)
            rc = sqlite3_bind_null(st, i + 1);
        else if (isText) // never a null pointer (SQL NULL): an empty text binds ""
            rc = sqlite3_bind_text(st, i + 1, values.texts[i]->data, values.texts[i]->size, SQLITE_STATIC);
        else
            rc = sqlite3_bind_int64(st, i + 1, values.ints[i]);
        if (rc != SQLITE_OK)
            throw SQLite::Exception(sqlite3_db_handle(st), rc);
    }
}

std::optional<BoundTexts::Utf8> utf8(const std::optional<QString> &text, BoundTexts &kept)
{
    return text ? std::optional<BoundTexts::Utf8>(kept.keep(*text)) : std::nullopt;
}
} // namespace

// Tries the merge without reading the row first and returns true once a statement has written. It
// expects the percent already bounded, since it is stored as passed.
bool AppDatabase::mergeProgressFromSyncDirectly(qint64 studentId, qint64 courseVersionId, const QString &kpKey,
                                                bool lit, qint64 boundedPercent,
                                                const std::optional<QString> &questionLevel,
                                                const std::optional<QString> &summaryText,
                                                const std::optional<QString> &summaryRawResponse,
                                                std::optional<bool> summaryValid, const QDateTime &updatedAt)
{
    // An invalid time has no seconds to store or compare.
    if (!updatedAt.isValid())
        return false;
    // Called for its effect alone, ahead of the first use of m_statements below.
    connection();
    // One conversion of a local time: each asks the zone rules again.
    const qint64 updatedMs = updatedAt.toMSecsSinceEpoch();
    // Declared outside the loop because the texts are bound without copying: the bytes have to
    // outlast each execution.
    SyncMergeValues v;
    v.ints[0] = studentId;
    v.ints[1] = courseVersionId;
    v.texts[2] = v.kept.keep(kpKey);
    v.ints[3] = lit ? 1 : 0;
    v.ints[4] = boundedPercent;
    v.texts[5] = utf8(questionLevel, v.kept);
    v.texts[6] = utf8(summaryText, v.kept);
    v.texts[7] = utf8(summaryRawResponse, v.kept);
    v.ints[8] = summaryValid ? (*summaryValid ? 1 : 0) : -1;
    v.ints[9] = updatedMs / 1000; // as toSecsSinceEpoch
    v.ints[10] = updatedMs;
    v.ints[11] = _progressStrengthRank(boundedPercent, questionLevel);
    // An incoming "hard" gives 3 and replaces every lower rank. A missing level gives 1, so it
    // replaces only a stored level without a rank, as _mergeQuestionLevel does.
    v.ints[12] = std::max(_questionLevelRank(questionLevel), 1);

    // The statement that wrote last time goes first: a download brings
    // either rows this device has (updates) or, on a first sync, new ones.
    const bool updateFirst = m_syncMergeUpdatedLast;
    // Each statement runs at most once. An update that finds no row falls through to the insert,
    // and an insert that meets an existing row falls through to the update, so the order affects
    // the cost and not the result.
    for (const bool update : {updateFirst, !updateFirst}) {
        int changed = 0;
        {
            // The inner block ends the lease before the write is reported.
            auto lease = m_statements->acquire(update ? kSyncMergeUpdateSql : kSyncMergeInsertSql);
            bindSyncMerge(lease.handle(), v);
            changed = lease->exec();
        }
        if (changed > 0) {
            m_syncMergeUpdatedLast = update;
            // These statements bypass insert() and update(), so the written table is reported
            // here, under the name that watchProgressForCourse registers.
            markWritten(ProgressEntry::table().name);
            return true;
        }
    }
    return false;
}
