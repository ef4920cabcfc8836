#include "db/app_database.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/sync_state_repository.h"
#include "services/sync/sync_text_forms.h"
#include "support/session_sync_fixture.h"
#include "support/task_runner.h"

#include <httplib.h>

#include <QtTest>

#include <map>

namespace {
const std::string kChunks = "/api/progress/sync/chunks/upload-batch";
const std::string kRows = "/api/progress/sync/upload-batch";

std::string str(const nlohmann::ordered_json &j, const char *key) { return j[key].get<std::string>(); }

// Lists batches in the order they were sent, refused ones included, which is what lets the
// isolation tests follow the splitting.
std::vector<size_t> batchSizes(const SessionSyncFixture &f, const std::string &path)
{
    std::vector<size_t> out;
    for (const auto &items : f.batchesTo(path))
        out.push_back(items.size());
    return out;
}

// Chapter -> knowledge-point keys of the chunks stored on the stand-in, as
// the student opens them.
std::map<std::string, std::vector<std::string>> storedChunks(SessionSyncFixture &f)
{
    // Keyed by chapter alone, so it suits tests with one course; the same chapter in a second
    // course would overwrite the first. The map hides the order of chunks, while the keys inside a
    // chunk keep their payload order.
    std::map<std::string, std::vector<std::string>> out;
    for (const auto &chunk : f.server.syncItems("progress_chunk")) {
        const auto payload = f.open(str(chunk, "envelope"), f.remoteUserId, f.userKeys);
        std::vector<std::string> keys;
        for (const auto &item : payload["items"])
            keys.push_back(str(item, "kp_key"));
        out[str(chunk, "chapter_key")] = keys;
    }
    return out;
}

std::set<std::string> storedRows(const SessionSyncFixture &f)
{
    std::set<std::string> out;
    for (const auto &row : f.server.syncItems("progress_row"))
        out.insert(str(row, "kp_key"));
    return out;
}

// The scope is the remote course id and the key, as in 5:3.1.1. Nothing comes back for a row that
// was never recorded as uploaded.
std::optional<SyncItemState> rowState(SessionSyncFixture &f, const QString &scope)
{
    return runTask(f.states->readItemState(QStringLiteral("progress_upload"), f.remoteUserId, scope));
}
} // namespace

class TestProgressUpload : public QObject {
    Q_OBJECT
private slots:
    void payloadAndCoreHash();
    void onlyStudentsUpload();
    void noChangeSinceLastUploadMakesNoRequest();
    void chunksByChapter_data();
    void chunksByChapter();
    void chunkCarriesWholeChapterAndUnchangedChapterIsRecorded();
    void chunkBatchesOf24();
    void teacherAndStudentOpenEveryChunk();
    void missingChunkEndpointSendsRowsInSlices();
    void sameSecondChangeReachesServer_data();
    void sameSecondChangeReachesServer();
    void refusedRowsAreIsolated_data();
    void refusedRowsAreIsolated();
    void isolationBudget_data();
    void isolationBudget();
    void failureSummary_data();
    void failureSummary();
    void untrustedCourseKeysRefused();
};

