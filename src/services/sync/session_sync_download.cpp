// The download category: manifest, per-item decisions, fetch and the order in
// which fetched items are applied; and the forced pull that runs it.
#include "services/sync/session_sync_service.h"

#include "core/errors.h"
#include "db/app_database.h"
#include "db/db_time.h"
#include "db/session_messages.h"
#include "security/pin_hasher.h"
#include "services/sync/sync_state_repository.h"
#include "services/sync/user_key_service.h"

#include <QDebug>

namespace {
// The import writes item states under these same three domain texts and the decisions here read
// them, so a text changed on one side alone would make known copies look new and fetch them again.
const QString kSessionDownload = QStringLiteral("session_download");
const QString kProgressDownload = QStringLiteral("progress_download");
const QString kProgressChunkDownload = QStringLiteral("progress_chunk_download");
// Per session sync id, the highest message id the server's copy carries
// (written by the upload and the import).
const QString kCountedMessagesOnServer = QStringLiteral("session_messages_on_server");
// Per session sync id, the envelope hash of the copy last sent from here.
const QString kSessionSent = QStringLiteral("session_sent");

// The two known exception types hand over their message as a QString; whatever else derives from
// std::exception is read through what() as UTF-8. The result ends up in the error that closes a
// partly failed download.
QString failureMessage(const std::exception &error)
{
    if (auto *app = dynamic_cast<const AppException *>(&error))
        return app->message();
    if (auto *api = dynamic_cast<const SessionSyncApiException *>(&error))
        return api->message();
    return QString::fromUtf8(error.what());
}

// Clears the running flag however the call ends.
struct RunningFlagReset {
    // A reference to the caller's flag, so the flag has to outlive this object. As a local of a
    // coroutine it lives in the coroutine frame and is destroyed on return as well as on a throw.
    bool &flag;
    ~RunningFlagReset() { flag = false; }
};
} // namespace

// ---- forced pull -------------------------------------------------------------------

QCoro::Task<void> SessionSyncService::forcePullFromServer(User user)
{
    // A call made while another run holds the flag returns at once without work and without an
    // error, so finishing normally does not prove that a pull took place.
    if (m_running)
        co_return;
    m_running = true;
    RunningFlagReset guard{m_running};
    // Comes after the guard, so that a throw for a user without a remote id still clears the
    // running flag.
    const qint64 remoteUserId = _requireRemoteUserId(user);
    // The key is loaded before anything is deleted: when it is missing the call throws with the
    // local rows and the sync state still in place.
    const std::optional<X25519KeyPair> keyPair = co_await m_userKeys._loadLocalKeyPair(remoteUserId);
    if (!keyPair)
        throw StateError(QStringLiteral("Session sync key is not ready. Log out and log in again first."));
    // For a student the local sessions and progress go first, including what was never uploaded;
    // countLocalOnlyData tells beforehand how much that is. For other roles the rows stay and the
    // download merges into them.
    if (user.role == QLatin1String("student"))
        _clearLocalStudentSessionAndProgressData(user.id);
    // Has to precede the download. With the old ETag the server could answer that nothing changed,
    // and with the old item hashes _shouldFetchSessionManifestItem would turn down sessions whose
    // rows were just deleted.
    co_await _resetDownloadSyncState(remoteUserId);
    const X25519KeyPair pair = *keyPair;
    // A named function: a temporary argument inside co_await is destroyed
    // twice by this compiler.
    std::function<QCoro::Task<void>()> download = [this, user, remoteUserId, pair]() {
        // The lambda holds its own copies of the user, id and key pair, and _downloadRemoteData
        // takes them by value again, so its frame does not depend on the lambda's captures after
        // the first suspension.
        return _downloadRemoteData(user, remoteUserId, pair);
    };
    co_await _runCategoryIfDue(download, true, remoteUserId, SessionSyncService::kCategoryDownload);
}

