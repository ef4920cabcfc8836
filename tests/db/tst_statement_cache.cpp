/*
 * Checks that prepared SQL statements are reused by their text without carrying bindings or errors
 * into the next run, and that rows read by position equal rows read by name. Tests on a
 * TempDatabase take statementsPrepared() before a step and compare it afterwards: an unchanged
 * count means that the step compiled nothing. Other tests put a StatementCache straight onto an
 * SQLite connection, to control its capacity, nested use and expected row counts. Large row counts
 * are shared between caches, so the tests that depend on a blank start call forgetSizeHints()
 * first.
 */
#include "db/app_database.h"
#include "db/statement_cache.h"
#include "support/test_helpers.h"
#include "watch_recorder.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QtTest>

#include <limits>

namespace {
// A file at the current version whose progress table holds its columns in
// the order an upgrade leaves them: added columns last.
void writeReorderedProgressFile(const QString &path)
{
    // This connection is local, so it is closed again before the caller opens the same path
    // through AppDatabase.
    SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec("CREATE TABLE progress_entries (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
             "student_id INTEGER NOT NULL, course_version_id INTEGER NOT NULL, kp_key TEXT NOT NULL, "
             "lit INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0, summary_text TEXT NULL, "
             "summary_raw_response TEXT NULL, summary_valid INTEGER NULL, question_level TEXT NULL, "
             "lit_percent INTEGER NOT NULL DEFAULT 0, UNIQUE (student_id, course_version_id, kp_key))");
    // A new SQLite file has user_version 0. The number set here must equal the current schema
    // version for the file to count as already upgraded.
    raw.exec("PRAGMA user_version = 26");
}

// Runs the reader and turns a std::exception into text, so that two readers can be compared by how
// they fail. A read that succeeds gives a null string.
QString readError(const std::function<void()> &read)
{
    try {
        read();
    } catch (const std::exception &e) {
        return describeError(e);
    }
    return {};
}
} // namespace

class TestStatementCache : public QObject {
    Q_OBJECT
private slots:
    void reusedStatementStartsFresh_data();
    void reusedStatementStartsFresh();
    void failedWriteLeavesStatementReusable();
    void leastRecentlyUsedStatementsAreDropped();
    void statementInUseIsNotSharedWithANestedRun();
    void writesOfOneColumnSetKeepModeAndWhereApart();

    void rowsAreReadByColumnNameOrder();
    void positionReadsFollowTheKindRules_data();
    void positionReadsFollowTheKindRules();

    void watchRereadsReuseStatementsAndCoalesce();
    void rerunWithOtherRowCountReadsEveryRow_data();
    void rerunWithOtherRowCountReadsEveryRow();
    void firstRunExpectsTheTextsLastLargeResult();
};

void TestStatementCache::reusedStatementStartsFresh_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QVariantList>("firstArgs");
    QTest::addColumn<bool>("firstFails");
    QTest::addColumn<QVariantList>("secondArgs");
    QTest::addColumn<QVariant>("expectedV");

    const QVariant minInt = QVariant::fromValue<qlonglong>(std::numeric_limits<qint64>::min());
    // abs() of the smallest integer overflows while stepping, after preparing.
    QTest::newRow("after a failed step") << "SELECT abs(?) AS v, ? AS w" << QVariantList{minInt, 1} << true
                                         << QVariantList{-5} << QVariant::fromValue<qlonglong>(5);
    // The second run binds only v, so w must come back as NULL and not as the 2 left from the
    // first run.
    QTest::newRow("after a finished run") << "SELECT ? AS v, ? AS w" << QVariantList{1, 2} << false
                                          << QVariantList{7} << QVariant::fromValue<qlonglong>(7);
    // Here the first parameter is w and the second is the JSON array, giving three rows. The
    // second run binds neither, and the invalid QVariant tells the test to expect no rows.
    QTest::newRow("after a run over several rows")
        << "SELECT value AS v, ? AS w FROM json_each(?)" << QVariantList{1, QStringLiteral("[1,2,3]")} << false
        << QVariantList{} << QVariant();
}

