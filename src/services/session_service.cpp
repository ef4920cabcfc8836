/*
 * Stores the database, model, prompt, settings and log services by reference; all must outlive the
 * session service.
 */
#include "services/session_service.h"

SessionService::SessionService(AppDatabase &database, LlmService &llmService, PromptRepository &promptRepository, SettingsRepository &settings, LlmLogRepository &logRepository) : m_database(database), m_llmService(llmService), m_promptRepository(promptRepository), m_settings(settings), m_logRepository(logRepository)
{
}
