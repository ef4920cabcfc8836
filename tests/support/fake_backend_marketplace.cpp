// The stand-in backend's tokens, marketplace, enrolment, teacher-course and
// bundle-transfer endpoints.
#include "support/fake_backend_server.h"

#include "services/bundles/course_bundle_service.h"

#include <QDateTime>
#include <QDir>
#include <QTemporaryFile>

#include <httplib.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace {
// Gives the token after "Bearer ", or an empty text for a missing header or another scheme. The
// prefix match is case-sensitive. authenticate then looks the empty text up like any token; the
// tokens made here start with "access-", so it finds none and answers 401.
std::string bearer(const httplib::Request &req)
{
    const std::string value = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    return value.rfind(prefix, 0) == 0 ? value.substr(prefix.size()) : std::string();
}

std::string etagOf(const nlohmann::json &list)
{
    // Appended piece by piece: GCC 12 warns falsely on "\"" + text + "\"".
    std::string etag(1, '"');
    // dump() writes object keys in sorted order, so two lists with equal content give the same tag
    // however their objects were built. The order of the list's entries does count: the same
    // entries rearranged give another tag.
    etag += std::to_string(std::hash<std::string>()(list.dump()));
    etag += '"';
    return etag;
}

std::string marketNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

// A text of a request body, empty when absent or not a text.
std::string marketText(const std::optional<nlohmann::json> &body, const char *key)
{
    if (!body || !body->is_object())
        return {};
    const auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns 0 for a non-object, a missing key and a value that is no integer, such as "12" or 12.0.
// Callers treat 0 as no id, which is why many of them test for an id above 0 before they trust a
// match.
qint64 marketId(const nlohmann::json &item, const char *key)
{
    if (!item.is_object())
        return 0;
    const auto it = item.find(key);
    return it != item.end() && it->is_number_integer() ? it->get<qint64>() : 0;
}
// A student's request as the student's list shows it, pending.
nlohmann::json marketRequest(qint64 requestId, qint64 courseId, qint64 studentId, const nlohmann::json &course)
{
    // The course argument is a catalogue entry for a join request and an enrolment for a quit
    // request. The subject is therefore read from "course_subject" where that key exists and from
    // "subject" otherwise, with an empty text when neither is there.
    return {{"request_id", requestId},
            {"course_id", courseId},
            {"student_id", studentId},
            {"teacher_id", marketId(course, "teacher_id")},
            {"status", "pending"},
            {"created_at", marketNow()},
            {"course_subject", course.value(course.contains("course_subject") ? "course_subject" : "subject", "")},
            {"teacher_name", course.value("teacher_name", "")}};
}
} // namespace

// Adds a pair without touching the user's earlier ones, so several sessions of one user work side
// by side. The counter is shared with refresh, which keeps token texts unique: a first login gets
// access-1 and refresh-1, and a refresh after it gets access-2 and refresh-2.
std::pair<std::string, std::string> FakeBackendServer::issueTokens(qint64 userId)
{
    std::lock_guard lock(m_mutex);
    const int n = ++m_tokenCounter;
    const std::string access = "access-" + std::to_string(n);
    const std::string refresh = "refresh-" + std::to_string(n);
    m_accessTokens[access] = userId;
    m_refreshTokens[refresh] = userId;
    return {access, refresh};
}

// Refresh tokens stay, so the next request with an old access token gets 401 and the client can
// still recover through refresh.
void FakeBackendServer::expireAccessTokens()
{
    std::lock_guard lock(m_mutex);
    m_accessTokens.clear();
}

void FakeBackendServer::setRefreshDelay(std::chrono::milliseconds delay)
{
    {
        std::lock_guard lock(m_mutex);
        m_refreshDelay = delay;
    }
    // Wakes a refresh that is already waiting, so that setting the delay to 0 lets it go on at
    // once. A change to another positive delay does not shorten a wait under way.
    m_wake.notify_all();
}

int FakeBackendServer::refreshCount() const
{
    std::lock_guard lock(m_mutex);
    return m_refreshCount;
}

// On failure the 401 answer is already written, so a handler only has to return. It locks m_mutex
// itself and lets go before returning, so handlers call it before they take the lock for their own
// work.
std::optional<qint64> FakeBackendServer::authenticate(const httplib::Request &req, httplib::Response &res)
{
    std::lock_guard lock(m_mutex);
    auto it = m_accessTokens.find(bearer(req));
    if (it == m_accessTokens.end()) {
        sendJson(res, 401, {{"message", "Token expired."}});
        return std::nullopt;
    }
    return it->second;
}

void FakeBackendServer::refresh(const httplib::Request &req, httplib::Response &res)
{
    const auto body = parseBody(req);
    const std::string token = body && body->is_object() && (*body)["refresh_token"].is_string()
        ? (*body)["refresh_token"].get<std::string>()
        : std::string();
    std::unique_lock lock(m_mutex);
    // Counted before the wait and before the token is checked, so refreshCount() includes
    // refreshes that are still held back and those that end in 401.
    ++m_refreshCount;
    // The wait releases m_mutex, so other requests are served meanwhile. The token is looked up
    // only afterwards because the maps may change during the wait: of two refreshes with the same
    // token, the first to resume wins and the other gets 401.
    if (m_refreshDelay.count() > 0)
        m_wake.wait_for(lock, m_refreshDelay, [this] { return m_stopping || m_refreshDelay.count() == 0; });
    auto it = m_refreshTokens.find(token);
    if (it == m_refreshTokens.end()) {
        sendJson(res, 401, {{"message", "Invalid refresh token."}});
        return;
    }
    // Rotation: a refresh token works once.
    const qint64 userId = it->second;
    // The user id was copied out first because the erase makes the iterator invalid. The old
    // access token is left alone and stays good until expireAccessTokens.
    m_refreshTokens.erase(it);
    const int n = ++m_tokenCounter;
    const std::string access = "access-" + std::to_string(n);
    const std::string refresh = "refresh-" + std::to_string(n);
    m_accessTokens[access] = userId;
    m_refreshTokens[refresh] = userId;
    sendJson(res, 200, {{"access_token", access}, {"refresh_token", refresh}, {"token_type", "bearer"}});
}

