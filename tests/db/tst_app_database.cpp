/*
 * Pins down the behaviour of AppDatabase on real SQLite files: opening and schema creation, nested
 * transactions, watchers, validation, and the way values travel into rows and back. Tests about
 * opening build a file with a raw SQLite connection, let AppDatabase work on it, then look at it
 * again from outside. The others use a fresh TempDatabase, write through companions or SQL text,
 * and read back through typed or generic rows. Watcher results arrive through the event loop, so
 * those tests wait for an expected delivery or drain events before checking that none came. The
 * hash function is checked at the end.
 */
#include "db/app_database.h"
#include "security/pin_hasher.h"
#include "support/test_helpers.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QtTest>

namespace {
// Uses a connection of its own, so it sees what is committed in the file and not what AppDatabase
// believes. SQLiteCpp opens read-only by default, so a missing file raises an error here and is
// not created.
int userVersion(const QString &path)
{
    SQLite::Database raw(path.toStdString());
    return raw.execAndGet("PRAGMA user_version").getInt();
}

// Leaves out SQLite's own tables, such as the sqlite_sequence that comes with AUTOINCREMENT
// columns. The names come back sorted, so a test can compare the whole list and notice an extra
// table as well as a lacking one.
QStringList tableNames(const QString &path)
{
    SQLite::Database raw(path.toStdString());
    SQLite::Statement st(raw, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    QStringList names;
    while (st.executeStep())
        names << QString::fromStdString(st.getColumn(0).getString());
    return names;
}

// Goes through the typed insert, which watchers of users are told about. The username must be new,
// since the table has a UNIQUE key on it; the other two values are fillers.
qint64 addUser(AppDatabase &db, const QString &name)
{
    return db.insert(UsersCompanion::insert(name, QStringLiteral("h"), QStringLiteral("student")));
}

// Also serves as the simplest statement that makes a lazily opened database really open, and as
// the query that most watcher tests repeat.
int countUsers(AppDatabase &db)
{
    return int(db.select(QStringLiteral("SELECT id FROM users")).size());
}
} // namespace

class TestAppDatabase : public QObject {
    Q_OBJECT
private slots:
    void opensLazilyAndCreatesSchema();
    void createdStatementsHaveTheirForm_data();
    void createdStatementsHaveTheirForm();
    void failingCreationLeavesNoSchema();
    void fileAtCurrentVersionRunsNoSchemaStatement();
    void fileAboveCurrentVersionIsUsedUnchanged();
    void openingFailureIsKeptAndRaisedAgain();
    void closedDatabaseRefusesStatements();

    void innerFailureCaughtUndoesOnlyInnerPart();
    void innerFailurePassedOnUndoesEverything();

    void watcherDeliversFirstResultAndAfterCommit();
    void watcherIgnoresOtherTablesAndRawStatements();
    void watcherRereadsAfterRollback();
    void watcherReportsErrorAndStaysAlive();
    void closingEndsWatchers();

    void validationMessages_data();
    void validationMessages();
    void emptyUpdateWritesNothing();
    void nullableSlotsDistinguishNullFromAbsent();
    void valuesRoundTripByKind();
    void genericRowsFindValuesByName();
    void textsReadBackAsStored_data();
    void textsReadBackAsStored();
    void insertModes();
    void printedForms();

    void pinHasher_data();
    void pinHasher();
};

// The path has two folders that do not exist yet, so the first statement must make them as well as
// the file. Until then openFile leaves the disk untouched.
void TestAppDatabase::opensLazilyAndCreatesSchema()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("nested/deeper/brightlore.db"));
    auto db = AppDatabase::openFile(path);
    QVERIFY(!QFile::exists(path));

    QCOMPARE(countUsers(*db), 0);
    QVERIFY(QFile::exists(path));
    // Read from a second connection while db is still open, so the schema and its version number
    // must already be committed at this point.
    QCOMPARE(userVersion(path), 26);
    QCOMPARE(tableNames(path),
             QStringList({"api_configs", "app_settings", "chat_messages", "chat_sessions", "course_edges",
                          "course_nodes", "course_remote_links", "course_versions", "llm_calls",
                          "progress_entries", "prompt_templates", "student_course_assignments",
                          "student_prompt_profiles", "sync_item_states", "sync_metadata_entries", "users"}));
    const auto index = db->selectSingle(QStringLiteral("SELECT sql FROM sqlite_master WHERE type='index' AND name=?"),
                                        {QStringLiteral("uq_users_remote_user_id")});
    QVERIFY(index.has_value());
    QCOMPARE(index->readText(QStringLiteral("sql")),
             QStringLiteral("CREATE UNIQUE INDEX uq_users_remote_user_id ON users(remote_user_id) WHERE remote_user_id IS NOT NULL"));

    // The index lets any number of users go without a remote id, but not share one.
    db->insert(UsersCompanion::insert("a", "h", "student"));
    db->insert(UsersCompanion::insert("b", "h", "student"));
    // With a remote id the row enters the partial index, which the two rows before it, having NULL
    // there, did not. The next insert brings 7 a second time and must fail, although its username
    // is new.
    db->insert(UsersCompanion::insert("c", "h", "student", {}, OptInt(7)));
    QVERIFY_THROWS_EXCEPTION(std::exception, db->insert(UsersCompanion::insert("d", "h", "student", {}, OptInt(7))));
}

