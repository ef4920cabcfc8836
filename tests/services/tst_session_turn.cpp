// The tutor turn: sessions, the streamed request, the answer check with its
// retries and storing, against the provider stand-in on real files.
#include "core/errors.h"
#include "llm/llm_hash.h"
#include "services/session_world.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using Piece = ChatScript::Piece;

namespace {
// The spaces around teacher_message are deliberate: the shown text must come out trimmed, as the
// 21 characters "Let us add fractions.", while the raw text keeps them.
const char *kLearnOk = R"({"teacher_message":" Let us add fractions. ","understanding":"ok","control":{"mode":"LEARN","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null}})";
// An unfinished REVIEW/CONTINUE answer. grading, error_book_update and evidence are present but
// null, and the contract accepts that; only an absent key counts as missing.
const char *kReviewInitOk = R"({"teacher_message":"Q1: 1/2+1/4?","control":{"mode":"REVIEW","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null},"difficulty_level":"easy","grading":null,"error_book_update":null,"evidence":null,"mastery_level":"NOT_PASS","question":{"type_id":"FRAC"}})";
// A finished, correct final answer. levelAfterReview patches this same object, so its defaults
// matter there: difficulty_action HOLD, recommended_level easy and is_correct true.
const char *kReviewContOk = R"({"teacher_message":"Correct!","control":{"mode":"REVIEW","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED","allowed_actions":["NEXT_QUESTION","SUMMARIZE","PAUSE"],"recommended_action":"NEXT_QUESTION"},"answer_state":"FINAL_ANSWER","difficulty_action":"HOLD","recommended_level":"easy","grading":{"is_correct":true},"error_book_update":{"type_id":"FRAC","mistake_tag":"none"},"evidence":{"a":1},"mastery_level":"PASS_EASY","next_action":"NONE"})";
// Its control has no allowed_actions or recommended_action and is still accepted. Both message
// fields are filled, which lets a test show that teacher_message wins over summary_text.
const char *kSummaryOk = R"({"teacher_message":"Summary done","summary_text":" Well done ","control":{"mode":"REVIEW","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED"},"mastery_level":"PASS_EASY","next_step":"x"})";

QString str(const char *text) { return QString::fromUtf8(text); }

// Returns the bare message of a StateError, without the "Bad state: " prefix that describeError
// puts in front, and an empty string when the body does not throw. The StateError handler has to
// come first, because the std::exception handler would catch it too and add the prefix.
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

// What one call of start produced. If preparing threw, handle is empty and prepareError holds the
// text; otherwise the handle's future may still be running and the caller has to finish it.
struct Turn {
    std::optional<RequestHandle<LlmCallResult>> handle;
    QString prepareError;
    QStringList chunks;
    std::optional<qint64> assistantId;
    std::optional<qint64> studentId;
    int trimmed = 0;
};

// How a turn ended: either result is set, or error holds the text from describeError. An empty
// error therefore means success.
struct Outcome {
    std::optional<LlmCallResult> result;
    QString error;
};

// Runs the event loop until the future is done, moving the manual clock on
// whenever a timer (the wait between retries) is armed.
Outcome finish(SessionWorld &w, const SharedFuture<LlmCallResult> &future, bool advanceTimers = true)
{
    // This limit uses real time, not the manual clock, so moving w.timers on cannot use it up.
    QElapsedTimer t;
    t.start();
    while (!future.isFinished() && t.elapsed() < 15000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // One step of 250 ms equals the wait before a retry (backoff_ms in the log), so a single
        // pass is enough to fire it. Tests that check timing themselves pass advanceTimers as
        // false, or this loop would fire their timers for them.
        if (advanceTimers && w.timers.activeCount() > 0)
            w.timers.advance(250ms);
    }
    Outcome out;
    // A turn that hangs ends the whole test program here, so result() below is reached only with a
    // finished future.
    if (!future.isFinished())
        qFatal("turn did not finish");
    try {
        out.result = future.result();
    } catch (const std::exception &e) {
        // A failed turn rethrows from result(). The text keeps its prefix here, for example "Bad
        // state: Request cancelled.", unlike the text from failureOf.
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
        // The wait is only 1 ms because this thread's event loop also sends the request; a long
        // block here would hold back the very request being waited for.
        if (w.server.chat().waitForStall(1ms))
            return true;
    }
    return false;
}

ordered_json bodyOf(const ChatRequest &request) { return ordered_json::parse(request.body.toStdString()); }

std::vector<ChatMessage> messagesOf(SessionWorld &w, qint64 session) { return w.t.db->getMessagesForSession(session); }

// Keeps the order of the log, which retries relies on when it matches the i-th retry line to the
// i-th request.
std::vector<ordered_json> linesWithStatus(SessionWorld &w, const QString &status)
{
    std::vector<ordered_json> out;
    for (const auto &line : w.logLines())
        if (line["status"] == status.toStdString())
            out.push_back(line);
    return out;
}
} // namespace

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
    void retries_data();
    void retries();
    void identicalRequestsShareOneRun();
    void studentMessageStoredWhenShared();
    void freeFormAnswerFlushes();
    void freeFormAnswerLeftToCaller();
    void cancelWhileStreaming();
    void answersAsProvidersSendThem_data();
    void answersAsProvidersSendThem();
    void cancelDuringRetry_data();
    void cancelDuringRetry();

private:
    // The defaults fit a plain turn: no student input, no model override, storing while streaming,
    // and callbacks set.
    Turn start(SessionWorld &w, qint64 session, const QString &prompt, const QString &input = QString(),
               const std::optional<QString> &model = std::nullopt, bool persist = true, bool withCallbacks = true);

    // Every SessionWorld is built on this object, so it has to be activated before the first test
    // runs.
    LogCryptoService m_crypto;
};

// Qt Test calls this once, before the first test function.
void TestSessionTurn::initTestCase()
{
    m_crypto.activate(QStringLiteral("pw"), QStringLiteral("student"), 2);
    // Only the info level of this category is switched off; its warnings still reach the test
    // output.
    QLoggingCategory::setFilterRules(QStringLiteral("brightlore.llm.info=false"));
}

// Runs only the preparing part of a turn to its end. The request goes on in the returned handle,
// so a test can cancel it, start a second turn or inspect rows while the answer is still open.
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
    // Matters for free-form prompts: with false the caller stores the text itself and the tutor
    // row stays empty. A structured answer is stored either way, as structuredTurnIsStored shows.
    args.persistWhileStreaming = persist;
    args.onHistoryTrimmed = [&turn] { ++turn.trimmed; };
    if (withCallbacks) {
        args.onAssistantMessageCreated = [&turn](qint64 id) { turn.assistantId = id; };
        args.onChunk = [&turn](const QString &c) { turn.chunks << c; };
    }
    args.onStudentMessageCreated = [&turn](qint64 id) { turn.studentId = id; };
    try {
        // runTask runs the event loop until the handle exists. An error thrown before that is kept
        // as text, so a test can print it when it checks the handle.
        turn.handle = runTask(w.service.startTutorAction(args));
    } catch (const std::exception &e) {
        turn.prepareError = describeError(e);
    }
    return turn;
}