// The tag is sent with both answers, and a 304 carries no body. The header must equal the tag
// exactly, quotes included; a request without If-None-Match reads as an empty text, which cannot
// equal a quoted tag, so it gets the full list.
void FakeBackendServer::sendConditional(const httplib::Request &req, httplib::Response &res, const nlohmann::json &list)
{
    const std::string etag = etagOf(list);
    res.set_header("ETag", etag);
    if (req.get_header_value("If-None-Match") == etag) {
        res.status = 304;
        return;
    }
    sendJson(res, 200, list);
}

// Each setter made from this replaces the whole list under the lock and does not check its shape.
// That is why readers such as catalogLocked and enrollmentsLocked test is_array() before they walk
// a list.
#define FAKE_SETTER(name, member)                                                                                     \
    void FakeBackendServer::name(nlohmann::json value)                                                               \
    {                                                                                                                \
        std::lock_guard lock(m_mutex);                                                                               \
        member = std::move(value);                                                                                   \
    }
FAKE_SETTER(setCatalog, m_catalog)
FAKE_SETTER(setEnrollments, m_enrollments)
FAKE_SETTER(setStudentRequests, m_studentRequests)
FAKE_SETTER(setStudentQuitRequests, m_studentQuitRequests)
FAKE_SETTER(setDeletionEvents, m_deletionEvents)
FAKE_SETTER(setTeacherRequests, m_teacherRequests)
FAKE_SETTER(setTeacherQuitRequests, m_teacherQuitRequests)
#undef FAKE_SETTER

void FakeBackendServer::setTeacherCourses(nlohmann::json courses)
{
    // No teacher is recorded in m_courseTeacher for courses seeded here. Unless one is already
    // recorded for the id, ownsCourseLocked lets anyone with the teacher role act on the course,
    // and catalogLocked leaves it out.
    std::lock_guard lock(m_mutex);
    // A course seeded again exists again.
    if (courses.is_array())
        for (const auto &course : courses)
            m_deletedCourses.erase(marketId(course, "course_id"));
    // Moved last, since the loop above still reads the list.
    m_teacherCourses = std::move(courses);
}

void FakeBackendServer::setBundleVersions(qint64 courseId, nlohmann::json versions)
{
    // List the versions newest first. latestVersionLocked falls back to the first entry when none
    // is flagged is_latest, and an upload compares its content with the first entry alone.
    std::lock_guard lock(m_mutex);
    // The versions listed are this course's from now on.
    if (versions.is_array())
        for (const auto &entry : versions)
            if (entry.is_object() && entry.value("bundle_version_id", qint64(0)) > 0)
                m_versionCourse[entry.value("bundle_version_id", qint64(0))] = courseId;
    m_bundleVersions[courseId] = std::move(versions);
    m_deletedCourses.erase(courseId);
}

nlohmann::json FakeBackendServer::teacherCourses() const
{
    std::lock_guard lock(m_mutex);
    return m_teacherCourses;
}

std::vector<FakeBackendServer::UploadedPart> FakeBackendServer::uploads() const
{
    std::lock_guard lock(m_mutex);
    return m_uploads;
}

// Stores bytes without adding an entry to the course's version list. When courseId is 0, a
// download finds the course only if a version list or a latest_bundle_version_id field names this
// version; otherwise it answers 404.
void FakeBackendServer::setBundleBytes(qint64 bundleVersionId, std::string bytes, qint64 courseId)
{
    std::lock_guard lock(m_mutex);
    m_bundleBytes[bundleVersionId] = std::move(bytes);
    if (courseId > 0)
        m_versionCourse[bundleVersionId] = courseId;
}

// Stores a version directly, with no check of teacher or approval. Bundle and version ids come
// from the same counter: with m_nextId at 10, a course without a bundle gets bundle 11 and version
// 12, and the next publish adds version 13 to bundle 11.
qint64 FakeBackendServer::publishBundle(qint64 courseId, std::string bytes)
{
    std::lock_guard lock(m_mutex);
    auto bundle = m_bundleOfCourse.find(courseId);
    if (bundle == m_bundleOfCourse.end())
        bundle = m_bundleOfCourse.emplace(courseId, ++m_nextId).first;
    const qint64 version = ++m_nextId;
    // Must come before the move below, because the recorded hash and size are taken from these
    // bytes.
    recordBundleVersion(bundle->second, version, bytes);
    m_bundleBytes[version] = std::move(bytes);
    return version;
}

void FakeBackendServer::setDownloadEmpty(bool empty)
{
    std::lock_guard lock(m_mutex);
    m_downloadEmpty = empty;
}

// The stall applies to chunked downloads with a non-empty body: all bytes are sent, but the end is
// withheld until the server stops. With a declared length the setting has no effect.
void FakeBackendServer::setDownloadStall(bool stall)
{
    std::lock_guard lock(m_mutex);
    m_downloadStall = stall;
}