// Expects the stored statements letter for letter, so a change in column order, quoting, spacing
// or a default makes a row fail even if the table would work the same.
void TestAppDatabase::createdStatementsHaveTheirForm_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("statement");
    // The default shared by the time columns: strftime gives the seconds since 1970 as text, and
    // the cast makes them an integer. It is put in for %1 in the statements below, and its own
    // '%s' is left alone because arg() does not scan the inserted text.
    const QString now = QStringLiteral("(CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))");
    QTest::newRow("users") << "users"
        << QStringLiteral(R"(CREATE TABLE "users" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "username" TEXT NOT NULL, "pin_hash" TEXT NOT NULL, "role" TEXT NOT NULL, "teacher_id" INTEGER NULL, "remote_user_id" INTEGER NULL, "created_at" INTEGER NOT NULL DEFAULT %1, UNIQUE ("username")))").arg(now);
    QTest::newRow("course_versions") << "course_versions"
        << QStringLiteral(R"(CREATE TABLE "course_versions" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "teacher_id" INTEGER NOT NULL, "subject" TEXT NOT NULL, "source_path" TEXT NULL, "granularity" INTEGER NOT NULL, "textbook_text" TEXT NOT NULL, "tree_gen_status" TEXT NOT NULL DEFAULT 'pending', "tree_gen_raw_response" TEXT NULL, "tree_gen_valid" INTEGER NOT NULL DEFAULT 0 CHECK ("tree_gen_valid" IN (0, 1)), "tree_gen_parse_error" TEXT NULL, "created_at" INTEGER NOT NULL DEFAULT %1, "updated_at" INTEGER NULL))").arg(now);
    // The CHECK on summary_valid still admits NULL: NULL IN (0, 1) is neither true nor false, and
    // SQLite rejects a row only when the check is false. So the column has three states, while lit
    // has two.
    QTest::newRow("progress_entries") << "progress_entries"
        << QStringLiteral(R"(CREATE TABLE "progress_entries" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "student_id" INTEGER NOT NULL, "course_version_id" INTEGER NOT NULL, "kp_key" TEXT NOT NULL, "lit" INTEGER NOT NULL DEFAULT 0 CHECK ("lit" IN (0, 1)), "lit_percent" INTEGER NOT NULL DEFAULT 0, "question_level" TEXT NULL, "summary_text" TEXT NULL, "summary_raw_response" TEXT NULL, "summary_valid" INTEGER NULL CHECK ("summary_valid" IN (0, 1)), "updated_at" INTEGER NOT NULL DEFAULT %1, UNIQUE ("student_id", "course_version_id", "kp_key")))").arg(now);
    // Two of the five key columns may be NULL, and SQLite treats NULLs in a UNIQUE key as
    // different from each other. The key therefore stops duplicates only where both speech models
    // are set.
    QTest::newRow("api_configs") << "api_configs"
        << QStringLiteral(R"(CREATE TABLE "api_configs" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "base_url" TEXT NOT NULL, "model" TEXT NOT NULL, "tts_model" TEXT NULL, "stt_model" TEXT NULL, "api_key_hash" TEXT NOT NULL, "created_at" INTEGER NOT NULL DEFAULT %1, UNIQUE ("base_url", "model", "tts_model", "stt_model", "api_key_hash")))").arg(now);
    // Two separate keys, not one over the pair: a course has at most one remote course, and a
    // remote course belongs to at most one course.
    QTest::newRow("course_remote_links") << "course_remote_links"
        << QStringLiteral(R"(CREATE TABLE "course_remote_links" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "course_version_id" INTEGER NOT NULL, "remote_course_id" INTEGER NOT NULL, "created_at" INTEGER NOT NULL DEFAULT %1, UNIQUE ("course_version_id"), UNIQUE ("remote_course_id")))").arg(now);
    // Both times are NOT NULL without a default, so the writer must supply them. With no %1 in the
    // text, there is no arg() call either.
    QTest::newRow("sync_item_states") << "sync_item_states"
        << QStringLiteral(R"(CREATE TABLE "sync_item_states" ("remote_user_id" INTEGER NOT NULL, "domain" TEXT NOT NULL, "scope_key" TEXT NOT NULL, "content_hash" TEXT NOT NULL, "last_changed_at" INTEGER NOT NULL, "last_synced_at" INTEGER NOT NULL, PRIMARY KEY ("remote_user_id", "domain", "scope_key")))");
    QTest::newRow("sync_metadata_entries") << "sync_metadata_entries"
        << QStringLiteral(R"(CREATE TABLE "sync_metadata_entries" ("remote_user_id" INTEGER NOT NULL, "kind" TEXT NOT NULL, "domain" TEXT NOT NULL, "scope_key" TEXT NOT NULL, "value" TEXT NOT NULL, "updated_at" INTEGER NOT NULL DEFAULT %1, PRIMARY KEY ("remote_user_id", "kind", "domain", "scope_key")))").arg(now);
    QTest::newRow("app_settings defaults") << "app_settings"
        << QStringLiteral(R"(CREATE TABLE "app_settings" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "base_url" TEXT NOT NULL, "provider_id" TEXT NULL, "model" TEXT NOT NULL, "tts_model" TEXT NULL, "stt_model" TEXT NULL, "timeout_seconds" INTEGER NOT NULL, "max_tokens" INTEGER NOT NULL, "tts_initial_delay_ms" INTEGER NOT NULL DEFAULT 60000, "tts_text_lead_ms" INTEGER NOT NULL DEFAULT 1000, "tts_audio_path" TEXT NULL, "stt_auto_send" INTEGER NOT NULL DEFAULT 0 CHECK ("stt_auto_send" IN (0, 1)), "enter_to_send" INTEGER NOT NULL DEFAULT 1 CHECK ("enter_to_send" IN (0, 1)), "study_mode_enabled" INTEGER NOT NULL DEFAULT 0 CHECK ("study_mode_enabled" IN (0, 1)), "log_directory" TEXT NULL, "llm_log_path" TEXT NULL, "tts_log_path" TEXT NULL, "llm_mode" TEXT NOT NULL, "locale" TEXT NULL, "updated_at" INTEGER NOT NULL DEFAULT %1))").arg(now);
}

