/*
 * Checks how the sync state repository stores, finds and clears its rows, using a temporary
 * database for each test. Run times, list ETags and cursors are told apart by kind and domain,
 * while item states record a content hash and two times per session. Most tests write through the
 * repository and read back through it. Where the stored form matters, or a value must be one the
 * repository would not write, they go to the tables directly. Remote user 8 serves as the control
 * that work for user 7 must not touch.
 */
#include "db/app_database.h"
#include "services/sync/sync_state_repository.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QtTest>

namespace {
// An offset in the text is kept, so "+02:00" gives a time with that offset and "Z" gives UTC. Text
// that cannot be parsed gives an invalid QDateTime.
QDateTime utc(const char *text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs); }

// Writes a run-time row's value directly, as another version might have.
void putRunAtText(AppDatabase &db, qint64 user, const QString &domain, const QString &value)
{
    // The kind, the domain and "__default__" have to match what the repository looks up. Otherwise
    // the bad-value rows would read as "none" merely because no row was found, and would prove
    // nothing.
    db.insert(SyncMetadataEntriesCompanion::insert(user, QStringLiteral("run_at"), domain, QStringLiteral("__default__"), value),
              InsertMode::OrUpdate);
}

// Counts across all domains of one kind, so a stray second row under a differently written domain
// shows up.
int metadataRows(AppDatabase &db, qint64 user, const QString &kind)
{
    return int(db.selectRows<SyncMetadataEntry>(QStringLiteral("remote_user_id = ? AND kind = ?"), {user, kind}).size());
}
} // namespace

class TestSyncStateRepository : public QObject {
    Q_OBJECT
private slots:
    void runTimes_data();
    void runTimes();
    void twoWritesLeaveOneRow();
    void itemStatesNormaliseTheirKeys();
    void listEtags();
    void clearingDomains();
    void cursorDeletes();
};

// Covers both ways a run time can be absent, no row and a value that is not a time, and both must
// read as no value rather than fail.
void TestSyncStateRepository::runTimes_data()
{
    QTest::addColumn<QString>("stored"); // "write:<time>" through writeRunAt, else a raw value; "<none>": no row
    QTest::addColumn<QString>("expected"); // ISO text with ms, or "none"

    QTest::newRow("no row") << "<none>" << "none";
    QTest::newRow("half a second kept") << "write:2026-03-01T10:00:00.500Z" << "2026-03-01T10:00:00.500Z";
    // 12:00:00.250 at two hours ahead of UTC is 10:00:00.250 UTC; the quarter second survives the
    // conversion.
    QTest::newRow("another zone comes back as UTC") << "write:2026-03-01T12:00:00.250+02:00" << "2026-03-01T10:00:00.250Z";
    QTest::newRow("unparsable text") << "not a time" << "none";
    QTest::newRow("blanks") << "   " << "none";
}

void TestSyncStateRepository::runTimes()
{
    QFETCH(QString, stored);
    QFETCH(QString, expected);
    TempDatabase t;
    DatabaseSyncStateRepository repo(*t.db);
    const QString category = QStringLiteral("session_sync_run_download");
    // mid(6) drops the six characters of "write:". The temporary byte array lives until the end of
    // the full statement, so the pointer into it stays valid during the write.
    if (stored.startsWith(QLatin1String("write:")))
        runTask(repo.writeRunAt(category, 7, utc(stored.mid(6).toLatin1().constData())));
    else if (stored != QLatin1String("<none>"))
        putRunAtText(*t.db, 7, category, stored);
    const auto read = runTask(repo.readRunAt(category, 7));
    QCOMPARE(read ? read->toUTC().toString(Qt::ISODateWithMs) : QStringLiteral("none"), expected);
    // Checked separately, because the toUTC() in the comparison above would hide a result returned
    // in local time.
    if (read)
        QCOMPARE(read->timeSpec(), Qt::UTC);
}

