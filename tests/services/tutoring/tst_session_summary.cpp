// The mastery summary: the stored result, the level rules, the request, the
// three writes and what a failed or cancelled summary leaves, against the
// provider stand-in on a real database file.
#include "core/errors.h"
#include "llm/llm_hash.h"
#include "services/tutoring/session_world.h"

#include <QElapsedTimer>
#include <QtTest>

#include <limits>

using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {
// The highest value the number rows can expect: the largest text that still parses gives it, and
// JSON numbers above it are cut down to it.
constexpr qint64 kMax = std::numeric_limits<qint64>::max();

// A control that passes the summary's check. Keep its exact spelling: retryAfterFailedCheck edits
// it by text replacement, and requestVariables expects the prompt to show this very text, so
// member order and missing blanks matter.
const char *kFinishedControl =
    R"({"version":1,"mode":"REVIEW","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED","allowed_actions":["NEXT_QUESTION","LEARN","PAUSE"],"recommended_action":"NEXT_QUESTION"})";

// A summary answer with the given "mastery_level" member (a JSON text).
QString summaryAnswer(const QString &masteryJson, const QString &message = QStringLiteral(" You did well. "))
{
    // The object is wrapped in prose, so the service has to find the JSON inside the answer. The
    // message goes through dump() and is escaped; masteryJson goes in as it is, so a level needs
    // its own quotes and null can be given bare. The default message has outer blanks to show that
    // the stored text is trimmed.
    return QStringLiteral("Here it is:\n{\"teacher_message\":") + QString::fromStdString(ordered_json(message.toStdString()).dump())
           + QStringLiteral(",\"control\":") + QString::fromUtf8(kFinishedControl) + QStringLiteral(",\"mastery_level\":")
           + masteryJson + QStringLiteral(",\"next_step\":\"Practise more.\"}\nThanks");
}

// What finish() saw: a result with an empty error, or no result and the text of the exception.
struct Outcome {
    std::optional<SummarizeResult> result;
    QString error;
};

// Throws if the body is not JSON, which ends the test with an error instead of comparing an empty
// value.
ordered_json bodyOf(const ChatRequest &request) { return ordered_json::parse(request.body.toStdString()); }

QString promptOf(const ChatRequest &request)
{
    // The rendered template is the first message of the request, so this text can be given to
    // printedValues or compared with another try.
    return QString::fromStdString(bodyOf(request)["messages"][0]["content"].get<std::string>());
}

// Evidence counts as new when graded is above consumed: (2, 1) makes the summary ask the model,
// (1, 1) lets a stored one stand. Both text parameters are raw JSON, so a level is passed with its
// own quotes.
QString evidenceJson(qint64 graded, qint64 consumed, const QString &lastEvidence = QStringLiteral("null"),
                     const QString &lastMastery = QStringLiteral("null"))
{
    // The first two arg() calls use up %1 and %2. The last call fills %3 and %4 in one pass, with
    // the mastery before the evidence, the reverse of the parameter order; in one pass, a percent
    // sign in the first text cannot be taken for a place marker.
    return QStringLiteral(R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":%1,"summary_consumed_review_count":%2,"last_assessed_action":"REVIEW","last_mastery_level":%3,"last_evidence":%4})")
        .arg(graded)
        .arg(consumed)
        .arg(lastMastery, lastEvidence);
}
} // namespace

class TestSessionSummary : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls initTestCase and cleanupTestCase once per run, but init before each test
    // function and again before each of its data rows.
    void initTestCase();
    void cleanupTestCase();
    void init();

    void nonNegativeInt_data();
    void nonNegativeInt();
    void stabilize_data();
    void stabilize();

    void cachedResult_data();
    void cachedResult();
    void writes_data();
    void writes();
    void requestVariables();
    void retryAfterFailedCheck();
    void sessionWithoutRow();
    void preparationFailureFailsTheStart();
    void failuresWriteNothing_data();
    void failuresWriteNothing();

private:
    qint64 newSession();
    void setProgress(const QString &level, qint64 percent, bool lit, const std::optional<QString> &summaryText);
    std::optional<ProgressEntry> progress() const;
    RequestHandle<SummarizeResult> start(qint64 session, const std::optional<QString> &model = std::nullopt);
    Outcome finish(const SharedFuture<SummarizeResult> &future, bool advanceTimers = true);
    std::vector<ordered_json> newLogLines(const QString &status) const;

    // Declared before m_world because the world is built with it; members are destroyed in reverse
    // order, so it also outlives the world.
    LogCryptoService m_crypto;
    std::unique_ptr<SessionWorld> m_world;
    // The number of log lines present when the current test or data row began; newLogLines() reads
    // from there.
    size_t m_logMark = 0;
    // Counts the onHistoryTrimmed calls of summaries begun through start().
    int m_trimmed = 0;
};

void TestSessionSummary::initTestCase()
{
    m_crypto.activate(QStringLiteral("pw"), QStringLiteral("student"), 2);
    // Turns off only the info messages of this logging category; its warnings still show up in the
    // test output.
    QLoggingCategory::setFilterRules(QStringLiteral("brightlore.llm.info=false"));
    m_world = std::make_unique<SessionWorld>(m_crypto);
}

// Ends the world while the application object and m_crypto still exist.
void TestSessionSummary::cleanupTestCase() { m_world.reset(); }

void TestSessionSummary::init()
{
    SessionWorld &w = *m_world;
    // Runs again for each row so that the small limit set in sessionWithoutRow does not carry over
    // to the tests after it.
    w.configure();
    // The tests share one student, course version and node, so a progress row left by the previous
    // data row would be read as this one's.
    w.t.db->customStatement(QStringLiteral("DELETE FROM progress_entries"));
    // Removes the printing template that cachedResult and requestVariables install.
    // sessionWithoutRow looks for wording of the normal template and would fail with the other one
    // active.
    w.t.db->clearActivePromptTemplates(w.teacherId, std::nullopt, std::nullopt, QStringLiteral("summary"));
    // The templates were changed directly in the database, so the repository has to drop what it
    // holds in memory to see the change.
    w.prompts.invalidatePromptCache();
    m_logMark = w.logLines().size();
    m_trimmed = 0;
}

// Returns a new session of node 1.2 whose three time stamps are set back to second 1000 of the
// epoch. A write that stores the current time then shows as a value above 1000, with no need to
// sleep between steps.
qint64 TestSessionSummary::newSession()
{
    SessionWorld &w = *m_world;
    const qint64 session = w.service.createSession(w.version.id, QStringLiteral("1.2"), w.studentId);
    ChatSessionsCompanion old;
    old.syncUpdatedAt = OptTime(QDateTime::fromSecsSinceEpoch(1000));
    old.controlStateUpdatedAt = OptTime(QDateTime::fromSecsSinceEpoch(1000));
    old.evidenceStateUpdatedAt = OptTime(QDateTime::fromSecsSinceEpoch(1000));
    w.t.db->update(old, QStringLiteral("\"id\" = ?"), {session});
    return session;
}

