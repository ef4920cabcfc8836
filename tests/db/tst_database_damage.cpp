#include "core/errors.h"
#include "db/app_database.h"
#include "db/database_errors.h"
#include "db/salvage_in_background.h"
#include "db/tables.h"
#include "services/shell/backup_service.h"
#include "support/damaged_database.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>


#include <chrono>
#include <cstdio>

namespace {
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A database of 4 users and 3000 messages, opened, then one leaf page of
// `table` overwritten on disk behind the open connection.
struct DamagedWhileOpen {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("brightlore.db"));
    qint64 users = 0;
    qint64 messages = 0;
    qint64 rows = 0; // in every table
    DamagedDatabase::Page page;
    std::unique_ptr<AppDatabase> db;
    // Progress calls of the open connection: it read something.
    qint64 openConnectionSteps = 0;

    DamagedWhileOpen(const QString &table, int nth)
    {
        DamagedDatabase::write(path, 3, 3000);
        users = DamagedDatabase::rowCount(path, QStringLiteral("users"));
        messages = DamagedDatabase::rowCount(path, QStringLiteral("chat_messages"));
        for (const TableInfo *table : allSchemaEntities())
            rows += DamagedDatabase::rowCount(path, table->name);
        page = DamagedDatabase::leafOf(path, table, nth);
        db = AppDatabase::openFile(path);
        db->setInterruptCheck([this] {
            ++openConnectionSteps;
            return false;
        });
        // Open, with nothing of the damaged table read yet.
        db->select(QStringLiteral("SELECT count(*) FROM course_versions"));
        DamagedDatabase::overwritePage(path, page.number);
    }
};
} // namespace

class TestDatabaseDamage : public QObject {
    Q_OBJECT
private slots:
    void damageFoundWhileOpenIsTold_data();
    void damageFoundWhileOpenIsTold();
    void copyKeepsWhatCanBeRead_data();
    void copyKeepsWhatCanBeRead();
    void copyIsBounded_data();
    void copyIsBounded();
    void copyInBackgroundReadsTheOpenFileOnly_data();
    void copyInBackgroundReadsTheOpenFileOnly();
};

void TestDatabaseDamage::damageFoundWhileOpenIsTold_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("leaf");
    QTest::addColumn<QString>("read");
    QTest::newRow("a leaf of the messages, read")
        << "chat_messages" << 1 << "SELECT count(content) FROM chat_messages";
    QTest::newRow("the users, read") << "users" << 0 << "SELECT pin_hash FROM users";
    QTest::newRow("a leaf of the messages, written") << "chat_messages" << 1 << "UPDATE chat_messages SET role = 'x'";
}

// A read or write that meets a damaged page after the opening fails as
// damage naming the file, and the database tells it (each time, from the
// event loop); the file is left as it is, and what is sound still reads.
void TestDatabaseDamage::damageFoundWhileOpenIsTold()
{
    QFETCH(QString, table);
    QFETCH(int, leaf);
    QFETCH(QString, read);

    DamagedWhileOpen world(table, leaf);
    QVERIFY(world.page.number > 0 && world.page.rows > 0);
    const QByteArray damaged = fileBytes(world.path);
    QSignalSpy told(world.db.get(), &AppDatabase::fileDamaged);
    QVERIFY(!world.db->isFileDamaged());
    for (int attempt = 1; attempt <= 2; ++attempt) {
        try {
            if (read.startsWith(QLatin1String("UPDATE")))
                world.db->execute(read, {}, {table});
            else
                world.db->select(read);
            QFAIL("the damaged page was read without a failure");
        } catch (const DatabaseUnusableError &e) {
            QCOMPARE(e.problem(), DatabaseProblem::Damaged);
            QVERIFY2(e.message().contains(world.path), qPrintable(e.message()));
        }
        QVERIFY(world.db->isFileDamaged());
        QCOMPARE(told.count(), attempt - 1); // queued
        QTRY_COMPARE(told.count(), attempt);
    }
    QCOMPARE(world.db->select(QStringLiteral("SELECT * FROM chat_sessions")).size(), std::size_t(1));
    world.db->close();
    QCOMPARE(fileBytes(world.path), damaged);
}

void TestDatabaseDamage::copyKeepsWhatCanBeRead_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("leaf");
    // "export": the settings export; "save": the rescue copy; each also with
    // the row-by-row copy on a worker thread
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("metFirst"); // the damage was met by a read before the copy

    for (const char *entry : {"export", "save", "export in background", "save in background"}) {
        for (const bool metFirst : {false, true}) {
            const QByteArray suffix = QByteArray(", ") + entry + (metFirst ? ", met before" : ", unseen");
            QTest::newRow(QByteArray("a leaf of the messages" + suffix).constData())
                << "chat_messages" << 1 << entry << metFirst;
            QTest::newRow(QByteArray("the users" + suffix).constData()) << "users" << 0 << entry << metFirst;
        }
    }
}

