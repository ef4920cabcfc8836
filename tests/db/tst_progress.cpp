/*
 * Checks how AppDatabase merges, writes, lists and watches the rows of progress_entries. Most
 * cases are data rows that hold the stored state, the input and the result as compact strings:
 * stateRow turns such a string into a row, one database call runs against a TempDatabase, and
 * describe turns the stored row back into a string to compare. For a time expected as "now", the
 * start of the operation is taken with opStart before the call. Two merges are told apart
 * throughout: the one for downloaded rows, which weighs strength before time, and the one for
 * clashing rows, which lets time alone decide about the details. The rank rules are checked both
 * directly and through the SQL that applies them.
 */
#include "db/app_database.h"
#include "support/test_helpers.h"
#include "watch_recorder.h"

#include <QtTest>

// Progress states are written as "lit|percent|level|summary|raw|valid|at":
// "-" is NULL, lit and valid are 0 or 1, at is whole seconds since the epoch
// or "now" (the time of the operation).
namespace {
// An empty string gives a present, empty text, so a field can tell "" from NULL.
OptText optText(const QString &s) { return s == u'-' ? OptText() : OptText(s); }
OptBool optBool(const QString &s) { return s == u'-' ? OptBool() : OptBool(s == u'1'); }
// A field that is not a number becomes 0 without an error, as toLongLong does, so a typing slip in
// the data shows up only in the compared result.
OptInt optInt(const QString &s) { return s == u'-' ? OptInt() : OptInt(s.toLongLong()); }
QString text(const OptText &v) { return v ? *v : QStringLiteral("-"); }

// Student, course version and key are the values a new row needs; the seven fields of the state
// fill the other columns as they stand, with no bounding or trimming, so a test can store values
// such as 150 percent.
ProgressEntriesCompanion stateRow(qint64 student, qint64 cv, const QString &key, const QString &state)
{
    const QStringList p = state.split(u'|');
    Q_ASSERT(p.size() == 7);
    auto row = ProgressEntriesCompanion::insert(student, cv, key);
    row.lit = p[0] == u'1';
    row.litPercent = p[1].toLongLong();
    row.questionLevel = optText(p[2]);
    row.summaryText = optText(p[3]);
    row.summaryRawResponse = optText(p[4]);
    row.summaryValid = optBool(p[5]);
    // The time must be a number here. The word "now" is meant for expected states and would turn
    // into second 0.
    row.updatedAt = QDateTime::fromSecsSinceEpoch(p[6].toLongLong());
    return row;
}

// The reverse of stateRow, except that a time from opStart up to one second from now is written as
// "now". A caller that expects a fixed time passes a start one hour ahead: no time can then lie in
// the window, and the seconds are always printed.
QString describe(const ProgressEntry &e, const QDateTime &opStart)
{
    const bool isNow = e.updatedAt >= opStart && e.updatedAt <= QDateTime::currentDateTime().addSecs(1);
    return QStringList{e.lit ? "1" : "0", QString::number(e.litPercent), text(e.questionLevel), text(e.summaryText),
                       text(e.summaryRawResponse), e.summaryValid ? (*e.summaryValid ? "1" : "0") : "-",
                       isNow ? QStringLiteral("now") : QString::number(e.updatedAt.toSecsSinceEpoch())}
        .join(u'|');
}

// Stored times are cut to whole seconds, so a row written at 5.7 s reads as 5 s and would seem
// older than an exact start. Cutting the start as well and going back one more second, here to 4
// s, keeps such a row inside the window.
QDateTime opStart() { return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 1); }

// Sorting makes the comparison independent of the order in which the query returns the rows.
// Expected lists must therefore be in code unit order: digits come before the underscore, and the
// underscore before small letters.
QStringList keys(const std::vector<ProgressEntry> &rows)
{
    QStringList out;
    for (const auto &r : rows)
        out << r.kpKey;
    out.sort();
    return out;
}

// Key of the row in which upsertTreeViewState keeps its text. It lives among the progress rows, so
// reads for synchronisation have to leave it out, while the watcher delivers it.
const QString kViewState = QStringLiteral("__view_state__");
} // namespace

class TestProgress : public QObject {
    Q_OBJECT
    // One file for the cases that each use a key of their own.
    std::unique_ptr<TempDatabase> m_shared;

private slots:
    // merge rules
    void strengthAndLevelRanks_data();
    void strengthAndLevelRanks();
    void mergeQuestionLevel_data();
    void mergeQuestionLevel();
    void summaryMerge_data();
    void summaryMerge();
    void syncMerge_data();
    void syncMerge();
    void syncMergeOverValuesWrittenElsewhere_data();
    void syncMergeOverValuesWrittenElsewhere();
    void syncMergeOfNewAndKnownRowsInTurn();
    void emptyTextsAreStoredAsTexts();
    void levelRankInStatementsMatchesTheMergeRule_data();
    void levelRankInStatementsMatchesTheMergeRule();
    void syncMergeRanksStoredLevelsAsTheRules_data();
    void syncMergeRanksStoredLevelsAsTheRules();
    void clashMerge_data();
    void clashMerge();
    // plain writes
    void setProgressLitSetsExactlyWhatItIsGiven();
    void upsertProgressDifficulty_data();
    void upsertProgressDifficulty();
    void upsertProgressDifficultyKeepsOtherColumns();
    void upsertTreeViewStateReplacesTheRow();
    // reads for synchronisation
    void listProgressEntriesForSyncUpload();
    void listProgressEntriesForChapterSyncUpload_data();
    void listProgressEntriesForChapterSyncUpload();
    void getLatestProgressUpdatedAtForSync();
    void changeTimesByRemoteCourse();
    void watchProgressForCourse();
};

// Strength is the percent, bounded to 0 to 100, times ten plus the level rank: 50 with Medium
// gives 500 + 2 = 502. As the rank is at most 3, a level can break a tie between equal percents
// but never outweigh one percent.
void TestProgress::strengthAndLevelRanks_data()
{
    QTest::addColumn<qint64>("percent");
    QTest::addColumn<QString>("level");
    QTest::addColumn<int>("levelRank");
    QTest::addColumn<int>("strength");
    QTest::newRow("hard") << qint64(0) << "hard" << 3 << 3;
    QTest::newRow("upper case HARD") << qint64(0) << "HARD" << 3 << 3;
    // The rank ignores case but not blanks. upsertProgressDifficulty trims before it stores, so a
    // padded level can only come from another way of writing.
    QTest::newRow("padded hard is not trimmed") << qint64(0) << " hard" << 0 << 0;
    QTest::newRow("Medium") << qint64(50) << "Medium" << 2 << 502;
    QTest::newRow("easy") << qint64(33) << "easy" << 1 << 331;
    QTest::newRow("other word") << qint64(66) << "expert" << 0 << 660;
    QTest::newRow("no level") << qint64(100) << "-" << 0 << 1000;
    QTest::newRow("percent above 100 is bounded") << qint64(150) << "hard" << 3 << 1003;
    QTest::newRow("negative percent is bounded") << qint64(-5) << "easy" << 1 << 1;
}

