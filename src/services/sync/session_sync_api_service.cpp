/*
 * Talks to the backend's synchronisation and key endpoints: uploads go out as JSON built from
 * records, answers come back as records. The two download calls share one path, in which
 * decodeListedAnswer lets the transport parse the answer while ListedAnswer turns list elements
 * into records, and finish then checks the shape of what remains. The smaller key answers are
 * parsed whole and read afterwards. The calls share one transport, which holds the timeouts and
 * the general answer limit, while the fetch brings its own limit. Answers of the wrong shape
 * surface as SessionSyncApiException.
 */
#include "services/sync/session_sync_api_service.h"

#include "core/json_fields.h"
#include "services/shell/secure_storage_service.h"

using namespace JsonFields;

namespace {
// The constructor hands this to the transport, so failures raised through it have this client's
// exception type and keep the HTTP status if there is one.
[[noreturn]] void raiseSync(const QString &message, std::optional<int> status)
{
    throw SessionSyncApiException(message, status);
}

// toStdString() yields UTF-8, the encoding nlohmann::json expects in its strings.
std::string syncText(const QString &text) { return text.toStdString(); }

// Returns the reference it was given, not a copy, so the argument must outlive the use of the
// result. The exception carries no status.
const nlohmann::json &requireSyncObject(const nlohmann::json &decoded)
{
    if (!decoded.is_object())
        throw SessionSyncApiException(QStringLiteral("Unexpected response format."));
    return decoded;
}

// A list of records under `key`: absent or null gives none, non-object
// elements are skipped; anything but an array, or a record field of another
// type, is an answer of the wrong shape. The records were made as the answer
// was parsed; `rest` is what the parse left of it.
template <typename T>
QList<T> takenList(const nlohmann::json &rest, const char *key, QList<T> &taken)
{
    auto it = rest.find(key);
    // The empty result also drops whatever `taken` had gathered, because finish() assigns it over
    // that same list.
    if (it == rest.end() || it->is_null())
        return {};
    if (!it->is_array())
        throw SessionSyncApiException(QStringLiteral("Unexpected response format."));
    // `taken` is a reference, so without the move the whole list would be copied.
    return std::move(taken);
}

// Three lists of an object answer, each record made as its object ends.
template <typename A, typename B, typename C>
struct ListedAnswer {
    // The three lists pair with keys[0], keys[1] and keys[2] by position; sink() and finish() both
    // depend on that, as does the order of the template arguments.
    QList<A> a;
    QList<B> b;
    QList<C> c;
    // The manifest and the fetch list the same three kinds.
    static constexpr const char *keys[3] = {"sessions", "progress_chunks", "progress_rows"};

    // The callbacks capture `this`, so the object must stay alive and in place until parsing has
    // ended.
    JsonDepth::ListedSink sink()
    {
        JsonDepth::ListedSink s;
        s.take = [this](std::string_view key, nlohmann::json &object) {
            // Compares characters, not pointers, since the key is a string_view. An object under a
            // key not listed here is reported as not taken.
            if (key == keys[0])
                a.append(A::fromJson(object));
            else if (key == keys[1])
                b.append(B::fromJson(object));
            else if (key == keys[2])
                c.append(C::fromJson(object));
            else
                return false;
            return true;
        };
        // A repeated key replaces its list, as it replaces a parsed value.
        s.opened = [this](std::string_view key) {
            // With "sessions" given first as two records and then again as one, the result is that
            // one; without the clearing it would be three.
            if (key == keys[0])
                a.clear();
            else if (key == keys[1])
                b.clear();
            else if (key == keys[2])
                c.clear();
        };
        return s;
    }

