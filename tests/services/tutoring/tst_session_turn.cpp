// The tutor turn: sessions, the streamed request, the answer check with its
// retries and storing, against the provider stand-in on real files.
#include "core/errors.h"
#include "db/db_time.h"
#include "llm/llm_errors.h"
#include "llm/llm_hash.h"
#include "services/tutoring/session_world.h"
#include "support/statement_hold.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QThread>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <atomic>

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using Piece = ChatScript::Piece;

namespace {
// The spaces around the teacher's message are deliberate: the text shown and stored is the trimmed
// "Let us add fractions.", 21 characters, while the raw answer keeps them. The control object is
// an unfinished LEARN/CONTINUE with no actions, so a test row can break one rule by patching one
// or two fields.
const char *kLearnOk = R"({"teacher_message":" Let us add fractions. ","understanding":"ok","control":{"mode":"LEARN","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null}})";
// A review opening that passes the check: REVIEW/CONTINUE, unfinished, no actions offered.
// Patching the step to NEW is enough to have it refused.
const char *kReviewInitOk = R"({"teacher_message":"Q1: 1/2+1/4?","control":{"mode":"REVIEW","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null},"difficulty_level":"easy","grading":null,"error_book_update":null,"evidence":null,"mastery_level":"NOT_PASS","question":{"type_id":"FRAC"}})";
// A finished, correct review answer with HOLD and a recommended level of easy. The level tests use
// it as their base, so whatever a row does not patch there still counts as a final, correct
// answer.
const char *kReviewContOk = R"({"teacher_message":"Correct!","control":{"mode":"REVIEW","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED","allowed_actions":["NEXT_QUESTION","SUMMARIZE","PAUSE"],"recommended_action":"NEXT_QUESTION"},"answer_state":"FINAL_ANSWER","difficulty_action":"HOLD","recommended_level":"easy","grading":{"is_correct":true},"error_book_update":{"type_id":"FRAC","mistake_tag":"none"},"evidence":{"a":1},"mastery_level":"PASS_EASY","next_action":"NONE"})";
// Holds both a teacher_message and a summary_text, so a test can tell which one is shown: the
// teacher_message wins while it is not blank. Its control leaves out allowed_actions and
// recommended_action and is still accepted.
const char *kSummaryOk = R"({"teacher_message":"Summary done","summary_text":" Well done ","control":{"mode":"REVIEW","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED"},"mastery_level":"PASS_EASY","next_step":"x"})";

QString str(const char *text) { return QString::fromUtf8(text); }

// Returns the text of what the body threw, or an empty string when it returned normally. Handlers
// are tried in order, so a StateError gives its bare message, while the turns' errors go through
// describeError and carry a "Bad state: " prefix. Expected texts here therefore lack that prefix
// and those in retries_data have it.
QString failureOf(const std::function<void()> &body)
{
    try {
        body();
    } catch (const StateError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return describeError(e);
    }
    return QString();
}

// What one started turn left behind. The handle stays empty when startTutorAction threw, and
// prepareError then holds the reason, so tests check the handle before waiting on its future. The
// ids and chunks are filled by the turn's callbacks and stay empty if these never run.
struct Turn {
    std::optional<RequestHandle<LlmCallResult>> handle;
    QString prepareError;
    QStringList chunks;
    std::optional<qint64> assistantId;
    std::optional<qint64> studentId;
    int trimmed = 0;
};

// Either result or error is filled: an empty error means the future delivered a result, which
// tests check before they read the optional.
struct Outcome {
    std::optional<LlmCallResult> result;
    QString error;
};

// Runs the event loop until the future is done, moving the manual clock on
// whenever a timer (the wait between retries) is armed.
Outcome finish(SessionWorld &w, const SharedFuture<LlmCallResult> &future, bool advanceTimers = true,
               int hangLimitMs = 15000)
{
    QElapsedTimer t;
    t.start();
    // The limit is measured in real time, not on the manual clock, so advancing the timers cannot
    // use it up. Tests with answers of several megabytes pass 300000 instead of the default 15 s.
    while (!future.isFinished() && t.elapsed() < hangLimitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // One step of 250 ms covers the whole backoff between structured retries, so such a wait
        // ends in one pass of this loop. Tests that look at the moment a timer fires pass false,
        // or this line would move their clock under them.
        if (advanceTimers && w.timers.activeCount() > 0)
            w.timers.advance(250ms);
    }
    Outcome out;
    // qFatal ends the program, so result() below is reached with a finished future and cannot
    // block.
    if (!future.isFinished())
        qFatal("turn did not finish");
    try {
        // result() throws the turn's failure again. Turning it into text lets the tests compare
        // failures and successes with the same QCOMPARE on error.
        out.result = future.result();
    } catch (const std::exception &e) {
        out.error = describeError(e);
    }
    return out;
}

// Waits (running the event loop, which sends the request) until the
// stand-in holds a stalled answer.
bool stalled(SessionWorld &w)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (w.server.chat().waitForStall(1ms))
            return true;
    }
    return false;
}

// parse throws on a body that is not valid JSON, so a malformed request fails the test here rather
// than in a later comparison.
ordered_json bodyOf(const ChatRequest &request) { return ordered_json::parse(request.body.toStdString()); }

std::vector<ChatMessage> messagesOf(SessionWorld &w, qint64 session) { return w.t.db->getMessagesForSession(session); }

// Keeps the order of the log, so index i is the i-th line of that status. With no such line the
// result is empty, which tests use to show that nothing was stored or retried.
std::vector<ordered_json> linesWithStatus(SessionWorld &w, const QString &status)
{
    std::vector<ordered_json> out;
    for (const auto &line : w.logLines())
        if (line["status"] == status.toStdString())
            out.push_back(line);
    return out;
}
} // namespace

// Tests of whole turns against a scripted provider. Qt Test runs initTestCase first and then the
// private slots in the order declared, calling a slot once per row of its _data partner. Each
// test, and each row that needs one, builds its own SessionWorld, so no session, queued answer or
// log line carries over; m_crypto and m_scripts are what the slots share.
class TestSessionTurn : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void contractRules_data();
    void contractRules();
    void displayTextAndPreview();
    void levelAfterReview_data();
    void levelAfterReview();

    void createAndCloseSessions();
    void structuredTurnIsStored();
    void turnsKeepTheirOrderWhateverTheClock_data();
    void turnsKeepTheirOrderWhateverTheClock();
    void retries_data();
    void retries();
    void identicalRequestsShareOneRun();
    void studentMessageStoredWhenShared();
    void freeFormAnswerFlushes();
    void freeFormAnswerLeftToCaller();
    void freeFormReasoningIsNotShown_data();
    void freeFormReasoningIsNotShown();
    void cancelWhileStreaming();
    void answersAsProvidersSendThem_data();
    void answersAsProvidersSendThem();
    void reasoningOnlyIsOneCall_data();
    void reasoningOnlyIsOneCall();
    void retryWaitIsAnnounced();
    void largeAnswersLeaveTheEventLoopFree_data();
    void largeAnswersLeaveTheEventLoopFree();
    void cancelDuringRetry_data();
    void cancelDuringRetry();
    void turnAfterALargeAnswerLeavesTheEventLoopFree();
    void stopLandsAtEveryPoint_data();
    void stopLandsAtEveryPoint();

private:
    Turn start(SessionWorld &w, qint64 session, const QString &prompt, const QString &input = QString(),
               const std::optional<QString> &model = std::nullopt, bool persist = true, bool withCallbacks = true);

    // Activated once in initTestCase and handed to each SessionWorld, so it has to stay active for
    // the whole run.
    LogCryptoService m_crypto;
    std::vector<std::vector<ChatScript>> m_scripts; // rows' answers, by index
};

// Runs before the tests. The crypto service must be active before the first SessionWorld takes it.
// The filter rule silences the info messages of one logging category; its warnings and errors
// still appear.
void TestSessionTurn::initTestCase()
{
    m_crypto.activate(QStringLiteral("pw"), QStringLiteral("student"), 2);
    QLoggingCategory::setFilterRules(QStringLiteral("brightlore.llm.info=false"));
}

// Starts a turn on the world's course version and node and returns as soon as it is prepared,
// without waiting for the answer; finish() does that. An exception during preparation ends in
// prepareError instead of failing the test. With persist false the caller is the one to store a
// free-form answer, while a structured answer is stored either way.
Turn TestSessionTurn::start(SessionWorld &w, qint64 session, const QString &prompt, const QString &input,
                            const std::optional<QString> &model, bool persist, bool withCallbacks)
{
    Turn turn;
    TutorActionArgs args;
    args.courseVersion = w.version;
    args.node = w.node;
    args.sessionId = session;
    args.promptName = prompt;
    args.helpBias = QStringLiteral("UNCHANGED");
    args.modelOverride = model;
    args.studentInput = input;
    args.persistWhileStreaming = persist;
    args.onHistoryTrimmed = [&turn] { ++turn.trimmed; };
    if (withCallbacks) {
        args.onAssistantMessageCreated = [&turn](qint64 id) { turn.assistantId = id; };
        args.onChunk = [&turn](const QString &c) { turn.chunks << c; };
    }
    // Set apart from the optional callbacks, so the stored student message can be identified in
    // either case.
    args.onStudentMessageCreated = [&turn](qint64 id) { turn.studentId = id; };
    try {
        turn.handle = runTask(w.service.startTutorAction(args));
    } catch (const std::exception &e) {
        turn.prepareError = describeError(e);
    }
    return turn;
}

// ---- the contract check ------------------------------------------------------------------

void TestSessionTurn::contractRules_data()
{
    // Each row starts from an accepted answer and patches it so that the rule named by the leading
    // number is the one that speaks. A merge patch changes just the keys it names, also inside
    // control, and a null removes its key. Where a patch would trip an earlier rule as well, it
    // neutralises that too: row 15 empties allowed_actions so that rule 6 does not answer first.
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("patch"); // JSON merge patch; "<text>" + text replaces the answer
    // The part of the message between the prompt's name and ". Response preview: ". The test adds
    // both ends itself, so a row states just what its rule says.
    QTest::addColumn<QString>("detail"); // empty: accepted

    const QString learn = str(kLearnOk), rinit = str(kReviewInitOk), rcont = str(kReviewContOk), sum = str(kSummaryOk);
    QTest::newRow("accepted learn") << "learn_init" << learn << "{}" << "";
    QTest::newRow("accepted review_init") << "review_init" << rinit << "{}" << "";
    QTest::newRow("accepted review_cont") << "review_cont" << rcont << "{}" << "";
    QTest::newRow("accepted summary") << "summarize" << sum << "{}" << "";
    QTest::newRow("1 not JSON") << "learn_init" << learn << "<text>no json here" << "is not valid JSON";
    // Both nulls delete their keys. The patch names control first, yet the message lists
    // understanding first: the order comes from the list of required keys, not from the answer.
    QTest::newRow("2 missing keys in table order")
        << "learn_cont" << learn << R"({"control":null,"understanding":null})"
        << "is missing keys: understanding, control";
    QTest::newRow("3 blank teacher_message") << "learn_init" << learn << R"({"teacher_message":"  "})"
                                             << "is missing \"teacher_message\"";
    QTest::newRow("3 teacher_message not text") << "learn_init" << learn << R"({"teacher_message":5})"
                                                << "is missing \"teacher_message\"";
    QTest::newRow("4 control not an object") << "learn_init" << learn << R"({"control":"LEARN"})"
                                             << "is missing \"control\"";
    // Only the mode is replaced; step, turn_finished and the rest of control stay as in the base,
    // so the refusal is about the unknown mode.
    QTest::newRow("5 control refused") << "learn_init" << learn << R"({"control":{"mode":"TEACH"}})"
                                       << "has invalid \"control\"";
    QTest::newRow("6 actions on unfinished control")
        << "learn_init" << learn << R"({"control":{"allowed_actions":["PAUSE"]}})"
        << "cannot expose finished actions while turn_finished=false";
    // The control is finished, so offering PAUSE is allowed; the fault is that SUMMARIZE is
    // recommended without being among the actions offered.
    QTest::newRow("7 recommendation outside")
        << "learn_cont" << learn
        << R"({"control":{"mode":"REVIEW","step":"NEW","turn_finished":true,"allowed_actions":["PAUSE"],"recommended_action":"SUMMARIZE"}})"
        << "has recommended_action outside allowed_actions";
    QTest::newRow("8 review_init control") << "review_init" << rinit << R"({"control":{"step":"NEW"}})"
                                           << "has invalid review-init control state";
    QTest::newRow("9 difficulty_level") << "review_init" << rinit << R"({"difficulty_level":"expert"})"
                                        << "has invalid \"difficulty_level\"";
    // Levels and the difficulty action are read trimmed and in any case, as " HARD " here and " up
    // " in row 13 show. answer_state is stricter: "final_answer" in lower case is refused in row
    // 12.
    QTest::newRow("9 difficulty_level any case") << "review_init" << rinit << R"({"difficulty_level":" HARD "})" << "";
    QTest::newRow("10 learn finishing into REVIEW/CONTINUE")
        << "learn_cont" << learn << R"({"control":{"mode":"REVIEW","step":"CONTINUE","turn_finished":true}})"
        << "must finish into REVIEW/NEW";
    QTest::newRow("10 learn finishing into REVIEW/NEW")
        << "learn_init" << learn
        << R"({"control":{"mode":"REVIEW","step":"NEW","turn_finished":true,"allowed_actions":["SUMMARIZE"],"recommended_action":"SUMMARIZE"}})"
        << "";
    // turn_finished stays false from the base. An unfinished learn turn may not claim REVIEW mode,
    // whereas a finished one must end in REVIEW/NEW, as the two rows numbered 10 show.
    QTest::newRow("11 unfinished learn in review mode")
        << "learn_init" << learn << R"({"control":{"mode":"REVIEW"}})" << "has invalid active learn control state";
    QTest::newRow("12 answer_state lower case") << "review_cont" << rcont << R"({"answer_state":"final_answer"})"
                                                << "has invalid \"answer_state\"";
    QTest::newRow("12 answer_state not text") << "review_cont" << rcont << R"({"answer_state":1})"
                                              << "has invalid \"answer_state\"";
    QTest::newRow("13 difficulty_action") << "review_cont" << rcont << R"({"difficulty_action":"SIDEWAYS"})"
                                          << "has invalid \"difficulty_action\"";
    QTest::newRow("13 up in lower case passes") << "review_cont" << rcont << R"({"difficulty_action":" up "})" << "";
    QTest::newRow("14 recommended_level") << "review_cont" << rcont << R"({"recommended_level":5})"
                                          << "has invalid \"recommended_level\"";
    // answer_state stays FINAL_ANSWER from the base, so taking back turn_finished makes the two
    // contradict each other.
    QTest::newRow("15 final answer unfinished")
        << "review_cont" << rcont
        << R"({"control":{"step":"CONTINUE","turn_finished":false,"allowed_actions":[],"recommended_action":null}})"
        << "requires turn_state=FINISHED when answer_state=FINAL_ANSWER";
    QTest::newRow("16 review finishing into learn")
        << "review_cont" << rcont << R"({"control":{"mode":"LEARN"}})" << "must finish into REVIEW/NEW";
    QTest::newRow("17 next_action") << "review_cont" << rcont << R"({"next_action":"MAYBE"})"
                                    << "has invalid \"next_action\"";
    // The value is checked when it is text: "MAYBE" is refused, the number 5 passes. The same
    // contrast does not hold for answer_state, where a number is refused.
    QTest::newRow("17 next_action not text passes") << "review_cont" << rcont << R"({"next_action":5})" << "";
    // Uses the prompt name "summary" where the accepted row uses "summarize", so both names are
    // shown to be checked. The base offers no actions, so making it unfinished does not trip rule
    // 6 first.
    QTest::newRow("18 unfinished summary")
        << "summary" << sum << R"({"control":{"turn_finished":false}})" << "must be a finished control state";
    QTest::newRow("other prompts are not checked") << "explain" << learn << "<text>free text" << "";
}

