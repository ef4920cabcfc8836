// The stand-in backend's key and synchronisation endpoints, on the accounts,
// tokens and courses of the marketplace part.
#include "support/fake_backend_server.h"

#include <QCryptographicHash>

#include <httplib.h>

#include <functional>

namespace {
// Keeps key records and uploaded entries in memory and serves them in two steps: a manifest lists
// short descriptions of what the caller may read, and a fetch returns the full entries. An upload
// passes its checks first; then storeSyncItems stamps the owner and a cursor and files the entry
// under the key built by itemKey, which the fetch rebuilds from the fields the client sends. The
// handlers authenticate before they take m_mutex, while storeSyncItems and mayRead expect it to be
// held. Field lookups give empty text or 0 for a missing or wrongly typed value, so malformed
// entries meet the ordinary checks instead of throwing.
std::string text(const nlohmann::ordered_json &item, const char *key)
{
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key, a null or a number sent as text all read as 0, so callers cannot tell these from
// a stored 0.
qint64 number(const nlohmann::ordered_json &item, const char *key)
{
    auto it = item.find(key);
    return it != item.end() && it->is_number() ? it->get<qint64>() : 0;
}

// Builds the key inside one kind's map, so equal keys of different kinds do not collide. A session
// uses its own id; progress of student 100 in course 7 with the kp_key "a" becomes "100:7:a".
// Storing and fetching must both use this function, or stored entries are no longer found.
std::string itemKey(const std::string &kind, const nlohmann::ordered_json &item)
{
    if (kind == "session")
        return text(item, "session_sync_id");
    const std::string prefix = std::to_string(number(item, "student_user_id")) + ":" + std::to_string(number(item, "course_id")) + ":";
    return prefix + (kind == "progress_chunk" ? text(item, "chapter_key") : text(item, "kp_key"));
}
} // namespace

void FakeBackendServer::setCourseTeacher(qint64 courseId, qint64 teacherUserId)
{
    std::lock_guard lock(m_mutex);
    m_courseTeacher[courseId] = teacherUserId;
    // An id that was deleted before counts as an existing course again once it is given a teacher.
    m_deletedCourses.erase(courseId);
}

void FakeBackendServer::enrollStudent(qint64 courseId, qint64 studentUserId)
{
    std::lock_guard lock(m_mutex);
    // The pair order is course, then student; a repeated call changes nothing because this is a
    // set.
    m_enrolled.insert({courseId, studentUserId});
}

std::optional<nlohmann::ordered_json> FakeBackendServer::keyRecord(qint64 userId) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_keyRecords.find(userId);
    if (it == m_keyRecords.end())
        return std::nullopt;
    // Returns a copy, so the caller can go on using it after the lock is released.
    return it->second;
}

// Replaces the whole record without checking its shape, whereas the POST route accepts only a JSON
// object.
void FakeBackendServer::setKeyRecord(qint64 userId, nlohmann::ordered_json record)
{
    std::lock_guard lock(m_mutex);
    m_keyRecords[userId] = std::move(record);
}

// Replaces the earlier list. Keys, status and message change under one lock, so an upload never
// sees the keys of one call with the answer of another.
void FakeBackendServer::refuseProgressKeys(std::set<std::string> keys, int status, std::string message)
{
    std::lock_guard lock(m_mutex);
    m_refusedProgressKeys = std::move(keys);
    m_refusalStatus = status;
    m_refusalMessage = std::move(message);
}

// Gives copies in the order of their text keys, not of arrival: "100:10:x" comes before "100:9:x".
// The "cursor_id" of each entry tells which was stored later.
std::vector<nlohmann::ordered_json> FakeBackendServer::syncItems(const std::string &kind) const
{
    std::lock_guard lock(m_mutex);
    std::vector<nlohmann::ordered_json> out;
    auto it = m_syncItems.find(kind);
    if (it != m_syncItems.end())
        for (const auto &[key, item] : it->second)
            out.push_back(item);
    return out;
}

// Files the entry by its own fields and adds only a "cursor_id". No uploader is filled in and none
// of the upload checks run; an entry with the same key is replaced.
void FakeBackendServer::putSyncItem(const std::string &kind, nlohmann::ordered_json item)
{
    std::lock_guard lock(m_mutex);
    item["cursor_id"] = ++m_cursor;
    // The key is read from the entry's fields, so it has to be built before the entry is moved
    // away.
    const std::string key = itemKey(kind, item);
    m_syncItems[kind][key] = std::move(item);
}

