#include "llm/llm_service.h"

#include "core/errors.h"
#include "core/worker_thread.h"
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
#include <QDateTime>
#include <QNetworkRequest>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Developers' console lines (every model answer): off unless turned on with
// QT_LOGGING_RULES="brightlore.llm.info=true".
Q_LOGGING_CATEGORY(lcLlm, "brightlore.llm", QtWarningMsg)

namespace {
// Characters a provider's text loses before it is shown: controls (line
// breaks become spaces) and the marks that reorder the text around them.
bool isBidiControl(char32_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F
           || c == 0x061C;
}

// A provider's text as an error message shows it: without controls, cut to
// 300 UTF-16 units at the end of a whole character (a grapheme).
QString shownPart(const QString &text)
{
    QString clean;
    clean.reserve(std::min<qsizetype>(text.size(), 4 * LlmHttpException::kShownBodyChars));
    bool space = false;
    for (const char32_t c : QStringView(text).toUcs4()) {
        if (clean.size() > LlmHttpException::kShownBodyChars + 8)
            break;
        if (c == u'\n' || c == u'\r' || c == u'\t' || c == 0x2028 || c == 0x2029) {
            space = !clean.isEmpty();
            continue;
        }
        if (QChar::category(c) == QChar::Other_Control || isBidiControl(c))
            continue;
        if (space && !QChar::isSpace(c))
            clean += u' ';
        space = false;
        if (QChar::requiresSurrogates(c)) {
            clean += QChar(QChar::highSurrogate(c));
            clean += QChar(QChar::lowSurrogate(c));
        } else {
            clean += QChar(char16_t(c));
        }
    }
    const int limit = LlmHttpException::kShownBodyChars;
    if (clean.size() <= limit)
        return clean;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, clean);
    graphemes.setPosition(limit);
    if (!graphemes.isAtBoundary())
        graphemes.toPreviousBoundary();
    const qsizetype cut = std::max<qsizetype>(graphemes.position(), 0);
    return clean.left(cut) + QStringLiteral("...");
}

// A body made of markup (an HTML error page), empty, or cut in the middle of
// its text says nothing the status line does not say better.
bool saysNothing(const QString &body, bool cut)
{
    const QStringView trimmed = QStringView(body).trimmed();
    return cut || trimmed.isEmpty() || trimmed.startsWith(u'<');
}
} // namespace

LlmHttpException::LlmHttpException(int statusCode, const QString &body, const QString &reason, bool cut,
                                   const QString &waitAsked)
    : AppException(QStringLiteral("HTTP %1: ").arg(statusCode)
                   + shownPart(LlmAnswerText::errorMessage(body).value_or(
                       saysNothing(body, cut) && !reason.trimmed().isEmpty() ? reason : body))
                   + waitText(waitAsked)),
      m_statusCode(statusCode), m_body(body)
{
}

QString LlmHttpException::waitText(const QString &waitAsked)
{
    if (waitAsked.isEmpty())
        return QString();
    // The screens translate the form through the message table.
    return QStringLiteral(" The provider asks to wait %1 s before trying again.").arg(waitAsked);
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
    RetryWaitCallback onRetryWait;

    // Resolved at the start of the call.
    AppSetting settings;
    QString model;
    LlmProvider provider;
    QString apiKey;

    // Cancellation: the flag only goes from false to true. The same for a
    // worker writing the call record.
    bool cancelled = false;
    std::shared_ptr<std::atomic<bool>> cancelledForWorker = std::make_shared<std::atomic<bool>>(false);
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

// The wait before the second attempt of a whole call: what the answer's
// Retry-After asks, in seconds or as an HTTP date, and never less than
// kMinRetryWait (a 0 or a date gone by would repeat the request at once);
// kMinRetryWait when it asks nothing readable. A wait past kMaxRetryWait is
// not waited: the call fails with the provider's text and the wait asked.
constexpr std::chrono::milliseconds kMinRetryWait = 1000ms;
constexpr std::chrono::milliseconds kMaxRetryWait = 30000ms;

struct RetryWait {
    std::chrono::milliseconds wait = kMinRetryWait;
    QString tooLong; // the seconds asked, when past kMaxRetryWait
};

RetryWait retryWait(const QByteArray &retryAfter)
{
    const QByteArray value = retryAfter.trimmed();
    if (value.isEmpty())
        return {};
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        QByteArray digits = value;
        while (digits.size() > 1 && digits.front() == '0')
            digits.remove(0, 1);
        // More digits than the cap needs ask for more than it.
        if (digits.size() > 5 || digits.toLongLong() * 1000 > kMaxRetryWait.count())
            return {kMaxRetryWait, QString::fromLatin1(digits.left(24))};
        return {std::max(std::chrono::milliseconds(digits.toLongLong() * 1000), kMinRetryWait), {}};
    }
    // Qt reads the three HTTP date forms for the Last-Modified header.
    QNetworkRequest parser;
    parser.setRawHeader("Last-Modified", value);
    const QDateTime date = parser.header(QNetworkRequest::LastModifiedHeader).toDateTime();
    if (!date.isValid())
        return {};
    const qint64 ms = QDateTime::currentDateTimeUtc().msecsTo(date);
    if (ms > kMaxRetryWait.count())
        return {kMaxRetryWait, QString::number((ms + 999) / 1000)};
    return {std::max(std::chrono::milliseconds(ms), kMinRetryWait), {}};
}

