/*
 * Ties a database, a language model service and three repositories into one object that cannot be
 * copied.
 */
#pragma once

#include <QHash>
#include <QString>

class AppDatabase;
class LlmService;
class PromptRepository;
class SettingsRepository;
class LlmLogRepository;

// The tutoring engine: sessions, turns and mastery summaries.
class SessionService {
public:
    SessionService(AppDatabase &database, LlmService &llmService, PromptRepository &promptRepository, SettingsRepository &settings, LlmLogRepository &logRepository);
    SessionService(const SessionService &) = delete;
    SessionService &operator=(const SessionService &) = delete;

private:
    // Held by reference, not owned: all five must outlive this object, so AppServices declares
    // them before its SessionService.
    AppDatabase &m_database;
    LlmService &m_llmService;
    PromptRepository &m_promptRepository;
    SettingsRepository &m_settings;
    LlmLogRepository &m_logRepository;
};
