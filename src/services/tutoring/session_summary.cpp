// The mastery summary: a stored result while it is still current, otherwise
// one model call whose checked answer becomes progress, session state and a
// summary message.
#include "services/tutoring/session_service.h"
#include "db/session_messages.h"
#include "db/db_time.h"

#include "core/errors.h"
#include "db/app_database.h"
#include "db/empty_tutor_answer.h"
#include "llm/llm_log_repository.h"
#include "llm/prompt_repository.h"
#include "services/shell/settings_repository.h"

#include <QDateTime>

#include <cmath>
#include <limits>

using nlohmann::ordered_json;

namespace {
// The prompt template is loaded as "summary", while the schema, the model call and the answer
// check go by "summarize". The two names are not interchangeable.
const QString kSummaryPrompt = QStringLiteral("summary");
const QString kSummarizeName = QStringLiteral("summarize");
const QString kSummaryAction = QStringLiteral("summary");

constexpr qint64 kMaxCount = std::numeric_limits<qint64>::max();


// A text holding an integer: an optional sign, then decimal digits or
// hexadecimal digits after "0x". None when it does not parse or does not
// fit in 64 bits.
std::optional<qint64> parseIntegerText(const QString &text)
{
    // Exactly one sign is taken off here. In "+-5" the rest is "-5", and the digit check below
    // refuses its second sign.
    QStringView rest(text);
    bool negative = false;
    if (!rest.isEmpty() && (rest.front() == u'+' || rest.front() == u'-')) {
        negative = rest.front() == u'-';
        rest = rest.mid(1);
    }
    int base = 10;
    // The prefix counts only with something after it: "-0x1F" becomes -31, while a bare "0x" stays
    // in base 10 and is refused at its x.
    if (rest.size() > 2 && rest.front() == u'0' && (rest[1] == u'x' || rest[1] == u'X')) {
        base = 16;
        rest = rest.mid(2);
    }
    if (rest.isEmpty())
        return std::nullopt;
    // Each character is checked first because toULongLong by itself tolerates surrounding white
    // space. Only plain ASCII digits get through, so "1 " or "2.5" gives none.
    for (const QChar c : rest) {
        const bool digit = c >= u'0' && c <= u'9';
        const bool hex = (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!digit && !(base == 16 && hex))
            return std::nullopt;
    }
    bool ok = false;
    const qulonglong magnitude = rest.toULongLong(&ok, base);
    if (!ok)
        return std::nullopt;
    // The text was read as an unsigned magnitude, so each sign needs its own range check before
    // the conversion to a signed number.
    if (negative) {
        // -2^63 is the one magnitude beyond the positive range that fits.
        if (magnitude > qulonglong(kMaxCount) + 1)
            return std::nullopt;
        // 2^63 gets its own branch because it has no positive qint64 counterpart to negate; every
        // smaller magnitude converts first and is then negated.
        return magnitude == qulonglong(kMaxCount) + 1 ? std::numeric_limits<qint64>::min() : -qint64(magnitude);
    }
    if (magnitude > qulonglong(kMaxCount))
        return std::nullopt;
    return qint64(magnitude);
}
} // namespace

// What one running summary keeps from its start to its completion.
struct SessionService::SummaryState {
    // Holds the caller's arguments once startSummarize has built the prompt. The model override is
    // read again for retries, and the course version, node and session id for the final writes.
    SummarizeArgs args;
    // The session, progress and evidence are those read when the summary started. runSummary
    // judges the answer against them and does not read them again after the model call.
    std::optional<ChatSession> session;
    std::optional<ProgressEntry> progress;
    TutorEvidenceState evidence;
    LlmCallContext callContext;
    QString renderedPrompt;
    std::optional<nlohmann::json> schema;
    // Shared so that the handle's cancel function can point to it weakly while the running summary
    // owns it through this state.
    std::shared_ptr<SessionService::TurnCancel> cancel = std::make_shared<SessionService::TurnCancel>();
};

