/*
 * Checks how a progress display turns its inputs into a whole percent from 0 to 100, and how a
 * fraction becomes a colour between grey and green. Qt Test pairs each test slot with the slot of
 * the same name plus _data, and runs the test once per row. Values travel by column name, so each
 * QFETCH must match an addColumn in both name and type.
 */
#include "ui/pages/skilltree/progress_display.h"

#include <QtTest>

class TestProgressDisplay : public QObject {
    Q_OBJECT
private slots:
    void percent_data();
    void percent();
    void colour_data();
    void colour();
};

void TestProgressDisplay::percent_data()
{
    QTest::addColumn<bool>("lit");
    QTest::addColumn<qint64>("stored");
    QTest::addColumn<QVariant>("level"); // invalid: no level
    QTest::addColumn<int>("expected");

    // Each streamed value must have its column's exact type, hence the qint64 casts.
    QTest::newRow("lit beats an easy level") << true << qint64(10) << QVariant(QStringLiteral("easy")) << 100;
    QTest::newRow("hard with blanks") << false << qint64(0) << QVariant(QStringLiteral("  hard ")) << 100;
    QTest::newRow("HARD in capitals") << false << qint64(20) << QVariant(QStringLiteral("HARD")) << 100;
    QTest::newRow("MEDIUM in capitals") << false << qint64(0) << QVariant(QStringLiteral("MEDIUM")) << 66;
    // A known level replaces the stored percent even when that lowers it: 90 becomes 33.
    QTest::newRow("easy below the stored percent") << false << qint64(90) << QVariant(QStringLiteral("easy")) << 33;
    QTest::newRow("unknown level") << false << qint64(45) << QVariant(QStringLiteral("expert")) << 45;
    // A null QString still makes a valid QVariant, so this row passes an empty string, while the
    // next passes nullopt.
    QTest::newRow("empty level") << false << qint64(45) << QVariant(QString()) << 45;
    QTest::newRow("no level") << false << qint64(45) << QVariant() << 45;
    QTest::newRow("negative percent") << false << qint64(-5) << QVariant() << 0;
    QTest::newRow("percent above 100") << false << qint64(250) << QVariant() << 100;
    // Clamping must precede narrowing to int: the low 32 bits of this value are all ones, which
    // would read as -1 and give 0.
    QTest::newRow("huge percent") << false << std::numeric_limits<qint64>::max() << QVariant() << 100;
    QTest::newRow("un-lit but hard") << false << qint64(0) << QVariant(QStringLiteral("hard")) << 100;
}

void TestProgressDisplay::percent()
{
    QFETCH(bool, lit);
    QFETCH(qint64, stored);
    QFETCH(QVariant, level);
    QFETCH(int, expected);
    const std::optional<QString> questionLevel =
        level.isValid() ? std::optional<QString>(level.toString()) : std::nullopt;
    QCOMPARE(resolveProgressDisplayPercent(lit, stored, questionLevel), expected);
}

void TestProgressDisplay::colour_data()
{
    QTest::addColumn<double>("fraction");
    QTest::addColumn<QColor>("expected");
    const QColor grey(0xE0, 0xE0, 0xE0);
    const QColor green(0x81, 0xC7, 0x84);
    QTest::newRow("0 is grey") << 0.0 << grey;
    QTest::newRow("1 is green") << 1.0 << green;
    // (E0+81)/2 = B0.5, (E0+C7)/2 = D3.5, (E0+84)/2 = B2
    QTest::newRow("half way") << 0.5 << QColor(0xB1, 0xD4, 0xB2);
    QTest::newRow("below 0") << -0.3 << grey;
    QTest::newRow("above 1") << 1.7 << green;
    // NaN compares false with both bounds, so std::clamp alone would let it through.
    QTest::newRow("not a number") << std::nan("") << grey;
}

void TestProgressDisplay::colour()
{
    QFETCH(double, fraction);
    QFETCH(QColor, expected);
    const QColor c = resolveProgressDisplayColor(fraction);
    // Comparing #AARRGGBB names covers alpha too, ignores differences finer than 8 bits per
    // channel, and prints readable colours on failure.
    QCOMPARE(c.name(QColor::HexArgb), expected.name(QColor::HexArgb));
}

// QColor is a plain value type, so no GUI application is needed.
QTEST_GUILESS_MAIN(TestProgressDisplay)
#include "tst_progress_display.moc"