// Calls the check directly, without a world or a request. The comparison covers the whole message
// including the preview, so a change of wording anywhere in it shows up here.
void TestSessionTurn::contractRules()
{
    QFETCH(QString, prompt);
    QFETCH(QString, base);
    QFETCH(QString, patch);
    QFETCH(QString, detail);
    QString answer;
    // The marker is six characters long, and what follows it replaces the answer as it stands.
    // Without the marker the patch must itself be valid JSON.
    if (patch.startsWith("<text>")) {
        answer = patch.mid(6);
    } else {
        ordered_json object = ordered_json::parse(base.toStdString());
        object.merge_patch(ordered_json::parse(patch.toStdString()));
        // The sentence in front of the object makes the accepted rows prove a second thing: the
        // check finds the object inside surrounding text.
        answer = QStringLiteral("Here you go: ") + TutorJson::dump(object);
    }
    const QString failure = failureOf([&] { SessionService::_buildAssistantPayload(prompt, answer); });
    if (detail.isEmpty()) {
        QCOMPARE(failure, QString());
        return;
    }
    QCOMPARE(failure, QStringLiteral("LLM response for \"") + prompt + "\" " + detail + ". Response preview: "
                          + SessionService::_summarizeResponseForError(answer));
}

void TestSessionTurn::displayTextAndPreview()
{
    // 300 characters without JSON: 240 of them and "...".
    const QString longText = QString(300, u'x');
    // The two leading spaces do not count towards the 240 characters of the preview, so it is
    // trimmed first and cut afterwards. The "..." comes on top of the 240.
    QCOMPARE(failureOf([&] { SessionService::_buildAssistantPayload("learn_init", "  " + longText); }),
             QStringLiteral("LLM response for \"learn_init\" is not valid JSON. Response preview: ")
                 + QString(240, u'x') + "...");
    QCOMPARE(SessionService::_summarizeResponseForError(" \n"), QStringLiteral("<empty>"));
    // Exactly 240 characters are not cut and get no dots; this pins the boundary that the
    // 300-character text passes well beyond.
    QCOMPARE(SessionService::_summarizeResponseForError(QString(240, u'y')), QString(240, u'y'));

    // The fenced answer shows the three forms kept apart: rawText keeps the fence as received,
    // displayText is the trimmed message, and parsedJson is the object written out again by
    // TutorJson::dump.
    const auto learn = SessionService::_buildAssistantPayload("learn_init", QStringLiteral("```json\n") + kLearnOk + "\n```");
    QCOMPARE(learn.displayText, QStringLiteral("Let us add fractions."));
    QCOMPARE(learn.rawText, QStringLiteral("```json\n") + kLearnOk + "\n```");
    QCOMPARE(*learn.parsedJson, TutorJson::dump(ordered_json::parse(kLearnOk)));
    QCOMPARE(SessionService::_buildAssistantPayload("summarize", kSummaryOk).displayText, QStringLiteral("Summary done"));
    // With a blank teacher_message a summary falls back to its summary_text, trimmed, but a learn
    // answer falls back to the raw text although a summary_text is present. Without any object the
    // raw text is shown as well.
    const auto blankMessage = ordered_json::parse(R"({"teacher_message":" ","summary_text":" Well done "})");
    QCOMPARE(SessionService::_resolveTeacherDisplayText("summary", "raw", blankMessage), QStringLiteral("Well done"));
    QCOMPARE(SessionService::_resolveTeacherDisplayText("learn_init", "raw", blankMessage), QStringLiteral("raw"));
    QCOMPARE(SessionService::_resolveTeacherDisplayText("summary", "raw", std::nullopt), QStringLiteral("raw"));
    const auto free = SessionService::_buildAssistantPayload("explain", QStringLiteral("just text"));
    QCOMPARE(free.displayText, QStringLiteral("just text"));
    QVERIFY(!free.parsedJson);
    // summary_text is not among the required keys, and the order of this list is the order in
    // which missing keys are reported.
    QCOMPARE(SessionService::_requiredStructuredKeys("summary"),
             (QStringList{"teacher_message", "control", "mastery_level", "next_step"}));
    // Prompt names are matched by exact case, so this name counts as free-form and its answers
    // would go unchecked.
    QVERIFY(!SessionService::_isStructuredPrompt("Learn_init"));
}

// Each row patches the finished, correct answer with HOLD and easy. A row about an unfinished
// attempt must therefore take back the finished state and the grading, or the correct grade would
// decide the level.
void TestSessionTurn::levelAfterReview_data()
{
    QTest::addColumn<QString>("stored"); // "": no progress row
    QTest::addColumn<QString>("intent");
    QTest::addColumn<QString>("patch");
    QTest::addColumn<bool>("withStudent");
    QTest::addColumn<QString>("expected"); // "": no row
    // Left without its closing brace on purpose: a row appends further fields and the brace, or
    // just the brace. The null grading removes that key from the base, so the attempt has no
    // grade.
    const QString unfinished =
        R"({"control":{"step":"CONTINUE","turn_finished":false,"allowed_actions":[],"recommended_action":null},"grading":null)";
    QTest::newRow("bored at hard stays hard") << "hard" << "BORED" << "{}" << true << "hard";
    // HOLD and a recommended easy are still in the answer, yet the level goes from easy to medium:
    // the student's own word that it is too easy outweighs them.
    QTest::newRow("too easy at easy goes up") << "easy" << "TOO_EASY" << unfinished + "}" << true << "medium";
    // The lowest level is a floor: going down from easy leaves easy. The action is written in
    // lower case to show that it is read in any case.
    QTest::newRow("easy, DOWN, not correct stays easy")
        << "easy" << "PARTIAL_ATTEMPT" << unfinished + R"(,"difficulty_action":"down"})" << true << "easy";
    QTest::newRow("medium, HOLD, recommended hard")
        << "medium" << "PARTIAL_ATTEMPT" << unfinished + R"(,"recommended_level":"HARD"})" << true << "hard";
    // The base still recommends easy and the patch says DOWN, but a finished, correct answer
    // raises medium to hard.
    QTest::newRow("finished correct beats DOWN")
        << "medium" << "FINAL_ANSWER" << R"({"difficulty_action":"DOWN"})" << true << "hard";
    // is_correct is the text "true", not the boolean, and does not count as correct. DOWN then
    // applies and medium becomes easy.
    QTest::newRow("finished wrong, DOWN") << "medium" << "FINAL_ANSWER"
                                          << R"({"difficulty_action":"DOWN","grading":{"is_correct":"true"}})" << true
                                          << "easy";
    QTest::newRow("no progress row, recommended medium creates it")
        << "" << "PARTIAL_ATTEMPT" << unfinished + R"(,"recommended_level":"medium"})" << true << "medium";
    // A missing row already stands for easy, so a result of easy creates none. The row before this
    // one shows the other side: a result of medium does create it.
    QTest::newRow("no progress row, easy recommended writes nothing")
        << "" << "PARTIAL_ATTEMPT" << unfinished + R"(,"recommended_level":"easy"})" << true << "";
    // A stored level that is not one of the known ones is taken as easy, so UP leads to medium
    // rather than to an error or to staying at the unknown level.
    QTest::newRow("stored expert counts as easy")
        << "expert" << "PARTIAL_ATTEMPT" << unfinished + R"(,"difficulty_action":"UP","recommended_level":"medium"})"
        << true << "medium";
    QTest::newRow("no student writes nothing") << "" << "BORED" << "{}" << false << "";
}

// Calls the level update directly with a context made by hand, so no request is sent and the
// result depends on the stored level, the intent and the answer alone.
void TestSessionTurn::levelAfterReview()
{
    QFETCH(QString, stored);
    QFETCH(QString, intent);
    QFETCH(QString, patch);
    QFETCH(bool, withStudent);
    QFETCH(QString, expected);
    SessionWorld w(m_crypto);
    // An empty stored level means that no row exists at all, which is a different start from a row
    // holding easy.
    if (!stored.isEmpty()) {
        ProgressEntriesCompanion row = ProgressEntriesCompanion::insert(w.studentId, w.version.id, "1.2");
        row.questionLevel = OptText(stored);
        w.t.db->insert(row);
    }
    SessionService::TutorRequestContext context;
    context.actionMode = "review";
    context.courseVersionId = w.version.id;
    context.kpKey = "1.2";
    context.studentIntent = intent;
    if (withStudent)
        context.callContext.studentId = w.studentId;
    ordered_json answer = ordered_json::parse(kReviewContOk);
    answer.merge_patch(ordered_json::parse(patch.toStdString()));
    w.service._updateReviewDifficultyIfNeeded(context, answer);
    const auto progress = w.t.db->getProgress(w.studentId, w.version.id, "1.2");
    // Three results are kept apart: an empty text when there is no row, "<null>" when a row exists
    // without a level, and otherwise the level. A row created by mistake without a level would
    // thus not pass as "no row".
    QCOMPARE(progress ? progress->questionLevel.value_or("<null>") : QString(), expected);
    // A learn turn never touches the level.
    context.actionMode = "learn";
    context.studentIntent = "BORED";
    w.service._updateReviewDifficultyIfNeeded(context, answer);
    const auto after = w.t.db->getProgress(w.studentId, w.version.id, "1.2");
    QCOMPARE(after ? after->questionLevel.value_or("<null>") : QString(), expected);
}

// ---- sessions ------------------------------------------------------------------------------

