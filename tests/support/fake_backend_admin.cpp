// The stand-in backend's administration and subject-admin endpoints.
#include "support/fake_backend_server.h"

#include <QDateTime>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <set>

// Labels, addresses and open requests behind the admin routes, guarded by the server's m_mutex.
// Requests carry no status: being in a list means pending, and a decision removes the entry.
struct FakeBackendServer::AdminState {
    struct Label {
        qint64 id = 0;
        std::string slug;
        std::string name;
        bool active = true;
        std::vector<qint64> admins; // user ids, in assignment order
    };
    // One shape serves both lists. A registration fills userId and displayName; an upload fills
    // subject and teacherName, and leaves courseId at 0 when it was seeded by
    // addCourseUploadRequest.
    struct Request {
        qint64 id = 0;
        qint64 userId = 0; // registrations; for uploads the course's teacher
        std::string displayName;
        std::string subject; // uploads
        std::string teacherName;
        qint64 courseId = 0; // uploads made through the teacher routes
        qint64 bundleVersionId = 0;
        std::vector<qint64> labelIds;
    };
    std::vector<Label> labels;
    std::map<qint64, std::string> emails;
    // Labels shown beside a teacher in the user list. They grant no rights; subject-admin access
    // depends on Label::admins.
    std::map<qint64, std::vector<qint64>> teacherLabels;
    std::vector<Request> registrations;
    std::vector<Request> uploads;
    // Shared by labels, registrations and uploads, so ids drawn from it do not repeat across the
    // three lists.
    qint64 nextId = 1;
};

namespace {
// Gives an empty string for a missing key, a non-string value or text of whitespace alone, so
// callers need one empty() check. For "  Art " the first kept index is 2 and the last is 4, which
// makes a length of 3.
template <typename Json>
std::string trimmedText(const Json &body, const char *key)
{
    auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        return {};
    std::string text = it->template get<std::string>();
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Maps character by character without merging or trimming: "Applied Maths" becomes "applied-maths"
// and "C++" becomes "c--". Equal names give equal slugs. The loop variable is unsigned because
// std::isalnum is undefined for negative char values.
std::string slugOf(const std::string &name)
{
    std::string slug;
    for (unsigned char c : name)
        slug += std::isalnum(c) ? char(std::tolower(c)) : '-';
    return slug;
}

// The integers of a JSON array (other elements skipped).
std::vector<qint64> adminIdsOf(const nlohmann::json &ids)
{
    std::vector<qint64> out;
    if (ids.is_array())
        for (const auto &id : ids)
            if (id.is_number_integer())
                out.push_back(id.get<qint64>());
    return out;
}

std::string adminNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}
} // namespace

// Does two things: keeps the given JSON as the answer of publicLabelsLocked, and copies its usable
// entries into the administrator's labels. Later changes to the administrator's labels do not
// alter the stored JSON.
void FakeBackendServer::setSubjectLabels(nlohmann::json labels)
{
    std::lock_guard lock(m_mutex);
    // Labels with an id are the administrator's too, so that courses and
    // registrations can name them.
    if (labels.is_array())
        for (const auto &label : labels) {
            // Entries without an integer id are not copied, but they stay in the JSON that is
            // served.
            if (!label.is_object() || !label.contains("subject_label_id") || !label["subject_label_id"].is_number_integer())
                continue;
            const qint64 id = label["subject_label_id"].get<qint64>();
            // A label whose id is already known keeps its present name, slug and admins, so
            // calling this again does not rename it.
            if (id < 1 || std::any_of(m_admin->labels.begin(), m_admin->labels.end(),
                                      [&](const auto &l) { return l.id == id; }))
                continue;
            const std::string name = label.value("name", std::string());
            m_admin->labels.push_back({id, label.value("slug", slugOf(name)), name,
                                       label.value("is_active", true), {}});
            // Keeps generated ids clear of the given ones: after id 7 the next is 8, and a
            // following id 3 leaves it at 8.
            m_admin->nextId = std::max(m_admin->nextId, id + 1);
        }
    // Moved last, because the loop above still reads the array.
    m_subjectLabels = std::move(labels);
}

// Expects m_mutex to be held. JSON given through setSubjectLabels wins, even an empty array;
// otherwise the list is built from the active labels, so deactivating one hides it here while
// adminLabelsLocked still shows it.
nlohmann::json FakeBackendServer::publicLabelsLocked() const
{
    if (m_subjectLabels)
        return *m_subjectLabels;
    nlohmann::json out = nlohmann::json::array();
    for (const auto &label : m_admin->labels)
        if (label.active)
            out.push_back({{"subject_label_id", label.id}, {"slug", label.slug}, {"name", label.name}, {"is_active", true}});
    return out;
}