    // The answer as readList reads it.
    void finish(const nlohmann::json &rest)
    {
        // Runs after the parse, when the lists are already filled. The root is checked first
        // because the lookups that follow need an object.
        const nlohmann::json &object = requireSyncObject(rest);
        a = takenList(object, keys[0], a);
        b = takenList(object, keys[1], b);
        c = takenList(object, keys[2], c);
    }
};

// `transport` and `listed` are references held across a suspension, so the caller has to keep both
// alive until the task ends; both callers await it at once.
template <typename Listed>
QCoro::Task<void> decodeListedAnswer(const BackendTransport &transport, BackendAnswer answer, Listed &listed)
{
    nlohmann::json rest;
    try {
        QCoro::Task<nlohmann::json> decoding = transport.decodeListed(std::move(answer), listed.sink());
        rest = co_await std::move(decoding);
    } catch (const JsonTypeError &) {
        // A field of the wrong type inside a record gets the same message as a wrong overall
        // shape. Other exceptions pass through unchanged.
        throw SessionSyncApiException(QStringLiteral("Unexpected response format."));
    }
    listed.finish(rest);
}
} // namespace

// ---- written records -------------------------------------------------------------

nlohmann::ordered_json SessionUploadEntry::toJson() const
{
    // Insertion order is wire order. The envelope travels as one JSON string, not as a nested
    // object: a text such as {"version":1} has its quotes escaped in the body.
    nlohmann::ordered_json j;
    j["session_sync_id"] = syncText(sessionSyncId);
    j["course_id"] = courseId;
    j["student_user_id"] = studentUserId;
    j["chapter_key"] = syncText(chapterKey);
    j["updated_at"] = syncText(updatedAt);
    j["envelope"] = syncText(envelope);
    j["envelope_hash"] = syncText(envelopeHash);
    return j;
}

nlohmann::ordered_json ProgressChunkUploadEntry::toJson() const
{
    // itemCount is sent as the caller set it; nothing here compares it with the contents of the
    // envelope.
    nlohmann::ordered_json j;
    j["course_id"] = courseId;
    j["chapter_key"] = syncText(chapterKey);
    j["item_count"] = itemCount;
    j["updated_at"] = syncText(updatedAt);
    j["envelope"] = syncText(envelope);
    j["envelope_hash"] = syncText(envelopeHash);
    return j;
}

nlohmann::ordered_json ProgressUploadEntry::toJson() const
{
    nlohmann::ordered_json j;
    j["course_id"] = courseId;
    j["kp_key"] = syncText(kpKey);
    j["updated_at"] = syncText(updatedAt);
    j["envelope"] = syncText(envelope);
    j["envelope_hash"] = syncText(envelopeHash);
    return j;
}

nlohmann::ordered_json ProgressChunkFetchKey::toJson() const
{
    // These three values are also fields of ProgressSyncChunkManifestItem, so a key can be filled
    // from a manifest entry that needs fetching.
    nlohmann::ordered_json j;
    j["student_user_id"] = studentUserId;
    j["course_id"] = courseId;
    j["chapter_key"] = syncText(chapterKey);
    return j;
}

nlohmann::ordered_json ProgressRowFetchKey::toJson() const
{
    nlohmann::ordered_json j;
    j["student_user_id"] = studentUserId;
    j["course_id"] = courseId;
    j["kp_key"] = syncText(kpKey);
    return j;
}

nlohmann::ordered_json SyncDownloadFetchRequest::toJson() const
{
    nlohmann::ordered_json j;
    // Created as arrays explicitly: a default JSON value is null, so an empty list would otherwise
    // be sent as null instead of [].
    auto ids = nlohmann::ordered_json::array();
    for (const QString &id : sessionSyncIds)
        ids.push_back(syncText(id));
    auto chunks = nlohmann::ordered_json::array();
    for (const auto &key : progressChunks)
        chunks.push_back(key.toJson());
    auto rows = nlohmann::ordered_json::array();
    for (const auto &key : progressRows)
        rows.push_back(key.toJson());
    j["session_sync_ids"] = std::move(ids);
    j["progress_chunks"] = std::move(chunks);
    j["progress_rows"] = std::move(rows);
    return j;
}

nlohmann::ordered_json UserKeyRecord::toJson() const
{
    // Writes the same five keys that fromJson reads, so a field added to one has to be added to
    // the other.
    nlohmann::ordered_json j;
    j["public_key"] = syncText(publicKey);
    j["enc_private_key"] = syncText(encPrivateKey);
    j["kdf_salt"] = syncText(kdfSalt);
    j["kdf_iterations"] = kdfIterations;
    j["kdf_algorithm"] = syncText(kdfAlgorithm);
    return j;
}

