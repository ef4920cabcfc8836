// The stand-in backend's answers to a teacher's decisions: an approved or
// rejected request leaves its list, a deleted bundle version or course leaves
// the server's state, as a real server would have it on the next list.
#include "support/fake_backend_server.h"

#include <httplib.h>

namespace {
// Drops the object elements of `list` whose `key` equals `id`.
void eraseById(nlohmann::json &list, const char *key, qint64 id)
{
    if (!list.is_array())
        return;
    nlohmann::json kept = nlohmann::json::array();
    for (const auto &item : list)
        if (!item.is_object() || !item.contains(key) || !item[key].is_number_integer() || item[key].get<qint64>() != id)
            kept.push_back(item);
    list = std::move(kept);
}
} // namespace

void FakeBackendServer::installTeacherDeskRoutes()
{
    // A request id the list does not hold is refused; an approved enrolment
    // request enrols its student.
    const auto decide = [this](nlohmann::json FakeBackendServer::*list, bool enrols) {
        return [this, list, enrols](const httplib::Request &req, httplib::Response &res) {
            if (!authenticate(req, res))
                return;
            const qint64 requestId = pathNumber(req.path, 3);
            std::lock_guard lock(m_mutex);
            const nlohmann::json *found = nullptr;
            if ((this->*list).is_array())
                for (const auto &item : this->*list)
                    if (item.is_object() && item.value("request_id", qint64(0)) == requestId)
                        found = &item;
            if (!found) {
                sendJson(res, 404, {{"message", "Request not found."}});
                return;
            }
            if (enrols && found->value("student_id", qint64(0)) > 0)
                m_enrolled.insert({found->value("course_id", qint64(0)), found->value("student_id", qint64(0))});
            eraseById(this->*list, "request_id", requestId);
            sendJson(res, 200, {{"ok", true}});
        };
    };
    route("POST", "/api/teacher/enrollment-requests/*/approve", decide(&FakeBackendServer::m_teacherRequests, true));
    route("POST", "/api/teacher/enrollment-requests/*/reject", decide(&FakeBackendServer::m_teacherRequests, false));
    for (const char *verb : {"approve", "reject"})
        route("POST", std::string("/api/teacher/quit-requests/*/") + verb,
              decide(&FakeBackendServer::m_teacherQuitRequests, false));

    route("POST", "/api/teacher/courses/*/bundle-versions/*/delete",
          [this](const httplib::Request &req, httplib::Response &res) {
              if (!authenticate(req, res))
                  return;
              std::lock_guard lock(m_mutex);
              auto it = m_bundleVersions.find(pathNumber(req.path, 3));
              if (it != m_bundleVersions.end())
                  eraseById(it->second, "bundle_version_id", pathNumber(req.path, 5));
              sendJson(res, 200, {{"ok", true}});
          });

    route("POST", "/api/teacher/courses/*/delete", [this](const httplib::Request &req, httplib::Response &res) {
        if (!authenticate(req, res))
            return;
        const qint64 courseId = pathNumber(req.path, 3);
        std::lock_guard lock(m_mutex);
        eraseById(m_teacherCourses, "course_id", courseId);
        m_bundleVersions.erase(courseId);
        m_deletedCourses.insert(courseId);
        sendJson(res, 200, {{"ok", true}});
    });
}
