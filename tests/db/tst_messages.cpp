/*
 * Checks how chat messages are stored, ordered, counted, watched, updated and deleted by session.
 * Each test opens its own temporary database, writes through the small helpers below and compares
 * lists of ids, or whole rows where an update must leave the other columns alone. Two orders run
 * through the tests: reading sorts by creation time and then by id, while "last written" and
 * "delete from" go by id. Messages given earlier times than their predecessors keep the two orders
 * apart.
 */
#include "db/app_database.h"
#include "support/test_helpers.h"

#include <QtTest>

namespace {
QDateTime at(qint64 secs) { return QDateTime::fromSecsSinceEpoch(secs); }

// Returns the new id. Without createdAt the time slot stays unset, which suits tests where the
// order of writing decides; tests about time pass seconds since the epoch.
qint64 addMessage(AppDatabase &db, qint64 sessionId, const QString &role, const QString &content,
                  std::optional<qint64> createdAt = std::nullopt)
{
    ChatMessagesCompanion row = ChatMessagesCompanion::insert(sessionId, role, content);
    if (createdAt)
        row.createdAt = at(*createdAt);
    return db.insert(row);
}

// Fills the raw content, parsed JSON, action and a fixed time, so that an update which wrongly
// clears or keeps one of them shows up when whole rows are compared.
qint64 addFullMessage(AppDatabase &db, qint64 sessionId)
{
    ChatMessagesCompanion row = ChatMessagesCompanion::insert(sessionId, QStringLiteral("assistant"),
                                                              QStringLiteral("old text"));
    row.rawContent = OptText(QStringLiteral("raw answer"));
    row.parsedJson = OptText(QStringLiteral("{\"a\":1}"));
    row.action = OptText(QStringLiteral("learn"));
    row.createdAt = at(1'600'000'000);
    return db.insert(row);
}

// Keeps the order of the list, so comparing ids checks the sorting as well as the selection.
QList<qint64> ids(const std::vector<ChatMessage> &messages)
{
    QList<qint64> out;
    for (const ChatMessage &m : messages)
        out << m.id;
    return out;
}
} // namespace

class TestMessages : public QObject {
    Q_OBJECT
private slots:
    void messagesInConversationOrder();
    void messagesOfManySessions();
    void lastWrittenMessages_data();
    void lastWrittenMessages();
    void watchDeliversAfterEveryCommittedChange();
    void contentUpdateTouchesContentOnly();
    void assistantPayload_data();
    void assistantPayload();
    void deleteFrom_data();
    void deleteFrom();
};

void TestMessages::messagesInConversationOrder()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    const qint64 session = db.insert(ChatSessionsCompanion::insert(1, 1, QStringLiteral("kp")));
    // An imported message carries its sender's (earlier) time.
    const qint64 question = addMessage(db, session, QStringLiteral("user"), QStringLiteral("q"), 2000);
    // Same second as the question, so the id must break the tie and keep the question ahead of its
    // answer.
    const qint64 answer = addMessage(db, session, QStringLiteral("assistant"), QStringLiteral("a"), 2000);
    const qint64 imported = addMessage(db, session, QStringLiteral("user"), QStringLiteral("old"), 1000);
    // Its time of 1500 falls between the imported message and the question, so it would land in
    // the middle of the list if the session were ignored.
    addMessage(db, session + 1, QStringLiteral("user"), QStringLiteral("elsewhere"), 1500);

    QCOMPARE(ids(db.getMessagesForSession(session)), (QList<qint64>{imported, question, answer}));
    QVERIFY(db.getMessagesForSession(session + 7).empty());
}

