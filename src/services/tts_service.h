#pragma once

#include <QCoro/QCoroTask>
#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QAudioOutput;
class QMediaPlayer;
class QNetworkAccessManager;
class SecureStorageService;
class SettingsRepository;
class TimerSource;
class TtsLogRepository;

// A chunk's audio fetched ahead of its turn.
struct TtsPrefetchedAudio {
    QString file;      // temporary MP3 file; playPrefetched deletes it
    QString text;      // the spoken text, trimmed
    int textLength = 0;
    qint64 sessionId = 0;
};

// Speech output: synthesis, the serial playback queue and per-message audio.
class TtsService : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRequestTimeout{30000};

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
    TtsService(SecureStorageService &secureStorage, SettingsRepository &settings, TtsLogRepository &logRepository,
               TimerSource &timers, QNetworkAccessManager *network, QObject *parent = nullptr);
    ~TtsService() override;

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

private:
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
    // One player for the live queue, one for replaying saved message audio.
    QMediaPlayer *m_player = nullptr;
    QAudioOutput *m_output = nullptr;
    QMediaPlayer *m_replayPlayer = nullptr;
    QAudioOutput *m_replayOutput = nullptr;

    // Advanced together, only by stop().
    quint64 m_queueGeneration = 0;
    quint64 m_playbackGeneration = 0;
    // What the most recent request was sent to; its log lines carry them.
    QString m_lastBaseUrl;
    QString m_lastModel;
    QString m_lastVoice;
};