// ---- levels --------------------------------------------------------------------------------

std::optional<SessionService::SummaryLevel> SessionService::_summaryLevel(const QString &masteryLevel)
{
    // Only PASS_HARD counts as lit. The percentages are also the values _buildCachedSummaryResult
    // turns back into levels, so the two places have to change together.
    if (masteryLevel == QLatin1String("NOT_PASS"))
        return SummaryLevel{0, std::nullopt, false};
    if (masteryLevel == QLatin1String("PASS_EASY"))
        return SummaryLevel{33, QStringLiteral("easy"), false};
    if (masteryLevel == QLatin1String("PASS_MEDIUM"))
        return SummaryLevel{66, QStringLiteral("medium"), false};
    if (masteryLevel == QLatin1String("PASS_HARD"))
        return SummaryLevel{100, QStringLiteral("hard"), true};
    return std::nullopt;
}

std::optional<int> SessionService::_summaryLevelRank(const std::optional<QString> &masteryLevel)
{
    // The position in this list is the rank, 0 to 3. _stabilizeSummaryMastery does arithmetic on
    // ranks and indexes a list of its own, which must keep the same order.
    static const QStringList order{"NOT_PASS", "PASS_EASY", "PASS_MEDIUM", "PASS_HARD"};
    if (!masteryLevel)
        return std::nullopt;
    const qsizetype rank = order.indexOf(*masteryLevel);
    if (rank < 0)
        return std::nullopt;
    return int(rank);
}

qint64 SessionService::_nonNegativeInt(const ordered_json &value)
{
    // Stays none for null, booleans, arrays, objects and unreadable text, which all count as 0 at
    // the end. Negative numbers end as 0 too: "-3" gives 0 and " 0x10 " gives 16. An integer text
    // too large for 64 bits also gives 0, unlike positive infinity, which gives the largest count.
    std::optional<qint64> n;
    // Infinity is settled before the general number case: the positive one becomes the largest
    // count and the negative one 0.
    if (value.is_number_float() && std::isinf(value.get<double>()))
        n = value.get<double>() > 0 ? kMaxCount : 0;
    else if (value.is_number())
        n = TutorJson::truncatedInteger(value); // saturates; none for NaN
    else if (value.is_string())
        n = parseIntegerText(QString::fromStdString(value.get<std::string>()).trimmed());
    return std::max<qint64>(n.value_or(0), 0);
}

// Weighs the new level against the stored one by the attempt count "a" of the last evidence. With
// no attempts or one, the stored level stays; with two or three, a rise is accepted in full but a
// fall is limited to one step; from four on, the new level is taken as it is. If only one of the
// two levels is known, that one is returned whatever the count.
std::optional<QString> SessionService::_stabilizeSummaryMastery(const std::optional<QString> &previous,
                                                                const std::optional<ordered_json> &lastEvidence,
                                                                const std::optional<QString> &next)
{
    if (!previous)
        return next;
    if (!next)
        return previous;
    // A missing "a", or evidence that is not an object, leaves the count at 0, and the stored
    // level then stays.
    qint64 attempts = 0;
    if (lastEvidence && lastEvidence->is_object() && lastEvidence->contains("a"))
        attempts = _nonNegativeInt(lastEvidence->at("a"));
    if (attempts == 0)
        return previous;
    // A level outside the four names has no rank to compare. The new level is then taken, even
    // after a single attempt, because this check comes before the one for one attempt.
    const auto previousRank = _summaryLevelRank(previous);
    const auto nextRank = _summaryLevelRank(next);
    if (!previousRank || !nextRank)
        return next;
    if (attempts == 1)
        return previous;
    if (attempts >= 4)
        return next;
    // Reached with two or three attempts. From PASS_HARD (rank 3), PASS_MEDIUM (2) passes because
    // 2 >= 2, while NOT_PASS (0) does not and is replaced below by PASS_MEDIUM.
    if (*nextRank >= *previousRank - 1)
        return next;
    static const QStringList order{"NOT_PASS", "PASS_EASY", "PASS_MEDIUM", "PASS_HARD"};
    // The index cannot go below 0: getting here needs a new rank under the previous rank minus
    // one, so the previous rank is at least 2.
    return order[*previousRank - 1];
}

