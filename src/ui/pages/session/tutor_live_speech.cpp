#include "ui/pages/session/tutor_live_speech.h"

#include "app/app_context.h"
#include "db/app_database.h"
#include "llm/request_handle.h"
#include "services/shell/app_services.h"
#include "llm/llm_log_repository.h"
#include "services/tutoring/session_service.h"
#include "services/shell/settings_repository.h"
#include "state/settings_controller.h"
#include "platform/timer_source.h"

#include <QFile>
#include <QPointer>

#include <algorithm>
#include <cmath>

using namespace std::chrono_literals;

// The answer text as the engine hands it over, kept apart from the screen so
// the request's completion can store it after the screen has gone.
struct TutorLiveSpeech::CollectedAnswer {
    std::optional<qint64> messageId;
    QString text;
};

namespace {
int toInt(qint64 value)
{
    const qint64 low = INT_MIN;
    const qint64 high = INT_MAX;
    return int(std::clamp(value, low, high));
}

bool isIdeograph(char32_t c)
{
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF);
}

void removeFile(const TtsPrefetchedAudio &audio)
{
    if (!audio.file.isEmpty() && QFile::exists(audio.file))
        QFile::remove(audio.file);
}
} // namespace

TutorLiveSpeech::TutorLiveSpeech(Host host, QObject *parent)
    : QObject(parent), m_host(std::move(host)), m_timers(&TimerSource::system())
{
}

TutorLiveSpeech::~TutorLiveSpeech()
{
    _cancelTimers();
    _dropPrefetched();
}

AppServices *TutorLiveSpeech::services() const { return AppContext::services(); }

std::chrono::milliseconds TutorLiveSpeech::now() const { return m_timers->now(); }

void TutorLiveSpeech::_cancelTimers()
{
    for (std::unique_ptr<TimerHandle> *timer : {&m_ttsGateTimer, &m_wordTimer, &m_displayFlushTimer, &m_prefetchTimer})
        if (*timer)
            (*timer)->cancel();
    m_displayFlushArmed = false;
}

void TutorLiveSpeech::_resetPlayback(bool stopped)
{
    // Shared by a fresh answer (stopped = false) and a stop (stopped = true).
    m_ttsOutstandingChunks = 0;
    m_ttsFlushPending = false;
    m_ttsChunkInFlight = false;
    m_ttsPlaying = false;
    m_ttsPaused = false;
    m_ttsPausedAt.reset();
    m_ttsPreparing = false;
    m_ttsStopped = stopped;
    m_prefetchWindowOpen = false;
    m_prefetchInProgress = false;
    _dropPrefetched();
}

void TutorLiveSpeech::_dropPrefetched()
{
    // Audio fetched ahead and never played is of no further use.
    if (m_prefetchedAudio)
        removeFile(*m_prefetchedAudio);
    m_prefetchedAudio.reset();
    m_prefetchedChunk.reset();
}

void TutorLiveSpeech::setLiveTtsEnabled(bool on)
{
    if (m_liveTtsEnabled == on)
        return;
    m_liveTtsEnabled = on;
    if (!on) {
        if (m_host.showRevealed)
            m_host.showRevealed(std::nullopt, std::nullopt);
        (void)_stopLiveTts();
    } else if (AppServices *s = services()) {
        // Ready to speak by the time the first answer comes.
        s->ttsService().prepareOutput();
    }
    rebuild();
}

// ---- the engine's callbacks -----------------------------------------------------------------

void TutorLiveSpeech::attachCallbacks(TutorActionArgs &args)
{
    m_attached.reset();
    if (!m_liveTtsEnabled)
        return;
    auto collected = std::make_shared<CollectedAnswer>();
    m_attached = collected;
    QPointer<TutorLiveSpeech> self(this);
    const quint64 answer = m_answer;
    args.onAssistantMessageCreated = [collected, self, answer](qint64 messageId) {
        collected->messageId = messageId;
        if (self && self->m_answer == answer && self->shown())
            self->_handleAssistantMessageCreated(messageId);
    };
    args.onChunk = [collected, self, answer](const QString &text) {
        collected->text += text;
        if (self && self->m_answer == answer && self->shown())
            self->_handleTtsChunk(text);
    };
}

