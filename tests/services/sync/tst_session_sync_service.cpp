#include "db/app_database.h"
#include "services/bundles/remote_teacher_identity_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/sync/session_crypto_service.h"
#include "services/sync/session_sync_api_service.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/sync_state_repository.h"
#include "services/sync/sync_text_forms.h"
#include "services/sync/user_key_service.h"
#include "support/fake_backend_server.h"
#include "support/fake_key_holder.h"
#include "support/session_sync_fixture.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QRegularExpression>

#include <coroutine>
#include <map>
#include <QtTest>

namespace {
// Hands out the store key only when the test opens the gate, so that a call
// reading the key pair waits there.
class GatedKeyHolder : public SecureStoreKeyHolder {
public:
    // The key is given from outside so that it can equal the one the storage was first written
    // with.
    explicit GatedKeyHolder(QByteArray k) : key(std::move(k)) {}
    // Awaiter that always suspends, since await_ready answers false, and leaves the coroutine's
    // handle in the holder. Nothing resumes it until open() is called.
    struct Gate {
        GatedKeyHolder *holder;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) noexcept { holder->waiting = h; }
        void await_resume() const noexcept {}
    };
    // The call is counted before the wait, so a test can see that a caller has arrived while it is
    // still held. The key is copied out only after the gate opens.
    QCoro::Task<QByteArray> loadOrCreateKey() override
    {
        ++calls;
        co_await Gate{this};
        co_return QByteArray(key);
    }
    // Needs a caller at the gate, as resuming an empty handle is undefined. The handle is taken
    // out before resuming because the resumed code may ask for the key again and store a new
    // handle, which clearing afterwards would wipe out.
    void open()
    {
        const auto h = std::exchange(waiting, {});
        h.resume();
    }
    QByteArray key;
    // Room for one waiting caller; a second one arriving before open() would overwrite the first
    // handle.
    std::coroutine_handle<> waiting;
    int calls = 0;
};

// Reads the stored run time for the fixture's own remote user. An empty result means the category
// has no completed run on record.
std::optional<QDateTime> runAt(SessionSyncFixture &f, const QString &category)
{
    return runTask(f.states->readRunAt(category, f.remoteUserId));
}

const QString kDownload = QStringLiteral("download");
const QString kProgress = QStringLiteral("progress");
const QString kSessions = QStringLiteral("sessions");

// The categories seen at work in the stand-in's log from request `from` on,
// in order; the course-key look-ups, shared by both uploads, are left out.
QStringList categoriesSeen(const SessionSyncFixture &f, size_t from)
{
    // Several endpoints count as one category, for example the chunk batch and the plain batch of
    // the progress upload, so the order checks do not depend on which of them the service picks.
    static const std::map<std::string, QString> byPath = {
        {"/api/sync/download-manifest", kDownload},
        {"/api/sync/download-fetch", kDownload},
        {"/api/progress/sync/chunks/upload-batch", kProgress},
        {"/api/progress/sync/upload-batch", kProgress},
        {"/api/sessions/sync/upload-batch", kSessions},
        {"/api/sessions/sync/upload", kSessions},
    };
    // Works on a copy of the log, so the indexes stay valid through the loop.
    const auto requests = f.server.requests();
    QStringList seen;
    for (size_t i = from; i < requests.size(); ++i) {
        const auto it = byPath.find(requests[i].path);
        // Neighbouring requests of the same category collapse into one entry: manifest, fetch,
        // chunk batch gives download, progress. A category that came back after another one would
        // be listed twice, so interleaved runs fail the comparison as well.
        if (it != byPath.end() && (seen.isEmpty() || seen.last() != it->second))
            seen << it->second;
    }
    return seen;
}

// Turns the short names used in the test data into the keys under which run times are stored. Any
// name other than download or progress is taken as the session upload.
const QString &categoryKey(const QString &name)
{
    if (name == kDownload)
        return SessionSyncService::kCategoryDownload;
    if (name == kProgress)
        return SessionSyncService::kCategoryProgressUpload;
    return SessionSyncService::kCategorySessionUpload;
}

