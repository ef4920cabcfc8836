// The turn context: builders, course files, variables and rendering, on real
// database files with a course folder loaded by CourseService.
#include "core/errors.h"
#include "llm/llm_hash.h"
#include "services/tutoring/session_world.h"

#include <QtTest>

using nlohmann::ordered_json;

namespace {
// The creation time is fixed, so expected history lines can spell out the prefix
// "[2026-03-05T14:07:09.000] " as literal text. A test that needs another time overwrites
// createdAt afterwards. Parsed and raw texts default to nullopt, which is how a student message or
// an answer without JSON is built.
ChatMessage message(const QString &role, const QString &content, const std::optional<QString> &action,
                    const std::optional<QString> &parsed = std::nullopt,
                    const std::optional<QString> &raw = std::nullopt)
{
    ChatMessage m;
    m.role = role;
    m.content = content;
    m.action = action;
    m.parsedJson = parsed;
    m.rawContent = raw;
    m.createdAt = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9));
    return m;
}

// The content "ok" holds no braces, so the JSON of such an answer can come from nowhere but the
// parsed text given here.
ChatMessage reviewAnswer(const QString &json) { return message("assistant", "ok", QStringLiteral("review"), json); }

// Runs the body and turns a thrown std::exception into the text describeError gives, so a test can
// compare the whole message. A body that does not throw yields a marker text, and the failed
// comparison then shows plainly that the exception was missing. An exception of another type
// passes through to the caller.
QString failureOf(const std::function<void()> &body)
{
    try {
        body();
    } catch (const std::exception &e) {
        return describeError(e);
    }
    return QStringLiteral("<no failure>");
}

// Written on one line without spaces because promptFromStoredControl compares the rendered control
// state with it character for character. A change of key order or spacing here makes that
// comparison fail.
const QString kReviewContinue = QStringLiteral(
    R"({"version":1,"mode":"REVIEW","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null})");
} // namespace

// Qt Test runs the private slots as tests and calls a slot named X_data first to fill the rows for
// X. The tests up to historyBudget call static builders of SessionService on values made in
// memory. The later ones each create their own SessionWorld, so no stored row passes from one test
// to another.
class TestSessionContext : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void actionModes_data();
    void actionModes();
    void studentIntent_data();
    void studentIntent();
    void helpBias();
    void historyLines();
    void messageJson_data();
    void messageJson();
    void promptResolution_data();
    void promptResolution();
    void practiceHistory_data();
    void practiceHistory();
    void errorBook_data();
    void errorBook();
    void levels();
    void historyBudget_data();
    void historyBudget();

    void courseFiles();
    void reviewWithoutFolderFails();
    void everyVariableReachesThePrompt();
    void promptFromStoredControl_data();
    void promptFromStoredControl();
    void previousAnswerWithoutJson();
    void failedTurnRowIsNotTheLastAnswer();
    void passHardReadsEasyQuestions();
    void historyTrimmedIsReported();
    void missingSessionRow();
    void dedupeKeys();

private:
    // Shared by the tests that create a SessionWorld. As a member it outlives those worlds, which
    // are local to their test functions.
    LogCryptoService m_crypto;
};

// Qt Test calls this slot once before the first test, so m_crypto is already activated when a
// SessionWorld receives it.
void TestSessionContext::initTestCase()
{
    m_crypto.activate(QStringLiteral("pw"), QStringLiteral("student"), 2);
    // Switches off the info messages of one logging category to keep the test output short.
    // Warnings of the same category still appear.
    QLoggingCategory::setFilterRules(QStringLiteral("brightlore.llm.info=false"));
}

// The word is trimmed and lower-cased before it is matched, and the _init and _cont forms fold
// into their family. So " Learn_Cont " becomes "learn_cont" and then "learn". A word outside the
// known families comes back trimmed and lower-cased, and not as an error.
void TestSessionContext::actionModes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("mode");
    QTest::newRow("learn_cont") << " Learn_Cont " << "learn";
    QTest::newRow("review") << "REVIEW" << "review";
    QTest::newRow("review_init") << "review_init" << "review";
    QTest::newRow("summarize") << "summarize" << "summary";
    QTest::newRow("other word kept lower-cased") << " Explain " << "explain";
    QTest::newRow("empty") << "" << "";
}

void TestSessionContext::actionModes()
{
    QFETCH(QString, text);
    QFETCH(QString, mode);
    QCOMPARE(SessionService::_resolveActionMode(text), mode);
}

// Some inputs match two intents on purpose, because the order of the checks is part of the rule.
void TestSessionContext::studentIntent_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("intent");
    QTest::newRow("answer: and a number") << "Answer: 42" << "FINAL_ANSWER";
    // Holds both a help word and "answer is". Help has to be tested before the final answer, or a
    // student who asks for a hint would be treated as finished.
    QTest::newRow("help words first") << "I need a hint, my answer is 3" << "HELP_REQUEST";
    // Matches both TOO_EASY and BORED, and TOO_EASY must win. The next row shows that BORED is
    // still reached when it stands alone, whatever the letter case.
    QTest::newRow("too easy and boring") << "This is too easy and boring" << "TOO_EASY";
    QTest::newRow("bored") << "so BORED" << "BORED";
    // Blank input gives AUTO, while text that matches no keyword gives PARTIAL_ATTEMPT, as the row
    // after this one shows.
    QTest::newRow("empty") << "   " << "AUTO";
    QTest::newRow("chinese") << QString::fromUtf8("我觉得是三分之一") << "PARTIAL_ATTEMPT";
    // "answer:" counts as a final answer at the start of the input, as in "Answer: 42". Further
    // inside the sentence it is ordinary text.
    QTest::newRow("answer: not at start") << "the answer: 4" << "PARTIAL_ATTEMPT";
    QTest::newRow("final answer") << "final answer 7" << "FINAL_ANSWER";
}