void TutorLiveSpeech::watchRequest(const SharedFuture<LlmCallResult> &future)
{
    std::shared_ptr<CollectedAnswer> collected = std::exchange(m_attached, nullptr);
    if (!collected)
        return;
    // The reveal is the screen's; the row gets the whole answer as soon as
    // the request has completed.
    future.onFinished([collected, future] {
        if (future.isFailed() || !collected->messageId || collected->text.isEmpty())
            return;
        AppServices *s = AppContext::services();
        if (!s)
            return;
        try {
            s->database().updateChatMessageContent(*collected->messageId, collected->text);
        } catch (const std::exception &e) {
            qWarning("storing the answer failed: %s", e.what());
        }
    });
}

// ---- preparing and receiving ----------------------------------------------------------------

void TutorLiveSpeech::_prepareTts()
{
    ++m_answer;
    m_ttsChunker.reset();
    m_ttsPendingBuffer.clear();
    m_displayBuffer.clear();
    m_fullTextBuffer.clear();
    m_ttsQueue.clear();
    m_streamingAssistantMessageId.reset();
    m_ttsGateStarted = false;
    m_ttsGateOpen = false;
    _cancelTimers();
    m_ttsInitialDelayMs = 60000;
    m_ttsTextLeadMs = 1000;
    m_ttsAudioPath.reset();
    const std::optional<AppSetting> cached =
        AppContext::settings() ? AppContext::settings()->settings() : std::optional<AppSetting>();
    if (cached) {
        const AppSetting &row = *cached;
        m_ttsInitialDelayMs = toInt(row.ttsInitialDelayMs);
        m_ttsTextLeadMs = toInt(row.ttsTextLeadMs);
        if (row.ttsAudioPath)
            m_ttsAudioPath = row.ttsAudioPath->trimmed();
    }
    _resetPlayback(false);
    // The answer's first chunk must not find the speaker still being set up.
    if (m_liveTtsEnabled)
        if (AppServices *s = services())
            s->ttsService().prepareOutput();
    m_ttsStreamComplete = false;
    m_currentChunkDisplayed = false;
    m_wordTokens.clear();
    m_wordTokensShown = 0;
    m_wordStartTime.reset();
    m_wordDurationMs = 0;
    m_wordStreamingActive = false;
    m_finalWriteDone = false;
    if (m_host.showRevealed)
        m_host.showRevealed(std::nullopt, std::nullopt);
    if (m_liveTtsEnabled) {
        if (AppServices *s = services())
            (void)s->ttsService().stop(sessionId());
    }
    rebuild();
}

void TutorLiveSpeech::_handleAssistantMessageCreated(qint64 messageId)
{
    m_streamingAssistantMessageId = messageId;
    // From now on the row shows the reveal, not what the engine stores.
    if (m_liveTtsEnabled && !m_finalWriteDone && m_host.showRevealed && shown())
        m_host.showRevealed(messageId, m_displayBuffer);
    if (!m_displayBuffer.isEmpty())
        _scheduleDisplayFlush();
}

void TutorLiveSpeech::_handleTtsChunk(const QString &text)
{
    if (!m_liveTtsEnabled || text.isEmpty())
        return;
    if (m_ttsStopped) {
        m_fullTextBuffer += text;
        _appendDisplayChunk(text);
        return;
    }
    if (!m_ttsPreparing && !m_ttsPlaying && !m_ttsChunkInFlight) {
        m_ttsPreparing = true;
        rebuild();
    }
    m_fullTextBuffer += text;
    m_ttsPendingBuffer += text;
    if (!m_ttsGateStarted)
        _startGate();
    if (m_ttsGateOpen && !m_ttsChunkInFlight && !m_ttsPaused)
        _processPendingBuffer();
}

void TutorLiveSpeech::_startGate()
{
    m_ttsGateStarted = true;
    if (m_ttsInitialDelayMs > 0)
        m_ttsGateTimer = m_timers->start(std::chrono::milliseconds(m_ttsInitialDelayMs), false,
                                         [this] { _openTtsGate(); });
    else
        _openTtsGate();
}

void TutorLiveSpeech::_openTtsGate()
{
    if (m_ttsGateOpen)
        return;
    m_ttsGateOpen = true;
    _processPendingBuffer();
}

void TutorLiveSpeech::_processPendingBuffer()
{
    if (!m_ttsGateOpen || m_ttsChunkInFlight || m_ttsPaused || m_ttsPendingBuffer.isEmpty())
        return;
    const QString text = std::exchange(m_ttsPendingBuffer, QString());
    _emitTtsChunks(m_ttsChunker.addText(text, true));
}

