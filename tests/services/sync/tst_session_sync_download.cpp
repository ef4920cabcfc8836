// The download of synchronised sessions and progress: three installations (a
// student's two devices and the teacher's), each with its own database file
// and secure store, over one stand-in backend, with real encryption.
#include "core/errors.h"
#include "db/app_database.h"
#include "db/db_time.h"
#include "db/session_messages.h"
#include "security/pin_hasher.h"
#include "services/bundles/remote_teacher_identity_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/sync/session_crypto_service.h"
#include "services/sync/session_sync_api_service.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/sync_state_repository.h"
#include "services/sync/user_key_service.h"
#include "support/fake_backend_server.h"
#include "support/fake_key_holder.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <httplib.h>

#include <QtTest>

using ojson = nlohmann::ordered_json;

namespace {
// The server's id of the course the tests share. Each installation gives the course its own local
// id, so tests look that up through the remote link and never compare a local id with 40. The
// forgery test uses 41 as a second course.
constexpr qint64 kCourse = 40;
// Payload times are fixed offsets from this instant, not readings of the clock, so a test can
// compare a stored time with the expected one exactly.
const QDateTime kT0 = QDateTime::fromSecsSinceEpoch(1767225600, QTimeZone::utc()); // 2026-01-01

// Converts to UTC first so that the text carries a Z and milliseconds: kT0 becomes
// 2026-01-01T00:00:00.000Z.
QString timeText(const QDateTime &t) { return t.toUTC().toString(Qt::ISODateWithMs); }
std::string timeStd(const QDateTime &t) { return timeText(t).toStdString(); }

// One installation of the application, signed in as one backend account.
struct Device {
    // The services below are built on the database and the storage. Members are destroyed in
    // reverse order of declaration, so sync goes first and the database last; keep these two at
    // the top.
    TempDatabase temp;
    TempSecureStorage storage;
    std::unique_ptr<SessionSyncApiService> api;
    SessionCryptoService crypto;
    std::unique_ptr<UserKeyService> keys;
    std::unique_ptr<DatabaseSyncStateRepository> states;
    RemoteTeacherIdentityService teachers;
    std::unique_ptr<SessionSyncService> sync;
    // The user row as read once in the constructor. It is not read again, so later changes to the
    // row in the database do not show here.
    User user;
    // Stays default-constructed when the device is made without keys; download() hands it on as it
    // is, so such a device must not be used for downloads.
    X25519KeyPair pair;

    // Without keys the device only serves checks that make no backend call.
    Device(FakeBackendServer &server, qint64 account, const QString &name, const QString &role, bool withKeys = true)
    {
        AppDatabase &db = *temp.db;
        // The last argument is the backend account, stored as the remote user id. The returned
        // local id counts within this device's database only and has nothing to do with the
        // account number.
        const qint64 id = db.createUser(name, QStringLiteral("h"), role, std::nullopt, account);
        user = *db.getUserById(id);
        // The tokens go into this device's own secure store before the key preparation below makes
        // the first backend call.
        const auto [access, refresh] = server.issueTokens(account);
        runTask(storage.service->writeAuthTokens(QString::fromStdString(access), QString::fromStdString(refresh)));
        api = std::make_unique<SessionSyncApiService>(*storage.service, server.baseUrl());
        keys = std::make_unique<UserKeyService>(*storage.service, *api, crypto);
        states = std::make_unique<DatabaseSyncStateRepository>(db);
        sync = std::make_unique<SessionSyncService>(db, *states, *api, *keys, crypto, teachers);
        // The password is the one the accounts are added with. Two devices of one account must end
        // up with the same key pair, because envelopes are sealed to the account's one public key
        // and both devices have to open them. The load is dereferenced unchecked, so a failed
        // preparation must not get past the line above it.
        if (withKeys) {
            runTask(sync->prepareForAutoSync(user, QStringLiteral("pw")));
            pair = *runTask(keys->_loadLocalKeyPair(account));
        }
    }
    AppDatabase &db() { return *temp.db; }
    // Dereferences without a check: the constructor creates the user with an account, so the
    // remote id is set.
    qint64 remote() const { return *user.remoteUserId; }
    // Runs the download step alone, with no upload and without the readiness checks of a whole
    // run. Errors come out as exceptions; use downloadError() where a failure is expected.
    void download() { runTask(sync->_downloadRemoteData(user, remote(), pair)); }
    // One whole run, as the application's sync cycle makes it.
    void run() { runTask(sync->syncIfReady(user)); }
    // The category error of a download, or "" when it succeeded.
    QString downloadError()
    {
        // Catches StateError only. Another exception type passes through and fails the test
        // instead of being taken for a refused item.
        try {
            download();
        } catch (const StateError &e) {
            return e.message();
        }
        return QString();
    }
    // Sync states are kept per domain, remote user and scope; an empty result means that nothing
    // was recorded for that item. The scope is the sync id for sessions and a key such as
    // "7:40:2.1.3" for progress.
    std::optional<SyncItemState> state(const QString &domain, const QString &scope)
    {
        return states->readItemStateNow(domain, remote(), scope);
    }
    std::vector<ChatSession> sessions() { return db().selectRows<ChatSession>({}, {}, QStringLiteral("ORDER BY id")); }
    // The sync id is what the copies of one session have in common; their local row ids differ
    // from device to device.
    std::optional<ChatSession> sessionBySyncId(const QString &id)
    {
        return db().selectSingleRow<ChatSession>(QStringLiteral("sync_id = ?"), {id});
    }
    // Seals a payload for the course's teacher and the student, as the
    // uploading device does; gives (base64 envelope, envelope hash).
    std::pair<std::string, std::string> seal(const ojson &payload, qint64 studentRemote)
    {
        // The argument, not the payload, decides which student can open the envelope. The forgery
        // tests rely on this: they seal a payload that names bob for amy, so that it decrypts on
        // her device and only the check of its contents can refuse it.
        const CourseKeyBundle bundle = runTask(api->getCourseKeys(kCourse, studentRemote));
        // A teacher who never signed in has no key yet; the student still can open it.
        QList<RecipientPublicKey> recipients;
        if (!bundle.teacherPublicKey.isEmpty())
            recipients.append({bundle.teacherUserId, crypto.decodePublicKey(bundle.teacherPublicKey)});
        recipients.append({bundle.studentUserId, crypto.decodePublicKey(bundle.studentPublicKey)});
        const EncryptedEnvelope envelope = runTask(crypto.encryptPayload(payload, recipients));
        // The hash is taken over the JSON text, not over its base64 form, and both results come
        // from this one string. Dumping the envelope separately for each would risk a hash that
        // does not fit the text sent.
        const std::string text = envelope.toJson().dump();
        return {QByteArray::fromStdString(text).toBase64().toStdString(),
                PinHasher::hash(QString::fromStdString(text)).toStdString()};
    }
};

struct Backend {
    // Must stay the first member: the account ids below are initialised by calls on it, in the
    // order of declaration.
    FakeBackendServer server;
    qint64 amy = server.addAccount("amy", "pw", "student");
    qint64 bob = server.addAccount("bob", "pw", "student");
    qint64 tess = server.addAccount("tess", "pw", "teacher");
    // Bob is enrolled in the same course as amy, so a forgery that names him names a real
    // classmate and not an unknown account.
    Backend()
    {
        server.setCourseTeacher(kCourse, tess);
        server.enrollStudent(kCourse, amy);
        server.enrollStudent(kCourse, bob);
    }