void TestSessionContext::studentIntent()
{
    QFETCH(QString, input);
    QFETCH(QString, intent);
    QCOMPARE(SessionService::_resolveStudentIntent(input), intent);
}

// The value is trimmed and upper-cased, and a word that is not recognised falls back to UNCHANGED
// instead of failing.
void TestSessionContext::helpBias()
{
    QCOMPARE(SessionService::_normalizeHelpBias(" harder "), QStringLiteral("HARDER"));
    QCOMPARE(SessionService::_normalizeHelpBias("easier"), QStringLiteral("EASIER"));
    QCOMPARE(SessionService::_normalizeHelpBias("more"), QStringLiteral("UNCHANGED"));
}

// Checks the line format shared by the full history and the recent dialogue: time with
// milliseconds, role, then content.
void TestSessionContext::historyLines()
{
    // The spaces sit at opposite ends on purpose. Those before "Hi" survive after "user: ", while
    // those after "Hello" are gone from the result.
    std::vector<ChatMessage> messages{message("user", "  Hi", "learn"), message("assistant", "Hello  ", "learn")};
    messages[1].createdAt = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 10, 250));
    QCOMPARE(SessionService::_buildHistory(messages),
             QStringLiteral("[2026-03-05T14:07:09.000] user:   Hi\n[2026-03-05T14:07:10.250] assistant: Hello"));
    QCOMPARE(SessionService::_buildHistory({}), QString());
    // The index names the last answer, and the recent dialogue starts with the message after it.
    // Index 0 leaves the second message, index 1 is the end of the list and leaves nothing, and no
    // index at all also gives an empty text instead of the whole history.
    QCOMPARE(SessionService::_buildRecentDialogue(messages, 0),
             QStringLiteral("[2026-03-05T14:07:10.250] assistant: Hello"));
    QCOMPARE(SessionService::_buildRecentDialogue(messages, 1), QString());
    QCOMPARE(SessionService::_buildRecentDialogue(messages, std::nullopt), QString());
}

// The sources are tried in the order parsed, raw, content, and the first one that yields a JSON
// object wins.
void TestSessionContext::messageJson_data()
{
    QTest::addColumn<QString>("parsed");
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("expected");
    QTest::newRow("parsed first") << R"({"a":1})" << R"({"b":2})" << R"({"c":3})" << R"({"a":1})";
    // "[1]" is valid JSON but no object, so the search goes on to the raw text. There the cut runs
    // from the first "{" to the last "}". Stopping at the first "}" would leave {"b":{"x":2} with
    // a brace missing.
    QTest::newRow("parsed not an object, raw cut between braces")
        << "[1]" << R"(Sure: {"b":{"x":2}} done)" << "" << R"({"b":{"x":2}})";
    QTest::newRow("content last") << "" << "no braces" << R"(text {"c":3})" << R"({"c":3})";
    // The last "}" comes before the first "{", so there is no range to cut. The result is empty
    // and nothing is thrown.
    QTest::newRow("braces in wrong order") << "" << "" << "} {" << "<none>";
    // The cut from the first "{" to the last "}" takes the whole text, which does not parse. The
    // parse error must end as an empty result and not reach the caller.
    QTest::newRow("cut text not JSON") << "" << "" << "{a} {b}" << "<none>";
}

// An empty parsed or raw column is passed as nullopt, so those rows stand for a message that has
// no such text stored.
void TestSessionContext::messageJson()
{
    QFETCH(QString, parsed);
    QFETCH(QString, raw);
    QFETCH(QString, content);
    QFETCH(QString, expected);
    const auto object = SessionService::_extractMessageJson(message(
        "assistant", content, "review", parsed.isEmpty() ? std::nullopt : std::optional<QString>(parsed),
        raw.isEmpty() ? std::nullopt : std::optional<QString>(raw)));
    QCOMPARE(object ? TutorJson::dump(*object) : QStringLiteral("<none>"), expected);
}

// A bare family word such as "review" gets its suffix from the step of the control state, while a
// full name is kept. The index points at the latest assistant message whose action belongs to the
// same family, not simply at the latest assistant message.
void TestSessionContext::promptResolution_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("continued");
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<int>("index"); // -1: none
    QTest::newRow("review word, step CONTINUE") << "review" << true << "review_cont" << 2;
    QTest::newRow("review word, step NEW") << " Review " << false << "review_init" << 2;
    // The control state in the test is built for review, yet "learn" still becomes learn_cont. The
    // step decides the suffix and the requested name decides the family. The last learn answer is
    // message 0, although a newer review answer stands at 2.
    QTest::newRow("learn word") << "learn" << true << "learn_cont" << 0;
    // The step is CONTINUE here, but an explicit learn_init is not turned into learn_cont. It is
    // only lower-cased.
    QTest::newRow("explicit name kept") << "LEARN_INIT" << true << "learn_init" << 0;
    QTest::newRow("other name, no last answer") << "summary" << false << "summary" << -1;
}

// The four messages put the review answer at index 2 with a student message after it, so a result
// of 3 would mean that roles were ignored. Its action is review_cont, which must still count for
// the word "review".
void TestSessionContext::promptResolution()
{
    QFETCH(QString, name);
    QFETCH(bool, continued);
    QFETCH(QString, prompt);
    QFETCH(int, index);
    const std::vector<ChatMessage> messages{
        message("assistant", R"({"teacher_message":"L"})", "learn"),
        message("user", "x", "review"),
        message("assistant", "R", "review_cont", R"({"mastery_level":"pass-easy"})"),
        message("user", "y", "review"),
    };
    TutorControlState control = TutorControlState::defaultForMode(TutorMode::review);
    control.step = continued ? TutorTurnStep::continueTurn : TutorTurnStep::newTurn;
    const auto resolution = SessionService::_resolveTutorPrompt(messages, name, control);
    QCOMPARE(resolution.promptName, prompt);
    QCOMPARE(resolution.lastAnswerIndex.value_or(-1), index);
    // Index and JSON have to appear together: a row that finds an answer also expects its JSON,
    // and the row with -1 expects neither.
    QCOMPARE(resolution.lastAnswerJson.has_value(), index >= 0);
}