// Sessions the server never had, and messages written after the last copy
// the server holds of their session (all of them where that is not known).
SessionSyncService::LocalOnlyData SessionSyncService::countLocalOnlyData(const User &user)
{
    LocalOnlyData out;
    const qint64 remoteUserId = user.remoteUserId.value_or(0);
    // Without a remote user id there are no marks to read. The empty map leaves the lower bound at
    // 0 for each session below, so all of its messages are counted.
    const QHash<QString, SyncItemState> onServer =
        remoteUserId > 0 ? m_stateRepository.readItemStatesNow(kCountedMessagesOnServer, remoteUserId)
                         : QHash<QString, SyncItemState>();
    // The two IS NULL tests are needed beside the comparison: in SQL a comparison with NULL is not
    // true, so a session that was never uploaded would otherwise drop out of the result.
    const std::vector<ChatSession> changed = m_database.selectRows<ChatSession>(
        QStringLiteral("\"student_id\" = ? AND (\"sync_uploaded_at\" IS NULL OR \"sync_updated_at\" IS NULL OR "
                       "\"sync_uploaded_at\" <> \"sync_updated_at\")"),
        {user.id});
    for (const ChatSession &session : changed) {
        // Never uploaded nor downloaded: all of it exists only here.
        const bool onlyHere = !session.syncUploadedAt;
        qint64 after = 0;
        if (!onlyHere) {
            // The trimmed sync id is the key under which noteMessagesOnServer files the mark; an
            // untrimmed lookup could miss it and count the whole session.
            const auto mark = onServer.constFind(session.syncId.value_or(QString()).trimmed());
            // The content hash field holds a message id as decimal text in this domain. A mark of
            // "40" makes 40 the lower bound for the count; text that is no number converts to 0,
            // which counts all messages.
            if (mark != onServer.cend())
                after = mark->contentHash.toLongLong();
        }
        const qint64 messages = SessionMessages::countAfter(m_database, session.id, after);
        // A session that exists only here counts even with no messages. One the server has seen
        // counts only for messages past the mark, so a changed title alone adds nothing to the
        // totals.
        if (onlyHere || messages > 0) {
            ++out.sessions;
            out.messages += messages;
        }
    }
    out.progressRows = qint64(_progressRowsNotUploaded(user.id, remoteUserId).size());
    return out;
}

// Puts the download back to a state as if nothing had been fetched: cursors first, then the
// recorded item states. Each step is awaited by itself, so a failure part way leaves the earlier
// ones done.
QCoro::Task<void> SessionSyncService::_resetDownloadSyncState(qint64 remoteUserId)
{
    co_await m_stateRepository.deleteSessionSyncCursor(remoteUserId);
    co_await m_stateRepository.deleteProgressSyncCursor(remoteUserId);
    // The three item domains are the ones the fetch decisions consult. One left out here would
    // keep its old hashes, and unchanged items of that kind would not be fetched again.
    static const QString domains[] = {QStringLiteral("download_manifest"), kSessionDownload, kProgressDownload,
                                      kProgressChunkDownload};
    // The reference stays valid across the suspension in the loop because the array is static and
    // does not live on a stack that could be gone.
    for (const QString &domain : domains)
        co_await m_stateRepository.clearSyncDomainState(domain, remoteUserId);
    co_await m_stateRepository.clearSyncDomainState(SessionSyncService::kCategoryDownload, remoteUserId, false, false);
}

// Messages and calls are found through a subquery on the student's sessions, so they have to be
// deleted before the sessions. The other way round the subquery would match nothing and the rows
// would stay behind.
void SessionSyncService::_clearLocalStudentSessionAndProgressData(qint64 studentId)
{
    const QString ofStudentSessions =
        QStringLiteral("\"session_id\" IN (SELECT \"id\" FROM \"chat_sessions\" WHERE \"student_id\" = ?)");
    m_database.transaction([&] {
        m_database.deleteWhere<ChatMessage>(ofStudentSessions, {studentId});
        m_database.deleteWhere<LlmCall>(ofStudentSessions, {studentId});
        m_database.deleteWhere<ChatSession>(QStringLiteral("\"student_id\" = ?"), {studentId});
        m_database.deleteWhere<ProgressEntry>(QStringLiteral("\"student_id\" = ?"), {studentId});
        // Catches the calls filed under the student directly, which the delete by session does not
        // reach when they belong to none of the student's sessions.
        m_database.deleteWhere<LlmCall>(QStringLiteral("\"student_id\" = ?"), {studentId});
    });
}

// ---- keys and decisions --------------------------------------------------------------

QString SessionSyncService::_downloadManifestScopeKey(const User &user)
{
    // Every role other than student shares the teacher key. The ETag is read and written under
    // this key within one download, so both have to use the same value.
    return user.role == QLatin1String("student") ? QStringLiteral("student") : QStringLiteral("teacher");
}

