// Database hot paths beside their floor: the synchronisation merge of many
// progress rows, reading them back as typed rows (a statement's first run
// and again) and as generic rows, the change times a synchronisation
// download reads, the database work of downloaded progress rows, and
// opening a session of many messages. The floor (floor_c/...) issues the
// same statement texts, checked against the ones this program runs, through
// SQLite's C interface from plain C (sqlite_floor.c), on copies of the same
// files in the same run. When python3 is on the path the same statements on
// the same schema also run through Python's sqlite3 module, reported as
// python_sqlite3/... (the merge's level rank is a Python function there).
// At the end the ratio of each case to its floor is printed.

#include "db/app_database.h"
#include "db/db_time.h"
#include "db/statement_cache.h"
#include "platform/local_time_zone.h"
#include "services/sync/sync_state_repository.h"
#include "sqlite_floor.h"
#include "support/damaged_database.h"
#include "support/task_runner.h"
#include "db/salvage_in_background.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QTemporaryDir>

#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {
// The Python script repeats the row count, student, course and base time as its own constants
// (ROWS, STUDENT, COURSE, BASE). Change them together, or the two sides time different data.
constexpr int kProgressRows = 10000;
constexpr int kMessages = 1000;
// Also the number of times the Python script is asked to print, which must match the iterations
// its cases are registered with.
constexpr int kRepeats = 15;
constexpr qint64 kStudent = 7;
constexpr qint64 kCourse = 3;
constexpr qint64 kBaseTime = 1700000000;
constexpr qint64 kRemoteCourse = 41;
constexpr qint64 kRemoteUser = 100;
// 10000 rows make 100 transactions in each download round, on our side and on the floor's.
constexpr int kRowsPerChunk = 100;

QTemporaryDir &workDir()
{
    // Made at the first call and kept until the process exits, so the paths cached by the file
    // functions below stay usable for the whole run. Its destructor then removes the directory
    // with the databases in it.
    static QTemporaryDir dir;
    return dir;
}

QString filePath(const QString &name) { return workDir().filePath(name); }

const QStringList &keys()
{
    static const QStringList list = [] {
        QStringList out;
        // Row 1234 gives "2.5.35": 1234 / 1000 + 1, then 24 % 20 + 1, then 34 + 1. Each block of
        // 1000 rows has 20 groups of 50, so no key comes twice. KEYS in the Python script uses the
        // same formula.
        for (int i = 0; i < kProgressRows; ++i)
            out << QStringLiteral("%1.%2.%3").arg(i / 1000 + 1).arg(i / 50 % 20 + 1).arg(i % 50 + 1);
        return out;
    }();
    return list;
}

const QString &levelOf(int i)
{
    static const QString levels[] = {QStringLiteral("easy"), QStringLiteral("medium"), QStringLiteral("hard")};
    return levels[i % 3];
}

// One downloaded row per key; a later round is stronger, so it takes the
// incoming details and every merge over existing rows writes.
void mergeRound(AppDatabase &db, int round)
{
    const QStringList &all = keys();
    const QString summary = QStringLiteral("Summary of round %1").arg(round);
    const QString raw = QStringLiteral("{\"round\": %1}").arg(round);
    // One transaction holds the whole round, so the time measured has a single commit in it and
    // not 10000.
    db.transaction([&] {
        // The percentage stops at 100: row 89 has 99 in round 2 and 100 from round 3 on. After
        // that it is the time, 60 seconds later in each round, that still marks the row as newer.
        for (int i = 0; i < kProgressRows; ++i)
            db.upsertProgressFromSync(kStudent, kCourse, all[i], i % 4 == 0, std::min(100, i % 90 + round * 5),
                                      levelOf(i), summary, raw, true,
                                      QDateTime::fromSecsSinceEpoch(kBaseTime + round * 60 + i));
    });
}

// A file with the schema and nothing else.
const QString &schemaFile()
{
    // The lambda runs at the first call and the path is kept. The database is a temporary that is
    // destroyed at the end of its statement, so the file is closed before anyone copies it.
    static const QString path = [] {
        const QString p = filePath(QStringLiteral("schema.db"));
        AppDatabase::openFile(p)->select(QStringLiteral("SELECT 1"));
        return p;
    }();
    return path;
}

// A file holding the merged rows of round 1.
const QString &progressFile()
{
    // The connection closes when the lambda returns, before a caller can copy the file. This order
    // matters: QFile::copy takes the named file alone, and pages still waiting in a write-ahead
    // log beside it would be left out.
    static const QString path = [] {
        const QString p = filePath(QStringLiteral("progress.db"));
        QFile::copy(schemaFile(), p);
        auto db = AppDatabase::openFile(p);
        // Round 1 is the stored state, so cases that merge over it start with round 2 to have
        // newer rows.
        mergeRound(*db, 1);
        // Pairs the local course with the remote number that downloadRows puts into its scope
        // texts. Being in the shared file, the link is in each copy of it too.
        db->upsertCourseRemoteLink(kCourse, kRemoteCourse);
        return p;
    }();
    return path;
}

// A file with one session of kMessages messages, student and tutor turns.
const QString &sessionFile()
{
    static const QString path = [] {
        const QString p = filePath(QStringLiteral("session.db"));
        QFile::copy(schemaFile(), p);
        auto db = AppDatabase::openFile(p);
        db->transaction([&] {
            // The first row of an empty table gets id 1, the id that the session reads below and
            // the Python script ask for by number.
            const qint64 session = db->insert(ChatSessionsCompanion::insert(kStudent, kCourse, QStringLiteral("1.1")));
            for (int i = 0; i < kMessages; ++i) {
                // Odd rows are tutor turns with three more columns filled, so the reads meet both
                // set and unset optional values, 500 messages of each.
                const bool tutor = i % 2 == 1;
                auto m = ChatMessagesCompanion::insert(
                    session, tutor ? QStringLiteral("assistant") : QStringLiteral("user"),
                    QStringLiteral("Message %1: ").arg(i) + QString(160, u'x'));
                if (tutor) {
                    m.parsedJson = OptText(QStringLiteral("{\"text\": \"answer %1\", \"action\": \"explain\"}").arg(i));
                    m.rawContent = OptText(QString(240, u'r'));
                    m.action = OptText(QStringLiteral("explain"));
                }
                // Messages 0 and 1 share a second, as do 2 and 3, so the time by itself does not
                // order the session. The Python query breaks the tie by id.
                m.createdAt = QDateTime::fromSecsSinceEpoch(kBaseTime + i / 2);
                db->insert(m);
            }
        });
        return p;
    }();
    return path;
}