// ---- the contract check ------------------------------------------------------------------

void TestSessionTurn::contractRules_data()
{
    // In a merge patch a null removes the key, nested objects are merged key by key, and arrays or
    // plain values are replaced whole. So {"control":{"step":"NEW"}} changes the step and keeps
    // the rest of the control, which leaves each refused row with a small, chosen difference from
    // an accepted answer.
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("patch"); // JSON merge patch; "<text>" + text replaces the answer
    QTest::addColumn<QString>("detail"); // empty: accepted

    const QString learn = str(kLearnOk), rinit = str(kReviewInitOk), rcont = str(kReviewContOk), sum = str(kSummaryOk);
    // The empty patch {} leaves the base as it is. These four rows prove that the bases are valid,
    // so a refusal further down must come from the patch.
    QTest::newRow("accepted learn") << "learn_init" << learn << "{}" << "";
    QTest::newRow("accepted review_init") << "review_init" << rinit << "{}" << "";
    QTest::newRow("accepted review_cont") << "review_cont" << rcont << "{}" << "";
    QTest::newRow("accepted summary") << "summarize" << sum << "{}" << "";
    QTest::newRow("1 not JSON") << "learn_init" << learn << "<text>no json here" << "is not valid JSON";
    // The patch removes control first and understanding second, but the message lists
    // understanding first: the order comes from the list of required keys, not from the answer.
    QTest::newRow("2 missing keys in table order")
        << "learn_cont" << learn << R"({"control":null,"understanding":null})"
        << "is missing keys: understanding, control";
    // The key is there, so the check for missing keys passes; text of nothing but spaces is
    // refused by a later check with its own wording.
    QTest::newRow("3 blank teacher_message") << "learn_init" << learn << R"({"teacher_message":"  "})"
                                             << "is missing \"teacher_message\"";
    QTest::newRow("3 teacher_message not text") << "learn_init" << learn << R"({"teacher_message":5})"
                                                << "is missing \"teacher_message\"";
    // A string cannot be merged into an object, so it replaces the whole control.
    QTest::newRow("4 control not an object") << "learn_init" << learn << R"({"control":"LEARN"})"
                                             << "is missing \"control\"";
    // Only the mode changes; step and the other fields stay valid, so the unknown mode is what
    // gets refused.
    QTest::newRow("5 control refused") << "learn_init" << learn << R"({"control":{"mode":"TEACH"}})"
                                       << "has invalid \"control\"";
    // turn_finished stays false from the base, and an unfinished turn may not offer PAUSE or
    // another finishing action.
    QTest::newRow("6 actions on unfinished control")
        << "learn_init" << learn << R"({"control":{"allowed_actions":["PAUSE"]}})"
        << "cannot expose finished actions while turn_finished=false";
    // The control is finished and in REVIEW/NEW, so the only thing wrong is that SUMMARIZE is not
    // in the list [PAUSE].
    QTest::newRow("7 recommendation outside")
        << "learn_cont" << learn
        << R"({"control":{"mode":"REVIEW","step":"NEW","turn_finished":true,"allowed_actions":["PAUSE"],"recommended_action":"SUMMARIZE"}})"
        << "has recommended_action outside allowed_actions";
    // The first review turn has to stay at REVIEW/CONTINUE and unfinished; here the step alone
    // breaks that.
    QTest::newRow("8 review_init control") << "review_init" << rinit << R"({"control":{"step":"NEW"}})"
                                           << "has invalid review-init control state";
    QTest::newRow("9 difficulty_level") << "review_init" << rinit << R"({"difficulty_level":"expert"})"
                                        << "has invalid \"difficulty_level\"";
    // Spaces and letter case are ignored for this field, so " HARD " counts as hard.
    QTest::newRow("9 difficulty_level any case") << "review_init" << rinit << R"({"difficulty_level":" HARD "})" << "";
    // A finished learn turn hands over to a new review, so the step must be NEW; the mode alone is
    // not enough.
    QTest::newRow("10 learn finishing into REVIEW/CONTINUE")
        << "learn_cont" << learn << R"({"control":{"mode":"REVIEW","step":"CONTINUE","turn_finished":true}})"
        << "must finish into REVIEW/NEW";
    QTest::newRow("10 learn finishing into REVIEW/NEW")
        << "learn_init" << learn
        << R"({"control":{"mode":"REVIEW","step":"NEW","turn_finished":true,"allowed_actions":["SUMMARIZE"],"recommended_action":"SUMMARIZE"}})"
        << "";
    // turn_finished is still false here. An unfinished learn turn has to stay in LEARN.
    QTest::newRow("11 unfinished learn in review mode")
        << "learn_init" << learn << R"({"control":{"mode":"REVIEW"}})" << "has invalid active learn control state";
    // Unlike difficulty_level, this field is compared exactly, so the lower-case spelling of a
    // valid value is refused.
    QTest::newRow("12 answer_state lower case") << "review_cont" << rcont << R"({"answer_state":"final_answer"})"
                                                << "has invalid \"answer_state\"";
    QTest::newRow("12 answer_state not text") << "review_cont" << rcont << R"({"answer_state":1})"
                                              << "has invalid \"answer_state\"";
    QTest::newRow("13 difficulty_action") << "review_cont" << rcont << R"({"difficulty_action":"SIDEWAYS"})"
                                          << "has invalid \"difficulty_action\"";
    // difficulty_action ignores case and outer spaces: " up " is read as UP.
    QTest::newRow("13 up in lower case passes") << "review_cont" << rcont << R"({"difficulty_action":" up "})" << "";
    QTest::newRow("14 recommended_level") << "review_cont" << rcont << R"({"recommended_level":5})"
                                          << "has invalid \"recommended_level\"";
    // answer_state is still FINAL_ANSWER from the base. The actions are cleared along with
    // turn_finished, because actions on an unfinished control have a refusal of their own (row 6)
    // and would hide the rule tested here.
    QTest::newRow("15 final answer unfinished")
        << "review_cont" << rcont
        << R"({"control":{"step":"CONTINUE","turn_finished":false,"allowed_actions":[],"recommended_action":null}})"
        << "requires turn_state=FINISHED when answer_state=FINAL_ANSWER";
    // The control stays finished with step NEW, so the mode is the only difference from the
    // accepted base.
    QTest::newRow("16 review finishing into learn")
        << "review_cont" << rcont << R"({"control":{"mode":"LEARN"}})" << "must finish into REVIEW/NEW";
    QTest::newRow("17 next_action") << "review_cont" << rcont << R"({"next_action":"MAYBE"})"
                                    << "has invalid \"next_action\"";
    // Only text is compared with the allowed values: "MAYBE" is refused above, while the number 5
    // is let through.
    QTest::newRow("17 next_action not text passes") << "review_cont" << rcont << R"({"next_action":5})" << "";
    // This row uses the prompt name "summary" and the accepted row uses "summarize"; both are held
    // to the same contract.
    QTest::newRow("18 unfinished summary")
        << "summary" << sum << R"({"control":{"turn_finished":false}})" << "must be a finished control state";
    // Prompts outside the structured set may answer with free text, so even text without JSON is
    // accepted.
    QTest::newRow("other prompts are not checked") << "explain" << learn << "<text>free text" << "";
}