void TestProgress::strengthAndLevelRanks()
{
    QFETCH(qint64, percent);
    QFETCH(QString, level);
    QFETCH(int, levelRank);
    QFETCH(int, strength);
    QCOMPARE(AppDatabase::_questionLevelRank(optText(level)), levelRank);
    QCOMPARE(AppDatabase::_progressStrengthRank(percent, optText(level)), strength);
}

// A stored level without a rank gives way to whatever comes in, even to none. Otherwise the higher
// rank wins, a tie keeps the stored text, and the winner keeps its own spelling.
void TestProgress::mergeQuestionLevel_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("incoming");
    QTest::addColumn<QString>("merged");
    QTest::newRow("incoming none keeps stored") << "medium" << "-" << "medium";
    QTest::newRow("stored none takes incoming") << "-" << "easy" << "easy";
    // Here a stored text is lost to NULL on purpose of the rule: "expert" has rank 0 and counts as
    // no level at all.
    QTest::newRow("unranked stored takes incoming none") << "expert" << "-" << "-";
    QTest::newRow("unranked stored takes unranked incoming") << "expert" << "master" << "master";
    QTest::newRow("ranked stored ignores unranked incoming") << "easy" << "expert" << "easy";
    QTest::newRow("higher incoming wins as written") << "medium" << "HARD" << "HARD";
    QTest::newRow("equal rank keeps stored text") << "Hard" << "hard" << "Hard";
    QTest::newRow("lower incoming loses") << "hard" << "easy" << "hard";
}

void TestProgress::mergeQuestionLevel()
{
    QFETCH(QString, stored);
    QFETCH(QString, incoming);
    QFETCH(QString, merged);
    QCOMPARE(text(AppDatabase::_mergeQuestionLevel(optText(stored), optText(incoming))), merged);
}

// Whatever the input, the summary text is replaced, the raw response becomes NULL, valid becomes 1
// and the time becomes now. Lit and percent can only rise, and a level changes only when one is
// given.
void TestProgress::summaryMerge_data()
{
    // input: "verdict|percent|level|summary"
    QTest::addColumn<QString>("stored");   // "" when there is no row
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("new row, lit, no percent") << "" << "1|-|-|good" << "1|100|-|good|-|1|now";
    QTest::newRow("new row, no verdict, no percent") << "" << "-|-|-|meh" << "0|0|-|meh|-|1|now";
    // Neither the 150 nor the blank after Hard is changed, unlike in the merge from
    // synchronisation, which bounds the percent of a new row to 100.
    QTest::newRow("new row keeps percent and level unchanged")
        << "" << "0|150|Hard |s" << "0|150|Hard |s|-|1|now";
    // The percent stays at the larger of 66 and 20, the verdict 0 does not clear lit, and the
    // missing level leaves hard in place. Valid still goes from 0 to 1, since the new summary
    // replaces the old one.
    QTest::newRow("weaker summary never lowers progress")
        << "1|66|hard|old|raw|0|1000" << "0|20|-|new" << "1|66|hard|new|-|1|now";
    // A given level wins even with a lower rank, so hard becomes easy here. The merge from
    // synchronisation would keep hard.
    QTest::newRow("given level replaces a higher one")
        << "0|10|hard|old|-|1|1000" << "0|30|easy|new" << "0|30|easy|new|-|1|now";
    // With no percent given, a lit verdict stands for 100, and the larger of 40 and 100 is stored.
    QTest::newRow("lit verdict without percent counts 100")
        << "0|40|medium|old|-|-|1000" << "1|-|-|new" << "1|100|medium|new|-|1|now";
    // A missing summary is written as NULL rather than read as "keep the old one", and valid is 1
    // all the same.
    QTest::newRow("no summary text clears it")
        << "0|40|-|old|raw|1|1000" << "0|40|-|-" << "0|40|-|-|-|1|now";
    QTest::newRow("percent is not bounded") << "0|80|-|old|-|1|1000" << "0|150|-|s" << "0|150|-|s|-|1|now";
}

void TestProgress::summaryMerge()
{
    QFETCH(QString, stored);
    QFETCH(QString, input);
    QFETCH(QString, expected);
    TempDatabase t;
    const QString key = QStringLiteral("1.2");
    // An empty stored state leaves the table empty, so the same test body covers both the insert
    // and the update.
    if (!stored.isEmpty())
        t.db->insert(stateRow(7, 3, key, stored));
    const QStringList in = input.split(u'|');
    const QDateTime start = opStart();
    t.db->upsertProgressSummary(7, 3, key, optBool(in[0]), optInt(in[1]), optText(in[2]), optText(in[3]));
    const auto row = t.db->getProgress(7, 3, key);
    QVERIFY(row);
    QCOMPARE(describe(*row, start), expected);
    // A second row for the same student, course version and key would mean that the update was
    // stored as an insert.
    QCOMPARE(t.db->selectRows<ProgressEntry>().size(), size_t(1));
}

