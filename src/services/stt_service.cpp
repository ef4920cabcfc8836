/*
 * Stores the three references it is given; the objects must outlive the service.
 */
#include "services/stt_service.h"

SttService::SttService(SecureStorageService &secureStorage, SettingsRepository &settings, TtsLogRepository &logRepository) : m_secureStorage(secureStorage), m_settings(settings), m_logRepository(logRepository)
{
}
