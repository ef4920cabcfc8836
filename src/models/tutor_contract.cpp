/*
 * Converts tutoring state between C++ values and JSON, both for stored texts and for model
 * answers. Tables pair each enumeration value with its wire word and diagnostic name, and all
 * enumeration reading and writing goes through them. Stored text passes a size and depth check,
 * then a parse that does not throw, then the checks of the state's own fromJson, and a failure at
 * any stage gives no value. A model answer yields a control state from its "control" object or,
 * failing that, from its flat members. The evidence update builds on that control state to decide
 * whether a review turn was finished and graded.
 */
#include "models/tutor_contract.h"

#include "core/json_depth.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <limits>

using nlohmann::ordered_json;

namespace {
// Stored contract texts and parsed answers are written from one model answer
// (at most 8 MiB streamed); anything larger did not come from a model.
constexpr std::size_t kMaxStoredJsonBytes = 16u * 1024 * 1024;

// Declared without a definition, so using the helpers below with an enumeration that has no table
// fails to compile.
template <typename E>
struct Members;

// In each row the first text is the wire word and the second the diagnostic name. A value without
// a row would be written as a null string and could not be read back.
template <>
struct Members<TutorMode> {
    static constexpr const char *type = "TutorMode";
    static constexpr std::pair<TutorMode, std::pair<const char *, const char *>> list[] = {
        {TutorMode::learn, {"LEARN", "learn"}},
        {TutorMode::review, {"REVIEW", "review"}},
    };
};
// The wire words NEW and CONTINUE differ from the member names, so neither column can be derived
// from the other by changing case.
template <>
struct Members<TutorTurnStep> {
    static constexpr const char *type = "TutorTurnStep";
    static constexpr std::pair<TutorTurnStep, std::pair<const char *, const char *>> list[] = {
        {TutorTurnStep::newTurn, {"NEW", "newTurn"}},
        {TutorTurnStep::continueTurn, {"CONTINUE", "continueTurn"}},
    };
};
template <>
struct Members<TutorHelpBias> {
    static constexpr const char *type = "TutorHelpBias";
    static constexpr std::pair<TutorHelpBias, std::pair<const char *, const char *>> list[] = {
        {TutorHelpBias::easier, {"EASIER", "easier"}},
        {TutorHelpBias::unchanged, {"UNCHANGED", "unchanged"}},
        {TutorHelpBias::harder, {"HARDER", "harder"}},
    };
};
// These words appear in "allowed_actions" and "recommended_action". The "next_action" member of a
// model answer uses a different word, SUMMARY, which fromAssistantPayload maps by hand.
template <>
struct Members<TutorFinishedAction> {
    static constexpr const char *type = "TutorFinishedAction";
    static constexpr std::pair<TutorFinishedAction, std::pair<const char *, const char *>> list[] = {
        {TutorFinishedAction::nextQuestion, {"NEXT_QUESTION", "nextQuestion"}},
        {TutorFinishedAction::learn, {"LEARN", "learn"}},
        {TutorFinishedAction::continueLearning, {"CONTINUE_LEARNING", "continueLearning"}},
        {TutorFinishedAction::tryQuestion, {"TRY_QUESTION", "tryQuestion"}},
        {TutorFinishedAction::summarize, {"SUMMARIZE", "summarize"}},
        {TutorFinishedAction::pause, {"PAUSE", "pause"}},
    };
};

// Searches the table row by row; a value outside it gives a null string.
template <typename E>
QString wireOf(E value)
{
    for (const auto &[member, names] : Members<E>::list)
        if (member == value)
            return QString::fromLatin1(names.first);
    return {};
}

// Joins the type and member names, so TutorMode::learn gives "TutorMode.learn". Nothing here reads
// this form back.
template <typename E>
QString diagnosticOf(E value)
{
    for (const auto &[member, names] : Members<E>::list)
        if (member == value)
            return QString::fromLatin1(Members<E>::type) + u'.' + QString::fromLatin1(names.second);
    return {};
}

// Ignores case and surrounding white space: " next_question " reads as NEXT_QUESTION. Missing and
// unknown texts both give no value, so a caller that must tell them apart has to test for presence
// first.
template <typename E>
std::optional<E> readWire(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QString wanted = text->trimmed().toUpper();
    for (const auto &[member, names] : Members<E>::list)
        if (wanted == QLatin1String(names.first))
            return member;
    return std::nullopt;
}

ordered_json wireJson(const QString &text) { return text.toStdString(); }

// Tests the type as well, so a caller may pass any JSON value; at() on something other than an
// object would throw.
bool has(const ordered_json &object, const char *key) { return object.is_object() && object.contains(key); }

// Absent or null.
bool absent(const ordered_json &object, const char *key) { return !has(object, key) || object.at(key).is_null(); }

// Numbers, booleans and null give no value instead of the exception that get would throw.
std::optional<QString> stringOf(const ordered_json &value)
{
    if (!value.is_string())
        return std::nullopt;
    return QString::fromStdString(value.get<std::string>());
}

// Treats blank text like missing text, so that callers can fall back to a default or keep an old
// value.
std::optional<QString> trimmedNonBlank(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QString t = text->trimmed();
    if (t.isEmpty())
        return std::nullopt;
    return t;
}
} // namespace