// Pins the exact text, field order included, because the hash is taken over that text. The core
// hash leaves out the version, the subject and the teacher's id, so a renamed course does not make
// its rows look changed.
void TestProgressUpload::payloadAndCoreHash()
{
    ProgressEntry row{};
    // The leading space must survive in both texts: the key is an identifier and is not trimmed.
    row.kpKey = QStringLiteral(" 4.1.2");
    row.lit = true;
    row.litPercent = 100;
    row.questionLevel = QStringLiteral("hard");
    row.summaryValid = false;
    row.updatedAt = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    CourseKeyBundle keys;
    keys.teacherUserId = 7;
    keys.studentUserId = 9;
    QCOMPARE(SyncTextForms::jsonText(SessionSyncService::_buildProgressPayload(row, 5, QStringLiteral("Math"), keys)),
             QStringLiteral("{\"version\":1,\"course_id\":5,\"course_subject\":\"Math\",\"kp_key\":\" 4.1.2\","
                            "\"lit\":true,\"lit_percent\":100,\"question_level\":\"hard\",\"summary_text\":\"\","
                            "\"summary_raw_response\":\"\",\"summary_valid\":false,\"teacher_remote_user_id\":7,"
                            "\"student_remote_user_id\":9,\"updated_at\":\"2023-11-14T22:13:20.000Z\"}"));
    const QString core = SessionSyncService::_hashProgressPayloadCore(row, 5, 9);
    QCOMPARE(core, SyncTextForms::hashText(QStringLiteral(
                       "{\"course_id\":5,\"student_remote_user_id\":9,\"kp_key\":\" 4.1.2\",\"lit\":true,"
                       "\"lit_percent\":100,\"question_level\":\"hard\",\"summary_text\":\"\","
                       "\"summary_raw_response\":\"\",\"summary_valid\":false,"
                       "\"updated_at\":\"2023-11-14T22:13:20.000Z\"}")));
    // Absent validity must hash differently from false, whereas an absent summary text is written
    // as an empty string.
    row.summaryValid = std::nullopt;
    QVERIFY(SessionSyncService::_hashProgressPayloadCore(row, 5, 9) != core);
}

void TestProgressUpload::onlyStudentsUpload()
{
    SessionSyncFixture f("teacher");
    const qint64 course = f.addCourse(5);
    f.addProgress(course, QStringLiteral("1.1"), 40, f.now.addSecs(-10));
    f.run();
    QVERIFY(f.requestsTo(kChunks).empty());
    QVERIFY(f.requestsTo(kRows).empty());
    // The run is recorded although nothing was sent, so a teacher's account counts as done for
    // this category, not as failed.
    QVERIFY(runTask(f.states->readRunAt(SessionSyncService::kCategoryProgressUpload, f.remoteUserId)));
}

void TestProgressUpload::noChangeSinceLastUploadMakesNoRequest()
{
    SessionSyncFixture f;
    const qint64 course = f.addCourse(5);
    f.addProgress(course, QStringLiteral("1.1"), 40, f.now.addSecs(-10));
    f.run();
    QCOMPARE(f.requestsTo(kChunks).size(), size_t(1));
    // Counts requests of every kind, so even a fetch of course keys in the second run would fail
    // the test.
    const size_t before = f.server.requests().size();

    f.advance(60);
    f.run();
    QCOMPARE(f.server.requests().size(), before);
}

void TestProgressUpload::chunksByChapter_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("chunks"); // "chapter=key,key" in chapter order

    // A chapter is the first two parts of a key, compared part by part. 4.1.2 and 4.1.9 belong to
    // 4.1, while 4.10 is its own chapter even though its text begins with 4.1.
    QTest::newRow("4.1 and 4.10") << QStringList{"4.1.2", "4.10", "4.1.9"}
                                  << QStringList{"4.1=4.1.2,4.1.9", "4.10=4.10"};
    // A bare 4 makes a chapter that gathers every row below it, so 4.1.2 travels twice, once under
    // 4 and once under 4.1.
    QTest::newRow("top-level 4 gathers 4.x") << QStringList{"4", "4.1.2", "4.10", "5.1"}
                                             << QStringList{"4=4,4.1.2,4.10", "4.1=4.1.2", "4.10=4.10", "5.1=5.1"};
    QTest::newRow("view state left out") << QStringList{"__view_state__", "2.3.1"} << QStringList{"2.3=2.3.1"};
    // An empty key has no chapter and falls into ungrouped. That chunk carries all the rows of the
    // course, so 7.1.1 is in it as well as in 7.1.
    QTest::newRow("ungrouped takes every row") << QStringList{"", "7.1.1"} << QStringList{"7.1=7.1.1", "ungrouped=,7.1.1"};
}