void BM_SyncMergeIntoEmpty(benchmark::State &state)
{
    // Counting starts at 0 again in each repetition. That works because an iteration removes its
    // file at the end; QFile::copy does not write over an existing one.
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString p = filePath(QStringLiteral("merge-%1.db").arg(n++));
        QFile::copy(schemaFile(), p);
        auto db = AppDatabase::openFile(p);
        // Whatever the first statement on a new connection costs is spent here, before the clock
        // runs again.
        db->select(QStringLiteral("SELECT 1"));
        state.ResumeTiming();
        mergeRound(*db, 1);
        state.PauseTiming();
        // The connection has to be closed before its file is removed, and neither belongs to the
        // merge, so the clock is stopped for both.
        db.reset();
        QFile::remove(p);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kProgressRows);
}

// ---- beside the floor ---------------------------------------------------------

// The statement texts the database runs during `op` (each once).
template <typename F>
std::set<std::string> statementsRunBy(AppDatabase &db, F &&op)
{
    std::set<std::string> texts;
    // Tracing is set on the raw SQLite handle, so it sees what reaches SQLite whichever layer of
    // the database class sent it. The function pointer has no captures, which is why the set
    // travels as the context argument.
    sqlite3 *handle = db.connection().getHandle();
    sqlite3_trace_v2(
        handle, SQLITE_TRACE_STMT,
        [](unsigned, void *context, void *statement, void *) {
            // sqlite3_sql gives the text as prepared, with its placeholders and without bound
            // values. 10000 merges with different values therefore leave one entry for each
            // distinct statement.
            static_cast<std::set<std::string> *>(context)->insert(sqlite3_sql(static_cast<sqlite3_stmt *>(statement)));
            return 0;
        },
        &texts);
    op();
    // The callback holds the address of the local set, so it must be taken off before this
    // function returns; a later statement on the connection would write through a dead pointer.
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    return texts;
}

// False, and the case skipped, when the floor would not run what we run.
bool sameStatements(benchmark::State &state, const std::set<std::string> &ours, floor_case which)
{
    // Comparing sets ignores order and how often a statement ran. It shows that both sides use the
    // same texts, not that they use them equally often.
    std::set<std::string> floor;
    // The floor's list ends with a null pointer.
    for (const char *const *text = floor_statements(which); *text; ++text)
        floor.insert(*text);
    if (ours == floor)
        return true;
    for (const std::string &text : ours)
        if (!floor.count(text))
            std::fprintf(stderr, "only ours: %s\n", text.c_str());
    for (const std::string &text : floor)
        if (!ours.count(text))
            std::fprintf(stderr, "only the floor's: %s\n", text.c_str());
    // Marks the case as skipped but does not leave the benchmark function, so callers must return
    // when they get false.
    state.SkipWithError("the floor's statements are not ours");
    return false;
}

QString copyOf(const QString &file, const QString &name)
{
    // The same name is used again in each repetition. QFile::copy would refuse an existing target
    // and leave the rows of the last repetition in place, so the old file goes first and each
    // repetition starts from round 1.
    const QString p = filePath(name);
    QFile::remove(p);
    QFile::copy(file, p);
    return p;
}

floor_db *openFloor(const QString &path)
{
    floor_db *db = floor_open(QFile::encodeName(path).constData());
    // qFatal ends the process, so callers use the result without testing it for null.
    if (!db)
        qFatal("cannot open %s", qPrintable(path));
    return db;
}

// The rows of mergeRound in the floor's form; `texts` keeps their bytes.
std::vector<floor_merge_row> floorMergeRows(int round, std::vector<QByteArray> &texts)
{
    const QStringList &all = keys();
    // The rows returned borrow their characters from `texts`. Clearing it here ends the life of
    // the rows made by the previous call, so a caller must be done with them before asking for the
    // next round.
    texts.clear();
    // Five shared texts (summary, raw response, three levels) come before the 10000 keys.
    texts.reserve(size_t(kProgressRows) + 5);
    texts.push_back(QStringLiteral("Summary of round %1").arg(round).toUtf8());
    texts.push_back(QStringLiteral("{\"round\": %1}").arg(round).toUtf8());
    for (int l = 0; l < 3; ++l)
        texts.push_back(levelOf(l).toUtf8());
    const char *summary = texts[0].constData();
    const char *raw = texts[1].constData();
    std::vector<floor_merge_row> rows(kProgressRows);
    for (int i = 0; i < kProgressRows; ++i) {
        texts.push_back(all[i].toUtf8());
        floor_merge_row &r = rows[size_t(i)];
        r.kp_key = texts.back().constData();
        r.lit = i % 4 == 0;
        r.lit_percent = std::min(100, i % 90 + round * 5);
        // Slots 0 and 1 hold the summary and the raw response, so levels start at 2: row 4 takes
        // slot 3, "medium", just as levelOf(4) does.
        r.question_level = texts[size_t(2 + i % 3)].constData();
        r.summary_text = summary;
        r.summary_raw_response = raw;
        r.summary_valid = 1;
        // The floor takes milliseconds where mergeRound builds its time from seconds; both name
        // the same instant.
        r.updated_ms = (kBaseTime + round * 60 + i) * 1000;
    }
    return rows;
}

void floorSyncMergeOverExisting(benchmark::State &state)
{
    floor_db *db = openFloor(copyOf(progressFile(), QStringLiteral("floor-merge-existing.db")));
    std::vector<QByteArray> texts;
    // Round 2 runs untimed to match our side, where the statement check performs it. Both then
    // time from round 3 on an equally used connection. The temporary row vector lives until the
    // call has returned.
    floor_merge(db, kStudent, kCourse, floorMergeRows(2, texts).data(), kProgressRows);
    int round = 3;
    for (auto _ : state) {
        state.PauseTiming();
        // The rows are laid out while the clock stands, so the floor is charged for the merge
        // alone.
        const std::vector<floor_merge_row> rows = floorMergeRows(round++, texts);
        state.ResumeTiming();
        if (floor_merge(db, kStudent, kCourse, rows.data(), rows.size()) != 0)
            state.SkipWithError("merge failed");
    }
    floor_close(db);
    state.SetItemsProcessed(state.iterations() * kProgressRows);
}

