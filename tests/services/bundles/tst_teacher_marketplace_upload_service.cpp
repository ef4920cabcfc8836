/*
 * Checks how a local course version finds its course and bundle on the server, and that a publish
 * follows an upload only when the target's status is approved. One fake server, database and API
 * client are set up once and shared by all tests, so request and upload counts are compared as
 * differences. Each test sets the server's course list itself and uses canned responses to force
 * particular answers from single endpoints. The service's calls are asynchronous, and runTask
 * waits for each result or rethrows its failure.
 */
#include "db/app_database.h"
#include "services/shell/secure_storage_service.h"
#include "services/bundles/teacher_marketplace_upload_service.h"
#include "support/fake_backend_server.h"
#include "support/fake_key_holder.h"
#include "support/task_runner.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {
// One entry of the server's course list. Leaving out the approval gives "pending", as for course
// 14 in resolve().
nlohmann::json course(qint64 id, const std::string &subject, const std::string &approval = "pending")
{
    return {{"course_id", id}, {"subject", subject}, {"approval_status", approval}};
}
} // namespace

// Where a local course uploads to, and the publish after the upload, against
// the stand-in backend and a real database file.
class TestTeacherMarketplaceUploadService : public QObject {
    Q_OBJECT
    FakeBackendServer server;
    TempSecureStorage storage;
    // Declared before db, so that on destruction the database object goes first and the directory
    // holding its file after it.
    QTemporaryDir dir;
    std::unique_ptr<AppDatabase> db;
    std::unique_ptr<MarketplaceApiService> api;
    qint64 teacher = 0;

    // Counts over the server's whole request log, including earlier tests and rows, so callers
    // subtract a count taken beforehand. Each comparison adds 1 or 0.
    int count(const std::string &method, const std::string &path) const
    {
        int n = 0;
        for (const auto &r : server.requests())
            n += r.method == method && r.path == path;
        return n;
    }

private slots:
    void initTestCase()
    {
        // The account's tokens are stored before any API call, so the client acts as a signed-in
        // teacher.
        const qint64 remote = server.addAccount("ted", "pw", "teacher");
        const auto [access, refresh] = server.issueTokens(remote);
        runTask(storage.service->writeAuthTokens(QString::fromStdString(access), QString::fromStdString(refresh)));
        db = AppDatabase::openFile(dir.filePath(QStringLiteral("t.db")));
        api = std::make_unique<MarketplaceApiService>(*storage.service, server.baseUrl());
        teacher = db->createUser(QStringLiteral("ted"), QStringLiteral("x"), QStringLiteral("teacher"));
    }
    // Qt Test calls this before every data row, so the canned 404 of one row does not answer
    // requests of the next.
    void init() { server.clearCannedResponses(); }

    void resolve_data();
    void resolve();
    void publishOnlyWhenApproved_data();
    void publishOnlyWhenApproved();
    void publishFailureKeepsTheUpload();
};

// The rows follow the order of choice: a stored link that the server still lists, then the first
// course with a matching name, then a newly created course.
void TestTeacherMarketplaceUploadService::resolve_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("linked"); // 0: none
    QTest::addColumn<bool>("ensureGone");
    QTest::addColumn<qint64>("courseId"); // 0: a course created by this call
    QTest::addColumn<QString>("approval");
    QTest::addColumn<qint64>("ensureNames"); // 0: the ensure answer names the asked course
    // Server: 12 "Geometry" approved, 13 "algebra i" approved, 14 "Algebra I" pending.
    // The stored link comes first: a name match never moves it.
    QTest::newRow("linked, though another course has the name") << "  Algebra   I " << qint64(12) << false
                                                                 << qint64(12) << "approved" << qint64(0);
    // With blanks collapsed and case ignored, the name matches both 13 "algebra i" and 14 "Algebra
    // I"; the one listed first, 13, is taken.
    QTest::newRow("name with blanks and case, first of two") << "  Algebra   I " << qint64(0) << false << qint64(13)
                                                              << "approved" << qint64(0);
    QTest::newRow("ideographic space, as the sync compares") << QStringLiteral("Algebra\u3000I") << qint64(0) << false
                                                            << qint64(13) << "approved" << qint64(0);
    QTest::newRow("linked course still listed") << "Renamed locally" << qint64(12) << false << qint64(12)
                                                << "approved" << qint64(0);
    // Course 99 is not in the server's list and the name matches nothing, so the old link is
    // dropped for a new course.
    QTest::newRow("linked course gone: created") << "Renamed locally" << qint64(99) << false << qint64(0) << "pending" << qint64(0);
    QTest::newRow("no link, no match: created") << "Biology" << qint64(0) << false << qint64(0) << "pending" << qint64(0);
    // The name matches 12, but asking for its bundle gives 404. The new course is "pending",
    // although the matched one was approved.
    QTest::newRow("server lost the matched course") << "Geometry" << qint64(0) << true << qint64(0) << "pending" << qint64(0);
    // The name leads to 12, but the bundle answer says 15, and the answer's id wins. Course 15 is
    // not in the list, while the approval is still "approved", as listed for 12.
    QTest::newRow("ensure answer names another course") << "Geometry" << qint64(0) << false << qint64(15)
                                                        << "approved" << qint64(15);
}

