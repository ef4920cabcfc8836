/*
 * Exercises the HTTP client for session and progress sync against a fake backend that records the
 * requests it gets. Env sets up that server, a token storage and two accounts, and each test
 * builds a SessionSyncApiService on its storage and base URL. Where a data table must name an API
 * call, the call is kept as a closure in a static list and the table carries its index. The tests
 * compare bodies, queries and headers as sent, and check what the client makes of blank,
 * misshapen, failed and redirected answers.
 */
#include "core/json_fields.h"
#include "services/shell/secure_storage_service.h"
#include "services/sync/session_sync_api_service.h"
#include "support/fake_backend_server.h"
#include "support/fake_key_holder.h"
#include "support/hostile_http_server.h"
#include "support/task_runner.h"

#include <QtTest>

#include <httplib.h>

#include <functional>

namespace {
// Each test, and each data row that needs one, makes its own Env, so recorded requests and canned
// answers do not carry over.
struct Env {
    FakeBackendServer server;
    TempSecureStorage storage;
    qint64 studentId = 0;
    qint64 teacherId = 0;

    Env()
    {
        // The student must be added first: the first account gets id 100, and the expected bodies
        // in writeRecordsInKeyOrder_data have that number written into them.
        studentId = server.addAccount("student", "pw", "student");
        teacherId = server.addAccount("teacher", "pw", "teacher");
        // Course 40 ties the two accounts together. It lets the teacher see what the student
        // uploads, and session() below uses the same number.
        server.setCourseTeacher(40, teacherId);
        server.enrollStudent(40, studentId);
        signIn(studentId);
    }
    // Overwrites the stored tokens. A service already built on this storage then acts as the new
    // user from its next call on, which manifestAndFetchThroughTheStandIn uses to change sides
    // without a second service.
    void signIn(qint64 userId)
    {
        const auto [access, refresh] = server.issueTokens(userId);
        runTask(storage.service->writeAuthTokens(QString::fromStdString(access), QString::fromStdString(refresh)));
    }
};

struct Failure {
    QString message;
    // -1 stands for an exception that carries no HTTP status, as with a missing token or an answer
    // of the wrong shape.
    int status = -1;
};

// Runs the task to its end and drops its value; nullopt means that it succeeded. Only
// SessionSyncApiException becomes a Failure, so an exception of another type still breaks the
// test.
template <typename T>
std::optional<Failure> failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const SessionSyncApiException &e) {
        return Failure{e.message(), e.statusCode().value_or(-1)};
    }
    return std::nullopt;
}

// Everything but the id and the student is fixed. The same values stand in the entry template of
// writeRecordsInKeyOrder_data, so a change here has to be made there too.
SessionUploadEntry session(const QString &id, qint64 student)
{
    SessionUploadEntry e;
    e.sessionSyncId = id;
    e.courseId = 40;
    e.studentUserId = student;
    e.chapterKey = QStringLiteral("ch1");
    e.updatedAt = QStringLiteral("2026-01-02T03:04:05.000Z");
    e.envelope = QStringLiteral("ZW52");
    e.envelopeHash = QStringLiteral("b77349bf1fa9b26d45d545d7d64dad96737e9cfbb3cbb5f5d10fb77b0fcc44ad");
    return e;
}

using Call = std::function<QCoro::Task<void>(SessionSyncApiService &)>;
// Entries are only appended, so an index handed out by op() stays valid to the end of the program,
// long after the data function that registered it has returned.
QList<Call> &calls()
{
    static QList<Call> list;
    return list;
}
// Stores f and returns its position, 0 for the first call registered.
template <typename F>
int op(F f)
{
    // The lambda is a coroutine and reaches its captured f through the closure object, which must
    // outlive the run. The copy kept in calls() sees to that; a temporary closure would be gone
    // once the coroutine is suspended.
    calls().append([f](SessionSyncApiService &api) -> QCoro::Task<void> { co_await f(api); });
    return int(calls().size() - 1);
}
} // namespace

class TestSessionSyncApiService : public QObject {
    Q_OBJECT
private slots:
    void writeRecordsInKeyOrder_data();
    void writeRecordsInKeyOrder();
    void emptyBatchesSendNothing();
    void deviceHeaderOnEveryCallButTheRefresh();
    void manifestAndFetchThroughTheStandIn();
    void manifestConditions();
    void readRecords_data();
    void readRecords();
    void blankAnswers();
    void userKeyAnswers();
    void errorAnswers();
    void redirectsToAnotherOrigin_data();
    void redirectsToAnotherOrigin();
    void redirectedPostsFail_data();
    void redirectedPostsFail();
};

