/*
 * Checks the administrator and subject-admin calls of MarketplaceApiService against a fake HTTP
 * backend, looking at both the request that went out and what came of it. The _data functions
 * store each call as a lambda in one static list and put its index in the row; the test function
 * then builds a new AdminWorld, signs a user in and runs the lambda at that index. Signing in
 * writes tokens to the storage the service is built over, so it has to come before the call.
 * Results are flattened to short strings, which lets a single column hold the outcome of unlike
 * operations.
 */
#include "services/bundles/marketplace_api_service.h"
#include "services/shell/secure_storage_service.h"
#include "support/fake_backend_server.h"
#include "support/fake_key_holder.h"
#include "support/task_runner.h"

#include <QtTest>

#include <functional>

namespace {
// The stand-in backend with an administrator, two teachers (one of them the
// subject admin of "Math"), a student, one pending registration and two
// pending course uploads.
struct AdminWorld {
    FakeBackendServer server;
    TempSecureStorage storage;
    // Ids as the server returned them. The tables in endpoints_data() spell some of them out as
    // numbers, so they depend on the order of creation in the constructor.
    qint64 root = 0, tara = 0, ted = 0, sue = 0, pat = 0;
    qint64 math = 0, physics = 0;
    qint64 registration = 0, upload = 0, physicsUpload = 0;

    AdminWorld()
    {
        // The expected paths name tara as 101 and ted as 102, and the listAdminUsers row expects
        // the users in this order. Adding an account or changing the order means changing the
        // table too.
        root = server.addAccount("root", "pw", "admin");
        tara = server.addAccount("tara", "pw", "teacher");
        ted = server.addAccount("ted", "pw", "teacher");
        sue = server.addAccount("sue", "pw", "student");
        pat = server.addAccount("pat", "pw", "teacher_pending");
        // Labels, registration and uploads are expected under the ids 1 to 5 in the order they are
        // made here: math 1, physics 2, the registration 3, Algebra 4, Optics 5.
        math = server.addAdminLabel("Math", "math");
        physics = server.addAdminLabel("Physics", "physics");
        server.setUserEmail(tara, "tara@example.org");
        // tara teaches both subjects but administers neither, so the refusal she meets in
        // refusals_data() comes from the missing subject-admin role, not from missing subjects.
        server.addTeacherLabel(tara, math);
        server.addTeacherLabel(tara, physics);
        // ted administers Math without teaching it: his entry in the user list ends with an empty
        // label part, "ted/teacher//".
        server.addLabelAdmin(math, ted);
        registration = server.addTeacherRegistrationRequest(pat, "Pat P", {math});
        // Algebra carries Math as well as Physics, so ted may see and decide it. Optics carries
        // Physics alone and lies outside his label.
        upload = server.addCourseUploadRequest("Algebra", "tara", {math, physics});
        physicsUpload = server.addCourseUploadRequest("Optics", "tara", {physics});
    }
    // Gets new tokens for the user and puts them in the storage. A service built earlier over this
    // storage sends the new user's token from its next call on, so a test can change users without
    // rebuilding it.
    void signIn(qint64 userId)
    {
        const auto [access, refresh] = server.issueTokens(userId);
        runTask(storage.service->writeAuthTokens(QString::fromStdString(access), QString::fromStdString(refresh)));
    }
};

// Keeps the order of the list: Math and Physics give "Math+Physics". An empty list gives an empty
// text.
QString labelNames(const QList<SubjectLabelSummary> &labels)
{
    QStringList names;
    for (const auto &label : labels)
        names << label.name;
    return names.join(QLatin1Char('+'));
}

// One user becomes username/role/email/labels. Empty parts keep their slashes, so root without
// email and labels reads "root/admin//" and a missing value can't shift the others.
QString describe(const QList<AdminUserSummary> &users)
{
    QStringList out;
    for (const auto &u : users)
        out << QStringLiteral("%1/%2/%3/%4").arg(u.username, u.role, u.email, labelNames(u.teacherSubjectLabels));
    return out.join(QLatin1String("; "));
}

// The administrators stand in brackets, so that a label without one still shows:
// "Physics/physics/active/[]".
QString describe(const QList<AdminSubjectLabelSummary> &labels)
{
    QStringList out;
    for (const auto &l : labels) {
        QStringList admins;
        for (const auto &a : l.subjectAdmins)
            admins << a.username;
        // arg() with several texts fills the markers in one pass, so a percent marker inside a
        // name would not be replaced by a later value.
        out << QStringLiteral("%1/%2/%3/[%4]")
                   .arg(l.name, l.slug, l.isActive ? QStringLiteral("active") : QStringLiteral("inactive"),
                        admins.join(QLatin1Char(',')));
    }
    return out.join(QLatin1String("; "));
}

// A row such as "pat/Pat P/Math" compares three decoded fields at once. No requests give an empty
// text.
QString describe(const QList<TeacherRegistrationApprovalRequest> &requests)
{
    QStringList out;
    for (const auto &r : requests)
        out << QStringLiteral("%1/%2/%3").arg(r.username, r.displayName, labelNames(r.subjectLabels));
    return out.join(QLatin1String("; "));
}

// The subject comes first, then the teacher and the labels, as in "Optics/tara/Physics".
QString describe(const QList<CourseUploadApprovalRequest> &requests)
{
    QStringList out;
    for (const auto &r : requests)
        out << QStringLiteral("%1/%2/%3").arg(r.courseSubject, r.teacherName, labelNames(r.subjectLabels));
    return out.join(QLatin1String("; "));
}

// Reads one field from the server's own JSON, past the client's decoding, so it shows what a call
// changed on the server. Texts are written without quotes and other values as JSON, so two flags
// give "true,false". A missing key throws from at() instead of leaving a gap.
QString dumpList(const nlohmann::json &list, const char *key)
{
    QStringList out;
    for (const auto &item : list)
        out << QString::fromStdString(item.at(key).is_string() ? item.at(key).get<std::string>() : item.at(key).dump());
    return out.join(QLatin1Char(','));
}

// One operation and what it did: its result, or the stand-in's state after it.
using Operation = std::function<QString(MarketplaceApiService &, AdminWorld &)>;
// Built on first use and shared by the three _data functions. Entries are appended and not
// removed, so an index handed out earlier stays good until the process ends.
std::vector<Operation> &operations()
{
    static std::vector<Operation> ops;
    return ops;
}
// The index goes into the row because a QTest column needs a type known to Qt's meta-type system,
// and int is one. The first lambda gets 0.
int op(Operation operation)
{
    operations().push_back(std::move(operation));
    return int(operations().size() - 1);
}
} // namespace