void TestAppDatabase::createdStatementsHaveTheirForm()
{
    QFETCH(QString, table);
    QFETCH(QString, statement);
    TempDatabase t;
    // SQLite keeps the statement text but drops "IF NOT EXISTS" and the semicolon.
    const auto row = t.db->selectSingle(QStringLiteral("SELECT sql FROM sqlite_master WHERE type='table' AND name=?"), {table});
    QVERIFY(row.has_value());
    QCOMPARE(row->readText(QStringLiteral("sql")), statement);
}

void TestAppDatabase::failingCreationLeavesNoSchema()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("brightlore.db"));
    {
        // An index holding a table's name: the creation fails at that
        // table, half-way through the list.
        SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        raw.exec("CREATE TABLE scratch (x INTEGER)");
        // SQLite keeps tables and indexes in one namespace, so this index blocks the name
        // chat_sessions. The raw connection ends with the block, before AppDatabase opens the
        // file.
        raw.exec("CREATE INDEX chat_sessions ON scratch(x)");
    }
    auto db = AppDatabase::openFile(path);
    QVERIFY_THROWS_EXCEPTION(std::exception, countUsers(*db));
    // Closes the database before the file is examined through other connections, so that what they
    // find is what the failed opening left behind.
    db.reset();
    // The schema is created in one transaction: the tables before the failing
    // one are gone with it, and the next start begins again from nothing.
    QCOMPARE(tableNames(path), QStringList{QStringLiteral("scratch")});
    QCOMPARE(userVersion(path), 0);
}

// A file already marked 26 is taken as it is, without a look at its tables. If opening ran even
// one CREATE TABLE IF NOT EXISTS, a second name would appear beside only_this.
void TestAppDatabase::fileAtCurrentVersionRunsNoSchemaStatement()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("brightlore.db"));
    {
        SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        raw.exec("CREATE TABLE only_this (x INTEGER)");
        raw.exec("PRAGMA user_version = 26");
    }
    auto db = AppDatabase::openFile(path);
    // Opening is lazy, so this statement is what makes the database read the version number;
    // without it the file would be unchanged simply because nobody had opened it.
    db->select(QStringLiteral("SELECT * FROM only_this"));
    db.reset();
    QCOMPARE(tableNames(path), QStringList{QStringLiteral("only_this")});
    QCOMPARE(userVersion(path), 26);
}

// A file from a higher version opens without error, and its tables and rows stay as they are. Its
// version number does change: 31 goes in and 26 is found afterwards.
void TestAppDatabase::fileAboveCurrentVersionIsUsedUnchanged()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("brightlore.db"));
    {
        SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        raw.exec("CREATE TABLE future_table (x INTEGER)");
        raw.exec("INSERT INTO future_table VALUES (42)");
        raw.exec("PRAGMA user_version = 31");
    }
    auto db = AppDatabase::openFile(path);
    const auto rows = db->select(QStringLiteral("SELECT x FROM future_table"));
    QCOMPARE(rows.size(), size_t(1));
    QCOMPARE(rows.front().readInt(QStringLiteral("x")), 42);
    db.reset();
    QCOMPARE(tableNames(path), QStringList{QStringLiteral("future_table")});
    QCOMPARE(userVersion(path), 26);
}