// Needs the lock held and the entries already checked, since it refuses nothing itself. Each entry
// is copied so that it can be stamped without touching the request's body.
void FakeBackendServer::storeSyncItems(const std::string &kind, qint64 uploader, const nlohmann::ordered_json &items)
{
    for (nlohmann::ordered_json item : items) {
        if (!item.is_object())
            continue;
        // Progress is filed under the student who uploads it (an entry that
        // names another student was refused before).
        if (kind != "session")
            item["student_user_id"] = uploader;
        // Overwrites whatever the client sent under these two names. The counter is shared by all
        // kinds, so an entry uploaded again replaces the old one and gets a higher cursor.
        item["uploader_user_id"] = uploader;
        item["cursor_id"] = ++m_cursor;
        const std::string key = itemKey(kind, item); // before the move below
        m_syncItems[kind][key] = std::move(item);
    }
}

// Lets through the student named in the entry and the recorded teacher of its course. Enrolment is
// not asked here, and a course without a recorded teacher is readable by the student alone.
bool FakeBackendServer::mayRead(qint64 caller, const nlohmann::ordered_json &item) const
{
    if (number(item, "student_user_id") == caller)
        return true;
    auto teacher = m_courseTeacher.find(number(item, "course_id"));
    return teacher != m_courseTeacher.end() && teacher->second == caller;
}

