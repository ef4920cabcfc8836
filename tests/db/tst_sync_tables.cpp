/*
 * Writes rows to the two sync tables, rewrites and deletes them, then reads back what is left.
 * Each test opens its own TempDatabase and counts its rows from zero, so the tests do not depend
 * on each other. Item states go in through writeItem, which updates on a key clash, while metadata
 * rows are built in place from companions. Full-key reads share the two where-clauses below, whose
 * question marks are filled by position from the value list at the call.
 */
#include "db/app_database.h"
#include "support/test_helpers.h"

#include <QtTest>

namespace {
// Whole seconds leave no milliseconds that a coarser time column could drop, so a value read back
// can be compared exactly.
QDateTime at(qint64 secs) { return QDateTime::fromSecsSinceEpoch(secs); }

// These three columns together identify one item state. Values must come in this order: {7,
// "session_upload", "s-1"} binds user, domain, scope.
const QString kWhereItem = QStringLiteral("remote_user_id = ? AND domain = ? AND scope_key = ?");
// Metadata has kind as a further part of its key, and it is bound second, before the domain.
const QString kWhereMeta = QStringLiteral("remote_user_id = ? AND kind = ? AND domain = ? AND scope_key = ?");

// Takes both times as epoch seconds, with the change time before the sync time. Swapping the two
// would still compile.
void writeItem(AppDatabase &db, qint64 user, const QString &domain, const QString &scope, const QString &hash,
               qint64 changed, qint64 synced)
{
    // OrUpdate turns a clash on the key into an update of the existing row. With the default mode
    // the second write of a key would throw.
    db.insert(SyncItemStatesCompanion::insert(user, domain, scope, hash, at(changed), at(synced)), InsertMode::OrUpdate);
}
} // namespace

class TestSyncTables : public QObject {
    Q_OBJECT
private slots:
    void itemStateWriteReplacesByKey();
    void itemStatesDeletedByUserAndDomain();
    void metadataValueTakesCurrentTime();
    void metadataDeletionsInOneTransaction();
};

// Three writes touch two keys: user 7 writes the same key twice and user 8 uses the same domain
// and scope once.
void TestSyncTables::itemStateWriteReplacesByKey()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    writeItem(db, 7, QStringLiteral("session_upload"), QStringLiteral("s-1"), QStringLiteral("h1"), 100, 110);
    writeItem(db, 7, QStringLiteral("session_upload"), QStringLiteral("s-1"), QStringLiteral("h2"), 200, 210);
    writeItem(db, 8, QStringLiteral("session_upload"), QStringLiteral("s-1"), QStringLiteral("h3"), 300, 310);

    const auto mine = db.selectSingleRow<SyncItemStateRow>(kWhereItem, {7, QStringLiteral("session_upload"), QStringLiteral("s-1")});
    QVERIFY(mine);
    // The second write must replace the hash and both times together: h1/100/110 becomes
    // h2/200/210.
    QCOMPARE(mine->contentHash, QStringLiteral("h2"));
    QCOMPARE(mine->lastChangedAt, at(200));
    QCOMPARE(mine->lastSyncedAt, at(210));
    const auto theirs = db.selectSingleRow<SyncItemStateRow>(kWhereItem, {8, QStringLiteral("session_upload"), QStringLiteral("s-1")});
    QVERIFY(theirs);
    QCOMPARE(theirs->contentHash, QStringLiteral("h3"));
    // Counting the whole table shows that the rewrite added no third row.
    QCOMPARE(db.selectRows<SyncItemStateRow>().size(), size_t(2));
    // A key that was never written gives an empty result, not an exception.
    QVERIFY(!db.selectSingleRow<SyncItemStateRow>(kWhereItem, {7, QStringLiteral("session_upload"), QStringLiteral("s-2")}));

    // A plain insert of an existing key is refused by the primary key.
    QVERIFY_THROWS_EXCEPTION(std::exception,
                             db.insert(SyncItemStatesCompanion::insert(7, QStringLiteral("session_upload"),
                                                                       QStringLiteral("s-1"), QStringLiteral("h9"),
                                                                       at(1), at(1))));
    // All six columns are required.
    SyncItemStatesCompanion partial;
    // One column of six is set. The check names InvalidDataException, so unlike the key clash
    // above, another kind of failure would not pass.
    partial.remoteUserId = qint64(7);
    QVERIFY_THROWS_EXCEPTION(InvalidDataException, db.insert(partial));
}

// The last two rows each differ from the first in one part of the key, the domain or the user, so
// a delete that ignored either condition would remove too many.
void TestSyncTables::itemStatesDeletedByUserAndDomain()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    writeItem(db, 7, QStringLiteral("progress_upload"), QStringLiteral("a"), QStringLiteral("h"), 1, 1);
    writeItem(db, 7, QStringLiteral("progress_upload"), QStringLiteral("b"), QStringLiteral("h"), 1, 1);
    writeItem(db, 7, QStringLiteral("session_upload"), QStringLiteral("a"), QStringLiteral("h"), 1, 1);
    writeItem(db, 8, QStringLiteral("progress_upload"), QStringLiteral("a"), QStringLiteral("h"), 1, 1);

    // deleteWhere returns the number of rows removed. Scopes "a" and "b" of user 7 match, which
    // makes 2 and leaves 2 of the 4.
    QCOMPARE(db.deleteWhere<SyncItemStateRow>(QStringLiteral("remote_user_id = ? AND domain = ?"),
                                              {7, QStringLiteral("progress_upload")}),
             2);
    QCOMPARE(db.selectRows<SyncItemStateRow>().size(), size_t(2));
}