// The first failure is remembered by the object. Opening is not tried again on the next statement,
// so recovering takes a new AppDatabase.
void TestAppDatabase::openingFailureIsKeptAndRaisedAgain()
{
    QTemporaryDir dir;
    // A plain file where the database folder should be: the folder cannot be made.
    const QString blocker = dir.filePath(QStringLiteral("blocker"));
    {
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    auto db = AppDatabase::openFile(blocker + QStringLiteral("/brightlore.db"));
    QString first;
    try {
        countUsers(*db);
        QFAIL("opening should fail");
    } catch (const std::exception &e) {
        first = describeError(e);
    }
    QVERIFY(!first.isEmpty());

    // Even once the obstacle is gone, the same object keeps failing the same way.
    QVERIFY(QFile::remove(blocker));
    try {
        countUsers(*db);
        QFAIL("opening failure should be raised again");
    } catch (const std::exception &e) {
        QCOMPARE(describeError(e), first);
    }
    // With the blocker gone, a second attempt could have made the folder and the file. That no
    // file exists shows that the error was repeated from memory and not met anew.
    QVERIFY(!QFile::exists(blocker + QStringLiteral("/brightlore.db")));
}

// The insert before close() makes sure that a truly open database is being closed. Afterwards
// reads and writes both raise StateError; a closed object does not open its file again on demand,
// unlike one not yet used.
void TestAppDatabase::closedDatabaseRefusesStatements()
{
    TempDatabase t;
    addUser(*t.db, "a");
    t.db->close();
    QVERIFY_THROWS_EXCEPTION(StateError, countUsers(*t.db));
    QVERIFY_THROWS_EXCEPTION(StateError, addUser(*t.db, "b"));
}

// The inner call rolls back to the point where it began and passes the exception on. Since the
// outer body catches it there, the outer transaction stays usable: outer1, written before, and
// outer2, written after, are both kept.
void TestAppDatabase::innerFailureCaughtUndoesOnlyInnerPart()
{
    TempDatabase t;
    t.db->transaction([&] {
        addUser(*t.db, "outer1");
        try {
            t.db->transaction([&] {
                addUser(*t.db, "inner");
                throw StateError(QStringLiteral("inner failure"));
            });
        } catch (const StateError &) {
        }
        addUser(*t.db, "outer2");
    });
    QStringList names;
    for (const User &u : t.db->selectRows<User>({}, {}, QStringLiteral("ORDER BY username")))
        names << u.username;
    QCOMPARE(names, QStringList({"outer1", "outer2"}));
}

// The exception leaves both levels, so each undoes its part and the caller still receives the
// original StateError. The user named before was written outside and remains, which gives the
// count of 1.
void TestAppDatabase::innerFailurePassedOnUndoesEverything()
{
    TempDatabase t;
    addUser(*t.db, "before");
    QVERIFY_THROWS_EXCEPTION(StateError, t.db->transaction([&] {
        addUser(*t.db, "outer");
        t.db->transaction([&] {
            addUser(*t.db, "inner");
            throw StateError(QStringLiteral("inner failure"));
        });
    }));
    QCOMPARE(countUsers(*t.db), 1);
    // The transaction state must be reset by the failure, or the next top-level transaction would
    // be taken for a nested one.
    QVERIFY(!t.db->inTransaction());
    // A unique-key clash inside a transaction undoes the whole transaction too.
    QVERIFY_THROWS_EXCEPTION(std::exception, t.db->transaction([&] {
        // This insert succeeds on its own, and the next one clashes with the existing username.
        // The count staying at 1 shows that the good insert was undone too.
        addUser(*t.db, "fresh");
        addUser(*t.db, "before");
    }));
    QCOMPARE(countUsers(*t.db), 1);
}

void TestAppDatabase::watcherDeliversFirstResultAndAfterCommit()
{
    TempDatabase t;
    QList<int> seen;
    auto watch = t.db->watch<int>({QStringLiteral("users")}, [&] { return countUsers(*t.db); });
    auto sub = watch.listen([&](const int &n) { seen << n; });
    // listen() does not have to deliver at once, so the check keeps running the event loop until
    // the first count, 0 for the empty table, has arrived.
    QTRY_COMPARE(seen, QList<int>{0});

    addUser(*t.db, "a");
    QTRY_COMPARE(seen, QList<int>({0, 1}));

    // Writes inside a transaction are announced once, when it commits.
    t.db->transaction([&] {
        addUser(*t.db, "b");
        addUser(*t.db, "c");
        // Gives a premature announcement the chance to arrive while the transaction is still open;
        // the list must stay at two entries.
        drainEvents();
        QCOMPARE(seen.size(), 2);
    });
    // The count goes from 1 straight to 3: two inserts, one commit, one delivery. The drain that
    // follows would bring to light a second, surplus one.
    QTRY_COMPARE(seen, QList<int>({0, 1, 3}));
    drainEvents();
    QCOMPARE(seen.size(), 3);

    // Dropping the subscription detaches the listener.
    sub.reset();
    addUser(*t.db, "d");
    drainEvents();
    QCOMPARE(seen.size(), 3);
}

void TestAppDatabase::watcherIgnoresOtherTablesAndRawStatements()
{
    TempDatabase t;
    int deliveries = 0;
    // The object returned by watch() is a temporary that is gone after this statement. Holding sub
    // is enough to keep the deliveries coming.
    auto sub = t.db->watch<int>({QStringLiteral("users")}, [&] { return countUsers(*t.db); })
                   .listen([&](const int &) { ++deliveries; });
    QTRY_COMPARE(deliveries, 1);
    t.db->insert(CourseEdgesCompanion::insert(1, "1", "1.1"));
    // This does add a row to users, yet the watcher is not told: customStatement does not announce
    // the tables it touches. Code that writes this way cannot count on watchers to refresh.
    t.db->customStatement(QStringLiteral("INSERT INTO users (username, pin_hash, role) VALUES (?, ?, ?)"),
                          {QStringLiteral("raw"), QStringLiteral("h"), QStringLiteral("student")});
    drainEvents();
    QCOMPARE(deliveries, 1);
}

// A rollback announces the tables written in it, just as a commit does. The insert is undone, so
// the second reading is 0 again, and it is delivered although it equals the first: equal results
// are not filtered out.
void TestAppDatabase::watcherRereadsAfterRollback()
{
    TempDatabase t;
    QList<int> seen;
    auto sub = t.db->watch<int>({QStringLiteral("users")}, [&] { return countUsers(*t.db); })
                   .listen([&](const int &n) { seen << n; });
    QTRY_COMPARE(seen, QList<int>{0});
    try {
        t.db->transaction([&] {
            addUser(*t.db, "a");
            throw StateError(QStringLiteral("undo"));
        });
    } catch (const StateError &) {
    }
    QTRY_COMPARE(seen, QList<int>({0, 0}));
}

void TestAppDatabase::watcherReportsErrorAndStaysAlive()
{
    TempDatabase t;
    bool fail = true;
    QList<int> data;
    QStringList errors;
    // The query reads the flag by reference on each run, so it fails for the first reading and
    // works after the flag is cleared. An exception goes to the error callback as text, with
    // StateError adding the "Bad state: " prefix, and the watcher remains registered for the next
    // write.
    auto sub = t.db->watch<int>({QStringLiteral("users")}, [&] {
                       if (fail)
                           throw StateError(QStringLiteral("read failed"));
                       return countUsers(*t.db);
                   }).listen([&](const int &n) { data << n; }, [&](const QString &e) { errors << e; });
    QTRY_COMPARE(errors, QStringList{QStringLiteral("Bad state: read failed")});
    fail = false;
    addUser(*t.db, "a");
    QTRY_COMPARE(data, QList<int>{1});
}

void TestAppDatabase::closingEndsWatchers()
{
    TempDatabase t;
    int deliveries = 0;
    bool done = false;
    auto sub = t.db->watch<int>({QStringLiteral("users")}, [&] { return countUsers(*t.db); })
                   .listen([&](const int &) { ++deliveries; }, {}, [&] { done = true; });
    QTRY_COMPARE(deliveries, 1);
    // This write would normally lead to a second delivery. The close comes before the event loop
    // runs again, so the pending one is dropped and the count stays at 1.
    addUser(*t.db, "a");
    t.db->close();
    // Checked without running the event loop first: the done callback must have been called by the
    // time close() returns.
    QVERIFY(done);
    drainEvents();
    QCOMPARE(deliveries, 1);
}

// The kind picks a branch in validationMessages. The messages are compared whole, including the
// blank before the line break and the closing newline.
void TestAppDatabase::validationMessages_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("required column missing")
        << "insert-missing-username"
        << QStringLiteral("Sorry, UsersCompanion(id: Value.absent(), username: Value.absent(), pinHash: Value(h), "
                          "role: Value(student), teacherId: Value.absent(), remoteUserId: Value.absent(), "
                          "createdAt: Value.absent()) cannot be used for that because: \n"
                          "• username: This value was required, but isn't present\n");
    // Both problems are gathered into one message, in column order, so the caller learns of each
    // missing value at once and not only of the first.
    QTest::newRow("two required columns missing")
        << "insert-two-missing"
        << QStringLiteral("Sorry, CourseEdgesCompanion(id: Value.absent(), courseVersionId: Value(3), "
                          "fromKpKey: Value.absent(), toKpKey: Value.absent()) cannot be used for that because: \n"
                          "• fromKpKey: This value was required, but isn't present\n"
                          "• toKpKey: This value was required, but isn't present\n");
    // Title shows Value(null) but is not reported, since that column may be NULL. Status is
    // reported although it prints as absent: the NULL is added to the column map later, while the
    // printed part comes from the companion itself.
    QTest::newRow("null in a not-null column")
        << "update-null"
        << QStringLiteral("Sorry, ChatSessionsCompanion(id: Value.absent(), studentId: Value.absent(), "
                          "courseVersionId: Value.absent(), kpKey: Value.absent(), title: Value(null), "
                          "startedAt: Value.absent(), endedAt: Value.absent(), status: Value.absent(), "
                          "summaryText: Value.absent(), summaryLit: Value.absent(), summaryLitPercent: Value.absent(), "
                          "summaryRawResponse: Value.absent(), summaryValid: Value.absent(), "
                          "summarizeCallId: Value.absent(), controlStateJson: Value.absent(), "
                          "controlStateUpdatedAt: Value.absent(), evidenceStateJson: Value.absent(), "
                          "evidenceStateUpdatedAt: Value.absent(), syncId: Value.absent(), "
                          "syncUpdatedAt: Value.absent(), syncUploadedAt: Value.absent()) cannot be used for that because: \n"
                          "• status: This column is not nullable and doesn't have a default value. "
                          "Null fields thus can't be inserted.\n");
}