// The filter by action comes first and the limit on the number of messages second. Limiting first
// would lose review messages that are followed by learn messages.
void TestSessionContext::practiceHistory_data()
{
    QTest::addColumn<bool>("reviewOnly");
    QTest::addColumn<int>("maxMessages");
    QTest::addColumn<bool>("newEvidence");
    QTest::addColumn<bool>("withMessages");
    QTest::addColumn<QString>("expected");
    const QString line = QStringLiteral("[2026-03-05T14:07:09.000] ");
    // Of the eight messages m0 to m7 the limit of 6 drops m0 and m1. The oldest go first, and the
    // rest stay in time order.
    QTest::newRow("last six of all") << false << 6 << false << true
                                     << QStringList{line + "user: m2", line + "assistant: m3", line + "user: m4",
                                                    line + "assistant: m5", line + "user: m6", line + "assistant: m7"}
                                            .join('\n');
    // The review messages are m3, m4 and m5, and the limit of 2 leaves m4 and m5. Taking the last
    // two messages before filtering would give m6 and m7, which are both learn messages, and so an
    // empty result.
    QTest::newRow("review only, last two")
        << true << 2 << false << true << QStringList{line + "user: m4", line + "assistant: m5"}.join('\n');
    // An empty history has two possible texts. This one needs both new graded evidence and the
    // review-only view, and the next two rows each take one of those conditions away.
    QTest::newRow("none, new evidence, review only")
        << true << 20 << true << false
        << "A graded review happened recently, but the raw review history is unavailable on this device.";
    QTest::newRow("none, new evidence, all actions") << false << 6 << true << false << "No practice history yet.";
    QTest::newRow("none, no evidence") << true << 20 << false << false << "No practice history yet.";
}

void TestSessionContext::practiceHistory()
{
    QFETCH(bool, reviewOnly);
    QFETCH(int, maxMessages);
    QFETCH(bool, newEvidence);
    QFETCH(bool, withMessages);
    QFETCH(QString, expected);
    std::vector<ChatMessage> messages;
    if (withMessages) {
        // The review block sits between learn messages, so both the filter and the limit have
        // something to remove.
        const QStringList actions{"learn", "learn", "learn", "review", "review_cont", "review", "learn", "learn"};
        for (int i = 0; i < 8; ++i)
            messages.push_back(message(i % 2 ? "assistant" : "user", QStringLiteral("m%1").arg(i), actions[i]));
        // Review messages in order: m3 m4 m5; only m3 is not among the last two.
        messages[3].role = "assistant";
    }
    TutorEvidenceState evidence;
    // One graded review, with the other fields left at their defaults, is enough for the state to
    // count as having new evidence.
    evidence.gradedReviewCount = newEvidence ? 1 : 0;
    QCOMPARE(SessionService::_buildPracticeHistorySummary(messages, evidence, maxMessages, reviewOnly), expected);
}

// The rows cover the chain of sources. Mistakes grouped from review answers give the summary
// first. Without them come the previous answer's update, the last evidence, the progress summary,
// and finally a fixed sentence.
void TestSessionContext::errorBook_data()
{
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QString>("previous");
    QTest::addColumn<bool>("withEvidence");
    QTest::addColumn<QString>("progressSummary");
    QTest::addColumn<QString>("expected");

    // Three details in one list: " sign " is trimmed and so joins the third update's "sign", the
    // type FRAC keeps the second update in a group of its own, and the blank note of the third
    // does not replace "first".
    const QStringList threeUpdates{
        R"({"error_book_update":{"mistake_tag":" sign ","mistake_note":"first"}})",
        R"({"error_book_update":{"type_id":"FRAC","mistake_tag":"sign","mistake_note":"other type"}})",
        R"({"error_book_update":{"mistake_tag":"sign","mistake_note":"  "},"question":{"type_id":" "}})",
    };
    // The third update has a question type of one space, which counts as missing, so it falls
    // under OTHER like the first. That makes OTHER/sign 2 and FRAC/sign 1, with a total of 3.
    QTest::newRow("groups, order and total")
        << threeUpdates << "" << false << ""
        << R"({"source":"review_history","total_updates":3,"top_mistakes":[{"type_id":"OTHER","mistake_tag":"sign","count":2,"last_note":"first"},{"type_id":"FRAC","mistake_tag":"sign","count":1,"last_note":"other type"}]})";
    // The numeric tag removes the first update from the total as well, which is therefore 1. In
    // the second update the numeric type_id is passed over and the type comes from the question,
    // trimmed to "Q1".
    QTest::newRow("question type, numeric tag skipped")
        << QStringList{R"({"error_book_update":{"mistake_tag":5},"question":{"type_id":"Q"}})",
                       R"({"error_book_update":{"mistake_tag":"carry","type_id":7},"question":{"type_id":" Q1 "}})"}
        << "" << false << ""
        << R"({"source":"review_history","total_updates":1,"top_mistakes":[{"type_id":"Q1","mistake_tag":"carry","count":1,"last_note":""}]})";
    // f comes first with a count of 2 although it was seen last. a to e tie at 1 and keep the
    // order of first appearance, so e is the one cut off. total_updates stays 7 because it counts
    // the updates before the list is shortened.
    QTest::newRow("top five by count, ties in first order")
        << QStringList{R"({"error_book_update":{"mistake_tag":"a"}})", R"({"error_book_update":{"mistake_tag":"b"}})",
                       R"({"error_book_update":{"mistake_tag":"c"}})", R"({"error_book_update":{"mistake_tag":"d"}})",
                       R"({"error_book_update":{"mistake_tag":"e"}})", R"({"error_book_update":{"mistake_tag":"f"}})",
                       R"({"error_book_update":{"mistake_tag":"f"}})"}
        << "" << false << ""
        << R"({"source":"review_history","total_updates":7,"top_mistakes":[{"type_id":"OTHER","mistake_tag":"f","count":2,"last_note":""},{"type_id":"OTHER","mistake_tag":"a","count":1,"last_note":""},{"type_id":"OTHER","mistake_tag":"b","count":1,"last_note":""},{"type_id":"OTHER","mistake_tag":"c","count":1,"last_note":""},{"type_id":"OTHER","mistake_tag":"d","count":1,"last_note":""}]})";
    // Evidence is set too, so this row shows that the previous answer's update goes before it. The
    // keys keep their order z, a, which is why ordered_json is used: a plain json object would
    // sort them.
    QTest::newRow("previous answer's update")
        << QStringList{} << R"({"error_book_update":{"z":1,"a":2}})" << true << "" << R"({"z":1,"a":2})";
    // An empty update object counts as no update, and the progress summary is used after trimming.
    QTest::newRow("empty previous update, progress summary")
        << QStringList{} << R"({"error_book_update":{}})" << false << "  Knows halves  " << "Knows halves";
    QTest::newRow("nothing at all") << QStringList{} << "" << false << "  " << "No error book records yet.";
    // The evidence goes before the progress summary, whose text must not appear in the result.
    QTest::newRow("evidence state")
        << QStringList{} << "" << true << "ignored"
        << R"({"source":"evidence_state","last_evidence":{"k":[1]}})";
}

