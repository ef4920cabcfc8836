#pragma once

#include <QHash>
#include <QString>

class SettingsRepository;

// The LLM log: one JSON line per event, written in call order.
class LlmLogRepository {
public:
    explicit LlmLogRepository(SettingsRepository &settings);
    LlmLogRepository(const LlmLogRepository &) = delete;
    LlmLogRepository &operator=(const LlmLogRepository &) = delete;

private:
    SettingsRepository &m_settings;
};