void TestAppDatabase::validationMessages()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    TempDatabase t;
    QString got;
    try {
        if (kind == "insert-missing-username") {
            UsersCompanion c;
            c.pinHash = QStringLiteral("h");
            c.role = QStringLiteral("student");
            t.db->insert(c);
        } else if (kind == "insert-two-missing") {
            CourseEdgesCompanion c;
            c.courseVersionId = 3;
            t.db->insert(c);
        } else {
            // A NOT NULL column can only receive NULL through the untyped layer.
            ChatSessionsCompanion c;
            c.title = OptText();
            ColumnMap values = c.toColumns();
            values.emplace_back(QStringLiteral("status"), QVariant());
            // Passing false keeps absent columns from being reported, as a partial change needs:
            // studentId is absent here too, and the expected message names status alone. This
            // branch calls the check directly and writes nothing.
            const auto problems = ChatSession::table().validateIntegrity(values, false);
            got = AppDatabase::integrityMessage(c.toString(), problems);
        }
    } catch (const InvalidDataException &e) {
        got = e.message();
    }
    QCOMPARE(got, message);
    // Validation comes before the statement, so a refused insert leaves no row behind.
    QCOMPARE(countUsers(*t.db), 0);
}

void TestAppDatabase::emptyUpdateWritesNothing()
{
    TempDatabase t;
    int deliveries = 0;
    auto sub = t.db->watch<int>({QStringLiteral("users")}, [&] { return countUsers(*t.db); })
                   .listen([&](const int &) { ++deliveries; });
    QTRY_COMPARE(deliveries, 1);
    // The condition would match any row, but a companion with no slot set has nothing to write.
    // The call returns 0 and does not announce users, so the watcher stays at its first delivery.
    QCOMPARE(t.db->update(UsersCompanion(), QStringLiteral("1 = 1")), 0);
    drainEvents();
    QCOMPARE(deliveries, 1);
}

// A slot in a companion has three states: absent, present with a value, and present without one.
// The update writes teacherId because it is present, turning 5 into NULL, and leaves remoteUserId
// at 9 because that slot was not touched.
void TestAppDatabase::nullableSlotsDistinguishNullFromAbsent()
{
    TempDatabase t;
    const qint64 id = t.db->insert(UsersCompanion::insert("a", "h", "student", OptInt(5), OptInt(9)));
    UsersCompanion change;
    change.teacherId = OptInt(); // present, no value
    QCOMPARE(t.db->update(change, QStringLiteral("id = ?"), {id}), 1);
    const auto user = t.db->selectSingleRow<User>(QStringLiteral("id = ?"), {id});
    QVERIFY(user);
    QCOMPARE(user->teacherId, OptInt());
    QCOMPARE(user->remoteUserId, OptInt(9)); // absent slot kept
}