void BM_SyncMergeOverExisting(benchmark::State &state)
{
    auto db = AppDatabase::openFile(copyOf(progressFile(), QStringLiteral("merge-existing.db")));
    // The check is also the warm-up: it really merges round 2, which is why the loop starts at 3.
    // Starting at 2 again would bring rows no newer than those stored.
    if (!sameStatements(state, statementsRunBy(*db, [&] { mergeRound(*db, 2); }), FLOOR_MERGE))
        return;
    int round = 3;
    for (auto _ : state)
        mergeRound(*db, round++);
    state.SetItemsProcessed(state.iterations() * kProgressRows);
}

// Used by the typed read and by the hand-built SELECT further down, so that both come out as the
// same statement text. Student is bound first and course second.
const QString kStudentCourseWhere = QStringLiteral("\"student_id\" = ? AND \"course_version_id\" = ?");

std::vector<ProgressEntry> readProgressRows(AppDatabase &db)
{
    return db.selectRows<ProgressEntry>(kStudentCourseWhere, {kStudent, kCourse});
}

// The statement's first run on a new connection: prepared, with the row
// count of its last run in this process as the size hint (`unhinted`: the
// very first run in the process, nothing known of its size).
void readProgressRowsFirst(benchmark::State &state, bool unhinted)
{
    {
        // Opened in a block of its own so that this connection is closed before the timed ones
        // open. The check has also run the read once in this process, so the hinted variant has a
        // row count to go by from its first iteration.
        auto db = AppDatabase::openFile(progressFile());
        if (!sameStatements(state, statementsRunBy(*db, [&] { readProgressRows(*db); }), FLOOR_TYPED_READ))
            return;
    }
    size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration needs a new connection, since a second run on the same one would find the
        // statement already prepared. The shared file is opened without a copy because the case
        // just reads it.
        auto db = AppDatabase::openFile(progressFile());
        db->select(QStringLiteral("SELECT 1"));
        // The hints outlive a connection, so reopening the file is not enough: they are dropped
        // again before each timed read.
        if (unhinted)
            StatementCache::forgetSizeHints();
        state.ResumeTiming();
        rows = readProgressRows(*db).size();
        // Closing the connection stays outside the time, as opening it does.
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    if (rows != size_t(kProgressRows))
        state.SkipWithError("wrong number of progress rows");
    state.SetItemsProcessed(state.iterations() * kProgressRows);
}

void BM_ReadProgressRowsFirst(benchmark::State &state) { readProgressRowsFirst(state, false); }
void BM_ReadProgressRowsUnhinted(benchmark::State &state) { readProgressRowsFirst(state, true); }

void floorReadProgressRowsFirst(benchmark::State &state)
{
    size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        floor_db *db = openFloor(progressFile());
        state.ResumeTiming();
        // The last argument is the expected row count; 0 says nothing is known. The floor makes no
        // use of a hint from an earlier run here, which lets this function stand beside the hinted
        // and the unhinted case alike.
        rows = floor_read_progress(db, kStudent, kCourse, 0);
        state.PauseTiming();
        floor_close(db);
        state.ResumeTiming();
    }
    if (rows != size_t(kProgressRows))
        state.SkipWithError("wrong number of progress rows");
    state.SetItemsProcessed(state.iterations() * kProgressRows);
}

void BM_ReadProgressRows(benchmark::State &state)
{
    auto db = AppDatabase::openFile(progressFile());
    // Running the check on the connection that is timed afterwards means the statement has already
    // had its first run, and the loop measures repeats.
    if (!sameStatements(state, statementsRunBy(*db, [&] { readProgressRows(*db); }), FLOOR_TYPED_READ))
        return;
    size_t rows = 0;
    for (auto _ : state) {
        // The rows are freed at the end of each pass, so their destruction is part of the time.
        // The call below keeps the compiler from dropping a result whose contents nobody looks at.
        const auto entries = readProgressRows(*db);
        rows = entries.size();
        benchmark::DoNotOptimize(entries.data());
    }
    if (rows != size_t(kProgressRows))
        state.SkipWithError("wrong number of progress rows");
    state.SetItemsProcessed(state.iterations() * kProgressRows);
}

// Warm: the array sized by the last run's count, as ours is.
void floorWarmRead(benchmark::State &state, size_t (*read)(floor_db *, int64_t, int64_t, size_t))
{
    floor_db *db = openFloor(progressFile());
    // This untimed first read prepares the connection and supplies the count that the first timed
    // read is sized by. The reader comes in as a function pointer so that the typed and the
    // generic floor share one loop.
    size_t rows = read(db, kStudent, kCourse, 0);
    for (auto _ : state)
        rows = read(db, kStudent, kCourse, rows);
    if (rows != size_t(kProgressRows))
        state.SkipWithError("wrong number of progress rows");
    floor_close(db);
    state.SetItemsProcessed(state.iterations() * kProgressRows);
}

void floorReadProgressRows(benchmark::State &state) { floorWarmRead(state, floor_read_progress); }

