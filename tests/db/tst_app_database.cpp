#include "db/app_database.h"
#include "support/test_helpers.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QtTest>

class TestAppDatabase : public QObject {
    Q_OBJECT
private slots:
    void createsSchemaOnFirstStatement();
    void tableStatementForm_data();
    void tableStatementForm();
};

void TestAppDatabase::createsSchemaOnFirstStatement()
{
    TempDatabase t;
    QVERIFY(!QFile::exists(t.path()));
    t.db->select(QStringLiteral("SELECT 1"));
    QVERIFY(QFile::exists(t.path()));
    SQLite::Database raw(t.path().toStdString());
    QCOMPARE(raw.execAndGet("PRAGMA user_version").getInt(), 26);
    QCOMPARE(raw.execAndGet("SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'").getInt(), 16);
}

void TestAppDatabase::tableStatementForm_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("statement");
    QTest::newRow("users") << "users" << R"(CREATE TABLE IF NOT EXISTS "users" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "username" TEXT NOT NULL, "pin_hash" TEXT NOT NULL, "role" TEXT NOT NULL, "teacher_id" INTEGER NULL, "remote_user_id" INTEGER NULL, "created_at" INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)), UNIQUE ("username"));)";
}

void TestAppDatabase::tableStatementForm()
{
    QFETCH(QString, table);
    QFETCH(QString, statement);
    for (const TableInfo *info : allSchemaEntities())
        if (info->name == table)
            QCOMPARE(info->createStatement(), statement);
}

QTEST_GUILESS_MAIN(TestAppDatabase)
#include "tst_app_database.moc"
