// The session upload category: changed sessions of the signed-in user, in
// groups of one backend course and chapter, encrypted to the course's
// teacher and the student.
#include "services/sync/session_sync_service.h"

#include "db/app_database.h"
#include "security/crypto_primitives.h"
#include "services/sync/sync_state_repository.h"
#include "services/sync/sync_text_forms.h"

#include <algorithm>

namespace {
const QString kSessionUpload = QStringLiteral("session_upload");
const QString kSessionGroupUpload = QStringLiteral("session_group_upload");
// Per session sync id, the envelope hash of the copy last sent from here.
const QString kSentSessionCopy = QStringLiteral("session_sent");
// Per session sync id, the highest message id the server's copy carries.
const QString kSentMessagesOnServer = QStringLiteral("session_messages_on_server");

std::string uploadText(const QString &text) { return text.toStdString(); }

nlohmann::ordered_json timeOrNull(const std::optional<QDateTime> &time)
{
    if (!time)
        return nullptr;
    return uploadText(SyncTextForms::timeText(*time));
}

// One backend course and chapter, with its sessions in selection order.
struct SessionGroup {
    QString key;
    std::vector<SessionSyncService::PendingSessionUpload> sessions;
};
} // namespace

const QString SessionSyncService::_secondLevelChapterPattern = QStringLiteral("^(\\d+\\.\\d+)");

// ---- shared helpers ------------------------------------------------------------------

bool SessionSyncService::_isTimestampNewer(const QDateTime &time, const std::optional<QDateTime> &reference)
{
    return !reference || time.toUTC() > reference->toUTC();
}

QDateTime SessionSyncService::_latestTimestamp(const QDateTime &a, const QDateTime &b) { return b > a ? b : a; }

QString SessionSyncService::_hashEnvelope(const QString &text) { return SyncTextForms::hashText(text); }

QString SessionSyncService::_hashCanonicalJson(const nlohmann::ordered_json &map)
{
    return SyncTextForms::hashJson(map);
}

QString SessionSyncService::_extractSecondLevelChapter(const QString &kpKey) { return SyncTextForms::chapterKey(kpKey); }

void SessionSyncService::_markSessionUploaded(qint64 sessionId, const QDateTime &time)
{
    m_database.updateSessionSyncUploadedAt(sessionId, time.toUTC());
}

void SessionSyncService::_applyStateWrite(const SyncStateWrite &write, qint64 remoteUserId)
{
    m_stateRepository.writeItemStateNow(write.contentHash, write.domain, write.lastChangedAt, write.lastSyncedAt,
                                        remoteUserId, write.scopeKey);
}

void SessionSyncService::_checkCourseKeys(const CourseKeyBundle &keys, qint64 remoteCourseId, qint64 remoteUserId)
{
    const auto usable = [](const QString &text) {
        const auto decoded = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        return decoded && CryptoPrimitives::isUsableX25519PublicKey(*decoded);
    };
    // A teacher who has not yet signed in anywhere has published no key:
    // nothing is wrong with the course, the sessions wait until they do.
    if (keys.teacherPublicKey.trimmed().isEmpty() && keys.studentUserId == remoteUserId)
        throw StateError(QStringLiteral("The teacher of course %1 has no encryption key yet.").arg(remoteCourseId));
    // The student key may differ from the one stored here (another machine
    // may have made it), so it is not compared with ours.
    if (keys.studentUserId != remoteUserId || keys.teacherUserId < 1 || !usable(keys.teacherPublicKey)
        || !usable(keys.studentPublicKey))
        throw StateError(QStringLiteral("Course keys do not match for course %1.").arg(remoteCourseId));
}

QCoro::Task<CourseKeyBundle> SessionSyncService::_courseKeysFor(CourseKeyCache &cache, qint64 remoteCourseId,
                                                                qint64 remoteUserId)
{
    if (const auto it = cache.constFind(remoteCourseId); it != cache.constEnd())
        co_return *it;
    CourseKeyBundle keys = co_await m_api.getCourseKeys(remoteCourseId, remoteUserId);
    _checkCourseKeys(keys, remoteCourseId, remoteUserId);
    cache.insert(remoteCourseId, keys);
    co_return keys;
}

QList<RecipientPublicKey> SessionSyncService::_recipientsOf(const CourseKeyBundle &keys) const
{
    return {RecipientPublicKey{keys.teacherUserId, m_crypto.decodePublicKey(keys.teacherPublicKey.trimmed())},
            RecipientPublicKey{keys.studentUserId, m_crypto.decodePublicKey(keys.studentPublicKey.trimmed())}};
}

// ---- payload --------------------------------------------------------------------------