void TestTeacherMarketplaceUploadService::resolve()
{
    QFETCH(QString, name);
    QFETCH(qint64, linked);
    QFETCH(bool, ensureGone);
    QFETCH(qint64, courseId);
    QFETCH(QString, approval);
    QFETCH(qint64, ensureNames);
    server.setTeacherCourses(nlohmann::json::array(
        {course(12, "Geometry", "approved"), course(13, "algebra i", "approved"), course(14, "Algebra I")}));
    if (ensureGone)
        server.setCannedResponse("POST", "/api/teacher/courses/12/bundles", 404, R"({"message":"Course not found."})");
    if (ensureNames)
        server.setCannedResponse("POST", "/api/teacher/courses/12/bundles", 200,
                                 QStringLiteral(R"({"bundle_id":77,"course_id":%1})").arg(ensureNames).toStdString());
    // Each row on its own: no earlier row's version holds a link.
    db->customStatement(QStringLiteral("DELETE FROM course_remote_links"));
    const qint64 version = db->createCourseVersion(teacher, name, QStringLiteral("/c"), 2, QStringLiteral("1 A"));
    if (linked)
        db->upsertCourseRemoteLink(version, linked);
    // Taken after the setup and before the call, so the difference counts only the creations made
    // by resolving the target.
    const int creates = count("POST", "/api/teacher/courses");

    TeacherMarketplaceUploadService service(*db, *api);
    const ResolvedUploadTarget target = runTask(service.resolveUploadTarget(name, version, {7, 8}));
    QCOMPARE(target.approvalStatus, approval);
    QVERIFY(target.bundleId > 0);
    if (courseId) {
        QCOMPARE(target.courseId, courseId);
        QCOMPARE(count("POST", "/api/teacher/courses"), creates);
    } else {
        // The highest listed id is 14, so a greater one can only be a course the server has just
        // created.
        QVERIFY(target.courseId > 14);
        QCOMPARE(count("POST", "/api/teacher/courses"), creates + 1);
        // The new course carries the given labels.
        const auto body = nlohmann::json::parse(server.lastRequest("/api/teacher/courses")->body);
        QCOMPARE(body["subject_label_ids"], nlohmann::json::array({7, 8}));
    }
    // Whichever way the course was found, the link stored for this version must end up naming it,
    // also where it was 99 before or where the answer switched to 15.
    QCOMPARE(db->getRemoteCourseId(version), std::optional<qint64>(target.courseId));
}

void TestTeacherMarketplaceUploadService::publishOnlyWhenApproved_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("published");
    QTest::newRow("approved") << "approved" << true;
    // The status is compared exactly: "Approved" with a capital is not published.
    QTest::newRow("upper case") << "Approved" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("pending") << "pending" << false;
}

void TestTeacherMarketplaceUploadService::publishOnlyWhenApproved()
{
    QFETCH(QString, status);
    QFETCH(bool, published);
    const QString file = dir.filePath(QStringLiteral("b.zip"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("zip bytes");
    // Closing flushes the bytes to disk before the service opens the file by its path.
    f.close();
    const int publishes = count("POST", "/api/teacher/courses/40/publish");
    // A bundle of the teacher's course, as resolving the target gives it.
    server.setTeacherCourses(nlohmann::json::array({course(40, "Maths", status.toStdString())}));
    // The upload needs a bundle id the server knows, so one is obtained here and put into a
    // hand-built target instead of going through resolveUploadTarget().
    const qint64 bundle = runTask(api->ensureBundle(40, QStringLiteral("Maths"))).bundleId;
    TeacherMarketplaceUploadService service(*db, *api);
    const nlohmann::json answer =
        runTask(service.uploadBundleAndPublish(file, QStringLiteral("Maths"), ResolvedUploadTarget{40, bundle, status}));
    // Without a publish the answer reads "pending", even where the status passed in was "Approved"
    // or empty.
    QCOMPARE(answer.value("approval_status", std::string()), published ? std::string("approved") : std::string("pending"));
    QCOMPARE(answer.value("status", std::string()), std::string("uploaded")); // the server's keys stay
    QCOMPARE(count("POST", "/api/teacher/courses/40/publish") - publishes, published ? 1 : 0);
}

// A publish that fails after a good upload must be told apart from a failed upload: the exception
// carries the server's message, its status code and the upload's own answer.
void TestTeacherMarketplaceUploadService::publishFailureKeepsTheUpload()
{
    const QString file = dir.filePath(QStringLiteral("c.zip"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("zip bytes");
    f.close();
    server.setCannedResponse("POST", "/api/teacher/courses/50/publish", 409, R"({"message":"Closed."})");
    // The course has to be approved, or no publish would be tried and the canned 409 would never
    // be met.
    server.setTeacherCourses(nlohmann::json::array({course(50, "Maths", "approved")}));
    const qint64 bundle = runTask(api->ensureBundle(50, QStringLiteral("Maths"))).bundleId;
    TeacherMarketplaceUploadService service(*db, *api);
    const size_t uploads = server.uploads().size();
    try {
        runTask(service.uploadBundleAndPublish(file, QStringLiteral("Maths"),
                                               ResolvedUploadTarget{50, bundle, "approved"}));
        QFAIL("the publish failure was not reported");
    } catch (const PublishAfterUploadException &e) {
        QCOMPARE(e.message(), QStringLiteral("Bundle uploaded, but publishing the course failed: Closed."));
        QCOMPARE(e.statusCode(), std::optional<int>(409));
        // The upload's answer travels with the exception, so a caller can still read the id of the
        // stored bundle version.
        QVERIFY(e.uploadAnswer().contains("bundle_version_id"));
    }
    // Exactly one more upload: the failed publish neither undoes it nor makes the service send the
    // file again.
    QCOMPARE(server.uploads().size(), uploads + 1);
}

QTEST_MAIN(TestTeacherMarketplaceUploadService)
#include "tst_teacher_marketplace_upload_service.moc"