void TestSessionSyncApiService::writeRecordsInKeyOrder_data()
{
    QTest::addColumn<int>("call");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("body");

    // QString::arg fills the lowest marker left, so entry.arg("s-1").arg(100) puts the id at %1
    // and then the student at %2. Uploads of sessions name the student, while the progress bodies
    // further down do not.
    const QString entry = QStringLiteral(R"({"session_sync_id":"%1","course_id":40,"student_user_id":%2,)"
                                         R"("chapter_key":"ch1","updated_at":"2026-01-02T03:04:05.000Z",)"
                                         R"("envelope":"ZW52","envelope_hash":"b77349bf1fa9b26d45d545d7d64dad96737e9cfbb3cbb5f5d10fb77b0fcc44ad"})");
    QTest::newRow("session batch of two")
        << op([](auto &a) { return a.uploadSessionBatch({session("s-1", 100), session("s-2", 100)}); })
        << "/api/sessions/sync/upload-batch"
        << QStringLiteral(R"({"items":[%1,%2]})").arg(entry.arg("s-1").arg(100), entry.arg("s-2").arg(100));
    // The arguments come in another order than the fields of the record: chapter, course,
    // envelope, hash, id, student, time. The body must follow the record's key order all the same,
    // and it has no "items" list around it.
    QTest::newRow("one session") << op([](auto &a) {
        return a.uploadSession(QStringLiteral("ch1"), 40, QStringLiteral("ZW52"), QStringLiteral("b77349bf1fa9b26d45d545d7d64dad96737e9cfbb3cbb5f5d10fb77b0fcc44ad"),
                               QStringLiteral("s-3"), 100, QStringLiteral("2026-01-02T03:04:05.000Z"));
    }) << "/api/sessions/sync/upload"
                                 << entry.arg("s-3").arg(100);
    QTest::newRow("progress chunks") << op([](auto &a) {
        ProgressChunkUploadEntry e{40, QStringLiteral("ch2"), 12, QStringLiteral("t"), QStringLiteral("ZW52"), QStringLiteral("b77349bf1fa9b26d45d545d7d64dad96737e9cfbb3cbb5f5d10fb77b0fcc44ad")};
        return a.uploadProgressChunkBatch({e});
    }) << "/api/progress/sync/chunks/upload-batch"
                                     << R"({"items":[{"course_id":40,"chapter_key":"ch2","item_count":12,"updated_at":"t","envelope":"ZW52","envelope_hash":"b77349bf1fa9b26d45d545d7d64dad96737e9cfbb3cbb5f5d10fb77b0fcc44ad"}]})";
    QTest::newRow("progress rows") << op([](auto &a) {
        ProgressUploadEntry e{40, QStringLiteral("ch2/kp1"), QStringLiteral("t"), QStringLiteral("ZW52"), QStringLiteral("b77349bf1fa9b26d45d545d7d64dad96737e9cfbb3cbb5f5d10fb77b0fcc44ad")};
        return a.uploadProgressBatch({e});
    }) << "/api/progress/sync/upload-batch"
                                   << R"({"items":[{"course_id":40,"kp_key":"ch2/kp1","updated_at":"t","envelope":"ZW52","envelope_hash":"b77349bf1fa9b26d45d545d7d64dad96737e9cfbb3cbb5f5d10fb77b0fcc44ad"}]})";
    // r lives in the coroutine's frame, so it stays valid until the awaited fetch has ended.
    QTest::newRow("fetch request") << op([](auto &a) -> QCoro::Task<void> {
        SyncDownloadFetchRequest r;
        r.sessionSyncIds = {QStringLiteral("s-1"), QStringLiteral("s-2")};
        // The members are student, course and key, in that order: {7, 40, "ch1"} becomes
        // student_user_id 7, course_id 40 and chapter_key "ch1" in the body.
        r.progressChunks = {{7, 40, QStringLiteral("ch1")}};
        r.progressRows = {{7, 40, QStringLiteral("ch1/kp")}};
        co_await a.fetchDownloadPayload(r);
    }) << "/api/sync/download-fetch"
                                   << R"({"session_sync_ids":["s-1","s-2"],"progress_chunks":[{"student_user_id":7,"course_id":40,"chapter_key":"ch1"}],"progress_rows":[{"student_user_id":7,"course_id":40,"kp_key":"ch1/kp"}]})";
    // The encrypted private key is itself JSON text but is sent as a string: "{}" stays in quotes
    // and does not become a nested object.
    QTest::newRow("user key") << op([](auto &a) {
        UserKeyRecord r{QStringLiteral("pub"), QStringLiteral("{}"), QStringLiteral("salt"), 120000,
                        QStringLiteral("PBKDF2-HMAC-SHA256")};
        return a.upsertUserKey(r);
    }) << "/api/keys/self"
                              << R"({"public_key":"pub","enc_private_key":"{}","kdf_salt":"salt","kdf_iterations":120000,"kdf_algorithm":"PBKDF2-HMAC-SHA256"})";
}

