#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

// The tutor's enumerations and the two small records stored with every
// session (turn control and review evidence). Plain values; the readers never
// throw, unreadable input gives none.

enum class TutorMode { learn, review };
enum class TutorTurnStep { newTurn, continueTurn };
enum class TutorHelpBias { easier, unchanged, harder };
// Order matters: finished actions are matched in this order.
enum class TutorFinishedAction { nextQuestion, learn, continueLearning, tryQuestion, summarize, pause };

// Wire texts (upper snake case, as written).
QString toWire(TutorMode value);
QString toWire(TutorTurnStep value);
QString toWire(TutorHelpBias value);
QString toWire(TutorFinishedAction value);

// Diagnostic form: "TutorMode.learn".
QString toDiagnosticString(TutorMode value);
QString toDiagnosticString(TutorTurnStep value);
QString toDiagnosticString(TutorHelpBias value);
QString toDiagnosticString(TutorFinishedAction value);

// The member whose wire text equals the trimmed, upper-cased text.
template <typename E>
std::optional<E> fromWire(const std::optional<QString> &text);
template <>
std::optional<TutorMode> fromWire<TutorMode>(const std::optional<QString> &text);
template <>
std::optional<TutorTurnStep> fromWire<TutorTurnStep>(const std::optional<QString> &text);
template <>
std::optional<TutorHelpBias> fromWire<TutorHelpBias>(const std::optional<QString> &text);
template <>
std::optional<TutorFinishedAction> fromWire<TutorFinishedAction>(const std::optional<QString> &text);

// The mode reader: also takes the older texts "RELEARN" (learn) and
// "CONTINUE_REVIEW" (review), which are never written.
std::optional<TutorMode> _modeFromWire(const std::optional<QString> &text);

namespace TutorJson {
// A JSON number as an integer: its integer part, saturating at the 64-bit
// bounds. None for other types and for numbers that are not finite.
std::optional<qint64> truncatedInteger(const nlohmann::ordered_json &value);
// The member's text when it is a JSON text, else none.
std::optional<QString> text(const nlohmann::ordered_json &object, const char *key);
// Compact encoding, members in their order.
QString dump(const nlohmann::ordered_json &value);
// The text decoded as a JSON value; none when it does not decode, or when it
// is too large or nested too deeply to be read safely (with a console line).
std::optional<nlohmann::ordered_json> parse(const QString &text);
} // namespace TutorJson

struct TutorControlState {
    qint64 version = 1;
    TutorMode mode = TutorMode::learn;
    TutorTurnStep step = TutorTurnStep::newTurn;
    bool turnFinished = false;
    TutorHelpBias helpBias = TutorHelpBias::unchanged;
    std::vector<TutorFinishedAction> allowedActions; // no action twice, order kept
    std::optional<TutorFinishedAction> recommendedAction;

    static TutorControlState defaultForMode(TutorMode mode);

    nlohmann::ordered_json toJson() const;
    QString toJsonText() const;

    // Strict reader of a decoded control object.
    static std::optional<TutorControlState> fromJson(const nlohmann::ordered_json &object);
    static std::optional<TutorControlState> fromJsonText(const std::optional<QString> &text);
    // The control a model answer carries: its "control" object, else the
    // older flat keys.
    static std::optional<TutorControlState> fromAssistantPayload(const nlohmann::ordered_json *answer);

    bool operator==(const TutorControlState &) const = default;
};

struct TutorEvidenceState {
    qint64 version = 1;
    QString policy = QStringLiteral("REVIEW_ONLY");
    qint64 gradedReviewCount = 0;
    qint64 summaryConsumedReviewCount = 0;
    std::optional<QString> lastAssessedAction;
    std::optional<QString> lastMasteryLevel;
    std::optional<nlohmann::ordered_json> lastEvidence;

    // The one shared default value.
    static const TutorEvidenceState &defaultState();

    nlohmann::ordered_json toJson() const;
    QString toJsonText() const;

    // Tolerant reader; a present member of the wrong JSON type makes the
    // whole object unreadable (none).
    static std::optional<TutorEvidenceState> fromJson(const nlohmann::ordered_json &object);
    static std::optional<TutorEvidenceState> fromJsonText(const std::optional<QString> &text);

    // Values that copyWith replaces when given.
    struct Changes {
        std::optional<qint64> gradedReviewCount;
        std::optional<qint64> summaryConsumedReviewCount;
        std::optional<QString> lastMasteryLevel;
        std::optional<nlohmann::ordered_json> lastEvidence;
    };
    // lastAssessedAction is always replaced; version and policy kept.
    TutorEvidenceState copyWith(const std::optional<QString> &lastAssessedAction, const Changes &changes = {}) const;

    // The evidence after one answer of the action mode ("learn", "review",
    // "summary"; trimmed and upper-cased first).
    static TutorEvidenceState updateFromAssistantPayload(const QString &actionMode, const TutorEvidenceState &state,
                                                         const nlohmann::ordered_json *answer);

    bool hasNewGradedReviewEvidence() const { return summaryConsumedReviewCount < gradedReviewCount; }

    bool operator==(const TutorEvidenceState &) const = default;
};