void BM_SelectProgressRows(benchmark::State &state)
{
    auto db = AppDatabase::openFile(progressFile());
    // The text has to match the typed read's character for character, since both are checked
    // against the same floor statements. The difference between the two cases is then the form of
    // the rows and not the SQL.
    const QString sql = QStringLiteral("SELECT ") + ProgressEntry::selectColumns()
        + QStringLiteral(" FROM \"progress_entries\" WHERE ") + kStudentCourseWhere;
    const auto read = [&] { return db->select(sql, {kStudent, kCourse}); };
    if (!sameStatements(state, statementsRunBy(*db, read), FLOOR_TYPED_READ))
        return;
    size_t rows = 0;
    for (auto _ : state) {
        const auto result = read();
        rows = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    if (rows != size_t(kProgressRows))
        state.SkipWithError("wrong number of progress rows");
    state.SetItemsProcessed(state.iterations() * kProgressRows);
}

void floorSelectProgressRows(benchmark::State &state) { floorWarmRead(state, floor_read_progress_generic); }

// What every synchronisation download of a student reads first.
void BM_ProgressChangeTimes(benchmark::State &state)
{
    auto db = AppDatabase::openFile(progressFile());
    // One lambda serves the check and the loop, so what is timed is what was compared.
    const auto read = [&] { return db->getProgressUpdatedAtByRemoteCourseAndKp(kStudent); };
    if (!sameStatements(state, statementsRunBy(*db, read), FLOOR_CHANGE_TIMES))
        return;
    qsizetype keys = 0;
    for (auto _ : state) {
        const auto times = read();
        keys = times.size();
        benchmark::DoNotOptimize(times);
    }
    // The keys are distinct and share one linked course, so the map must have as many entries as
    // there are rows.
    if (keys != kProgressRows)
        state.SkipWithError("wrong number of keys");
    state.SetItemsProcessed(state.iterations() * kProgressRows);
}

void floorProgressChangeTimes(benchmark::State &state)
{
    floor_db *db = openFloor(progressFile());
    size_t keys = 0;
    for (auto _ : state)
        keys = floor_change_times(db, kStudent);
    if (keys != size_t(kProgressRows))
        state.SkipWithError("wrong number of keys");
    floor_close(db);
    state.SetItemsProcessed(state.iterations() * kProgressRows);
}

// Downloaded progress rows of round `round`, as the download holds them.
struct DownloadRow {
    QString kpKey;
    QString level;
    QString timeText;
    QString scope;
    QString hash;
    int percent = 0;
    bool lit = false;
};

std::vector<DownloadRow> downloadRows(int round)
{
    const QStringList &all = keys();
    std::vector<DownloadRow> rows(kProgressRows);
    for (int i = 0; i < kProgressRows; ++i) {
        DownloadRow &r = rows[size_t(i)];
        r.kpKey = all[i];
        r.level = levelOf(i);
        // Kept as text in UTC with milliseconds because parsing it is part of the work that is
        // timed.
        r.timeText = QDateTime::fromSecsSinceEpoch(kBaseTime + round * 60 + i, Qt::UTC).toString(Qt::ISODateWithMs);
        // Row 0 gives "100:41:1.1.1": remote user, remote course, key.
        r.scope = QStringLiteral("%1:%2:%3").arg(kRemoteUser).arg(kRemoteCourse).arg(all[i]);
        // Stands in for a content hash: a number padded with zeros to 64 hexadecimal digits.
        // Mixing in the round gives the same row another value each time, so the stored state
        // really changes.
        r.hash = QStringLiteral("%1").arg(qHash(r.scope) ^ uint(round), 64, 16, QLatin1Char('0'));
        r.percent = std::min(100, i % 90 + round * 5);
        r.lit = i % 4 == 0;
    }
    return rows;
}

const QString kProgressDownload = QStringLiteral("progress_download");

// The database work of the download's progress import, row by row, a
// transaction per chunk of rows: the row's time read once, its download
// state, the stored row, the merge and the new state.
void applyDownloadRows(AppDatabase &db, DatabaseSyncStateRepository &states, const std::vector<DownloadRow> &rows,
                       const QString &summary, const QString &raw)
{
    // Each pass commits one chunk. The inner bound takes the smaller of the chunk's end and the
    // row count, so a last chunk with fewer than 100 rows would work too.
    for (size_t first = 0; first < rows.size(); first += kRowsPerChunk)
        db.transaction([&] {
            for (size_t i = first; i < std::min(rows.size(), first + kRowsPerChunk); ++i) {
                const DownloadRow &row = rows[i];
                // The result is used without asking whether the parse succeeded. That holds for
                // texts made by downloadRows; rows from elsewhere would have to be checked first.
                const QDateTime time = dbtime::parseIsoDateTime(row.timeText.trimmed())->toUTC();
                const std::optional<SyncItemState> known = states.readItemStateNow(kProgressDownload, kRemoteUser,
                                                                                   row.scope);
                // Nothing here depends on the stored state. It is read for its cost, and this
                // keeps the read from looking unused.
                benchmark::DoNotOptimize(known);
                const std::optional<ProgressEntry> local = db.getProgress(kStudent, kCourse, row.kpKey);
                // A stored row is left alone when it is strictly newer; at equal times the merge
                // still runs. In the benchmark a round is 60 seconds later than the one before, so
                // each row goes through the merge.
                if (!local || !(local->updatedAt > time))
                    db.upsertProgressFromSync(kStudent, kCourse, row.kpKey, row.lit, row.percent, row.level, summary,
                                              raw, true, time);
                // Written whether or not the merge ran, and in the same transaction, so a row and
                // its download state are committed together or not at all.
                states.writeItemStateNow(row.hash, kProgressDownload, time, time, kRemoteUser, row.scope);
            }
        });
}

void BM_DownloadProgressRows(benchmark::State &state)
{
    auto db = AppDatabase::openFile(copyOf(progressFile(), QStringLiteral("download.db")));
    // Works on the database above by reference, so it is declared after it and destroyed before
    // it.
    DatabaseSyncStateRepository states(*db);
    const QString summary = QStringLiteral("Downloaded summary");
    const QString raw = QStringLiteral("{\"downloaded\": true}");
    const auto first = downloadRows(2);
    // Applies round 2 for real, as the check and as the warm-up, which leaves round 3 as the first
    // timed one.
    if (!sameStatements(state, statementsRunBy(*db, [&] { applyDownloadRows(*db, states, first, summary, raw); }),
                        FLOOR_DOWNLOAD_ROWS))
        return;
    int round = 3;
    for (auto _ : state) {
        state.PauseTiming();
        const auto rows = downloadRows(round++);
        state.ResumeTiming();
        applyDownloadRows(*db, states, rows, summary, raw);
    }
    state.SetItemsProcessed(state.iterations() * kProgressRows);
}

void floorDownloadProgressRows(benchmark::State &state)
{
    floor_db *db = openFloor(copyOf(progressFile(), QStringLiteral("floor-download.db")));
    // The floor rows point into these two arrays, so they must live as long as the loop.
    const QByteArray summary = QByteArrayLiteral("Downloaded summary");
    const QByteArray raw = QByteArrayLiteral("{\"downloaded\": true}");
    std::vector<QByteArray> texts;
    const auto floorRows = [&](int round) {
        // As in floorMergeRows, this ends the life of the rows of the previous round.
        texts.clear();
        texts.reserve(size_t(kProgressRows) * 4);
        std::vector<floor_download_row> out(kProgressRows);
        // Stores the UTF-8 bytes and returns a pointer to them. The pointer is to the byte array's
        // own heap block, which stays put when the vector grows and moves the array objects.
        const auto keep = [&texts](const QString &text) {
            texts.push_back(text.toUtf8());
            return texts.back().constData();
        };
        const auto rows = downloadRows(round);
        for (size_t i = 0; i < rows.size(); ++i) {
            floor_download_row &r = out[i];
            r.merge.kp_key = keep(rows[i].kpKey);
            r.merge.lit = rows[i].lit;
            r.merge.lit_percent = rows[i].percent;
            r.merge.question_level = keep(rows[i].level);
            r.merge.summary_text = summary.constData();
            r.merge.summary_raw_response = raw.constData();
            // merge.updated_ms stays at the zero the vector gave it; the time goes over as text in
            // time_text, as our side receives it.
            r.merge.summary_valid = 1;
            r.time_text = keep(rows[i].timeText);
            r.scope_key = keep(rows[i].scope);
            r.content_hash = keep(rows[i].hash);
        }
        return out;
    };
    {
        // The untimed round 2, matching the one our statement check applies.
        const auto first = floorRows(2);
        floor_download_rows(db, kRemoteUser, kStudent, kCourse, first.data(), first.size(), kRowsPerChunk);
    }
    int round = 3;
    for (auto _ : state) {
        state.PauseTiming();
        const auto rows = floorRows(round++);
        state.ResumeTiming();
        if (floor_download_rows(db, kRemoteUser, kStudent, kCourse, rows.data(), rows.size(), kRowsPerChunk) != 0)
            state.SkipWithError("download failed");
    }
    floor_close(db);
    state.SetItemsProcessed(state.iterations() * kProgressRows);
}

void BM_ReadSessionMessages(benchmark::State &state)
{
    auto db = AppDatabase::openFile(sessionFile());
    size_t rows = 0;
    for (auto _ : state) {
        const auto session = db->getSession(1);
        const auto messages = db->getMessagesForSession(1);
        rows = messages.size();
        benchmark::DoNotOptimize(session);
        benchmark::DoNotOptimize(messages.data());
    }
    if (rows != size_t(kMessages))
        state.SkipWithError("wrong number of messages");
    state.SetItemsProcessed(state.iterations() * kMessages);
}

// A new connection on the file, as after a restart, then the same reads.
void BM_OpenDatabaseAndReadSession(benchmark::State &state)
{
    // Builds the file before the loop; otherwise the first timed pass would include writing 1000
    // messages.
    sessionFile();
    for (auto _ : state) {
        // The connection lives for one pass, so its closing is timed together with opening and
        // reading.
        auto db = AppDatabase::openFile(sessionFile());
        const auto session = db->getSession(1);
        const auto messages = db->getMessagesForSession(1);
        benchmark::DoNotOptimize(session);
        benchmark::DoNotOptimize(messages.data());
    }
}

// The copy of a damaged database of some 30 MB (one session of 200000
// messages, one leaf of them overwritten), as the export and the rescue copy
// make it: the whole copy, opened and read through.
constexpr int kSalvageMessages = 200000;

// The damaged leaf's rows lost, the rest copied, nothing cut short.
bool readAsItShould(const AppDatabase::SalvageReport &report)
{
    // Demanding at least one unreadable row proves the copy met the damage. The other two
    // conditions refuse a copy that stopped early or saved fewer than 100000 messages.
    return report.rowsUnreadable > 0 && !report.cutShort && report.rowsCopied >= kSalvageMessages / 2;
}

// Written once a run, for both copies.
QString damagedSource()
{
    const QString source = filePath(QStringLiteral("damaged.db"));
    // Whichever salvage case runs first writes the file. The intact database must exist before a
    // leaf page of it can be looked up and overwritten.
    if (!QFileInfo::exists(source)) {
        DamagedDatabase::write(source, 3, kSalvageMessages);
        DamagedDatabase::overwritePage(source, DamagedDatabase::leafOf(source, QStringLiteral("chat_messages"), 1).number);
    }
    return source;
}

void BM_SalvageDamagedDatabase(benchmark::State &state)
{
    const QString source = damagedSource();
    state.counters["MB"] = double(QFileInfo(source).size()) / (1 << 20);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString copy = filePath(QStringLiteral("salvaged-%1.db").arg(round++));
        auto db = AppDatabase::openFile(source);
        state.ResumeTiming();
        // Just the copy is timed. Opening the damaged file, judging the report and removing the
        // result happen with the clock stopped.
        const AppDatabase::SalvageReport report = db->salvageTo(copy);
        state.PauseTiming();
        if (!readAsItShould(report))
            state.SkipWithError("the copy did not read what it should");
        db.reset();
        QFile::remove(copy);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kSalvageMessages);
}