// Two decisions are made apart from each other. Lit, percent and level each rise to the better of
// both sides; summary, raw response, valid and time move together, and only if the incoming row is
// stronger, or equally strong and newer.
void TestProgress::syncMerge_data()
{
    QTest::addColumn<QString>("stored");   // "" when there is no row
    QTest::addColumn<QString>("incoming"); // a full state; its time is the sender's
    QTest::addColumn<QString>("expected");
    // A new row keeps lit as it was sent, even at 100 percent. Lighting at 100 belongs to the
    // merge with a stored row, as a later case shows.
    QTest::newRow("new row: percent 100 does not light it")
        << "" << "0|100|easy|s|raw|0|1500" << "0|100|easy|s|raw|0|1500";
    QTest::newRow("new row: percent bounded above") << "" << "1|150|-|-|-|-|1500" << "1|100|-|-|-|-|1500";
    QTest::newRow("new row: percent bounded below") << "" << "0|-5|-|-|-|-|1500" << "0|0|-|-|-|-|1500";
    // Strength is 661 stored against 403 incoming, so the later time 2000 does not count and the
    // details keep their time of 1000. Lit and the level hard are still taken over.
    QTest::newRow("weaker but newer raises lit and level, keeps details")
        << "0|66|easy|S|sr|1|1000" << "1|40|hard|I|ir|0|2000" << "1|66|hard|S|sr|1|1000";
    // 661 beats 401, so the details are taken and the stored time goes back from 2000 to 1000. A
    // row's time belongs to its details, not to the last merge.
    QTest::newRow("stronger but older takes details and its time")
        << "0|40|easy|S|sr|1|2000" << "0|66|easy|I|ir|0|1000" << "0|66|easy|I|ir|0|1000";
    // 402 against 401: the level rank alone makes the incoming row stronger, although it is the
    // older one.
    QTest::newRow("a level rank breaks a percent tie")
        << "0|40|easy|S|sr|1|2000" << "0|40|medium|I|-|-|1000" << "0|40|medium|I|-|-|1000";
    // EASY ranks like easy, so both sides have 401. An equal time is not newer, hence the stored
    // details and the stored spelling stay.
    QTest::newRow("equal strength, same time: stored details stay")
        << "0|40|easy|S|sr|1|1000" << "0|40|EASY|I|ir|0|1000" << "0|40|easy|S|sr|1|1000";
    QTest::newRow("equal strength, a second later: details replaced, NULLs too")
        << "0|40|easy|S|sr|1|1000" << "0|40|easy|-|-|-|1001" << "0|40|easy|-|-|-|1001";
    // Neither side is lit, but the merged percent reaches 100, and that lights the row.
    QTest::newRow("merged percent 100 lights the row")
        << "0|40|-|S|-|1|1000" << "0|100|-|I|-|1|2000" << "1|100|-|I|-|1|2000";
    // For the strength the stored 150 counts as 100, giving 1000 against 100. The stored value
    // itself is not cut back to 100.
    QTest::newRow("stored percent above 100 stays and lights")
        << "0|150|-|S|-|1|1000" << "0|10|-|I|-|1|2000" << "1|150|-|S|-|1|1000";
    QTest::newRow("lit is never cleared") << "1|100|hard|S|-|1|1000" << "0|0|-|I|-|0|2000" << "1|100|hard|S|-|1|1000";
}

void TestProgress::syncMerge()
{
    QFETCH(QString, stored);
    QFETCH(QString, incoming);
    QFETCH(QString, expected);
    TempDatabase t;
    const QString key = QStringLiteral("2.1");
    if (!stored.isEmpty())
        t.db->insert(stateRow(7, 3, key, stored));
    const QStringList in = incoming.split(u'|');
    t.db->upsertProgressFromSync(7, 3, key, in[0] == u'1', in[1].toLongLong(), optText(in[2]), optText(in[3]),
                                 optText(in[4]), optBool(in[5]), QDateTime::fromSecsSinceEpoch(in[6].toLongLong()));
    const auto row = t.db->getProgress(7, 3, key);
    QVERIFY(row);
    // The start one hour ahead makes describe print the seconds, so a merge that wrote the current
    // time instead of the sender's would fail here.
    QCOMPARE(describe(*row, QDateTime::currentDateTime().addSecs(3600)), expected);
    QCOMPARE(t.db->selectRows<ProgressEntry>().size(), size_t(1));
}

void TestProgress::syncMergeOverValuesWrittenElsewhere_data()
{
    // A stored row changed outside the system; the merge reads it by the
    // kind rules, as every other read does.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("change"); // SQL assignment applied to the stored row
    QTest::addColumn<QString>("incoming");
    QTest::addColumn<QString>("expected"); // "" when the merge fails
    // Read as 42: as strong as the incoming row, which is newer.
    QTest::newRow("real percent is truncated")
        << "0|40|easy|S|sr|1|1000" << "lit_percent = 42.9" << "0|42|easy|I|ir|0|2000" << "0|42|easy|I|ir|0|2000";
    // Without a rank the stored strength is 400, still above the incoming 101, so the details
    // stay. The level is decided separately, and there the unranked value gives way to easy.
    QTest::newRow("numeric level has no rank")
        << "0|40|hard|S|sr|1|1000" << "question_level = 3" << "0|10|easy|I|ir|0|900" << "0|40|easy|S|sr|1|1000";
    // Both times read as 1500 and both strengths are 401, so the incoming row is not newer and the
    // details stay. The time is written back without its fraction.
    QTest::newRow("real time is truncated")
        << "0|40|easy|S|sr|1|1000" << "updated_at = 1500.9" << "0|40|easy|I|ir|0|1500" << "0|40|easy|S|sr|1|1500";
    QTest::newRow("unreadable percent fails the merge")
        << "0|40|easy|S|sr|1|1000" << "lit_percent = 'lots'" << "0|50|easy|I|ir|0|2000" << "";
}

void TestProgress::syncMergeOverValuesWrittenElsewhere()
{
    QFETCH(QString, stored);
    QFETCH(QString, change);
    QFETCH(QString, incoming);
    QFETCH(QString, expected);
    TempDatabase t;
    const QString key = QStringLiteral("2.1");
    t.db->insert(stateRow(7, 3, key, stored));
    // The change is pasted in as SQL, so the data must carry its own quotes. No WHERE is needed,
    // as the table holds a single row.
    t.db->customStatement(QStringLiteral("UPDATE progress_entries SET ") + change);
    const QStringList in = incoming.split(u'|');
    // Kept in one place because it is run both inside the exception check and as a plain call.
    auto merge = [&] {
        t.db->upsertProgressFromSync(7, 3, key, in[0] == u'1', in[1].toLongLong(), optText(in[2]), optText(in[3]),
                                     optText(in[4]), optBool(in[5]),
                                     QDateTime::fromSecsSinceEpoch(in[6].toLongLong()));
    };
    if (expected.isEmpty()) {
        QVERIFY_THROWS_EXCEPTION(FormatException, merge());
        // Read with a plain statement, since the column now holds text where a typed row expects a
        // number. Finding the same text shows that the failed merge did not overwrite it.
        QCOMPARE(t.db->select(QStringLiteral("SELECT lit_percent AS p FROM progress_entries")).front().value("p"),
                 QVariant(QStringLiteral("lots")));
        return;
    }
    merge();
    const auto row = t.db->getProgress(7, 3, key);
    QVERIFY(row);
    QCOMPARE(describe(*row, QDateTime::currentDateTime().addSecs(3600)), expected);
}

