// The backend stand-in keeps its state per account, as the real server does:
// each role waits for the approval that is another's to give, and each
// caller's lists hold the caller's own part only.
#include "services/bundles/course_bundle_service.h"
#include "support/fake_backend_server.h"

#include <QtTest>

#include <httplib.h>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {
// The status and the parsed body of one answer. A body that is not JSON is held as a discarded
// value, which equals no expected value, so a comparison with it fails.
struct RolesAnswer {
    int status = 0;
    Json body;
};

// A course folder the bundle builder accepts, packed, as bytes.
std::string rolesBundle(const QString &folder, const QByteArray &lecture)
{
    QDir().mkpath(folder);
    // The folder has one chapter and one section with a lecture file each. The caller's lecture
    // text is the one part that varies, so different texts are what make two uploads count as
    // different versions.
    for (const auto &[name, bytes] : QList<QPair<QString, QByteArray>>{
             {"contents.txt", "1 Light\n1.1 Lenses"}, {"1_lecture.txt", "Light"}, {"1.1_lecture.txt", lecture}}) {
        // Closed at the end of each round, so the files are complete before the folder is packed
        // below.
        QFile f(QDir(folder).filePath(name));
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(f.fileName()));
        f.write(bytes);
    }
    // The service is a temporary that lives until this statement ends; what remains is the path,
    // which the file object keeps.
    QFile zip(CourseBundleService().createBundleFromFolder(folder, nlohmann::ordered_json::object()));
    if (!zip.open(QIODevice::ReadOnly))
        qFatal("cannot read the bundle");
    std::string bytes = zip.readAll().toStdString();
    // Removes the packed file once its bytes are in memory; the source folder stays until m_dir is
    // deleted.
    zip.remove();
    return bytes;
}
} // namespace

// Plays the administrator, teachers and students against one server and checks what each of them
// sees after the others have acted. init() gives each test function a new server, so accounts,
// courses and ids do not carry over and the functions can run in any order. The requests go
// through call(), with signIn() and login() supplying the tokens and upload() covering the two
// steps that store a version. The temporary folder is the one thing shared between the functions,
// which is why they pack their courses under different names.
class TestBackendStandInRoles : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<FakeBackendServer> m_server;

    // Sends one request as the holder of the token; an empty token sends it without an
    // Authorization header, as a visitor. The body defaults to an empty object and is ignored for
    // GET. Any other method name is sent as POST.
    RolesAnswer call(const std::string &token, const std::string &method, const std::string &target,
                     const Json &body = Json::object())
    {
        httplib::Client client("127.0.0.1", m_server->port());
        client.set_read_timeout(30, 0);
        httplib::Headers headers;
        if (!token.empty())
            headers.emplace("Authorization", "Bearer " + token);
        const auto result = method == "GET" ? client.Get(target, headers)
                                            : client.Post(target, headers, body.dump(), "application/json");
        // Ends the program when there is no answer at all, so callers can read the status without
        // checking for a missing result.
        if (!result)
            qFatal("no answer from %s", target.c_str());
        // The last argument turns exceptions off, so an answer that is not JSON still returns with
        // its status.
        return {result->status, Json::parse(result->body, nullptr, false)};
    }
    // Signs in (or registers) and returns the access token and the answer.
    std::pair<std::string, Json> signIn(const std::string &path, const Json &body)
    {
        const RolesAnswer answer = call("", "POST", path, body);
        if (answer.status != 200)
            qFatal("%s refused: %s", path.c_str(), answer.body.dump().c_str());
        return {answer.body["access_token"].get<std::string>(), answer.body};
    }
    // The accounts in these tests all have the password "pw", so the name is enough.
    std::pair<std::string, Json> login(const std::string &user)
    {
        return signIn("/api/auth/login", {{"username", user}, {"password", "pw"}});
    }
    // Stores an archive as a version of the course and returns the version's id. It first asks for
    // the course's bundle, whose id the upload address needs; this is repeated for later versions
    // of the same course. Any refusal ends the program.
    qint64 upload(const std::string &token, qint64 courseId, const std::string &bytes)
    {
        const RolesAnswer ensured = call(token, "POST", "/api/teacher/courses/" + std::to_string(courseId) + "/bundles");
        if (ensured.status != 200)
            qFatal("ensure-bundle refused: %s", ensured.body.dump().c_str());
        // Uses its own client because call() sends JSON, while the archive has to go as a
        // multipart form in a part named "bundle".
        httplib::Client client("127.0.0.1", m_server->port());
        const auto result = client.Post("/api/bundles/upload?bundle_id=" + std::to_string(ensured.body["bundle_id"].get<qint64>()),
                                        {{"Authorization", "Bearer " + token}},
                                        httplib::MultipartFormDataItems{{"bundle", bytes, "c.zip", "application/zip"}});
        if (!result || result->status != 200)
            qFatal("upload refused");
        return Json::parse(result->body)["bundle_version_id"].get<qint64>();
    }
    // Collects one number from each entry, in list order, so comparing the result checks the order
    // and the length too. An entry without the key gives 0, which shows up as a mismatch instead
    // of an exception.
    static std::vector<qint64> ids(const Json &list, const char *key)
    {
        std::vector<qint64> out;
        for (const Json &item : list)
            out.push_back(item.value(key, qint64(0)));
        return out;
    }