void TestSessionTurn::createAndCloseSessions()
{
    SessionWorld w(m_crypto);
    const QString day = QDate::currentDate().toString("yyyyMMdd");
    const qint64 withNode = w.service.createSession(w.version.id, "1.2", w.studentId);
    const qint64 withoutNode = w.service.createSession(w.version.id, "2.1", w.studentId);
    const auto a = *w.t.db->getSession(withNode);
    const auto b = *w.t.db->getSession(withoutNode);
    // The node 1.2 has a title, so the session's title is key, colon, title and day. Key 2.1
    // yields none, and the colon goes with it.
    QCOMPARE(*a.title, QStringLiteral("1.2: Fractions ") + day);
    QCOMPARE(*b.title, QStringLiteral("2.1 ") + day);
    QCOMPARE(a.status, QStringLiteral("active"));
    QCOMPARE(*a.controlStateJson, TutorControlState::defaultForMode(TutorMode::learn).toJsonText());
    QCOMPARE(*a.evidenceStateJson, TutorEvidenceState::defaultState().toJsonText());
    QVERIFY(a.controlStateUpdatedAt && a.evidenceStateUpdatedAt && a.syncUpdatedAt);
    // Matches a random UUID in lower case: the third group starts with the version digit 4 and the
    // fourth with one of 8, 9, a or b, the variant bits.
    static const QRegularExpression v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    QVERIFY2(v4.match(*a.syncId).hasMatch(), qPrintable(*a.syncId));
    QVERIFY(*a.syncId != *b.syncId);
    QCOMPARE(a.studentId, w.studentId);
    QCOMPARE(a.kpKey, QStringLiteral("1.2"));

    // Closing twice stamps the end both times; the status stays.
    w.storeStates(withNode, a.controlStateJson, a.evidenceStateJson);
    // Sets just the two stamps and dates them back to 1000 s after the epoch. A stamp written by
    // closeSession is then plainly later; comparing two stamps taken within the same second would
    // prove nothing.
    ChatSessionsCompanion old;
    old.endedAt = OptTime(QDateTime::fromSecsSinceEpoch(1000));
    old.syncUpdatedAt = OptTime(QDateTime::fromSecsSinceEpoch(1000));
    w.t.db->update(old, "\"id\" = ?", {withNode});
    w.service.closeSession(withNode);
    auto closed = *w.t.db->getSession(withNode);
    QVERIFY(closed.endedAt->toSecsSinceEpoch() > 1000);
    QVERIFY(closed.syncUpdatedAt->toSecsSinceEpoch() > 1000);
    // Dated back once more, so the second close has to write its own stamps rather than pass on
    // those of the first.
    w.t.db->update(old, "\"id\" = ?", {withNode});
    w.service.closeSession(withNode);
    closed = *w.t.db->getSession(withNode);
    QVERIFY(closed.endedAt->toSecsSinceEpoch() > 1000);
    QCOMPARE(closed.status, QStringLiteral("active"));
}

// ---- turns ---------------------------------------------------------------------------------

void TestSessionTurn::structuredTurnIsStored()
{
    SessionWorld w(m_crypto);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    // Dates the sync stamp back so that the check further down can tell that the turn itself moved
    // it on.
    ChatSessionsCompanion old;
    old.syncUpdatedAt = OptTime(QDateTime::fromSecsSinceEpoch(1000));
    w.t.db->update(old, "\"id\" = ?", {session});
    const QString answer = str(kLearnOk);
    // The first cut, after seven characters, falls inside the first key, so no single delta is
    // usable JSON and the answer has to be joined before it is checked.
    w.server.chat().queue(ChatScript::deltas({answer.left(7), answer.mid(7, 50), answer.mid(57)}));

    // The input has spaces around it and is stored trimmed. Persisting while streaming is off, yet
    // the checked answer is stored: that switch leaves storing to the caller for free-form answers
    // only.
    Turn turn = start(w, session, "learn", "  I am stuck ", std::nullopt, false);
    QVERIFY2(turn.handle, qPrintable(turn.prepareError));
    const Outcome out = finish(w, turn.handle->future());
    QCOMPARE(out.error, QString());
    QCOMPARE(out.result->responseText, answer);
    QCOMPARE(out.result->model, QStringLiteral("gpt-4.1"));
    // The structured answer reaches onChunk once, checked.
    QCOMPARE(turn.chunks, QStringList{"Let us add fractions."});

    const auto messages = messagesOf(w, session);
    QCOMPARE(messages.size(), size_t(2));
    // The student's row comes before the tutor's, and both carry the action "learn", although the
    // log names the resolved prompt "learn_init".
    QCOMPARE(messages[0].id, *turn.studentId);
    QCOMPARE(messages[0].role, QStringLiteral("user"));
    QCOMPARE(messages[0].content, QStringLiteral("I am stuck"));
    QCOMPARE(*messages[0].action, QStringLiteral("learn"));
    QCOMPARE(messages[1].id, *turn.assistantId);
    QCOMPARE(messages[1].content, QStringLiteral("Let us add fractions."));
    QCOMPARE(*messages[1].rawContent, answer);
    QCOMPARE(*messages[1].parsedJson, TutorJson::dump(ordered_json::parse(kLearnOk)));
    QCOMPARE(*messages[1].action, QStringLiteral("learn"));

    const auto row = *w.t.db->getSession(session);
    // Compared as text, so the order of the keys counts too. The version key does not come from
    // the model's answer; it is added when the state is written.
    QCOMPARE(*row.controlStateJson,
             QStringLiteral(R"({"version":1,"mode":"LEARN","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null})"));
    QCOMPARE(TutorEvidenceState::fromJsonText(row.evidenceStateJson)->lastAssessedAction, QStringLiteral("LEARN"));
    QVERIFY(row.syncUpdatedAt->toSecsSinceEpoch() > 1000);
    QVERIFY(!w.service.hasInflight(QString()));

    const auto persist = linesWithStatus(w, "persist");
    QCOMPARE(persist.size(), size_t(1));
    QCOMPARE(persist[0]["mode"], "APP");
    QCOMPARE(persist[0]["prompt_name"], "learn_init");
    QCOMPARE(persist[0]["call_hash"], out.result->callHash.toStdString());
    // The length of the trimmed message shown to the student, not that of the raw JSON answer.
    QCOMPARE(persist[0]["response_chars"], 21);
    QCOMPARE(persist[0]["db_write_ok"], true);
    QCOMPARE(persist[0]["session_id"], session);
    QCOMPARE(w.t.db->selectRows<LlmCall>().size(), size_t(1));
    // The prompt's history held the stored student message.
    QVERIFY(bodyOf(w.server.chat().requests()[0]).dump().find("user: I am stuck") != std::string::npos);
}

void TestSessionTurn::turnsKeepTheirOrderWhateverTheClock_data()
{
    // Seconds the stored history was stamped ahead of the real clock (it was
    // written before the clock was set back), and the application's clock
    // offset at each of three turns.
    QTest::addColumn<qint64>("historyAhead");
    QTest::addColumn<QList<qint64>>("clock");
    QTest::newRow("history written an hour ahead") << qint64(3600) << QList<qint64>{0, 0, 0};
    QTest::newRow("history a day ahead, clock put right meanwhile") << qint64(86400) << QList<qint64>{0, 60, 120};
    // The second turn runs with a clock an hour behind the first. Its messages must still be
    // stamped no earlier than the first turn's, so the time of the last stored message acts as a
    // floor.
    QTest::newRow("clock set back an hour between turns") << qint64(0) << QList<qint64>{0, -3600, -3600};
    // Turn one is stamped an hour ahead, turn two meets the right time and turn three a clock two
    // hours slow. Both later turns fall below the floor that the first one set.
    QTest::newRow("clock forward, right, back") << qint64(0) << QList<qint64>{3600, 0, -7200};
}

// Every new message follows the session's last one: the screen shows the
// dialogue, and the tutor receives it, in the order it was written.
void TestSessionTurn::turnsKeepTheirOrderWhateverTheClock()
{
    QFETCH(qint64, historyAhead);
    QFETCH(QList<qint64>, clock);
    // The offset is shared by the whole process. A failed QCOMPARE returns from the middle of the
    // test, so the guard is what puts it back for the tests that follow.
    const auto putRight = qScopeGuard([] { dbtime::setClockOffsetMSecs(0); });
    SessionWorld w(m_crypto);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    QStringList written;
    if (historyAhead > 0) {
        const QDateTime ahead = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() + historyAhead);
        w.addMessage(session, "user", "before the change", QStringLiteral("learn"), std::nullopt, std::nullopt, ahead);
        w.addMessage(session, "assistant", "earlier answer", QStringLiteral("learn"), std::nullopt, std::nullopt,
                     ahead);
        written << "before the change" << "earlier answer";
    }
    for (int i = 0; i < clock.size(); ++i) {
        // The offset is set before the turn starts, because the student's message is stamped while
        // the turn is being prepared. The rows give seconds, the call takes milliseconds.
        dbtime::setClockOffsetMSecs(clock[i] * 1000);
        w.server.chat().queue(ChatScript::deltas({str(kLearnOk)}));
        const QString input = QStringLiteral("turn %1").arg(i + 1);
        Turn turn = start(w, session, "learn", input, std::nullopt, false);
        QVERIFY2(turn.handle, qPrintable(turn.prepareError));
        QCOMPARE(finish(w, turn.handle->future()).error, QString());
        written << input << "Let us add fractions.";
    }

    QStringList shown;
    QDateTime previous;
    for (const ChatMessage &m : messagesOf(w, session)) {
        shown << m.content;
        // Equal stamps are allowed, since a message may be held at the time of the one before it.
        // That such messages still come back in the right order is checked by comparing the texts
        // below.
        QVERIFY(!previous.isValid() || m.createdAt >= previous);
        previous = m.createdAt;
    }
    QCOMPARE(shown, written);
    // The last prompt's history holds the turns in the order written.
    const std::string prompt = bodyOf(w.server.chat().requests().back()).dump();
    size_t at = 0;
    // Looks for turns 1 and 2 of three, the ones that are history in the last prompt. Each is
    // searched from the beginning, and its position must not lie before that of the previous one.
    for (int i = 1; i < clock.size(); ++i) {
        const size_t found = prompt.find(QStringLiteral("user: turn %1").arg(i).toStdString());
        QVERIFY2(found != std::string::npos && found >= at, qPrintable(QStringLiteral("turn %1").arg(i)));
        at = found;
    }
}

// The first answer is streamed; an answer that fails the check is followed by at most two retries.
// The first retry uses the same model, the second the provider's next model if there is one.
void TestSessionTurn::retries_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("override");
    QTest::addColumn<QStringList>("answers"); // streamed, then retries; "<http400>" an error answer
    QTest::addColumn<QString>("error");       // "": accepted
    QTest::addColumn<QStringList>("models");  // model of each request
    // One entry per retry line in the log, naming the model the retry is about to use. With
    // requests on A, A, B the lines therefore read A, B.
    QTest::addColumn<QStringList>("logModels");

    const QString bad = QStringLiteral("Sorry, no JSON today.");
    const QString ok = str(kLearnOk);
    QTest::newRow("bad, then a good first retry")
        << "openai" << "" << QStringList{bad, ok} << "" << QStringList{"gpt-4.1", "gpt-4.1"} << QStringList{"gpt-4.1"};
    QTest::newRow("two bad, good second retry on the provider's next model")
        << "openai" << "" << QStringList{bad, bad, ok} << ""
        << QStringList{"gpt-4.1", "gpt-4.1", "gpt-5.2-2025-12-11"} << QStringList{"gpt-4.1", "gpt-5.2-2025-12-11"};
    // With no other model to move to, the second retry stays on the override, so all three
    // requests name the same model.
    QTest::newRow("second retry on the override when the provider has no other model")
        << "siliconflow" << "deepseek-ai/DeepSeek-V3.2" << QStringList{bad, bad, ok} << ""
        << QStringList{"deepseek-ai/DeepSeek-V3.2", "deepseek-ai/DeepSeek-V3.2", "deepseek-ai/DeepSeek-V3.2"}
        << QStringList{"deepseek-ai/DeepSeek-V3.2", "deepseek-ai/DeepSeek-V3.2"};
    QTest::newRow("three bad: the last check failure")
        << "openai" << "" << QStringList{bad, bad, bad}
        << "Bad state: LLM response for \"learn_init\" is not valid JSON. Response preview: " + bad
        << QStringList{"gpt-4.1", "gpt-4.1", "gpt-5.2-2025-12-11"} << QStringList{"gpt-4.1", "gpt-5.2-2025-12-11"};
    // A blank retry answer ends the turn at once although a second retry would be left; just
    // answers that fail the check lead to another attempt. The HTTP error in the next row ends it
    // the same way.
    QTest::newRow("blank retry answer") << "openai" << "" << QStringList{bad, "  "}
                                        << "Bad state: LLM response missing content."
                                        << QStringList{"gpt-4.1", "gpt-4.1"} << QStringList{"gpt-4.1"};
    QTest::newRow("retry HTTP error passed on") << "openai" << "" << QStringList{bad, "<http400>"}
                                                << "HTTP 400: {\"error\":\"bad\"}" << QStringList{"gpt-4.1", "gpt-4.1"}
                                                << QStringList{"gpt-4.1"};
    // The answer's text is part of the check's error message. Searching that message for the word
    // "cancelled" would take it for a stop by the user and give up instead of retrying.
    QTest::newRow("an answer mentioning cancelled is still retried")
        << "openai" << "" << QStringList{"The request was cancelled by me.", ok} << ""
        << QStringList{"gpt-4.1", "gpt-4.1"} << QStringList{"gpt-4.1"};
    QTest::newRow("blank streamed answer is not retried")
        << "openai" << "" << QStringList{"   "} << "Bad state: LLM returned an empty response."
        << QStringList{"gpt-4.1"} << QStringList{};
}