// QtTest calls a slot once for each row of its _data function. Because the world is built inside
// the slot, a deletion in one row is not seen by the next.
class TestMarketplaceApiAdmin : public QObject {
    Q_OBJECT
private slots:
    void endpoints_data();
    void endpoints();
    void nonArrayListFails_data();
    void nonArrayListFails();
    void refusals_data();
    void refusals();
    void subjectAdminSeesOnlyTheirLabels();
};

void TestMarketplaceApiAdmin::endpoints_data()
{
    // Picks the signed-in user: root when true, ted when false.
    QTest::addColumn<bool>("asAdmin");
    QTest::addColumn<int>("call");
    QTest::addColumn<QString>("path");
    // An empty text also means that a GET is expected, so a POST without fields has to be listed
    // as "{}".
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("outcome");

    const auto row = [](const char *name, bool asAdmin, int call, const char *path, const char *body,
                        const QString &outcome) {
        QTest::newRow(name) << asAdmin << call << QString::fromUtf8(path) << QString::fromUtf8(body) << outcome;
    };
    const auto userNames = [](AdminWorld &w) { return dumpList(w.server.adminUsers(), "username"); };

    row("listAdminUsers", true, op([](auto &api, auto &) { return describe(runTask(api.listAdminUsers())); }),
        "/api/admin/users", "",
        "root/admin//; tara/teacher/tara@example.org/Math+Physics; ted/teacher//; sue/student//; pat/teacher_pending//");
    // The lambda runs after endpoints_data() has returned. userNames is therefore captured by
    // value; a reference to it would dangle.
    row("deleteAdminTeacher", true, op([=](auto &api, auto &w) {
            runTask(api.deleteAdminTeacher(w.tara));
            return userNames(w);
        }),
        "/api/admin/users/101/delete", "{}", "root,ted,sue,pat");
    row("listAdminSubjectLabels", true,
        op([](auto &api, auto &) { return describe(runTask(api.listAdminSubjectLabels())); }),
        "/api/admin/subject-labels", "", "Math/math/active/[ted]; Physics/physics/active/[]");
    // The blanks around the name are gone from the body, and is_active is sent as true although
    // the call doesn't pass it.
    row("createAdminSubjectLabel trims", true, op([](auto &api, auto &w) {
            runTask(api.createAdminSubjectLabel(QStringLiteral("  Music  ")));
            return dumpList(w.server.adminLabels(), "name");
        }),
        "/api/admin/subject-labels", R"({"name":"Music","is_active":true})", "Math,Physics,Music");
    // Names and flags are joined by a bar: Physics became an inactive "Physik", and Math kept its
    // name and stayed active.
    row("updateAdminSubjectLabel", true, op([](auto &api, auto &w) {
            runTask(api.updateAdminSubjectLabel(w.physics, QStringLiteral(" Physik "), false));
            return dumpList(w.server.adminLabels(), "name") + QLatin1Char('|')
                + dumpList(w.server.adminLabels(), "is_active");
        }),
        "/api/admin/subject-labels/2", R"({"name":"Physik","is_active":false})", "Math,Physik|true,false");
    // The listing after the assignment is a second request. endpoints() looks at the first one, so
    // the expected path is that of the assignment.
    row("assignSubjectAdmin", true, op([](auto &api, auto &w) {
            runTask(api.assignSubjectAdmin(w.physics, w.tara));
            return describe(runTask(api.listAdminSubjectLabels()));
        }),
        "/api/admin/subject-labels/2/subject-admins", R"({"teacher_user_id":101})",
        "Math/math/active/[ted]; Physics/physics/active/[tara]");
    row("removeSubjectAdmin", true, op([](auto &api, auto &w) {
            runTask(api.removeSubjectAdmin(w.math, w.ted));
            return describe(runTask(api.listAdminSubjectLabels()));
        }),
        "/api/admin/subject-labels/1/subject-admins/102/delete", "{}",
        "Math/math/active/[]; Physics/physics/active/[]");
    row("listAdminTeacherRegistrationRequests", true,
        op([](auto &api, auto &) { return describe(runTask(api.listAdminTeacherRegistrationRequests())); }),
        "/api/admin/teacher-registration-requests", "", "pat/Pat P/Math");
    // "teacher|0" says that pat moved on from teacher_pending and that no registration is left
    // waiting.
    row("approveAdminTeacherRegistration", true, op([](auto &api, auto &w) {
            runTask(api.approveAdminTeacherRegistration(w.registration));
            return QString::fromStdString(w.server.account("pat")->role) + QLatin1Char('|')
                + QString::number(w.server.adminRegistrationRequests().size());
        }),
        "/api/admin/teacher-registration-requests/3/approve", "{}", "teacher|0");
    row("rejectAdminTeacherRegistration", true, op([](auto &api, auto &w) {
            runTask(api.rejectAdminTeacherRegistration(w.registration));
            return QString::fromStdString(w.server.account("pat")->role);
        }),
        "/api/admin/teacher-registration-requests/3/reject", "{}", "teacher_rejected");
    row("listAdminCourseUploadRequests", true,
        op([](auto &api, auto &) { return describe(runTask(api.listAdminCourseUploadRequests())); }),
        "/api/admin/course-upload-requests", "", "Algebra/tara/Math+Physics; Optics/tara/Physics");
    // Algebra leaves the queue on approval, so Optics is what remains.
    row("approveAdminCourseUpload", true, op([](auto &api, auto &w) {
            runTask(api.approveAdminCourseUpload(w.upload));
            return dumpList(w.server.adminCourseUploadRequests(), "course_subject");
        }),
        "/api/admin/course-upload-requests/4/approve", "{}", "Optics");
    row("rejectAdminCourseUpload", true, op([](auto &api, auto &w) {
            runTask(api.rejectAdminCourseUpload(w.physicsUpload));
            return dumpList(w.server.adminCourseUploadRequests(), "course_subject");
        }),
        "/api/admin/course-upload-requests/5/reject", "{}", "Algebra");
    // From here on the rows run as ted. Pat's registration is for Math, the label he administers.
    row("listSubjectAdminTeacherRegistrationRequests", false,
        op([](auto &api, auto &) { return describe(runTask(api.listSubjectAdminTeacherRegistrationRequests())); }),
        "/api/subject-admin/teacher-registration-requests", "", "pat/Pat P/Math");
    row("approveSubjectAdminTeacherRegistration", false, op([](auto &api, auto &w) {
            runTask(api.approveSubjectAdminTeacherRegistration(w.registration));
            return QString::fromStdString(w.server.account("pat")->role);
        }),
        "/api/subject-admin/teacher-registration-requests/3/approve", "{}", "teacher");
    row("rejectSubjectAdminTeacherRegistration", false, op([](auto &api, auto &w) {
            runTask(api.rejectSubjectAdminTeacherRegistration(w.registration));
            return QString::fromStdString(w.server.account("pat")->role);
        }),
        "/api/subject-admin/teacher-registration-requests/3/reject", "{}", "teacher_rejected");
    // One shared label is enough: Algebra is listed with its Physics label too, while Optics is
    // absent.
    row("listSubjectAdminCourseUploadRequests", false,
        op([](auto &api, auto &) { return describe(runTask(api.listSubjectAdminCourseUploadRequests())); }),
        "/api/subject-admin/course-upload-requests", "", "Algebra/tara/Math+Physics");
    row("approveSubjectAdminCourseUpload", false, op([](auto &api, auto &w) {
            runTask(api.approveSubjectAdminCourseUpload(w.upload));
            return dumpList(w.server.adminCourseUploadRequests(), "course_subject");
        }),
        "/api/subject-admin/course-upload-requests/4/approve", "{}", "Optics");
    row("rejectSubjectAdminCourseUpload", false, op([](auto &api, auto &w) {
            runTask(api.rejectSubjectAdminCourseUpload(w.upload));
            return dumpList(w.server.adminCourseUploadRequests(), "course_subject");
        }),
        "/api/subject-admin/course-upload-requests/4/reject", "{}", "Optics");
}

