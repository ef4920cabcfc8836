#pragma once

#include "db/prompt_queries.h"
#include "db/session_messages.h"
#include "db/tables.h"
#include "llm/llm_service.h"
#include "llm/prompt_renderer.h"
#include "llm/request_handle.h"
#include "models/tutor_contract.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AppDatabase;
class LlmService;
class PromptRepository;
class SettingsRepository;
class LlmLogRepository;
class TimerSource;

// The named arguments of one tutor turn.
struct TutorActionArgs {
    CourseVersion courseVersion;
    CourseNode node;
    qint64 sessionId = 0;
    QString promptName; // a prompt name or the action words "learn" / "review"
    QString helpBias;
    std::optional<QString> modelOverride;
    QString studentInput;
    std::function<void(qint64)> onAssistantMessageCreated; // empty: not given
    std::function<void(const QString &)> onChunk;          // empty: not given
    std::function<void()> onHistoryTrimmed;
    bool persistWhileStreaming = false;
    std::function<void(qint64)> onStudentMessageCreated;
    // The turn waits this many whole seconds before asking the model again.
    std::function<void(int seconds)> onRetryWait;
};

// The named arguments of one mastery summary.
struct SummarizeArgs {
    CourseVersion courseVersion;
    std::optional<QString> modelOverride; // none or blank: the settings row's model
    CourseNode node;
    std::function<void()> onHistoryTrimmed; // empty: not given
    qint64 sessionId = 0;
};

// What a mastery summary hands back; a failure is an error instead.
struct SummarizeResult {
    bool success = true;
    qint64 litPercent = 0; // 0, 33, 66 or 100
    QString summaryText;
    std::optional<QString> questionLevel; // "easy", "medium", "hard" or none

    bool operator==(const SummarizeResult &) const = default;
};

// The tutoring engine: sessions, turns and mastery summaries. Created once by
// the service container; everything runs on the event loop.
class SessionService {
public:
    SessionService(AppDatabase &database, LlmService &llmService, PromptRepository &promptRepository,
                   SettingsRepository &settings, LlmLogRepository &logRepository);
    // The same with another timer source than the event loop's (tests).
    SessionService(AppDatabase &database, LlmService &llmService, PromptRepository &promptRepository,
                   SettingsRepository &settings, LlmLogRepository &logRepository, TimerSource &timers);
    ~SessionService();
    SessionService(const SessionService &) = delete;
    SessionService &operator=(const SessionService &) = delete;

    // ---- sessions ------------------------------------------------------------------
    qint64 createSession(qint64 courseVersionId, const QString &kpKey, qint64 studentId);
    // Stamps the end time; the status stays "active".
    void closeSession(qint64 sessionId);
    void _touchSessionSync(qint64 sessionId);
    QString _resolveSessionTitle(qint64 courseVersionId, const QString &kpKey, const QDate &date);

    // ---- the turn --------------------------------------------------------------------
    // Prepares and starts one tutor turn; fails when preparing fails.
    QCoro::Task<RequestHandle<LlmCallResult>> startTutorAction(TutorActionArgs args);

    // ---- the mastery summary ------------------------------------------------------------
    // Prepares and starts one summary; fails when preparing fails (prompt,
    // schema, database). The model call and the answer fail the handle's
    // result. A stored result that is still current comes back at once.
    QCoro::Task<RequestHandle<SummarizeResult>> startSummarize(SummarizeArgs args);

    // What a mastery level gives.
    struct SummaryLevel {
        qint64 litPercent = 0;
        std::optional<QString> questionLevel;
        bool lit = false;
    };
    // "NOT_PASS" .. "PASS_HARD"; none for any other text.
    static std::optional<SummaryLevel> _summaryLevel(const QString &masteryLevel);
    static std::optional<int> _summaryLevelRank(const std::optional<QString> &masteryLevel);

    QString _resolveCurrentBaseUrl();
    static std::optional<SummarizeResult> _buildCachedSummaryResult(const TutorEvidenceState &evidence,
                                                                    const std::optional<ProgressEntry> &progress,
                                                                    const std::optional<ChatSession> &session);
    // Holds a single summary back from moving the stored level far unless
    // the last graded review carried enough attempts.
    static std::optional<QString> _stabilizeSummaryMastery(const std::optional<QString> &previous,
                                                           const std::optional<nlohmann::ordered_json> &lastEvidence,
                                                           const std::optional<QString> &next);
    // Any JSON value as a count: never negative, never an overflowing conversion.
    static qint64 _nonNegativeInt(const nlohmann::ordered_json &value);

