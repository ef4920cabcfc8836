// The progress upload category: a student's changed progress, as chapter
// chunks, or row by row on servers without the chunk endpoint, where a
// refused batch is halved until the bad rows stand alone.
#include "services/sync/session_sync_service.h"

#include "db/app_database.h"
#include "services/sync/sync_state_repository.h"
#include "services/sync/sync_text_forms.h"

#include <algorithm>

namespace {
// The two names are the categories under which upload states are stored: the first holds one state
// per row, the second one state per chapter chunk. Both the chunk path and the row path write row
// states under the first.
const QString kProgressUpload = QStringLiteral("progress_upload");
const QString kProgressChunkUpload = QStringLiteral("progress_chunk_upload");

std::string progressText(const QString &text) { return text.toStdString(); }

// An unset flag becomes JSON null, which keeps "not known" apart from false both in the payload
// and in the hash.
nlohmann::ordered_json boolOrNull(const std::optional<bool> &value)
{
    if (!value)
        return nullptr;
    return *value;
}

QString rowScope(qint64 remoteCourseId, const QString &kpKey)
{
    return QString::number(remoteCourseId) + u':' + kpKey;
}
} // namespace

// ---- payloads and hashes ------------------------------------------------------------------

nlohmann::ordered_json SessionSyncService::_buildProgressPayload(const ProgressEntry &row, qint64 remoteCourseId,
                                                                 const QString &courseSubject,
                                                                 const CourseKeyBundle &keys)
{
    nlohmann::ordered_json p;
    p["version"] = 1;
    p["course_id"] = remoteCourseId;
    p["course_subject"] = progressText(courseSubject);
    p["kp_key"] = progressText(row.kpKey);
    p["lit"] = row.lit;
    p["lit_percent"] = row.litPercent;
    // Missing texts go out as empty strings, so an unset text and an empty one look the same to
    // the receiver; only summary_valid can be null.
    p["question_level"] = progressText(row.questionLevel.value_or(QString()));
    p["summary_text"] = progressText(row.summaryText.value_or(QString()));
    p["summary_raw_response"] = progressText(row.summaryRawResponse.value_or(QString()));
    p["summary_valid"] = boolOrNull(row.summaryValid);
    p["teacher_remote_user_id"] = keys.teacherUserId;
    p["student_remote_user_id"] = keys.studentUserId;
    p["updated_at"] = progressText(SyncTextForms::timeText(row.updatedAt));
    return p;
}

// The hash covers what the student's row says, not how it is sent: version, course subject and
// teacher id are left out, so a change in those alone does not mark a row as changed. Adding or
// dropping a field here changes the hashes, and rows already uploaded would then stop matching
// their stored states and go up again.
QString SessionSyncService::_hashProgressPayloadCore(const ProgressEntry &row, qint64 remoteCourseId,
                                                     qint64 remoteUserId)
{
    nlohmann::ordered_json core;
    core["course_id"] = remoteCourseId;
    core["student_remote_user_id"] = remoteUserId;
    core["kp_key"] = progressText(row.kpKey);
    core["lit"] = row.lit;
    core["lit_percent"] = row.litPercent;
    core["question_level"] = progressText(row.questionLevel.value_or(QString()));
    core["summary_text"] = progressText(row.summaryText.value_or(QString()));
    core["summary_raw_response"] = progressText(row.summaryRawResponse.value_or(QString()));
    core["summary_valid"] = boolOrNull(row.summaryValid);
    // The time is part of the hashed content, so a row whose other fields are equal still differs
    // from its stored state once its time text differs.
    core["updated_at"] = progressText(SyncTextForms::timeText(row.updatedAt));
    return SyncTextForms::hashJson(core);
}

// A course that is not in the database gives an empty subject, not an error.
QString SessionSyncService::_resolveCourseSubject(qint64 courseVersionId)
{
    const std::optional<CourseVersion> course = m_database.getCourseVersionById(courseVersionId);
    return course ? course->subject.trimmed() : QString();
}

// Decides whether halving a refused batch can help. Status 400 blames the content, so it
// qualifies; a 500 qualifies only when its message names the progress save or payload, compared in
// lower case. Everything else, such as a 401, a 500 with another text or an error without a
// status, would hit the halves just the same and is left to the caller.
bool SessionSyncService::_shouldIsolateProgressUploadError(const std::exception &error)
{
    const auto *api = dynamic_cast<const SessionSyncApiException *>(&error);
    if (!api || !api->statusCode())
        return false;
    if (*api->statusCode() == 400)
        return true;
    if (*api->statusCode() != 500)
        return false;
    const QString message = api->message().toLower();
    return message.contains(QLatin1String("progress sync save failed"))
           || message.contains(QLatin1String("progress sync payload"));
}