// A progress row of the student's other device, stored on the stand-in as
// that device uploads it, so that the download has something to fetch.
void putOtherDeviceRow(SessionSyncFixture &f, qint64 remoteCourseId, const QString &kpKey, qint64 percent)
{
    // Dated five minutes before the fixture's clock, so the row is older than the moment of the
    // run that fetches it.
    ProgressEntry row{};
    row.kpKey = kpKey;
    row.litPercent = percent;
    row.updatedAt = f.now.addSecs(-300);
    CourseKeyBundle keys;
    keys.teacherUserId = f.teacherRemoteId;
    keys.studentUserId = f.remoteUserId;
    // The payload comes from the service's own builder and the envelope from the real crypto
    // service, so the download meets the same form that an upload produces.
    const auto payload = SessionSyncService::_buildProgressPayload(row, remoteCourseId, QStringLiteral("Math"), keys);
    // Encrypted for both teacher and student. The student's key has to be among the recipients, or
    // the fixture's user could not open the row when it is downloaded.
    const EncryptedEnvelope envelope = runTask(f.crypto.encryptPayload(
        payload, {{f.teacherRemoteId, f.teacherKeys.publicKey}, {f.remoteUserId, f.userKeys.publicKey}}));
    const SyncTextForms::WireEnvelope wire = SyncTextForms::wireEnvelope(envelope);
    f.server.putSyncItem("progress_row", {{"course_id", remoteCourseId},
                                          {"kp_key", kpKey.toStdString()},
                                          {"updated_at", SyncTextForms::timeText(row.updatedAt).toStdString()},
                                          {"envelope", wire.base64.toStdString()},
                                          {"envelope_hash", wire.hash.toStdString()},
                                          {"student_user_id", f.remoteUserId},
                                          {"uploader_user_id", f.remoteUserId}});
}
} // namespace

// QtTest runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. Each test builds its own server and database, so no state passes from one to the
// next.
class TestSessionSyncService : public QObject {
    Q_OBJECT
private slots:
    void prepareForAutoSyncNeedsRemoteUser_data();
    void prepareForAutoSyncNeedsRemoteUser();
    void categorySpacing_data();
    void categorySpacing();
    void secondCallWhileLoadingKeysReturnsAtOnce();
    void quietWithoutRemoteIdOrKeyPair_data();
    void quietWithoutRemoteIdOrKeyPair();
    void failedCategoryStoresNoRunTime();
    void firstRunRunsCategoriesInOrder();
    void threeCategoriesRunInOrder();
    void idleRoundsKeepMessageIds();
    void nextRunStartsWithFailedCategory_data();
    void nextRunStartsWithFailedCategory();
    void ensureSessionSyncMeta_data();
    void ensureSessionSyncMeta();
};

void TestSessionSyncService::prepareForAutoSyncNeedsRemoteUser_data()
{
    QTest::addColumn<int>("remoteUserId"); // -1: absent; 0: the stand-in's id
    QTest::addColumn<bool>("refused");

    // The codes stand in for ids because the real account id is known only once the server has
    // created the account. Code -2 becomes a stored id of 0, and -4 is stored as it is.
    QTest::newRow("absent") << -1 << true;
    QTest::newRow("zero") << -2 << true;
    QTest::newRow("negative") << -4 << true;
    QTest::newRow("backend account") << 0 << false;
}