void TestProgress::syncMergeOfNewAndKnownRowsInTurn()
{
    // A download mixes rows this device has with new ones, in any order.
    TempDatabase t;
    AppDatabase &db = *t.db;
    // The recorder is connected before the transaction and its first delivery is drained, so the
    // count taken next contains nothing caused by the merges.
    WatchRecorder<std::vector<ProgressEntry>> rec(db.watchProgressForCourse(7, 3));
    drainEvents();
    const int before = rec.count();
    // Here the time is in milliseconds, unlike in the state strings. It is also put into the
    // summary text, so the stored row tells which call supplied its details.
    auto merge = [&db](const QString &key, qint64 percent, const QString &level, qint64 at) {
        db.upsertProgressFromSync(7, 3, key, false, percent, level, key + QStringLiteral(" at ") + QString::number(at),
                                  std::nullopt, true, QDateTime::fromMSecsSinceEpoch(at));
    };
    // The calls depend on each other: each one must see what the ones before it wrote in the same
    // transaction, or a known row would be taken for a new one.
    db.transaction([&] {
        merge(QStringLiteral("1"), 10, QStringLiteral("easy"), 1000000);   // new
        merge(QStringLiteral("1"), 20, QStringLiteral("easy"), 900000);    // known, stronger
        merge(QStringLiteral("2"), 30, QStringLiteral("hard"), 1000000);   // new after a known one
        merge(QStringLiteral("2"), 30, QStringLiteral("Hard"), 1000001);   // as strong, 1 ms newer
        merge(QStringLiteral("1"), 5, QStringLiteral("medium"), 2000000);  // known, weaker
        merge(QStringLiteral("3"), 100, QStringLiteral("x"), 1000000);     // new after a known one
    });
    const auto rows = db.selectRows<ProgressEntry>(QString(), {}, QStringLiteral("ORDER BY \"kp_key\""));
    QCOMPARE(rows.size(), size_t(3));
    // Key 1 goes from strength 101 to 201, which brings the details of 900000 although they are
    // older. The last call has only 52, so it adds nothing but the higher level medium.
    QCOMPARE(rows[0].litPercent, 20);
    QCOMPARE(rows[0].questionLevel, OptText(QStringLiteral("medium")));
    QCOMPARE(rows[0].summaryText, OptText(QStringLiteral("1 at 900000")));
    QCOMPARE(rows[0].updatedAt, QDateTime::fromSecsSinceEpoch(900));
    // Both calls for key 2 have strength 303. The second is 1 ms newer and so brings its details,
    // while the tie in rank keeps the spelling hard.
    QCOMPARE(rows[1].questionLevel, OptText(QStringLiteral("hard")));
    QCOMPARE(rows[1].summaryText, OptText(QStringLiteral("2 at 1000001")));
    // The time is stored in whole seconds, so 1000001 ms ends up as second 1000, although the
    // comparison did see the extra millisecond.
    QCOMPARE(rows[1].updatedAt, QDateTime::fromSecsSinceEpoch(1000));
    // Key 3 is a new row, so 100 percent does not light it, and its unranked level is stored as
    // sent.
    QCOMPARE(rows[2].lit, false);
    QCOMPARE(rows[2].litPercent, 100);
    QCOMPARE(rows[2].questionLevel, OptText(QStringLiteral("x")));
    // The transaction is announced once.
    drainEvents();
    QCOMPARE(rec.count(), before + 1);
    QCOMPARE(rec.last().size(), size_t(3));
}

void TestProgress::emptyTextsAreStoredAsTexts()
{
    // Null and empty strings bind "", never SQL NULL, on every write path.
    TempDatabase t;
    // A null QString passed as text is still a present value; std::nullopt is what stands for
    // NULL. The key, the level, the summary and the raw response are tried at once.
    t.db->upsertProgressFromSync(7, 3, QString(), false, 10, QString(), QStringLiteral(""), QString(), std::nullopt,
                                 QDateTime::fromSecsSinceEpoch(1000));
    t.db->insert(ProgressEntriesCompanion::insert(7, 4, QString()));
    t.db->customStatement(QStringLiteral("UPDATE progress_entries SET summary_raw_response = ? WHERE "
                                         "course_version_id = ?"),
                          {QString(), 4});
    // typeof is asked in SQL because it tells an empty text from NULL at the column itself,
    // whatever a typed read makes of the two.
    const auto rows = t.db->select(QStringLiteral(
        "SELECT course_version_id AS cv, typeof(kp_key) || ' ' || typeof(question_level) || ' ' || "
        "typeof(summary_text) || ' ' || typeof(summary_raw_response) AS types FROM progress_entries "
        "ORDER BY course_version_id"));
    QCOMPARE(rows.size(), size_t(2));
    QCOMPARE(rows[0].readText(QStringLiteral("types")), QStringLiteral("text text text text"));
    // Level and summary were never given for this row and so are NULL. The raw response is text
    // because the UPDATE bound a null QString.
    QCOMPARE(rows[1].readText(QStringLiteral("types")), QStringLiteral("text null null text"));
}

// Ranks are not listed here, since the test asks only that SQL and C++ agree. The words with
// letters beyond ASCII matter most: two ways of ignoring case can treat them differently.
void TestProgress::levelRankInStatementsMatchesTheMergeRule_data()
{
    QTest::addColumn<QVariant>("level");
    QTest::newRow("hard") << QVariant(QStringLiteral("hard"));
    QTest::newRow("mixed case") << QVariant(QStringLiteral("MeDiUm"));
    QTest::newRow("easy") << QVariant(QStringLiteral("EASY"));
    QTest::newRow("padded") << QVariant(QStringLiteral("easy "));
    QTest::newRow("other word") << QVariant(QStringLiteral("expert"));
    QTest::newRow("empty") << QVariant(QStringLiteral(""));
    QTest::newRow("non-ASCII letter") << QVariant(QStringLiteral("h\u00e1rd"));
    QTest::newRow("dotted capital I") << QVariant(QStringLiteral("MED\u0130UM"));
    QTest::newRow("full-width letters") << QVariant(QStringLiteral("\uff45\uff41\uff53\uff59"));
    QTest::newRow("NULL") << QVariant();
}

