// Merging downloaded progress chunks: 10,000 rows in 100 chunks of one
// course, merged into a database that already holds the course, beside the
// same statements issued straight through SQLite's C interface in the same
// run. Opening the chunks (decryption) is measured apart.

#include "db/app_database.h"
#include "security/pin_hasher.h"
#include "services/bundles/remote_teacher_identity_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/sync/session_crypto_service.h"
#include "services/sync/session_sync_api_service.h"
#include "services/sync/session_sync_service.h"
#include "services/sync/sync_state_repository.h"
#include "services/sync/user_key_service.h"
#include "support/fake_key_holder.h"
#include "support/task_runner.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

namespace {
// Chunks and rows multiply to the 10,000 rows of one iteration. Each chunk is one chapter of the
// course and is merged in one transaction of its own.
constexpr int kChunks = 100;
constexpr int kRowsPerChunk = 100;
// Ids as the server gives them. The database assigns its own local ids, so code below must not mix
// the two: progress rows use the local student id, sync states the remote one.
constexpr qint64 kStudentRemote = 100;
constexpr qint64 kTeacherRemote = 200;
constexpr qint64 kCourse = 40;
// Fixed, so that each run builds the same timestamps. It lies on a whole second, and row i adds i
// seconds, so turning a time into epoch seconds loses nothing.
const QDateTime kBase = QDateTime::fromSecsSinceEpoch(1767225600, QTimeZone::utc());

// Created on the first call and deleted with its contents at exit. The Fixture initialiser calls
// it, so the directory is complete before the fixture is and outlives it.
QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

// Built once and shared by the three benchmarks: a seeded database file, the key pair that opens
// the chunks, and the same rows in encrypted and in opened form.
struct Fixture {
    QString baseFile = workDir().filePath(QStringLiteral("base.db"));
    // The stored row, so its id is the local one that progress entries refer to.
    User student;
    X25519KeyPair pair;
    QList<ProgressSyncChunkItem> chunks;
    QList<QList<ProgressSyncItem>> rows; // the opened chunks
};

// Services over one database file; the backend is never reached.
struct Services {
    // The order of the members matters: each is built from ones declared above it, and destruction
    // runs backwards, so sync goes first and the database last.
    std::unique_ptr<AppDatabase> db;
    TempSecureStorage storage;
    SessionSyncApiService api{*storage.service, QStringLiteral("http://127.0.0.1:9")};
    SessionCryptoService crypto;
    UserKeyService keys{*storage.service, api, crypto};
    std::unique_ptr<DatabaseSyncStateRepository> states;
    RemoteTeacherIdentityService teachers;
    std::unique_ptr<SessionSyncService> sync;

