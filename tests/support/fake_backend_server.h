#pragma once

#include <atomic>

#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

// A stand-in for the backend server: plain HTTP on 127.0.0.1 at a free port,
// answering on its own thread from in-memory state. Routes live in a table so
// that more endpoints can be added (by tests or by later extensions) at any
// time; switches make it answer with a set error, slowly, or not at all.
//
// Like the real server it keeps its state per account: every list answers
// the caller's own part, and a call on what is not the caller's is refused
// with 403 or 404 and a "message". A registered teacher waits for an
// administrator's approval, a course upload for the approval of the course,
// and a student's enrolment request for the course's teacher.
//
// Seeded list entries (the set* calls below) belong to whom they name: a
// course to the teacher recorded with setCourseTeacher, a student's entry to
// its "student_id" (else to the students enrolled in its course with
// enrollStudent). An entry that names nobody is every caller's of the
// list's role, as in a test with one teacher or one student.
class FakeBackendServer {
public:
    struct RecordedRequest {
        std::string method;
        std::string path; // without the query
        std::string body; // raw, as received
        std::string query; // raw, as received (after "?")
        std::multimap<std::string, std::string> headers;
        std::string header(const std::string &name) const;
    };

    struct Account {
        qint64 userId = 0;
        std::string username; // lower-cased
        std::string password;
        std::string role;
        nlohmann::ordered_json registration; // the body that created it, if any
    };

    using Handler = std::function<void(const httplib::Request &, httplib::Response &)>;

    enum class Transport {
        Http,
        // HTTPS with a freshly made self-signed certificate that no client trusts.
        HttpsUntrusted,
    };

    // `port` 0: a free one. A port that cannot be bound throws.
    explicit FakeBackendServer(Transport transport = Transport::Http, int port = 0);
    ~FakeBackendServer();
    FakeBackendServer(const FakeBackendServer &) = delete;
    FakeBackendServer &operator=(const FakeBackendServer &) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" (or https)
    QString baseUrl() const;

    // Adds or replaces the handler of `method` (GET, POST, ...) on `path`; a
    // path segment "*" matches any one segment.
    void route(const std::string &method, const std::string &path, Handler handler);

    // Answers `method` `path` with this status and raw body instead of its
    // handler until cleared.
    void setCannedResponse(const std::string &method, const std::string &path, int status, std::string body,
                           std::string contentType = "application/json");
    void clearCannedResponses();
    // Every answer waits this long first (the stop of the server, or a delay
    // set to zero, cuts it short: a test can hold answers until it is ready).
    void setResponseDelay(std::chrono::milliseconds delay);
    // Answers to requests for `path` wait until releaseHeld() (or the stop).
    void holdAnswers(const std::string &path);
    void releaseHeld();
    // Every request gets its status line and headers, then the connection is cut.
    void setDropConnections(bool drop);

    std::vector<RecordedRequest> requests() const;
    std::optional<RecordedRequest> lastRequest(const std::string &path) const;

    // In-memory accounts of the auth endpoints; user names compare lower-cased.
    // A teacher who registers through POST /api/auth/register-teacher gets
    // the role "teacher_pending" until a registration request is decided.
    qint64 addAccount(const std::string &username, const std::string &password, const std::string &role);
    std::optional<Account> account(const std::string &username) const;
    // Sign-in and registration answers leave "role" out.
    void setAnswersOmitRole(bool omit);

    // The JSON array that GET /api/subject-labels answers, as given (its
    // labels with an id join the administrator's list). Without it the public
    // list is the active labels of the administrator's list.
    void setSubjectLabels(nlohmann::json labels);

    // ---- tokens ----------------------------------------------------------------
    // Fresh tokens of a user, valid at once (as a sign-in would give).
    std::pair<std::string, std::string> issueTokens(qint64 userId);
    // Every access token issued so far stops working; refresh tokens stay.
    void expireAccessTokens();
    // POST /api/auth/refresh waits this long before it answers.
    void setRefreshDelay(std::chrono::milliseconds delay);
    int refreshCount() const;

