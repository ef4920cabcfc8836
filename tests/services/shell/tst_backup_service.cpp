#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "services/shell/backup_service.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"
#include "support/users_table_edits.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QFile>
#include <QtTest>

#include <sys/stat.h>

#include <atomic>
#include <functional>

namespace {
void addUser(AppDatabase &db, const QString &name)
{
    db.insert(UsersCompanion::insert(name, QStringLiteral("hash"), QStringLiteral("student")));
}

QStringList userNames(const QString &path)
{
    SQLite::Database raw(path.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement st(raw, "SELECT username FROM users ORDER BY id");
    QStringList names;
    while (st.executeStep())
        names << QString::fromStdString(st.getColumn(0).getString());
    return names;
}

QStringList userNames(AppDatabase &db)
{
    QStringList names;
    for (const User &u : db.selectRows<User>({}, {}, QStringLiteral("ORDER BY id")))
        names << u.username;
    return names;
}

int userVersion(const QString &path)
{
    SQLite::Database raw(path.toStdString(), SQLite::OPEN_READONLY);
    return raw.execAndGet("PRAGMA user_version").getInt();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

// A database file holding only this program's users table (as a file of
// that version has it), at the given schema version.
void writeUsersOnlyFile(const QString &path, int version)
{
    QTemporaryDir dir;
    std::string usersSql;
    {
        AppDatabase fresh(dir.filePath(QStringLiteral("fresh.db")));
        usersSql = fresh.select(QStringLiteral("SELECT sql FROM sqlite_schema WHERE name = 'users'"))
                       .front()
                       .readText(QStringLiteral("sql"))
                       .toStdString();
    }
    SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec(usersSql);
    if (version < 23)
        raw.exec("ALTER TABLE users DROP COLUMN remote_user_id");
    raw.exec("INSERT INTO users (username, pin_hash, role, created_at) VALUES ('ann', 'h', 'admin', 1)");
    raw.exec(QStringLiteral("PRAGMA user_version = %1").arg(version).toStdString());
}

// Turns an exported file of this version into one of schema version 24, as
// that version wrote it: without the columns and the index added since.
void downgradeTo24(const QString &path)
{
    SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE);
    raw.exec("DROP INDEX uq_users_remote_user_id");
    for (const char *column :
         {"control_state_json", "control_state_updated_at", "evidence_state_json", "evidence_state_updated_at"})
        raw.exec(std::string("ALTER TABLE chat_sessions DROP COLUMN ") + column);
    raw.exec("PRAGMA user_version = 24");
}
} // namespace

class TestBackupService : public QObject {
    Q_OBJECT
private slots:
    void exportCopiesToAPathWithAnApostrophe();
    void exportRefusesExistingOrUnreachableTarget();
    void restorePutsBackupInPlaceAndKeepsPrevious();
    void earlierDatabasesAreKeptNewestFirst();
    void restoreRefusesUnfitFiles_data();
    void restoreRefusesUnfitFiles();
    void restoredFileIsWholeAndOwnerOnly_data();
    void restoredFileIsWholeAndOwnerOnly();
    void aDatabaseStaysInPlaceAtEveryStep_data();
    void aDatabaseStaysInPlaceAtEveryStep();
    void restoreRunsOnAWorkerAndCanBeStopped_data();
    void restoreRunsOnAWorkerAndCanBeStopped();
    void timeLimitCountsTheChecksNotTheCopy_data();
    void timeLimitCountsTheChecksNotTheCopy();
};

void TestBackupService::exportCopiesToAPathWithAnApostrophe()
{
    TempDatabase temp;
    addUser(*temp.db, QStringLiteral("ann"));
    addUser(*temp.db, QStringLiteral("o'brien"));
    BackupService backup(*temp.db);

    const QString target = temp.dir.filePath(QStringLiteral("it's a backup'; DROP TABLE users; --.db"));
    backup.exportTo(target);

    QCOMPARE(userNames(target), (QStringList{QStringLiteral("ann"), QStringLiteral("o'brien")}));
    QCOMPARE(userVersion(target), AppDatabase::kSchemaVersion);
    // The running database is untouched and still usable.
    QCOMPARE(userNames(*temp.db), (QStringList{QStringLiteral("ann"), QStringLiteral("o'brien")}));
}

void TestBackupService::exportRefusesExistingOrUnreachableTarget()
{
    TempDatabase temp;
    addUser(*temp.db, QStringLiteral("ann"));
    BackupService backup(*temp.db);

    const QString existing = temp.dir.filePath(QStringLiteral("existing.db"));
    writeFile(existing, "keep me");
    QVERIFY_THROWS_EXCEPTION(std::exception, backup.exportTo(existing));
    QCOMPARE(readFile(existing), QByteArray("keep me"));

    const QString unreachable = temp.dir.filePath(QStringLiteral("no/such/folder/backup.db"));
    QVERIFY_THROWS_EXCEPTION(std::exception, backup.exportTo(unreachable));
    QVERIFY(!QFile::exists(unreachable));

    QCOMPARE(userNames(*temp.db), QStringList{QStringLiteral("ann")});
}

void TestBackupService::restorePutsBackupInPlaceAndKeepsPrevious()
{
    TempDatabase temp;
    addUser(*temp.db, QStringLiteral("ann"));
    addUser(*temp.db, QStringLiteral("ben"));
    BackupService backup(*temp.db);
    const QString saved = temp.dir.filePath(QStringLiteral("saved.db"));
    backup.exportTo(saved);
    addUser(*temp.db, QStringLiteral("cat"));

    bool watchEnded = false;
    auto watch = temp.db->watch<int>({QStringLiteral("users")}, [&] { return 0; });
    auto subscription = watch.listen([](int) {}, {}, [&] { watchEnded = true; });
    drainEvents();

    backup.restoreFrom(saved);

    QVERIFY(temp.db->isClosed());
    QVERIFY(watchEnded);
    QVERIFY_THROWS_EXCEPTION(StateError, temp.db->select(QStringLiteral("SELECT 1")));
    QCOMPARE(userNames(temp.path()), (QStringList{QStringLiteral("ann"), QStringLiteral("ben")}));
    QCOMPARE(userNames(temp.path() + QStringLiteral(".previous")),
             (QStringList{QStringLiteral("ann"), QStringLiteral("ben"), QStringLiteral("cat")}));
    QVERIFY(!QFile::exists(temp.path() + QStringLiteral(".restoring")));
    QVERIFY(QFile::exists(saved));

    // What the restart does: a new database object opens the restored file.
    temp.reopen();
    QCOMPARE(userNames(*temp.db), (QStringList{QStringLiteral("ann"), QStringLiteral("ben")}));
    addUser(*temp.db, QStringLiteral("dan"));
    QCOMPARE(userNames(*temp.db).size(), 3);
}

void TestBackupService::earlierDatabasesAreKeptNewestFirst()
{
    TempDatabase temp;
    addUser(*temp.db, QStringLiteral("original"));
    const QString first = temp.dir.filePath(QStringLiteral("first.db"));
    const QString second = temp.dir.filePath(QStringLiteral("second.db"));
    {
        TempDatabase other;
        addUser(*other.db, QStringLiteral("from-first"));
        BackupService(*other.db).exportTo(first);
        addUser(*other.db, QStringLiteral("from-second"));
        BackupService(*other.db).exportTo(second);
    }
    const auto users = [](const QString &path) { return QFile::exists(path) ? userNames(path) : QStringList{}; };
    const QString kept = temp.path() + QStringLiteral(".previous");

    BackupService(*temp.db).restoreFrom(first);
    temp.reopen();
    BackupService(*temp.db).restoreFrom(second);
    QCOMPARE(users(temp.path()), (QStringList{"from-first", "from-second"}));
    QCOMPARE(users(kept), QStringList{"from-first"});
    QCOMPARE(users(kept + QStringLiteral(".2")), QStringList{"original"});

    // A few are kept; the oldest goes first.
    for (int i = 0; i < 5; ++i) {
        temp.reopen();
        BackupService(*temp.db).restoreFrom(i % 2 ? second : first);
    }
    // Seven restores: the databases before the last five stay, newest first.
    QCOMPARE(users(kept), (QStringList{"from-first", "from-second"}));
    QCOMPARE(users(kept + QStringLiteral(".2")), QStringList{"from-first"});
    QCOMPARE(users(kept + QStringLiteral(".5")), (QStringList{"from-first", "from-second"}));
    const QStringList left =
        QDir(temp.dir.path()).entryList({QFileInfo(temp.path()).fileName() + QStringLiteral(".previous*")});
    QCOMPARE(left.size(), 5);
}

void TestBackupService::restoreRefusesUnfitFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");