void TestSessionTurn::contractRules()
{
    QFETCH(QString, prompt);
    QFETCH(QString, base);
    QFETCH(QString, patch);
    QFETCH(QString, detail);
    QString answer;
    if (patch.startsWith("<text>")) {
        // Skips the six characters of the "<text>" mark and uses the rest as the complete answer.
        answer = patch.mid(6);
    } else {
        ordered_json object = ordered_json::parse(base.toStdString());
        object.merge_patch(ordered_json::parse(patch.toStdString()));
        // The sentence in front of the object is part of each patched case: the JSON has to be
        // found inside surrounding text, not only when it is the whole answer.
        answer = QStringLiteral("Here you go: ") + TutorJson::dump(object);
    }
    // Only the failure matters here; displayTextAndPreview looks at the payload itself.
    const QString failure = failureOf([&] { SessionService::_buildAssistantPayload(prompt, answer); });
    if (detail.isEmpty()) {
        QCOMPARE(failure, QString());
        return;
    }
    // The full message is compared, so a refusal by the wrong rule fails the row. The preview is
    // made from the answer as sent, including its leading sentence.
    QCOMPARE(failure, QStringLiteral("LLM response for \"") + prompt + "\" " + detail + ". Response preview: "
                          + SessionService::_summarizeResponseForError(answer));
}

void TestSessionTurn::displayTextAndPreview()
{
    // 300 characters without JSON: 240 of them and "...".
    const QString longText = QString(300, u'x');
    // The two leading spaces are trimmed before the cut; otherwise the preview would hold 2 spaces
    // and only 238 of the x characters.
    QCOMPARE(failureOf([&] { SessionService::_buildAssistantPayload("learn_init", "  " + longText); }),
             QStringLiteral("LLM response for \"learn_init\" is not valid JSON. Response preview: ")
                 + QString(240, u'x') + "...");
    // Text that is empty after trimming gets a visible marker, so an error message does not end in
    // nothing.
    QCOMPARE(SessionService::_summarizeResponseForError(" \n"), QStringLiteral("<empty>"));
    // Exactly 240 characters still fit, so no dots are added; the cut starts with the 241st.
    QCOMPARE(SessionService::_summarizeResponseForError(QString(240, u'y')), QString(240, u'y'));

    const auto learn = SessionService::_buildAssistantPayload("learn_init", QStringLiteral("```json\n") + kLearnOk + "\n```");
    QCOMPARE(learn.displayText, QStringLiteral("Let us add fractions."));
    // rawText keeps the code fence as received, while parsedJson below is the object written out
    // again without it.
    QCOMPARE(learn.rawText, QStringLiteral("```json\n") + kLearnOk + "\n```");
    QCOMPARE(*learn.parsedJson, TutorJson::dump(ordered_json::parse(kLearnOk)));
    // With both fields filled, teacher_message is shown and summary_text is left aside.
    QCOMPARE(SessionService::_buildAssistantPayload("summarize", kSummaryOk).displayText, QStringLiteral("Summary done"));
    const auto blankMessage = ordered_json::parse(R"({"teacher_message":" ","summary_text":" Well done "})");
    // With a blank teacher_message, a summary falls back to its trimmed summary_text. The next
    // line shows that a learn prompt ignores that field and falls back to the raw answer.
    QCOMPARE(SessionService::_resolveTeacherDisplayText("summary", "raw", blankMessage), QStringLiteral("Well done"));
    QCOMPARE(SessionService::_resolveTeacherDisplayText("learn_init", "raw", blankMessage), QStringLiteral("raw"));
    // Without a parsed object there are no fields to choose from, so the raw text is shown.
    QCOMPARE(SessionService::_resolveTeacherDisplayText("summary", "raw", std::nullopt), QStringLiteral("raw"));
    const auto free = SessionService::_buildAssistantPayload("explain", QStringLiteral("just text"));
    QCOMPARE(free.displayText, QStringLiteral("just text"));
    // A free-form prompt stores no JSON; the missing value tells such an answer apart from a
    // structured one.
    QVERIFY(!free.parsedJson);
    // summary_text is not in the list, so an answer without it does not count as missing a key.
    QCOMPARE(SessionService::_requiredStructuredKeys("summary"),
             (QStringList{"teacher_message", "control", "mastery_level", "next_step"}));
    // Prompt names are compared exactly: a capital letter is enough to take a prompt out of the
    // structured set.
    QVERIFY(!SessionService::_isStructuredPrompt("Learn_init"));
}

