#include "models/tutor_contract.h"

#include <QtTest>

using nlohmann::ordered_json;

namespace {
// ordered_json keeps members in the order they were read, where plain json would sort them by key;
// the row with "z" before "a" depends on that. Malformed text throws here, so only well-formed
// rows may come this way. The malformed ones are handed to fromJsonText as they are.
ordered_json parse(const QString &text) { return ordered_json::parse(text.toStdString()); }

QString controlText(const std::optional<TutorControlState> &state)
{
    return state ? state->toJsonText() : QStringLiteral("<none>");
}

QString evidenceText(const std::optional<TutorEvidenceState> &state)
{
    return state ? state->toJsonText() : QStringLiteral("<none>");
}

// Contains LEARN exactly once, which defaultTexts relies on when it swaps that word for REVIEW to
// get the other mode's default.
const QString kLearnDefault = QStringLiteral(
    R"({"version":1,"mode":"LEARN","step":"NEW","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null})");
// Also the expected result for an input whose only member gets dropped, since all the other
// members then fall back to these values.
const QString kEvidenceDefault = QStringLiteral(
    R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":0,"summary_consumed_review_count":0,"last_assessed_action":null,"last_mastery_level":null,"last_evidence":null})");
} // namespace

// Qt Test pairs a slot with the one of the same name ending in _data and runs it once per row. A
// new table therefore needs both slots declared here, with matching names.
class TestTutorContract : public QObject {
    Q_OBJECT
private slots:
    void wireTexts();
    void defaultTexts();
    void controlFromJson_data();
    void controlFromJson();
    void controlFromJsonTextNeverFails_data();
    void controlFromJsonTextNeverFails();
    void controlFromAssistantPayload_data();
    void controlFromAssistantPayload();
    void evidenceFromJson_data();
    void evidenceFromJson();
    void evidenceUpdates_data();
    void evidenceUpdates();
    void newEvidenceAfterSummary();
    void hugeCountsSaturate();
};

void TestTutorContract::wireTexts()
{
    QCOMPARE(toWire(TutorFinishedAction::continueLearning), QStringLiteral("CONTINUE_LEARNING"));
    QCOMPARE(toWire(TutorTurnStep::continueTurn), QStringLiteral("CONTINUE"));
    // The diagnostic text is built from the enumerator's name, so renaming an enumerator breaks
    // these lines while the wire text may stay the same.
    QCOMPARE(toDiagnosticString(TutorMode::learn), QStringLiteral("TutorMode.learn"));
    QCOMPARE(toDiagnosticString(TutorTurnStep::newTurn), QStringLiteral("TutorTurnStep.newTurn"));
    // Reading trims and ignores case: "  easier " becomes EASIER before the lookup. Unknown or
    // absent text gives an empty optional, not a default.
    QCOMPARE(fromWire<TutorHelpBias>(QStringLiteral("  easier ")), TutorHelpBias::easier);
    QCOMPARE(fromWire<TutorFinishedAction>(QStringLiteral("try_question")), TutorFinishedAction::tryQuestion);
    QVERIFY(!fromWire<TutorTurnStep>(QStringLiteral("NEXT")));
    QVERIFY(!fromWire<TutorTurnStep>(std::nullopt));
    QCOMPARE(_modeFromWire(QStringLiteral(" relearn")), TutorMode::learn);
    QCOMPARE(_modeFromWire(QStringLiteral("Continue_Review")), TutorMode::review);
    // The older texts belong to the mode reader only.
    QVERIFY(!fromWire<TutorMode>(QStringLiteral("RELEARN")));
}

void TestTutorContract::defaultTexts()
{
    QCOMPARE(TutorControlState::defaultForMode(TutorMode::learn).toJsonText(), kLearnDefault);
    QCOMPARE(TutorControlState::defaultForMode(TutorMode::review).toJsonText(),
             QString(kLearnDefault).replace(QStringLiteral("LEARN"), QStringLiteral("REVIEW")));
    QCOMPARE(TutorEvidenceState::defaultState().toJsonText(), kEvidenceDefault);
    // Compares addresses, not contents: both calls must hand out the same shared object by
    // reference. Returning a fresh copy per call would break this.
    QCOMPARE(&TutorEvidenceState::defaultState(), &TutorEvidenceState::defaultState());
    // With 0 graded and 0 consumed reviews there is nothing a summary has not yet seen.
    QVERIFY(!TutorEvidenceState::defaultState().hasNewGradedReviewEvidence());
}