// Turns label ids into objects, keeping their order and duplicates. An id with no label still gets
// an object, for example 9 becomes slug "label-9" and name "Label 9". A value that is not an array
// gives an empty array.
nlohmann::json FakeBackendServer::labelObjectsLocked(const nlohmann::json &ids) const
{
    nlohmann::json out = nlohmann::json::array();
    for (qint64 id : adminIdsOf(ids)) {
        const auto label = std::find_if(m_admin->labels.begin(), m_admin->labels.end(),
                                        [&](const auto &l) { return l.id == id; });
        if (label != m_admin->labels.end())
            out.push_back({{"subject_label_id", id}, {"slug", label->slug}, {"name", label->name}});
        else
            out.push_back({{"subject_label_id", id}, {"slug", "label-" + std::to_string(id)},
                           {"name", "Label " + std::to_string(id)}});
    }
    return out;
}

// Expects m_mutex to be held. Each call files a new request under a new id, even for a user who
// already has one open. Without subject_label_ids the label list is empty, and that empty list
// also replaces the teacher's earlier labels.
void FakeBackendServer::requestRegistrationLocked(qint64 userId, const nlohmann::json &body)
{
    AdminState::Request request;
    request.id = m_admin->nextId++;
    request.userId = userId;
    request.displayName = trimmedText(body, "display_name");
    request.labelIds = adminIdsOf(body.contains("subject_label_ids") ? body["subject_label_ids"] : nlohmann::json());
    m_admin->registrations.push_back(request);
    // The labels the teacher registered for are the teacher's (shown to the
    // administrator, who may make the teacher their subject admin).
    m_admin->teacherLabels[userId] = request.labelIds;
}

// Files or refreshes the approval request for a course; an unknown course is ignored. Label ids
// are copied from the course as it stands now, so a later change to the course's labels reaches
// the request only through another call.
void FakeBackendServer::requestCourseApprovalLocked(qint64 courseId, qint64 bundleVersionId)
{
    const nlohmann::json *course = courseLocked(courseId);
    if (!course)
        return;
    std::vector<qint64> labelIds;
    if (course->contains("subject_labels") && (*course)["subject_labels"].is_array())
        for (const auto &label : (*course)["subject_labels"])
            if (label.is_object() && label.contains("subject_label_id") && label["subject_label_id"].is_number_integer())
                labelIds.push_back(label["subject_label_id"].get<qint64>());
    const auto teacher = m_courseTeacher.find(courseId);
    // 0 means the course has no recorded teacher; adminRequestsLocked then leaves teacher_id out
    // of the entry.
    const qint64 teacherId = teacher == m_courseTeacher.end() ? 0 : teacher->second;
    const std::string teacherName = teacherNameLocked(teacherId);
    // One open request per course: a later upload moves it to that version.
    auto pending = std::find_if(m_admin->uploads.begin(), m_admin->uploads.end(),
                                [&](const auto &r) { return r.courseId == courseId; });
    // An open request keeps its id. If request 2 waits with version 4 and version 5 arrives,
    // request 2 now carries version 5 and the list does not grow.
    if (pending == m_admin->uploads.end()) {
        m_admin->uploads.push_back({});
        pending = std::prev(m_admin->uploads.end());
        pending->id = m_admin->nextId++;
        pending->courseId = courseId;
    }
    pending->userId = teacherId;
    pending->subject = course->value("subject", std::string());
    pending->teacherName = teacherName;
    pending->bundleVersionId = bundleVersionId;
    pending->labelIds = std::move(labelIds);
}

// Takes the slug as given instead of deriving it with slugOf. The returned id is what the label
// routes and the other seeding methods expect. This takes m_mutex itself, so it is not for callers
// that already hold it.
qint64 FakeBackendServer::addAdminLabel(const std::string &name, const std::string &slug)
{
    std::lock_guard lock(m_mutex);
    const qint64 labelId = m_admin->nextId++;
    m_admin->labels.push_back({labelId, slug, name, true, {}});
    return labelId;
}

void FakeBackendServer::setUserEmail(qint64 userId, const std::string &email)
{
    std::lock_guard lock(m_mutex);
    m_admin->emails[userId] = email;
}