    // ---- marketplace state -------------------------------------------------------
    // The seeded entries of the list endpoints, replaced as a whole; each
    // caller gets the entries that are theirs (above). The catalogue also
    // lists every approved public course of a known teacher; the request
    // lists also hold the requests that students sent.
    void setCatalog(nlohmann::json courses);
    void setEnrollments(nlohmann::json enrollments);
    void setTeacherCourses(nlohmann::json courses);
    void setStudentRequests(nlohmann::json requests);
    void setStudentQuitRequests(nlohmann::json requests);
    void setDeletionEvents(nlohmann::json events);
    void setTeacherRequests(nlohmann::json requests);
    void setTeacherQuitRequests(nlohmann::json requests);
    void setBundleVersions(qint64 courseId, nlohmann::json versions);
    // Every stored teacher course, whoever's it is.
    nlohmann::json teacherCourses() const;
    // Removes a teacher course as the server's delete does: it leaves the
    // list and ensure-bundle answers 404 for it from then on.
    void deleteTeacherCourse(qint64 courseId);

    struct UploadedPart {
        std::string name;
        std::string filename;
        std::string contentType;
        std::string bytes;
    };
    std::vector<UploadedPart> uploads() const;
    // Keys merged into every answer of POST /api/bundles/upload (e.g. a
    // "status" of "unchanged"); an empty object restores the plain answer.
    void setUploadAnswer(nlohmann::json extra);
    // Bytes served by GET /api/bundles/download for a bundle version of a
    // course. Without a course here the version must be named by a course's
    // "latest_bundle_version_id" or bundle version list, as a real server
    // serves no version outside a course.
    void setBundleBytes(qint64 bundleVersionId, std::string bytes, qint64 courseId = 0);
    // Stores bytes as the course's newest bundle version, as its teacher's
    // upload would (bundle, version list, the teacher list's latest id), and
    // returns the version's id.
    qint64 publishBundle(qint64 courseId, std::string bytes);
    // Download switches: an empty 200 body, a stall after the first chunk,
    // the connection cut after n bytes (0: off), and a Content-Length for the
    // whole bundle in place of chunked framing.
    void setDownloadEmpty(bool empty);
    void setDownloadStall(bool stall);
    void setDownloadCutAfter(size_t bytes);
    void setDownloadDeclaresLength(bool declare);
    // A link of this many bytes a second for bundles both ways (0: off): a
    // download comes a quarter of that every quarter second (a byte at a time
    // below 4 bytes a second), and an upload's answer waits as long as taking its body at that rate would.
    void setBundleTransferRate(qint64 bytesPerSecond);

    // ---- keys and synchronisation --------------------------------------------------
    // The teacher whose students' data a course's manifest shows; only that
    // teacher may change the course, its bundles and read its keys.
    void setCourseTeacher(qint64 courseId, qint64 teacherUserId);
    // A student enrolled in a course may read its keys, download its bundles
    // and upload sessions and progress of it (an approved enrolment request
    // enrols too). This adds no entry to the student's enrolment list.
    void enrollStudent(qint64 courseId, qint64 studentUserId);
    // An enrolment as the teacher's approval makes it: enrolled as above and
    // listed for the student with the course's newest bundle version at each
    // listing. Returns the enrolment's id.
    qint64 addEnrollment(qint64 courseId, qint64 studentUserId);
    // The record POST /api/keys/self stored for a user, as received.
    std::optional<nlohmann::ordered_json> keyRecord(qint64 userId) const;
    void setKeyRecord(qint64 userId, nlohmann::ordered_json record);
    // Stored upload entries of one kind ("session", "progress_chunk",
    // "progress_row"), each with "uploader_user_id" added.
    std::vector<nlohmann::ordered_json> syncItems(const std::string &kind) const;
    // Stores an entry of one kind exactly as given (no owner added), as an
    // older or a misbehaving server would hold it.
    void putSyncItem(const std::string &kind, nlohmann::ordered_json item);
    // Removes a route, so the path answers 404 as on an older server.
    void removeRoute(const std::string &method, const std::string &path);
    // A progress batch (rows or chunks) holding an entry whose "kp_key" or
    // "chapter_key" is listed answers `status` with {"message": message} and
    // stores nothing; an empty list refuses nothing.
    void refuseProgressKeys(std::set<std::string> keys, int status, std::string message);