void TestSessionTurn::levelAfterReview_data()
{
    QTest::addColumn<QString>("stored"); // "": no progress row
    QTest::addColumn<QString>("intent");
    QTest::addColumn<QString>("patch");
    QTest::addColumn<bool>("withStudent");
    QTest::addColumn<QString>("expected"); // "": no row
    // The closing brace is left off on purpose, so that a row can add either "}" or more keys. The
    // null removes grading from the base, which leaves no verdict on the answer.
    const QString unfinished =
        R"({"control":{"step":"CONTINUE","turn_finished":false,"allowed_actions":[],"recommended_action":null},"grading":null)";
    // The empty patch keeps a correct final answer, so both the intent and the grading ask for a
    // harder level; hard is the top and stays.
    QTest::newRow("bored at hard stays hard") << "hard" << "BORED" << "{}" << true << "hard";
    // The student's intent outweighs the answer, which still says HOLD and recommends easy: easy
    // moves up one step to medium.
    QTest::newRow("too easy at easy goes up") << "easy" << "TOO_EASY" << unfinished + "}" << true << "medium";
    // DOWN at the lowest level changes nothing. The lower-case spelling is accepted here as it is
    // in the contract check.
    QTest::newRow("easy, DOWN, not correct stays easy")
        << "easy" << "PARTIAL_ATTEMPT" << unfinished + R"(,"difficulty_action":"down"})" << true << "easy";
    // With HOLD and no verdict the recommended level decides, and "HARD" is stored in lower case.
    QTest::newRow("medium, HOLD, recommended hard")
        << "medium" << "PARTIAL_ATTEMPT" << unfinished + R"(,"recommended_level":"HARD"})" << true << "hard";
    // grading.is_correct is true in the base, and a correct final answer raises medium to hard
    // even though the model asked for DOWN.
    QTest::newRow("finished correct beats DOWN")
        << "medium" << "FINAL_ANSWER" << R"({"difficulty_action":"DOWN"})" << true << "hard";
    // The text "true" is not the boolean true, so the answer does not count as correct and DOWN
    // takes medium to easy.
    QTest::newRow("finished wrong, DOWN") << "medium" << "FINAL_ANSWER"
                                          << R"({"difficulty_action":"DOWN","grading":{"is_correct":"true"}})" << true
                                          << "easy";
    // A student without a progress row starts from easy, so medium is a change and the row is
    // created to hold it.
    QTest::newRow("no progress row, recommended medium creates it")
        << "" << "PARTIAL_ATTEMPT" << unfinished + R"(,"recommended_level":"medium"})" << true << "medium";
    // Easy is already the level assumed without a row, so there is no change to store and no row
    // appears.
    QTest::newRow("no progress row, easy recommended writes nothing")
        << "" << "PARTIAL_ATTEMPT" << unfinished + R"(,"recommended_level":"easy"})" << true << "";
    // An unknown stored level is read as easy, one step below the medium that the answer asks for,
    // and the unknown word is overwritten.
    QTest::newRow("stored expert counts as easy")
        << "expert" << "PARTIAL_ATTEMPT" << unfinished + R"(,"difficulty_action":"UP","recommended_level":"medium"})"
        << true << "medium";
    // BORED would raise the level, but without a student id there is nobody to store it for.
    QTest::newRow("no student writes nothing") << "" << "BORED" << "{}" << false << "";
}

void TestSessionTurn::levelAfterReview()
{
    QFETCH(QString, stored);
    QFETCH(QString, intent);
    QFETCH(QString, patch);
    QFETCH(bool, withStudent);
    QFETCH(QString, expected);
    SessionWorld w(m_crypto);
    if (!stored.isEmpty()) {
        ProgressEntriesCompanion row = ProgressEntriesCompanion::insert(w.studentId, w.version.id, "1.2");
        row.questionLevel = OptText(stored);
        w.t.db->insert(row);
    }
    // The context is filled by hand with the fields needed here, so the level rule runs without a
    // request or a session.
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
    // The lookup uses the world's student even when the context had none, so a row written by
    // mistake for that student would be found.
    const auto progress = w.t.db->getProgress(w.studentId, w.version.id, "1.2");
    // A missing row gives "" and a row without a level gives "<null>", so the two cases cannot be
    // taken for each other.
    QCOMPARE(progress ? progress->questionLevel.value_or("<null>") : QString(), expected);
    // A learn turn never touches the level.
    context.actionMode = "learn";
    // BORED would move a stored easy or medium up if the mode were ignored, so an unchanged level
    // shows that the mode is checked.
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
    // The course has a node titled Fractions for 1.2 and none for 2.1. The second title therefore
    // falls back to the bare key, and creating the session still works.
    const qint64 withNode = w.service.createSession(w.version.id, "1.2", w.studentId);
    const qint64 withoutNode = w.service.createSession(w.version.id, "2.1", w.studentId);
    const auto a = *w.t.db->getSession(withNode);
    const auto b = *w.t.db->getSession(withoutNode);
    QCOMPARE(*a.title, QStringLiteral("1.2: Fractions ") + day);
    QCOMPARE(*b.title, QStringLiteral("2.1 ") + day);
    QCOMPARE(a.status, QStringLiteral("active"));
    QCOMPARE(*a.controlStateJson, TutorControlState::defaultForMode(TutorMode::learn).toJsonText());
    QCOMPARE(*a.evidenceStateJson, TutorEvidenceState::defaultState().toJsonText());
    QVERIFY(a.controlStateUpdatedAt && a.evidenceStateUpdatedAt && a.syncUpdatedAt);
    // A random UUID of version 4: the third group starts with 4 and the fourth with 8, 9, a or b.
    static const QRegularExpression v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    QVERIFY2(v4.match(*a.syncId).hasMatch(), qPrintable(*a.syncId));
    // Sync ids must differ even for sessions made right after each other for the same student and
    // course.
    QVERIFY(*a.syncId != *b.syncId);
    QCOMPARE(a.studentId, w.studentId);
    QCOMPARE(a.kpKey, QStringLiteral("1.2"));

    // Closing twice stamps the end both times; the status stays.
    w.storeStates(withNode, a.controlStateJson, a.evidenceStateJson);
    // Both stamps are set back to 1000 seconds after the epoch, so a fresh stamp is plainly later
    // and the test need not wait for the clock to move.
    ChatSessionsCompanion old;
    old.endedAt = OptTime(QDateTime::fromSecsSinceEpoch(1000));
    old.syncUpdatedAt = OptTime(QDateTime::fromSecsSinceEpoch(1000));
    w.t.db->update(old, "\"id\" = ?", {withNode});
    w.service.closeSession(withNode);
    auto closed = *w.t.db->getSession(withNode);
    QVERIFY(closed.endedAt->toSecsSinceEpoch() > 1000);
    QVERIFY(closed.syncUpdatedAt->toSecsSinceEpoch() > 1000);
    // The stamps are set back again; without this the values from the first close would satisfy
    // the checks and hide a second close that does nothing.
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
    ChatSessionsCompanion old;
    // An old sync stamp makes it visible later that storing the turn marks the session as changed.
    old.syncUpdatedAt = OptTime(QDateTime::fromSecsSinceEpoch(1000));
    w.t.db->update(old, "\"id\" = ?", {session});
    const QString answer = str(kLearnOk);
    // The cuts after 7 and 57 characters fall inside the JSON, so no single piece can be parsed
    // and the pieces have to be joined first.
    w.server.chat().queue(ChatScript::deltas({answer.left(7), answer.mid(7, 50), answer.mid(57)}));

    // The input has spaces on both sides to show that it is stored trimmed. Storing while
    // streaming is off, yet the checked structured answer is stored all the same.
    Turn turn = start(w, session, "learn", "  I am stuck ", std::nullopt, false);
    QVERIFY2(turn.handle, qPrintable(turn.prepareError));
    const Outcome out = finish(w, turn.handle->future());
    QCOMPARE(out.error, QString());
    // The result carries the whole answer as the model sent it, not the text shown to the student.
    QCOMPARE(out.result->responseText, answer);
    QCOMPARE(out.result->model, QStringLiteral("gpt-4.1"));
    // The structured answer reaches onChunk once, checked.
    QCOMPARE(turn.chunks, QStringList{"Let us add fractions."});

    // The student's message is stored before the tutor row, so the ids and the order below follow
    // the conversation.
    const auto messages = messagesOf(w, session);
    QCOMPARE(messages.size(), size_t(2));
    QCOMPARE(messages[0].id, *turn.studentId);
    QCOMPARE(messages[0].role, QStringLiteral("user"));
    QCOMPARE(messages[0].content, QStringLiteral("I am stuck"));
    // The rows keep the action the caller asked for, "learn", while the log below names the
    // template really used, "learn_init", for this first turn of the session.
    QCOMPARE(*messages[0].action, QStringLiteral("learn"));
    QCOMPARE(messages[1].id, *turn.assistantId);
    QCOMPARE(messages[1].content, QStringLiteral("Let us add fractions."));
    QCOMPARE(*messages[1].rawContent, answer);
    QCOMPARE(*messages[1].parsedJson, TutorJson::dump(ordered_json::parse(kLearnOk)));
    QCOMPARE(*messages[1].action, QStringLiteral("learn"));

    const auto row = *w.t.db->getSession(session);
    // The stored text is not a copy of the model's control object: it starts with a version field
    // that the answer did not have.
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
    // 21 is the length of "Let us add fractions.", the text shown, and not of the JSON around it.
    QCOMPARE(persist[0]["response_chars"], 21);
    QCOMPARE(persist[0]["db_write_ok"], true);
    QCOMPARE(persist[0]["session_id"], session);
    QCOMPARE(w.t.db->selectRows<LlmCall>().size(), size_t(1));
    // The prompt's history held the stored student message.
    QVERIFY(bodyOf(w.server.chat().requests()[0]).dump().find("user: I am stuck") != std::string::npos);
}