// The copy of a damaged database holds every row that can be read, in a
// sound file with this program's schema, and counts the rows it missed:
// exactly those of the damaged page.
void TestDatabaseDamage::copyKeepsWhatCanBeRead()
{
    QFETCH(QString, table);
    QFETCH(int, leaf);
    QFETCH(QString, entry);
    QFETCH(bool, metFirst);

    DamagedWhileOpen world(table, leaf);
    QVERIFY(world.page.rows > 0);
    if (metFirst)
        QVERIFY_THROWS_EXCEPTION(DatabaseUnusableError, world.db->select(QStringLiteral("SELECT * FROM ") + table));
    const QString copy = world.dir.filePath(QStringLiteral("copy.db"));
    std::optional<DatabaseSalvageReport> report;
    if (entry == QLatin1String("export")) {
        report = BackupService(*world.db).exportTo(copy);
    } else if (entry == QLatin1String("save")) {
        report = world.db->saveCopyTo(copy);
    } else if (entry == QLatin1String("export in background")) {
        BackupService backup(*world.db);
        report = runTask(backup.exportInBackground(copy));
    } else {
        report = runTask(SalvageInBackground::saveCopyTo(*world.db, copy));
    }
    QVERIFY2(report.has_value(), "the copy did not say it missed rows");
    QCOMPARE(report->rowsUnreadable, qint64(world.page.rows));
    QVERIFY2(report->tablesUnreadable.isEmpty(), qPrintable(report->tablesUnreadable.join(u',')));
    QVERIFY(!report->cutShort);
    QCOMPARE(report->rowsCopied, world.rows - world.page.rows);

    QCOMPARE(DamagedDatabase::integrity(copy), QStringLiteral("ok"));
    const qint64 missedUsers = table == QLatin1String("users") ? world.page.rows : 0;
    QCOMPARE(DamagedDatabase::rowCount(copy, QStringLiteral("users")), world.users - missedUsers);
    QCOMPARE(DamagedDatabase::rowCount(copy, QStringLiteral("chat_messages")),
             world.messages - (world.page.rows - missedUsers));
    // The copy is a database of this program: it opens as one, and ids
    // handed out before are not handed out again.
    auto reopened = AppDatabase::openFile(copy);
    const qint64 next = reopened->createUser(QStringLiteral("new"), QStringLiteral("x"), QStringLiteral("student"));
    QCOMPARE(next, world.users + 1);
    QVERIFY(!QFileInfo(copy).permissions().testFlag(QFile::ReadOther));
}

void TestDatabaseDamage::copyIsBounded_data()
{
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<bool>("inBackground");
    for (const bool inBackground : {false, true}) {
        const QByteArray where = inBackground ? ", on a worker" : ", on the open connection";
        QTest::newRow(QByteArray("size" + where).constData()) << qint64(256 * 1024) << 600 << inBackground;
        QTest::newRow(QByteArray("time" + where).constData()) << qint64(0) << 0 << inBackground;
    }
}

// A copy that reaches its size or time bound stops there, keeps what it
// read until then in a sound file, and says it was cut short.
void TestDatabaseDamage::copyIsBounded()
{
    QFETCH(qint64, maxBytes);
    QFETCH(int, seconds);
    QFETCH(bool, inBackground);

    DamagedWhileOpen world(QStringLiteral("chat_messages"), 1);
    const QString copy = world.dir.filePath(QStringLiteral("copy.db"));
    DatabaseSalvageBounds bounds;
    bounds.maxBytes = maxBytes;
    bounds.time = std::chrono::seconds(seconds);
    const DatabaseSalvageReport report = inBackground
        ? runTask(SalvageInBackground::salvageTo(*world.db, copy, bounds))
        : world.db->salvageTo(copy, bounds);
    QVERIFY(report.cutShort);
    QVERIFY(!report.complete());
    QCOMPARE(DamagedDatabase::integrity(copy), QStringLiteral("ok"));
    const qint64 copied = DamagedDatabase::rowCount(copy, QStringLiteral("chat_messages"))
                          + DamagedDatabase::rowCount(copy, QStringLiteral("users"));
    QVERIFY(copied < world.messages);
    if (maxBytes > 0)
        QVERIFY2(QFileInfo(copy).size() <= maxBytes + 64 * 1024, qPrintable(QString::number(QFileInfo(copy).size())));
}

void TestDatabaseDamage::copyInBackgroundReadsTheOpenFileOnly_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("the open file, unchanged") << "";
    QTest::newRow("deleted") << "deleted";
    QTest::newRow("another database moved over it") << "moved-over";
}

// The copy made in the background reads the file over a connection of its
// own, never the open one; where that file is no longer at its path (not yet
// noticed by the open connection) only the open connection can read it, and
// the copy holds its rows, never those of a file put in its place.
void TestDatabaseDamage::copyInBackgroundReadsTheOpenFileOnly()
{
    QFETCH(QString, change);

    DamagedWhileOpen world(QStringLiteral("chat_messages"), 1);
    if (change == QLatin1String("deleted")) {
        QVERIFY(QFile::remove(world.path));
    } else if (change == QLatin1String("moved-over")) {
        const QString other = world.dir.filePath(QStringLiteral("other.db"));
        DamagedDatabase::write(other, 9, 10);
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(world.path).constData()) == 0);
    }
    const qint64 stepsBefore = world.openConnectionSteps;
    const QString copy = world.dir.filePath(QStringLiteral("copy.db"));
    const DatabaseSalvageReport report = runTask(SalvageInBackground::salvageTo(*world.db, copy));

    if (change.isEmpty())
        QCOMPARE(world.openConnectionSteps, stepsBefore);
    else
        QVERIFY(world.openConnectionSteps > stepsBefore);
    QCOMPARE(report.rowsUnreadable, qint64(world.page.rows));
    QCOMPARE(report.rowsCopied, world.rows - world.page.rows);
    QCOMPARE(DamagedDatabase::rowCount(copy, QStringLiteral("users")), world.users);
    QCOMPARE(DamagedDatabase::integrity(copy), QStringLiteral("ok"));
    QVERIFY(!QFileInfo(copy).permissions().testFlag(QFile::ReadOther));
    // A second copy to the same name is refused, the first left whole.
    QVERIFY_THROWS_EXCEPTION(StateError, runTask(SalvageInBackground::salvageTo(*world.db, copy)));
    QCOMPARE(DamagedDatabase::rowCount(copy, QStringLiteral("users")), world.users);
}

QTEST_GUILESS_MAIN(TestDatabaseDamage)
#include "tst_database_damage.moc"
