/*
 * Checks how recorded LLM calls are stored, read back as log entries joined with user names, and
 * copied with changes. Tests of the whole path insert companions built by record() into a fresh
 * temporary database and read them through getLlmLogEntries(). Tests of the reading rules skip the
 * database: they take the readable row from logRow(), overwrite one column and hand it to
 * LlmLogEntry::fromRow(). The createdAt test does both, so that a value has to read alike from a
 * hand-made row and from the table.
 */
#include "db/app_database.h"
#include "db/llm_call_copy.h"
#include "support/test_helpers.h"

#include <QtTest>

namespace {
// Builds a call with fixed contents; hash tells calls apart and must differ between plain inserts
// into one database. The created-at slot is left unset, so a test that depends on the time sets it
// itself.
LlmCallsCompanion record(const QString &hash, std::optional<qint64> teacher = std::nullopt,
                         std::optional<qint64> student = std::nullopt)
{
    auto c = LlmCallsCompanion::insert(hash, QStringLiteral("learn_init"), QStringLiteral("enc:prompt"),
                                       QStringLiteral("model-x"), QStringLiteral("https://llm.invalid/v1"),
                                       QStringLiteral("LIVE_RECORD"));
    c.responseText = OptText(QStringLiteral("enc:answer"));
    // An empty OptText assigned to a slot makes the slot present with the value none, which is not
    // the same as leaving it absent; copyWith() relies on that difference.
    c.responseJson = OptText();
    c.parseValid = OptBool(true);
    c.parseError = OptText();
    c.latencyMs = OptInt(420);
    // Neither id has to belong to an existing user: one test passes an id that was never given out
    // and still expects the call to be stored.
    c.teacherId = teacher;
    c.studentId = student;
    c.courseVersionId = OptInt(3);
    c.sessionId = OptInt(11);
    c.kpKey = OptText(QStringLiteral("1.2"));
    c.action = OptText(QStringLiteral("learn"));
    return c;
}

// A result row as the log statement gives it, for the reading rules alone.
SqlRow logRow()
{
    // The required text columns get a dummy "x" and the optional ones NULL, so the row reads
    // without error and a test can blame the single column it overwrites. created_at may be NULL
    // here although the table forbids it, because no table is involved.
    SqlRow r;
    r.set(QStringLiteral("id"), qlonglong(1));
    for (const char *c : {"call_hash", "prompt_name", "rendered_prompt", "model", "base_url", "mode"})
        r.set(QString::fromLatin1(c), QStringLiteral("x"));
    for (const char *c : {"response_text", "response_json", "parse_valid", "parse_error", "latency_ms", "teacher_id",
                          "student_id", "course_version_id", "session_id", "kp_key", "action", "created_at",
                          "teacher_name", "student_name"})
        r.set(QString::fromLatin1(c), QVariant());
    return r;
}
} // namespace

class TestLlmCalls : public QObject {
    Q_OBJECT
private slots:
    void emptyTableGivesEmptyLog();
    void logCarriesEveryColumnAndUserNames();
    void logIsNewestFirst();
    void recordingTheSameCallAgainReplacesIt();
    void createdAtReading_data();
    void createdAtReading();
    void parseValidReading_data();
    void parseValidReading();
    void wrongTypesFailTheRead_data();
    void wrongTypesFailTheRead();
    void copyWithReplacesOnlyPresentSlots();
};

void TestLlmCalls::emptyTableGivesEmptyLog()
{
    TempDatabase t;
    QVERIFY(t.db->getLlmLogEntries().empty());
}