void TestSessionSyncApiService::writeRecordsInKeyOrder()
{
    QFETCH(int, call);
    QFETCH(QString, path);
    Env env;
    // Sessions are the signed-in student's own (100): others' are refused.
    QCOMPARE(env.studentId, qint64(100));
    SessionSyncApiService api(*env.storage.service, env.server.baseUrl());
    runTask(calls().at(call)(api));
    // Without a request on this path the result is empty, so it has to be verified before the
    // dereferences that follow.
    const auto sent = env.server.lastRequest(path.toStdString());
    QVERIFY(sent);
    QCOMPARE(sent->method, std::string("POST"));
    QCOMPARE(sent->query, std::string()); // a POST has no query
    // Compared as text and not as parsed JSON, so the order of keys and the absence of spaces
    // count as well.
    QTEST(QString::fromStdString(sent->body), "body");
}

void TestSessionSyncApiService::emptyBatchesSendNothing()
{
    Env env;
    SessionSyncApiService api(*env.storage.service, env.server.baseUrl());
    runTask(api.uploadSessionBatch({}));
    runTask(api.uploadProgressChunkBatch({}));
    runTask(api.uploadProgressBatch({}));
    // The whole log is checked, not just the upload paths, so an empty batch may not cause a token
    // refresh either.
    QVERIFY(env.server.requests().empty());
}

void TestSessionSyncApiService::deviceHeaderOnEveryCallButTheRefresh()
{
    Env env;
    SessionSyncApiService api(*env.storage.service, env.server.baseUrl());
    // Expiring the tokens before the first call forces a refresh in the middle of it. The log then
    // reads: upload, refresh, upload again, manifest, user key. The later calls use the renewed
    // token, hence the single refresh.
    env.server.expireAccessTokens();
    runTask(api.uploadSessionBatch({session("s-1", env.studentId)}));
    runTask(api.getDownloadManifest(std::nullopt, true));
    runTask(api.getUserKey());
    const std::string device = SecureStorageService::deviceHash().toStdString();
    QVERIFY(!device.empty());
    int refreshes = 0;
    const auto requests = env.server.requests();
    for (const auto &r : requests) {
        if (r.path == "/api/auth/refresh") {
            ++refreshes;
            // The refresh is told apart by its path because it follows other rules: it carries
            // neither the device id nor the expired access token.
            QVERIFY(r.header("X-Device-Id").empty());
            QVERIFY(r.header("Authorization").empty());
            continue;
        }
        QCOMPARE(r.header("X-Device-Id"), device);
        QCOMPARE(r.header("Content-Type"), std::string("application/json"));
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        QVERIFY(r.header("Authorization").rfind("Bearer ", 0) == 0);
    }
    QCOMPARE(refreshes, 1);
    // The first upload met the 401 and was sent again with the new token.
    QCOMPARE(requests.front().path, std::string("/api/sessions/sync/upload-batch"));
    QCOMPARE(requests.at(2).path, std::string("/api/sessions/sync/upload-batch"));
    QVERIFY(requests.at(2).header("Authorization") != requests.front().header("Authorization"));
}