void TestTutorContract::controlFromJson_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected"); // stored text, or <none>

    // The three members a control object cannot do without. Rows that test one of them being
    // absent or wrong spell out their whole object instead.
    const QString head = QStringLiteral(R"("mode":"LEARN","step":"NEW","help_bias":"UNCHANGED")");
    // A non-empty rest must begin with its own comma, as it is pasted straight after the head; an
    // empty rest gives the smallest readable object.
    const auto obj = [&](const QString &rest) { return u'{' + head + rest + u'}'; };
    // Builds the expected text with step and help bias fixed to match the head. Actions are given
    // with their quotes but without brackets, and the recommendation is either a quoted text or
    // the bare word null. Version and finished come last because they have defaults, so the order
    // of the parameters differs from that of the placeholders.
    const auto stored = [](const QString &mode, const QString &actions, const QString &recommended,
                           const QString &version = QStringLiteral("1"), const QString &finished = QStringLiteral("false")) {
        return QStringLiteral(R"({"version":%1,"mode":"%2","step":"NEW","turn_finished":%3,"help_bias":"UNCHANGED","allowed_actions":[%4],"recommended_action":%5})")
            .arg(version, mode, finished, actions, recommended);
    };

    // Duplicates are found after trimming and case folding: "learn" and " LEARN " both become
    // LEARN, so three entries shrink to two, in the order of first appearance.
    QTest::newRow("actions trimmed, case-folded, de-duplicated")
        << obj(R"(,"allowed_actions":["learn"," LEARN ","pause"])") << stored("LEARN", R"("LEARN","PAUSE")", "null");
    // Blank text counts as no recommendation, whereas a non-blank unknown word such as DANCE
    // refuses the whole object.
    QTest::newRow("blank recommendation is none")
        << obj(R"(,"allowed_actions":["pause"],"recommended_action":"")") << stored("LEARN", R"("PAUSE")", "null");
    // The allowed list is empty here, yet SUMMARIZE is kept: reading does not compare the
    // recommendation with the list.
    QTest::newRow("recommendation read without membership check")
        << obj(R"(,"recommended_action":" summarize ")") << stored("LEARN", "", R"("SUMMARIZE")");
    QTest::newRow("unknown recommendation refuses") << obj(R"(,"recommended_action":"DANCE")") << "<none>";
    QTest::newRow("numeric recommendation refuses") << obj(R"(,"recommended_action":3)") << "<none>";
    QTest::newRow("RELEARN written back as LEARN")
        << R"({"mode":"RELEARN","step":"NEW","help_bias":"UNCHANGED"})" << stored("LEARN", "", "null");
    QTest::newRow("CONTINUE_REVIEW reads as review")
        << R"({"mode":"continue_review","step":"NEW","help_bias":"UNCHANGED"})" << stored("REVIEW", "", "null");
    // Only the JSON value true finishes the turn. Any other type tested here reads as false and
    // leaves the rest of the object readable, unlike a wrong type in version or allowed_actions.
    QTest::newRow("turn_finished as text is false") << obj(R"(,"turn_finished":"true")") << stored("LEARN", "", "null");
    QTest::newRow("turn_finished as 1 is false") << obj(R"(,"turn_finished":1)") << stored("LEARN", "", "null");
    QTest::newRow("turn_finished true")
        << obj(R"(,"turn_finished":true)") << stored("LEARN", "", "null", "1", "true");
    QTest::newRow("allowed_actions as text refuses") << obj(R"(,"allowed_actions":"PAUSE")") << "<none>";
    QTest::newRow("allowed_actions null is empty") << obj(R"(,"allowed_actions":null)") << stored("LEARN", "", "null");
    // One bad entry refuses everything; PAUSE is not salvaged from the list.
    QTest::newRow("unknown action refuses the object") << obj(R"(,"allowed_actions":["PAUSE","JUMP"])") << "<none>";
    QTest::newRow("action that is not text refuses") << obj(R"(,"allowed_actions":[1])") << "<none>";
    QTest::newRow("version 2.7 reads as 2") << obj(R"(,"version":2.7)") << stored("LEARN", "", "null", "2");
    // Fractions are cut towards zero. Rounding down would give -3 here, which the positive row
    // above could not reveal.
    QTest::newRow("version -2.7 reads as -2") << obj(R"(,"version":-2.7)") << stored("LEARN", "", "null", "-2");
    QTest::newRow("version missing reads as 1") << obj("") << stored("LEARN", "", "null");
    QTest::newRow("version as text refuses") << obj(R"(,"version":"1")") << "<none>";
    QTest::newRow("version 1e300 saturates")
        << obj(R"(,"version":1e300)") << stored("LEARN", "", "null", "9223372036854775807");
    // This is 2^64 - 1, which the parser holds as an unsigned integer, while 1e300 is held as a
    // double. Both number kinds need their own clamp: a plain cast of this one to a signed 64-bit
    // value would give -1.
    QTest::newRow("version beyond int64 saturates")
        << obj(R"(,"version":18446744073709551615)") << stored("LEARN", "", "null", "9223372036854775807");
    // Mode, step and help bias have no fallback, so a missing or unreadable one refuses the
    // object, while version, turn_finished and the actions may be left out.
    QTest::newRow("mode missing refuses") << R"({"step":"NEW","help_bias":"UNCHANGED"})" << "<none>";
    QTest::newRow("mode as number refuses") << R"({"mode":1,"step":"NEW","help_bias":"UNCHANGED"})" << "<none>";
    QTest::newRow("unknown step refuses") << R"({"mode":"LEARN","step":"LATER","help_bias":"UNCHANGED"})" << "<none>";
    QTest::newRow("help bias missing refuses") << R"({"mode":"LEARN","step":"NEW"})" << "<none>";
}

