#include "llm/llm_service.h"

LlmService::LlmService(SettingsRepository &settings, SecureStorageService &secureStorage, LlmCallRepository &callRepository, LlmLogRepository &logRepository, SchemaValidator &schemaValidator) : m_settings(settings), m_secureStorage(secureStorage), m_callRepository(callRepository), m_logRepository(logRepository), m_schemaValidator(schemaValidator)
{
}
