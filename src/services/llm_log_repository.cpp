/*
 * Keeps a reference to the settings repository, which must outlive it.
 */
#include "services/llm_log_repository.h"

LlmLogRepository::LlmLogRepository(SettingsRepository &settings) : m_settings(settings)
{
}