    // ---- turn context ------------------------------------------------------------------
    struct TutorRequestContext {
        qint64 sessionId = 0;
        qint64 courseVersionId = 0;
        QString kpKey;
        QString actionMode;
        QString promptName;
        QString studentIntent;
        QString renderedPrompt;
        std::optional<nlohmann::json> answerSchema;
        LlmCallContext callContext;
        QString dedupeKey;
        bool structured = false;
        // Kept for the level update after a review answer.
        std::optional<ChatSession> session;
        // The session's latest message when the context was gathered: the
        // tutor's row takes its time floor from it without reading its text.
        qint64 lastMessageId = 0;
        std::optional<QDateTime> lastMessageAt;
    };

    struct TutorPromptResolution {
        QString promptName;
        std::optional<qsizetype> lastAnswerIndex;
        std::optional<nlohmann::ordered_json> lastAnswerJson;
    };

    struct RenderResult {
        QString renderedPrompt;
        bool historyOmitted = false;
    };

    struct ErrorBookAggregate {
        QString typeId;
        QString mistakeTag;
        qint64 count = 0;
        QString lastNote;
    };

    // The arguments of startTutorAction without the callbacks that only the
    // running turn uses.
    struct PrepareArgs {
        CourseVersion courseVersion;
        CourseNode node;
        qint64 sessionId = 0;
        QString promptName;
        QString helpBias;
        std::optional<QString> modelOverride;
        QString studentInput;
        std::function<void()> onHistoryTrimmed;
    };
    TutorRequestContext _prepareTutorRequestContext(const PrepareArgs &args);
    // The same, with the reading of the session and the building of the
    // prompt on worker threads: in a long session, or after a long answer,
    // they hold the event loop for hundreds of milliseconds.
    QCoro::Task<TutorRequestContext> _prepareTutorRequestContextOffThread(PrepareArgs args);
    // The session's latest message read over a worker's connection; none
    // where no second connection can be had.
    QCoro::Task<std::optional<SessionMessages::LastMessage>> _readLastMessageOffThread(qint64 sessionId);

    // What a turn reads from the database and builds from the session's
    // messages (any thread, over a connection of its own).
    struct TurnGathered {
        QString actionMode;
        std::optional<ChatSession> session;
        TutorControlState control;
        TutorEvidenceState evidence;
        std::optional<ProgressEntry> progress;
        QString studentInput;
        QString intent;
        QString helpBias;
        TutorPromptResolution resolution;
        QString history;
        QString recentDialogue;
        QString prevJson;
        QString lastEvidence;
        QString difficulty;
        QString mastery;
        QString practice;
        QString errorBook;
        std::optional<qint64> studentId;
        std::optional<QString> courseKey;
        StudentPromptContext profile;
        qint64 lastMessageId = 0;
        std::optional<QDateTime> lastMessageAt;
    };
    static TurnGathered _gatherTurn(AppDatabase &database, const PrepareArgs &args);
    // The turn's context from what was gathered, the prompt's template, the
    // settings and the answer schema (any thread: it reads course files).
    static TutorRequestContext _finishTurnContext(const TurnGathered &gathered, const PrepareArgs &args,
                                                  const QString &templateText, const AppSetting &settings,
                                                  std::optional<nlohmann::json> schema, bool *historyOmitted);

    // The 27 template variables of a turn (filled by _prepareTutorRequestContext).
    static QStringList _turnVariableNames();