    explicit Services(const QString &file)
        : db(AppDatabase::openFile(file)), states(std::make_unique<DatabaseSyncStateRepository>(*db)),
          sync(std::make_unique<SessionSyncService>(*db, *states, api, keys, crypto, teachers))
    {
        // Runs one statement at construction, so whatever the connection does on first use happens
        // here. In BM_MergeChunks that falls in the paused part.
        db->select(QStringLiteral("SELECT 1"));
    }
};

// Works in a fixed order: seed the database and close it, make the keys, encrypt the chunks, then
// open them again through the service to get the plain rows.
Fixture &fixture()
{
    static Fixture f = [] {
        Fixture f;
        {
            // The inner scope closes this connection before Services opens the same file and
            // before freshCopy copies it.
            auto db = AppDatabase::openFile(f.baseFile);
            // The teacher is found by remote id during a merge, so this account must carry the id
            // that the chunk rows name.
            const qint64 teacher = db->createUser(QStringLiteral("tess"), AppDatabase::_remoteTeacherPlaceholderPinHash(),
                                                  QStringLiteral("teacher"), std::nullopt, kTeacherRemote);
            const qint64 id = db->createUser(QStringLiteral("amy"), QStringLiteral("h"), QStringLiteral("student"),
                                             std::nullopt, kStudentRemote);
            f.student = *db->getUserById(id);
            const qint64 course = db->createCourseVersion(teacher, QStringLiteral("Algebra"), std::nullopt, 3, QString());
            // Ties the remote course id in the rows to the local course version; the merge looks
            // the course up through this link.
            db->upsertCourseRemoteLink(course, kCourse);
            db->assignStudent(course, id);
        }
        SessionCryptoService crypto;
        f.pair = runTask(crypto.generateKeyPair());
        // The student is the sole recipient, so the private half of f.pair is what opens the
        // chunks later.
        const QList<RecipientPublicKey> recipients{{kStudentRemote, f.pair.publicKey}};
        for (int c = 0; c < kChunks; ++c) {
            // Gives each chunk its own chapter: c = 0 is "1.1", c = 37 is 37 / 10 + 1 = 4 and 37 %
            // 10 + 1 = 8, so "4.8", and c = 99 is "10.10". Rows append r + 1, so no key occurs
            // twice.
            const std::string chapter = std::to_string(c / 10 + 1) + "." + std::to_string(c % 10 + 1);
            nlohmann::ordered_json items = nlohmann::ordered_json::array();
            for (int r = 0; r < kRowsPerChunk; ++r) {
                // Runs from 0 to 9,999 over all chunks and varies the values. For c = 37 and r =
                // 5, i is 3705: key "4.8.6", not lit (3705 % 7 = 2), 69 percent (3705 % 101),
                // level "medium" as i is odd.
                const int i = c * kRowsPerChunk + r;
                items.push_back({{"version", 1},
                                 {"course_id", kCourse},
                                 {"course_subject", "Algebra"},
                                 {"kp_key", chapter + "." + std::to_string(r + 1)},
                                 {"lit", i % 7 == 0},
                                 {"lit_percent", i % 101},
                                 {"question_level", i % 2 ? "medium" : "hard"},
                                 {"summary_text", "summary " + std::to_string(i)},
                                 {"summary_raw_response", "{\"n\":" + std::to_string(i) + "}"},
                                 {"summary_valid", true},
                                 {"teacher_remote_user_id", kTeacherRemote},
                                 {"student_remote_user_id", kStudentRemote},
                                 {"updated_at", kBase.addSecs(i).toString(Qt::ISODateWithMs).toStdString()}});
            }
            const nlohmann::ordered_json payload = {{"version", 1},
                                                    {"course_id", kCourse},
                                                    {"course_subject", "Algebra"},
                                                    {"chapter_key", chapter},
                                                    {"teacher_remote_user_id", kTeacherRemote},
                                                    {"student_remote_user_id", kStudentRemote},
                                                    {"updated_at", kBase.toString(Qt::ISODateWithMs).toStdString()},
                                                    {"items", items}};
            const EncryptedEnvelope envelope = runTask(crypto.encryptPayload(payload, recipients));
            ProgressSyncChunkItem chunk;
            chunk.courseId = kCourse;
            chunk.studentUserId = kStudentRemote;
            chunk.chapterKey = QString::fromStdString(chapter);
            chunk.updatedAt = kBase.toString(Qt::ISODateWithMs);
            // The envelope travels as base64 of its JSON text. Course, student and chapter stand
            // beside it unencrypted and must agree with the payload inside.
            chunk.envelope = QByteArray::fromStdString(envelope.toJson().dump()).toBase64();
            f.chunks.append(chunk);
        }
        // Needs the finished chunks and the closed seed connection. It uses the method that
        // BM_OpenChunks times, so the merge benchmarks start from rows opened the same way.
        Services services(f.baseFile);
        for (const ProgressSyncChunkItem &chunk : f.chunks)
            f.rows.append(runTask(services.sync->_resolveProgressChunkItems(chunk, f.pair, kStudentRemote)));
        return f;
    }();
    return f;
}

// Gives an iteration a database with the course but no progress rows, so every row is an insert.
// The path is the same each time, so the previous iteration must have closed its connection first.
QString freshCopy()
{
    const QString path = workDir().filePath(QStringLiteral("work.db"));
    // QFile::copy does not overwrite an existing file, so the old copy has to go first.
    QFile::remove(path);
    QFile::copy(fixture().baseFile, path);
    return path;
}

void BM_OpenChunks(benchmark::State &state)
{
    Fixture &f = fixture();
    // Built outside the loop, so only the opening of the chunks is timed.
    Services services(f.baseFile);
    for (auto _ : state) {
        for (const ProgressSyncChunkItem &chunk : f.chunks)
            benchmark::DoNotOptimize(runTask(services.sync->_resolveProgressChunkItems(chunk, f.pair, kStudentRemote)));
    }
    // A plain total for one iteration, not a rate and not multiplied by the iteration count.
    state.counters["rows"] = kChunks * kRowsPerChunk;
}
BENCHMARK(BM_OpenChunks)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MergeChunks(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        // Held by pointer so that it can be destroyed while the clock is paused.
        auto services = std::make_unique<Services>(freshCopy());
        // Starts empty in each iteration and is handed to all 100 merge calls of that iteration.
        QHash<QString, QDateTime> times;
        state.ResumeTiming();
        for (const QList<ProgressSyncItem> &rows : f.rows)
            services->sync->_mergeProgressChunkRows(f.student, rows, times, kStudentRemote);
        state.PauseTiming();
        // Closes the database before the next freshCopy removes the file, and keeps the teardown
        // out of the timing.
        services.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MergeChunks)->Unit(benchmark::kMillisecond)->Iterations(5);

// The statements of the merge above, prepared once and bound by hand.
void BM_MergeChunksRawSqlite(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray path = freshCopy().toUtf8();
        sqlite3 *db = nullptr;
        sqlite3_open(path.constData(), &db);
        // Timing starts before the statements are prepared, so preparing them counts once per
        // iteration; opening, finalizing and closing do not count.
        state.ResumeTiming();
        const auto prepare = [db](const char *sql) {
            sqlite3_stmt *st = nullptr;
            sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
            return st;
        };
        // Steps through all result rows without reading their columns. The reset is required: a
        // statement that has been stepped takes no new bindings until it is reset. Bindings
        // themselves survive a reset.
        const auto run = [](sqlite3_stmt *st) {
            while (sqlite3_step(st) == SQLITE_ROW) {
            }
            sqlite3_reset(st);
        };
        sqlite3_stmt *begin = prepare("BEGIN");
        sqlite3_stmt *commit = prepare("COMMIT");
        sqlite3_stmt *savepoint = prepare("SAVEPOINT s1");
        sqlite3_stmt *release = prepare("RELEASE s1");
        sqlite3_stmt *userByRemote = prepare("SELECT * FROM \"users\" WHERE \"remote_user_id\" = ?");
        sqlite3_stmt *linkByRemote =
            prepare("SELECT \"course_version_id\" FROM \"course_remote_links\" WHERE \"remote_course_id\" = ?");
        sqlite3_stmt *courseById = prepare("SELECT * FROM \"course_versions\" WHERE \"id\" = ?");
        sqlite3_stmt *linkByCourse =
            prepare("SELECT \"remote_course_id\" FROM \"course_remote_links\" WHERE \"course_version_id\" = ?");
        sqlite3_stmt *assign = prepare(
            "INSERT OR IGNORE INTO \"student_course_assignments\" (\"student_id\", \"course_version_id\") VALUES (?, ?)");
        sqlite3_stmt *readState = prepare("SELECT * FROM \"sync_item_states\" WHERE remote_user_id = ? AND domain = ? "
                                          "AND scope_key = ?");
        sqlite3_stmt *readProgress = prepare("SELECT * FROM \"progress_entries\" WHERE \"student_id\" = ? AND "
                                             "\"course_version_id\" = ? AND \"kp_key\" = ?");
        sqlite3_stmt *insertProgress = prepare(
            "INSERT INTO \"progress_entries\" (\"student_id\", \"course_version_id\", \"kp_key\", \"lit\", "
            "\"lit_percent\", \"question_level\", \"summary_text\", \"summary_raw_response\", \"summary_valid\", "
            "\"updated_at\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        sqlite3_stmt *writeState = prepare(
            "INSERT INTO \"sync_item_states\" (\"remote_user_id\", \"domain\", \"scope_key\", \"content_hash\", "
            "\"last_changed_at\", \"last_synced_at\") VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(\"remote_user_id\", "
            "\"domain\", \"scope_key\") DO UPDATE SET \"remote_user_id\" = excluded.\"remote_user_id\", \"domain\" = "
            "excluded.\"domain\", \"scope_key\" = excluded.\"scope_key\", \"content_hash\" = "
            "excluded.\"content_hash\", \"last_changed_at\" = excluded.\"last_changed_at\", \"last_synced_at\" = "
            "excluded.\"last_synced_at\"");
        const qint64 student = f.student.id;
        // The fixture creates a single course version in a new database, which gets id 1. Creating
        // another one before it would make this constant wrong.
        const qint64 course = 1;
        for (const QList<ProgressSyncItem> &rows : f.rows) {
            // One transaction per chunk, so an iteration commits 100 times.
            run(begin);
            sqlite3_bind_int64(userByRemote, 1, kTeacherRemote);
            run(userByRemote);
            sqlite3_bind_int64(linkByRemote, 1, kCourse);
            run(linkByRemote);
            sqlite3_bind_int64(courseById, 1, course);
            run(courseById);
            sqlite3_bind_int64(linkByCourse, 1, course);
            run(linkByCourse);
            sqlite3_bind_int64(assign, 1, student);
            sqlite3_bind_int64(assign, 2, course);
            run(assign);
            for (const ProgressSyncItem &row : rows) {
                // The texts are made per row, as a caller holding rows as they came would.
                const QByteArray scope = SessionSyncService::_progressDownloadScopeKey(row.courseId, row.kpKey,
                                                                                       row.studentUserId)
                                             .toUtf8();
                const QByteArray key = row.kpKey.toUtf8();
                const QByteArray level = row.questionLevel.toUtf8();
                const QByteArray summary = row.summaryText.toUtf8();
                const QByteArray raw = row.summaryRawResponse.toUtf8();
                const qint64 time = QDateTime::fromString(row.updatedAt, Qt::ISODateWithMs).toSecsSinceEpoch();
                sqlite3_bind_int64(readState, 1, kStudentRemote);
                sqlite3_bind_text(readState, 2, "progress_download", -1, SQLITE_STATIC);
                // SQLITE_STATIC means SQLite keeps the pointer and makes no copy. The byte arrays
                // of this loop body must therefore live until the statements using them have run,
                // and each text is bound anew for the next row.
                sqlite3_bind_text(readState, 3, scope.constData(), int(scope.size()), SQLITE_STATIC);
                run(readState);
                // Reads the progress row twice, first outside the savepoint and then inside it.
                // The savepoint opened in the second pass stays open over the insert and is
                // released after it.
                for (int pass = 0; pass < 2; ++pass) {
                    if (pass == 1)
                        run(savepoint);
                    sqlite3_bind_int64(readProgress, 1, student);
                    sqlite3_bind_int64(readProgress, 2, course);
                    sqlite3_bind_text(readProgress, 3, key.constData(), int(key.size()), SQLITE_STATIC);
                    run(readProgress);
                }
                sqlite3_bind_int64(insertProgress, 1, student);
                sqlite3_bind_int64(insertProgress, 2, course);
                sqlite3_bind_text(insertProgress, 3, key.constData(), int(key.size()), SQLITE_STATIC);
                // A row at 100 percent is stored as lit even when its flag is false. Row i = 100
                // is such a case: 100 % 7 is 2, so not lit, but 100 % 101 is 100.
                sqlite3_bind_int64(insertProgress, 4, row.lit || row.litPercent >= 100);
                sqlite3_bind_int64(insertProgress, 5, row.litPercent);
                sqlite3_bind_text(insertProgress, 6, level.constData(), int(level.size()), SQLITE_STATIC);
                sqlite3_bind_text(insertProgress, 7, summary.constData(), int(summary.size()), SQLITE_STATIC);
                sqlite3_bind_text(insertProgress, 8, raw.constData(), int(raw.size()), SQLITE_STATIC);
                // Matches the fixture, where summary_valid is true for every row.
                sqlite3_bind_int64(insertProgress, 9, 1);
                sqlite3_bind_int64(insertProgress, 10, time);
                run(insertProgress);
                run(release);
                // Hashing each row is part of the timed work here, beside the SQLite calls.
                const QByteArray hash = PinHasher::hash(SessionSyncService::_hashProgressSyncItem(row)).toUtf8();
                sqlite3_bind_int64(writeState, 1, kStudentRemote);
                sqlite3_bind_text(writeState, 2, "progress_download", -1, SQLITE_STATIC);
                sqlite3_bind_text(writeState, 3, scope.constData(), int(scope.size()), SQLITE_STATIC);
                sqlite3_bind_text(writeState, 4, hash.constData(), int(hash.size()), SQLITE_STATIC);
                sqlite3_bind_int64(writeState, 5, time);
                sqlite3_bind_int64(writeState, 6, time);
                run(writeState);
            }
            run(commit);
        }
        state.PauseTiming();
        // Every prepared statement must be in this list: sqlite3_close refuses with SQLITE_BUSY
        // and leaves the connection open while one is not finalized.
        for (sqlite3_stmt *st : {begin, commit, savepoint, release, userByRemote, linkByRemote, courseById,
                                 linkByCourse, assign, readState, readProgress, insertProgress, writeState})
            sqlite3_finalize(st);
        sqlite3_close(db);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MergeChunksRawSqlite)->Unit(benchmark::kMillisecond)->Iterations(5);
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Builds the shared data up front, so seeding and encryption are over before the first
    // benchmark starts.
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