void TestProgress::levelRankInStatementsMatchesTheMergeRule()
{
    QFETCH(QVariant, level);
    TempDatabase t;
    const auto rows = t.db->select(QStringLiteral("SELECT question_level_rank(?) AS r"), {level});
    QCOMPARE(rows.size(), size_t(1));
    // An invalid QVariant binds as NULL, so its counterpart on the C++ side is an absent text and
    // not an empty one.
    const OptText text = level.isValid() ? OptText(level.toString()) : OptText();
    QCOMPARE(rows.front().readInt(QStringLiteral("r")), qint64(AppDatabase::_questionLevelRank(text)));
}

void TestProgress::syncMergeRanksStoredLevelsAsTheRules_data()
{
    // The stored level as written by anyone, against an incoming level that
    // tells its rank from the ranks next to it.
    QTest::addColumn<QVariant>("storedLevel");
    QTest::addColumn<QString>("incomingLevel");
    QTest::newRow("hard over medium") << QVariant(QStringLiteral("hard")) << "medium";
    QTest::newRow("medium under hard") << QVariant(QStringLiteral("medium")) << "hard";
    QTest::newRow("medium over easy") << QVariant(QStringLiteral("medium")) << "easy";
    QTest::newRow("easy, same rank") << QVariant(QStringLiteral("easy")) << "EASY";
    QTest::newRow("easy under medium") << QVariant(QStringLiteral("easy")) << "medium";
    QTest::newRow("capitalised Hard") << QVariant(QStringLiteral("Hard")) << "medium";
    QTest::newRow("upper case MEDIUM") << QVariant(QStringLiteral("MEDIUM")) << "medium";
    QTest::newRow("padded level") << QVariant(QStringLiteral("hard ")) << "easy";
    QTest::newRow("other word") << QVariant(QStringLiteral("expert")) << "easy";
    QTest::newRow("empty") << QVariant(QStringLiteral("")) << "hard";
    QTest::newRow("non-ASCII letter") << QVariant(QStringLiteral("h\u00e1rd")) << "easy";
    QTest::newRow("dotted capital I") << QVariant(QStringLiteral("MED\u0130UM")) << "easy";
    QTest::newRow("NULL") << QVariant() << "medium";
}

// Runs the merge and compares it with what _mergeQuestionLevel and
// _shouldTakeIncomingProgressDetails decide for the same row. Both sides have 40 percent, so the
// outcome hangs on the level ranks alone.
void TestProgress::syncMergeRanksStoredLevelsAsTheRules()
{
    QFETCH(QVariant, storedLevel);
    QFETCH(QString, incomingLevel);
    // Created by the first data row and kept for the following ones, so rows pile up in it. This
    // works because the data tag serves as the key; two rows with the same tag would meet in one
    // entry.
    if (!m_shared)
        m_shared = std::make_unique<TempDatabase>();
    AppDatabase &db = *m_shared->db;
    const QString key = QString::fromUtf8(QTest::currentDataTag());
    // The row is stored without a level and then changed by a statement, which can bind a NULL or
    // any text straight from the QVariant.
    db.insert(stateRow(7, 3, key, QStringLiteral("0|40|-|S|sr|1|1000")));
    db.customStatement(QStringLiteral("UPDATE progress_entries SET question_level = ? WHERE kp_key = ?"),
                       {storedLevel, key});
    // Has to be read before the merge, because the rules need the level as it was stored and the
    // merge may replace it.
    const auto before = db.getProgress(7, 3, key);
    QVERIFY(before);
    // The rules on the typed row are the reference for the statement. The
    // incoming row is newer: as strong, it takes the details.
    const QDateTime newer = QDateTime::fromSecsSinceEpoch(1001);
    const OptText incoming(incomingLevel);
    const OptText level = AppDatabase::_mergeQuestionLevel(before->questionLevel, incoming);
    // Examples: hard against medium is 403 to 402, so the details stay. A padded "hard " has no
    // rank, so 400 loses to 401 for easy, and the details are taken.
    const bool takes = AppDatabase::_shouldTakeIncomingProgressDetails(*before, 40, incoming, newer);
    db.upsertProgressFromSync(7, 3, key, false, 40, incoming, QStringLiteral("I"), QStringLiteral("ir"), false,
                              newer);
    const auto after = db.getProgress(7, 3, key);
    QVERIFY(after);
    QCOMPARE(after->questionLevel, level);
    // The stored summary is S and the incoming one I, so this one column shows which side won the
    // details.
    QCOMPARE(after->summaryText, OptText(takes ? QStringLiteral("I") : QStringLiteral("S")));
}

// Lit, percent and level rise to the better of both rows, as in the merge from synchronisation.
// The details follow the newer row whatever its strength, and a tie in time leaves them with the
// kept row.
void TestProgress::clashMerge_data()
{
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("dropped");
    QTest::addColumn<QString>("expected");
    // The dropped row is weaker, 331 against 662, yet its details win because 1000 is later than
    // 900.
    QTest::newRow("newer dropped row brings its details")
        << "0|66|medium|K|kr|0|900" << "1|33|easy|D|dr|1|1000" << "1|66|medium|D|dr|1|1000";
    QTest::newRow("older dropped row adds only lit, percent and level")
        << "0|33|easy|K|kr|0|1000" << "1|66|hard|D|dr|1|900" << "1|66|hard|K|kr|0|1000";
    QTest::newRow("same time keeps the kept details")
        << "0|33|-|K|-|1|1000" << "0|10|-|D|dr|0|1000" << "0|33|-|K|-|1|1000";
    // NULLs are taken over like any other detail: being newer counts, not having content.
    QTest::newRow("newer NULL details replace the kept ones")
        << "0|33|easy|K|kr|1|900" << "0|10|-|-|-|-|1000" << "0|33|easy|-|-|-|1000";
    QTest::newRow("unranked kept level takes the dropped one")
        << "0|0|expert|K|-|-|900" << "0|0|-|D|-|-|800" << "0|0|-|K|-|-|900";
    // This merge neither cuts 150 back to 100 nor lights the row for reaching 100, unlike the
    // merge from synchronisation.
    QTest::newRow("percent is not bounded") << "0|150|-|K|-|-|900" << "0|20|-|D|-|-|800" << "0|150|-|K|-|-|900";
}