void TestSessionSyncApiService::manifestAndFetchThroughTheStandIn()
{
    Env env;
    SessionSyncApiService api(*env.storage.service, env.server.baseUrl());
    runTask(api.uploadSessionBatch({session("s-1", env.studentId), session("s-2", env.studentId)}));
    ProgressUploadEntry row{40, QStringLiteral("ch1/kp"), QStringLiteral("t"), QStringLiteral("ZW52"),
                            QStringLiteral("b77349bf1fa9b26d45d545d7d64dad96737e9cfbb3cbb5f5d10fb77b0fcc44ad")};
    runTask(api.uploadProgressBatch({row}));

    QCOMPARE(env.server.syncItems("session").size(), size_t(2));
    // The course's teacher sees the student's data.
    env.signIn(env.teacherId);
    const auto manifest = runTask(api.getDownloadManifest(std::nullopt, true));
    QCOMPARE(manifest.sessions.size(), 2);
    QCOMPARE(manifest.sessions[0].sessionSyncId, QStringLiteral("s-1"));
    QCOMPARE(manifest.sessions[0].envelopeHash, QStringLiteral("b77349bf1fa9b26d45d545d7d64dad96737e9cfbb3cbb5f5d10fb77b0fcc44ad"));
    QCOMPARE(manifest.progressRows.size(), 1);
    QCOMPARE(manifest.progressRows[0].studentUserId, env.studentId);
    // A full answer also brings an etag, which a caller can pass to the next call to learn whether
    // anything has changed, as manifestConditions does.
    QVERIFY(!manifest.notModified);
    QVERIFY(manifest.etag);
    QCOMPARE(QString::fromStdString(env.server.lastRequest("/api/sync/download-manifest")->query),
             QStringLiteral("include_progress=true"));
    // False is written into the query and not left out, so the result does not depend on what the
    // server assumes when the parameter is missing.
    runTask(api.getDownloadManifest(std::nullopt, false));
    QCOMPARE(QString::fromStdString(env.server.lastRequest("/api/sync/download-manifest")->query),
             QStringLiteral("include_progress=false"));

    SyncDownloadFetchRequest request;
    // Two sessions are stored but one is asked for, so a single result shows that the ids were
    // sent and applied.
    request.sessionSyncIds = {QStringLiteral("s-2")};
    request.progressRows = {{env.studentId, 40, QStringLiteral("ch1/kp")}};
    const auto fetched = runTask(api.fetchDownloadPayload(request));
    QCOMPARE(fetched.sessions.size(), 1);
    QCOMPARE(fetched.sessions[0].sessionSyncId, QStringLiteral("s-2"));
    // The uploaded record named no teacher. The id is the one that Env assigned to course 40.
    QCOMPARE(fetched.sessions[0].teacherUserId, env.teacherId);
    QCOMPARE(fetched.sessions[0].envelope, QStringLiteral("ZW52"));
    QCOMPARE(fetched.progressRows.size(), 1);
    QCOMPARE(fetched.progressRows[0].kpKey, QStringLiteral("ch1/kp"));

    // Course keys come from the stored key records.
    runTask(api.upsertUserKey({QStringLiteral("teacher-pub"), {}, {}, 0, {}}));
    // The teacher is still signed in and has just stored a key, while the student never stored
    // one. A missing key comes back as a blank text, so callers have to test for that and cannot
    // count on an exception.
    const CourseKeyBundle keys = runTask(api.getCourseKeys(40, env.studentId));
    QCOMPARE(keys.teacherUserId, env.teacherId);
    QCOMPARE(keys.teacherPublicKey, QStringLiteral("teacher-pub"));
    QCOMPARE(keys.studentUserId, env.studentId);
    QCOMPARE(keys.studentPublicKey, QString());
    QCOMPARE(QString::fromStdString(env.server.lastRequest("/api/keys/course")->query),
             QStringLiteral("course_id=40&student_user_id=%1").arg(env.studentId));

    // Another student sees nothing of it.
    env.signIn(env.server.addAccount("other", "pw", "student"));
    // The new account is not enrolled in course 40, and what it gets is an empty manifest, not an
    // error.
    QVERIFY(runTask(api.getDownloadManifest(std::nullopt, true)).sessions.isEmpty());
}

void TestSessionSyncApiService::manifestConditions()
{
    Env env;
    SessionSyncApiService api(*env.storage.service, env.server.baseUrl());
    runTask(api.uploadSessionBatch({session("s-1", env.studentId)}));
    // An etag of spaces counts as none, so the header is left out and the full manifest is
    // fetched.
    const auto first = runTask(api.getDownloadManifest(QStringLiteral("   "), true));
    QVERIFY(env.server.lastRequest("/api/sync/download-manifest")->header("If-None-Match").empty());
    // The spaces around the etag are trimmed before sending. With them the value would not match
    // what the server gave out.
    const auto second = runTask(api.getDownloadManifest(QStringLiteral(" ") + *first.etag + QStringLiteral("  "), true));
    QCOMPARE(QString::fromStdString(env.server.lastRequest("/api/sync/download-manifest")->header("If-None-Match")),
             *first.etag);
    QVERIFY(second.notModified);
    QVERIFY(second.sessions.isEmpty() && second.progressChunks.isEmpty() && second.progressRows.isEmpty());
    // The etag is there for a manifest that was not modified too, so a caller may store it without
    // looking at which case it was.
    QCOMPARE(second.etag, first.etag);

    // This 304 has a body and no etag. The body is not taken for a manifest, and the missing etag
    // stays missing: the "x" that was sent is not put in its place.
    env.server.setCannedResponse("GET", "/api/sync/download-manifest", 304, "{\"ignored\": 1}");
    const auto bare = runTask(api.getDownloadManifest(QStringLiteral("x"), true));
    QVERIFY(bare.notModified);
    QVERIFY(!bare.etag);
}