// Runs one SQL text twice on the same database, the second time with fewer arguments, and requires
// the second run to find the statement of the first.
void TestStatementCache::reusedStatementStartsFresh()
{
    QFETCH(QString, sql);
    QFETCH(QVariantList, firstArgs);
    QFETCH(bool, firstFails);
    QFETCH(QVariantList, secondArgs);
    QFETCH(QVariant, expectedV);
    TempDatabase t;

    if (firstFails)
        QVERIFY_THROWS_EXCEPTION(std::exception, t.db->select(sql, firstArgs));
    else
        QVERIFY(!t.db->select(sql, firstArgs).empty());
    // Read after the first run, even a failed one, so the equal count below proves that an error
    // while stepping does not cost the cached statement.
    const quint64 prepared = t.db->statementsPrepared();

    // The second run binds fewer values: the others must read NULL, not the
    // values of the first run.
    const auto rows = t.db->select(sql, secondArgs);
    QCOMPARE(t.db->statementsPrepared(), prepared);
    if (expectedV.isValid()) {
        QCOMPARE(rows.size(), size_t(1));
        QCOMPARE(rows.front().value(QStringLiteral("v")), expectedV);
        QVERIFY(rows.front().isNull(QStringLiteral("w")));
    } else {
        // json_each(NULL) gives no rows.
        QCOMPARE(rows.size(), size_t(0));
    }
}

void TestStatementCache::failedWriteLeavesStatementReusable()
{
    TempDatabase t;
    // This first insert compiles the statement that the clash and the later insert of bob are
    // expected to share.
    t.db->createUser(QStringLiteral("ann"), QStringLiteral("hash-a"), QStringLiteral("student"), 3);
    const quint64 prepared = t.db->statementsPrepared();

    // The same insert statement clashes on the unique user name...
    QVERIFY_THROWS_EXCEPTION(std::exception, t.db->createUser(QStringLiteral("ann"), QStringLiteral("hash-x"),
                                                              QStringLiteral("teacher"), 4));
    // ...and then stores the next row with its own values, inside a
    // transaction too.
    t.db->transaction([&] {
        t.db->createUser(QStringLiteral("bob"), QStringLiteral("hash-b"), QStringLiteral("student"), 5);
    });
    // Nothing new: BEGIN and COMMIT are kept since the schema was created.
    QCOMPARE(t.db->statementsPrepared(), prepared);
    // The lookups come after the count check, so a statement prepared for them cannot disturb it.
    const auto bob = t.db->findUserByUsername(QStringLiteral("bob"));
    QVERIFY(bob);
    QCOMPARE(bob->pinHash, QStringLiteral("hash-b"));
    QCOMPARE(bob->teacherId, OptInt(5));
    // The failed insert carried hash-x and teacher; ann must still have the values of her first
    // insert.
    const auto ann = t.db->findUserByUsername(QStringLiteral("ann"));
    QVERIFY(ann);
    QCOMPARE(ann->pinHash, QStringLiteral("hash-a"));
    QCOMPARE(ann->role, QStringLiteral("student"));
}

// Writes that set the same columns can still need different SQL, because the insert mode and the
// WHERE text belong to the statement. Reusing one by its columns alone would run the wrong SQL
// here.
void TestStatementCache::writesOfOneColumnSetKeepModeAndWhereApart()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    const QString key = QStringLiteral("1.1");
    auto row = ProgressEntriesCompanion::insert(7, 3, key);
    row.litPercent = 40;
    db.insert(row);

    // The same columns in another insert mode: ignored, not a clash...
    row.litPercent = 90;
    // With the row already stored at 40, this insert of 90 is dropped without an error. The plain
    // insert that follows must throw, which it would not do if it picked up this OR IGNORE
    // statement.
    db.insert(row, InsertMode::OrIgnore);
    // ...and in the plain mode again a clash.
    QVERIFY_THROWS_EXCEPTION(std::exception, db.insert(row));
    row.litPercent = 70;
    db.insert(row, InsertMode::OrReplace);
    // SQLite's OR REPLACE deletes the clashing row and inserts a new one, which may have another
    // id. The row is therefore read again before its id is used in the WHERE below.
    auto stored = db.getProgress(7, 3, key);
    QVERIFY(stored);
    QCOMPARE(stored->litPercent, 70);

    // One column set under two WHERE texts, each with its own rows.
    db.insert(ProgressEntriesCompanion::insert(7, 3, QStringLiteral("1.2")));
    ProgressEntriesCompanion change;
    change.litPercent = 55;
    // Sets 55 on row 1.2 by key. If the next update reused this text, it would compare kp_key with
    // a row id, match nothing and return 0 instead of 1.
    QCOMPARE(db.update(change, QStringLiteral("\"kp_key\" = ?"), {QStringLiteral("1.2")}), 1);
    change.litPercent = 15;
    QCOMPARE(db.update(change, QStringLiteral("\"id\" = ?"), {stored->id}), 1);
    QCOMPARE(db.getProgress(7, 3, key)->litPercent, 15);
    QCOMPARE(db.getProgress(7, 3, QStringLiteral("1.2"))->litPercent, 55);
}