// ---- the category ------------------------------------------------------------------------

QCoro::Task<void> SessionSyncService::_uploadPendingProgress(User user, qint64 remoteUserId)
{
    if (user.role != QLatin1String("student"))
        co_return;
    // Rows whose content matches the last upload are dropped before either path starts, so with
    // nothing new no request is made from here.
    std::vector<ProgressEntry> rows = _progressRowsNotUploaded(user.id, remoteUserId);
    if (rows.empty())
        co_return;

    // A coroutine may not co_await inside a catch block, so the handler only sets this flag and
    // the fallback runs after it.
    bool chunksMissing = false;
    try {
        // The rows are passed as a copy because the fallback below may still need them; that later
        // call can move them.
        co_await _uploadPendingProgressChunks(rows, remoteUserId);
    } catch (const SessionSyncApiException &e) {
        // An error without a status compares unequal to 404 and is thrown on as well. Only a 404
        // is read as a server without the chunk endpoint.
        if (e.statusCode() != 404)
            throw;
        chunksMissing = true;
    }
    if (chunksMissing)
        co_await _uploadPendingProgressLegacy(std::move(rows), remoteUserId);
}

// Compares each row's present hash with the stored one, using a single read of all row states
// instead of one query per row. Rows whose course has no usable remote id are kept in the result;
// both upload paths skip them later.
std::vector<ProgressEntry> SessionSyncService::_progressRowsNotUploaded(qint64 studentId, qint64 remoteUserId)
{
    // By content, not by time: a row written while the clock stood before
    // the last upload is as changed as any other.
    const QHash<QString, SyncItemState> uploaded = m_stateRepository.readItemStatesNow(kProgressUpload, remoteUserId);
    // The cached value is itself optional, so a course without a remote id is also remembered and
    // not looked up again for its next row.
    QHash<qint64, std::optional<qint64>> remoteCourses;
    std::vector<ProgressEntry> out;
    for (ProgressEntry &row : m_database.listProgressEntriesForSyncUpload(studentId, std::nullopt)) {
        if (row.kpKey == AppDatabase::treeViewStateKey())
            continue;
        auto remote = remoteCourses.constFind(row.courseVersionId);
        if (remote == remoteCourses.constEnd())
            remote = remoteCourses.insert(row.courseVersionId, m_database.getRemoteCourseId(row.courseVersionId));
        if (*remote && **remote >= 1) {
            const auto state = uploaded.constFind(rowScope(**remote, row.kpKey.trimmed()));
            if (state != uploaded.constEnd()
                && state->contentHash == _hashProgressPayloadCore(row, **remote, remoteUserId))
                continue;
        }
        // The row is moved out of the temporary list, so this has to stay the last use of it in
        // the loop.
        out.push_back(std::move(row));
    }
    return out;
}