void TestSessionSyncService::prepareForAutoSyncNeedsRemoteUser()
{
    QFETCH(int, remoteUserId);
    QFETCH(bool, refused);

    FakeBackendServer server;
    const qint64 accountId = server.addAccount("amy", "pw", "student");
    OptInt remote;
    // Code -1 matches no branch and leaves the optional empty, which is the absent case. Code 0
    // takes the real account id, -2 gives 0, and -4 gives -4.
    if (remoteUserId == 0)
        remote = accountId;
    else if (remoteUserId == -2)
        remote = 0;
    else if (remoteUserId < -2)
        remote = remoteUserId;

    TempDatabase temp;
    const qint64 id = temp.db->insert(UsersCompanion::insert(QStringLiteral("amy"), QStringLiteral("h"),
                                                             QStringLiteral("student"), {}, Value<OptInt>(remote)));
    const User user = *temp.db->selectSingleRow<User>(QStringLiteral("id = ?"), {id});
    TempSecureStorage storage;
    const auto [access, refresh] = server.issueTokens(accountId);
    runTask(storage.service->writeAuthTokens(QString::fromStdString(access), QString::fromStdString(refresh)));
    DatabaseSyncStateRepository states(*temp.db);
    SessionSyncApiService api(*storage.service, server.baseUrl());
    SessionCryptoService crypto;
    UserKeyService keys(*storage.service, api, crypto);
    const RemoteTeacherIdentityService teachers;
    SessionSyncService sync(*temp.db, states, api, keys, crypto, teachers);

    try {
        // For a refused row this call has to throw; if it returned normally, the check right after
        // it would fail the test.
        runTask(sync.prepareForAutoSync(user, QStringLiteral("pw")));
        QVERIFY(!refused);
        // The pair is stored here and its copy is on the backend.
        const auto pair = runTask(keys._loadLocalKeyPair(accountId));
        QVERIFY(pair);
        // The backend keeps the public key as base64 text, so the local bytes are encoded before
        // the two are compared.
        QCOMPARE(QString::fromStdString((*server.keyRecord(accountId))["public_key"]),
                 QString::fromLatin1(pair->publicKey.toBase64()));
    } catch (const StateError &e) {
        QVERIFY(refused);
        // Pins the exact error text, and with the empty log below shows that the refusal comes
        // before any contact with the backend.
        QCOMPARE(describeError(e), QStringLiteral("Bad state: Remote user id missing."));
        QVERIFY(server.requests().empty());
    }
}

void TestSessionSyncService::categorySpacing_data()
{
    QTest::addColumn<int>("storedOffset"); // seconds from now of the stored run time
    QTest::addColumn<int>("advance");      // seconds the clock moves on before the run
    QTest::addColumn<bool>("runs");

    // The age of the stored run is advance minus storedOffset: 0 - (-59) = 59 s is too soon, 0 -
    // (-60) = 60 s is due. The limit itself counts as due.
    QTest::newRow("59 s ago") << -59 << 0 << false;
    QTest::newRow("exactly 60 s ago") << -60 << 0 << true;
    QTest::newRow("61 s ago") << -61 << 0 << true;
    // A stored time ahead of the clock: the clock went back; waiting for it
    // would hold every change made meanwhile.
    QTest::newRow("five minutes ahead") << 300 << 0 << true;
    // Even the smallest step back of the clock counts as due, so there is no tolerance for a
    // stored time slightly ahead.
    QTest::newRow("one second ahead") << 1 << 0 << true;
    // Once the clock has passed the stored time the normal spacing applies again: 359 - 300 = 59 s
    // is held back, and 360 - 300 = 60 s in the next row runs.
    QTest::newRow("ahead, 59 s after it") << 300 << 359 << false;
    QTest::newRow("ahead, 60 s after it") << 300 << 360 << true;
}