    // Counts the fetches since the server started. Tests take the number before a step and compare
    // afterwards, since the key setup and earlier downloads leave requests in the same log. The
    // comparison yields true or false, which adds 1 or 0.
    int fetchCount() const
    {
        int n = 0;
        for (const auto &r : server.requests())
            n += r.path == "/api/sync/download-fetch";
        return n;
    }
    // Dereferences the last fetch without a check, so call it only after a download that did fetch
    // something.
    ojson lastFetch() const { return ojson::parse(server.lastRequest("/api/sync/download-fetch")->body); }
};

// Tess's course on a student's device, linked to the server's course and
// assigned to the student, as the enrolment sync leaves it.
qint64 enrolledCourse(Device &student, const Backend &backend, const QString &outline)
{
    // The local teacher carries tess's remote id, so the sync can recognise her by account. The
    // link and the assignment both need the local course id and therefore follow the creation; the
    // result is that local id, not 40.
    const qint64 tess = student.db().createUser(QStringLiteral("tess"), QStringLiteral("h"), QStringLiteral("teacher"),
                                                std::nullopt, backend.tess);
    const qint64 course = student.db().createCourseVersion(tess, QStringLiteral("Algebra"), std::nullopt, 2, outline);
    student.db().upsertCourseRemoteLink(course, kCourse);
    student.db().assignStudent(course, student.user.id);
    return course;
}

// A session that has been synced before: it carries its sync id.
qint64 syncedSession(Device &d, qint64 course, const QString &kp, const QString &syncId)
{
    // The upload time is left unset, so the first run still has the session to send: the count
    // test sees it as one local-only session before the run and none after it. The time comes from
    // the application's clock and therefore follows a ClockShift.
    ChatSessionsCompanion row = ChatSessionsCompanion::insert(d.user.id, course, kp);
    row.syncId = OptText(syncId);
    row.syncUpdatedAt = OptTime(dbtime::nowSeconds());
    return d.db().insert(row);
}

// A turn as the session screen and the engine store it.
void turn(Device &d, qint64 session, const QString &name)
{
    // One call stores two messages: the name "first" gives "first user" and "first assistant". The
    // session is marked changed once, after both are in, and it is that mark that makes the next
    // run upload them.
    for (const QString &role : {QStringLiteral("user"), QStringLiteral("assistant")})
        SessionMessages::insertWrittenNow(d.db(), ChatMessagesCompanion::insert(session, role, name + u' ' + role));
    d.db().markSessionChanged(session);
}

// Builds the open payload of a session with all its times derived from the given one: start 600 s
// before it, messages at 500, 450 and 400 s, control state at 120 s and end at 60 s before it. The
// student id is free to choose, but the username stays "amy" whatever id is given.
ojson sessionPayload(const QString &syncId, qint64 student, qint64 teacher, const QDateTime &updated)
{
    ojson p;
    p["version"] = 1;
    p["session_sync_id"] = syncId.toStdString();
    p["course_id"] = kCourse;
    p["course_subject"] = "Algebra";
    p["kp_key"] = "2.1.3";
    p["kp_title"] = "Fractions";
    p["session_title"] = "Evening practice";
    p["started_at"] = timeStd(updated.addSecs(-600));
    p["ended_at"] = timeStd(updated.addSecs(-60));
    p["summary_text"] = "Went well";
    p["control_state_json"] = "{\"turn\":3}";
    p["control_state_updated_at"] = timeStd(updated.addSecs(-120));
    // Empty text and null both stand for "no value" here: the receiving device is expected to
    // store the evidence state as null, not as an empty string. The same goes for the empty
    // raw_content of the first message.
    p["evidence_state_json"] = "";
    p["evidence_state_updated_at"] = nullptr;
    p["student_remote_user_id"] = student;
    p["student_username"] = "amy";
    p["teacher_remote_user_id"] = teacher;
    p["updated_at"] = timeStd(updated);
    ojson messages = ojson::array();
    messages.push_back({{"role", "user"}, {"content", "What is 1/2 + 1/4?"}, {"raw_content", ""},
                        {"parsed_json", ""}, {"action", "learn"}, {"created_at", timeStd(updated.addSecs(-500))}});
    // The import drops a message with a blank role, which is why tests expect two messages from a
    // payload that lists three.
    messages.push_back({{"role", ""}, {"content", "dropped: no role"}, {"created_at", timeStd(updated.addSecs(-450))}});
    messages.push_back({{"role", "assistant"}, {"content", "3/4"}, {"raw_content", "{\"a\":\"3/4\"}"},
                        {"parsed_json", "{}"}, {"action", "learn"}, {"created_at", timeStd(updated.addSecs(-400))}});
    p["messages"] = messages;
    return p;
}

// A stored session entry as the backend keeps it after an upload.
ojson sessionEntry(Device &from, const ojson &payload, qint64 student, const std::string &syncId = {})
{
    // The student given here is both the recipient of the envelope and the owner written on the
    // outside; the payload keeps the student it was built with. Passing different ones makes a
    // session whose outside and inside disagree.
    const auto [envelope, hash] = from.seal(payload, student);
    // A given sync id replaces only the one outside the envelope. The sealed payload keeps its
    // own, which is how the test files the session "real" under the id "forged".
    return {{"session_sync_id", syncId.empty() ? payload["session_sync_id"].get<std::string>() : syncId},
            {"course_id", kCourse},
            {"student_user_id", student},
            {"chapter_key", "2.1"},
            {"updated_at", payload["updated_at"]},
            {"envelope", envelope},
            {"envelope_hash", hash}};
}

// The lit flag follows from the percent: 100 and 140 give true, 30 and -5 give false. The percent
// is written as given, out of range too, so that the receiving side has to bring it into 0 to 100.
ojson progressRow(const std::string &kp, int percent, const std::string &level, const QDateTime &updated,
                  qint64 teacher, qint64 student)
{
    return {{"version", 1},          {"course_id", kCourse},        {"course_subject", "Algebra"},
            {"kp_key", kp},          {"lit", percent >= 100},       {"lit_percent", percent},
            {"question_level", level}, {"summary_text", "s " + kp}, {"summary_raw_response", ""},
            {"summary_valid", true}, {"teacher_remote_user_id", teacher}, {"student_remote_user_id", student},
            {"updated_at", timeStd(updated)}};
}

ojson chunkEntry(Device &from, const std::string &chapter, const ojson &items, qint64 teacher, qint64 student,
                 const QDateTime &updated)
{
    // A whole chapter is sealed as one payload with its rows in "items", so it has one envelope
    // and one hash. The course, chapter and time stand both inside and outside; a genuine entry
    // has the same values in both places.
    ojson payload = {{"version", 1},
                     {"course_id", kCourse},
                     {"course_subject", "Algebra"},
                     {"chapter_key", chapter},
                     {"teacher_remote_user_id", teacher},
                     {"student_remote_user_id", student},
                     {"updated_at", timeStd(updated)},
                     {"items", items}};
    const auto [envelope, hash] = from.seal(payload, student);
    return {{"course_id", kCourse},     {"chapter_key", chapter}, {"item_count", items.size()},
            {"updated_at", timeStd(updated)}, {"envelope", envelope}, {"envelope_hash", hash},
            {"student_user_id", student}};
}

ojson rowEntry(Device &from, const ojson &payload, qint64 student)
{
    // The outer key and time are copied from the payload, so the entry is consistent as returned.
    // Tests that need a mismatch change the outer fields afterwards, which leaves the envelope and
    // its hash valid.
    const auto [envelope, hash] = from.seal(payload, student);
    return {{"course_id", kCourse},       {"kp_key", payload["kp_key"]}, {"updated_at", payload["updated_at"]},
            {"envelope", envelope},       {"envelope_hash", hash},      {"student_user_id", student}};
}

// Gives the local id of the shared course. It dereferences without a check, so the course must
// already be linked on this device, by enrolledCourse() or by a download.
qint64 linkedCourse(Device &d) { return *d.db().getCourseVersionIdForRemoteCourse(kCourse); }

// The application's clock moved by `seconds` for as long as it lives.
struct ClockShift {
    // The offset is global, so it moves the time for every device in the test at once. To give one
    // device a wrong clock, let only that device act while the shift is in force.
    explicit ClockShift(qint64 seconds) { dbtime::setClockOffsetMSecs(seconds * 1000); }
    // Resets the offset even when a failed QCOMPARE leaves the test early; otherwise the following
    // tests would run on a shifted clock.
    ~ClockShift() { dbtime::setClockOffsetMSecs(0); }
    // Sets the offset from the real time and does not add to the earlier one: set(120) followed by
    // set(240) leaves the clock four minutes ahead, not six.
    void set(qint64 seconds) { dbtime::setClockOffsetMSecs(seconds * 1000); }
};

// A turn of the student's as the session screen stores it: the message,
// then the session marked changed.
void say(Device &d, qint64 session, const QString &text)
{
    d.db().insert(ChatMessagesCompanion::insert(session, QStringLiteral("user"), text));
    d.db().markSessionChanged(session);
}

// Keeps the order in which the database returns the messages, so comparing two of these lists
// checks the order as well as the texts.
QStringList contents(Device &d, qint64 session)
{
    QStringList out;
    for (const ChatMessage &m : d.db().getMessagesForSession(session))
        out << m.content;
    return out;
}
} // namespace

// Qt Test runs the private slots in the order of declaration and calls a slot with the ending
// _data first to get the rows for its namesake. Tests that need installations build their own
// backend and devices, so they share no database, store or server; the clock offset is global, and
// ClockShift restores it.
class TestSessionSyncDownload : public QObject {
    Q_OBJECT
private slots:
    void sessionReachesOtherDeviceAndTeacher();
    void progressMergesWithoutLowering();
    void damagedItemBetweenTwoGood();
    void forgedItemsRefused_data();
    void forgedItemsRefused();
    void plainRowFromOlderServer();
    void administratorDownloadsSessionsOnly();
    void sessionFetchRule_data();
    void sessionFetchRule();
    void progressRowFetchRule();
    void scopeKeys();
    void placement();
    void sessionImportEdges();
    void fieldReaders_data();
    void fieldReaders();
    void clockMovedBetweenSyncs_data();
    void clockMovedBetweenSyncs();
    void twoDevicesContinueOneSession_data();
    void twoDevicesContinueOneSession();
    void localOnlyCountsWhatTheServerLacks();
    void forcePullOfStudent();
    void forcePullOfTeacher();
    void forcePullWhileRunningReturns();
};

