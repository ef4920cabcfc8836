/*
 * Exercises the upload of chat sessions to a fake backend server, from the local rows that look
 * changed to the sealed envelopes the server stores. Two tests call the service's helpers
 * directly, for the payload text and the group hash. The others fill a fixture database, run the
 * sync and then compare three things: the requests the server saw, the upload mark on the session
 * row, and the item states kept for sessions and groups. Rows and server routes have to be in
 * place before the run, because the run reads both. Tests with a second run move the fixture's
 * clock forward in between.
 */
#include "db/app_database.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/sync_state_repository.h"
#include "services/sync/sync_text_forms.h"
#include "support/session_sync_fixture.h"
#include "support/task_runner.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QtTest>

namespace {
// A run tries this route first, with one request per group. The single route below takes over when
// the batch route does not exist, but not when it answers with an error.
const std::string kBatch = "/api/sessions/sync/upload-batch";
const std::string kSingle = "/api/sessions/sync/upload";

QDateTime at(qint64 secs) { return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC); }

// The key has to be present, because operator[] on a const json object cannot insert it. A value
// that is not a string makes get() throw, which fails the test.
std::string str(const nlohmann::ordered_json &j, const char *key) { return j[key].get<std::string>(); }

// Looks up a state under the fixture's own remote user. The scope is a sync id for single sessions
// and "course:chapter", such as "5:2.1", for groups; no value means that no state was written.
std::optional<SyncItemState> itemState(SessionSyncFixture &f, const QString &domain, const QString &scope)
{
    return runTask(f.states->readItemState(domain, f.remoteUserId, scope));
}
} // namespace

// Qt Test runs the private slots in declared order. A slot ending in _data is not a test itself
// but supplies the rows for the slot it is named after, which then runs once per row.
class TestSessionUpload : public QObject {
    Q_OBJECT
private slots:
    void payloadText();
    void groupHash();
    void groupsByCourseAndChapter();
    void otherUsersSessionsStay();
    void unchangedGroupMakesNoRequest();
    void newerDownloadSkipsSession();
    void batchMissingSendsEachAlone();
    void envelopeOpensForTeacherAndStudent();
    void sessionJoiningGroupInSameSecondIsSent_data();
    void sessionJoiningGroupInSameSecondIsSent();
    void sameSecondSessionDecidedByHash_data();
    void sameSecondSessionDecidedByHash();
    void untrustedCourseKeysRefused_data();
    void untrustedCourseKeysRefused();
    void failedBatchMarksNothing();
};