// ---- the stored result ------------------------------------------------------------------------

QString SessionService::_resolveCurrentBaseUrl() { return m_settings.load().baseUrl.trimmed(); }

// Answers from stored rows alone, without a model call. None means that a new summary has to be
// made, either because reviews were graded since the last one or because the stored text or level
// cannot be used.
std::optional<SummarizeResult> SessionService::_buildCachedSummaryResult(const TutorEvidenceState &evidence,
                                                                         const std::optional<ProgressEntry> &progress,
                                                                         const std::optional<ChatSession> &session)
{
    // With 5 graded reviews and 3 already consumed by a summary, the stored one is out of date;
    // with 5 and 5 it still holds.
    if (!session || evidence.gradedReviewCount > evidence.summaryConsumedReviewCount)
        return std::nullopt;
    // The progress row's text wins whenever it is set, even if it is blank. A blank one therefore
    // ends in no stored result rather than falling back to the session's text.
    const std::optional<QString> stored = progress && progress->summaryText ? progress->summaryText : session->summaryText;
    const QString text = stored.value_or(QString()).trimmed();
    if (text.isEmpty())
        return std::nullopt;

    // The question level is tried first; the percentage serves only when it gives no mastery
    // level.
    std::optional<QString> level = progress ? _questionLevelToMasteryLevel(progress->questionLevel) : std::nullopt;
    if (!level) {
        // Once a progress row exists its percentage decides, and the session's is not consulted. A
        // missing percentage, or one other than the four known values, matches no branch and makes
        // the stored result unusable.
        const std::optional<qint64> percent = progress ? std::optional<qint64>(progress->litPercent)
                                                       : session->summaryLitPercent;
        if (percent == 100)
            level = QStringLiteral("PASS_HARD");
        else if (percent == 66)
            level = QStringLiteral("PASS_MEDIUM");
        else if (percent == 33)
            level = QStringLiteral("PASS_EASY");
        else if (percent == 0)
            level = QStringLiteral("NOT_PASS");
        else
            return std::nullopt;
    }
    SummarizeResult result;
    result.success = true;
    // The result of _summaryLevel is used unchecked, so each level that can arrive here must be
    // one of its four names. The percentage is derived anew from the level, not copied from the
    // row.
    result.litPercent = _summaryLevel(*level)->litPercent;
    result.summaryText = text;
    // Comes from the progress row only. A session without such a row but with a stored 66 gives 66
    // percent and no question level.
    result.questionLevel = progress ? _normalizeLevel(progress->questionLevel) : std::nullopt;
    return result;
}

// ---- starting ------------------------------------------------------------------------------------