void TestSessionSyncService::categorySpacing()
{
    QFETCH(int, storedOffset);
    QFETCH(int, advance);
    QFETCH(bool, runs);

    SessionSyncFixture f;
    const qint64 course = f.addCourse(5);
    f.addSession(course, QStringLiteral("1.1"), f.now.addSecs(-600));
    // Run times carry fractions of a second, as the clock gives them.
    f.now = f.now.addMSecs(250);
    // Both times carry the same 250 ms, so their distance stays a whole number of seconds. For the
    // skipped rows the stored value must also come back with its fraction, or the comparison at
    // the end fails.
    const QDateTime storedWithFraction = f.now.addSecs(storedOffset);
    for (const QString &category :
         {SessionSyncService::kCategoryProgressUpload, SessionSyncService::kCategorySessionUpload})
        runTask(f.states->writeRunAt(category, f.remoteUserId, storedWithFraction));
    // The clock moves only after the run times are stored, so storedOffset is measured from the
    // old time and the run sees the new one.
    f.advance(advance);
    f.run();

    // Only the session upload has something to send. The progress upload has no rows here, so it
    // shows through its run time alone, which is stored even when there was nothing to upload.
    QCOMPARE(f.requestsTo("/api/sessions/sync/upload-batch").size(), size_t(runs ? 1 : 0));
    for (const QString &category :
         {SessionSyncService::kCategoryProgressUpload, SessionSyncService::kCategorySessionUpload})
        QCOMPARE(runAt(f, category), std::optional<QDateTime>(runs ? f.now : storedWithFraction));
    QVERIFY(!f.sync->isRunning());
}

void TestSessionSyncService::secondCallWhileLoadingKeysReturnsAtOnce()
{
    FakeBackendServer server;
    const qint64 accountId = server.addAccount("amy", "pw", "student");
    TempDatabase temp;
    const qint64 id = temp.db->createUser(QStringLiteral("amy"), QStringLiteral("h"), QStringLiteral("student"),
                                          std::nullopt, accountId);
    const User user = *temp.db->getUserById(id);
    SessionCryptoService crypto;
    TempSecureStorage storage;
    {
        // The key pair is stored through short-lived services while the storage still has its
        // ordinary key holder. With the gate already in place this step would wait for a key that
        // nobody releases.
        SessionSyncApiService api(*storage.service, server.baseUrl());
        UserKeyService keys(*storage.service, api, crypto);
        runTask(keys._storeKeyPair(accountId, runTask(crypto.generateKeyPair())));
    }
    // The gated holder gets the same key the storage was written with, so the pair stored above
    // can still be read after reopening.
    auto gated = std::make_shared<GatedKeyHolder>(storage.keys->key);
    storage.reopen(gated);
    DatabaseSyncStateRepository states(*temp.db);
    // Signed out: the download is kept from running (it needs a token).
    runTask(states.writeRunAt(SessionSyncService::kCategoryDownload, accountId, QDateTime::currentDateTimeUtc()));
    SessionSyncApiService api(*storage.service, server.baseUrl());
    UserKeyService keys(*storage.service, api, crypto);
    const RemoteTeacherIdentityService teachers;
    SessionSyncService sync(*temp.db, states, api, keys, crypto, teachers);

    // A QCoro task starts running when it is called, so the first call has already reached the
    // gate here without an event loop. That is why one key request is visible at once.
    auto first = sync.syncIfReady(user);
    QVERIFY(!first.isReady());
    QCOMPARE(gated->calls, 1);
    // The running mark is set before the keys are loaded; if it were set afterwards, the second
    // call below would slip through and ask for the key too.
    QVERIFY(sync.isRunning());

    auto second = sync.syncIfReady(user);
    // Ready at once means the second call neither waited nor queued, and the unchanged count shows
    // that it did not touch the key store.
    QVERIFY(second.isReady());
    QCOMPARE(gated->calls, 1);

    // Checked first because open() may resume only a real handle.
    QVERIFY(gated->waiting);
    gated->open();
    // The task cannot be copied, so it is moved into the runner, which sees it through to its end.
    runTask(std::move(first));
    QVERIFY(!sync.isRunning());
    // The first call went on to run the categories.
    QVERIFY(runTask(states.readRunAt(SessionSyncService::kCategorySessionUpload, accountId)));
}

void TestSessionSyncService::quietWithoutRemoteIdOrKeyPair_data()
{
    QTest::addColumn<int>("remoteId"); // -1: absent, 1: the account's id
    QTest::addColumn<bool>("keyPair");

    QTest::newRow("no remote id") << -1 << true;
    QTest::newRow("remote id 0") << 0 << true;
    QTest::newRow("no key pair") << 1 << false;
}