void TestSessionContext::errorBook()
{
    QFETCH(QStringList, answers);
    QFETCH(QString, previous);
    QFETCH(bool, withEvidence);
    QFETCH(QString, progressSummary);
    QFETCH(QString, expected);
    std::vector<ChatMessage> messages;
    // Learn answers and student messages never count.
    messages.push_back(message("assistant", "x", "learn", R"({"error_book_update":{"mistake_tag":"learn"}})"));
    messages.push_back(message("user", "x", "review", R"({"error_book_update":{"mistake_tag":"user"}})"));
    for (const QString &answer : answers)
        messages.push_back(reviewAnswer(answer));
    TutorEvidenceState evidence;
    if (withEvidence)
        evidence.lastEvidence = ordered_json::parse(R"({"k":[1]})");
    std::optional<ProgressEntry> progress;
    // An empty column means no progress row at all. The row with two spaces does create one, which
    // covers a stored summary that is blank.
    if (!progressSummary.isEmpty()) {
        progress.emplace();
        progress->summaryText = progressSummary;
    }
    std::optional<ordered_json> previousJson;
    if (!previous.isEmpty())
        previousJson = ordered_json::parse(previous.toStdString());
    QCOMPARE(SessionService::_buildErrorBookSummary(evidence, messages, progress, previousJson), expected);
}

// Covers the normalisers first and then the order in which the sources of a level are asked.
void TestSessionContext::levels()
{
    using J = ordered_json;
    QCOMPARE(SessionService::_normalizeLevel(J(" Hard ")), QStringLiteral("hard"));
    QVERIFY(!SessionService::_normalizeLevel(J("expert")));
    QVERIFY(!SessionService::_normalizeLevel(J(2)));
    // Case and the hyphen are both normalised, so "pass-medium" in an answer matches PASS_MEDIUM.
    // A bare "PASS" names no level and gives nothing.
    QCOMPARE(SessionService::_normalizeMasteryLevel(J(" pass-medium ")), QStringLiteral("PASS_MEDIUM"));
    QVERIFY(!SessionService::_normalizeMasteryLevel(J("PASS")));
    QVERIFY(!SessionService::_normalizeMasteryLevel(J(nullptr)));
    QCOMPARE(SessionService::_questionLevelToMasteryLevel(QStringLiteral("EASY")), QStringLiteral("PASS_EASY"));
    QVERIFY(!SessionService::_questionLevelToMasteryLevel(std::nullopt));

    ProgressEntry progress;
    progress.questionLevel = QStringLiteral("Medium");
    TutorEvidenceState evidence;
    const auto answer = ordered_json::parse(R"({"mastery_level":"pass-hard"})");
    // The evidence has no mastery level yet, so the answer's value is used and normalised. Once
    // the evidence holds one it goes before the answer.
    QCOMPARE(SessionService::_masteryBasis(evidence, answer), QStringLiteral("PASS_HARD"));
    evidence.lastMasteryLevel = QStringLiteral("pass_easy"); // as stored, not normalised
    QCOMPARE(SessionService::_masteryBasis(evidence, answer), QStringLiteral("pass_easy"));
    // The progress row holds Medium and the basis says PASS_HARD. The stored question level wins
    // for both the difficulty and the mastery level.
    QCOMPARE(SessionService::_currentDifficultyLevel(progress, QStringLiteral("PASS_HARD")), QStringLiteral("medium"));
    QCOMPARE(SessionService::_currentMasteryLevel(progress, QStringLiteral("PASS_HARD")), QStringLiteral("PASS_MEDIUM"));
    QCOMPARE(SessionService::_currentDifficultyLevel(std::nullopt, QStringLiteral("pass_easy")), QStringLiteral("easy"));
    QCOMPARE(SessionService::_currentDifficultyLevel(std::nullopt, QStringLiteral("PASS_MEDIUM")), QStringLiteral("medium"));
    QCOMPARE(SessionService::_currentMasteryLevel(std::nullopt, std::nullopt), QStringLiteral("NOT_PASS"));
    progress.questionLevel = QStringLiteral("expert");
    // "expert" is no known level, so the progress row is treated as if it had none and the basis
    // passed in is used.
    QCOMPARE(SessionService::_currentMasteryLevel(progress, QStringLiteral("PASS_EASY")), QStringLiteral("PASS_EASY"));
}