// Inserts the row that progress() reads back. It is a plain insert for the shared student and
// node, so call it once per test, after init() has emptied the table. An empty level is stored as
// NULL, and the old time lets writes() see that the row was touched.
void TestSessionSummary::setProgress(const QString &level, qint64 percent, bool lit,
                                     const std::optional<QString> &summaryText)
{
    ProgressEntriesCompanion row = ProgressEntriesCompanion::insert(m_world->studentId, m_world->version.id, "1.2");
    row.questionLevel = level.isEmpty() ? OptText() : OptText(level);
    row.litPercent = percent;
    row.lit = lit;
    row.summaryText = summaryText;
    row.updatedAt = QDateTime::fromSecsSinceEpoch(1000);
    m_world->t.db->insert(row);
}

// Gives the whole row, or nothing if there is none, so comparing two calls shows a change in any
// compared field as well as a row that appeared or vanished.
std::optional<ProgressEntry> TestSessionSummary::progress() const
{
    return m_world->t.db->getProgress(m_world->studentId, m_world->version.id, QStringLiteral("1.2"));
}

// runTask waits for the start only. A stored result comes back with its future already finished;
// otherwise the model call is still open and finish() has to drive it. A failure while preparing
// is thrown from here and not through the future.
RequestHandle<SummarizeResult> TestSessionSummary::start(qint64 session, const std::optional<QString> &model)
{
    SummarizeArgs args;
    args.courseVersion = m_world->version;
    args.node = m_world->node;
    args.sessionId = session;
    args.modelOverride = model;
    args.onHistoryTrimmed = [this] { ++m_trimmed; };
    return runTask(m_world->service.startSummarize(args));
}

// Runs the event loop until the summary is done, moving the manual clock on
// whenever the wait before a retry is armed.
Outcome TestSessionSummary::finish(const SharedFuture<SummarizeResult> &future, bool advanceTimers)
{
    // Real time, used only as a limit for a summary that hangs; the wait before a retry runs on
    // the manual clock.
    QElapsedTimer t;
    t.start();
    while (!future.isFinished() && t.elapsed() < 15000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Tests that cancel pass false here, so that the loop itself cannot fire a retry they want
        // to see cancelled.
        if (advanceTimers && m_world->timers.activeCount() > 0)
            m_world->timers.advance(250ms);
    }
    // QVERIFY cannot be used in a function that returns a value. Stopping the run also keeps a
    // summary that is still going from writing into the shared database during later tests.
    if (!future.isFinished())
        qFatal("summary did not finish");
    Outcome out;
    // result() throws the exception the future ended with; it is turned into text so that the
    // tests can compare it.
    try {
        out.result = future.result();
    } catch (const std::exception &e) {
        out.error = describeError(e);
    }
    return out;
}

// Picks the lines with this status written since init(). Every line must have a "status" member,
// because [] on a constant JSON object does not add a missing one.
std::vector<ordered_json> TestSessionSummary::newLogLines(const QString &status) const
{
    const auto all = m_world->logLines();
    std::vector<ordered_json> out;
    for (size_t i = m_logMark; i < all.size(); ++i)
        if (all[i]["status"] == status.toStdString())
            out.push_back(all[i]);
    return out;
}

// ---- the level rules ----------------------------------------------------------------------------

void TestSessionSummary::nonNegativeInt_data()
{
    // The rules behind these rows: numbers are cut towards zero, negatives become 0, text is
    // trimmed and must then be a whole integer, and other JSON types give 0.
    QTest::addColumn<QString>("json");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("integer") << "3" << qint64(3);
    QTest::newRow("fraction cut") << "2.9" << qint64(2);
    QTest::newRow("negative fraction") << "-2.5" << qint64(0);
    QTest::newRow("negative") << "-1" << qint64(0);
    QTest::newRow("text with blanks") << "\" 3 \"" << qint64(3);
    QTest::newRow("text with plus sign") << "\"+7\"" << qint64(7);
    QTest::newRow("negative text") << "\"-5\"" << qint64(0);
    QTest::newRow("word") << "\"x\"" << qint64(0);
    // Unlike the number 2.9, which is cut to 2, text with a decimal point is rejected as a whole
    // and gives 0, not 3.
    QTest::newRow("decimal text does not parse") << "\"3.5\"" << qint64(0);
    QTest::newRow("empty text") << "\"\"" << qint64(0);
    // Hex is read only behind a 0x or 0X prefix: "0x10" is 16, while a bare "0x" and a bare "ff"
    // both give 0.
    QTest::newRow("hex") << "\"0x10\"" << qint64(16);
    QTest::newRow("hex upper prefix and digits") << "\" 0XfF \"" << qint64(255);
    QTest::newRow("bare prefix") << "\"0x\"" << qint64(0);
    QTest::newRow("hex digits without prefix") << "\"ff\"" << qint64(0);
    QTest::newRow("largest text") << "\"9223372036854775807\"" << kMax;
    // One above the largest value. Text that overflows gives 0, whereas a JSON number that
    // overflows, as in the rows further down, stops at kMax.
    QTest::newRow("text beyond 64 bits") << "\"9223372036854775808\"" << qint64(0);
    QTest::newRow("hex text beyond 64 bits") << "\"0x10000000000000000\"" << qint64(0);
    QTest::newRow("huge number saturates") << "1e300" << kMax;
    // This is 2^64 - 1, which the parser keeps as an unsigned number. A plain cast to a signed
    // type would make it -1 and the result 0 instead of kMax.
    QTest::newRow("huge unsigned saturates") << "18446744073709551615" << kMax;
    QTest::newRow("huge negative") << "-1e300" << qint64(0);
    // true is not counted as 1; only numbers and text carry a value.
    QTest::newRow("boolean") << "true" << qint64(0);
    QTest::newRow("null") << "null" << qint64(0);
    QTest::newRow("array") << "[4]" << qint64(0);
}

void TestSessionSummary::nonNegativeInt()
{
    QFETCH(QString, json);
    QFETCH(qint64, expected);
    QCOMPARE(SessionService::_nonNegativeInt(ordered_json::parse(json.toStdString())), expected);
}