void TestSessionTurn::retries()
{
    QFETCH(QString, provider);
    QFETCH(QString, override);
    QFETCH(QStringList, answers);
    QFETCH(QString, error);
    QFETCH(QStringList, models);
    QFETCH(QStringList, logModels);
    SessionWorld w(m_crypto);
    w.configure(provider == "openai" ? "gpt-4.1" : "deepseek-ai/DeepSeek-V3.2", 0, provider);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    w.server.chat().queue(ChatScript::deltas({answers[0]}));
    // The first answer was queued as a stream; the retries are answered by whole bodies, since
    // they are not streamed.
    for (int i = 1; i < answers.size(); ++i)
        w.server.chat().queue(answers[i] == "<http400>" ? ChatScript::whole(400, R"({"error":"bad"})")
                                                        : ChatScript::answer(answers[i]));

    Turn turn = start(w, session, "learn_init", QString(),
                      override.isEmpty() ? std::nullopt : std::optional<QString>(override));
    QVERIFY2(turn.handle, qPrintable(turn.prepareError));
    const Outcome out = finish(w, turn.handle->future());
    QCOMPARE(out.error, error);

    const auto requests = w.server.chat().requests();
    QStringList sent;
    for (const auto &r : requests)
        sent << QString::fromStdString(bodyOf(r)["model"].get<std::string>());
    QCOMPARE(sent, models);

    const auto retryLines = linesWithStatus(w, "retry");
    QCOMPARE(int(retryLines.size()), logModels.size());
    for (size_t i = 0; i < retryLines.size(); ++i) {
        const auto &line = retryLines[i];
        QCOMPARE(line["attempt"], int(i + 1));
        // The same 250 ms for both attempts: the wait does not grow. finish() advances the manual
        // clock by just this amount.
        QCOMPARE(line["backoff_ms"], 250);
        QCOMPARE(line["mode"], "APP");
        QCOMPARE(QString::fromStdString(line["model"].get<std::string>()), logModels[int(i)]);
        // rfind with position 0 tests whether the text starts with the prefix, without searching
        // the rest.
        QVERIFY(line["retry_reason"].get<std::string>().rfind(
                    "structured_parse_retry: Bad state: LLM response for \"learn_init\"", 0)
                == 0);
        // Taken from the first request and compared with each retry line, which shows that the
        // prompt is rendered once and sent again unchanged.
        const QString rendered =
            QString::fromStdString(bodyOf(requests[0])["messages"][0]["content"].get<std::string>());
        QCOMPARE(line["rendered_chars"].get<qint64>(), qint64(rendered.size()));
        // The failed call's hash and base URL.
        QCOMPARE(QString::fromStdString(line["call_hash"].get<std::string>()),
                 LlmHash::compute(w.server.baseUrl(), models[int(i)], "learn_init", rendered));
        QCOMPARE(QString::fromStdString(line["base_url"].get<std::string>()), w.server.baseUrl());
    }

    // The tutor's row is created before the answer arrives, so it is the last row even when the
    // turn fails; it is then simply still empty.
    const auto tutor = messagesOf(w, session).back();
    if (error.isEmpty()) {
        QCOMPARE(tutor.content, QStringLiteral("Let us add fractions."));
        QCOMPARE(out.result->responseText, str(kLearnOk));
        QCOMPARE(out.result->model, models.last());
        QCOMPARE(turn.chunks, QStringList{"Let us add fractions."});
        QCOMPARE(linesWithStatus(w, "persist").size(), size_t(1));
    } else {
        // A failed answer is never stored.
        QCOMPARE(tutor.content, QString());
        QVERIFY(!tutor.rawContent);
        QVERIFY(turn.chunks.isEmpty());
        QVERIFY(linesWithStatus(w, "persist").empty());
        QCOMPARE(*w.t.db->getSession(session)->evidenceStateJson, TutorEvidenceState::defaultState().toJsonText());
    }
}

// Follows the sharing of one run by several callers: same prompt and model join the running
// request, another model does not, and a cancel by one holder counts for all.
void TestSessionTurn::identicalRequestsShareOneRun()
{
    SessionWorld w(m_crypto);
    // Templates without the history: the running turn's empty tutor row
    // would otherwise make the second prompt differ.
    w.setTemplate("learn_init", "Teach {{kp_title}}");
    w.setTemplate("learn_cont", "Go on with {{kp_title}}");
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    const QString answer = str(kLearnOk);
    // The stall after the answer keeps the first run open while the second caller joins and the
    // counts are checked. Without it the run could be over before the second start.
    w.server.chat().queue(ChatScript::stream({Piece{ChatScript::deltaEvent(answer), 0ms, true},
                                              Piece{"data: [DONE]\n\n"}}));
    Turn first = start(w, session, "learn");
    Turn second = start(w, session, "learn");
    QVERIFY(first.handle && second.handle);
    QVERIFY(stalled(w));
    // One tutor row; the second caller's callbacks are never called.
    QCOMPARE(messagesOf(w, session).size(), size_t(1));
    QVERIFY(!second.assistantId);
    // Another model is another request.
    Turn other = start(w, session, "learn", QString(), QStringLiteral("gpt-4o"));
    QCOMPARE(messagesOf(w, session).size(), size_t(2));
    w.server.chat().release();
    const Outcome a = finish(w, first.handle->future());
    const Outcome b = finish(w, second.handle->future());
    QCOMPARE(a.error, QString());
    QCOMPARE(a.result, b.result);
    finish(w, other.handle->future());
    QCOMPARE(w.server.chat().requestCount(), 2);

    // Cancelling through one holder ends both; the next request starts anew.
    w.server.chat().queue(ChatScript::stream({Piece{ChatScript::deltaEvent(answer), 0ms, true},
                                              Piece{"data: [DONE]\n\n"}}));
    w.server.chat().queue(ChatScript::deltas({answer}));
    // The finished run above no longer counts, so this starts a new one. It takes the stalled
    // script, which leaves the second queued answer for the request after the cancel.
    Turn third = start(w, session, "learn_cont");
    Turn fourth = start(w, session, "learn_cont");
    QVERIFY(stalled(w));
    fourth.handle->cancel();
    QCOMPARE(finish(w, third.handle->future()).error, QStringLiteral("Bad state: Request cancelled."));
    QCOMPARE(finish(w, fourth.handle->future()).error, QStringLiteral("Bad state: Request cancelled."));
    w.server.chat().release();
    Turn fifth = start(w, session, "learn_cont");
    QCOMPARE(finish(w, fifth.handle->future()).error, QString());
    // Two requests from the first half, one for the cancelled pair and one for the fifth turn.
    QCOMPARE(w.server.chat().requestCount(), 4);
}

// The student's words are stored before anything that can fail, so neither a provider error nor a
// failed preparation loses them.
void TestSessionTurn::studentMessageStoredWhenShared()
{
    SessionWorld w(m_crypto);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    // The stand-in answers 500: the turn fails, the message stays.
    Turn failed = start(w, session, "learn", "my answer is 3");
    QCOMPARE(finish(w, failed.handle->future()).error.left(8), QStringLiteral("HTTP 500"));
    auto messages = messagesOf(w, session);
    QCOMPARE(messages.size(), size_t(2));
    QCOMPARE(messages[0].content, QStringLiteral("my answer is 3"));
    QCOMPARE(messages[1].content, QString());

    // Preparing fails (no course folder in review): the message stays, no tutor row.
    TutorActionArgs args;
    args.courseVersion = w.version;
    // Without a source path the review prompt cannot be prepared, and the error is thrown before
    // any request. The message count then rises by one, from 2 to 3: the student's, without a
    // tutor row.
    args.courseVersion.sourcePath.reset();
    args.node = w.node;
    args.sessionId = session;
    args.promptName = "review";
    args.studentInput = "again";
    QCOMPARE(failureOf([&] { runTask(w.service.startTutorAction(args)); }),
             QStringLiteral("Course not loaded. Load the folder first."));
    messages = messagesOf(w, session);
    QCOMPARE(messages.size(), size_t(3));
    QCOMPARE(messages[2].content, QStringLiteral("again"));
    QCOMPARE(messages[2].role, QStringLiteral("user"));
}

// Follows one free-form answer through its delayed writes. The manual clock decides when a write
// happens and the stalls in the stream decide how much text has arrived by then.
void TestSessionTurn::freeFormAnswerFlushes()
{
    SessionWorld w(m_crypto);
    w.setTemplate("explain", "Explain {{kp_title}}");
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    std::vector<Piece> pieces;
    for (const char *text : {"One ", "two ", "three "})
        pieces.push_back(Piece{ChatScript::deltaEvent(text)});
    // The stream stops after "three " and again after "four", so the test can look at the pending
    // write at both points before it lets the stream go on.
    pieces.back().stallAfter = true;
    pieces.push_back(Piece{ChatScript::deltaEvent("four"), 0ms, true});
    pieces.push_back(Piece{"data: [DONE]\n\n"});
    w.server.chat().queue(ChatScript::stream(pieces));

    QStringList contents; // every content the watcher saw for the tutor row
    auto watch = w.t.db->watchMessagesForSession(session);
    auto subscription = watch.listen([&](const std::vector<ChatMessage> &rows) {
        // Leaves out the notice from before the tutor row exists and repeats of the same content,
        // so the list holds one entry per change of the stored text.
        if (rows.size() == 1 && (contents.isEmpty() || contents.last() != rows[0].content))
            contents << rows[0].content;
    });
    Turn turn = start(w, session, "explain", QString(), std::nullopt, true);
    QVERIFY(turn.handle);
    QVERIFY(stalled(w));
    spinUntil([&] { return turn.chunks.size() == 3; });
    QCOMPARE(turn.chunks, (QStringList{"One ", "two ", "three "}));
    // Three pieces, one pending flush, nothing written yet.
    QCOMPARE(w.timers.activeCount(), 1);
    drainEvents();
    QCOMPARE(contents, QStringList{""});
    // Stops one millisecond short of the 80 ms after which the collected text is written; the next
    // step of 1 ms reaches it. Nothing may be written at 79.
    w.timers.advance(79ms);
    drainEvents();
    QCOMPARE(contents, QStringList{""});
    w.timers.advance(1ms);
    drainEvents();
    QCOMPARE(contents, (QStringList{"", "One two three "}));
    QCOMPARE(w.timers.activeCount(), 0);
    w.server.chat().release();
    spinUntil([&] { return turn.chunks.size() == 4; });
    QCOMPARE(w.timers.activeCount(), 1);
    QVERIFY(stalled(w));
    w.server.chat().release();
    // The answer ends before the flush fires: the flush is dropped, the
    // stored answer is the whole text.
    const Outcome out = finish(w, turn.handle->future(), false);
    QCOMPARE(out.error, QString());
    QCOMPARE(w.timers.activeCount(), 0);
    drainEvents();
    // The text moves from three words straight to four. A pending write that fired after the final
    // one would show here as an extra entry or, worse, replace the finished text.
    QCOMPARE(contents, (QStringList{"", "One two three ", "One two three four"}));
    const auto tutor = messagesOf(w, session).back();
    QCOMPARE(*tutor.rawContent, QStringLiteral("One two three four"));
    QVERIFY(!tutor.parsedJson);
    QCOMPARE(*tutor.action, QStringLiteral("explain"));
}