// Here one UTF-16 unit counts as one token. When base and history together exceed the limit, the
// rows agree with a target of 80 percent of it: the history gets that target minus the base, about
// a third from its head and the rest from its tail.
void TestSessionContext::historyBudget_data()
{
    QTest::addColumn<qint64>("maxTokens");
    QTest::addColumn<int>("baseLength");
    QTest::addColumn<int>("historyLength");
    QTest::addColumn<int>("keptHead"); // -1: history left out
    QTest::addColumn<int>("keptTail");
    QTest::addColumn<bool>("flagged");
    // 700 + 600 = 1300 exceeds 1000. The target is 800, which leaves 800 - 700 = 100 units for the
    // history: 33 from the start and 67 from the end. The flag stays false because part of the
    // history remains.
    QTest::newRow("700/600 keeps 33 and 67") << qint64(1000) << 700 << 600 << 33 << 67 << false;
    // 850 + 300 = 1150 exceeds 1000, and the base alone is already above the target of 800, so no
    // room is left for the history.
    QTest::newRow("850/300 drops the history") << qint64(1000) << 850 << 300 << -1 << 0 << true;
    // 400 + 600 is exactly 1000. Reaching the limit is allowed, and cutting starts above it.
    QTest::newRow("fits") << qint64(1000) << 400 << 600 << 600 << 0 << false;
    QTest::newRow("max_tokens 0 never cuts") << qint64(0) << 5000 << 5000 << 5000 << 0 << false;
    // 800 + 300 = 1100 exceeds 1000, and 800 - 800 leaves exactly 0 units. That has to count as
    // leaving the history out, with the flag set, and not as a cut to an empty text.
    QTest::newRow("kept length 0 drops, flagged") << qint64(1000) << 800 << 300 << -1 << 0 << true;
}

void TestSessionContext::historyBudget()
{
    QFETCH(qint64, maxTokens);
    QFETCH(int, baseLength);
    QFETCH(int, historyLength);
    QFETCH(int, keptHead);
    QFETCH(int, keptTail);
    QFETCH(bool, flagged);
    // History of distinct UTF-16 units (a CJK ideograph counts one).
    QString history;
    // Each unit is different, so the comparison shows which part was kept and not just how much.
    // With one repeated letter a wrong offset would go unnoticed.
    for (int i = 0; i < historyLength; ++i)
        history += QChar(0x4E00 + i);
    const QString marker = QStringLiteral("{{conversation_history}}");
    const QString templ = QString(baseLength, u'b') + marker;
    const PromptVariables vars{{"conversation_history", history}, {"session_history", history}};
    const auto result = SessionService::_renderWithHistoryLimit(maxTokens, templ, vars);
    QCOMPARE(result.historyOmitted, flagged);
    const QString base(baseLength, u'b');
    if (keptHead < 0)
        QCOMPARE(result.renderedPrompt, base);
    else
        QCOMPARE(result.renderedPrompt, base + history.left(keptHead) + history.right(keptTail));
    // No placeholder of the history: nothing is ever cut.
    const auto plain = SessionService::_renderWithHistoryLimit(10, QStringLiteral("{{ subject }}x"), vars);
    // The template is longer than the limit of 10, but the history variables do not occur in it,
    // so there is nothing to shorten. A variable with no value stays in the text as written.
    QCOMPARE(plain.renderedPrompt, QStringLiteral("{{ subject }}x"));
    QVERIFY(!plain.historyOmitted);
}

// A lecture or question file may lie directly in the course folder or in a nested one. The two
// loaders for lectures differ in one point: _loadLectureText throws for a missing file, and
// _loadLectureTextIfPresent returns an empty text.
void TestSessionContext::courseFiles()
{
    SessionWorld w(m_crypto);
    QCOMPARE(SessionService::_loadLectureText(w.version, "1.2"), QStringLiteral("Flat lecture 1.2"));
    QCOMPARE(SessionService::_loadLectureText(w.version, "1.1"), QStringLiteral("Nested lecture 1.1"));
    // The error names the path of the flat layout even though both layouts are looked up, and it
    // uses the separators of the platform.
    const QString flatPath = QDir::toNativeSeparators(QDir(*w.version.sourcePath).filePath("9_lecture.txt"));
    QCOMPARE(failureOf([&] { SessionService::_loadLectureText(w.version, "9"); }),
             QStringLiteral("Bad state: Missing lecture file: ") + flatPath);
    QCOMPARE(SessionService::_loadLectureTextIfPresent(w.version, "9"), QString());
    // A key that would leave the folder names no file.
    w.writeFile("../escape_lecture.txt", "outside");
    // The file for this key was just written, so the empty result comes from refusing the key and
    // not from a file that does not exist.
    QCOMPARE(SessionService::_loadLectureTextIfPresent(w.version, "../escape"), QString());

    QCOMPARE(SessionService::_loadQuestionsText(w.version, "1.2", "easy"), QStringLiteral("Easy questions 1.2"));
    QCOMPARE(SessionService::_loadQuestionsText(w.version, "1.1", "medium"), QStringLiteral("Nested medium 1.1"));
    // Missing questions give an empty text without an exception, unlike a missing lecture in
    // _loadLectureText.
    QCOMPARE(SessionService::_loadQuestionsText(w.version, "1.2", "medium"), QString());

    CourseVersion unloaded = w.version;
    // A path of spaces counts as no folder. The optional lecture loader then returns an empty
    // text, while the question loader throws.
    unloaded.sourcePath = QStringLiteral("  ");
    QCOMPARE(SessionService::_loadLectureTextIfPresent(unloaded, "1.2"), QString());
    QCOMPARE(failureOf([&] { SessionService::_loadQuestionsText(unloaded, "1.2", "easy"); }),
             QStringLiteral("Bad state: Course not loaded. Load the folder first."));
}

