#pragma once

#include <QHash>
#include <QString>

class SettingsRepository;
class AppDatabase;

// The speech log: one JSON line per speech event.
class TtsLogRepository {
public:
    TtsLogRepository(SettingsRepository &settings, AppDatabase &database);
    TtsLogRepository(const TtsLogRepository &) = delete;
    TtsLogRepository &operator=(const TtsLogRepository &) = delete;

private:
    SettingsRepository &m_settings;
    AppDatabase &m_database;
};