void TestLlmCalls::logCarriesEveryColumnAndUserNames()
{
    TempDatabase t;
    const qint64 teacher = t.db->createUser(QStringLiteral("ms_li"), QStringLiteral("h"), QStringLiteral("teacher"));
    const qint64 student = t.db->createUser(QStringLiteral("xiaoming"), QStringLiteral("h"), QStringLiteral("student"));
    // This user is deleted again after the calls are stored, which leaves h3 with a student id
    // that no longer leads to a name.
    const qint64 gone = t.db->createUser(QStringLiteral("gone"), QStringLiteral("h"), QStringLiteral("student"));
    const qint64 both = t.db->insert(record(QStringLiteral("h1"), teacher, student));
    const qint64 noStudent = t.db->insert(record(QStringLiteral("h2"), teacher, std::nullopt));
    // teacher + 100 matches no user, so h3 lacks both names: one id never existed, the other is
    // about to vanish.
    const qint64 deletedStudent = t.db->insert(record(QStringLiteral("h3"), teacher + 100, gone));
    t.db->deleteWhere<User>(QStringLiteral("id = ?"), {gone});

    const auto entries = t.db->getLlmLogEntries();
    // All three calls must come back: a missing user may cost an entry its name but not drop the
    // entry from the log.
    QCOMPARE(entries.size(), size_t(3));
    // Keyed by id because the order of the log is checked elsewhere, and these three calls are
    // stored without explicit times.
    QHash<qint64, LlmLogEntry> byId;
    for (const auto &e : entries)
        byId.insert(e.id, e);

    const LlmLogEntry e = byId.value(both);
    // Read straight from the table to compare with the joined entry; this also supplies the
    // creation time, which record() does not set.
    const LlmCall stored = *t.db->selectSingleRow<LlmCall>(QStringLiteral("id = ?"), {both});
    QCOMPARE(e.callHash, QStringLiteral("h1"));
    QCOMPARE(e.promptName, stored.promptName);
    QCOMPARE(e.renderedPrompt, QStringLiteral("enc:prompt"));
    QCOMPARE(e.model, stored.model);
    QCOMPARE(e.baseUrl, stored.baseUrl);
    QCOMPARE(e.responseText, OptText(QStringLiteral("enc:answer")));
    QCOMPARE(e.responseJson, OptText());
    QCOMPARE(e.parseValid, OptBool(true));
    QCOMPARE(e.parseError, OptText());
    QCOMPARE(e.latencyMs, OptInt(420));
    QCOMPARE(e.teacherId, OptInt(teacher));
    QCOMPARE(e.studentId, OptInt(student));
    QCOMPARE(e.courseVersionId, OptInt(3));
    QCOMPARE(e.sessionId, OptInt(11));
    QCOMPARE(e.kpKey, OptText(QStringLiteral("1.2")));
    QCOMPARE(e.action, OptText(QStringLiteral("learn")));
    QCOMPARE(e.createdAt, stored.createdAt);
    QCOMPARE(e.mode, QStringLiteral("LIVE_RECORD"));
    QCOMPARE(e.teacherName, OptText(QStringLiteral("ms_li")));
    QCOMPARE(e.studentName, OptText(QStringLiteral("xiaoming")));

    QCOMPARE(byId.value(noStudent).teacherName, OptText(QStringLiteral("ms_li")));
    QCOMPARE(byId.value(noStudent).studentName, OptText());
    QCOMPARE(byId.value(deletedStudent).teacherName, OptText());
    QCOMPARE(byId.value(deletedStudent).studentName, OptText());
    // The id stays as recorded even though the name is gone, so the log still shows that a student
    // was involved.
    QCOMPARE(byId.value(deletedStudent).studentId, OptInt(gone));
}

void TestLlmCalls::logIsNewestFirst()
{
    TempDatabase t;
    // Stored as mid, new, old, so neither ids upwards (mid, new, old) nor ids downwards (old, new,
    // mid) gives the expected new, mid, old; sorting by time, latest first, does.
    for (const auto &[hash, at] : std::vector<std::pair<QString, qint64>>{{"mid", 2000}, {"new", 3000}, {"old", 1000}}) {
        auto r = record(hash);
        r.createdAt = QDateTime::fromSecsSinceEpoch(at);
        t.db->insert(r);
    }
    QStringList order;
    for (const auto &e : t.db->getLlmLogEntries())
        order << e.callHash;
    QCOMPARE(order, (QStringList{"new", "mid", "old"}));
}