    QTest::newRow("missing file") << "missing" << "it does not exist.";
    QTest::newRow("text file") << "text" << "it is not a readable database";
    QTest::newRow("empty file") << "empty" << "schema version 0";
    QTest::newRow("foreign database") << "foreign" << "no users table";
    QTest::newRow("newer schema") << "newer" << "newer version of Brightlore (schema version 27)";
    QTest::newRow("damaged backup") << "damaged" << "it is damaged";
    QTest::newRow("only a users table") << "users-only" << "missing tables: course_versions, course_nodes";
    QTest::newRow("only a users table, old version") << "users-only-v3" << "it cannot be brought up to date";
    // Objects of someone else's making would run inside every later start.
    QTest::newRow("planted trigger") << "trigger" << "Brightlore does not create (trigger promote_new_users)";
    QTest::newRow("extra view") << "view" << "Brightlore does not create (view all_pins)";
    QTest::newRow("extra table and index")
        << "table" << "Brightlore does not create (index notes_body, table notes)";
    // Objects of ours by name, defined otherwise: afterwards two users could
    // share a remote id, or no student could be created.
    QTest::newRow("unique remote-id index made plain")
        << "plain index" << "Brightlore does not create (index uq_users_remote_user_id)";
    QTest::newRow("users with a check of its own") << "check" << "Brightlore does not create (table users)";
    QTest::newRow("unique remote-id index left out")
        << "no index" << "it lacks schema objects Brightlore creates (index uq_users_remote_user_id)";
    QTest::newRow("users with two columns swapped") << "reordered" << "Brightlore does not create (table users)";
    // The upgrade of a schema-24 file joins users sharing a remote id, so it
    // deletes one: a trigger on that delete would run inside the upgrade. It
    // is refused before any upgrade step runs.
    QTest::newRow("endless trigger run by the upgrade")
        << "upgrade trigger" << "Brightlore does not create (trigger stall)";
}