// Text is held back while it could still be the start of a reasoning marker. The chunks column
// shows when it is let go, and joined together it gives the stored content.
void TestSessionTurn::freeFormReasoningIsNotShown_data()
{
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<QStringList>("chunks"); // what onChunk gets
    QTest::addColumn<QString>("content");    // the tutor row
    // "<thi" could become a tag, so nothing is passed on until the tag is complete. The block is
    // dropped together with the blank lines after it, and "One " is the first chunk.
    QTest::newRow("reasoning cut across pieces")
        << QStringList{"<thi", "nk>Plan: greet, then {count}.", "</th", "ink>\n\nOne ", "two"}
        << QStringList{"One ", "two"} << "One two";
    QTest::newRow("a thinking block in one piece")
        << QStringList{" <thinking>x</thinking> Hi", " there"} << QStringList{"Hi", " there"} << "Hi there";
    QTest::newRow("no reasoning: shown as it comes") << QStringList{"<b>One</b> ", "two"}
                                                     << QStringList{"<b>One</b> ", "two"} << "<b>One</b> two";
    // Blanks alone decide nothing, since a reasoning block may follow them. They are kept and
    // delivered in front of the first real text, not lost.
    QTest::newRow("blank start waits for the text") << QStringList{"  ", "Hi"} << QStringList{"  Hi"} << "  Hi";
    // The end of the stream settles the doubt: the held text was no tag after all and is
    // delivered.
    QTest::newRow("a text that only began like a tag") << QStringList{"<thi"} << QStringList{"<thi"} << "<thi";
    // Free-form answers made of reasoning alone end without an error, with no chunk and an empty
    // row. A structured turn in the same situation fails, as the reasoningOnlyIsOneCall test
    // shows.
    QTest::newRow("reasoning never closed") << QStringList{"<think>Still thinking"} << QStringList{} << "";
    QTest::newRow("a harmony header cut across pieces")
        << QStringList{"<|start|>assis", "tant<|channel|>analysis<|mess", "age|>Plan it.<|end|><|start|>assistant",
                       "<|channel|>final <|const", "rain|>text<|message|>Hi", " there"}
        << QStringList{"Hi", " there"} << "Hi there";
}

// Runs each row with and without storing, because the chunks must be the same in both. Where the
// turn stores the answer, the row's raw content still holds the reasoning as received.
void TestSessionTurn::freeFormReasoningIsNotShown()
{
    QFETCH(QStringList, pieces);
    QFETCH(QStringList, chunks);
    QFETCH(QString, content);
    for (const bool persist : {true, false}) {
        SessionWorld w(m_crypto);
        w.setTemplate("explain", "Explain {{kp_title}}");
        const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
        w.server.chat().queue(ChatScript::deltas(pieces, true, 5ms));
        Turn turn = start(w, session, "explain", QString(), std::nullopt, persist);
        QCOMPARE(finish(w, turn.handle->future()).error, QString());
        QCOMPARE(turn.chunks, chunks);
        const auto tutor = messagesOf(w, session).back();
        if (persist) {
            QCOMPARE(tutor.content, content);
            QCOMPARE(*tutor.rawContent, pieces.join(QString()));
        }
    }
}

// With persisting off the turn creates the tutor's row and delivers the chunks but writes no text,
// not even at the end. No timer may be armed, as there is no delayed write to wait for.
void TestSessionTurn::freeFormAnswerLeftToCaller()
{
    SessionWorld w(m_crypto);
    w.setTemplate("explain", "Explain {{kp_title}}");
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    w.server.chat().queue(ChatScript::deltas({"One ", "two"}));
    Turn turn = start(w, session, "explain", QString(), std::nullopt, false);
    spinUntil([&] { return turn.chunks.size() == 2; });
    QCOMPARE(w.timers.activeCount(), 0);
    QCOMPARE(finish(w, turn.handle->future(), false).error, QString());
    QCOMPARE(turn.chunks, (QStringList{"One ", "two"}));
    // The caller asked for the row and streams it itself: nothing stored.
    const auto tutor = messagesOf(w, session).back();
    QCOMPARE(tutor.content, QString());
    QVERIFY(!tutor.rawContent);
    QVERIFY(linesWithStatus(w, "persist").empty());
}

void TestSessionTurn::cancelWhileStreaming()
{
    SessionWorld w(m_crypto);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    const QString answer = str(kLearnOk);
    // Stops after 20 characters, inside the JSON object, so the cancel meets an answer that can be
    // neither checked nor shown.
    w.server.chat().queue(ChatScript::stream({Piece{ChatScript::deltaEvent(answer.left(20)), 0ms, true},
                                              Piece{ChatScript::deltaEvent(answer.mid(20))}, Piece{"data: [DONE]\n\n"}}));
    Turn turn = start(w, session, "learn");
    QVERIFY(stalled(w));
    turn.handle->cancel();
    const Outcome out = finish(w, turn.handle->future());
    // Released only after the turn has ended, so the rest of the answer cannot have been what
    // ended it.
    w.server.chat().release();
    QCOMPARE(out.error, QStringLiteral("Bad state: Request cancelled."));
    const auto messages = messagesOf(w, session);
    QCOMPARE(messages.size(), size_t(1));
    QCOMPARE(messages[0].content, QString());
    QVERIFY(turn.chunks.isEmpty());
    QVERIFY(linesWithStatus(w, "persist").empty());
    QCOMPARE(*w.t.db->getSession(session)->evidenceStateJson, TutorEvidenceState::defaultState().toJsonText());
}

namespace {
// A delta event as a server writes it that escapes everything beyond ASCII
// by UTF-16 units: the two halves of a pair may land in two events.
QByteArray asciiDelta(QStringView text)
{
    QByteArray content;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit == u'"' || unit == u'\\')
            content += '\\' + QByteArray(1, char(unit));
        else if (unit >= 0x20 && unit < 0x7F)
            content += char(unit);
        else
            content += "\\u" + QByteArray::number(unit, 16).rightJustified(4, '0');
    }
    return R"(data: {"choices":[{"index":0,"delta":{"content":")" + content + "\"}}]}\n\n";
}

QByteArray finalEvent(const char *reason)
{
    // An event with an empty delta and just a finish_reason, by which a provider says why the
    // answer ended.
    return QByteArray(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":")") + reason + "\"}]}\n\n";
}

ChatScript streamOf(const QList<QByteArray> &pieces)
{
    std::vector<Piece> script;
    for (const QByteArray &p : pieces)
        script.push_back(Piece{p, 10ms});
    return ChatScript::stream(script);
}

// The events of a text in three deltas and "[DONE]".
QList<QByteArray> inThreeDeltas(const QString &text)
{
    // The last delta takes what the division leaves over: ten characters are cut into 3, 3 and 4.
    const qsizetype third = text.size() / 3;
    return {ChatScript::deltaEvent(text.left(third)), ChatScript::deltaEvent(text.mid(third, third)),
            ChatScript::deltaEvent(text.mid(2 * third)), "data: [DONE]\n\n"};
}
} // namespace