void TestLlmCalls::recordingTheSameCallAgainReplacesIt()
{
    TempDatabase t;
    const qint64 first = t.db->insert(record(QStringLiteral("same")), InsertMode::OrReplace);
    // An unrelated call in between shows that replacing goes by hash: two entries must remain at
    // the end, this one and the second "same".
    t.db->insert(record(QStringLiteral("other")), InsertMode::OrReplace);
    auto again = record(QStringLiteral("same"));
    again.responseText = OptText(QStringLiteral("enc:second"));
    const qint64 second = t.db->insert(again, InsertMode::OrReplace);
    // Replacing gives the call a new, greater id instead of updating the old row, so an id kept
    // from the first insert no longer finds it.
    QVERIFY(second > first);

    const auto entries = t.db->getLlmLogEntries();
    QCOMPARE(entries.size(), size_t(2));
    // Counted so that the checks inside the loop cannot pass merely because no entry had the hash.
    int same = 0;
    for (const auto &e : entries) {
        if (e.callHash == QStringLiteral("same")) {
            ++same;
            QCOMPARE(e.id, second);
            QCOMPARE(e.responseText, OptText(QStringLiteral("enc:second")));
        }
    }
    QCOMPARE(same, 1);
    // A plain insert of a recorded hash is refused by the unique key.
    QVERIFY_THROWS_EXCEPTION(std::exception, t.db->insert(record(QStringLiteral("same"))));
}

void TestLlmCalls::createdAtReading_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QDateTime>("expected"); // invalid: the moment of reading
    const QDateTime nov2023 = QDateTime::fromSecsSinceEpoch(1700000000);
    // Integers are told apart by size: up to and including 20000000000 they count as seconds,
    // above it as milliseconds. So 1700000000 and 1700000000000 give the same moment.
    QTest::newRow("seconds") << QVariant(qlonglong(1700000000)) << nov2023;
    QTest::newRow("milliseconds") << QVariant(qlonglong(1700000000000)) << nov2023;
    QTest::newRow("boundary counts seconds") << QVariant(qlonglong(20000000000))
                                             << QDateTime::fromSecsSinceEpoch(20000000000);
    // One more than the row before turns a moment in the year 2603 into one in August 1970, which
    // pins the comparison to the exact value.
    QTest::newRow("just above the boundary counts milliseconds")
        << QVariant(qlonglong(20000000001)) << QDateTime::fromMSecsSinceEpoch(20000000001);
    QTest::newRow("local text") << QVariant(QStringLiteral("2024-05-01 10:00:00"))
                                << QDateTime(QDate(2024, 5, 1), QTime(10, 0));
    QTest::newRow("text with zone") << QVariant(QStringLiteral("2024-05-01T10:00:00Z"))
                                    << QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC);
    QTest::newRow("date only") << QVariant(QStringLiteral("2024-05-01")) << QDateTime(QDate(2024, 5, 1), QTime(0, 0));
    QTest::newRow("not a date") << QVariant(QStringLiteral("yesterday")) << QDateTime();
    QTest::newRow("impossible date") << QVariant(QStringLiteral("2024-02-30 10:00:00")) << QDateTime();
    QTest::newRow("null") << QVariant() << QDateTime();
    // A real number is not cut down to whole seconds; like NULL and unreadable text it falls back
    // to the moment of reading.
    QTest::newRow("real number") << QVariant(1700000000.5) << QDateTime();
}

void TestLlmCalls::createdAtReading()
{
    QFETCH(QVariant, stored);
    QFETCH(QDateTime, expected);
    SqlRow row = logRow();
    row.set(QStringLiteral("created_at"), stored);
    // Taken before the read so that a fallback to the current time can be checked as lying between
    // this moment and one taken afterwards.
    const QDateTime before = QDateTime::currentDateTime();
    const LlmLogEntry e = LlmLogEntry::fromRow(row);
    if (expected.isValid()) {
        QCOMPARE(e.createdAt, expected);
    } else {
        QVERIFY(e.createdAt >= before && e.createdAt <= QDateTime::currentDateTime());
    }

    // The same value stored in the table reads the same way through the log.
    if (stored.isNull())
        return; // created_at is NOT NULL
    TempDatabase t;
    const qint64 id = t.db->insert(record(QStringLiteral("h")));
    // Written with a raw statement because the companion's slot takes a QDateTime, while these
    // rows need plain integers, reals and text in the column.
    t.db->customStatement(QStringLiteral("UPDATE llm_calls SET created_at = ? WHERE id = ?"), {stored, id});
    const auto entries = t.db->getLlmLogEntries();
    QCOMPARE(entries.size(), size_t(1));
    // For values that fall back to the current time, this half checks just that the entry still
    // comes back.
    if (expected.isValid())
        QCOMPARE(entries.front().createdAt, expected);
}

