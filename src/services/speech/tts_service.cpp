/*
 * Turns text into speech over HTTP and plays it, and separately replays audio files saved earlier.
 * Live chunks form a chain of steps: each waits for the one before it, fetches its audio unless
 * that was prefetched, writes it to a temporary file, plays it and then releases the next.
 * Stopping raises two generation counters, and suspended work compares its own copy after waking
 * to see that it is stale. Replay has a second player, its own published state and a ticket
 * counter, so it does not pass through the queue. Failed requests are written to the speech log
 * and reach the caller as an empty result.
 */
#include "services/speech/tts_service.h"
#include "platform/curl_http.h"

#include "platform/capped_reply.h"
#include "platform/private_dir.h"
#include "platform/timer_source.h"
#include "services/shell/backend_connection.h"
#include "services/shell/bounded_reply.h"
#include "services/shell/secure_storage_service.h"
#include "services/shell/settings_repository.h"
#include "services/speech/tts_log_repository.h"

#include <QByteArrayList>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <coroutine>

// Player events, for finding faults in speech playback; off unless enabled
// (QT_LOGGING_RULES="brightlore.tts.debug=true").
Q_LOGGING_CATEGORY(lcTts, "brightlore.tts", QtWarningMsg)

// A one-time event a coroutine can wait for. The waiter is resumed from the
// event loop, never inside the call that finished the step, so whatever
// emitted the finishing signal is off the stack before the waiter goes on
// (and may dispose of the emitter).
class TtsQueueStep {
public:
    TtsQueueStep() = default;
    // Waiters keep a plain pointer to the step, so a step has to stay at one address and is shared
    // through shared_ptr instead of copied.
    TtsQueueStep(const TtsQueueStep &) = delete;
    TtsQueueStep &operator=(const TtsQueueStep &) = delete;

    // Gives a step that is already done, so that awaiting it does not suspend. The queue uses it
    // as the tail when there is nothing to wait for.
    static std::shared_ptr<TtsQueueStep> completed()
    {
        auto step = std::make_shared<TtsQueueStep>();
        step->m_done = true;
        return step;
    }

    bool done() const { return m_done; }

    // Later calls have no effect, so several sources (a signal, a timer) may race to finish the
    // same step and the first one wins.
    void finish()
    {
        if (m_done)
            return;
        m_done = true;
        if (m_waiter) {
            // The handle is copied into the timer callback, so the resume does not touch the step,
            // which may be gone by then.
            const std::coroutine_handle<> waiter = m_waiter;
            m_waiter = {};
            QTimer::singleShot(0, [waiter] { waiter.resume(); });
        }
    }