// The helpers and tables are local to this file; these overloads are how other code reaches them.
QString toWire(TutorMode value) { return wireOf(value); }
QString toWire(TutorTurnStep value) { return wireOf(value); }
QString toWire(TutorHelpBias value) { return wireOf(value); }
QString toWire(TutorFinishedAction value) { return wireOf(value); }
QString toDiagnosticString(TutorMode value) { return diagnosticOf(value); }
QString toDiagnosticString(TutorTurnStep value) { return diagnosticOf(value); }
QString toDiagnosticString(TutorHelpBias value) { return diagnosticOf(value); }
QString toDiagnosticString(TutorFinishedAction value) { return diagnosticOf(value); }

// The explicit specializations do the same for reading. TutorMode read this way knows LEARN and
// REVIEW but not the extra words that _modeFromWire accepts.
template <>
std::optional<TutorMode> fromWire<TutorMode>(const std::optional<QString> &text)
{
    return readWire<TutorMode>(text);
}
template <>
std::optional<TutorTurnStep> fromWire<TutorTurnStep>(const std::optional<QString> &text)
{
    return readWire<TutorTurnStep>(text);
}
template <>
std::optional<TutorHelpBias> fromWire<TutorHelpBias>(const std::optional<QString> &text)
{
    return readWire<TutorHelpBias>(text);
}
template <>
std::optional<TutorFinishedAction> fromWire<TutorFinishedAction>(const std::optional<QString> &text)
{
    return readWire<TutorFinishedAction>(text);
}

// Accepts RELEARN as learn and CONTINUE_REVIEW as review before trying the table. The extra words
// do not survive a round trip: a state read from RELEARN is written as LEARN.
std::optional<TutorMode> _modeFromWire(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QString wanted = text->trimmed().toUpper();
    if (wanted == QLatin1String("RELEARN"))
        return TutorMode::learn;
    if (wanted == QLatin1String("CONTINUE_REVIEW"))
        return TutorMode::review;
    return readWire<TutorMode>(text);
}

// ---- JSON helpers -------------------------------------------------------------

std::optional<qint64> TutorJson::truncatedInteger(const ordered_json &value)
{
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    // is_number_integer is also true for unsigned values, so those are excluded here and handled
    // below, where they may exceed the signed range.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n > std::uint64_t(kMax) ? kMax : qint64(n);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // NaN and the infinities have no integer to give.
        if (!std::isfinite(d))
            return std::nullopt;
        // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
        const double t = std::trunc(d);
        // 2^63 is exact as a double; anything at or beyond it saturates.
        if (t >= 9223372036854775808.0)
            return kMax;
        if (t <= -9223372036854775808.0)
            return kMin;
        // Converting a double outside the target's range is undefined behaviour, so both bounds
        // must be tested before this cast.
        return qint64(t);
    }
    // Text is not converted, so the string "3" gives no value, and neither does a boolean.
    return std::nullopt;
}