// Runs the row's call first and compares its outcome, then checks method, path, query, body and
// token of the request it caused.
void TestMarketplaceApiAdmin::endpoints()
{
    QFETCH(bool, asAdmin);
    QFETCH(int, call);
    QFETCH(QString, path);
    QFETCH(QString, body);
    QFETCH(QString, outcome);

    AdminWorld w;
    // A mismatch here points at the ids themselves, before the path comparison below would fail
    // less clearly.
    QCOMPARE(w.tara, 101); // the paths of the table name these ids
    QCOMPARE(w.ted, 102);
    QCOMPARE(w.registration, 3);
    w.signIn(asAdmin ? w.root : w.ted);
    MarketplaceApiService api(*w.storage.service, w.server.baseUrl());
    QCOMPARE(operations().at(size_t(call))(api, w), outcome);

    // The first request is the operation under test; some operations list the labels afterwards to
    // show their effect.
    const auto sent = w.server.requests().front();
    QCOMPARE(QString::fromStdString(sent.method), body.isEmpty() ? QStringLiteral("GET") : QStringLiteral("POST"));
    QCOMPARE(QString::fromStdString(sent.path), path);
    QCOMPARE(QString::fromStdString(sent.query), QString());
    QCOMPARE(QString::fromStdString(sent.body), body);
    // Just the start is compared, as the rest of the token is the server's choice.
    QCOMPARE(QString::fromStdString(sent.header("Authorization")).startsWith(QLatin1String("Bearer access-")), true);
}