// The two rows belong to different students but share course version and key. The third row has
// the kept row's student and course version under another key, and so shows whether the update
// reaches too far.
void TestProgress::clashMerge()
{
    QFETCH(QString, kept);
    QFETCH(QString, dropped);
    QFETCH(QString, expected);
    TempDatabase t;
    const QString key = QStringLiteral("1.2");
    const qint64 keptId = t.db->insert(stateRow(7, 3, key, kept));
    const qint64 droppedId = t.db->insert(stateRow(8, 3, key, dropped));
    const qint64 bystander = t.db->insert(stateRow(7, 3, QStringLiteral("1.3"), dropped));
    const auto keptRow = *t.db->selectSingleRow<ProgressEntry>(QStringLiteral("id = ?"), {keptId});
    const auto droppedRow = *t.db->selectSingleRow<ProgressEntry>(QStringLiteral("id = ?"), {droppedId});
    const auto bystanderRow = *t.db->selectSingleRow<ProgressEntry>(QStringLiteral("id = ?"), {bystander});

    // The merge works on the rows as read above, so a caller has to pass their current state; the
    // result is written to the kept row.
    t.db->_mergeProgressClash(keptRow, droppedRow);
    const auto merged = *t.db->selectSingleRow<ProgressEntry>(QStringLiteral("id = ?"), {keptId});
    QCOMPARE(describe(merged, QDateTime::currentDateTime().addSecs(3600)), expected);
    QCOMPARE(merged.studentId, 7);
    // Deleting the dropped row is the caller's step; nothing else changes.
    QCOMPARE(*t.db->selectSingleRow<ProgressEntry>(QStringLiteral("id = ?"), {droppedId}), droppedRow);
    QCOMPARE(*t.db->selectSingleRow<ProgressEntry>(QStringLiteral("id = ?"), {bystander}), bystanderRow);
}

// Writes the given values as they are, with no comparison and no bounds: a new row gets 150
// percent, and a lit row can be put out again.
void TestProgress::setProgressLitSetsExactlyWhatItIsGiven()
{
    TempDatabase t;
    QDateTime start = opStart();
    t.db->setProgressLit(7, 3, QStringLiteral("1.1"), true, 150);
    QCOMPARE(describe(*t.db->getProgress(7, 3, QStringLiteral("1.1")), start), QStringLiteral("1|150|-|-|-|-|now"));

    // On an existing row only lit, percent and the time change; both may fall.
    t.db->insert(stateRow(7, 3, QStringLiteral("1.2"), QStringLiteral("1|100|hard|S|raw|1|1000")));
    // Taken again just before the second call, so that "now" refers to this operation. The stored
    // time of 1000 lies far outside the window and would be printed as a number.
    start = opStart();
    t.db->setProgressLit(7, 3, QStringLiteral("1.2"), false, 0);
    QCOMPARE(describe(*t.db->getProgress(7, 3, QStringLiteral("1.2")), start), QStringLiteral("0|0|hard|S|raw|1|now"));
    QCOMPARE(t.db->selectRows<ProgressEntry>().size(), size_t(2));
}

// The level is trimmed and turned to lower case before it is checked and stored. A text that is
// not a known level after that is refused, the empty one included.
void TestProgress::upsertProgressDifficulty_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("stored"); // "" when the call must fail
    QTest::newRow("lower case") << "medium" << "medium";
    QTest::newRow("padded and capitalised") << " Hard " << "hard";
    QTest::newRow("upper case") << "MEDIUM" << "medium";
    QTest::newRow("other word") << "expert" << "";
    QTest::newRow("padded other word") << " Expert " << "";
    QTest::newRow("empty") << "" << "";
}

void TestProgress::upsertProgressDifficulty()
{
    QFETCH(QString, level);
    QFETCH(QString, stored);
    TempDatabase t;
    t.db->insert(stateRow(7, 3, QStringLiteral("1.1"), QStringLiteral("0|10|easy|S|-|1|1000")));
    const QDateTime start = opStart();
    if (stored.isEmpty()) {
        try {
            t.db->upsertProgressDifficulty(7, 3, QStringLiteral("1.1"), level);
            t.db->upsertProgressDifficulty(7, 3, QStringLiteral("1.2"), level);
            QFAIL("an unsupported level was accepted");
        } catch (const StateError &e) {
            // The message quotes the level as the caller gave it, so " Expert " keeps its blanks
            // and its capital letter.
            QCOMPARE(e.message(), QStringLiteral("Unsupported question level: ") + level);
        }
        // A refused level leaves no trace: the old level and the time 1000 are still there, and
        // the table has the one row it started with.
        QCOMPARE(describe(*t.db->getProgress(7, 3, QStringLiteral("1.1")), start), QStringLiteral("0|10|easy|S|-|1|1000"));
        QCOMPARE(t.db->selectRows<ProgressEntry>().size(), size_t(1));
        return;
    }
    // Key 1.1 exists and takes the update path, key 1.2 does not and takes the insert path.
    t.db->upsertProgressDifficulty(7, 3, QStringLiteral("1.1"), level);
    t.db->upsertProgressDifficulty(7, 3, QStringLiteral("1.2"), level);
    QCOMPARE(describe(*t.db->getProgress(7, 3, QStringLiteral("1.1")), start),
             QStringLiteral("0|10|%1|S|-|1|now").arg(stored));
    // A row created by a level alone starts unlit at 0 percent, with its summary fields NULL.
    QCOMPARE(describe(*t.db->getProgress(7, 3, QStringLiteral("1.2")), start),
             QStringLiteral("0|0|%1|-|-|-|now").arg(stored));
}

void TestProgress::upsertProgressDifficultyKeepsOtherColumns()
{
    TempDatabase t;
    t.db->insert(stateRow(7, 3, QStringLiteral("1.1"), QStringLiteral("1|100|hard|S|raw|0|1000")));
    // A lower level replaces a higher one: the level follows the review.
    t.db->upsertProgressDifficulty(7, 3, QStringLiteral("1.1"), QStringLiteral("easy"));
    // The start is worked out after the call, so it is moved back five more seconds to cover the
    // time the call took. The old time 1000 stays far outside the window.
    QCOMPARE(describe(*t.db->getProgress(7, 3, QStringLiteral("1.1")), opStart().addSecs(-5)),
             QStringLiteral("1|100|easy|S|raw|0|now"));
}

// The view state is kept in the summary text of a row with the reserved key, one row for each
// student and course version.
void TestProgress::upsertTreeViewStateReplacesTheRow()
{
    TempDatabase t;
    t.db->upsertTreeViewState(7, 3, QStringLiteral("{\"zoom\":1}"));
    const auto first = t.db->getProgress(7, 3, kViewState);
    QVERIFY(first);
    t.db->upsertTreeViewState(7, 3, QStringLiteral("{\"zoom\":2}"));
    // A state for another course version must not replace the one under test, nor show up in the
    // query below.
    t.db->upsertTreeViewState(7, 4, QStringLiteral("{\"other\":true}"));

    const auto rows = t.db->selectRows<ProgressEntry>(QStringLiteral("student_id = 7 AND course_version_id = 3"));
    QCOMPARE(rows.size(), size_t(1));
    const auto &row = rows.front();
    // The id changes because the row is written anew rather than updated, so code must not hold on
    // to the id of a view state row.
    QVERIFY(row.id != first->id);
    QCOMPARE(row.kpKey, kViewState);
    QCOMPARE(describe(row, opStart().addSecs(-5)), QStringLiteral("0|0|-|{\"zoom\":2}|-|-|now"));
}