// Changes what the user list shows for the teacher, nothing more; addLabelAdmin is the call that
// makes a teacher a subject admin.
void FakeBackendServer::addTeacherLabel(qint64 teacherUserId, qint64 labelId)
{
    std::lock_guard lock(m_mutex);
    m_admin->teacherLabels[teacherUserId].push_back(labelId);
}

// An unknown label id changes nothing and reports nothing. The user's role is not checked here but
// in adminCaller, which still demands "teacher" at request time.
void FakeBackendServer::addLabelAdmin(qint64 labelId, qint64 teacherUserId)
{
    std::lock_guard lock(m_mutex);
    for (auto &label : m_admin->labels)
        if (label.id == labelId)
            label.admins.push_back(teacherUserId);
}

// Seeds a registration directly. Unlike requestRegistrationLocked it leaves teacherLabels
// untouched, so the user list does not show these labels for the user. The returned id is the one
// to put in the approve and reject paths.
qint64 FakeBackendServer::addTeacherRegistrationRequest(qint64 userId, const std::string &displayName,
                                                        std::vector<qint64> labelIds)
{
    std::lock_guard lock(m_mutex);
    AdminState::Request request;
    request.id = m_admin->nextId++;
    request.userId = userId;
    request.displayName = displayName;
    request.labelIds = std::move(labelIds);
    m_admin->registrations.push_back(request);
    return request.id;
}

// Seeds an upload with no course, teacher id or bundle version behind it. All three stay 0, and
// adminRequestsLocked fills in or omits those fields accordingly.
qint64 FakeBackendServer::addCourseUploadRequest(const std::string &subject, const std::string &teacherName,
                                                 std::vector<qint64> labelIds)
{
    std::lock_guard lock(m_mutex);
    AdminState::Request request;
    request.id = m_admin->nextId++;
    request.subject = subject;
    request.teacherName = teacherName;
    request.labelIds = std::move(labelIds);
    m_admin->uploads.push_back(request);
    return request.id;
}

nlohmann::json FakeBackendServer::adminUsersLocked() const
{
    nlohmann::json users = nlohmann::json::array();
    std::vector<const Account *> sorted;
    for (const auto &[name, account] : m_accounts)
        sorted.push_back(&account);
    // Sorted by user id, so the order of the answer does not depend on how m_accounts is keyed.
    // The pointers stay valid because the caller holds the lock and nothing here changes the map.
    std::sort(sorted.begin(), sorted.end(), [](auto *a, auto *b) { return a->userId < b->userId; });
    for (const Account *account : sorted) {
        nlohmann::json labels = nlohmann::json::array();
        // Label ids are resolved against the current labels: inactive ones are listed, and ids
        // that match no label are dropped.
        if (auto it = m_admin->teacherLabels.find(account->userId); it != m_admin->teacherLabels.end())
            for (qint64 labelId : it->second)
                for (const auto &label : m_admin->labels)
                    if (label.id == labelId)
                        labels.push_back({{"subject_label_id", label.id}, {"slug", label.slug}, {"name", label.name}});
        // The address set for the user, else the one the user registered with.
        auto email = m_admin->emails.find(account->userId);
        const std::string registered =
            account->registration.is_object() ? trimmedText(account->registration, "email") : std::string();
        users.push_back({{"user_id", account->userId},
                         {"username", account->username},
                         {"email", email == m_admin->emails.end() ? registered : email->second},
                         {"role", account->role},
                         {"teacher_subject_labels", labels}});
    }
    return users;
}

// Lists inactive labels too, with their flag, so an administrator can switch them back on. An
// admin id with no matching account is left out of subject_admins, and teacher_id repeats the user
// id.
nlohmann::json FakeBackendServer::adminLabelsLocked() const
{
    nlohmann::json labels = nlohmann::json::array();
    for (const auto &label : m_admin->labels) {
        nlohmann::json admins = nlohmann::json::array();
        for (qint64 userId : label.admins)
            for (const auto &[name, account] : m_accounts)
                if (account.userId == userId)
                    admins.push_back({{"user_id", userId}, {"username", account.username}, {"teacher_id", userId}});
        labels.push_back({{"subject_label_id", label.id},
                          {"slug", label.slug},
                          {"name", label.name},
                          {"is_active", label.active},
                          {"subject_admins", admins}});
    }
    return labels;
}

