#include "services/tts_log_repository.h"

TtsLogRepository::TtsLogRepository(SettingsRepository &settings, AppDatabase &database) : m_settings(settings), m_database(database)
{
}