// ---- read records ------------------------------------------------------------------

UserKeyRecord UserKeyRecord::fromJson(const nlohmann::json &json)
{
    UserKeyRecord r;
    r.publicKey = readText(json, "public_key");
    r.encPrivateKey = readText(json, "enc_private_key");
    r.kdfSalt = readText(json, "kdf_salt");
    r.kdfIterations = readInt(json, "kdf_iterations");
    r.kdfAlgorithm = readText(json, "kdf_algorithm");
    return r;
}

CourseKeyBundle CourseKeyBundle::fromJson(const nlohmann::json &json)
{
    CourseKeyBundle r;
    r.teacherUserId = readInt(json, "teacher_user_id");
    r.teacherPublicKey = readText(json, "teacher_public_key");
    r.studentUserId = readInt(json, "student_user_id");
    r.studentPublicKey = readText(json, "student_public_key");
    // Checked but not kept: the bundle has no field for it, and the caller of getCourseKeys
    // already knows the course.
    checkNumber(json, "course_id");
    return r;
}

SessionSyncManifestItem SessionSyncManifestItem::fromJson(const nlohmann::json &json)
{
    SessionSyncManifestItem r;
    // Kept as bytes, whereas SyncDownloadFetchRequest takes ids as QString, so requesting this
    // item needs a conversion from UTF-8.
    r.sessionSyncId = readBytes(json, "session_sync_id");
    r.updatedAt = readBytes(json, "updated_at");
    r.envelopeHash = readBytes(json, "envelope_hash");
    return r;
}

ProgressSyncChunkManifestItem ProgressSyncChunkManifestItem::fromJson(const nlohmann::json &json)
{
    ProgressSyncChunkManifestItem r;
    r.studentUserId = readInt(json, "student_user_id");
    r.courseId = readInt(json, "course_id");
    // Stays a QString, the type ProgressChunkFetchKey uses, while the time and hash beside it are
    // kept as bytes.
    r.chapterKey = readText(json, "chapter_key");
    r.updatedAt = readBytes(json, "updated_at");
    r.envelopeHash = readBytes(json, "envelope_hash");
    return r;
}

ProgressSyncManifestItem ProgressSyncManifestItem::fromJson(const nlohmann::json &json)
{
    ProgressSyncManifestItem r;
    r.studentUserId = readInt(json, "student_user_id");
    r.courseId = readInt(json, "course_id");
    r.kpKey = readText(json, "kp_key");
    r.updatedAt = readBytes(json, "updated_at");
    r.envelopeHash = readBytes(json, "envelope_hash");
    return r;
}

SessionSyncItem SessionSyncItem::fromJson(const nlohmann::json &json)
{
    SessionSyncItem r;
    // Id and time are QString here but bytes in SessionSyncManifestItem; matching a fetched item
    // to its manifest entry needs a conversion.
    r.sessionSyncId = readText(json, "session_sync_id");
    r.teacherUserId = readInt(json, "teacher_user_id");
    r.updatedAt = readText(json, "updated_at");
    r.envelope = readBytes(json, "envelope");
    r.envelopeHash = readBytes(json, "envelope_hash");
    // These fields are checked without being stored, so the record stays small.
    for (const char *key : {"cursor_id", "course_id", "student_user_id", "sender_user_id"})
        checkNumber(json, key);
    checkText(json, "chapter_key");
    return r;
}

ProgressSyncChunkItem ProgressSyncChunkItem::fromJson(const nlohmann::json &json)
{
    ProgressSyncChunkItem r;
    r.courseId = readInt(json, "course_id");
    r.courseSubject = readText(json, "course_subject");
    r.studentUserId = readInt(json, "student_user_id");
    r.chapterKey = readText(json, "chapter_key");
    r.updatedAt = readText(json, "updated_at");
    r.envelope = readBytes(json, "envelope");
    r.envelopeHash = readBytes(json, "envelope_hash");
    for (const char *key : {"cursor_id", "teacher_user_id", "item_count"})
        checkNumber(json, key);
    return r;
}