void TestSessionSummary::stabilize_data()
{
    QTest::addColumn<QString>("previous"); // "": none
    QTest::addColumn<QString>("evidence"); // "": no last evidence
    QTest::addColumn<QString>("next");     // "": none
    QTest::addColumn<QString>("expected"); // "": none

    // From highest to lowest. The number "a" of the last evidence decides how far the new level
    // may move from the previous one: below 2 not at all, at 2 or 3 down by one step at most, from
    // 4 on freely.
    const QString hard = "PASS_HARD", medium = "PASS_MEDIUM", easy = "PASS_EASY", notPass = "NOT_PASS";
    // NOT_PASS is three steps below PASS_HARD, but with a = 2 only one step down is allowed, so
    // the result is PASS_MEDIUM.
    QTest::newRow("hard, not pass, a 2") << hard << R"({"a":2})" << notPass << medium;
    QTest::newRow("hard, not pass, a 3") << hard << R"({"a":3})" << notPass << medium;
    QTest::newRow("hard, not pass, a 1") << hard << R"({"a":1})" << notPass << hard;
    QTest::newRow("hard, not pass, a 0") << hard << R"({"a":0})" << notPass << hard;
    // Missing evidence, or evidence without "a", acts like a = 0: the previous level stays.
    QTest::newRow("hard, not pass, no evidence") << hard << "" << notPass << hard;
    QTest::newRow("hard, not pass, evidence without a") << hard << R"({"c":3})" << notPass << hard;
    // From 4 on the new level is taken as it is, even three steps down.
    QTest::newRow("hard, not pass, a 4") << hard << R"({"a":4})" << notPass << notPass;
    QTest::newRow("hard, easy, a 2: one below") << hard << R"({"a":2})" << easy << medium;
    QTest::newRow("hard, medium, a 2 stands") << hard << R"({"a":2})" << medium << medium;
    // NOT_PASS is just one step below PASS_EASY, so the limit does not change it.
    QTest::newRow("easy, not pass, a 2") << easy << R"({"a":2})" << notPass << notPass;
    // With a below 2 a rise is held back as well as a fall. The next row shows that at 3 a rise of
    // two steps passes, since the limit works downwards only.
    QTest::newRow("easy, hard, a 1: rise held") << easy << R"({"a":1})" << hard << easy;
    QTest::newRow("easy, hard, a 3") << easy << R"({"a":3})" << hard << hard;
    // In this row and those down to 1e300, "a" gives the values that the nonNegativeInt rows
    // expect: " 3 " is 3, 2.9 is 2, "x" and -1 are 0, "0x10" is 16.
    QTest::newRow("a as text with blanks") << hard << R"({"a":" 3 "})" << notPass << medium;
    QTest::newRow("a 2.9 counts 2") << hard << R"({"a":2.9})" << notPass << medium;
    QTest::newRow("a as word counts 0") << hard << R"({"a":"x"})" << notPass << hard;
    QTest::newRow("a -1 counts 0") << hard << R"({"a":-1})" << notPass << hard;
    QTest::newRow("a 0x10 counts 16") << hard << R"({"a":"0x10"})" << notPass << notPass;
    QTest::newRow("a 1e300 counts 4 or more") << hard << R"({"a":1e300})" << notPass << notPass;
    // Without a previous level there is nothing to hold on to, so the new one stands even with a =
    // 0.
    QTest::newRow("no previous") << "" << R"({"a":0})" << notPass << notPass;
    QTest::newRow("no new") << medium << R"({"a":4})" << "" << medium;
    QTest::newRow("neither") << "" << R"({"a":4})" << "" << "";
    // "GOOD" has no place in the order, so no step can be counted from it and the new level
    // stands. With a = 0 it is still kept unchanged, as the next row shows.
    QTest::newRow("previous outside the levels") << "GOOD" << R"({"a":2})" << easy << easy;
    QTest::newRow("previous outside the levels, a 0") << "GOOD" << R"({"a":0})" << easy << "GOOD";
}

void TestSessionSummary::stabilize()
{
    QFETCH(QString, previous);
    QFETCH(QString, evidence);
    QFETCH(QString, next);
    QFETCH(QString, expected);
    // A data column cannot leave a value out, so "" stands for none in these three columns; the
    // result is compared in the same form.
    const auto opt = [](const QString &t) { return t.isEmpty() ? std::nullopt : std::optional<QString>(t); };
    const std::optional<ordered_json> last =
        evidence.isEmpty() ? std::nullopt : std::optional<ordered_json>(ordered_json::parse(evidence.toStdString()));
    QCOMPARE(SessionService::_stabilizeSummaryMastery(opt(previous), last, opt(next)), opt(expected));
}

// ---- the stored result ------------------------------------------------------------------------------

void TestSessionSummary::cachedResult_data()
{
    // A stored summary is used again only if there is a text that is not blank, a level or a valid
    // percent to go with it, and no graded review since the last summary. Each row that asks the
    // model breaks one of these.
    QTest::addColumn<QString>("level");        // progress question level; "<none>": no progress row
    QTest::addColumn<qint64>("percent");       // progress lit percent
    QTest::addColumn<QString>("progressText"); // "<null>": NULL
    QTest::addColumn<QString>("sessionText");  // "<null>": NULL
    QTest::addColumn<int>("sessionPercent");   // -1: NULL
    QTest::addColumn<bool>("newEvidence");
    // Expected: percent -1 means the model is asked.
    QTest::addColumn<int>("cachedPercent");
    QTest::addColumn<QString>("cachedLevel"); // "": none
    QTest::addColumn<QString>("cachedText");

    QTest::newRow("hard with stored text") << "hard" << qint64(100) << " Stored. " << "<null>" << -1 << false << 100
                                           << "hard" << "Stored.";
    // The level decides the percent: medium gives 66 although the row itself says 100.
    QTest::newRow("lit at 100 but medium") << "medium" << qint64(100) << "Stored." << "<null>" << -1 << false << 66
                                           << "medium" << "Stored.";
    // The session's text and its percent of 100 are both ignored once the progress row has its own
    // text and level.
    QTest::newRow("progress text wins over the session's")
        << "easy" << qint64(33) << "Progress text" << "Session text" << 100 << false << 33 << "easy" << "Progress text";
    // The text comes from the session but the percent from the row's level: hard gives 100, not
    // the session's 0.
    QTest::newRow("session text when the row has none")
        << "hard" << qint64(100) << "<null>" << "Session text" << 0 << false << 100 << "hard" << "Session text";
    // Without a level the stored percent can stand by itself, and 0 is a valid value, not a
    // missing one.
    QTest::newRow("stored percent without level") << "" << qint64(0) << "Stored." << "<null>" << -1 << false << 0
                                                  << "" << "Stored.";
    QTest::newRow("no row: the session's percent") << "<none>" << qint64(0) << "" << "Session text" << 66 << false
                                                   << 66 << "" << "Session text";
    QTest::newRow("no stored text asks the model") << "hard" << qint64(100) << "<null>" << "<null>" << -1 << false
                                                   << -1 << "" << "";
    // Only NULL falls back to the session's text. A blank text on the row hides "Session text" and
    // leaves nothing to show.
    QTest::newRow("blank text on the row asks the model")
        << "hard" << qint64(100) << "  " << "Session text" << 100 << false << -1 << "" << "";
    // The levels give 33, 66 and 100, and a summary without a pass gives 0. A 50 fits none of
    // them, so the stored result is not used.
    QTest::newRow("percent 50 without level asks the model")
        << "" << qint64(50) << "Stored." << "<null>" << -1 << false << -1 << "" << "";
    QTest::newRow("no row and no session percent asks the model")
        << "<none>" << qint64(0) << "" << "Session text" << -1 << false << -1 << "" << "";
    // Same stored values as a row that could be reused; only the second graded review, not yet
    // consumed, forces a new summary.
    QTest::newRow("new graded evidence asks the model")
        << "hard" << qint64(100) << "Stored." << "<null>" << -1 << true << -1 << "" << "";
}