// Works in three passes: sort the rows into chapter groups and mark those with a change, build and
// encrypt one chunk for each marked group, then send the chunks in batches. States for sent rows
// are written only after the server has taken their batch, so an interrupted run repeats work but
// loses none.
QCoro::Task<void> SessionSyncService::_uploadPendingProgressChunks(std::vector<ProgressEntry> rows,
                                                                  qint64 remoteUserId)
{
    std::vector<ProgressChunkGroup> groups;
    // Maps a group key to a position in the vector rather than to a pointer, since growing the
    // vector may move its elements. The vector keeps the groups in the order their first row
    // appeared.
    QHash<QString, size_t> groupIndex;
    for (const ProgressEntry &row : rows) {
        if (row.kpKey == AppDatabase::treeViewStateKey())
            continue;
        const std::optional<qint64> remoteCourseId = m_database.getRemoteCourseId(row.courseVersionId);
        if (!remoteCourseId || *remoteCourseId < 1)
            continue;
        const QDateTime time = row.updatedAt.toUTC();
        const QString chapter = _extractSecondLevelChapter(row.kpKey);
        // Rows share a group when course and chapter agree: course 12 with chapter 2.3 gives
        // "12:2.3". The same text is later the scope of the chunk's stored state.
        const QString groupKey = QString::number(*remoteCourseId) + u':' + chapter;
        const QString scope = rowScope(*remoteCourseId, row.kpKey.trimmed());
        const QString hash = _hashProgressPayloadCore(row, *remoteCourseId, remoteUserId);
        auto it = groupIndex.constFind(groupKey);
        if (it == groupIndex.constEnd()) {
            it = groupIndex.insert(groupKey, groups.size());
            groups.push_back(ProgressChunkGroup{groupKey, *remoteCourseId, chapter, row.courseVersionId,
                                                 row.studentId, {}, false});
        }
        ProgressChunkGroup &group = groups[*it];
        group.members.push_back(ProgressChunkMember{row, scope, time, hash});

        const std::optional<SyncItemState> state =
            co_await m_stateRepository.readItemState(kProgressUpload, remoteUserId, scope);
        // One new or different row is enough to send the whole chapter. A row that already matches
        // only has its state written again with its current time.
        if (!state || state->contentHash != hash)
            group.changed = true;
        else
            _applyStateWrite({kProgressUpload, scope, hash, time, time}, remoteUserId);
    }

    CourseKeyCache courseKeys;
    QHash<qint64, QString> subjects;
    std::vector<PreparedProgressChunkUpload> prepared;
    for (const ProgressChunkGroup &group : groups) {
        if (!group.changed)
            continue;
        const CourseKeyBundle keys = co_await _courseKeysFor(courseKeys, group.remoteCourseId, remoteUserId);
        // A chunk carries the full chapter, so its rows are read afresh from the database; the
        // rows passed in are only the changed ones and would make an incomplete chunk.
        const std::vector<ProgressEntry> chapterRows =
            m_database.listProgressEntriesForChapterSyncUpload(group.chapterKey, group.courseVersionId,
                                                               group.studentId);
        std::vector<nlohmann::ordered_json> items;
        std::vector<SyncStateWrite> rowStates;
        // The epoch is the starting value for the latest row time: with rows from 10:00 and 10:05
        // the chunk is stamped 10:05.
        QDateTime chunkTime = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
        QString chunkSubject;
        for (const ProgressEntry &r : chapterRows) {
            auto subject = subjects.constFind(r.courseVersionId);
            if (subject == subjects.constEnd())
                subject = subjects.insert(r.courseVersionId, _resolveCourseSubject(r.courseVersionId));
            const QDateTime time = r.updatedAt.toUTC();
            items.push_back(_buildProgressPayload(r, group.remoteCourseId, *subject, keys));
            rowStates.push_back({kProgressUpload, rowScope(group.remoteCourseId, r.kpKey.trimmed()),
                                 _hashProgressPayloadCore(r, group.remoteCourseId, remoteUserId), time, time});
            chunkTime = _latestTimestamp(chunkTime, time);
            // The chunk takes the first subject that is not empty, in database order.
            if (chunkSubject.isEmpty())
                chunkSubject = *subject;
        }
        // Gives the items an order that depends on their content and not on how the database
        // returned them; otherwise the same chapter could hash differently from run to run. Keys
        // compare as text, so 1.10 comes before 1.2, and equal keys are ordered by their time
        // text.
        const auto sortKey = [](const nlohmann::ordered_json &item) {
            return std::pair(QString::fromStdString(item["kp_key"].get<std::string>()).trimmed(),
                             QString::fromStdString(item["updated_at"].get<std::string>()).trimmed());
        };
        std::stable_sort(items.begin(), items.end(),
                         [&](const auto &a, const auto &b) { return sortKey(a) < sortKey(b); });

        nlohmann::ordered_json chunk;
        chunk["version"] = 1;
        chunk["course_id"] = group.remoteCourseId;
        chunk["course_subject"] = progressText(chunkSubject);
        chunk["chapter_key"] = progressText(group.chapterKey);
        chunk["teacher_remote_user_id"] = keys.teacherUserId;
        chunk["student_remote_user_id"] = keys.studentUserId;
        chunk["updated_at"] = progressText(SyncTextForms::timeText(chunkTime));
        chunk["items"] = nlohmann::ordered_json(items);
        // Hashed before encryption, over the readable content, so that it can be compared with the
        // hash of an earlier run.
        const QString chunkHash = _hashCanonicalJson(chunk);
        const SyncStateWrite chunkState{kProgressChunkUpload, group.groupKey, chunkHash, chunkTime, chunkTime};

        const std::optional<SyncItemState> stored =
            co_await m_stateRepository.readItemState(kProgressChunkUpload, remoteUserId, group.groupKey);
        // This exact chunk was uploaded before, and only row states were missing or out of date.
        // They are brought up to date in one transaction and nothing is encrypted or sent.
        if (stored && stored->contentHash == chunkHash) {
            m_database.transaction([&] {
                for (const SyncStateWrite &w : rowStates)
                    _applyStateWrite(w, remoteUserId);
                _applyStateWrite(chunkState, remoteUserId);
            });
            continue;
        }
        const EncryptedEnvelope envelope = co_await m_crypto.encryptPayload(chunk, _recipientsOf(keys));
        const SyncTextForms::WireEnvelope wire = SyncTextForms::wireEnvelope(envelope);
        ProgressChunkUploadEntry entry;
        entry.courseId = group.remoteCourseId;
        entry.chapterKey = group.chapterKey;
        entry.itemCount = qint64(items.size());
        entry.updatedAt = SyncTextForms::timeText(chunkTime);
        entry.envelope = wire.base64;
        entry.envelopeHash = wire.hash;
        // The states travel with the entry until its upload succeeds. Writing them here would mark
        // rows as uploaded even if the request then failed.
        prepared.push_back(PreparedProgressChunkUpload{entry, std::move(rowStates), chunkState});
    }

    // The last batch may be shorter: if the size were 10, then 23 chunks would go as 10, 10 and 3.
    for (size_t start = 0; start < prepared.size(); start += kProgressChunkBatchSize) {
        const size_t end = std::min(prepared.size(), start + size_t(kProgressChunkBatchSize));
        QList<ProgressChunkUploadEntry> batch;
        for (size_t i = start; i < end; ++i)
            batch.append(prepared[i].entry);
        // If this throws, batches sent earlier keep their states, while this one and the later
        // ones have none written and are found again by the next run.
        co_await m_api.uploadProgressChunkBatch(batch);
        // The chunk's state and those of its rows are stored together, so a chunk is not recorded
        // as uploaded without its rows.
        m_database.transaction([&] {
            for (size_t i = start; i < end; ++i) {
                for (const SyncStateWrite &w : prepared[i].rowStates)
                    _applyStateWrite(w, remoteUserId);
                _applyStateWrite(prepared[i].chunkState, remoteUserId);
            }
        });
    }
}