void TestSessionTurn::retries_data()
{
    // The first answer is streamed and the following ones come from separate retry calls. models
    // has one entry for each request sent, and logModels one for each retry line, so a turn with
    // two retries has three models and two log models.
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("override");
    QTest::addColumn<QStringList>("answers"); // streamed, then retries; "<http400>" an error answer
    QTest::addColumn<QString>("error");       // "": accepted
    QTest::addColumn<QStringList>("models");  // model of each request
    QTest::addColumn<QStringList>("logModels");

    const QString bad = QStringLiteral("Sorry, no JSON today.");
    const QString ok = str(kLearnOk);
    // The first retry repeats the call on the same model, so both requests name gpt-4.1 and one
    // retry line is written.
    QTest::newRow("bad, then a good first retry")
        << "openai" << "" << QStringList{bad, ok} << "" << QStringList{"gpt-4.1", "gpt-4.1"} << QStringList{"gpt-4.1"};
    // The second retry moves to another model of the provider, in case the first model keeps
    // breaking the contract.
    QTest::newRow("two bad, good second retry on the provider's next model")
        << "openai" << "" << QStringList{bad, bad, ok} << ""
        << QStringList{"gpt-4.1", "gpt-4.1", "gpt-5.2-2025-12-11"} << QStringList{"gpt-4.1", "gpt-5.2-2025-12-11"};
    // With no other model to move to, the second retry is still made, on the model already in use.
    QTest::newRow("second retry on the override when the provider has no other model")
        << "siliconflow" << "deepseek-ai/DeepSeek-V3.2" << QStringList{bad, bad, ok} << ""
        << QStringList{"deepseek-ai/DeepSeek-V3.2", "deepseek-ai/DeepSeek-V3.2", "deepseek-ai/DeepSeek-V3.2"}
        << QStringList{"deepseek-ai/DeepSeek-V3.2", "deepseek-ai/DeepSeek-V3.2"};
    // Two retries are the limit. After the third bad answer the caller gets the failure of the
    // last check, with a preview of that answer.
    QTest::newRow("three bad: the last check failure")
        << "openai" << "" << QStringList{bad, bad, bad}
        << "Bad state: LLM response for \"learn_init\" is not valid JSON. Response preview: " + bad
        << QStringList{"gpt-4.1", "gpt-4.1", "gpt-5.2-2025-12-11"} << QStringList{"gpt-4.1", "gpt-5.2-2025-12-11"};
    // An empty answer to a retry ends the turn with its own error; a second retry is not made, so
    // only two requests are sent.
    QTest::newRow("blank retry answer") << "openai" << "" << QStringList{bad, "  "}
                                        << "Bad state: LLM response missing content."
                                        << QStringList{"gpt-4.1", "gpt-4.1"} << QStringList{"gpt-4.1"};
    // An HTTP error during a retry also ends the turn and reaches the caller unchanged, not as a
    // contract failure.
    QTest::newRow("retry HTTP error passed on") << "openai" << "" << QStringList{bad, "<http400>"}
                                                << "HTTP 400: {\"error\":\"bad\"}" << QStringList{"gpt-4.1", "gpt-4.1"}
                                                << QStringList{"gpt-4.1"};
    // The answer's text ends up in the preview of the failure. The word "cancelled" in it must not
    // be taken for a real cancellation, which would stop the retries.
    QTest::newRow("an answer mentioning cancelled is still retried")
        << "openai" << "" << QStringList{"The request was cancelled by me.", ok} << ""
        << QStringList{"gpt-4.1", "gpt-4.1"} << QStringList{"gpt-4.1"};
    // An empty stream fails before the contract check, so there is neither a retry call nor a
    // retry line.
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
    for (int i = 1; i < answers.size(); ++i)
        w.server.chat().queue(answers[i] == "<http400>" ? ChatScript::whole(400, R"({"error":"bad"})")
                                                        : ChatScript::answer(answers[i]));

    Turn turn = start(w, session, "learn_init", QString(),
                      override.isEmpty() ? std::nullopt : std::optional<QString>(override));
    QVERIFY2(turn.handle, qPrintable(turn.prepareError));
    // finish moves the manual clock, so the waits between retries cost almost no real time.
    const Outcome out = finish(w, turn.handle->future());
    QCOMPARE(out.error, error);

    const auto requests = w.server.chat().requests();
    QStringList sent;
    for (const auto &r : requests)
        sent << QString::fromStdString(bodyOf(r)["model"].get<std::string>());
    // Compares the number of requests as well as their models, so an extra or a missing retry
    // fails here.
    QCOMPARE(sent, models);

    const auto retryLines = linesWithStatus(w, "retry");
    // Checked before the loop, so that each line has an entry in logModels and a failed request in
    // models.
    QCOMPARE(int(retryLines.size()), logModels.size());
    for (size_t i = 0; i < retryLines.size(); ++i) {
        const auto &line = retryLines[i];
        // Attempts are counted from 1 and both wait the same 250 ms; the wait does not grow.
        QCOMPARE(line["attempt"], int(i + 1));
        QCOMPARE(line["backoff_ms"], 250);
        QCOMPARE(line["mode"], "APP");
        // The line names the model of the coming retry, while its hash below belongs to the call
        // that just failed. For the second line with openai that is gpt-5.2-2025-12-11 here and
        // gpt-4.1 in the hash.
        QCOMPARE(QString::fromStdString(line["model"].get<std::string>()), logModels[int(i)]);
        // rfind with position 0 can match only at the start, so this tests the prefix; the rest of
        // the reason holds the answer preview.
        QVERIFY(line["retry_reason"].get<std::string>().rfind(
                    "structured_parse_retry: Bad state: LLM response for \"learn_init\"", 0)
                == 0);
        // The prompt is taken from the first request and used for every retry line, because a
        // retry sends the same rendered prompt and does not build a new one.
        const QString rendered =
            QString::fromStdString(bodyOf(requests[0])["messages"][0]["content"].get<std::string>());
        QCOMPARE(line["rendered_chars"].get<qint64>(), qint64(rendered.size()));
        // The failed call's hash and base URL.
        QCOMPARE(QString::fromStdString(line["call_hash"].get<std::string>()),
                 LlmHash::compute(w.server.baseUrl(), models[int(i)], "learn_init", rendered));
        QCOMPARE(QString::fromStdString(line["base_url"].get<std::string>()), w.server.baseUrl());
    }

    // start was given no student input, so the tutor row is the session's only message.
    const auto tutor = messagesOf(w, session).back();
    if (error.isEmpty()) {
        QCOMPARE(tutor.content, QStringLiteral("Let us add fractions."));
        QCOMPARE(out.result->responseText, str(kLearnOk));
        // The result names the model whose answer was accepted, which after a second retry may not
        // be the one the turn began with.
        QCOMPARE(out.result->model, models.last());
        QCOMPARE(turn.chunks, QStringList{"Let us add fractions."});
        QCOMPARE(linesWithStatus(w, "persist").size(), size_t(1));
    } else {
        // A failed answer is never stored.
        QCOMPARE(tutor.content, QString());
        QVERIFY(!tutor.rawContent);
        QVERIFY(turn.chunks.isEmpty());
        QVERIFY(linesWithStatus(w, "persist").empty());
        // A refused answer must not move the session on either: the evidence state is still the
        // one it was created with.
        QCOMPARE(*w.t.db->getSession(session)->evidenceStateJson, TutorEvidenceState::defaultState().toJsonText());
    }
}