    // ---- administration and subject admin --------------------------------------------
    // Admin routes answer only an "admin" account's token; subject-admin routes
    // only a "teacher" assigned to a label, who sees the requests of their labels.
    // A label is public (GET /api/subject-labels) while it is active.
    qint64 addAdminLabel(const std::string &name, const std::string &slug);
    void setUserEmail(qint64 userId, const std::string &email);
    void addTeacherLabel(qint64 teacherUserId, qint64 labelId);
    void addLabelAdmin(qint64 labelId, qint64 teacherUserId);
    qint64 addTeacherRegistrationRequest(qint64 userId, const std::string &displayName, std::vector<qint64> labelIds);
    qint64 addCourseUploadRequest(const std::string &subject, const std::string &teacherName,
                                  std::vector<qint64> labelIds);
    // The current answers of the admin lists, as the administrator would get them.
    nlohmann::json adminUsers() const;
    nlohmann::json adminLabels() const;
    nlohmann::json adminRegistrationRequests() const;
    nlohmann::json adminCourseUploadRequests() const;

    // Helpers for handlers.
    static void sendJson(httplib::Response &res, int status, const nlohmann::json &body);
    // A handler answering `status` with `bytes` bytes of filler, made as they
    // are sent (never held in memory); with `declareLength` the answer carries
    // its Content-Length, otherwise it is chunked.
    // `sent`, when given, counts the body bytes the client took before it hung up.
    static Handler streamedAnswer(int status, long long bytes, bool declareLength,
                                  std::shared_ptr<std::atomic<long long>> sent = {});
    static std::optional<nlohmann::json> parseBody(const httplib::Request &req);
    // The number in segment `index` of a path ("/api/x/12/y", 2 → 12).
    static qint64 pathNumber(const std::string &path, int index);

    // The user a request's bearer token belongs to; answers 401 when none.
    std::optional<qint64> authenticate(const httplib::Request &req, httplib::Response &res);
    // 304 when the request's If-None-Match equals the ETag of `list`;
    // otherwise the list with its "etag" header.
    static void sendConditional(const httplib::Request &req, httplib::Response &res, const nlohmann::json &list);

private:
    void installMarketplaceRoutes();
    // Decisions and deletions that change the lists (fake_backend_requests.cpp).
    void installTeacherDeskRoutes();
    void installSyncRoutes();
    struct AdminState;
    void installAdminRoutes();
    nlohmann::json adminUsersLocked() const;
    nlohmann::json adminLabelsLocked() const;
    nlohmann::json adminRequestsLocked(bool uploads, const std::set<qint64> *labelFilter) const;
    std::optional<std::set<qint64>> adminCaller(const httplib::Request &req, httplib::Response &res,
                                                bool subjectAdmin);
    std::shared_ptr<AdminState> m_admin; // shared_ptr: complete only in its own file
    // The public labels, and the label objects of ids (unknown ids get a
    // made-up name), as the administrator's list holds them.
    nlohmann::json publicLabelsLocked() const;
    nlohmann::json labelObjectsLocked(const nlohmann::json &ids) const;
    // A teacher's registration waits for a decision; an upload into a course
    // that is not approved waits for the course's approval.
    void requestRegistrationLocked(qint64 userId, const nlohmann::json &body);
    void requestCourseApprovalLocked(qint64 courseId, qint64 bundleVersionId);
    void storeSyncItems(const std::string &kind, qint64 uploader, const nlohmann::ordered_json &items);