void TestSessionSyncService::quietWithoutRemoteIdOrKeyPair()
{
    QFETCH(int, remoteId);
    QFETCH(bool, keyPair);

    SessionSyncFixture f;
    const qint64 course = f.addCourse(5);
    f.addSession(course, QStringLiteral("1.1"), f.now.addSecs(-10));
    if (!keyPair)
        runTask(f.storage.service->writeUserPrivateKey(f.remoteUserId, QString()));
    // Changes a copy, so the fixture's user keeps its remote id and runAt still looks under the
    // right one.
    User user = f.user;
    if (remoteId == -1)
        user.remoteUserId = std::nullopt;
    else if (remoteId == 0)
        user.remoteUserId = 0;
    // Only requests made after this point count, whatever the setup has already sent.
    const size_t before = f.server.requests().size();

    // Must return without throwing: a user who cannot sync yet is not an error. With no run time
    // stored, the spacing does not hold back the first real run.
    runTask(f.sync->syncIfReady(user));

    QCOMPARE(f.server.requests().size(), before);
    QVERIFY(!runAt(f, SessionSyncService::kCategorySessionUpload));
    QVERIFY(!f.sync->isRunning());
}

void TestSessionSyncService::failedCategoryStoresNoRunTime()
{
    SessionSyncFixture f;
    const qint64 linked = f.addCourse(5);
    f.addProgress(linked, QStringLiteral("1.1"), 40, f.now.addSecs(-100));
    // Course 9 is unknown to the stand-in: its keys answer 404.
    const qint64 unknown = f.db().createCourseVersion(f.teacherLocalId, QStringLiteral("Gone"), std::nullopt, 1,
                                                      QStringLiteral("1 A"));
    f.db().upsertCourseRemoteLink(unknown, 9);
    // The unlinked course gets a session but no progress, so the progress upload succeeds and only
    // the session upload meets the 404.
    const qint64 session = f.addSession(unknown, QStringLiteral("1.1"), f.now.addSecs(-10));

    QVERIFY_THROWS_EXCEPTION(SessionSyncApiException, f.run());
    // The running mark has to be cleared on the way out of an exception too, or every later run
    // would return at once.
    QVERIFY(!f.sync->isRunning());
    const QDateTime firstRun = f.now;
    // The progress upload finished before the failure, so its run time stays although the run as a
    // whole threw.
    QCOMPARE(runAt(f, SessionSyncService::kCategoryProgressUpload), std::optional<QDateTime>(firstRun));
    QVERIFY(!runAt(f, SessionSyncService::kCategorySessionUpload));
    QCOMPARE(f.requestsTo("/api/progress/sync/chunks/upload-batch").size(), size_t(1));

    // Within 60 s the next run skips the progress upload and starts with
    // the failed category, which now succeeds.
    f.db().upsertCourseRemoteLink(unknown, 6);
    // The same local course now points to remote course 6, which gets a teacher and an enrolled
    // student so that its keys can be looked up.
    f.server.setCourseTeacher(6, f.teacherRemoteId);
    f.server.enrollStudent(6, f.remoteUserId);
    // Fresh progress that is due to be held back: if the category ran again too early, a second
    // chunk request would show up below.
    f.addProgress(linked, QStringLiteral("1.2"), 50, f.now);
    f.advance(10);
    f.run();
    QCOMPARE(runAt(f, SessionSyncService::kCategoryProgressUpload), std::optional<QDateTime>(firstRun));
    QCOMPARE(runAt(f, SessionSyncService::kCategorySessionUpload), std::optional<QDateTime>(f.now));
    QCOMPARE(f.requestsTo("/api/progress/sync/chunks/upload-batch").size(), size_t(1));
    QVERIFY(f.session(session).syncUploadedAt);
}