// The keys given here are merged over the normal upload answer and win over its own. Anything but
// an object becomes an empty one, because update() in the upload handler throws on other types.
void FakeBackendServer::setUploadAnswer(nlohmann::json extra)
{
    std::lock_guard lock(m_mutex);
    m_uploadAnswer = extra.is_object() ? std::move(extra) : nlohmann::json::object();
}

// 0 means no cut. A chunked body no longer than the limit is sent whole.
void FakeBackendServer::setDownloadCutAfter(size_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_downloadCutAfter = bytes;
}

// Chooses between a body with a Content-Length, where the client knows how much to expect, and a
// chunked one, whose end is marked only by the last chunk.
void FakeBackendServer::setDownloadDeclaresLength(bool declare)
{
    std::lock_guard lock(m_mutex);
    m_downloadDeclaresLength = declare;
}

// One rate for uploads and downloads alike; 0 or less means no slowing. Each transfer copies the
// rate at its start, so a later change does not affect one already running.
void FakeBackendServer::setBundleTransferRate(qint64 bytesPerSecond)
{
    std::lock_guard lock(m_mutex);
    m_bundleRate = bytesPerSecond;
}

namespace {
// The semantic hash a real server keeps of a stored bundle; empty when the
// bytes are no readable bundle.
std::string semanticHashOf(const std::string &bytes)
{
    // The X's are replaced by a unique part while the .zip ending stays. The file is removed when
    // this object goes out of scope, so it must outlive the hash computation.
    QTemporaryFile file(QDir::temp().filePath(QStringLiteral("fake_upload_XXXXXX.zip")));
    if (!file.open())
        return {};
    file.write(bytes.data(), qint64(bytes.size()));
    // Closing writes out buffered bytes so that the service, which is given only the name, reads
    // the whole archive. The name remains valid after the close.
    file.close();
    try {
        return CourseBundleService().computeBundleSemanticHash(file.fileName()).toStdString();
    } catch (const std::exception &) {
        // An empty hash matches nothing in the upload handler, so unreadable content is stored as
        // a new version each time it is sent.
        return {};
    }
}
} // namespace

// The stored archive becomes the course's newest version, with the semantic
// hash a real server keeps, and the course's latest version moves to it.
void FakeBackendServer::recordBundleVersion(qint64 bundleId, qint64 version, const std::string &bytes)
{
    qint64 courseId = 0;
    // Looks the course up backwards from its bundle. The bundle must already be in
    // m_bundleOfCourse; for an unknown bundle the method returns without recording anything.
    for (const auto &[course, bundle] : m_bundleOfCourse)
        if (bundle == bundleId)
            courseId = course;
    if (courseId < 1)
        return;
    m_versionCourse[version] = courseId;
    nlohmann::json &versions = m_bundleVersions[courseId];
    if (!versions.is_array())
        versions = nlohmann::json::array();
    // Cleared on the older entries so that the new one alone is flagged; latestVersionLocked
    // returns the first flagged entry it meets.
    for (auto &entry : versions)
        if (entry.is_object())
            entry["is_latest"] = false;
    // One object per version (a braced list here would insert its pairs).
    qint64 number = 1;
    // One more than the highest number in the list, not the count of entries: versions 1 and 3
    // give 4, and an empty list gives 1.
    for (const auto &entry : versions)
        if (entry.is_object())
            number = std::max(number, entry.value("version", qint64(0)) + 1);
    const nlohmann::json entry = nlohmann::json::object({{"bundle_version_id", version},
                                                         {"bundle_id", bundleId},
                                                         {"version", number},
                                                         {"hash", semanticHashOf(bytes)},
                                                         {"created_at", marketNow()},
                                                         {"size_bytes", qint64(bytes.size())},
                                                         {"is_latest", true}});
    // Inserted at the front to keep the list newest first, which the upload handler relies on when
    // it compares with versions[0].
    versions.insert(versions.begin(), entry);
    // Updates the teacher's view of the course. Entries seeded in m_catalog keep the version they
    // were given.
    for (auto &course : m_teacherCourses)
        if (course.is_object() && course.value("course_id", qint64(0)) == courseId)
            course["latest_bundle_version_id"] = version;
}

// Like the other methods ending in Locked, it expects the caller to hold m_mutex and does not take
// it. An unknown user gives an empty text, which equals none of the roles asked for here.
std::string FakeBackendServer::roleLocked(qint64 userId) const
{
    for (const auto &[name, account] : m_accounts)
        if (account.userId == userId)
            return account.role;
    return {};
}

std::string FakeBackendServer::usernameLocked(qint64 userId) const
{
    for (const auto &[name, account] : m_accounts)
        if (account.userId == userId)
            return account.username;
    return {};
}

std::string FakeBackendServer::teacherNameLocked(qint64 userId) const
{
    for (const auto &[name, account] : m_accounts) {
        if (account.userId != userId)
            continue;
        // A display name of nothing but blanks counts as missing, so the username is shown
        // instead. The type test comes first because the registration need not be an object.
        const auto display = account.registration.is_object() ? account.registration.find("display_name")
                                                              : account.registration.end();
        if (display != account.registration.end() && display->is_string()
            && display->get<std::string>().find_first_not_of(" \t\r\n") != std::string::npos)
            return display->get<std::string>();
        return account.username;
    }
    return {};
}