void TestTutorContract::controlFromJson()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(controlText(TutorControlState::fromJson(parse(input))), expected);
}

void TestTutorContract::controlFromJsonTextNeverFails_data()
{
    // When none is true the test passes an empty optional and ignores the text column. An empty
    // QString would be a different input: a text that is present but blank.
    QTest::addColumn<bool>("none");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("readable");
    QTest::newRow("none") << true << QString() << false;
    QTest::newRow("blank") << false << QStringLiteral("  \n") << false;
    QTest::newRow("not JSON") << false << QStringLiteral("{mode:") << false;
    // Valid JSON that is not an object, so it gets past the parser and has to be turned away
    // afterwards.
    QTest::newRow("array") << false << QStringLiteral("[]") << false;
    // An object that parses but lacks step and help bias; it ends up like broken JSON, as an empty
    // optional.
    QTest::newRow("refused object") << false << QStringLiteral(R"({"mode":"LEARN"})") << false;
    QTest::newRow("default") << false << kLearnDefault << true;
}

void TestTutorContract::controlFromJsonTextNeverFails()
{
    QFETCH(bool, none);
    QFETCH(QString, text);
    QFETCH(bool, readable);
    // The text is wrapped in an optional explicitly because nullopt and a bare QString share no
    // type the conditional could yield. An exception escaping from this call would fail the row,
    // which is how "never fails" is checked.
    const auto state = TutorControlState::fromJsonText(none ? std::nullopt : std::optional<QString>(text));
    QCOMPARE(state.has_value(), readable);
    // A readable text must survive the round trip unchanged, key order included.
    if (readable)
        QCOMPARE(state->toJsonText(), text);
}