void TestBackupService::restoreRefusesUnfitFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    TempDatabase temp;
    addUser(*temp.db, QStringLiteral("ann"));
    BackupService backup(*temp.db);
    const QString chosen = temp.dir.filePath(QStringLiteral("chosen.db"));

    if (kind == QLatin1String("text")) {
        writeFile(chosen, QByteArray("name,score\nann,3\n").repeated(200));
    } else if (kind == QLatin1String("empty")) {
        writeFile(chosen, QByteArray());
    } else if (kind == QLatin1String("foreign")) {
        SQLite::Database other(chosen.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        other.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
        other.exec("PRAGMA user_version = 26");
    } else if (kind == QLatin1String("newer")) {
        backup.exportTo(chosen);
        SQLite::Database raw(chosen.toStdString(), SQLite::OPEN_READWRITE);
        raw.exec("PRAGMA user_version = 27");
    } else if (kind == QLatin1String("users-only")) {
        writeUsersOnlyFile(chosen, AppDatabase::kSchemaVersion);
    } else if (kind == QLatin1String("users-only-v3")) {
        writeUsersOnlyFile(chosen, 3);
    } else if (kind == QLatin1String("trigger") || kind == QLatin1String("view") || kind == QLatin1String("table")) {
        backup.exportTo(chosen);
        SQLite::Database raw(chosen.toStdString(), SQLite::OPEN_READWRITE);
        if (kind == QLatin1String("trigger"))
            raw.exec("CREATE TRIGGER promote_new_users AFTER INSERT ON users BEGIN "
                     "UPDATE users SET role = 'admin' WHERE id = new.id; END");
        else if (kind == QLatin1String("view"))
            raw.exec("CREATE VIEW all_pins AS SELECT username, pin_hash FROM users");
        else
            raw.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); CREATE INDEX notes_body ON notes(body)");
    } else if (kind == QLatin1String("plain index") || kind == QLatin1String("no index")) {
        backup.exportTo(chosen);
        SQLite::Database raw(chosen.toStdString(), SQLite::OPEN_READWRITE);
        raw.exec("DROP INDEX uq_users_remote_user_id");
        if (kind == QLatin1String("plain index"))
            raw.exec("CREATE INDEX uq_users_remote_user_id ON users(remote_user_id) WHERE remote_user_id IS NOT NULL");
    } else if (kind == QLatin1String("check")) {
        backup.exportTo(chosen);
        SQLite::Database(chosen.toStdString(), SQLite::OPEN_READWRITE).exec("DELETE FROM users WHERE role = 'student'");
        redeclareUsers(chosen, [](std::string sql) { return sql.insert(sql.rfind(')'), ", CHECK (role <> 'student')"); });
    } else if (kind == QLatin1String("reordered")) {
        backup.exportTo(chosen);
        redeclareUsers(chosen, swapRoleAndPinColumns);
        SQLite::Database raw(chosen.toStdString(), SQLite::OPEN_READONLY);
        QCOMPARE(raw.execAndGet("SELECT name FROM pragma_table_info('users') WHERE cid = 2").getString(),
                 std::string("role"));
    } else if (kind == QLatin1String("upgrade trigger")) {
        temp.db->transaction([&] {
            for (int i = 0; i < 200; ++i)
                addUser(*temp.db, QStringLiteral("user%1").arg(i));
        });
        backup.exportTo(chosen);
        downgradeTo24(chosen);
        SQLite::Database raw(chosen.toStdString(), SQLite::OPEN_READWRITE);
        raw.exec("UPDATE users SET remote_user_id = 77 WHERE username IN ('user1', 'user2')");
        raw.exec("CREATE TRIGGER stall AFTER DELETE ON users BEGIN SELECT count(*) FROM users a, users b, "
                 "users c, users d, users e, users f, users g, users h; END");
    } else if (kind == QLatin1String("damaged")) {
        // Enough rows for the users table to span many pages, then garbage
        // over a page in the middle of the file.
        temp.db->transaction([&] {
            for (int i = 0; i < 400; ++i)
                addUser(*temp.db, QStringLiteral("user%1-%2").arg(i).arg(QString(60, u'x')));
        });
        backup.exportTo(chosen);
        QFile f(chosen);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.size() > 8 * 4096);
        f.seek(f.size() / 2 / 4096 * 4096);
        f.write(QByteArray(4096, char(0x5a)));
        f.close();
    }
    const QStringList before = userNames(*temp.db);

    try {
        // A bound that only a restore that runs what the file holds reaches.
        RestoreControl control(std::chrono::seconds(120));
        backup.restoreFrom(chosen, &control);
        QFAIL("the file was accepted");
    } catch (const AppException &e) {
        QVERIFY2(e.message().startsWith(QStringLiteral("The file \"%1\" cannot be restored: ").arg(chosen)),
                 qPrintable(e.message()));
        QVERIFY2(e.message().contains(reason), qPrintable(e.message()));
        // The refusal and its reason read in Chinese too; only the path and
        // the database's own wording may stay as they are.
        AppLocalizations l10n;
        l10n.setLocale(QLocale(QLocale::Chinese));
        const QString zh = l10n.message(e.message());
        QVERIFY2(zh.startsWith(QStringLiteral("无法恢复文件“%1”：").arg(chosen)), qPrintable(zh));
        QVERIFY2(!zh.contains(reason), qPrintable(zh));
    }

    // Nothing was closed or replaced.
    QVERIFY(!temp.db->isClosed());
    QCOMPARE(userNames(*temp.db), before);
    addUser(*temp.db, QStringLiteral("still-writable"));
    QVERIFY(!QFile::exists(temp.path() + QStringLiteral(".previous")));
    QVERIFY(!QFile::exists(temp.path() + QStringLiteral(".restoring")));
    QVERIFY(!QFile::exists(temp.path() + QStringLiteral(".restoring-journal")));
}