void TutorLiveSpeech::_feedPendingToChunker()
{
    if (!m_ttsPendingBuffer.isEmpty())
        m_ttsChunker.addText(std::exchange(m_ttsPendingBuffer, QString()), false);
}

void TutorLiveSpeech::_emitTtsChunks(const QStringList &chunks)
{
    if (chunks.isEmpty())
        return;
    for (const QString &chunk : chunks) {
        const QString spoken = m_ttsSanitizer.sanitizeForTts(chunk);
        if (!spoken.trimmed().isEmpty()) {
            ++m_ttsOutstandingChunks;
            m_ttsQueue.push_back(TtsQueuedChunk{chunk, spoken});
        } else {
            // Nothing to say: shown at once, never spoken.
            _appendDisplayChunk(chunk);
        }
    }
    _drainTtsQueue();
}

// ---- speaking -----------------------------------------------------------------------------------

void TutorLiveSpeech::_drainTtsQueue()
{
    if (!m_liveTtsEnabled || m_ttsChunkInFlight || m_ttsPaused || m_ttsStopped)
        return;
    if (m_ttsQueue.empty()) {
        _maybeFinalizeDisplay();
        return;
    }
    AppServices *s = services();
    if (!s)
        return;
    const TtsQueuedChunk chunk = m_ttsQueue.front();
    m_ttsQueue.pop_front();
    m_ttsChunkInFlight = true;
    m_currentChunkDisplayed = false;
    s->ttsService().enqueue(chunk.spokenText, m_ttsAudioPath.value_or(QString()), m_streamingAssistantMessageId,
                            _onChunkComplete(chunk), _onChunkStart(chunk), sessionId());
}

// A chunk's reports count only while its answer is still the current one on
// a shown screen; later ones belong to an answer already replaced or stopped.
TtsService::CompleteCallback TutorLiveSpeech::_onChunkComplete(const TtsQueuedChunk &chunk)
{
    return [self = QPointer<TutorLiveSpeech>(this), answer = m_answer, chunk](bool) {
        if (self && self->m_answer == answer && self->shown())
            self->_handlePlaybackComplete(answer, chunk);
    };
}

TtsService::PlaybackStartCallback TutorLiveSpeech::_onChunkStart(const TtsQueuedChunk &chunk)
{
    return [self = QPointer<TutorLiveSpeech>(this), answer = m_answer,
            chunk](std::optional<std::chrono::milliseconds> duration) {
        if (self && self->m_answer == answer && self->shown())
            self->_handlePlaybackStart(answer, duration, chunk);
    };
}

void TutorLiveSpeech::_handlePlaybackStart(quint64 answer, std::optional<std::chrono::milliseconds> duration,
                                           const TtsQueuedChunk &chunk)
{
    if (answer != m_answer)
        return;
    _schedulePrefetchWindow(duration);
    m_ttsPlaying = true;
    m_ttsPaused = false;
    m_ttsPausedAt.reset();
    m_ttsPreparing = false;
    _startWordStreaming(duration, chunk.displayText, chunk.spokenText);
    rebuild();
}

void TutorLiveSpeech::_handlePlaybackComplete(quint64 answer, const TtsQueuedChunk &chunk)
{
    if (answer != m_answer)
        return;
    if (m_wordStreamingActive) {
        _finishWordStreaming();
    } else if (!m_currentChunkDisplayed) {
        // Its audio never started: the text shows at once.
        _appendDisplayChunk(chunk.displayText);
        m_currentChunkDisplayed = true;
    }
    m_ttsPlaying = false;
    m_ttsChunkInFlight = false;
    m_ttsPaused = false;
    m_ttsPausedAt.reset();
    if (m_prefetchTimer)
        m_prefetchTimer->cancel();
    m_prefetchWindowOpen = false;
    if (m_ttsStopped) {
        m_prefetchInProgress = false;
        _dropPrefetched();
        _maybeFinalizeDisplay();
        rebuild();
        return;
    }
    m_ttsOutstandingChunks = std::max(0, m_ttsOutstandingChunks - 1);
    _processPendingBuffer();
    // While a fetch ahead runs, the rest waits for it so the order holds.
    if (m_ttsFlushPending && !m_prefetchedAudio && !m_prefetchInProgress) {
        m_ttsFlushPending = false;
        _feedPendingToChunker();
        _emitTtsChunks(m_ttsChunker.flushComplete());
        _scheduleDisplayFlush();
    }
    _maybeFinalizeDisplay();
    if (!_playPrefetchedIfReady())
        _drainTtsQueue();
    rebuild();
}