void TestProgressUpload::chunksByChapter()
{
    QFETCH(QStringList, keys);
    QFETCH(QStringList, chunks);

    SessionSyncFixture f;
    const qint64 course = f.addCourse(5);
    for (int i = 0; i < keys.size(); ++i)
        f.addProgress(course, keys[i], 10 * i, f.now.addSecs(-100 + i));
    f.run();

    std::map<std::string, std::vector<std::string>> expected;
    for (const QString &chunk : chunks) {
        const qsizetype eq = chunk.indexOf(u'=');
        std::vector<std::string> items;
        // split keeps empty parts, so the list after ungrouped yields an empty key followed by
        // 7.1.1.
        for (const QString &k : chunk.mid(eq + 1).split(u','))
            items.push_back(k.toStdString());
        expected[chunk.left(eq).toStdString()] = items;
    }
    QCOMPARE(storedChunks(f), expected);
    // However many chapters there are here, they share one request.
    QCOMPARE(f.requestsTo(kChunks).size(), size_t(1));
}

// Covers three runs: a first upload of two chapters, a change to one row, and a run after the
// local states were wiped.
void TestProgressUpload::chunkCarriesWholeChapterAndUnchangedChapterIsRecorded()
{
    SessionSyncFixture f;
    const qint64 course = f.addCourse(5, QStringLiteral("  Geometry "));
    const QDateTime t = f.now.addSecs(-300);
    f.addProgress(course, QStringLiteral("3.1.2"), 20, t);
    const qint64 changing = f.addProgress(course, QStringLiteral("3.1.1"), 30, t);
    f.addProgress(course, QStringLiteral("6.1.1"), 40, t);
    f.run();
    QCOMPARE(f.batchesTo(kChunks).front().size(), size_t(2));

    // One row of chapter 3.1 changes: the chunk goes again with both rows;
    // chapter 6.1 stays home.
    f.advance(60);
    f.db().setProgressLit(f.user.id, course, QStringLiteral("3.1.1"), false, 70);
    // Pins the row's time to the fixture's clock, in whole seconds as the column stores it, so
    // that the chunk's own time can be predicted below.
    f.db().customStatement(QStringLiteral("UPDATE progress_entries SET updated_at = ? WHERE id = ?"),
                           {f.now.toSecsSinceEpoch(), changing});
    f.advance(1);
    f.run();
    const auto second = f.batchesTo(kChunks).back();
    QCOMPARE(second.size(), size_t(1));
    QCOMPARE(str(second[0], "chapter_key"), std::string("3.1"));
    QCOMPARE(second[0]["item_count"].get<int>(), 2);
    const auto chunk = f.open(str(second[0], "envelope"), f.teacherRemoteId, f.teacherKeys);
    // The course was added with spaces around its name; the payload carries it trimmed, unlike a
    // key.
    QCOMPARE(str(chunk, "course_subject"), std::string("Geometry"));
    // Items are ordered by key: 3.1.1 comes first although 3.1.2 was inserted before it.
    QCOMPARE(str(chunk["items"][0], "kp_key"), std::string("3.1.1"));
    QCOMPARE(chunk["items"][0]["lit_percent"].get<int>(), 70);
    QCOMPARE(str(chunk["items"][1], "kp_key"), std::string("3.1.2"));
    // A chunk bears the newest time among its rows. That is 3.1.1, changed one second before this
    // run, not 3.1.2 with its older time.
    QCOMPARE(str(chunk, "updated_at"), SyncTextForms::timeText(f.now.addSecs(-1)).toStdString());

    // With its row states gone the chapter looks changed, but its chunk is
    // as stored: the states are written again and nothing is sent.
    runTask(f.states->clearSyncDomainState(QStringLiteral("progress_upload"), f.remoteUserId));
    // Both names are cleared: row states are read under progress_upload, and the time of the last
    // run under the category constant.
    runTask(f.states->clearSyncDomainState(SessionSyncService::kCategoryProgressUpload, f.remoteUserId));
    const size_t before = f.requestsTo(kChunks).size();
    f.advance(60);
    f.run();
    QCOMPARE(f.requestsTo(kChunks).size(), before);
    // The states come back for the changed chapter and for the untouched one, so a later run can
    // again tell that nothing is pending.
    QVERIFY(rowState(f, QStringLiteral("5:3.1.1")));
    QVERIFY(rowState(f, QStringLiteral("5:6.1.1")));
}

