#pragma once

#include <QCoro/QCoroTask>
#include <QByteArray>
#include <QObject>
#include <QString>

#include "platform/audio_player.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class SecureStorageService;
class SettingsRepository;
class TimerSource;
class TtsLogRepository;
class TtsQueueStep;

// A chunk's audio fetched ahead of its turn.
struct TtsPrefetchedAudio {
    QString file;      // temporary MP3 file; playPrefetched deletes it
    QString text;      // the spoken text, trimmed
    int textLength = 0;
    qint64 sessionId = 0;
};

// One published state of the replay of saved message audio.
struct TtsPlaybackState {
    std::optional<qint64> messageId; // none: nothing is being replayed
    std::chrono::milliseconds position{0};
    std::optional<std::chrono::milliseconds> duration;
    bool isPlaying = false;
    bool isPaused = false; // paused by pauseReplay, not yet resumed or ended

    bool operator==(const TtsPlaybackState &) const = default;
};
Q_DECLARE_METATYPE(TtsPlaybackState)

// Speech output: synthesis, the serial playback queue and per-message audio.
class TtsService : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRequestTimeout{30000};
    // The most audio one chunk of text may bring back.
    static constexpr qint64 kMaxAudioBytes = 64 * 1024 * 1024;

    // The configuration of one synthesis request.
    struct TtsConfig {
        QString baseUrl;
        QString model;
        QString voice;
        std::optional<bool> stream; // sent only when present
    };

    TtsService(SecureStorageService &secureStorage, SettingsRepository &settings, TtsLogRepository &logRepository,
               QObject *parent = nullptr);
    // `network` may be null: the service then uses one of its own.
    // `players` makes the primary player, the replay player and each fallback
    // player; "tts_last.mp3" goes to `lastChunkFolder` (the documents folder
    // when empty).
    TtsService(SecureStorageService &secureStorage, SettingsRepository &settings, TtsLogRepository &logRepository,
               TimerSource &timers, QNetworkAccessManager *network, AudioPlayerFactory players = {},
               QString lastChunkFolder = {}, QObject *parent = nullptr);
    ~TtsService() override;

    static constexpr std::chrono::milliseconds kLoadTimeout{8000};
    static constexpr std::chrono::milliseconds kStartWatchdog{3000};
    static constexpr qint64 kStartedPositionMs = 20;

    using CompleteCallback = std::function<void(bool)>;
    using PlaybackStartCallback = std::function<void(std::optional<std::chrono::milliseconds>)>;

    // Queues one chunk: synthesis, message audio, playback, strictly after the
    // chunks queued before it. Returns at once.
    void enqueue(QString text, QString audioDirectory, std::optional<qint64> messageId, CompleteCallback onComplete,
                 PlaybackStartCallback onPlaybackStart, qint64 sessionId);
    // Queues the playback of prefetched audio; true when it played to its end.
    QCoro::Task<bool> playPrefetched(TtsPrefetchedAudio audio, CompleteCallback onComplete,
                                     PlaybackStartCallback onPlaybackStart);
    void pause();
    void resume();
    // The speaker is made ready before the first chunk of a process plays.
    void prepareOutput();

    // The configuration of the settings row, or none when no synthesis is
    // possible (no model, or a provider without a speech endpoint we know).
    std::optional<TtsConfig> resolveTtsConfig() const;

    // Fetches a chunk's audio now, outside the queue, appends it to the
    // message audio and keeps it in a temporary file for playPrefetched.
    QCoro::Task<std::optional<TtsPrefetchedAudio>> prefetchAudio(QString text, QString audioDirectory,
                                                                 std::optional<qint64> messageId, qint64 sessionId);

    // Makes everything queued or fetched so far stale.
    QCoro::Task<void> stop(qint64 sessionId);

    static QString buildMessageAudioPath(const QString &directory, qint64 messageId);

    // Replay of a message's saved audio on its own player, beside live speech.
    // Returns once playback has started, failed or timed out; never throws.
    static constexpr std::chrono::milliseconds kReplayPlayTimeout{20000};
    QCoro::Task<void> playSavedAudio(qint64 messageId, QString path, qint64 sessionId);
    QCoro::Task<void> pauseReplay();
    QCoro::Task<void> resumeReplay();
    QCoro::Task<void> stopReplay(qint64 sessionId);
    TtsPlaybackState replayState() const { return m_replay; }

signals:
    // Every replay state, as it is published.
    void playbackStream(const TtsPlaybackState &state);

private:
    // Waits for a load of `file` (bounded); the error text, or none on success.
    QCoro::Task<std::optional<QString>> loadInto(AudioPlayer *player, QString file);
    // Starts playback and waits for the play operation (bounded).
    QCoro::Task<std::optional<QString>> startAndWait(AudioPlayer *player, std::chrono::milliseconds bound);
    void attachReplayListeners();
    void emitReplayState();
    QCoro::Task<void> runChunk(std::shared_ptr<TtsQueueStep> previous, std::shared_ptr<TtsQueueStep> self,
                               QString text, QString audioDirectory, std::optional<qint64> messageId,
                               CompleteCallback onComplete, PlaybackStartCallback onPlaybackStart, qint64 sessionId);
    QCoro::Task<void> playChunk(QString text, QString audioDirectory, std::optional<qint64> messageId,
                                CompleteCallback onComplete, PlaybackStartCallback onPlaybackStart, qint64 sessionId,
                                quint64 generation);
    QCoro::Task<bool> playFile(QString file, PlaybackStartCallback onStart, QString label,
                               quint64 playbackGeneration);
    QCoro::Task<bool> playWithPlayer(AudioPlayer *player, QString file, PlaybackStartCallback onStart, QString label);
    void attachDiagnostics(AudioPlayer &player, const QString &label);
    void writeLastChunk(const QByteArray &bytes) const;
    QCoro::Task<std::optional<QByteArray>> requestAudio(QString text, qint64 sessionId);
    static void appendMessageAudio(const QString &directory, const QByteArray &bytes, qint64 messageId);
    // A new owner-only file in the user's private folder; none when it cannot
    // be written.
    static std::optional<QString> writeTemporaryChunk(const QByteArray &bytes);

    SecureStorageService &m_secureStorage;
    SettingsRepository &m_settings;
    TtsLogRepository &m_logRepository;
    TimerSource &m_timers;
    QNetworkAccessManager *m_network = nullptr;
    AudioPlayerFactory m_playerFactory;
    QString m_lastChunkFolder;
    // One player for the live queue, one for replaying saved message audio.
    std::unique_ptr<AudioPlayer> m_player;
    std::unique_ptr<AudioPlayer> m_replayPlayer;
    // Completes when the most recently queued task has run.
    std::shared_ptr<TtsQueueStep> m_tail;

    TtsPlaybackState m_replay;
    // Advanced by each playSavedAudio: a replay that was replaced meanwhile
    // leaves the state to its successor.
    quint64 m_replayTicket = 0;

    // Advanced together, only by stop().
    quint64 m_queueGeneration = 0;
    quint64 m_playbackGeneration = 0;
    // What the most recent request was sent to; its log lines carry them.
    QString m_lastBaseUrl;
    QString m_lastModel;
    QString m_lastVoice;
};