// Joins student, course and trimmed key with colons: student 7, course 12 and " 1.2 " give
// "7:12:1.2". A student id below 1 is written as 0, giving "0:12:1.2".
QString SessionSyncService::_progressDownloadScopeKey(qint64 courseId, const QString &kpKey, qint64 studentUserId)
{
    return QString::number(studentUserId >= 1 ? studentUserId : 0) + u':' + QString::number(courseId) + u':' +
           kpKey.trimmed();
}

// Same form as the row key, with the chapter last; a blank chapter is spelled out, so student 7
// and course 12 give "7:12:ungrouped". Requests, answers and recorded states are matched by this
// text.
QString SessionSyncService::_progressChunkDownloadScopeKey(const QString &chapterKey, qint64 courseId,
                                                           qint64 studentUserId)
{
    const QString chapter = chapterKey.trimmed();
    return QString::number(studentUserId >= 1 ? studentUserId : 0) + u':' + QString::number(courseId) + u':' +
           (chapter.isEmpty() ? QStringLiteral("ungrouped") : chapter);
}

// The hash the server gave wins after trimming. Where it is blank the trimmed fallback text is
// hashed instead, so the result is never an empty text standing for a copy.
QString SessionSyncService::_resolveSyncHash(const QString &fallbackText, const QString &envelopeHash)
{
    const QString given = envelopeHash.trimmed();
    if (!given.isEmpty())
        return given;
    return PinHasher::hash(fallbackText.trimmed());
}

// Puts the student id before keys that come as course and key: for student 7, "12:1.2" becomes
// "7:12:1.2". That has to equal the form of _progressDownloadScopeKey, or the lookups by scope
// find nothing.
QHash<QString, QDateTime> SessionSyncService::_scopeProgressUpdatedAtByStudentRemoteId(
    const QHash<QString, QDateTime> &times, qint64 studentRemoteId)
{
    QHash<QString, QDateTime> scoped;
    scoped.reserve(times.size());
    const QString prefix = QString::number(studentRemoteId) + u':';
    for (auto it = times.cbegin(); it != times.cend(); ++it)
        scoped.insert(prefix + it.key(), it.value().toUTC());
    return scoped;
}

// A missing or unreadable time becomes the present moment. The item then looks newer than times
// recorded earlier, which leans the decisions towards fetching rather than passing it over.
QDateTime SessionSyncService::_serverTime(const QString &text)
{
    if (const std::optional<QDateTime> parsed = dbtime::parseIsoDateTime(text.trimmed()))
        return parsed->toUTC();
    return QDateTime::currentDateTimeUtc();
}

// The order of the tests is the rule: an already handled copy is skipped, an unknown session
// fetched, a copy from elsewhere fetched, unsent local changes kept, and only then do the times
// decide.
bool SessionSyncService::_shouldFetchSessionManifestItem(const SessionSyncManifestItem &item, qint64 remoteUserId)
{
    const QString syncId = QString::fromUtf8(item.sessionSyncId).trimmed();
    if (syncId.isEmpty())
        return false;
    const QDateTime serverTime = _serverTime(QString::fromUtf8(item.updatedAt));
    const std::optional<SyncItemState> state = m_stateRepository.readItemStateNow(kSessionDownload, remoteUserId, syncId);
    // Both conditions are needed to skip here. The same hash with a later server time, or another
    // hash with an old time, goes on to the tests below.
    if (state && !(serverTime > state->lastChangedAt) && _resolveSyncHash(syncId, QString::fromUtf8(item.envelopeHash)) == state->contentHash)
        return false;
    const std::vector<ChatSession> local =
        m_database.selectRows<ChatSession>(QStringLiteral("\"sync_id\" = ?"), {syncId}, QStringLiteral("LIMIT 1"));
    // Comes after the recorded state on purpose: a session once fetched and since deleted here is
    // not brought back by an unchanged copy.
    if (local.empty())
        return true;
    // A copy of a session this device knows that it has neither fetched nor
    // sent: another device continued the session. It is fetched whatever the
    // times say; the import keeps what both wrote.
    const QString itemHash = _resolveSyncHash(syncId, QString::fromUtf8(item.envelopeHash));
    const std::optional<SyncItemState> sent = m_stateRepository.readItemStateNow(kSessionSent, remoteUserId, syncId);
    // With "A" fetched and "B" sent, a copy "C" is fetched at once, while "B" goes on to the tests
    // below. With neither record present nothing can be concluded, and the condition is false.
    if ((state || sent) && (!state || state->contentHash != itemHash) && (!sent || sent->contentHash != itemHash))
        return true;
    // Changes made here and never uploaded win over the server's copy; the
    // upload sends them.
    if (_hasUnsentChanges(local.front()))
        return false;
    // A session without a sync time is judged by its start. Equal times fetch; the local copy
    // holds the server's back only when it is strictly later.
    const QDateTime localTime = local.front().syncUpdatedAt.value_or(local.front().startedAt).toUTC();
    return !(localTime > serverTime);
}

