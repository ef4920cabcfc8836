// The stand-in backend's answers to a teacher's decisions and changes: a
// decided request leaves the teacher's list and tells the student, an
// approved one enrols; a deleted bundle version or course leaves the server's
// state, as a real server would have it on the next list. Only the course's
// teacher may do any of it.
#include "support/fake_backend_server.h"

#include <QDateTime>

#include <httplib.h>

#include <algorithm>
#include <functional>

namespace {
// Drops the object elements of `list` whose `key` equals `id`.
void eraseById(nlohmann::json &list, const char *key, qint64 id)
{
    // Anything but an array is left as it is, so a list that was never seeded stays null rather
    // than turning into an empty array.
    if (!list.is_array())
        return;
    nlohmann::json kept = nlohmann::json::array();
    // The list is rebuilt without the matches. Elements that are no objects, lack the key or hold
    // a non-integer there cannot match and are kept in their old order.
    for (const auto &item : list)
        if (!item.is_object() || !item.contains(key) || !item[key].is_number_integer() || item[key].get<qint64>() != id)
            kept.push_back(item);
    list = std::move(kept);
}

// Reads an id leniently: a missing key, a non-integer or a non-object gives 0. Callers take 0 as
// "no id", which is why they test for ids above zero before comparing.
qint64 deskId(const nlohmann::json &item, const char *key)
{
    if (!item.is_object())
        return 0;
    const auto it = item.find(key);
    return it != item.end() && it->is_number_integer() ? it->get<qint64>() : 0;
}

std::string deskNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}
} // namespace

// Merges two sources into one list: seeded entries go out unchanged, then the students' own
// requests are turned into the teacher's view of them. Reads shared state without locking, so the
// caller must hold m_mutex.
nlohmann::json FakeBackendServer::teacherRequestsLocked(qint64 caller, bool quits) const
{
    const nlohmann::json &seeded = quits ? m_teacherQuitRequests : m_teacherRequests;
    const nlohmann::json &sent = quits ? m_studentQuitRequests : m_studentRequests;
    nlohmann::json out = nlohmann::json::array();
    // Ids already taken from the seeded list. A sent request with the same id is skipped below, so
    // the seeded entry wins and the id is not listed twice.
    std::set<qint64> listed;
    if (seeded.is_array())
        for (const auto &entry : seeded)
            if (!entry.is_object() || teacherEntryLocked(caller, entry)) {
                out.push_back(entry);
                // An entry without an id adds 0 here, which hides nothing: sent requests with an
                // id below 1 are skipped anyway.
                listed.insert(deskId(entry, "request_id"));
            }
    // What students sent for the caller's courses and nobody decided yet.
    if (sent.is_array())
        for (const auto &entry : sent) {
            const qint64 requestId = deskId(entry, "request_id");
            const qint64 studentId = deskId(entry, "student_id");
            const auto teacher = m_courseTeacher.find(deskId(entry, "course_id"));
            // A sent request shows up only with usable ids, for a course whose teacher is the
            // caller, and while still pending. Deciding it changes its status, and that alone
            // takes it off this list.
            if (requestId < 1 || studentId < 1 || listed.count(requestId) || teacher == m_courseTeacher.end()
                || teacher->second != caller || entry.value("status", "") != "pending")
                continue;
            nlohmann::json view = {{"request_id", requestId},
                                   {"course_id", deskId(entry, "course_id")},
                                   {"student_id", studentId},
                                   {"course_subject", entry.value("course_subject", "")},
                                   {"student_username", usernameLocked(studentId)},
                                   {"status", "pending"},
                                   {"created_at", entry.value("created_at", "")}};
            // The two kinds differ in the student's free text: a quit request carries a reason, an
            // enrolment request a message.
            if (quits)
                view["reason"] = entry.value("reason", "");
            else
                view["message"] = entry.value("message", "");
            out.push_back(view);
        }
    return out;
}

// For callers that do not hold the lock. The approval handler already holds it and calls
// addEnrollmentLocked directly.
qint64 FakeBackendServer::addEnrollment(qint64 courseId, qint64 studentUserId)
{
    std::lock_guard lock(m_mutex);
    return addEnrollmentLocked(courseId, studentUserId);
}