// Builds either request list, in filing order. A null labelFilter lists everything; otherwise a
// request needs at least one label in the filter. Labels 2 and 5 pass a filter of {5}, while a
// request without labels passes no filter, since none_of is true on an empty range.
nlohmann::json FakeBackendServer::adminRequestsLocked(bool uploads, const std::set<qint64> *labelFilter) const
{
    const auto labelJson = [this](qint64 labelId) {
        for (const auto &label : m_admin->labels)
            if (label.id == labelId)
                return nlohmann::json{{"subject_label_id", label.id}, {"slug", label.slug}, {"name", label.name}};
        // A null value marks an id without a label; the loop below skips it.
        return nlohmann::json();
    };
    nlohmann::json out = nlohmann::json::array();
    for (const auto &request : uploads ? m_admin->uploads : m_admin->registrations) {
        if (labelFilter
            && std::none_of(request.labelIds.begin(), request.labelIds.end(),
                            [&](qint64 l) { return labelFilter->count(l) > 0; }))
            continue;
        nlohmann::json labels = nlohmann::json::array();
        for (qint64 labelId : request.labelIds)
            if (auto label = labelJson(labelId); !label.is_null())
                labels.push_back(label);
        if (uploads) {
            // A seeded upload has no course, so its course_id is made from the request id: request
            // 3 reports course 503.
            nlohmann::json entry = {{"request_id", request.id},
                                    {"course_id", request.courseId > 0 ? request.courseId : request.id + 500},
                                    {"course_subject", request.subject},
                                    {"teacher_name", request.teacherName},
                                    {"status", "pending"},
                                    {"requested_visibility", "public"},
                                    {"subject_labels", labels}};
            if (request.bundleVersionId > 0)
                entry["bundle_version_id"] = request.bundleVersionId;
            if (request.userId > 0)
                entry["teacher_id"] = request.userId;
            out.push_back(entry);
        } else {
            // Stays empty when no account has the request's user id; the entry is listed all the
            // same.
            std::string username;
            for (const auto &[name, account] : m_accounts)
                if (account.userId == request.userId)
                    username = account.username;
            out.push_back({{"request_id", request.id},
                           {"user_id", request.userId},
                           {"username", username},
                           {"display_name", request.displayName},
                           {"status", "pending"},
                           {"subject_labels", labels}});
        }
    }
    return out;
}

nlohmann::json FakeBackendServer::adminUsers() const
{
    std::lock_guard lock(m_mutex);
    return adminUsersLocked();
}

nlohmann::json FakeBackendServer::adminLabels() const
{
    std::lock_guard lock(m_mutex);
    return adminLabelsLocked();
}

nlohmann::json FakeBackendServer::adminRegistrationRequests() const
{
    std::lock_guard lock(m_mutex);
    return adminRequestsLocked(false, nullptr);
}

nlohmann::json FakeBackendServer::adminCourseUploadRequests() const
{
    std::lock_guard lock(m_mutex);
    return adminRequestsLocked(true, nullptr);
}

// Caller: the request's user, checked under the lock. Admin routes want the
// role "admin"; subject-admin routes a "teacher" who administers a label
// (its labels are returned).
std::optional<std::set<qint64>> FakeBackendServer::adminCaller(const httplib::Request &req, httplib::Response &res,
                                                               bool subjectAdmin)
{
    const auto caller = authenticate(req, res);
    if (!caller)
        return std::nullopt;
    // Held until this method returns, then released. Handlers therefore call adminCaller first and
    // take m_mutex themselves afterwards.
    std::lock_guard lock(m_mutex);
    std::string role;
    for (const auto &[name, account] : m_accounts)
        if (account.userId == *caller)
            role = account.role;
    std::set<qint64> labels;
    if (!subjectAdmin) {
        if (role != "admin") {
            sendJson(res, 403, {{"message", "Admin access required."}});
            return std::nullopt;
        }
        // The empty set is a success here. Callers must test the optional and not the set, because
        // an administrator is not limited to labels.
        return labels;
    }
    for (const auto &label : m_admin->labels)
        if (std::find(label.admins.begin(), label.admins.end(), *caller) != label.admins.end())
            labels.insert(label.id);
    // Both conditions count: a user listed in a label's admins is still turned away while the role
    // is something else, such as "teacher_rejected", and so is a teacher who administers no label.
    if (role != "teacher" || labels.empty()) {
        sendJson(res, 403, {{"message", "Subject admin access required."}});
        return std::nullopt;
    }
    return labels;
}