// Review needs the question files, so a course version without a folder stops the turn before a
// prompt is rendered.
void TestSessionContext::reviewWithoutFolderFails()
{
    SessionWorld w(m_crypto);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    auto args = w.prepareArgs(session, "review");
    args.courseVersion.sourcePath.reset();
    QCOMPARE(failureOf([&] { w.service._prepareTutorRequestContext(args); }),
             QStringLiteral("Bad state: Course not loaded. Load the folder first."));
    // Learn mode only loses the lecture.
    w.setTemplate("learn_init", "[{{lesson_content}}]");
    args.promptName = "learn";
    // The brackets of the template make an empty lecture visible as "[]". The word "learn" becomes
    // learn_init here because the session has no stored control state.
    QCOMPARE(w.service._prepareTutorRequestContext(args).renderedPrompt, QStringLiteral("[]"));
}

// The template prints each turn variable and printedValues reads them back, so the test follows
// values from the database and the course folder through to the rendered prompt.
void TestSessionContext::everyVariableReachesThePrompt()
{
    SessionWorld w(m_crypto);
    // A new turn variable has to be added to this count, to the count below and to the expected
    // table.
    QCOMPARE(SessionService::_turnVariableNames().size(), 27);
    w.setTemplate("learn_init", printingTemplate(SessionService::_turnVariableNames()));
    w.t.db->upsertStudentPromptProfile(w.teacherId, w.version.sourcePath, w.studentId, QStringLiteral("Grade 5"), {}, {}, {},
                                       QStringLiteral("warm"), {}, {}, {});
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    // This one row feeds several variables: the level gives the difficulty and PASS_MEDIUM, and
    // the text fills student_summary. It also fills error_book_summary, because the session has no
    // review answers.
    w.t.db->upsertProgressSummary(w.studentId, w.version.id, "1.2", false, 40, QStringLiteral("medium"),
                                  QStringLiteral("Knows halves"));
    const QDateTime at(QDate(2026, 3, 5), QTime(14, 7, 9));
    // This answer has no JSON, so prev_json is expected as {}. It is still the last answer, and
    // recent_dialogue therefore starts with the student message after it.
    w.addMessage(session, "assistant", "Welcome", "learn", "Welcome", std::nullopt, at);
    w.addMessage(session, "user", "hint please", "learn", std::nullopt, std::nullopt, at.addSecs(1));

    auto args = w.prepareArgs(session, "learn_init", "  hint please ");
    args.helpBias = " harder";
    const auto context = w.service._prepareTutorRequestContext(args);
    const auto v = printedValues(context.renderedPrompt);
    // The size is checked before the values because a key that was not printed would read as an
    // empty text below and pass for a variable that is expected to be empty.
    QCOMPARE(v.size(), 27);

    const QString history = QStringLiteral("[2026-03-05T14:07:09.000] assistant: Welcome\n"
                                           "[2026-03-05T14:07:10.000] user: hint please");
    const QHash<QString, QString> expected{
        {"subject", "Maths"},
        {"course_version_id", QString::number(w.version.id)},
        {"kp_key", "1.2"},
        {"kp_title", "Fractions"},
        {"kp_description", "1.2 Fractions"},
        {"conversation_history", history},
        {"session_history", history},
        {"control_state_json", TutorControlState::defaultForMode(TutorMode::learn).toJsonText()},
        {"evidence_state_json", TutorEvidenceState::defaultState().toJsonText()},
        {"evidence_policy", "REVIEW_ONLY"},
        {"new_graded_review_evidence_available", "false"},
        {"student_input", "hint please"},
        {"student_intent", "HELP_REQUEST"},
        {"help_bias", "HARDER"},
        {"current_difficulty_level", "medium"},
        {"student_summary", "Knows halves"},
        {"student_profile", "Grade level: Grade 5"},
        {"student_preferences", "Tone: warm"},
        {"lesson_content", "Flat lecture 1.2"},
        {"types", R"([{"type_id":"OTHER","name":"General"}])"},
        {"error_book_summary", "Knows halves"},
        {"practice_history_summary", history},
        {"presented_questions", ""},
        {"recent_dialogue", "[2026-03-05T14:07:10.000] user: hint please"},
        {"prev_json", "{}"},
        {"last_evidence", R"({"a":0,"c":0,"h":0,"t":"","mt":[]})"},
        {"current_mastery_level", "PASS_MEDIUM"},
    };
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(v.value(it.key()) == it.value(),
                 qPrintable(it.key() + QStringLiteral(": ") + v.value(it.key())));

    QCOMPARE(context.promptName, QStringLiteral("learn_init"));
    QCOMPARE(context.actionMode, QStringLiteral("learn"));
    QCOMPARE(context.studentIntent, QStringLiteral("HELP_REQUEST"));
    QVERIFY(context.structured);
    QVERIFY(context.answerSchema);
    QCOMPARE(QString::fromStdString((*context.answerSchema)["title"].get<std::string>()),
             QStringLiteral("LEARN_INIT answer"));
    // The last field is the action mode "learn", not the prompt name learn_init.
    const LlmCallContext call{w.teacherId, w.studentId, w.version.id, session, QStringLiteral("1.2"),
                              QStringLiteral("learn")};
    QCOMPARE(context.callContext, call);
}