// An error answer's body as text; one cut at the cap loses the start of a
// character it may end with.
QString errorBodyText(const QByteArray &body, bool cut)
{
    if (!cut)
        return Utf8StreamDecoder::decodeAll(body);
    Utf8StreamDecoder decoder;
    return decoder.feed(body);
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
                                                   const std::optional<nlohmann::json> &schema,
                                                   RetryWaitCallback onRetryWait)
{
    auto state = std::make_shared<CallState>();
    state->onRetryWait = std::move(onRetryWait);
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
        s->cancelledForWorker->store(true);
        if (s->connection)
            s->connection->abort();
        if (s->cancelWake) {
            // Wakes the wait between attempts from the event loop, not from inside
            // the caller's cancel().
            QTimer::singleShot(0, [wake = *s->cancelWake] { wake.setValue(); });
        }
    };
    return RequestHandle<LlmCallResult>::fromTask(runCall(std::move(state)), std::move(cancel));
}

LlmProviderError::LlmProviderError(const QString &providerMessage, const QString &waitAsked)
    : AppException(shownPart(providerMessage) + LlmHttpException::waitText(waitAsked)),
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

// A prompt this long (one holding a multi-megabyte earlier answer) takes
// tens of milliseconds to hash, encode and copy: that is done on a worker.
constexpr qsizetype kLongPrompt = 64 * 1024;

QCoro::Task<PreparedRequest> prepareOffLoop(AppSetting settings, LlmProvider provider, QString model, QString apiKey,
                                            QString renderedPrompt, bool streamed)
{
    if (renderedPrompt.size() < kLongPrompt)
        co_return prepare(settings, provider, model, apiKey, renderedPrompt, streamed);
    auto work = [=] { return prepare(settings, provider, model, apiKey, renderedPrompt, streamed); };
    QCoro::Task<PreparedRequest> preparing = WorkerThread::run(std::move(work));
    co_return co_await std::move(preparing);
}

QCoro::Task<QString> callHashOffLoop(QString baseUrl, QString model, QString promptName, QString renderedPrompt)
{
    if (renderedPrompt.size() < kLongPrompt)
        co_return LlmHash::compute(baseUrl, model, promptName, renderedPrompt);
    auto work = [=] { return LlmHash::compute(baseUrl, model, promptName, renderedPrompt); };
    QCoro::Task<QString> hashing = WorkerThread::run(std::move(work));
    co_return co_await std::move(hashing);
}
} // namespace

