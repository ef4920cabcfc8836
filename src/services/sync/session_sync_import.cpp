// Import of downloaded sessions and progress: envelopes checked and opened,
// payloads read with their own rules, placed and merged.
#include "services/sync/session_sync_service.h"

#include "core/errors.h"
#include "core/json_depth.h"
#include "db/app_database.h"
#include "db/db_time.h"
#include "db/session_messages.h"
#include "security/pin_hasher.h"
#include "core/json_fields.h"
#include "services/sync/sync_state_repository.h"

#include <algorithm>
#include <QStringDecoder>

#include <cmath>

namespace {
// The fetch decisions of the download read item states under these same texts. They have to stay
// equal on both sides, or imported copies are not recognised and come in again.
const QString kImportSessionDownload = QStringLiteral("session_download");
const QString kImportProgressDownload = QStringLiteral("progress_download");
const QString kImportProgressChunkDownload = QStringLiteral("progress_chunk_download");
// Per session sync id, the highest message id the server's copy carries.
const QString kImportMessagesOnServer = QStringLiteral("session_messages_on_server");

// One shared null with static lifetime, so that field() can return a reference even where there is
// no value to refer to.
const nlohmann::json &nullJson()
{
    static const nlohmann::json value;
    return value;
}

// A missing key gives the shared null, and so does a value that is not an object, for which find
// returns end(). The reference points into the object, which has to outlive it.
const nlohmann::json &field(const nlohmann::json &object, const char *key)
{
    auto it = object.find(key);
    return it == object.end() ? nullJson() : *it;
}

// A key that is there with an explicit null counts as absent, so senders may use either form.
bool isPresent(const nlohmann::json &object, const char *key) { return !field(object, key).is_null(); }

// The envelope's JSON text from its wire form (standard base64 of UTF-8).
QString envelopeText(const QString &envelope)
{
    const QByteArray bytes = SessionCryptoService::decodeBase64(envelope.trimmed());
    // In stateless mode a sequence cut off at the end of the data is reported as an error, instead
    // of being held back for a next call that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens in this conversion to QString, so the error flag can be asked for only
    // afterwards.
    QString text = decoder(bytes);
    if (decoder.hasError())
        throw FormatException(QStringLiteral("Invalid UTF-8 in sync envelope."));
    return text;
}

// The parsed text, or none when it is JSON but not an object.
std::optional<nlohmann::json> parseObject(const QString &text)
{
    const std::string utf8Text = text.toStdString();
    // Depth is measured on the raw text, before the parser builds a tree from it. The exception
    // has its own type because _applyDownloadedSessionItem records such an envelope as handled,
    // unlike other failures.
    if (JsonDepth::violation(utf8Text) != std::string_view::npos)
        throw NestedTooDeeplyException(QStringLiteral("Sync envelope is nested too deeply (more than %1 levels).")
                                           .arg(JsonDepth::kMaxDepth));
    nlohmann::json decoded;
    // The parser's own exception is turned into a FormatException here, so the callers see one
    // kind of error for text that is not JSON.
    try {
        decoded = nlohmann::json::parse(utf8Text);
    } catch (const nlohmann::json::parse_error &e) {
        throw FormatException(QString::fromUtf8(e.what()));
    }
    // Arrays, numbers and other valid JSON come back as none rather than as an error; each caller
    // then throws with a message that names its own kind of envelope.
    if (!decoded.is_object())
        return std::nullopt;
    return decoded;
}

// A value that is not a text and a text that is not a time both give none. What replaces a missing
// time differs by field, so that choice is left to the caller.
std::optional<QDateTime> parseTime(const nlohmann::json &value)
{
    if (!value.is_string())
        return std::nullopt;
    if (auto parsed = dbtime::parseIsoDateTime(QString::fromStdString(value.get<std::string>()).trimmed()))
        return parsed->toUTC();
    return std::nullopt;
}

// A text field of a session payload, trimmed; absent or null gives none.
std::optional<QString> optionalText(const nlohmann::json &payload, const char *key)
{
    // None means absent or null, while a blank text comes back as an empty one. Callers that want
    // both treated alike pass the result through nonBlank.
    if (!isPresent(payload, key))
        return std::nullopt;
    return JsonFields::readText(payload, key).trimmed();
}

// Tests the length alone: a text of spaces counts as present unless it was trimmed before.
std::optional<QString> nonBlank(const std::optional<QString> &text)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

// Pulls a value outside the range to the nearest end rather than refusing it: 130 becomes 100 and
// -5 becomes 0.
qint64 clampPercent(qint64 percent) { return std::clamp<qint64>(percent, 0, 100); }

// A stored message that the payload carries unchanged.
bool sameSyncMessage(const ChatMessage &stored, const SessionSyncService::SyncMessage &message)
{
    // The payload carries times to the millisecond and trimmed texts.
    return stored.role.trimmed() == message.role && stored.content.trimmed() == message.content
           && nonBlank(stored.rawContent.value_or(QString()).trimmed()) == message.rawContent
           && nonBlank(stored.parsedJson.value_or(QString()).trimmed()) == message.parsedJson
           && nonBlank(stored.action.value_or(QString()).trimmed()) == message.action
           && stored.createdAt.toMSecsSinceEpoch() == message.createdAt.toMSecsSinceEpoch();
}

// Declared as not returning, which lets the readers below end in this call without a return value
// after it.
[[noreturn]] void invalidField(const QString &field)
{
    throw StateError(QStringLiteral("Progress payload field \"%1\" invalid.").arg(field));
}
} // namespace