// The stored step picks review_cont or review_init. Without a stored state, or with one that does
// not parse, the turn runs on the default state, whose step leads to review_init.
void TestSessionContext::promptFromStoredControl_data()
{
    QTest::addColumn<QString>("stored"); // "<null>": no stored control
    QTest::addColumn<QString>("prompt");
    QTest::newRow("CONTINUE") << kReviewContinue << "review_cont";
    QTest::newRow("no stored control") << "<null>" << "review_init";
    QTest::newRow("unreadable stored control") << "{not json" << "review_init";
}

void TestSessionContext::promptFromStoredControl()
{
    QFETCH(QString, stored);
    QFETCH(QString, prompt);
    SessionWorld w(m_crypto);
    w.setTemplate(prompt, "{{control_state_json}}");
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    // The text "<null>" stands for no stored value, because a QString column cannot carry nullopt.
    w.storeStates(session, stored == "<null>" ? std::nullopt : std::optional<QString>(stored), std::nullopt);
    const auto context = w.service._prepareTutorRequestContext(w.prepareArgs(session, "review"));
    QCOMPARE(context.promptName, prompt);
    // Without a readable stored control the turn's mode gives the default.
    QCOMPARE(context.renderedPrompt, prompt == "review_cont"
                                         ? kReviewContinue
                                         : TutorControlState::defaultForMode(TutorMode::review).toJsonText());
}

// The latest learn answer is plain text, and an older one holds JSON in its content. The search
// must stop at the latest answer and give {} instead of going back to the older object, which
// would pair old data with newer dialogue.
void TestSessionContext::previousAnswerWithoutJson()
{
    SessionWorld w(m_crypto);
    w.setTemplate("learn_cont", "prev={{prev_json}}|recent={{recent_dialogue}}");
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    // The three rows share one time, so the expected result depends on their being read in the
    // order in which they were added.
    const QDateTime at(QDate(2026, 3, 5), QTime(9, 0));
    w.addMessage(session, "assistant", R"({"teacher_message":"old"})", "learn", std::nullopt, std::nullopt, at);
    w.addMessage(session, "assistant", "Plain answer without braces", "learn_init", "Plain answer without braces",
                 std::nullopt, at);
    w.addMessage(session, "user", "ok", "learn", std::nullopt, std::nullopt, at);
    const auto context = w.service._prepareTutorRequestContext(w.prepareArgs(session, "learn_cont"));
    QCOMPARE(context.renderedPrompt, QStringLiteral("prev={}|recent=[2026-03-05T09:00:00.000] user: ok"));
}

void TestSessionContext::failedTurnRowIsNotTheLastAnswer()
{
    // A cancelled, failed or crashed turn leaves an empty tutor row; the
    // real last answer must still reach the next review turn, and the empty
    // rows are no part of the dialogue the model is shown.
    SessionWorld w(m_crypto);
    w.setTemplate("review_cont", "prev={{prev_json}}|recent={{recent_dialogue}}|mastery={{current_mastery_level}}");
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    // The stored CONTINUE step turns the requested "review" into review_cont, the prompt that has
    // the template.
    w.storeStates(session, kReviewContinue, std::nullopt);
    const QDateTime at(QDate(2026, 3, 5), QTime(9, 0));
    const QString answer = QStringLiteral(R"({"teacher_message":"What is 1/2+1/4?","mastery_level":"PASS_EASY"})");
    w.addMessage(session, "assistant", "What is 1/2+1/4?", "review", answer, answer, at);
    w.addMessage(session, "user", "3/4", "review", std::nullopt, std::nullopt, at);
    w.addMessage(session, "assistant", "", "review", std::nullopt, std::nullopt, at);  // cancelled turn
    // Differs from the row before it in two ways: the content is spaces instead of empty, and the
    // JSON texts are null strings instead of nullopt. Both forms must count as an empty row.
    w.addMessage(session, "assistant", "  ", "review", QString(), QString(), at);       // failed turn
    w.addMessage(session, "user", "answer: 3/4", "review", std::nullopt, std::nullopt, at);

    const auto context = w.service._prepareTutorRequestContext(w.prepareArgs(session, "review"));
    // The last answer is found behind two empty rows, and its mastery level is used because no
    // evidence is stored. Both student messages come after it and so belong to the recent
    // dialogue.
    QCOMPARE(context.renderedPrompt,
             QStringLiteral("prev=") + answer
                 + QStringLiteral("|recent=[2026-03-05T09:00:00.000] user: 3/4\n"
                                  "[2026-03-05T09:00:00.000] user: answer: 3/4|mastery=PASS_EASY"));

    // A row with text but no JSON still counts as the last answer.
    w.addMessage(session, "assistant", "Free text answer", "review", std::nullopt, std::nullopt, at);
    const auto next = w.service._prepareTutorRequestContext(w.prepareArgs(session, "review"));
    // The free text is now the last answer, so the older object no longer supplies prev_json or
    // the mastery level, which falls to NOT_PASS. Nothing follows the new answer, so the recent
    // dialogue is empty.
    QCOMPARE(next.renderedPrompt, QStringLiteral("prev={}|recent=|mastery=NOT_PASS"));
}