QCoro::Task<QString> LlmService::exchangeWhole(CallState &state)
{
    QCoro::Task<PreparedRequest> preparing =
        prepareOffLoop(state.settings, state.provider, state.model, state.apiKey, state.renderedPrompt, false);
    const PreparedRequest prepared = co_await std::move(preparing);
    if (state.cancelled)
        throwCancelled();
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
        const RetryWait asked = retryWait(answer->retryAfter);
        if (!asked.tooLong.isEmpty()) {
            // Nobody waits that long in front of a screen: the provider's
            // text and the wait it asked for, at once.
            if (answer->status >= 200 && answer->status <= 299)
                throw LlmProviderError(*LlmAnswerText::wholeBodyError(answer->body), asked.tooLong);
            throw LlmHttpException(answer->status, errorBodyText(answer->body, answer->cut), answer->reason,
                                   answer->cut, asked.tooLong);
        }
        // The wait, cut short by cancel: after cancel no request leaves.
        state.cancelWake.emplace();
        auto wait = m_timers.start(asked.wait, false, [wake = *state.cancelWake] {
            // The call goes on from the event loop, not inside this timer's callback.
            QTimer::singleShot(0, [wake] { wake.setValue(); });
        });
        if (state.onRetryWait)
            state.onRetryWait(asked.wait);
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

    if (answer->status < 200 || answer->status > 299)
        throw LlmHttpException(answer->status, errorBodyText(answer->body, answer->cut), answer->reason, answer->cut);
    co_return extractWholeAnswer(Utf8StreamDecoder::decodeAll(answer->body));
}

QCoro::Task<QString> LlmService::exchangeStreamed(CallState &state)
{
    QCoro::Task<PreparedRequest> preparing =
        prepareOffLoop(state.settings, state.provider, state.model, state.apiKey, state.renderedPrompt, true);
    const PreparedRequest prepared = co_await std::move(preparing);
    if (state.cancelled)
        throwCancelled();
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
    if (end.status < 200 || end.status > 299) {
        // No second attempt here; a wait too long to be waited is named as
        // the whole exchange names it.
        const bool busy = end.status == 429 || (end.status >= 500 && end.status <= 599);
        throw LlmHttpException(end.status, errorBodyText(end.errorBody, end.cut), end.reason, end.cut,
                               busy ? retryWait(end.retryAfter).tooLong : QString());
    }
    if (!end.stoppedByReader) {
        // The body ended without "[DONE]": its last line counts too (and a
        // whole body is read here).
        decoder.finish();
        reader.finish();
    }
    LlmAnswerText::throwIfCut(reader.finishReason());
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
    QCoro::Task<QString> hashing =
        callHashOffLoop(settings.baseUrl, state->model, state->promptName, state->renderedPrompt);
    const QString callHash = co_await std::move(hashing);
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

        LlmCallInsert record;
        record.action = state->context.action;
        record.baseUrl = settings.baseUrl;
        record.callHash = callHash;
        record.courseVersionId = state->context.courseVersionId;
        record.kpKey = state->context.kpKey;
        record.latencyMs = latencyMs;
        record.mode = modeText;
        record.model = state->model;
        record.promptName = state->promptName;
        record.renderedPrompt = state->renderedPrompt;
        record.responseText = result.responseText;
        record.sessionId = state->context.sessionId;
        record.studentId = state->context.studentId;
        record.teacherId = state->context.teacherId;
        const bool recording = mode == LlmMode::LiveRecord;
        // Checking and encrypting a long answer takes long: it runs on a
        // worker thread while the event loop goes on.
        struct Checked {
            std::optional<ValidationResult> verdict;
            std::optional<LlmCallsCompanion> row;
        };
        Checked checked;
        if (state->schema || recording) {
            auto check = [&validator = m_schemaValidator, schema = state->schema, record, recording,
                          sealer = recording ? m_callRepository.sealer() : LogTextCipher::Sealer()]() mutable {
                Checked out;
                if (schema)
                    out.verdict = validator.validateJson(record.responseText, *schema);
                if (recording) {
                    record.parseError = out.verdict ? out.verdict->error : std::nullopt;
                    record.parseValid = out.verdict ? std::optional<bool>(out.verdict->isValid) : std::nullopt;
                    if (out.verdict && out.verdict->json)
                        record.responseJson = QString::fromStdString(
                            out.verdict->json->dump(-1, ' ', false, ordered_json::error_handler_t::replace));
                    out.row = LlmCallRepository::sealedRow(record, sealer);
                }
                return out;
            };
            QCoro::Task<Checked> checking = WorkerThread::run(std::move(check));
            checked = co_await std::move(checking);
        }
        // A call cancelled meanwhile records nothing: its record is not
        // written, or its write is undone.
        if (state->cancelled)
            throwCancelled();
        const std::optional<ValidationResult> &verdict = checked.verdict;
        if (checked.row) {
            QCoro::Task<void> storing =
                m_callRepository.storeOnWorker(std::move(*checked.row), state->cancelledForWorker);
            co_await std::move(storing);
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