// The list covers one student across all course versions and leaves out the view state row, even
// though its time of 5000 is the latest for that student.
void TestProgress::listProgressEntriesForSyncUpload()
{
    TempDatabase t;
    t.db->insert(stateRow(7, 3, QStringLiteral("a"), QStringLiteral("0|0|-|-|-|-|999")));
    t.db->insert(stateRow(7, 3, QStringLiteral("b"), QStringLiteral("0|0|-|-|-|-|1000")));
    t.db->insert(stateRow(7, 4, QStringLiteral("c"), QStringLiteral("0|0|-|-|-|-|1001")));
    t.db->insert(stateRow(7, 3, kViewState, QStringLiteral("0|0|-|{}|-|-|5000")));
    t.db->insert(stateRow(8, 3, QStringLiteral("d"), QStringLiteral("0|0|-|-|-|-|5000")));

    // Without a since time there is no lower bound.
    QCOMPARE(keys(t.db->listProgressEntriesForSyncUpload(7, std::nullopt)), (QStringList{"a", "b", "c"}));
    // The bound is inclusive: 1000 is listed and 999 is not. A row changed in the same second as
    // the last upload is thus sent again rather than missed.
    QCOMPARE(keys(t.db->listProgressEntriesForSyncUpload(7, QDateTime::fromSecsSinceEpoch(1000))),
             (QStringList{"b", "c"}));
    // The since time may come in UTC or with milliseconds: the instant counts.
    QCOMPARE(keys(t.db->listProgressEntriesForSyncUpload(7, QDateTime::fromSecsSinceEpoch(1001, Qt::UTC))),
             QStringList{"c"});
    QVERIFY(t.db->listProgressEntriesForSyncUpload(9, std::nullopt).empty());
}

void TestProgress::listProgressEntriesForChapterSyncUpload_data()
{
    QTest::addColumn<QString>("chapter");
    QTest::addColumn<QStringList>("expected");
    // Written in the order that keys() produces, not in the order of insertion.
    const QStringList all{"1.2", "1.2.1", "1.2.3.4", "1.20", "1.21", "1.3", "1_2.7", "1x2.5"};
    QTest::newRow("chapter and its descendants") << "1.2" << QStringList{"1.2", "1.2.1", "1.2.3.4"};
    QTest::newRow("padded chapter key") << " 1.2 " << QStringList{"1.2", "1.2.1", "1.2.3.4"};
    QTest::newRow("leaf chapter") << "1.2.1" << QStringList{"1.2.1"};
    QTest::newRow("no such chapter") << "9" << QStringList{};
    // An empty or blank chapter and the word ungrouped do not narrow the list: they give the whole
    // course version, still without the view state row.
    QTest::newRow("empty") << "" << all;
    QTest::newRow("blanks") << "   " << all;
    QTest::newRow("ungrouped") << "ungrouped" << all;
    // As a LIKE wildcard the underscore would also match 1x2.5 and 1.2.1, so the key has to be
    // compared literally.
    QTest::newRow("underscore matches only itself") << "1_2" << QStringList{"1_2.7"};
    QTest::newRow("percent matches only itself") << "1%" << QStringList{};
    // The literal holds a single backslash, which would disturb a pattern that uses it as its
    // escape character.
    QTest::newRow("backslash matches only itself") << "1\\" << QStringList{};
}

void TestProgress::listProgressEntriesForChapterSyncUpload()
{
    QFETCH(QString, chapter);
    QFETCH(QStringList, expected);
    TempDatabase t;
    for (const char *key : {"1.2", "1.2.1", "1.2.3.4", "1.20", "1.21", "1.3", "1x2.5", "1_2.7"})
        t.db->setProgressLit(7, 3, QString::fromLatin1(key), false, 0);
    t.db->upsertTreeViewState(7, 3, QStringLiteral("{}"));
    t.db->setProgressLit(7, 4, QStringLiteral("1.2"), false, 0);  // another course version
    t.db->setProgressLit(8, 3, QStringLiteral("1.2"), false, 0);  // another student
    // The order of arguments is chapter, course version, student, the reverse of the other calls
    // here. Both ids are plain numbers, so swapping them would compile and silently ask for other
    // rows.
    QCOMPARE(keys(t.db->listProgressEntriesForChapterSyncUpload(chapter, 3, 7)), expected);
}

// The latest time is taken over all course versions of one student. The view state row does not
// count, so a student with nothing else has no latest time at all.
void TestProgress::getLatestProgressUpdatedAtForSync()
{
    TempDatabase t;
    QCOMPARE(t.db->getLatestProgressUpdatedAtForSync(7), OptTime());
    t.db->insert(stateRow(7, 3, kViewState, QStringLiteral("0|0|-|{}|-|-|9000")));
    QCOMPARE(t.db->getLatestProgressUpdatedAtForSync(7), OptTime());

    t.db->insert(stateRow(7, 3, QStringLiteral("a"), QStringLiteral("0|0|-|-|-|-|1000")));
    t.db->insert(stateRow(7, 4, QStringLiteral("b"), QStringLiteral("0|0|-|-|-|-|3000")));
    t.db->insert(stateRow(8, 3, QStringLiteral("c"), QStringLiteral("0|0|-|-|-|-|8000")));
    const auto latest = t.db->getLatestProgressUpdatedAtForSync(7);
    QVERIFY(latest);
    // The 3000 comes from the other course version; 9000 belongs to the view state and 8000 to
    // another student.
    QCOMPARE(latest->toSecsSinceEpoch(), 3000);
    // Checked apart from the value, because the seconds are the same in any time zone.
    QCOMPARE(latest->timeSpec(), Qt::UTC);
}

