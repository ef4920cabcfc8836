#pragma once

#include "llm/request_handle.h"
#include "services/speech/tts_chunker.h"
#include "services/speech/tts_service.h"
#include "services/speech/tts_text_sanitizer.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class AppServices;
class TimerHandle;
class TimerSource;
struct LlmLogLine;
struct TutorActionArgs;
struct LlmCallResult;

// One chunk waiting for speech: the raw slice the reveal shows and the
// sanitised form sent for synthesis.
struct TtsQueuedChunk {
    QString displayText;
    QString spokenText;
};

// Live speech of the session screen: reads each tutor answer aloud chunk by
// chunk and reveals its text in step with the voice. The reveal is shown in
// the message list only; the stored row gets the whole answer.
class TutorLiveSpeech : public QObject {
    Q_OBJECT
public:
    // What the screen lends: its session, whether it is still shown, the
    // revealed text of a row (none: the stored content again) and the fixed
    // part of the "ui_commit" log line.
    struct Host {
        std::function<qint64()> sessionId;
        std::function<bool()> shown;
        std::function<void(std::optional<qint64> messageId, std::optional<QString> text)> showRevealed;
        std::function<LlmLogLine()> commitLine;
    };

    explicit TutorLiveSpeech(Host host, QObject *parent = nullptr);
    ~TutorLiveSpeech() override;

    // Tests drive the timers and the reveal clock by hand.
    void setTimerSource(TimerSource &timers) { m_timers = &timers; }

    bool liveTtsEnabled() const { return m_liveTtsEnabled; }
    // The switch: turning it off stops live speech; the stored content shows again.
    void setLiveTtsEnabled(bool on);
    // Speech output became unavailable: the switch goes off, nothing is stopped.
    void disable() { m_liveTtsEnabled = false; }

    bool ttsPlaying() const { return m_ttsPlaying; }
    bool ttsPaused() const { return m_ttsPaused; }
    bool ttsChunkInFlight() const { return m_ttsChunkInFlight; }
    bool ttsPreparing() const { return m_ttsPreparing; }
    bool ttsStopped() const { return m_ttsStopped; }
    bool ttsStreamComplete() const { return m_ttsStreamComplete; }
    bool ttsGateOpen() const { return m_ttsGateOpen; }
    int ttsOutstandingChunks() const { return m_ttsOutstandingChunks; }
    int queuedChunks() const { return int(m_ttsQueue.size()); }
    bool prefetchInProgress() const { return m_prefetchInProgress; }
    bool hasPrefetchedAudio() const { return m_prefetchedAudio.has_value(); }
    QString prefetchedFile() const { return m_prefetchedAudio ? m_prefetchedAudio->file : QString(); }
    QString displayBuffer() const { return m_displayBuffer; }
    QString fullTextBuffer() const { return m_fullTextBuffer; }
    int wordTokensShown() const { return m_wordTokensShown; }
    int wordTokenCount() const { return int(m_wordTokens.size()); }
    int wordDurationMs() const { return m_wordDurationMs; }
    bool finalWriteDone() const { return m_finalWriteDone; }

    // Fills the engine's callbacks of a turn run while the switch is on. The
    // answer's text is also collected apart from the screen, so that the
    // whole answer is stored when the request completes, even after the
    // screen was left.
    void attachCallbacks(TutorActionArgs &args);
    void watchRequest(const SharedFuture<LlmCallResult> &future);

    // ---- the operations ----------------------------------------------------------------
    void _prepareTts();
    void _handleAssistantMessageCreated(qint64 messageId);
    void _handleTtsChunk(const QString &text);
    void _flushTts();
    QCoro::Task<> _flushDisplay();
    QCoro::Task<> _pauseLiveTts();
    QCoro::Task<> _resumeLiveTts();
    QCoro::Task<> _stopLiveTts();

    static QStringList _tokenizeForStreaming(const QString &text);
    static int _resolveDurationMs(std::optional<std::chrono::milliseconds> duration, int spokenTokens);