// The same copy on a worker thread, the event loop going on meanwhile: the
// figure beside the time is the longest the loop was held between two turns.
void BM_SalvageDamagedDatabaseInBackground(benchmark::State &state)
{
    const QString source = damagedSource();
    int round = 0;
    double longestHeldMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString copy = filePath(QStringLiteral("salvaged-bg-%1.db").arg(round++));
        auto db = AppDatabase::openFile(source);
        db->select(QStringLiteral("SELECT count(*) FROM users"));
        QElapsedTimer sinceTurn;
        QTimer turns;
        // A timer with interval 0 fires each time the event loop comes round, so the gap between
        // two firings is how long something else held the loop.
        turns.setInterval(0);
        QObject::connect(&turns, &QTimer::timeout, [&] {
            // Nanoseconds over 1e6 are milliseconds. The maximum is kept across all iterations of
            // the run, so one long stall is not averaged away.
            longestHeldMs = std::max(longestHeldMs, sinceTurn.nsecsElapsed() / 1e6);
            sinceTurn.restart();
        });
        state.ResumeTiming();
        // Started ahead of the timer so that the wait for the first turn counts too, including
        // what the call below does before it returns to the loop.
        sinceTurn.start();
        turns.start();
        const AppDatabase::SalvageReport report = runTask(SalvageInBackground::salvageTo(*db, copy), 600000);
        turns.stop();
        state.PauseTiming();
        if (!readAsItShould(report))
            state.SkipWithError("the copy did not read what it should");
        db.reset();
        QFile::remove(copy);
        state.ResumeTiming();
    }
    state.counters["loop_held_ms"] = longestHeldMs;
    state.SetItemsProcessed(state.iterations() * kSalvageMessages);
}

// ---- Python's sqlite3 on the same statements and schema ---------------------

const char *kPythonScript = R"PY(
import os, shutil, sqlite3, sys, time