void TestSessionTurn::identicalRequestsShareOneRun()
{
    SessionWorld w(m_crypto);
    // Templates without the history: the running turn's empty tutor row
    // would otherwise make the second prompt differ.
    w.setTemplate("learn_init", "Teach {{kp_title}}");
    w.setTemplate("learn_cont", "Go on with {{kp_title}}");
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    const QString answer = str(kLearnOk);
    // The stream stops after the answer text and waits for release, which keeps the first run open
    // while more callers arrive.
    w.server.chat().queue(ChatScript::stream({Piece{ChatScript::deltaEvent(answer), 0ms, true},
                                              Piece{"data: [DONE]\n\n"}}));
    // Both calls ask for the same thing, so the second joins the run of the first and does not
    // send a request of its own.
    Turn first = start(w, session, "learn");
    Turn second = start(w, session, "learn");
    QVERIFY(first.handle && second.handle);
    QVERIFY(stalled(w));
    // One tutor row; the second caller's callbacks are never called.
    QCOMPARE(messagesOf(w, session).size(), size_t(1));
    QVERIFY(!second.assistantId);
    // Another model is another request.
    Turn other = start(w, session, "learn", QString(), QStringLiteral("gpt-4o"));
    // The other model has its own run and so its own tutor row, the second in this session.
    QCOMPARE(messagesOf(w, session).size(), size_t(2));
    w.server.chat().release();
    const Outcome a = finish(w, first.handle->future());
    const Outcome b = finish(w, second.handle->future());
    QCOMPARE(a.error, QString());
    // Both holders wait on the same run and therefore get the same result.
    QCOMPARE(a.result, b.result);
    // No answer was queued for this request, so its outcome is not checked. It only has to end
    // before the requests are counted.
    finish(w, other.handle->future());
    // Three starts but two requests: one shared by first and second, and one for the other model.
    QCOMPARE(w.server.chat().requestCount(), 2);

    // Cancelling through one holder ends both; the next request starts anew.
    w.server.chat().queue(ChatScript::stream({Piece{ChatScript::deltaEvent(answer), 0ms, true},
                                              Piece{"data: [DONE]\n\n"}}));
    // This second answer is meant for the fifth turn; the stalled one before it is used up by the
    // run that third and fourth share.
    w.server.chat().queue(ChatScript::deltas({answer}));
    Turn third = start(w, session, "learn_cont");
    Turn fourth = start(w, session, "learn_cont");
    QVERIFY(stalled(w));
    // The cancel goes through the holder that joined later, to show that it has the same power as
    // the one that began the run.
    fourth.handle->cancel();
    QCOMPARE(finish(w, third.handle->future()).error, QStringLiteral("Bad state: Request cancelled."));
    QCOMPARE(finish(w, fourth.handle->future()).error, QStringLiteral("Bad state: Request cancelled."));
    w.server.chat().release();
    // The cancelled run must be forgotten by now; if it were still registered, this call would
    // join it and fail with it.
    Turn fifth = start(w, session, "learn_cont");
    QCOMPARE(finish(w, fifth.handle->future()).error, QString());
    // Two requests from the first half, one shared by third and fourth, and one for the fifth.
    QCOMPARE(w.server.chat().requestCount(), 4);
}