void TestSessionSummary::cachedResult()
{
    QFETCH(QString, level);
    QFETCH(qint64, percent);
    QFETCH(QString, progressText);
    QFETCH(QString, sessionText);
    QFETCH(int, sessionPercent);
    QFETCH(bool, newEvidence);
    QFETCH(int, cachedPercent);
    QFETCH(QString, cachedLevel);
    QFETCH(QString, cachedText);
    SessionWorld &w = *m_world;
    const auto text = [](const QString &t) { return t == "<null>" ? OptText() : OptText(t); };

    // This template prints each variable, so the rows that reach the model can read the evidence
    // flag back from the prompt.
    w.setTemplate(QStringLiteral("summary"), printingTemplate(SessionService::_turnVariableNames()));
    const qint64 session = newSession();
    ChatSessionsCompanion stored;
    stored.summaryText = text(sessionText);
    stored.summaryLitPercent = sessionPercent < 0 ? OptInt() : OptInt(sessionPercent);
    // With 2 graded and 1 consumed there is one new review; with 1 and 1 there is none.
    stored.evidenceStateJson = evidenceJson(newEvidence ? 2 : 1, 1);
    w.t.db->update(stored, "\"id\" = ?", {session});
    if (level != "<none>")
        setProgress(level, percent, percent == 100, text(progressText));
    // Taken after the setup, so the comparisons further down show only what the summary itself
    // changed.
    const ChatSession before = *w.t.db->getSession(session);
    const auto progressBefore = progress();
    const int requestsBefore = w.server.chat().requestCount();

    // An answer is queued only when a request is expected, so the cached rows leave no unused
    // script behind.
    if (cachedPercent < 0)
        w.server.chat().queue(ChatScript::answer(summaryAnswer("\"PASS_HARD\"")));
    const RequestHandle<SummarizeResult> handle = start(session);

    if (cachedPercent >= 0) {
        // At once, without a request, and nothing written.
        QVERIFY(handle.future().isFinished());
        // Cancelling a handle that has already finished must not take the result away; the next
        // line still reads it.
        handle.cancel();
        const SummarizeResult result = handle.future().result();
        QVERIFY(result.success);
        QCOMPARE(result.litPercent, qint64(cachedPercent));
        QCOMPARE(result.questionLevel, cachedLevel.isEmpty() ? std::nullopt : std::optional<QString>(cachedLevel));
        QCOMPARE(result.summaryText, cachedText);
        // Lets work that is still queued run first, so that a late request or write would be seen
        // by the checks below.
        drainEvents();
        QCOMPARE(w.server.chat().requestCount(), requestsBefore);
        QCOMPARE(*w.t.db->getSession(session), before);
        QCOMPARE(progress(), progressBefore);
        QVERIFY(w.t.db->getMessagesForSession(session).empty());

        // A reused summary makes no call but is still logged, once, with the ids of its session,
        // student, teacher, course version and node.
        const auto lines = newLogLines("cache_hit");
        QCOMPARE(lines.size(), size_t(1));
        const ordered_json &line = lines[0];
        QCOMPARE(line["action"], "summary");
        QCOMPARE(line["prompt_name"], "summarize");
        // No model was asked, so the name is empty.
        QCOMPARE(line["model"], "");
        QCOMPARE(line["mode"], "APP");
        QCOMPARE(QString::fromStdString(line["base_url"].get<std::string>()), w.server.baseUrl());
        // The length after trimming: " Stored. " is logged as 7 characters.
        QCOMPARE(line["response_chars"].get<qint64>(), qint64(cachedText.size()));
        QCOMPARE(line["session_id"].get<qint64>(), session);
        QCOMPARE(line["student_id"].get<qint64>(), w.studentId);
        QCOMPARE(line["teacher_id"].get<qint64>(), w.teacherId);
        QCOMPARE(line["course_version_id"].get<qint64>(), w.version.id);
        QCOMPARE(line["kp_key"], "1.2");
        return;
    }

    const Outcome out = finish(handle.future());
    QCOMPARE(out.error, QString());
    QCOMPARE(w.server.chat().requestCount(), requestsBefore + 1);
    QVERIFY(newLogLines("cache_hit").empty());
    // Only the row with 2 graded and 1 consumed reviews prints true. The others ask the model
    // because something stored is missing or unusable, and must not claim new evidence.
    const auto printed = printedValues(promptOf(w.server.chat().requests().back()));
    QCOMPARE(printed["new_graded_review_evidence_available"],
             newEvidence ? QStringLiteral("true") : QStringLiteral("false"));
}

// ---- the writes -----------------------------------------------------------------------------------------