// Authentication comes first, so a bad token gets 401 and only a known user with another role gets
// 403. As with authenticate, the answer is already written when nothing is returned, and m_mutex
// must not be held by the caller.
std::optional<qint64> FakeBackendServer::callerWithRole(const httplib::Request &req, httplib::Response &res,
                                                        const std::string &role)
{
    const auto caller = authenticate(req, res);
    if (!caller)
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    if (roleLocked(*caller) != role) {
        const std::string who = role == "teacher" ? "Teacher" : role == "student" ? "Student" : "Admin";
        sendJson(res, 403, {{"message", who + " access required."}});
        return std::nullopt;
    }
    return caller;
}

nlohmann::json *FakeBackendServer::courseLocked(qint64 courseId)
{
    // Reuses the search of the const overload. Casting const away is sound because this overload
    // runs on a non-const object, so the entry found is not const either.
    return const_cast<nlohmann::json *>(std::as_const(*this).courseLocked(courseId));
}

// The pointer leads into m_teacherCourses, so use it only while the lock is held and before the
// list grows or is replaced. The test for an id above 0 keeps entries without an id, which
// marketId reads as 0, from matching.
const nlohmann::json *FakeBackendServer::courseLocked(qint64 courseId) const
{
    if (m_teacherCourses.is_array())
        for (const auto &course : m_teacherCourses)
            if (courseId > 0 && marketId(course, "course_id") == courseId)
                return &course;
    return nullptr;
}

bool FakeBackendServer::knownCourseLocked(qint64 courseId) const
{
    // A deletion outweighs every source below. Seeding the course again through setTeacherCourses
    // or setBundleVersions lifts it.
    if (courseId < 1 || m_deletedCourses.count(courseId))
        return false;
    // Any one trace on the teacher's side is enough: a recorded teacher, a course entry, a version
    // list or a bundle. A course that exists only in the seeded catalogue is not known here, so
    // teacher routes answer 404 for it.
    return m_courseTeacher.count(courseId) || courseLocked(courseId) || m_bundleVersions.count(courseId)
        || m_bundleOfCourse.count(courseId);
}

// A recorded teacher decides alone. Without one, as with courses seeded by a test, the teacher
// role is enough, so a test need not tie its courses to an account.
bool FakeBackendServer::ownsCourseLocked(qint64 caller, qint64 courseId) const
{
    if (!knownCourseLocked(courseId))
        return false;
    if (const auto it = m_courseTeacher.find(courseId); it != m_courseTeacher.end())
        return it->second == caller;
    return roleLocked(caller) == "teacher";
}

// Checks and answers in one step: 404 for an unknown or deleted course, then 403 for someone
// else's. When it returns false the response is complete and the handler must return.
bool FakeBackendServer::teacherOfCourseLocked(qint64 caller, qint64 courseId, httplib::Response &res)
{
    if (!knownCourseLocked(courseId)) {
        sendJson(res, 404, {{"message", "Course not found."}});
        return false;
    }
    if (!ownsCourseLocked(caller, courseId)) {
        sendJson(res, 403, {{"message", "Not the teacher of this course."}});
        return false;
    }
    return true;
}

// Same rule as ownsCourseLocked but without asking whether the course is known, since it filters
// entries that are already in a list.
bool FakeBackendServer::teacherEntryLocked(qint64 caller, const nlohmann::json &entry) const
{
    if (const auto it = m_courseTeacher.find(marketId(entry, "course_id")); it != m_courseTeacher.end())
        return it->second == caller;
    return roleLocked(caller) == "teacher";
}

// An entry with a numeric student_id belongs to that student alone. One without it, or with a null
// or a text there, belongs to everyone with the student role.
bool FakeBackendServer::studentEntryLocked(qint64 caller, const nlohmann::json &entry) const
{
    if (entry.is_object() && entry.contains("student_id") && entry["student_id"].is_number())
        return marketId(entry, "student_id") == caller;
    return roleLocked(caller) == "student";
}

bool FakeBackendServer::enrolledLocked(qint64 caller, qint64 courseId) const
{
    if (m_enrolled.count({courseId, caller}))
        return true;
    // A seeded enrolment that names no student belongs to the course's
    // recorded students when it has any.
    const bool recorded = std::any_of(m_enrolled.begin(), m_enrolled.end(),
                                      [&](const auto &pair) { return pair.first == courseId; });
    if (!m_enrollments.is_array())
        return false;
    // Example: course 5 has an enrolment that names no student. With nobody recorded in m_enrolled
    // for course 5, any student counts as enrolled; once student 8 is recorded, student 9 no
    // longer does.
    for (const auto &entry : m_enrollments)
        if (marketId(entry, "course_id") == courseId && studentEntryLocked(caller, entry)
            && (entry.contains("student_id") || !recorded))
            return true;
    return false;
}

// Returns 0 when the course has no versions. A list without an is_latest flag yields its first
// entry.
qint64 FakeBackendServer::latestVersionLocked(qint64 courseId) const
{
    const auto versions = m_bundleVersions.find(courseId);
    if (versions == m_bundleVersions.end() || !versions->second.is_array())
        return 0;
    for (const auto &entry : versions->second)
        if (entry.is_object() && entry.value("is_latest", false))
            return marketId(entry, "bundle_version_id");
    return versions->second.empty() ? 0 : marketId(versions->second[0], "bundle_version_id");
}

qint64 FakeBackendServer::courseOfVersionLocked(qint64 bundleVersionId) const
{
    // Goes from the most direct record to the loosest: the version's own record, then the version
    // lists, then the seeded entries that name it as their latest. 0 means that no course claims
    // the version, and a download then answers 404.
    if (const auto it = m_versionCourse.find(bundleVersionId); it != m_versionCourse.end())
        return it->second;
    for (const auto &[course, versions] : m_bundleVersions)
        if (versions.is_array())
            for (const auto &entry : versions)
                if (marketId(entry, "bundle_version_id") == bundleVersionId)
                    return course;
    for (const nlohmann::json *list : {&m_teacherCourses, &m_catalog, &m_enrollments})
        if (list->is_array())
            for (const auto &item : *list)
                if (marketId(item, "latest_bundle_version_id") == bundleVersionId)
                    return marketId(item, "course_id");
    return 0;
}