void TestMessages::messagesOfManySessions()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    // More sessions than one read takes, so the lists span several reads.
    std::vector<qint64> sessions;
    // Holds sessions with messages only: every third of the 600 gets none, leaving 400 keys, and
    // the result must likewise have no key for an empty session.
    QHash<qint64, QList<qint64>> expected;
    // One transaction makes this a single commit instead of one for each of the 1400 inserts (600
    // sessions and 800 messages).
    db.transaction([&] {
        for (int i = 0; i < 600; ++i) {
            const qint64 s = db.insert(ChatSessionsCompanion::insert(1, 1, QStringLiteral("kp")));
            sessions.push_back(s);
            // Later messages stored with earlier times come first, as for one session.
            if (i % 3 != 2) {
                // For i = 0 the first message written gets time 3000 and the second 1000, so the
                // expected list is the reverse of the order of writing.
                const qint64 late = addMessage(db, s, QStringLiteral("user"), QStringLiteral("q"), 3000 + i);
                const qint64 early = addMessage(db, s, QStringLiteral("assistant"), QStringLiteral("a"), 1000 + i);
                expected.insert(s, {early, late});
            }
        }
    });
    const qint64 other = db.insert(ChatSessionsCompanion::insert(1, 1, QStringLiteral("kp")));
    addMessage(db, other, QStringLiteral("user"), QStringLiteral("not asked for"));

    const QHash<qint64, std::vector<ChatMessage>> got = db.getMessagesForSessions(sessions);
    QCOMPARE(got.size(), expected.size());
    for (qint64 s : sessions) {
        // For a session without messages both value() calls give an empty list, so this holds for
        // it as well.
        QCOMPARE(ids(got.value(s)), expected.value(s));
        // Ties the bulk read to the single one: whoever changes the order in one of them has to
        // change the other.
        QCOMPARE(ids(got.value(s)), ids(db.getMessagesForSession(s)));
    }
    QVERIFY(!got.contains(other));
    QVERIFY(db.getMessagesForSessions({}).isEmpty());
    // Index 1 is one of the sessions that has messages (1 % 3 is not 2), so a read of a single
    // session is tried with a list that is not empty.
    QCOMPARE(ids(db.getMessagesForSessions({sessions[1]}).value(sessions[1])), expected.value(sessions[1]));
}

void TestMessages::lastWrittenMessages_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<QList<int>>("expected"); // positions in the order written
    // Written: five in time order with another session's rows between,
    // then one imported with the earliest time.
    QTest::newRow("the last three, in time order") << 3 << QList<int>{5, 3, 4};
    QTest::newRow("more than there are") << 10 << QList<int>{5, 0, 1, 2, 3, 4};
    QTest::newRow("exactly all") << 6 << QList<int>{5, 0, 1, 2, 3, 4};
    QTest::newRow("none") << 0 << QList<int>{};
}

void TestMessages::lastWrittenMessages()
{
    QFETCH(int, limit);
    QFETCH(QList<int>, expected);
    TempDatabase t;
    AppDatabase &db = *t.db;
    const qint64 session = db.insert(ChatSessionsCompanion::insert(1, 1, QStringLiteral("kp")));
    const qint64 other = db.insert(ChatSessionsCompanion::insert(1, 1, QStringLiteral("kp")));
    QList<qint64> written;
    for (int i = 0; i < 5; ++i) {
        // i / 2 gives the times 2000, 2000, 2001, 2001, 2002, so neighbours share a second and the
        // id has to settle their order.
        written << addMessage(db, session, QStringLiteral("user"), QStringLiteral("m%1").arg(i), 2000 + i / 2);
        // Written in turns and with a later time, so these rows would use up places within the
        // limit if it were applied before the session filter.
        addMessage(db, other, QStringLiteral("user"), QStringLiteral("elsewhere"), 5000);
    }
    written << addMessage(db, session, QStringLiteral("user"), QStringLiteral("imported"), 1000);

    QList<qint64> want;
    // Turns positions in the order of writing into the ids the database gave out.
    for (const int i : expected)
        want << written[i];
    QCOMPARE(ids(db.getLastWrittenMessagesForSession(session, limit)), want);
    // The count takes no limit, so it is 6 in each row of the table, and the other session's five
    // messages stay out of it.
    QCOMPARE(db.countMessagesForSession(session), 6);
    QCOMPARE(db.countMessagesForSession(session + 7), 0);
    QVERIFY(db.getLastWrittenMessagesForSession(session + 7, limit).empty());
}