void TestProgressUpload::chunkBatchesOf24()
{
    SessionSyncFixture f;
    const qint64 course = f.addCourse(5);
    // Keys 1.1.1 to 30.1.1 give thirty chapters of one row each, which fill one batch of 24 and
    // leave 6.
    for (int i = 1; i <= 30; ++i)
        f.addProgress(course, QStringLiteral("%1.1.1").arg(i), i, f.now.addSecs(-100));
    f.run();
    QCOMPARE(batchSizes(f, kChunks), (std::vector<size_t>{24, 6}));
    QCOMPARE(f.server.syncItems("progress_chunk").size(), size_t(30));
    // The course keys are fetched once and reused for the second batch.
    QCOMPARE(f.requestsTo("/api/keys/course").size(), size_t(1));
}

void TestProgressUpload::teacherAndStudentOpenEveryChunk()
{
    SessionSyncFixture f;
    const qint64 algebra = f.addCourse(5, QStringLiteral("Algebra"));
    const qint64 geometry = f.addCourse(6, QStringLiteral("Geometry"));
    f.addProgress(algebra, QStringLiteral("1.1.1"), 100, f.now.addSecs(-90));
    f.addProgress(algebra, QStringLiteral("1.2.1"), 50, f.now.addSecs(-80));
    f.addProgress(geometry, QStringLiteral("1.1.1"), 20, f.now.addSecs(-70));
    f.run();

    const auto chunks = f.server.syncItems("progress_chunk");
    QCOMPARE(chunks.size(), size_t(3));
    for (const auto &chunk : chunks) {
        // The envelope hash covers the decoded JSON text, not the base64 form in which it is sent.
        const QByteArray text = QByteArray::fromBase64(QByteArray::fromStdString(str(chunk, "envelope")));
        QCOMPARE(QString::fromStdString(str(chunk, "envelope_hash")), SyncTextForms::hashText(QString::fromUtf8(text)));
        const auto forTeacher = f.open(str(chunk, "envelope"), f.teacherRemoteId, f.teacherKeys);
        // Both recipients must get the identical payload from the same envelope, each with their
        // own key pair.
        QCOMPARE(forTeacher, f.open(str(chunk, "envelope"), f.remoteUserId, f.userKeys));
        QCOMPARE(forTeacher["course_id"], chunk["course_id"]);
        QCOMPARE(forTeacher["chapter_key"], chunk["chapter_key"]);
        QCOMPARE(forTeacher["items"].size(), size_t(chunk["item_count"].get<int>()));
        QCOMPARE(forTeacher["student_remote_user_id"].get<qint64>(), f.remoteUserId);
        QCOMPARE(forTeacher["teacher_remote_user_id"].get<qint64>(), f.teacherRemoteId);
        for (const auto &item : forTeacher["items"]) {
            // Key 1.1.1 exists in both courses, with 100 and 20 percent. The local version must
            // therefore be chosen by the payload's course id, or a mix-up between courses would go
            // unseen.
            const qint64 version = forTeacher["course_id"] == 5 ? algebra : geometry;
            const auto local = f.db().getProgress(f.user.id, version, QString::fromStdString(str(item, "kp_key")));
            QVERIFY(local);
            QCOMPARE(item["lit_percent"].get<qint64>(), local->litPercent);
            QCOMPARE(QString::fromStdString(str(item, "updated_at")), SyncTextForms::timeText(local->updatedAt));
        }
    }
}