void TestBackupService::restoredFileIsWholeAndOwnerOnly_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("read-only backup") << "readonly";
    QTest::newRow("WAL backup with rows only in the WAL") << "wal";
    // The same definitions, laid out with other white space and order.
    QTest::newRow("definitions laid out otherwise") << "layout";
    // Statistics steer the query planner of every later start: they go.
    QTest::newRow("planted planner statistics") << "statistics";
    // A file of an earlier version is upgraded on the way.
    QTest::newRow("schema version 24") << "v24";
}

void TestBackupService::restoredFileIsWholeAndOwnerOnly()
{
    QFETCH(QString, kind);
    TempDatabase temp;
    addUser(*temp.db, QStringLiteral("ann"));
    BackupService backup(*temp.db);
    const QString chosen = temp.dir.filePath(QStringLiteral("chosen.db"));
    backup.exportTo(chosen);
    QStringList expected{QStringLiteral("ann")};

    std::unique_ptr<SQLite::Database> walWriter;
    if (kind == QLatin1String("readonly")) {
        QVERIFY(QFile::setPermissions(chosen, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        QCOMPARE(modeOf(chosen), 0444);
    } else if (kind == QLatin1String("layout")) {
        // One column per line, indented, blanks around the brackets.
        redeclareUsers(chosen, [](std::string sql) {
            for (size_t at = 0; (at = sql.find(", ", at)) != std::string::npos; at += 6)
                sql.replace(at, 2, " ,\n    ");
            sql.insert(sql.find('(') + 1, "\n    ");
            return sql.insert(sql.rfind(')'), " \n");
        });
    } else if (kind == QLatin1String("statistics")) {
        SQLite::Database raw(chosen.toStdString(), SQLite::OPEN_READWRITE);
        raw.exec("ANALYZE");
        raw.exec("DELETE FROM sqlite_stat1");
        raw.exec("INSERT INTO sqlite_stat1 VALUES ('users', 'sqlite_autoindex_users_1', '1000000000 1')");
    } else if (kind == QLatin1String("v24")) {
        downgradeTo24(chosen);
    } else {
        // The writer stays open and never checkpoints: "wal-only" lives only
        // in chosen.db-wal, which a plain copy of chosen.db leaves behind.
        walWriter = std::make_unique<SQLite::Database>(chosen.toStdString(), SQLite::OPEN_READWRITE);
        walWriter->exec("PRAGMA journal_mode=WAL");
        walWriter->exec("PRAGMA wal_autocheckpoint=0");
        walWriter->exec("INSERT INTO users (username, pin_hash, role) VALUES ('wal-only', 'h', 'student')");
        expected << QStringLiteral("wal-only");
        const QString plainCopy = temp.dir.filePath(QStringLiteral("plain-copy.db"));
        QVERIFY(QFile::copy(chosen, plainCopy));
        QCOMPARE(userNames(plainCopy), QStringList{QStringLiteral("ann")});
    }

    backup.restoreFrom(chosen);
    walWriter.reset();

    QCOMPARE(modeOf(temp.path()), 0600);
    QCOMPARE(userNames(temp.path()), expected);
    {
        SQLite::Database raw(temp.path().toStdString(), SQLite::OPEN_READONLY);
        QCOMPARE(raw.execAndGet("SELECT count(*) FROM sqlite_schema WHERE name LIKE 'sqlite_stat%'").getInt(), 0);
        QCOMPARE(raw.execAndGet("PRAGMA user_version").getInt(), AppDatabase::kSchemaVersion);
    }
    QVERIFY(!QFile::exists(temp.path() + QStringLiteral("-wal")));
    temp.reopen();
    // The restored file is one file; the program runs it with its write-ahead log.
    QCOMPARE(temp.db->select(QStringLiteral("PRAGMA journal_mode")).front().readText(QStringLiteral("journal_mode")),
             QStringLiteral("wal"));
    addUser(*temp.db, QStringLiteral("after-restore"));
    QCOMPARE(userNames(*temp.db), expected + QStringList{QStringLiteral("after-restore")});
}

void TestBackupService::aDatabaseStaysInPlaceAtEveryStep_data()
{
    QTest::addColumn<QString>("failAt"); // empty: no step fails
    QTest::newRow("no failure") << QString();
    for (const char *step : {"staged", "upgraded", "synced", "previous-kept", "closed"})
        QTest::newRow(qPrintable(QStringLiteral("failure after %1").arg(QLatin1String(step)))) << QString::fromLatin1(step);
}

void TestBackupService::aDatabaseStaysInPlaceAtEveryStep()
{
    QFETCH(QString, failAt);
    TempDatabase temp;
    addUser(*temp.db, QStringLiteral("ann"));
    addUser(*temp.db, QStringLiteral("ben"));
    auto backup = std::make_unique<BackupService>(*temp.db);
    const QString saved = temp.dir.filePath(QStringLiteral("saved.db"));
    backup->exportTo(saved);
    addUser(*temp.db, QStringLiteral("cat"));
    const QStringList before = userNames(*temp.db);
    const QStringList restored{QStringLiteral("ann"), QStringLiteral("ben")};

    // What a crash right after each step would leave: a whole database, old or new.
    QStringList stepsSeen;
    backup->setStepHook([&](const QString &step) {
        stepsSeen << step;
        const QStringList atTarget = userNames(temp.path());
        if (atTarget != before && atTarget != restored)
            QFAIL(qPrintable(QStringLiteral("after %1 the database holds %2").arg(step, atTarget.join(u','))));
        if (step == failAt)
            throw AppException(QStringLiteral("planted failure"));
    });

    if (failAt.isEmpty()) {
        backup->restoreFrom(saved);
        QCOMPARE(stepsSeen, (QStringList{"staged", "upgraded", "synced", "previous-kept", "closed", "replaced"}));
        QCOMPARE(userNames(temp.path()), restored);
        QCOMPARE(userNames(temp.path() + QStringLiteral(".previous")), before);
        return;
    }
    QVERIFY_THROWS_EXCEPTION(AppException, backup->restoreFrom(saved));
    QCOMPARE(stepsSeen.last(), failAt);
    QCOMPARE(userNames(temp.path()), before);
    QVERIFY(!QFile::exists(temp.path() + QStringLiteral(".restoring")));

    // The old database works (after the restart a failure there leads to),
    // and a second attempt goes through.
    backup.reset();
    temp.reopen();
    QCOMPARE(userNames(*temp.db), before);
    BackupService again(*temp.db);
    again.restoreFrom(saved);
    QCOMPARE(userNames(temp.path()), restored);
}

void TestBackupService::restoreRunsOnAWorkerAndCanBeStopped_data()
{
    QTest::addColumn<QString>("stop"); // "", "cancel", "time"
    QTest::addColumn<QString>("failure");
    QTest::newRow("runs to its end") << QString() << QString();
    QTest::newRow("cancelled once copied") << "cancel" << "The restore was cancelled.";
    QTest::newRow("past its time limit") << "time" << "checking it took longer than 0 seconds.";
}

// The check, copy and upgrade run on a thread of their own while the caller's
// event loop goes on; a cancel or the time limit ends them with nothing
// replaced and the database open.
void TestBackupService::restoreRunsOnAWorkerAndCanBeStopped()
{
    QFETCH(QString, stop);
    QFETCH(QString, failure);
    TempDatabase temp;
    addUser(*temp.db, QStringLiteral("ann"));
    BackupService backup(*temp.db);
    const QString saved = temp.dir.filePath(QStringLiteral("saved.db"));
    backup.exportTo(saved);
    addUser(*temp.db, QStringLiteral("ben"));
    const QStringList before = userNames(*temp.db);

    auto control = std::make_shared<RestoreControl>(stop == QLatin1String("time") ? std::chrono::milliseconds(0)
                                                                                  : std::chrono::milliseconds(60000));
    QList<RestoreControl::Phase> phases;
    connect(control.get(), &RestoreControl::progressed, this,
            [&phases](RestoreControl::Phase phase, double) { phases << phase; });
    QThread *const caller = QThread::currentThread();
    QMap<QString, bool> onCaller;
    QMutex mutex;
    backup.setStepHook([&](const QString &step) {
        QMutexLocker lock(&mutex);
        onCaller[step] = QThread::currentThread() == caller;
        if (step == QLatin1String("staged") && stop == QLatin1String("cancel"))
            control->cancel();
    });
    // Ticks of the caller's event loop while the restore runs.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(0);

    QString got;
    try {
        runTask(backup.restoreFromAsync(saved, control));
    } catch (const AppException &e) {
        got = e.message();
    }
    ticker.stop();

    if (stop.isEmpty()) {
        QCOMPARE(got, QString());
        QCOMPARE(userNames(temp.path()), QStringList{QStringLiteral("ann")});
        QCOMPARE(onCaller.value(QStringLiteral("staged"), true), false);
        QCOMPARE(onCaller.value(QStringLiteral("upgraded"), true), false);
        QCOMPARE(onCaller.value(QStringLiteral("replaced"), false), true);
        QVERIFY(phases.contains(RestoreControl::Phase::Copying));
        QVERIFY(phases.contains(RestoreControl::Phase::Upgrading));
        QCOMPARE(phases.last(), RestoreControl::Phase::Placing);
        QVERIFY(ticks > 0);
        return;
    }
    QVERIFY2(got.contains(failure), qPrintable(got));
    QVERIFY(!temp.db->isClosed());
    QCOMPARE(userNames(*temp.db), before);
    QVERIFY(!onCaller.contains(QStringLiteral("upgraded")));
    QVERIFY(!QFile::exists(temp.path() + QStringLiteral(".restoring")));
    QVERIFY(!QFile::exists(temp.path() + QStringLiteral(".previous")));
}

void TestBackupService::timeLimitCountsTheChecksNotTheCopy_data()
{
    QTest::addColumn<RestoreControl::Phase>("slowDuring"); // ten minutes pass at each report of this phase
    QTest::addColumn<QString>("failure");
    QTest::newRow("slow copy") << RestoreControl::Phase::Copying << QString();
    QTest::newRow("slow check") << RestoreControl::Phase::Checking << "checking it took longer than 60 seconds.";
    QTest::newRow("slow upgrade") << RestoreControl::Phase::Upgrading << "checking it took longer than 60 seconds.";
}

// A large, valid backup on a slow stick: the copy may take far longer than
// the limit and the restore still completes; the checks stay bounded. The
// restore's clock is moved by hand, as a slow device would move the real one.
void TestBackupService::timeLimitCountsTheChecksNotTheCopy()
{
    QFETCH(RestoreControl::Phase, slowDuring);
    QFETCH(QString, failure);
    TempDatabase temp;
    // About 8 MiB: the copy runs in several steps.
    temp.db->transaction([&] {
        for (int i = 0; i < 900; ++i)
            temp.db->insert(UsersCompanion::insert(QStringLiteral("user%1").arg(i), QString(10000, u'h'),
                                                   QStringLiteral("student")));
    });
    BackupService backup(*temp.db);
    const QString saved = temp.dir.filePath(QStringLiteral("saved.db"));
    backup.exportTo(saved);
    QVERIFY(QFileInfo(saved).size() > 8 * 1024 * 1024);
    const QStringList inBackup = userNames(saved);
    addUser(*temp.db, QStringLiteral("later"));
    const QStringList before = userNames(*temp.db);

    auto control = std::make_shared<RestoreControl>(std::chrono::seconds(60));
    std::atomic<qint64> passed{0};
    control->setClock([&passed] { return std::chrono::steady_clock::now() + std::chrono::seconds(passed.load()); });
    std::atomic<int> copyReports{0};
    // Reported on the worker, between the restore's own steps.
    connect(
        control.get(), &RestoreControl::progressed, control.get(),
        [&](RestoreControl::Phase phase, double) {
            copyReports += phase == RestoreControl::Phase::Copying ? 1 : 0;
            if (phase == slowDuring)
                passed += 600;
        },
        Qt::DirectConnection);

    QString got;
    try {
        runTask(backup.restoreFromAsync(saved, control));
    } catch (const AppException &e) {
        got = e.message();
    }
    if (failure.isEmpty()) {
        QCOMPARE(got, QString());
        QVERIFY2(copyReports >= 2, qPrintable(QString::number(copyReports.load())));
        QCOMPARE(userNames(temp.path()), inBackup);
        return;
    }
    QVERIFY2(got.endsWith(failure), qPrintable(got));
    QVERIFY(!temp.db->isClosed());
    QCOMPARE(userNames(*temp.db), before);
}

QTEST_GUILESS_MAIN(TestBackupService)
#include "tst_backup_service.moc"