// Answers with status 200 that are no JSON array. Each has to fail the call; read as an empty
// list, it would hide a broken server.
void TestMarketplaceApiAdmin::nonArrayListFails_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("call");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("users as object") << "/api/admin/users"
                                     << op([](auto &api, auto &) { return describe(runTask(api.listAdminUsers())); })
                                     << QByteArray(R"({"users":[]})");
    QTest::newRow("labels as null") << "/api/admin/subject-labels"
                                    << op([](auto &api, auto &) { return describe(runTask(api.listAdminSubjectLabels())); })
                                    << QByteArray("null");
    // Two blanks: for a list, a blank body is an error too and not "no entries".
    QTest::newRow("registrations blank") << "/api/subject-admin/teacher-registration-requests"
                                         << op([](auto &api, auto &) {
                                                return describe(runTask(api.listSubjectAdminTeacherRegistrationRequests()));
                                            })
                                         << QByteArray("  ");
    QTest::newRow("uploads as text") << "/api/admin/course-upload-requests"
                                     << op([](auto &api, auto &) { return describe(runTask(api.listAdminCourseUploadRequests())); })
                                     << QByteArray(R"("none")");
}

void TestMarketplaceApiAdmin::nonArrayListFails()
{
    QFETCH(QString, path);
    QFETCH(int, call);
    QFETCH(QByteArray, answer);

    AdminWorld w;
    // root also runs the subject-admin row. The canned answer replaces that endpoint's own, so the
    // role doesn't matter here.
    w.signIn(w.root);
    w.server.setCannedResponse("GET", path.toStdString(), 200, answer.toStdString());
    MarketplaceApiService api(*w.storage.service, w.server.baseUrl());
    try {
        operations().at(size_t(call))(api, w);
        // QFAIL leaves the function, so a list that is accepted ends the row as failed.
        QFAIL("the list was accepted");
    } catch (const MarketplaceApiException &e) {
        QCOMPARE(e.message(), QStringLiteral("Unexpected response format."));
    }
}

