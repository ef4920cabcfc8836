// ISO-8601 times as the database layer reads them: the direct reading of the
// common forms must give what the regular expression gives, value, zone and
// all, and leave every other text to it.
#include "db/db_time.h"

#include <QtTest>

class TestDbTime : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls the slot with the _data suffix first, then runs the slot of the same name once
    // for each row added there, so the two names must keep matching.
    void directReadingAgreesWithExpression_data();
    void directReadingAgreesWithExpression();
};

void TestDbTime::directReadingAgreesWithExpression_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("expected"); // invalid: none

    const QDate day(2026, 1, 2);
    const QTime clock(3, 4, 5);
    // Adds ms to 03:04:05.000, so utc(678) is 03:04:05.678 in UTC.
    const auto utc = [&](int ms) { return QDateTime(day, clock.addMSecs(ms), Qt::UTC); };
    // Takes seconds east of UTC, so the "-0530" row passes -(5 * 3600 + 30 * 60) = -19800.
    const auto offset = [&](int seconds) { return QDateTime(day, clock, Qt::OffsetFromUTC, seconds); };
    const QDateTime none;

    QTest::newRow("server form") << "2026-01-02T03:04:05.678Z" << utc(678);
    QTest::newRow("no fraction") << "2026-01-02T03:04:05Z" << utc(0);
    QTest::newRow("lower-case z") << "2026-01-02T03:04:05.5z" << utc(500);
    // Nine digits are still read, and since QDateTime holds milliseconds .123456789 is expected as
    // 123; a tenth digit makes the whole text unreadable.
    QTest::newRow("nine fraction digits") << "2026-01-02T03:04:05.123456789Z" << utc(123);
    QTest::newRow("ten fraction digits") << "2026-01-02T03:04:05.1234567890Z" << none;
    QTest::newRow("comma fraction") << "2026-01-02T03:04:05,250Z" << utc(250);
    QTest::newRow("dot without digits") << "2026-01-02T03:04:05.Z" << none;
    // With no zone in the text the expected value is in the machine's local time, hence a
    // QDateTime built without a spec.
    QTest::newRow("blank separator, local") << "2026-01-02 03:04:05" << QDateTime(day, clock);
    QTest::newRow("no seconds, local") << "2026-01-02T03:04" << QDateTime(day, QTime(3, 4));
    QTest::newRow("date only, local") << "2026-01-02" << QDateTime(day, QTime(0, 0));
    QTest::newRow("date with zone") << "2026-01-02Z" << QDateTime(day, QTime(0, 0), Qt::UTC);
    QTest::newRow("offset with colon") << "2026-01-02T03:04:05+08:00" << offset(8 * 3600);
    QTest::newRow("offset without colon") << "2026-01-02T03:04:05-0530" << offset(-(5 * 3600 + 30 * 60));
    QTest::newRow("offset hours only") << "2026-01-02T03:04:05+08" << offset(8 * 3600);
    // Expected as Qt::UTC rather than as an offset of zero seconds, which matters because the test
    // compares timeSpec too.
    QTest::newRow("zero offset") << "2026-01-02T03:04:05+00:00" << utc(0);
    QTest::newRow("blank before zone") << "2026-01-02T03:04:05 +08:00" << offset(8 * 3600);
    QTest::newRow("blanks around") << "  2026-01-02T03:04:05Z \n" << utc(0);
    QTest::newRow("offset colon without minutes") << "2026-01-02T03:04:05+08:" << none;
    QTest::newRow("offset out of range") << "2026-01-02T03:04:05+24:00" << none;
    QTest::newRow("offset minutes out of range") << "2026-01-02T03:04:05+08:60" << none;
    QTest::newRow("no such day") << "2026-02-30T00:00:00Z" << none;
    QTest::newRow("no such hour") << "2026-01-02T24:00:00Z" << none;
    QTest::newRow("short fields") << "2026-1-2" << none;
    QTest::newRow("trailing text") << "2026-01-02T03:04:05Zx" << none;
    // These are digits to Unicode-aware checks such as QChar::isDigit, so a reader must accept 0
    // to 9 alone to refuse them.
    QTest::newRow("other digits") << QString::fromUtf8("٢٠٢٦-01-02") << none;
    QTest::newRow("empty") << "" << none;
    QTest::newRow("words") << "not a time" << none;
}

void TestDbTime::directReadingAgreesWithExpression()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, expected);
    const std::optional<QDateTime> direct = dbtime::parseIsoDateTime(text);
    const std::optional<QDateTime> byExpression = dbtime::parseIsoDateTimeByExpression(text);
    // An invalid expected date stands for "no value". This comes first so that both optionals are
    // known to be filled, or both empty, before either is dereferenced.
    QCOMPARE(direct.has_value(), expected.isValid());
    QCOMPARE(byExpression.has_value(), direct.has_value());
    if (!direct)
        return;
    // QDateTime equality compares moments, so 03:04:05+08:00 equals 19:04:05Z of the day before;
    // the spec and the offset therefore need comparisons of their own.
    QCOMPARE(*direct, expected);
    QCOMPARE(direct->timeSpec(), expected.timeSpec());
    QCOMPARE(direct->offsetFromUtc(), expected.offsetFromUtc());
    QCOMPARE(*byExpression, *direct);
    QCOMPARE(byExpression->timeSpec(), direct->timeSpec());
    QCOMPARE(byExpression->offsetFromUtc(), direct->offsetFromUtc());
}

QTEST_GUILESS_MAIN(TestDbTime)
#include "tst_db_time.moc"
