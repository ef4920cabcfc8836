/*
 * Builds SQLite files as older versions of the schema left them, upgrades them through AppDatabase
 * and compares the result with a newly created file. The fixed statements, writeOldFile and the
 * user_version number give the starting state; the first statement run on the opened database then
 * brings the file to version 26. The reading helpers use plain SQLiteCpp connections of their own,
 * so they report what was stored. Further tests cover column defaults, the choice of upgrade
 * steps, a failure half way and users that share a remote id.
 */
#include "db/app_database.h"
#include "services/shell/backup_service.h"
#include "support/test_helpers.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QtTest>

#include <map>

namespace {

// The schema as each past version wrote it, kept here as fixed text (from the
// version history of the database, not from the code's upgrade table): the
// statements of version 1, then what each later version added. A file "at
// version N" is made by running the statements of versions 1 to N, as a file
// first made by version 1 and then opened by every version up to N would be.
#define NOW "DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))"
// The literals on both sides of NOW join into one string at compile time. The wording matters down
// to spaces and quotes: storedSchema compares column definitions as text, and isBoolean searches
// for the exact form of the CHECK.
const char *const kVersion1[] = {
    R"(CREATE TABLE IF NOT EXISTS "users" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "username" TEXT NOT NULL, "pin_hash" TEXT NOT NULL, "role" TEXT NOT NULL, "teacher_id" INTEGER NULL, "created_at" INTEGER NOT NULL )" NOW R"(, UNIQUE ("username"));)",
    R"(CREATE TABLE IF NOT EXISTS "course_versions" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "teacher_id" INTEGER NOT NULL, "subject" TEXT NOT NULL, "granularity" INTEGER NOT NULL, "textbook_text" TEXT NOT NULL, "tree_gen_status" TEXT NOT NULL DEFAULT 'pending', "tree_gen_raw_response" TEXT NULL, "created_at" INTEGER NOT NULL )" NOW R"(, "updated_at" INTEGER NULL);)",
    R"(CREATE TABLE IF NOT EXISTS "course_nodes" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "course_version_id" INTEGER NOT NULL, "kp_key" TEXT NOT NULL, "title" TEXT NOT NULL, "description" TEXT NOT NULL, "order_index" INTEGER NOT NULL, UNIQUE ("course_version_id", "kp_key"));)",
    R"(CREATE TABLE IF NOT EXISTS "course_edges" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "course_version_id" INTEGER NOT NULL, "from_kp_key" TEXT NOT NULL, "to_kp_key" TEXT NOT NULL);)",
    R"(CREATE TABLE IF NOT EXISTS "student_course_assignments" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "student_id" INTEGER NOT NULL, "course_version_id" INTEGER NOT NULL, "assigned_at" INTEGER NOT NULL )" NOW R"(, UNIQUE ("student_id", "course_version_id"));)",
    R"(CREATE TABLE IF NOT EXISTS "progress_entries" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "student_id" INTEGER NOT NULL, "course_version_id" INTEGER NOT NULL, "kp_key" TEXT NOT NULL, "lit" INTEGER NOT NULL DEFAULT 0 CHECK ("lit" IN (0, 1)), "updated_at" INTEGER NOT NULL )" NOW R"(, UNIQUE ("student_id", "course_version_id", "kp_key"));)",
    R"(CREATE TABLE IF NOT EXISTS "chat_sessions" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "student_id" INTEGER NOT NULL, "course_version_id" INTEGER NOT NULL, "kp_key" TEXT NOT NULL, "started_at" INTEGER NOT NULL )" NOW R"(, "ended_at" INTEGER NULL, "status" TEXT NOT NULL DEFAULT 'active', "summary_text" TEXT NULL, "summary_lit" INTEGER NULL CHECK ("summary_lit" IN (0, 1)), "summary_raw_response" TEXT NULL, "summarize_call_id" INTEGER NULL);)",
    R"(CREATE TABLE IF NOT EXISTS "chat_messages" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "session_id" INTEGER NOT NULL, "role" TEXT NOT NULL, "content" TEXT NOT NULL, "action" TEXT NULL, "created_at" INTEGER NOT NULL )" NOW R"();)",
    R"(CREATE TABLE IF NOT EXISTS "llm_calls" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "call_hash" TEXT NOT NULL, "prompt_name" TEXT NOT NULL, "rendered_prompt" TEXT NOT NULL, "model" TEXT NOT NULL, "base_url" TEXT NOT NULL, "response_text" TEXT NULL, "response_json" TEXT NULL, "parse_valid" INTEGER NULL CHECK ("parse_valid" IN (0, 1)), "parse_error" TEXT NULL, "latency_ms" INTEGER NULL, "created_at" INTEGER NOT NULL )" NOW R"(, "mode" TEXT NOT NULL, UNIQUE ("call_hash"));)",
    R"(CREATE TABLE IF NOT EXISTS "app_settings" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "base_url" TEXT NOT NULL, "model" TEXT NOT NULL, "timeout_seconds" INTEGER NOT NULL, "max_tokens" INTEGER NOT NULL, "llm_mode" TEXT NOT NULL, "updated_at" INTEGER NOT NULL )" NOW R"();)",
};

// What each version added to the one before it.
const std::map<int, std::vector<const char *>> kAddedIn = {
    {2, {R"(ALTER TABLE "course_versions" ADD COLUMN "tree_gen_valid" INTEGER NOT NULL DEFAULT 0 CHECK ("tree_gen_valid" IN (0, 1));)",
         R"(ALTER TABLE "chat_sessions" ADD COLUMN "summary_valid" INTEGER NULL CHECK ("summary_valid" IN (0, 1));)"}},
    {3, {R"(ALTER TABLE "course_versions" ADD COLUMN "tree_gen_parse_error" TEXT NULL;)"}},
    {4, {R"(ALTER TABLE "llm_calls" ADD COLUMN "teacher_id" INTEGER NULL;)",
         R"(ALTER TABLE "llm_calls" ADD COLUMN "student_id" INTEGER NULL;)",
         R"(ALTER TABLE "llm_calls" ADD COLUMN "course_version_id" INTEGER NULL;)",
         R"(ALTER TABLE "llm_calls" ADD COLUMN "session_id" INTEGER NULL;)",
         R"(ALTER TABLE "llm_calls" ADD COLUMN "kp_key" TEXT NULL;)",
         R"(ALTER TABLE "llm_calls" ADD COLUMN "action" TEXT NULL;)"}},
    {5, {R"(CREATE TABLE IF NOT EXISTS "api_configs" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "base_url" TEXT NOT NULL, "model" TEXT NOT NULL, "api_key_hash" TEXT NOT NULL, "created_at" INTEGER NOT NULL )" NOW R"(, UNIQUE ("base_url", "model", "api_key_hash"));)"}},
    {6, {R"(ALTER TABLE "progress_entries" ADD COLUMN "summary_text" TEXT NULL;)",
         R"(ALTER TABLE "progress_entries" ADD COLUMN "summary_raw_response" TEXT NULL;)",
         R"(ALTER TABLE "progress_entries" ADD COLUMN "summary_valid" INTEGER NULL CHECK ("summary_valid" IN (0, 1));)"}},
    {7, {R"(ALTER TABLE "app_settings" ADD COLUMN "locale" TEXT NULL;)",
         R"(CREATE TABLE IF NOT EXISTS "prompt_templates" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "teacher_id" INTEGER NOT NULL, "prompt_name" TEXT NOT NULL, "content" TEXT NOT NULL, "is_active" INTEGER NOT NULL DEFAULT 0 CHECK ("is_active" IN (0, 1)), "created_at" INTEGER NOT NULL )" NOW R"();)"}},
    {8, {R"(ALTER TABLE "app_settings" ADD COLUMN "provider_id" TEXT NULL;)"}},
    {9, {R"(ALTER TABLE "chat_sessions" ADD COLUMN "title" TEXT NULL;)"}},
    {10, {R"(ALTER TABLE "progress_entries" ADD COLUMN "question_level" TEXT NULL;)"}},
    {11, {R"(ALTER TABLE "course_versions" ADD COLUMN "source_path" TEXT NULL;)"}},
    {12, {R"(ALTER TABLE "app_settings" ADD COLUMN "tts_initial_delay_ms" INTEGER NOT NULL DEFAULT 60000;)"}},
    {13, {R"(ALTER TABLE "app_settings" ADD COLUMN "tts_audio_path" TEXT NULL;)"}},
    {14, {R"(ALTER TABLE "app_settings" ADD COLUMN "log_directory" TEXT NULL;)",
          R"(ALTER TABLE "app_settings" ADD COLUMN "llm_log_path" TEXT NULL;)",
          R"(ALTER TABLE "app_settings" ADD COLUMN "tts_log_path" TEXT NULL;)"}},
    {15, {R"(ALTER TABLE "app_settings" ADD COLUMN "tts_text_lead_ms" INTEGER NOT NULL DEFAULT 1000;)"}},
    {16, {R"(ALTER TABLE "prompt_templates" ADD COLUMN "course_key" TEXT NULL;)",
          R"(ALTER TABLE "prompt_templates" ADD COLUMN "student_id" INTEGER NULL;)"}},
    {17, {R"(ALTER TABLE "app_settings" ADD COLUMN "tts_model" TEXT NULL;)",
          R"(ALTER TABLE "app_settings" ADD COLUMN "stt_model" TEXT NULL;)",
          R"(ALTER TABLE "app_settings" ADD COLUMN "stt_auto_send" INTEGER NOT NULL DEFAULT 0 CHECK ("stt_auto_send" IN (0, 1));)",
          R"(ALTER TABLE "api_configs" ADD COLUMN "tts_model" TEXT NULL;)",
          R"(ALTER TABLE "api_configs" ADD COLUMN "stt_model" TEXT NULL;)"}},
    {18, {R"(ALTER TABLE "app_settings" ADD COLUMN "study_mode_enabled" INTEGER NOT NULL DEFAULT 0 CHECK ("study_mode_enabled" IN (0, 1));)"}},
    {19, {R"(ALTER TABLE "progress_entries" ADD COLUMN "lit_percent" INTEGER NOT NULL DEFAULT 0;)",
          R"(ALTER TABLE "chat_sessions" ADD COLUMN "summary_lit_percent" INTEGER NULL;)"}},
    {20, {R"(ALTER TABLE "chat_messages" ADD COLUMN "raw_content" TEXT NULL;)",
          R"(ALTER TABLE "chat_messages" ADD COLUMN "parsed_json" TEXT NULL;)"}},
    {21, {R"(ALTER TABLE "app_settings" ADD COLUMN "enter_to_send" INTEGER NOT NULL DEFAULT 1 CHECK ("enter_to_send" IN (0, 1));)"}},
    {22, {R"(CREATE TABLE IF NOT EXISTS "student_prompt_profiles" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "teacher_id" INTEGER NOT NULL, "course_key" TEXT NULL, "student_id" INTEGER NULL, "grade_level" TEXT NULL, "reading_level" TEXT NULL, "preferred_language" TEXT NULL, "interests" TEXT NULL, "preferred_tone" TEXT NULL, "preferred_pace" TEXT NULL, "preferred_format" TEXT NULL, "support_notes" TEXT NULL, "created_at" INTEGER NOT NULL )" NOW R"(, "updated_at" INTEGER NULL);)"}},
    {23, {R"(ALTER TABLE "users" ADD COLUMN "remote_user_id" INTEGER NULL;)",
          R"(ALTER TABLE "chat_sessions" ADD COLUMN "sync_id" TEXT NULL;)",
          R"(ALTER TABLE "chat_sessions" ADD COLUMN "sync_updated_at" INTEGER NULL;)",
          R"(ALTER TABLE "chat_sessions" ADD COLUMN "sync_uploaded_at" INTEGER NULL;)",
          R"(CREATE TABLE IF NOT EXISTS "course_remote_links" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "course_version_id" INTEGER NOT NULL, "remote_course_id" INTEGER NOT NULL, "created_at" INTEGER NOT NULL )" NOW R"(, UNIQUE ("course_version_id"), UNIQUE ("remote_course_id"));)"}},
    {24, {R"(CREATE TABLE IF NOT EXISTS "sync_item_states" ("remote_user_id" INTEGER NOT NULL, "domain" TEXT NOT NULL, "scope_key" TEXT NOT NULL, "content_hash" TEXT NOT NULL, "last_changed_at" INTEGER NOT NULL, "last_synced_at" INTEGER NOT NULL, PRIMARY KEY ("remote_user_id", "domain", "scope_key"));)",
          R"(CREATE TABLE IF NOT EXISTS "sync_metadata_entries" ("remote_user_id" INTEGER NOT NULL, "kind" TEXT NOT NULL, "domain" TEXT NOT NULL, "scope_key" TEXT NOT NULL, "value" TEXT NOT NULL, "updated_at" INTEGER NOT NULL )" NOW R"(, PRIMARY KEY ("remote_user_id", "kind", "domain", "scope_key"));)"}},
    {25, {"CREATE UNIQUE INDEX IF NOT EXISTS uq_users_remote_user_id ON users(remote_user_id) WHERE remote_user_id IS NOT NULL;"}},
};
#undef NOW

// Lists the tables in rowid order, which for these files is the order of creation. The list is
// complete before it is returned, so writeOldFile can insert rows while going through it.
QStringList tablesOf(SQLite::Database &raw)
{
    QStringList names;
    // AUTOINCREMENT makes SQLite keep a sqlite_sequence table of its own; without the name filter
    // writeOldFile would put made-up rows into it.
    SQLite::Statement st(raw, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
    while (st.executeStep())
        names << QString::fromStdString(st.getColumn(0).getString());
    return names;
}

// Tells whether a column is limited to 0 and 1 by looking for its CHECK in the stored CREATE TABLE
// text. SQLite adds the text of an ADD COLUMN to that statement, so later columns are found too.
// The quotes around the name are part of the search, so lit does not match summary_lit.
bool isBoolean(SQLite::Database &raw, const QString &table, const QString &column)
{
    SQLite::Statement st(raw, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
    st.bind(1, table.toStdString());
    return st.executeStep()
        && QString::fromStdString(st.getColumn(0).getString()).contains(QStringLiteral("CHECK (\"%1\" IN (0, 1))").arg(column));
}

// Writes a file at `version` with two rows in every table it had then.
void writeOldFile(const QString &path, int version)
{
    // The path must be a new one: the CREATE statements pass over tables that exist, but an ADD
    // COLUMN run a second time fails.
    SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    for (const char *statement : kVersion1)
        raw.exec(statement);
    // std::map goes through its keys in rising order, which the statements need: version 17 alters
    // api_configs, a table that version 5 creates. For version 7 the entries 2 to 7 run.
    for (const auto &[added, statements] : kAddedIn)
        if (added <= version)
            for (const char *statement : statements)
                raw.exec(statement);
    for (const QString &table : tablesOf(raw)) {
        SQLite::Statement info(raw, QStringLiteral("PRAGMA table_info(\"%1\")").arg(table).toStdString());
        std::vector<std::pair<QString, QString>> columns; // name, declared type
        while (info.executeStep()) {
            const QString name = QString::fromStdString(info.getColumn(1).getString());
            // An INTEGER PRIMARY KEY left out of the insert is filled in by SQLite, giving ids 1
            // and 2. The keys of the two sync tables consist of several NOT NULL columns, which
            // must be given values like the rest.
            const bool key = info.getColumn(5).getInt() > 0 && table != QLatin1String("sync_item_states")
                             && table != QLatin1String("sync_metadata_entries");
            // The id is assigned; users keep no backend account (NULL remote id).
            if (key || (table == QLatin1String("users") && name == QLatin1String("remote_user_id")))
                continue;
            columns.emplace_back(name, QString::fromStdString(info.getColumn(2).getString()));
        }
        // The row number goes into the values so that the two rows differ and the UNIQUE keys
        // hold: username gets username_1 and username_2, teacher_id gets 11 and 12. These are
        // fillers, so teacher_id 11 points to no user in the file.
        for (int row = 1; row <= 2; ++row) {
            QStringList names, marks;
            for (const auto &column : columns) {
                names << u'"' + column.first + u'"';
                marks << QStringLiteral("?");
            }
            SQLite::Statement insert(raw, QStringLiteral("INSERT INTO \"%1\" (%2) VALUES (%3)")
                                              .arg(table, names.join(", "), marks.join(", ")).toStdString());
            int i = 1;
            for (const auto &[name, type] : columns) {
                if (type == QLatin1String("TEXT"))
                    insert.bind(i++, QStringLiteral("%1_%2").arg(name).arg(row).toStdString());
                else // booleans take 1 (their CHECK allows no more), other integers differ by row
                    insert.bind(i++, static_cast<int64_t>(isBoolean(raw, table, name) ? 1 : 10 + row));
            }
            insert.exec();
        }
    }
    // A new SQLite file has user_version 0, so the statements alone would not make this a file of
    // the given version.
    raw.exec(QStringLiteral("PRAGMA user_version = %1").arg(version).toStdString());
}

// The stored CREATE statement of each table and index, split into its column
// definitions (a set: added columns come last) and its table constraints.
struct StoredSchema {
    QMap<QString, QSet<QString>> columns;
    // Holds texts such as UNIQUE ("username"), in the order of the statement; a table without
    // constraints has no entry.
    QMap<QString, QStringList> constraints;
    QMap<QString, QString> indexes;
};

// Cuts the inside of a CREATE TABLE statement at the commas between its definitions and trims the
// parts. Commas inside parentheses or single quotes stay in their part: "lit" INTEGER CHECK ("lit"
// IN (0, 1)), UNIQUE ("a", "b") gives two parts, not four. Empty text gives one empty part.
QStringList splitTopLevel(const QString &body)
{
    QStringList parts;
    int depth = 0;
    bool quoted = false;
    QString current;
    for (const QChar c : body) {
        // A doubled quote inside a literal flips the flag twice and so leaves it as it was.
        if (c == u'\'' )
            quoted = !quoted;
        if (!quoted && c == u'(')
            ++depth;
        if (!quoted && c == u')')
            --depth;
        if (!quoted && depth == 0 && c == u',') {
            parts << current.trimmed();
            current.clear();
            continue;
        }
        current += c;
    }
    parts << current.trimmed();
    return parts;
}

// Works on the statement text and so shows differences that table_info in describe leaves out,
// such as CHECK and UNIQUE clauses. SQLiteCpp opens read-only by default, so the file must exist.
StoredSchema storedSchema(const QString &path)
{
    SQLite::Database raw(path.toStdString());
    StoredSchema out;
    // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY have no sql text; the keys
    // behind them are compared as constraints.
    SQLite::Statement st(raw, "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%'");
    while (st.executeStep()) {
        const QString type = QString::fromStdString(st.getColumn(0).getString());
        const QString name = QString::fromStdString(st.getColumn(1).getString());
        const QString sql = QString::fromStdString(st.getColumn(2).getString());
        if (type == QLatin1String("index")) {
            out.indexes.insert(name, sql);
            continue;
        }
        const qsizetype open = sql.indexOf(u'(');
        const QStringList parts = splitTopLevel(sql.mid(open + 1, sql.lastIndexOf(u')') - open - 1));
        for (const QString &part : parts) {
            // Column definitions start with a quoted name, table constraints with a keyword such
            // as UNIQUE or PRIMARY KEY. A column written without quotes would be taken for a
            // constraint.
            if (part.startsWith(u'"'))
                out.columns[name].insert(part);
            else
                out.constraints[name] << part;
        }
    }
    return out;
}

// Column descriptions per table, order aside, plus the index names.
QMap<QString, QSet<QString>> describe(const QString &path)
{
    SQLite::Database raw(path.toStdString());
    QMap<QString, QSet<QString>> out;
    SQLite::Statement tables(raw, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
    while (tables.executeStep()) {
        const QString name = QString::fromStdString(tables.getColumn(0).getString());
        SQLite::Statement info(raw, QStringLiteral("PRAGMA table_info(\"%1\")").arg(name).toStdString());
        QSet<QString> cols;
        // Fields 3 and 4 are the NOT NULL flag and the default as written; a missing default is
        // NULL and reads as empty text.
        while (info.executeStep())
            cols << QStringLiteral("%1 %2 notnull=%3 default=%4 pk=%5")
                        .arg(QString::fromStdString(info.getColumn(1).getString()),
                             QString::fromStdString(info.getColumn(2).getString()))
                        .arg(info.getColumn(3).getInt())
                        .arg(QString::fromStdString(info.getColumn(4).getString()))
                        .arg(info.getColumn(5).getInt());
        out.insert(name, cols);
    }
    // Automatic indexes are left out, so a different UNIQUE key does not show here. That is why
    // api_configs can pass this comparison and still differ in its constraints.
    SQLite::Statement idx(raw, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL");
    QSet<QString> indexes;
    while (idx.executeStep())
        indexes << QString::fromStdString(idx.getColumn(0).getString());
    out.insert(QStringLiteral("<indexes>"), indexes);
    return out;
}

// Uses a connection of its own and so tells what is committed in the file.
int userVersion(const QString &path)
{
    SQLite::Database raw(path.toStdString());
    return raw.execAndGet("PRAGMA user_version").getInt();
}

// Returns the first column of the first row. A query without a row throws; callers use count and
// min, which give one row even for an empty table.
qint64 scalar(const QString &path, const QString &sql)
{
    SQLite::Database raw(path.toStdString());
    return raw.execAndGet(sql.toStdString()).getInt64();
}
} // namespace

class TestSchemaUpgrade : public QObject {
    Q_OBJECT
private slots:
    void upgradesEveryVersionToCurrentSchema_data();
    void upgradesEveryVersionToCurrentSchema();
    void addedColumnsTakeTheirDefaults();
    void lowerBoundStepsRunOnlyWhereTheyApply();
    void failedUpgradeLeavesFileUnchangedAndCanBeRetried();
    void usersSharingRemoteIdAreJoined_data();
    void usersSharingRemoteIdAreJoined();
};

// 25 is the last key in kAddedIn, so the rows end just before the current version. When a version
// is added, this bound, kAddedIn and the 26 in the checks have to move together.
void TestSchemaUpgrade::upgradesEveryVersionToCurrentSchema_data()
{
    QTest::addColumn<int>("version");
    for (int v = 1; v <= 25; ++v)
        QTest::newRow(qPrintable(QStringLiteral("from %1").arg(v))) << v;
}

// Takes one old file through both ways of upgrading: first as a backup restored into a current
// database, then by opening it directly. The directly opened file is the one compared with
// fresh.db.
void TestSchemaUpgrade::upgradesEveryVersionToCurrentSchema()
{
    QFETCH(int, version);
    QTemporaryDir dir;
    const QString fresh = dir.filePath(QStringLiteral("fresh.db"));
    // The select is needed: the schema work happens with the first statement, as the failed
    // upgrade test shows by expecting the exception from select and not from openFile.
    AppDatabase::openFile(fresh)->select(QStringLiteral("SELECT 1"));

    const QString path = dir.filePath(QStringLiteral("old.db"));
    writeOldFile(path, version);
    QMap<QString, qint64> before;
    {
        // Two rows per table at this point. Tables that the upgrade itself adds are not in the
        // map, so their counts are not checked later.
        SQLite::Database raw(path.toStdString());
        for (const QString &t : tablesOf(raw))
            before.insert(t, scalar(path, QStringLiteral("SELECT count(*) FROM \"%1\"").arg(t)));
    }

    // A backup of any earlier version is what this program made: restore
    // takes it, upgraded on the way.
    {
        // This has to come before the file is opened directly, which raises it to version 26;
        // after that no old backup would be tested.
        AppDatabase current(dir.filePath(QStringLiteral("current.db")));
        current.select(QStringLiteral("SELECT 1"));
        BackupService(current).restoreFrom(path);
        QCOMPARE(userVersion(dir.filePath(QStringLiteral("current.db"))), 26);
    }

    {
        // The block closes this connection before the helpers read the file.
        auto db = AppDatabase::openFile(path);
        db->select(QStringLiteral("SELECT 1"));
    }
    QCOMPARE(userVersion(path), 26);
    QCOMPARE(describe(path), describe(fresh));
    const StoredSchema upgraded = storedSchema(path);
    const StoredSchema created = storedSchema(fresh);
    // The names are compared first, because the loop below goes through the tables of the new file
    // and would not notice an extra one in the upgraded file.
    QCOMPARE(upgraded.columns.keys(), created.columns.keys());
    for (const QString &table : created.columns.keys())
        QCOMPARE(upgraded.columns.value(table), created.columns.value(table));
    QCOMPARE(upgraded.indexes, created.indexes);
    for (const QString &table : created.constraints.keys()) {
        // Version 5 made api_configs with a unique key on base_url, model and api_key_hash, and
        // ALTER TABLE cannot change it. Files from versions 1 to 4 lack the table and get it in
        // its current form, so for them the comparison must succeed. QEXPECT_FAIL covers the next
        // QCOMPARE, and a match there would count as an error.
        if (table == QLatin1String("api_configs") && version >= 5)
            QEXPECT_FAIL("", "adding columns cannot widen the unique key api_configs was created with", Continue);
        QCOMPARE(upgraded.constraints.value(table), created.constraints.value(table));
    }
    // The generated users have no remote id, so none are joined and the count of users must hold
    // as well.
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QCOMPARE(scalar(path, QStringLiteral("SELECT count(*) FROM \"%1\"").arg(it.key())), it.value());
    // Existing rows keep their values.
    QCOMPARE(scalar(path, QStringLiteral("SELECT count(*) FROM users WHERE username = 'username_1'")), 1);
}

// Rows that exist when a column is added take the default of the ADD COLUMN statement. Version 11
// lies before both tts_initial_delay_ms (12) and tts_text_lead_ms (15), and min shows that neither
// of the two rows has a lower value.
void TestSchemaUpgrade::addedColumnsTakeTheirDefaults()
{
    QTemporaryDir dir;
    const QString from11 = dir.filePath(QStringLiteral("v11.db"));
    writeOldFile(from11, 11);
    AppDatabase::openFile(from11)->select(QStringLiteral("SELECT 1"));
    QCOMPARE(scalar(from11, QStringLiteral("SELECT min(tts_initial_delay_ms) FROM app_settings")), 60000);
    QCOMPARE(scalar(from11, QStringLiteral("SELECT min(tts_text_lead_ms) FROM app_settings")), 1000);

    const QString from20 = dir.filePath(QStringLiteral("v20.db"));
    writeOldFile(from20, 20);
    AppDatabase::openFile(from20)->select(QStringLiteral("SELECT 1"));
    QCOMPARE(scalar(from20, QStringLiteral("SELECT min(enter_to_send) FROM app_settings")), 1);
    // control_state_json is in none of the statements for versions 1 to 25, so the step to 26 adds
    // it; both old rows must then hold NULL.
    QCOMPARE(scalar(from20, QStringLiteral("SELECT count(*) FROM chat_sessions WHERE control_state_json IS NULL")), 2);
}

// A table that the old file lacks is created with its current columns, and adding one of them
// again would fail as a duplicate. Such a step must therefore apply from the version that brought
// the table up to the one before the column came, and not below.
void TestSchemaUpgrade::lowerBoundStepsRunOnlyWhereTheyApply()
{
    // Searches the list of steps without running them.
    const auto ran = [](int from, const QString &table, const QString &column) {
        for (const auto &step : schemaUpgradeSteps())
            if (step.appliesTo(from) && step.table == table && step.columns.contains(column))
                return true;
        return false;
    };
    // prompt_templates came in version 7 and course_key in 16, so 7 and 15 are the two ends of the
    // range, while 16 and 1 lie outside it. For api_configs the table came in 5 and the model
    // columns in 17, which gives 5 to 16.
    QVERIFY(ran(7, "prompt_templates", "course_key"));
    QVERIFY(ran(15, "prompt_templates", "student_id"));
    QVERIFY(!ran(16, "prompt_templates", "course_key"));
    QVERIFY(!ran(1, "prompt_templates", "course_key")); // created whole instead
    QVERIFY(ran(16, "api_configs", "tts_model"));
    QVERIFY(!ran(4, "api_configs", "tts_model"));         // created whole instead
    QVERIFY(!ran(17, "api_configs", "stt_model"));
}

// An upgrade is one unit: the error in the step for version 20 must also undo the lit_percent
// column of version 19, and the number must stay at 18 so that the next opening starts from there.
void TestSchemaUpgrade::failedUpgradeLeavesFileUnchangedAndCanBeRetried()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("brightlore.db"));
    writeOldFile(path, 18);
    {
        // A column the upgrade will add already exists: its ADD COLUMN fails
        // after earlier steps (lit_percent) have run.
        SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE);
        raw.exec("ALTER TABLE chat_messages ADD COLUMN raw_content TEXT NULL");
    }
    // Taken after the extra column was added, so raw_content is expected in the comparison and
    // lit_percent is not.
    const auto before = describe(path);
    {
        // db ends with the block, so the failed connection is closed before the file is changed by
        // hand.
        auto db = AppDatabase::openFile(path);
        QVERIFY_THROWS_EXCEPTION(std::exception, db->select(QStringLiteral("SELECT 1")));
    }
    QCOMPARE(userVersion(path), 18);
    QCOMPARE(describe(path), before);

    {
        SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE);
        // With the obstacle gone the steps must run again from 19; lit_percent would fail as a
        // duplicate had the first try left it behind.
        raw.exec("ALTER TABLE chat_messages DROP COLUMN raw_content");
    }
    auto db = AppDatabase::openFile(path);
    // The two rows are those of writeOldFile, so the data came through the failed attempt as well.
    QCOMPARE(db->select(QStringLiteral("SELECT lit_percent FROM progress_entries")).size(), size_t(2));
    db.reset();
    QCOMPARE(userVersion(path), 26);
}