// Follows a cache with room for two statements. preparedCount() rises only when a text has to be
// compiled, so it shows which statements were dropped.
void TestStatementCache::leastRecentlyUsedStatementsAreDropped()
{
    QTemporaryDir dir;
    SQLite::Database raw(dir.filePath(QStringLiteral("cache.db")).toStdString(),
                         SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Declared after the connection and the directory, so it is destroyed first: the statements go
    // before their connection, and the connection before its file.
    StatementCache cache(raw, 2);
    // The handle ends with each call, so the statement is idle again before the next text is
    // acquired.
    auto run = [&cache](const QString &sql) {
        auto st = cache.acquire(sql);
        QVERIFY(st->executeStep());
    };
    run(QStringLiteral("SELECT 1"));
    run(QStringLiteral("SELECT 2"));
    run(QStringLiteral("SELECT 1")); // now the most recently used
    run(QStringLiteral("SELECT 3")); // drops "SELECT 2"
    QCOMPARE(cache.size(), size_t(2));
    QCOMPARE(cache.preparedCount(), quint64(3));
    run(QStringLiteral("SELECT 1"));
    QCOMPARE(cache.preparedCount(), quint64(3));
    // The same text held elsewhere finds the same statement.
    run(QString::fromLatin1("SELECT 3"));
    QCOMPARE(cache.preparedCount(), quint64(3));
    // From oldest to newest the cache holds SELECT 1 and SELECT 3, so compiling SELECT 2 as the
    // fourth drops SELECT 1. Running that one again makes the fifth.
    run(QStringLiteral("SELECT 2"));
    QCOMPARE(cache.preparedCount(), quint64(4));
    QCOMPARE(cache.size(), size_t(2));
    // The text of a dropped statement prepares it again.
    run(QStringLiteral("SELECT 1"));
    QCOMPARE(cache.preparedCount(), quint64(5));

    // A statement that fails to prepare leaves nothing behind.
    QVERIFY_THROWS_EXCEPTION(std::exception, cache.acquire(QStringLiteral("SELECT FROM nowhere")));
    QCOMPARE(cache.size(), size_t(2));
}

// A query can be started again while its first run is still between rows. Sharing the statement
// would disturb the outer run, so the second acquire must return another one.
void TestStatementCache::statementInUseIsNotSharedWithANestedRun()
{
    QTemporaryDir dir;
    SQLite::Database raw(dir.filePath(QStringLiteral("cache.db")).toStdString(),
                         SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    StatementCache cache(raw);
    const QString sql = QStringLiteral("SELECT value FROM json_each(?)");
    auto outer = cache.acquire(sql);
    outer->bind(1, std::string("[1,2]"));
    QVERIFY(outer->executeStep());
    QCOMPARE(outer->getColumn(0).getInt(), 1);
    {
        // The same text while the outer run is between rows.
        auto inner = cache.acquire(sql);
        // Compares the addresses of the underlying statements, since two different handles could
        // still point to the same one.
        QVERIFY(&*inner != &*outer);
        inner->bind(1, std::string("[7]"));
        QVERIFY(inner->executeStep());
        QCOMPARE(inner->getColumn(0).getInt(), 7);
    }
    // After the inner run is over, the outer one must go on to its second value, 2, and then end,
    // as if nothing had happened in between.
    QVERIFY(outer->executeStep());
    QCOMPARE(outer->getColumn(0).getInt(), 2);
    QVERIFY(!outer->executeStep());
}

// Opens a file in which lit_percent is the last column and reads a row back. A reader that took
// the table's own column order for granted would put values into the wrong fields.
void TestStatementCache::rowsAreReadByColumnNameOrder()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("brightlore.db"));
    writeReorderedProgressFile(path);
    auto db = AppDatabase::openFile(path);
    // Neighbouring columns get different values, so a shift by one position shows up in the
    // comparisons below.
    db->upsertProgressFromSync(1, 2, QStringLiteral("1.1"), false, 40, QStringLiteral("medium"),
                               QStringLiteral("summary"), QStringLiteral("raw"), true,
                               QDateTime::fromSecsSinceEpoch(1700000000));
    const auto entry = db->getProgress(1, 2, QStringLiteral("1.1"));
    QVERIFY(entry);
    QCOMPARE(entry->litPercent, 40);
    QCOMPARE(entry->questionLevel, OptText(QStringLiteral("medium")));
    QCOMPARE(entry->summaryText, OptText(QStringLiteral("summary")));
    QCOMPARE(entry->summaryRawResponse, OptText(QStringLiteral("raw")));
    QCOMPARE(entry->summaryValid, OptBool(true));
    QCOMPARE(entry->updatedAt, QDateTime::fromSecsSinceEpoch(1700000000));
}