// The displayed difficulty and the question file come from different sources. The difficulty may
// follow from the mastery level, but the file follows the stored progress level and is the easy
// one when there is none.
void TestSessionContext::passHardReadsEasyQuestions()
{
    SessionWorld w(m_crypto);
    w.setTemplate("review_init",
                  "{{current_difficulty_level}}|{{current_mastery_level}}|{{presented_questions}}|{{lesson_content}}");
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    TutorEvidenceState evidence;
    evidence.lastMasteryLevel = QStringLiteral("PASS_HARD");
    w.storeStates(session, std::nullopt, evidence.toJsonText());
    // PASS_HARD in the evidence gives "hard", yet the easy questions are read because no progress
    // row exists. The last field is empty although the topic has a lecture, since a review prompt
    // gets no lesson content.
    QCOMPARE(w.service._prepareTutorRequestContext(w.prepareArgs(session, "review_init")).renderedPrompt,
             QStringLiteral("hard|PASS_HARD|Easy questions 1.2|"));
    // With a stored level the questions of that level are read.
    w.t.db->upsertProgressDifficulty(w.studentId, w.version.id, "1.2", "HARD");
    QCOMPARE(w.service._prepareTutorRequestContext(w.prepareArgs(session, "review_init")).renderedPrompt,
             QStringLiteral("hard|PASS_HARD|Hard questions 1.2|"));
    w.t.db->upsertProgressDifficulty(w.studentId, w.version.id, "1.2", "medium");
    // The stored level also overrides the mastery level of the evidence, which becomes
    // PASS_MEDIUM. Topic 1.2 has no medium questions, so that field is empty and the turn still
    // succeeds.
    QCOMPARE(w.service._prepareTutorRequestContext(w.prepareArgs(session, "review_init")).renderedPrompt,
             QStringLiteral("medium|PASS_MEDIUM||"));
}

void TestSessionContext::historyTrimmedIsReported()
{
    SessionWorld w(m_crypto);
    // The limit is 100. The template text takes 90 and the message at least 50, so the total is
    // above it. The target of 80 is less than the 90 of the template alone, which means the
    // history is left out completely.
    w.configure("gpt-4.1", 100);
    w.setTemplate("learn_cont", QString(90, u'p') + "{{conversation_history}}");
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    w.addMessage(session, "user", QString(50, u'h'), "learn");
    int trimmed = 0;
    auto args = w.prepareArgs(session, "learn_cont");
    args.onHistoryTrimmed = [&] { ++trimmed; };
    QCOMPARE(w.service._prepareTutorRequestContext(args).renderedPrompt, QString(90, u'p'));
    QCOMPARE(trimmed, 1);
    w.configure("gpt-4.1", 0);
    QVERIFY(w.service._prepareTutorRequestContext(args).renderedPrompt.endsWith(QString(50, u'h')));
    // The limit of 0 switches cutting off, so the second call must not fire the callback again and
    // the counter stays at 1.
    QCOMPARE(trimmed, 1);
}

// Session 999 has no row. The turn is still prepared from default states, but nothing that belongs
// to the student may be used, because the student is taken from the session row.
void TestSessionContext::missingSessionRow()
{
    SessionWorld w(m_crypto);
    w.setTemplate("learn_init", printingTemplate(SessionService::_turnVariableNames()));
    // A profile for every student of the teacher, and one for this student.
    w.t.db->upsertStudentPromptProfile(w.teacherId, std::nullopt, std::nullopt, QStringLiteral("All"), {}, {}, {}, {},
                                       {}, {}, {});
    w.t.db->upsertStudentPromptProfile(w.teacherId, w.version.sourcePath, w.studentId, QStringLiteral("Mine"), {}, {}, {}, {},
                                       {}, {}, {});
    // This row and the profile "Mine" exist for the student named in the world. If either text
    // showed up in the prompt, the student would have been found by some way other than the
    // session.
    w.t.db->upsertProgressSummary(w.studentId, w.version.id, "1.2", true, 100, QStringLiteral("hard"),
                                  QStringLiteral("Progress of the student"));
    const auto context = w.service._prepareTutorRequestContext(w.prepareArgs(999, "learn"));
    QVERIFY(!context.callContext.studentId);
    QCOMPARE(context.callContext.sessionId, 999);
    QCOMPARE(context.promptName, QStringLiteral("learn_init"));
    const auto v = printedValues(context.renderedPrompt);
    QCOMPARE(v["control_state_json"], TutorControlState::defaultForMode(TutorMode::learn).toJsonText());
    QCOMPARE(v["evidence_state_json"], TutorEvidenceState::defaultState().toJsonText());
    // The profile for all students of the teacher still applies, since it needs no student id.
    QCOMPARE(v["student_profile"], QStringLiteral("Grade level: All"));
    QCOMPARE(v["student_summary"], QString());
    QCOMPARE(v["current_difficulty_level"], QStringLiteral("easy"));
    QCOMPARE(v["conversation_history"], QString());
}

// The key joins the number, the prompt name and a hash over server address, model, prompt name and
// rendered text. Two requests share a key when all of these agree.
void TestSessionContext::dedupeKeys()
{
    SessionWorld w(m_crypto);
    const QString prompt = QStringLiteral("Rendered");
    const QString base = w.service._buildTutorDedupeKey(5, "learn_init", std::nullopt, prompt);
    QCOMPARE(base, QStringLiteral("5|learn_init|") + LlmHash::compute(w.server.baseUrl(), "gpt-4.1", "learn_init", prompt));
    // A blank model override means the configured model, and an override is trimmed. Both this
    // call and the next therefore give the same key as no override.
    QCOMPARE(w.service._buildTutorDedupeKey(5, "learn_init", QStringLiteral("  "), prompt), base);
    QCOMPARE(w.service._buildTutorDedupeKey(5, "learn_init", QStringLiteral(" gpt-4.1 "), prompt), base);
    QVERIFY(w.service._buildTutorDedupeKey(5, "learn_init", QStringLiteral("gpt-4o"), prompt) != base);
    QVERIFY(w.service._buildTutorDedupeKey(6, "learn_init", std::nullopt, prompt) != base);
    w.configure("gpt-4o-mini");
    // No override is given, so the key must follow the newly configured model. A key that ignored
    // it would match requests meant for different models.
    QVERIFY(w.service._buildTutorDedupeKey(5, "learn_init", std::nullopt, prompt) != base);
}

// Generates main(), which creates the test object and runs its slots. The .moc file is included
// after the class because Q_OBJECT is used in a source file, and the generated code needs the full
// class definition.
QTEST_MAIN(TestSessionContext)
#include "tst_session_context.moc"