void TestSessionSyncApiService::readRecords_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("expected"); // a summary, or "format" (an answer of the wrong shape)

    // A manifest is summed up as id|time|hash for each session, joined by ';', then the numbers of
    // chunks and rows. The element 1 is skipped, the bare session gives "a||", and "|0|0" follows,
    // which makes "a|||0|0".
    QTest::newRow("manifest: a number and a bare session")
        << "manifest" << R"({"sessions": [1, {"session_sync_id": "a"}]})" << "a|||0|0";
    // A list may be missing or null, but another type in its place makes the whole answer invalid.
    QTest::newRow("manifest: sessions a text") << "manifest" << R"({"sessions": "a"})" << "format";
    QTest::newRow("manifest: an array") << "manifest" << R"([{"session_sync_id": "a"}])" << "format";
    QTest::newRow("manifest: null lists") << "manifest" << R"({"sessions": null, "progress_rows": null})" << "|0|0";
    // A fractional id does not cause a refusal; the chunk is counted, which gives "|1|0".
    QTest::newRow("manifest: chunk ids truncated")
        << "manifest" << R"({"progress_chunks": [{"student_user_id": 3.7, "course_id": 4, "chapter_key": "c"}]})"
        << "|1|0";
    // 7.0 is accepted and reads as 7. The fields left out give blank texts and a student id of 0,
    // hence "7||0|".
    QTest::newRow("course keys: real teacher id") << "keys" << R"({"teacher_user_id": 7.0})" << "7||0|";
    QTest::newRow("course keys: course id a text") << "keys" << R"({"course_id": "4"})" << "format";
    QTest::newRow("course keys: not an object") << "keys" << R"([1])" << "format";
    // cursor_id does not appear in the summary, yet a text there still spoils the whole answer.
    // Fields are checked by type even where these tests do not show their value.
    QTest::newRow("fetch: cursor id a text") << "fetch" << R"({"sessions": [{"cursor_id": "5"}]})" << "format";
    QTest::newRow("fetch: cursor id a number")
        << "fetch" << R"({"sessions": [{"cursor_id": 5, "session_sync_id": "s", "teacher_user_id": 2}]})" << "s/2|0|";
    // A fetch is summed up as sessions, number of chunks and rows. The percentage 40.5 is cut to
    // 40, a missing lit counts as false, and a missing summary_valid stays "none".
    QTest::newRow("fetch: progress row defaults")
        << "fetch" << R"({"progress_rows": [{"kp_key": "k", "lit_percent": 40.5}]})" << "|0|k:false:40:none";
    // summary_valid has three states: the false sent here must stay distinct from the absent value
    // in the row above.
    QTest::newRow("fetch: progress row flags")
        << "fetch" << R"({"progress_rows": [{"kp_key": "k", "lit": true, "summary_valid": false}]})"
        << "|0|k:true:0:false";
    QTest::newRow("fetch: chunk item count a text") << "fetch" << R"({"progress_chunks": [{"item_count": "3"}]})"
                                                    << "format";
}