void TestSessionSyncService::firstRunRunsCategoriesInOrder()
{
    SessionSyncFixture f;
    const qint64 course = f.addCourse(5);
    f.addProgress(course, QStringLiteral("2.1.1"), 30, f.now.addSecs(-50));
    f.addSession(course, QStringLiteral("2.1.1"), f.now.addSecs(-40));
    f.run();

    // Keeps POST requests only, which leaves the uploads themselves and drops the course-key
    // look-ups made on the way.
    std::vector<std::string> uploads;
    for (const auto &r : f.server.requests())
        if (r.method == "POST")
            uploads.push_back(r.path);
    QCOMPARE(uploads, (std::vector<std::string>{"/api/progress/sync/chunks/upload-batch",
                                                 "/api/sessions/sync/upload-batch"}));
    QCOMPARE(runAt(f, SessionSyncService::kCategoryProgressUpload), std::optional<QDateTime>(f.now));
    QCOMPARE(runAt(f, SessionSyncService::kCategorySessionUpload), std::optional<QDateTime>(f.now));

    // A second run within 60 s does nothing.
    const size_t before = f.server.requests().size();
    // Gives the second run something to send, so that the unchanged request count is due to the
    // spacing and not to a lack of work.
    f.addProgress(course, QStringLiteral("2.1.2"), 30, f.now);
    f.advance(59);
    f.run();
    QCOMPARE(f.server.requests().size(), before);
}

void TestSessionSyncService::threeCategoriesRunInOrder()
{
    SessionSyncFixture f("student", SessionSyncFixture::Download::Runs);
    const qint64 course = f.addCourse(5);
    // The other device's row uses a different key from the local one, so finding 3.1.1 locally
    // later can only be the download's doing.
    putOtherDeviceRow(f, 5, QStringLiteral("3.1.1"), 70);
    f.addProgress(course, QStringLiteral("2.1.1"), 30, f.now.addSecs(-50));
    const qint64 session = f.addSession(course, QStringLiteral("2.1.1"), f.now.addSecs(-40));

    f.run();
    QCOMPARE(categoriesSeen(f, 0), (QStringList{kDownload, kProgress, kSessions}));
    // The download fetched and merged the other device's row.
    QCOMPARE(f.requestsTo("/api/sync/download-fetch").size(), size_t(1));
    QCOMPARE(f.db().getProgress(f.user.id, course, QStringLiteral("3.1.1"))->litPercent, 70);
    QVERIFY(f.session(session).syncUploadedAt);
    for (const QString &name : {kDownload, kProgress, kSessions})
        QCOMPARE(runAt(f, categoryKey(name)), std::optional<QDateTime>(f.now));
    const QDateTime firstRun = f.now;

    // Within 60 s nothing runs, though every category has new work.
    putOtherDeviceRow(f, 5, QStringLiteral("3.1.2"), 20);
    f.addProgress(course, QStringLiteral("2.1.2"), 40, f.now);
    f.addSession(course, QStringLiteral("2.1.2"), f.now);
    size_t before = f.server.requests().size();
    f.advance(59);
    f.run();
    QCOMPARE(f.server.requests().size(), before);
    for (const QString &name : {kDownload, kProgress, kSessions})
        QCOMPARE(runAt(f, categoryKey(name)), std::optional<QDateTime>(firstRun));

    // A second later all three run again, in the same order.
    before = f.server.requests().size();
    // 59 + 1 = 60 s since the first run. The skipped run in between stored no time; had it done
    // so, only 1 s would have passed and nothing would run here.
    f.advance(1);
    f.run();
    QCOMPARE(categoriesSeen(f, before), (QStringList{kDownload, kProgress, kSessions}));
    QVERIFY(f.db().getProgress(f.user.id, course, QStringLiteral("3.1.2")));
    for (const QString &name : {kDownload, kProgress, kSessions})
        QCOMPARE(runAt(f, categoryKey(name)), std::optional<QDateTime>(f.now));
}

