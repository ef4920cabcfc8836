// Progress made on a student's laptop reaching the student's tablet and the
// teacher's computer: three installations, each with its own database file
// and secure store, over one stand-in backend, with real encryption and
// full synchronisation runs on every device.
#include "db/app_database.h"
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

#include <QtTest>

namespace {
constexpr qint64 kCourse = 40;

// One installation signed in as one backend account, holding the account's
// key pair as a sign-in leaves it (made once per test, without the slow
// password derivation of a real sign-in).
struct Device {
    // Declaration order matters here: the services further down are built from the database,
    // storage and crypto above them, and destruction in reverse takes sync down before anything it
    // was given.
    TempDatabase temp;
    TempSecureStorage storage;
    SessionCryptoService crypto;
    RemoteTeacherIdentityService teachers;
    std::unique_ptr<DatabaseSyncStateRepository> states;
    std::unique_ptr<SessionSyncApiService> api;
    std::unique_ptr<UserKeyService> keys;
    std::unique_ptr<SessionSyncService> sync;
    User user;

    // Expects the account to exist on the server already. The local user and the tokens come
    // first, then the services from the bottom up, since each constructor takes objects made just
    // before it.
    Device(FakeBackendServer &server, qint64 account, const QString &name, const QString &role,
           const X25519KeyPair &pair)
    {
        const qint64 id = db().createUser(name, QStringLiteral("h"), role, std::nullopt, account);
        // Read back so that user holds both its local row id and the remote id; remote()
        // dereferences the latter and relies on the account having been passed to createUser.
        user = *db().getUserById(id);
        const auto [access, refresh] = server.issueTokens(account);
        runTask(storage.service->writeAuthTokens(QString::fromStdString(access), QString::fromStdString(refresh)));
        states = std::make_unique<DatabaseSyncStateRepository>(db());
        api = std::make_unique<SessionSyncApiService>(*storage.service, server.baseUrl());
        keys = std::make_unique<UserKeyService>(*storage.service, *api, crypto);
        sync = std::make_unique<SessionSyncService>(db(), *states, *api, *keys, crypto, teachers);
        // Both of the student's devices are given the same pair, so an envelope sealed for the
        // student opens on either one.
        runTask(keys->_storeKeyPair(account, pair));
    }
    AppDatabase &db() { return *temp.db; }
    qint64 remote() const { return *user.remoteUserId; }
    void run() { runTask(sync->syncIfReady(user)); }

    // A local copy of the course as a student's device has it after loading
    // it: the teacher as a user, the version linked and assigned.
    qint64 addCourse(qint64 teacherRemoteId)
    {
        const qint64 teacher = db().createUser(QStringLiteral("tess"), QStringLiteral("h"), QStringLiteral("teacher"),
                                               std::nullopt, teacherRemoteId);
        const qint64 course =
            db().createCourseVersion(teacher, QStringLiteral("Algebra"), std::nullopt, 3, QStringLiteral("2 Two"));
        // The link ties the local version, whose id differs from device to device, to the
        // backend's course 40. A sync has to land in this version instead of making a second one.
        db().upsertCourseRemoteLink(course, kCourse);
        db().assignStudent(course, user.id);
        return course;
    }
    qint64 addProgress(qint64 course, const QString &kp, qint64 percent, const std::optional<QString> &level,
                       const std::optional<QString> &summary, std::optional<bool> valid, const QDateTime &updated)
    {
        ProgressEntriesCompanion row = ProgressEntriesCompanion::insert(user.id, course, kp);
        row.litPercent = percent;
        // lit is derived, not passed in: 100 gives true, 45 gives false.
        row.lit = percent >= 100;
        row.questionLevel = level;
        row.summaryText = summary;
        row.summaryValid = valid;
        // The test's times are in UTC while the row is written with local time; rows() turns them
        // back to UTC, so comparisons between devices do not depend on the time zone.
        row.updatedAt = updated.toLocalTime();
        return db().insert(row);
    }
    // Every row of a student in a course version as comparable text, by key.
    QStringList rows(qint64 studentId, qint64 course)
    {
        QStringList out;
        // Keys sort as text, so 2.1.10 comes between 2.1.1 and 2.1.2. Sorting the finished strings
        // gives the same order, because the space after a key sorts before a digit.
        for (const ProgressEntry &r : db().selectRows<ProgressEntry>(
                 QStringLiteral("student_id = ? AND course_version_id = ?"), {studentId, course},
                 QStringLiteral("ORDER BY kp_key"))) {
            // An absent optional prints as a dash, which keeps it apart from an empty text, and
            // summaryValid shows 1, 0 or a dash. The five texts go into one arg call so that a
            // percent sign in a summary is not taken for a placeholder.
            out << QStringLiteral("%1 lit=%2 %3% level=%4 summary=%5 raw=%6 valid=%7 at=%8")
                       .arg(r.kpKey)
                       .arg(r.lit)
                       .arg(r.litPercent)
                       .arg(r.questionLevel.value_or(QStringLiteral("-")), r.summaryText.value_or(QStringLiteral("-")),
                            r.summaryRawResponse.value_or(QStringLiteral("-")),
                            r.summaryValid ? QString::number(*r.summaryValid) : QStringLiteral("-"),
                            r.updatedAt.toUTC().toString(Qt::ISODate));
        }
        return out;
    }
};

QString text(const nlohmann::ordered_json &item, const char *key)
{
    return QString::fromStdString(item[key].get<std::string>());
}
} // namespace