void TestMessages::watchDeliversAfterEveryCommittedChange()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    const qint64 session = 1;
    std::vector<std::vector<ChatMessage>> deliveries;
    auto watch = db.watchMessagesForSession(session);
    auto sub = watch.listen([&](const std::vector<ChatMessage> &list) { deliveries.push_back(list); });
    // Deliveries arrive through the event loop, so each step drains it before counting. The first
    // one comes without any change and carries the current list, here empty.
    drainEvents();
    QCOMPARE(deliveries.size(), size_t(1));
    QVERIFY(deliveries.back().empty());

    const qint64 tutor = addMessage(db, session, QStringLiteral("assistant"), QString());
    drainEvents();
    QCOMPARE(deliveries.size(), size_t(2));
    QCOMPARE(deliveries.back().size(), size_t(1));

    // Streamed text reaches the watcher.
    db.updateChatMessageContent(tutor, QStringLiteral("Hel"));
    drainEvents();
    QCOMPARE(deliveries.size(), size_t(3));
    QCOMPARE(deliveries.back().front().content, QStringLiteral("Hel"));

    // A change in another session delivers the same list again.
    const qint64 foreign = addMessage(db, session + 1, QStringLiteral("user"), QStringLiteral("x"));
    // The watcher reacts to the message table as a whole and not to its own session, so a listener
    // must cope with receiving an unchanged list.
    drainEvents();
    QCOMPARE(deliveries.size(), size_t(4));
    QCOMPARE(deliveries[3], deliveries[2]);

    // Inside a transaction: nothing until the commit, then one delivery.
    db.transaction([&] {
        db.updateChatMessageContent(tutor, QStringLiteral("Hello"));
        db.updateChatMessageContent(foreign, QStringLiteral("y"));
        // Drained inside the transaction on purpose: a delivery queued too early would arrive here
        // and raise the count above 4.
        drainEvents();
        QCOMPARE(deliveries.size(), size_t(4));
    });
    drainEvents();
    // Two updates in the transaction, one of them to the other session, add up to a single
    // delivery: 4 becomes 5.
    QCOMPARE(deliveries.size(), size_t(5));
    QCOMPARE(deliveries.back().front().content, QStringLiteral("Hello"));

    // Writes to the sessions table are not changes of the messages.
    db.renameSession(session, QStringLiteral("t"));
    drainEvents();
    QCOMPARE(deliveries.size(), size_t(5));
}

void TestMessages::contentUpdateTouchesContentOnly()
{
    TempDatabase t;
    AppDatabase &db = *t.db;
    ChatSessionsCompanion s = ChatSessionsCompanion::insert(1, 1, QStringLiteral("kp"));
    // A recognisable old stamp, so that any write to it by the message update would be noticed.
    s.syncUpdatedAt = OptTime(at(1234));
    const qint64 session = db.insert(s);
    const qint64 id = addFullMessage(db, session);
    // A second message with the same contents in the same session shows that the update goes by
    // message id and not by session.
    const qint64 other = addFullMessage(db, session);
    const ChatMessage before = *db.selectSingleRow<ChatMessage>(QStringLiteral("id = ?"), {id});

    // The result is the number of rows changed: 1 here, and 0 for the unknown id at the end, which
    // is not an error.
    QCOMPARE(db.updateChatMessageContent(id, QStringLiteral("revealed so far")), 1);

    // The row as it was, with the new content alone, so the comparison covers the remaining
    // columns too, the creation time included.
    ChatMessage expected = before;
    expected.content = QStringLiteral("revealed so far");
    QCOMPARE(*db.selectSingleRow<ChatMessage>(QStringLiteral("id = ?"), {id}), expected);
    QCOMPARE(db.selectSingleRow<ChatMessage>(QStringLiteral("id = ?"), {other})->content, QStringLiteral("old text"));
    // Message writes leave the session's sync stamp alone.
    QCOMPARE(db.getSession(session)->syncUpdatedAt, OptTime(at(1234)));
    QCOMPARE(db.updateChatMessageContent(other + 10, QStringLiteral("x")), 0);
}