// The result maps "remote course id:trimmed key" to the time of the last change in UTC. Rows that
// cannot give a proper key or time are left out without failing the whole read.
void TestProgress::changeTimesByRemoteCourse()
{
    TempDatabase t;
    t.db->upsertCourseRemoteLink(3, 12);
    t.db->upsertCourseRemoteLink(4, 13);
    // course version 5 has no remote course
    const auto put = [&](qint64 cv, const QString &key, const QVariant &updatedAt, qint64 student = 7) {
        // A plain INSERT, as the test needs times that are numbers, texts or bytes, which a typed
        // row with its QDateTime could not hold.
        t.db->customStatement(QStringLiteral("INSERT INTO progress_entries (student_id, course_version_id, kp_key, "
                                             "updated_at) VALUES (?, ?, ?, ?)"),
                              {student, cv, key, updatedAt});
    };
    put(3, QStringLiteral("1.1"), qlonglong(1700000000));
    // Read as milliseconds, which gives the same instant as the row above.
    put(3, QStringLiteral("1.2"), qlonglong(1700000000000));
    // Still read as seconds, while the larger number above is read as milliseconds. This value
    // pins the lower side of that distinction.
    put(3, QStringLiteral("1.3"), qlonglong(1000000000000));
    // The offset is applied: 10:00 at +02:00 becomes 08:00 UTC.
    put(3, QStringLiteral("1.4"), QStringLiteral("2024-05-01T10:00:00+02:00"));
    put(3, QStringLiteral("1.5"), QStringLiteral("not a time"));
    // Nothing is left of this key after trimming, so the row is left out.
    put(3, QStringLiteral("   "), qlonglong(1700000000));
    // The next three keys are all 2.1 once trimmed. The latest time wins, not the last row: the
    // highest value is inserted in the middle.
    put(4, QStringLiteral("2.1"), qlonglong(1700000100));
    put(4, QStringLiteral(" 2.1"), qlonglong(1700000200));
    put(4, QStringLiteral("2.1 "), qlonglong(1700000150));
    put(4, kViewState, qlonglong(1700000000));
    // Without a remote course there is no id to build the map key from, so the row is left out.
    put(5, QStringLiteral("3.1"), qlonglong(1700000000));
    put(3, QStringLiteral("9.9"), qlonglong(1700000000), 8);
    // Values of other types than this system writes: a real time is
    // truncated, a key that is not text is left out, and so is a time that
    // is neither number nor text.
    put(3, QStringLiteral("1.6"), 1700000300.9);
    put(3, QStringLiteral("1.7"), QByteArray("1700000000"));
    t.db->customStatement(QStringLiteral("INSERT INTO progress_entries (student_id, course_version_id, kp_key, "
                                         "updated_at) VALUES (7, 3, X'312E38', 1700000000)"));
    // A remote course id stored as a real is truncated as well.
    t.db->customStatement(QStringLiteral("INSERT INTO course_remote_links (course_version_id, remote_course_id) "
                                         "VALUES (6, 14.75)"));
    put(6, QStringLiteral("4.1"), qlonglong(1700000000));
    // Keys beyond ASCII are trimmed of any blank, an ideographic space too.
    put(3, QString::fromUtf8("\u3000\u7b2c1.1 "), qlonglong(1700000400));

    const auto map = t.db->getProgressUpdatedAtByRemoteCourseAndKp(7);
    const QDateTime nov2023 = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    // The eight are 1.1, 1.2, 1.3, 1.4, 1.6 and the non-ASCII key for course 12, 2.1 for 13 and
    // 4.1 for 14. This count is also the check on the rows left out, as none of them is looked up
    // below.
    QCOMPARE(map.size(), 8);
    QCOMPARE(map.value(QString::fromUtf8("12:\u7b2c1.1")), QDateTime::fromSecsSinceEpoch(1700000400, Qt::UTC));
    QCOMPARE(map.value(QStringLiteral("12:1.6")), QDateTime::fromSecsSinceEpoch(1700000300, Qt::UTC));
    QCOMPARE(map.value(QStringLiteral("14:4.1")), nov2023);
    QCOMPARE(map.value(QStringLiteral("12:1.1")), nov2023);
    QCOMPARE(map.value(QStringLiteral("12:1.2")), nov2023);
    QCOMPARE(map.value(QStringLiteral("12:1.3")), QDateTime::fromSecsSinceEpoch(1000000000000, Qt::UTC));
    QCOMPARE(map.value(QStringLiteral("12:1.4")), QDateTime(QDate(2024, 5, 1), QTime(8, 0), Qt::UTC));
    QCOMPARE(map.value(QStringLiteral("13:2.1")), QDateTime::fromSecsSinceEpoch(1700000200, Qt::UTC));
    // Comparing two QDateTime values looks at the instant only, so the time zone of each value
    // needs a check of its own.
    for (const QDateTime &time : map)
        QCOMPARE(time.timeSpec(), Qt::UTC);
}

// The watcher delivers the current rows once after connecting and again after a change to progress
// rows. Writes to other tables must not cause a delivery.
void TestProgress::watchProgressForCourse()
{
    TempDatabase t;
    t.db->setProgressLit(7, 3, QStringLiteral("1.1"), true, 100);
    t.db->upsertTreeViewState(7, 3, QStringLiteral("{}"));
    t.db->setProgressLit(7, 4, QStringLiteral("1.1"), true, 100);
    t.db->setProgressLit(8, 3, QStringLiteral("1.1"), true, 100);

    WatchRecorder<std::vector<ProgressEntry>> rec(t.db->watchProgressForCourse(7, 3));
    drainEvents();
    QCOMPARE(rec.count(), 1);
    // The rows of the other student and the other course version are filtered out. The view state
    // row is included, unlike in the lists for upload.
    QCOMPARE(keys(rec.last()), (QStringList{"1.1", kViewState}));

    // Both calls write data that the query does not read, so the count has to stay at 1 after the
    // events are drained.
    t.db->createUser(QStringLiteral("x"), QStringLiteral("h"), QStringLiteral("student"));
    t.db->assignStudent(3, 7);
    drainEvents();
    QCOMPARE(rec.count(), 1);

    // One write to the watched course gives exactly one more delivery, and it already contains the
    // new key.
    t.db->upsertProgressSummary(7, 3, QStringLiteral("1.2"), true, 66, std::nullopt, QStringLiteral("ok"));
    drainEvents();
    QCOMPARE(rec.count(), 2);
    QCOMPARE(keys(rec.last()), (QStringList{"1.1", "1.2", kViewState}));
    QVERIFY(rec.errors.isEmpty());
}

// An application object without a GUI is enough, since the tests open no window. The generated moc
// code is included below because the class with Q_OBJECT is declared in a source file and not in a
// header.
QTEST_GUILESS_MAIN(TestProgress)
#include "tst_progress.moc"