void TestProgressUpload::missingChunkEndpointSendsRowsInSlices()
{
    SessionSyncFixture f;
    f.server.removeRoute("POST", kChunks);
    const qint64 course = f.addCourse(5);
    // One transaction for all 450 inserts spares a commit per row.
    f.db().transaction([&] {
        for (int i = 0; i < 450; ++i)
            f.addProgress(course, QStringLiteral("%1.%2").arg(i / 10).arg(i % 10), i % 100, f.now.addSecs(-500 + i));
    });
    f.run();

    // The missing endpoint is tried once; after that the whole run goes by rows, in slices of at
    // most 200.
    QCOMPARE(f.requestsTo(kChunks).size(), size_t(1));
    QCOMPARE(batchSizes(f, kRows), (std::vector<size_t>{200, 200, 50}));
    QCOMPARE(storedRows(f).size(), size_t(450));
    const auto first = f.batchesTo(kRows).front()[0];
    QCOMPARE(str(first, "kp_key"), std::string("0.0"));
    QCOMPARE(f.open(str(first, "envelope"), f.teacherRemoteId, f.teacherKeys)["kp_key"], first["kp_key"]);
    const auto state = rowState(f, QStringLiteral("5:44.9"));
    QVERIFY(state);
    // The state keeps the row's own update time, not the time of the run. Key 44.9 is row 449,
    // written at -500 + 449, which is 51 seconds before now.
    QCOMPARE(state->lastSyncedAt.toUTC(), f.now.addSecs(-51));
}

void TestProgressUpload::sameSecondChangeReachesServer_data()
{
    QTest::addColumn<bool>("rowPath");
    QTest::addColumn<bool>("newRow"); // else the uploaded row changes within its second

    QTest::newRow("chunks, new row") << false << true;
    QTest::newRow("chunks, changed row") << false << false;
    QTest::newRow("rows, new row") << true << true;
    QTest::newRow("rows, changed row") << true << false;
}

// Update times hold whole seconds, so a change made later in the same second looks no newer than
// the run before it. Comparing times alone would lose it; the upload has to notice a row without a
// state, or one whose content differs.
void TestProgressUpload::sameSecondChangeReachesServer()
{
    QFETCH(bool, rowPath);
    QFETCH(bool, newRow);

    SessionSyncFixture f;
    if (rowPath)
        f.server.removeRoute("POST", kChunks);
    const qint64 course = f.addCourse(5);
    // The run starts 400 ms into the second in which the row was written.
    const QDateTime second = f.now;
    f.now = f.now.addMSecs(400);
    const qint64 id = f.addProgress(course, QStringLiteral("2.1.1"), 40, second);
    f.run();
    QCOMPARE(f.requestsTo(rowPath ? kRows : kChunks).size(), size_t(1));

    // Within that same second, after the run had read the rows:
    if (newRow) {
        f.addProgress(course, QStringLiteral("2.1.2"), 60, second);
    } else {
        // Only the percentage changes and updated_at stays as it was, so the content is the sole
        // sign of the change.
        f.db().customStatement(QStringLiteral("UPDATE progress_entries SET lit_percent = 90 WHERE id = ?"), {id});
    }
    f.advance(60);
    f.run();

    QCOMPARE(f.requestsTo(rowPath ? kRows : kChunks).size(), size_t(2));
    const auto sent = f.batchesTo(rowPath ? kRows : kChunks).back();
    QCOMPARE(sent.size(), size_t(1));
    const auto payload = f.open(str(sent[0], "envelope"), f.teacherRemoteId, f.teacherKeys);
    // On the row path the payload is the item itself. In a chunk the last item is wanted, since
    // 2.1.2 sorts after 2.1.1.
    const auto item = rowPath ? payload : payload["items"].back();
    QCOMPARE(str(item, "kp_key"), std::string(newRow ? "2.1.2" : "2.1.1"));
    QCOMPARE(item["lit_percent"].get<int>(), newRow ? 60 : 90);

    // Once recorded it is not sent again.
    f.advance(60);
    f.run();
    QCOMPARE(f.requestsTo(rowPath ? kRows : kChunks).size(), size_t(2));
}

// A 400 leads to isolation whatever its text. A 500 does so only when its message speaks of a
// failed save or the payload, in any letter case, and a 409 does not even with wording that would
// qualify under 500.
void TestProgressUpload::refusedRowsAreIsolated_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("isolated");

    QTest::newRow("400") << 400 << "bad row" << true;
    QTest::newRow("500 save failed, any case") << 500 << "Progress Sync SAVE FAILED: disk" << true;
    QTest::newRow("500 payload") << 500 << "progress sync payload too large" << true;
    QTest::newRow("500 other") << 500 << "internal error" << false;
    QTest::newRow("409") << 409 << "progress sync save failed" << false;
}