namespace {
using SyncMessage = SessionSyncService::SyncMessage;

// The row id is left to the database, so an inserted message gets a new id. The time is the
// payload's and not the moment of insertion, because later merges recognise the message by it.
void insertSyncMessage(AppDatabase &db, qint64 sessionId, const SyncMessage &message)
{
    ChatMessagesCompanion row = ChatMessagesCompanion::insert(sessionId, message.role, message.content);
    row.rawContent = message.rawContent;
    row.parsedJson = message.parsedJson;
    row.action = message.action;
    row.createdAt = message.createdAt;
    db.insert(row);
}

// The same message as another copy has it: role, content and time.
bool sameMessage(const ChatMessage &stored, const SessionSyncService::SyncMessage &message)
{
    // Raw text, parsed JSON and action are left out of the comparison, unlike in sameSyncMessage:
    // a difference in those alone must not make the merge add the message a second time.
    return stored.role.trimmed() == message.role && stored.content.trimmed() == message.content
           && stored.createdAt.toMSecsSinceEpoch() == message.createdAt.toMSecsSinceEpoch();
}

// One message at two stages of its writing: an answer stored while it still
// streamed, and later whole.
bool sameMessageGrown(const ChatMessage &stored, const SessionSyncService::SyncMessage &message)
{
    // Role and time to the millisecond have to agree first. Without that, two short messages that
    // happen to begin alike would be taken for one.
    if (stored.role.trimmed() != message.role
        || stored.createdAt.toMSecsSinceEpoch() != message.createdAt.toMSecsSinceEpoch())
        return false;
    // Either text may be the longer: "The ans" and "The answer is 4" match in both directions. An
    // empty stored text is the beginning of any text, so an answer that had not arrived yet can
    // still be filled in.
    const QString here = stored.content.trimmed();
    return here.startsWith(message.content) || message.content.startsWith(here);
}

// Adds to a session the messages of a downloaded copy it lacks (by role,
// content and time; a text that grew since replaces its shorter form) and
// keeps its own; true when anything was written.
bool mergeSyncMessages(AppDatabase &db, qint64 sessionId, const QList<SyncMessage> &messages)
{
    const std::vector<ChatMessage> stored = db.getMessagesForSession(sessionId);
    // Each stored row can be paired with one payload message at most. If the copy carries the same
    // message twice and one row is stored, the second is added.
    std::vector<bool> matched(stored.size(), false);
    QList<qsizetype> unmatched;
    // Exact matches are settled for the whole list before grown ones are looked for. In a single
    // pass a prefix match could claim a row that is the exact match of a later message.
    for (qsizetype i = 0; i < messages.size(); ++i) {
        bool found = false;
        for (size_t j = 0; j < stored.size() && !found; ++j)
            if (!matched[j] && sameMessage(stored[j], messages[i]))
                matched[j] = found = true;
        if (!found)
            unmatched.append(i);
    }
    bool changed = false;
    // Goes through what had no exact match, in payload order: each one either belongs to a stored
    // row at another stage of writing or is new.
    for (const qsizetype i : unmatched) {
        const SyncMessage &message = messages[i];
        bool found = false;
        for (size_t j = 0; j < stored.size() && !found; ++j) {
            if (matched[j] || !sameMessageGrown(stored[j], message))
                continue;
            // The row is taken even when its own text is the longer one. It then stays as it is,
            // and the shorter form from the payload is not inserted beside it.
            matched[j] = found = true;
            // The longer text is the later one; the row and its id stay.
            if (message.content.size() > stored[j].content.trimmed().size()) {
                // All four text fields change together, so raw text, parsed JSON and action belong
                // to the same stage as the content. With "The ans" stored, a downloaded "The
                // answer" replaces it.
                ChatMessagesCompanion change;
                change.content = message.content;
                change.rawContent = message.rawContent;
                change.parsedJson = message.parsedJson;
                change.action = message.action;
                db.update(change, QStringLiteral("\"id\" = ?"), {stored[j].id});
                changed = true;
            }
        }
        // Neither pass found a row, so the message was written on another device and is added
        // here.
        if (!found) {
            insertSyncMessage(db, sessionId, message);
            changed = true;
        }
    }
    return changed;
}

// Whether the session holds a message the downloaded copy does not carry.
bool hasMessagesBeyond(AppDatabase &db, qint64 sessionId, const QList<SyncMessage> &messages)
{
    // An empty message (an answer that never came) travels in no copy.
    for (const ChatMessage &m : db.getMessagesForSession(sessionId)) {
        if (m.content.trimmed().isEmpty())
            continue;
        // A grown form counts as carried only if the payload's text is at least as long. With
        // "abcdef" stored and "abc" downloaded, the session holds more than the copy, and the
        // result is true.
        const bool carried = std::any_of(messages.cbegin(), messages.cend(), [&](const SyncMessage &message) {
            return sameMessage(m, message) || (sameMessageGrown(m, message) && message.content.size() >= m.content.trimmed().size());
        });
        if (!carried)
            return true;
    }
    return false;
}

// Marks a session whose messages were merged as changed, later than both
// copies; with `replacedFields` the downloaded copy's time is what the server
// was last seen to hold.
void markMergedSessionChanged(AppDatabase &db, const ChatSession &local, const QDateTime &payloadTime,
                              bool replacedFields)
{
    // Later than both copies, so that the union is uploaded and is the newest
    // copy on every device; the upload then sends it once.
    QDateTime time = dbtime::nowSeconds().toUTC();
    // The later of the two copies' times; a session without a sync time is represented by its
    // start.
    const QDateTime after = std::max(payloadTime.toUTC(), local.syncUpdatedAt.value_or(local.startedAt).toUTC());
    // Dropping the fraction and adding a second still lands past the original: 10:00:05.700
    // becomes 10:00:06.
    const QDateTime next = QDateTime::fromSecsSinceEpoch(after.toSecsSinceEpoch() + 1, Qt::UTC);
    // The present time is normally the later one. The other value is for a clock here that lags
    // behind the device that wrote the downloaded copy.
    if (next > time)
        time = next;
    ChatSessionsCompanion change;
    change.syncUpdatedAt = OptTime(time);
    // The upload time then differs from the change time just set, and that difference is how the
    // session is known to have something to upload. Without replaced fields the earlier upload
    // time is left as it is.
    if (replacedFields)
        change.syncUploadedAt = OptTime(payloadTime.toUTC());
    db.update(change, QStringLiteral("\"id\" = ?"), {local.id});
}

// Within the import's transaction, when every message of the session is one
// the downloaded copy carries: the server holds them all.
void noteMessagesOnServer(AppDatabase &db, DatabaseSyncStateRepository &states, const User &user, qint64 sessionId,
                          qint64 studentId, const QString &syncId, const QDateTime &now)
{
    const qint64 remoteUserId = user.remoteUserId.value_or(0);
    // Marks are kept for the signed-in user's own sessions only. A teacher's copies of student
    // sessions leave here, as does a user without a remote id.
    if (remoteUserId < 1 || syncId.trimmed().isEmpty() || studentId != user.id)
        return;
    // The last message id is stored as text in place of a hash, and countLocalOnlyData converts it
    // back to a number. It has to be read after the messages are written, or the new rows would
    // count as not on the server.
    states.writeItemStateNow(QString::number(SessionMessages::lastId(db, sessionId)), kImportMessagesOnServer, now, now,
                             remoteUserId, syncId.trimmed());
}
} // namespace

// ---- sessions ------------------------------------------------------------------------