case, repeats, schema, progress, session, work = sys.argv[1], int(sys.argv[2]), *sys.argv[3:7]
STUDENT, COURSE, BASE, ROWS = 7, 3, 1700000000, 10000
LEVELS = ["easy", "medium", "hard"]
RANK = {"hard": 3, "medium": 2, "easy": 1}
KEYS = ["%d.%d.%d" % (i // 1000 + 1, i // 50 % 20 + 1, i % 50 + 1) for i in range(ROWS)]

def columns(con, table):
    return ", ".join('"%s"' % r[1] for r in con.execute('PRAGMA table_info("%s")' % table))

# A copy with nothing of an earlier run's log beside it: a log left by a
# connection of an earlier run would be read as this copy's.
def fresh_copy(source, path):
    for stale in (path, path + "-wal", path + "-shm"):
        if os.path.exists(stale):
            os.remove(stale)
    shutil.copy(source, path)

def rank(level):
    return RANK.get(level.lower(), 0) if level is not None else 0

def connect(path):
    con = sqlite3.connect(path, isolation_level=None)
    # The application's connection settings (AppDatabase).
    con.executescript("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-16384;")
    con.create_function("question_level_rank", 1, lambda level: rank(level) if isinstance(level, str) else 0,
                        deterministic=True)
    return con

# The statements of upsertProgressFromSync: an UPDATE with the merge rules,
# or the INSERT of a new row, the one that wrote last tried first.
STORED_RANK = ('(CASE "question_level" WHEN \'hard\' THEN 3 WHEN \'medium\' THEN 2 WHEN \'easy\' THEN 1 '
               'ELSE question_level_rank("question_level") END)')
STORED = 'min(max("lit_percent", 0), 100) * 10 + ' + STORED_RANK
TAKE = ('CASE min(max(?12 - (%s), -1), 1) WHEN 1 THEN 1 WHEN 0 THEN ?11 > "updated_at" * 1000 ELSE 0 END'
        % STORED)
UPDATE = ('UPDATE "progress_entries" SET "lit" = ("lit" <> 0 OR ?4 <> 0 OR max("lit_percent", ?5) >= 100), '
          '"lit_percent" = max("lit_percent", ?5), "question_level" = CASE WHEN '
          + STORED_RANK + ' < ?13 THEN ?6 ELSE "question_level" END, '
          '"summary_text" = CASE WHEN %1 THEN ?7 ELSE "summary_text" END, '
          '"summary_raw_response" = CASE WHEN %1 THEN ?8 ELSE "summary_raw_response" END, '
          '"summary_valid" = CASE WHEN %1 THEN ?9 ELSE "summary_valid" END, '
          '"updated_at" = CASE WHEN %1 THEN ?10 ELSE "updated_at" END '
          'WHERE "student_id" = ?1 AND "course_version_id" = ?2 AND "kp_key" = ?3 '
          "AND typeof(\"lit\") = 'integer' AND typeof(\"lit_percent\") = 'integer' "
          "AND typeof(\"updated_at\") = 'integer' AND \"updated_at\" BETWEEN -100000000000 AND 100000000000 "
          "AND typeof(\"summary_valid\") IN ('integer', 'null') "
          "AND typeof(\"question_level\") IN ('text', 'null')").replace("%1", TAKE)
INSERT = ('INSERT INTO "progress_entries" ("student_id", "course_version_id", "kp_key", "lit", "lit_percent", '
          '"question_level", "summary_text", "summary_raw_response", "summary_valid", "updated_at") '
          'VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT DO NOTHING')

def merge_round(con, rnd):
    summary, raw = "Summary of round %d" % rnd, '{"round": %d}' % rnd
    updated_last = False
    con.execute("BEGIN IMMEDIATE")
    for i in range(ROWS):
        lit, percent = i % 4 == 0, min(100, i % 90 + rnd * 5)
        level, updated = LEVELS[i % 3], BASE + rnd * 60 + i
        values = (STUDENT, COURSE, KEYS[i], int(lit), percent, level, summary, raw, 1, updated, updated * 1000,
                  percent * 10 + rank(level), max(rank(level), 1))
        for update in (updated_last, not updated_last):
            if (con.execute(UPDATE, values) if update else con.execute(INSERT, values[:10])).rowcount:
                updated_last = update
                break
        else:
            raise RuntimeError("row left to the general merge")
    con.execute("COMMIT")

def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start

times = []
if case == "settings":
    con = connect(progress)
    print(" ".join("%s=%s" % (name, con.execute("PRAGMA " + name).fetchone()[0])
                   for name in ("journal_mode", "synchronous", "cache_size")))
    sys.exit(0)
if case == "merge_empty":
    for n in range(repeats):
        path = "%s/py-merge-%d.db" % (work, n)
        fresh_copy(schema, path)
        con = connect(path)
        times.append(timed(lambda: merge_round(con, 1)))
        con.close()
elif case == "merge_existing":
    path = work + "/py-merge-existing.db"
    fresh_copy(progress, path)
    con = connect(path)
    merge_round(con, 2)
    for n in range(repeats):
        times.append(timed(lambda: merge_round(con, 3 + n)))
    con.close()
elif case == "read_progress":
    con = connect(progress)
    sql = ('SELECT ' + columns(con, "progress_entries") + ' FROM "progress_entries" '
           'WHERE "student_id" = ? AND "course_version_id" = ?')
    con.execute(sql, (STUDENT, COURSE)).fetchall()
    for n in range(repeats):
        times.append(timed(lambda: con.execute(sql, (STUDENT, COURSE)).fetchall()))
elif case in ("read_session", "open_and_read_session"):
    def read(con):
        con.execute('SELECT ' + columns(con, "chat_sessions") + ' FROM "chat_sessions" WHERE "id" = ?',
                    (1,)).fetchall()
        con.execute('SELECT ' + columns(con, "chat_messages") + ' FROM "chat_messages" WHERE "session_id" = ? '
                    'ORDER BY "created_at" ASC, "id" ASC', (1,)).fetchall()
    if case == "read_session":
        con = connect(session)
        read(con)
        for n in range(repeats):
            times.append(timed(lambda: read(con)))
    else:
        for n in range(repeats):
            times.append(timed(lambda: read(connect(session))))
print(" ".join("%.9f" % t for t in times))
)PY";

// Empty when there is no python3 on the path, which the callers use as their test for leaving
// Python out.
QString python3() { return QStandardPaths::findExecutable(QStringLiteral("python3")); }

QString pythonOutput(const QString &which, int repeats)
{
    const QString script = filePath(QStringLiteral("bench_sqlite3.py"));
    // The script is written once per run. The inner scope closes the file, and so flushes it,
    // before the process starts.
    if (!QFile::exists(script)) {
        QFile f(script);
        if (f.open(QIODevice::WriteOnly))
            f.write(kPythonScript);
    }
    QProcess p;
    // The order is what the script unpacks from sys.argv: case, repeats, schema, progress,
    // session, work directory. Asking for the paths here also builds the files if no case has done
    // so yet.
    p.start(python3(), {script, which, QString::number(repeats), schemaFile(), progressFile(), sessionFile(),
                        workDir().path()});
    p.waitForFinished(600000);
    // A failing script has its errors shown, but its output is still returned; callers notice the
    // failure by what they do not find in it.
    if (p.exitCode() != 0)
        std::fprintf(stderr, "%s\n", p.readAllStandardError().constData());
    return QString::fromUtf8(p.readAllStandardOutput().trimmed());
}

std::vector<double> runPython(const QString &which, int repeats)
{
    std::vector<double> times;
    // Splitting empty output gives one empty piece. Skipping it turns a failed run into an empty
    // list and not into a single time of 0.
    for (const QString &t : pythonOutput(which, repeats).split(u' '))
        if (!t.isEmpty())
            times.push_back(t.toDouble());
    return times;
}

void registerPython(const char *name, const char *which)
{
    // The lambda keeps the bare pointer `which` and runs much later, so the argument must outlive
    // the registration, as a string literal does.
    benchmark::RegisterBenchmark(name, [which](benchmark::State &state) {
        // The script does all its repeats and its own timing before the loop below starts. The
        // iterations then just hand in the recorded seconds, so starting the interpreter is not
        // part of the result.
        const std::vector<double> times = runPython(QString::fromLatin1(which), kRepeats);
        if (times.size() != size_t(kRepeats)) {
            state.SkipWithError("python3 run failed");
            for (auto _ : state) {
            }
            return;
        }
        size_t i = 0;
        for (auto _ : state)
            state.SetIterationTime(times[i++ % times.size()]);
    })->UseManualTime()->Iterations(kRepeats)->Unit(benchmark::kMillisecond);
}
// The machine's load average over the last minute.
std::string loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    // /proc is a Linux file system; elsewhere the open fails and the report says so in words.
    if (!file.open(QIODevice::ReadOnly))
        return "unknown";
    return file.readAll().split(' ').value(0).toStdString();
}