// Records an enrolment twice: as a course and student pair in m_enrolled and as a full row in
// m_enrollments. Both must change together, as endEnrollmentLocked does when it removes them. A
// repeated call leaves the pair single but appends another row, so check m_enrolled first where
// that matters. Needs m_mutex held.
qint64 FakeBackendServer::addEnrollmentLocked(qint64 courseId, qint64 studentUserId)
{
    m_enrolled.insert({courseId, studentUserId});
    // The same counter numbers the deletion events, so an enrolment and an event made here do not
    // share an id.
    const qint64 enrollmentId = ++m_nextId;
    const nlohmann::json *course = courseLocked(courseId);
    const auto teacher = m_courseTeacher.find(courseId);
    // A course with no known teacher still gets its row, with teacher id 0; an unknown course
    // likewise gets an empty subject.
    const qint64 teacherId = teacher == m_courseTeacher.end() ? 0 : teacher->second;
    m_enrollments.push_back({{"enrollment_id", enrollmentId},
                             {"course_id", courseId},
                             {"student_id", studentUserId},
                             {"teacher_id", teacherId},
                             {"course_subject", course ? course->value("subject", "") : std::string()},
                             {"teacher_name", teacherNameLocked(teacherId)},
                             {"status", "active"},
                             {"assigned_at", deskNow()}});
    m_madeEnrollments.insert(enrollmentId);
    return enrollmentId;
}

// Removes the pair and the matching rows, then appends an event naming the reason, here "quit" or
// "course_deleted". The event is written even if no row matched. Needs m_mutex held.
void FakeBackendServer::endEnrollmentLocked(qint64 courseId, qint64 studentId, const std::string &reason)
{
    m_enrolled.erase({courseId, studentId});
    nlohmann::json kept = nlohmann::json::array();
    // A row without a student_id counts as this student's. Ending student 3 in course 7 drops
    // {course 7} and {course 7, student 3}, but keeps {course 7, student 4} and the rows of other
    // courses.
    for (const auto &entry : m_enrollments)
        if (deskId(entry, "course_id") != courseId
            || (entry.contains("student_id") && deskId(entry, "student_id") != studentId))
            kept.push_back(entry);
    m_enrollments = std::move(kept);
    const auto teacher = m_courseTeacher.find(courseId);
    m_deletionEvents.push_back({{"event_id", ++m_nextId},
                                {"student_id", studentId},
                                {"teacher_user_id", teacher == m_courseTeacher.end() ? 0 : teacher->second},
                                {"course_id", courseId},
                                {"reason", reason},
                                {"created_at", deskNow()}});
}

// Ends each known enrolment first, then removes the course and its versions. Needs m_mutex held.
void FakeBackendServer::deleteCourseLocked(qint64 courseId)
{
    // The students are gathered before anything is ended, because endEnrollmentLocked erases from
    // m_enrolled and replaces m_enrollments, which would break a loop running over either. Being a
    // set, it gives a student found in both places one event, not two.
    std::set<qint64> students;
    for (const auto &[course, student] : m_enrolled)
        if (course == courseId)
            students.insert(student);
    for (const auto &entry : m_enrollments)
        if (deskId(entry, "course_id") == courseId && deskId(entry, "student_id") > 0)
            students.insert(deskId(entry, "student_id"));
    // Each event looks up the course's teacher, so m_courseTeacher must still hold the course
    // while this loop runs.
    for (qint64 student : students)
        endEnrollmentLocked(courseId, student, "course_deleted");
    eraseById(m_teacherCourses, "course_id", courseId);
    m_bundleVersions.erase(courseId);
    m_deletedCourses.insert(courseId);
}

// Deletes directly, without a request and so without the check that the caller teaches the course.
void FakeBackendServer::deleteTeacherCourse(qint64 courseId)
{
    std::lock_guard lock(m_mutex);
    deleteCourseLocked(courseId);
}