QCoro::Task<void> SessionSyncService::_applyDownloadedSessionItem(User user, SessionSyncItem item,
                                                                  X25519KeyPair keyPair, qint64 remoteUserId)
{
    const QDateTime serverTime = _serverTime(item.updatedAt);
    const QString syncId = item.sessionSyncId.trimmed();
    if (syncId.isEmpty())
        co_return;
    // The value recorded for this copy at the end. A hash the server gave is taken as it stands,
    // since the next manifest is compared with it.
    const QString hash = _resolveSyncHash(QString::fromUtf8(item.envelope), QString::fromUtf8(item.envelopeHash));
    nlohmann::ordered_json payload;
    std::exception_ptr refused;
    // Only too deep nesting is caught. A missing envelope, a hash mismatch or a failed decryption
    // passes straight to the caller without a record, so the item is fetched again on a later run.
    try {
        payload = co_await _decryptItem(item, remoteUserId, keyPair);
    } catch (const NestedTooDeeplyException &) {
        // co_await is not allowed inside a handler, so the exception is carried out of it and the
        // state written below before it is thrown again.
        refused = std::current_exception();
    }
    if (refused) {
        // It can never be read: recorded like a handled item, so later runs
        // do not fetch it again; the run still reports it.
        co_await m_stateRepository.writeItemState(hash, kImportSessionDownload, serverTime, serverTime, remoteUserId,
                                                  syncId);
        std::rethrow_exception(refused);
    }
    // Converting to plain json sorts the keys, which does no harm because the import reads each
    // field by name.
    const std::optional<QDateTime> payloadTime =
        _importPayload(user, nlohmann::json(payload), item.teacherUserId, syncId);
    // The payload's own time is preferred to the one on the item; the next manifest's time is
    // compared with it to tell whether the server has something later.
    const QDateTime stateTime = payloadTime.value_or(serverTime);
    // Written after the import has returned, so a throw in there leaves no record and the session
    // is tried again. A copy that gave way to a newer local one is recorded too, and so is not
    // fetched again unchanged.
    co_await m_stateRepository.writeItemState(hash, kImportSessionDownload, stateTime, stateTime, remoteUserId, syncId);
}

// Checks run from cheap to costly: presence, base64 and UTF-8, hash, JSON shape, and decryption
// last. Each failure throws, so a returned payload has passed them all.
QCoro::Task<nlohmann::ordered_json> SessionSyncService::_decryptItem(SessionSyncItem item, qint64 remoteUserId,
                                                                      X25519KeyPair keyPair)
{
    const QString given = QString::fromUtf8(item.envelope);
    if (given.trimmed().isEmpty())
        throw StateError(QStringLiteral("Session sync envelope missing."));
    const QString text = envelopeText(given);
    const QString givenHash = QString::fromUtf8(item.envelopeHash).trimmed();
    // The hash covers the decoded JSON text and not its base64 form. Where the server gave none,
    // the comparison is left out and decryption has to succeed by itself.
    if (!givenHash.isEmpty() && PinHasher::hash(text) != givenHash)
        throw StateError(QStringLiteral("Session sync envelope hash mismatch."));
    const std::optional<nlohmann::json> envelope = parseObject(text);
    if (!envelope)
        throw StateError(QStringLiteral("Session sync envelope invalid."));
    const EncryptedEnvelope sealed = EncryptedEnvelope::fromJson(*envelope);
    co_return co_await m_crypto.decryptEnvelope(sealed, remoteUserId, keyPair);
}

// Reads what it can instead of refusing the session: a value that is not an array gives no
// messages, and an element that is not an object is passed over.
QList<SessionSyncService::SyncMessage> SessionSyncService::_parseMessages(const nlohmann::json &value)
{
    QList<SyncMessage> messages;
    if (!value.is_array())
        return messages;
    for (const nlohmann::json &element : value) {
        if (!element.is_object())
            continue;
        const std::optional<QString> role = optionalText(element, "role");
        const std::optional<QString> content = optionalText(element, "content");
        // Role and content are both required after trimming. An empty answer is dropped here,
        // which is why hasMessagesBeyond ignores empty stored messages as well.
        if (!role || role->isEmpty() || !content || content->isEmpty())
            continue;
        SyncMessage message;
        message.role = *role;
        message.content = *content;
        message.rawContent = nonBlank(optionalText(element, "raw_content"));
        message.parsedJson = nonBlank(optionalText(element, "parsed_json"));
        message.action = nonBlank(optionalText(element, "action"));
        // A message without a readable time gets the moment of the import.
        message.createdAt = parseTime(field(element, "created_at")).value_or(QDateTime::currentDateTimeUtc());
        messages.append(message);
    }
    return messages;
}