QCoro::Task<RequestHandle<SummarizeResult>> SessionService::startSummarize(SummarizeArgs args)
{
    auto state = std::make_shared<SummaryState>();

    // 1-3: session, stored states, progress and messages.
    const std::optional<ChatSession> session = m_database.getSession(args.sessionId);
    // A missing session or unreadable state text falls back to a default here, and the same goes
    // for the evidence below, so neither stops a summary from starting.
    const TutorControlState control = (session ? TutorControlState::fromJsonText(session->controlStateJson) : std::nullopt)
                                          .value_or(TutorControlState::defaultForMode(TutorMode::learn));
    const TutorEvidenceState evidence =
        (session ? TutorEvidenceState::fromJsonText(session->evidenceStateJson) : std::nullopt)
            .value_or(TutorEvidenceState::defaultState());
    // Progress is looked up by student, and the student is known only through the session. Without
    // a session it stays none, and the summary goes on without a student id.
    std::optional<ProgressEntry> progress;
    if (session)
        progress = m_database.getProgress(session->studentId, args.courseVersion.id, args.node.kpKey);
    std::vector<ChatMessage> messages = m_database.getMessagesForSession(args.sessionId);
    // Empty tutor answers are dropped before the history, the practice summary and the error book
    // are built, so none of the three sees them.
    std::erase_if(messages, isEmptyTutorAnswer);
    const std::optional<qint64> studentId = session ? std::optional<qint64>(session->studentId) : std::nullopt;

    // 4: nothing new to sum up.
    if (const auto cached = _buildCachedSummaryResult(evidence, progress, session)) {
        // A stored result still leaves a log line. Its model is empty because no model was asked,
        // and its status tells it apart from real calls.
        LlmLogLine line;
        line.action = kSummaryAction;
        line.baseUrl = _resolveCurrentBaseUrl();
        line.courseVersionId = args.courseVersion.id;
        line.kpKey = args.node.kpKey;
        line.mode = QStringLiteral("APP");
        line.model = QString();
        line.promptName = kSummarizeName;
        line.sessionId = args.sessionId;
        line.status = QStringLiteral("cache_hit");
        line.teacherId = args.courseVersion.teacherId;
        line.responseChars = cached->summaryText.size();
        line.studentId = studentId;
        co_await m_logRepository.appendEntry(line);
        co_return RequestHandle<SummarizeResult>::completed(*cached);
    }

    // 5: the request.
    const QString history = _buildHistory(messages);
    // The same course key and student id select both the student's profile and the prompt
    // template, so the two are resolved for the same scope.
    const std::optional<QString> courseKey = AppDatabase::_normalizeCourseKey(args.courseVersion.sourcePath);
    const StudentPromptContext profile =
        m_database.resolveStudentPromptContext(args.courseVersion.teacherId, courseKey, studentId);
    const QString templateText =
        m_promptRepository.loadPrompt(kSummaryPrompt, courseKey, studentId, args.courseVersion.teacherId);
    const nlohmann::json schema = m_promptRepository.loadSchema(kSummarizeName);
    const AppSetting settings = m_settings.load();

    const QString empty;
    // Both history names carry the same text, so a template may use either. The practice summary
    // is limited here to 20 messages and to reviews, in place of the defaults of 6 and all kinds.
    const PromptVariables variables{
        {"subject", args.courseVersion.subject},
        {"course_version_id", QString::number(args.courseVersion.id)},
        {"kp_key", args.node.kpKey},
        {"kp_title", args.node.title},
        {"kp_description", args.node.description},
        {"conversation_history", history},
        {"session_history", history},
        {"student_intent", QStringLiteral("AUTO")},
        {"student_summary", _studentSummaryText(progress, session)},
        {"student_profile", profile.profileText},
        {"student_preferences", profile.preferencesText},
        {"control_state_json", control.toJsonText()},
        {"evidence_state_json", evidence.toJsonText()},
        {"evidence_policy", evidence.policy},
        {"new_graded_review_evidence_available",
         evidence.hasNewGradedReviewEvidence() ? QStringLiteral("true") : QStringLiteral("false")},
        {"practice_history_summary", _buildPracticeHistorySummary(messages, evidence, 20, true)},
        {"error_book_summary", _buildErrorBookSummary(evidence, messages, progress, std::nullopt)},
        {"last_evidence", _lastEvidenceText(evidence)},
        {"current_mastery_level", _currentMasteryLevel(progress, evidence.lastMasteryLevel)},
        // The turn's other variables mean nothing here; given empty so a
        // shared template never sends a raw placeholder.
        {"lesson_content", empty},
        {"types", empty},
        {"presented_questions", empty},
        {"recent_dialogue", empty},
        {"prev_json", empty},
        {"current_difficulty_level", empty},
        {"student_input", empty},
        {"help_bias", empty},
    };
    // Rendering may leave out history to respect the token limit. The caller is told before the
    // model call starts, and only if it gave a callback, since calling an empty std::function
    // throws.
    const RenderResult rendered = _renderWithHistoryLimit(settings.maxTokens, templateText, variables);
    if (rendered.historyOmitted && args.onHistoryTrimmed)
        args.onHistoryTrimmed();

    state->callContext.teacherId = args.courseVersion.teacherId;
    state->callContext.studentId = studentId;
    state->callContext.courseVersionId = args.courseVersion.id;
    state->callContext.sessionId = args.sessionId;
    state->callContext.kpKey = args.node.kpKey;
    state->callContext.action = kSummaryAction;
    state->renderedPrompt = rendered.renderedPrompt;
    state->schema = schema;
    state->session = session;
    state->progress = progress;
    state->evidence = evidence;
    // Moved last because the lines above still read args. From here on only state->args may be
    // used.
    state->args = std::move(args);

    // 6: one call of its own (summaries are never shared); the cancel
    // reaches the call, the wait before a retry and every retry.
    RequestHandle<LlmCallResult> call = m_llmService.startCall(state->callContext, state->args.modelOverride,
                                                               kSummarizeName, state->renderedPrompt, state->schema);
    // Registered before the handle is handed out, so a cancel by the caller finds a call to stop.
    state->cancel->setCurrentCall(call.cancelOperation());
    // The weak pointer keeps the handle from prolonging the summary's state. Once the summary has
    // ended and released it, a late cancel does nothing.
    auto cancel = [weak = std::weak_ptr<TurnCancel>(state->cancel)] {
        if (const auto c = weak.lock())
            c->cancel();
    };
    co_return RequestHandle<SummarizeResult>::fromTask(runSummary(state, call.future()), std::move(cancel));
}