nlohmann::ordered_json SessionSyncService::_buildPayload(const ChatSession &session, const CourseVersion &course,
                                                         const std::optional<CourseNode> &node,
                                                         const std::vector<ChatMessage> &messages,
                                                         qint64 remoteCourseId, const CourseKeyBundle &keys,
                                                         const QString &studentUsername, const QDateTime &syncTime)
{
    nlohmann::ordered_json p;
    p["version"] = 1;
    p["session_sync_id"] = uploadText(session.syncId.value_or(QString()));
    p["course_id"] = remoteCourseId;
    p["course_subject"] = uploadText(course.subject);
    p["kp_key"] = uploadText(session.kpKey);
    p["kp_title"] = uploadText(node ? node->title : QString());
    p["session_title"] = uploadText(session.title.value_or(QString()));
    p["started_at"] = uploadText(SyncTextForms::timeText(session.startedAt));
    p["ended_at"] = timeOrNull(session.endedAt);
    p["summary_text"] = uploadText(session.summaryText.value_or(QString()));
    p["control_state_json"] = uploadText(session.controlStateJson.value_or(QString()));
    p["control_state_updated_at"] = timeOrNull(session.controlStateUpdatedAt);
    p["evidence_state_json"] = uploadText(session.evidenceStateJson.value_or(QString()));
    p["evidence_state_updated_at"] = timeOrNull(session.evidenceStateUpdatedAt);
    p["student_remote_user_id"] = keys.studentUserId;
    p["student_username"] = uploadText(studentUsername);
    p["teacher_remote_user_id"] = keys.teacherUserId;
    p["updated_at"] = uploadText(SyncTextForms::timeText(syncTime));
    auto list = nlohmann::ordered_json::array();
    for (const ChatMessage &m : messages) {
        nlohmann::ordered_json message;
        message["role"] = uploadText(m.role);
        message["content"] = uploadText(m.content);
        message["raw_content"] = uploadText(m.rawContent.value_or(QString()));
        message["parsed_json"] = uploadText(m.parsedJson.value_or(QString()));
        message["action"] = uploadText(m.action.value_or(QString()));
        message["created_at"] = uploadText(SyncTextForms::timeText(m.createdAt));
        list.push_back(std::move(message));
    }
    p["messages"] = std::move(list);
    return p;
}

QString SessionSyncService::_hashSessionUploadGroup(const std::vector<PendingSessionUpload> &sessions)
{
    QStringList lines;
    for (const PendingSessionUpload &s : sessions)
        lines.append(s.syncId + u'|' + SyncTextForms::timeText(s.syncTime));
    // QString's operator< compares UTF-16 code units, the character codes.
    std::sort(lines.begin(), lines.end());
    return SyncTextForms::hashText(lines.join(u'\n'));
}

// ---- the category -----------------------------------------------------------------------

QCoro::Task<void> SessionSyncService::_uploadPendingSessions(User user, qint64 remoteUserId)
{
    const std::vector<ChatSession> changed = m_database.getSessionsChangedForSync();
    if (changed.empty())
        co_return;

    std::vector<SessionGroup> groups;
    QHash<QString, size_t> groupIndex;
    // Sync ids given here are written in one go.
    m_database.transaction([&] {
        for (const ChatSession &row : changed) {
            // A teacher's machine also holds downloaded sessions of students.
            if (row.studentId != user.id)
                continue;
            const ChatSession session = _ensureSessionSyncMeta(row);
            const QString syncId = session.syncId.value_or(QString()).trimmed();
            if (syncId.isEmpty())
                continue;
            const std::optional<qint64> remoteCourseId = m_database.getRemoteCourseId(session.courseVersionId);
            if (!remoteCourseId || *remoteCourseId < 1)
                continue;
            const QDateTime syncTime = session.syncUpdatedAt.value_or(_now()).toUTC();
            const QString key =
                QString::number(*remoteCourseId) + u':' + _extractSecondLevelChapter(session.kpKey);
            auto it = groupIndex.constFind(key);
            if (it == groupIndex.constEnd()) {
                it = groupIndex.insert(key, groups.size());
                groups.push_back(SessionGroup{key, {}});
            }
            groups[*it].sessions.push_back(PendingSessionUpload{session, syncId, syncTime, *remoteCourseId});
        }
    });

    CourseKeyCache courseKeys;
    for (const SessionGroup &group : groups) {
        QDateTime latest = group.sessions.front().syncTime;
        for (const PendingSessionUpload &s : group.sessions)
            latest = _latestTimestamp(latest, s.syncTime);
        const QString groupHash = _hashSessionUploadGroup(group.sessions);
        const std::optional<SyncItemState> state =
            co_await m_stateRepository.readItemState(kSessionGroupUpload, remoteUserId, group.key);
        const auto markAll = [&] {
            for (const PendingSessionUpload &s : group.sessions)
                _markSessionUploaded(s.session.id, s.syncTime);
        };
        // Times are whole seconds: a session that joined the group in the
        // second of its last upload, or with an older time, is not "after"
        // it; only an equal group hash shows that nothing is new.
        const bool sameHash = state && state->contentHash == groupHash;
        if (sameHash && state->lastSyncedAt.isValid() && !_isTimestampNewer(latest, state->lastSyncedAt)) {
            m_database.transaction(markAll);
            continue;
        }
        if (!sameHash)
            co_await _uploadSessionGroup(user, group.sessions, courseKeys, remoteUserId);
        m_database.transaction([&] {
            if (sameHash)
                markAll();
            _applyStateWrite({kSessionGroupUpload, group.key, groupHash, latest, latest}, remoteUserId);
        });
    }
}

