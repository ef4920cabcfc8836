#pragma once

#include <QObject>

#include <memory>

class QAudioOutput;
class QMediaPlayer;
class SecureStorageService;
class SettingsRepository;
class TtsLogRepository;

// Speech output: synthesis, the serial playback queue and per-message audio.
class TtsService : public QObject {
    Q_OBJECT
public:
    TtsService(SecureStorageService &secureStorage, SettingsRepository &settings, TtsLogRepository &logRepository,
               QObject *parent = nullptr);
    ~TtsService() override;

private:
    SecureStorageService &m_secureStorage;
    SettingsRepository &m_settings;
    TtsLogRepository &m_logRepository;
    // One player for the live queue, one for replaying saved message audio.
    QMediaPlayer *m_player = nullptr;
    QAudioOutput *m_output = nullptr;
    QMediaPlayer *m_replayPlayer = nullptr;
    QAudioOutput *m_replayOutput = nullptr;
};