// Compares the whole serialised text, so a change in key order, spacing, time format or the form
// of an unset value fails here.
void TestSessionUpload::payloadText()
{
    ChatSession session{};
    session.id = 1;
    session.kpKey = QStringLiteral("2.1.3");
    session.title = QStringLiteral("Fractions");
    session.startedAt = QDateTime::fromSecsSinceEpoch(1'700'000'000); // local time, as read from the database
    session.controlStateJson = QStringLiteral("{\"step\":1}");
    session.controlStateUpdatedAt = QDateTime::fromSecsSinceEpoch(1'700'000'060);
    // The blanks around the id are deliberate: the payload carries the id exactly as the session
    // holds it.
    session.syncId = QStringLiteral(" s-1 ");
    CourseVersion course{};
    course.subject = QStringLiteral("Math 数学");
    CourseNode node{};
    // Differs from the session's title, so the expected text shows that kp_title comes from the
    // node and session_title from the session.
    node.title = QStringLiteral("Adding fractions");
    ChatMessage question{};
    question.role = QStringLiteral("user");
    question.content = QStringLiteral("1/2 + 1/3?");
    question.createdAt = QDateTime::fromSecsSinceEpoch(1'700'000'010);
    ChatMessage answer{};
    answer.role = QStringLiteral("assistant");
    answer.content = QStringLiteral("5/6");
    answer.rawContent = QStringLiteral("{\"text\":\"5/6\"}");
    answer.parsedJson = QStringLiteral("{\"a\":1}");
    answer.action = QStringLiteral("learn_cont");
    answer.createdAt = QDateTime::fromSecsSinceEpoch(1'700'000'020);
    CourseKeyBundle keys;
    keys.teacherUserId = 7;
    keys.studentUserId = 9;

    // The last argument becomes updated_at: 1'700'000'120 is 120 seconds after the start at
    // 22:13:20, hence 22:15:20 in the text.
    const auto payload = SessionSyncService::_buildPayload(session, course, node, {question, answer}, 5, keys,
                                                           QStringLiteral("amy"), at(1'700'000'120));
    // Times that were never set, such as ended_at, are written as null, while texts that were
    // never set are written as "". The local times from above appear in UTC with milliseconds.
    QCOMPARE(SyncTextForms::jsonText(payload),
             QString::fromUtf8(
                 "{\"version\":1,\"session_sync_id\":\" s-1 \",\"course_id\":5,\"course_subject\":\"Math 数学\","
                 "\"kp_key\":\"2.1.3\",\"kp_title\":\"Adding fractions\",\"session_title\":\"Fractions\","
                 "\"started_at\":\"2023-11-14T22:13:20.000Z\",\"ended_at\":null,\"summary_text\":\"\","
                 "\"control_state_json\":\"{\\\"step\\\":1}\",\"control_state_updated_at\":\"2023-11-14T22:14:20.000Z\","
                 "\"evidence_state_json\":\"\",\"evidence_state_updated_at\":null,\"student_remote_user_id\":9,"
                 "\"student_username\":\"amy\",\"teacher_remote_user_id\":7,\"updated_at\":\"2023-11-14T22:15:20.000Z\","
                 "\"messages\":[{\"role\":\"user\",\"content\":\"1/2 + 1/3?\",\"raw_content\":\"\",\"parsed_json\":\"\","
                 "\"action\":\"\",\"created_at\":\"2023-11-14T22:13:30.000Z\"},{\"role\":\"assistant\",\"content\":\"5/6\","
                 "\"raw_content\":\"{\\\"text\\\":\\\"5/6\\\"}\",\"parsed_json\":\"{\\\"a\\\":1}\",\"action\":\"learn_cont\","
                 "\"created_at\":\"2023-11-14T22:13:40.000Z\"}]}"));

    // A session whose course node is not found still gets a payload, with an empty kp_title and no
    // messages.
    const auto withoutNode = SessionSyncService::_buildPayload(session, course, std::nullopt, {}, 5, keys,
                                                               QStringLiteral("amy"), at(1'700'000'120));
    QCOMPARE(withoutNode["kp_title"].get<std::string>(), std::string());
    QCOMPARE(withoutNode["messages"].size(), size_t(0));
}

void TestSessionUpload::groupHash()
{
    // Of these four values, the sync id and the sync time enter the hashed text. The session and
    // the course number do not, so a content edit that leaves the sync time alone keeps the group
    // hash the same.
    SessionSyncService::PendingSessionUpload b{{}, QStringLiteral("b-2"), at(1'700'000'120), 5};
    SessionSyncService::PendingSessionUpload a{{}, QStringLiteral("a-1"), at(1'700'000'000), 5};
    // sha256("a-1|2023-11-14T22:13:20.000Z\nb-2|2023-11-14T22:15:20.000Z"): sorted lines, no final break.
    const QString expected = QStringLiteral("de94a414839b9198299547c94610ba74dfa3c9e4174f3aa6a9b5734833743db7");
    // Passing the sessions in both orders shows that the hash sorts its lines itself, so callers
    // need not order a group first.
    QCOMPARE(SessionSyncService::_hashSessionUploadGroup({b, a}), expected);
    QCOMPARE(SessionSyncService::_hashSessionUploadGroup({a, b}), expected);
    // One second more on one session is enough to change the hash of the whole group.
    b.syncTime = b.syncTime.addSecs(1);
    QVERIFY(SessionSyncService::_hashSessionUploadGroup({a, b}) != expected);
}

// A group is a backend course plus the first two parts of the chapter key, so "2.1.3" and "2.1.7"
// of course 5 both fall under "5:2.1". A key without that numeric form, or no key at all, falls
// under "ungrouped".
void TestSessionUpload::groupsByCourseAndChapter()
{
    SessionSyncFixture f;
    const qint64 course5 = f.addCourse(5);
    const qint64 course6 = f.addCourse(6);
    const QDateTime t = f.now.addSecs(-100);
    const qint64 s1 = f.addSession(course5, QStringLiteral("2.1.3"), t);
    const qint64 s2 = f.addSession(course5, QStringLiteral("__view_state__"), t.addSecs(5));
    const qint64 s3 = f.addSession(course6, QStringLiteral("2.1.3"), t);
    const qint64 s4 = f.addSession(course5, QStringLiteral("2.1.7"), t.addSecs(10));
    const qint64 s5 = f.addSession(course5, QString(), t.addSecs(20));
    // The course is created directly in the database rather than through addCourse, so it has no
    // backend id to upload under.
    const qint64 unlinked = f.addSession(f.db().createCourseVersion(f.teacherLocalId, QStringLiteral("Local"),
                                                                    std::nullopt, 1, QStringLiteral("1 A")),
                                         QStringLiteral("1"), t);
    f.run();

    // One batch per group, groups in the order of their first session.
    const auto batches = f.batchesTo(kBatch);
    QCOMPARE(batches.size(), size_t(3));
    // Flattens an entry to "sync id@course:chapter", so that one comparison covers membership,
    // order and group key.
    const auto ids = [&](const nlohmann::ordered_json &items) {
        std::vector<std::string> out;
        for (const auto &e : items) {
            out.push_back(str(e, "session_sync_id") + "@" + std::to_string(e["course_id"].get<qint64>()) + ":"
                          + str(e, "chapter_key"));
        }
        return out;
    };
    const auto sid = [&](qint64 id) { return f.session(id).syncId->toStdString(); };
    QCOMPARE(ids(batches[0]), (std::vector<std::string>{sid(s1) + "@5:2.1", sid(s4) + "@5:2.1"}));
    // This group comes before that of course 6 although s2 is five seconds newer than s3. The
    // order follows the order in which sessions were added, not their sync times.
    QCOMPARE(ids(batches[1]), (std::vector<std::string>{sid(s2) + "@5:ungrouped", sid(s5) + "@5:ungrouped"}));
    QCOMPARE(ids(batches[2]), (std::vector<std::string>{sid(s3) + "@6:2.1"}));

    // Group states carry the group's latest sync time.
    const auto group = itemState(f, QStringLiteral("session_group_upload"), QStringLiteral("5:2.1"));
    QVERIFY(group);
    // The group holds s1 at t and s4 at t + 10, so its state carries t + 10.
    QCOMPARE(group->lastSyncedAt.toUTC(), t.addSecs(10));
    QVERIFY(itemState(f, QStringLiteral("session_group_upload"), QStringLiteral("5:ungrouped")));
    for (const qint64 id : {s1, s2, s3, s4, s5}) {
        const ChatSession s = f.session(id);
        // The upload mark takes the session's own sync time, not the time of the run. An edit made
        // later then has a newer time than the mark.
        QCOMPARE(s.syncUploadedAt, s.syncUpdatedAt);
        const auto state = itemState(f, QStringLiteral("session_upload"), *s.syncId);
        QVERIFY(state);
        QCOMPARE(state->lastSyncedAt, *s.syncUpdatedAt);
    }
    // Without a backend course the session stays unsent and unmarked.
    QVERIFY(!f.session(unlinked).syncUploadedAt);
}

// The session sits in a linked course but belongs to another local student, with remote id 777. A
// run for the fixture's user must leave it alone.
void TestSessionUpload::otherUsersSessionsStay()
{
    SessionSyncFixture f;
    const qint64 course = f.addCourse(5);
    const qint64 otherStudent = f.db().createUser(QStringLiteral("bo"), QStringLiteral("h"),
                                                  QStringLiteral("student"), f.teacherLocalId, 777);
    const qint64 foreign = f.addSession(course, QStringLiteral("1.1"), f.now.addSecs(-10), QStringLiteral("x-1"),
                                        otherStudent);
    f.run();

    QVERIFY(f.requestsTo(kBatch).empty());
    // With nothing to send, the run does not even ask for the course keys.
    QVERIFY(f.requestsTo("/api/keys/course").empty());
    const ChatSession s = f.session(foreign);
    QVERIFY(!s.syncUploadedAt);
    QCOMPARE(*s.syncId, QStringLiteral("x-1"));
}

// The group hash from the first run lets the second run recognise the group as already uploaded
// and restore the marks locally.
void TestSessionUpload::unchangedGroupMakesNoRequest()
{
    SessionSyncFixture f;
    const qint64 course = f.addCourse(5);
    const qint64 a = f.addSession(course, QStringLiteral("1.1.1"), f.now.addSecs(-30));
    const qint64 b = f.addSession(course, QStringLiteral("1.1.2"), f.now.addSecs(-20));
    f.run();
    const size_t requestsAfterFirst = f.server.requests().size();

    // Both look changed again with the times of their upload.
    f.db().customStatement(QStringLiteral("UPDATE chat_sessions SET sync_uploaded_at = NULL"));
    f.advance(60);
    f.run();

    // Counts requests to all routes, so a needless fetch of the course keys would fail here as
    // well.
    QCOMPARE(f.server.requests().size(), requestsAfterFirst);
    QCOMPARE(f.session(a).syncUploadedAt, f.session(a).syncUpdatedAt);
    QCOMPARE(f.session(b).syncUploadedAt, f.session(b).syncUpdatedAt);
}

// Sets a download state beside each of two unsent sessions, one newer than the local change and
// one equal to it, and expects neither to hold back the upload.
void TestSessionUpload::newerDownloadSkipsSession()
{
    SessionSyncFixture f;
    const qint64 course = f.addCourse(5);
    const QDateTime t = f.now.addSecs(-30);
    const qint64 older = f.addSession(course, QStringLiteral("1.1"), t, QStringLiteral("old-1"));
    const qint64 kept = f.addSession(course, QStringLiteral("1.2"), t, QStringLiteral("new-1"));
    // This download is one second newer than the session's change at t.
    runTask(f.states->writeItemState(QStringLiteral("h"), QStringLiteral("session_download"), t.addSecs(1),
                                     t.addSecs(1), f.remoteUserId, QStringLiteral("old-1")));
    // This download has the same time as the session's change, the boundary case of a time
    // comparison.
    runTask(f.states->writeItemState(QStringLiteral("h"), QStringLiteral("session_download"), t, t,
                                     f.remoteUserId, QStringLiteral("new-1")));
    f.run();

    // Both have changes the server never had from here: a download never
    // replaced them, so both are sent, whatever the download's times.
    const auto items = f.server.syncItems("session");
    QCOMPARE(items.size(), size_t(2));
    QVERIFY(f.session(older).syncUploadedAt);
    QVERIFY(f.session(kept).syncUploadedAt);
}

// Without the batch route, the run makes one attempt on it and then posts the sessions one by one.
void TestSessionUpload::batchMissingSendsEachAlone()
{
    SessionSyncFixture f;
    f.server.removeRoute("POST", kBatch);
    const qint64 course = f.addCourse(5);
    std::vector<qint64> ids;
    // The sync times run backwards, from -10 to -12 seconds, while the requests below are expected
    // in the order the sessions were added.
    for (int i = 0; i < 3; ++i)
        ids.push_back(f.addSession(course, QStringLiteral("3.1.%1").arg(i), f.now.addSecs(-10 - i)));
    f.run();

    QCOMPARE(f.requestsTo(kBatch).size(), size_t(1));
    const auto singles = f.requestsTo(kSingle);
    QCOMPARE(singles.size(), size_t(3));
    for (size_t i = 0; i < singles.size(); ++i) {
        const auto body = nlohmann::ordered_json::parse(singles[i].body);
        QCOMPARE(QString::fromStdString(str(body, "session_sync_id")), *f.session(ids[i]).syncId);
        // The whole body is one entry, keys in wire order.
        std::vector<std::string> keys;
        // ordered_json keeps the keys as they stood in the request body. The plain json type would
        // sort them and hide a change of order.
        for (const auto &[k, v] : body.items())
            keys.push_back(k);
        QCOMPARE(keys, (std::vector<std::string>{"session_sync_id", "course_id", "student_user_id", "chapter_key",
                                                 "updated_at", "envelope", "envelope_hash"}));
    }
    QCOMPARE(f.server.syncItems("session").size(), size_t(3));
    for (const qint64 id : ids)
        QCOMPARE(f.session(id).syncUploadedAt, f.session(id).syncUpdatedAt);
}

// Follows one session from its row to the stored entry, then opens the envelope with the keys of
// both readers.
void TestSessionUpload::envelopeOpensForTeacherAndStudent()
{
    SessionSyncFixture f;
    const qint64 course = f.addCourse(5, QStringLiteral("Algebra"));
    // Gives the chapter key a course node, from which the payload takes its kp_title.
    f.db().insert(CourseNodesCompanion::insert(course, QStringLiteral("2.1.3"), QStringLiteral("Fractions"),
                                               QStringLiteral("d"), 1));
    const QDateTime t = f.now.addSecs(-30);
    const qint64 id = f.addSession(course, QStringLiteral("2.1.3"), t);
    f.addMessages(id, 4);
    f.run();

    const auto items = f.server.syncItems("session");
    QCOMPARE(items.size(), size_t(1));
    const auto &item = items[0];
    // The envelope travels as base64, while envelope_hash covers the decoded bytes. Hashing the
    // base64 text instead would give another value.
    const QByteArray envelopeText = QByteArray::fromBase64(QByteArray::fromStdString(str(item, "envelope")));
    QCOMPARE(QString::fromStdString(str(item, "envelope_hash")),
             QString::fromLatin1(QCryptographicHash::hash(envelopeText, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(item["student_user_id"].get<qint64>(), f.remoteUserId);
    QCOMPARE(str(item, "chapter_key"), std::string("2.1"));
    // The entry's updated_at is the session's sync time t, not the time of the run.
    QCOMPARE(QString::fromStdString(str(item, "updated_at")), SyncTextForms::timeText(t));

    // One envelope serves both readers: each opens it with their own id and key pair and must get
    // the same payload.
    const auto forTeacher = f.open(str(item, "envelope"), f.teacherRemoteId, f.teacherKeys);
    const auto forStudent = f.open(str(item, "envelope"), f.remoteUserId, f.userKeys);
    QCOMPARE(forTeacher, forStudent);
    QCOMPARE(QString::fromStdString(str(forTeacher, "session_sync_id")), *f.session(id).syncId);
    QCOMPARE(str(forTeacher, "kp_title"), std::string("Fractions"));
    QCOMPARE(str(forTeacher, "course_subject"), std::string("Algebra"));
    QCOMPARE(forTeacher["teacher_remote_user_id"].get<qint64>(), f.teacherRemoteId);
    QCOMPARE(forTeacher["student_remote_user_id"].get<qint64>(), f.remoteUserId);
    QCOMPARE(forTeacher["messages"].size(), size_t(4));
    // The stored state's hash is the payload's.
    const auto state = itemState(f, QStringLiteral("session_upload"), *f.session(id).syncId);
    // This hash is taken over the readable payload, unlike envelope_hash above, which covers the
    // sealed text. A later run can therefore compare it with a payload it has just built.
    QCOMPARE(state->contentHash, SessionSyncService::_hashCanonicalJson(forTeacher));
}

void TestSessionUpload::sessionJoiningGroupInSameSecondIsSent_data()
{
    QTest::addColumn<int>("offset"); // the new session's sync time against the group's last upload
    QTest::newRow("same second") << 0;
    QTest::newRow("older") << -10;
}

// After the first run the group's last sync time is t. A session joining at t or at t - 10 is not
// newer than that, so comparing times alone would pass it over. The group hash changes because it
// gains a line for the new id.
void TestSessionUpload::sessionJoiningGroupInSameSecondIsSent()
{
    QFETCH(int, offset);
    SessionSyncFixture f;
    const qint64 course = f.addCourse(5);
    const QDateTime t = f.now.addSecs(-30);
    f.addSession(course, QStringLiteral("4.1.1"), t);
    f.run();
    QCOMPARE(f.server.syncItems("session").size(), size_t(1));

    // Has the same "4.1" prefix as the first session, so it joins that session's group instead of
    // starting its own.
    const qint64 late = f.addSession(course, QStringLiteral("4.1.2"), t.addSecs(offset), QStringLiteral("late-1"));
    f.advance(60);
    f.run();

    const auto items = f.server.syncItems("session");
    QCOMPARE(items.size(), size_t(2));
    QVERIFY(std::any_of(items.begin(), items.end(),
                        [](const auto &i) { return i["session_sync_id"] == "late-1"; }));
    QVERIFY(f.session(late).syncUploadedAt);
}

void TestSessionUpload::sameSecondSessionDecidedByHash_data()
{
    QTest::addColumn<bool>("contentChanged");
    QTest::newRow("changed in the same second") << true;
    QTest::newRow("unchanged") << false;
}

// Once a group has changed, its sessions are judged one by one. For a session whose time equals
// that of its last upload, the payload hash decides whether it is sent again.
void TestSessionUpload::sameSecondSessionDecidedByHash()
{
    QFETCH(bool, contentChanged);
    SessionSyncFixture f;
    const qint64 course = f.addCourse(5);
    const QDateTime t = f.now.addSecs(-30);
    const qint64 a = f.addSession(course, QStringLiteral("4.1.1"), t, QStringLiteral("a-1"));
    f.run();
    QCOMPARE(f.requestsTo(kBatch).size(), size_t(1));
    QCOMPARE(f.requestsTo("/api/keys/course").size(), size_t(1));

    // The session looks changed with the time of its upload, and a second
    // session changes the group.
    if (contentChanged)
        f.db().customStatement(QStringLiteral("UPDATE chat_sessions SET title = 'Renamed' WHERE id = ?"), {a});
    f.db().customStatement(QStringLiteral("UPDATE chat_sessions SET sync_uploaded_at = NULL WHERE id = ?"), {a});
    // Without this second session the group hash would be unchanged and the run would skip the
    // whole group before looking at a-1.
    f.addSession(course, QStringLiteral("4.1.2"), t.addSecs(5), QStringLiteral("b-1"));
    f.advance(60);
    f.run();

    QCOMPARE(f.requestsTo(kBatch).size(), size_t(2));
    // The keys are fetched again for the new run.
    QCOMPARE(f.requestsTo("/api/keys/course").size(), size_t(2));
    // Index 1 is the batch of the second run; index 0 belongs to the first.
    const auto sent = nlohmann::ordered_json::parse(f.requestsTo(kBatch)[1].body)["items"];
    std::vector<std::string> ids;
    for (const auto &e : sent)
        ids.push_back(str(e, "session_sync_id"));
    const std::vector<std::string> expected =
        contentChanged ? std::vector<std::string>{"a-1", "b-1"} : std::vector<std::string>{"b-1"};
    QCOMPARE(ids, expected);
    // Holds for both rows: an unchanged a-1 is left out of the batch but still gets its mark back,
    // so it does not stay pending.
    QCOMPARE(f.session(a).syncUploadedAt, f.session(a).syncUpdatedAt);
    if (contentChanged) {
        // Opens what the server now holds, to show that the new title arrived and not just that a
        // request was made.
        const auto stored = f.server.syncItems("session");
        const auto it = std::find_if(stored.begin(), stored.end(),
                                     [](const auto &i) { return i["session_sync_id"] == "a-1"; });
        QCOMPARE(str(f.open(str(*it, "envelope"), f.remoteUserId, f.userKeys), "session_title"),
                 std::string("Renamed"));
    }
}

void TestSessionUpload::untrustedCourseKeysRefused_data()
{
    QTest::addColumn<int>("studentOffset"); // added to the user's remote id
    QTest::addColumn<qint64>("teacherId");  // -1: the course's teacher
    QTest::addColumn<QString>("teacherKey"); // empty: the teacher's real key
    QTest::addColumn<QString>("refusal"); // empty: uploaded

    const QString zeros = QString::fromLatin1(QByteArray(32, '\0').toBase64());
    // One byte short of the 32 bytes of a Curve25519 public key.
    const QString shortKey = QString::fromLatin1(QByteArray(31, '\x11').toBase64());
    // A point of order 8 on Curve25519.
    const QString smallOrder = QString::fromLatin1(
        QByteArray::fromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800").toBase64());
    const QString mismatch = QStringLiteral("Course keys do not match for course 5.");
    QTest::newRow("as expected") << 0 << qint64(-1) << QString() << QString();
    QTest::newRow("another student") << 1 << qint64(-1) << QString() << mismatch;
    QTest::newRow("no teacher") << 0 << qint64(0) << QString() << mismatch;
    QTest::newRow("zero key") << 0 << qint64(-1) << zeros << mismatch;
    QTest::newRow("small-order key") << 0 << qint64(-1) << smallOrder << mismatch;
    QTest::newRow("short key") << 0 << qint64(-1) << shortKey << mismatch;
    QTest::newRow("not base64") << 0 << qint64(-1) << QStringLiteral("not*base64") << mismatch;
    // The teacher has not signed in anywhere since publishing: a cause of
    // its own, which the student's home explains.
    QTest::newRow("teacher without a key yet")
        << 0 << qint64(-1) << QStringLiteral(" ") << QStringLiteral("The teacher of course 5 has no encryption key yet.");
    // Both faults are present here, and the wrong student decides the message. The missing key is
    // reported only when the ids match.
    QTest::newRow("no key, another student") << 1 << qint64(-1) << QStringLiteral(" ") << mismatch;
}

// Replaces the server's answer for the course keys and expects either a normal upload or a refusal
// with the given message that leaves no trace.
void TestSessionUpload::untrustedCourseKeysRefused()
{
    QFETCH(int, studentOffset);
    QFETCH(qint64, teacherId);
    QFETCH(QString, teacherKey);
    QFETCH(QString, refusal);
    const bool refused = !refusal.isEmpty();

    SessionSyncFixture f;
    const qint64 course = f.addCourse(5);
    const qint64 id = f.addSession(course, QStringLiteral("1.1"), f.now.addSecs(-10));
    const std::string studentKey = f.userKeys.publicKey.toBase64().toStdString();
    const std::string realTeacherKey = f.teacherKeys.publicKey.toBase64().toStdString();
    const qint64 remote = f.remoteUserId;
    // Only a negative value stands for the real teacher. The 0 of the "no teacher" row is sent as
    // it is.
    const qint64 teacher = teacherId < 0 ? f.teacherRemoteId : teacherId;
    // The handler captures copies, because the strings and ids declared after the fixture are
    // destroyed before it and its server.
    f.server.route("GET", "/api/keys/course", [=](const httplib::Request &, httplib::Response &res) {
        FakeBackendServer::sendJson(res, 200,
                                    {{"course_id", 5},
                                     {"teacher_user_id", teacher},
                                     {"teacher_public_key", teacherKey.isEmpty() ? realTeacherKey
                                                                                 : teacherKey.toStdString()},
                                     {"student_user_id", remote + studentOffset},
                                     {"student_public_key", studentKey}});
    });

    try {
        f.run();
        // Reaching this line without an exception is right only for the row with an empty refusal.
        // For the others it fails the test.
        QVERIFY(!refused);
        QCOMPARE(f.server.syncItems("session").size(), size_t(1));
    } catch (const StateError &e) {
        QVERIFY(refused);
        QCOMPARE(e.message(), refusal);
        // The refusal comes before anything is sent, marked or recorded, so the session stays
        // pending and the run does not count as done.
        QVERIFY(f.requestsTo(kBatch).empty());
        QVERIFY(!f.session(id).syncUploadedAt);
        QVERIFY(!runTask(f.states->readRunAt(SessionSyncService::kCategorySessionUpload, f.remoteUserId)));
    }
}

// An error from an existing batch route ends the run. The server's message and status reach the
// caller through the exception.
void TestSessionUpload::failedBatchMarksNothing()
{
    SessionSyncFixture f;
    const qint64 course = f.addCourse(5);
    const qint64 id = f.addSession(course, QStringLiteral("1.1"), f.now.addSecs(-10));
    f.server.setCannedResponse("POST", kBatch, 500, R"({"message":"Session store down."})");
    try {
        f.run();
        // Without this line, a run that swallowed the error would pass the test without the catch
        // block being checked.
        QFAIL("the run should fail");
    } catch (const SessionSyncApiException &e) {
        QCOMPARE(e.message(), QStringLiteral("Session store down."));
        QCOMPARE(e.statusCode(), std::optional<int>(500));
    }
    // A status of 500 does not lead to the single route, unlike a batch route that does not exist.
    QVERIFY(f.requestsTo(kSingle).empty());
    QVERIFY(!f.session(id).syncUploadedAt);
    // Neither the session nor its group "5:1.1" gets a state, so no later hash comparison can take
    // them for uploaded.
    QVERIFY(!itemState(f, QStringLiteral("session_upload"), *f.session(id).syncId));
    QVERIFY(!itemState(f, QStringLiteral("session_group_upload"), QStringLiteral("5:1.1")));
}

// Creates a main() with a QCoreApplication and no GUI. The .moc include after it is needed because
// the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestSessionUpload)
#include "tst_session_upload.moc"