// Creates m_admin, which the other methods here dereference without a check, so it has to run
// before them. Running it again would replace the state with an empty one. Each handler authorises
// first, then reads the body if it needs one, and then locks.
void FakeBackendServer::installAdminRoutes()
{
    m_admin = std::make_shared<AdminState>();
    using Req = const httplib::Request &;
    using Res = httplib::Response &;

    route("GET", "/api/admin/users", [this](Req req, Res res) {
        if (!adminCaller(req, res, false))
            return;
        std::lock_guard lock(m_mutex);
        sendJson(res, 200, adminUsersLocked());
    });
    route("POST", "/api/admin/users/*/delete", [this](Req req, Res res) {
        if (!adminCaller(req, res, false))
            return;
        // Counted from 0, segment 3 of /api/admin/users/7/delete is the 7. The same position holds
        // the label or request id in the routes below.
        const qint64 userId = pathNumber(req.path, 3);
        std::lock_guard lock(m_mutex);
        for (auto it = m_accounts.begin(); it != m_accounts.end(); ++it) {
            if (it->second.userId != userId)
                continue;
            // The role must be exactly "teacher", so a pending or rejected applicant gets 400 as
            // well; 404 is kept for an id without an account.
            if (it->second.role != "teacher") {
                sendJson(res, 400, {{"message", "Only teachers can be deleted."}});
                return;
            }
            // The erase invalidates the iterator, so the handler finishes with a return instead of
            // continuing the loop. The user's id is also taken out of the labels' admins, so no
            // label keeps pointing at the removed account.
            m_accounts.erase(it);
            for (auto &label : m_admin->labels)
                label.admins.erase(std::remove(label.admins.begin(), label.admins.end(), userId), label.admins.end());
            sendJson(res, 200, {{"status", "deleted"}});
            return;
        }
        sendJson(res, 404, {{"message", "User not found."}});
    });
    route("GET", "/api/admin/subject-labels", [this](Req req, Res res) {
        if (!adminCaller(req, res, false))
            return;
        std::lock_guard lock(m_mutex);
        sendJson(res, 200, adminLabelsLocked());
    });
    route("POST", "/api/admin/subject-labels", [this](Req req, Res res) {
        if (!adminCaller(req, res, false))
            return;
        const auto body = parseBody(req);
        // A non-empty name proves that the body parsed and is an object, which lets the code after
        // the check dereference it freely.
        const std::string name = body && body->is_object() ? trimmedText(*body, "name") : std::string();
        if (name.empty()) {
            sendJson(res, 400, {{"message", "Name is required."}});
            return;
        }
        std::lock_guard lock(m_mutex);
        // Leaving is_active out means active. When it is present, JSON true alone activates the
        // label; a string "true" or the number 1 creates it inactive.
        const bool active = !body->contains("is_active") || body->at("is_active") == true;
        m_admin->labels.push_back({m_admin->nextId++, slugOf(name), name, active, {}});
        sendJson(res, 200, {{"subject_label_id", m_admin->labels.back().id}});
    });
    route("POST", "/api/admin/subject-labels/*", [this](Req req, Res res) {
        if (!adminCaller(req, res, false))
            return;
        const auto body = parseBody(req);
        const std::string name = body && body->is_object() ? trimmedText(*body, "name") : std::string();
        // An update must send both fields, and is_active must be a real boolean; creation is more
        // lenient.
        if (name.empty() || !body->contains("is_active") || !(*body)["is_active"].is_boolean()) {
            sendJson(res, 400, {{"message", "Name and is_active are required."}});
            return;
        }
        std::lock_guard lock(m_mutex);
        for (auto &label : m_admin->labels) {
            if (label.id == pathNumber(req.path, 3)) {
                // The slug is left alone: renaming "Art" to "Fine Art" keeps "art", so references
                // by slug survive a rename.
                label.name = name;
                label.active = (*body)["is_active"].get<bool>();
                sendJson(res, 200, {{"subject_label_id", label.id}});
                return;
            }
        }
        sendJson(res, 404, {{"message", "Subject label not found."}});
    });
    route("POST", "/api/admin/subject-labels/*/subject-admins", [this](Req req, Res res) {
        if (!adminCaller(req, res, false))
            return;
        const auto body = parseBody(req);
        // 0 stands for a missing or non-integer id and goes through the same teacher check as a
        // real one.
        const qint64 userId = body && body->is_object() && body->contains("teacher_user_id")
                && body->at("teacher_user_id").is_number_integer()
            ? body->at("teacher_user_id").get<qint64>()
            : 0;
        std::lock_guard lock(m_mutex);
        const bool teacher = std::any_of(m_accounts.begin(), m_accounts.end(), [&](const auto &a) {
            return a.second.userId == userId && a.second.role == "teacher";
        });
        // Checked before the label is looked up, so a bad user and a bad label together answer
        // 400, not 404.
        if (!teacher) {
            sendJson(res, 400, {{"message", "Subject admins must be active teachers."}});
            return;
        }
        for (auto &label : m_admin->labels) {
            if (label.id == pathNumber(req.path, 3)) {
                // Assigning the same teacher twice leaves one entry and answers 200 both times.
                if (std::find(label.admins.begin(), label.admins.end(), userId) == label.admins.end())
                    label.admins.push_back(userId);
                sendJson(res, 200, {{"status", "assigned"}});
                return;
            }
        }
        sendJson(res, 404, {{"message", "Subject label not found."}});
    });
    route("POST", "/api/admin/subject-labels/*/subject-admins/*/delete", [this](Req req, Res res) {
        if (!adminCaller(req, res, false))
            return;
        std::lock_guard lock(m_mutex);
        const qint64 userId = pathNumber(req.path, 5);
        for (auto &label : m_admin->labels) {
            if (label.id == pathNumber(req.path, 3)) {
                // Removing a user who is not an admin of the label changes nothing and still
                // answers "removed"; 404 speaks for the label alone.
                label.admins.erase(std::remove(label.admins.begin(), label.admins.end(), userId), label.admins.end());
                sendJson(res, 200, {{"status", "removed"}});
                return;
            }
        }
        sendJson(res, 404, {{"message", "Subject label not found."}});
    });

    // The nested loops register twelve routes: two prefixes times two lists, each with one GET and
    // two POST routes. The handlers capture the loop flags by value, because those variables are
    // gone by the time a request arrives.
    for (const bool subjectAdmin : {false, true}) {
        const std::string prefix = subjectAdmin ? "/api/subject-admin/" : "/api/admin/";
        for (const bool uploads : {false, true}) {
            const std::string list = prefix + (uploads ? "course-upload-requests" : "teacher-registration-requests");
            route("GET", list, [this, subjectAdmin, uploads](Req req, Res res) {
                const auto labels = adminCaller(req, res, subjectAdmin);
                if (!labels)
                    return;
                std::lock_guard lock(m_mutex);
                // The filter points into the local `labels`, which outlives this call.
                // Administrators pass null and see the whole list.
                sendJson(res, 200, adminRequestsLocked(uploads, subjectAdmin ? &*labels : nullptr));
            });
            for (const bool approve : {false, true}) {
                route("POST", list + (approve ? "/*/approve" : "/*/reject"),
                      [this, subjectAdmin, uploads, approve](Req req, Res res) {
                          const auto labels = adminCaller(req, res, subjectAdmin);
                          if (!labels)
                              return;
                          std::lock_guard lock(m_mutex);
                          auto &pending = uploads ? m_admin->uploads : m_admin->registrations;
                          // Both prefixes have two segments before the list name, so the id is at
                          // position 3 for administrators and subject admins alike.
                          const qint64 requestId = pathNumber(req.path, 3);
                          auto it = std::find_if(pending.begin(), pending.end(),
                                                 [&](const auto &r) { return r.id == requestId; });
                          // A subject admin may decide a request that shares at least one label
                          // with theirs. One outside their labels gets the same 404 as an id that
                          // does not exist.
                          const bool visible = it != pending.end()
                              && (!subjectAdmin
                                  || std::any_of(it->labelIds.begin(), it->labelIds.end(),
                                                 [&](qint64 l) { return labels->count(l) > 0; }));
                          if (!visible) {
                              sendJson(res, 404, {{"message", "Request not found."}});
                              return;
                          }
                          // The decision on a registration is stored as the account's role.
                          // Approval yields "teacher", the role that assignment as a subject admin
                          // requires.
                          if (!uploads)
                              for (auto &[name, account] : m_accounts)
                                  if (account.userId == it->userId)
                                      account.role = approve ? "teacher" : "teacher_rejected";
                          // An approved course goes public as requested; a
                          // rejected one stays off the catalogue.
                          if (nlohmann::json *course = uploads ? courseLocked(it->courseId) : nullptr) {
                              (*course)["approval_status"] = approve ? "approved" : "rejected";
                              if (approve) {
                                  (*course)["visibility"] = "public";
                                  (*course)["published_at"] = adminNow();
                              }
                          }
                          // Comes after the last use of `it`, which the erase invalidates. With
                          // the entry gone, a second decision on the same id answers 404.
                          pending.erase(it);
                          // Decisions answer with an empty body.
                          res.status = 200;
                      });
            }
        }
    }
}