    static constexpr int kFirstChunkMinChars = 3000;
    static constexpr int kNextChunkMinChars = 5000;
    static constexpr int kMaxTrailingWords = 10;
    static constexpr std::chrono::milliseconds kRevealTick{40};
    static constexpr std::chrono::milliseconds kDisplayFlush{80};

signals:
    // The speech group and the preparing notice follow these flags.
    void changed();
    // The "ui_commit" line of an answer has been written.
    void committed();

private:
    struct CollectedAnswer;
    AppServices *services() const;
    bool shown() const { return !m_host.shown || m_host.shown(); }
    qint64 sessionId() const { return m_host.sessionId ? m_host.sessionId() : 0; }
    std::chrono::milliseconds now() const;
    void rebuild() { emit changed(); }

    void _startGate();
    void _openTtsGate();
    void _processPendingBuffer();
    void _feedPendingToChunker();
    void _emitTtsChunks(const QStringList &chunks);
    void _drainTtsQueue();
    void _handlePlaybackStart(quint64 answer, std::optional<std::chrono::milliseconds> duration,
                              const TtsQueuedChunk &chunk);
    void _handlePlaybackComplete(quint64 answer, const TtsQueuedChunk &chunk);
    TtsService::CompleteCallback _onChunkComplete(const TtsQueuedChunk &chunk);
    TtsService::PlaybackStartCallback _onChunkStart(const TtsQueuedChunk &chunk);
    void _schedulePrefetchWindow(std::optional<std::chrono::milliseconds> duration);
    QCoro::Task<> _attemptPrefetch(bool forced);
    bool _playPrefetchedIfReady();
    void _startWordStreaming(std::optional<std::chrono::milliseconds> duration, const QString &displayText,
                             const QString &spokenText);
    void _tickWordStreaming();
    void _appendStreamingTokens(int k);
    void _finishWordStreaming();
    void _appendDisplayChunk(const QString &text);
    void _scheduleDisplayFlush();
    void _maybeFinalizeDisplay();
    QCoro::Task<> _writeFinal(qint64 messageId, QString fullText);
    void _dropPrefetched();
    void _resetPlayback(bool stopped);
    void _startRevealTimer();
    void _cancelTimers();

    Host m_host;
    TimerSource *m_timers;
    // Advanced by _prepareTts: reports of an earlier answer are ignored.
    quint64 m_answer = 0;

    bool m_liveTtsEnabled = false;
    TtsChunker m_ttsChunker{kFirstChunkMinChars, kNextChunkMinChars, kMaxTrailingWords};
    TtsTextSanitizer m_ttsSanitizer;
    QString m_ttsPendingBuffer;
    QString m_displayBuffer;
    QString m_fullTextBuffer;
    std::deque<TtsQueuedChunk> m_ttsQueue;
    int m_ttsOutstandingChunks = 0;
    std::unique_ptr<TimerHandle> m_ttsGateTimer;
    bool m_ttsGateStarted = false;
    bool m_ttsGateOpen = false;
    int m_ttsInitialDelayMs = 60000;
    int m_ttsTextLeadMs = 1000;
    std::optional<QString> m_ttsAudioPath;
    std::optional<qint64> m_streamingAssistantMessageId;
    bool m_ttsStreamComplete = false;
    bool m_ttsFlushPending = false;
    bool m_ttsChunkInFlight = false;
    bool m_ttsPlaying = false;
    bool m_ttsPaused = false;
    std::optional<std::chrono::milliseconds> m_ttsPausedAt;
    bool m_ttsPreparing = false;
    bool m_ttsStopped = false;
    bool m_currentChunkDisplayed = false;
    std::unique_ptr<TimerHandle> m_prefetchTimer;
    bool m_prefetchWindowOpen = false;
    bool m_prefetchInProgress = false;
    std::optional<TtsPrefetchedAudio> m_prefetchedAudio;
    std::optional<TtsQueuedChunk> m_prefetchedChunk;
    QStringList m_wordTokens;
    int m_wordTokensShown = 0;
    std::optional<std::chrono::milliseconds> m_wordStartTime;
    int m_wordDurationMs = 0;
    bool m_wordStreamingActive = false;
    std::unique_ptr<TimerHandle> m_wordTimer;
    std::unique_ptr<TimerHandle> m_displayFlushTimer;
    bool m_displayFlushArmed = false;
    // The answer of the run being started, until its request is watched.
    std::shared_ptr<CollectedAnswer> m_attached;
    // The final write runs once per answer.
    bool m_finalWriteDone = false;
};