void TestSessionSyncApiService::readRecords()
{
    QFETCH(QString, path);
    QFETCH(QString, answer);
    Env env;
    SessionSyncApiService api(*env.storage.service, env.server.baseUrl());
    const std::string route = path == QLatin1String("manifest") ? "/api/sync/download-manifest"
        : path == QLatin1String("keys")                         ? "/api/keys/course"
                                                                : "/api/sync/download-fetch";
    // The method has to match the client's, as answers are set by method and path. The fetch is a
    // POST although it only reads, because its request travels in the body.
    env.server.setCannedResponse(path == QLatin1String("fetch") ? "POST" : "GET", route, 200, answer.toStdString());
    QString got;
    try {
        if (path == QLatin1String("manifest")) {
            const auto m = runTask(api.getDownloadManifest(std::nullopt, true));
            QStringList parts;
            for (const auto &s : m.sessions)
                parts << QStringLiteral("%1|%2|%3").arg(s.sessionSyncId, s.updatedAt, s.envelopeHash);
            got = parts.join(u';') + QStringLiteral("|%1|%2").arg(m.progressChunks.size()).arg(m.progressRows.size());
        } else if (path == QLatin1String("keys")) {
            const auto k = runTask(api.getCourseKeys(4, 5));
            got = QStringLiteral("%1|%2|%3|%4").arg(k.teacherUserId).arg(k.teacherPublicKey).arg(k.studentUserId).arg(k.studentPublicKey);
        } else {
            const auto f = runTask(api.fetchDownloadPayload({}));
            QStringList sessions;
            for (const auto &s : f.sessions)
                sessions << QStringLiteral("%1/%2").arg(s.sessionSyncId).arg(s.teacherUserId);
            QStringList rows;
            for (const auto &r : f.progressRows)
                rows << QStringLiteral("%1:%2:%3:%4")
                            .arg(r.kpKey)
                            .arg(r.lit ? "true" : "false")
                            .arg(r.litPercent)
                            .arg(r.summaryValid ? (*r.summaryValid ? "true" : "false") : "none");
            got = sessions.join(u';') + QStringLiteral("|%1|").arg(f.progressChunks.size()) + rows.join(u';');
        }
    } catch (const SessionSyncApiException &e) {
        // The HTTP status was 200, so the exception carries none. A caller can thereby tell a
        // misshapen answer from a refused request.
        QCOMPARE(e.message(), QStringLiteral("Unexpected response format."));
        QVERIFY(!e.statusCode());
        // Both outcomes end in the same variable, so the one comparison below also catches a
        // refusal where a summary was expected, and the reverse.
        got = QStringLiteral("format");
    }
    QTEST(got, "expected");
}

void TestSessionSyncApiService::blankAnswers()
{
    Env env;
    SessionSyncApiService api(*env.storage.service, env.server.baseUrl());
    // Writes need nothing from the answer, so a 200 with only spaces counts as done. The fetch is
    // in the list because it is a POST, but it needs a result and fails below.
    for (const char *path : {"/api/sessions/sync/upload-batch", "/api/sessions/sync/upload",
                             "/api/progress/sync/chunks/upload-batch", "/api/progress/sync/upload-batch", "/api/keys/self",
                             "/api/sync/download-fetch"})
        env.server.setCannedResponse("POST", path, 200, "  ");
    for (const char *path : {"/api/sync/download-manifest", "/api/keys/course", "/api/keys/self"})
        env.server.setCannedResponse("GET", path, 200, "");

    runTask(api.uploadSessionBatch({session("s", 1)}));
    // Blank and made-up values are enough here, since the canned answers come back whatever was
    // sent.
    runTask(api.uploadSession({}, 1, {}, {}, QStringLiteral("s"), 1, {}));
    runTask(api.uploadProgressChunkBatch({ProgressChunkUploadEntry{}}));
    runTask(api.uploadProgressBatch({ProgressUploadEntry{}}));
    runTask(api.upsertUserKey({}));
    // An empty answer means that no key is stored. The three reads after this one have no such
    // meaning for it and report the format error.
    QVERIFY(!runTask(api.getUserKey()));
    QCOMPARE(failureOf(api.getDownloadManifest(std::nullopt, false))->message, QStringLiteral("Unexpected response format."));
    QCOMPARE(failureOf(api.getCourseKeys(1, 2))->message, QStringLiteral("Unexpected response format."));
    QCOMPARE(failureOf(api.fetchDownloadPayload({}))->message, QStringLiteral("Unexpected response format."));
}

void TestSessionSyncApiService::userKeyAnswers()
{
    Env env;
    SessionSyncApiService api(*env.storage.service, env.server.baseUrl());
    QVERIFY(!runTask(api.getUserKey())); // the stand-in answers {} for no record
    runTask(api.upsertUserKey({QStringLiteral("p"), QStringLiteral("e"), QStringLiteral("s"), 120000, QStringLiteral("k")}));
    const auto record = runTask(api.getUserKey());
    QVERIFY(record);
    QCOMPARE(record->publicKey, QStringLiteral("p"));
    QCOMPARE(record->kdfIterations, qint64(120000));
    // An array also counts as no record here, while getCourseKeys refuses the same [1] as an
    // unexpected format.
    env.server.setCannedResponse("GET", "/api/keys/self", 200, "[1]");
    QVERIFY(!runTask(api.getUserKey()));
    // A 404 is a failure and not another way to say that no key is stored. The body is empty and
    // offers no error text, so the general message is used.
    env.server.setCannedResponse("GET", "/api/keys/self", 404, "");
    const auto failure = failureOf(api.getUserKey());
    QCOMPARE(failure->status, 404);
    QCOMPARE(failure->message, QStringLiteral("Request failed."));
}