// Speech and voice audio are filed under message ids: the student's own
// session, uploaded and then seen again in the server's manifest, keeps its
// messages' ids however often the download comes round.
void TestSessionSyncService::idleRoundsKeepMessageIds()
{
    SessionSyncFixture f("student", SessionSyncFixture::Download::Runs);
    const qint64 course = f.addCourse(5);
    const qint64 session = f.addSession(course, QStringLiteral("2.1.1"), f.now.addSecs(-40));
    f.addMessages(session, 4);
    // Pairs each id with its text, so messages deleted and inserted again under new ids fail the
    // comparison even if their contents are the same.
    const auto messages = [&] {
        QList<QPair<qint64, QString>> out;
        for (const ChatMessage &m : f.db().getMessagesForSession(session))
            out.append({m.id, m.content});
        return out;
    };
    f.run(); // uploads the session
    QCOMPARE(f.server.syncItems("session").size(), size_t(1));
    const auto before = messages();
    QCOMPARE(before.size(), 4);

    // Each round moves 61 s, past the spacing, so the download really runs both times and a change
    // of ids in a later round is caught as well.
    for (int round = 0; round < 2; ++round) {
        f.advance(61);
        f.run();
    }
    // The session did come back from the server and was imported.
    QVERIFY(!f.requestsTo("/api/sync/download-fetch").empty());
    QCOMPARE(messages(), before);
    // The copy from the server must be matched to the local session, not added as a second one.
    QCOMPARE(f.db().selectRows<ChatSession>().size(), size_t(1));
}

void TestSessionSyncService::nextRunStartsWithFailedCategory_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");

    // Each row breaks an endpoint that belongs to one category alone, so the categories before it
    // still succeed.
    QTest::newRow("download") << kDownload << "GET" << "/api/sync/download-manifest";
    QTest::newRow("progress upload") << kProgress << "POST" << "/api/progress/sync/chunks/upload-batch";
    QTest::newRow("session upload") << kSessions << "POST" << "/api/sessions/sync/upload-batch";
}

void TestSessionSyncService::nextRunStartsWithFailedCategory()
{
    QFETCH(QString, failing);
    QFETCH(QString, method);
    QFETCH(QString, path);

    const QStringList order{kDownload, kProgress, kSessions};
    // Every expectation below follows from this index. For the progress upload it is 1: the first
    // run shows download and progress, and the next one shows progress and sessions.
    const qsizetype failedAt = order.indexOf(failing);
    SessionSyncFixture f("student", SessionSyncFixture::Download::Runs);
    const qint64 course = f.addCourse(5);
    putOtherDeviceRow(f, 5, QStringLiteral("3.1.1"), 70);
    f.addProgress(course, QStringLiteral("2.1.1"), 30, f.now.addSecs(-50));
    const qint64 firstSession = f.addSession(course, QStringLiteral("2.1.1"), f.now.addSecs(-40));

    f.server.setCannedResponse(method.toStdString(), path.toStdString(), 500, R"({"message":"Server down."})");
    QVERIFY_THROWS_EXCEPTION(SessionSyncApiException, f.run());
    QVERIFY(!f.sync->isRunning());
    // The run stops at the failing category; only those before it keep a run time.
    QCOMPARE(categoriesSeen(f, 0), order.first(failedAt + 1));
    // Kept because the clock moves on later, while the categories that succeeded must still show
    // this time after the second run.
    const QDateTime firstRun = f.now;
    for (qsizetype i = 0; i < order.size(); ++i)
        QCOMPARE(runAt(f, categoryKey(order[i])),
                 i < failedAt ? std::optional<QDateTime>(firstRun) : std::optional<QDateTime>());

    // New work for every category, so that a skipped one shows by its silence.
    f.server.clearCannedResponses();
    putOtherDeviceRow(f, 5, QStringLiteral("3.1.2"), 20);
    f.addProgress(course, QStringLiteral("2.1.2"), 40, f.now);
    const qint64 secondSession = f.addSession(course, QStringLiteral("2.1.2"), f.now);
    const size_t before = f.server.requests().size();
    // Ten seconds are within the spacing, so the categories that succeeded are skipped. The failed
    // one and those after it have no stored time and are due at once.
    f.advance(10);
    f.run();

    QCOMPARE(categoriesSeen(f, before), order.mid(failedAt));
    for (qsizetype i = 0; i < order.size(); ++i)
        QCOMPARE(runAt(f, categoryKey(order[i])), std::optional<QDateTime>(i < failedAt ? firstRun : f.now));
    // What the failure held back went out now.
    QVERIFY(f.db().getProgress(f.user.id, course, QStringLiteral("3.1.1")));
    // Both sessions go out in the second run in every row, because the session upload is last and
    // so is either the failed category or one that was never reached.
    QVERIFY(f.session(firstSession).syncUploadedAt);
    QVERIFY(f.session(secondSession).syncUploadedAt);
    // The other device's newer row came only if the download ran again.
    QCOMPARE(bool(f.db().getProgress(f.user.id, course, QStringLiteral("3.1.2"))), failedAt == 0);
}