// The student's text is stored before anything that can fail, so neither a failed request nor a
// failed preparation loses what was typed.
void TestSessionTurn::studentMessageStoredWhenShared()
{
    SessionWorld w(m_crypto);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    // The stand-in answers 500: the turn fails, the message stays.
    Turn failed = start(w, session, "learn", "my answer is 3");
    QCOMPARE(finish(w, failed.handle->future()).error.left(8), QStringLiteral("HTTP 500"));
    auto messages = messagesOf(w, session);
    // The student's message and the tutor row, which was created for the answer and stays empty.
    QCOMPARE(messages.size(), size_t(2));
    QCOMPARE(messages[0].content, QStringLiteral("my answer is 3"));
    QCOMPARE(messages[1].content, QString());

    // Preparing fails (no course folder in review): the message stays, no tutor row.
    TutorActionArgs args;
    args.courseVersion = w.version;
    // args holds its own copy of the course version, so w.version keeps its path.
    args.courseVersion.sourcePath.reset();
    args.node = w.node;
    args.sessionId = session;
    args.promptName = "review";
    args.studentInput = "again";
    QCOMPARE(failureOf([&] { runTask(w.service.startTutorAction(args)); }),
             QStringLiteral("Course not loaded. Load the folder first."));
    messages = messagesOf(w, session);
    // One more than before: the new student message. Preparing failed before a tutor row was made.
    QCOMPARE(messages.size(), size_t(3));
    QCOMPARE(messages[2].content, QStringLiteral("again"));
    QCOMPARE(messages[2].role, QStringLiteral("user"));
}