// The first insert passes no time, so updatedAt has to be filled in during the insert; the second
// passes one, which must be kept.
void TestSyncTables::metadataValueTakesCurrentTime()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    // Both bounds are cut to whole seconds and compared inclusively, so an insert within the same
    // second still passes.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    db.insert(SyncMetadataEntriesCompanion::insert(7, QStringLiteral("list_etag"), QStringLiteral("download_manifest"),
                                                   QStringLiteral("courses"), QStringLiteral("\"etag-1\"")),
              InsertMode::OrUpdate);
    auto entry = db.selectSingleRow<SyncMetadataEntry>(
        kWhereMeta, {7, QStringLiteral("list_etag"), QStringLiteral("download_manifest"), QStringLiteral("courses")});
    QVERIFY(entry);
    QCOMPARE(entry->value, QStringLiteral("\"etag-1\""));
    QVERIFY(entry->updatedAt.toSecsSinceEpoch() >= before);
    QVERIFY(entry->updatedAt.toSecsSinceEpoch() <= QDateTime::currentSecsSinceEpoch());

    // A rewrite with its time updates value and time in the one row.
    SyncMetadataEntriesCompanion again = SyncMetadataEntriesCompanion::insert(
        7, QStringLiteral("list_etag"), QStringLiteral("download_manifest"), QStringLiteral("courses"),
        QStringLiteral("\"etag-2\""));
    // A time far in the past cannot be mistaken for the clock: reading 5000 back proves that the
    // given value was stored.
    again.updatedAt = at(5000);
    db.insert(again, InsertMode::OrUpdate);
    const auto rows = db.selectRows<SyncMetadataEntry>();
    QCOMPARE(rows.size(), size_t(1));
    QCOMPARE(rows.front().value, QStringLiteral("\"etag-2\""));
    QCOMPARE(rows.front().updatedAt, at(5000));
}

void TestSyncTables::metadataDeletionsInOneTransaction()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    // Four rows for each of two users make 8. User 8 is never named in a delete and serves as the
    // control.
    for (qint64 user : {7, 8}) {
        db.insert(SyncMetadataEntriesCompanion::insert(user, QStringLiteral("run_at"), QStringLiteral("session_sync_run_download"),
                                                       QStringLiteral("__default__"), QStringLiteral("2026-01-01T00:00:00Z")));
        db.insert(SyncMetadataEntriesCompanion::insert(user, QStringLiteral("cursor"), QStringLiteral("session_sync_cursor"),
                                                       QStringLiteral("__default__"), QStringLiteral("c")));
        db.insert(SyncMetadataEntriesCompanion::insert(user, QStringLiteral("list_etag"), QStringLiteral("download_manifest"),
                                                       QStringLiteral("a"), QStringLiteral("e")));
        db.insert(SyncMetadataEntriesCompanion::insert(user, QStringLiteral("list_etag"), QStringLiteral("download_manifest"),
                                                       QStringLiteral("b"), QStringLiteral("e")));
    }
    // Clearing a domain: one transaction whose failure leaves every row.
    auto clear = [&](bool fail) {
        // An exception leaving the callback must undo the deletes and also reach the caller, since
        // the test expects clear(true) to throw.
        db.transaction([&] {
            // The scope is left out on purpose of the condition, so both "a" and "b" go in one
            // statement.
            db.deleteWhere<SyncMetadataEntry>(QStringLiteral("remote_user_id = ? AND kind = ? AND domain = ?"),
                                              {7, QStringLiteral("list_etag"), QStringLiteral("download_manifest")});
            db.deleteWhere<SyncMetadataEntry>(kWhereMeta, {7, QStringLiteral("cursor"), QStringLiteral("session_sync_cursor"),
                                                           QStringLiteral("__default__")});
            // The throw comes after both deletes, so there is work to undo when it happens.
            if (fail)
                throw StateError(QStringLiteral("stop"));
        });
    };
    QVERIFY_THROWS_EXCEPTION(StateError, clear(true));
    // All 8 rows are back, including the 3 that the failed run had deleted.
    QCOMPARE(db.selectRows<SyncMetadataEntry>().size(), size_t(8));
    clear(false);
    // Of user 7's 4 rows, 2 list_etag rows and 1 cursor are gone, which leaves run_at.
    const auto left = db.selectRows<SyncMetadataEntry>(QStringLiteral("remote_user_id = 7"));
    QCOMPARE(left.size(), size_t(1));
    QCOMPARE(left.front().kind, QStringLiteral("run_at"));
    QCOMPARE(db.selectRows<SyncMetadataEntry>(QStringLiteral("remote_user_id = 8")).size(), size_t(4));
}

// Starts the tests with a QCoreApplication and no GUI. The moc include after it is needed because
// the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestSyncTables)
#include "tst_sync_tables.moc"