void TestSessionSyncService::ensureSessionSyncMeta_data()
{
    QTest::addColumn<QString>("syncId"); // "<none>": NULL
    QTest::addColumn<bool>("hasSyncTime");
    QTest::addColumn<bool>("newId");

    QTest::newRow("both stored") << "s-1" << true << false;
    // An id counts as blank only if nothing but spaces is in it; otherwise it is kept exactly as
    // stored, without trimming.
    QTest::newRow("blanks around the id are kept") << " s-1 " << true << false;
    QTest::newRow("no sync time") << "s-1" << false << false;
    QTest::newRow("no id") << "<none>" << true << true;
    QTest::newRow("blank id") << "   " << true << true;
    QTest::newRow("neither") << "<none>" << false << true;
}

void TestSessionSyncService::ensureSessionSyncMeta()
{
    QFETCH(QString, syncId);
    QFETCH(bool, hasSyncTime);
    QFETCH(bool, newId);

    SessionSyncFixture f;
    const qint64 course = f.addCourse(5);
    const QDateTime syncTime = f.now.addSecs(-5);
    // The marker text stands for NULL, which a plain string column cannot express apart from an
    // empty string.
    const std::optional<QString> storedId = syncId == QLatin1String("<none>") ? std::nullopt : std::optional(syncId);
    const qint64 id = f.addSession(course, QStringLiteral("1.1"),
                                   hasSyncTime ? std::optional(syncTime) : std::nullopt, storedId);
    const ChatSession before = f.session(id);

    // The method hands back the completed session and also writes it to the database, so the
    // result is compared with a fresh read of the row.
    const ChatSession after = f.sync->_ensureSessionSyncMeta(before);
    const ChatSession stored = f.session(id);
    QCOMPARE(after.syncId, stored.syncId);
    QCOMPARE(after.syncUpdatedAt, stored.syncUpdatedAt);
    // A missing sync time is filled from the session's start, not from the current time; a stored
    // one is left alone.
    QCOMPARE(*stored.syncUpdatedAt, hasSyncTime ? syncTime : before.startedAt);
    if (newId) {
        // The form of a random UUID: the third group starts with 4 for the version, and the fourth
        // with 8, 9, a or b for the variant.
        static const QRegularExpression uuid4(
            QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        QVERIFY2(uuid4.match(*stored.syncId).hasMatch(), qPrintable(*stored.syncId));
        // A second generated id must differ, which catches a generator that returns a fixed but
        // well-formed value.
        QVERIFY(*stored.syncId != SessionSyncService::_uuid());
    } else {
        QCOMPARE(*stored.syncId, syncId);
    }
    // Only the two sync columns change.
    QCOMPARE(stored.title, before.title);
    QCOMPARE(stored.startedAt, before.startedAt);
    // Filling in the sync columns must not mark the session as uploaded.
    QVERIFY(!stored.syncUploadedAt);
}

// Runs the tests with a core application and no GUI. The moc output is included after it because
// the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSessionSyncService)
#include "tst_session_sync_service.moc"