QCoro::Task<void> SessionSyncService::_uploadSessionGroup(User user, std::vector<PendingSessionUpload> sessions,
                                                          CourseKeyCache &courseKeys, qint64 remoteUserId)
{
    QList<SessionUploadEntry> entries;
    std::vector<PreparedSessionUpload> prepared;
    // Beside each prepared session: the copy sent and the messages the
    // server then holds.
    std::vector<std::pair<SyncStateWrite, SyncStateWrite>> sentStates;
    // One read for the whole group instead of one per session. A message
    // written meanwhile moves its session's sync time, so the next run sends it.
    std::vector<qint64> sessionIds;
    sessionIds.reserve(sessions.size());
    for (const PendingSessionUpload &pending : sessions)
        sessionIds.push_back(pending.session.id);
    const QHash<qint64, std::vector<ChatMessage>> messagesBySession = m_database.getMessagesForSessions(sessionIds);
    for (const PendingSessionUpload &pending : sessions) {
        const ChatSession &session = pending.session;
        const std::optional<SyncItemState> uploadState =
            co_await m_stateRepository.readItemState(kSessionUpload, remoteUserId, pending.syncId);
        // Every session here has changes the server has not had: a download
        // never replaced them (local rows win), so neither a newer server copy
        // nor a sync time older than the last upload (a clock set back) holds
        // them back; an unchanged payload is told by its hash below.
        const CourseKeyBundle keys = co_await _courseKeysFor(courseKeys, pending.remoteCourseId, remoteUserId);
        const std::optional<CourseVersion> course = m_database.getCourseVersionById(session.courseVersionId);
        if (!course)
            continue;
        const std::optional<CourseNode> node = m_database.getCourseNodeByKey(course->id, session.kpKey);
        const std::vector<ChatMessage> messages = messagesBySession.value(session.id);
        const nlohmann::ordered_json payload = _buildPayload(session, *course, node, messages, pending.remoteCourseId,
                                                             keys, user.username, pending.syncTime);
        const QString hash = _hashCanonicalJson(payload);
        const SyncStateWrite state{kSessionUpload, pending.syncId, hash, pending.syncTime, pending.syncTime};
        qint64 lastMessageId = 0;
        for (const ChatMessage &m : messages)
            lastMessageId = std::max(lastMessageId, m.id);
        const SyncStateWrite onServer{kSentMessagesOnServer, pending.syncId, QString::number(lastMessageId),
                                      pending.syncTime, pending.syncTime};
        if (uploadState && uploadState->contentHash == hash) {
            m_database.transaction([&] {
                _markSessionUploaded(session.id, pending.syncTime);
                _applyStateWrite(state, remoteUserId);
            });
            continue;
        }
        const EncryptedEnvelope envelope = co_await m_crypto.encryptPayload(payload, _recipientsOf(keys));
        const SyncTextForms::WireEnvelope wire = SyncTextForms::wireEnvelope(envelope);
        SessionUploadEntry entry;
        entry.sessionSyncId = QString::fromStdString(payload["session_sync_id"].get<std::string>());
        entry.courseId = pending.remoteCourseId;
        entry.studentUserId = keys.studentUserId;
        entry.chapterKey = _extractSecondLevelChapter(session.kpKey);
        entry.updatedAt = QString::fromStdString(payload["updated_at"].get<std::string>());
        entry.envelope = wire.base64;
        entry.envelopeHash = wire.hash;
        entries.append(entry);
        prepared.push_back(PreparedSessionUpload{session.id, pending.syncTime, state});
        sentStates.push_back(
            {{kSentSessionCopy, pending.syncId, wire.hash, pending.syncTime, pending.syncTime}, onServer});
    }
    if (entries.isEmpty())
        co_return;

    bool batchMissing = false;
    try {
        co_await m_api.uploadSessionBatch(entries);
    } catch (const SessionSyncApiException &e) {
        // A server without the batch endpoint takes the sessions one by one.
        if (e.statusCode() != 404)
            throw;
        batchMissing = true;
    }
    if (batchMissing) {
        for (const SessionUploadEntry &e : entries)
            co_await m_api.uploadSession(e.chapterKey, e.courseId, e.envelope, e.envelopeHash, e.sessionSyncId,
                                         e.studentUserId, e.updatedAt);
    }
    // Marks and states only after the sending succeeded, in one commit.
    m_database.transaction([&] {
        for (size_t i = 0; i < prepared.size(); ++i) {
            _markSessionUploaded(prepared[i].sessionId, prepared[i].syncTime);
            _applyStateWrite(prepared[i].state, remoteUserId);
            _applyStateWrite(sentStates[i].first, remoteUserId);
            _applyStateWrite(sentStates[i].second, remoteUserId);
        }
    });
}