void TestSchemaUpgrade::usersSharingRemoteIdAreJoined_data()
{
    // Each user: id, placeholder?, remote id. Expect: ids left, remote ids they hold.
    QTest::addColumn<QList<qint64>>("ids");
    // ids, placeholder and remote run in parallel, one entry per user, and must have the same
    // length. keptIds and keptRemote do the same for the users left, in order of id.
    QTest::addColumn<QList<bool>>("placeholder");
    QTest::addColumn<QList<qint64>>("remote");
    QTest::addColumn<QList<qint64>>("keptIds");
    QTest::addColumn<QList<qint64>>("keptRemote"); // -1: NULL
    // A real account is kept over a placeholder even when the placeholder has the lower id;
    // between two real accounts the lower id wins.
    QTest::newRow("placeholder 3 joins real 9") << QList<qint64>{3, 9} << QList<bool>{true, false}
                                                << QList<qint64>{5, 5} << QList<qint64>{9} << QList<qint64>{5};
    QTest::newRow("real 4 and 9: 4 kept") << QList<qint64>{4, 9} << QList<bool>{false, false}
                                          << QList<qint64>{5, 5} << QList<qint64>{4} << QList<qint64>{5};
    // Users 2, 6 and 8 share remote id 5 and become the real one, 8. User 10 is alone with remote
    // id 6 and stays as it is.
    QTest::newRow("three sharing, two groups") << QList<qint64>{2, 6, 8, 10} << QList<bool>{true, true, false, false}
                                               << QList<qint64>{5, 5, 5, 6} << QList<qint64>{8, 10}
                                               << QList<qint64>{5, 6};
    // A shared id below 1 does not join users. Both stay and lose the id, which the unique index
    // accepts because it leaves out NULL.
    QTest::newRow("shared id below 1 is cleared") << QList<qint64>{1, 2} << QList<bool>{false, false}
                                                  << QList<qint64>{0, 0} << QList<qint64>{1, 2}
                                                  << QList<qint64>{-1, -1};
    // The value is -3 because a stored -1 would look the same as NULL in the result list.
    QTest::newRow("single id below 1 stays") << QList<qint64>{1, 2} << QList<bool>{false, false}
                                             << QList<qint64>{-3, 4} << QList<qint64>{1, 2} << QList<qint64>{-3, 4};
}

