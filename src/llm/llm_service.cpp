#include "llm/llm_service.h"

#include "core/errors.h"
#include "db/tables.h"
#include "llm/chat_connection.h"
#include "llm/llm_answer_text.h"
#include "llm/llm_call_repository.h"
#include "llm/llm_errors.h"
#include "llm/llm_hash.h"
#include "llm/llm_log_repository.h"
#include "llm/llm_providers.h"
#include "llm/llm_sources.h"
#include "llm/schema_validator.h"
#include "platform/timer_source.h"

#include <QCoro/QCoroTimer>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Developers' console lines (every model answer): off unless turned on with
// QT_LOGGING_RULES="brightlore.llm.info=true".
Q_LOGGING_CATEGORY(lcLlm, "brightlore.llm", QtWarningMsg)

LlmHttpException::LlmHttpException(int statusCode, const QString &body)
    : AppException(QStringLiteral("HTTP %1: ").arg(statusCode)
                   + (body.size() > kShownBodyChars ? body.left(kShownBodyChars) + QStringLiteral("...") : body)),
      m_statusCode(statusCode), m_body(body)
{
}

struct LlmService::CallState {
    // The request.
    LlmCallContext context;
    std::optional<QString> modelArgument;
    QString promptName;
    QString renderedPrompt;
    std::optional<nlohmann::json> schema;
    bool streamed = false;
    ChunkCallback onChunk;

    // Resolved at the start of the call.
    AppSetting settings;
    QString model;
    LlmProvider provider;
    QString apiKey;

    // Cancellation: the flag only goes from false to true.
    bool cancelled = false;
    QPointer<ChatConnection> connection;
    std::optional<SharedPromise<void>> cancelWake;
};

namespace {
[[noreturn]] void throwCancelled()
{
    throw StateError(QStringLiteral("Request cancelled."));
}

void consoleLine(const QString &tag, const QString &promptName, const QString &callHash, const QString &text)
{
    qCInfo(lcLlm).noquote() << QStringLiteral("[LLM][%1][%2][%3] response:\n").arg(tag, promptName, callHash) + text;
}

bool shouldRetryAfterFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const LlmTimeoutException &) {
        return true;
    } catch (const LlmNetworkException &e) {
        return e.retryable();
    } catch (...) {
        return false;
    }
}

QString errorText(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return describeError(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}
} // namespace

LlmService::LlmService(LlmSettingsSource &settings, ApiKeySource &secureStorage,
                       LlmCallRepository &callRepository, LlmLogRepository &logRepository,
                       SchemaValidator &schemaValidator, TimerSource &timers)
    : m_settings(settings), m_secureStorage(secureStorage), m_callRepository(callRepository),
      m_logRepository(logRepository), m_schemaValidator(schemaValidator), m_timers(timers)
{
}

RequestHandle<LlmCallResult> LlmService::startCall(const LlmCallContext &context, const std::optional<QString> &model,
                                                   const QString &promptName, const QString &renderedPrompt,
                                                   const std::optional<nlohmann::json> &schema)
{
    auto state = std::make_shared<CallState>();
    state->context = context;
    state->modelArgument = model;
    state->promptName = promptName;
    state->renderedPrompt = renderedPrompt;
    state->schema = schema;
    return start(std::move(state));
}

RequestHandle<LlmCallResult> LlmService::startStreamingCall(const LlmCallContext &context,
                                                            const std::optional<QString> &model,
                                                            const QString &promptName, const QString &renderedPrompt,
                                                            const std::optional<nlohmann::json> &schema,
                                                            ChunkCallback onChunk)
{
    auto state = std::make_shared<CallState>();
    state->context = context;
    state->modelArgument = model;
    state->promptName = promptName;
    state->renderedPrompt = renderedPrompt;
    state->schema = schema;
    state->streamed = true;
    state->onChunk = std::move(onChunk);
    return start(std::move(state));
}