void TestSessionTurn::freeFormAnswerFlushes()
{
    SessionWorld w(m_crypto);
    w.setTemplate("explain", "Explain {{kp_title}}");
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    std::vector<Piece> pieces;
    for (const char *text : {"One ", "two ", "three "})
        pieces.push_back(Piece{ChatScript::deltaEvent(text)});
    // The stream halts after the third piece, which gives the test time to look at the pending
    // flush before more text arrives.
    pieces.back().stallAfter = true;
    pieces.push_back(Piece{ChatScript::deltaEvent("four"), 0ms, true});
    pieces.push_back(Piece{"data: [DONE]\n\n"});
    w.server.chat().queue(ChatScript::stream(pieces));

    QStringList contents; // every content the watcher saw for the tutor row
    auto watch = w.t.db->watchMessagesForSession(session);
    // There is no student input, so the single row is the tutor's. Repeated notices with the same
    // content are skipped, and contents becomes the list of distinct writes. The subscription has
    // to stay alive until the last comparison.
    auto subscription = watch.listen([&](const std::vector<ChatMessage> &rows) {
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
    // The one entry is the empty row made at the start of the turn; the three pieces exist only in
    // memory so far.
    QCOMPARE(contents, QStringList{""});
    // One millisecond short of the 80 ms flush delay, so nothing may be written yet.
    w.timers.advance(79ms);
    drainEvents();
    QCOMPARE(contents, QStringList{""});
    w.timers.advance(1ms);
    drainEvents();
    // The flush writes all the text received so far in one go, not one write per piece.
    QCOMPARE(contents, (QStringList{"", "One two three "}));
    // The timer fires once. It is armed again only when another piece arrives, as the check after
    // the fourth piece shows.
    QCOMPARE(w.timers.activeCount(), 0);
    w.server.chat().release();
    spinUntil([&] { return turn.chunks.size() == 4; });
    QCOMPARE(w.timers.activeCount(), 1);
    // The fourth piece stalls as well, so the stream cannot end before its pending flush has been
    // seen.
    QVERIFY(stalled(w));
    w.server.chat().release();
    // The answer ends before the flush fires: the flush is dropped, the
    // stored answer is the whole text.
    const Outcome out = finish(w, turn.handle->future(), false);
    QCOMPARE(out.error, QString());
    QCOMPARE(w.timers.activeCount(), 0);
    drainEvents();
    // The last entry comes from storing the finished answer; a late flush would have nothing left
    // to add.
    QCOMPARE(contents, (QStringList{"", "One two three ", "One two three four"}));
    const auto tutor = messagesOf(w, session).back();
    QCOMPARE(*tutor.rawContent, QStringLiteral("One two three four"));
    QVERIFY(!tutor.parsedJson);
    QCOMPARE(*tutor.action, QStringLiteral("explain"));
}

void TestSessionTurn::freeFormAnswerLeftToCaller()
{
    SessionWorld w(m_crypto);
    w.setTemplate("explain", "Explain {{kp_title}}");
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    w.server.chat().queue(ChatScript::deltas({"One ", "two"}));
    Turn turn = start(w, session, "explain", QString(), std::nullopt, false);
    spinUntil([&] { return turn.chunks.size() == 2; });
    // With storing while streaming off, the pieces go only to onChunk and no flush is ever armed.
    QCOMPARE(w.timers.activeCount(), 0);
    // finish leaves the manual clock alone here, so the turn has to end without help from a timer.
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
    // The first 20 characters are not complete JSON, so the cancel arrives when there is nothing
    // that could be checked or stored.
    w.server.chat().queue(ChatScript::stream({Piece{ChatScript::deltaEvent(answer.left(20)), 0ms, true},
                                              Piece{ChatScript::deltaEvent(answer.mid(20))}, Piece{"data: [DONE]\n\n"}}));
    Turn turn = start(w, session, "learn");
    QVERIFY(stalled(w));
    turn.handle->cancel();
    const Outcome out = finish(w, turn.handle->future());
    // The rest of the answer is let go only after the turn has ended, and the checks below make
    // sure that it has no effect.
    w.server.chat().release();
    QCOMPARE(out.error, QStringLiteral("Bad state: Request cancelled."));
    const auto messages = messagesOf(w, session);
    // The tutor row made at the start is kept, but empty; cancelling does not delete it.
    QCOMPARE(messages.size(), size_t(1));
    QCOMPARE(messages[0].content, QString());
    QVERIFY(turn.chunks.isEmpty());
    QVERIFY(linesWithStatus(w, "persist").empty());
    QCOMPARE(*w.t.db->getSession(session)->evidenceStateJson, TutorEvidenceState::defaultState().toJsonText());
}

void TestSessionTurn::answersAsProvidersSendThem_data()
{
    QTest::addColumn<int>("kind"); // 0: streamed pieces, 1: a whole chat completion
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QString>("raw"); // the answer text stored; "": none
    QTest::addColumn<QString>("error");
    const QString answer = str(kLearnOk);
    QList<QByteArray> lf;
    for (const QString &part : {answer.left(7), answer.mid(7, 50), answer.mid(57)})
        lf << ChatScript::deltaEvent(part);
    lf << "data: [DONE]\n\n";
    // Every line feed turns into a carriage return, including the blank line that ends an event.
    // Event streams allow this form, and a reader that splits only at line feeds would never see
    // an event end.
    QList<QByteArray> cr;
    for (const QByteArray &event : lf)
        cr << QByteArray(event).replace('\n', '\r');
    QList<QByteArray> bom = lf;
    // These three bytes are the UTF-8 byte-order mark. If they were not skipped, the first line
    // would not begin with "data:" and the first piece of the answer would be lost.
    bom.front().prepend("\xEF\xBB\xBF");
    // The closing "{end}" catches a search that runs from the first brace to the last one: that
    // span is not valid JSON, although the object in front is.
    const QString trailing = answer + QStringLiteral("\nHope this helps! {end}");
    // The last character takes more than one byte in UTF-8, so the comparison also shows that the
    // provider's message is decoded properly.
    const QString overloaded = QString::fromUtf8("The model is overloaded…");

    QTest::newRow("line feeds") << 0 << lf << answer << "";
    QTest::newRow("carriage returns only") << 0 << cr << answer << "";
    QTest::newRow("byte-order mark first") << 0 << bom << answer << "";
    // Some servers ignore the wish for a stream and send one complete JSON body; its text has to
    // be accepted just the same.
    QTest::newRow("whole JSON to a streamed request") << 1 << QList<QByteArray>{} << answer << "";
    QTest::newRow("text with braces after the object")
        << 0 << QList<QByteArray>{ChatScript::deltaEvent(trailing), "data: [DONE]\n\n"} << trailing << "";
    // The stream has no text and no closing [DONE] event, so the error object alone has to end the
    // turn.
    QTest::newRow("error-only stream")
        << 0
        << QList<QByteArray>{"data: {\"error\":{\"message\":\"" + overloaded.toUtf8() + "\",\"type\":\"server_error\"}}\n\n"}
        << "" << overloaded;
}

void TestSessionTurn::answersAsProvidersSendThem()
{
    QFETCH(int, kind);
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QString, raw);
    QFETCH(QString, error);
    SessionWorld w(m_crypto);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    if (kind == 1) {
        w.server.chat().queue(ChatScript::answer(str(kLearnOk)));
    } else {
        std::vector<Piece> script;
        for (const QByteArray &p : pieces)
            script.push_back(Piece{p, 10ms});
        w.server.chat().queue(ChatScript::stream(script));
    }
    Turn turn = start(w, session, "learn", "help");
    QVERIFY2(turn.handle, qPrintable(turn.prepareError));
    const Outcome out = finish(w, turn.handle->future());
    QCOMPARE(out.error, error);
    QCOMPARE(w.server.chat().requestCount(), 1); // no retry call
    const ChatMessage tutor = messagesOf(w, session).back();
    if (error.isEmpty()) {
        QCOMPARE(tutor.content, QStringLiteral("Let us add fractions."));
        // The raw text keeps what follows the object, while parsedJson on the next line holds the
        // object alone.
        QCOMPARE(tutor.rawContent.value_or(QString()), raw);
        QCOMPARE(*tutor.parsedJson, TutorJson::dump(ordered_json::parse(kLearnOk)));
        QCOMPARE(linesWithStatus(w, "ok").size(), size_t(1));
        const auto calls = w.t.db->selectRows<LlmCall>();
        QCOMPARE(calls.size(), size_t(1));
        // The call's schema check finds the same object as the turn.
        QCOMPARE(calls[0].parseValid, std::optional<bool>(true));
        QCOMPARE(turn.chunks, QStringList{"Let us add fractions."});
    } else {
        // The provider's message, an error line, no call record, nothing stored.
        QVERIFY(linesWithStatus(w, "ok").empty());
        const auto errors = linesWithStatus(w, "error");
        QCOMPARE(errors.size(), size_t(1));
        // The log line carries the same text the caller gets, not a general message about an empty
        // answer.
        QCOMPARE(QString::fromStdString(errors[0]["parse_error"].get<std::string>()), error);
        QVERIFY(w.t.db->selectRows<LlmCall>().empty());
        QCOMPARE(tutor.content, QString());
        QVERIFY(!tutor.rawContent);
        QVERIFY(linesWithStatus(w, "retry").empty());
    }
}

void TestSessionTurn::cancelDuringRetry_data()
{
    QTest::addColumn<bool>("duringWait");
    QTest::newRow("during the retry call") << false;
    QTest::newRow("during the wait") << true;
}

void TestSessionTurn::cancelDuringRetry()
{
    QFETCH(bool, duringWait);
    SessionWorld w(m_crypto);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    // Kept for the last comparison: a turn cancelled during its retry must leave the control state
    // exactly as it was.
    const QString storedControl = *w.t.db->getSession(session)->controlStateJson;
    // This is not JSON, so it leads to a retry; the real cancel comes only later, through the
    // handle.
    w.server.chat().queue(ChatScript::deltas({"The request was cancelled."}));
    ChatScript slow = ChatScript::answer(str(kLearnOk));
    slow.headDelay = 300ms;
    w.server.chat().queue(slow);

    Turn turn = start(w, session, "learn");
    // The retry line is written before the wait begins.
    spinUntil([&] { return w.timers.activeCount() == 1; });
    QCOMPARE(linesWithStatus(w, "retry").size(), size_t(1));
    if (!duringWait) {
        // Ends the wait between the attempts, and so sends the retry request. Waiting for the
        // second request then makes sure that the call is really under way when it is cancelled.
        w.timers.advance(250ms);
        spinUntil([&] { return w.server.chat().requestCount() == 2; });
    }
    turn.handle->cancel();
    // The clock must stand still here: with advancing on, finish itself could end the wait and
    // send the retry that the cancel has to prevent.
    const Outcome out = finish(w, turn.handle->future(), false);
    QCOMPARE(out.error, QStringLiteral("Bad state: Request cancelled."));
    // Let a late answer arrive: it must change nothing.
    QTest::qWait(duringWait ? 20 : 350);
    // Goes well past the 250 ms wait. A timer that outlived the cancel would fire now and show up
    // as a second request.
    w.timers.advance(1000ms);
    drainEvents();
    // Cancelled during the wait, the retry is never sent, so the count stays at 1; cancelled
    // during the call, both requests were already out.
    QCOMPARE(w.server.chat().requestCount(), duringWait ? 1 : 2);
    const auto tutor = messagesOf(w, session).back();
    QCOMPARE(tutor.content, QString());
    QVERIFY(!tutor.rawContent);
    QCOMPARE(*w.t.db->getSession(session)->controlStateJson, storedControl);
    QVERIFY(linesWithStatus(w, "persist").empty());
    QVERIFY(turn.chunks.isEmpty());
}

// The generated main creates the application object, which the event loop in these tests needs.
// The moc include below belongs to the Q_OBJECT class being declared in this source file.
QTEST_MAIN(TestSessionTurn)
#include "tst_session_turn.moc"