void TutorLiveSpeech::_schedulePrefetchWindow(std::optional<std::chrono::milliseconds> duration)
{
    if (m_prefetchTimer)
        m_prefetchTimer->cancel();
    m_prefetchWindowOpen = false;
    if (!duration)
        return;
    const qint64 half = duration->count() / 2;
    if (half <= 0)
        return;
    const quint64 answer = m_answer;
    m_prefetchTimer = m_timers->start(std::chrono::milliseconds(half), false, [this, answer] {
        if (answer != m_answer)
            return;
        m_prefetchWindowOpen = true;
        if (m_ttsChunkInFlight)
            (void)_attemptPrefetch(m_ttsStreamComplete);
    });
}

QCoro::Task<> TutorLiveSpeech::_attemptPrefetch(bool forced)
{
    if (m_ttsStopped || m_prefetchInProgress || m_prefetchedAudio)
        co_return;
    _feedPendingToChunker();
    std::optional<QString> chunk;
    if (forced) {
        const QStringList rest = m_ttsChunker.flushComplete();
        if (!rest.isEmpty()) {
            chunk = rest.join(QString());
            m_ttsFlushPending = false;
        }
    } else {
        chunk = m_ttsChunker.prefetchChunk();
    }
    if (!chunk || chunk->trimmed().isEmpty())
        co_return;
    const QString spoken = m_ttsSanitizer.sanitizeForTts(*chunk);
    if (spoken.trimmed().isEmpty()) {
        _appendDisplayChunk(*chunk);
        co_return;
    }
    AppServices *s = services();
    if (!s)
        co_return;
    m_prefetchInProgress = true;
    QPointer<TutorLiveSpeech> self(this);
    const quint64 answer = m_answer;
    const std::optional<TtsPrefetchedAudio> audio = co_await s->ttsService().prefetchAudio(
        spoken, m_ttsAudioPath.value_or(QString()), m_streamingAssistantMessageId, sessionId());
    if (!self || answer != m_answer || m_ttsStopped || !shown()) {
        // Stopped, closed or another answer began: never spoken.
        if (audio)
            removeFile(*audio);
        co_return;
    }
    m_prefetchInProgress = false;
    ++m_ttsOutstandingChunks;
    const TtsQueuedChunk queued{*chunk, spoken};
    if (audio) {
        m_prefetchedAudio = *audio;
        m_prefetchedChunk = queued;
    } else {
        m_ttsQueue.push_back(queued);
    }
    // The chunk it was meant to follow may have finished already: then it
    // plays at once instead of waiting for a chunk that may never come.
    if (!m_ttsChunkInFlight && !m_ttsPaused) {
        if (!_playPrefetchedIfReady())
            _drainTtsQueue();
        rebuild();
    }
}

bool TutorLiveSpeech::_playPrefetchedIfReady()
{
    if (!m_prefetchedAudio || !m_prefetchedChunk)
        return false;
    AppServices *s = services();
    if (!s)
        return false;
    const TtsPrefetchedAudio audio = *std::exchange(m_prefetchedAudio, std::nullopt);
    const TtsQueuedChunk chunk = *std::exchange(m_prefetchedChunk, std::nullopt);
    m_ttsChunkInFlight = true;
    m_currentChunkDisplayed = false;
    (void)s->ttsService().playPrefetched(audio, _onChunkComplete(chunk), _onChunkStart(chunk));
    return true;
}

void TutorLiveSpeech::_flushTts()
{
    if (!m_liveTtsEnabled)
        return;
    if (m_ttsStopped) {
        m_ttsStreamComplete = true;
        _scheduleDisplayFlush();
        _maybeFinalizeDisplay();
        return;
    }
    m_ttsStreamComplete = true;
    _openTtsGate();
    if (m_ttsChunkInFlight || m_ttsPaused) {
        m_ttsFlushPending = true;
        if (m_prefetchWindowOpen)
            (void)_attemptPrefetch(true);
        return;
    }
    _processPendingBuffer();
    _emitTtsChunks(m_ttsChunker.flushComplete());
    _scheduleDisplayFlush();
    _maybeFinalizeDisplay();
}

// ---- the reveal -----------------------------------------------------------------------------------

