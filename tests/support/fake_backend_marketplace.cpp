// The stand-in backend's tokens, marketplace, enrolment, teacher-course and
// bundle-transfer endpoints.
#include "support/fake_backend_server.h"

#include "services/course_bundle_service.h"

#include <QDir>
#include <QTemporaryFile>

#include <httplib.h>

#include <functional>

namespace {
std::string bearer(const httplib::Request &req)
{
    const std::string value = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    return value.rfind(prefix, 0) == 0 ? value.substr(prefix.size()) : std::string();
}

std::string etagOf(const nlohmann::json &list)
{
    return "\"" + std::to_string(std::hash<std::string>()(list.dump())) + "\"";
}
} // namespace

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
    m_wake.notify_all();
}

int FakeBackendServer::refreshCount() const
{
    std::lock_guard lock(m_mutex);
    return m_refreshCount;
}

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
    ++m_refreshCount;
    if (m_refreshDelay.count() > 0)
        m_wake.wait_for(lock, m_refreshDelay, [this] { return m_stopping || m_refreshDelay.count() == 0; });
    auto it = m_refreshTokens.find(token);
    if (it == m_refreshTokens.end()) {
        sendJson(res, 401, {{"message", "Invalid refresh token."}});
        return;
    }
    // Rotation: a refresh token works once.
    const qint64 userId = it->second;
    m_refreshTokens.erase(it);
    const int n = ++m_tokenCounter;
    const std::string access = "access-" + std::to_string(n);
    const std::string refresh = "refresh-" + std::to_string(n);
    m_accessTokens[access] = userId;
    m_refreshTokens[refresh] = userId;
    sendJson(res, 200, {{"access_token", access}, {"refresh_token", refresh}, {"token_type", "bearer"}});
}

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

#define FAKE_SETTER(name, member)                                                                                     \
    void FakeBackendServer::name(nlohmann::json value)                                                               \
    {                                                                                                                \
        std::lock_guard lock(m_mutex);                                                                               \
        member = std::move(value);                                                                                   \
    }
FAKE_SETTER(setCatalog, m_catalog)
FAKE_SETTER(setEnrollments, m_enrollments)
FAKE_SETTER(setTeacherCourses, m_teacherCourses)
FAKE_SETTER(setStudentRequests, m_studentRequests)
FAKE_SETTER(setStudentQuitRequests, m_studentQuitRequests)
FAKE_SETTER(setDeletionEvents, m_deletionEvents)
FAKE_SETTER(setTeacherRequests, m_teacherRequests)
FAKE_SETTER(setTeacherQuitRequests, m_teacherQuitRequests)
#undef FAKE_SETTER

void FakeBackendServer::setBundleVersions(qint64 courseId, nlohmann::json versions)
{
    std::lock_guard lock(m_mutex);
    // The versions listed are this course's from now on.
    if (versions.is_array())
        for (const auto &entry : versions)
            if (entry.is_object() && entry.value("bundle_version_id", qint64(0)) > 0)
                m_versionCourse[entry.value("bundle_version_id", qint64(0))] = courseId;
    m_bundleVersions[courseId] = std::move(versions);
}