// The fallback encrypts each changed row into an envelope of its own and gathers them all before
// the first request. Each entry is paired with the state to write once the server accepts it,
// which lets single rows succeed or fail on their own.
QCoro::Task<void> SessionSyncService::_uploadPendingProgressLegacy(std::vector<ProgressEntry> rows,
                                                                  qint64 remoteUserId)
{
    CourseKeyCache courseKeys;
    QHash<qint64, QString> subjects;
    std::vector<PendingProgressUpload> pending;
    for (const ProgressEntry &row : rows) {
        if (row.kpKey == AppDatabase::treeViewStateKey())
            continue;
        const std::optional<qint64> remoteCourseId = m_database.getRemoteCourseId(row.courseVersionId);
        if (!remoteCourseId || *remoteCourseId < 1)
            continue;
        const QDateTime time = row.updatedAt.toUTC();
        const QString scope = rowScope(*remoteCourseId, row.kpKey);
        const std::optional<SyncItemState> state =
            co_await m_stateRepository.readItemState(kProgressUpload, remoteUserId, scope);
        const QString hash = _hashProgressPayloadCore(row, *remoteCourseId, remoteUserId);
        if (state && state->contentHash == hash) {
            _applyStateWrite({kProgressUpload, scope, hash, time, time}, remoteUserId);
            continue;
        }
        // Keys are asked for only after the hash check, so a course with no changed rows needs
        // none; the cache is shared by all rows of this run.
        const CourseKeyBundle keys = co_await _courseKeysFor(courseKeys, *remoteCourseId, remoteUserId);
        auto subject = subjects.constFind(row.courseVersionId);
        if (subject == subjects.constEnd())
            subject = subjects.insert(row.courseVersionId, _resolveCourseSubject(row.courseVersionId));
        const nlohmann::ordered_json payload = _buildProgressPayload(row, *remoteCourseId, *subject, keys);
        const EncryptedEnvelope envelope = co_await m_crypto.encryptPayload(payload, _recipientsOf(keys));
        const SyncTextForms::WireEnvelope wire = SyncTextForms::wireEnvelope(envelope);
        ProgressUploadEntry entry;
        entry.courseId = *remoteCourseId;
        entry.kpKey = row.kpKey;
        entry.updatedAt = SyncTextForms::timeText(time);
        entry.envelope = wire.base64;
        entry.envelopeHash = wire.hash;
        pending.push_back(PendingProgressUpload{entry, {kProgressUpload, scope, hash, time, time}});
    }
    if (!pending.empty())
        co_await _uploadProgressInChunksWithIsolation(std::move(pending), remoteUserId);
}