ProgressSyncItem ProgressSyncItem::fromJson(const nlohmann::json &json)
{
    ProgressSyncItem r;
    r.courseId = readInt(json, "course_id");
    r.teacherUserId = readInt(json, "teacher_user_id");
    r.studentUserId = readInt(json, "student_user_id");
    r.courseSubject = readText(json, "course_subject");
    r.kpKey = readText(json, "kp_key");
    r.lit = readBool(json, "lit", false);
    r.litPercent = readInt(json, "lit_percent");
    r.questionLevel = readText(json, "question_level");
    r.summaryText = readText(json, "summary_text");
    r.summaryRawResponse = readText(json, "summary_raw_response");
    // Three states are kept apart: absent or null leaves summaryValid unset, while true and false
    // are stored. Calling readBool without this test would lose the difference between "not
    // stated" and false.
    if (auto it = json.find("summary_valid"); it != json.end() && !it->is_null())
        r.summaryValid = readBool(json, "summary_valid", false);
    r.updatedAt = readText(json, "updated_at");
    r.envelope = readBytes(json, "envelope");
    r.envelopeHash = readBytes(json, "envelope_hash");
    checkNumber(json, "cursor_id");
    return r;
}

// ---- client -------------------------------------------------------------------------

SessionSyncApiService::SessionSyncApiService(SecureStorageService &secureStorage, const QString &baseUrl,
                                             std::chrono::milliseconds stallTimeout,
                                             std::chrono::milliseconds deadline)
    : m_transport(secureStorage, baseUrl, &raiseSync,
                  {{QByteArray("X-Device-Id"), SecureStorageService::deviceHash().toUtf8()}})
{
    m_transport.setStallTimeout(stallTimeout);
    m_transport.setDeadline(deadline);
    // This limit holds for requests that name none of their own; fetchDownloadPayload passes
    // m_fetchLimit instead. setAnswerLimit later replaces both.
    m_transport.setAnswerLimit(kAnswerLimit);
}

QCoro::Task<void> SessionSyncApiService::_postBatch(QString path, nlohmann::ordered_json items)
{
    // An empty batch sends no request and counts as success, so callers need not test for it.
    if (items.empty())
        co_return;
    nlohmann::ordered_json body;
    // Two entries become {"items":[{...},{...}]}. The answer to the post is not read, so a failure
    // shows itself as an exception alone.
    body["items"] = std::move(items);
    co_await m_transport.post(std::move(path), std::move(body));
}

QCoro::Task<void> SessionSyncApiService::uploadSessionBatch(QList<SessionUploadEntry> entries)
{
    auto items = nlohmann::ordered_json::array();
    for (const auto &entry : entries)
        items.push_back(entry.toJson());
    co_await _postBatch(QStringLiteral("/api/sessions/sync/upload-batch"), std::move(items));
}

QCoro::Task<void> SessionSyncApiService::uploadSession(QString chapterKey, qint64 courseId, QString envelope,
                                                       QString envelopeHash, QString sessionSyncId, qint64 studentUserId,
                                                       QString updatedAt)
{
    // Posts the bare record, without the "items" wrapper of the batch call. Several neighbouring
    // parameters are QStrings in another order than the record's fields, so a swapped argument
    // would still compile; the assignments by name keep the mapping visible.
    SessionUploadEntry entry;
    entry.sessionSyncId = sessionSyncId;
    entry.courseId = courseId;
    entry.studentUserId = studentUserId;
    entry.chapterKey = chapterKey;
    entry.updatedAt = updatedAt;
    entry.envelope = envelope;
    entry.envelopeHash = envelopeHash;
    co_await m_transport.post(QStringLiteral("/api/sessions/sync/upload"), entry.toJson());
}

QCoro::Task<void> SessionSyncApiService::uploadProgressChunkBatch(QList<ProgressChunkUploadEntry> entries)
{
    auto items = nlohmann::ordered_json::array();
    for (const auto &entry : entries)
        items.push_back(entry.toJson());
    // Chunks and single rows have separate paths; the record type has to fit the path, which the
    // compiler cannot check once the entries are JSON.
    co_await _postBatch(QStringLiteral("/api/progress/sync/chunks/upload-batch"), std::move(items));
}