// Each row gives the provider's answers and what must come of them. requests counts all calls,
// retries just those made because the answer failed its check; the difference is calls repeated
// after an error such as 429 or 500.
void TestSessionTurn::answersAsProvidersSendThem_data()
{
    QTest::addColumn<int>("scripts");  // the stand-in's answers in turn (m_scripts)
    QTest::addColumn<QString>("raw");  // the answer text stored; "": none
    QTest::addColumn<QString>("shown"); // the tutor's message as stored and shown
    QTest::addColumn<QString>("parsed"); // the answer object stored
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("retries");  // structured retries of the turn
    QTest::addColumn<int>("minGapMs"); // between the last two requests
    m_scripts.clear();
    // Stores a list of answers and returns its index, so that a plain int column can carry it to
    // the test. The list is kept in the fixture because it must still exist after this function
    // has returned.
    const auto scripts = [this](std::vector<ChatScript> list) {
        m_scripts.push_back(std::move(list));
        return int(m_scripts.size() - 1);
    };
    const QString answer = str(kLearnOk);
    const QString shown = QStringLiteral("Let us add fractions.");
    const QString parsed = TutorJson::dump(ordered_json::parse(kLearnOk));
    QList<QByteArray> lf;
    for (const QString &part : {answer.left(7), answer.mid(7, 50), answer.mid(57)})
        lf << ChatScript::deltaEvent(part);
    lf << "data: [DONE]\n\n";
    QList<QByteArray> cr;
    // Event streams may end their lines with a lone carriage return, so "data: ...\r\r" has to
    // count as a complete event.
    for (const QByteArray &event : lf)
        cr << QByteArray(event).replace('\n', '\r');
    QList<QByteArray> bom = lf;
    // The three bytes are the UTF-8 byte-order mark. Left in place they would make the first line
    // start with something other than "data:", and the first seven characters of the answer would
    // be lost.
    bom.front().prepend("\xEF\xBB\xBF");
    // The braces in the closing words are a trap: taking everything from the first "{" to the last
    // "}" would include them and give no valid JSON.
    const QString trailing = answer + QStringLiteral("\nHope this helps! {end}");
    const QString overloaded = QString::fromUtf8("The model is overloaded…");

    QTest::newRow("line feeds") << scripts({streamOf(lf)}) << answer << shown << parsed << "" << 1 << 0 << 0;
    QTest::newRow("carriage returns only") << scripts({streamOf(cr)}) << answer << shown << parsed << "" << 1 << 0 << 0;
    QTest::newRow("byte-order mark first") << scripts({streamOf(bom)}) << answer << shown << parsed << "" << 1 << 0 << 0;
    QTest::newRow("whole JSON to a streamed request")
        << scripts({ChatScript::answer(answer)}) << answer << shown << parsed << "" << 1 << 0 << 0;
    QTest::newRow("text with braces after the object")
        << scripts({streamOf({ChatScript::deltaEvent(trailing), "data: [DONE]\n\n"})}) << trailing << shown << parsed
        << "" << 1 << 0 << 0;
    QTest::newRow("error-only stream")
        << scripts({streamOf(
               {"data: {\"error\":{\"message\":\"" + overloaded.toUtf8() + "\",\"type\":\"server_error\"}}\n\n"})})
        << "" << "" << "" << overloaded << 1 << 0 << 0;

    // Reasoning written into the answer before it: drafts in it are no answer.
    const QString draft = QStringLiteral(
        R"({"teacher_message":"Draft: halves first.","understanding":"draft","control":{"mode":"LEARN","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null}})");
    // The draft is a complete, valid answer of its own. Taking the first object found would accept
    // it and show "Draft: halves first."
    const QString withDraft = "<think>\nA first try:\n" + draft + "\nToo short; better:\n</think>\n\n" + answer;
    QTest::newRow("reasoning with a complete draft first")
        << scripts({streamOf(inThreeDeltas(withDraft))}) << withDraft << shown << parsed << "" << 1 << 0 << 0;
    // Here the object inside the reasoning lacks required keys, so mistaking it for the answer
    // would show as a needless retry.
    const QString withPartial =
        "<think>I could write {\"teacher_message\":\"Let me see\"} and add the control later.</think>" + answer;
    QTest::newRow("reasoning with a partial draft first")
        << scripts({streamOf(inThreeDeltas(withPartial))}) << withPartial << shown << parsed << "" << 1 << 0 << 0;
    const QString thinking = "  <thinking>" + draft + "</thinking>\n```json\n" + answer + "\n```";
    QTest::newRow("reasoning in a thinking block")
        << scripts({streamOf(inThreeDeltas(thinking))}) << thinking << shown << parsed << "" << 1 << 0 << 0;

    // Reasoning in the other spellings servers send, each holding a complete
    // draft that must not become the answer; the draft shows when it does.
    const auto reasoningRow = [&](const char *name, const QString &text) {
        // The raw text is stored with its reasoning, while the message and the object come from
        // the answer alone. One request and no retry mean that the answer was found at the first
        // attempt.
        QTest::newRow(name) << scripts({streamOf(inThreeDeltas(text))}) << text << shown << parsed << "" << 1 << 0
                            << 0;
    };
    const QString thoughts = "\nThe student asks for help. A first try:\n" + draft + "\nToo short; better:\n";
    reasoningRow("reasoning block", "<reasoning>" + thoughts + "</reasoning>\n" + answer);
    reasoningRow("upper-case think block", "<THINK>" + thoughts + "</THINK>\n" + answer);
    reasoningRow("seed think block", "<seed:think>" + thoughts + "</seed:think>" + answer);
    reasoningRow("triangle think block", QString::fromUtf8("\u25C1think\u25B7") + thoughts
                                             + QString::fromUtf8("\u25C1/think\u25B7") + answer);
    reasoningRow("bracketed THINK block", "[THINK]" + thoughts + "[/THINK]\n\n" + answer);
    reasoningRow("thought and solution markers", "<|begin_of_thought|>" + thoughts
                                                     + "<|end_of_thought|>\n\n<|begin_of_solution|>\n" + answer
                                                     + "\n<|end_of_solution|>");
    reasoningRow("analysis channel, then the final one",
                 "<|channel|>analysis<|message|>" + thoughts
                     + "<|end|><|start|>assistant<|channel|>final<|message|>" + answer + "<|return|>");
    // The same two channels with their special tokens gone, so that just the words "analysis" and
    // "assistantfinal" separate the reasoning from the answer.
    reasoningRow("analysis channel without its tokens", "analysis" + thoughts + "assistantfinal" + answer);
    reasoningRow("analysis channel after the harmony header",
                 "<|start|>assistant<|channel|>analysis<|message|>" + thoughts
                     + "<|end|><|start|>assistant<|channel|>final<|message|>" + answer + "<|return|>");
    reasoningRow("final channel with a constraint",
                 "<|start|>assistant<|channel|>analysis<|message|>" + thoughts
                     + "<|end|><|start|>assistant<|channel|>final <|constrain|>json<|message|>" + answer
                     + "<|return|>");
    reasoningRow("reasoning ended by a lone closing tag", thoughts + "</think>\n\n" + answer);
    // The opening tag here is a mention inside the reasoning. Starting the block there would leave
    // the thoughts before it, with their draft, in the answer.
    reasoningRow("a lone closing tag after reasoning that mentions the opening one",
                 thoughts + "I must not wrap it in <think> tags.\n</think>\n\n" + answer);
    // Nothing but blanks follows this closing tag. Treating all the text before it as reasoning
    // would throw the answer away.
    reasoningRow("a stray closing tag after the answer", answer + "\n</think>\n");
    reasoningRow("a stray closing tag after reasoning and a fenced answer",
                 "<think>" + thoughts + "</think>\n```json\n" + answer + "\n```\n</think>");
    reasoningRow("a lone closing tag after a closed block",
                 "<think>first</think>" + thoughts + "</think>\n" + answer);
    // Answers that only speak of thinking are answers.
    ordered_json speaks = ordered_json::parse(kLearnOk);
    speaks["teacher_message"] = "I think you should close a <think> block with </think>, like [/THINK].";
    const QString speaksText = QString::fromStdString(speaks.dump());
    QTest::newRow("an answer that mentions the tags")
        << scripts({streamOf(inThreeDeltas(speaksText))}) << speaksText
        << QStringLiteral("I think you should close a <think> block with </think>, like [/THINK].")
        << TutorJson::dump(speaks) << "" << 1 << 0 << 0;
    const QString speaksAfter = thoughts + "</think>" + speaksText;
    QTest::newRow("an answer that mentions the tags after reasoning")
        << scripts({streamOf(inThreeDeltas(speaksAfter))}) << speaksAfter
        << QStringLiteral("I think you should close a <think> block with </think>, like [/THINK].")
        << TutorJson::dump(speaks) << "" << 1 << 0 << 0;

    // A server that escapes by UTF-16 units and cuts every 5 units.
    ordered_json emojiAnswer = ordered_json::parse(kLearnOk);
    const QString emojiMessage = QString::fromUtf8(
        "Great work 😀! A pizza 🍕 cut in 4: each slice is 1/4 🍰. Two slices 🍕🍕 = 2/4 = 1/2 ✅ 很好 🎉 𠀀");
    emojiAnswer["teacher_message"] = emojiMessage.toStdString();
    const QString emojiText = QString::fromStdString(emojiAnswer.dump());
    QList<QByteArray> halves;
    // Counts in UTF-16 units, so a cut can fall between the two halves of a character outside the
    // basic plane. Decoding each event on its own would lose such a character.
    for (qsizetype at = 0; at < emojiText.size(); at += 5)
        halves << asciiDelta(QStringView(emojiText).mid(at, 5));
    halves << "data: [DONE]\n\n";
    QTest::newRow("characters cut into escaped surrogate halves")
        << scripts({streamOf(halves)}) << emojiText << emojiMessage << TutorJson::dump(emojiAnswer) << "" << 1 << 0
        << 0;

    // Answers the provider ended early: no paid repeat of the same request.
    QTest::newRow("cut at the token limit")
        << scripts({streamOf({ChatScript::deltaEvent(answer.left(60)), finalEvent("length"), "data: [DONE]\n\n"})})
        << "" << "" << "" << LlmAnswerCutException::messageFor(LlmAnswerCutException::Cause::TokenLimit) << 1 << 0
        << 0;
    QTest::newRow("stopped by the content filter")
        << scripts({streamOf({finalEvent("content_filter"), "data: [DONE]\n\n"})}) << "" << "" << ""
        << LlmAnswerCutException::messageFor(LlmAnswerCutException::Cause::ContentFilter) << 1 << 0 << 0;

    // n > 1: the events of another choice come between the answer's.
    QList<QByteArray> interleaved;
    for (const QString &part : {answer.left(7), answer.mid(7, 50), answer.mid(57)}) {
        // This event belongs to choice 1. Joining its text to that of choice 0 would put "Another
        // answer. " in the middle of the JSON.
        interleaved << R"(data: {"choices":[{"index":1,"delta":{"content":"Another answer. "}}]})" "\n\n";
        interleaved << ChatScript::deltaEvent(part);
    }
    interleaved << "data: [DONE]\n\n";
    QTest::newRow("two choices interleaved") << scripts({streamOf(interleaved)}) << answer << shown << parsed << ""
                                             << 1 << 0 << 0;

    // The retry after a failed check meets a rate limit.
    const QString bad = QStringLiteral("Sorry, no JSON today.");
    const QByteArray rateLimit =
        R"({"error":{"message":"Rate limit reached for gpt-4.1 on requests per min (RPM): Limit 3, Used 3.","type":"requests","code":"rate_limit_exceeded"}})";
    ChatScript limited = ChatScript::whole(429, rateLimit);
    limited.headers << std::pair<QByteArray, QByteArray>("Retry-After", "2");
    // Three requests but one structured retry: the streamed answer fails its check, the retry
    // meets the 429, and the same call is sent again at least 2000 ms later and succeeds.
    QTest::newRow("retry waits what Retry-After asks")
        << scripts({ChatScript::deltas({bad}), limited, ChatScript::answer(answer)}) << answer << shown << parsed << ""
        << 3 << 1 << 2000;
    ChatScript tooLong = ChatScript::whole(429, rateLimit);
    tooLong.headers << std::pair<QByteArray, QByteArray>("Retry-After", "3600");
    // The good answer stays in the queue unused: two requests show that the turn neither waits an
    // hour nor asks again sooner than told.
    QTest::newRow("Retry-After past the cap fails at once")
        << scripts({ChatScript::deltas({bad}), tooLong, ChatScript::answer(answer)}) << "" << "" << ""
        << "HTTP 429: Rate limit reached for gpt-4.1 on requests per min (RPM): Limit 3, Used 3. The provider asks to "
           "wait 3600 s before trying again."
        << 2 << 1 << 0;
    QTest::newRow("a streamed answer's Retry-After past the cap is named")
        << scripts({tooLong}) << "" << "" << ""
        << "HTTP 429: Rate limit reached for gpt-4.1 on requests per min (RPM): Limit 3, Used 3. The provider asks to "
           "wait 3600 s before trying again."
        << 1 << 0 << 0;
    // Server errors keep their status whatever their body, and are retried.
    const QByteArray huge = "{\"error\":{\"message\":\"" + QByteArray(1536 * 1024, 'x') + "\"}}";
    QTest::newRow("a 5xx of 1.5 MB is retried")
        << scripts({ChatScript::deltas({bad}), ChatScript::whole(500, huge), ChatScript::answer(answer)}) << answer
        << shown << parsed << "" << 3 << 1 << 1000;
    const QByteArray html = "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body><center><h1>502 "
                            "Bad Gateway</h1></center><hr><center>nginx</center></body></html>";
    ChatScript gateway = ChatScript::whole(502, html);
    gateway.contentType = "text/html";
    QTest::newRow("a 5xx of HTML shows its status text")
        << scripts({ChatScript::deltas({bad}), gateway, gateway}) << "" << "" << "" << "HTTP 502: Bad Gateway" << 3 << 1
        << 1000;
    QTest::newRow("a 5xx of 1.5 MB twice shows its status text")
        << scripts({ChatScript::deltas({bad}), ChatScript::whole(500, huge), ChatScript::whole(500, huge)}) << "" << ""
        << "" << "HTTP 500: Internal Server Error" << 3 << 1 << 1000;
    // A provider's text shown without controls or reordering marks, cut
    // before a character it would split.
    const QString hostile = QString::fromUtf8("Key \u202Einvalid\x1b[31m\x07") + QChar(0)
                            + QStringLiteral("\r\nline two ") + QString(274, u'x') + QString::fromUtf8("😀😀");
    ordered_json hostileBody;
    hostileBody["error"]["message"] = hostile.toStdString();
    QTest::newRow("an error text with controls, bidi marks and emoji")
        << scripts({ChatScript::whole(400, QByteArray::fromStdString(hostileBody.dump()))}) << "" << "" << ""
        << "HTTP 400: Key invalid[31m line two " + QString(274, u'x') + "..." << 1 << 0 << 0;
    QTest::newRow("rate limit shown by the provider's message")
        << scripts({ChatScript::deltas({bad}), ChatScript::whole(429, rateLimit), ChatScript::whole(429, rateLimit)})
        << "" << "" << ""
        << "HTTP 429: Rate limit reached for gpt-4.1 on requests per min (RPM): Limit 3, Used 3." << 3 << 1 << 0;
}

void TestSessionTurn::answersAsProvidersSendThem()
{
    QFETCH(int, scripts);
    QFETCH(QString, raw);
    QFETCH(QString, shown);
    QFETCH(QString, parsed);
    QFETCH(QString, error);
    QFETCH(int, requests);
    QFETCH(int, retries);
    QFETCH(int, minGapMs);
    SessionWorld w(m_crypto);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    for (const ChatScript &script : m_scripts[size_t(scripts)])
        w.server.chat().queue(script);
    Turn turn = start(w, session, "learn", "help");
    QVERIFY2(turn.handle, qPrintable(turn.prepareError));
    const Outcome out = finish(w, turn.handle->future());
    QCOMPARE(out.error, error);
    const auto sent = w.server.chat().requests();
    QCOMPARE(int(sent.size()), requests);
    if (minGapMs > 0) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(sent.back().arrivedAt
                                                                               - sent[sent.size() - 2].arrivedAt);
        QVERIFY2(gap.count() >= minGapMs, qPrintable(QString::number(gap.count())));
    }
    QCOMPARE(int(linesWithStatus(w, "retry").size()), retries);
    const ChatMessage tutor = messagesOf(w, session).back();
    if (error.isEmpty()) {
        QCOMPARE(tutor.content, shown);
        QCOMPARE(tutor.rawContent.value_or(QString()), raw);
        QCOMPARE(*tutor.parsedJson, parsed);
        // An answer that fails the turn's check still came from a call that went well, so it has
        // its own "ok" line. One retry therefore gives two.
        QCOMPARE(int(linesWithStatus(w, "ok").size()), retries + 1);
        // One record per call hash: the accepted answer, as the model sent it.
        const auto calls = w.t.db->selectRows<LlmCall>();
        QCOMPARE(calls.size(), size_t(1));
        // The call's schema check finds the same object as the turn.
        QCOMPARE(calls[0].parseValid, std::optional<bool>(true));
        QCOMPARE(w.calls.findByHash(out.result->callHash)->responseText, std::optional<QString>(raw));
        QCOMPARE(turn.chunks, QStringList{shown});
    } else {
        // The error line of the failed call, no record of it, nothing stored.
        QCOMPARE(int(linesWithStatus(w, "ok").size()), retries);
        const auto errors = linesWithStatus(w, "error");
        QCOMPARE(errors.size(), size_t(1));
        QCOMPARE(QString::fromStdString(errors[0]["parse_error"].get<std::string>()), error);
        QCOMPARE(w.t.db->selectRows<LlmCall>().size(), size_t(retries));
        QCOMPARE(tutor.content, QString());
        QVERIFY(!tutor.rawContent);
        QVERIFY(turn.chunks.isEmpty());
    }
}

// Separates an answer that is reasoning and nothing else, which fails after one paid call, from
// one where other text follows the reasoning, which is malformed and worth a retry.
void TestSessionTurn::reasoningOnlyIsOneCall_data()
{
    QTest::addColumn<QString>("text"); // the streamed answer, ended with finish_reason "stop"
    QTest::addColumn<QString>("error"); // "": accepted after a retry
    QTest::addColumn<int>("requests");
    const QString only = LlmReasoningOnlyException::text();
    // Ends inside an unfinished object, as a model that ran out of room would leave it, so the
    // text looks like a broken answer without being one.
    const QString thoughts =
        QStringLiteral("The student wants fractions. I could answer {\"teacher_message\":\"Halves first\", and then");
    QTest::newRow("think block never closed") << "<think>" + thoughts << only << 1;
    QTest::newRow("upper-case block never closed") << "\n<THINK>" + thoughts << only << 1;
    QTest::newRow("closed block and nothing after") << "<think>" + thoughts + "</think>\n" << only << 1;
    QTest::newRow("a lone closing tag and nothing after") << thoughts + "\n</think>\n\n" << only << 1;
    QTest::newRow("analysis channel without a final one") << "<|channel|>analysis<|message|>" + thoughts << only
                                                          << 1;
    QTest::newRow("a lone closing tag after thoughts that mention the opening one")
        << thoughts + " I must not use <think> tags.\n</think>\n" << only << 1;
    // The draft is a complete, acceptable object, but the closing tag after it makes it part of
    // the reasoning. Accepting it would show the student a text the model was still doubting.
    QTest::newRow("a draft object, more thoughts and a lone closing tag")
        << "Draft: " + str(kLearnOk) + "\nIs it right?\n</think>" << only << 1;
    // Reasoning, then something that is not the answer: merely malformed.
    QTest::newRow("reasoning, then prose: retried") << "<think>" + thoughts + "</think>Sorry, no JSON today." << ""
                                                     << 2;
}