// The console's lines, then each case against its floor's and Python's: the
// median of its rounds (repetitions, run interleaved with the other cases'),
// the spread of the rounds (lowest to highest, as a share of the median),
// the median of the ratios of rounds run in the same repetition, and the
// load average when the runs began and ended. This machine's speed can
// change by half for seconds at a time; a repetition runs every case once,
// so its two rounds mostly share a speed where the two medians may not.
class FloorRatioReporter : public benchmark::ConsoleReporter {
public:
    explicit FloorRatioReporter(std::string loadAtStart) : m_loadAtStart(std::move(loadAtStart)) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // Each run, or only the medians when only aggregates are reported.
        for (const Run &run : runs) {
            // Of the aggregates just the median is kept; means and deviations would be mixed in as
            // if they were rounds. Failed runs are dropped as well.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median))
                continue;
            // function_name comes without the suffixes the library adds for iterations or manual
            // time, so the names of the three sides still match. Medians go to separate maps so
            // that a round is not counted a second time through its median.
            std::vector<double> &times = (median ? m_medians : m_times)[run.run_name.function_name];
            std::vector<double> &cpuTimes = (median ? m_cpuMedians : m_cpuTimes)[run.run_name.function_name];
            // Per iteration and in the case's own unit. The ratios rely on all cases being
            // registered in milliseconds.
            times.push_back(run.GetAdjustedRealTime());
            cpuTimes.push_back(run.GetAdjustedCPUTime());
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // With only aggregates reported there are no single rounds, so each median stands as one
        // round and its spread shows as 0%.
        if (m_times.empty()) {
            m_times = m_medians;
            m_cpuTimes = m_cpuMedians;
        }
        bool header = false;
        for (const auto &[name, ours] : m_times) {
            // Our cases lead the table and the other sides are looked up from them:
            // "BM_ReadProgressRows" becomes "ReadProgressRows" and then
            // "floor_c/ReadProgressRows". A case with neither counterpart, such as the salvage
            // ones, gets no line.
            if (name.rfind("BM_", 0) != 0)
                continue;
            const std::string plain = name.substr(3);
            const auto floor = m_times.find("floor_c/" + plain);
            const auto python = m_times.find("python_sqlite3/" + plain);
            if (floor == m_times.end() && python == m_times.end())
                continue;
            if (!header)
                std::printf("\nMedian of rounds in ms (spread: lowest to highest round, %% of the median);\n"
                            "paired: median of the ratios of the rounds of one repetition\n"
                            "%-28s %6s %17s %17s %6s %6s %6s %17s %6s\n",
                            "case", "rounds", "ours", "floor_c", "ratio", "CPU", "paired", "python_sqlite3", "ratio");
            header = true;
            std::printf("%-28s %6zu %17s", plain.c_str(), ours.size(), withSpread(ours).c_str());
            // A ratio above 1 means ours took longer. CPU times are stored together with the real
            // times, so the lookups by name find filled lists.
            if (floor != m_times.end())
                std::printf(" %17s %6.2f %6.2f %6s", withSpread(floor->second).c_str(),
                            median(ours) / median(floor->second),
                            median(m_cpuTimes[name]) / median(m_cpuTimes[floor->first]),
                            pairedRatio(ours, floor->second).c_str());
            else
                std::printf(" %17s %6s %6s %6s", "-", "-", "-", "-");
            // There is no CPU ratio here: the script works in a child process, and this process's
            // CPU time says nothing about it.
            if (python != m_times.end())
                std::printf(" %17s %6.2f", withSpread(python->second).c_str(), median(ours) / median(python->second));
            std::printf("\n");
        }
        std::printf("Load average (1 min) at the start %s, at the end %s; %d CPUs\n", m_loadAtStart.c_str(),
                    loadAverage().c_str(), QThread::idealThreadCount());
    }

private:
    // Takes a copy because it sorts, and the caller's list has to stay in the order of the
    // repetitions. The list must not be empty. 4, 1, 3 give 3; an even count gives the mean of the
    // middle two.
    static double median(std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    // Rounds are reported in the order of their repetitions.
    static std::string pairedRatio(const std::vector<double> &ours, const std::vector<double> &floor)
    {
        // Rounds are paired by position, so unequal counts, as after a failed round on one side,
        // would match the wrong ones.
        if (ours.size() != floor.size() || ours.empty())
            return "-";
        std::vector<double> ratios;
        // Ours 10 and 30 against a floor of 5 and 10 give ratios 2 and 3, hence 2.50, where the
        // two medians would give 20 / 7.5 = 2.67. A floor time of 0 counts as ratio 0 to avoid the
        // division.
        for (size_t i = 0; i < ours.size(); ++i)
            ratios.push_back(floor[i] > 0 ? ours[i] / floor[i] : 0.0);
        char text[16];
        std::snprintf(text, sizeof text, "%.2f", median(std::move(ratios)));
        return text;
    }

    // Rounds of 8, 10 and 13 ms print as "10.000 (50%)": the range of 5 over the median of 10.
    static std::string withSpread(const std::vector<double> &values)
    {
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        const double m = median(values);
        char text[64];
        std::snprintf(text, sizeof text, "%.3f (%.0f%%)", m, m > 0 ? (*high - *low) / m * 100 : 0.0);
        return text;
    }

    std::string m_loadAtStart;
    // Keyed by case name. The list under a name here and the one in m_cpuTimes grow together, so
    // equal positions belong to the same round.
    std::map<std::string, std::vector<double>> m_times;
    std::map<std::string, std::vector<double>> m_cpuTimes;
    std::map<std::string, std::vector<double>> m_medians;
    std::map<std::string, std::vector<double>> m_cpuMedians;
};

// The settings of a connection of ours, of the floor's and of Python's on
// the same file; false (and each printed) when they differ.
bool sameConnectionSettings()
{
    char ours[128];
    char floor[128];
    const auto db = AppDatabase::openFile(copyOf(progressFile(), QStringLiteral("settings-ours.db")));
    floor_db *floorDb = openFloor(copyOf(progressFile(), QStringLiteral("settings-floor.db")));
    // If the first read fails the second is not tried, leaving a buffer unfilled. Hence the return
    // before anything is printed or compared, after the floor's connection has been closed.
    const bool read = floor_settings(db->connection().getHandle(), ours, sizeof ours) == 0
        && floor_settings(floor_handle(floorDb), floor, sizeof floor) == 0;
    floor_close(floorDb);
    if (!read)
        return false;
    std::printf("Connection settings: ours %s; floor_c %s", ours, floor);
    // The settings are compared as text, so the three sides must also write them in the same form
    // and order.
    bool same = std::string(ours) == floor;
    if (!python3().isEmpty()) {
        // The script's "settings" case prints its line and exits without timing, so the repeat
        // count is 0. A failed script yields empty text, which counts as a difference.
        const std::string python = pythonOutput(QStringLiteral("settings"), 0).toStdString();
        std::printf("; python_sqlite3 %s", python.c_str());
        same = same && python == ours;
    }
    std::printf("\n");
    return same;
}
} // namespace

