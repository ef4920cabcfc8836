// The answer of a turn: the contract check, the retries and storing.
#include "services/tutoring/session_service.h"
#include "db/db_time.h"

#include "core/errors.h"
#include "core/worker_thread.h"
#include "db/app_database.h"
#include "db/worker_write.h"
#include "llm/answer_json.h"
#include "llm/llm_errors.h"
#include "llm/llm_log_repository.h"
#include "llm/llm_providers.h"
#include "platform/timer_source.h"
#include "services/shell/settings_repository.h"

#include <QDateTime>
#include <QTimer>

using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {
// Counts retries, not answers: the first answer and two more can be checked before the failure is
// passed on.
constexpr int kMaxRetries = 2;
// The same pause comes before each retry; it does not grow with the attempt.
constexpr std::chrono::milliseconds kRetryBackoff = 250ms;

const QString kEmptyResponse = QStringLiteral("LLM returned an empty response.");
const QString kCancelled = QStringLiteral("Request cancelled.");

bool hasKey(const ordered_json &object, const char *key) { return object.is_object() && object.contains(key); }

QString trimmedUpper(const std::optional<QString> &text) { return text.value_or(QString()).trimmed().toUpper(); }

// Rethrows the stored exception because its type can be seen only inside a handler. The pointer
// must not be null, since rethrowing a null one is undefined; the caller here fills it from
// current_exception.
QString failureText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return describeError(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace

// ---- cancellation -----------------------------------------------------------------------

bool SessionService::TurnCancel::cancel()
{
    int running = Running;
    // On failure the exchange writes the actual state into running, which is what the return below
    // compares.
    if (!m_settled->compare_exchange_strong(running, Cancelled))
        return running == Cancelled;
    if (m_currentCall)
        m_currentCall();
    if (m_wake) {
        // Resumes the waiting turn from the event loop, not inside cancel().
        QTimer::singleShot(0, [wake = *m_wake] { wake.setValue(); });
    }
    return true;
}

// Takes only the atomic, so that a worker can settle the turn without holding the whole object.
// True means the turn now counts as saved, also when it did already; false means that cancel won.
bool SessionService::TurnCancel::markSaved(std::atomic<int> &settled)
{
    int running = Running;
    return settled.compare_exchange_strong(running, Saved) || running == Saved;
}

// Sleeps for the delay or until cancel() wakes it, and throws in the second case. It checks before
// the sleep because a cancel that came earlier found no m_wake to set, and the full delay would
// pass unnoticed.
QCoro::Task<void> SessionService::TurnCancel::wait(TimerSource &timers, std::chrono::milliseconds delay)
{
    throwIfCancelled();
    SharedPromise<void> wake;
    m_wake = wake;
    auto timer = timers.start(delay, false, [wake] { wake.setValue(); });
    co_await wake.future();
    // After an early wake the timer is still running, so it is stopped. m_wake is cleared next, so
    // that a later cancel does not try to wake a wait that is over.
    timer->cancel();
    m_wake.reset();
    throwIfCancelled();
}

void SessionService::TurnCancel::throwIfCancelled() const
{
    if (isCancelled())
        throw StateError(kCancelled);
}

// Tells this one failure apart by its type, because the retry loop passes it on at once and does
// not ask the model again.
bool SessionService::_isReasoningOnly(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const LlmReasoningOnlyException &) {
        return true;
    } catch (...) {
        return false;
    }
}

bool SessionService::_isCancellationError(const std::exception_ptr &error, const TurnCancel &cancel)
{
    // Once the turn is cancelled, any error counts as a cancellation, whatever its type, since
    // stopping a call can surface in different ways.
    if (cancel.isCancelled())
        return true;
    try {
        std::rethrow_exception(error);
    } catch (const StateError &e) {
        // The model client's own error is exactly this message; a contract
        // failure quoting an answer never is.
        return e.message() == kCancelled;
    } catch (...) {
        return false;
    }
}

// ---- the contract check -------------------------------------------------------------------

bool SessionService::_isStructuredPrompt(const QString &promptName)
{
    static const QStringList names{"learn_init", "learn_cont", "review_init", "review_cont", "summary", "summarize"};
    return names.contains(promptName);
}

// Only the presence of these keys is demanded, so a null value satisfies the list.
// _validateStructuredResponse then checks the content of some of them; grading, evidence,
// error_book_update and mastery_level get no further check there, and code that reads them must
// test the type itself.
QStringList SessionService::_requiredStructuredKeys(const QString &promptName)
{
    if (promptName == QLatin1String("learn_init") || promptName == QLatin1String("learn_cont"))
        return {"teacher_message", "understanding", "control"};
    if (promptName == QLatin1String("review_init"))
        return {"teacher_message", "control", "difficulty_level", "grading", "error_book_update", "evidence",
                "mastery_level"};
    if (promptName == QLatin1String("review_cont"))
        return {"teacher_message", "control",         "answer_state", "difficulty_action", "recommended_level",
                "grading",         "error_book_update", "evidence",   "mastery_level"};
    if (promptName == QLatin1String("summary") || promptName == QLatin1String("summarize"))
        return {"teacher_message", "control", "mastery_level", "next_step"};
    return {};
}

// Keeps error texts and log lines short: a text over 240 is cut there and gets three dots, so at
// most 243 remain. Blank text is shown as "<empty>" to keep the message readable.
QString SessionService::_summarizeResponseForError(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return QStringLiteral("<empty>");
    if (t.size() > 240)
        return t.left(240) + QStringLiteral("...");
    return t;
}

// Throws a StateError at the first rule the answer breaks and returns quietly if it keeps them
// all. The order matters: fail always throws, so the object is read only once it is known to
// exist, and at() is used only on keys that the list of required keys has confirmed. Prompts
// without a contract return at once.
void SessionService::_validateStructuredResponse(const std::optional<ordered_json> &object, const QString &promptName,
                                                 const QString &answerText)
{
    if (!_isStructuredPrompt(promptName))
        return;
    const auto fail = [&](const QString &detail) {
        throw StateError(QStringLiteral("LLM response for \"") + promptName + QStringLiteral("\" ") + detail
                         + QStringLiteral(". Response preview: ") + _summarizeResponseForError(answerText));
    };
    if (!object)
        fail(QStringLiteral("is not valid JSON"));
    const ordered_json &o = *object;

    QStringList missing;
    for (const QString &key : _requiredStructuredKeys(promptName))
        if (!o.contains(key.toStdString()))
            missing << key;
    if (!missing.isEmpty())
        fail(QStringLiteral("is missing keys: ") + missing.join(QStringLiteral(", ")));

    const auto message = TutorJson::text(o, "teacher_message");
    if (!message || message->trimmed().isEmpty())
        fail(QStringLiteral("is missing \"teacher_message\""));
    if (!o.at("control").is_object())
        fail(QStringLiteral("is missing \"control\""));
    const auto control = TutorControlState::fromJson(o.at("control"));
    if (!control)
        fail(QStringLiteral("has invalid \"control\""));
    // While the turn is open, neither allowed nor recommended actions may be present. Once it is
    // finished, a recommended action must also be in the allowed list, so a recommendation with an
    // empty list fails.
    if (!control->turnFinished && (!control->allowedActions.empty() || control->recommendedAction))
        fail(QStringLiteral("cannot expose finished actions while turn_finished=false"));
    if (control->recommendedAction
        && std::find(control->allowedActions.begin(), control->allowedActions.end(), *control->recommendedAction)
               == control->allowedActions.end())
        fail(QStringLiteral("has recommended_action outside allowed_actions"));

    const auto isLevel = [&](const char *key) { return _normalizeLevel(o.at(key)).has_value(); };
    // The one state a finished learn or review turn may lead to: review mode with a new turn, for
    // which _resolveTutorPrompt then picks review_init when "review" is asked for.
    const bool finishedIntoReviewNew =
        control->mode == TutorMode::review && control->step == TutorTurnStep::newTurn;

    // A first review turn only poses its question, so it must stay open in review mode; an answer
    // that already says finished is rejected.
    if (promptName == QLatin1String("review_init")) {
        if (control->mode != TutorMode::review || control->step != TutorTurnStep::continueTurn
            || control->turnFinished)
            fail(QStringLiteral("has invalid review-init control state"));
        if (!isLevel("difficulty_level"))
            fail(QStringLiteral("has invalid \"difficulty_level\""));
    }
    // An open learn turn must stay in learn mode on the continue step, and a finished one must
    // point to a new review. No other mix of mode and step passes.
    if (promptName == QLatin1String("learn_init") || promptName == QLatin1String("learn_cont")) {
        if (control->turnFinished && !finishedIntoReviewNew)
            fail(QStringLiteral("must finish into REVIEW/NEW"));
        if (!control->turnFinished
            && (control->mode != TutorMode::learn || control->step != TutorTurnStep::continueTurn))
            fail(QStringLiteral("has invalid active learn control state"));
    }
    if (promptName == QLatin1String("review_cont")) {
        // answer_state has to be spelt in exact capitals, while difficulty_action below is raised
        // to upper case first, so "up" passes but "final_answer" does not.
        const QString answerState = TutorJson::text(o, "answer_state").value_or(QString()).trimmed();
        if (answerState != QLatin1String("HELP_REQUEST") && answerState != QLatin1String("PARTIAL_ATTEMPT")
            && answerState != QLatin1String("FINAL_ANSWER"))
            fail(QStringLiteral("has invalid \"answer_state\""));
        const QString action = trimmedUpper(TutorJson::text(o, "difficulty_action"));
        if (action != QLatin1String("DOWN") && action != QLatin1String("HOLD") && action != QLatin1String("UP"))
            fail(QStringLiteral("has invalid \"difficulty_action\""));
        if (!isLevel("recommended_level"))
            fail(QStringLiteral("has invalid \"recommended_level\""));
        // Works one way only: a final answer must finish the turn, but a turn may also finish with
        // another answer_state.
        if (answerState == QLatin1String("FINAL_ANSWER") && !control->turnFinished)
            fail(QStringLiteral("requires turn_state=FINISHED when answer_state=FINAL_ANSWER"));
        if (control->turnFinished && !finishedIntoReviewNew)
            fail(QStringLiteral("must finish into REVIEW/NEW"));
        // next_action is optional, so missing or blank is accepted along with NONE and SUMMARY.
        const QString next = trimmedUpper(TutorJson::text(o, "next_action"));
        if (!next.isEmpty() && next != QLatin1String("NONE") && next != QLatin1String("SUMMARY"))
            fail(QStringLiteral("has invalid \"next_action\""));
    }
    if ((promptName == QLatin1String("summary") || promptName == QLatin1String("summarize")) && !control->turnFinished)
        fail(QStringLiteral("must be a finished control state"));
}

// Chooses what the student sees. Without an object the text itself is shown; with one,
// teacher_message comes first, then summary_text for the summary prompts, then the text again. A
// blank field counts as missing, so the display does not end up empty because of one.
QString SessionService::_resolveTeacherDisplayText(const QString &promptName, const QString &rawText,
                                                   const std::optional<ordered_json> &object)
{
    if (!object)
        return rawText;
    const auto message = TutorJson::text(*object, "teacher_message");
    if (message && !message->trimmed().isEmpty())
        return message->trimmed();
    if (promptName == QLatin1String("summary") || promptName == QLatin1String("summarize")) {
        const auto summary = TutorJson::text(*object, "summary_text");
        if (summary && !summary->trimmed().isEmpty())
            return summary->trimmed();
    }
    return rawText;
}

// Checks one answer and splits it into raw text, JSON and display text. It uses no member object,
// which lets the retry loop run it on a worker. For prompts without a contract, an answer without
// JSON is fine and leaves parsedJson unset.
SessionService::AssistantPayload SessionService::_buildAssistantPayload(const QString &promptName,
                                                                         const QString &answerText)
{
    // Reasoning alone is no answer, and is not shown as one.
    if (_isStructuredPrompt(promptName) && AnswerJson::onlyReasoning(answerText))
        throw LlmReasoningOnlyException();
    const auto object = _tryDecodeJsonObject(answerText);
    _validateStructuredResponse(object, promptName, answerText);
    AssistantPayload payload;
    payload.rawText = answerText;
    if (object)
        payload.parsedJson = TutorJson::dump(*object);
    // A leading reasoning block is kept in the raw text only.
    payload.displayText = _resolveTeacherDisplayText(promptName, AnswerJson::withoutReasoning(answerText), object);
    return payload;
}

// ---- retries ------------------------------------------------------------------------------------

std::optional<QString> SessionService::_resolveFallbackModel(const QString &model)
{
    const AppSetting settings = m_settings.load();
    const QList<LlmProvider> providers = LlmProviders::fromEnvironment();
    std::optional<LlmProvider> provider = LlmProviders::findById(providers, settings.providerId);
    if (!provider)
        provider = LlmProviders::findByBaseUrl(providers, settings.baseUrl);
    if (!provider || provider->models.isEmpty())
        return std::nullopt;
    const QString given = model.trimmed();
    const QString reference = given.isEmpty() ? settings.model.trimmed() : given;
    for (const QString &suggested : provider->models) {
        const QString t = suggested.trimmed();
        if (!t.isEmpty() && t != reference)
            return t;
    }
    return std::nullopt;
}

QCoro::Task<SessionService::StructuredPayloadResolution> SessionService::_resolveTutorPayload(
    const std::optional<QString> &modelOverride, const TutorRequestContext &context, const QString &answerText,
    LlmCallResult result, std::shared_ptr<TurnCancel> cancel, std::function<void(int)> onRetryWait)
{
    // An empty first answer is an error at once and does not use up a retry; the loop below treats
    // an empty retry answer the same way.
    if (answerText.trimmed().isEmpty())
        throw StateError(kEmptyResponse);
    co_return co_await _resolveStructuredPayload(context.callContext, modelOverride, context.promptName,
                                                 context.renderedPrompt, answerText, std::move(result),
                                                 context.answerSchema, std::move(cancel), std::move(onRetryWait));
}

// Checks an answer and asks the model again while it breaks the contract. Attempt 1 repeats the
// call with the same override, attempt 2 tries another model, and a third bad answer passes its
// error on. The arguments are values because they must outlive the waits in the coroutine's own
// frame.
QCoro::Task<SessionService::StructuredPayloadResolution> SessionService::_resolveStructuredPayload(
    LlmCallContext callContext, std::optional<QString> modelOverride, QString promptName, QString renderedPrompt,
    QString answerText, LlmCallResult result, std::optional<nlohmann::json> schema, std::shared_ptr<TurnCancel> cancel,
    std::function<void(int)> onRetryWait)
{
    if (!cancel)
        cancel = std::make_shared<TurnCancel>();
    int attempt = 0;
    while (true) {
        // The failure is stored and handled after the catch block because C++ does not allow
        // co_await inside a handler, and the steps below have to wait. callFailure exists for the
        // same reason.
        std::exception_ptr failure;
        try {
            // A long answer takes long to decode and check: away from the event loop.
            auto build = [promptName, answerText] { return _buildAssistantPayload(promptName, answerText); };
            QCoro::Task<AssistantPayload> building = WorkerThread::run(std::move(build));
            AssistantPayload payload = co_await std::move(building);
            co_return StructuredPayloadResolution{std::move(payload), result};
        } catch (...) {
            failure = std::current_exception();
        }
        if (!_isStructuredPrompt(promptName) || attempt >= kMaxRetries || _isCancellationError(failure, *cancel)
            || _isReasoningOnly(failure)) {
            // A cancelled turn always ends with the cancel error, even if the failure at hand was
            // something else, so the caller sees one kind of stop.
            if (cancel->isCancelled())
                cancel->throwIfCancelled();
            std::rethrow_exception(failure);
        }

        ++attempt;
        // Starts from the caller's override each time. If no fallback is found for the second
        // retry, that override stays in use.
        std::optional<QString> retryModel = modelOverride;
        if (attempt == 2) {
            if (auto fallback = _resolveFallbackModel(result.model))
                retryModel = fallback;
        }

        LlmLogLine line;
        line.mode = QStringLiteral("APP");
        line.status = QStringLiteral("retry");
        line.teacherId = callContext.teacherId;
        line.studentId = callContext.studentId;
        line.courseVersionId = callContext.courseVersionId;
        line.sessionId = callContext.sessionId;
        line.kpKey = callContext.kpKey;
        line.action = callContext.action;
        line.promptName = promptName;
        const QString trimmedModel = retryModel.value_or(QString()).trimmed();
        // The line mixes two calls: the model is the one about to be asked, while base URL and
        // hash below belong to the answer that failed.
        line.model = trimmedModel.isEmpty() ? m_settings.load().model.trimmed() : trimmedModel;
        line.baseUrl = result.baseUrl;
        line.callHash = result.callHash;
        line.attempt = attempt;
        line.retryReason = QStringLiteral("structured_parse_retry: ") + _summarizeResponseForError(failureText(failure));
        line.backoffMs = qint64(kRetryBackoff.count());
        line.renderedChars = renderedPrompt.size();
        co_await m_logRepository.appendEntry(line);

        // Throws if the turn is cancelled before or during the pause, so no new call is started
        // for it.
        co_await cancel->wait(m_timers, kRetryBackoff);

        cancel->throwIfCancelled();
        RequestHandle<LlmCallResult> retry =
            m_llmService.startCall(callContext, retryModel, promptName, renderedPrompt, schema,
                                   [onRetryWait](std::chrono::milliseconds wait) {
                                       // Rounds up to whole seconds so that a short wait does not
                                       // show as zero: 1 ms gives 1, 1000 ms gives 1 and 1001 ms
                                       // gives 2. These are waits reported by the call, not the
                                       // pause above.
                                       if (onRetryWait)
                                           onRetryWait(int((wait.count() + 999) / 1000));
                                   });
        // Lets cancel() stop the running call. It is cleared as soon as the call ends, so that a
        // later cancel does not reach for a finished one.
        cancel->setCurrentCall(retry.cancelOperation());
        std::exception_ptr callFailure;
        try {
            result = co_await retry.future();
        } catch (...) {
            callFailure = std::current_exception();
        }
        cancel->setCurrentCall({});
        // An answer that arrives after cancel counts for nothing.
        cancel->throwIfCancelled();
        // A failed call leaves the loop; only an answer that arrived and broke the contract is
        // tried again here.
        if (callFailure)
            std::rethrow_exception(callFailure);
        if (result.responseText.trimmed().isEmpty())
            throw StateError(kEmptyResponse);
        answerText = result.responseText;
    }
}

// ---- storing ------------------------------------------------------------------------------------

void SessionService::_updateReviewDifficultyIfNeeded(const TutorRequestContext &context,
                                                     const std::optional<ordered_json> &answer)
{
    if (context.actionMode != QLatin1String("review") || !context.callContext.studentId
        || *context.callContext.studentId <= 0 || !answer)
        return;
    const qint64 studentId = *context.callContext.studentId;
    const auto progress = m_database.getProgress(studentId, context.courseVersionId, context.kpKey);
    // Always one of the three words, with easy for a missing or unknown level, so the index lookup
    // below cannot fail.
    const QString current =
        (progress ? _normalizeLevel(progress->questionLevel) : std::nullopt).value_or(QStringLiteral("easy"));

    const auto control = TutorControlState::fromAssistantPayload(&*answer);
    const bool finished = control && control->turnFinished;
    // Only a real JSON true counts; the string "true", a null or a missing key is not correct.
    // Each test guards the next, since at() and get<bool> would throw on the wrong shape.
    const bool correct = hasKey(*answer, "grading") && answer->at("grading").is_object()
                         && answer->at("grading").contains("is_correct")
                         && answer->at("grading").at("is_correct").is_boolean()
                         && answer->at("grading").at("is_correct").get<bool>();
    const std::optional<QString> recommended =
        hasKey(*answer, "recommended_level") ? _normalizeLevel(answer->at("recommended_level")) : std::nullopt;
    const QString action = trimmedUpper(TutorJson::text(*answer, "difficulty_action"));

    static const QStringList order{"easy", "medium", "hard"};
    const qsizetype index = order.indexOf(current);
    QString next;
    // The student's own words and a finished correct answer come before the model's action: at
    // medium, BORED together with DOWN still gives hard. DOWN alone gives easy. HOLD and UP do not
    // move the level themselves; recommended_level decides, or the level stays.
    if (context.studentIntent == QLatin1String("TOO_EASY") || context.studentIntent == QLatin1String("BORED")
        || (finished && correct))
        next = order[std::min<qsizetype>(index + 1, 2)];
    else if (action == QLatin1String("DOWN"))
        next = order[std::max<qsizetype>(index - 1, 0)];
    else
        next = recommended.value_or(current);
    // Nothing is written when the level stays the same, so a student without progress who remains
    // at easy gets no row from this step.
    if (next != current)
        m_database.upsertProgressDifficulty(studentId, context.courseVersionId, context.kpKey, next);
}

QCoro::Task<void> SessionService::_appendTutorPersistLog(const TutorRequestContext &context,
                                                         const StructuredPayloadResolution &resolution)
{
    LlmLogLine line;
    line.mode = QStringLiteral("APP");
    line.status = QStringLiteral("persist");
    line.teacherId = context.callContext.teacherId;
    line.studentId = context.callContext.studentId;
    line.courseVersionId = context.callContext.courseVersionId;
    line.sessionId = context.callContext.sessionId;
    line.kpKey = context.callContext.kpKey;
    line.action = context.callContext.action;
    line.promptName = context.promptName;
    line.model = resolution.result.model;
    line.baseUrl = resolution.result.baseUrl;
    line.callHash = resolution.result.callHash;
    line.responseChars = resolution.payload.displayText.size();
    // Set without a test because this runs only after the write has been awaited without an error.
    line.dbWriteOk = true;
    co_await m_logRepository.appendEntry(line);
}

// Saves the answer first, then the state derived from it, then level, log line and sync stamp.
// Context and resolution are references used after several waits, so the caller must keep both
// alive until the task ends. With no cancel object given, a fresh one is used that nobody can
// cancel.
QCoro::Task<void> SessionService::_persistTutorAssistantPayload(qint64 tutorMessageId,
                                                                const TutorRequestContext &context,
                                                                const StructuredPayloadResolution &resolution,
                                                                std::shared_ptr<TurnCancel> cancel)
{
    if (!cancel)
        cancel = std::make_shared<TurnCancel>();
    const AssistantPayload &payload = resolution.payload;
    // 1-2: the answer object and the tutor message.
    std::optional<ordered_json> answer;
    if (payload.parsedJson) {
        auto decode = [json = *payload.parsedJson] { return TutorJson::parse(json); };
        QCoro::Task<std::optional<ordered_json>> decoding = WorkerThread::run(std::move(decode));
        answer = co_await std::move(decoding);
        // JSON that is not an object is treated as no answer, so the steps below get a null
        // pointer and keep the stored state.
        if (answer && !answer->is_object())
            answer.reset();
    }
    // A long answer's three texts take long to convert and write: on a
    // worker. A Stop pressed meanwhile undoes the write; once it commits the
    // answer is saved and the rest of the turn goes on whatever is pressed.
    cancel->throwIfCancelled();
    // The worker gets copies of the payload and the shared atomic, not the cancel object. Settling
    // comes last inside the transaction: if cancel won, the throw rolls the update back, and if
    // this side won, a later cancel() returns false.
    auto write = [tutorMessageId, payload, settled = cancel->settled()](AppDatabase &database) {
        database.transaction([&] {
            database.updateChatMessageAssistantPayload(tutorMessageId, payload.displayText, payload.parsedJson,
                                                       payload.rawText);
            if (!TurnCancel::markSaved(*settled))
                throw StateError(kCancelled);
        });
        // Names the row that was changed, for the table passed to WorkerWrite::run below.
        return QSet<qint64>{tutorMessageId};
    };
    QCoro::Task<QSet<qint64>> writing = WorkerWrite::run(m_database, ChatMessage::table().name, std::move(write));
    co_await std::move(writing);

    // 3-6: the new contract state.
    const std::optional<ChatSession> session = m_database.getSession(context.sessionId);
    const TutorMode defaultMode =
        context.actionMode == QLatin1String("review") ? TutorMode::review : TutorMode::learn;
    // The state comes from the answer, else from the session, else from the mode's default, so an
    // answer without a usable control leaves the stored state as it was. The next turn reads it in
    // _gatherTurn to choose between _init and _cont.
    std::optional<TutorControlState> control = TutorControlState::fromAssistantPayload(answer ? &*answer : nullptr);
    if (!control && session)
        control = TutorControlState::fromJsonText(session->controlStateJson);
    if (!control)
        control = TutorControlState::defaultForMode(defaultMode);
    const TutorEvidenceState stored =
        (session ? TutorEvidenceState::fromJsonText(session->evidenceStateJson) : std::nullopt)
            .value_or(TutorEvidenceState::defaultState());
    // Builds on the stored evidence instead of replacing it, so the current state must be read
    // before the update below.
    const TutorEvidenceState evidence =
        TutorEvidenceState::updateFromAssistantPayload(context.actionMode, stored, answer ? &*answer : nullptr);
    // One time for both states, so control and evidence carry the same stamp.
    const QDateTime now = dbtime::nowSeconds();
    m_database.updateSessionContracts(context.sessionId, control->toJsonText(), now, evidence.toJsonText(), now);

    // 7-9: level, log line, sync stamp.
    _updateReviewDifficultyIfNeeded(context, answer);
    co_await _appendTutorPersistLog(context, resolution);
    // Runs last, once the session's states and the level have been written.
    _touchSessionSync(context.sessionId);
}