QStringList TutorLiveSpeech::_tokenizeForStreaming(const QString &text)
{
    QStringList tokens;
    if (text.isEmpty())
        return tokens;
    QString word;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        char32_t code = text.at(i).unicode();
        qsizetype width = 1;
        if (QChar::isHighSurrogate(code) && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            width = 2;
        }
        const QString piece = text.mid(i, width);
        if (QChar::isSpace(code) || isIdeograph(code)) {
            if (!word.isEmpty())
                tokens << std::exchange(word, QString());
            tokens << piece;
        } else {
            word += piece;
        }
        i += width;
    }
    if (!word.isEmpty())
        tokens << word;
    return tokens;
}

int TutorLiveSpeech::_resolveDurationMs(std::optional<std::chrono::milliseconds> duration, int spokenTokens)
{
    if (duration && duration->count() >= 1)
        return int(std::min<qint64>(duration->count(), INT_MAX));
    if (spokenTokens > 0)
        return std::max(400, 220 * spokenTokens);
    return 0;
}

void TutorLiveSpeech::_startRevealTimer()
{
    if (m_wordTimer)
        m_wordTimer->cancel();
    m_wordTimer = m_timers->start(kRevealTick, true, [this] { _tickWordStreaming(); });
}

void TutorLiveSpeech::_startWordStreaming(std::optional<std::chrono::milliseconds> duration,
                                          const QString &displayText, const QString &spokenText)
{
    if (m_wordTimer)
        m_wordTimer->cancel();
    m_wordTokens = _tokenizeForStreaming(displayText);
    m_wordTokensShown = 0;
    m_wordDurationMs = _resolveDurationMs(duration, int(_tokenizeForStreaming(spokenText).size()));
    if (m_wordTokens.isEmpty()) {
        m_wordStreamingActive = false;
        _appendDisplayChunk(displayText);
        m_currentChunkDisplayed = true;
        return;
    }
    m_wordStreamingActive = true;
    m_ttsPaused = false;
    m_ttsPausedAt.reset();
    const int lead = m_ttsTextLeadMs > 0 ? std::min(m_ttsTextLeadMs, m_wordDurationMs) : 0;
    if (m_wordDurationMs > 0 && lead > 0) {
        const int k = int(std::floor(double(lead) / double(m_wordDurationMs) * double(m_wordTokens.size())));
        if (k > 0)
            _appendStreamingTokens(k);
    }
    m_wordStartTime = now() - std::chrono::milliseconds(lead);
    _startRevealTimer();
}

void TutorLiveSpeech::_tickWordStreaming()
{
    if (!m_wordStreamingActive || m_wordTokens.isEmpty() || !m_wordStartTime || m_ttsPaused) {
        if (m_wordTimer)
            m_wordTimer->cancel();
        return;
    }
    const qint64 elapsed = (now() - *m_wordStartTime).count();
    const qint64 d = std::max(1, m_wordDurationMs);
    const qint64 n = m_wordTokens.size();
    const qint64 zero = 0;
    const qint64 target = std::clamp(qint64(std::floor(double(elapsed) / double(d) * double(n))), zero, n);
    if (m_wordTokensShown < target)
        _appendStreamingTokens(int(target - m_wordTokensShown));
    if (elapsed >= d || m_wordTokensShown >= n)
        _finishWordStreaming();
}

void TutorLiveSpeech::_appendStreamingTokens(int k)
{
    if (k <= 0 || m_wordTokens.isEmpty())
        return;
    const int n = int(m_wordTokens.size());
    const int next = std::clamp(m_wordTokensShown + k, 0, n);
    if (next <= m_wordTokensShown)
        return;
    _appendDisplayChunk(m_wordTokens.mid(m_wordTokensShown, next - m_wordTokensShown).join(QString()));
    m_wordTokensShown = next;
}

void TutorLiveSpeech::_finishWordStreaming()
{
    if (m_wordTokens.isEmpty()) {
        if (m_wordTimer)
            m_wordTimer->cancel();
        m_wordStreamingActive = false;
        return;
    }
    _appendStreamingTokens(int(m_wordTokens.size()) - m_wordTokensShown);
    if (m_wordTimer)
        m_wordTimer->cancel();
    m_wordStreamingActive = false;
    m_ttsPaused = false;
    m_ttsPausedAt.reset();
    m_currentChunkDisplayed = true;
}

// ---- the display and the final write -----------------------------------------------------------------

void TutorLiveSpeech::_appendDisplayChunk(const QString &text)
{
    m_displayBuffer += text;
    _scheduleDisplayFlush();
}