// Reads and checks the payload, finds its place among local users and courses, then inserts,
// replaces or merges the session. Returns the payload's own time, or none where it has no readable
// one; the caller then uses the server's.
std::optional<QDateTime> SessionSyncService::_importPayload(const User &user, const nlohmann::json &payload,
                                                            qint64 teacherRemoteId, const QString &expectedSyncId)
{
    const QString syncId = JsonFields::readText(payload, "session_sync_id");
    if (syncId.trimmed().isEmpty())
        throw StateError(QStringLiteral("Session sync id missing."));
    // The server chooses what it answers: a payload filed under another id
    // would overwrite that session.
    if (syncId.trimmed() != expectedSyncId.trimmed())
        throw StateError(QStringLiteral("Session payload sync id mismatch."));

    const qint64 courseId = JsonFields::readInt(payload, "course_id");
    const qint64 studentRemoteId = JsonFields::readInt(payload, "student_remote_user_id");
    // The id inside the encrypted payload takes precedence over the one that came beside it, and
    // is the one the recipient check below uses.
    if (isPresent(payload, "teacher_remote_user_id"))
        teacherRemoteId = JsonFields::readInt(payload, "teacher_remote_user_id");
    const std::optional<QString> studentUsername = optionalText(payload, "student_username");
    const std::optional<QString> kpTitle = optionalText(payload, "kp_title");
    const std::optional<QString> sessionTitle = nonBlank(optionalText(payload, "session_title"));
    const std::optional<QString> summaryText = nonBlank(optionalText(payload, "summary_text"));
    const QString courseSubject = optionalText(payload, "course_subject").value_or(QString());
    const QString kpKey = optionalText(payload, "kp_key").value_or(QString());
    const std::optional<QDateTime> startedAt = parseTime(field(payload, "started_at"));
    const std::optional<QDateTime> endedAt = parseTime(field(payload, "ended_at"));
    const std::optional<QDateTime> payloadTime = parseTime(field(payload, "updated_at"));
    // Without a readable time the copy counts as written now, so by time alone it would win over
    // the local one; unsent local changes still hold.
    const QDateTime syncTime = payloadTime.value_or(QDateTime::currentDateTimeUtc());
    const std::optional<QString> controlState = nonBlank(optionalText(payload, "control_state_json"));
    const std::optional<QString> evidenceState = nonBlank(optionalText(payload, "evidence_state_json"));
    const std::optional<QDateTime> controlStateAt = parseTime(field(payload, "control_state_updated_at"));
    const std::optional<QDateTime> evidenceStateAt = parseTime(field(payload, "evidence_state_updated_at"));
    // By this point each field has been read, before the first database write. A field of the
    // wrong type therefore throws without leaving a course or a user behind.
    const QList<SyncMessage> messages = _parseMessages(field(payload, "messages"));

    if (courseId <= 0 || studentRemoteId <= 0)
        throw StateError(QStringLiteral("Session payload missing course or student id."));
    // Only sessions addressed to this user are stored; a student only their own.
    const qint64 own = user.remoteUserId.value_or(0);
    const bool student = user.role == QLatin1String("student");
    // A student with id 7 gets only sessions of student 7. A teacher with id 9 gets those that
    // name teacher 9, and also sessions in which 9 is the student.
    if (studentRemoteId != own && (student || teacherRemoteId != own))
        throw StateError(QStringLiteral("Session payload recipient mismatch."));

    // The order of these steps follows from their results: the course is placed with the local
    // teacher, and the node and the assignment need the course version.
    const qint64 localStudent = _resolveLocalStudentId(user, studentRemoteId, studentUsername);
    const std::optional<qint64> localTeacher = _resolveLocalTeacherId(user, teacherRemoteId);
    const qint64 courseVersionId = _placeCourse(user, courseId, courseSubject, localTeacher);
    // A blank subject in the payload leaves the stored one alone; another spelling replaces it, so
    // the course follows the latest imported session.
    if (!courseSubject.isEmpty()) {
        const std::optional<CourseVersion> course = m_database.getCourseVersionById(courseVersionId);
        if (course && course->subject.trimmed() != courseSubject)
            m_database.updateCourseVersionSubject(courseVersionId, courseSubject);
    }
    if (!kpKey.isEmpty() && !m_database.getCourseNodeByKey(courseVersionId, kpKey)) {
        const QString title = kpTitle.value_or(kpKey);
        m_database.insert(CourseNodesCompanion::insert(courseVersionId, kpKey, title, title, 0), InsertMode::OrIgnore);
    }
    m_database.assignStudent(courseVersionId, localStudent);

    // Should several rows share the sync id, the one with the lowest id is taken, so repeated
    // imports settle on the same row.
    const std::vector<ChatSession> found = m_database.selectRows<ChatSession>(
        QStringLiteral("\"sync_id\" = ?"), {syncId}, QStringLiteral("ORDER BY \"id\" LIMIT 1"));
    std::optional<ChatSession> local;
    if (!found.empty())
        local = found.front();
    // The local copy is newer, or has changes never uploaded (whatever their
    // times say): its fields are kept and it is uploaded later.
    const bool localKept =
        local && (_hasUnsentChanges(*local) || local->syncUpdatedAt.value_or(local->startedAt).toUTC() > syncTime);
    // The user's own session may have been continued on another device
    // between syncs: what either device wrote is kept, the union uploaded.
    // Others' sessions (a teacher's downloads) are as their author's device
    // last sent them.
    const bool ownSession = local && local->studentId == user.id;
    // A local copy of someone else's session that is newer or unsent is left exactly as it is. The
    // time still goes back to the caller, which records the download as handled.
    if (localKept && !ownSession)
        return payloadTime;
    if (localKept) {
        // Merging, marking and noting form one transaction, so the session cannot end up with new
        // messages but without the mark that gets them uploaded.
        m_database.transaction([&] {
            // Marked as changed only if the merge wrote something. Otherwise a download with
            // nothing new would give the session a new time, and it would be uploaded again for
            // nothing.
            if (mergeSyncMessages(m_database, local->id, messages))
                markMergedSessionChanged(m_database, *local, syncTime, false);
            // Asked after the merge, against the rows as they are now. If the downloaded copy
            // carries all of them, the server has them all and the mark may move to the last id.
            if (!hasMessagesBeyond(m_database, local->id, messages))
                noteMessagesOnServer(m_database, m_stateRepository, user, local->id, local->studentId, syncId, _now());
        });
        return payloadTime;
    }

    m_database.transaction([&] {
        qint64 sessionId = 0;
        if (!local) {
            // A session new to this device. Without a key in the payload it is filed under the
            // plain word "session", because the row needs some value there.
            ChatSessionsCompanion row =
                ChatSessionsCompanion::insert(localStudent, courseVersionId, kpKey.isEmpty() ? QStringLiteral("session") : kpKey);
            row.title = sessionTitle;
            row.startedAt = startedAt.value_or(syncTime);
            row.endedAt = endedAt;
            row.summaryText = summaryText;
            row.controlStateJson = controlState;
            row.evidenceStateJson = evidenceState;
            row.controlStateUpdatedAt = controlStateAt;
            row.evidenceStateUpdatedAt = evidenceStateAt;
            row.syncId = OptText(syncId);
            row.syncUpdatedAt = OptTime(syncTime);
            // Equal to the change time, which is how a session in step with the server is
            // recognised: countLocalOnlyData selects the rows where the two differ.
            row.syncUploadedAt = OptTime(syncTime);
            sessionId = m_database.insert(row);
        } else {
            sessionId = local->id;
            ChatSessionsCompanion row;
            row.studentId = localStudent;
            row.courseVersionId = courseVersionId;
            // Key, start, control state and evidence state are set only where the payload has
            // them. A copy that lacks one of these does not erase what the row already holds.
            if (!kpKey.isEmpty())
                row.kpKey = kpKey;
            row.title = sessionTitle;
            if (startedAt)
                row.startedAt = *startedAt;
            row.endedAt = endedAt;
            row.summaryText = summaryText;
            if (controlState)
                row.controlStateJson = controlState;
            if (evidenceState)
                row.evidenceStateJson = evidenceState;
            if (controlStateAt)
                row.controlStateUpdatedAt = controlStateAt;
            if (evidenceStateAt)
                row.evidenceStateUpdatedAt = evidenceStateAt;
            // Puts both times level with the payload. For the user's own session the step below
            // may move the change time on again, which is why the fields are written first.
            row.syncUpdatedAt = OptTime(syncTime);
            row.syncUploadedAt = OptTime(syncTime);
            m_database.update(row, QStringLiteral("\"id\" = ?"), {sessionId});
        }
        if (local && ownSession) {
            // Messages written here that the download lacks stay; the
            // session then holds more than the server, and says so.
            mergeSyncMessages(m_database, sessionId, messages);
            // Compares after the merge. If something here is missing from the download, the
            // session is marked for upload with the payload's time as its last upload; if not, the
            // server is noted as holding all messages.
            if (hasMessagesBeyond(m_database, sessionId, messages))
                markMergedSessionChanged(m_database, *local, syncTime, true);
            else
                noteMessagesOnServer(m_database, m_stateRepository, user, sessionId, localStudent, syncId, _now());
            // Leaves the transaction's function and not the import: the work is committed and the
            // payload's time is returned below.
            return;
        }
        // Messages that are still as downloaded keep their rows: speech and
        // voice audio are filed under message ids. From the first that
        // differs on, the session's messages are the payload's.
        qsizetype kept = 0;
        if (local) {
            const std::vector<ChatMessage> stored = m_database.getMessagesForSession(sessionId);
            // Counts how many messages from the start are the same on both sides. With A, B, C
            // stored and A, X, C downloaded it stops at 1, although C is the same too.
            while (kept < messages.size() && size_t(kept) < stored.size()
                   && sameSyncMessage(stored[size_t(kept)], messages[kept]))
                ++kept;
            // Removes the rest of the stored messages, B and C in that example, so that the order
            // by id goes on matching the payload's.
            for (size_t i = size_t(kept); i < stored.size(); ++i)
                m_database.deleteWhere<ChatMessage>(QStringLiteral("\"id\" = ?"), {stored[i].id});
        }
        // Adds the payload from the first difference on: X and C, with new ids. For a new session
        // nothing was kept, so the whole list is inserted.
        for (qsizetype i = kept; i < messages.size(); ++i)
            insertSyncMessage(m_database, sessionId, messages[i]);
        // Placed after the inserts because it reads the session's last message id; at this point
        // the rows are those of the payload.
        noteMessagesOnServer(m_database, m_stateRepository, user, sessionId, localStudent, syncId, _now());
    });
    return payloadTime;
}