// Registers handlers that dispatch later calls with the lock released. Each one settles who is
// calling first, then takes m_mutex itself for the rest of its work.
void FakeBackendServer::installTeacherDeskRoutes()
{
    using Req = const httplib::Request &;
    using Res = httplib::Response &;

    route("GET", "/api/teacher/enrollment-requests", [this](Req req, Res res) {
        const auto caller = callerWithRole(req, res, "teacher");
        if (!caller)
            return;
        std::lock_guard lock(m_mutex);
        sendJson(res, 200, teacherRequestsLocked(*caller, false));
    });
    route("GET", "/api/teacher/quit-requests", [this](Req req, Res res) {
        const auto caller = callerWithRole(req, res, "teacher");
        if (!caller)
            return;
        std::lock_guard lock(m_mutex);
        sendJson(res, 200, teacherRequestsLocked(*caller, true));
    });

    // A request the caller's lists do not hold is refused; an approved
    // enrolment request enrols its student, an approved quit request ends
    // the enrolment.
    const auto decide = [this](bool quits, bool approve) {
        // Builds one handler for each pairing of kind and decision. The two flags are captured by
        // value, since the handler outlives the call that made it.
        return [this, quits, approve](Req req, Res res) {
            const auto caller = callerWithRole(req, res, "teacher");
            if (!caller)
                return;
            // Segments count from 0, so "/api/teacher/quit-requests/12/approve" gives 12. A
            // segment that is no number gives 0, which the tests below refuse.
            const qint64 requestId = pathNumber(req.path, 3);
            std::lock_guard lock(m_mutex);
            qint64 courseId = 0;
            qint64 studentId = 0;
            nlohmann::json &seeded = quits ? m_teacherQuitRequests : m_teacherRequests;
            nlohmann::json &sent = quits ? m_studentQuitRequests : m_studentRequests;
            bool found = false;
            // Seeded entries are searched first, in the same order of precedence as the list the
            // teacher saw. The course and student are copied out here because the entry is erased
            // right after.
            if (seeded.is_array())
                for (const auto &item : seeded)
                    if (requestId > 0 && deskId(item, "request_id") == requestId && teacherEntryLocked(*caller, item)) {
                        courseId = deskId(item, "course_id");
                        studentId = deskId(item, "student_id");
                        found = true;
                    }
            if (found) {
                // A seeded request simply disappears, while one a student sent stays in its list
                // with a new status and a resolved_at time.
                eraseById(seeded, "request_id", requestId);
            } else if (sent.is_array()) {
                for (auto &item : sent) {
                    const auto teacher = m_courseTeacher.find(deskId(item, "course_id"));
                    // The status must still be pending, so deciding the same request a second time
                    // ends in the 404 below.
                    if (requestId < 1 || deskId(item, "request_id") != requestId || teacher == m_courseTeacher.end()
                        || teacher->second != *caller || item.value("status", "") != "pending")
                        continue;
                    item["status"] = approve ? "approved" : "rejected";
                    item["resolved_at"] = deskNow();
                    courseId = deskId(item, "course_id");
                    studentId = deskId(item, "student_id");
                    found = true;
                }
            }
            // An unknown id, another teacher's request and one already decided all get this same
            // answer.
            if (!found) {
                sendJson(res, 404, {{"message", "Request not found."}});
                return;
            }
            // A seeded entry may lack its course or student; it is then decided without touching
            // any enrolment. For an enrolment request the look into m_enrolled avoids a second row
            // for a student who is already in the course.
            if (approve && studentId > 0 && courseId > 0) {
                if (quits)
                    endEnrollmentLocked(courseId, studentId, "quit");
                else if (!m_enrolled.count({courseId, studentId}))
                    addEnrollmentLocked(courseId, studentId);
            }
            sendJson(res, 200, {{"ok", true}});
        };
    };
    for (const bool quits : {false, true})
        for (const bool approve : {false, true})
            route("POST",
                  std::string(quits ? "/api/teacher/quit-requests/*/" : "/api/teacher/enrollment-requests/*/")
                      + (approve ? "approve" : "reject"),
                  decide(quits, approve));

    // A change of one course (the path's fourth segment), which only its
    // teacher may make; `change` runs with the lock held.
    using Change = std::function<void(qint64 courseId, Req req, Res res)>;
    // Wraps a change in the checks they all share. The change must use the Locked methods, as the
    // lock is taken before it runs, and it has to write the success answer itself.
    const auto courseChange = [this](const std::string &path, Change change) {
        route("POST", path, [this, change](Req req, Res res) {
            const auto caller = authenticate(req, res);
            if (!caller)
                return;
            std::lock_guard lock(m_mutex);
            const qint64 courseId = pathNumber(req.path, 3);
            if (teacherOfCourseLocked(*caller, courseId, res))
                change(courseId, req, res);
        });
    };

    courseChange("/api/teacher/courses/*/bundle-versions/*/delete", [this](qint64 courseId, Req req, Res res) {
        // In "/api/teacher/courses/7/bundle-versions/12/delete" segment 3 is the course, 7, and
        // segment 5 the version, 12.
        const qint64 versionId = pathNumber(req.path, 5);
        auto versions = m_bundleVersions.find(courseId);
        const bool listed = versions != m_bundleVersions.end() && versions->second.is_array()
            && std::any_of(versions->second.begin(), versions->second.end(),
                           [&](const auto &v) { return versionId > 0 && deskId(v, "bundle_version_id") == versionId; });
        if (!listed) {
            sendJson(res, 404, {{"message", "Bundle version not found."}});
            return;
        }
        // A version is held in three places: the course's list, the stored bytes and the map from
        // version to course. All three must let go of it together.
        eraseById(versions->second, "bundle_version_id", versionId);
        m_bundleBytes.erase(versionId);
        m_versionCourse.erase(versionId);
        // The newest of the rest is the latest now.
        const bool latestLeft = std::any_of(versions->second.begin(), versions->second.end(),
                                            [](const auto &v) { return v.is_object() && v.value("is_latest", false); });
        // Relies on the list running from newest to oldest. With 9 (latest), 8 and 5, deleting 9
        // moves the mark to 8, while deleting 5 leaves it on 9.
        if (!latestLeft && !versions->second.empty() && versions->second[0].is_object())
            versions->second[0]["is_latest"] = true;
        // The course entry carries its own copy of the latest version's id, which has to follow
        // the list. With no version left the key is removed rather than set to 0.
        if (nlohmann::json *course = courseLocked(courseId)) {
            if (const qint64 latest = latestVersionLocked(courseId); latest > 0)
                (*course)["latest_bundle_version_id"] = latest;
            else
                course->erase("latest_bundle_version_id");
        }
        sendJson(res, 200, {{"ok", true}});
    });

    courseChange("/api/teacher/courses/*/delete", [this](qint64 courseId, Req, Res res) {
        deleteCourseLocked(courseId);
        sendJson(res, 200, {{"ok", true}});
    });

    // Public once approved: an approved course enters the catalogue at once.
    courseChange("/api/teacher/courses/*/publish", [this](qint64 courseId, Req, Res res) {
        // Only the visibility changes; the approval status is reported as it stands, or as empty
        // text when the course has no entry.
        nlohmann::json *course = courseLocked(courseId);
        if (course)
            (*course)["visibility"] = "public";
        sendJson(res, 200, {{"course_id", courseId},
                            {"visibility", "public"},
                            {"approval_status", course ? course->value("approval_status", "") : std::string()}});
    });

    courseChange("/api/teacher/courses/*/subject-labels", [this](qint64 courseId, Req req, Res res) {
        const auto body = parseBody(req);
        // A body that is not JSON, is no object or lacks the key leaves ids null, so all of these
        // end in the 400 below. An empty array passes and clears the course's labels.
        const nlohmann::json ids = body && body->is_object() && body->contains("subject_label_ids")
            ? body->at("subject_label_ids")
            : nlohmann::json();
        if (!ids.is_array() || !std::all_of(ids.begin(), ids.end(), [](const auto &id) { return id.is_number_integer(); })) {
            sendJson(res, 400, {{"message", "subject_label_ids must be a list of label ids."}});
            return;
        }
        // The ids are expanded into label objects once, so the stored course and the answer agree.
        const nlohmann::json labels = labelObjectsLocked(ids);
        if (nlohmann::json *course = courseLocked(courseId))
            (*course)["subject_labels"] = labels;
        sendJson(res, 200, {{"course_id", courseId}, {"subject_labels", labels}});
    });
}