void TestSessionSyncDownload::sessionReachesOtherDeviceAndTeacher()
{
    Backend backend;
    // The laptop only seals and uploads: the session is never stored in its database. What the
    // other two devices show can therefore have come only from the server.
    Device laptop(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    Device tablet(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    Device teacher(backend.server, backend.tess, QStringLiteral("tess"), QStringLiteral("teacher"));

    const QDateTime updated = kT0.addSecs(3600);
    ojson entry = sessionEntry(laptop, sessionPayload(QStringLiteral("s-1"), backend.amy, backend.tess, updated),
                               backend.amy);
    // Uploads through the API service directly, past the laptop's sync service, so the test
    // depends on the download alone and knows the exact time and hash the server was given.
    runTask(laptop.api->uploadSessionBatch({SessionUploadEntry{
        "s-1", kCourse, backend.amy, "2.1", timeText(updated), QString::fromStdString(entry["envelope"]),
        QString::fromStdString(entry["envelope_hash"])}}));

    // One set of checks serves both receivers, because the content, title and times must not
    // depend on who downloads. What does differ, the local owners of the session and the course,
    // is checked after the loop.
    for (Device *d : {&tablet, &teacher}) {
        d->download();
        const std::vector<ChatSession> sessions = d->sessions();
        QCOMPARE(sessions.size(), size_t(1));
        const ChatSession &s = sessions.front();
        QCOMPARE(s.syncId, OptText(QStringLiteral("s-1")));
        QCOMPARE(s.title, OptText(QStringLiteral("Evening practice")));
        QCOMPARE(s.kpKey, QStringLiteral("2.1.3"));
        QCOMPARE(s.summaryText, OptText(QStringLiteral("Went well")));
        QCOMPARE(s.controlStateJson, OptText(QStringLiteral("{\"turn\":3}")));
        QCOMPARE(s.evidenceStateJson, OptText());
        QCOMPARE(s.endedAt, OptTime(updated.addSecs(-60)));
        // Not changed for the upload: both sync times are the payload time.
        QCOMPARE(s.syncUpdatedAt, OptTime(updated));
        QCOMPARE(s.syncUploadedAt, OptTime(updated));
        const std::vector<ChatMessage> messages = d->db().getMessagesForSession(s.id);
        // Two of the three messages in the payload: the one without a role is left out.
        QCOMPARE(messages.size(), size_t(2));
        QCOMPARE(messages[0].content, QStringLiteral("What is 1/2 + 1/4?"));
        QCOMPARE(messages[0].rawContent, OptText());
        QCOMPARE(messages[1].rawContent, OptText(QStringLiteral("{\"a\":\"3/4\"}")));
        QCOMPARE(messages[1].createdAt, updated.addSecs(-400));
        const CourseVersion course = *d->db().getCourseVersionById(s.courseVersionId);
        QCOMPARE(course.subject, QStringLiteral("Algebra"));
        QCOMPARE(linkedCourse(*d), course.id);
        QCOMPARE(d->db().getCourseNodeByKey(course.id, QStringLiteral("2.1.3"))->title, QStringLiteral("Fractions"));
        QCOMPARE(d->db().getAssignmentsForCourse(course.id).size(), size_t(1));
        // The recorded hash is that of the envelope. Later runs compare it with the hash in the
        // manifest to tell whether this version has been downloaded already.
        QCOMPARE(d->state(QStringLiteral("session_download"), QStringLiteral("s-1"))->contentHash,
                 QString::fromStdString(entry["envelope_hash"]));
    }
    // The tablet files the session under the signed-in student and a
    // placeholder teacher.
    const ChatSession onTablet = tablet.sessions().front();
    QCOMPARE(onTablet.studentId, tablet.user.id);
    const User tabletTeacher = *tablet.db().findUserByRemoteId(backend.tess);
    QCOMPARE(tabletTeacher.username, QStringLiteral("remote_teacher_%1").arg(backend.tess));
    QCOMPARE(tablet.db().getCourseVersionById(onTablet.courseVersionId)->teacherId, tabletTeacher.id);
    // The teacher gets a placeholder student named as in the payload.
    const ChatSession onTeacher = teacher.sessions().front();
    const User student = *teacher.db().getUserById(onTeacher.studentId);
    QCOMPARE(student.username, QStringLiteral("amy"));
    QCOMPARE(student.remoteUserId, OptInt(backend.amy));
    QCOMPARE(student.teacherId, OptInt(teacher.user.id));
    // The student has an account but never signed in on the teacher's device, so the row made for
    // amy must be recognisable as a placeholder and not pass for a local login.
    QVERIFY(AppDatabase::_isPlaceholderUser(student));
    QCOMPARE(teacher.db().getCourseVersionById(onTeacher.courseVersionId)->teacherId, teacher.user.id);

    // Nothing changed on the server: the stored ETag gets 304 and nothing is fetched.
    const int fetches = backend.fetchCount();
    tablet.download();
    QCOMPARE(backend.fetchCount(), fetches);
    QCOMPARE(tablet.db().getMessagesForSession(onTablet.id).size(), size_t(2));
}

void TestSessionSyncDownload::progressMergesWithoutLowering()
{
    Backend backend;
    // The same server data meets two different starting points: the tablet has rows of its own
    // that must not lose anything, while the teacher's device has none and takes the server's
    // values as they come.
    Device laptop(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    Device tablet(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    Device teacher(backend.server, backend.tess, QStringLiteral("tess"), QStringLiteral("teacher"));

    // The tablet already knows the course and has its own rows.
    AppDatabase &tdb = tablet.db();
    const qint64 localTeacher = tdb.createUser(QStringLiteral("tess"), QStringLiteral("h"), QStringLiteral("teacher"),
                                               std::nullopt, backend.tess);
    const qint64 course = tdb.createCourseVersion(localTeacher, QStringLiteral("Algebra"), std::nullopt, 3, QString());
    tdb.upsertCourseRemoteLink(course, kCourse);
    tdb.assignStudent(course, tablet.user.id);
    // The server's copies carry this one time. The local row 2.1.1 is an hour older and 2.1.2 is
    // ten minutes newer, which puts them on either side of the merge rule.
    const QDateTime server = kT0.addSecs(7200);
    // Older and stronger: its percent and level stay.
    tdb.upsertProgressFromSync(tablet.user.id, course, QStringLiteral("2.1.1"), false, 80, QStringLiteral("hard"),
                               QStringLiteral("local"), std::nullopt, true, server.addSecs(-3600));
    // Newer than the server's copy: kept whole.
    tdb.upsertProgressFromSync(tablet.user.id, course, QStringLiteral("2.1.2"), false, 10, QStringLiteral("easy"),
                               QStringLiteral("local newer"), std::nullopt, true, server.addSecs(600));

    // The changes below go by position: 2.1.1, 2.1.2, 2.1.3, the blank key, 2.1.4, 2.1.5 are items
    // 0 to 5. Inserting a row earlier would make items[2] and items[5] hit the wrong ones.
    ojson items = ojson::array();
    items.push_back(progressRow("2.1.1", 60, "medium", server, backend.tess, backend.amy));
    items.push_back(progressRow("2.1.2", 100, "hard", server, backend.tess, backend.amy));
    items.push_back(progressRow("2.1.3", 30, "easy", server, backend.tess, backend.amy));
    items.push_back(progressRow("  ", 50, "easy", server, backend.tess, backend.amy)); // skipped
    // A percent of 140 must arrive as 100, and the -5 further down as 0.
    items.push_back(progressRow("2.1.4", 140, "hard", server, backend.tess, backend.amy));
    // A flag sent as text, in capitals and with spaces, on a row with only 30 percent: it must be
    // read as true, which also shows that lit comes from its own field and is not worked out again
    // from the percent.
    items[2]["lit"] = " TRUE ";
    items.push_back(progressRow("2.1.5", -5, "easy", server, backend.tess, backend.amy));
    items[5]["summary_valid"] = nullptr;
    const ojson chunk = chunkEntry(laptop, "2.1", items, backend.tess, backend.amy, server);
    // The count of 6 includes the row with the blank key: it counts what the chunk carries, not
    // what the receiver will keep.
    runTask(laptop.api->uploadProgressChunkBatch({ProgressChunkUploadEntry{
        kCourse, "2.1", 6, timeText(server), QString::fromStdString(chunk["envelope"]),
        QString::fromStdString(chunk["envelope_hash"])}}));

    // A single encrypted row, as an older client uploads them.
    const ojson single = rowEntry(laptop, progressRow("2.2.1", 66, "medium", server, backend.tess, backend.amy),
                                  backend.amy);
    runTask(laptop.api->uploadProgressBatch({ProgressUploadEntry{
        kCourse, "2.2.1", timeText(server), QString::fromStdString(single["envelope"]),
        QString::fromStdString(single["envelope_hash"])}}));

    for (Device *d : {&tablet, &teacher}) {
        d->download();
        const qint64 cv = linkedCourse(*d);
        // The tablet's student is the signed-in user; on the teacher's device it is the
        // placeholder made during the download, found by amy's remote id.
        const qint64 student = d == &tablet ? tablet.user.id : d->db().findUserByRemoteId(backend.amy)->id;
        const auto row = [&](const char *kp) { return d->db().getProgress(student, cv, QString::fromLatin1(kp)); };
        const QString prefix = QStringLiteral("%1:%2:").arg(backend.amy).arg(kCourse);
        // Rows that came in a chunk also get a state of their own, one for each knowledge point,
        // so a later single row can be judged against them.
        for (const char *kp : {"2.1.1", "2.1.3", "2.1.4", "2.1.5"})
            QVERIFY2(d->state(QStringLiteral("progress_download"), prefix + QLatin1String(kp)), kp);
        // The prefix alone is the scope a blank key would give. No state may be stored there,
        // since the blank row is skipped and not filed under an empty key.
        QVERIFY(!d->state(QStringLiteral("progress_download"), prefix));
        // The chunk counts as downloaded on the tablet too, although its row 2.1.2 was held back
        // there. Only the state of the single row shows that the server's version was not taken.
        QCOMPARE(d->state(QStringLiteral("progress_chunk_download"), prefix + QStringLiteral("2.1"))->contentHash,
                 QString::fromStdString(chunk["envelope_hash"]));
        QCOMPARE(row("2.1.3")->litPercent, 30);
        QVERIFY(row("2.1.3")->lit);
        QCOMPARE(row("2.2.1")->litPercent, 66);
        QCOMPARE(row("2.2.1")->questionLevel, OptText(QStringLiteral("medium")));
        QCOMPARE(d->state(QStringLiteral("progress_download"), prefix + QStringLiteral("2.2.1"))->contentHash,
                 QString::fromStdString(single["envelope_hash"]));
        QCOMPARE(row("2.1.4")->litPercent, 100);
        QVERIFY(row("2.1.4")->lit);
        QCOMPARE(row("2.1.5")->litPercent, 0);
        QCOMPARE(row("2.1.5")->summaryValid, OptBool());
        if (d == &tablet) {
            // The server's 60 percent and "medium" are newer but weaker, so the local 80 and
            // "hard" remain: a merge may raise progress and must not lower it.
            QCOMPARE(row("2.1.1")->litPercent, 80);
            QCOMPARE(row("2.1.1")->questionLevel, OptText(QStringLiteral("hard")));
            QCOMPARE(row("2.1.2")->litPercent, 10);
            QCOMPARE(row("2.1.2")->summaryText, OptText(QStringLiteral("local newer")));
            // Held back by the newer local row: no state, nothing merged.
            QVERIFY(!d->state(QStringLiteral("progress_download"), prefix + QStringLiteral("2.1.2")));
        } else {
            // With no local row to protect, the server's values are taken as they are, 2.1.2 with
            // its 100 percent included.
            QCOMPARE(row("2.1.1")->litPercent, 60);
            QCOMPARE(row("2.1.2")->litPercent, 100);
            QVERIFY(d->state(QStringLiteral("progress_download"), prefix + QStringLiteral("2.1.2")));
        }
    }
    // Five rows of chapter 2.1 and the single row 2.2.1. A seventh would mean that the blank key
    // had been stored.
    QCOMPARE(tablet.db().selectRows<ProgressEntry>().size(), size_t(6));
}

void TestSessionSyncDownload::damagedItemBetweenTwoGood()
{
    Backend backend;
    Device laptop(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    Device tablet(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    const QDateTime t = kT0.addSecs(100);
    backend.server.putSyncItem("session", sessionEntry(laptop, sessionPayload("a-good", backend.amy, backend.tess, t),
                                                       backend.amy));
    ojson damaged = sessionEntry(laptop, sessionPayload("b-damaged", backend.amy, backend.tess, t), backend.amy);
    // Only the hash is replaced; the envelope itself could still be opened. The item must
    // therefore fail on the hash comparison, as the expected message says.
    damaged["envelope_hash"] = std::string(64, 'e');
    backend.server.putSyncItem("session", damaged);
    backend.server.putSyncItem("session", sessionEntry(laptop, sessionPayload("c-good", backend.amy, backend.tess, t),
                                                       backend.amy));

    // One bad item does not stop the others. The run goes through the whole list and then throws
    // one error with the number of failures and the message of the first.
    QCOMPARE(tablet.downloadError(),
             QStringLiteral("Sync download failed for 1 item(s). First failure: Session sync envelope hash mismatch."));
    QVERIFY(tablet.sessionBySyncId(QStringLiteral("a-good")));
    QVERIFY(tablet.sessionBySyncId(QStringLiteral("c-good")));
    QVERIFY(!tablet.sessionBySyncId(QStringLiteral("b-damaged")));
    // A state for the damaged item would make the next run treat it as downloaded and skip it.
    QVERIFY(!tablet.state(QStringLiteral("session_download"), QStringLiteral("b-damaged")));
    // The ETag is kept back for the same reason: with it stored, the server would answer the next
    // request with "not modified", and the failed item would never be looked at again.
    QVERIFY(!runTask(tablet.states->readListEtag(tablet.remote(), QStringLiteral("student"))));

    // The next run reads the manifest again and asks for the damaged one only.
    QVERIFY(!tablet.downloadError().isEmpty());
    // The two good sessions have states that match the manifest, so the second fetch names only
    // the failed one.
    QCOMPARE(backend.lastFetch()["session_sync_ids"], ojson::array({"b-damaged"}));
    QCOMPARE(tablet.sessions().size(), size_t(2));
}

void TestSessionSyncDownload::forgedItemsRefused_data()
{
    // The first column picks the branch that builds the forgery, the second holds the expected
    // refusal. An empty message means that the download succeeds and the foreign item is simply
    // not imported.
    QTest::addColumn<QString>("forgery");
    QTest::addColumn<QString>("message");

    QTest::newRow("session under another sync id") << "sync id" << "Session payload sync id mismatch.";
    QTest::newRow("session of another student") << "student" << "Session payload recipient mismatch.";
    QTest::newRow("row of another course") << "course" << "Progress payload course mismatch.";
    QTest::newRow("row of another kp key") << "kp key" << "Progress payload course mismatch.";
    QTest::newRow("row naming another student") << "row student" << "Progress payload student mismatch.";
    QTest::newRow("chunk of another student") << "chunk student" << "Progress payload recipient mismatch.";
    QTest::newRow("item not asked for") << "extra" << "";
}

void TestSessionSyncDownload::forgedItemsRefused()
{
    QFETCH(QString, forgery);
    QFETCH(QString, message);

    Backend backend;
    Device laptop(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    Device tablet(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    const QDateTime t = kT0.addSecs(100);
    // A genuine session of amy's, which the forgeries try to overwrite.
    backend.server.putSyncItem("session", sessionEntry(laptop, sessionPayload("real", backend.amy, backend.tess, t),
                                                       backend.amy));
    if (forgery == QLatin1String("sync id")) {
        // The payload of "real", newer, filed under another id.
        backend.server.putSyncItem(
            "session", sessionEntry(laptop, sessionPayload("real", backend.amy, backend.tess, t.addSecs(50)),
                                    backend.amy, "forged"));
    } else if (forgery == QLatin1String("student")) {
        // Bob's session, sealed for amy too, listed as amy's.
        ojson payload = sessionPayload("bobs", backend.bob, backend.tess, t);
        // Sealed for amy and listed as hers, while the payload names bob. Decryption and the hash
        // check pass, so the refusal has to come from comparing the student in the payload.
        ojson entry = sessionEntry(laptop, payload, backend.amy);
        backend.server.putSyncItem("session", entry);
    } else if (forgery == QLatin1String("course") || forgery == QLatin1String("kp key")) {
        // The payload stays at course 40 and "1.1"; only the outside of the entry is changed to
        // course 41 or to "1.2". The receiver must compare the two and not trust the outer fields.
        ojson payload = progressRow("1.1", 90, "hard", t, backend.tess, backend.amy);
        ojson entry = rowEntry(laptop, payload, backend.amy);
        if (forgery == QLatin1String("course"))
            entry["course_id"] = kCourse + 1;
        else
            entry["kp_key"] = "1.2";
        // Amy is enrolled in course 41 as well, so the refusal is down to the mismatch with the
        // payload and not to a course she has no part in. In the kp key case these two lines have
        // no bearing.
        backend.server.setCourseTeacher(kCourse + 1, backend.tess);
        backend.server.enrollStudent(kCourse + 1, backend.amy);
        backend.server.putSyncItem("progress_row", entry);
    } else if (forgery == QLatin1String("row student")) {
        // Here the outside says amy and the payload says bob, for a single row this time.
        ojson payload = progressRow("1.1", 90, "hard", t, backend.tess, backend.bob);
        backend.server.putSyncItem("progress_row", rowEntry(laptop, payload, backend.amy));
    } else if (forgery == QLatin1String("chunk student")) {
        // Bob's chunk, sealed for amy too and handed to her by the server.
        ojson items = ojson::array({progressRow("1.1", 90, "hard", t, backend.tess, backend.bob)});
        // Built by hand because chunkEntry() uses one student id both for the payload and for the
        // recipient, and this case needs bob in the first and amy in the second.
        ojson payload = {{"version", 1}, {"course_id", kCourse}, {"course_subject", "Algebra"}, {"chapter_key", "1.1"},
                         {"teacher_remote_user_id", backend.tess}, {"student_remote_user_id", backend.bob},
                         {"updated_at", timeStd(t)}, {"items", items}};
        const auto sealed = laptop.seal(payload, backend.amy);
        const ojson chunk = {{"course_id", kCourse},   {"chapter_key", "1.1"},       {"item_count", 1},
                             {"updated_at", timeStd(t)}, {"envelope", sealed.first}, {"envelope_hash", sealed.second},
                             {"student_user_id", backend.bob}};
        // The listing names bob just as the fetched chunk does, with the same time and hash. The
        // two agree, so the only thing left to object to is that the chunk is not the signed-in
        // student's.
        nlohmann::json listed = nlohmann::json::object();
        listed["student_user_id"] = backend.bob;
        listed["course_id"] = kCourse;
        listed["chapter_key"] = "1.1";
        listed["updated_at"] = timeStd(t);
        listed["envelope_hash"] = sealed.second;
        nlohmann::json manifest = {{"sessions", nlohmann::json::array()},
                                   {"progress_chunks", nlohmann::json::array({listed})},
                                   {"progress_rows", nlohmann::json::array()}};
        nlohmann::json answer = {{"sessions", nlohmann::json::array()},
                                 {"progress_chunks", nlohmann::json::array({nlohmann::json(chunk)})},
                                 {"progress_rows", nlohmann::json::array()}};
        // Replaces the server's own manifest and fetch answers for the rest of this test. The
        // replacement lists no sessions, so the genuine one is not downloaded in this case, and
        // the checks at the end allow for that.
        backend.server.route("GET", "/api/sync/download-manifest",
                             [manifest](const httplib::Request &, httplib::Response &res) {
                                 FakeBackendServer::sendJson(res, 200, manifest);
                             });
        backend.server.route("POST", "/api/sync/download-fetch",
                             [answer](const httplib::Request &, httplib::Response &res) {
                                 FakeBackendServer::sendJson(res, 200, answer);
                             });
    } else if (forgery == QLatin1String("extra")) {
        // The fetch answer carries a session nobody asked for.
        ojson extra = sessionEntry(laptop, sessionPayload("extra", backend.amy, backend.tess, t), backend.amy);
        ojson real = sessionEntry(laptop, sessionPayload("real", backend.amy, backend.tess, t), backend.amy);
        // The manifest is left as it was and lists "real" only. The receiver must match the answer
        // against what it asked for and pass over "extra" without reporting an error.
        nlohmann::json answer = {{"sessions", nlohmann::json::array({nlohmann::json(real), nlohmann::json(extra)})},
                                 {"progress_chunks", nlohmann::json::array()},
                                 {"progress_rows", nlohmann::json::array()}};
        backend.server.route("POST", "/api/sync/download-fetch",
                             [answer](const httplib::Request &, httplib::Response &res) {
                                 FakeBackendServer::sendJson(res, 200, answer);
                             });
    }

    const QString error = tablet.downloadError();
    if (message.isEmpty())
        QCOMPARE(error, QString());
    else
        QCOMPARE(error, QStringLiteral("Sync download failed for 1 item(s). First failure: ") + message);
    // The genuine session is in place and unchanged; nothing forged landed.
    if (forgery != QLatin1String("chunk student")) {
        // The time must still be t. The payload filed under another id is 50 s newer, so if it had
        // been applied to "real", the session would now carry t + 50.
        const std::optional<ChatSession> real = tablet.sessionBySyncId(QStringLiteral("real"));
        QVERIFY(real);
        QCOMPARE(real->syncUpdatedAt, OptTime(t));
    }
    QCOMPARE(tablet.sessions().size(), size_t(forgery == QLatin1String("chunk student") ? 0 : 1));
    // A refused item must leave no trace: the check comes before the placing, so no placeholder
    // user for bob was created on the way.
    QVERIFY(!tablet.db().findUserByRemoteId(backend.bob));
    QCOMPARE(tablet.db().selectRows<ProgressEntry>().size(), size_t(0));
}

void TestSessionSyncDownload::plainRowFromOlderServer()
{
    Backend backend;
    Device tablet(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    const QDateTime t = kT0.addSecs(300);
    // The fields lie open in the row and the envelope is empty, so there is nothing to decrypt.
    // The device knows no course yet, and the subject "Geometry" has to become the name of the one
    // it creates.
    const ojson plain = {{"student_user_id", backend.amy}, {"course_id", kCourse}, {"course_subject", "Geometry"},
                         {"kp_key", "3.1"},          {"lit", false},            {"lit_percent", 140},
                         {"question_level", "hard"}, {"summary_text", "plain"}, {"summary_raw_response", ""},
                         {"summary_valid", nullptr}, {"updated_at", timeStd(t)}, {"envelope", ""},
                         {"envelope_hash", ""}};
    backend.server.putSyncItem("progress_row", plain);
    tablet.download();

    const qint64 course = linkedCourse(tablet);
    QCOMPARE(tablet.db().getCourseVersionById(course)->subject, QStringLiteral("Geometry"));
    const ProgressEntry row = *tablet.db().getProgress(tablet.user.id, course, QStringLiteral("3.1"));
    // The limit of 100 applies to open rows as it does to encrypted ones: 140 is cut down.
    QCOMPARE(row.litPercent, 100);
    QCOMPARE(row.summaryText, OptText(QStringLiteral("plain")));
    QCOMPARE(row.summaryRawResponse, OptText());
    QCOMPARE(row.updatedAt, t);
    // Without an envelope the state hash is that of the item's content hash.
    ProgressSyncItem item = ProgressSyncItem::fromJson(nlohmann::json(plain));
    item.teacherUserId = backend.tess; // the server names the course's teacher
    // The same scope form as for encrypted rows: remote student, remote course, knowledge point.
    // Both kinds therefore share one state, whichever way a row arrives.
    const QString scope = QStringLiteral("%1:%2:3.1").arg(backend.amy).arg(kCourse);
    QCOMPARE(tablet.state(QStringLiteral("progress_download"), scope)->contentHash,
             PinHasher::hash(SessionSyncService::_hashProgressSyncItem(item)));
}

void TestSessionSyncDownload::administratorDownloadsSessionsOnly()
{
    Backend backend;
    // The admin account is added only here, and with the same password as the others because the
    // Device constructor signs in with it.
    const qint64 root = backend.server.addAccount("root", "pw", "admin");
    Device admin(backend.server, root, QStringLiteral("root"), QStringLiteral("admin"));
    admin.download();
    const auto manifest = backend.server.lastRequest("/api/sync/download-manifest");
    QVERIFY(manifest);
    QCOMPARE(QString::fromStdString(manifest->query), QStringLiteral("include_progress=false"));
    // Administrators share the "teacher" key for the stored ETag. The lookup below needs that key;
    // the ETag is stored after a successful download even though this account has no sessions to
    // fetch.
    QCOMPARE(SessionSyncService::_downloadManifestScopeKey(admin.user), QStringLiteral("teacher"));
    QVERIFY(runTask(admin.states->readListEtag(root, QStringLiteral("teacher"))));
}

// What the rows add up to: unsent local changes forbid the fetch whatever the times are; a version
// already downloaded is skipped; with no record of the version, only a newer local copy prevents
// the fetch; a version that differs from the last download and was not sent from here is fetched
// even when the local copy is newer.
void TestSessionSyncDownload::sessionFetchRule_data()
{
    QTest::addColumn<int>("localOffset"); // seconds of the local sync time after the server's; 99: no local session
    QTest::addColumn<QString>("state");  // "": none; "same": same hash and time; "other": another hash
    QTest::addColumn<QString>("manifestHash");
    QTest::addColumn<bool>("fetched");

    // The offset 99 is a marker for "no local session", not a time difference.
    QTest::newRow("new session") << 99 << "" << "h1" << true;
    QTest::newRow("local copy newer") << 1 << "" << "h1" << false;
    QTest::newRow("equal times") << 0 << "" << "h1" << true;
    QTest::newRow("local copy older") << -1 << "" << "h1" << true;
    QTest::newRow("downloaded already") << 99 << "same" << "h1" << false;
    QTest::newRow("another version") << 99 << "other" << "h1" << true;
    // Without a hash in the manifest nothing proves that the recorded version is the same one, so
    // the session is fetched again in spite of a matching time.
    QTest::newRow("manifest without hash") << 99 << "same" << "" << true;
    // Changes made here and never uploaded win, whatever the times say.
    QTest::newRow("unsent local changes, older") << -100 << "unsent" << "h1" << false;
    // A copy neither sent nor fetched here: another device continued the
    // session, and the import keeps what both wrote.
    QTest::newRow("another device's copy, local newer") << 1 << "other" << "h1" << true;
    QTest::newRow("own copy, local newer") << 1 << "own" << "h1" << false;
}

void TestSessionSyncDownload::sessionFetchRule()
{
    QFETCH(int, localOffset);
    QFETCH(QString, state);
    QFETCH(QString, manifestHash);
    QFETCH(bool, fetched);

    Backend backend;
    Device d(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"), false);
    const QDateTime server = kT0.addSecs(1000);
    // The course and the session are set up straight in the database. The rule reads local rows
    // and states only, so the device needs neither keys nor a backend call.
    if (localOffset != 99) {
        const qint64 course = d.db().createCourseVersion(d.user.id, QStringLiteral("C"), std::nullopt, 1, QString());
        ChatSessionsCompanion row = ChatSessionsCompanion::insert(d.user.id, course, QStringLiteral("1"));
        row.syncId = OptText(QStringLiteral("s"));
        row.syncUpdatedAt = OptTime(server.addSecs(localOffset));
        // In step with what was last uploaded or downloaded, unless unsent.
        row.syncUploadedAt = state == QLatin1String("unsent") ? OptTime(server.addSecs(-3600))
                                                              : OptTime(server.addSecs(localOffset));
        d.db().insert(row);
    }
    // "same" records h1, the hash in the manifest; "other" and "own" record h0, an earlier
    // version. "unsent" gets no record at all: there the session's upload time, an hour before the
    // server's time, decides.
    if (!state.isEmpty() && state != QLatin1String("unsent"))
        d.states->writeItemStateNow(state == QLatin1String("same") ? QStringLiteral("h1") : QStringLiteral("h0"),
                                    QStringLiteral("session_download"), server, server, d.remote(),
                                    QStringLiteral("s"));
    // The copy on the server is the one this device sent.
    if (state == QLatin1String("own"))
        d.states->writeItemStateNow(QStringLiteral("h1"), QStringLiteral("session_sent"), server, server, d.remote(),
                                    QStringLiteral("s"));
    // The spaces around the id are deliberate: local sessions and states are stored under "s", so
    // the cases that skip the fetch work only if the rule trims the id before looking it up.
    SessionSyncManifestItem item{" s ", timeText(server).toUtf8(), manifestHash.toUtf8()};
    QCOMPARE(d.sync->_shouldFetchSessionManifestItem(item, d.remote()), fetched);
    // A blank id names no session, so the answer is no for every row of the table, also for those
    // that were fetched a moment ago.
    item.sessionSyncId = "  ";
    QVERIFY(!d.sync->_shouldFetchSessionManifestItem(item, d.remote()));
}

void TestSessionSyncDownload::progressRowFetchRule()
{
    Backend backend;
    Device d(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"), false);
    const QDateTime server = kT0.addSecs(1000);
    const QString scope = QStringLiteral("%1:%2:1.1").arg(backend.amy).arg(kCourse);
    // The rule gets the local times as a map by scope key, filled step by step here: no entry, an
    // equally new one, then one a second older.
    QHash<QString, QDateTime> local;
    ProgressSyncManifestItem item{backend.amy, kCourse, QStringLiteral(" 1.1 "), timeText(server).toUtf8(), "h"};
    QVERIFY(d.sync->_shouldFetchProgressRowManifestItem(item, local, d.remote()));
    // Equal times mean "do not fetch" for progress rows. Sessions follow the opposite rule: there
    // an equal time without a record is fetched.
    local.insert(scope, server);
    QVERIFY(!d.sync->_shouldFetchProgressRowManifestItem(item, local, d.remote())); // local as new
    local.insert(scope, server.addSecs(-1));
    QVERIFY(d.sync->_shouldFetchProgressRowManifestItem(item, local, d.remote()));
    // The local row is still a second older, so only this record of the same hash and time can
    // stop the fetch. With another hash in the manifest, below, the record no longer fits and the
    // row is fetched again.
    d.states->writeItemStateNow(QStringLiteral("h"), QStringLiteral("progress_download"), server, server, d.remote(),
                                scope);
    QVERIFY(!d.sync->_shouldFetchProgressRowManifestItem(item, local, d.remote())); // same version downloaded
    item.envelopeHash = "h2";
    QVERIFY(d.sync->_shouldFetchProgressRowManifestItem(item, local, d.remote()));
    // A course id of 0 names no course. The item is refused even though its new hash would
    // otherwise call for a fetch.
    item.courseId = 0;
    QVERIFY(!d.sync->_shouldFetchProgressRowManifestItem(item, local, d.remote()));
}

void TestSessionSyncDownload::scopeKeys()
{
    // The key reads student, course, knowledge point, but the parameters come in another order,
    // and the chunk version below takes the chapter first and the course second. Two of them are
    // plain integers, so the compiler will not notice a swap.
    QCOMPARE(SessionSyncService::_progressDownloadScopeKey(40, QStringLiteral(" 2.1.3 "), 7), QStringLiteral("7:40:2.1.3"));
    // A negative student id is written as 0, and a blank chapter becomes "ungrouped", so a key
    // keeps its three parts.
    QCOMPARE(SessionSyncService::_progressDownloadScopeKey(40, QStringLiteral("1"), -3), QStringLiteral("0:40:1"));
    QCOMPARE(SessionSyncService::_progressChunkDownloadScopeKey(QStringLiteral(" "), 40, 0),
             QStringLiteral("0:40:ungrouped"));
    QCOMPARE(SessionSyncService::_progressChunkDownloadScopeKey(QStringLiteral("2.1 "), 40, 7), QStringLiteral("7:40:2.1"));
    // A given hash wins, trimmed. Only without one is the hash worked out, and then from the
    // trimmed text, so spaces around it make no difference.
    QCOMPARE(SessionSyncService::_resolveSyncHash(QStringLiteral(" text "), QStringLiteral(" abc ")), QStringLiteral("abc"));
    QCOMPARE(SessionSyncService::_resolveSyncHash(QStringLiteral(" text "), QString()), PinHasher::hash(QStringLiteral("text")));
    // Puts the student in front of keys that lack it: "40:1.1" becomes "9:40:1.1" with its time
    // unchanged, which makes local times comparable with the items of a manifest.
    QHash<QString, QDateTime> times{{QStringLiteral("40:1.1"), kT0}};
    QCOMPARE(SessionSyncService::_scopeProgressUpdatedAtByStudentRemoteId(times, 9).value(QStringLiteral("9:40:1.1")), kT0);
    // An underscore and a long run of digits count as a version mark: the 13 digits here go. The
    // nine digits in the next line are too few and remain part of the name.
    QCOMPARE(SessionSyncService::_stripVersionSuffix(QStringLiteral(" Algebra_1700000000123 ")), QStringLiteral("Algebra"));
    QCOMPARE(SessionSyncService::_stripVersionSuffix(QStringLiteral("Algebra_123456789")), QStringLiteral("Algebra_123456789"));
}

void TestSessionSyncDownload::placement()
{
    Backend backend;
    // Neither device has keys: placing users and courses works on the local database alone. The
    // remote ids from 501 to 504 therefore need no account on the server.
    Device teacher(backend.server, backend.tess, QStringLiteral("tess"), QStringLiteral("teacher"), false);
    Device student(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"), false);
    AppDatabase &db = teacher.db();
    SessionSyncService &sync = *teacher.sync;

    // Unknown student: a placeholder under this teacher, named as given or
    // after the remote id, with a free name.
    const qint64 sam = sync._resolveLocalStudentId(teacher.user, 501, QStringLiteral(" Sam "));
    QCOMPARE(db.getUserById(sam)->username, QStringLiteral("Sam"));
    QCOMPARE(db.getUserById(sam)->teacherId, OptInt(teacher.user.id));
    QCOMPARE(db.getUserById(sam)->pinHash, AppDatabase::_remoteUserPlaceholderPinHash());
    QCOMPARE(db.getUserById(sync._resolveLocalStudentId(teacher.user, 502, std::nullopt))->username,
             QStringLiteral("student_502"));
    // The name is taken by student 501, and a name must not merge two accounts into one user, so
    // 503 gets the next free form, "Sam_1".
    QCOMPARE(db.getUserById(sync._resolveLocalStudentId(teacher.user, 503, QStringLiteral("Sam")))->username,
             QStringLiteral("Sam_1"));
    // A known student of another teacher moves to this one.
    const qint64 other = db.createUser(QStringLiteral("other"), QStringLiteral("h"), QStringLiteral("teacher"));
    // Kim is found by remote id 504. The name passed in is ignored for a user who exists already:
    // only the teacher changes, not the username.
    const qint64 kim = db.createUser(QStringLiteral("kim"), QStringLiteral("h"), QStringLiteral("student"), other, 504);
    QCOMPARE(sync._resolveLocalStudentId(teacher.user, 504, QStringLiteral("ignored")), kim);
    QCOMPARE(db.getUserById(kim)->teacherId, OptInt(teacher.user.id));
    QCOMPARE(db.getUserById(kim)->username, QStringLiteral("kim"));
    // The signed-in student is itself; a teacher id naming it is refused.
    const qint64 users = qint64(student.db().selectRows<User>().size());
    QCOMPARE(student.sync->_resolveLocalStudentId(student.user, backend.amy, QStringLiteral("x")), student.user.id);
    // A teacher id of 0 means that none was given. The result is empty and no placeholder is made;
    // _placeCourse() accepts such an empty teacher.
    QCOMPARE(student.sync->_resolveLocalTeacherId(student.user, 0), std::optional<qint64>());
    try {
        student.sync->_resolveLocalTeacherId(student.user, backend.amy);
        QFAIL("no error");
    } catch (const StateError &e) {
        QCOMPARE(e.message(), QStringLiteral("Teacher remote id maps to non-teacher current user."));
    }
    QCOMPARE(qint64(student.db().selectRows<User>().size()), users);
    QCOMPARE(sync._resolveLocalTeacherId(teacher.user, backend.tess), std::optional<qint64>(teacher.user.id));

    // Courses: found by subject without the version suffix, case or spacing.
    const qint64 algebra =
        db.createCourseVersion(teacher.user.id, QStringLiteral("Algebra_1700000000123"), std::nullopt, 3, QString());
    // The stored "Algebra_1700000000123" and the given "  ALGEBRA " both come down to the same
    // subject. The course had no remote link, so this match also links it to course 40.
    QCOMPARE(sync._placeCourse(teacher.user, 40, QStringLiteral("  ALGEBRA "), teacher.user.id), algebra);
    QCOMPARE(db.getCourseVersionIdForRemoteCourse(40), std::optional<qint64>(algebra));
    // A course linked to another remote course keeps its link and is used.
    const qint64 geometry = db.createCourseVersion(teacher.user.id, QStringLiteral("Geometry"), std::nullopt, 3, QString());
    // The local course already belongs to remote course 77. It is still the one returned for 41,
    // but its link must stay at 77, or the data of 77 would lose its place.
    db.upsertCourseRemoteLink(geometry, 77);
    QCOMPARE(sync._placeCourse(teacher.user, 41, QStringLiteral("geometry"), teacher.user.id), geometry);
    QCOMPARE(db.getRemoteCourseId(geometry), std::optional<qint64>(77));
    // Nothing matches: a new course named "Course" when the subject is blank,
    // owned by the local teacher and linked.
    const qint64 created = sync._placeCourse(teacher.user, 42, QStringLiteral("  "), std::nullopt);
    QCOMPARE(db.getCourseVersionById(created)->subject, QStringLiteral("Course"));
    QCOMPARE(db.getCourseVersionById(created)->teacherId, teacher.user.id);
    QCOMPARE(db.getRemoteCourseId(created), std::optional<qint64>(42));
    // A student finds its assigned course by subject; its teacher is set.
    AppDatabase &sdb = student.db();
    const qint64 placeholderTeacher = sdb.createUser(QStringLiteral("t"), QStringLiteral("h"), QStringLiteral("teacher"));
    // The teacher id is one that no user has, so the check after the placement can tell that the
    // course was given its real teacher.
    const qint64 assigned = sdb.createCourseVersion(placeholderTeacher + 100, QStringLiteral("Algebra_1700000000999"),
                                                    std::nullopt, 3, QString());
    sdb.assignStudent(assigned, student.user.id);
    QCOMPARE(student.sync->_placeCourse(student.user, 40, QStringLiteral("algebra"), placeholderTeacher), assigned);
    QCOMPARE(sdb.getCourseVersionById(assigned)->teacherId, placeholderTeacher);
}

void TestSessionSyncDownload::sessionImportEdges()
{
    Backend backend;
    Device d(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"), false);
    const QDateTime t = kT0.addSecs(5000);
    ojson payload = sessionPayload("s-9", backend.amy, backend.tess, t);
    // Feeds an open payload straight into the import, past the download and the decryption. The
    // expected id is always "s-9" here. The steps of this test build on one another, since each
    // changes the same stored session.
    const auto import = [&](const ojson &p) {
        return d.sync->_importPayload(d.user, nlohmann::json(p), backend.tess, QStringLiteral("s-9"));
    };
    // The import returns the time of the payload. A second import of the same payload must return
    // the same and add no messages.
    QCOMPARE(import(payload), std::optional<QDateTime>(t));
    QCOMPARE(import(payload), std::optional<QDateTime>(t));
    ChatSession s = *d.sessionBySyncId(QStringLiteral("s-9"));
    QCOMPARE(d.db().getMessagesForSession(s.id).size(), size_t(2)); // once, not twice

    // A newer payload without end time and control state: the end time is
    // cleared, the control state kept; a message without time gets now.
    payload.erase("ended_at");
    payload.erase("control_state_json");
    payload["updated_at"] = timeStd(t.addSecs(60));
    payload["messages"] = ojson::array({{{"role", "user"}, {"content", " hi "}}});
    // The stored time can only be bounded, not predicted. A second of slack keeps the comparison
    // true if the import stamps the message with a slightly coarser time.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    import(payload);
    // Read again after each import: the row in hand is a copy and does not follow the database.
    s = *d.sessionBySyncId(QStringLiteral("s-9"));
    QCOMPARE(s.endedAt, OptTime());
    QCOMPARE(s.controlStateJson, OptText(QStringLiteral("{\"turn\":3}")));
    // The student's own messages that the newer copy lacks stay beside its
    // own, and the session is to be uploaded with all of them.
    const std::vector<ChatMessage> messages = d.db().getMessagesForSession(s.id);
    // Two messages from the first payload and "hi", trimmed, from the second. Replacing the list
    // instead of joining it would leave one message and lose the student's own.
    QCOMPARE(messages.size(), size_t(3));
    QCOMPARE(messages[0].content, QStringLiteral("What is 1/2 + 1/4?"));
    QCOMPARE(messages[1].content, QStringLiteral("3/4"));
    QCOMPARE(messages[2].content, QStringLiteral("hi"));
    QVERIFY(messages[2].createdAt >= before);
    QVERIFY(SessionSyncService::_hasUnsentChanges(s));

    // The local copy changed after the payload: nothing changes.
    ChatSessionsCompanion touch;
    touch.title = OptText(QStringLiteral("renamed here"));
    // An hour after t, while the next payload is at t + 120 s, so the local copy counts as the
    // newer one and the rename must survive.
    touch.syncUpdatedAt = OptTime(t.addSecs(3600));
    d.db().update(touch, QStringLiteral("id = ?"), {s.id});
    payload["updated_at"] = timeStd(t.addSecs(120));
    // The time of the payload comes back even though nothing was applied, so the return value does
    // not tell whether the session changed.
    QCOMPARE(import(payload), std::optional<QDateTime>(t.addSecs(120)));
    QCOMPARE(d.sessionBySyncId(QStringLiteral("s-9"))->title, OptText(QStringLiteral("renamed here")));

    // Without a kp key: knowledge point "session" and no course node.
    ojson bare = sessionPayload("s-10", backend.amy, backend.tess, t);
    bare.erase("kp_key");
    d.sync->_importPayload(d.user, nlohmann::json(bare), backend.tess, QStringLiteral("s-10"));
    const ChatSession b = *d.sessionBySyncId(QStringLiteral("s-10"));
    QCOMPARE(b.kpKey, QStringLiteral("session"));
    QVERIFY(!d.db().getCourseNodeByKey(b.courseVersionId, QStringLiteral("session")));

    // Refusals.
    const auto refusal = [&](ojson p, const QString &expectedId) {
        try {
            d.sync->_importPayload(d.user, nlohmann::json(p), backend.tess, expectedId);
        } catch (const StateError &e) {
            return e.message();
        }
        return QString();
    };
    // An id of spaces is reported as missing, not as a mismatch with "s-9": the check for a blank
    // id comes before the comparison.
    ojson noId = payload;
    noId["session_sync_id"] = "  ";
    QCOMPARE(refusal(noId, QStringLiteral("s-9")), QStringLiteral("Session sync id missing."));
    ojson noCourse = payload;
    noCourse.erase("course_id");
    QCOMPARE(refusal(noCourse, QStringLiteral("s-9")), QStringLiteral("Session payload missing course or student id."));
    QCOMPARE(refusal(payload, QStringLiteral("s-1")), QStringLiteral("Session payload sync id mismatch."));
}

void TestSessionSyncDownload::fieldReaders_data()
{
    QTest::addColumn<QString>("reader");
    // The value is parsed as JSON, so the quotes matter: "\"1\"" is the text 1 and "1" the number
    // 1. Both are accepted for a flag, but they take different ways through the reader.
    QTest::addColumn<QString>("value"); // JSON text
    QTest::addColumn<QString>("expected"); // result as text, or the error

    const QString litInvalid = QStringLiteral("Progress payload field \"lit\" invalid.");
    QTest::newRow("int") << "int" << "42" << "42";
    // Fractions are cut towards zero, not rounded: -7.9 gives -7 and not -8.
    QTest::newRow("int from float") << "int" << "-7.9" << "-7";
    QTest::newRow("int from text") << "int" << "\" 12 \"" << "12";
    QTest::newRow("int from bad text") << "int" << "\"12a\"" << "Progress payload field \"lit\" invalid.";
    QTest::newRow("int from null") << "int" << "null" << "Progress payload field \"lit\" invalid.";
    QTest::newRow("bool true") << "bool" << "true" << "true";
    QTest::newRow("bool TRUE text") << "bool" << "\" TRUE \"" << "true";
    QTest::newRow("bool 1 text") << "bool" << "\"1\"" << "true";
    QTest::newRow("bool number 1") << "bool" << "1" << "true";
    QTest::newRow("bool number 0") << "bool" << "0" << "false";
    // Only 0 and 1 count as flags. Another number or a word such as "yes" is an error, so damaged
    // data is refused and not quietly read as true or false.
    QTest::newRow("bool number 2") << "bool" << "2" << litInvalid;
    QTest::newRow("bool yes") << "bool" << "\"yes\"" << litInvalid;
    // The nullable reader takes null for "not known", where the int reader reports an error. It
    // still refuses unreadable text, and its message names its own field, summary_valid.
    QTest::newRow("nullable absent") << "nullable" << "null" << "none";
    QTest::newRow("nullable false") << "nullable" << "\"false\"" << "false";
    QTest::newRow("nullable maybe") << "nullable" << "\"maybe\""
                                    << "Progress payload field \"summary_valid\" invalid.";
    // Text is handed on with its spaces; trimming is left to the callers that need it.
    QTest::newRow("string kept") << "string" << "\" a \"" << " a ";
    QTest::newRow("string number") << "string" << "3" << litInvalid;
    QTest::newRow("string required absent") << "string" << "null" << litInvalid;
    QTest::newRow("string optional absent") << "optional string" << "null" << "";
}

void TestSessionSyncDownload::fieldReaders()
{
    QFETCH(QString, reader);
    QFETCH(QString, value);
    QFETCH(QString, expected);

    const nlohmann::json v = nlohmann::json::parse(value.toStdString());
    // The readers put this name into their messages, which is why the expected errors speak of
    // "lit" for integers and strings as well.
    const QString field = QStringLiteral("lit");
    QString result;
    // An error message becomes the result like a value, so one column can hold both outcomes. The
    // last branch serves both string readers: its third argument is true for "string", which makes
    // an absent value an error, and false for "optional string".
    try {
        if (reader == QLatin1String("int"))
            result = QString::number(SessionSyncService::_parsePayloadInt(v, field));
        else if (reader == QLatin1String("bool"))
            result = SessionSyncService::_parsePayloadBool(v, field) ? QStringLiteral("true") : QStringLiteral("false");
        else if (reader == QLatin1String("nullable")) {
            const std::optional<bool> b = SessionSyncService::_parsePayloadNullableBool(v);
            result = !b ? QStringLiteral("none") : *b ? QStringLiteral("true") : QStringLiteral("false");
        } else
            result = SessionSyncService::_parsePayloadString(v, field, reader == QLatin1String("string"));
    } catch (const StateError &e) {
        result = e.message();
    }
    QCOMPARE(result, expected);
}

void TestSessionSyncDownload::clockMovedBetweenSyncs_data()
{
    QTest::addColumn<qint64>("shift");
    QTest::addColumn<bool>("syncDuringShift");
    QTest::addColumn<bool>("tabletSyncsBetween");
    // Three rows for each direction, six in all. In the third the tablet downloads the first state
    // before the clock moves, so it has an old copy to bring up to date and not a new session to
    // receive.
    for (const qint64 shift : {qint64(-3600), qint64(3600)}) {
        const char *way = shift < 0 ? "back" : "forward";
        QTest::addRow("clock %s, no sync meanwhile", way) << shift << false << false;
        QTest::addRow("clock %s, a sync meanwhile", way) << shift << true << false;
        QTest::addRow("clock %s, second device syncs between", way) << shift << true << true;
    }
}

// Turns and progress written while the clock stood an hour off, then after
// it was put right: none is replaced by the server's older copy, and all
// reach the server and the student's other device, whatever the times say.
void TestSessionSyncDownload::clockMovedBetweenSyncs()
{
    QFETCH(qint64, shift);
    QFETCH(bool, syncDuringShift);
    QFETCH(bool, tabletSyncsBetween);
    Backend backend;
    Device laptop(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    Device tablet(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    Device teacher(backend.server, backend.tess, QStringLiteral("tess"), QStringLiteral("teacher"));
    // Starts without a shift and is the guard that resets the clock at the end. Only the laptop
    // acts during the wrong hour, so the shift stands for a fault of its clock alone.
    ClockShift clock(0);

    const qint64 course = enrolledCourse(laptop, backend, QStringLiteral("1 One\n1.1 A\n1.2 B\n1.3 C"));
    const qint64 session = syncedSession(laptop, course, QStringLiteral("1.1"), QStringLiteral("s-clock"));
    say(laptop, session, QStringLiteral("one"));
    say(laptop, session, QStringLiteral("two"));
    laptop.db().setProgressLit(laptop.user.id, course, QStringLiteral("1.1"), false, 50);
    laptop.run();
    // The starting point: the server has "one", "two" and 50 percent, and the laptop has nothing
    // left to send.
    QVERIFY(laptop.db().getSessionsChangedForSync().empty());
    if (tabletSyncsBetween)
        tablet.run();

    // With -3600, "three" and "four" carry times an hour before "one". With 3600 they lie nearly
    // an hour after "five", which is written at 120. In both cases the messages must keep the
    // order of writing, and the later progress must win although its time may be the older one.
    clock.set(shift);
    say(laptop, session, QStringLiteral("three"));
    say(laptop, session, QStringLiteral("four"));
    laptop.db().setProgressLit(laptop.user.id, course, QStringLiteral("1.1"), false, 80);
    laptop.db().setProgressLit(laptop.user.id, course, QStringLiteral("1.2"), false, 70);
    if (syncDuringShift)
        laptop.run();

    // Put right, two minutes on; one more turn and row.
    clock.set(120);
    say(laptop, session, QStringLiteral("five"));
    laptop.db().setProgressLit(laptop.user.id, course, QStringLiteral("1.3"), false, 30);
    const QStringList all{"one", "two", "three", "four", "five"};
    // The laptop runs first, so its changes are on the server when the other two download in the
    // same cycle. Its own messages are checked after each cycle, so a loss that a later cycle
    // would repair is noticed too.
    for (int cycle = 1; cycle <= 3; ++cycle) {
        clock.set(120 * cycle);
        laptop.run();
        tablet.run();
        teacher.run();
        QCOMPARE(contents(laptop, session), all);
    }
    QVERIFY(laptop.db().getSessionsChangedForSync().empty());

    for (Device *d : {&tablet, &teacher}) {
        const std::optional<ChatSession> copy = d->sessionBySyncId(QStringLiteral("s-clock"));
        QVERIFY(copy);
        QCOMPARE(contents(*d, copy->id), all);
    }
    const qint64 onTablet = linkedCourse(tablet);
    // The values written last for each row. The 80 for 1.1 replaced the 50 that the server already
    // had, and with the clock set back it did so under an older time.
    const QList<std::pair<QString, qint64>> rows{{"1.1", 80}, {"1.2", 70}, {"1.3", 30}};
    for (const auto &[kp, percent] : rows) {
        const std::optional<ProgressEntry> p = tablet.db().getProgress(tablet.user.id, onTablet, kp);
        QVERIFY2(p, qPrintable(kp));
        QCOMPARE(p->litPercent, percent);
    }
}

void TestSessionSyncDownload::twoDevicesContinueOneSession_data()
{
    // The cases differ in who writes first and who has synced when the common cycles start. In the
    // first two, the device that wrote later also sends first, so the other still holds older,
    // unsent messages when it meets a newer copy on the server.
    QTest::addColumn<QString>("order");
    QTest::newRow("laptop first") << "laptop first";
    QTest::newRow("desktop first") << "desktop first";
    QTest::newRow("both offline") << "both offline";
    QTest::newRow("a turn during the other's download") << "during download";
}

// One student continues one session on two devices between syncs: after
// the cycles every turn of both is on both devices and on the server (what
// a third device and the teacher download), and the cycles then stop
// uploading.
void TestSessionSyncDownload::twoDevicesContinueOneSession()
{
    QFETCH(QString, order);
    Backend backend;
    Device laptop(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    Device desktop(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    Device teacher(backend.server, backend.tess, QStringLiteral("tess"), QStringLiteral("teacher"));
    ClockShift clock(0);
    qint64 step = 0;
    // Each call moves the clock another two minutes from the real time: 120, 240, 360 and so on.
    // This keeps the steps apart in time without waiting.
    const auto later = [&] { clock.set(120 * ++step); };

    const qint64 course = enrolledCourse(laptop, backend, QStringLiteral("1 One\n1.1 A"));
    const qint64 onLaptop = syncedSession(laptop, course, QStringLiteral("1.1"), QStringLiteral("s-two"));
    turn(laptop, onLaptop, QStringLiteral("first"));
    laptop.run();
    later();
    // The desktop gets the session by download, so both devices start from the same version under
    // one sync id but with different local row ids.
    desktop.run();
    const qint64 onDesktop = desktop.sessionBySyncId(QStringLiteral("s-two"))->id;
    QCOMPARE(contents(desktop, onDesktop), contents(laptop, onLaptop));

    later();
    if (order == QLatin1String("laptop first")) {
        turn(desktop, onDesktop, QStringLiteral("desktop"));
        later();
        turn(laptop, onLaptop, QStringLiteral("laptop"));
        laptop.run();
    } else if (order == QLatin1String("desktop first")) {
        turn(laptop, onLaptop, QStringLiteral("laptop"));
        later();
        turn(desktop, onDesktop, QStringLiteral("desktop"));
        desktop.run();
    } else if (order == QLatin1String("both offline")) {
        // Neither device syncs here, so both enter the cycles with unsent turns on top of the same
        // server version.
        turn(laptop, onLaptop, QStringLiteral("laptop"));
        later();
        turn(desktop, onDesktop, QStringLiteral("desktop"));
    } else {
        turn(laptop, onLaptop, QStringLiteral("laptop"));
        laptop.run();
        later();
        // The desktop's turn is stored while its download of the laptop's
        // copy is on the way.
        backend.server.holdAnswers("/api/sync/download-fetch");
        bool written = false;
        // The timer fires while desktop.run() waits in its event loop. That is the only way to
        // write to the database in the middle of a run on the same thread.
        QTimer poll;
        poll.setInterval(2);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (written || !backend.server.lastRequest("/api/sync/download-fetch"))
                return;
            // Set before the turn is stored, so a further tick cannot store it twice. The answer
            // must be released here: the run is waiting for it and would not end otherwise.
            written = true;
            turn(desktop, onDesktop, QStringLiteral("desktop"));
            backend.server.releaseHeld();
        });
        const int fetches = backend.fetchCount();
        poll.start();
        desktop.run();
        poll.stop();
        QVERIFY(written);
        // Exactly one fetch in this run: the turn written meanwhile must not start the download
        // over again.
        QCOMPARE(backend.fetchCount(), fetches + 1);
    }

    QStringList all;
    for (const char *name : {"first", "laptop", "desktop"})
        for (const char *role : {"user", "assistant"})
            all << QStringLiteral("%1 %2").arg(QLatin1String(name), QLatin1String(role));
    // Compares sorted lists, because the order of the two devices' turns depends on the case. Lost
    // messages show up, and so do doubled ones, since those make the list longer.
    const auto holdsAll = [&](Device &d, qint64 session) {
        QStringList held = contents(d, session);
        held.sort();
        QStringList expected = all;
        expected.sort();
        return held == expected;
    };
    for (int cycle = 1; cycle <= 3; ++cycle) {
        later();
        desktop.run();
        laptop.run();
        // After the first cycle the desktop may still lack the laptop's turn: it runs before the
        // laptop, which may not have sent anything yet. From the second cycle on, both must hold
        // the six messages.
        if (cycle >= 2) {
            QVERIFY2(holdsAll(laptop, onLaptop), qPrintable(contents(laptop, onLaptop).join(u',')));
            QVERIFY2(holdsAll(desktop, onDesktop), qPrintable(contents(desktop, onDesktop).join(u',')));
        }
    }
    // The two copies agree, each in time order, and nothing is left to send.
    QCOMPARE(contents(desktop, onDesktop), contents(laptop, onLaptop));
    // One session row on each device: the two versions were joined under their sync id and not
    // filed side by side.
    for (Device *d : {&laptop, &desktop}) {
        QVERIFY(d->db().getSessionsChangedForSync().empty());
        QCOMPARE(d->db().selectRows<ChatSession>().size(), size_t(1));
    }
    // No upload loop: a further cycle sends nothing.
    const auto uploads = [&] {
        // Counts the requests whose path begins with the upload address; rfind with position 0
        // looks at the start of the path only.
        int n = 0;
        for (const auto &r : backend.server.requests())
            n += r.path.rfind("/api/sessions/sync/upload", 0) == 0;
        return n;
    };
    // If a merge marked the session as changed each time, the two devices would send it back and
    // forth for good. After the cycles above, one more must add no upload.
    const int sent = uploads();
    later();
    desktop.run();
    laptop.run();
    QCOMPARE(uploads(), sent);

    // The server's copy: what a third device and the teacher download.
    Device tablet(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    // Neither device has taken part so far. What they receive comes from the server's copy alone
    // and shows that it holds both turns, whatever the two writers keep locally.
    for (Device *d : {&tablet, &teacher}) {
        d->run();
        const std::optional<ChatSession> copy = d->sessionBySyncId(QStringLiteral("s-two"));
        QVERIFY(copy);
        QVERIFY2(holdsAll(*d, copy->id), qPrintable(contents(*d, copy->id).join(u',')));
    }
}

// What Take Server Copy names as existing only here: sessions the server
// never had and the messages written since the server's copy, not every
// message of a changed session.
void TestSessionSyncDownload::localOnlyCountsWhatTheServerLacks()
{
    Backend backend;
    Device laptop(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    Device teacher(backend.server, backend.tess, QStringLiteral("tess"), QStringLiteral("teacher"));
    ClockShift clock(0);
    qint64 step = 0;
    const auto later = [&] { clock.set(120 * ++step); };
    const qint64 course = enrolledCourse(laptop, backend, QStringLiteral("1 One\n1.1 A\n1.2 B"));
    // Returns the sessions first and then the messages, so {1, 2} reads as one session with two
    // messages that exist only on that device.
    const auto count = [](Device &d) {
        const SessionSyncService::LocalOnlyData only = d.sync->countLocalOnlyData(d.user);
        return QList<qint64>{only.sessions, only.messages};
    };
    using Counts = QList<qint64>;

    const qint64 session = syncedSession(laptop, course, QStringLiteral("1.1"), QStringLiteral("s-count"));
    turn(laptop, session, QStringLiteral("one"));
    turn(laptop, session, QStringLiteral("two"));
    // Two turns of two messages each. The session was never sent, so all four count.
    QCOMPARE(count(laptop), (Counts{1, 4}));
    laptop.run();
    QCOMPARE(count(laptop), (Counts{0, 0}));

    // Two messages written after the upload, of six; then a new session.
    later();
    turn(laptop, session, QStringLiteral("three"));
    // The changed session counts as one, but only its two new messages do; the four that were
    // uploaded are on the server.
    QCOMPARE(count(laptop), (Counts{1, 2}));
    const qint64 fresh = syncedSession(laptop, course, QStringLiteral("1.2"), QStringLiteral("s-fresh"));
    turn(laptop, fresh, QStringLiteral("new"));
    // Two messages of "three" in the known session and two in the new one.
    QCOMPARE(count(laptop), (Counts{2, 4}));
    laptop.run();
    QCOMPARE(count(laptop), (Counts{0, 0}));

    // A downloaded copy is on the server as it is: only what follows counts.
    Device desktop(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    later();
    desktop.run();
    const qint64 onDesktop = desktop.sessionBySyncId(QStringLiteral("s-count"))->id;
    QCOMPARE(count(desktop), (Counts{0, 0}));
    turn(desktop, onDesktop, QStringLiteral("desk"));
    // The messages that came with the download are on the server already, so only the two written
    // here afterwards count.
    QCOMPARE(count(desktop), (Counts{1, 2}));
    later();
    desktop.run();
    QCOMPARE(count(desktop), (Counts{0, 0}));

    // The laptop writes before it has the desktop's turn: its own turn counts;
    // once merged and sent, nothing does.
    later();
    turn(laptop, session, QStringLiteral("lap"));
    QCOMPARE(count(laptop), (Counts{1, 2}));
    // This run both fetches the desktop's turn and sends the laptop's. The ten messages checked
    // below are five turns: one, two, three, desk and lap.
    laptop.run();
    QCOMPARE(count(laptop), (Counts{0, 0}));
    QCOMPARE(laptop.db().getMessagesForSession(session).size(), size_t(10));
}

void TestSessionSyncDownload::forcePullOfStudent()
{
    Backend backend;
    Device laptop(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    Device tablet(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    const QDateTime t = kT0.addSecs(100);
    backend.server.putSyncItem("session", sessionEntry(laptop, sessionPayload("srv", backend.amy, backend.tess, t),
                                                       backend.amy));
    tablet.download();
    // Local data that the server does not hold, with a model call.
    AppDatabase &db = tablet.db();
    const qint64 course = linkedCourse(tablet);
    // A session without a sync id or an upload, so the pull cannot bring it back. Its message and
    // model call depend on it and have to go with it.
    const qint64 localOnly = db.insert(ChatSessionsCompanion::insert(tablet.user.id, course, QStringLiteral("9")));
    db.insert(ChatMessagesCompanion::insert(localOnly, QStringLiteral("user"), QStringLiteral("mine")));
    LlmCallsCompanion call = LlmCallsCompanion::insert(QStringLiteral("h"), QStringLiteral("learn_init"), QStringLiteral("p"),
                                                       QStringLiteral("m"), QStringLiteral("u"), QStringLiteral("LIVE"));
    call.sessionId = OptInt(localOnly);
    db.insert(call);
    db.upsertProgressFromSync(tablet.user.id, course, QStringLiteral("9.1"), true, 100, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, t);
    // An upload record with no session behind it. The pull resets the download records so that
    // everything is fetched again, and this one shows that upload records are left alone.
    tablet.states->writeItemStateNow(QStringLiteral("u"), QStringLiteral("session_upload"), t, t, tablet.remote(),
                                     QStringLiteral("x"));
    // Another user's rows stay.
    const qint64 other = db.createUser(QStringLiteral("zed"), QStringLiteral("h"), QStringLiteral("student"));
    // Another local user's session in the same course: the clearing must go by student and not by
    // course.
    const qint64 otherSession = db.insert(ChatSessionsCompanion::insert(other, course, QStringLiteral("1")));

    const int fetches = backend.fetchCount();
    runTask(tablet.sync->forcePullFromServer(tablet.user));
    QCOMPARE(backend.fetchCount(), fetches + 1); // the ETag and states were reset
    // The local-only session is gone with its message, its model call and the progress row. The
    // counts below may look at whole tables, because this test put no other calls or progress into
    // them.
    QVERIFY(!db.getSession(localOnly));
    QCOMPARE(db.selectRows<ChatMessage>(QStringLiteral("session_id = ?"), {localOnly}).size(), size_t(0));
    QCOMPARE(db.selectRows<LlmCall>().size(), size_t(0));
    QCOMPARE(db.selectRows<ProgressEntry>().size(), size_t(0));
    QVERIFY(db.getSession(otherSession));
    // Looked up again by sync id, since the old row was cleared and the pulled copy is a new one
    // with a local id of its own.
    const ChatSession pulled = *tablet.sessionBySyncId(QStringLiteral("srv"));
    QCOMPARE(db.getMessagesForSession(pulled.id).size(), size_t(2));
    QVERIFY(tablet.state(QStringLiteral("session_upload"), QStringLiteral("x")));
    // A pull finishes like an ordinary download: it records the time of the run and stores a fresh
    // ETag, so the next run need not fetch everything again.
    QVERIFY(runTask(tablet.states->readRunAt(QStringLiteral("session_sync_run_download"), tablet.remote())));
    QVERIFY(runTask(tablet.states->readListEtag(tablet.remote(), QStringLiteral("student"))));
    QVERIFY(!tablet.sync->isRunning());
}

void TestSessionSyncDownload::forcePullOfTeacher()
{
    Backend backend;
    Device laptop(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    Device teacher(backend.server, backend.tess, QStringLiteral("tess"), QStringLiteral("teacher"));
    const QDateTime t = kT0.addSecs(100);
    backend.server.putSyncItem("session", sessionEntry(laptop, sessionPayload("srv", backend.amy, backend.tess, t),
                                                       backend.amy));
    teacher.download();
    AppDatabase &db = teacher.db();
    // A session in the teacher's own name that the server does not know. For a teacher the pull
    // must not clear local sessions, so it has to be there at the end.
    const qint64 own = db.insert(ChatSessionsCompanion::insert(teacher.user.id, linkedCourse(teacher), QStringLiteral("1")));
    // The downloaded copy is lost locally; an ordinary run would not fetch it again.
    db.deleteWhere<ChatSession>(QStringLiteral("sync_id = ?"), {QStringLiteral("srv")});
    // The server's list has not changed since the first download, so this run leaves the gap as it
    // is.
    teacher.download();
    QVERIFY(!teacher.sessionBySyncId(QStringLiteral("srv")));

    // The pull drops the stored ETag and the download records first. The session therefore counts
    // as new and comes back.
    runTask(teacher.sync->forcePullFromServer(teacher.user));
    QVERIFY(teacher.sessionBySyncId(QStringLiteral("srv")));
    QVERIFY(db.getSession(own));

    // Without a key pair the pull is refused before anything is touched.
    User keyless = teacher.user;
    // No key pair was stored on this device for the id 9999. Only the copy of the user is changed,
    // not the row in the database.
    keyless.remoteUserId = 9999;
    try {
        runTask(teacher.sync->forcePullFromServer(keyless));
        // QFAIL leaves the test, so a pull that goes through without an exception is reported as a
        // failure.
        QFAIL("no error");
    } catch (const StateError &e) {
        QCOMPARE(e.message(), QStringLiteral("Session sync key is not ready. Log out and log in again first."));
    }
    keyless.remoteUserId = std::nullopt;
    try {
        runTask(teacher.sync->forcePullFromServer(keyless));
        QFAIL("no error");
    } catch (const StateError &e) {
        QCOMPARE(e.message(), QStringLiteral("Remote user id missing."));
    }
    // The two refusals must not leave the service marked as running, or later syncs would be
    // turned away.
    QVERIFY(!teacher.sync->isRunning());
}

void TestSessionSyncDownload::forcePullWhileRunningReturns()
{
    Backend backend;
    Device tablet(backend.server, backend.amy, QStringLiteral("amy"), QStringLiteral("student"));
    AppDatabase &db = tablet.db();
    const qint64 course = db.createCourseVersion(tablet.user.id, QStringLiteral("C"), std::nullopt, 1, QString());
    const qint64 session = db.insert(ChatSessionsCompanion::insert(tablet.user.id, course, QStringLiteral("1")));
    // Slow answers keep the first pull waiting for the server while the lines below start a second
    // one.
    backend.server.setResponseDelay(std::chrono::milliseconds(50));
    // A QCoro task begins at the call and runs until it first has to wait. By the time this
    // returns, the running mark is set and the student's data is cleared, which the next two lines
    // check.
    QCoro::Task<void> first = tablet.sync->forcePullFromServer(tablet.user);
    QVERIFY(tablet.sync->isRunning());
    QVERIFY(!db.getSession(session)); // the first pull cleared the student's data
    // Written after the clearing, as a probe: if the second pull did any work of its own, it would
    // delete this session too.
    const qint64 again = db.insert(ChatSessionsCompanion::insert(tablet.user.id, course, QStringLiteral("2")));
    runTask(tablet.sync->forcePullFromServer(tablet.user)); // returns at once
    QVERIFY(db.getSession(again));
    // The first pull has to be finished here. It still uses the tablet and the server, which are
    // destroyed when the test returns.
    runTask(std::move(first));
    QVERIFY(!tablet.sync->isRunning());
}

// Starts the tests with a core application and no GUI. The event loop it provides is needed for
// the timer and the coroutine tasks; the include below brings in the code moc generates for a
// Q_OBJECT class defined in a .cpp.
QTEST_GUILESS_MAIN(TestSessionSyncDownload)
#include "tst_session_sync_download.moc"