void TestAppDatabase::valuesRoundTripByKind()
{
    TempDatabase t;
    // Times are stored in whole seconds, so the last 123 milliseconds are cut off: 1700000000123
    // ms goes in and second 1700000000 comes back.
    const QDateTime withMillis = QDateTime::fromMSecsSinceEpoch(1700000000123);
    SyncItemStatesCompanion item = SyncItemStatesCompanion::insert(1, "d", "s", "hash", withMillis, withMillis);
    t.db->insert(item);
    const auto stored = t.db->selectSingleRow<SyncItemStateRow>(QStringLiteral("remote_user_id = 1"));
    QVERIFY(stored);
    QCOMPARE(stored->lastChangedAt, QDateTime::fromSecsSinceEpoch(1700000000));
    // Read as UTC (no zone rules per row); printed in local time.
    QCOMPARE(stored->lastChangedAt.timeSpec(), Qt::UTC);
    // The expected text is built from a local time as well, so the comparison holds in whatever
    // time zone the test runs.
    QCOMPARE(stored->toString(),
             QStringLiteral("SyncItemStateRow(remoteUserId: 1, domain: d, scopeKey: s, contentHash: hash, "
                            "lastChangedAt: %1, lastSyncedAt: %1)")
                 .arg(QDateTime::fromSecsSinceEpoch(1700000000).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))));

    // A boolean written outside the system as 2 reads true; writing 2 is refused.
    t.db->customStatement(QStringLiteral("INSERT INTO progress_entries (student_id, course_version_id, kp_key, lit) VALUES (1, 1, '1', 1)"));
    // The CHECK on lit allows 0 and 1 only, so it is switched off for the single update that
    // plants the 2. It has to be on again afterwards, because the last statement of this part
    // expects the same update to be refused.
    t.db->customStatement(QStringLiteral("PRAGMA ignore_check_constraints = ON"));
    t.db->customStatement(QStringLiteral("UPDATE progress_entries SET lit = 2"));
    t.db->customStatement(QStringLiteral("PRAGMA ignore_check_constraints = OFF"));
    const auto entry = t.db->selectSingleRow<ProgressEntry>(QStringLiteral("kp_key = '1'"));
    QVERIFY(entry);
    QCOMPARE(entry->lit, true);
    QVERIFY_THROWS_EXCEPTION(std::exception,
        t.db->customStatement(QStringLiteral("UPDATE progress_entries SET lit = 2")));

    // Two reads of one stored row are equal and hash alike.
    const auto again = t.db->selectSingleRow<ProgressEntry>(QStringLiteral("kp_key = '1'"));
    QVERIFY(*entry == *again);
    QCOMPARE(qHash(*entry), qHash(*again));
    ProgressEntry other = *again;
    // The stored lit_percent is the default 0, so one differing field is enough to make the rows
    // unequal.
    other.litPercent = 50;
    QVERIFY(!(other == *entry));
}

void TestAppDatabase::genericRowsFindValuesByName()
{
    TempDatabase t;
    // The column names come from the first SELECT. Both rows thus have the names a, b, c and a
    // again, and the second row holds 3, 'y', two bytes and 4 under them.
    const auto rows = t.db->select(QStringLiteral("SELECT 1 AS a, 'x' AS b, NULL AS c, 2.5 AS a UNION ALL "
                                                  "SELECT 3, 'y', X'00ff', 4"));
    QCOMPARE(rows.size(), size_t(2));
    const SqlRow &first = rows[0];
    // A name given twice finds its last column.
    QCOMPARE(first.value(QStringLiteral("a")), QVariant(2.5));
    // An integer read from 2.5 drops the fraction and gives 2; rounding would have given 3.
    QCOMPARE(first.readInt(QStringLiteral("a")), 2);
    QCOMPARE(first.readText(QStringLiteral("b")), QStringLiteral("x"));
    QVERIFY(first.contains(QStringLiteral("c")));
    QVERIFY(first.isNull(QStringLiteral("c")));
    QVERIFY(!first.contains(QStringLiteral("d")));
    // An unknown name also counts as null, so isNull alone cannot tell a NULL from a column that
    // was not selected. contains() makes that distinction.
    QVERIFY(first.isNull(QStringLiteral("d")));
    QVERIFY(!first.value(QStringLiteral("d")).isValid());
    // The length is given explicitly because the first byte is zero and would otherwise end the
    // literal at length 0.
    QCOMPARE(rows[1].value(QStringLiteral("c")), QVariant(QByteArray("\x00\xff", 2)));
    QCOMPARE(rows[1].readIntOrNull(QStringLiteral("a")), OptInt(4));

    // The rows share their names; a column set on one row is that row's alone.
    SqlRow changed = rows[1];
    changed.set(QStringLiteral("d"), 9);
    changed.set(QStringLiteral("b"), QStringLiteral("z"));
    QCOMPARE(changed.readInt(QStringLiteral("d")), 9);
    QCOMPARE(changed.readText(QStringLiteral("b")), QStringLiteral("z"));
    QCOMPARE(changed.readInt(QStringLiteral("a")), 4);
    QVERIFY(!rows[1].contains(QStringLiteral("d")));
    QVERIFY(!rows[0].contains(QStringLiteral("d")));
    QCOMPARE(rows[1].readText(QStringLiteral("b")), QStringLiteral("y"));

    // A row built by hand.
    SqlRow byHand;
    QVERIFY(!byHand.contains(QStringLiteral("a")));
    byHand.set(QStringLiteral("a"), 1);
    // Setting a name again replaces the value, unlike a name given twice in a query, which leaves
    // two columns.
    byHand.set(QStringLiteral("a"), 2);
    QCOMPARE(byHand.readInt(QStringLiteral("a")), 2);
}