RequestHandle<LlmCallResult> LlmService::start(std::shared_ptr<CallState> state)
{
    std::weak_ptr<CallState> weak = state;
    auto cancel = [weak] {
        const auto s = weak.lock();
        if (!s || s->cancelled)
            return;
        s->cancelled = true;
        if (s->connection)
            s->connection->abort();
        if (s->cancelWake) {
            // Wakes the one-second wait from the event loop, not from inside
            // the caller's cancel().
            QTimer::singleShot(0, [wake = *s->cancelWake] { wake.setValue(); });
        }
    };
    return RequestHandle<LlmCallResult>::fromTask(runCall(std::move(state)), std::move(cancel));
}

LlmProviderError::LlmProviderError(const QString &providerMessage)
    : AppException(providerMessage.size() > LlmHttpException::kShownBodyChars
                       ? providerMessage.left(LlmHttpException::kShownBodyChars) + QStringLiteral("...")
                       : providerMessage),
      m_providerMessage(providerMessage)
{
}

QString LlmService::extractWholeAnswer(const QString &body)
{
    return LlmAnswerText::wholeAnswer(body);
}

namespace {
struct PreparedRequest {
    QNetworkRequest request;
    QByteArray body;
};

PreparedRequest prepare(const AppSetting &settings, const LlmProvider &provider, const QString &model,
                        const QString &apiKey, const QString &renderedPrompt, bool streamed)
{
    PreparedRequest p;
    p.request.setUrl(QUrl(LlmProviders::normalizeBaseUrl(settings.baseUrl) + provider.chatPath));
    p.request.setRawHeader("Content-Type", "application/json");
    p.request.setRawHeader(provider.authHeader.toUtf8(), (provider.authPrefix + apiKey).toUtf8());
    ordered_json body = ordered_json::object();
    body["model"] = model.toStdString();
    if (streamed)
        body["stream"] = true;
    body["messages"] = ordered_json::array({ordered_json{{"role", "user"}, {"content", renderedPrompt.toStdString()}}});
    body[provider.maxTokensField(model).toStdString()] = settings.maxTokens;
    p.body = QByteArray::fromStdString(body.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    return p;
}
} // namespace

QCoro::Task<QString> LlmService::exchangeWhole(CallState &state)
{
    const PreparedRequest prepared =
        prepare(state.settings, state.provider, state.model, state.apiKey, state.renderedPrompt, false);
    const int timeout = int(state.settings.timeoutSeconds);

    std::optional<ChatConnection::Answer> answer;
    std::exception_ptr failure;
    try {
        answer = co_await state.connection->postWhole(prepared.request, prepared.body, timeout);
    } catch (...) {
        failure = std::current_exception();
    }

    bool second = false;
    if (failure) {
        if (state.cancelled)
            throwCancelled();
        if (!shouldRetryAfterFailure(failure))
            std::rethrow_exception(failure);
        second = true;
    } else if (!state.cancelled
               && (answer->status == 429 || (answer->status >= 500 && answer->status <= 599)
                   || (answer->status >= 200 && answer->status <= 299 && LlmAnswerText::wholeBodyError(answer->body)))) {
        // A 2xx answer whose body reports the provider's failure is tried
        // again like a 5xx.
        // One second, cut short by cancel: after cancel no request leaves.
        state.cancelWake.emplace();
        auto wait = m_timers.start(1000ms, false, [wake = *state.cancelWake] {
            // The call goes on from the event loop, not inside this timer's callback.
            QTimer::singleShot(0, [wake] { wake.setValue(); });
        });
        co_await state.cancelWake->future();
        wait.reset();
        state.cancelWake.reset();
        if (state.cancelled)
            throwCancelled();
        second = true;
    }
    if (second) {
        answer.reset();
        failure = nullptr;
        try {
            answer = co_await state.connection->postWhole(prepared.request, prepared.body, timeout);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (state.cancelled)
                throwCancelled();
            std::rethrow_exception(failure);
        }
    }
    if (state.cancelled)
        throwCancelled();

    const QString text = Utf8StreamDecoder::decodeAll(answer->body);
    if (answer->status < 200 || answer->status > 299)
        throw LlmHttpException(answer->status, text);
    co_return extractWholeAnswer(text);
}

QCoro::Task<QString> LlmService::exchangeStreamed(CallState &state)
{
    const PreparedRequest prepared =
        prepare(state.settings, state.provider, state.model, state.apiKey, state.renderedPrompt, true);
    const int timeout = int(state.settings.timeoutSeconds);

    QString collected;
    Utf8StreamDecoder decoder;
    std::exception_ptr readerFailure;
    SseEventReader reader([&state, &collected](const QString &piece) {
        if (state.cancelled)
            return; // no piece after cancel
        collected += piece;
        if (state.onChunk)
            state.onChunk(piece);
    });
    auto onHead = [&reader](const QByteArray &contentType) { reader.setContentType(contentType); };
    auto onData = [&](const QByteArray &bytes) -> bool {
        if (state.cancelled)
            return false;
        try {
            reader.feedUtf8(decoder.feedBytes(bytes));
        } catch (...) {
            readerFailure = std::current_exception();
            return false;
        }
        return !state.cancelled && !reader.isDone();
    };

    ChatConnection::StreamEnd end;
    std::exception_ptr failure;
    try {
        end = co_await state.connection->postStreamed(prepared.request, prepared.body, timeout, onData, onHead);
    } catch (...) {
        failure = std::current_exception();
    }
    if (state.cancelled)
        throwCancelled();
    if (failure)
        std::rethrow_exception(failure);
    if (readerFailure)
        std::rethrow_exception(readerFailure);
    if (end.status < 200 || end.status > 299)
        throw LlmHttpException(end.status, Utf8StreamDecoder::decodeAll(end.errorBody));
    if (!end.stoppedByReader) {
        // The body ended without "[DONE]": its last line counts too (and a
        // whole body is read here).
        decoder.finish();
        reader.finish();
    }
    // Nothing to record or to call a success.
    if (collected.trimmed().isEmpty())
        throw StateError(QStringLiteral("LLM returned an empty response."));
    co_return collected;
}

QCoro::Task<LlmCallResult> LlmService::runCall(std::shared_ptr<CallState> state)
{
    // Start on the next turn of the event loop: the caller holds its handle
    // before the first chunk or the result can arrive.
    co_await QCoro::sleepFor(0ms);

    state->settings = m_settings.load();
    const AppSetting &settings = state->settings;
    const QString given = state->modelArgument.value_or(QString()).trimmed();
    state->model = given.isEmpty() ? settings.model : given;
    const LlmMode mode = LlmModes::fromText(settings.llmMode);
    const QList<LlmProvider> providers = LlmProviders::fromEnvironment();
    if (auto byId = LlmProviders::findById(providers, settings.providerId))
        state->provider = *byId;
    else if (auto byUrl = LlmProviders::findByBaseUrl(providers, settings.baseUrl))
        state->provider = *byUrl;
    else
        state->provider = LlmProvider::custom(settings.baseUrl);
    const QString callHash = LlmHash::compute(settings.baseUrl, state->model, state->promptName, state->renderedPrompt);
    LlmCallResult result{QString(), callHash, state->model, settings.baseUrl};

    if (mode == LlmMode::Replay) {
        const auto recorded = m_callRepository.findByHash(callHash);
        if (!recorded)
            throw StateError(QStringLiteral("Replay miss for call hash: ") + callHash);
        result.responseText = recorded->responseText.value_or(QString());
        if (state->streamed && state->onChunk && !result.responseText.isEmpty())
            state->onChunk(result.responseText);
        consoleLine(QStringLiteral("REPLAY"), state->promptName, callHash, result.responseText);
        co_return result;
    }

    const std::optional<QString> key = co_await m_secureStorage.readApiKeyForBaseUrl(settings.baseUrl);
    if (!key || key->isEmpty())
        throw StateError(QStringLiteral("Missing API key. Set it in Settings."));
    state->apiKey = *key;
    const QString modeText = LlmModes::toText(mode);

    // Steps 8 to 11; any failure writes the "error" line and fails the call.
    auto connection = new ChatConnection(m_timers);
    state->connection = connection;
    const auto startedAt = m_timers.now();
    const auto elapsedMs = [this, startedAt] { return qint64((m_timers.now() - startedAt).count()); };
    qint64 latencyMs = 0;
    std::exception_ptr failure;
    try {
        if (state->cancelled)
            throwCancelled();
        if (state->streamed)
            result.responseText = co_await exchangeStreamed(*state);
        else
            result.responseText = co_await exchangeWhole(*state);
        latencyMs = elapsedMs();

        std::optional<ValidationResult> verdict;
        if (state->schema)
            verdict = m_schemaValidator.validateJson(result.responseText, *state->schema);

        if (mode == LlmMode::LiveRecord) {
            LlmCallInsert record;
            record.action = state->context.action;
            record.baseUrl = settings.baseUrl;
            record.callHash = callHash;
            record.courseVersionId = state->context.courseVersionId;
            record.kpKey = state->context.kpKey;
            record.latencyMs = latencyMs;
            record.mode = modeText;
            record.model = state->model;
            record.parseError = verdict ? verdict->error : std::nullopt;
            record.parseValid = verdict ? std::optional<bool>(verdict->isValid) : std::nullopt;
            record.promptName = state->promptName;
            record.renderedPrompt = state->renderedPrompt;
            if (verdict && verdict->json)
                record.responseJson = QString::fromStdString(
                    verdict->json->dump(-1, ' ', false, ordered_json::error_handler_t::replace));
            record.responseText = result.responseText;
            record.sessionId = state->context.sessionId;
            record.studentId = state->context.studentId;
            record.teacherId = state->context.teacherId;
            m_callRepository.insert(record);
        }

        LlmLogLine line;
        line.action = state->context.action;
        line.baseUrl = settings.baseUrl;
        line.courseVersionId = state->context.courseVersionId;
        line.kpKey = state->context.kpKey;
        line.mode = modeText;
        line.model = state->model;
        line.promptName = state->promptName;
        line.sessionId = state->context.sessionId;
        line.status = QStringLiteral("ok");
        line.teacherId = state->context.teacherId;
        line.callHash = callHash;
        line.latencyMs = latencyMs;
        line.parseValid = verdict ? std::optional<bool>(verdict->isValid) : std::nullopt;
        line.parseError = verdict ? verdict->error : std::nullopt;
        line.renderedChars = state->renderedPrompt.size();
        line.responseChars = result.responseText.size();
        line.studentId = state->context.studentId;
        co_await m_logRepository.appendEntry(line);
    } catch (...) {
        failure = std::current_exception();
        latencyMs = elapsedMs();
    }
    // The connection closes when the call ends, whatever the outcome.
    state->connection = nullptr;
    connection->abort();
    connection->deleteLater();

    if (failure) {
        LlmLogLine line;
        line.action = state->context.action;
        line.baseUrl = settings.baseUrl;
        line.courseVersionId = state->context.courseVersionId;
        line.kpKey = state->context.kpKey;
        line.mode = modeText;
        line.model = state->model;
        line.promptName = state->promptName;
        line.sessionId = state->context.sessionId;
        line.status = QStringLiteral("error");
        line.teacherId = state->context.teacherId;
        line.callHash = callHash;
        line.latencyMs = latencyMs;
        line.parseError = errorText(failure);
        line.renderedChars = state->renderedPrompt.size();
        line.studentId = state->context.studentId;
        co_await m_logRepository.appendEntry(line);
        std::rethrow_exception(failure);
    }

    consoleLine(QStringLiteral("LIVE"), state->promptName, callHash, result.responseText);
    co_return result;
}