void TestSyncStateRepository::twoWritesLeaveOneRow()
{
    TempDatabase t;
    DatabaseSyncStateRepository repo(*t.db);
    const QString category = QStringLiteral("session_sync_run_progress_upload");
    runTask(repo.writeRunAt(category, 7, utc("2026-03-01T10:00:00Z")));
    // Blanks and capitals in the category are normalised away, so this write replaces the first
    // row instead of adding another.
    runTask(repo.writeRunAt(QStringLiteral(" Session_Sync_Run_Progress_Upload "), 7, utc("2026-03-01T11:00:00.125Z")));
    QCOMPARE(metadataRows(*t.db, 7, QStringLiteral("run_at")), 1);
    QCOMPARE(*runTask(repo.readRunAt(category, 7)), utc("2026-03-01T11:00:00.125Z"));
    // The stored text is ISO-8601 UTC with its fraction.
    const auto row = t.db->selectRows<SyncMetadataEntry>().front();
    QCOMPARE(row.value, QStringLiteral("2026-03-01T11:00:00.125Z"));
    QCOMPARE(row.domain, category);
    // updatedAt comes from the real clock, not from the time written, so the check allows a
    // minute's difference.
    QVERIFY(qAbs(row.updatedAt.secsTo(QDateTime::currentDateTimeUtc())) < 60);
    QVERIFY(!runTask(repo.readRunAt(category, 8)));
}

// The hash, domain and scope are trimmed and the domain is put in lower case, on reading as well
// as on writing. The differently named read and write methods work on the same rows.
void TestSyncStateRepository::itemStatesNormaliseTheirKeys()
{
    TempDatabase t;
    DatabaseSyncStateRepository repo(*t.db);
    runTask(repo.writeSyncItemState(QStringLiteral(" hash1 "), QStringLiteral(" SESSION_Upload "),
                                    utc("2026-03-01T10:00:00.900Z"), utc("2026-03-01T10:05:00.100Z"), 7,
                                    QStringLiteral("  s-1 ")));
    const auto state = runTask(repo.readItemState(QStringLiteral("session_upload"), 7, QStringLiteral("s-1")));
    QVERIFY(state);
    QCOMPARE(state->contentHash, QStringLiteral("hash1"));
    // Whole seconds, as the database keeps times.
    QCOMPARE(state->lastChangedAt.toSecsSinceEpoch(), utc("2026-03-01T10:00:00Z").toSecsSinceEpoch());
    // toSecsSinceEpoch() drops any fraction, so the comparison above could not notice leftover
    // milliseconds.
    QCOMPARE(state->lastChangedAt.time().msec(), 0);
    QCOMPARE(state->lastSyncedAt.toSecsSinceEpoch(), utc("2026-03-01T10:05:00Z").toSecsSinceEpoch());
    QVERIFY(!runTask(repo.readSyncItemState(QStringLiteral("session_upload"), 8, QStringLiteral("s-1"))));
    QVERIFY(!runTask(repo.readSyncItemState(QStringLiteral("session_download"), 7, QStringLiteral("s-1"))));

    // Same user, domain and scope as before, so the state is overwritten; the row count at the end
    // confirms it.
    runTask(repo.writeItemState(QStringLiteral("hash2"), QStringLiteral("session_upload"), utc("2026-03-02T00:00:00Z"),
                                utc("2026-03-02T00:00:01Z"), 7, QStringLiteral("s-1")));
    QCOMPARE(runTask(repo.readSyncItemState(QStringLiteral("Session_Upload"), 7, QStringLiteral("s-1 ")))->contentHash,
             QStringLiteral("hash2"));
    QCOMPARE(t.db->selectRows<SyncItemStateRow>().size(), size_t(1));
}

void TestSyncStateRepository::listEtags()
{
    TempDatabase t;
    DatabaseSyncStateRepository repo(*t.db);
    // Trimming removes the blanks outside the quotes, but the quotes belong to the ETag and are
    // kept.
    runTask(repo.writeListEtag(QStringLiteral(" \"e1\" "), 7, QStringLiteral(" all ")));
    QCOMPARE(runTask(repo.readListEtag(7, QStringLiteral("all"))), std::optional<QString>(QStringLiteral("\"e1\"")));
    // Any domain reads the manifest ETag.
    QCOMPARE(runTask(repo.readSyncListEtag(QStringLiteral("whatever"), 7, QStringLiteral("all "))),
             std::optional<QString>(QStringLiteral("\"e1\"")));
    QVERIFY(!runTask(repo.readSyncListEtag(QStringLiteral("download_manifest"), 8, QStringLiteral("all"))));
    // Writing a blank ETag is a way to forget the old one: the next read finds no value.
    runTask(repo.writeListEtag(QStringLiteral("   "), 7, QStringLiteral("all")));
    QVERIFY(!runTask(repo.readListEtag(7, QStringLiteral("all"))));
}