    // Builders (pure unless they read files).
    static QString _resolveActionMode(const std::optional<QString> &text);
    static TutorPromptResolution _resolveTutorPrompt(const std::vector<ChatMessage> &messages, const QString &name,
                                                      const TutorControlState &control);
    static std::optional<nlohmann::ordered_json> _extractMessageJson(const ChatMessage &message);
    static std::optional<nlohmann::ordered_json> _tryDecodeJsonObject(const std::optional<QString> &text);
    static QString _resolveStudentIntent(const QString &input);
    static QString _normalizeHelpBias(const QString &text);
    static QString _buildHistory(const std::vector<ChatMessage> &messages);
    static QString _buildRecentDialogue(const std::vector<ChatMessage> &messages, std::optional<qsizetype> position);
    static QString _buildPracticeHistorySummary(const std::vector<ChatMessage> &messages,
                                                const TutorEvidenceState &evidence, int maxMessages = 6,
                                                bool reviewOnly = false);
    static std::vector<ErrorBookAggregate> _aggregateErrorBook(const std::vector<ChatMessage> &messages,
                                                                qint64 *totalUpdates = nullptr);
    static QString _buildErrorBookSummary(const TutorEvidenceState &evidence, const std::vector<ChatMessage> &messages,
                                          const std::optional<ProgressEntry> &progress,
                                          const std::optional<nlohmann::ordered_json> &previousJson);
    static std::optional<QString> _normalizeLevel(const nlohmann::ordered_json &value);
    static std::optional<QString> _normalizeLevel(const std::optional<QString> &text);
    static std::optional<QString> _normalizeMasteryLevel(const nlohmann::ordered_json &value);
    static std::optional<QString> _questionLevelToMasteryLevel(const std::optional<QString> &level);
    static std::optional<QString> _masteryBasis(const TutorEvidenceState &evidence,
                                                const std::optional<nlohmann::ordered_json> &lastAnswerJson);
    static QString _currentDifficultyLevel(const std::optional<ProgressEntry> &progress,
                                           const std::optional<QString> &masteryBasis);
    static QString _currentMasteryLevel(const std::optional<ProgressEntry> &progress,
                                        const std::optional<QString> &masteryBasis);
    // The progress row's summary text, else the session's, else empty text.
    static QString _studentSummaryText(const std::optional<ProgressEntry> &progress,
                                       const std::optional<ChatSession> &session);
    // The last evidence as JSON text, or that of the empty evidence object.
    static QString _lastEvidenceText(const TutorEvidenceState &evidence);

    static QString _loadLectureText(const CourseVersion &courseVersion, const QString &kpKey);
    static QString _loadLectureTextIfPresent(const CourseVersion &courseVersion, const QString &kpKey);
    static QString _loadQuestionsText(const CourseVersion &courseVersion, const QString &kpKey, const QString &level);
    static RenderResult _renderWithHistoryLimit(qint64 maxTokens, const QString &templateText,
                                                 const PromptVariables &variables);
    std::optional<nlohmann::json> _loadStructuredSchema(const QString &promptName);
    QString _buildTutorDedupeKey(qint64 sessionId, const QString &promptName, const std::optional<QString> &modelOverride,
                                 const QString &renderedPrompt);
    static QString _tutorDedupeKey(const AppSetting &settings, qint64 sessionId, const QString &promptName,
                                   const std::optional<QString> &modelOverride, const QString &renderedPrompt);

    // ---- answer check, retries and storing ---------------------------------------------
    struct AssistantPayload {
        QString displayText;
        QString rawText;
        std::optional<QString> parsedJson;
    };

    struct StructuredPayloadResolution {
        AssistantPayload payload;
        LlmCallResult result;
    };

    // One cancellation for a whole turn (or summary): the model call running
    // at the moment, the wait between retries and every later retry.
    // A turn whose answer is being stored settles, once, whether it was
    // cancelled first or saved first: the write commits only when saved
    // first, and a cancel after that comes too late.
    class TurnCancel {
    public:
        enum Outcome : int { Running = 0, Cancelled = 1, Saved = 2 };
        using Settled = std::shared_ptr<std::atomic<int>>;

        bool isCancelled() const { return m_settled->load() == Cancelled; }
        // False when the answer had already been saved: nothing is cancelled.
        bool cancel();
        // Where the turn settles; a worker's write reads it (any thread).
        const Settled &settled() const { return m_settled; }
        // Marks the answer saved unless cancelled first; true when saved.
        static bool markSaved(std::atomic<int> &settled);
        // The cancel of the model call now running (empty: none).
        void setCurrentCall(std::function<void()> cancel) { m_currentCall = std::move(cancel); }
        // Waits `delay` on `timers`; cancel ends the wait at once.
        QCoro::Task<void> wait(TimerSource &timers, std::chrono::milliseconds delay);
        // Throws "Request cancelled." when cancelled.
        void throwIfCancelled() const;

    private:
        Settled m_settled = std::make_shared<std::atomic<int>>(Running);
        std::function<void()> m_currentCall;
        std::optional<SharedPromise<void>> m_wake;
    };