// ---- progress: field readers -----------------------------------------------------------

qint64 SessionSyncService::_parsePayloadInt(const nlohmann::json &value, const QString &field)
{
    // Accepts whole numbers, finite fractions and numeric texts, as different senders may write
    // them. Null, and with it a missing key, ends in the error at the bottom.
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Converting a double outside the range of the integer type is undefined, so the limit
        // stays a little below 2^63. Fractions are cut towards zero: 87.9 gives 87 and -2.5 gives
        // -2.
        if (std::isfinite(number) && std::abs(number) < 9.2e18)
            return static_cast<qint64>(std::trunc(number));
        invalidField(field);
    }
    if (value.is_string()) {
        // The whole text has to be an integer once trimmed: " 42 " is read as 42, while "4.5" and
        // an empty text fall through to the error.
        bool ok = false;
        const qint64 parsed = QString::fromStdString(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok)
            return parsed;
    }
    invalidField(field);
}

// Takes true, 1, 1.0, "TRUE" and " 1 " as true, and the matching forms as false. Anything else,
// such as 2 or "yes", is refused instead of being guessed at.
bool SessionSyncService::_parsePayloadBool(const nlohmann::json &value, const QString &field)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number()) {
        const double number = value.get<double>();
        if (number == 1)
            return true;
        if (number == 0)
            return false;
    }
    if (value.is_string()) {
        const QString text = QString::fromStdString(value.get<std::string>()).trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("1"))
            return true;
        if (text == QLatin1String("false") || text == QLatin1String("0"))
            return false;
    }
    invalidField(field);
}

// Keeps three states apart: true, false and not known. A missing key reaches this as null through
// field() and becomes none, while a value of a wrong type still throws.
std::optional<bool> SessionSyncService::_parsePayloadNullableBool(const nlohmann::json &value)
{
    if (value.is_null())
        return std::nullopt;
    return _parsePayloadBool(value, QStringLiteral("summary_valid"));
}

// The text is returned untrimmed. Null is accepted only for an optional field, where it becomes an
// empty text; a number is refused in either case.
QString SessionSyncService::_parsePayloadString(const nlohmann::json &value, const QString &field, bool isRequired)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null() && !isRequired)
        return QString();
    invalidField(field);
}

// The names, their order and the form of each value are all part of the hash. A change to any of
// them gives other hashes for the same rows, and states recorded earlier no longer match.
QString SessionSyncService::_hashProgressSyncItem(const ProgressSyncItem &item)
{
    nlohmann::ordered_json j;
    j["course_id"] = item.courseId;
    j["course_subject"] = item.courseSubject.toStdString();
    j["teacher_user_id"] = item.teacherUserId;
    j["student_user_id"] = item.studentUserId;
    j["kp_key"] = item.kpKey.toStdString();
    j["lit"] = item.lit;
    j["lit_percent"] = item.litPercent;
    j["question_level"] = item.questionLevel.toStdString();
    j["summary_text"] = item.summaryText.toStdString();
    j["summary_raw_response"] = item.summaryRawResponse.toStdString();
    // An unknown validity is written as null, so it hashes differently from false.
    j["summary_valid"] = item.summaryValid ? nlohmann::ordered_json(*item.summaryValid) : nlohmann::ordered_json();
    j["updated_at"] = item.updatedAt.toStdString();
    return PinHasher::hash(QString::fromStdString(j.dump()));
}

// ---- progress: payloads -----------------------------------------------------------------

SessionSyncService::ResolvedProgressPayload SessionSyncService::_resolvePlainProgressPayload(const ProgressSyncItem &item)
{
    // Serves rows that have no envelope of their own: single rows sent plain, and chunk rows,
    // which were opened with their chunk. Beyond the ids and the percent range, values are passed
    // on as they came.
    if (item.studentUserId < 1)
        throw StateError(QStringLiteral("Progress payload student mismatch."));
    const QString kpKey = item.kpKey.trimmed();
    if (item.courseId < 1 || kpKey.isEmpty())
        throw StateError(QStringLiteral("Progress payload missing course_id or kp_key."));
    ResolvedProgressPayload resolved;
    resolved.courseId = item.courseId;
    resolved.courseSubject = item.courseSubject;
    resolved.kpKey = kpKey;
    resolved.lit = item.lit;
    resolved.litPercent = clampPercent(item.litPercent);
    resolved.questionLevel = item.questionLevel;
    resolved.summaryText = item.summaryText;
    resolved.summaryRawResponse = item.summaryRawResponse;
    resolved.summaryValid = item.summaryValid;
    resolved.updatedAt = item.updatedAt;
    resolved.teacherUserId = item.teacherUserId;
    return resolved;
}