void FakeBackendServer::installSyncRoutes()
{
    route("GET", "/api/keys/self", [this](const httplib::Request &req, httplib::Response &res) {
        const auto caller = authenticate(req, res);
        if (!caller)
            return;
        std::lock_guard lock(m_mutex);
        auto it = m_keyRecords.find(*caller);
        res.status = 200;
        // A user without a record gets 200 with an empty object, not a 404.
        res.set_content(it == m_keyRecords.end() ? std::string("{}") : it->second.dump(), "application/json");
    });
    route("POST", "/api/keys/self", [this](const httplib::Request &req, httplib::Response &res) {
        const auto caller = authenticate(req, res);
        if (!caller)
            return;
        // With exceptions turned off, bad JSON comes back as a discarded value, which the next
        // check turns into a 400.
        auto body = nlohmann::ordered_json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            sendJson(res, 400, {{"message", "Invalid JSON body."}});
            return;
        }
        std::lock_guard lock(m_mutex);
        // The new record replaces the old one as a whole; nothing is merged.
        m_keyRecords[*caller] = std::move(body);
        sendJson(res, 200, {{"ok", true}});
    });
    // The course's teacher reads the keys for an enrolled student, an
    // enrolled student only their own; nobody else.
    route("GET", "/api/keys/course", [this](const httplib::Request &req, httplib::Response &res) {
        const auto caller = authenticate(req, res);
        if (!caller)
            return;
        // A missing or non-numeric parameter reads as 0.
        const qint64 courseId = std::atoll(req.get_param_value("course_id").c_str());
        const qint64 studentId = std::atoll(req.get_param_value("student_user_id").c_str());
        std::lock_guard lock(m_mutex);
        // Only a recorded teacher makes a course known here; a course that is merely listed
        // answers 404.
        auto teacher = m_courseTeacher.find(courseId);
        if (teacher == m_courseTeacher.end()) {
            sendJson(res, 404, {{"message", "Course not found."}});
            return;
        }
        // With teacher 100 and student 101 enrolled in the course, 100 may ask for 101 and 101 for
        // themselves; 101 asking for 102 gets 403, and so does 100 asking for a student who is not
        // enrolled.
        const bool asTeacher = teacher->second == *caller && enrolledLocked(studentId, courseId);
        const bool asStudent = studentId == *caller && enrolledLocked(*caller, courseId);
        if (!asTeacher && !asStudent) {
            sendJson(res, 403, {{"message", "Not allowed to read the keys of this course."}});
            return;
        }
        // Only the "public_key" field leaves the record. A user who has stored none yields empty
        // text, and the answer is still 200.
        const auto publicKey = [this](qint64 user) {
            auto it = m_keyRecords.find(user);
            return it == m_keyRecords.end() ? std::string() : text(it->second, "public_key");
        };
        sendJson(res, 200,
                 {{"course_id", courseId},
                  {"teacher_user_id", teacher->second},
                  {"teacher_public_key", publicKey(teacher->second)},
                  {"student_user_id", studentId},
                  {"student_public_key", publicKey(studentId)}});
    });

    // One handler serves all upload paths: a batch reads its entries from "items", a single upload
    // treats the body itself as the only entry.
    const auto uploadRoute = [this](const std::string &path, const std::string &kind, bool batch) {
        // Kind and batch are captured by value because the handler outlives this call and its
        // arguments.
        route("POST", path, [this, kind, batch](const httplib::Request &req, httplib::Response &res) {
            const auto caller = authenticate(req, res);
            if (!caller)
                return;
            auto body = nlohmann::ordered_json::parse(req.body, nullptr, false);
            // The object test must come before the lookup of "items", which throws on an array or
            // a plain value. A missing "items" becomes null and is refused too.
            if (body.is_discarded() || !body.is_object() || (batch && !body["items"].is_array())) {
                sendJson(res, 400, {{"message", "Invalid JSON body."}});
                return;
            }
            // Held from the first check through the storing, so the enrolments cannot change in
            // between. One refused entry refuses the whole batch, as nothing is stored until all
            // have passed.
            std::lock_guard lock(m_mutex);
            // Sessions and progress are the uploading student's own, of a
            // course the student is enrolled in, and an envelope hash is the
            // SHA-256 of the envelope text.
            for (const auto &item : batch ? body["items"] : nlohmann::ordered_json::array({body})) {
                if (!item.is_object())
                    continue;
                // A session must name its student, since a missing id reads as 0 and counts as
                // foreign. Progress may leave the id out, because storeSyncItems fills in the
                // uploader.
                const bool foreign = kind == "session" ? number(item, "student_user_id") != *caller
                                                       : item.contains("student_user_id")
                        && number(item, "student_user_id") != *caller;
                if (foreign) {
                    sendJson(res, 403,
                             {{"message", kind == "session" ? "Sessions of another student cannot be uploaded."
                                                            : "Progress of another student cannot be uploaded."}});
                    return;
                }
                if (!enrolledLocked(*caller, number(item, "course_id"))) {
                    sendJson(res, 403, {{"message", "Not enrolled in this course."}});
                    return;
                }
                // The hash covers the decoded bytes, not the base64 text, and is compared as
                // lower-case hex. An empty envelope is refused even if its hash would match.
                const QByteArray envelope = QByteArray::fromBase64(QByteArray::fromStdString(text(item, "envelope")));
                const std::string hash =
                    QCryptographicHash::hash(envelope, QCryptographicHash::Sha256).toHex().toStdString();
                if (envelope.isEmpty() || text(item, "envelope_hash") != hash) {
                    sendJson(res, 400, {{"message", "Envelope hash mismatch."}});
                    return;
                }
            }
            // Runs after the ordinary checks, so their 403 or 400 comes first when both apply. One
            // listed key is enough to refuse the batch.
            if (kind != "session" && batch) {
                const char *keyName = kind == "progress_chunk" ? "chapter_key" : "kp_key";
                for (const auto &item : body["items"])
                    if (item.is_object() && m_refusedProgressKeys.count(text(item, keyName))) {
                        sendJson(res, m_refusalStatus, {{"message", m_refusalMessage}});
                        return;
                    }
            }
            storeSyncItems(kind, *caller, batch ? body["items"] : nlohmann::ordered_json::array({body}));
            sendJson(res, 200, {{"stored", batch ? body["items"].size() : 1}});
        });
    };
    uploadRoute("/api/sessions/sync/upload-batch", "session", true);
    uploadRoute("/api/sessions/sync/upload", "session", false);
    uploadRoute("/api/progress/sync/chunks/upload-batch", "progress_chunk", true);
    uploadRoute("/api/progress/sync/upload-batch", "progress_row", true);

    route("GET", "/api/sync/download-manifest", [this](const httplib::Request &req, httplib::Response &res) {
        const auto caller = authenticate(req, res);
        if (!caller)
            return;
        // Only the exact text "true" includes progress; otherwise both progress lists are present
        // but empty.
        const bool progress = req.get_param_value("include_progress") == "true";
        std::lock_guard lock(m_mutex);
        nlohmann::ordered_json manifest;
        // Walks the map in key order, so unchanged data gives the same text and thus the same ETag
        // below.
        const auto list = [&](const std::string &kind, std::initializer_list<const char *> keys) {
            auto out = nlohmann::ordered_json::array();
            for (const auto &[key, item] : m_syncItems[kind]) {
                if (!mayRead(*caller, item))
                    continue;
                nlohmann::ordered_json entry;
                // A field the entry lacks is listed as null. The test is needed because looking up
                // a missing key in a const object is undefined.
                for (const char *k : keys)
                    entry[k] = item.contains(k) ? item[k] : nlohmann::ordered_json();
                out.push_back(entry);
            }
            return out;
        };
        manifest["sessions"] = list("session", {"session_sync_id", "updated_at", "envelope_hash"});
        manifest["progress_chunks"] = progress ? list("progress_chunk", {"student_user_id", "course_id", "chapter_key",
                                                                         "updated_at", "envelope_hash"})
                                               : nlohmann::ordered_json::array();
        manifest["progress_rows"] = progress ? list("progress_row", {"student_user_id", "course_id", "kp_key",
                                                                     "updated_at", "envelope_hash"})
                                             : nlohmann::ordered_json::array();
        // The tag follows the manifest's text, so it depends on the caller and on
        // include_progress. A changed "updated_at" or "envelope_hash" changes it; a new
        // "cursor_id" alone does not, as that is not listed.
        const std::string etag = "\"m" + std::to_string(std::hash<std::string>()(manifest.dump())) + "\"";
        // Set before the comparison, so a 304 carries the tag as well.
        res.set_header("ETag", etag);
        if (req.get_header_value("If-None-Match") == etag) {
            res.status = 304;
            return;
        }
        res.status = 200;
        res.set_content(manifest.dump(), "application/json");
    });

    route("POST", "/api/sync/download-fetch", [this](const httplib::Request &req, httplib::Response &res) {
        const auto caller = authenticate(req, res);
        if (!caller)
            return;
        auto body = nlohmann::ordered_json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            sendJson(res, 400, {{"message", "Invalid JSON body."}});
            return;
        }
        std::lock_guard lock(m_mutex);
        // Works on a copy, so the stored entry keeps its "uploader_user_id", which goes out as
        // "sender_user_id". The teacher is 0 when the course has none recorded.
        const auto withTeacher = [this](nlohmann::ordered_json item) {
            auto teacher = m_courseTeacher.find(number(item, "course_id"));
            item["teacher_user_id"] = teacher == m_courseTeacher.end() ? 0 : teacher->second;
            item["sender_user_id"] = item["uploader_user_id"];
            item.erase("uploader_user_id");
            return item;
        };
        nlohmann::ordered_json out;
        out["sessions"] = nlohmann::ordered_json::array();
        out["progress_chunks"] = nlohmann::ordered_json::array();
        out["progress_rows"] = nlohmann::ordered_json::array();
        // A missing list reads as null and loops zero times. Ids that are unknown, not text or not
        // readable by the caller are left out without an error.
        for (const auto &id : body["session_sync_ids"]) {
            auto &items = m_syncItems["session"];
            auto it = id.is_string() ? items.find(id.get<std::string>()) : items.end();
            if (it != items.end() && mayRead(*caller, it->second))
                out["sessions"].push_back(withTeacher(it->second));
        }
        // The list name serves both the request and the answer. A manifest entry can be sent back
        // as it is, because it holds the fields the key is built from: student 100, course 7 and
        // kp_key "a" find "100:7:a" again.
        const auto fetch = [&](const char *listKey, const std::string &kind) {
            for (const auto &key : body[listKey]) {
                if (!key.is_object())
                    continue;
                auto &items = m_syncItems[kind];
                auto it = items.find(itemKey(kind, key));
                if (it != items.end() && mayRead(*caller, it->second))
                    out[listKey].push_back(withTeacher(it->second));
            }
        };
        fetch("progress_chunks", "progress_chunk");
        fetch("progress_rows", "progress_row");
        res.status = 200;
        res.set_content(out.dump(), "application/json");
    });
}