void TestSessionTurn::reasoningOnlyIsOneCall()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    QFETCH(int, requests);
    SessionWorld w(m_crypto);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    QList<QByteArray> events = inThreeDeltas(text);
    // Put in front of the last event, "[DONE]". The provider thus reports a normal stop, and the
    // failure has to be recognised from the text.
    events.insert(events.size() - 1, finalEvent("stop"));
    w.server.chat().queue(streamOf(events));
    // Queued for each row so that a wrong retry would succeed and be seen: the request count would
    // be 2 instead of 1.
    w.server.chat().queue(ChatScript::answer(str(kLearnOk)));
    Turn turn = start(w, session, "learn", "help");
    QVERIFY2(turn.handle, qPrintable(turn.prepareError));
    const Outcome out = finish(w, turn.handle->future());
    QCOMPARE(out.error, error);
    QCOMPARE(w.server.chat().requestCount(), requests);
    QCOMPARE(int(linesWithStatus(w, "retry").size()), requests - 1);
    const ChatMessage tutor = messagesOf(w, session).back();
    if (error.isEmpty()) {
        QCOMPARE(tutor.content, QStringLiteral("Let us add fractions."));
        return;
    }
    // Nothing of the reasoning reaches the student or the session.
    QVERIFY(turn.chunks.isEmpty());
    QCOMPARE(tutor.content, QString());
    QVERIFY(!tutor.rawContent);
    QVERIFY(linesWithStatus(w, "persist").empty());
    // The call record keeps what the model sent.
    const auto calls = w.t.db->selectRows<LlmCall>();
    QCOMPARE(calls.size(), size_t(1));
    QCOMPARE(calls[0].parseValid, std::optional<bool>(false));
    QCOMPARE(w.calls.findByHash(calls[0].callHash)->responseText, std::optional<QString>(text));
}

void TestSessionTurn::retryWaitIsAnnounced()
{
    // A retry that meets a busy provider tells the screen how long it waits.
    SessionWorld w(m_crypto);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    w.server.chat().queue(ChatScript::deltas({QStringLiteral("Sorry, no JSON today.")}));
    ChatScript busy = ChatScript::whole(503, R"({"error":{"message":"Overloaded"}})");
    busy.headers << std::pair<QByteArray, QByteArray>("Retry-After", "2");
    w.server.chat().queue(busy);
    w.server.chat().queue(ChatScript::answer(str(kLearnOk)));
    QList<int> waits;
    TutorActionArgs args;
    args.courseVersion = w.version;
    args.node = w.node;
    args.sessionId = session;
    args.promptName = QStringLiteral("learn");
    args.helpBias = QStringLiteral("UNCHANGED");
    args.onRetryWait = [&waits](int seconds) { waits << seconds; };
    const RequestHandle<LlmCallResult> handle = runTask(w.service.startTutorAction(args));
    const Outcome out = finish(w, handle.future());
    QCOMPARE(out.error, QString());
    // Just the 2 s asked for by the 503 are announced. The 250 ms pause before the structured
    // retry, which comes first, is not, or the list would have two entries.
    QCOMPARE(waits, QList<int>{2});
    QCOMPARE(w.server.chat().requestCount(), 3);
}

namespace {
// CPU time of the calling thread.
std::chrono::nanoseconds threadCpuTime()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// CPU time of the whole process.
std::chrono::nanoseconds processCpuTime()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Cuts off fractions of a millisecond; used for the printed figures, while the comparisons use the
// finer values.
qint64 ms(std::chrono::nanoseconds time) { return std::chrono::duration_cast<std::chrono::milliseconds>(time).count(); }

// The most CPU time the event loop's thread spent between two turns of the
// loop while it runs: a 1 ms timer notes the thread's CPU clock. Waits for
// the disk or for a busy machine's CPU are not counted, so the figure holds
// on a loaded machine.
class BusiestTurn {
public:
    // Must be created on the event loop's thread: the clock read here and in tick() is that of the
    // calling thread, and the timer fires on the thread that owns it. The precise type keeps the
    // notes close to 1 ms apart, so that work from several turns of the loop is not added into one
    // figure.
    BusiestTurn()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_last = threadCpuTime();
        m_timer.start(1);
    }
    std::chrono::milliseconds longest()
    {
        // Counts the stretch since the timer last fired, which would be missed if the longest step
        // was the one just before this call.
        tick();
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_longest);
    }

private:
    void tick()
    {
        const auto now = threadCpuTime();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }

    QTimer m_timer;
    std::chrono::nanoseconds m_last{};
    std::chrono::nanoseconds m_longest{};
};

// The writing and reading statements of the given connection and of every
// connection opened while it lives, each with whether the event loop's
// thread ran it.
class WriteThreads {
public:
    struct Write {
        QByteArray sql;
        bool onEventLoop = false;
    };

    // Traces the given connection at once and has SQLite call onOpen for each connection opened
    // later in this process. s_current is set first, so the earliest statement already finds its
    // recorder. As there is one such pointer, one object may live at a time, and the database must
    // outlive it.
    explicit WriteThreads(AppDatabase &db) : m_handle(db.connection().getHandle())
    {
        s_current = this;
        trace(m_handle);
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&WriteThreads::onOpen));
    }
    ~WriteThreads()
    {
        // First new connections stop being traced, then the given one, and the pointer is cleared
        // last. Connections opened in between keep their trace, but the callback finds no recorder
        // and notes nothing.
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&WriteThreads::onOpen));
        sqlite3_trace_v2(m_handle, 0, nullptr, nullptr);
        s_current = nullptr;
    }
    // The writes whose SQL holds all of `parts`.
    std::vector<Write> matching(std::initializer_list<const char *> parts) const
    {
        // Statements are noted by whichever thread runs them, so the list is read under the same
        // lock and copied out. Statements that run later do not change the result.
        QMutexLocker lock(&m_mutex);
        std::vector<Write> out;
        for (const Write &w : m_writes)
            if (std::all_of(parts.begin(), parts.end(), [&](const char *p) { return w.sql.contains(p); }))
                out.push_back(w);
        return out;
    }

private:
    static void trace(sqlite3 *handle) { sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &WriteThreads::onStatement, nullptr); }
    static int onOpen(sqlite3 *handle, char **, const void *)
    {
        // The trace is set while the connection is being opened, before its owner can run a
        // statement on it. Any result other than SQLITE_OK would make the opening fail.
        trace(handle);
        return SQLITE_OK;
    }
    static int onStatement(unsigned, void *, void *statement, void *)
    {
        // sqlite3_sql gives the text with its placeholders, not the bound values, so noting a
        // statement does not copy an answer of several megabytes.
        const QByteArray sql(sqlite3_sql(static_cast<sqlite3_stmt *>(statement)));
        // Goes by the first word in capitals, so transaction statements such as BEGIN and COMMIT
        // are not noted.
        if (!sql.startsWith("UPDATE") && !sql.startsWith("INSERT") && !sql.startsWith("SELECT"))
            return 0;
        const bool onEventLoop = QThread::currentThread() == QCoreApplication::instance()->thread();
        if (WriteThreads *self = s_current) {
            QMutexLocker lock(&self->m_mutex);
            self->m_writes.push_back({sql, onEventLoop});
        }
        return 0;
    }

    static inline std::atomic<WriteThreads *> s_current = nullptr;
    sqlite3 *m_handle;
    mutable QMutex m_mutex;
    std::vector<Write> m_writes;
};
} // namespace

void TestSessionTurn::largeAnswersLeaveTheEventLoopFree_data()
{
    QTest::addColumn<int>("messageBytes");
    QTest::newRow("240 KB") << 240 * 1000;
    QTest::newRow("6 MB") << 6 * 1000 * 1000;
}

// Shows where the work of a long answer is done. It looks at the thread of each long write and
// compares the longest step on the event loop with the CPU time spent on other threads, and it
// checks that the watchers hear of the stored answer.
void TestSessionTurn::largeAnswersLeaveTheEventLoopFree()
{
    QFETCH(int, messageBytes);
    // A learn answer whose message holds prose, Chinese and TeX, streamed in
    // events of 2,000 characters (6 MB stay under the 8 MiB bound).
    const QString unit = QString::fromUtf8("Adding fractions: 1/2 + 1/4 = 3/4, since $\\frac{1}{2} = \\frac{2}{4}$. "
                                           "分数相加要先通分。\n");
    QString message;
    // Grows by a thousand lines at a time, so the message ends somewhat above the requested size.
    // The size is measured in UTF-8 bytes, where each Chinese character takes three.
    while (message.toUtf8().size() < messageBytes)
        message += QString(unit).repeated(1000);
    ordered_json object = ordered_json::parse(kLearnOk);
    object["teacher_message"] = message.toStdString();
    const QString answer = QString::fromStdString(object.dump());
    std::vector<Piece> events;
    for (qsizetype at = 0; at < answer.size(); at += 2000)
        events.push_back(Piece{ChatScript::deltaEvent(answer.mid(at, 2000))});
    events.push_back(Piece{"data: [DONE]\n\n"});

    SessionWorld w(m_crypto);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    w.server.chat().queue(ChatScript::stream(std::move(events)));
    // Created before the turn, so that connections opened for its work are traced too.
    WriteThreads writes(*w.t.db);
    // The screen hears of the stored answer from its connection's watchers,
    // and finds it there when told.
    std::optional<qint64> tutorId;
    bool announcedStored = false;
    // Until tutorId is set after start, notices are ignored. Each later notice for the row asks
    // the database whether the object is already there, which fails the test if the screen is told
    // before it can read the answer.
    const Subscription rows = w.t.db->watchRowIds(ChatMessage::table().name, [&](const QSet<qint64> &ids) {
        if (tutorId && ids.contains(*tutorId))
            announcedStored = w.t.db
                                  ->selectSingle(QStringLiteral("SELECT \"parsed_json\" IS NOT NULL AS \"stored\" "
                                                                "FROM \"chat_messages\" WHERE \"id\" = ?"),
                                                 {*tutorId})
                                  ->value(QStringLiteral("stored"))
                                  .toBool();
    });
    Watch<qint64> callRecords = w.t.db->watch<qint64>(
        {LlmCall::table().name}, [&] { return qint64(w.t.db->select(QStringLiteral("SELECT 1 FROM \"llm_calls\"")).size()); });
    qint64 callRecordsSeen = -1;
    const Subscription recordsListener = callRecords.listen([&](const qint64 &count) { callRecordsSeen = count; });
    // Waits for the first count, 0, before the turn begins. The later count of 1 is then known to
    // come from a new notice and not from the first reading.
    QTRY_COMPARE(callRecordsSeen, qint64(0));
    const auto processBefore = processCpuTime();
    const auto eventLoopBefore = threadCpuTime();
    BusiestTurn busiest;
    Turn turn = start(w, session, "learn", "Go on");
    QVERIFY2(turn.handle, qPrintable(turn.prepareError));
    tutorId = turn.assistantId;
    QVERIFY(tutorId);
    const Outcome out = finish(w, turn.handle->future(), true, 300000);
    const auto longest = busiest.longest();
    QCOMPARE(out.error, QString());
    const ChatMessage tutor = messagesOf(w, session).back();
    QCOMPARE(tutor.id, *tutorId);
    // The message ends in a line feed, which trimming removes; the raw answer below is compared at
    // its full size.
    QCOMPARE(tutor.content, message.trimmed());
    QCOMPARE(tutor.rawContent->size(), answer.size());
    QVERIFY(tutor.parsedJson);
    QCOMPARE(w.calls.findByHash(out.result->callHash)->responseText->size(), answer.size());
    QVERIFY(announcedStored);
    QTRY_COMPARE(callRecordsSeen, qint64(1));

    // The answer's long texts are written off the event loop's thread, each
    // once: the message's payload and the call record.
    const auto payloadWrites = writes.matching({"UPDATE \"chat_messages\"", "\"raw_content\""});
    const auto recordWrites = writes.matching({"INTO \"llm_calls\""});
    QCOMPARE(payloadWrites.size(), size_t(1));
    QCOMPARE(recordWrites.size(), size_t(1));
    QVERIFY(!payloadWrites[0].onEventLoop);
    QVERIFY(!recordWrites[0].onEventLoop);
    const auto eventLoopCpu = threadCpuTime() - eventLoopBefore;
    // What the whole process used, less the event loop's thread. If the process spent 900 ms and
    // the loop 200, the other threads spent 700.
    const auto besideCpu = processCpuTime() - processBefore - eventLoopCpu;
    qInfo("%lld ms of the event loop's CPU time at most between two of its turns; %lld ms on it in all, %lld ms on "
          "other threads",
          qlonglong(longest.count()), qlonglong(ms(eventLoopCpu)), qlonglong(ms(besideCpu)));
    // Parsing, checking and sealing the answer run on worker threads: the
    // event loop's longest step stays below the work done beside it. Both are
    // CPU time, which a busy machine stretches alike; how long the screen
    // waits in wall time is the benchmark's to measure.
    QVERIFY2(longest < besideCpu, qPrintable(QString::number(longest.count())));
}