QCoro::Task<SessionSyncService::ResolvedProgressPayload>
SessionSyncService::_resolveProgressPayload(ProgressSyncItem item, X25519KeyPair keyPair, qint64 remoteUserId)
{
    const QString given = QString::fromUtf8(item.envelope);
    // A row without an envelope is taken from its plain fields; the checks below concern sealed
    // rows.
    if (given.trimmed().isEmpty())
        co_return _resolvePlainProgressPayload(item);
    if (item.studentUserId < 1)
        throw StateError(QStringLiteral("Progress payload student mismatch."));
    const QString text = envelopeText(given);
    const QString givenHash = QString::fromUtf8(item.envelopeHash).trimmed();
    // As with sessions, the hash is taken over the decoded JSON text, and is compared only where
    // the server gave one.
    if (!givenHash.isEmpty() && PinHasher::hash(text) != givenHash)
        throw StateError(QStringLiteral("Progress sync envelope hash mismatch."));
    const std::optional<nlohmann::json> envelope = parseObject(text);
    if (!envelope)
        throw StateError(QStringLiteral("Progress sync envelope invalid."));
    const EncryptedEnvelope sealed = EncryptedEnvelope::fromJson(*envelope);
    // Built with parentheses on purpose: braces around a single JSON value can wrap it in an
    // array, and the field lookups below would then find nothing.
    const nlohmann::json payload(co_await m_crypto.decryptEnvelope(sealed, remoteUserId, keyPair));

    // The item's student id decides where the row is stored, so the sealed one has to agree with
    // it. Otherwise one student's progress could be filed under another.
    if (_parsePayloadInt(field(payload, "student_remote_user_id"), QStringLiteral("student_remote_user_id")) !=
        item.studentUserId)
        throw StateError(QStringLiteral("Progress payload student mismatch."));
    ResolvedProgressPayload resolved;
    const qint64 percent = _parsePayloadInt(field(payload, "lit_percent"), QStringLiteral("lit_percent"));
    resolved.courseSubject =
        _parsePayloadString(field(payload, "course_subject"), QStringLiteral("course_subject"), false).trimmed();
    // An older or shorter payload may lack the subject; the one beside the envelope then fills in,
    // so that placing the course has a name to work with.
    if (resolved.courseSubject.isEmpty())
        resolved.courseSubject = item.courseSubject.trimmed();
    resolved.courseId = _parsePayloadInt(field(payload, "course_id"), QStringLiteral("course_id"));
    resolved.kpKey = _parsePayloadString(field(payload, "kp_key"), QStringLiteral("kp_key")).trimmed();
    resolved.lit = _parsePayloadBool(field(payload, "lit"), QStringLiteral("lit"));
    resolved.litPercent = clampPercent(percent);
    // The level and both summaries have to be present here but may be empty. In a chunk the same
    // fields may be missing altogether.
    resolved.questionLevel = _parsePayloadString(field(payload, "question_level"), QStringLiteral("question_level"));
    resolved.summaryText = _parsePayloadString(field(payload, "summary_text"), QStringLiteral("summary_text"));
    resolved.summaryRawResponse =
        _parsePayloadString(field(payload, "summary_raw_response"), QStringLiteral("summary_raw_response"));
    resolved.summaryValid = _parsePayloadNullableBool(field(payload, "summary_valid"));
    resolved.updatedAt = _parsePayloadString(field(payload, "updated_at"), QStringLiteral("updated_at"));
    // The row is stored under the item's scope: its payload must be that row.
    if (resolved.courseId != item.courseId || resolved.kpKey != item.kpKey.trimmed())
        throw StateError(QStringLiteral("Progress payload course mismatch."));
    // Taken from the payload if it names a teacher, else from the item. The recipient check in
    // _mergeProgressRow relies on this value.
    resolved.teacherUserId = isPresent(payload, "teacher_remote_user_id")
                                 ? _parsePayloadInt(field(payload, "teacher_remote_user_id"),
                                                    QStringLiteral("teacher_remote_user_id"))
                                 : item.teacherUserId;
    co_return resolved;
}

// Opens one envelope into many plain rows, each carrying the student, course and teacher of the
// chunk. A chunk has no plain form, so a blank envelope is an error here and not a shortcut.
QCoro::Task<QList<ProgressSyncItem>> SessionSyncService::_resolveProgressChunkItems(ProgressSyncChunkItem item,
                                                                                     X25519KeyPair keyPair,
                                                                                     qint64 remoteUserId)
{
    const QString given = QString::fromUtf8(item.envelope);
    if (given.trimmed().isEmpty())
        throw StateError(QStringLiteral("Progress chunk sync envelope missing."));
    const QString text = envelopeText(given);
    const QString givenHash = QString::fromUtf8(item.envelopeHash).trimmed();
    if (!givenHash.isEmpty() && PinHasher::hash(text) != givenHash)
        throw StateError(QStringLiteral("Progress chunk sync envelope hash mismatch."));
    const std::optional<nlohmann::json> envelope = parseObject(text);
    if (!envelope)
        throw StateError(QStringLiteral("Progress chunk sync envelope invalid."));
    const EncryptedEnvelope sealed = EncryptedEnvelope::fromJson(*envelope);
    const nlohmann::json payload(co_await m_crypto.decryptEnvelope(sealed, remoteUserId, keyPair));

    const qint64 studentId =
        _parsePayloadInt(field(payload, "student_remote_user_id"), QStringLiteral("student_remote_user_id"));
    // Student and course have to be those of the item, since the chunk's state is recorded under
    // the item's scope and the fetch was checked against it.
    if (studentId != item.studentUserId)
        throw StateError(QStringLiteral("Progress chunk payload student mismatch."));
    if (_parsePayloadInt(field(payload, "course_id"), QStringLiteral("course_id")) != item.courseId)
        throw StateError(QStringLiteral("Progress chunk payload course mismatch."));
    // Required for a chunk, with no fallback to the item as there is for a single row.
    const qint64 teacherId =
        _parsePayloadInt(field(payload, "teacher_remote_user_id"), QStringLiteral("teacher_remote_user_id"));
    QString subject =
        _parsePayloadString(field(payload, "course_subject"), QStringLiteral("course_subject"), false).trimmed();
    if (subject.isEmpty())
        subject = item.courseSubject;
    // The reference points into the payload, which stays alive to the end of the coroutine. A
    // missing list arrives as null and is refused below, while an empty array is fine and gives no
    // rows.
    const nlohmann::json &elements = field(payload, "items");
    if (!elements.is_array())
        throw StateError(QStringLiteral("Progress chunk payload items invalid."));

    QList<ProgressSyncItem> rows;
    rows.reserve(qsizetype(elements.size()));
    for (const nlohmann::json &element : elements) {
        // Elements that are no objects and rows with a blank key are skipped, but a field of a
        // wrong type throws. As the list is complete before anything is merged, such a throw
        // refuses the whole chunk.
        if (!element.is_object())
            continue;
        const nlohmann::json &key = field(element, "kp_key");
        if (!key.is_string())
            invalidField(QStringLiteral("kp_key"));
        const QString kpKey = QString::fromStdString(key.get<std::string>()).trimmed();
        if (kpKey.isEmpty())
            continue;
        const nlohmann::json &updatedAt = field(element, "updated_at");
        if (!updatedAt.is_string())
            invalidField(QStringLiteral("updated_at"));
        // Neither an envelope nor a hash is set on the row, so _planProgressRow derives its hash
        // from the fields filled in here.
        ProgressSyncItem row;
        row.courseId = item.courseId;
        row.courseSubject = subject;
        row.teacherUserId = teacherId;
        row.studentUserId = studentId;
        row.kpKey = kpKey;
        const qint64 percent = _parsePayloadInt(field(element, "lit_percent"), QStringLiteral("lit_percent"));
        row.lit = _parsePayloadBool(field(element, "lit"), QStringLiteral("lit"));
        row.litPercent = clampPercent(percent);
        row.questionLevel =
            _parsePayloadString(field(element, "question_level"), QStringLiteral("question_level"), false);
        row.summaryText = _parsePayloadString(field(element, "summary_text"), QStringLiteral("summary_text"), false);
        row.summaryRawResponse = _parsePayloadString(field(element, "summary_raw_response"),
                                                     QStringLiteral("summary_raw_response"), false);
        row.summaryValid = _parsePayloadNullableBool(field(element, "summary_valid"));
        // Kept as the original text. It passes unchanged through _resolvePlainProgressPayload,
        // which lets _mergeProgressRow see that the time has already been read.
        row.updatedAt = QString::fromStdString(updatedAt.get<std::string>());
        rows.append(row);
    }
    co_return rows;
}

