#include "services/tts_service.h"

#include <QAudioOutput>
#include <QMediaPlayer>

TtsService::TtsService(SecureStorageService &secureStorage, SettingsRepository &settings,
                       TtsLogRepository &logRepository, QObject *parent)
    : QObject(parent), m_secureStorage(secureStorage), m_settings(settings), m_logRepository(logRepository)
{
    m_player = new QMediaPlayer(this);
    m_output = new QAudioOutput(this);
    m_player->setAudioOutput(m_output);
    m_replayPlayer = new QMediaPlayer(this);
    m_replayOutput = new QAudioOutput(this);
    m_replayPlayer->setAudioOutput(m_replayOutput);
}

TtsService::~TtsService() = default;