// The seeded catalogue, then every approved public course of a known
// teacher that it does not list.
nlohmann::json FakeBackendServer::catalogLocked() const
{
    // Works on a copy, so the courses added below do not enter the seeded catalogue.
    nlohmann::json out = m_catalog.is_array() ? m_catalog : nlohmann::json::array();
    std::set<qint64> listed;
    for (const auto &item : out)
        listed.insert(marketId(item, "course_id"));
    if (!m_teacherCourses.is_array())
        return out;
    for (const auto &course : m_teacherCourses) {
        const qint64 id = marketId(course, "course_id");
        const auto teacher = m_courseTeacher.find(id);
        // A seeded entry wins over the teacher's course with the same id. Courses without a
        // recorded teacher are skipped, and so are new ones, which start as pending and private
        // and appear only once they are approved and public.
        if (listed.count(id) || teacher == m_courseTeacher.end() || course.value("approval_status", "") != "approved"
            || course.value("visibility", "") != "public")
            continue;
        nlohmann::json entry = {{"course_id", id},
                                {"subject", course.value("subject", "")},
                                {"grade", course.value("grade", "")},
                                {"description", course.value("description", "")},
                                {"teacher_id", teacher->second},
                                {"teacher_name", teacherNameLocked(teacher->second)},
                                {"visibility", "public"},
                                {"subject_labels", course.value("subject_labels", nlohmann::json::array())}};
        if (course.contains("published_at"))
            entry["published_at"] = course["published_at"];
        // The version list is trusted before the field on the course. When neither names a
        // version, the key is left out instead of being sent as 0.
        if (const qint64 latest = latestVersionLocked(id); latest > 0)
            entry["latest_bundle_version_id"] = latest;
        else if (course.contains("latest_bundle_version_id"))
            entry["latest_bundle_version_id"] = course["latest_bundle_version_id"];
        out.push_back(entry);
    }
    return out;
}

nlohmann::json FakeBackendServer::enrollmentsLocked(qint64 caller) const
{
    nlohmann::json out = nlohmann::json::array();
    if (!m_enrollments.is_array())
        return out;
    for (const auto &entry : m_enrollments) {
        // Non-objects are passed on as seeded (a test of the client's decoding).
        if (!entry.is_object()) {
            if (roleLocked(caller) == "student")
                out.push_back(entry);
            continue;
        }
        const qint64 courseId = marketId(entry, "course_id");
        const bool recorded = std::any_of(m_enrolled.begin(), m_enrolled.end(),
                                          [&](const auto &pair) { return pair.first == courseId; });
        // Same rule as in enrolledLocked, so the list and the right to download agree: once
        // students are recorded for a course, its nameless enrolment is shown to them alone.
        if (!studentEntryLocked(caller, entry)
            || (!entry.contains("student_id") && recorded && !m_enrolled.count({courseId, caller})))
            continue;
        // A copy, so the version filled in below does not change the stored enrolment.
        nlohmann::json shown = entry;
        // Enrolments the server made name the course's newest version.
        if (m_madeEnrollments.count(marketId(entry, "enrollment_id"))) {
            // Worked out at each request, so a version published after the student joined shows up
            // and also changes the ETag. Without any version the key is removed, so that no stale
            // id is sent.
            if (const qint64 latest = latestVersionLocked(courseId); latest > 0)
                shown["latest_bundle_version_id"] = latest;
            else
                shown.erase("latest_bundle_version_id");
        }
        out.push_back(shown);
    }
    return out;
}

bool FakeBackendServer::pendingRequestLocked(const nlohmann::json &requests, qint64 caller, qint64 courseId) const
{
    // Only the status "pending" blocks a new request; one with any other status does not. A
    // pending request that names no student blocks every student for that course.
    return requests.is_array() && std::any_of(requests.begin(), requests.end(), [&](const auto &request) {
        return marketId(request, "course_id") == courseId && request.value("status", std::string()) == "pending"
            && studentEntryLocked(caller, request);
    });
}

nlohmann::json FakeBackendServer::teacherCoursesLocked(qint64 caller) const
{
    nlohmann::json out = nlohmann::json::array();
    if (!m_teacherCourses.is_array())
        return out;
    // Entries that are no objects are passed on as seeded, as enrollmentsLocked does for students.
    for (const auto &course : m_teacherCourses)
        if (!course.is_object() || teacherEntryLocked(caller, course))
            out.push_back(course);
    return out;
}

