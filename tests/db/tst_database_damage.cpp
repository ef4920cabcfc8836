#include "core/errors.h"
#include "db/app_database.h"
#include "db/database_errors.h"
#include "db/tables.h"
#include "services/shell/backup_service.h"
#include "support/damaged_database.h"
#include "support/test_helpers.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>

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

    DamagedWhileOpen(const QString &table, int nth)
    {
        DamagedDatabase::write(path, 3, 3000);
        users = DamagedDatabase::rowCount(path, QStringLiteral("users"));
        messages = DamagedDatabase::rowCount(path, QStringLiteral("chat_messages"));
        for (const TableInfo *table : allSchemaEntities())
            rows += DamagedDatabase::rowCount(path, table->name);
        page = DamagedDatabase::leafOf(path, table, nth);
        db = AppDatabase::openFile(path);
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
    QTest::addColumn<QString>("entry");  // "export": the settings export; "save": the rescue copy
    QTest::addColumn<bool>("metFirst"); // the damage was met by a read before the copy

    for (const char *entry : {"export", "save"}) {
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
    } else {
        report = world.db->saveCopyTo(copy);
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
    QTest::newRow("size") << qint64(256 * 1024) << 600;
    QTest::newRow("time") << qint64(0) << 0;
}

// A copy that reaches its size or time bound stops there, keeps what it
// read until then in a sound file, and says it was cut short.
void TestDatabaseDamage::copyIsBounded()
{
    QFETCH(qint64, maxBytes);
    QFETCH(int, seconds);

    DamagedWhileOpen world(QStringLiteral("chat_messages"), 1);
    const QString copy = world.dir.filePath(QStringLiteral("copy.db"));
    DatabaseSalvageBounds bounds;
    bounds.maxBytes = maxBytes;
    bounds.time = std::chrono::seconds(seconds);
    const DatabaseSalvageReport report = world.db->salvageTo(copy, bounds);
    QVERIFY(report.cutShort);
    QVERIFY(!report.complete());
    QCOMPARE(DamagedDatabase::integrity(copy), QStringLiteral("ok"));
    const qint64 copied = DamagedDatabase::rowCount(copy, QStringLiteral("chat_messages"))
                          + DamagedDatabase::rowCount(copy, QStringLiteral("users"));
    QVERIFY(copied < world.messages);
    if (maxBytes > 0)
        QVERIFY2(QFileInfo(copy).size() <= maxBytes + 64 * 1024, qPrintable(QString::number(QFileInfo(copy).size())));
}

QTEST_GUILESS_MAIN(TestDatabaseDamage)
#include "tst_database_damage.moc"