void TestStatementCache::positionReadsFollowTheKindRules_data()
{
    // Values stored outside the system, in columns of the progress table.
    QTest::addColumn<QString>("stored");
    // Each string is one assignment for an UPDATE. No expected value is listed, because the test
    // only asks that both readers give the same row or the same error.
    QTest::newRow("real in an integer column is truncated") << "lit_percent = 42.9";
    QTest::newRow("text in an integer column is parsed") << "lit_percent = ' 17 '";
    QTest::newRow("unreadable text in an integer column") << "lit_percent = 'lots'";
    QTest::newRow("boolean stored as 2") << "lit = 2";
    QTest::newRow("boolean stored as text") << "summary_valid = '0'";
    QTest::newRow("integer in a text column") << "question_level = 3";
    QTest::newRow("real in a text column") << "summary_text = 0.5";
    QTest::newRow("bytes in a text column") << "summary_text = CAST('abc' AS BLOB)";
    QTest::newRow("NULL in a not-null column") << "kp_key = NULL";
    QTest::newRow("NULL in a not-null time column") << "updated_at = NULL";
    QTest::newRow("time as text") << "updated_at = '1700000000'";
}

// Stores one odd value in an otherwise normal row, then reads it once by column name and once by
// position and compares the outcomes.
void TestStatementCache::positionReadsFollowTheKindRules()
{
    QFETCH(QString, stored);
    TempDatabase t;
    t.db->setProgressLit(1, 2, QStringLiteral("1.1"), true, 100);
    // Columns without type or constraint keep whatever is stored, as written.
    t.db->customStatement(QStringLiteral("ALTER TABLE progress_entries RENAME TO progress_old"));
    // The declared types would alter the test values: an INTEGER column turns ' 17 ' into 17, a
    // TEXT column turns 3 into '3', and NOT NULL refuses NULL. The copy below goes by position, so
    // selectColumns() must list the columns in the order of the old table.
    t.db->customStatement(QStringLiteral("CREATE TABLE progress_entries (") + ProgressEntry::selectColumns() + u')');
    t.db->customStatement(QStringLiteral("INSERT INTO progress_entries SELECT * FROM progress_old"));
    t.db->customStatement(QStringLiteral("UPDATE progress_entries SET ") + stored);

    std::vector<ProgressEntry> byName;
    std::vector<ProgressEntry> byPosition;
    // The reader by name is the reference for every kind rule.
    const QString nameError = readError([&] {
        for (const SqlRow &row : t.db->select(QStringLiteral("SELECT * FROM progress_entries")))
            byName.push_back(ProgressEntry::fromRow(row));
    });
    const QString positionError = readError([&] { byPosition = t.db->selectRows<ProgressEntry>(); });
    QCOMPARE(positionError, nameError);
    // If both readers throw, both lists are empty and the loop is skipped; the equal error texts
    // are then the result of the test.
    QCOMPARE(byPosition.size(), byName.size());
    for (size_t i = 0; i < byName.size(); ++i)
        QCOMPARE(byPosition[i].toString(), byName[i].toString());
}