void TestSessionSummary::writes_data()
{
    QTest::addColumn<QString>("level"); // progress question level; "<none>": no row
    QTest::addColumn<qint64>("percent");
    QTest::addColumn<QString>("lastEvidence"); // evidence state's last evidence (JSON)
    QTest::addColumn<QString>("mastery");      // the answer's "mastery_level" (JSON)
    QTest::addColumn<QString>("error");        // "": succeeds
    QTest::addColumn<qint64>("resultPercent");
    QTest::addColumn<QString>("resultLevel"); // "": none
    QTest::addColumn<bool>("rowLit");
    QTest::addColumn<qint64>("rowPercent");
    QTest::addColumn<QString>("rowLevel");

    // With a = 4 the NOT_PASS stands, so the summary reports 0 and no level, while the progress
    // row keeps lit, 100 and hard. The result and the row differ on purpose, hence the separate
    // columns.
    QTest::newRow("not pass on a row lit at 100")
        << "hard" << qint64(100) << R"({"a":4})" << "\"NOT_PASS\"" << "" << qint64(0) << "" << true << qint64(100)
        << "hard";
    // a = 2 turns hard to NOT_PASS into medium, so the result is 66. The row's level follows down
    // to medium, but its percent stays at 100 and it stays lit.
    QTest::newRow("held back to medium")
        << "hard" << qint64(100) << R"({"a":2})" << "\"NOT_PASS\"" << "" << qint64(66) << "medium" << true
        << qint64(100) << "medium";
    QTest::newRow("missing row is created") << "<none>" << qint64(0) << "null" << "\"PASS_HARD\"" << "" << qint64(100)
                                            << "hard" << true << qint64(100) << "hard";
    // The level in the answer is trimmed and read without regard to case, and a dash counts as an
    // underscore.
    QTest::newRow("pass-medium in lower case") << "<none>" << qint64(0) << "null" << "\" pass-medium \"" << ""
                                               << qint64(66) << "medium" << false << qint64(66) << "medium";
    // "excellent" is no level, so the row's medium is used. Its 66 is above the stored 10, so the
    // row's percent goes up.
    QTest::newRow("level from the row when the answer has none")
        << "medium" << qint64(10) << R"({"a":4})" << "\"excellent\"" << "" << qint64(66) << "medium" << false
        << qint64(66) << "medium";
    // The session's stored percent of 100, set in writes(), is no substitute for a level: with
    // none in the answer and no row, the summary fails.
    QTest::newRow("no level anywhere") << "<none>" << qint64(0) << R"({"a":4})" << "null"
                                       << "Bad state: Structured summary payload is missing a valid mastery level."
                                       << qint64(0) << "" << false << qint64(0) << "";
}

void TestSessionSummary::writes()
{
    QFETCH(QString, level);
    QFETCH(qint64, percent);
    QFETCH(QString, lastEvidence);
    QFETCH(QString, mastery);
    QFETCH(QString, error);
    QFETCH(qint64, resultPercent);
    QFETCH(QString, resultLevel);
    QFETCH(bool, rowLit);
    QFETCH(qint64, rowPercent);
    QFETCH(QString, rowLevel);
    SessionWorld &w = *m_world;

    const qint64 session = newSession();
    ChatSessionsCompanion stored;
    // A paused session shows that a summary sets the status back to active.
    stored.status = QStringLiteral("paused");
    // Two reviews are still unconsumed (3 against 1), so the stored summary is not reused and the
    // model is asked.
    stored.evidenceStateJson = evidenceJson(3, 1, lastEvidence);
    // Old values that a successful summary has to replace; the old raw response has to end as
    // NULL.
    stored.summaryLit = OptBool(true);
    stored.summaryLitPercent = OptInt(100);
    stored.summaryRawResponse = OptText(QStringLiteral("old raw"));
    w.t.db->update(stored, "\"id\" = ?", {session});
    if (level != "<none>")
        setProgress(level, percent, percent == 100, QStringLiteral("Old summary"));
    const ChatSession before = *w.t.db->getSession(session);
    const auto progressBefore = progress();

    const QString answer = summaryAnswer(mastery);
    w.server.chat().queue(ChatScript::answer(answer));
    const Outcome out = finish(start(session).future());
    QCOMPARE(out.error, error);
    const ChatSession after = *w.t.db->getSession(session);
    const auto messages = w.t.db->getMessagesForSession(session);
    // The check for a level comes before any write: session, progress and messages are exactly as
    // they were.
    if (!error.isEmpty()) {
        QCOMPARE(after, before);
        QCOMPARE(progress(), progressBefore);
        QVERIFY(messages.empty());
        return;
    }

    const std::optional<QString> expectedLevel =
        resultLevel.isEmpty() ? std::nullopt : std::optional<QString>(resultLevel);
    QVERIFY(out.result->success);
    QCOMPARE(out.result->litPercent, resultPercent);
    QCOMPARE(out.result->questionLevel, expectedLevel);
    QCOMPARE(out.result->summaryText, QStringLiteral("You did well."));

    // Progress keeps a lit row lit and never lowers its percent.
    const auto row = progress();
    // Stops here if there is no row; the lines below would otherwise read an empty optional.
    QVERIFY(row);
    QCOMPARE(row->lit, rowLit);
    QCOMPARE(row->litPercent, rowPercent);
    QCOMPARE(row->questionLevel, std::optional<QString>(rowLevel));
    QCOMPARE(row->summaryText, std::optional<QString>("You did well."));
    QCOMPARE(row->summaryValid, std::optional<bool>(true));
    QVERIFY(!row->summaryRawResponse);
    QVERIFY(row->updatedAt.toSecsSinceEpoch() > 1000);

    // The session records the summary's own values.
    QCOMPARE(after.status, QStringLiteral("active"));
    QCOMPARE(after.summaryText, std::optional<QString>("You did well."));
    // Taken from this summary alone, unlike the progress row: in the first data row the session
    // gets false and 0 while progress stays lit at 100.
    QCOMPARE(after.summaryLit, std::optional<bool>(resultPercent == 100));
    QCOMPARE(after.summaryLitPercent, std::optional<qint64>(resultPercent));
    QVERIFY(!after.summaryRawResponse);
    QCOMPARE(after.summaryValid, std::optional<bool>(true));
    QCOMPARE(after.title, before.title);
    QCOMPARE(after.endedAt, before.endedAt);
    // The control is stored in the form toJsonText() writes, so the expected text takes the same
    // way through the type.
    QCOMPARE(*after.controlStateJson, TutorControlState::fromJsonText(QString::fromUtf8(kFinishedControl))->toJsonText());
    const auto evidence = TutorEvidenceState::fromJsonText(after.evidenceStateJson);
    // All 3 graded reviews are now consumed. That is what makes hasNewGradedReviewEvidence() false
    // and lets the next summary reuse this one.
    QCOMPARE(evidence->summaryConsumedReviewCount, qint64(3));
    QCOMPARE(evidence->gradedReviewCount, qint64(3));
    QCOMPARE(evidence->lastAssessedAction, std::optional<QString>("SUMMARY"));
    QVERIFY(!evidence->hasNewGradedReviewEvidence());
    QVERIFY(after.controlStateUpdatedAt->toSecsSinceEpoch() > 1000);
    QVERIFY(after.evidenceStateUpdatedAt->toSecsSinceEpoch() > 1000);
    QVERIFY(after.syncUpdatedAt->toSecsSinceEpoch() > 1000);

    // The summary message holds the raw answer and its parsed JSON.
    QCOMPARE(messages.size(), size_t(1));
    QCOMPARE(messages[0].role, QStringLiteral("assistant"));
    QCOMPARE(messages[0].action, std::optional<QString>("summary"));
    QCOMPARE(messages[0].content, QStringLiteral("You did well."));
    QCOMPARE(messages[0].rawContent, std::optional<QString>(answer));
    // From the first opening to the last closing brace. This finds the object only because the
    // prose that summaryAnswer() puts around it has no braces.
    const QString object = answer.mid(answer.indexOf('{'), answer.lastIndexOf('}') - answer.indexOf('{') + 1);
    QCOMPARE(messages[0].parsedJson, std::optional<QString>(TutorJson::dump(ordered_json::parse(object.toStdString()))));

    // The next summary is answered from what was stored.
    const RequestHandle<SummarizeResult> again = start(session);
    QVERIFY(again.future().isFinished());
    QCOMPARE(again.future().result().summaryText, QStringLiteral("You did well."));
}