QCoro::Task<void> SessionSyncApiService::uploadProgressBatch(QList<ProgressUploadEntry> entries)
{
    auto items = nlohmann::ordered_json::array();
    for (const auto &entry : entries)
        items.push_back(entry.toJson());
    co_await _postBatch(QStringLiteral("/api/progress/sync/upload-batch"), std::move(items));
}

QCoro::Task<SyncDownloadManifestResult> SessionSyncApiService::getDownloadManifest(std::optional<QString> etag,
                                                                                   bool includeProgress)
{
    BackendQuery query;
    query.append({QStringLiteral("include_progress"), includeProgress ? QStringLiteral("true") : QStringLiteral("false")});
    BackendAnswer answer =
        co_await m_transport.getResponse(QStringLiteral("/api/sync/download-manifest"), std::move(query), std::move(etag));
    SyncDownloadManifestResult result;
    // Copied before the answer is moved into the decoder below; afterwards it could no longer be
    // relied on.
    result.etag = answer.etag;
    // A 304 has no body to decode. The lists stay empty, so the caller must look at notModified
    // first, or it would take an unchanged manifest for an empty one.
    if (answer.status == 304) {
        result.notModified = true;
        co_return result;
    }
    // Lives in this coroutine's frame, which keeps its address fixed while the decoder's callbacks
    // write into it.
    ListedAnswer<SessionSyncManifestItem, ProgressSyncChunkManifestItem, ProgressSyncManifestItem> listed;
    co_await decodeListedAnswer(m_transport, std::move(answer), listed);
    result.sessions = std::move(listed.a);
    result.progressChunks = std::move(listed.b);
    result.progressRows = std::move(listed.c);
    co_return result;
}

QCoro::Task<SyncDownloadFetchResult> SessionSyncApiService::fetchDownloadPayload(SyncDownloadFetchRequest request)
{
    // Passes its own limit because this answer carries the envelopes themselves, where the
    // manifest lists just their hashes.
    BackendAnswer answer = co_await m_transport.postResponse(QStringLiteral("/api/sync/download-fetch"),
                                                             request.toJson(), {}, m_fetchLimit);
    // Same keys as the manifest but the full item types; the order must remain sessions, chunks,
    // rows.
    ListedAnswer<SessionSyncItem, ProgressSyncChunkItem, ProgressSyncItem> listed;
    co_await decodeListedAnswer(m_transport, std::move(answer), listed);
    SyncDownloadFetchResult result;
    result.sessions = std::move(listed.a);
    result.progressChunks = std::move(listed.b);
    result.progressRows = std::move(listed.c);
    co_return result;
}

QCoro::Task<CourseKeyBundle> SessionSyncApiService::getCourseKeys(qint64 courseId, qint64 studentUserId)
{
    BackendQuery query;
    query.append({QStringLiteral("course_id"), QString::number(courseId)});
    query.append({QStringLiteral("student_user_id"), QString::number(studentUserId)});
    // Held in a named local because the lambda below reads it by reference.
    const nlohmann::json decoded = co_await m_transport.get(QStringLiteral("/api/keys/course"), std::move(query));
    co_return decodeAnswerRecords<SessionSyncApiException>(
        [&] { return CourseKeyBundle::fromJson(requireSyncObject(decoded)); });
}

QCoro::Task<std::optional<UserKeyRecord>> SessionSyncApiService::getUserKey()
{
    const nlohmann::json decoded = co_await m_transport.get(QStringLiteral("/api/keys/self"));
    // Unlike getCourseKeys, an answer that is null, a list or {} is not an error here but means
    // that no key is stored yet.
    if (!decoded.is_object() || decoded.empty())
        co_return std::nullopt;
    co_return decodeAnswerRecords<SessionSyncApiException>([&] { return UserKeyRecord::fromJson(decoded); });
}

QCoro::Task<void> SessionSyncApiService::upsertUserKey(UserKeyRecord record)
{
    // The record goes out as the caller filled it: encPrivateKey must already be encrypted, since
    // nothing on this path does that.
    co_await m_transport.post(QStringLiteral("/api/keys/self"), record.toJson());
}