BENCHMARK(BM_SyncMergeIntoEmpty)->Iterations(kRepeats)->Unit(benchmark::kMillisecond);
// With the count fixed at 15, ours and the floor both merge rounds 3 to 17. A count chosen by
// speed would give them different rounds, and from round 20 on every percentage would sit at 100.
BENCHMARK(BM_SyncMergeOverExisting)->Iterations(kRepeats)->Unit(benchmark::kMillisecond);
BENCHMARK(floorSyncMergeOverExisting)->Name("floor_c/SyncMergeOverExisting")->Iterations(kRepeats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadProgressRowsFirst)->Iterations(kRepeats)->Unit(benchmark::kMillisecond);
BENCHMARK(floorReadProgressRowsFirst)->Name("floor_c/ReadProgressRowsFirst")->Iterations(kRepeats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadProgressRowsUnhinted)->Iterations(kRepeats)->Unit(benchmark::kMillisecond);
// The same floor function under a second name, so that the report finds a counterpart for the
// unhinted case.
BENCHMARK(floorReadProgressRowsFirst)->Name("floor_c/ReadProgressRowsUnhinted")->Iterations(kRepeats)->Unit(benchmark::kMillisecond);
// Reads leave the rows as they were, so the library may choose how many iterations it needs.
BENCHMARK(BM_ReadProgressRows)->Unit(benchmark::kMillisecond);
BENCHMARK(floorReadProgressRows)->Name("floor_c/ReadProgressRows")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectProgressRows)->Unit(benchmark::kMillisecond);
BENCHMARK(floorSelectProgressRows)->Name("floor_c/SelectProgressRows")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressChangeTimes)->Unit(benchmark::kMillisecond);
BENCHMARK(floorProgressChangeTimes)->Name("floor_c/ProgressChangeTimes")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadProgressRows)->Iterations(kRepeats)->Unit(benchmark::kMillisecond);
BENCHMARK(floorDownloadProgressRows)->Name("floor_c/DownloadProgressRows")->Iterations(kRepeats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSessionMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDatabaseAndReadSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SalvageDamagedDatabase)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SalvageDamagedDatabaseInBackground)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // As the application does at start.
    pinLocalTimeZone();
    // Must exist before the background salvage runs, whose timer needs an event loop.
    QCoreApplication app(argc, argv);
    if (!python3().isEmpty()) {
        // What follows the slash has to equal the BM_ name without its prefix, or the report
        // cannot bring the two together.
        registerPython("python_sqlite3/SyncMergeIntoEmpty", "merge_empty");
        registerPython("python_sqlite3/SyncMergeOverExisting", "merge_existing");
        registerPython("python_sqlite3/ReadProgressRows", "read_progress");
        registerPython("python_sqlite3/ReadSessionMessages", "read_session");
        registerPython("python_sqlite3/OpenDatabaseAndReadSession", "open_and_read_session");
    }
    // Comes before the benchmark arguments are read, so a mismatch ends the program whatever was
    // asked for on the command line.
    if (!sameConnectionSettings()) {
        std::fprintf(stderr, "The connections' settings differ: the comparison would not be fair.\n");
        return 1;
    }
    // Rounds of every case, interleaved in a random order, unless the
    // command line chooses otherwise.
    std::vector<char *> args(argv, argv + argc);
    // The argument list holds pointers into these two strings, so they must live as long as it
    // does.
    std::string repetitions = "--benchmark_repetitions=15";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    // The 23 characters compared are the option's name without its value, so
    // "--benchmark_repetitions=5" matches too. Someone who sets the repetitions also decides about
    // the interleaving, since both defaults are added together or not at all.
    if (std::none_of(args.begin(), args.end(),
                     [](const char *arg) { return std::strncmp(arg, "--benchmark_repetitions", 23) == 0; })) {
        args.push_back(repetitions.data());
        args.push_back(interleave.data());
    }
    // Taken before the closing null is appended, because an argument count does not include it.
    int count = int(args.size());
    args.push_back(nullptr);
    // Initialize removes the options it knows and lowers the count, so what is left for the next
    // check is unknown to the library.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    // Built right before the runs, because the load average given to it is the one printed as the
    // load at the start.
    FloorRatioReporter reporter(loadAverage());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