private slots:
    void init();
    void eachApprovalWaitsForItsDecider();
    void listsAreTheCallersOwn();
    void labelsAreSharedWithThePublicList();
    void deletedVersionsAndCourses();
};

// QtTest calls this before each test function, not once for the class.
void TestBackendStandInRoles::init()
{
    // The new server is constructed before the assignment destroys the one left by the previous
    // function.
    m_server = std::make_unique<FakeBackendServer>();
    m_server->addAccount("admin", "pw", "admin");
}

// Follows one course through its whole life: the administrator admits the teacher, then her
// course; the teacher admits the student, then lets him go. Before most approvals the test checks
// that the door is still shut, and afterwards that it is open and the request has left the
// decider's list. The steps build on each other, so the first failure ends the function.
void TestBackendStandInRoles::eachApprovalWaitsForItsDecider()
{
    const std::string admin = login("admin").first;
    // Put straight into the server because no label exists yet, and both the registration and the
    // course below refer to its id.
    const qint64 maths = m_server->addAdminLabel("Mathematics", "mathematics");

    // A teacher's registration waits for the administrator.
    auto [tina, registered] = signIn("/api/auth/register-teacher", {{"username", "Tina"},
                                                                    {"email", "t@example.org"},
                                                                    {"password", "pw"},
                                                                    {"display_name", "Ms Tina"},
                                                                    {"subject_label_ids", {maths}}});
    QCOMPARE(registered["role"], Json("teacher_pending"));
    QCOMPARE(call(tina, "GET", "/api/teacher/courses").status, 403);
    QCOMPARE(call(tina, "POST", "/api/teacher/courses", {{"subject", "Optics"}}).status, 403);
    const Json registrations = call(admin, "GET", "/api/admin/teacher-registration-requests").body;
    QCOMPARE(registrations.size(), size_t(1));
    // She registered as "Tina" and is listed as "tina", so user names are kept in lower case while
    // the display name stays as typed.
    QCOMPARE(registrations[0]["username"], Json("tina"));
    QCOMPARE(registrations[0]["display_name"], Json("Ms Tina"));
    QCOMPARE(registrations[0]["subject_labels"][0]["name"], Json("Mathematics"));
    // The path uses the id from the administrator's list. The applicant tries the very same path
    // first, so her 403 is about who asks and not about a wrong address.
    const std::string decide = "/api/admin/teacher-registration-requests/"
        + std::to_string(registrations[0]["request_id"].get<qint64>()) + "/approve";
    QCOMPARE(call(tina, "POST", decide).status, 403); // not her decision
    QCOMPARE(call(admin, "POST", decide).status, 200);
    QCOMPARE(call(admin, "GET", "/api/admin/teacher-registration-requests").body, Json::array());
    // Signs in again after the approval, and the rest of the test uses this new token.
    auto [teacher, signedIn] = login("tina");
    QCOMPARE(signedIn["role"], Json("teacher"));

    // Her new course waits for the approval of its upload.
    const RolesAnswer created = call(teacher, "POST", "/api/teacher/courses",
                                     {{"subject", "Optics"}, {"grade", ""}, {"description", "Lenses."},
                                      {"subject_label_ids", {maths}}});
    QCOMPARE(created.status, 200);
    QCOMPARE(created.body["approval_status"], Json("pending"));
    QCOMPARE(created.body["subject_labels"][0]["name"], Json("Mathematics"));
    const qint64 course = created.body["course_id"].get<qint64>();
    // The upload is accepted while the course is still pending. It is also what puts the course
    // before the administrator, as the list of upload requests shows below.
    const qint64 first = upload(teacher, course, rolesBundle(m_dir.filePath("one"), "Convex"));
    auto [sam, student] = signIn("/api/auth/register-student",
                                 {{"username", "sam"}, {"email", "s@example.org"}, {"password", "pw"}});
    // A student needs no approval to look at the catalogue, but the pending course is not in it
    // yet.
    QCOMPARE(call(sam, "GET", "/api/catalog/courses").body, Json::array());
    const Json uploads = call(admin, "GET", "/api/admin/course-upload-requests").body;
    QCOMPARE(uploads.size(), size_t(1));
    QCOMPARE(uploads[0]["course_id"], Json(course));
    // The request names the exact version that was uploaded, so the administrator decides on known
    // content.
    QCOMPARE(uploads[0]["bundle_version_id"], Json(first));
    QCOMPARE(uploads[0]["teacher_name"], Json("Ms Tina"));
    QCOMPARE(uploads[0]["subject_labels"][0]["name"], Json("Mathematics"));
    QCOMPARE(call(admin, "POST",
                  "/api/admin/course-upload-requests/" + std::to_string(uploads[0]["request_id"].get<qint64>())
                      + "/approve")
                 .status,
             200);
    QCOMPARE(call(teacher, "GET", "/api/teacher/courses").body[0]["approval_status"], Json("approved"));
    const Json catalog = call(sam, "GET", "/api/catalog/courses").body;
    // Braces make a list holding the course id; with parentheses it would be a list of that many
    // zeros.
    QCOMPARE(ids(catalog, "course_id"), std::vector<qint64>{course});
    QCOMPARE(catalog[0]["latest_bundle_version_id"], Json(first));
    QCOMPARE(catalog[0]["teacher_name"], Json("Ms Tina"));

    // The student's request reaches the course's teacher, who decides it.
    QCOMPARE(call(sam, "POST", "/api/enrollment-requests", {{"course_id", course}, {"message", "May I?"}}).status, 200);
    QCOMPARE(call(sam, "GET", "/api/enrollment-requests").body[0]["status"], Json("pending"));
    // The entry carries the student's name and the course's subject, neither of which the student
    // sent. The server has to look them up for the teacher.
    const Json requests = call(teacher, "GET", "/api/teacher/enrollment-requests").body;
    QCOMPARE(requests.size(), size_t(1));
    QCOMPARE(requests[0]["student_username"], Json("sam"));
    QCOMPARE(requests[0]["course_subject"], Json("Optics"));
    QCOMPARE(requests[0]["message"], Json("May I?"));
    const std::string request = std::to_string(requests[0]["request_id"].get<qint64>());
    const std::string download = "/api/bundles/download?bundle_version_id=" + std::to_string(first);
    // The request is pending here, and a pending request does not open the download. The same
    // address gives 200 after the approval.
    QCOMPARE(call(sam, "GET", download).status, 403);
    QCOMPARE(call(teacher, "POST", "/api/teacher/enrollment-requests/" + request + "/approve").status, 200);
    QCOMPARE(call(teacher, "GET", "/api/teacher/enrollment-requests").body, Json::array());
    // The decided request leaves the teacher's list but stays in the student's, now with its
    // outcome.
    QCOMPARE(call(sam, "GET", "/api/enrollment-requests").body[0]["status"], Json("approved"));
    // Kept for later: the quit request below needs the enrolment id from this list.
    Json enrolments = call(sam, "GET", "/api/enrollments").body;
    QCOMPARE(ids(enrolments, "course_id"), std::vector<qint64>{course});
    QCOMPARE(enrolments[0]["latest_bundle_version_id"], Json(first));
    QCOMPARE(enrolments[0]["teacher_name"], Json("Ms Tina"));
    QCOMPARE(call(sam, "GET", download).status, 200);
    // The user id comes from the answer to the registration. The same address is asked again at
    // the end, when it must be refused.
    const std::string keys = "/api/keys/course?course_id=" + std::to_string(course)
        + "&student_user_id=" + std::to_string(student["user_id"].get<qint64>());
    QCOMPARE(call(sam, "GET", keys).status, 200);

    // An approved course takes a new version at once; the enrolment names it.
    const qint64 second = upload(teacher, course, rolesBundle(m_dir.filePath("two"), "Concave"));
    QVERIFY(second != first);
    QCOMPARE(call(sam, "GET", "/api/enrollments").body[0]["latest_bundle_version_id"], Json(second));
    // The second upload must not create another request for the administrator, since the course is
    // already approved.
    QCOMPARE(call(admin, "GET", "/api/admin/course-upload-requests").body, Json::array());

    // A quit request reaches the teacher too; its approval ends the enrolment.
    const std::string quit = "/api/enrollments/" + std::to_string(enrolments[0]["enrollment_id"].get<qint64>())
        + "/quit-request";
    QCOMPARE(call(sam, "POST", quit, {{"reason", "Moving."}}).status, 200);
    // One quit request is still pending, so a second is refused. The teacher's list then shows a
    // single entry with the first reason, so the refused one has not replaced it.
    QCOMPARE(call(sam, "POST", quit, {{"reason", "Again."}}).status, 400);
    const Json quits = call(teacher, "GET", "/api/teacher/quit-requests").body;
    QCOMPARE(quits.size(), size_t(1));
    QCOMPARE(quits[0]["reason"], Json("Moving."));
    QCOMPARE(call(teacher, "POST",
                  "/api/teacher/quit-requests/" + std::to_string(quits[0]["request_id"].get<qint64>()) + "/approve")
                 .status,
             200);
    QCOMPARE(call(sam, "GET", "/api/enrollments").body, Json::array());
    QCOMPARE(call(sam, "GET", "/api/enrollments/quit-requests").body[0]["status"], Json("approved"));
    // The enrolment itself is gone by now, so this event is how the student learns which course
    // ended. The teacher must be given the same list.
    const Json events = call(sam, "GET", "/api/enrollments/deletion-events").body;
    QCOMPARE(ids(events, "course_id"), std::vector<qint64>{course});
    QCOMPARE(call(teacher, "GET", "/api/enrollments/deletion-events").body, events);
    // Both addresses gave 200 while he was enrolled, so access ends together with the enrolment.
    QCOMPARE(call(sam, "GET", download).status, 403);
    QCOMPARE(call(sam, "GET", keys).status, 403);
}