// Local rows play no part here, because a chunk holds many of them. _planProgressRow decides for
// each row once the chunk has been opened.
bool SessionSyncService::_shouldFetchProgressChunkManifestItem(const ProgressSyncChunkManifestItem &item,
                                                               qint64 remoteUserId)
{
    const QString scope = _progressChunkDownloadScopeKey(item.chapterKey, item.courseId, item.studentUserId);
    const std::optional<SyncItemState> state =
        m_stateRepository.readItemStateNow(kProgressChunkDownload, remoteUserId, scope);
    return !(state && state->contentHash == _resolveSyncHash(scope, QString::fromUtf8(item.envelopeHash)) &&
             !(_serverTime(QString::fromUtf8(item.updatedAt)) > state->lastChangedAt));
}

bool SessionSyncService::_shouldFetchProgressRowManifestItem(const ProgressSyncManifestItem &item,
                                                             const QHash<QString, QDateTime> &localProgressTimes,
                                                             qint64 remoteUserId)
{
    // Without a course and a key there is no scope to ask for or to record under, so the item is
    // passed over in silence.
    if (item.courseId < 1 || item.kpKey.trimmed().isEmpty())
        return false;
    const QString scope = _progressDownloadScopeKey(item.courseId, item.kpKey, item.studentUserId);
    const QDateTime serverTime = _serverTime(QString::fromUtf8(item.updatedAt));
    // The map holds only rows with changes the server has not had, and is empty for a teacher. On
    // equal times the local row stands and the server's row is not fetched.
    const auto local = localProgressTimes.constFind(scope);
    if (local != localProgressTimes.cend() && !(serverTime > *local))
        return false;
    const std::optional<SyncItemState> state = m_stateRepository.readItemStateNow(kProgressDownload, remoteUserId, scope);
    return !state || _resolveSyncHash(scope, QString::fromUtf8(item.envelopeHash)) != state->contentHash || serverTime > state->lastChangedAt;
}

QCoro::Task<void> SessionSyncService::_writeSyncListEtag(std::optional<QString> etag, qint64 remoteUserId,
                                                         QString scope)
{
    // A response without an ETag leaves the stored one untouched instead of overwriting it with an
    // empty text.
    const QString trimmed = etag.value_or(QString()).trimmed();
    if (!trimmed.isEmpty())
        co_await m_stateRepository.writeListEtag(trimmed, remoteUserId, scope);
}

// ---- one download --------------------------------------------------------------------