void TestTutorContract::controlFromAssistantPayload_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("expected");

    // The flat keys carry no action list, so the four actions are derived from a finished turn in
    // review mode. The step is derived too: finished gives NEW, and the unfinished row below gives
    // CONTINUE. The flat next_action "summary" turns into the recommendation SUMMARIZE.
    const QString reviewFinished = QStringLiteral(
        R"({"version":1,"mode":"REVIEW","step":"NEW","turn_finished":true,"help_bias":"EASIER","allowed_actions":["NEXT_QUESTION","LEARN","SUMMARIZE","PAUSE"],"recommended_action":"SUMMARIZE"})");
    QTest::newRow("flat keys in lower case")
        << R"({"next_mode":"continue_review","turn_state":"finished","next_help_bias":"easier","next_action":"summary"})"
        << reviewFinished;
    // The help bias is required in the flat form as well; nothing is assumed in its place.
    QTest::newRow("flat keys without next_help_bias")
        << R"({"next_mode":"continue_review","turn_state":"finished","next_action":"summary"})" << "<none>";
    // The control object lacks step and help bias, so it is refused as a whole and not even its
    // mode LEARN is used. The result equals that of the flat keys alone.
    QTest::newRow("unreadable control falls back to flat keys")
        << R"({"control":{"mode":"LEARN"},"next_mode":"continue_review","turn_state":"finished","next_help_bias":"easier","next_action":"summary"})"
        << reviewFinished;
    // The two sources are not mixed: once control is readable, the flat LEARN and EASIER have no
    // effect, and the flat form's derived action list is not added either.
    QTest::newRow("readable control wins")
        << R"({"control":{"mode":"REVIEW","step":"CONTINUE","help_bias":"HARDER"},"next_mode":"LEARN","next_help_bias":"EASIER"})"
        << R"({"version":1,"mode":"REVIEW","step":"CONTINUE","turn_finished":false,"help_bias":"HARDER","allowed_actions":[],"recommended_action":null})";
    // A null next_mode lets next_step supply the mode. A finished learn turn has its own list of
    // actions, and without a next_action the recommendation is CONTINUE_LEARNING.
    QTest::newRow("next_step when next_mode is null, learn finished")
        << R"({"next_mode":null,"next_step":"LEARN","turn_state":"FINISHED","next_help_bias":"UNCHANGED"})"
        << R"({"version":1,"mode":"LEARN","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED","allowed_actions":["CONTINUE_LEARNING","TRY_QUESTION","SUMMARIZE","PAUSE"],"recommended_action":"CONTINUE_LEARNING"})";
    // The next_action is given but ignored, because an unfinished turn offers no actions and
    // recommends none.
    QTest::newRow("unfinished flat has no actions")
        << R"({"next_mode":"REVIEW","turn_state":"ACTIVE","next_help_bias":"HARDER","next_action":"SUMMARY"})"
        << R"({"version":1,"mode":"REVIEW","step":"CONTINUE","turn_finished":false,"help_bias":"HARDER","allowed_actions":[],"recommended_action":null})";
    // The number in next_mode counts as absent, and with no next_step to stand in there is no
    // mode, so the result is empty.
    QTest::newRow("flat members of other types are absent")
        << R"({"next_mode":1,"next_help_bias":"EASIER"})" << "<none>";
}

void TestTutorContract::controlFromAssistantPayload()
{
    QFETCH(QString, answer);
    QFETCH(QString, expected);
    const ordered_json object = parse(answer);
    QCOMPARE(controlText(TutorControlState::fromAssistantPayload(&object)), expected);
    // A null pointer stands for having no answer and must give an empty result, not be
    // dereferenced.
    QVERIFY(!TutorControlState::fromAssistantPayload(nullptr));
}

void TestTutorContract::evidenceFromJson_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    // No member is required here, in contrast to the control state. A blank policy falls back to
    // REVIEW_ONLY, and 2.9 is cut to 2.
    QTest::newRow("blank policy")
        << R"({"policy":"  ","graded_review_count":2.9})"
        << R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":2,"summary_consumed_review_count":0,"last_assessed_action":null,"last_mastery_level":null,"last_evidence":null})";
    // A member of the wrong type refuses the whole state, so a damaged count is not silently taken
    // as 0.
    QTest::newRow("count stored as text is unreadable") << R"({"graded_review_count":"2"})" << "<none>";
    QTest::newRow("text stored as number is unreadable") << R"({"last_mastery_level":3})" << "<none>";
    QTest::newRow("trimmed texts, evidence object kept in order")
        << R"({"version":3,"policy":" STRICT ","summary_consumed_review_count":1,"last_assessed_action":" REVIEW ","last_mastery_level":" PASS_EASY","last_evidence":{"z":1,"a":[2]}})"
        << R"({"version":3,"policy":"STRICT","graded_review_count":0,"summary_consumed_review_count":1,"last_assessed_action":"REVIEW","last_mastery_level":"PASS_EASY","last_evidence":{"z":1,"a":[2]}})";
    // Evidence is the exception to that rule: a value that is not an object becomes null and the
    // rest is still read.
    QTest::newRow("evidence that is no object is dropped")
        << R"({"last_evidence":[1]})" << kEvidenceDefault;
    QTest::newRow("1e300 reads as the largest count")
        << R"({"graded_review_count":1e300})"
        << R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":9223372036854775807,"summary_consumed_review_count":0,"last_assessed_action":null,"last_mastery_level":null,"last_evidence":null})";
    QTest::newRow("not an object") << "[1]" << "<none>";
}