    QCoro::Task<StructuredPayloadResolution> _resolveTutorPayload(const std::optional<QString> &modelOverride,
                                                                   const TutorRequestContext &context,
                                                                   const QString &answerText, LlmCallResult result,
                                                                   std::shared_ptr<TurnCancel> cancel,
                                                                   std::function<void(int)> onRetryWait = {});
    QCoro::Task<StructuredPayloadResolution> _resolveStructuredPayload(
        LlmCallContext callContext, std::optional<QString> modelOverride, QString promptName, QString renderedPrompt,
        QString answerText, LlmCallResult result, std::optional<nlohmann::json> schema,
        std::shared_ptr<TurnCancel> cancel, std::function<void(int)> onRetryWait = {});
    // `cancel`: the turn's; the answer's row is written only when the turn
    // settles as saved, and nothing is written once it was cancelled.
    QCoro::Task<void> _persistTutorAssistantPayload(qint64 tutorMessageId, const TutorRequestContext &context,
                                                    const StructuredPayloadResolution &resolution,
                                                    std::shared_ptr<TurnCancel> cancel = nullptr);
    void _updateReviewDifficultyIfNeeded(const TutorRequestContext &context,
                                         const std::optional<nlohmann::ordered_json> &answer);
    QCoro::Task<void> _appendTutorPersistLog(const TutorRequestContext &context,
                                             const StructuredPayloadResolution &resolution);
    std::optional<QString> _resolveFallbackModel(const QString &model);

    static AssistantPayload _buildAssistantPayload(const QString &promptName, const QString &answerText);
    static QString _resolveTeacherDisplayText(const QString &promptName, const QString &rawText,
                                              const std::optional<nlohmann::ordered_json> &object);
    static void _validateStructuredResponse(const std::optional<nlohmann::ordered_json> &object,
                                            const QString &promptName, const QString &answerText);
    static QStringList _requiredStructuredKeys(const QString &promptName);
    static bool _isStructuredPrompt(const QString &promptName);
    static QString _summarizeResponseForError(const QString &text);
    // The turn's cancel, or the model client's own cancellation error.
    static bool _isCancellationError(const std::exception_ptr &error, const TurnCancel &cancel);
    // An answer of reasoning alone: asking again ends the same way.
    static bool _isReasoningOnly(const std::exception_ptr &error);

    // Running turns by dedupe key (tests look).
    bool hasInflight(const QString &dedupeKey) const { return m_inflight.contains(dedupeKey); }
    // Turns whose work has not ended, including stopped ones whose last step
    // still runs in the background (tests wait for none).
    int turnsRunning() const { return m_turnsRunning; }

    // The tutor message of a turn still running in a session (started by a
    // session page since left), and the turn's end; none when no turn runs.
    struct RunningAnswer {
        qint64 messageId = 0;
        SharedFuture<LlmCallResult> done;
    };
    std::optional<RunningAnswer> runningAnswer(qint64 sessionId) const;

private:
    struct Inflight {
        quint64 token = 0;
        RequestHandle<LlmCallResult> handle;
    };
    struct StreamState;
    struct SummaryState;

    RequestHandle<LlmCallResult> _registerInflightTutorHandle(const QString &key,
                                                              const RequestHandle<LlmCallResult> &handle);
    RequestHandle<LlmCallResult> _createTutorStreamingHandle(const TutorRequestContext &context,
                                                             const TutorActionArgs &args);
    QCoro::Task<LlmCallResult> runTurn(std::shared_ptr<StreamState> state, SharedFuture<LlmCallResult> call);
    // Hands the turn's outcome to `outcome` unless a cancel did first.
    QCoro::Task<> settle(QCoro::Task<LlmCallResult> turn, SharedPromise<LlmCallResult> outcome);
    QCoro::Task<SummarizeResult> runSummary(std::shared_ptr<SummaryState> state, SharedFuture<LlmCallResult> call);
    QString newSyncId();

    AppDatabase &m_database;
    LlmService &m_llmService;
    PromptRepository &m_promptRepository;
    SettingsRepository &m_settings;
    LlmLogRepository &m_logRepository;
    TimerSource &m_timers;
    QHash<QString, Inflight> m_inflight;
    // By session: the newest turn's answer row, until that turn ends.
    QHash<qint64, RunningAnswer> m_runningAnswers;
    quint64 m_nextInflightToken = 1;
    int m_turnsRunning = 0;
};