// The steps build on each other: each clears one more part of the same data and checks what is
// left, so their order matters.
void TestSyncStateRepository::clearingDomains()
{
    TempDatabase t;
    DatabaseSyncStateRepository repo(*t.db);
    const QDateTime now = utc("2026-03-01T10:00:00Z");
    // Gives both users the same rows, so that a clear that ignored the user or the domain would be
    // noticed.
    for (qint64 user : {7, 8}) {
        runTask(repo.writeListEtag(QStringLiteral("e-a"), user, QStringLiteral("scope-a")));
        runTask(repo.writeListEtag(QStringLiteral("e-b"), user, QStringLiteral("scope-b")));
        runTask(repo.writeRunAt(QStringLiteral("session_sync_run_download"), user, now));
        runTask(repo.writeRunAt(QStringLiteral("session_sync_run_session_upload"), user, now));
        runTask(repo.writeItemState(QStringLiteral("h"), QStringLiteral("session_download"), now, now, user, QStringLiteral("s-1")));
        runTask(repo.writeItemState(QStringLiteral("h"), QStringLiteral("session_download"), now, now, user, QStringLiteral("s-2")));
        runTask(repo.writeItemState(QStringLiteral("h"), QStringLiteral("session_upload"), now, now, user, QStringLiteral("s-1")));
    }

    // Every manifest ETag of user 7, nothing else.
    runTask(repo.clearSyncDomainState(QStringLiteral(" Download_Manifest "), 7));
    QVERIFY(!runTask(repo.readListEtag(7, QStringLiteral("scope-a"))));
    QVERIFY(!runTask(repo.readListEtag(7, QStringLiteral("scope-b"))));
    QVERIFY(runTask(repo.readListEtag(8, QStringLiteral("scope-a"))));
    QVERIFY(runTask(repo.readRunAt(QStringLiteral("session_sync_run_download"), 7)));

    // The run time of one category only.
    runTask(repo.clearDomainState(false, false, QStringLiteral("session_sync_run_download"), 7));
    QVERIFY(!runTask(repo.readRunAt(QStringLiteral("session_sync_run_download"), 7)));
    QVERIFY(runTask(repo.readRunAt(QStringLiteral("session_sync_run_session_upload"), 7)));
    QVERIFY(runTask(repo.readRunAt(QStringLiteral("session_sync_run_download"), 8)));

    // Session downloads of every session, no upload states, no other user.
    runTask(repo.clearSyncDomainState(QStringLiteral("session_download"), 7));
    QVERIFY(!runTask(repo.readItemState(QStringLiteral("session_download"), 7, QStringLiteral("s-1"))));
    QVERIFY(!runTask(repo.readItemState(QStringLiteral("session_download"), 7, QStringLiteral("s-2"))));
    QVERIFY(runTask(repo.readItemState(QStringLiteral("session_upload"), 7, QStringLiteral("s-1"))));
    QVERIFY(runTask(repo.readItemState(QStringLiteral("session_download"), 8, QStringLiteral("s-1"))));

    // Item states kept when asked to: only the ETags of the domain go.
    runTask(repo.writeListEtag(QStringLiteral("e"), 8, QStringLiteral("x")));
    runTask(repo.clearSyncDomainState(QStringLiteral("download_manifest"), 8, false, true));
    QVERIFY(!runTask(repo.readListEtag(8, QStringLiteral("x"))));
    QVERIFY(runTask(repo.readItemState(QStringLiteral("session_download"), 8, QStringLiteral("s-1"))));
}

// Puts the cursor rows in directly, two per user, then deletes them by kind of sync. The counts
// for user 7 go from 2 to 1 to 0, while user 8 keeps both.
void TestSyncStateRepository::cursorDeletes()
{
    TempDatabase t;
    DatabaseSyncStateRepository repo(*t.db);
    for (qint64 user : {7, 8})
        for (const char *domain : {"session_sync_cursor", "progress_sync_cursor"})
            t.db->insert(SyncMetadataEntriesCompanion::insert(user, QStringLiteral("cursor"), QString::fromLatin1(domain),
                                                              QStringLiteral("__default__"), QStringLiteral("41")));
    runTask(repo.deleteSessionSyncCursor(7));
    QCOMPARE(metadataRows(*t.db, 7, QStringLiteral("cursor")), 1);
    runTask(repo.deleteProgressSyncCursor(7));
    QCOMPARE(metadataRows(*t.db, 7, QStringLiteral("cursor")), 0);
    QCOMPARE(metadataRows(*t.db, 8, QStringLiteral("cursor")), 2);
}

QTEST_GUILESS_MAIN(TestSyncStateRepository)
#include "tst_sync_state_repository.moc"
