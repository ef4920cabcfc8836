/*
 * Runs the app_settings table through a fresh TempDatabase per test, covering inserts, partial
 * updates and refused values. Writes go in as an AppSettingsCompanion, which can leave columns
 * unset, and come back as a complete AppSetting row selected by the id that insert() returned. The
 * last test goes round these types with plain SQL, so that it meets the rules of the table itself.
 */
#include "db/app_database.h"
#include "support/test_helpers.h"

#include <QtTest>

// Qt Test runs each private slot as a test, except that a slot ending in _data first supplies the
// rows for the slot of the same name.
class TestSettingsTable : public QObject {
    Q_OBJECT
private slots:
    void insertFormTakesColumnDefaults();
    void partialUpdateKeepsOtherColumns();
    void missingRequiredColumnsRefusedBeforeSql();
    void booleanColumnsRefuseOtherNumbers_data();
    void booleanColumnsRefuseOtherNumbers();
};

void TestSettingsTable::insertFormTakesColumnDefaults()
{
    TempDatabase t;
    // Taken in whole seconds before the insert, so that a default time cut to seconds still
    // passes: an insert at 1000.9 s stored as 1000 is not below a start of 1000.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const qint64 id = t.db->insert(AppSettingsCompanion::insert(QStringLiteral("http://127.0.0.1:1/v1"),
                                                                QStringLiteral("gpt-4o"), 60, 2048,
                                                                QStringLiteral("LIVE_RECORD")));
    const AppSetting s = *t.db->selectSingleRow<AppSetting>(QStringLiteral("id = ?"), {id});
    QCOMPARE(s.baseUrl, QStringLiteral("http://127.0.0.1:1/v1"));
    QCOMPARE(s.model, QStringLiteral("gpt-4o"));
    QCOMPARE(s.timeoutSeconds, 60);
    QCOMPARE(s.maxTokens, 2048);
    QCOMPARE(s.llmMode, QStringLiteral("LIVE_RECORD"));
    QCOMPARE(s.ttsInitialDelayMs, 60000);
    QCOMPARE(s.ttsTextLeadMs, 1000);
    QCOMPARE(s.sttAutoSend, false);
    QCOMPARE(s.enterToSend, true);
    QCOMPARE(s.studyModeEnabled, false);
    for (const OptText &nullable : {s.providerId, s.ttsModel, s.sttModel, s.ttsAudioPath, s.logDirectory, s.llmLogPath,
                                    s.ttsLogPath, s.locale})
        QCOMPARE(nullable, OptText());
    QVERIFY(s.updatedAt.toSecsSinceEpoch() >= before);
    QVERIFY(s.updatedAt.toSecsSinceEpoch() <= QDateTime::currentSecsSinceEpoch());
}

void TestSettingsTable::partialUpdateKeepsOtherColumns()
{
    TempDatabase t;
    AppSettingsCompanion full = AppSettingsCompanion::insert(QStringLiteral("http://127.0.0.1:1/v1"),
                                                             QStringLiteral("m"), 30, 1000, QStringLiteral("REPLAY"));
    full.providerId = OptText(QStringLiteral("openai"));
    full.ttsModel = OptText(QStringLiteral("tts-1"));
    full.ttsAudioPath = OptText(QStringLiteral("/tmp/audio"));
    full.sttAutoSend = true;
    full.enterToSend = false;
    full.studyModeEnabled = true;
    full.logDirectory = OptText(QStringLiteral("/tmp/logs"));
    // A fixed old time makes the later change to 2000 visible without waiting for the clock.
    full.updatedAt = QDateTime::fromSecsSinceEpoch(1000);
    const qint64 id = t.db->insert(full);
    const AppSetting before = *t.db->selectSingleRow<AppSetting>(QStringLiteral("id = ?"), {id});

    // Only the two columns assigned here may be written; the unset ones must keep what the full
    // insert stored.
    AppSettingsCompanion change;
    change.locale = OptText(QStringLiteral("zh"));
    change.updatedAt = QDateTime::fromSecsSinceEpoch(2000);
    QCOMPARE(t.db->update(change, QStringLiteral("id = ?"), {id}), 1);

    // Comparing the whole row with a patched copy catches a change to any compared column, not
    // just to the two that were updated.
    AppSetting expected = before;
    expected.locale = OptText(QStringLiteral("zh"));
    expected.updatedAt = QDateTime::fromSecsSinceEpoch(2000);
    QCOMPARE(*t.db->selectSingleRow<AppSetting>(QStringLiteral("id = ?"), {id}), expected);

    // Writing no value to a nullable column clears it.
    AppSettingsCompanion clear;
    clear.ttsAudioPath = OptText();
    t.db->update(clear, QStringLiteral("id = ?"), {id});
    QCOMPARE(t.db->selectSingleRow<AppSetting>(QStringLiteral("id = ?"), {id})->ttsAudioPath, OptText());
}