void TestSchemaUpgrade::usersSharingRemoteIdAreJoined()
{
    QFETCH(QList<qint64>, ids);
    QFETCH(QList<bool>, placeholder);
    QFETCH(QList<qint64>, remote);
    QFETCH(QList<qint64>, keptIds);
    QFETCH(QList<qint64>, keptRemote);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("brightlore.db"));
    // Version 24 has the remote_user_id column (from 23) but not yet the unique index (from 25),
    // so it is the last version that can hold shared ids.
    writeOldFile(path, 24);
    {
        SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE);
        // The generated sessions name students 11 and 12, who do not exist; left in, they would
        // break the check for sessions without a user.
        raw.exec("DELETE FROM users; DELETE FROM chat_sessions; DELETE FROM progress_entries;");
        for (int i = 0; i < ids.size(); ++i) {
            // The PIN hash is what marks a user as a placeholder here.
            const QString hash = placeholder[i] ? AppDatabase::_remoteStudentPlaceholderPinHash() : QStringLiteral("pw");
            SQLite::Statement st(raw, "INSERT INTO users (id, username, pin_hash, role, remote_user_id) VALUES (?, ?, ?, 'student', ?)");
            st.bind(1, static_cast<int64_t>(ids[i]));
            st.bind(2, QStringLiteral("user%1").arg(ids[i]).toStdString());
            st.bind(3, hash.toStdString());
            st.bind(4, static_cast<int64_t>(remote[i]));
            st.exec();
            SQLite::Statement session(raw, "INSERT INTO chat_sessions (student_id, course_version_id, kp_key) VALUES (?, 1, '1')");
            session.bind(1, static_cast<int64_t>(ids[i]));
            session.exec();
        }
    }
    auto db = AppDatabase::openFile(path);
    // This first query triggers the upgrade. The order by id matters because the lists are
    // compared position by position.
    const auto users = db->selectRows<User>({}, {}, QStringLiteral("ORDER BY id"));
    QList<qint64> gotIds, gotRemote;
    for (const User &u : users) {
        gotIds << u.id;
        gotRemote << u.remoteUserId.value_or(-1);
    }
    QCOMPARE(gotIds, keptIds);
    QCOMPARE(gotRemote, keptRemote);
    // Every session now belongs to a user that is still there.
    QCOMPARE(db->select(QStringLiteral("SELECT id FROM chat_sessions WHERE student_id NOT IN (SELECT id FROM users)")).size(),
             size_t(0));
    // Joining moves sessions and drops none: in the case with four users, the two left hold four
    // sessions.
    QCOMPARE(db->select(QStringLiteral("SELECT id FROM chat_sessions")).size(), size_t(ids.size()));
    db.reset();
    QCOMPARE(userVersion(path), 26);
    // A unique index cannot be created while ids are shared, so joining and clearing have to come
    // before it.
    QVERIFY(describe(path).value(QStringLiteral("<indexes>")).contains(QStringLiteral("uq_users_remote_user_id")));
}

// The moc file is included here because the Q_OBJECT class is declared in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TestSchemaUpgrade)
#include "tst_schema_upgrade.moc"