// ---- completing --------------------------------------------------------------------------------------

QCoro::Task<SummarizeResult> SessionService::runSummary(std::shared_ptr<SummaryState> state,
                                                        SharedFuture<LlmCallResult> call)
{
    // Waits for the model, has the answer checked, settles the level and stores everything. A
    // failure or a cancel before the transaction leaves the progress, the session and the messages
    // as they were.
    LlmCallResult result;
    std::exception_ptr failure;
    try {
        result = co_await call;
    } catch (...) {
        // Kept rather than passed on at once, so that the cancel check below comes first: a
        // cancelled summary reports the cancellation, whatever error the stopped call ended with.
        failure = std::current_exception();
    }
    // The call has ended, so its cancel function is dropped and a later cancel does not reach for
    // a finished request.
    state->cancel->setCurrentCall({});
    state->cancel->throwIfCancelled();
    if (failure)
        std::rethrow_exception(failure);

    // 1-2: the answer, checked and retried like a turn's.
    if (result.responseText.trimmed().isEmpty())
        throw StateError(QStringLiteral("LLM returned an empty response."));
    // An empty answer has already failed above, so only text gets as far as the check and its
    // retries. The prompt, schema and model override go along because a retry has to ask the same
    // question again.
    const StructuredPayloadResolution resolution =
        co_await _resolveStructuredPayload(state->callContext, state->args.modelOverride, kSummarizeName,
                                           state->renderedPrompt, result.responseText, result, state->schema,
                                           state->cancel);
    const AssistantPayload &payload = resolution.payload;

    // 3-5: the level.
    const std::optional<ordered_json> answer = _tryDecodeJsonObject(payload.parsedJson);
    if (!answer)
        throw StateError(QStringLiteral("Structured summary payload is missing parsed JSON."));
    // A missing or unknown level is not yet an error: the stabilizing step then returns the
    // previous level, and the summary fails only if there is none either.
    const std::optional<QString> next =
        answer->contains("mastery_level") ? _normalizeMasteryLevel(answer->at("mastery_level")) : std::nullopt;
    // Only the progress row supplies the previous level. On a first summary without such a row,
    // the model's level is accepted whatever the number of attempts.
    const std::optional<QString> previous =
        state->progress ? _questionLevelToMasteryLevel(state->progress->questionLevel) : std::nullopt;
    // Uses the evidence from before this answer, so the attempts counted are those of the last
    // graded review and not something the summary itself reports.
    const std::optional<QString> level = _stabilizeSummaryMastery(previous, state->evidence.lastEvidence, next);
    const std::optional<SummaryLevel> values = level ? _summaryLevel(*level) : std::nullopt;
    if (!values)
        throw StateError(QStringLiteral("Structured summary payload is missing a valid mastery level."));
    const QString summaryText = payload.displayText;

    // 6: the new contract state. The check let only a finished control
    // through; the stored one stays as a guard all the same.
    std::optional<TutorControlState> control = TutorControlState::fromAssistantPayload(&*answer);
    // The order of preference is the answer's control state, then the session's stored one, then
    // the learn default, so a control state always exists when the session is written.
    if (!control && state->session)
        control = TutorControlState::fromJsonText(state->session->controlStateJson);
    if (!control)
        control = TutorControlState::defaultForMode(TutorMode::learn);
    const TutorEvidenceState evidence =
        TutorEvidenceState::updateFromAssistantPayload(kSummaryAction, state->evidence, &*answer);

    // A summary cancelled while it was being checked or retried writes nothing.
    state->cancel->throwIfCancelled();

    // 7: the three writes, together.
    const qint64 sessionId = state->args.sessionId;
    // Nothing suspends between the cancel check above and the end of the function, so a cancel on
    // the event loop cannot land between these writes. An added co_await would open that gap.
    m_database.transaction([&] {
        // The progress row belongs to a student, so it is written only when the session, and with
        // it the student id, was found.
        if (state->session) {
            m_database.upsertProgressSummary(state->session->studentId, state->args.courseVersion.id,
                                             state->args.node.kpKey, values->lit, values->litPercent,
                                             values->questionLevel, summaryText);
        }
        // One timestamp serves both state columns, so the control and evidence states of one
        // summary carry the same time.
        const QDateTime now = dbtime::nowSeconds();
        ChatSessionsCompanion change;
        change.status = QStringLiteral("active");
        change.summaryText = OptText(summaryText);
        change.summaryLit = OptBool(values->lit);
        change.summaryLitPercent = OptInt(values->litPercent);
        change.summaryRawResponse = OptText();
        change.summaryValid = OptBool(true);
        change.controlStateJson = OptText(control->toJsonText());
        change.controlStateUpdatedAt = OptTime(now);
        change.evidenceStateJson = OptText(evidence.toJsonText());
        change.evidenceStateUpdatedAt = OptTime(now);
        m_database.update(change, QStringLiteral("\"id\" = ?"), {sessionId});

        ChatMessagesCompanion message =
            ChatMessagesCompanion::insert(sessionId, QStringLiteral("assistant"), summaryText);
        message.action = OptText(kSummaryAction);
        // The row keeps the answer in three forms: the display text as its content, the model's
        // raw text here and the parsed JSON below.
        message.rawContent = OptText(payload.rawText);
        message.parsedJson = payload.parsedJson;
        SessionMessages::insertWrittenNow(m_database, message);
    });

    // 8-9: the sync stamp, then the result.
    _touchSessionSync(sessionId);
    // Built from the values just stored, after stabilizing, so the caller sees the level that was
    // saved even where the model proposed another. For NOT_PASS that is 0 percent and no question
    // level.
    SummarizeResult out;
    out.success = true;
    out.litPercent = values->litPercent;
    out.summaryText = summaryText;
    out.questionLevel = values->questionLevel;
    co_return out;
}