class TestProgressRoundTrip : public QObject {
    Q_OBJECT
private slots:
    void progressReachesSecondDeviceAndTeacher_data();
    void progressReachesSecondDeviceAndTeacher();
};

void TestProgressRoundTrip::progressReachesSecondDeviceAndTeacher_data()
{
    QTest::addColumn<bool>("chunkEndpoint");

    QTest::newRow("chapter chunks") << true;
    // An older server: the laptop sends row by row, the others fetch rows.
    QTest::newRow("single rows") << false;
}

// Seeds the laptop and the tablet, leaves the teacher's database without course or student, then
// runs laptop, teacher and tablet in that order. Each device is judged by the text of its rows, so
// a lost field, a shifted time or a null turned into false shows up as a difference.
void TestProgressRoundTrip::progressReachesSecondDeviceAndTeacher()
{
    QFETCH(bool, chunkEndpoint);

    FakeBackendServer server;
    const qint64 amy = server.addAccount("amy", "pw", "student");
    const qint64 tess = server.addAccount("tess", "pw", "teacher");
    server.setCourseTeacher(kCourse, tess);
    server.enrollStudent(kCourse, amy);
    // Has to come before the first run. The backend then holds only progress_row items, which
    // leads the other two devices onto the row path as well.
    if (!chunkEndpoint)
        server.removeRoute("POST", "/api/progress/sync/chunks/upload-batch");
    SessionCryptoService crypto;
    const X25519KeyPair amyKeys = runTask(crypto.generateKeyPair());
    const X25519KeyPair tessKeys = runTask(crypto.generateKeyPair());
    // Only the public halves go to the backend. They must be there before the laptop runs, because
    // its upload is encrypted for both student and teacher.
    server.setKeyRecord(amy, {{"public_key", amyKeys.publicKey.toBase64().toStdString()}});
    server.setKeyRecord(tess, {{"public_key", tessKeys.publicKey.toBase64().toStdString()}});

    Device laptop(server, amy, QStringLiteral("amy"), QStringLiteral("student"), amyKeys);
    Device tablet(server, amy, QStringLiteral("amy"), QStringLiteral("student"), amyKeys);
    Device teacher(server, tess, QStringLiteral("tess"), QStringLiteral("teacher"), tessKeys);

    // Cut to whole seconds, the precision that rows() prints. An hour back keeps even the latest
    // row, at 200 seconds after t, in the past.
    const QDateTime t = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC).addSecs(-3600);
    const qint64 onLaptop = laptop.addCourse(tess);
    laptop.addProgress(onLaptop, QStringLiteral("2.1.1"), 100, QStringLiteral("hard"), QStringLiteral("Fractions: done"),
                       true, t);
    // Non-ASCII text checks that the summary survives JSON, encryption and storage, and the
    // missing validity must arrive as missing.
    laptop.addProgress(onLaptop, QStringLiteral("2.1.2"), 45, QStringLiteral("medium"),
                       QString::fromUtf8("分数 half way"), std::nullopt, t.addSecs(60));
    // Belongs to chapter 2.1, although its key starts with the text 2.1.1. Its validity is false,
    // not absent, and the two must stay distinct.
    laptop.addProgress(onLaptop, QStringLiteral("2.1.10"), 5, std::nullopt, std::nullopt, false, t.addSecs(90));
    laptop.addProgress(onLaptop, QStringLiteral("2.2.1"), 10, QStringLiteral("easy"), std::nullopt, std::nullopt,
                       t.addSecs(120));
    laptop.addProgress(onLaptop, QStringLiteral("3"), 60, QStringLiteral("medium"), QStringLiteral("Chapter 3"), true,
                       t.addSecs(180));
    // The tree's view state stays on the device.
    laptop.addProgress(onLaptop, AppDatabase::treeViewStateKey(), 0, std::nullopt, QStringLiteral("{\"open\":[]}"),
                       std::nullopt, t.addSecs(200));
    QStringList sent = laptop.rows(laptop.user.id, onLaptop);
    sent.removeIf([](const QString &r) { return r.startsWith(AppDatabase::treeViewStateKey()); });
    QCOMPARE(sent.size(), 5);

    // The tablet knows the course already: an older, weaker copy of one row
    // and a row of its own.
    const qint64 onTablet = tablet.addCourse(tess);
    // 660 seconds older than the laptop's row for the same key, so the laptop's values must win in
    // full: 45 percent, medium, and no validity in place of true.
    tablet.addProgress(onTablet, QStringLiteral("2.1.2"), 30, QStringLiteral("easy"), QStringLiteral("old"), true,
                       t.addSecs(-600));
    // Shares chapter 2.2 with the laptop's 2.2.1. The chunk for 2.2 arrives without this row, and
    // its absence there must not delete it.
    tablet.addProgress(onTablet, QStringLiteral("2.2.9"), 20, QStringLiteral("easy"), QStringLiteral("tablet only"),
                       true, t.addSecs(-300));
    const QStringList tabletOwn = tablet.rows(tablet.user.id, onTablet).filter(QStringLiteral("2.2.9 "));

    laptop.run();
    const char *kind = chunkEndpoint ? "progress_chunk" : "progress_row";
    // Taken before the tablet runs, so nothing the tablet sends can mix in.
    const std::vector<nlohmann::ordered_json> uploaded = server.syncItems(kind);
    QStringList keys;
    for (const auto &item : uploaded)
        keys << text(item, chunkEndpoint ? "chapter_key" : "kp_key");
    keys.sort();
    // The five rows fall into three chapters: three in 2.1, one in 2.2, and key 3 as a chapter of
    // its own.
    const QStringList expectedKeys = chunkEndpoint ? QStringList{"2.1", "2.2", "3"}
                                                   : QStringList{"2.1.1", "2.1.10", "2.1.2", "2.2.1", "3"};
    QCOMPARE(keys, expectedKeys);

    // The teacher first, so that it reads exactly what the laptop sent.
    teacher.run();
    // This device never had the course or the student added, so finding them here shows that the
    // run created both from the backend.
    const User student = *teacher.db().findUserByRemoteId(amy);
    QCOMPARE(student.teacherId, OptInt(teacher.user.id));
    const qint64 onTeacher = *teacher.db().getCourseVersionIdForRemoteCourse(kCourse);
    QCOMPARE(teacher.db().getCourseVersionById(onTeacher)->teacherId, teacher.user.id);
    QCOMPARE(teacher.rows(student.id, onTeacher), sent);
    // Every chunk (or row) was opened with the teacher's own key and recorded.
    for (const auto &item : uploaded) {
        // Download states are kept per student, course and key, with remote ids: the chunk for 2.1
        // is recorded under the student's id, then 40, then 2.1.
        const QString prefix = QStringLiteral("%1:%2:").arg(amy).arg(kCourse);
        const QString scope = prefix + text(item, chunkEndpoint ? "chapter_key" : "kp_key");
        const auto state = teacher.states->readItemStateNow(
            chunkEndpoint ? QStringLiteral("progress_chunk_download") : QStringLiteral("progress_download"),
            teacher.remote(), scope);
        QVERIFY2(state, qPrintable(scope));
        QCOMPARE(state->contentHash, text(item, "envelope_hash"));
        // The envelope is JSON text wrapped in base64, so it is unwrapped before parsing. The
        // content is not compared again, as the rows were checked above.
        runTask(teacher.crypto.decryptEnvelope(
            EncryptedEnvelope::fromJson(nlohmann::json::parse(
                QByteArray::fromBase64(text(item, "envelope").toLatin1()).toStdString())),
            tess, tessKeys));
    }

    tablet.run();
    QCOMPARE(*tablet.db().getCourseVersionIdForRemoteCourse(kCourse), onTablet);
    QStringList merged = sent + tabletOwn;
    // Sorting moves the appended 2.2.9 between 2.2.1 and 3, where the query returns it.
    merged.sort();
    QCOMPARE(tablet.rows(tablet.user.id, onTablet), merged);
    // Counts the whole table: five rows from the laptop and one of the tablet's own. A second copy
    // of 2.1.2 or a view-state row that travelled would make it seven.
    QCOMPARE(tablet.db().selectRows<ProgressEntry>().size(), size_t(6));
}

QTEST_GUILESS_MAIN(TestProgressRoundTrip)
#include "tst_progress_round_trip.moc"