    // Access rules of a real server, called with the lock held. A course
    // without a recorded teacher is every teacher's while the server knows it
    // (listed, or with versions); a student is enrolled when recorded or when
    // an enrolment entry of theirs names the course.
    std::string roleLocked(qint64 userId) const;
    std::string usernameLocked(qint64 userId) const;
    // The name a teacher registered with, else the user name.
    std::string teacherNameLocked(qint64 userId) const;
    // The caller when the token is valid and the account has this role;
    // otherwise 401 or 403 has been answered.
    std::optional<qint64> callerWithRole(const httplib::Request &req, httplib::Response &res,
                                         const std::string &role);
    bool knownCourseLocked(qint64 courseId) const;
    bool ownsCourseLocked(qint64 caller, qint64 courseId) const;
    // True when the caller is the teacher of a known course; otherwise 404 or
    // 403 has been answered.
    bool teacherOfCourseLocked(qint64 caller, qint64 courseId, httplib::Response &res);
    bool enrolledLocked(qint64 caller, qint64 courseId) const;
    // Whether a seeded teacher-side entry (a course, a request) naming a course
    // is the caller's, and a student-side entry the caller's.
    bool teacherEntryLocked(qint64 caller, const nlohmann::json &entry) const;
    bool studentEntryLocked(qint64 caller, const nlohmann::json &entry) const;
    // Whether the caller has a pending request for the course in the list.
    bool pendingRequestLocked(const nlohmann::json &requests, qint64 caller, qint64 courseId) const;
    // The stored teacher course with this id, or null.
    nlohmann::json *courseLocked(qint64 courseId);
    const nlohmann::json *courseLocked(qint64 courseId) const;
    // The newest stored bundle version of a course, 0 when none.
    qint64 latestVersionLocked(qint64 courseId) const;
    // The answers of the per-caller lists.
    nlohmann::json catalogLocked() const;
    nlohmann::json enrollmentsLocked(qint64 caller) const;
    nlohmann::json teacherCoursesLocked(qint64 caller) const;
    nlohmann::json teacherRequestsLocked(qint64 caller, bool quits) const;
    // Ends a student's enrolment in a course: access, list entries, and a
    // deletion event for both sides.
    void endEnrollmentLocked(qint64 courseId, qint64 studentId, const std::string &reason);
    qint64 addEnrollmentLocked(qint64 courseId, qint64 studentUserId);
    // The server's delete: the course, its versions and its enrolments go.
    void deleteCourseLocked(qint64 courseId);
    // The course a bundle version belongs to, 0 when no course names it.
    qint64 courseOfVersionLocked(qint64 bundleVersionId) const;
    bool mayRead(qint64 caller, const nlohmann::ordered_json &item) const;
    // Called with the lock held.
    void recordBundleVersion(qint64 bundleId, qint64 version, const std::string &bytes);
    void refresh(const httplib::Request &req, httplib::Response &res);
    void dispatch(const httplib::Request &req, httplib::Response &res);
    void installAuthRoutes();
    void login(const httplib::Request &req, httplib::Response &res);
    void registerAccount(const httplib::Request &req, httplib::Response &res, const std::string &role);
    nlohmann::json tokensFor(const Account &account);

    struct Canned {
        int status;
        std::string body;
        std::string contentType;
    };

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    bool m_https = false;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::map<std::pair<std::string, std::string>, Handler> m_routes;
    std::map<std::pair<std::string, std::string>, Canned> m_canned;
    std::chrono::milliseconds m_delay{0};
    std::optional<std::string> m_heldPath;
    bool m_drop = false;
    std::vector<RecordedRequest> m_requests;
    std::map<std::string, Account> m_accounts;
    qint64 m_nextUserId = 100;
    int m_tokenCounter = 0;
    bool m_omitRole = false;
    std::optional<nlohmann::json> m_subjectLabels; // as set; none: the active admin labels

    std::map<std::string, qint64> m_accessTokens;
    std::map<std::string, qint64> m_refreshTokens;
    std::chrono::milliseconds m_refreshDelay{0};
    int m_refreshCount = 0;

    nlohmann::json m_catalog = nlohmann::json::array();
    nlohmann::json m_enrollments = nlohmann::json::array();
    nlohmann::json m_teacherCourses = nlohmann::json::array();
    nlohmann::json m_studentRequests = nlohmann::json::array();
    nlohmann::json m_studentQuitRequests = nlohmann::json::array();
    nlohmann::json m_deletionEvents = nlohmann::json::array();
    nlohmann::json m_teacherRequests = nlohmann::json::array();
    nlohmann::json m_teacherQuitRequests = nlohmann::json::array();
    std::map<qint64, nlohmann::json> m_bundleVersions;
    std::map<qint64, qint64> m_bundleOfCourse;
    std::set<qint64> m_deletedCourses;
    std::map<qint64, std::string> m_bundleBytes;
    std::vector<UploadedPart> m_uploads;
    nlohmann::json m_uploadAnswer = nlohmann::json::object();
    qint64 m_nextId = 1000;
    std::map<qint64, qint64> m_courseTeacher;
    std::set<std::pair<qint64, qint64>> m_enrolled; // (course, student)
    std::set<qint64> m_madeEnrollments;             // enrolment ids listed with the newest version
    std::map<qint64, qint64> m_versionCourse;      // uploaded bundle version → course
    std::map<qint64, nlohmann::ordered_json> m_keyRecords;
    // kind → item key → entry
    std::map<std::string, std::map<std::string, nlohmann::ordered_json>> m_syncItems;
    qint64 m_cursor = 0;
    std::set<std::string> m_refusedProgressKeys;
    int m_refusalStatus = 400;
    std::string m_refusalMessage;
    bool m_downloadEmpty = false;
    bool m_downloadStall = false;
    size_t m_downloadCutAfter = 0;
    bool m_downloadDeclaresLength = false;
    qint64 m_bundleRate = 0;
};