void TestProgressUpload::refusedRowsAreIsolated()
{
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(bool, isolated);

    SessionSyncFixture f;
    f.server.removeRoute("POST", kChunks);
    const qint64 course = f.addCourse(5);
    for (int i = 0; i < 10; ++i)
        f.addProgress(course, QStringLiteral("1.%1").arg(i), i, f.now.addSecs(-100 + i));
    // A batch holding either key is refused as a whole, so the eight good rows get through only if
    // they are separated from these two.
    f.server.refuseProgressKeys({"1.3", "1.7"}, status, message.toStdString());

    try {
        f.run();
        QFAIL("the category should fail");
    } catch (const SessionSyncApiException &e) {
        QCOMPARE(e.statusCode(), std::optional<int>(status));
        if (isolated) {
            // The summary counts both refused rows but names only the first one in upload order,
            // with its status and message.
            QCOMPARE(e.message(), QStringLiteral("Progress sync failed for 2 item(s). First failure: course_id=5, "
                                                 "kp_key=1.3 (status %1): %2")
                                      .arg(status)
                                      .arg(message));
        } else {
            QCOMPARE(e.message(), message);
        }
    }
    if (isolated) {
        // 10 -> 5 + 5 -> (2 + 3) + (2 + 3) -> ... down to the two bad rows.
        QCOMPARE(storedRows(f), (std::set<std::string>{"1.0", "1.1", "1.2", "1.4", "1.5", "1.6", "1.8", "1.9"}));
        // Good rows are recorded even though the category fails, so they need not go again; the
        // refused row has no state and stays pending.
        QVERIFY(rowState(f, QStringLiteral("5:1.2")));
        QVERIFY(!rowState(f, QStringLiteral("5:1.3")));
        const std::vector<size_t> sizes = batchSizes(f, kRows);
        QCOMPARE(sizes.front(), size_t(10));
        // A refused row is identified only by being sent alone, so 1.3 and 1.7 each account for at
        // least one batch of size one.
        QVERIFY(std::count(sizes.begin(), sizes.end(), size_t(1)) >= 2);
    } else {
        // Without isolation the single batch of ten is final: no halves are tried and nothing is
        // stored.
        QCOMPARE(batchSizes(f, kRows), (std::vector<size_t>{10}));
        QVERIFY(storedRows(f).empty());
    }
    // A failed category leaves no run time, so it does not pass for finished.
    QVERIFY(!runTask(f.states->readRunAt(SessionSyncService::kCategoryProgressUpload, f.remoteUserId)));
    // The session upload after it does not run.
    QVERIFY(!runTask(f.states->readRunAt(SessionSyncService::kCategorySessionUpload, f.remoteUserId)));
}

void TestProgressUpload::isolationBudget_data()
{
    QTest::addColumn<int>("rows"); // every one refused
    QTest::addColumn<QString>("message");

    // 25 single rows need exactly 24 splits; 26 need one more.
    QTest::newRow("24 splits suffice")
        << 25 << "Progress sync failed for 25 item(s). First failure: course_id=5, kp_key=k00 (status 400): bad";
    // Each split adds one group, so 24 splits turn one batch into 25 groups. With 26 refused rows
    // that means 24 single rows and one pair, which would need a 25th split.
    QTest::newRow("exhausted") << 26
                               << "Progress sync isolation budget exhausted. Remaining failures=24. Last error: bad";
}