void TestMarketplaceApiAdmin::refusals_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<int>("call");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("status");

    // Kept in named variables because one operation can serve several rows; subjectList is used
    // for tara, root and sue.
    const int adminList = op([](auto &api, auto &) { return describe(runTask(api.listAdminUsers())); });
    const int adminDecide = op([](auto &api, auto &w) {
        runTask(api.approveAdminCourseUpload(w.upload));
        return QString();
    });
    const int subjectList =
        op([](auto &api, auto &) { return describe(runTask(api.listSubjectAdminCourseUploadRequests())); });
    const int deleteStudent = op([](auto &api, auto &w) {
        runTask(api.deleteAdminTeacher(w.sue));
        return QString();
    });
    // Ted decides a request that has Physics alone. The answer is 404 and not 403, the same as for
    // a request that doesn't exist.
    const int outsideLabels = op([](auto &api, auto &w) {
        runTask(api.approveSubjectAdminCourseUpload(w.physicsUpload));
        return QString();
    });
    // Three blanks are trimmed to an empty name and still sent. The 400 shows that the refusal is
    // the server's.
    const int blankLabel = op([](auto &api, auto &) {
        runTask(api.createAdminSubjectLabel(QStringLiteral("   ")));
        return QString();
    });
    QTest::newRow("teacher on an admin list") << "ted" << adminList << "Admin access required." << 403;
    QTest::newRow("subject admin deciding as admin") << "ted" << adminDecide << "Admin access required." << 403;
    QTest::newRow("teacher without labels") << "tara" << subjectList << "Subject admin access required." << 403;
    QTest::newRow("administrator on a subject-admin list")
        << "root" << subjectList << "Subject admin access required." << 403;
    QTest::newRow("student") << "sue" << subjectList << "Subject admin access required." << 403;
    QTest::newRow("deleting a student") << "root" << deleteStudent << "Only teachers can be deleted." << 400;
    QTest::newRow("request outside the labels") << "ted" << outsideLabels << "Request not found." << 404;
    QTest::newRow("blank label name reaches the server blank") << "root" << blankLabel << "Name is required." << 400;
}

void TestMarketplaceApiAdmin::refusals()
{
    QFETCH(QString, user);
    QFETCH(int, call);
    QFETCH(QString, message);
    QFETCH(int, status);

    AdminWorld w;
    // The name is looked up and the result dereferenced, so a row must name an account that
    // AdminWorld creates.
    w.signIn(w.server.account(user.toStdString())->userId);
    MarketplaceApiService api(*w.storage.service, w.server.baseUrl());
    // A copy of the upload queue, compared after the call to show that a refused decision changed
    // nothing there.
    const auto before = w.server.adminCourseUploadRequests();
    try {
        operations().at(size_t(call))(api, w);
        QFAIL("the call succeeded");
    } catch (const MarketplaceApiException &e) {
        QCOMPARE(e.message(), message);
        // statusCode() is an optional, so the expected number is wrapped to give QCOMPARE two
        // values of the same type.
        QCOMPARE(e.statusCode(), std::optional<int>(status));
    }
    QCOMPARE(w.server.adminCourseUploadRequests(), before);
    QCOMPARE(w.server.refreshCount(), 0); // a refusal is no expired token
}

// Follows one subject admin before and after losing the label, with a single service object
// throughout.
void TestMarketplaceApiAdmin::subjectAdminSeesOnlyTheirLabels()
{
    AdminWorld w;
    w.signIn(w.ted);
    MarketplaceApiService api(*w.storage.service, w.server.baseUrl());
    QCOMPARE(describe(runTask(api.listSubjectAdminCourseUploadRequests())), QStringLiteral("Algebra/tara/Math+Physics"));
    // Once removed from "Math", the same teacher is refused.
    w.signIn(w.root);
    runTask(api.removeSubjectAdmin(w.math, w.ted));
    // The storage holds one pair of tokens, and root's replaced ted's, so he has to be signed in
    // again.
    w.signIn(w.ted);
    try {
        runTask(api.listSubjectAdminTeacherRegistrationRequests());
        QFAIL("still a subject admin");
    } catch (const MarketplaceApiException &e) {
        QCOMPARE(e.statusCode(), std::optional<int>(403));
    }
}

// Runs the tests under an event loop without a GUI. The .moc file is included below because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestMarketplaceApiAdmin)
#include "tst_marketplace_api_admin.moc"