// Watches one course while writing to it. Once the statements exist, a burst of writes must lead
// to a single new delivery and compile nothing more.
void TestStatementCache::watchRereadsReuseStatementsAndCoalesce()
{
    TempDatabase t;
    WatchRecorder<std::vector<ProgressEntry>> recorder(t.db->watchProgressForCourse(1, 2));
    // Waits for the first delivery, made before any write, so that it cannot be mistaken for the
    // answer to one.
    QTRY_COMPARE(recorder.count(), 1);
    // First writes of each shape compile their statements.
    t.db->setProgressLit(1, 2, QStringLiteral("1.1"), false, 10);
    t.db->setProgressLit(1, 2, QStringLiteral("1.1"), false, 20);
    QTRY_COMPARE(recorder.count(), 2);
    drainEvents();
    // Taken after the event queue is drained, so a late delivery from the warm-up writes is not
    // counted for the burst.
    const int deliveries = recorder.count();
    const quint64 prepared = t.db->statementsPrepared();

    // The three writes run without returning to the event loop. Only the last sets lit, so the
    // single delivery must show 50 and true, the final state.
    for (int percent : {30, 40, 50})
        t.db->setProgressLit(1, 2, QStringLiteral("1.1"), percent == 50, percent);
    QTRY_COMPARE(recorder.count(), deliveries + 1);
    // A second delivery could still be queued when the count first matches; draining the events
    // and checking again would reveal it.
    drainEvents();
    QCOMPARE(recorder.count(), deliveries + 1);
    QCOMPARE(recorder.last().size(), size_t(1));
    QCOMPARE(recorder.last().front().litPercent, 50);
    QCOMPARE(recorder.last().front().lit, true);
    QCOMPARE(t.db->statementsPrepared(), prepared);
}

void TestStatementCache::rerunWithOtherRowCountReadsEveryRow_data()
{
    // Courses 1, 2 and 3 hold 1, 40 and 300 progress rows.
    QTest::addColumn<QList<qint64>>("courses");
    QTest::newRow("fewer rows than last time") << QList<qint64>{3, 1};
    QTest::newRow("more rows than last time") << QList<qint64>{1, 2, 3};
    // Course 4 has no rows, so this run starts from an empty result before 40 rows arrive.
    QTest::newRow("none, then some") << QList<qint64>{4, 2};
    QTest::newRow("as many again") << QList<qint64>{2, 2};
}

// Runs one query for courses of different sizes, so the row count of one run is a wrong guess for
// the next. Each result must still be complete and ordered, without much spare capacity: one row
// after 300 may hold room for at most 18.
void TestStatementCache::rerunWithOtherRowCountReadsEveryRow()
{
    QFETCH(QList<qint64>, courses);
    // Nothing known of the first run's size: its rows are gathered in blocks.
    StatementCache::forgetSizeHints();
    TempDatabase t;
    const QHash<qint64, int> rowsOf{{1, 1}, {2, 40}, {3, 300}, {4, 0}};
    // The recursive query counts from 0 up to the size minus one, but it yields its first 0 even
    // for size 0. The last condition removes that row and keeps course 4 empty.
    for (auto it = rowsOf.cbegin(); it != rowsOf.cend(); ++it)
        t.db->customStatement(QStringLiteral(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
            "INSERT INTO progress_entries (student_id, course_version_id, kp_key, lit, lit_percent, updated_at) "
            "SELECT 1, ?, '1.' || i, 0, i % 100, 1700000000 + i FROM n WHERE ? > 0"),
            {it.value(), it.key(), it.value()});
    const QString where = QStringLiteral("\"student_id\" = ? AND \"course_version_id\" = ?");
    // The percentages repeat in the 300-row course, where keys 1.0, 1.100 and 1.200 all have 0.
    // The id breaks such ties, which makes the strict comparison of neighbours valid.
    const QString order = QStringLiteral("ORDER BY \"lit_percent\", \"id\"");
    const quint64 prepared = t.db->statementsPrepared();
    for (const qint64 course : courses) {
        const auto rows = t.db->selectRows<ProgressEntry>(where, {1, course}, order);
        QCOMPARE(rows.size(), size_t(rowsOf.value(course)));
        // As many different keys as rows means that no row was read twice in place of another.
        QSet<QString> keys;
        for (size_t i = 0; i < rows.size(); ++i) {
            const ProgressEntry &row = rows[i];
            QCOMPARE(row.courseVersionId, course);
            keys.insert(row.kpKey);
            // In the order of the statement, across blocks too.
            if (i > 0)
                QVERIFY(std::pair(rows[i - 1].litPercent, rows[i - 1].id) < std::pair(row.litPercent, row.id));
        }
        QCOMPARE(keys.size(), rowsOf.value(course));
        // A small result after a large one keeps no room for the large one.
        QVERIFY2(rows.capacity() <= 2 * rows.size() + 16, qPrintable(QString::number(rows.capacity())));
    }
    // All the courses share one SQL text and differ only in the bound values, so the whole loop
    // may compile just one statement.
    QCOMPARE(t.db->statementsPrepared(), prepared + 1);
}

