#pragma once

#include <QHash>
#include <QString>

class SettingsRepository;
class SecureStorageService;
class LlmCallRepository;
class LlmLogRepository;
class SchemaValidator;

// The model client: chat completions whole or streamed, replay and recording.
class LlmService {
public:
    LlmService(SettingsRepository &settings, SecureStorageService &secureStorage, LlmCallRepository &callRepository, LlmLogRepository &logRepository, SchemaValidator &schemaValidator);
    LlmService(const LlmService &) = delete;
    LlmService &operator=(const LlmService &) = delete;

private:
    SettingsRepository &m_settings;
    SecureStorageService &m_secureStorage;
    LlmCallRepository &m_callRepository;
    LlmLogRepository &m_logRepository;
    SchemaValidator &m_schemaValidator;
};