// ---- the request ------------------------------------------------------------------------------------------

void TestSessionSummary::requestVariables()
{
    SessionWorld &w = *m_world;
    QStringList names = SessionService::_turnVariableNames();
    // Every variable the service knows is printed, including those a summary leaves empty.
    w.setTemplate(QStringLiteral("summary"), printingTemplate(names));
    // A profile of this student in this course.
    const std::optional<QString> courseKey = AppDatabase::_normalizeCourseKey(w.version.sourcePath);
    // This profile is not removed by init(), so the test deletes it itself at the end.
    w.t.db->upsertStudentPromptProfile(w.teacherId, courseKey, w.studentId, QStringLiteral("Grade 5"), std::nullopt,
                                       std::nullopt, QStringLiteral("Football"), QStringLiteral("Friendly"),
                                       std::nullopt, std::nullopt, std::nullopt);
    const qint64 session = newSession();
    // The evidence says PASS_EASY while the progress row says medium; the prompt has to show the
    // row's level, PASS_MEDIUM.
    const QString evidence = evidenceJson(2, 1, R"({"a":2,"mt":["sign"]})", "\"PASS_EASY\"");
    w.storeStates(session, QString::fromUtf8(kFinishedControl), evidence);
    ChatSessionsCompanion stored;
    // A second candidate for the earlier summary; the one on the progress row must win over it.
    stored.summaryText = OptText(QStringLiteral("Session summary"));
    w.t.db->update(stored, "\"id\" = ?", {session});
    setProgress(QStringLiteral("medium"), 66, false, QStringLiteral("Progress summary"));

    // 22 review messages between learn messages; a tutor answer whose error
    // book update has no tag (the turn would quote it, the summary does not).
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1700000000);
    // Fixed times one second apart make the order of the messages certain, even though they are
    // all inserted at once.
    w.addMessage(session, "user", "learn question", QStringLiteral("learn"), std::nullopt, std::nullopt, t0);
    for (int i = 0; i < 22; ++i)
        w.addMessage(session, i % 2 ? "assistant" : "user", QStringLiteral("review %1").arg(i), QStringLiteral("review"),
                     std::nullopt,
                     i == 21 ? std::optional<QString>(R"({"error_book_update":{"type_id":"FRAC","mistake_note":"n"}})")
                             : std::nullopt,
                     t0.addSecs(i + 1));
    // The last review is at second 22, so second 100 puts this message at the end of the history
    // but outside the practice part.
    w.addMessage(session, "assistant", "learn answer", QStringLiteral("learn"), std::nullopt, std::nullopt,
                 t0.addSecs(100));
    const auto messages = w.t.db->getMessagesForSession(session);

    w.server.chat().queue(ChatScript::answer(summaryAnswer("\"PASS_MEDIUM\"")));
    // The override names another model than the settings do; the request and the recorded call
    // must both use it.
    const Outcome out = finish(start(session, QStringLiteral("gpt-4o")).future());
    QCOMPARE(out.error, QString());
    QCOMPARE(m_trimmed, 0);

    const ChatRequest request = w.server.chat().requests().back();
    QCOMPARE(bodyOf(request)["model"], "gpt-4o");
    const QString rendered = promptOf(request);
    // No placeholder may be left unfilled.
    QVERIFY(!rendered.contains(QStringLiteral("{{")));
    const QHash<QString, QString> v = printedValues(rendered);
    QCOMPARE(v.size(), names.size());
    QCOMPARE(v["subject"], QStringLiteral("Maths"));
    QCOMPARE(v["course_version_id"], QString::number(w.version.id));
    QCOMPARE(v["kp_key"], QStringLiteral("1.2"));
    QCOMPARE(v["kp_title"], QStringLiteral("Fractions"));
    QCOMPARE(v["kp_description"], w.node.description);
    const QString history = v["conversation_history"];
    QVERIFY(history.startsWith('[') && history.contains("] user: learn question")
            && history.endsWith("] assistant: learn answer"));
    // 1 + 22 + 1 messages give 24 lines and so 23 line breaks; nothing was trimmed.
    QCOMPARE(history.count('\n'), 23);
    QCOMPARE(v["session_history"], history);
    QCOMPARE(v["student_intent"], QStringLiteral("AUTO"));
    QCOMPARE(v["student_summary"], QStringLiteral("Progress summary"));
    const StudentPromptContext profile = w.t.db->resolveStudentPromptContext(w.teacherId, courseKey, w.studentId);
    QVERIFY(profile.profileText.contains("Grade 5") && profile.preferencesText.contains("Friendly"));
    QCOMPARE(v["student_profile"], profile.profileText);
    QCOMPARE(v["student_preferences"], profile.preferencesText);
    QCOMPARE(v["control_state_json"], QString::fromUtf8(kFinishedControl));
    // The evidence is read and written again by its type before it goes into the prompt, so the
    // raw test text is not what to compare with.
    QCOMPARE(v["evidence_state_json"], TutorEvidenceState::fromJsonText(evidence)->toJsonText());
    QCOMPARE(v["evidence_policy"], QStringLiteral("REVIEW_ONLY"));
    QCOMPARE(v["new_graded_review_evidence_available"], QStringLiteral("true"));
    // The last 20 review messages only.
    const QString practice = v["practice_history_summary"];
    // 20 lines with 19 breaks between them: reviews 2 to 21 out of 0 to 21.
    QCOMPARE(practice.count('\n'), 19);
    // The line break is part of the search text because "review 1" alone would also match "review
    // 10" to "review 19".
    QVERIFY(practice.contains("review 2\n") && !practice.contains("review 1\n") && practice.endsWith("review 21"));
    QVERIFY(!practice.contains("learn"));
    // The error book text comes from the stored evidence, not from the update attached to review
    // 21.
    QCOMPARE(v["error_book_summary"],
             QStringLiteral(R"({"source":"evidence_state","last_evidence":{"a":2,"mt":["sign"]}})"));
    QCOMPARE(v["last_evidence"], QStringLiteral(R"({"a":2,"mt":["sign"]})"));
    QCOMPARE(v["current_mastery_level"], QStringLiteral("PASS_MEDIUM"));
    // contains() has to come first: [] on a constant QHash gives an empty string for a missing
    // key, so a variable that was never printed would pass as empty.
    for (const char *unused : {"lesson_content", "types", "presented_questions", "recent_dialogue", "prev_json",
                               "current_difficulty_level", "student_input", "help_bias"})
        QVERIFY2(v.contains(unused) && v[unused].isEmpty(), unused);

    // The call is recorded under "summarize".
    const auto call = w.t.db->selectSingleRow<LlmCall>(QStringLiteral("\"session_id\" = ?"), {session});
    QVERIFY(call);
    QCOMPARE(call->promptName, QStringLiteral("summarize"));
    QCOMPARE(call->action, std::optional<QString>("summary"));
    QCOMPARE(call->studentId, std::optional<qint64>(w.studentId));
    // The hash is computed again from the address, model, prompt name and full rendered prompt, so
    // it matches only if the call was recorded with exactly these.
    QCOMPARE(call->callHash, LlmHash::compute(w.server.baseUrl(), "gpt-4o", "summarize", rendered));
    // Later tests use the same teacher and student and would otherwise get this profile in their
    // prompts; the 1 confirms that one row was removed.
    QCOMPARE(w.t.db->deleteStudentPromptProfile(w.teacherId, courseKey, w.studentId), 1);
}