void FakeBackendServer::deleteTeacherCourse(qint64 courseId)
{
    std::lock_guard lock(m_mutex);
    nlohmann::json kept = nlohmann::json::array();
    for (const auto &course : m_teacherCourses)
        if (!course.is_object() || course.value("course_id", qint64(0)) != courseId)
            kept.push_back(course);
    m_teacherCourses = std::move(kept);
    m_bundleVersions.erase(courseId);
    m_deletedCourses.insert(courseId);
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

void FakeBackendServer::setBundleBytes(qint64 bundleVersionId, std::string bytes, qint64 courseId)
{
    std::lock_guard lock(m_mutex);
    m_bundleBytes[bundleVersionId] = std::move(bytes);
    if (courseId > 0)
        m_versionCourse[bundleVersionId] = courseId;
}

qint64 FakeBackendServer::publishBundle(qint64 courseId, std::string bytes)
{
    std::lock_guard lock(m_mutex);
    auto bundle = m_bundleOfCourse.find(courseId);
    if (bundle == m_bundleOfCourse.end())
        bundle = m_bundleOfCourse.emplace(courseId, ++m_nextId).first;
    const qint64 version = ++m_nextId;
    recordBundleVersion(bundle->second, version, bytes);
    m_bundleBytes[version] = std::move(bytes);
    return version;
}

void FakeBackendServer::setDownloadEmpty(bool empty)
{
    std::lock_guard lock(m_mutex);
    m_downloadEmpty = empty;
}

void FakeBackendServer::setDownloadStall(bool stall)
{
    std::lock_guard lock(m_mutex);
    m_downloadStall = stall;
}

void FakeBackendServer::setUploadAnswer(nlohmann::json extra)
{
    std::lock_guard lock(m_mutex);
    m_uploadAnswer = extra.is_object() ? std::move(extra) : nlohmann::json::object();
}

void FakeBackendServer::setDownloadCutAfter(size_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_downloadCutAfter = bytes;
}

void FakeBackendServer::setDownloadDeclaresLength(bool declare)
{
    std::lock_guard lock(m_mutex);
    m_downloadDeclaresLength = declare;
}

namespace {
// The semantic hash a real server keeps of a stored bundle; empty when the
// bytes are no readable bundle.
std::string semanticHashOf(const std::string &bytes)
{
    QTemporaryFile file(QDir::temp().filePath(QStringLiteral("fake_upload_XXXXXX.zip")));
    if (!file.open())
        return {};
    file.write(bytes.data(), qint64(bytes.size()));
    file.close();
    try {
        return CourseBundleService().computeBundleSemanticHash(file.fileName()).toStdString();
    } catch (const std::exception &) {
        return {};
    }
}
} // namespace

// The stored archive becomes the course's newest version, with the semantic
// hash a real server keeps, and the course's latest version moves to it.
void FakeBackendServer::recordBundleVersion(qint64 bundleId, qint64 version, const std::string &bytes)
{
    qint64 courseId = 0;
    for (const auto &[course, bundle] : m_bundleOfCourse)
        if (bundle == bundleId)
            courseId = course;
    if (courseId < 1)
        return;
    m_versionCourse[version] = courseId;
    nlohmann::json &versions = m_bundleVersions[courseId];
    if (!versions.is_array())
        versions = nlohmann::json::array();
    for (auto &entry : versions)
        if (entry.is_object())
            entry["is_latest"] = false;
    // One object per version (a braced list here would insert its pairs).
    const nlohmann::json entry = nlohmann::json::object({{"bundle_version_id", version},
                                                         {"version", qint64(versions.size()) + 1},
                                                         {"hash", semanticHashOf(bytes)},
                                                         {"size_bytes", qint64(bytes.size())},
                                                         {"is_latest", true}});
    versions.insert(versions.begin(), entry);
    for (auto &course : m_teacherCourses)
        if (course.is_object() && course.value("course_id", qint64(0)) == courseId)
            course["latest_bundle_version_id"] = version;
}

std::string FakeBackendServer::roleLocked(qint64 userId) const
{
    for (const auto &[name, account] : m_accounts)
        if (account.userId == userId)
            return account.role;
    return {};
}

namespace {
bool listsCourse(const nlohmann::json &list, qint64 courseId)
{
    if (!list.is_array())
        return false;
    for (const auto &item : list)
        if (item.is_object() && item.value("course_id", qint64(0)) == courseId)
            return true;
    return false;
}

qint64 latestVersionOf(const nlohmann::json &item)
{
    const auto it = item.find("latest_bundle_version_id");
    return it != item.end() && it->is_number_integer() ? it->get<qint64>() : 0;
}
} // namespace

bool FakeBackendServer::ownsCourseLocked(qint64 caller, qint64 courseId) const
{
    if (m_deletedCourses.count(courseId))
        return false;
    if (const auto it = m_courseTeacher.find(courseId); it != m_courseTeacher.end())
        return it->second == caller;
    return listsCourse(m_teacherCourses, courseId) && roleLocked(caller) == "teacher";
}

bool FakeBackendServer::enrolledLocked(qint64 caller, qint64 courseId) const
{
    if (m_enrolled.count({courseId, caller}))
        return true;
    return listsCourse(m_enrollments, courseId) && roleLocked(caller) == "student";
}

qint64 FakeBackendServer::courseOfVersionLocked(qint64 bundleVersionId) const
{
    if (const auto it = m_versionCourse.find(bundleVersionId); it != m_versionCourse.end())
        return it->second;
    for (const auto &[course, versions] : m_bundleVersions)
        if (versions.is_array())
            for (const auto &entry : versions)
                if (entry.is_object() && entry.value("bundle_version_id", qint64(0)) == bundleVersionId)
                    return course;
    for (const nlohmann::json *list : {&m_teacherCourses, &m_catalog, &m_enrollments})
        if (list->is_array())
            for (const auto &item : *list)
                if (item.is_object() && latestVersionOf(item) == bundleVersionId)
                    return item.value("course_id", qint64(0));
    return 0;
}

void FakeBackendServer::installListRoute(const std::string &path, nlohmann::json FakeBackendServer::*list,
                                         bool conditional)
{
    route("GET", path, [this, list, conditional](const httplib::Request &req, httplib::Response &res) {
        if (!authenticate(req, res))
            return;
        std::lock_guard lock(m_mutex);
        if (conditional)
            sendConditional(req, res, this->*list);
        else
            sendJson(res, 200, this->*list);
    });
}

void FakeBackendServer::installMarketplaceRoutes()
{
    installListRoute("/api/catalog/courses", &FakeBackendServer::m_catalog, false);
    installListRoute("/api/enrollments", &FakeBackendServer::m_enrollments, true);
    installListRoute("/api/teacher/courses", &FakeBackendServer::m_teacherCourses, true);
    installListRoute("/api/enrollment-requests", &FakeBackendServer::m_studentRequests, false);
    installListRoute("/api/enrollments/quit-requests", &FakeBackendServer::m_studentQuitRequests, false);
    installListRoute("/api/teacher/enrollment-requests", &FakeBackendServer::m_teacherRequests, false);
    installListRoute("/api/teacher/quit-requests", &FakeBackendServer::m_teacherQuitRequests, false);

    route("GET", "/api/enrollments/deletion-events", [this](const httplib::Request &req, httplib::Response &res) {
        if (!authenticate(req, res))
            return;
        const qint64 since = req.has_param("since_id") ? std::atoll(req.get_param_value("since_id").c_str()) : 0;
        std::lock_guard lock(m_mutex);
        nlohmann::json out = nlohmann::json::array();
        for (const auto &event : m_deletionEvents)
            if (!event.is_object() || event.value("event_id", qint64(0)) > since)
                out.push_back(event);
        sendJson(res, 200, out);
    });

    // Every POST below answers an object the way a server would; the tests
    // read what was sent from the recorded requests.
    const auto acknowledge = [this](const httplib::Request &req, httplib::Response &res) {
        if (!authenticate(req, res))
            return;
        sendJson(res, 200, {{"ok", true}});
    };
    for (const char *path :
         {"/api/enrollments/*/quit-request", "/api/teacher/courses/*/bundle-versions/*/delete",
          "/api/teacher/courses/*/publish", "/api/teacher/courses/*/delete", "/api/teacher/enrollment-requests/*/approve",
          "/api/teacher/enrollment-requests/*/reject", "/api/teacher/quit-requests/*/approve",
          "/api/teacher/quit-requests/*/reject"})
        route("POST", path, acknowledge);

    // A request is pending from then on, as the student's list shows it. A
    // course the catalogue lacks, one already requested and one already
    // joined are refused.
    route("POST", "/api/enrollment-requests", [this](const httplib::Request &req, httplib::Response &res) {
        const auto caller = authenticate(req, res);
        if (!caller)
            return;
        const auto body = parseBody(req);
        const auto id = body && body->is_object() ? body->find("course_id") : nlohmann::json::const_iterator();
        if (!body || !body->is_object() || id == body->end() || !id->is_number_integer()) {
            sendJson(res, 400, {{"message", "course_id is required."}});
            return;
        }
        const qint64 courseId = id->get<qint64>();
        std::lock_guard lock(m_mutex);
        if (!listsCourse(m_catalog, courseId)) {
            sendJson(res, 404, {{"message", "Course not found."}});
            return;
        }
        if (enrolledLocked(*caller, courseId)) {
            sendJson(res, 400, {{"message", "Already enrolled in this course."}});
            return;
        }
        for (const auto &request : m_studentRequests)
            if (request.is_object() && request.value("course_id", qint64(0)) == courseId
                && request.value("status", std::string()) == "pending"
                && request.value("student_id", *caller) == *caller) {
                sendJson(res, 400, {{"message", "Enrollment request already pending."}});
                return;
            }
        m_studentRequests.push_back({{"request_id", ++m_nextId},
                                     {"course_id", courseId},
                                     {"student_id", *caller},
                                     {"status", "pending"}});
        sendJson(res, 200, {{"ok", true}});
    });

    route("POST", "/api/teacher/courses", [this](const httplib::Request &req, httplib::Response &res) {
        const auto caller = authenticate(req, res);
        if (!caller)
            return;
        const auto body = parseBody(req);
        if (!body || !body->is_object()) {
            sendJson(res, 400, {{"message", "Invalid JSON body."}});
            return;
        }
        std::lock_guard lock(m_mutex);
        nlohmann::json labels = nlohmann::json::array();
        for (const auto &id : (*body)["subject_label_ids"])
            labels.push_back({{"subject_label_id", id}, {"slug", "label-" + id.dump()}, {"name", "Label " + id.dump()}});
        nlohmann::json course = {{"course_id", ++m_nextId},
                                 {"subject", (*body)["subject"]},
                                 {"grade", (*body)["grade"]},
                                 {"description", (*body)["description"]},
                                 {"approval_status", "pending"},
                                 {"subject_labels", labels}};
        m_teacherCourses.push_back(course);
        m_courseTeacher[m_nextId] = *caller;
        sendJson(res, 200, course);
    });

    route("POST", "/api/teacher/courses/*/subject-labels", [this](const httplib::Request &req, httplib::Response &res) {
        if (!authenticate(req, res))
            return;
        const qint64 courseId = pathNumber(req.path, 3);
        const auto body = parseBody(req);
        std::lock_guard lock(m_mutex);
        nlohmann::json labels = nlohmann::json::array();
        if (body && body->is_object())
            for (const auto &id : (*body)["subject_label_ids"])
                labels.push_back({{"subject_label_id", id}, {"name", "Label " + id.dump()}});
        for (auto &course : m_teacherCourses)
            if (course.is_object() && course.value("course_id", qint64(0)) == courseId)
                course["subject_labels"] = labels;
        sendJson(res, 200, {{"course_id", courseId}, {"subject_labels", labels}});
    });

    route("POST", "/api/teacher/courses/*/bundles", [this](const httplib::Request &req, httplib::Response &res) {
        const auto caller = authenticate(req, res);
        if (!caller)
            return;
        const qint64 courseId = pathNumber(req.path, 3);
        std::lock_guard lock(m_mutex);
        if (m_deletedCourses.count(courseId)
            || (!listsCourse(m_teacherCourses, courseId) && !m_courseTeacher.count(courseId))) {
            sendJson(res, 404, {{"message", "Course not found."}});
            return;
        }
        if (!ownsCourseLocked(*caller, courseId)) {
            sendJson(res, 403, {{"message", "Not the teacher of this course."}});
            return;
        }
        auto it = m_bundleOfCourse.find(courseId);
        if (it == m_bundleOfCourse.end())
            it = m_bundleOfCourse.emplace(courseId, ++m_nextId).first;
        sendJson(res, 200, {{"bundle_id", it->second}, {"course_id", courseId}});
    });

    route("GET", "/api/teacher/courses/*/bundle-versions", [this](const httplib::Request &req, httplib::Response &res) {
        if (!authenticate(req, res))
            return;
        std::lock_guard lock(m_mutex);
        auto it = m_bundleVersions.find(pathNumber(req.path, 3));
        sendJson(res, 200, it == m_bundleVersions.end() ? nlohmann::json::array() : it->second);
    });

    // An upload into a bundle of the caller's course; content equal to the
    // newest version's is not stored again.
    route("POST", "/api/bundles/upload", [this](const httplib::Request &req, httplib::Response &res) {
        const auto caller = authenticate(req, res);
        if (!caller)
            return;
        const qint64 bundleId = std::atoll(req.get_param_value("bundle_id").c_str());
        std::lock_guard lock(m_mutex);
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
        const nlohmann::json &versions = m_bundleVersions[courseId];
        if (!hash.empty() && versions.is_array() && !versions.empty() && versions[0].is_object()
            && versions[0].value("hash", std::string()) == hash) {
            answer = {{"bundle_version_id", versions[0].value("bundle_version_id", qint64(0))}, {"status", "unchanged"}};
        } else {
            const qint64 version = ++m_nextId;
            m_bundleBytes[version] = part->second.content;
            recordBundleVersion(bundleId, version, part->second.content);
            answer = {{"bundle_version_id", version}, {"status", "uploaded"}};
        }
        answer.update(m_uploadAnswer);
        sendJson(res, 200, answer);
    });

    // Only the course's teacher and its enrolled students may download.
    route("GET", "/api/bundles/download", [this](const httplib::Request &req, httplib::Response &res) {
        const auto caller = authenticate(req, res);
        if (!caller)
            return;
        const qint64 version = std::atoll(req.get_param_value("bundle_version_id").c_str());
        std::string bytes;
        bool stall = false;
        bool declareLength = false;
        size_t cut = 0;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_bundleBytes.find(version);
            const qint64 courseId = courseOfVersionLocked(version);
            if (it == m_bundleBytes.end() || courseId < 1) {
                sendJson(res, 404, {{"message", "Bundle version not found."}});
                return;
            }
            if (!ownsCourseLocked(*caller, courseId) && !enrolledLocked(*caller, courseId)) {
                sendJson(res, 403, {{"message", "Not allowed to download this course."}});
                return;
            }
            bytes = m_downloadEmpty ? std::string() : it->second;
            stall = m_downloadStall;
            cut = m_downloadCutAfter;
            declareLength = m_downloadDeclaresLength;
        }
        res.status = 200;
        auto data = std::make_shared<std::string>(std::move(bytes));
        // Writes at most 4096 bytes more; false cuts the connection.
        auto next = [data, cut](size_t offset, httplib::DataSink &sink) {
            if (cut > 0 && offset >= cut)
                return false; // the connection is cut mid-body
            size_t n = std::min<size_t>(4096, data->size() - offset);
            if (cut > 0)
                n = std::min(n, cut - offset);
            return sink.write(data->data() + offset, n);
        };
        if (declareLength) {
            res.set_content_provider(data->size(), "application/zip",
                                     [next](size_t offset, size_t, httplib::DataSink &sink) { return next(offset, sink); });
            return;
        }
        res.set_chunked_content_provider(
            "application/zip", [this, data, stall, next](size_t offset, httplib::DataSink &sink) {
                if (offset >= data->size()) {
                    if (stall && !data->empty()) {
                        // Holds the connection open without another byte.
                        std::unique_lock lock(m_mutex);
                        m_wake.wait(lock, [this] { return m_stopping; });
                        return false;
                    }
                    sink.done();
                    return true;
                }
                return next(offset, sink);
            });
    });
}