    // Holds a plain pointer: the awaiting coroutine must keep the step alive, as the callers here
    // do with a shared_ptr in their own frame.
    struct Awaiter {
        TtsQueueStep *step;
        bool await_ready() const noexcept { return step->m_done; }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { step->m_waiter = waiter; }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() noexcept { return Awaiter{this}; }

private:
    bool m_done = false;
    // There is room for one waiter, and a second await would overwrite the first. The queue keeps
    // to this because every new chunk replaces the tail it waits on.
    std::coroutine_handle<> m_waiter;
};

namespace {
// Whether the bytes begin as a sound file does: MP3 (a tag or a frame),
// ADTS AAC, WAV, Ogg, FLAC or an MP4 container.
bool hasAudioSignature(const QByteArray &body)
{
    // Reading past the end gives 0, so a body of one or two bytes fails the frame test instead of
    // reading out of bounds.
    const auto at = [&body](qsizetype i) { return i < body.size() ? quint8(body.at(i)) : 0; };
    // The frame test needs eleven set bits: FF FB passes because FB & E0 is E0, while FF 1B gives
    // 00 and fails. RIFF alone is not enough, since other formats share that container, so bytes 8
    // to 11 must also read WAVE.
    return body.startsWith("ID3")                            // MP3 with a tag
        || (at(0) == 0xFF && (at(1) & 0xE0) == 0xE0)         // MPEG or ADTS frame
        || (body.startsWith("RIFF") && body.mid(8, 4) == "WAVE") || body.startsWith("OggS")
        || body.startsWith("fLaC") || body.mid(4, 4) == "ftyp";
}

// Whether the bytes are plainly text: the start is UTF-8 with no control
// characters but line breaks and tabs. Compressed audio never is.
bool isPlainText(const QByteArray &body)
{
    // The first 512 bytes are enough to decide. An empty body passes the control character test
    // but skips the loop below, and so does not count as text.
    QByteArray head = body.left(512);
    for (const char c : head) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and look like a control character.
        const quint8 b = quint8(c);
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f') || b == 0x7F)
            return false;
    }
    // A character cut at the end of the sample does not count against it.
    for (int drop = 0; drop < 4 && !head.isEmpty(); ++drop) {
        // A UTF-8 character has at most four bytes, so a cut leaves at most three stray ones. The
        // four rounds test the sample whole and then one, two and three bytes shorter; bad bytes
        // further in still fail each round.
        if (QUtf8StringView(head).isValidUtf8())
            return true;
        head.chop(1);
    }
    return false;
}

bool declaresText(const QByteArray &contentType)
{
    // Parameters and letter case are dropped first: "Text/HTML; charset=utf-8" is compared as
    // "text/html". A missing type gives an empty string, which matches none of the tests.
    const QByteArray type = contentType.split(';').value(0).trimmed().toLower();
    return type.startsWith("text/") || type == "application/json" || type.endsWith("+json")
        || type == "application/xhtml+xml" || type == "application/xml" || type.endsWith("+xml");
}

// Why a 2xx speech answer is no audio, or nothing when it may be played. The
// bytes decide: a sound file's signature passes whatever the type says (many
// providers and proxies send none, or a label of their own); a text type or
// a body that is plainly text is the provider's message, not sound.
std::optional<QString> notAudio(const QByteArray &contentType, const QByteArray &body)
{
    // Must come before the type test, or real sound labelled as text would be refused.
    if (hasAudioSignature(body))
        return std::nullopt;
    const QString type = contentType.isEmpty() ? QStringLiteral("no type") : QString::fromLatin1(contentType);
    QString why = QStringLiteral("the answer is not audio (%1)").arg(type);
    // An empty body is refused whatever its type, with no provider text to quote.
    if (body.isEmpty())
        return why + u'.';
    // Bytes of an unknown kind pass here when neither the type nor the content says text; the
    // player then finds out whether it can play them.
    if (!declaresText(contentType) && !isPlainText(body))
        return std::nullopt;
    // At most 4096 bytes are searched for an error text and at most 500 characters of it are kept,
    // with line breaks folded to spaces so the reason stays on one line.
    const QString text = BackendConnection::extractError(QString::fromUtf8(body.left(4096))).value_or(QString());
    if (text.trimmed().isEmpty())
        return why + u'.';
    return why + QStringLiteral(": ") + text.simplified().left(500);
}

QString normalizeBaseUrl(const QString &baseUrl)
{
    QString url = baseUrl.trimmed();
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

} // namespace

// Passes empty values for the network, the player factory and the folder, which the full
// constructor replaces with its defaults.
TtsService::TtsService(SecureStorageService &secureStorage, SettingsRepository &settings,
                       TtsLogRepository &logRepository, QObject *parent)
    : TtsService(secureStorage, settings, logRepository, TimerSource::system(), nullptr, {}, {}, parent)
{
}

// A network manager created here belongs to this object; one that is passed in is not reparented,
// so its owner must keep it alive as long as the service.
TtsService::TtsService(SecureStorageService &secureStorage, SettingsRepository &settings,
                       TtsLogRepository &logRepository, TimerSource &timers, QNetworkAccessManager *network,
                       AudioPlayerFactory players, QString lastChunkFolder, QObject *parent)
    : QObject(parent)
    , m_secureStorage(secureStorage)
    , m_settings(settings)
    , m_logRepository(logRepository)
    , m_timers(timers)
    , m_network(network ? network : new CurlAccessManager(this))
    , m_playerFactory(players ? std::move(players) : AudioPlayerFactory(createQtAudioPlayer))
    , m_lastChunkFolder(lastChunkFolder.isEmpty()
                            ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                            : lastChunkFolder)
    , m_tail(TtsQueueStep::completed())
{
    // Queue and replay get separate players, so stopping one does not cut off the other.
    m_player = m_playerFactory();
    attachDiagnostics(*m_player, QStringLiteral("queue"));
    m_replayPlayer = m_playerFactory();
    attachReplayListeners();
}

TtsService::~TtsService() = default;

// Picks voice and stream flag from the provider id or the base URL. The siliconflow test comes
// first, so the id "openai" with a siliconflow URL still gets the siliconflow voice. An empty
// model or an unknown provider gives nothing, and no request is made.
std::optional<TtsService::TtsConfig> TtsService::resolveTtsConfig() const
{
    const AppSetting row = m_settings.load();
    const QString baseUrl = normalizeBaseUrl(row.baseUrl);
    const QString providerId = row.providerId.value_or(QString()).trimmed().toLower();
    const QString model = row.ttsModel.value_or(QString()).trimmed();
    if (model.isEmpty())
        return std::nullopt;
    // The base URL is tested as written: another letter case is no match.
    if (providerId == QLatin1String("siliconflow") || baseUrl.contains(QLatin1String("siliconflow")))
        return TtsConfig{baseUrl, model, QStringLiteral("FunAudioLLM/CosyVoice2-0.5B:alex"), false};
    if (providerId == QLatin1String("openai") || baseUrl.contains(QLatin1String("api.openai.com")))
        return TtsConfig{baseUrl, model, QStringLiteral("alloy"), std::nullopt};
    return std::nullopt;
}

// The name depends on the message alone, so the chunks of one message share a file: message 42
// gives "tts_message_42.mp3".
QString TtsService::buildMessageAudioPath(const QString &directory, qint64 messageId)
{
    return QDir(directory).filePath(QStringLiteral("tts_message_%1.mp3").arg(messageId));
}

// Gets the audio bytes for one text, or nothing. A missing configuration or key ends quietly,
// before there is anything to log; after that point each outcome writes one log line before the
// coroutine returns.
QCoro::Task<std::optional<QByteArray>> TtsService::requestAudio(QString text, qint64 sessionId)
{
    const std::optional<TtsConfig> config = resolveTtsConfig();
    if (!config)
        co_return std::nullopt;
    const std::optional<QString> key = co_await m_secureStorage.readApiKeyForBaseUrl(config->baseUrl);
    if (!key || key->trimmed().isEmpty())
        co_return std::nullopt;
    m_lastBaseUrl = config->baseUrl;
    m_lastModel = config->model;
    m_lastVoice = config->voice;

    TtsLogLine line{.baseUrl = m_lastBaseUrl,
                    .event = QString(),
                    .message = QString(),
                    .model = m_lastModel,
                    .sessionId = sessionId,
                    .statusCode = std::nullopt,
                    .textLength = text.size(),
                    .textSnippet = text,
                    .voice = m_lastVoice};

    // The ordered variant keeps the members in the order they are set here. The voice is left out
    // when blank and "stream" when the configuration has no value for it, so the provider's own
    // defaults apply.
    nlohmann::ordered_json body;
    body["model"] = config->model.toStdString();
    body["input"] = text.toStdString();
    body["response_format"] = "mp3";
    if (!config->voice.trimmed().isEmpty())
        body["voice"] = config->voice.toStdString();
    if (config->stream)
        body["stream"] = *config->stream;

    QNetworkRequest request(QUrl(config->baseUrl + QStringLiteral("/audio/speech")));
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Authorization", "Bearer " + key->trimmed().toUtf8());
    BoundedReply::requestIdentityEncoding(request);
    // A redirect is the answer: the key and the text never go to another address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The replace handler substitutes invalid UTF-8 in the body; the default handler would throw
    // from dump instead.
    QNetworkReply *reply = m_network->post(
        request, QByteArray::fromStdString(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
    // Deletes the reply through the event loop on every way out. The capped reader is declared
    // after it and so is destroyed first, while the reply still exists.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> guard(reply, [](QNetworkReply *r) { r->deleteLater(); });
    // Audio may be large, an error text may not; the bound covers the whole
    // exchange, the answer body included.
    CappedReply::Limits limits;
    limits.answerBytes = kMaxAudioBytes;
    limits.errorBytes = BoundedReply::kSmallAnswerBytes;
    limits.deadline = kRequestTimeout;
    CappedReply capped(reply, limits, m_timers);
    const CappedReply::End end = co_await capped;
    if (end == CappedReply::End::TooLarge) {
        // The status is known only if the head arrived before the limit was hit; otherwise the log
        // line carries none.
        line.statusCode = capped.headSeen() ? std::optional<qint64>(capped.status()) : std::nullopt;
        line.message = QStringLiteral("TTS request failed: ") + BoundedReply::tooLargeMessage(capped.limit());
        co_await m_logRepository.appendError(line);
        co_return std::nullopt;
    }
    if (end != CappedReply::End::Finished || !capped.answered()) {
        line.message = QStringLiteral("TTS request failed: ")
            + (end == CappedReply::End::PastDeadline
                   ? QStringLiteral("no complete answer within %1 seconds.").arg(kRequestTimeout.count() / 1000)
                   : capped.failureText());
        co_await m_logRepository.appendError(line);
        co_return std::nullopt;
    }
    const int status = capped.status();
    const QByteArray answer = capped.takeBody();
    // Read from the reply itself, which the guard still keeps alive. The trace id is added to the
    // log message so that a line can be matched with the provider's own records.
    const QString traceId = QString::fromUtf8(reply->rawHeader("x-siliconcloud-trace-id")).trimmed();
    const QString traceSuffix = traceId.isEmpty() ? QString() : QStringLiteral(" trace_id=") + traceId;
    line.statusCode = status;
    // Redirects end here too, since they are not followed: a 302 is logged as "HTTP 302: " plus
    // its body.
    if (status < 200 || status > 299) {
        line.message = QStringLiteral("HTTP %1: ").arg(status) + QString::fromUtf8(answer) + traceSuffix;
        co_await m_logRepository.appendError(line);
        co_return std::nullopt;
    }
    const QByteArray contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    // A 2xx status does not prove there is sound: a provider may answer 200 with a JSON error,
    // which would otherwise be saved and sent to the player.
    if (const auto why = notAudio(contentType, answer)) {
        line.message = QStringLiteral("TTS request failed: ") + *why + traceSuffix;
        co_await m_logRepository.appendError(line);
        co_return std::nullopt;
    }
    line.event = QStringLiteral("response");
    line.message = QStringLiteral("Received TTS audio bytes (%1).").arg(answer.size()) + traceSuffix;
    co_await m_logRepository.appendEvent(line);
    co_return answer;
}

// Adds one chunk to the end of the message's file, so the file grows in the order of these calls.
// Saving is a side result: when the folder or file cannot be used, it returns silently and
// playback goes on.
void TtsService::appendMessageAudio(const QString &directory, const QByteArray &bytes, qint64 messageId)
{
    if (!QDir().mkpath(directory))
        return;
    const QString path = buildMessageAudioPath(directory, messageId);
    // The tutor's words to one student: owner-only.
    PrivateDir::createOwnerOnlyFile(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(bytes);
    file.flush();
}

// Writes the bytes to a new file and returns its path; the caller has to remove it. Nothing is
// returned when the folder, a free name or the complete write fails.
std::optional<QString> TtsService::writeTemporaryChunk(const QByteArray &bytes)
{
    // The chunk is the user's spoken text as audio: it goes to a folder only
    // this user can reach, into a file nobody else created first.
    QString error;
    const QString folder = PrivateDir::runtimeDir(&error);
    if (folder.isEmpty()) {
        qWarning() << "Speech chunk not written:" << error;
        return std::nullopt;
    }
    qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The clock value is a starting point, not a guarantee: if tts_1000.mp3 is taken, tts_1001.mp3
    // is tried next, up to 1000 names.
    for (int attempt = 0; attempt < 1000; ++attempt, ++micros) {
        const QString path = QDir(folder).filePath(QStringLiteral("tts_%1.mp3").arg(micros));
        // The link test is needed as well because exists() follows links and reports false for one
        // whose target is missing.
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
            continue;
        if (!PrivateDir::createExclusive(path, &error))
            continue;
        QFile file(path);
        // A short write or failed flush counts as failure and removes the file, so a truncated
        // chunk is not handed to the player.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()
            || !file.flush()) {
            file.close();
            QFile::remove(path);
            return std::nullopt;
        }
        return path;
    }
    qWarning() << "Speech chunk not written:" << error;
    return std::nullopt;
}

// Fetches audio ahead of its turn without touching the player or the queue. The returned file
// passes to the caller, and playPrefetched removes it once it has been played or found stale.
QCoro::Task<std::optional<TtsPrefetchedAudio>> TtsService::prefetchAudio(QString text, QString audioDirectory,
                                                                         std::optional<qint64> messageId,
                                                                         qint64 sessionId)
{
    const QString spoken = text.trimmed();
    if (spoken.isEmpty())
        co_return std::nullopt;
    // Taken before the request, so a stop during the download changes the counter and the late
    // answer is dropped before anything is written.
    const quint64 generation = m_queueGeneration;
    const std::optional<QByteArray> audio = co_await requestAudio(spoken, sessionId);
    if (!audio || generation != m_queueGeneration)
        co_return std::nullopt;
    const QString folder = audioDirectory.trimmed();
    if (!folder.isEmpty() && messageId)
        appendMessageAudio(folder, *audio, *messageId);
    const std::optional<QString> file = writeTemporaryChunk(*audio);
    if (!file)
        co_return std::nullopt;
    co_return TtsPrefetchedAudio{*file, spoken, int(spoken.size()), sessionId};
}

// Both counters rise before the player is stopped, so whatever the stop sets off already sees
// itself as stale. The fresh tail lets chunks queued afterwards start without waiting for the old
// ones to unwind. Replay is not affected.
QCoro::Task<void> TtsService::stop(qint64 sessionId)
{
    Q_UNUSED(sessionId);
    ++m_queueGeneration;
    ++m_playbackGeneration;
    m_tail = TtsQueueStep::completed();
    m_player->stop();
    co_return;
}

void TtsService::pause()
{
    m_player->pause();
}

void TtsService::resume()
{
    m_player->play();
}

void TtsService::prepareOutput()
{
    m_player->prepareOutput();
}

void TtsService::attachDiagnostics(AudioPlayer &player, const QString &label)
{
    // The player is captured by reference, which holds because it is also the sender: its
    // connections end with it.
    connect(&player, &AudioPlayer::playerStateChanged, this, [label, &player](bool playing, AudioProcessingState state) {
        qCDebug(lcTts).noquote() << "tts player" << label << "playing" << playing << "state" << int(state) << "duration"
                           << (player.duration() ? player.duration()->count() : -1);
    });
    connect(&player, &AudioPlayer::playbackEvent, this,
            [label](const QString &event) { qCDebug(lcTts).noquote() << "tts player" << label << event; });
}

// Keeps a copy of the latest queued chunk under one fixed name, overwritten each time. Failing to
// write it does not stop playback.
void TtsService::writeLastChunk(const QByteArray &bytes) const
{
    if (m_lastChunkFolder.isEmpty())
        return;
    QDir().mkpath(m_lastChunkFolder);
    QFile file(QDir(m_lastChunkFolder).filePath(QStringLiteral("tts_last.mp3")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(bytes);
    file.flush();
}

// Puts a text at the end of the queue and returns without waiting for its playback. Blank text is
// dropped without calling either callback.
void TtsService::enqueue(QString text, QString audioDirectory, std::optional<qint64> messageId,
                         CompleteCallback onComplete, PlaybackStartCallback onPlaybackStart, qint64 sessionId)
{
    const QString spoken = text.trimmed();
    if (spoken.isEmpty())
        return;
    // Only the first start of the chunk passes, also over a fallback attempt.
    auto started = std::make_shared<bool>(false);
    // The flag is shared because the callback is copied on its way down to the player; a plain
    // bool in the lambda would be separate in each copy.
    PlaybackStartCallback once = [onPlaybackStart, started](std::optional<std::chrono::milliseconds> duration) {
        if (*started)
            return;
        *started = true;
        if (onPlaybackStart)
            onPlaybackStart(duration);
    };
    // The new step becomes the tail before the chunk runs. The coroutine starts inside this call,
    // so a callback from it that enqueues again must already find this step to wait on.
    auto previous = m_tail;
    auto self = std::make_shared<TtsQueueStep>();
    m_tail = self;
    runChunk(previous, self, spoken, audioDirectory, messageId, std::move(onComplete), std::move(once), sessionId);
}

QCoro::Task<void> TtsService::runChunk(std::shared_ptr<TtsQueueStep> previous, std::shared_ptr<TtsQueueStep> self,
                                       QString text, QString audioDirectory, std::optional<qint64> messageId,
                                       CompleteCallback onComplete, PlaybackStartCallback onPlaybackStart,
                                       qint64 sessionId)
{
    // QCoro tasks run at once up to their first suspension, so this is the generation at the time
    // of queuing, not at the time of playing.
    const quint64 generation = m_queueGeneration;
    co_await *previous;
    // An exception must not skip the finish below, or each later chunk would wait forever.
    try {
        co_await playChunk(text, audioDirectory, messageId, onComplete, onPlaybackStart, sessionId, generation);
    } catch (const std::exception &e) {
        qWarning() << "Speech chunk failed:" << e.what();
    }
    self->finish();
}

// Runs one chunk once its turn has come: request, save, write, play. The audio is requested only
// now; prefetchAudio is the way to have it ready earlier. A chunk made stale by a stop leaves at
// the next generation check without calling onComplete.
QCoro::Task<void> TtsService::playChunk(QString text, QString audioDirectory, std::optional<qint64> messageId,
                                        CompleteCallback onComplete, PlaybackStartCallback onPlaybackStart,
                                        qint64 sessionId, quint64 generation)
{
    const auto complete = [&onComplete](bool ok) {
        if (onComplete)
            onComplete(ok);
    };
    if (generation != m_queueGeneration)
        co_return;
    const std::optional<QByteArray> audio = co_await requestAudio(text, sessionId);
    if (!audio) {
        complete(false);
        co_return;
    }
    const QString folder = audioDirectory.trimmed();
    // Comes before the stale check, so audio that has already arrived is kept for the message even
    // if playback was stopped meanwhile. prefetchAudio checks first and drops it.
    if (!folder.isEmpty() && messageId)
        appendMessageAudio(folder, *audio, *messageId);
    if (generation != m_queueGeneration)
        co_return;
    const std::optional<QString> file = writeTemporaryChunk(*audio);
    if (!file)
        co_return;
    const quint64 playbackGeneration = m_playbackGeneration;
    // Used as a scope guard: the deleter removes the file on every way out, exceptions included.
    // It points into the optional above, which is declared earlier and therefore outlives it.
    const std::unique_ptr<const QString, void (*)(const QString *)> removeFile(
        &*file, [](const QString *path) { QFile::remove(*path); });
    if (generation != m_queueGeneration)
        co_return;
    bool ok = false;
    try {
        writeLastChunk(*audio);
        ok = co_await playFile(*file, onPlaybackStart, QStringLiteral("queue"), playbackGeneration);
    } catch (const std::exception &e) {
        qWarning() << "Speech chunk playback failed:" << e.what();
        ok = false;
    }
    complete(ok);
}

// Takes its place in the queue at the call, as enqueue does, but plays a file that already exists.
// Unlike a queued text, a stale one reports false to onComplete. A missing file also counts as a
// failure.
QCoro::Task<bool> TtsService::playPrefetched(TtsPrefetchedAudio audio, CompleteCallback onComplete,
                                             PlaybackStartCallback onPlaybackStart)
{
    const quint64 generation = m_queueGeneration;
    auto previous = m_tail;
    auto self = std::make_shared<TtsQueueStep>();
    m_tail = self;
    co_await *previous;
    const auto complete = [&onComplete](bool ok) {
        if (onComplete)
            onComplete(ok);
    };
    bool result = false;
    if (generation != m_queueGeneration) {
        // Stale before its turn: its file goes like every other chunk file.
        QFile::remove(audio.file);
        complete(false);
        self->finish();
        co_return false;
    }
    const quint64 playbackGeneration = m_playbackGeneration;
    if (QFileInfo::exists(audio.file)) {
        try {
            result = co_await playFile(audio.file, onPlaybackStart, QStringLiteral("prefetch"), playbackGeneration);
        } catch (const std::exception &e) {
            qWarning() << "Prefetched speech failed:" << e.what();
            result = false;
        }
    }
    complete(result);
    QFile::remove(audio.file);
    // Comes after the callback and the removal, so the next chunk starts when this one is fully
    // done.
    self->finish();
    co_return result;
}

// Tries the queue player first and, if that fails, plays the same file once more on a newly
// created player.
QCoro::Task<bool> TtsService::playFile(QString file, PlaybackStartCallback onStart, QString label,
                                       quint64 playbackGeneration)
{
    if (co_await playWithPlayer(m_player.get(), file, onStart, label))
        co_return true;
    // A stop also makes the first attempt return false. Without this test the fallback would start
    // the chunk again right after the user stopped it.
    if (playbackGeneration != m_playbackGeneration)
        co_return false;
    std::unique_ptr<AudioPlayer> fresh = m_playerFactory();
    attachDiagnostics(*fresh, QStringLiteral("fallback"));
    const bool ok = co_await playWithPlayer(fresh.get(), file, onStart, QStringLiteral("fallback"));
    // Disposed from the event loop: it may still be delivering a signal.
    fresh.release()->deleteLater();
    co_return ok;
}

// Loads and plays one file and returns true only when the player reports completion. The first
// outcome decides: completed, idle while not playing, or the watchdog running out before playback
// got going.
QCoro::Task<bool> TtsService::playWithPlayer(AudioPlayer *player, QString file, PlaybackStartCallback onStart,
                                             QString label)
{
    player->setVolume(1.0);
    if (const std::optional<QString> loadError = co_await loadInto(player, file)) {
        qCDebug(lcTts).noquote() << "tts player" << label << "load failed:" << *loadError;
        co_return false;
    }

    const std::optional<std::chrono::milliseconds> duration = player->duration();
    auto decision = std::make_shared<TtsQueueStep>();
    bool result = false;
    bool started = false;
    // The result is set before the step finishes, and later signals are ignored, so an idle state
    // that follows completion cannot turn success into failure.
    const auto decide = [&result, decision](bool ok) {
        if (decision->done())
            return;
        result = ok;
        decision->finish();
    };
    const QMetaObject::Connection positionWatch =
        connect(player, &AudioPlayer::positionChanged, this, [&, decision](qint64 positionMs) {
            // Playback counts as started once the position has passed the mark, not when play is
            // called, so a player that accepts the call but stays silent is still caught by the
            // watchdog.
            if (started || decision->done() || positionMs <= kStartedPositionMs)
                return;
            started = true;
            // Some back ends learn the length only once the audio flows.
            if (onStart)
                onStart(player->duration() ? player->duration() : duration);
        });
    const QMetaObject::Connection stateWatch =
        connect(player, &AudioPlayer::processingStateChanged, this, [&, player](AudioProcessingState state) {
            if (state == AudioProcessingState::Completed)
                decide(true);
            else if (state == AudioProcessingState::Idle && !player->playing())
                decide(false);
        });
    // The signals are connected before this call, so one emitted from inside it is not missed.
    player->play();
    // Once playback has passed the start mark the watchdog does nothing, so a
    // chunk paused after it started stays undecided until it ends or stops.
    std::unique_ptr<TimerHandle> watchdog = m_timers.start(kStartWatchdog, false, [&, player, decision] {
        if (decision->done() || started)
            return;
        // The watchers go first, so the signals caused by the stop below do not reach them.
        disconnect(positionWatch);
        disconnect(stateWatch);
        decide(false);
        player->stop();
    });
    co_await *decision;
    // Timer and signal handlers refer to locals of this coroutine, so they must be gone before it
    // returns.
    watchdog.reset();
    disconnect(positionWatch);
    disconnect(stateWatch);
    co_return result;
}

// Returns nothing on success and an error text on failure; an empty text from the player still
// counts as a failure.
QCoro::Task<std::optional<QString>> TtsService::loadInto(AudioPlayer *player, QString file)
{
    auto loaded = std::make_shared<TtsQueueStep>();
    // Starts as the timeout text, so the timer has only to finish the step; an answer from the
    // player overwrites it.
    std::optional<QString> error = QStringLiteral("load timed out");
    const QMetaObject::Connection loadWatch =
        connect(player, &AudioPlayer::loadFinished, this, [&error, loaded](bool ok, const QString &text) {
            if (loaded->done())
                return;
            error = ok ? std::nullopt : std::optional(text);
            loaded->finish();
        });
    std::unique_ptr<TimerHandle> loadTimer = m_timers.start(kLoadTimeout, false, [loaded] { loaded->finish(); });
    player->load(file);
    co_await *loaded;
    disconnect(loadWatch);
    co_return error;
}

// Waits until the player reports that playback started or failed to, not until the sound ends. It
// works like loadInto, with the time limit chosen by the caller.
QCoro::Task<std::optional<QString>> TtsService::startAndWait(AudioPlayer *player, std::chrono::milliseconds bound)
{
    auto started = std::make_shared<TtsQueueStep>();
    std::optional<QString> error = QStringLiteral("play timed out");
    const QMetaObject::Connection playWatch =
        connect(player, &AudioPlayer::playStarted, this, [&error, started](bool ok, const QString &text) {
            if (started->done())
                return;
            error = ok ? std::nullopt : std::optional(text);
            started->finish();
        });
    std::unique_ptr<TimerHandle> timer = m_timers.start(bound, false, [started] { started->finish(); });
    player->play();
    co_await *started;
    disconnect(playWatch);
    co_return error;
}

void TtsService::emitReplayState()
{
    emit playbackStream(m_replay);
}

// Connected once, for the life of the service: these handlers turn the replay player's signals
// into the published state.
void TtsService::attachReplayListeners()
{
    AudioPlayer *player = m_replayPlayer.get();
    connect(player, &AudioPlayer::positionChanged, this, [this](qint64 positionMs) {
        m_replay.position = std::chrono::milliseconds(positionMs);
        emitReplayState();
    });
    connect(player, &AudioPlayer::durationChanged, this, [this](qint64 durationMs) {
        // Zero or a negative length means that the duration is not known yet.
        m_replay.duration = durationMs > 0 ? std::optional(std::chrono::milliseconds(durationMs)) : std::nullopt;
        emitReplayState();
    });
    connect(player, &AudioPlayer::playerStateChanged, this, [this](bool playing, AudioProcessingState state) {
        m_replay.isPlaying = playing;
        if (playing)
            m_replay.isPaused = false;
        const bool ended = state == AudioProcessingState::Completed;
        if (ended || state == AudioProcessingState::Idle) {
            m_replay.isPlaying = false;
            m_replay.isPaused = false;
        }
        emitReplayState();
        // The end is published twice: first with the message id still set, so listeners can tell
        // which message ended, then without it. An idle state clears the flags but keeps the id.
        if (ended) {
            m_replay.messageId.reset();
            emitReplayState();
        }
    });
    connect(player, &AudioPlayer::playbackEvent, this,
            [](const QString &event) { qCDebug(lcTts).noquote() << "tts replay" << event; });
}

// Each call takes a new ticket and compares it after waiting. If message 9 is requested while
// message 7 is loading, the first call wakes with ticket 1 against 2 and leaves without touching
// the state or starting the player.
QCoro::Task<void> TtsService::playSavedAudio(qint64 messageId, QString path, qint64 sessionId)
{
    const quint64 ticket = ++m_replayTicket;
    co_await stopReplay(sessionId);
    // Published before loading, so listeners see the chosen message at once, at position zero and
    // not yet playing.
    m_replay = TtsPlaybackState{messageId, std::chrono::milliseconds(0), std::nullopt, false, false};
    emitReplayState();
    m_replayPlayer->setVolume(1.0);
    std::optional<QString> error = co_await loadInto(m_replayPlayer.get(), path);
    if (!error && ticket == m_replayTicket)
        error = co_await startAndWait(m_replayPlayer.get(), kReplayPlayTimeout);
    if (ticket != m_replayTicket) {
        // Another replay took the player over; the state is its own now.
        co_return;
    }
    if (error) {
        qCDebug(lcTts).noquote() << "tts replay of message" << messageId << "failed:" << *error;
        m_replay.messageId.reset();
        m_replay.position = std::chrono::milliseconds(0);
        m_replay.duration.reset();
        m_replay.isPlaying = false;
        emitReplayState();
    }
}

QCoro::Task<void> TtsService::stopReplay(qint64 sessionId)
{
    Q_UNUSED(sessionId);
    m_replayPlayer->stop();
    m_replay = TtsPlaybackState{};
    emitReplayState();
    co_return;
}

QCoro::Task<void> TtsService::pauseReplay()
{
    m_replayPlayer->pause();
    // Set here because the player's listener can clear the paused flag but does not set it. Doing
    // so after the pause call also overrides whatever signals from that call wrote.
    m_replay.isPaused = true;
    m_replay.isPlaying = false;
    emitReplayState();
    co_return;
}

// Clears the paused flag after the player has answered or the time limit has passed; the playing
// flag is left to the player's state signal.
QCoro::Task<void> TtsService::resumeReplay()
{
    if (const std::optional<QString> error = co_await startAndWait(m_replayPlayer.get(), kReplayPlayTimeout))
        qCDebug(lcTts).noquote() << "tts replay did not resume:" << *error;
    m_replay.isPaused = false;
    emitReplayState();
}