void TestAppDatabase::textsReadBackAsStored_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QStringLiteral("");
    QTest::newRow("ascii key") << QStringLiteral("1.2.3");
    QTest::newRow("64 ascii bytes") << QString(64, u'k');
    QTest::newRow("65 ascii bytes") << QString(65, u'k');
    QTest::newRow("chinese") << QStringLiteral("二次函数的图像");
    // The accented letter takes two bytes in UTF-8, so 62 + 2 makes exactly 64 bytes out of 63
    // characters.
    QTest::newRow("two-byte letter ending byte 64") << QString(62, u'x') + QStringLiteral("é");
    // This character takes four bytes in UTF-8 and two units in a QString, so byte, unit and
    // character counts all differ.
    QTest::newRow("outside the basic plane") << QStringLiteral("x \U0001D465 y");
    // The length 3 is needed to carry the text past its zero character; code that stops there
    // would read back just "a".
    QTest::newRow("nul inside") << QString::fromUtf8("a\0b", 3);
    // Each repeat has 17 characters and 21 UTF-8 bytes, so the whole is 6800 characters or 8400
    // bytes of mixed one-byte and three-byte text.
    QTest::newRow("long math") << QStringLiteral("$\\frac{a}{b}$ 分数 ").repeated(400);
}

void TestAppDatabase::textsReadBackAsStored()
{
    QFETCH(QString, text);
    TempDatabase t;
    // One character longer than the text, so a mix-up between the two summary columns shows. It
    // also puts neighbouring lengths into one row: a text of 64 bytes stands beside one of 65.
    const QString other = text + QStringLiteral("!");
    t.db->customStatement(QStringLiteral("INSERT INTO progress_entries (student_id, course_version_id, kp_key, "
                                         "question_level, summary_text, summary_raw_response) VALUES (1, 2, ?, ?, ?, ?)"),
                          {text, QStringLiteral("easy"), text, other});

    // Typed rows, read by position.
    const auto entries = t.db->selectRows<ProgressEntry>();
    QCOMPARE(entries.size(), size_t(1));
    QCOMPARE(entries[0].kpKey, text);
    // QString treats a null and an empty string as equal, so the comparison above would accept a
    // null one. An empty stored text must come back as empty but not null.
    QVERIFY(!entries[0].kpKey.isNull());
    QCOMPARE(entries[0].summaryText, OptText(text));
    QCOMPARE(entries[0].summaryRawResponse, OptText(other));
    QCOMPARE(entries[0].questionLevel, OptText(QStringLiteral("easy")));

    // Generic rows: texts and bytes of one row side by side, NULL among them.
    const auto row = t.db->selectSingle(QStringLiteral(
        "SELECT kp_key, summary_text, lit_percent, summary_valid, summary_raw_response, zeroblob(0) AS no_bytes, "
        "X'00ff' AS two, 2.5 AS half FROM progress_entries"));
    QVERIFY(row);
    QCOMPARE(row->readText(QStringLiteral("kp_key")), text);
    QCOMPARE(row->value(QStringLiteral("summary_text")), QVariant(text));
    QCOMPARE(row->readTextOrNull(QStringLiteral("summary_raw_response")), OptText(other));
    QCOMPARE(row->readInt(QStringLiteral("lit_percent")), 0);
    QVERIFY(row->isNull(QStringLiteral("summary_valid")));
    // A blob of no bytes reads as an empty byte array and keeps its type, which sets it apart from
    // the NULL in summary_valid.
    QCOMPARE(row->value(QStringLiteral("no_bytes")), QVariant(QByteArray()));
    QCOMPARE(row->value(QStringLiteral("two")), QVariant(QByteArray("\x00\xff", 2)));
    QCOMPARE(row->value(QStringLiteral("half")), QVariant(2.5));

    // A column added to a copy leaves its texts, and the original, as they were.
    SqlRow copy = *row;
    copy.set(QStringLiteral("added"), QStringLiteral("new"));
    copy.set(QStringLiteral("lit_percent"), 7);
    QCOMPARE(copy.readText(QStringLiteral("kp_key")), text);
    QCOMPARE(copy.readText(QStringLiteral("summary_raw_response")), other);
    QCOMPARE(copy.value(QStringLiteral("two")), QVariant(QByteArray("\x00\xff", 2)));
    QCOMPARE(copy.readText(QStringLiteral("added")), QStringLiteral("new"));
    QCOMPARE(copy.readInt(QStringLiteral("lit_percent")), 7);
    QVERIFY(!row->contains(QStringLiteral("added")));
    QCOMPARE(row->readInt(QStringLiteral("lit_percent")), 0);

    // A result wider than most: 48 columns, every other one the text.
    QStringList columns;
    // Column 2 becomes "kp_key AS c2" and column 3 becomes "3 AS c3". Each value can then be told
    // by its name, so a column read from the wrong position gives a wrong number or the wrong kind
    // of value.
    for (int i = 0; i < 48; ++i)
        columns << (i % 2 ? QStringLiteral("%1 AS c%2").arg(i).arg(i) : QStringLiteral("kp_key AS c%1").arg(i));
    const auto wide = t.db->selectSingle(QStringLiteral("SELECT ") + columns.join(u", ")
                                         + QStringLiteral(" FROM progress_entries"));
    QVERIFY(wide);
    for (int i = 0; i < 48; ++i) {
        const QString name = QStringLiteral("c%1").arg(i);
        if (i % 2)
            QCOMPARE(wide->readInt(name), i);
        else
            QCOMPARE(wide->readText(name), text);
    }

    // Bound by type: the text finds its row (an empty one is '', not NULL),
    // also when texts bound before it filled the statement's first buffer.
    const QString filler(300, u'f');
    // The second row belongs to course 3 and has the filler as its key. The tested text is bound
    // last, after 300 characters and then at least 300 more, so it must survive whatever was done
    // to make room for those.
    t.db->executeBound(QStringLiteral("INSERT INTO progress_entries (student_id, course_version_id, kp_key, "
                                      "summary_text, summary_raw_response) VALUES (?, ?, ?, ?, ?)"),
                       {qint64(1), qint64(3), filler, filler + text, text}, QStringLiteral("progress_entries"));
    const auto byKey = t.db->getProgress(1, 2, text);
    QVERIFY(byKey);
    // Course 2 still holds just the first row, so its id proves that the bound text matched the
    // stored key, for the empty text as well.
    QCOMPARE(byKey->id, entries[0].id);
    const auto afterFiller = t.db->getProgress(1, 3, filler);
    QVERIFY(afterFiller);
    QCOMPARE(afterFiller->summaryText, OptText(filler + text));
    QCOMPARE(afterFiller->summaryRawResponse, OptText(text));
    // The text is stored in course 3, but as a summary and not as a key, so the lookup must come
    // back empty.
    QVERIFY(!t.db->getProgress(1, 3, text));
    // Student 1 now has two rows, and a single-row read refuses to pick one of them. No match at
    // all, as for student 2, is not an error and gives an empty result.
    QVERIFY_THROWS_EXCEPTION(StateError, t.db->selectSingleRowBound<ProgressEntry>(
                                             QStringLiteral("\"student_id\" = ?"), {qint64(1)}));
    QVERIFY(!t.db->selectSingleRowBound<ProgressEntry>(QStringLiteral("\"student_id\" = ?"), {qint64(2)}));
}