QCoro::Task<void> SessionSyncService::_downloadRemoteData(User user, qint64 remoteUserId, X25519KeyPair keyPair)
{
    // For any other role only sessions are downloaded; the flag also keeps progress items out of
    // the request should the manifest list some.
    const bool includeProgress = user.role == QLatin1String("student") || user.role == QLatin1String("teacher");
    const QString scope = _downloadManifestScopeKey(user);
    const std::optional<QString> storedEtag = co_await m_stateRepository.readListEtag(remoteUserId, scope);
    const SyncDownloadManifestResult manifest = co_await m_api.getDownloadManifest(storedEtag, includeProgress);
    // Leaves before any local row is read. The stored ETag still describes the server's state, so
    // nothing has to be written.
    if (manifest.notModified)
        co_return;

    // The times of the student's rows with changes the server has not had:
    // only those hold back a server copy by time. A row as it was last
    // uploaded or imported gives way to any other copy the server holds,
    // whatever the clocks said when each was written.
    QHash<QString, QDateTime> localProgressTimes;
    if (user.role == QLatin1String("student")) {
        QSet<QString> unsent;
        // A row whose course has no remote id is left out, since no scope key can be built for it
        // and no manifest item could match it.
        for (const ProgressEntry &row : _progressRowsNotUploaded(user.id, remoteUserId))
            if (const std::optional<qint64> course = m_database.getRemoteCourseId(row.courseVersionId))
                unsent.insert(_progressDownloadScopeKey(*course, row.kpKey, remoteUserId));
        const QHash<QString, QDateTime> times = _scopeProgressUpdatedAtByStudentRemoteId(
            m_database.getProgressUpdatedAtByRemoteCourseAndKp(user.id), remoteUserId);
        for (auto it = times.cbegin(); it != times.cend(); ++it)
            if (unsent.contains(it.key()))
                localProgressTimes.insert(it.key(), it.value());
    }

    SyncDownloadFetchRequest request;
    // Filled with the same key builders that check the answer below. A difference in trimming or
    // in the order of parts would make wanted items count as not asked for.
    QSet<QString> askedSessions, askedChunks, askedRows;
    for (const SessionSyncManifestItem &item : manifest.sessions) {
        if (!_shouldFetchSessionManifestItem(item, remoteUserId))
            continue;
        const QString syncId = QString::fromUtf8(item.sessionSyncId).trimmed();
        request.sessionSyncIds.append(syncId);
        askedSessions.insert(syncId);
    }
    if (includeProgress) {
        for (const ProgressSyncChunkManifestItem &item : manifest.progressChunks) {
            if (!_shouldFetchProgressChunkManifestItem(item, remoteUserId))
                continue;
            request.progressChunks.append({item.studentUserId, item.courseId, item.chapterKey.trimmed()});
            askedChunks.insert(_progressChunkDownloadScopeKey(item.chapterKey, item.courseId, item.studentUserId));
        }
        for (const ProgressSyncManifestItem &item : manifest.progressRows) {
            if (!_shouldFetchProgressRowManifestItem(item, localProgressTimes, remoteUserId))
                continue;
            request.progressRows.append({item.studentUserId, item.courseId, item.kpKey.trimmed()});
            askedRows.insert(_progressDownloadScopeKey(item.courseId, item.kpKey, item.studentUserId));
        }
    }

    // With nothing to ask for, the fetch is skipped but the new ETag is still stored at the end,
    // since the manifest has been dealt with in full.
    if (!request.sessionSyncIds.isEmpty() || !request.progressChunks.isEmpty() || !request.progressRows.isEmpty()) {
        const SyncDownloadFetchResult fetched = co_await m_api.fetchDownloadPayload(request);
        int failures = 0;
        QString firstFailure;
        // Counts each failure but keeps the text of the first: three failed items give one error
        // that says 3 and quotes the earliest.
        const auto fail = [&](const std::exception &error) {
            if (failures++ == 0)
                firstFailure = failureMessage(error);
        };
        // Only what was asked for is applied: the server picks what it answers.
        for (const SessionSyncItem &item : fetched.sessions) {
            if (!askedSessions.contains(item.sessionSyncId.trimmed())) {
                qWarning() << "Sync download: ignoring a session that was not asked for";
                continue;
            }
            // One bad item does not stop the rest. Items applied here have their states recorded,
            // so a repeat after a failure skips them by hash.
            try {
                co_await _applyDownloadedSessionItem(user, item, keyPair, remoteUserId);
            } catch (const std::exception &error) {
                fail(error);
            }
        }
        // Chunks come before single rows, and both work on the same localProgressTimes, so a
        // single row is judged against what a chunk has just merged.
        for (const ProgressSyncChunkItem &item : fetched.progressChunks) {
            if (!askedChunks.contains(_progressChunkDownloadScopeKey(item.chapterKey, item.courseId, item.studentUserId))) {
                qWarning() << "Sync download: ignoring a progress chunk that was not asked for";
                continue;
            }
            try {
                co_await _applyDownloadedProgressChunk(user, item, keyPair, localProgressTimes, remoteUserId);
            } catch (const std::exception &error) {
                fail(error);
            }
        }
        for (const ProgressSyncItem &item : fetched.progressRows) {
            if (!askedRows.contains(_progressDownloadScopeKey(item.courseId, item.kpKey, item.studentUserId))) {
                qWarning() << "Sync download: ignoring a progress row that was not asked for";
                continue;
            }
            try {
                co_await _applyDownloadedProgressItem(user, item, keyPair, localProgressTimes, remoteUserId);
            } catch (const std::exception &error) {
                fail(error);
            }
        }
        // Without the ETag the next run reads the whole manifest again and
        // fetches what is still missing; with it, it would get 304.
        if (failures > 0)
            throw StateError(QStringLiteral("Sync download failed for %1 item(s). First failure: %2")
                                 .arg(failures)
                                 .arg(firstFailure));
    }
    // The last step, reached only when no item failed. Stored any earlier, the ETag would hide
    // items that have not been applied yet.
    co_await _writeSyncListEtag(manifest.etag, remoteUserId, scope);
}