// ---- progress: one row ---------------------------------------------------------------------

SessionSyncService::ProgressRowPlan
SessionSyncService::_planProgressRow(const ProgressSyncItem &item, const QHash<QString, QDateTime> &localProgressTimes,
                                     qint64 remoteUserId)
{
    // An early return hands back a plan that is not to be applied; the flag is set only after all
    // the tests have passed.
    ProgressRowPlan plan;
    plan.serverTime = _serverTime(item.updatedAt);
    const QString kpKey = item.kpKey.trimmed();
    // A row without a course or key is dropped quietly here, before _resolvePlainProgressPayload
    // could throw for it and end the chunk.
    if (item.courseId < 1 || kpKey.isEmpty())
        return plan;
    plan.scope = _progressDownloadScopeKey(item.courseId, kpKey, item.studentUserId);
    const auto local = localProgressTimes.constFind(plan.scope);
    // An unsent local change with the same or a later time stands. No state is written, so the
    // server's copy is looked at again on a later run.
    if (local != localProgressTimes.cend() && !(plan.serverTime > *local))
        return plan;
    // Another copy than the one imported last is newer on the server, however
    // its time compares: the server keeps only the latest upload.
    const std::optional<SyncItemState> state =
        m_stateRepository.readItemStateNow(kImportProgressDownload, remoteUserId, plan.scope);
    // The hash identifies the copy, from the best source there is: the server's own, then the
    // envelope, then the plain fields. It has to come out the same on each run for the comparison
    // below to work.
    const QString givenHash = QString::fromUtf8(item.envelopeHash).trimmed();
    const QString envelope = QString::fromUtf8(item.envelope).trimmed();
    if (!givenHash.isEmpty())
        plan.hash = givenHash;
    else if (!envelope.isEmpty())
        plan.hash = PinHasher::hash(envelope);
    else
        plan.hash = PinHasher::hash(_hashProgressSyncItem(item));
    // This very copy was imported before, so the row is left alone. The recorded time still moves
    // to the server's, or a later time on an unchanged copy would have it fetched each time.
    if (state && state->contentHash == plan.hash) {
        m_stateRepository.writeItemStateNow(plan.hash, kImportProgressDownload, plan.serverTime, plan.serverTime,
                                            remoteUserId, plan.scope);
        return plan;
    }
    plan.apply = true;
    return plan;
}

void SessionSyncService::_mergeProgressRow(const User &user, const ProgressSyncItem &item,
                                           const ResolvedProgressPayload &payload, const ProgressRowPlan &plan,
                                           QHash<QString, QDateTime> &localProgressTimes, qint64 remoteUserId,
                                           RowPlacement *placement)
{
    // Only rows addressed to this user are stored; a student only their own.
    const bool student = user.role == QLatin1String("student");
    // A student takes only rows under their own id. Another role also takes rows that name this
    // user as the teacher, such as teacher 9 receiving the progress of student 7.
    if (item.studentUserId != remoteUserId && (student || payload.teacherUserId != remoteUserId))
        throw StateError(QStringLiteral("Progress payload recipient mismatch."));

    qint64 courseVersionId = 0;
    qint64 studentId = 0;
    // Rows of a chunk mostly share their placement, so the ids found for the previous row are
    // reused. All four inputs have to agree; if one differs, the place is worked out anew and
    // remembered.
    if (placement && placement->valid && placement->teacherRemoteId == payload.teacherUserId &&
        placement->courseId == payload.courseId && placement->subject == payload.courseSubject &&
        placement->studentRemoteId == item.studentUserId) {
        courseVersionId = placement->courseVersionId;
        studentId = placement->studentId;
    } else {
        const std::optional<qint64> teacherId = _resolveLocalTeacherId(user, payload.teacherUserId);
        courseVersionId = _placeCourse(user, payload.courseId, payload.courseSubject, teacherId);
        studentId = _resolveLocalStudentId(user, item.studentUserId, std::nullopt);
        // Done once per placement: while the remembered ids hold, the student is already assigned
        // to that course version.
        m_database.assignStudent(courseVersionId, studentId);
        if (placement)
            *placement = {true,          payload.teacherUserId, payload.courseId, payload.courseSubject,
                          item.studentUserId, courseVersionId,       studentId};
    }

    // The payload's time, unless it is the item's own text, which the plan
    // has read already (a chunk's rows carry it).
    QDateTime time = plan.serverTime;
    // An unreadable payload time leaves the server's time in force, so the row gets a usable time
    // either way.
    if (payload.updatedAt != item.updatedAt)
        if (auto parsed = dbtime::parseIsoDateTime(payload.updatedAt.trimmed()))
            time = parsed->toUTC();
    const std::optional<ProgressEntry> local = m_database.getProgress(studentId, courseVersionId, payload.kpKey);
    // Only a change of the student's here that the server has not had holds
    // the server's copy back by time (and then is merged, never lowered).
    bool unsent = false;
    if (local && student) {
        // Upload states use course and key without the student: "12:1.2" here, against "7:12:1.2"
        // for the download of the same row by student 7.
        const std::optional<SyncItemState> sent = m_stateRepository.readItemStateNow(
            QStringLiteral("progress_upload"), remoteUserId,
            QString::number(payload.courseId) + u':' + local->kpKey.trimmed());
        // With no upload record, or one whose hash differs from the row as it stands, the row
        // holds something the server has not had.
        unsent = !sent || sent->contentHash != _hashProgressPayloadCore(*local, payload.courseId, remoteUserId);
    }
    QDateTime newLocalTime;
    // The copy is held back in one case alone: an unsent row that is strictly later. With an
    // unsent change at 10:05, a copy from 10:00 waits, while one from 10:05 is merged.
    if (!local || !unsent || !(local->updatedAt.toUTC() > time)) {
        m_database.upsertProgressFromSync(studentId, courseVersionId, payload.kpKey, payload.lit, payload.litPercent,
                                          nonBlank(payload.questionLevel), nonBlank(payload.summaryText),
                                          nonBlank(payload.summaryRawResponse), payload.summaryValid, time);
        m_stateRepository.writeItemStateNow(plan.hash, kImportProgressDownload, time, time, remoteUserId, plan.scope);
        newLocalTime = time;
        if (student)
            _noteProgressAsOnServer(studentId, courseVersionId, payload, time, remoteUserId);
    } else {
        // The copy is recorded although the row was not written, so the same hash is not worked
        // through again. The row here stays unsent and is left for the upload.
        m_stateRepository.writeItemStateNow(plan.hash, kImportProgressDownload, plan.serverTime, plan.serverTime,
                                            remoteUserId, plan.scope);
        newLocalTime = local->updatedAt.toUTC();
    }
    // Keeps the map right for items that follow in the same download: an unsent row goes on
    // holding back older copies with its current time, and any other row no longer does.
    if (student && unsent)
        localProgressTimes.insert(plan.scope, newLocalTime);
    else
        localProgressTimes.remove(plan.scope);
}