void TestSessionSummary::retryAfterFailedCheck()
{
    SessionWorld &w = *m_world;
    const qint64 session = newSession();
    const int before = w.server.chat().requestCount();
    // An unfinished control fails the check; the retry is accepted.
    QString unfinished = summaryAnswer("\"PASS_EASY\"");
    // Works on the exact text of kFinishedControl; if its spelling changed, nothing would be
    // replaced and the first answer would be accepted.
    unfinished.replace("\"turn_finished\":true", "\"turn_finished\":false");
    // An unfinished turn offers no next actions, so these members are emptied to match it.
    unfinished.replace(R"(["NEXT_QUESTION","LEARN","PAUSE"],"recommended_action":"NEXT_QUESTION")",
                       R"([],"recommended_action":null)");
    w.server.chat().queue(ChatScript::answer(unfinished));
    w.server.chat().queue(ChatScript::answer(summaryAnswer("\"PASS_EASY\"", "Second try")));

    // finish() also moves the manual clock, without which the retry would never be sent.
    const Outcome out = finish(start(session).future());
    QCOMPARE(out.error, QString());
    QCOMPARE(out.result->summaryText, QStringLiteral("Second try"));
    // There is no progress row and so no previous level to hold the answer back: PASS_EASY gives
    // 33.
    QCOMPARE(out.result->litPercent, qint64(33));
    QCOMPARE(w.server.chat().requestCount(), before + 2);
    const auto requests = w.server.chat().requests();
    // The retry sends the same prompt again, with no trace of the rejected answer.
    QCOMPARE(promptOf(requests[requests.size() - 1]), promptOf(requests[requests.size() - 2]));

    const auto retries = newLogLines("retry");
    QCOMPARE(retries.size(), size_t(1));
    QCOMPARE(retries[0]["prompt_name"], "summarize");
    QCOMPARE(retries[0]["action"], "summary");
    // rfind with position 0 tests for a beginning: it can match only at the start of the string,
    // so the rest of the reason is left open.
    QVERIFY(retries[0]["retry_reason"].get<std::string>().rfind(
                "structured_parse_retry: Bad state: LLM response for \"summarize\" must be a finished control state",
                0)
            == 0);
    // Only the accepted answer leaves a message.
    const auto messages = w.t.db->getMessagesForSession(session);
    QCOMPARE(messages.size(), size_t(1));
    QCOMPARE(messages[0].content, QStringLiteral("Second try"));
}

void TestSessionSummary::sessionWithoutRow()
{
    SessionWorld &w = *m_world;
    // A stored row of the student: it must be neither read nor written.
    setProgress(QStringLiteral("hard"), 100, true, QStringLiteral("Stored."));
    const auto progressBefore = progress();
    // An id that no session has. The student is known only through the session row, so without it
    // progress can be neither looked up nor stored.
    const qint64 missing = 987654;
    // Because of this limit the history has to be dropped from the prompt, which the trim callback
    // reports once.
    w.configure(QStringLiteral("gpt-4.1"), 40); // the prompt cannot keep its history
    w.addMessage(missing, "user", "an orphan message", QStringLiteral("learn"));
    w.server.chat().queue(ChatScript::answer(summaryAnswer("\"NOT_PASS\"")));

    const Outcome out = finish(start(missing).future());
    QCOMPARE(out.error, QString());
    QCOMPARE(m_trimmed, 1);
    // No previous level from the row: the answer stands.
    QCOMPARE(out.result->litPercent, qint64(0));
    QVERIFY(!out.result->questionLevel);
    QCOMPARE(progress(), progressBefore);
    QVERIFY(!w.t.db->getSession(missing));
    const auto messages = w.t.db->getMessagesForSession(missing);
    // The orphan message and the new summary: the message is stored even without a session row.
    QCOMPARE(messages.size(), size_t(2));
    QCOMPARE(messages[1].action, std::optional<QString>("summary"));
    const QString rendered = promptOf(w.server.chat().requests().back());
    QVERIFY(!rendered.contains("an orphan message"));
    // Without a readable progress row the level shown is NOT_PASS, although the student's stored
    // row says hard.
    QVERIFY(rendered.contains("Current mastery level: NOT_PASS"));
    // Neither "Stored." nor anything else may appear as the earlier summary.
    QVERIFY(rendered.contains("Earlier summary: \n"));
    const auto call = w.t.db->selectSingleRow<LlmCall>(QStringLiteral("\"session_id\" = ?"), {missing});
    QVERIFY(call);
    QVERIFY(!call->studentId);
}