void TutorLiveSpeech::_scheduleDisplayFlush()
{
    if (!m_streamingAssistantMessageId || m_displayFlushArmed)
        return;
    m_displayFlushArmed = true;
    m_displayFlushTimer = m_timers->start(kDisplayFlush, false, [this] {
        m_displayFlushArmed = false;
        (void)_flushDisplay();
    });
}

QCoro::Task<> TutorLiveSpeech::_flushDisplay()
{
    // The revealed text lives in the list only; after the final write or
    // with the switch off the row shows what is stored.
    if (!m_streamingAssistantMessageId || m_displayBuffer.isEmpty() || m_finalWriteDone || !m_liveTtsEnabled)
        co_return;
    if (m_host.showRevealed && shown())
        m_host.showRevealed(m_streamingAssistantMessageId, m_displayBuffer);
    co_return;
}

void TutorLiveSpeech::_maybeFinalizeDisplay()
{
    // Once per answer, and not while the last words are still being fetched.
    if (m_finalWriteDone || !m_ttsStreamComplete || m_ttsOutstandingChunks > 0 || !m_streamingAssistantMessageId
        || m_prefetchInProgress)
        return;
    m_finalWriteDone = true;
    if (m_displayFlushTimer)
        m_displayFlushTimer->cancel();
    m_displayFlushArmed = false;
    (void)_writeFinal(*m_streamingAssistantMessageId, m_fullTextBuffer);
}

QCoro::Task<> TutorLiveSpeech::_writeFinal(qint64 messageId, QString fullText)
{
    AppServices *s = services();
    if (!s)
        co_return;
    try {
        s->database().updateChatMessageContent(messageId, fullText);
    } catch (const std::exception &e) {
        qWarning("the final write of an answer failed: %s", e.what());
    }
    if (m_host.showRevealed && shown())
        m_host.showRevealed(std::nullopt, std::nullopt);
    LlmLogLine line = m_host.commitLine ? m_host.commitLine() : LlmLogLine();
    try {
        const AppSetting settings = s->settingsRepository().load();
        line.baseUrl = settings.baseUrl;
        line.model = settings.model;
    } catch (const std::exception &e) {
        qWarning("reading the settings for the log failed: %s", e.what());
    }
    line.sessionId = sessionId();
    line.mode = QStringLiteral("APP");
    line.promptName = QStringLiteral("stream_display");
    line.status = QStringLiteral("ui_commit");
    line.uiCommitOk = true;
    line.responseChars = fullText.size();
    QPointer<TutorLiveSpeech> self(this);
    try {
        co_await s->llmLogRepository().appendEntry(line);
    } catch (const std::exception &e) {
        qWarning("the commit line was not logged: %s", e.what());
    }
    if (self)
        emit committed();
}

// ---- pause, resume, stop -------------------------------------------------------------------------------

QCoro::Task<> TutorLiveSpeech::_pauseLiveTts()
{
    if (!m_ttsPlaying || m_ttsPaused)
        co_return;
    m_ttsPaused = true;
    m_ttsPausedAt = now();
    if (m_wordTimer)
        m_wordTimer->cancel();
    if (AppServices *s = services())
        s->ttsService().pause();
    if (shown())
        rebuild();
}

QCoro::Task<> TutorLiveSpeech::_resumeLiveTts()
{
    if (!m_ttsPaused)
        co_return;
    const std::optional<std::chrono::milliseconds> pausedAt = std::exchange(m_ttsPausedAt, std::nullopt);
    m_ttsPaused = false;
    if (m_wordStreamingActive && m_wordStartTime && pausedAt) {
        // The reveal goes on from where it stood.
        *m_wordStartTime += now() - *pausedAt;
        _startRevealTimer();
    }
    if (AppServices *s = services())
        s->ttsService().resume();
    if (shown())
        rebuild();
}

QCoro::Task<> TutorLiveSpeech::_stopLiveTts()
{
    if (m_wordStreamingActive)
        _finishWordStreaming();
    m_ttsQueue.clear();
    m_ttsPendingBuffer.clear();
    m_ttsChunker.reset();
    if (m_prefetchTimer)
        m_prefetchTimer->cancel();
    _resetPlayback(true);
    m_wordStreamingActive = false;
    if (m_wordTimer)
        m_wordTimer->cancel();
    QPointer<TutorLiveSpeech> self(this);
    const quint64 answer = m_answer;
    if (AppServices *s = services())
        co_await s->ttsService().stop(sessionId());
    if (!self)
        co_return;
    if (shown())
        rebuild();
    if (answer == m_answer)
        _maybeFinalizeDisplay();
}