void FakeBackendServer::installMarketplaceRoutes()
{
    using Req = const httplib::Request &;
    using Res = httplib::Response &;

    route("GET", "/api/catalog/courses", [this](Req req, Res res) {
        if (!authenticate(req, res))
            return;
        std::lock_guard lock(m_mutex);
        sendJson(res, 200, catalogLocked());
    });
    route("GET", "/api/enrollments", [this](Req req, Res res) {
        const auto caller = authenticate(req, res);
        if (!caller)
            return;
        std::lock_guard lock(m_mutex);
        // The tag is computed from the caller's own filtered list, so a change to another
        // student's enrolment does not spoil this student's cached copy.
        sendConditional(req, res, enrollmentsLocked(*caller));
    });
    route("GET", "/api/teacher/courses", [this](Req req, Res res) {
        const auto caller = callerWithRole(req, res, "teacher");
        if (!caller)
            return;
        std::lock_guard lock(m_mutex);
        sendConditional(req, res, teacherCoursesLocked(*caller));
    });
    // A student's own requests: those naming the student, and seeded ones
    // that name nobody.
    for (const auto &[path, list] : {std::pair{"/api/enrollment-requests", &FakeBackendServer::m_studentRequests},
                                     std::pair{"/api/enrollments/quit-requests", &FakeBackendServer::m_studentQuitRequests}})
        route("GET", path, [this, list = list](Req req, Res res) {
            const auto caller = authenticate(req, res);
            if (!caller)
                return;
            std::lock_guard lock(m_mutex);
            nlohmann::json out = nlohmann::json::array();
            // The member pointer chosen at installation is followed at each request, so the
            // handler sees the list as it is now. Anything but an array is answered with an empty
            // list.
            if ((this->*list).is_array())
                for (const auto &entry : this->*list)
                    if (!entry.is_object() || studentEntryLocked(*caller, entry))
                        out.push_back(entry);
            sendJson(res, 200, out);
        });

    // The events of the caller's enrolments, as student or as teacher.
    route("GET", "/api/enrollments/deletion-events", [this](Req req, Res res) {
        const auto caller = authenticate(req, res);
        if (!caller)
            return;
        // atoll gives 0 for a text that is no number, which acts like leaving since_id out.
        const qint64 since = req.has_param("since_id") ? std::atoll(req.get_param_value("since_id").c_str()) : 0;
        std::lock_guard lock(m_mutex);
        nlohmann::json out = nlohmann::json::array();
        for (const auto &event : m_deletionEvents) {
            // since_id is the last event the client has seen: 7 yields the events from 8 on. An
            // object without an event_id reads as 0 and is skipped even when since_id is absent,
            // while non-objects pass through.
            if (event.is_object() && marketId(event, "event_id") <= since)
                continue;
            const bool named = event.is_object() && (event.contains("student_id") || event.contains("teacher_user_id"));
            // Either id makes the caller a party to the event. An event that names neither a
            // student nor a teacher goes to every caller.
            if (named && marketId(event, "student_id") != *caller && marketId(event, "teacher_user_id") != *caller)
                continue;
            out.push_back(event);
        }
        sendJson(res, 200, out);
    });

    // A request is pending from then on, for the student and the course's
    // teacher. A course the catalogue lacks, one already requested and one
    // already joined are refused.
    route("POST", "/api/enrollment-requests", [this](Req req, Res res) {
        const auto caller = callerWithRole(req, res, "student");
        if (!caller)
            return;
        const auto body = parseBody(req);
        // A body that cannot be parsed, is no object or holds the id as a text ends up as 0, so
        // all of these get the same 400.
        const qint64 courseId = body ? marketId(*body, "course_id") : 0;
        if (courseId < 1) {
            sendJson(res, 400, {{"message", "course_id is required."}});
            return;
        }
        std::lock_guard lock(m_mutex);
        // Uses the catalogue as students see it, so a course still pending or private answers 404.
        // The local copy must live as long as the iterator found in it.
        const nlohmann::json catalog = catalogLocked();
        const auto course = std::find_if(catalog.begin(), catalog.end(),
                                         [&](const auto &c) { return marketId(c, "course_id") == courseId; });
        if (course == catalog.end()) {
            sendJson(res, 404, {{"message", "Course not found."}});
            return;
        }
        if (enrolledLocked(*caller, courseId)) {
            sendJson(res, 400, {{"message", "Already enrolled in this course."}});
            return;
        }
        if (pendingRequestLocked(m_studentRequests, *caller, courseId)) {
            sendJson(res, 400, {{"message", "Enrollment request already pending."}});
            return;
        }
        nlohmann::json request = marketRequest(++m_nextId, courseId, *caller, *course);
        request["message"] = marketText(body, "message");
        m_studentRequests.push_back(std::move(request));
        // The id is still that of the new request, because the lock has been held since the
        // counter was raised.
        sendJson(res, 200, {{"request_id", m_nextId}, {"status", "pending"}});
    });

    // A quit request names one of the caller's enrolments; it waits for the
    // course's teacher.
    route("POST", "/api/enrollments/*/quit-request", [this](Req req, Res res) {
        const auto caller = callerWithRole(req, res, "student");
        if (!caller)
            return;
        const qint64 enrollmentId = pathNumber(req.path, 2);
        const auto body = parseBody(req);
        std::lock_guard lock(m_mutex);
        // Searching only the caller's own enrolments gives 404 for an id that belongs to someone
        // else, just as for one that does not exist.
        const nlohmann::json mine = enrollmentsLocked(*caller);
        const auto enrollment = std::find_if(mine.begin(), mine.end(), [&](const auto &e) {
            return enrollmentId > 0 && marketId(e, "enrollment_id") == enrollmentId;
        });
        if (enrollment == mine.end()) {
            sendJson(res, 404, {{"message", "Enrollment not found."}});
            return;
        }
        const qint64 courseId = marketId(*enrollment, "course_id");
        if (pendingRequestLocked(m_studentQuitRequests, *caller, courseId)) {
            sendJson(res, 400, {{"message", "Quit request already pending."}});
            return;
        }
        nlohmann::json request = marketRequest(++m_nextId, courseId, *caller, *enrollment);
        request["enrollment_id"] = enrollmentId;
        request["reason"] = marketText(body, "reason");
        m_studentQuitRequests.push_back(std::move(request));
        sendJson(res, 200, {{"request_id", m_nextId}, {"status", "pending"}});
    });

    route("POST", "/api/teacher/courses", [this](Req req, Res res) {
        const auto caller = callerWithRole(req, res, "teacher");
        if (!caller)
            return;
        const auto body = parseBody(req);
        if (!body || !body->is_object()) {
            sendJson(res, 400, {{"message", "Invalid JSON body."}});
            return;
        }
        // Blanks alone do not count as a subject, but a valid one is stored as sent, without
        // trimming.
        const auto subject = body->find("subject");
        if (subject == body->end() || !subject->is_string()
            || subject->get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos) {
            sendJson(res, 400, {{"message", "Subject is required."}});
            return;
        }
        // No label list is an empty one; anything but a list of ids is refused.
        nlohmann::json ids = body->contains("subject_label_ids") ? body->at("subject_label_ids") : nlohmann::json();
        if (ids.is_null())
            ids = nlohmann::json::array();
        // An empty list passes, as all_of holds for no elements. 3.0 is refused because it is no
        // integer.
        if (!ids.is_array() || !std::all_of(ids.begin(), ids.end(), [](const auto &id) { return id.is_number_integer(); })) {
            sendJson(res, 400, {{"message", "subject_label_ids must be a list of label ids."}});
            return;
        }
        std::lock_guard lock(m_mutex);
        nlohmann::json course = {{"course_id", ++m_nextId},
                                 {"subject", subject->get<std::string>()},
                                 {"grade", marketText(body, "grade")},
                                 {"description", marketText(body, "description")},
                                 {"approval_status", "pending"},
                                 {"visibility", "private"},
                                 {"subject_labels", labelObjectsLocked(ids)}};
        // Added as a copy, since the same object is also the answer.
        m_teacherCourses.push_back(course);
        // From here on the course belongs to this teacher alone, and other teachers get 403 in
        // ownsCourseLocked's callers. The key is the course_id assigned just above.
        m_courseTeacher[m_nextId] = *caller;
        sendJson(res, 200, course);
    });

    route("POST", "/api/teacher/courses/*/bundles", [this](Req req, Res res) {
        const auto caller = authenticate(req, res);
        if (!caller)
            return;
        const qint64 courseId = pathNumber(req.path, 3);
        std::lock_guard lock(m_mutex);
        if (!teacherOfCourseLocked(*caller, courseId, res))
            return;
        // Asking again returns the same bundle id, so a client may repeat the call before each
        // upload.
        auto it = m_bundleOfCourse.find(courseId);
        if (it == m_bundleOfCourse.end())
            it = m_bundleOfCourse.emplace(courseId, ++m_nextId).first;
        sendJson(res, 200, {{"bundle_id", it->second}, {"course_id", courseId}});
    });

    // The versions, with their content hashes, are the course's teacher's.
    route("GET", "/api/teacher/courses/*/bundle-versions", [this](Req req, Res res) {
        const auto caller = authenticate(req, res);
        if (!caller)
            return;
        const qint64 courseId = pathNumber(req.path, 3);
        std::lock_guard lock(m_mutex);
        if (!teacherOfCourseLocked(*caller, courseId, res))
            return;
        auto it = m_bundleVersions.find(courseId);
        // A course that is known but has no versions gets an empty list, not a 404.
        sendJson(res, 200, it == m_bundleVersions.end() ? nlohmann::json::array() : it->second);
    });

    // An upload into a bundle of the caller's course; content equal to the
    // newest version's is not stored again. A course that is not approved
    // waits for the approval of this upload.
    route("POST", "/api/bundles/upload", [this](Req req, Res res) {
        const auto caller = authenticate(req, res);
        if (!caller)
            return;
        const qint64 bundleId = std::atoll(req.get_param_value("bundle_id").c_str());
        qint64 rate = 0;
        {
            std::lock_guard lock(m_mutex);
            // Copied under a short lock that ends before the wait, so that the next lock on
            // m_mutex is not taken while this one is held.
            rate = m_bundleRate;
        }
        if (rate > 0) {
            // The body was taken at the link's pace: the client waited as long.
            std::unique_lock lock(m_mutex);
            // The milliseconds are size * 1000 / rate: 10000 bytes at 4000 a second wait 2500 ms.
            // The lock is released during the wait so other requests go on, and stopping the
            // server ends it early.
            m_wake.wait_for(lock, std::chrono::milliseconds(qint64(req.body.size()) * 1000 / rate),
                            [this] { return m_stopping; });
        }
        std::lock_guard lock(m_mutex);
        // Recorded before the checks below, so uploads() also shows the parts of uploads that are
        // then refused.
        for (const auto &[name, file] : req.files)
            m_uploads.push_back({file.name, file.filename, file.content_type, file.content});
        qint64 courseId = 0;
        for (const auto &[course, bundle] : m_bundleOfCourse)
            if (bundle == bundleId && bundleId > 0)
                courseId = course;
        if (courseId < 1 || m_deletedCourses.count(courseId)) {
            sendJson(res, 404, {{"message", "Bundle not found."}});
            return;
        }
        if (!ownsCourseLocked(*caller, courseId)) {
            sendJson(res, 403, {{"message", "Not the teacher of this course."}});
            return;
        }
        const auto part = req.files.find("bundle");
        if (part == req.files.end() || part->second.content.empty()) {
            sendJson(res, 400, {{"message", "Missing bundle file."}});
            return;
        }
        nlohmann::json answer;
        const std::string hash = semanticHashOf(part->second.content);
        // operator[] creates a null entry for a course without versions, which is why is_array()
        // is tested before versions[0] is read. recordBundleVersion turns that null into a list.
        const nlohmann::json &versions = m_bundleVersions[courseId];
        // Only the newest version is compared, so sending content A, then B, then A again stores
        // three versions.
        if (!hash.empty() && versions.is_array() && !versions.empty() && versions[0].is_object()
            && versions[0].value("hash", std::string()) == hash) {
            answer = {{"bundle_version_id", versions[0].value("bundle_version_id", qint64(0))}, {"status", "unchanged"}};
        } else {
            const qint64 version = ++m_nextId;
            m_bundleBytes[version] = part->second.content;
            recordBundleVersion(bundleId, version, part->second.content);
            answer = {{"bundle_version_id", version}, {"status", "uploaded"}};
        }
        // An unchanged upload also asks for approval, with the id of the version already stored. A
        // course that has no entry in m_teacherCourses is not put forward.
        const nlohmann::json *course = courseLocked(courseId);
        if (course && course->value("approval_status", "") != "approved")
            requestCourseApprovalLocked(courseId, answer.value("bundle_version_id", qint64(0)));
        // Merged last, so a test's extra keys change what the client reads but not what was stored
        // or put up for approval.
        answer.update(m_uploadAnswer);
        sendJson(res, 200, answer);
    });

    // Only the course's teacher and its enrolled students may download.
    route("GET", "/api/bundles/download", [this](Req req, Res res) {
        const auto caller = authenticate(req, res);
        if (!caller)
            return;
        const qint64 version = std::atoll(req.get_param_value("bundle_version_id").c_str());
        std::string bytes;
        bool stall = false;
        bool declareLength = false;
        size_t cut = 0;
        qint64 rate = 0;
        {
            // The settings and the bytes are copied here because the body is written after this
            // handler has returned, when the lock is no longer held.
            std::lock_guard lock(m_mutex);
            auto it = m_bundleBytes.find(version);
            const qint64 courseId = courseOfVersionLocked(version);
            if (it == m_bundleBytes.end() || courseId < 1) {
                sendJson(res, 404, {{"message", "Bundle version not found."}});
                return;
            }
            // Enrolment is asked separately because ownsCourseLocked is false for a course known
            // only through setBundleBytes, while a student enrolled in it may still download.
            if (!ownsCourseLocked(*caller, courseId) && !enrolledLocked(*caller, courseId)) {
                sendJson(res, 403, {{"message", "Not allowed to download this course."}});
                return;
            }
            bytes = m_downloadEmpty ? std::string() : it->second;
            stall = m_downloadStall;
            cut = m_downloadCutAfter;
            declareLength = m_downloadDeclaresLength;
            rate = m_bundleRate;
        }
        res.status = 200;
        // Shared by the provider functions below, which outlive this handler and may be copied;
        // the bytes stay until the last of them is gone.
        auto data = std::make_shared<std::string>(std::move(bytes));
        // Writes at most 4096 bytes more (a quarter second's worth on a slow
        // link, after that quarter second); false cuts the connection.
        auto next = [this, data, cut, rate](size_t offset, httplib::DataSink &sink) {
            if (cut > 0 && offset >= cut)
                return false; // the connection is cut mid-body
            // The subtraction needs an offset within the data. The chunked provider checks that
            // before it calls this.
            size_t n = std::min<size_t>(4096, data->size() - offset);
            // Makes the cut exact to the byte: a limit of 5000 sends 4096 bytes, then 904, and the
            // next call breaks off.
            if (cut > 0)
                n = std::min(n, cut - offset);
            if (rate > 0) {
                // A quarter second's worth, or a byte at a time below 4 bytes a second.
                n = std::min(n, size_t(std::max<qint64>(1, rate / 4)));
                // A rate of 10000 sends 2500 bytes every 250 ms. A rate of 3 would give 0 bytes a
                // quarter, so it sends 1 byte every 333 ms instead.
                const auto pause = std::chrono::milliseconds(rate >= 4 ? 250 : 1000 / rate);
                // The first piece goes out without a pause. Stopping the server wakes the wait,
                // and the transfer is broken off so that shutdown need not sit through a slow
                // download.
                if (offset > 0) {
                    std::unique_lock lock(m_mutex);
                    if (m_wake.wait_for(lock, pause, [this] { return m_stopping; }))
                        return false;
                }
            }
            return sink.write(data->data() + offset, n);
        };
        if (declareLength) {
            // The library knows the length and ends the body itself, so there is no sink.done()
            // here. The size it asks for is ignored in favour of the smaller pieces.
            res.set_content_provider(data->size(), "application/zip",
                                     [next](size_t offset, size_t, httplib::DataSink &sink) { return next(offset, sink); });
            return;
        }
        res.set_chunked_content_provider(
            "application/zip", [this, data, stall, next](size_t offset, httplib::DataSink &sink) {
                // Reached once all bytes are out, or at once for an empty body, which therefore
                // ends normally even when a stall is set.
                if (offset >= data->size()) {
                    if (stall && !data->empty()) {
                        // Holds the connection open without another byte.
                        std::unique_lock lock(m_mutex);
                        // Waits without a time limit, so the client's own timeout is what ends the
                        // download on its side. Returning false afterwards drops the connection
                        // without a final chunk.
                        m_wake.wait(lock, [this] { return m_stopping; });
                        return false;
                    }
                    // Without this the chunked body would have no end, and the client would go on
                    // waiting after the last byte.
                    sink.done();
                    return true;
                }
                return next(offset, sink);
            });
    });
}