void TestTutorContract::evidenceFromJson()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(evidenceText(TutorEvidenceState::fromJsonText(input)), expected);
}

void TestTutorContract::evidenceUpdates_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("answer"); // empty: no answer
    QTest::addColumn<QString>("expected");

    // Chosen so that each change shows: a counted review moves 1 to 2, a summary moves the
    // consumed count from 0 to 1, and the old mastery and evidence reveal whether they were
    // replaced or kept. evidenceUpdates starts from a copy of this text, so the two must be edited
    // together.
    const QString before = QStringLiteral(
        R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":1,"summary_consumed_review_count":0,"last_assessed_action":null,"last_mastery_level":"PASS_EASY","last_evidence":{"old":true}})");
    // The count rises from 1 to 2 because three things meet: the action is a review, the turn is
    // finished and grading is an object.
    QTest::newRow("graded finished review")
        << "review"
        << R"({"control":{"mode":"REVIEW","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED"},"grading":{"is_correct":true},"mastery_level":" PASS_MEDIUM ","evidence":{"a":1}})"
        << R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":2,"summary_consumed_review_count":0,"last_assessed_action":"REVIEW","last_mastery_level":"PASS_MEDIUM","last_evidence":{"a":1}})";
    // Grading is a text, so the count stays at 1, but mastery and evidence are still taken over:
    // they do not depend on the review being counted.
    QTest::newRow("grading that is not an object")
        << "REVIEW"
        << R"({"control":{"mode":"REVIEW","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED"},"grading":"good","mastery_level":"PASS_HARD","evidence":{"b":2}})"
        << R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":1,"summary_consumed_review_count":0,"last_assessed_action":"REVIEW","last_mastery_level":"PASS_HARD","last_evidence":{"b":2}})";
    // An empty grading object would do for counting, but the turn is not finished. Blank mastery
    // and null evidence keep the old values instead of wiping them.
    QTest::newRow("unfinished review keeps blank mastery and evidence")
        << "review"
        << R"({"control":{"mode":"REVIEW","step":"CONTINUE","help_bias":"UNCHANGED"},"grading":{},"mastery_level":"  ","evidence":null})"
        << R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":1,"summary_consumed_review_count":0,"last_assessed_action":"REVIEW","last_mastery_level":"PASS_EASY","last_evidence":{"old":true}})";
    // Without control, turn_state decides, trimmed and in any case. A wrong answer counts as a
    // graded review just as a right one does, and a mastery level that is not text leaves
    // PASS_EASY in place.
    QTest::newRow("no control, turn_state finished")
        << "review" << R"({"turn_state":" finished ","grading":{"is_correct":false},"mastery_level":7})"
        << R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":2,"summary_consumed_review_count":0,"last_assessed_action":"REVIEW","last_mastery_level":"PASS_EASY","last_evidence":{"old":true}})";
    // As with the payload reader, turn_state is consulted only when control gives no answer, so
    // FINISHED does not raise the count here.
    QTest::newRow("readable unfinished control wins over turn_state")
        << "review"
        << R"({"control":{"mode":"REVIEW","step":"CONTINUE","help_bias":"UNCHANGED"},"turn_state":"FINISHED","grading":{}})"
        << R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":1,"summary_consumed_review_count":0,"last_assessed_action":"REVIEW","last_mastery_level":"PASS_EASY","last_evidence":{"old":true}})";
    QTest::newRow("learn without answer")
        << "learn" << ""
        << R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":1,"summary_consumed_review_count":0,"last_assessed_action":"LEARN","last_mastery_level":"PASS_EASY","last_evidence":{"old":true}})";
    // A summary sets the consumed count to the graded count, here 0 to 1, and ignores the mastery
    // level in its answer.
    QTest::newRow("summary consumes")
        << " summary " << R"({"mastery_level":"NOT_PASS"})"
        << R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":1,"summary_consumed_review_count":1,"last_assessed_action":"SUMMARY","last_mastery_level":"PASS_EASY","last_evidence":{"old":true}})";
    // Without an answer a review is not even recorded as the last action, unlike learn and
    // summary, which need none.
    QTest::newRow("review without answer unchanged") << "review" << "" << before;
    QTest::newRow("other action unchanged") << "explain" << R"({"grading":{}})" << before;
}

