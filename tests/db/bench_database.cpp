// Database hot paths: the synchronisation merge of many progress rows, reading
// them back as typed rows, and opening a session of many messages. When
// python3 is on the path the same statements on the same schema also run
// through Python's sqlite3 module, reported as python_sqlite3/... beside ours
// (the merge's level rank is a Python function there).

#include "db/app_database.h"
#include "platform/local_time_zone.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {
constexpr int kProgressRows = 10000;
constexpr int kMessages = 1000;
constexpr int kRepeats = 15;
constexpr qint64 kStudent = 7;
constexpr qint64 kCourse = 3;
constexpr qint64 kBaseTime = 1700000000;

QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

QString filePath(const QString &name) { return workDir().filePath(name); }

const QStringList &keys()
{
    static const QStringList list = [] {
        QStringList out;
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
    db.transaction([&] {
        for (int i = 0; i < kProgressRows; ++i)
            db.upsertProgressFromSync(kStudent, kCourse, all[i], i % 4 == 0, std::min(100, i % 90 + round * 5),
                                      levelOf(i), summary, raw, true,
                                      QDateTime::fromSecsSinceEpoch(kBaseTime + round * 60 + i));
    });
}

// A file with the schema and nothing else.
const QString &schemaFile()
{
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
    static const QString path = [] {
        const QString p = filePath(QStringLiteral("progress.db"));
        QFile::copy(schemaFile(), p);
        mergeRound(*AppDatabase::openFile(p), 1);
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
            const qint64 session = db->insert(ChatSessionsCompanion::insert(kStudent, kCourse, QStringLiteral("1.1")));
            for (int i = 0; i < kMessages; ++i) {
                const bool tutor = i % 2 == 1;
                auto m = ChatMessagesCompanion::insert(
                    session, tutor ? QStringLiteral("assistant") : QStringLiteral("user"),
                    QStringLiteral("Message %1: ").arg(i) + QString(160, u'x'));
                if (tutor) {
                    m.parsedJson = OptText(QStringLiteral("{\"text\": \"answer %1\", \"action\": \"explain\"}").arg(i));
                    m.rawContent = OptText(QString(240, u'r'));
                    m.action = OptText(QStringLiteral("explain"));
                }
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
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString p = filePath(QStringLiteral("merge-%1.db").arg(n++));
        QFile::copy(schemaFile(), p);
        auto db = AppDatabase::openFile(p);
        db->select(QStringLiteral("SELECT 1"));
        state.ResumeTiming();
        mergeRound(*db, 1);
        state.PauseTiming();
        db.reset();
        QFile::remove(p);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kProgressRows);
}

void BM_SyncMergeOverExisting(benchmark::State &state)
{
    const QString p = filePath(QStringLiteral("merge-existing.db"));
    QFile::copy(progressFile(), p);
    auto db = AppDatabase::openFile(p);
    mergeRound(*db, 2);
    int round = 3;
    for (auto _ : state)
        mergeRound(*db, round++);
    state.SetItemsProcessed(state.iterations() * kProgressRows);
}

void BM_ReadProgressRows(benchmark::State &state)
{
    auto db = AppDatabase::openFile(progressFile());
    const QString where = QStringLiteral("\"student_id\" = ? AND \"course_version_id\" = ?");
    size_t rows = 0;
    for (auto _ : state) {
        const auto entries = db->selectRows<ProgressEntry>(where, {kStudent, kCourse});
        rows = entries.size();
        benchmark::DoNotOptimize(entries.data());
    }
    if (rows != size_t(kProgressRows))
        state.SkipWithError("wrong number of progress rows");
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
    sessionFile();
    for (auto _ : state) {
        auto db = AppDatabase::openFile(sessionFile());
        const auto session = db->getSession(1);
        const auto messages = db->getMessagesForSession(1);
        benchmark::DoNotOptimize(session);
        benchmark::DoNotOptimize(messages.data());
    }
}

// ---- Python's sqlite3 on the same statements and schema ---------------------

const char *kPythonScript = R"PY(
import shutil, sqlite3, sys, time

case, repeats, schema, progress, session, work = sys.argv[1], int(sys.argv[2]), *sys.argv[3:7]
STUDENT, COURSE, BASE, ROWS = 7, 3, 1700000000, 10000
LEVELS = ["easy", "medium", "hard"]
RANK = {"hard": 3, "medium": 2, "easy": 1}
KEYS = ["%d.%d.%d" % (i // 1000 + 1, i // 50 % 20 + 1, i % 50 + 1) for i in range(ROWS)]

def columns(con, table):
    return ", ".join('"%s"' % r[1] for r in con.execute('PRAGMA table_info("%s")' % table))

def rank(level):
    return RANK.get(level.lower(), 0) if level is not None else 0

def connect(path):
    con = sqlite3.connect(path, isolation_level=None)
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
    con.execute("BEGIN")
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
if case == "merge_empty":
    for n in range(repeats):
        path = "%s/py-merge-%d.db" % (work, n)
        shutil.copy(schema, path)
        con = connect(path)
        times.append(timed(lambda: merge_round(con, 1)))
        con.close()
elif case == "merge_existing":
    path = work + "/py-merge-existing.db"
    shutil.copy(progress, path)
    con = connect(path)
    merge_round(con, 2)
    for n in range(repeats):
        times.append(timed(lambda: merge_round(con, 3 + n)))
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

QString python3() { return QStandardPaths::findExecutable(QStringLiteral("python3")); }

std::vector<double> runPython(const QString &which, int repeats)
{
    const QString script = filePath(QStringLiteral("bench_sqlite3.py"));
    if (!QFile::exists(script)) {
        QFile f(script);
        if (f.open(QIODevice::WriteOnly))
            f.write(kPythonScript);
    }
    QProcess p;
    p.start(python3(), {script, which, QString::number(repeats), schemaFile(), progressFile(), sessionFile(),
                        workDir().path()});
    p.waitForFinished(600000);
    std::vector<double> times;
    for (const QByteArray &t : p.readAllStandardOutput().trimmed().split(' '))
        if (!t.isEmpty())
            times.push_back(t.toDouble());
    if (p.exitCode() != 0)
        std::fprintf(stderr, "%s\n", p.readAllStandardError().constData());
    return times;
}

void registerPython(const char *name, const char *which)
{
    benchmark::RegisterBenchmark(name, [which](benchmark::State &state) {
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
} // namespace

BENCHMARK(BM_SyncMergeIntoEmpty)->Iterations(kRepeats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncMergeOverExisting)->Iterations(kRepeats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadProgressRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSessionMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDatabaseAndReadSession)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // As the application does at start.
    pinLocalTimeZone();
    QCoreApplication app(argc, argv);
    if (!python3().isEmpty()) {
        registerPython("python_sqlite3/SyncMergeIntoEmpty", "merge_empty");
        registerPython("python_sqlite3/SyncMergeOverExisting", "merge_existing");
        registerPython("python_sqlite3/ReadProgressRows", "read_progress");
        registerPython("python_sqlite3/ReadSessionMessages", "read_session");
        registerPython("python_sqlite3/OpenDatabaseAndReadSession", "open_and_read_session");
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