// A missing key, a null and a value of another type all give nothing. Where a wrong type must
// refuse the whole object, the caller checks for it beforehand, as both fromJson methods do.
std::optional<QString> TutorJson::text(const ordered_json &object, const char *key)
{
    if (!has(object, key))
        return std::nullopt;
    return stringOf(object.at(key));
}

QString TutorJson::dump(const ordered_json &value)
{
    // An indent of -1 writes a single line, and false keeps non-ASCII characters as they are. The
    // replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    return QString::fromStdString(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

std::optional<ordered_json> TutorJson::parse(const QString &text)
{
    const std::string utf8 = text.toStdString();
    // Stored text may come from another device or a restored file; a value
    // too deep to copy or write safely reads as absent.
    if (const std::string why = JsonDepth::problem(utf8, {.maxBytes = kMaxStoredJsonBytes}); !why.empty()) {
        qWarning().noquote() << QStringLiteral("Stored tutor JSON ignored: %1.").arg(QString::fromStdString(why));
        return std::nullopt;
    }
    // The false turns exceptions off, so malformed text comes back as a discarded value, which the
    // next test catches.
    ordered_json decoded = ordered_json::parse(utf8, nullptr, false);
    if (decoded.is_discarded())
        return std::nullopt;
    return decoded;
}

// ---- TutorControlState ------------------------------------------------------------

TutorControlState TutorControlState::defaultForMode(TutorMode mode)
{
    // The members not set here keep the initial values the struct gives them.
    TutorControlState state;
    state.mode = mode;
    return state;
}

ordered_json TutorControlState::toJson() const
{
    ordered_json actions = ordered_json::array();
    for (TutorFinishedAction action : allowedActions)
        actions.push_back(wireJson(toWire(action)));
    // ordered_json keeps insertion order, so the members are written in the order of the
    // assignments below.
    ordered_json out = ordered_json::object();
    out["version"] = version;
    out["mode"] = wireJson(toWire(mode));
    out["step"] = wireJson(toWire(step));
    out["turn_finished"] = turnFinished;
    out["help_bias"] = wireJson(toWire(helpBias));
    out["allowed_actions"] = std::move(actions);
    // No recommendation is written as null instead of leaving the key out; fromJson reads both the
    // same way.
    out["recommended_action"] = recommendedAction ? wireJson(toWire(*recommendedAction)) : ordered_json(nullptr);
    return out;
}

QString TutorControlState::toJsonText() const { return TutorJson::dump(toJson()); }

// Strict about "mode", "step" and "help_bias", which must be present and known, while the other
// members have defaults. One unreadable action or version refuses the whole object, so no partly
// filled state is returned.
std::optional<TutorControlState> TutorControlState::fromJson(const ordered_json &object)
{
    if (!object.is_object())
        return std::nullopt;
    // Enumerations only as texts; another present type refuses the object.
    for (const char *key : {"mode", "step", "help_bias"})
        if (has(object, key) && !object.at(key).is_string())
            return std::nullopt;

    // The loop above has refused present values that are not strings, null included. An empty
    // result here therefore means a missing key or an unknown word, and both are refused below.
    const auto mode = _modeFromWire(TutorJson::text(object, "mode"));
    const auto step = fromWire<TutorTurnStep>(TutorJson::text(object, "step"));
    const auto helpBias = fromWire<TutorHelpBias>(TutorJson::text(object, "help_bias"));
    // More lenient than its neighbours: a missing value or one that is not a boolean, such as the
    // text "true", counts as not finished.
    const bool finished = has(object, "turn_finished") && object.at("turn_finished").is_boolean()
                          && object.at("turn_finished").get<bool>();
    if (!mode || !step || !helpBias)
        return std::nullopt;

    // Stays empty when the list is missing or null.
    std::vector<TutorFinishedAction> actions;
    if (!absent(object, "allowed_actions")) {
        const ordered_json &list = object.at("allowed_actions");
        if (!list.is_array())
            return std::nullopt;
        for (const ordered_json &element : list) {
            // An element that is not a string ends up as no action too, and refuses the object
            // like an unknown word does.
            const auto action = fromWire<TutorFinishedAction>(stringOf(element));
            if (!action)
                return std::nullopt;
            // Keeps the first of repeated actions, in list order: ["PAUSE", "LEARN", "pause"]
            // gives pause, learn.
            if (std::find(actions.begin(), actions.end(), *action) == actions.end())
                actions.push_back(*action);
        }
    }

    std::optional<TutorFinishedAction> recommended;
    if (!absent(object, "recommended_action")) {
        const auto text = stringOf(object.at("recommended_action"));
        if (!text)
            return std::nullopt;
        // Blank text means no recommendation, whereas an unknown word refuses the object.
        if (!text->trimmed().isEmpty()) {
            recommended = fromWire<TutorFinishedAction>(text);
            if (!recommended)
                return std::nullopt;
        }
    }

    // A missing or null version counts as 1. A fraction is cut, so 2.7 is read as 2.
    qint64 version = 1;
    if (!absent(object, "version")) {
        const auto n = TutorJson::truncatedInteger(object.at("version"));
        if (!n)
            return std::nullopt;
        version = *n;
    }

    TutorControlState state;
    state.version = version;
    state.mode = *mode;
    state.step = *step;
    state.turnFinished = finished;
    state.helpBias = *helpBias;
    state.allowedActions = std::move(actions);
    state.recommendedAction = recommended;
    return state;
}

// Missing or blank text returns before the parse, so it logs no warning.
std::optional<TutorControlState> TutorControlState::fromJsonText(const std::optional<QString> &text)
{
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    const auto decoded = TutorJson::parse(*text);
    if (!decoded || !decoded->is_object())
        return std::nullopt;
    return fromJson(*decoded);
}

// Accepts two answer shapes. The "control" object wins when it reads cleanly; otherwise the flat
// members must at least supply a mode and a help bias. A null pointer stands for no answer.
std::optional<TutorControlState> TutorControlState::fromAssistantPayload(const ordered_json *answer)
{
    if (!answer || !answer->is_object())
        return std::nullopt;
    if (has(*answer, "control") && answer->at("control").is_object()) {
        // A control object that fromJson refuses is not final: control falls through to the flat
        // members.
        if (auto state = fromJson(answer->at("control")))
            return state;
    }

    // "next_step" is consulted only when "next_mode" is missing or null. An unknown word in
    // "next_mode" does not fall back to it and leaves the mode empty.
    std::optional<TutorMode> mode;
    if (!absent(*answer, "next_mode"))
        mode = _modeFromWire(TutorJson::text(*answer, "next_mode"));
    else
        mode = _modeFromWire(TutorJson::text(*answer, "next_step"));
    const QString turnState = TutorJson::text(*answer, "turn_state").value_or(QString()).trimmed().toUpper();
    const auto helpBias = fromWire<TutorHelpBias>(TutorJson::text(*answer, "next_help_bias"));
    if (!mode || !helpBias)
        return std::nullopt;

    // Any other turn state, a missing one included, means that the turn goes on.
    const bool finished = turnState == QLatin1String("FINISHED");
    TutorControlState state;
    state.version = 1;
    state.mode = *mode;
    // The flat shape has no step of its own, so it follows from the turn: a finished turn leads to
    // a new one.
    state.step = finished ? TutorTurnStep::newTurn : TutorTurnStep::continueTurn;
    state.turnFinished = finished;
    state.helpBias = *helpBias;
    // Actions are offered at the end of a turn only. With "next_mode" REVIEW, "turn_state"
    // finished and "next_help_bias" UNCHANGED, the step is newTurn, four review actions are
    // allowed and nextQuestion is recommended.
    if (finished) {
        const bool review = *mode == TutorMode::review;
        if (review)
            state.allowedActions = {TutorFinishedAction::nextQuestion, TutorFinishedAction::learn,
                                    TutorFinishedAction::summarize, TutorFinishedAction::pause};
        else
            state.allowedActions = {TutorFinishedAction::continueLearning, TutorFinishedAction::tryQuestion,
                                    TutorFinishedAction::summarize, TutorFinishedAction::pause};
        // SUMMARY is the one word that matters here; anything else, or nothing, gives the mode's
        // usual next action.
        const QString nextAction = TutorJson::text(*answer, "next_action").value_or(QString()).trimmed().toUpper();
        if (nextAction == QLatin1String("SUMMARY"))
            state.recommendedAction = TutorFinishedAction::summarize;
        else
            state.recommendedAction = review ? TutorFinishedAction::nextQuestion : TutorFinishedAction::continueLearning;
    }
    return state;
}

// ---- TutorEvidenceState -----------------------------------------------------------

const TutorEvidenceState &TutorEvidenceState::defaultState()
{
    // Built once on first use and shared by reference, so callers that need changes work on a
    // copy.
    static const TutorEvidenceState state;
    return state;
}

ordered_json TutorEvidenceState::toJson() const
{
    // Unset texts are written as null, which fromJson reads back as unset.
    const auto textOrNull = [](const std::optional<QString> &t) { return t ? wireJson(*t) : ordered_json(nullptr); };
    ordered_json out = ordered_json::object();
    out["version"] = version;
    out["policy"] = wireJson(policy);
    out["graded_review_count"] = gradedReviewCount;
    out["summary_consumed_review_count"] = summaryConsumedReviewCount;
    out["last_assessed_action"] = textOrNull(lastAssessedAction);
    out["last_mastery_level"] = textOrNull(lastMasteryLevel);
    out["last_evidence"] = lastEvidence ? *lastEvidence : ordered_json(nullptr);
    return out;
}

QString TutorEvidenceState::toJsonText() const { return TutorJson::dump(toJson()); }

// Unlike the control state, no member is required: an empty object gives version 1, policy
// REVIEW_ONLY and both counts 0. A null counts as missing.
std::optional<TutorEvidenceState> TutorEvidenceState::fromJson(const ordered_json &object)
{
    if (!object.is_object())
        return std::nullopt;
    // Present members of the wrong JSON type make the record unreadable.
    for (const char *key : {"version", "graded_review_count", "summary_consumed_review_count"})
        if (!absent(object, key) && !TutorJson::truncatedInteger(object.at(key)))
            return std::nullopt;
    for (const char *key : {"policy", "last_assessed_action", "last_mastery_level"})
        if (!absent(object, key) && !object.at(key).is_string())
            return std::nullopt;

    // The dereference relies on the first loop above, which has already refused integers that
    // cannot be read. A new integer key must be added to that loop too.
    const auto integer = [&](const char *key, qint64 missing) {
        return absent(object, key) ? missing : *TutorJson::truncatedInteger(object.at(key));
    };
    TutorEvidenceState state;
    state.version = integer("version", 1);
    // A blank policy gets the default as well, not just a missing one.
    state.policy = trimmedNonBlank(TutorJson::text(object, "policy")).value_or(QStringLiteral("REVIEW_ONLY"));
    state.gradedReviewCount = integer("graded_review_count", 0);
    state.summaryConsumedReviewCount = integer("summary_consumed_review_count", 0);
    // Blank text is kept as an empty string here, which is not the same as unset.
    if (const auto t = TutorJson::text(object, "last_assessed_action"))
        state.lastAssessedAction = t->trimmed();
    if (const auto t = TutorJson::text(object, "last_mastery_level"))
        state.lastMasteryLevel = t->trimmed();
    // Evidence of another type is dropped without refusing the record.
    if (has(object, "last_evidence") && object.at("last_evidence").is_object())
        state.lastEvidence = object.at("last_evidence");
    return state;
}

std::optional<TutorEvidenceState> TutorEvidenceState::fromJsonText(const std::optional<QString> &text)
{
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    const auto decoded = TutorJson::parse(*text);
    if (!decoded || !decoded->is_object())
        return std::nullopt;
    return fromJson(*decoded);
}

// The last action is replaced in every case, even by no value. Members of `changes` act only when
// set, so an unset one keeps the old value and cannot clear it.
TutorEvidenceState TutorEvidenceState::copyWith(const std::optional<QString> &lastAssessedAction,
                                                const Changes &changes) const
{
    TutorEvidenceState copy = *this;
    copy.lastAssessedAction = lastAssessedAction;
    if (changes.gradedReviewCount)
        copy.gradedReviewCount = *changes.gradedReviewCount;
    if (changes.summaryConsumedReviewCount)
        copy.summaryConsumedReviewCount = *changes.summaryConsumedReviewCount;
    if (changes.lastMasteryLevel)
        copy.lastMasteryLevel = changes.lastMasteryLevel;
    if (changes.lastEvidence)
        copy.lastEvidence = changes.lastEvidence;
    return copy;
}

// Works out the evidence after one assistant turn and leaves the given state as it is. REVIEW
// reads the answer; LEARN and SUMMARY do not look at it.
TutorEvidenceState TutorEvidenceState::updateFromAssistantPayload(const QString &actionMode,
                                                                  const TutorEvidenceState &state,
                                                                  const ordered_json *answer)
{
    const QString action = actionMode.trimmed().toUpper();
    if (action == QLatin1String("REVIEW") && answer && answer->is_object()) {
        const auto control = TutorControlState::fromAssistantPayload(answer);
        // A readable control state decides, even against "turn_state". Without one, "turn_state"
        // is read directly, because an answer that lacks a mode or help bias can still have
        // finished its turn.
        const bool finished =
            control ? control->turnFinished
                    : TutorJson::text(*answer, "turn_state").value_or(QString()).trimmed().toUpper()
                          == QLatin1String("FINISHED");
        // A review counts once its turn is finished and carries a "grading" object. Grading in an
        // unfinished turn leaves the count alone.
        const bool graded = finished && has(*answer, "grading") && answer->at("grading").is_object();
        Changes changes;
        if (graded) {
            // A count at the 64-bit bound stays there.
            changes.gradedReviewCount = state.gradedReviewCount == std::numeric_limits<qint64>::max()
                                            ? state.gradedReviewCount
                                            : state.gradedReviewCount + 1;
        }
        // A missing or blank level is left unset, so copyWith keeps the previous one.
        changes.lastMasteryLevel = trimmedNonBlank(TutorJson::text(*answer, "mastery_level"));
        if (has(*answer, "evidence") && answer->at("evidence").is_object())
            changes.lastEvidence = answer->at("evidence");
        return state.copyWith(QStringLiteral("REVIEW"), changes);
    }
    // Learning adds no evidence: the last action changes, while counts, mastery level and evidence
    // stay.
    if (action == QLatin1String("LEARN"))
        return state.copyWith(QStringLiteral("LEARN"));
    if (action == QLatin1String("SUMMARY")) {
        Changes changes;
        // Marks all reviews graded so far as used by a summary: with 5 graded and 3 consumed,
        // consumed becomes 5.
        changes.summaryConsumedReviewCount = state.gradedReviewCount;
        return state.copyWith(QStringLiteral("SUMMARY"), changes);
    }
    // Reached by unknown actions, and by REVIEW when there is no answer object; even the last
    // action then stays as it was.
    return state;
}