void TestSessionSyncApiService::errorAnswers()
{
    Env env;
    SessionSyncApiService api(*env.storage.service, env.server.baseUrl());
    // An older server without the batch endpoint.
    env.server.removeRoute("POST", "/api/sessions/sync/upload-batch");
    // The status is kept beside the text, so a caller can tell a missing endpoint from other
    // failures. The single upload below still works on the same server.
    auto failure = failureOf(api.uploadSessionBatch({session("s", 1)}));
    QVERIFY(failure);
    QCOMPARE(failure->message, QStringLiteral("Not found."));
    QCOMPARE(failure->status, 404);
    runTask(api.uploadSession({}, 40, QStringLiteral("ZW52"), QStringLiteral("b77349bf1fa9b26d45d545d7d64dad96737e9cfbb3cbb5f5d10fb77b0fcc44ad"), QStringLiteral("s"),
                              env.studentId, {}));
    QCOMPARE(env.server.syncItems("session").size(), size_t(1));

    // The message is taken from the "error" member of the body, in place of the general "Request
    // failed."
    env.server.setCannedResponse("POST", "/api/progress/sync/upload-batch", 500, R"({"error":"too large"})");
    failure = failureOf(api.uploadProgressBatch({ProgressUploadEntry{}}));
    QVERIFY(failure);
    QCOMPARE(failure->message, QStringLiteral("too large"));
    QCOMPARE(failure->status, 500);

    // With no tokens stored there is no HTTP answer to report, so the failure shows -1 as its
    // status.
    runTask(env.storage.service->deleteAuthTokens());
    failure = failureOf(api.getUserKey());
    QVERIFY(failure);
    QCOMPARE(failure->message, QStringLiteral("Missing auth token."));
    QCOMPARE(failure->status, -1);
}

void TestSessionSyncApiService::redirectsToAnotherOrigin_data()
{
    QTest::addColumn<int>("call");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path"); // the backend's answer there is the redirect
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("failure"); // "" when the redirect is followed

    // Registered once and used by three rows, which differ in where and how the backend redirects.
    const int manifest = op([](auto &a) -> QCoro::Task<void> { co_await a.getDownloadManifest(std::nullopt, true); });
    // The same reason follows two different openings, which tell whether the call itself or the
    // token refresh before it was redirected.
    const QString refused = QStringLiteral("The server redirected to an address that is not allowed.");
    // Without a body the request may go on, but without the token and the
    // device's id.
    QTest::newRow("manifest, 302") << manifest << "GET" << "/api/sync/download-manifest" << 302 << "";
    QTest::newRow("manifest, 307") << manifest << "GET" << "/api/sync/download-manifest" << 307 << "";
    // A 307 or 308 would repeat the body: refused.
    QTest::newRow("upload, 307") << op([](auto &a) { return a.uploadSessionBatch({session("s-1", 7)}); }) << "POST"
                                 << "/api/sessions/sync/upload-batch" << 307 << "Request failed: " + refused;
    QTest::newRow("fetch, 308") << op([](auto &a) -> QCoro::Task<void> {
        SyncDownloadFetchRequest request;
        request.sessionSyncIds = {QStringLiteral("s-1")};
        co_await a.fetchDownloadPayload(request);
    }) << "POST" << "/api/sync/download-fetch" << 308 << "Request failed: " + refused;
    // The call is a GET, but the redirect meets the refresh that it sets off. That is a POST, so
    // it is refused like the uploads.
    QTest::newRow("token refresh, 307") << manifest << "POST" << "/api/auth/refresh" << 307
                                        << "Token refresh failed: " + refused;
}

