/*
 * Checks that BackupService writes a usable copy of the running database and puts one back in its
 * place. Results are read from the files through separate raw SQLite connections, and from the
 * running AppDatabase to see whether it still works. A successful restore closes the database and
 * keeps the replaced file as .previous, so a new AppDatabase must be opened afterwards. A refused
 * file must leave the open database and the folder as they were.
 */
#include "db/app_database.h"
#include "services/backup_service.h"
#include "support/test_helpers.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QFile>
#include <QtTest>

namespace {
void addUser(AppDatabase &db, const QString &name)
{
    db.insert(UsersCompanion::insert(name, QStringLiteral("hash"), QStringLiteral("student")));
}

QStringList userNames(const QString &path)
{
    // Opened raw and read-only, so the file is seen as the service left it, without AppDatabase
    // opening or upgrading it first.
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
    // On failure this returns from the helper only; the calling test is marked as failed but runs
    // on.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

class TestBackupService : public QObject {
    Q_OBJECT
private slots:
    void exportCopiesToAPathWithAnApostrophe();
    void exportRefusesExistingOrUnreachableTarget();
    void restorePutsBackupInPlaceAndKeepsPrevious();
    void restoreRefusesUnfitFiles_data();
    void restoreRefusesUnfitFiles();
};

void TestBackupService::exportCopiesToAPathWithAnApostrophe()
{
    TempDatabase temp;
    addUser(*temp.db, QStringLiteral("ann"));
    addUser(*temp.db, QStringLiteral("o'brien"));
    BackupService backup(*temp.db);

    // Pasted into an SQL string without escaping, the apostrophes in this name would end the
    // string early and let DROP TABLE run as a statement.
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
    // The content is not a database, so a refusal must leave these very bytes in place.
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
    // Added after the export, so cat tells the two files apart: absent from the restored database,
    // present in .previous.
    addUser(*temp.db, QStringLiteral("cat"));

    bool watchEnded = false;
    auto watch = temp.db->watch<int>({QStringLiteral("users")}, [&] { return 0; });
    // The third callback runs when the stream ends, which shows that the restore ends open watches
    // along with the database.
    auto subscription = watch.listen([](int) {}, {}, [&] { watchEnded = true; });
    drainEvents();

    backup.restoreFrom(saved);

    QVERIFY(temp.db->isClosed());
    QVERIFY(watchEnded);
    QVERIFY_THROWS_EXCEPTION(StateError, temp.db->select(QStringLiteral("SELECT 1")));
    QCOMPARE(userNames(temp.path()), (QStringList{QStringLiteral("ann"), QStringLiteral("ben")}));
    QCOMPARE(userNames(temp.path() + QStringLiteral(".previous")),
             (QStringList{QStringLiteral("ann"), QStringLiteral("ben"), QStringLiteral("cat")}));
    // The working file of the restore must be gone, while the chosen backup is copied, not moved,
    // and stays where it was.
    QVERIFY(!QFile::exists(temp.path() + QStringLiteral(".restoring")));
    QVERIFY(QFile::exists(saved));

    // What the restart does: a new database object opens the restored file.
    temp.reopen();
    QCOMPARE(userNames(*temp.db), (QStringList{QStringLiteral("ann"), QStringLiteral("ben")}));
    addUser(*temp.db, QStringLiteral("dan"));
    QCOMPARE(userNames(*temp.db).size(), 3);
}

void TestBackupService::restoreRefusesUnfitFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");

    QTest::newRow("missing file") << "missing" << "it does not exist.";
    QTest::newRow("text file") << "text" << "it is not a readable database";
    // SQLite takes an empty file as a valid empty database with user_version 0, so it is refused
    // for its schema version and not as unreadable.
    QTest::newRow("empty file") << "empty" << "schema version 0";
    QTest::newRow("foreign database") << "foreign" << "no users table";
    QTest::newRow("newer schema") << "newer" << "newer version of Brightlore (schema version 27)";
    QTest::newRow("damaged backup") << "damaged" << "it is damaged";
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
        // 17 bytes repeated 200 times give 3400 bytes, well beyond the 100-byte SQLite header, so
        // the file fails for its content and not for being short.
        writeFile(chosen, QByteArray("name,score\nann,3\n").repeated(200));
    } else if (kind == QLatin1String("empty")) {
        writeFile(chosen, QByteArray());
    } else if (kind == QLatin1String("foreign")) {
        SQLite::Database other(chosen.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        other.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
        // A version that is neither 0 nor too new, so the missing users table is the one reason
        // left to refuse it.
        other.exec("PRAGMA user_version = 26");
    } else if (kind == QLatin1String("newer")) {
        // A real export with only the version number raised; its tables and data are in order.
        backup.exportTo(chosen);
        SQLite::Database raw(chosen.toStdString(), SQLite::OPEN_READWRITE);
        raw.exec("PRAGMA user_version = 27");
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
        // Integer division rounds the middle down to a page start: 45056 bytes give 22528, then
        // page 5, so offset 20480. The first page with the header and schema stays intact, so
        // version and table still look right.
        f.seek(f.size() / 2 / 4096 * 4096);
        f.write(QByteArray(4096, char(0x5a)));
        f.close();
    }
    // Taken after the preparation, because the damaged case adds 400 users of its own.
    const QStringList before = userNames(*temp.db);

    try {
        backup.restoreFrom(chosen);
        QFAIL("the file was accepted");
    } catch (const AppException &e) {
        // The message must name the full path of the chosen file before it gives the reason.
        QVERIFY2(e.message().startsWith(QStringLiteral("The file \"%1\" cannot be restored: ").arg(chosen)),
                 qPrintable(e.message()));
        QVERIFY2(e.message().contains(reason), qPrintable(e.message()));
    }

    // Nothing was closed or replaced.
    QVERIFY(!temp.db->isClosed());
    QCOMPARE(userNames(*temp.db), before);
    // A write, not just a read, shows that the refusal left the connection fully usable.
    addUser(*temp.db, QStringLiteral("still-writable"));
    QVERIFY(!QFile::exists(temp.path() + QStringLiteral(".previous")));
    QVERIFY(!QFile::exists(temp.path() + QStringLiteral(".restoring")));
}

QTEST_GUILESS_MAIN(TestBackupService)
#include "tst_backup_service.moc"