void TestSessionSummary::preparationFailureFailsTheStart()
{
    SessionWorld &w = *m_world;
    // An assets folder without the answer schema.
    QTemporaryDir emptyAssets;
    // A second repository and service on the same database, provider and settings; only the assets
    // folder differs, so a failure can come only from there.
    PromptRepository prompts(*w.t.db, emptyAssets.path());
    SessionService service(*w.t.db, w.llm, prompts, w.settings, w.log, w.timers);
    const qint64 session = newSession();
    const ChatSession before = *w.t.db->getSession(session);
    const int requestsBefore = w.server.chat().requestCount();

    SummarizeArgs args;
    args.courseVersion = w.version;
    args.node = w.node;
    args.sessionId = session;
    QString failure;
    // The start itself must throw. If it returned a handle instead, failure would stay empty and
    // the check below would fail.
    try {
        runTask(service.startSummarize(args));
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    QVERIFY2(failure.contains(QStringLiteral("summarize.schema.json")), qPrintable(failure));
    drainEvents();
    QCOMPARE(w.server.chat().requestCount(), requestsBefore);
    QCOMPARE(*w.t.db->getSession(session), before);
    QVERIFY(w.t.db->getMessagesForSession(session).empty());
}

// ---- failures --------------------------------------------------------------------------------------------------

void TestSessionSummary::failuresWriteNothing_data()
{
    // "how" selects both the scripted answers and the moment of the cancel; "requests" is the
    // number of calls that reach the provider in the end.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("requests");
    // The answer is good and only the insert of the message is refused. Session and progress must
    // come out unchanged too, so the three writes stand or fall together.
    QTest::newRow("message insert aborted") << "trigger" << "summary message refused" << 1;
    QTest::newRow("cancel during the call") << "cancelCall" << "Bad state: Request cancelled." << 1;
    QTest::newRow("cancel during the wait") << "cancelWait" << "Bad state: Request cancelled." << 1;
    QTest::newRow("cancel during the retry") << "cancelRetry" << "Bad state: Request cancelled." << 2;
    // A blank answer ends the summary at once, while text without JSON in the next row is tried
    // three times.
    QTest::newRow("blank answer") << "blank" << "Bad state: LLM response missing content." << 1;
    QTest::newRow("no JSON three times")
        << "noJson" << "Bad state: LLM response for \"summarize\" is not valid JSON. Response preview: no json" << 3;
    // Status 400 is not tried again.
    QTest::newRow("HTTP error") << "http" << "HTTP 400: {\"error\":\"bad\"}" << 1;
}

void TestSessionSummary::failuresWriteNothing()
{
    QFETCH(QString, how);
    QFETCH(QString, error);
    QFETCH(int, requests);
    SessionWorld &w = *m_world;

    const qint64 session = newSession();
    // One graded review is unconsumed, so the summary "Old" stored below cannot answer and each
    // row really makes its call.
    w.storeStates(session, QString::fromUtf8(kFinishedControl), evidenceJson(2, 1, R"({"a":4})"));
    setProgress(QStringLiteral("easy"), 33, false, QStringLiteral("Old"));
    w.addMessage(session, "user", "hello", QStringLiteral("review"));
    const ChatSession before = *w.t.db->getSession(session);
    const auto progressBefore = progress();
    const int requestsBefore = w.server.chat().requestCount();

    const QString good = summaryAnswer("\"PASS_HARD\"");
    ChatScript slow = ChatScript::answer(good);
    // Holds the answer back for 300 ms of real time, long enough to cancel while the request is
    // open.
    slow.headDelay = 300ms;
    if (how == "trigger") {
        // Refuses only messages with the action "summary", so the "hello" message and the other
        // tables are not affected.
        w.t.db->customStatement(QStringLiteral(
            "CREATE TRIGGER refuse_summary BEFORE INSERT ON chat_messages WHEN NEW.action = 'summary' "
            "BEGIN SELECT RAISE(ABORT, 'summary message refused'); END"));
        w.server.chat().queue(ChatScript::answer(good));
    } else if (how == "cancelCall") {
        w.server.chat().queue(slow);
    } else if (how == "cancelWait") {
        w.server.chat().queue(ChatScript::answer("no json"));
    } else if (how == "cancelRetry") {
        w.server.chat().queue(ChatScript::answer("no json"));
        w.server.chat().queue(slow);
    } else if (how == "blank") {
        w.server.chat().queue(ChatScript::answer("  \n "));
    } else if (how == "noJson") {
        for (int i = 0; i < 3; ++i)
            w.server.chat().queue(ChatScript::answer("no json"));
    } else if (how == "http") {
        w.server.chat().queue(ChatScript::whole(400, R"({"error":"bad"})"));
    }

    const RequestHandle<SummarizeResult> handle = start(session);
    if (how == "cancelCall") {
        // Waits until the request has arrived; a cancel before that would test a call that was
        // never sent.
        spinUntil([&] { return w.server.chat().requestCount() == requestsBefore + 1; });
        handle.cancel();
    } else if (how == "cancelWait") {
        // One active timer means that the first answer was rejected and the wait before the retry
        // has begun. The clock is not moved, so the cancel falls into that wait.
        spinUntil([&] { return w.timers.activeCount() == 1; });
        QCOMPARE(newLogLines("retry").size(), size_t(1));
        handle.cancel();
    } else if (how == "cancelRetry") {
        spinUntil([&] { return w.timers.activeCount() == 1; });
        // Ends the wait, so the second request goes out; its slow answer leaves time for the
        // cancel.
        w.timers.advance(250ms);
        spinUntil([&] { return w.server.chat().requestCount() == requestsBefore + 2; });
        handle.cancel();
    }
    // The clock moves on by itself only in the rows without a cancel.
    const Outcome out = finish(handle.future(), !how.startsWith("cancel"));
    if (how == "trigger") {
        // The database layer may put its own words around the trigger's message, so only the part
        // is looked for.
        QVERIFY2(out.error.contains(error), qPrintable(out.error));
        // The database is shared, and no later summary could be stored with the trigger in place.
        w.t.db->customStatement(QStringLiteral("DROP TRIGGER refuse_summary"));
    } else {
        QCOMPARE(out.error, error);
    }
    if (how.startsWith("cancel")) {
        // A late answer changes nothing, and no further retry starts.
        QTest::qWait(350);
        // The real wait before this is longer than the 300 ms delay, so a late answer has come in
        // by now. One second on the manual clock is more than the 250 ms of a retry, so a timer
        // still armed would fire and show up in the request count.
        w.timers.advance(1000ms);
        drainEvents();
    }
    QCOMPARE(w.server.chat().requestCount(), requestsBefore + requests);
    QCOMPARE(*w.t.db->getSession(session), before);
    QCOMPARE(progress(), progressBefore);
    // Only the "hello" message from the setup.
    QCOMPARE(w.t.db->getMessagesForSession(session).size(), size_t(1));
}

// Q_OBJECT stands in a .cpp file here, so the generated moc code has to be included at the end,
// where the class is known.
QTEST_MAIN(TestSessionSummary)
#include "tst_session_summary.moc"