void TestSessionSyncApiService::redirectsToAnotherOrigin()
{
    QFETCH(int, call);
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QString, failure);

    // Another loopback address makes another origin without leaving the machine.
    HostileHttpServer elsewhere("127.0.0.2");
    // A valid, empty manifest, so a redirect that is followed ends in success and a failure can
    // come only from the redirect itself.
    elsewhere.answerWith(200, R"({"sessions":[],"progress_chunks":[],"progress_rows":[]})");
    Env env;
    const std::string location = elsewhere.baseUrl(path).toStdString();
    env.server.route(method.toStdString(), path.toStdString(), [location, status](const httplib::Request &,
                                                                                   httplib::Response &res) {
        res.status = status;
        res.set_header("Location", location);
    });
    // The refresh path is reached only after an access token has been refused, so the tokens that
    // Env issued must be made invalid first.
    if (path == QLatin1String("/api/auth/refresh"))
        env.server.expireAccessTokens();
    SessionSyncApiService api(*env.storage.service, env.server.baseUrl());

    std::optional<Failure> got = failureOf(calls()[call](api));
    const auto arrived = elsewhere.requests();
    if (failure.isEmpty()) {
        QVERIFY2(!got, qPrintable(got ? got->message : QString()));
        // Must hold before front() is used below, as that needs at least one element.
        QCOMPARE(arrived.size(), size_t(1));
        QVERIFY(!arrived.front().headers.contains(QStringLiteral("authorization")));
        QVERIFY(!arrived.front().headers.contains(QStringLiteral("x-device-id")));
        QVERIFY(arrived.front().body.isEmpty());
    } else {
        QVERIFY(got);
        QCOMPARE(got->message, failure);
        // No token, no body, nothing at all went there.
        QCOMPARE(arrived.size(), size_t(0));
    }
}

void TestSessionSyncApiService::redirectedPostsFail_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("followed"); // as a POST with its body, to the same origin
    // Taken as a GET, an upload whose GET answers 200 passed for done.
    QTest::newRow("301") << 301 << false;
    QTest::newRow("302") << 302 << false;
    QTest::newRow("303") << 303 << false;
    // By the HTTP standard 307 and 308 keep the method and the body, so within one origin the
    // upload can go on. The same two statuses are refused in redirectsToAnotherOrigin when the
    // target is elsewhere.
    QTest::newRow("307") << 307 << true;
    QTest::newRow("308") << 308 << true;
}

void TestSessionSyncApiService::redirectedPostsFail()
{
    QFETCH(int, status);
    QFETCH(bool, followed);
    Env env;
    // The location has no host, so it is resolved against the address of the request and stays
    // within the same origin.
    env.server.route("POST", "/api/sessions/sync/upload", [status](const httplib::Request &, httplib::Response &res) {
        res.status = status;
        res.set_header("Location", "/api/moved");
    });
    // The handlers run on the server's threads while the test reads the counters on its own, hence
    // the atomics.
    std::atomic<int> gets = 0;
    std::atomic<int> posts = 0;
    std::string postedBody; // written before the answer that ends the call
    env.server.route("GET", "/api/moved", [&gets](const httplib::Request &, httplib::Response &res) {
        ++gets;
        res.set_content("{}", "application/json");
    });
    env.server.route("POST", "/api/moved", [&](const httplib::Request &req, httplib::Response &res) {
        ++posts;
        postedBody = req.body;
        res.set_content("{}", "application/json");
    });
    SessionSyncApiService api(*env.storage.service, env.server.baseUrl());

    // The handler above has replaced the normal upload, so the placeholder hash "h" meets no check
    // on the server.
    const std::optional<Failure> got = failureOf(api.uploadSession(
        QStringLiteral("ch1"), 40, QStringLiteral("ZW52"), QStringLiteral("h"), QStringLiteral("s-1"), env.studentId,
        QStringLiteral("2026-01-02T03:04:05.000Z")));
    // Stands before the branch because it holds for all five statuses: none may turn the upload
    // into a GET.
    QCOMPARE(gets.load(), 0);
    if (followed) {
        QVERIFY2(!got, qPrintable(got ? got->message : QString()));
        QCOMPARE(posts.load(), 1);
        // Looks into the body that arrived, since a POST repeated without its content would be
        // counted just the same.
        QVERIFY(QByteArray::fromStdString(postedBody).contains("\"session_sync_id\":\"s-1\""));
    } else {
        QVERIFY(got);
        // The message names the status, for example "… with status 302.", so the three refused
        // rows each expect a text of their own.
        QCOMPARE(got->message,
                 QStringLiteral("Request failed: The server redirected the POST request with status %1.").arg(status));
        QCOMPARE(posts.load(), 0);
    }
}

QTEST_GUILESS_MAIN(TestSessionSyncApiService)
#include "tst_session_sync_api_service.moc"