// Sends the rows in slices and goes on after rows that were refused for their content, so one bad
// row does not hold back later slices. Other errors leave at once, with the slices already
// accepted still recorded.
QCoro::Task<void> SessionSyncService::_uploadProgressInChunksWithIsolation(std::vector<PendingProgressUpload> pending,
                                                                           qint64 remoteUserId)
{
    std::vector<FailedProgressUpload> failures;
    // One budget serves all slices, which bounds the splits of the whole run and not of each
    // slice.
    ProgressIsolationBudget budget;
    for (size_t start = 0; start < pending.size(); start += kProgressRowSliceSize) {
        const auto first = pending.begin() + qsizetype(start);
        const auto last = pending.begin() + qsizetype(std::min(pending.size(), start + size_t(kProgressRowSliceSize)));
        co_await _uploadProgressChunkWithIsolation(std::vector<PendingProgressUpload>(first, last), failures,
                                                   remoteUserId, budget);
    }
    // Thrown only after the last slice, so the caller learns of the refused rows although the good
    // ones are already stored as uploaded.
    if (!failures.empty())
        throw _progressFailureSummary(failures);
}

// Needs at least one failure, as it reads the first. Two failures could read "Progress sync failed
// for 2 item(s). First failure: course_id=12, kp_key=1.2.3 (status 400): ..."; without a status
// the bracket is dropped. The first failure's status is passed on for callers that test it.
SessionSyncApiException SessionSyncService::_progressFailureSummary(const std::vector<FailedProgressUpload> &failures)
{
    const FailedProgressUpload &first = failures.front();
    const std::optional<int> status = first.error.statusCode();
    const QString statusPart = status ? QStringLiteral(" (status %1)").arg(*status) : QString();
    return SessionSyncApiException(QStringLiteral("Progress sync failed for %1 item(s). First failure: course_id=%2, "
                                                  "kp_key=%3%4: %5")
                                       .arg(failures.size())
                                       .arg(first.entry.courseId)
                                       .arg(first.entry.kpKey, statusPart, first.error.message()),
                                   status);
}

// Tries the batch as a whole and splits it only on a refusal that concerns its content. With one
// bad row among 8, the batches of 8, 4 and 2 that hold it fail and are split, then the row fails
// alone: 7 requests and 3 units of budget, with the other 7 rows stored.
QCoro::Task<void> SessionSyncService::_uploadProgressChunkWithIsolation(std::vector<PendingProgressUpload> batch,
                                                                        std::vector<FailedProgressUpload> &failures,
                                                                        qint64 remoteUserId,
                                                                        ProgressIsolationBudget &budget)
{
    if (batch.empty())
        co_return;
    QList<ProgressUploadEntry> entries;
    for (const PendingProgressUpload &p : batch)
        entries.append(p.entry);
    // Holds the error beyond the catch block, because the recursive calls below use co_await,
    // which is not allowed inside a handler.
    std::optional<SessionSyncApiException> failure;
    try {
        co_await m_api.uploadProgressBatch(entries);
    } catch (const SessionSyncApiException &e) {
        if (!_shouldIsolateProgressUploadError(e))
            throw;
        failure = e;
    }
    if (!failure) {
        // Accepted rows are recorded right away, so they stay recorded even if another part of the
        // batch throws later.
        m_database.transaction([&] {
            for (const PendingProgressUpload &p : batch)
                _applyStateWrite(p.state, remoteUserId);
        });
        co_return;
    }
    // A single row cannot be split further, so it is noted as a failure and the run continues.
    // This comes before the budget check, so a lone bad row is still collected when the budget is
    // used up.
    if (batch.size() == 1) {
        failures.push_back(FailedProgressUpload{batch.front().entry, *failure});
        co_return;
    }
    // Ends the run when many rows are bad, instead of letting the halving multiply the requests.
    // The exception skips the summary, so its text gives the number of failures collected so far.
    if (budget.remaining <= 0)
        throw SessionSyncApiException(QStringLiteral("Progress sync isolation budget exhausted. Remaining failures=%1. "
                                                     "Last error: %2")
                                          .arg(failures.size())
                                          .arg(failure->message()),
                                      failure->statusCode());
    --budget.remaining;
    // With two rows or more, both halves are non-empty and smaller than the batch, so the
    // recursion ends; 5 rows split into 2 and 3.
    const auto middle = batch.begin() + qsizetype(batch.size() / 2);
    // The left half is finished before the right one starts, which keeps the failures in row order
    // and makes the first one reported the earliest.
    co_await _uploadProgressChunkWithIsolation(std::vector<PendingProgressUpload>(batch.begin(), middle), failures,
                                               remoteUserId, budget);
    co_await _uploadProgressChunkWithIsolation(std::vector<PendingProgressUpload>(middle, batch.end()), failures,
                                               remoteUserId, budget);
}