// Model and maxTokens are given but baseUrl, timeoutSeconds and llmMode are not, so insert() must
// throw InvalidDataException and name just the three absent ones.
void TestSettingsTable::missingRequiredColumnsRefusedBeforeSql()
{
    TempDatabase t;
    AppSettingsCompanion partial;
    partial.model = QStringLiteral("m");
    partial.maxTokens = qint64(100);
    try {
        t.db->insert(partial);
        QFAIL("insert without required columns succeeded");
    } catch (const InvalidDataException &e) {
        const QString m = e.message();
        QVERIFY(m.startsWith(QStringLiteral("Sorry, AppSettingsCompanion(")));
        // One joined text also fixes the order of the problems and shows that no other line stands
        // between them.
        QVERIFY(m.contains(QStringLiteral("• baseUrl: This value was required, but isn't present\n"
                                          "• timeoutSeconds: This value was required, but isn't present\n"
                                          "• llmMode: This value was required, but isn't present\n")));
        QVERIFY(!m.contains(QStringLiteral("• model:")));
        QVERIFY(!m.contains(QStringLiteral("• maxTokens:")));
    }
    // The refusal must leave the table empty, with no partly filled row.
    QVERIFY(t.db->selectRows<AppSetting>().empty());
}

void TestSettingsTable::booleanColumnsRefuseOtherNumbers_data()
{
    QTest::addColumn<QString>("column");
    QTest::newRow("stt_auto_send") << QStringLiteral("stt_auto_send");
    QTest::newRow("enter_to_send") << QStringLiteral("enter_to_send");
    QTest::newRow("study_mode_enabled") << QStringLiteral("study_mode_enabled");
}

void TestSettingsTable::booleanColumnsRefuseOtherNumbers()
{
    QFETCH(QString, column);
    TempDatabase t;
    const qint64 id = t.db->insert(AppSettingsCompanion::insert(QStringLiteral("u"), QStringLiteral("m"), 1, 1,
                                                                QStringLiteral("LIVE")));
    // The column name comes from the fixed table above, never from input.
    const QString sql = QStringLiteral("UPDATE app_settings SET \"%1\" = ? WHERE id = ?").arg(column);
    // The value 2 must fail while the same SQL text succeeds with 1 below, which ties the refusal
    // to the value and not to the statement.
    QVERIFY_THROWS_EXCEPTION(std::exception, t.db->customStatement(sql, {2, id}));
    t.db->customStatement(sql, {1, id});
    // No WHERE is needed, because the row inserted above is the only one in this new database.
    const auto row = t.db->select(QStringLiteral("SELECT \"%1\" AS v FROM app_settings").arg(column));
    QCOMPARE(row.front().readInt(QStringLiteral("v")), 1);
}

// The moc output is included after this because the Q_OBJECT class is declared in a .cpp file and
// not in a header.
QTEST_GUILESS_MAIN(TestSettingsTable)
#include "tst_settings_table.moc"
