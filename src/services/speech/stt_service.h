#pragma once

#include "platform/audio_recorder.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class SecureStorageService;
class SettingsRepository;
class TimerSource;
class TtsLogRepository;
struct TtsLogLine;

struct SttStartResult {
    bool started = false;
    bool permissionDenied = false;
    std::optional<QString> error;
};

struct SttTranscriptionResult {
    std::optional<QString> text;
    std::optional<QString> error;
    std::optional<int> statusCode;
    std::optional<QString> audioPath;
    bool isSuccess() const { return text && !text->trimmed().isEmpty(); }
};

struct SttSaveResult {
    bool ok = false;
    std::optional<QString> path;
    bool conversionFailed = false;
    std::optional<QString> error;
};

// Dictation: microphone takes with silence rejection, transcription and the
// voice message's MP3 file. Results come back as records; nothing throws.
class SttService : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kHeadTimeout{60000};
    // A body that brings nothing for this long fails the exchange.
    static constexpr std::chrono::milliseconds kBodyStallTimeout{60000};
    // The whole exchange ends after this many times the settings' time-out,
    // however the server keeps the connection busy.
    static constexpr int kDeadlineTimeouts = 5;
    // A transcription answer (or error text) larger than this is refused.
    static constexpr qint64 kMaxAnswerBytes = 1024 * 1024;
    static constexpr std::chrono::milliseconds kLevelInterval{120};

    struct SttConfig {
        QString baseUrl;
        QString model;
    };

    SttService(SecureStorageService &secureStorage, SettingsRepository &settings, TtsLogRepository &logRepository,
               QObject *parent = nullptr);
    // `network` may be null: the service then uses one of its own. A null
    // recorder means the real microphone.
    SttService(SecureStorageService &secureStorage, SettingsRepository &settings, TtsLogRepository &logRepository,
               TimerSource &timers, QNetworkAccessManager *network, std::unique_ptr<AudioRecorder> recorder,
               QObject *parent = nullptr);
    ~SttService() override;

    QCoro::Task<SttStartResult> startRecording(qint64 sessionId);
    QCoro::Task<SttTranscriptionResult> stopAndTranscribe(qint64 sessionId);
    QCoro::Task<void> cancelRecording(qint64 sessionId);
    QCoro::Task<SttTranscriptionResult> transcribeFile(QString file, qint64 sessionId);

    // Stores a kept take as the message's MP3 and deletes the take.
    QCoro::Task<SttSaveResult> saveMessageAudio(qint64 messageId, qint64 sessionId, QString sourcePath);
    static QString buildMessageAudioPath(const QString &baseDirectory, qint64 messageId);
    // The settings row's log folder, else the documents folder; the session
    // screen finds student audio by the same rule.
    QString resolveAudioBaseDirectory() const;

    bool isRecording() const { return m_recording; }
    // The folder of the takes, created when missing; empty when no private
    // folder can be had.
    static QString recordingFolder();

    // Test seams: switch the in-process encoder off; where the program looks
    // for an "ffmpeg" beside itself.
    void setInProcessConverterEnabled(bool enabled) { m_inProcessConverter = enabled; }
    void setExecutableFolder(const QString &folder) { m_executableFolder = folder; }
    // The clock the take's length is measured with (milliseconds).
    void setClock(std::function<qint64()> nowMs) { m_nowMs = std::move(nowMs); }

private:
    std::optional<SttConfig> resolveSttConfig();
    QString buildRecordingPath(qint64 sessionId) const;
    QCoro::Task<bool> discardIfShortSilentRecording(QString path, std::optional<qint64> durationMs,
                                                    std::optional<double> peakDb, qint64 sessionId);
    QCoro::Task<bool> discardIfShortSilentWav(QString path, qint64 sessionId);
    QCoro::Task<void> cleanupTempRecordings(QString keptPath, qint64 sessionId);
    QCoro::Task<bool> convertToMp3(QString source, QString target, qint64 sessionId);
    QCoro::Task<bool> convertWithSystemFfmpeg(QString reason, QString source, QString target, qint64 sessionId);
    void onLevelReading(double currentDb, double maxDb);
    void clearTake();
    QCoro::Task<void> logEvent(QString event, QString message, qint64 sessionId,
                               std::optional<int> statusCode = std::nullopt,
                               std::optional<QString> textSnippet = std::nullopt);
    QCoro::Task<void> logError(QString message, qint64 sessionId, std::optional<int> statusCode = std::nullopt);

    SecureStorageService &m_secureStorage;
    SettingsRepository &m_settings;
    TtsLogRepository &m_logRepository;
    TimerSource &m_timers;
    QNetworkAccessManager *m_network = nullptr;
    std::unique_ptr<AudioRecorder> m_recorder;

    // Every voice-input log line carries these.
    QString m_lastBaseUrl;
    QString m_lastModel;

    bool m_recording = false;
    std::optional<QString> m_currentPath;
    std::optional<qint64> m_startedAt;
    std::optional<double> m_peakDb;
    bool m_hasReading = false;
    bool m_levelSubscribed = false;

    bool m_inProcessConverter = true;
    QString m_executableFolder;
    std::function<qint64()> m_nowMs;
};