// Records the row as already uploaded when it equals the server's copy. Without this,
// _mergeProgressRow would take a freshly downloaded row for an unsent change, and its time would
// hold back later copies.
void SessionSyncService::_noteProgressAsOnServer(qint64 studentId, qint64 courseVersionId,
                                                 const ResolvedProgressPayload &payload, const QDateTime &time,
                                                 qint64 remoteUserId)
{
    // A row that now is the server's own needs no upload; one merged with
    // what was here (a higher percent kept, say) still does.
    const std::optional<ProgressEntry> stored = m_database.getProgress(studentId, courseVersionId, payload.kpKey);
    if (!stored)
        return;
    // Starts from the stored row and puts the payload's values in, so the two differ only where
    // the upsert kept something of its own.
    ProgressEntry server = *stored;
    server.lit = payload.lit;
    server.litPercent = std::clamp<qint64>(payload.litPercent, 0, 100);
    server.questionLevel = nonBlank(payload.questionLevel);
    server.summaryText = nonBlank(payload.summaryText);
    server.summaryRawResponse = nonBlank(payload.summaryRawResponse);
    server.summaryValid = payload.summaryValid;
    // Cut to whole seconds before the comparison: 10:00:05.700 becomes 10:00:05.
    server.updatedAt = QDateTime::fromSecsSinceEpoch(time.toSecsSinceEpoch(), Qt::UTC);
    const QString hash = _hashProgressPayloadCore(*stored, payload.courseId, remoteUserId);
    // If the row kept 80 percent while the payload says 60, the hashes differ and no upload is
    // recorded, so the higher value still goes to the server.
    if (hash != _hashProgressPayloadCore(server, payload.courseId, remoteUserId))
        return;
    // Uses the same domain and scope form that _mergeProgressRow reads its unsent test from; the
    // two have to change together.
    m_stateRepository.writeItemStateNow(hash, QStringLiteral("progress_upload"), stored->updatedAt, stored->updatedAt,
                                        remoteUserId,
                                        QString::number(payload.courseId) + u':' + stored->kpKey.trimmed());
}

// The times are passed by reference into a coroutine and updated there, so the map has to live
// until the task is finished. The download awaits each call in turn, which guarantees that.
QCoro::Task<void> SessionSyncService::_applyDownloadedProgressItem(User user, ProgressSyncItem item,
                                                                   X25519KeyPair keyPair,
                                                                   QHash<QString, QDateTime> &localProgressTimes,
                                                                   qint64 remoteUserId)
{
    // Planned before the envelope is opened, so a row that is held back or already imported costs
    // no decryption.
    const ProgressRowPlan plan = _planProgressRow(item, localProgressTimes, remoteUserId);
    if (!plan.apply)
        co_return;
    const ResolvedProgressPayload payload = co_await _resolveProgressPayload(item, keyPair, remoteUserId);
    _mergeProgressRow(user, item, payload, plan, localProgressTimes, remoteUserId);
}

void SessionSyncService::_mergeProgressChunkRows(const User &user, const QList<ProgressSyncItem> &rows,
                                                 QHash<QString, QDateTime> &localProgressTimes, qint64 remoteUserId)
{
    // The exception is stored and the function returns normally, because a throw leaving it would
    // end the transaction as failed and lose the rows merged before.
    std::exception_ptr failure;
    RowPlacement placement;
    // One transaction for the chunk; a failing row ends it, and the rows
    // before it are committed with their states.
    m_database.transaction([&] {
        for (const ProgressSyncItem &row : rows) {
            try {
                // Each row is planned just before its own merge and not all at the start, since
                // merging a row changes the map and the states that the next plan reads.
                const ProgressRowPlan plan = _planProgressRow(row, localProgressTimes, remoteUserId);
                if (plan.apply)
                    _mergeProgressRow(user, row, _resolvePlainProgressPayload(row), plan, localProgressTimes,
                                      remoteUserId, &placement);
            } catch (...) {
                failure = std::current_exception();
                return;
            }
        }
    });
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> SessionSyncService::_applyDownloadedProgressChunk(User user, ProgressSyncChunkItem item,
                                                                    X25519KeyPair keyPair,
                                                                    QHash<QString, QDateTime> &localProgressTimes,
                                                                    qint64 remoteUserId)
{
    // The whole chunk is opened and checked before its first row is merged, so a malformed element
    // cannot leave half a chunk behind.
    const QList<ProgressSyncItem> rows = co_await _resolveProgressChunkItems(item, keyPair, remoteUserId);
    _mergeProgressChunkRows(user, rows, localProgressTimes, remoteUserId);
    // Reached only if all rows went through. After a failing row the chunk has no record and comes
    // again, and the rows already stored are then recognised by their own hashes.
    const QDateTime serverTime = _serverTime(item.updatedAt);
    const QString givenHash = QString::fromUtf8(item.envelopeHash).trimmed();
    const QString hash =
        !givenHash.isEmpty() ? givenHash : PinHasher::hash(QString::fromUtf8(item.envelope).trimmed());
    const QString scope = _progressChunkDownloadScopeKey(item.chapterKey, item.courseId, item.studentUserId);
    co_await m_stateRepository.writeItemState(hash, kImportProgressChunkDownload, serverTime, serverTime, remoteUserId,
                                              scope);
}
