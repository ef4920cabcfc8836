/*
 * Checks how AppDatabase stores, finds, changes and deletes chat sessions, together with the
 * messages and model calls that belong to them. A test fills a temporary database through the add
 * helpers, calls the method in question and reads the result back as rows or counts. For changes
 * the expected row is a copy of the earlier one with the intended fields altered, so an unintended
 * change fails too. The reading of start times is tested without a database, on rows put together
 * by hand.
 */
#include "db/app_database.h"
#include "support/test_helpers.h"

#include <QtTest>

namespace {
// Takes whole seconds, so the values have no millisecond part that a column in seconds would lose
// on the way through the database.
QDateTime at(qint64 secs) { return QDateTime::fromSecsSinceEpoch(secs); }

// Without startedAt the field is left out of the insert and gets its default. Tests that depend on
// order pass a time, since rows added within one second would tie. Returns the id of the new row.
qint64 addSession(AppDatabase &db, qint64 studentId, qint64 courseVersionId, const QString &kpKey,
                  std::optional<qint64> startedAt = std::nullopt)
{
    ChatSessionsCompanion row = ChatSessionsCompanion::insert(studentId, courseVersionId, kpKey);
    if (startedAt)
        row.startedAt = at(*startedAt);
    return db.insert(row);
}

// A session with every column filled, so a change to any other column shows.
qint64 addFullSession(AppDatabase &db)
{
    // The times differ from field to field, so one written to the wrong column shows when whole
    // rows are compared.
    ChatSessionsCompanion row = ChatSessionsCompanion::insert(7, 3, QStringLiteral("kp.1"));
    row.title = OptText(QStringLiteral("Fractions"));
    row.startedAt = at(1'600'000'000);
    row.endedAt = OptTime(at(1'600'000'600));
    row.status = QStringLiteral("active");
    row.summaryText = OptText(QStringLiteral("summary"));
    row.summaryLit = OptBool(true);
    row.summaryLitPercent = OptInt(80);
    row.summaryRawResponse = OptText(QStringLiteral("{raw}"));
    row.summaryValid = OptBool(false);
    row.controlStateJson = OptText(QStringLiteral("{\"c\":1}"));
    row.controlStateUpdatedAt = OptTime(at(1'600'000'100));
    row.evidenceStateJson = OptText(QStringLiteral("{\"e\":1}"));
    row.evidenceStateUpdatedAt = OptTime(at(1'600'000'200));
    // The contracts test adds two of these rows, so this fixed value works as long as sync_id has
    // no unique key.
    row.syncId = OptText(QStringLiteral("4b1c2f5e-0000-4000-8000-000000000001"));
    row.syncUpdatedAt = OptTime(at(1'600'000'300));
    row.syncUploadedAt = OptTime(at(1'600'000'400));
    return db.insert(row);
}

// hash must differ from call to call, as llm_calls has a unique key on call_hash. A sessionId of
// nullopt gives a call that belongs to no session.
qint64 addCall(AppDatabase &db, std::optional<qint64> sessionId, const QString &promptName, qint64 createdAt,
               const QString &hash)
{
    LlmCallsCompanion row = LlmCallsCompanion::insert(hash, promptName, QStringLiteral("prompt"),
                                                      QStringLiteral("m"), QStringLiteral("http://127.0.0.1"),
                                                      QStringLiteral("LIVE_RECORD"));
    row.sessionId = sessionId;
    row.createdAt = at(createdAt);
    return db.insert(row);
}

// The query must name its result n. front() needs a row, which count(*) gives even when nothing
// matches.
qint64 count(AppDatabase &db, const QString &sql, const QVariantList &args = {})
{
    return db.select(sql, args).front().readInt(QStringLiteral("n"));
}

// The caller takes before ahead of the call it checks. The values compared are whole seconds, so
// equality is allowed at both ends. A failed QVERIFY leaves just this helper: the test is marked
// as failed but goes on.
void verifyStampedNow(const OptTime &stamp, qint64 before)
{
    QVERIFY(stamp.has_value());
    QVERIFY(stamp->toSecsSinceEpoch() >= before);
    QVERIFY(stamp->toSecsSinceEpoch() <= QDateTime::currentSecsSinceEpoch());
}
} // namespace

class TestSessions : public QObject {
    Q_OBJECT
private slots:
    void getSessionFindsByIdOnly();
    void sessionsForNodeFilterAndOrder();
    void sessionsForStudentJoinsAndOrders();
    void startTimeReading_data();
    void startTimeReading();
    void renameTrimsAndStamps_data();
    void renameTrimsAndStamps();
    void contractsWithAndWithoutEvidence();
    void unknownSessionChangesNothing();
    void deleteSessionRemovesItsRowsOnly();
    void deleteSessionIsAllOrNothing();
    void latestCallForSession();
};

void TestSessions::getSessionFindsByIdOnly()
{
    TempDatabase t;
    const qint64 a = addSession(*t.db, 1, 1, QStringLiteral("a"));
    const qint64 b = addSession(*t.db, 2, 1, QStringLiteral("b"));
    const auto found = t.db->getSession(b);
    QVERIFY(found);
    QCOMPARE(found->id, b);
    QCOMPARE(found->studentId, 2);
    QCOMPARE(found->kpKey, QStringLiteral("b"));
    // addSession sets no status, so this is the default.
    QCOMPARE(found->status, QStringLiteral("active"));
    QVERIFY(t.db->getSession(a));
    QVERIFY(!t.db->getSession(b + 100));
}

void TestSessions::sessionsForNodeFilterAndOrder()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    // Added ahead of the earlier ones, so the expected order cannot come from the order of adding.
    // Equal start times are settled by id, lower first.
    const qint64 late = addSession(db, 5, 2, QStringLiteral("kp"), 3000);
    const qint64 early = addSession(db, 5, 2, QStringLiteral("kp"), 1000);
    const qint64 sameSecond = addSession(db, 5, 2, QStringLiteral("kp"), 1000);
    addSession(db, 6, 2, QStringLiteral("kp"), 1500);   // other student
    addSession(db, 5, 3, QStringLiteral("kp"), 1500);   // other course version
    addSession(db, 5, 2, QStringLiteral("kp2"), 1500);  // other knowledge point
    addSession(db, 5, 2, QStringLiteral("KP"), 1500);   // keys compare exactly

    QList<qint64> ids;
    for (const ChatSession &s : db.getSessionsForNode(2, QStringLiteral("kp"), 5))
        ids << s.id;
    // The parentheses around the list are needed, or the macro would take its commas as separating
    // arguments.
    QCOMPARE(ids, (QList<qint64>{early, sameSecond, late}));
    QVERIFY(db.getSessionsForNode(2, QStringLiteral("none"), 5).empty());
}

// A session whose course or node does not exist must still be listed, with the subject or title
// empty, so the lookup may not drop rows that find no partner.
void TestSessions::sessionsForStudentJoinsAndOrders()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    const qint64 course = db.insert(CourseVersionsCompanion::insert(1, QStringLiteral("Algebra"), 2, QStringLiteral("text")));
    db.insert(CourseNodesCompanion::insert(course, QStringLiteral("kp.1"), QStringLiteral("Linear equations"),
                                           QStringLiteral("d"), 0));
    // A node of the same key in another course must not be joined.
    const qint64 otherCourse = db.insert(CourseVersionsCompanion::insert(1, QStringLiteral("Physics"), 2, QStringLiteral("t")));
    db.insert(CourseNodesCompanion::insert(otherCourse, QStringLiteral("kp.2"), QStringLiteral("Other"),
                                           QStringLiteral("d"), 0));

    ChatSessionsCompanion withNode = ChatSessionsCompanion::insert(9, course, QStringLiteral("kp.1"));
    withNode.title = OptText(QStringLiteral("My session"));
    withNode.startedAt = at(1'700'000'000);
    withNode.summaryText = OptText(QStringLiteral("well done"));
    withNode.summaryLitPercent = OptInt(75);
    const qint64 s1 = db.insert(withNode);
    const qint64 missingNode = addSession(db, 9, course, QStringLiteral("kp.2"), 1'700'000'500);
    const qint64 missingCourse = addSession(db, 9, 4242, QStringLiteral("kp.1"), 1'600'000'000);
    const qint64 sameSecondLater = addSession(db, 9, 4242, QStringLiteral("kp.9"), 1'600'000'000);
    addSession(db, 10, course, QStringLiteral("kp.1"), 1'800'000'000); // another student

    const auto list = db.getSessionsForStudent(9);
    // The start times are 1'700'000'500, 1'700'000'000 and twice 1'600'000'000: newest first, and
    // the tie goes to the higher id. Both are the reverse of the order in getSessionsForNode.
    QCOMPARE(list.size(), size_t(4));
    QCOMPARE(list[0].sessionId, missingNode);
    QCOMPARE(list[1].sessionId, s1);
    QCOMPARE(list[2].sessionId, sameSecondLater);
    QCOMPARE(list[3].sessionId, missingCourse);

    const StudentSessionInfo &full = list[1];
    QCOMPARE(full.sessionTitle, OptText(QStringLiteral("My session")));
    QCOMPARE(full.startedAt, at(1'700'000'000));
    // QDateTime compares points in time, so a value in UTC would pass the line above.
    QCOMPARE(full.startedAt.timeSpec(), Qt::LocalTime);
    QCOMPARE(full.courseVersionId, course);
    QCOMPARE(full.courseSubject, OptText(QStringLiteral("Algebra")));
    QCOMPARE(full.nodeTitle, OptText(QStringLiteral("Linear equations")));
    QCOMPARE(full.summaryText, OptText(QStringLiteral("well done")));
    QCOMPARE(full.summaryLitPercent, OptInt(75));

    // Physics has a node kp.2 but Algebra has none, so the subject is found and the node title is
    // not.
    QCOMPARE(list[0].courseSubject, OptText(QStringLiteral("Algebra")));
    QVERIFY(!list[0].nodeTitle);
    QVERIFY(!list[3].courseSubject);
    QVERIFY(!list[3].nodeTitle);
    QVERIFY(!list[3].sessionTitle);
    QVERIFY(!list[3].summaryLitPercent);

    QVERIFY(db.getSessionsForStudent(11).empty());
}

// Numbers up to 20'000'000'000 are read as seconds and larger ones as milliseconds. One more
// therefore changes the unit: 20'000'000'001 is a moment in August 1970, not one centuries ahead.
void TestSessions::startTimeReading_data()
{
    QTest::addColumn<QVariant>("raw");
    QTest::addColumn<qint64>("expectedMs"); // -1: the current time
    QTest::newRow("seconds") << QVariant::fromValue<qlonglong>(1'700'000'000) << qint64(1'700'000'000'000);
    QTest::newRow("largest seconds value") << QVariant::fromValue<qlonglong>(20'000'000'000)
                                           << qint64(20'000'000'000'000);
    QTest::newRow("milliseconds") << QVariant::fromValue<qlonglong>(20'000'000'001) << qint64(20'000'000'001);
    QTest::newRow("iso utc text") << QVariant(QStringLiteral("2023-11-14T22:13:20Z")) << qint64(1'700'000'000'000);
    // Text without a zone counts as local time, so the expected value is midnight in the zone of
    // the machine running the test.
    QTest::newRow("iso date text") << QVariant(QStringLiteral("2024-02-03"))
                                   << QDate(2024, 2, 3).startOfDay().toMSecsSinceEpoch();
    // A value that cannot be read as a time falls back to the present moment, so startedAt is
    // valid in these cases too.
    QTest::newRow("unparsable text") << QVariant(QStringLiteral("yesterday")) << qint64(-1);
    QTest::newRow("null") << QVariant() << qint64(-1);
    QTest::newRow("blob") << QVariant(QByteArray("x")) << qint64(-1);
}

void TestSessions::startTimeReading()
{
    QFETCH(QVariant, raw);
    QFETCH(qint64, expectedMs);
    // The titles and the summary text are not set, and fromRow must cope with their absence.
    SqlRow row;
    row.set(QStringLiteral("session_id"), QVariant::fromValue<qlonglong>(1));
    row.set(QStringLiteral("course_version_id"), QVariant::fromValue<qlonglong>(2));
    row.set(QStringLiteral("started_at"), raw);
    // A fraction is cut, not rounded: 66.9 gives 66 below.
    row.set(QStringLiteral("summary_lit_percent"), QVariant(66.9));
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const StudentSessionInfo info = StudentSessionInfo::fromRow(row);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(info.startedAt.isValid());
    QCOMPARE(info.startedAt.timeSpec(), Qt::LocalTime);
    if (expectedMs < 0) {
        // The second of slack allows for a fallback time without milliseconds: taken at 5'900 ms
        // it would read 5'000.
        QVERIFY(info.startedAt.toMSecsSinceEpoch() >= before - 1000);
        QVERIFY(info.startedAt.toMSecsSinceEpoch() <= after);
    } else {
        QCOMPARE(info.startedAt.toMSecsSinceEpoch(), expectedMs);
    }
    QCOMPARE(info.summaryLitPercent, OptInt(66));
}

// Trimming affects the ends alone. A name with nothing left is stored as NULL, not as empty text.
void TestSessions::renameTrimsAndStamps_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<OptText>("stored");
    QTest::newRow("blanks around") << QStringLiteral("  Quadratics \t") << OptText(QStringLiteral("Quadratics"));
    QTest::newRow("inner blanks kept") << QStringLiteral("a  b") << OptText(QStringLiteral("a  b"));
    QTest::newRow("empty") << QString() << OptText();
    QTest::newRow("all blank") << QStringLiteral(" \n\t ") << OptText();
}

void TestSessions::renameTrimsAndStamps()
{
    QFETCH(QString, given);
    QFETCH(OptText, stored);
    TempDatabase t;
    const qint64 id = addFullSession(*t.db);
    const ChatSession before = *t.db->getSession(id);
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    QCOMPARE(t.db->renameSession(id, given), 1);

    const ChatSession after = *t.db->getSession(id);
    QCOMPARE(after.title, stored);
    verifyStampedNow(after.syncUpdatedAt, now);
    // syncUpdatedAt is copied from the result because its exact second is not known beforehand;
    // verifyStampedNow has already checked it. The comparison then covers the remaining columns,
    // syncUploadedAt among them.
    ChatSession expected = before;
    expected.title = stored;
    expected.syncUpdatedAt = after.syncUpdatedAt;
    QCOMPARE(after, expected);
}

void TestSessions::contractsWithAndWithoutEvidence()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    const qint64 id = addFullSession(db);
    const qint64 other = addFullSession(db);
    const ChatSession original = *db.getSession(id);
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    // All four values, as after an answer.
    QCOMPARE(db.updateSessionContracts(id, QStringLiteral("{\"c\":2}"), at(1'650'000'001),
                                       OptText(QStringLiteral("{\"e\":2}")), OptTime(at(1'650'000'002))),
             1);
    ChatSession s = *db.getSession(id);
    verifyStampedNow(s.syncUpdatedAt, now);
    ChatSession expected = original;
    expected.controlStateJson = OptText(QStringLiteral("{\"c\":2}"));
    expected.controlStateUpdatedAt = OptTime(at(1'650'000'001));
    expected.evidenceStateJson = OptText(QStringLiteral("{\"e\":2}"));
    expected.evidenceStateUpdatedAt = OptTime(at(1'650'000'002));
    expected.syncUpdatedAt = s.syncUpdatedAt;
    QCOMPARE(s, expected);

    // The control state alone keeps the stored evidence.
    db.customStatement(QStringLiteral("UPDATE chat_sessions SET sync_updated_at = 5 WHERE id = ?"), {id});
    // The stamp was set to 5 just before. Without that, the stamp of the first call could pass for
    // a new one, as both calls may fall within the same second.
    QCOMPARE(db.updateSessionContracts(id, QStringLiteral("{\"c\":3}"), at(1'650'000'010)), 1);
    s = *db.getSession(id);
    verifyStampedNow(s.syncUpdatedAt, now);
    // expected still holds the evidence of the first call, {"e":2} and its time, so overwriting it
    // with NULL would fail.
    expected.controlStateJson = OptText(QStringLiteral("{\"c\":3}"));
    expected.controlStateUpdatedAt = OptTime(at(1'650'000'010));
    expected.syncUpdatedAt = s.syncUpdatedAt;
    QCOMPARE(s, expected);

    // The other session was not touched by either call.
    QCOMPARE(db.getSession(other)->controlStateJson, OptText(QStringLiteral("{\"c\":1}")));
    QCOMPARE(db.getSession(other)->syncUpdatedAt, OptTime(at(1'600'000'300)));
}

// The database holds one session, so id + 1 matches nothing. The two updates report 0 changed
// rows, and the delete must pass without an exception.
void TestSessions::unknownSessionChangesNothing()
{
    TempDatabase t;
    const qint64 id = addFullSession(*t.db);
    const ChatSession before = *t.db->getSession(id);
    QCOMPARE(t.db->renameSession(id + 1, QStringLiteral("x")), 0);
    QCOMPARE(t.db->updateSessionContracts(id + 1, QStringLiteral("{}"), at(1), OptText(QStringLiteral("{}")),
                                          OptTime(at(2))),
             0);
    t.db->deleteSession(id + 1);
    QCOMPARE(*t.db->getSession(id), before);
}

void TestSessions::deleteSessionRemovesItsRowsOnly()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    const qint64 gone = addSession(db, 4, 1, QStringLiteral("kp"));
    const qint64 kept = addSession(db, 4, 1, QStringLiteral("kp"));
    for (qint64 s : {gone, kept, gone}) {
        db.insert(ChatMessagesCompanion::insert(s, QStringLiteral("user"), QStringLiteral("hi")));
        db.insert(ChatMessagesCompanion::insert(s, QStringLiteral("assistant"), QStringLiteral("hello")));
    }
    addCall(db, gone, QStringLiteral("learn_init"), 100, QStringLiteral("h1"));
    addCall(db, kept, QStringLiteral("learn_init"), 100, QStringLiteral("h2"));
    // This call has a NULL session_id, which equals no id, so it must survive along with the call
    // of kept.
    addCall(db, std::nullopt, QStringLiteral("tree"), 100, QStringLiteral("h3"));
    // The entry is for the same student, course and key as the deleted session, yet progress is
    // not part of a session and stays.
    ProgressEntriesCompanion progress = ProgressEntriesCompanion::insert(4, 1, QStringLiteral("kp"));
    progress.lit = true;
    db.insert(progress);

    int deliveries = 0;
    auto watch = db.watchMessagesForSession(kept);
    auto sub = watch.listen([&](const std::vector<ChatMessage> &) { ++deliveries; });
    drainEvents();
    QCOMPARE(deliveries, 1);

    // The watched session keeps its messages, but the delete writes to chat_messages, and that is
    // enough for a new delivery.
    db.deleteSession(gone);

    QVERIFY(!db.getSession(gone));
    QVERIFY(db.getSession(kept));
    QCOMPARE(count(db, QStringLiteral("SELECT count(*) AS n FROM chat_messages WHERE session_id = ?"), {gone}), 0);
    QCOMPARE(count(db, QStringLiteral("SELECT count(*) AS n FROM chat_messages WHERE session_id = ?"), {kept}), 2);
    QCOMPARE(count(db, QStringLiteral("SELECT count(*) AS n FROM llm_calls WHERE session_id = ?"), {gone}), 0);
    QCOMPARE(count(db, QStringLiteral("SELECT count(*) AS n FROM llm_calls")), 2);
    QCOMPARE(count(db, QStringLiteral("SELECT count(*) AS n FROM progress_entries WHERE lit = 1")), 1);
    // One delivery after the commit, not one per statement.
    drainEvents();
    QCOMPARE(deliveries, 2);
}

void TestSessions::deleteSessionIsAllOrNothing()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    const qint64 id = addSession(db, 4, 1, QStringLiteral("kp"));
    db.insert(ChatMessagesCompanion::insert(id, QStringLiteral("user"), QStringLiteral("hi")));
    addCall(db, id, QStringLiteral("learn_init"), 100, QStringLiteral("h1"));
    // The last of the three deletes fails.
    db.customStatement(QStringLiteral("CREATE TRIGGER keep_sessions BEFORE DELETE ON chat_sessions "
                                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));

    // The messages and calls are already deleted when the trigger refuses the session row, so the
    // rollback has to bring both back.
    QVERIFY_THROWS_EXCEPTION(std::exception, db.deleteSession(id));

    QVERIFY(db.getSession(id));
    QCOMPARE(db.getMessagesForSession(id).size(), size_t(1));
    QCOMPARE(count(db, QStringLiteral("SELECT count(*) AS n FROM llm_calls WHERE session_id = ?"), {id}), 1);
    // A transaction left open would take in the writes that follow.
    QVERIFY(!db.inTransaction());
}

// created_at decides, not the order of adding: the call at 900 is added before the one at 700. The
// calls at 2000 and 3000 are later still but have another prompt name or another session.
void TestSessions::latestCallForSession()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    addCall(db, 1, QStringLiteral("summary"), 500, QStringLiteral("a"));
    const qint64 newest = addCall(db, 1, QStringLiteral("summary"), 900, QStringLiteral("b"));
    addCall(db, 1, QStringLiteral("summary"), 700, QStringLiteral("c"));
    addCall(db, 1, QStringLiteral("learn_init"), 2000, QStringLiteral("d"));
    addCall(db, 2, QStringLiteral("summary"), 3000, QStringLiteral("e"));

    auto call = db.getLatestLlmCallForSession(1, QStringLiteral("summary"));
    QVERIFY(call);
    QCOMPARE(call->id, newest);

    // Calls of other prompt names do not count.
    QVERIFY(!db.getLatestLlmCallForSession(1, QStringLiteral("summarize")));
    QVERIFY(!db.getLatestLlmCallForSession(3, QStringLiteral("summary")));

    // Two calls within one second: the one recorded later.
    const qint64 later = addCall(db, 1, QStringLiteral("summary"), 900, QStringLiteral("f"));
    QCOMPARE(db.getLatestLlmCallForSession(1, QStringLiteral("summary"))->id, later);
}

QTEST_GUILESS_MAIN(TestSessions)
#include "tst_sessions.moc"