void TestAppDatabase::insertModes()
{
    TempDatabase t;
    // The first number is the course and the second the remote course. The inserts below keep
    // course 1 and change the remote id each time, so the clash is always on the course key.
    auto link = [](qint64 course, qint64 remote) { return CourseRemoteLinksCompanion::insert(course, remote); };
    t.db->insert(link(1, 100));
    QVERIFY_THROWS_EXCEPTION(std::exception, t.db->insert(link(1, 200)));
    // OrIgnore drops the new row silently: no exception, and the remote id stays 100.
    t.db->insert(link(1, 300), InsertMode::OrIgnore);
    QCOMPARE(t.db->selectRows<CourseRemoteLink>().front().remoteCourseId, 100);
    // OrReplace removes the clashing row and puts the new one in its place, so there is still one
    // link, now to 400.
    t.db->insert(link(1, 400), InsertMode::OrReplace);
    const auto links = t.db->selectRows<CourseRemoteLink>();
    QCOMPARE(links.size(), size_t(1));
    QCOMPARE(links.front().remoteCourseId, 400);

    // Insert-or-update on the primary key of a keyed table updates in place.
    auto meta = SyncMetadataEntriesCompanion::insert(5, "etag", "sessions", "", "v1");
    t.db->insert(meta, InsertMode::OrUpdate);
    // The three key parts and the user id stay the same and only the value changes, so the second
    // insert meets the first row. An empty scope key is an ordinary key value here, not a missing
    // one.
    meta.value = QStringLiteral("v2");
    t.db->insert(meta, InsertMode::OrUpdate);
    const auto entries = t.db->selectRows<SyncMetadataEntry>();
    QCOMPARE(entries.size(), size_t(1));
    QCOMPARE(entries.front().value, QStringLiteral("v2"));
}

void TestAppDatabase::printedForms()
{
    User u;
    u.id = 1;
    u.username = QStringLiteral("admin");
    u.pinHash = QStringLiteral("x");
    u.role = QStringLiteral("admin");
    // A QDateTime made without a zone is local time, and toString() prints local time, so the
    // expected text is the same in any zone. Milliseconds are printed even when they are zero, and
    // absent numbers appear as null.
    u.createdAt = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5));
    QCOMPARE(u.toString(), QStringLiteral("User(id: 1, username: admin, pinHash: x, role: admin, teacherId: null, "
                                          "remoteUserId: null, createdAt: 2026-01-02 03:04:05.000)"));
}

void TestAppDatabase::pinHasher_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("hash");
    QTest::newRow("empty") << "" << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    QTest::newRow("ascii") << "abc" << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    QTest::newRow("case matters") << "ABC" << "b5d4045c3f466fa91fe2cc6abe79232a1a57cdf104f7a26e716e0a1e2789df78";
    // The hash takes the text as it is, so a caller that wants blanks ignored has to trim before
    // hashing.
    QTest::newRow("blanks matter") << " abc" << "d92b1cb3a32147b86a4db0647e4bf6eda6cf160fd3b2da264c5b088c9f9ccbfa";
    // Two characters that make six bytes in UTF-8; hashing the UTF-16 units of the QString would
    // give another result.
    QTest::newRow("chinese as utf-8") << QStringLiteral("中文")
                                      << "72726d8818f693066ceb69afa364218b692e62ea92b385782363780f47529c21";
}

void TestAppDatabase::pinHasher()
{
    QFETCH(QString, text);
    QFETCH(QString, hash);
    const QString got = PinHasher::hash(text);
    QCOMPARE(got, hash);
    // Fixes the format for stored hashes: 64 lowercase hex digits, whatever the length of the
    // input, the empty text included.
    QCOMPARE(got.size(), 64);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(got).hasMatch());
}

QTEST_GUILESS_MAIN(TestAppDatabase)
#include "tst_app_database.moc"