void TestProgressUpload::isolationBudget()
{
    QFETCH(int, rows);
    QFETCH(QString, message);

    SessionSyncFixture f;
    f.server.removeRoute("POST", kChunks);
    const qint64 course = f.addCourse(5);
    std::set<std::string> refused;
    for (int i = 0; i < rows; ++i) {
        // Padding to two digits makes text order match number order, so k00 is the first failure
        // reported.
        const QString key = QStringLiteral("k%1").arg(i, 2, 10, QChar(u'0'));
        f.addProgress(course, key, i, f.now.addSecs(-100));
        refused.insert(key.toStdString());
    }
    f.server.refuseProgressKeys(refused, 400, "bad");

    try {
        f.run();
        QFAIL("the category should fail");
    } catch (const SessionSyncApiException &e) {
        QCOMPARE(e.message(), message);
        QCOMPARE(e.statusCode(), std::optional<int>(400));
    }
    // The first request plus two for each of the 24 splits makes 49, whether or not the budget was
    // enough.
    QCOMPARE(f.requestsTo(kRows).size(), size_t(49));
}

void TestProgressUpload::failureSummary_data()
{
    QTest::addColumn<int>("status"); // 0: none
    QTest::addColumn<QString>("expected");

    // The key is printed with its own spaces, hence two of them before the bracket: one from the
    // key and one from the message.
    QTest::newRow("with status") << 400
                                 << "Progress sync failed for 2 item(s). First failure: course_id=5, kp_key= 1.1  "
                                    "(status 400): Row refused.";
    // With no status the whole bracket is dropped, and the space before the colon is the key's
    // own.
    QTest::newRow("without status") << 0
                                    << "Progress sync failed for 2 item(s). First failure: course_id=5, kp_key= 1.1 "
                                       ": Row refused.";
}

void TestProgressUpload::failureSummary()
{
    QFETCH(int, status);
    QFETCH(QString, expected);

    ProgressUploadEntry first;
    first.courseId = 5;
    first.kpKey = QStringLiteral(" 1.1 ");
    ProgressUploadEntry second;
    second.courseId = 6;
    second.kpKey = QStringLiteral("2.2");
    // Zero stands for no status in the data rows. The summary takes its status from the first
    // failure alone, so it stays empty even though the second one carries 500.
    const std::optional<int> code = status ? std::optional<int>(status) : std::nullopt;
    const SessionSyncApiException summary = SessionSyncService::_progressFailureSummary(
        {{first, SessionSyncApiException(QStringLiteral("Row refused."), code)},
         {second, SessionSyncApiException(QStringLiteral("Other."), 500)}});
    QCOMPARE(summary.message(), expected);
    QCOMPARE(summary.statusCode(), code);
}

void TestProgressUpload::untrustedCourseKeysRefused()
{
    SessionSyncFixture f;
    const qint64 course = f.addCourse(5);
    f.addProgress(course, QStringLiteral("1.1"), 40, f.now.addSecs(-10));
    const std::string teacherKey = f.teacherKeys.publicKey.toBase64().toStdString();
    const qint64 teacher = f.teacherRemoteId;
    // Any id other than the signed-in student's will do. The public keys in the answer are well
    // formed, so the id is what causes the refusal.
    const qint64 other = f.remoteUserId + 1;
    // The handler copies what it captures, so it does not depend on this function's locals while
    // the server answers.
    f.server.route("GET", "/api/keys/course", [=](const httplib::Request &, httplib::Response &res) {
        // Another student's id: the server would have the payload encrypted to them.
        FakeBackendServer::sendJson(res, 200,
                                    {{"teacher_user_id", teacher},
                                     {"teacher_public_key", teacherKey},
                                     {"student_user_id", other},
                                     {"student_public_key", teacherKey}});
    });
    try {
        f.run();
        // A StateError, not an API exception: the server answered with 200, and the client itself
        // rejects the keys.
        QFAIL("the category should fail");
    } catch (const StateError &e) {
        QCOMPARE(e.message(), QStringLiteral("Course keys do not match for course 5."));
    }
    // The check comes before encryption and sending, so no chunk leaves the device and the row
    // remains unrecorded.
    QVERIFY(f.requestsTo(kChunks).empty());
    QVERIFY(!rowState(f, QStringLiteral("5:1.1")));
}

QTEST_GUILESS_MAIN(TestProgressUpload)
#include "tst_progress_upload.moc"