void TestMessages::assistantPayload_data()
{
    QTest::addColumn<OptText>("parsedJson");
    QTest::addColumn<OptText>("rawContent");
    QTest::newRow("both") << OptText(QStringLiteral("{\"b\":2}")) << OptText(QStringLiteral("raw 2"));
    // The stored message starts with both fields filled, so none here means "clear it" and not
    // "leave as it was".
    QTest::newRow("neither") << OptText() << OptText();
    QTest::newRow("raw only") << OptText() << OptText(QStringLiteral("raw 2"));
    QTest::newRow("parsed only") << OptText(QStringLiteral("{}")) << OptText();
}

void TestMessages::assistantPayload()
{
    QFETCH(OptText, parsedJson);
    QFETCH(OptText, rawContent);
    TempDatabase t;
    AppDatabase &db = *t.db;
    const qint64 id = addFullMessage(db, 3);
    const ChatMessage before = *db.selectSingleRow<ChatMessage>(QStringLiteral("id = ?"), {id});

    QCOMPARE(db.updateChatMessageAssistantPayload(id, QStringLiteral("visible"), parsedJson, rawContent), 1);

    ChatMessage expected = before;
    expected.content = QStringLiteral("visible");
    // Both are taken over as passed, including none: in the "raw only" row the old {"a":1} has to
    // disappear.
    expected.parsedJson = parsedJson;
    expected.rawContent = rawContent;
    QCOMPARE(*db.selectSingleRow<ChatMessage>(QStringLiteral("id = ?"), {id}), expected);
    // The table holds a single message, so id + 1 matches nothing and no row is changed.
    QCOMPARE(db.updateChatMessageAssistantPayload(id + 1, QStringLiteral("v")), 0);
}

void TestMessages::deleteFrom_data()
{
    QTest::addColumn<int>("fromIndex");   // index into the session's messages; -1: a message of the other session
    QTest::addColumn<int>("deleted");
    QTest::addColumn<int>("left");
    // The session has five messages, so deleted and left add up to 5 in each row.
    QTest::newRow("third message") << 2 << 3 << 2;
    QTest::newRow("first message") << 0 << 5 << 0;
    QTest::newRow("last message") << 4 << 1 << 4;
    // The id is a mere lower bound and need not belong to the session: the other session's first
    // message was written after three of ours, so the two later ones go and three stay.
    QTest::newRow("id of the other session") << -1 << 2 << 3;
    QTest::newRow("above every id") << 99 << 0 << 5;
}

void TestMessages::deleteFrom()
{
    QFETCH(int, fromIndex);
    QFETCH(int, deleted);
    QFETCH(int, left);
    TempDatabase t;
    AppDatabase &db = *t.db;
    const qint64 session = 1;
    const qint64 other = 2;
    // The two sessions' messages interleave, as when two were used in turns.
    QList<qint64> mine;
    QList<qint64> theirs;
    for (int i = 0; i < 5; ++i) {
        mine << addMessage(db, session, i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                           QString::number(i));
        // With the message after the loop this gives the order mine, mine, mine, theirs, mine,
        // mine, theirs. If the ids run from 1 to 7, ours are 1, 2, 3, 5, 6 and theirs 4 and 7.
        if (i == 2)
            theirs << addMessage(db, other, QStringLiteral("user"), QStringLiteral("o1"));
    }
    theirs << addMessage(db, other, QStringLiteral("user"), QStringLiteral("o2"));

    // -1 and 99 are markers, not indexes, and must be handled before mine[fromIndex], since the
    // list has five elements.
    qint64 from = 0;
    if (fromIndex == -1)
        from = theirs.front();
    else if (fromIndex == 99)
        from = theirs.back() + 1;
    else
        from = mine[fromIndex];

    // Deletes from the given id upwards, that id included: the third message takes itself and the
    // two after it, which makes 3.
    QCOMPARE(db.deleteMessagesFrom(from, session), deleted);

    const QList<qint64> remaining = ids(db.getMessagesForSession(session));
    QCOMPARE(remaining.size(), left);
    // What is left must be the first messages in their old order, not just the right number of
    // them.
    QCOMPARE(remaining, mine.mid(0, left));
    // The other session keeps every message, also those with greater ids.
    QCOMPARE(ids(db.getMessagesForSession(other)), theirs);
}

QTEST_GUILESS_MAIN(TestMessages)
#include "tst_messages.moc"