void TestTutorContract::evidenceUpdates()
{
    QFETCH(QString, action);
    QFETCH(QString, answer);
    QFETCH(QString, expected);
    const QString before = QStringLiteral(
        R"({"version":1,"policy":"REVIEW_ONLY","graded_review_count":1,"summary_consumed_review_count":0,"last_assessed_action":null,"last_mastery_level":"PASS_EASY","last_evidence":{"old":true}})");
    const auto state = TutorEvidenceState::fromJsonText(before);
    // Stops the row here if the starting text cannot be read, because the state is dereferenced
    // below.
    QVERIFY(state);
    // Keeps the parsed answer alive for the update call, which takes a pointer, and lets an empty
    // column become a null pointer.
    std::optional<ordered_json> object;
    if (!answer.isEmpty())
        object = parse(answer);
    const auto updated = TutorEvidenceState::updateFromAssistantPayload(action, *state, object ? &*object : nullptr);
    QCOMPARE(updated.toJsonText(), expected);
}

// Follows the counts, graded/consumed, through a chain of updates: 0/0 at first, 1/0 after the
// review, 1/1 after the summary, still 1/1 after learning and 2/1 after the second review.
// Evidence is new while the first number is ahead of the second.
void TestTutorContract::newEvidenceAfterSummary()
{
    const ordered_json graded = parse(
        R"({"control":{"mode":"REVIEW","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED"},"grading":{"is_correct":true}})");
    auto state = TutorEvidenceState::updateFromAssistantPayload("review", TutorEvidenceState::defaultState(), &graded);
    QVERIFY(state.hasNewGradedReviewEvidence());
    state = TutorEvidenceState::updateFromAssistantPayload("summary", state, nullptr);
    QVERIFY(!state.hasNewGradedReviewEvidence());
    state = TutorEvidenceState::updateFromAssistantPayload("learn", state, nullptr);
    QVERIFY(!state.hasNewGradedReviewEvidence());
    state = TutorEvidenceState::updateFromAssistantPayload("review", state, &graded);
    QVERIFY(state.hasNewGradedReviewEvidence());
    QCOMPARE(state.gradedReviewCount, 2);
    QCOMPARE(state.summaryConsumedReviewCount, 1);
}

void TestTutorContract::hugeCountsSaturate()
{
    QCOMPARE(TutorJson::truncatedInteger(ordered_json(-1e300)), std::numeric_limits<qint64>::min());
    // This double is exactly 2^63, one more than the largest qint64, so it must be clamped before
    // any conversion: casting it directly is undefined behaviour in C++.
    QCOMPARE(TutorJson::truncatedInteger(ordered_json(9.2233720368547758e18)), std::numeric_limits<qint64>::max());
    QCOMPARE(TutorJson::truncatedInteger(ordered_json(-3.9)), qint64(-3));
    // Infinity and NaN have no integer to cut down to, so they give nothing, whereas the huge but
    // finite 1e300 clamps.
    QVERIFY(!TutorJson::truncatedInteger(ordered_json(std::numeric_limits<double>::infinity())));
    QVERIFY(!TutorJson::truncatedInteger(ordered_json(std::nan(""))));
    QVERIFY(!TutorJson::truncatedInteger(ordered_json("5")));
    // A non-finite member counts as the wrong type.
    ordered_json object = parse(R"({"mode":"LEARN","step":"NEW","help_bias":"UNCHANGED"})");
    // JSON text has no way to write NaN or infinity, so the value is put into the parsed object
    // directly.
    object["version"] = std::numeric_limits<double>::quiet_NaN();
    QVERIFY(!TutorControlState::fromJson(object));
    ordered_json evidence = ordered_json::object();
    evidence["graded_review_count"] = std::numeric_limits<double>::infinity();
    QVERIFY(!TutorEvidenceState::fromJson(evidence));
    // Counting on from the largest count stays there.
    const ordered_json graded = parse(
        R"({"control":{"mode":"REVIEW","step":"NEW","turn_finished":true,"help_bias":"UNCHANGED"},"grading":{}})");
    TutorEvidenceState full;
    // Adding 1 to this count would overflow a signed integer, which is undefined, so the update
    // has to check before it adds.
    full.gradedReviewCount = std::numeric_limits<qint64>::max();
    QCOMPARE(TutorEvidenceState::updateFromAssistantPayload("review", full, &graded).gradedReviewCount,
             std::numeric_limits<qint64>::max());
}

QTEST_APPLESS_MAIN(TestTutorContract)
#include "tst_tutor_contract.moc"