void TestSessionTurn::cancelDuringRetry_data()
{
    QTest::addColumn<bool>("duringWait");
    QTest::newRow("during the retry call") << false;
    QTest::newRow("during the wait") << true;
}

// The first answer contains the word "cancelled" but is an ordinary failed check. The real cancel
// then comes either while the turn waits or while its second request is unanswered.
void TestSessionTurn::cancelDuringRetry()
{
    QFETCH(bool, duringWait);
    SessionWorld w(m_crypto);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    const QString storedControl = *w.t.db->getSession(session)->controlStateJson;
    w.server.chat().queue(ChatScript::deltas({"The request was cancelled."}));
    ChatScript slow = ChatScript::answer(str(kLearnOk));
    // Keeps the retry without an answer for 300 ms, so the cancel lands while the request is under
    // way.
    slow.headDelay = 300ms;
    w.server.chat().queue(slow);

    Turn turn = start(w, session, "learn");
    // The retry line is written before the wait begins.
    spinUntil([&] { return w.timers.activeCount() == 1; });
    QCOMPARE(linesWithStatus(w, "retry").size(), size_t(1));
    if (!duringWait) {
        w.timers.advance(250ms);
        spinUntil([&] { return w.server.chat().requestCount() == 2; });
    }
    turn.handle->cancel();
    // Without advancing the timers: the turn has to end through the cancel itself and not because
    // its wait ran out.
    const Outcome out = finish(w, turn.handle->future(), false);
    QCOMPARE(out.error, QStringLiteral("Bad state: Request cancelled."));
    // Let a late answer arrive: it must change nothing.
    QTest::qWait(duringWait ? 20 : 350);
    w.timers.advance(1000ms);
    drainEvents();
    QCOMPARE(w.server.chat().requestCount(), duringWait ? 1 : 2);
    const auto tutor = messagesOf(w, session).back();
    QCOMPARE(tutor.content, QString());
    QVERIFY(!tutor.rawContent);
    QCOMPARE(*w.t.db->getSession(session)->controlStateJson, storedControl);
    QVERIFY(linesWithStatus(w, "persist").empty());
    QVERIFY(turn.chunks.isEmpty());
}

namespace {
// A learn answer whose message holds about `bytes` bytes of prose, Chinese
// and TeX, streamed in events of 2,000 characters.
struct LargeAnswer {
    QString message;
    QString text;
    std::vector<Piece> events;
};
LargeAnswer largeAnswer(int bytes)
{
    const QString unit = QString::fromUtf8("Adding fractions: 1/2 + 1/4 = 3/4, since $\\frac{1}{2} = \\frac{2}{4}$. "
                                           "分数相加要先通分。\n");
    LargeAnswer out;
    while (out.message.toUtf8().size() < bytes)
        out.message += QString(unit).repeated(1000);
    ordered_json object = ordered_json::parse(kLearnOk);
    object["teacher_message"] = out.message.toStdString();
    out.text = QString::fromStdString(object.dump());
    for (qsizetype at = 0; at < out.text.size(); at += 2000)
        out.events.push_back(Piece{ChatScript::deltaEvent(out.text.mid(at, 2000))});
    out.events.push_back(Piece{"data: [DONE]\n\n"});
    return out;
}

} // namespace

void TestSessionTurn::turnAfterALargeAnswerLeavesTheEventLoopFree()
{
    // The turn after a 6 MB answer reads that answer back (its row, its
    // object, the history holding it) and renders the prompt from it.
    const LargeAnswer large = largeAnswer(6 * 1000 * 1000);
    SessionWorld w(m_crypto);
    // The default token limit: the history is cut to the prompt's budget.
    w.configure(QStringLiteral("gpt-4.1"), 8000);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    w.server.chat().queue(ChatScript::stream(large.events));
    Turn first = start(w, session, "learn", "Go on");
    QVERIFY2(first.handle, qPrintable(first.prepareError));
    QCOMPARE(finish(w, first.handle->future(), true, 300000).error, QString());

    ordered_json next = ordered_json::parse(kLearnOk);
    next["teacher_message"] = "Now try 1/3 + 1/6.";
    w.server.chat().queue(ChatScript::answer(QString::fromStdString(next.dump())));
    // Created after the first turn, so just the statements of the second one are noted.
    WriteThreads statements(*w.t.db);
    const auto processBefore = processCpuTime();
    const auto eventLoopBefore = threadCpuTime();
    BusiestTurn busiest;
    Turn second = start(w, session, "learn", "And the next one?");
    QVERIFY2(second.handle, qPrintable(second.prepareError));
    const Outcome out = finish(w, second.handle->future(), true, 300000);
    const auto longest = busiest.longest();
    // The turn's own reads of the session's messages (before this test's).
    auto reads = statements.matching({"SELECT", "FROM \"chat_messages\""});
    // A new message's time floor compares the latest id on the loop, no message text.
    std::erase_if(reads, [](const auto &read) { return read.sql.startsWith("SELECT MAX(\"id\") AS n "); });
    QCOMPARE(out.error, QString());
    QCOMPARE(messagesOf(w, session).back().content, QStringLiteral("Now try 1/3 + 1/6."));
    // The prompt was built from the session as it stood: the large answer is
    // in its history, cut to the token budget.
    const auto sent = w.server.chat().requests();
    QCOMPARE(int(sent.size()), 2);
    const QString prompt =
        QString::fromStdString(bodyOf(sent.back())["messages"][0]["content"].get<std::string>());
    // This sentence stands in the large answer and in neither question, so finding it proves that
    // the history reached the prompt even though it was cut.
    QVERIFY(prompt.contains(QStringLiteral("分数相加要先通分")));

    // The session's messages were read off the event loop's thread.
    QVERIFY(!reads.empty());
    // An empty list would let this loop pass without testing anything, hence the check before it.
    for (const auto &read : reads)
        QVERIFY2(!read.onEventLoop, read.sql.constData());
    const auto eventLoopCpu = threadCpuTime() - eventLoopBefore;
    const auto besideCpu = processCpuTime() - processBefore - eventLoopCpu;
    qInfo("second turn: %lld ms of the event loop's CPU time at most between two of its turns; %lld ms on it in "
          "all, %lld ms on other threads",
          qlonglong(longest.count()), qlonglong(ms(eventLoopCpu)), qlonglong(ms(besideCpu)));
    // Reading the session and building the prompt ran beside the event loop.
    QVERIFY2(longest < besideCpu, qPrintable(QString::number(longest.count())));
}

namespace {
// The points follow the course of a turn. They matter for what a stop must undo: up to the call
// record nothing is kept, after it the record stays, and once the answer is saved the stop comes
// too late.
enum class StopAt {
    BeforeTheCall,
    WhileStreaming,
    DuringTheAnswerCheck,
    WhileTheCallRecordIsWritten,
    WhileTheAnswerIsWritten,
    AfterTheAnswerWasSaved,
};
} // namespace

void TestSessionTurn::stopLandsAtEveryPoint_data()
{
    QTest::addColumn<int>("at");
    QTest::addColumn<bool>("saved");   // the answer was saved first: the turn succeeds
    // The record belongs to the call, not to the turn. It is 0 when the stop comes before it is
    // written or undoes its writing, and 1 when it was complete before the stop, even though the
    // answer is then dropped.
    QTest::addColumn<int>("records");  // call records left
    QTest::newRow("before the call") << int(StopAt::BeforeTheCall) << false << 0;
    QTest::newRow("while streaming") << int(StopAt::WhileStreaming) << false << 0;
    QTest::newRow("during the answer check") << int(StopAt::DuringTheAnswerCheck) << false << 1;
    QTest::newRow("while the call record is written") << int(StopAt::WhileTheCallRecordIsWritten) << false << 0;
    QTest::newRow("while the answer is written") << int(StopAt::WhileTheAnswerIsWritten) << false << 1;
    QTest::newRow("after the answer was saved") << int(StopAt::AfterTheAnswerWasSaved) << true << 1;
}

void TestSessionTurn::stopLandsAtEveryPoint()
{
    QFETCH(int, at);
    QFETCH(bool, saved);
    QFETCH(int, records);
    const StopAt point = StopAt(at);
    const LargeAnswer large = largeAnswer(1000 * 1000);
    SessionWorld w(m_crypto);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    const QString storedControl = *w.t.db->getSession(session)->controlStateJson;
    std::vector<Piece> events = large.events;
    if (point == StopAt::WhileStreaming)
        events[events.size() / 2].stallAfter = true;
    w.server.chat().queue(ChatScript::stream(std::move(events)));

    // Where the press lands: a worker held at the start of a write.
    std::optional<StatementHold> hold;
    // The first two points hold the write itself. COMMIT reads the same for each transaction, so
    // the last point also names the UPDATE of the tutor's row to tell the right one.
    if (point == StopAt::WhileTheCallRecordIsWritten)
        hold.emplace(*w.t.db, "INTO \"llm_calls\"", QByteArray());
    else if (point == StopAt::WhileTheAnswerIsWritten)
        hold.emplace(*w.t.db, "UPDATE \"chat_messages\"", QByteArray());
    else if (point == StopAt::AfterTheAnswerWasSaved)
        hold.emplace(*w.t.db, "COMMIT", "UPDATE \"chat_messages\"");
    bool recordAnnounced = false;
    const Subscription recordsWritten =
        w.t.db->watchRowIds(LlmCall::table().name, [&](const QSet<qint64> &) { recordAnnounced = true; });

    Turn turn = start(w, session, "learn", "Go on");
    QVERIFY2(turn.handle, qPrintable(turn.prepareError));
    switch (point) {
    // Nothing runs the event loop between start and cancel, so the request has not left yet; the
    // request count at the end is 0 for this point.
    case StopAt::BeforeTheCall:
        break;
    case StopAt::WhileStreaming:
        QVERIFY(stalled(w));
        break;
    case StopAt::DuringTheAnswerCheck:
        // The call has recorded its answer; the turn checks it next, on a
        // worker, before anything of it is stored.
        spinUntil([&] { return recordAnnounced; }, 300000);
        QVERIFY(recordAnnounced);
        break;
    default:
        // The three points left over are the ones that set a hold above, so it can be used here
        // without a check.
        spinUntil([&] { return hold->reached(); }, 300000);
        QVERIFY(hold->reached());
        break;
    }
    turn.handle->cancel();
    // The turn must end for the caller while the worker is still held, which the missing rollback
    // proves. When the answer counts as saved the turn goes on to succeed, so this check does not
    // apply.
    if (!saved) {
        // The turn ends at once: a held write is still under way.
        spinUntil([&] { return turn.handle->future().isFinished(); });
        QVERIFY(turn.handle->future().isFinished());
        if (hold)
            QVERIFY(!hold->rolledBack());
    }
    w.server.chat().release();
    if (hold)
        hold->release();
    // Whatever ran on goes to its end, undoing what it wrote.
    spinUntil([&] { return w.service.turnsRunning() == 0; }, 300000);
    QCOMPARE(w.service.turnsRunning(), 0);
    // The held write has gone on after the release and was then undone, which is why the tutor's
    // row below is empty and the record count is that of its row.
    if (hold && !saved)
        QVERIFY(hold->rolledBack());
    const Outcome out = finish(w, turn.handle->future());
    const ChatMessage tutor = messagesOf(w, session).back();
    QCOMPARE(int(w.t.db->selectRows<LlmCall>().size()), records);
    if (saved) {
        QCOMPARE(out.error, QString());
        QCOMPARE(tutor.content, large.message.trimmed());
        QCOMPARE(tutor.rawContent->size(), large.text.size());
        QCOMPARE(linesWithStatus(w, "persist").size(), size_t(1));
        return;
    }
    QCOMPARE(out.error, QStringLiteral("Bad state: Request cancelled."));
    QCOMPARE(tutor.content, QString());
    QVERIFY(!tutor.rawContent);
    QVERIFY(!tutor.parsedJson);
    QVERIFY(linesWithStatus(w, "persist").empty());
    QCOMPARE(*w.t.db->getSession(session)->controlStateJson, storedControl);
    QCOMPARE(w.server.chat().requestCount(), point == StopAt::BeforeTheCall ? 0 : 1);
}

// Supplies main with an application object and runs the slots. The class with Q_OBJECT is defined
// in this source file, so its generated moc code has to be included here as well.
QTEST_MAIN(TestSessionTurn)
#include "tst_session_turn.moc"