// Follows what a cache expects before running a text. Its own last count serves for the next run,
// while a large count also reaches caches on other connections.
void TestStatementCache::firstRunExpectsTheTextsLastLargeResult()
{
    StatementCache::forgetSizeHints();
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("cache.db")).toStdString();
    SQLite::Database firstConnection(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Opened without OPEN_CREATE, so it relies on the first connection having created the file.
    SQLite::Database secondConnection(path, SQLite::OPEN_READWRITE);
    StatementCache first(firstConnection);
    StatementCache second(secondConnection);
    // Returns the expectation as it stood before this run, then reports the real number of rows
    // for the next one. Reading it after setRowCount() could return the new count instead.
    const auto run = [](StatementCache &cache, const QString &sql) {
        auto st = cache.acquire(sql);
        const std::optional<std::size_t> expected = st.expectedRows();
        std::size_t rows = 0;
        while (st->executeStep())
            ++rows;
        st.setRowCount(rows);
        return expected;
    };
    // The number is part of the SQL text, so 300 and 10 make two separate statements, each with
    // its own expectation.
    const auto counting = [](int rows) {
        return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                              "SELECT i FROM n")
            .arg(rows);
    };
    const QString large = counting(300);
    const QString small = counting(10);
    // An empty optional stands for having no expectation, which differs from expecting zero rows.
    const std::optional<std::size_t> unknown;

    QCOMPARE(run(first, large), unknown);
    QCOMPARE(run(first, large), std::optional<std::size_t>(300));
    // Its first run on another connection, by another copy of the text.
    QCOMPARE(run(second, QString(large.constData(), large.size())), std::optional<std::size_t>(300));

    // A small result is expected again on its own connection only.
    QCOMPARE(run(first, small), unknown);
    QCOMPARE(run(first, small), std::optional<std::size_t>(10));
    // The first connection already expects 10 here, but this one must not, as a small count is not
    // passed on.
    QCOMPARE(run(second, small), unknown);

    // A large result that turned small is no longer expected elsewhere.
    const QString shrinking = QStringLiteral("SELECT value FROM json_each(?)");
    {
        auto st = first.acquire(shrinking);
        // Builds the array from 0 to 99, so the text is first recorded with a large result of 100
        // rows.
        QString list = QStringLiteral("[0");
        for (int i = 1; i < 100; ++i)
            list += QStringLiteral(",%1").arg(i);
        st->bind(1, (list + u']').toStdString());
        std::size_t rows = 0;
        while (st->executeStep())
            ++rows;
        st.setRowCount(rows);
    }
    {
        auto st = first.acquire(shrinking);
        st->bind(1, std::string("[1]"));
        QVERIFY(st->executeStep());
        QVERIFY(!st->executeStep());
        // The same text now reports one row, which must also withdraw the 100 that other
        // connections could have expected.
        st.setRowCount(1);
    }
    // A new cache has no counts of its own, so an expectation for this text could come only from
    // the shared ones.
    StatementCache third(secondConnection);
    QCOMPARE(run(third, shrinking), unknown);

    StatementCache::forgetSizeHints();
    // Again a cache without a history: the 300 that the second cache was given earlier must be
    // gone once the shared counts are forgotten.
    StatementCache fourth(secondConnection);
    QCOMPARE(run(fourth, large), unknown);
}

// Supplies a QCoreApplication, whose event loop the watch test needs, without requiring a display.
QTEST_GUILESS_MAIN(TestStatementCache)
#include "tst_statement_cache.moc"