// Seeds courses, an enrolment and a request for named accounts, then asks for the same lists as
// several callers. For each list someone gets an entry and someone else with the same role gets
// nothing, which shows that the server goes by the account and not just by the role.
void TestBackendStandInRoles::listsAreTheCallersOwn()
{
    const qint64 ann = m_server->addAccount("ann", "pw", "teacher");
    const qint64 ben = m_server->addAccount("ben", "pw", "teacher");
    const qint64 amy = m_server->addAccount("amy", "pw", "student");
    // His id is not kept, because nothing is seeded in his name: he is the student whose own lists
    // must be empty.
    m_server->addAccount("bob", "pw", "student");
    const std::string annToken = login("ann").first;
    const std::string benToken = login("ben").first;
    const std::string amyToken = login("amy").first;
    const std::string bobToken = login("bob").first;

    // Seeded entries belong to whom they name.
    m_server->setTeacherCourses(Json::parse(R"([{"course_id": 7, "subject": "Ann's", "approval_status": "approved",
                                                 "visibility": "public"},
                                                {"course_id": 8, "subject": "Ben's"}])"));
    m_server->setCourseTeacher(7, ann);
    m_server->setCourseTeacher(8, ben);
    m_server->addEnrollment(7, amy);
    // Seeded as Amy's request, yet it must also appear to Ben, because it is for his course 8.
    m_server->setStudentRequests(Json::array({{{"request_id", 50}, {"course_id", 8}, {"student_id", amy},
                                                {"status", "pending"}}}));
    QCOMPARE(ids(call(annToken, "GET", "/api/teacher/courses").body, "course_id"), std::vector<qint64>{7});
    QCOMPARE(ids(call(benToken, "GET", "/api/teacher/courses").body, "course_id"), std::vector<qint64>{8});
    QCOMPARE(ids(call(amyToken, "GET", "/api/enrollments").body, "course_id"), std::vector<qint64>{7});
    QCOMPARE(call(bobToken, "GET", "/api/enrollments").body, Json::array());
    QCOMPARE(call(bobToken, "GET", "/api/enrollment-requests").body, Json::array());
    QCOMPARE(ids(call(benToken, "GET", "/api/teacher/enrollment-requests").body, "request_id"), std::vector<qint64>{50});
    QCOMPARE(call(annToken, "GET", "/api/teacher/enrollment-requests").body, Json::array());
    // The catalogue is everyone's: Ann's approved public course.
    QCOMPARE(ids(call(bobToken, "GET", "/api/catalog/courses").body, "course_id"), std::vector<qint64>{7});

    // A teacher who joins later sees nothing of theirs; one who registers
    // reaches none of it either.
    m_server->addAccount("cat", "pw", "teacher");
    const std::string catToken = login("cat").first;
    QCOMPARE(call(catToken, "GET", "/api/teacher/courses").body, Json::array());
    QCOMPARE(call(catToken, "GET", "/api/teacher/enrollment-requests").body, Json::array());
    QCOMPARE(call(catToken, "GET", "/api/teacher/courses/7/bundle-versions").status, 403);
    // A request for another teacher's course is answered as unknown, whereas the version list of
    // another teacher's course above is answered as forbidden.
    QCOMPARE(call(catToken, "POST", "/api/teacher/enrollment-requests/50/approve").status, 404);
    // Entries that name nobody are everyone's of the role, as a one-teacher
    // test seeds them.
    m_server->setTeacherCourses(Json::parse(R"([{"course_id": 9, "subject": "Anyone's"}])"));
    QCOMPARE(ids(call(catToken, "GET", "/api/teacher/courses").body, "course_id"), std::vector<qint64>{9});
    // An entry without an owner still does not open the list to a student.
    QCOMPARE(call(amyToken, "GET", "/api/teacher/courses").status, 403);
}

void TestBackendStandInRoles::labelsAreSharedWithThePublicList()
{
    const std::string admin = login("admin").first;
    // The name is sent with spaces around it and must come back below as "Chemistry", so the
    // server trims it.
    QCOMPARE(call(admin, "POST", "/api/admin/subject-labels", {{"name", " Chemistry "}, {"is_active", true}}).status, 200);
    const Json labels = call(admin, "GET", "/api/admin/subject-labels").body;
    QCOMPARE(labels.size(), size_t(1));
    const qint64 id = labels[0]["subject_label_id"].get<qint64>();
    // Sent without a token, because the public list has to be readable before anyone has signed
    // in.
    const Json shown = call("", "GET", "/api/subject-labels").body;
    QCOMPARE(ids(shown, "subject_label_id"), std::vector<qint64>{id});
    QCOMPARE(shown[0]["name"], Json("Chemistry"));
    // Deactivated: gone from the public list, kept in the admin's.
    QCOMPARE(call(admin, "POST", "/api/admin/subject-labels/" + std::to_string(id),
                  {{"name", "Chemistry"}, {"is_active", false}})
                 .status,
             200);
    QCOMPARE(call("", "GET", "/api/subject-labels").body, Json::array());
    // Still one label, so deactivating hides it and does not delete it.
    QCOMPARE(call(admin, "GET", "/api/admin/subject-labels").body.size(), size_t(1));
    // A label update without its flag is refused, not fatal.
    QCOMPARE(call(admin, "POST", "/api/admin/subject-labels/" + std::to_string(id), {{"name", "X"}}).status, 400);
    QCOMPARE(call(admin, "POST", "/api/admin/subject-labels/" + std::to_string(id) + "/subject-admins",
                  Json::object())
                 .status,
             400);
}

// Stores two versions, deletes the newer, then deletes the course with a student in it. After each
// step it checks that the lists, the latest version and the direct addresses agree about what is
// left.
void TestBackendStandInRoles::deletedVersionsAndCourses()
{
    const qint64 ann = m_server->addAccount("ann", "pw", "teacher");
    const qint64 amy = m_server->addAccount("amy", "pw", "student");
    const std::string annToken = login("ann").first;
    const std::string amyToken = login("amy").first;
    // Creates the course with a subject alone; the label ids may be left out.
    const RolesAnswer created = call(annToken, "POST", "/api/teacher/courses", {{"subject", "Optics"}});
    const qint64 course = created.body["course_id"].get<qint64>();
    // The two lecture texts have to differ, or the second upload would be answered as unchanged
    // with the first version's id.
    const qint64 first = upload(annToken, course, rolesBundle(m_dir.filePath("d1"), "One"));
    const qint64 second = upload(annToken, course, rolesBundle(m_dir.filePath("d2"), "Two"));
    const std::string versions = "/api/teacher/courses/" + std::to_string(course) + "/bundle-versions";

    Json listed = call(annToken, "GET", versions).body;
    // The extra parentheses keep the comma inside the braces from being taken as another macro
    // argument.
    QCOMPARE(ids(listed, "bundle_version_id"), (std::vector<qint64>{second, first}));
    for (const Json &version : listed) {
        // A time the client can show as it is.
        const QString created = QString::fromStdString(version.value("created_at", std::string()));
        // A missing time becomes an empty string, which does not parse, so it fails here like a
        // badly written one.
        QVERIFY2(QDateTime::fromString(created, Qt::ISODateWithMs).isValid(), version.dump().c_str());
        QCOMPARE(version.value("hash", std::string()).size(), size_t(64));
    }
    // Versions are numbered from 1 in the order of upload, and the list starts with the newest.
    QCOMPARE(ids(listed, "version"), (std::vector<qint64>{2, 1}));

    // Deleting the newest makes the one before it the latest.
    QCOMPARE(call(annToken, "POST", versions + "/" + std::to_string(second) + "/delete").status, 200);
    listed = call(annToken, "GET", versions).body;
    QCOMPARE(ids(listed, "bundle_version_id"), std::vector<qint64>{first});
    QCOMPARE(listed[0]["is_latest"], Json(true));
    // The course entry has to move back as well, or clients would be sent to a version that no
    // longer exists.
    QCOMPARE(call(annToken, "GET", "/api/teacher/courses").body[0]["latest_bundle_version_id"], Json(first));
    QCOMPARE(call(annToken, "GET", "/api/bundles/download?bundle_version_id=" + std::to_string(second)).status, 404);

    // Deleting the course ends its enrolments, which both sides hear of.
    m_server->addEnrollment(course, amy);
    QCOMPARE(call(annToken, "POST", "/api/teacher/courses/" + std::to_string(course) + "/delete").status, 200);
    QCOMPARE(call(annToken, "GET", "/api/teacher/courses").body, Json::array());
    QCOMPARE(call(amyToken, "GET", "/api/enrollments").body, Json::array());
    const Json events = call(amyToken, "GET", "/api/enrollments/deletion-events").body;
    QCOMPARE(events.size(), size_t(1));
    // The event names the teacher by account id, which the student can still read after the course
    // is gone.
    QCOMPARE(events[0]["teacher_user_id"], Json(ann));
    // The former owner gets 404, not 403: the course no longer exists for her, and asking for its
    // bundle must not bring it back.
    QCOMPARE(call(annToken, "POST", "/api/teacher/courses/" + std::to_string(course) + "/bundles").status, 404);
}

QTEST_GUILESS_MAIN(TestBackendStandInRoles)
#include "tst_backend_stand_in_roles.moc"