void TestLlmCalls::parseValidReading_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("expected");
    QTest::newRow("1") << QVariant(qlonglong(1)) << "true";
    QTest::newRow("0") << QVariant(qlonglong(0)) << "false";
    // Not the usual "non-zero is true": of the integers tried here, 1 alone reads as true.
    QTest::newRow("2") << QVariant(qlonglong(2)) << "false";
    QTest::newRow("NULL") << QVariant() << "none";
    // Text is no error in this column, even "1"; it reads as no value, unlike text in latency_ms,
    // which makes the read fail.
    QTest::newRow("text") << QVariant(QStringLiteral("1")) << "none";
}

void TestLlmCalls::parseValidReading()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, expected);
    SqlRow row = logRow();
    row.set(QStringLiteral("parse_valid"), stored);
    const OptBool v = LlmLogEntry::fromRow(row).parseValid;
    // Spelled out as three words because an unset optional and one holding false must not be
    // confused.
    QCOMPARE(v ? (*v ? QStringLiteral("true") : QStringLiteral("false")) : QStringLiteral("none"), expected);
}

void TestLlmCalls::wrongTypesFailTheRead_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("NULL call hash") << "call_hash" << QVariant();
    QTest::newRow("number as call hash") << "call_hash" << QVariant(qlonglong(5));
    QTest::newRow("NULL mode") << "mode" << QVariant();
    QTest::newRow("text id") << "id" << QVariant(QStringLiteral("1"));
    // Optional columns accept NULL, as the row from logRow() shows, but a value of the wrong type
    // is still refused.
    QTest::newRow("text latency") << "latency_ms" << QVariant(QStringLiteral("fast"));
    QTest::newRow("number as response") << "response_text" << QVariant(qlonglong(1));
}

// Reads the untouched row first: were that to throw, an exception after the change would say
// nothing about the changed column.
void TestLlmCalls::wrongTypesFailTheRead()
{
    QFETCH(QString, column);
    QFETCH(QVariant, value);
    SqlRow row = logRow();
    LlmLogEntry::fromRow(row); // the base row reads
    row.set(column, value);
    QVERIFY_THROWS_EXCEPTION(FormatException, LlmLogEntry::fromRow(row));
}

void TestLlmCalls::copyWithReplacesOnlyPresentSlots()
{
    TempDatabase t;
    const qint64 id = t.db->insert(record(QStringLiteral("h")));
    const LlmCall row = *t.db->selectSingleRow<LlmCall>(QStringLiteral("id = ?"), {id});

    // Starts with every slot absent; the three assigned below are the ones allowed to change the
    // copy.
    LlmCallsCompanion changes;
    changes.renderedPrompt = QStringLiteral("plain prompt");
    changes.responseText = OptText();                             // present, set to none
    changes.parseError = OptText(QStringLiteral("plain error"));  // present, set
    const LlmCall copy = copyWith(row, changes);

    // Built from the whole original row, so the comparison also catches a field that copyWith()
    // changed without being asked.
    LlmCall expected = row;
    expected.renderedPrompt = QStringLiteral("plain prompt");
    expected.responseText = std::nullopt;
    expected.parseError = QStringLiteral("plain error");
    QCOMPARE(copy, expected);
    // With no slot present the copy must equal the original.
    QCOMPARE(copyWith(row, LlmCallsCompanion()), row);
}

QTEST_GUILESS_MAIN(TestLlmCalls)
#include "tst_llm_calls.moc"
