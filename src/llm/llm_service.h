#pragma once

#include "llm/request_handle.h"
#include "platform/timer_source.h"

#include <QLoggingCategory>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>

class LlmSettingsSource;
class ApiKeySource;
class LlmCallRepository;
class LlmLogRepository;
class SchemaValidator;

Q_DECLARE_LOGGING_CATEGORY(lcLlm)

// Who and what a model call is for; it travels unchanged into the call record
// and the log line.
struct LlmCallContext {
    qint64 teacherId = 0;
    std::optional<qint64> studentId;
    qint64 courseVersionId = 0;
    qint64 sessionId = 0;
    std::optional<QString> kpKey;
    QString action; // "learn", "review" or "summary"

    bool operator==(const LlmCallContext &) const = default;
};

// What a model call returns.
struct LlmCallResult {
    QString responseText; // the answer text, not trimmed
    QString callHash;
    QString model;   // the model actually used
    QString baseUrl; // the base URL as stored in the settings row

    bool operator==(const LlmCallResult &) const = default;
};

// The model client: chat completions whole or streamed, replay
// from recorded calls, recording, the LLM log line and cancellation. It holds
// no state between calls; each call has its own connection.
//
// Failures arrive through the handle's future: StateError ("Missing API key.
// Set it in Settings.", "Replay miss for call hash: <hash>", "Request
// cancelled.", "LLM response is not a JSON object.", "LLM response missing
// content.", "LLM returned an empty response." for a stream without answer
// text), LlmHttpException, LlmProviderError, LlmAnswerCutException,
// LlmTimeoutException, LlmNetworkException (llm/llm_errors.h), FormatException (malformed UTF-8 or
// JSON, nesting too deep) and the failures of recording. A call that fails
// leaves no call record and logs an "error" line.
class LlmService {
public:
    using ChunkCallback = std::function<void(const QString &chunk)>;
    // Told when a whole call waits before its second attempt, and how long.
    using RetryWaitCallback = std::function<void(std::chrono::milliseconds wait)>;

    // `timers` (the clock and timers of the time-outs, the wait between
    // attempts and the latency) must outlive the service.
    LlmService(LlmSettingsSource &settings, ApiKeySource &secureStorage, LlmCallRepository &callRepository,
               LlmLogRepository &logRepository, SchemaValidator &schemaValidator,
               TimerSource &timers = TimerSource::system());
    LlmService(const LlmService &) = delete;
    LlmService &operator=(const LlmService &) = delete;

    // A whole (non-streamed) call. `model` absent or blank: the settings
    // model. `schema`: the answer's JSON Schema, whose verdict is recorded
    // and logged (it never fails the call). The call starts on the next turn
    // of the event loop; the handle comes back at once. `onRetryWait` hears
    // of the wait before a second attempt as it starts.
    RequestHandle<LlmCallResult> startCall(const LlmCallContext &context, const std::optional<QString> &model,
                                           const QString &promptName, const QString &renderedPrompt,
                                           const std::optional<nlohmann::json> &schema = std::nullopt,
                                           RetryWaitCallback onRetryWait = {});

    // A streamed call: `onChunk` gets each piece of answer text as it
    // arrives, in order, synchronously on the event loop, before the future
    // completes (a replay gets the whole recorded text once).
    RequestHandle<LlmCallResult> startStreamingCall(const LlmCallContext &context, const std::optional<QString> &model,
                                                    const QString &promptName, const QString &renderedPrompt,
                                                    const std::optional<nlohmann::json> &schema,
                                                    ChunkCallback onChunk);

    // The answer text of a whole chat-completions body (strict UTF-8 already
    // decoded); throws the Part's state errors and FormatException.
    static QString extractWholeAnswer(const QString &body);

private:
    struct CallState;
    QCoro::Task<LlmCallResult> runCall(std::shared_ptr<CallState> state);
    QCoro::Task<QString> exchangeWhole(CallState &state);
    QCoro::Task<QString> exchangeStreamed(CallState &state);
    RequestHandle<LlmCallResult> start(std::shared_ptr<CallState> state);

    LlmSettingsSource &m_settings;
    ApiKeySource &m_secureStorage;
    LlmCallRepository &m_callRepository;
    LlmLogRepository &m_logRepository;
    SchemaValidator &m_schemaValidator;
    TimerSource &m_timers;
};
