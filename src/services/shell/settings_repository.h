#pragma once

#include "db/tables.h"
#include "llm/llm_sources.h"

#include <QString>

#include <optional>
#include <utility>

class AppDatabase;

// Every editable column of the settings row, as the settings page saves them.
struct SettingsUpdate {
    QString baseUrl;
    std::optional<QString> providerId;
    QString model;
    QString ttsModel;
    QString sttModel;
    qint64 timeoutSeconds = 60;
    qint64 maxTokens = 8000;
    qint64 ttsInitialDelayMs = 60000;
    qint64 ttsTextLeadMs = 1000;
    QString ttsAudioPath;
    bool sttAutoSend = false;
    bool enterToSend = true;
    bool studyModeEnabled = false;
    QString logDirectory;
    QString llmMode;
};

// Owns the single row of app_settings: creates it with first-run values,
// repairs blank values on every load and writes changes. The only code that
// runs statements on the table. Database calls are synchronous; failures pass on.
class SettingsRepository : public LlmSettingsSource {
public:
    explicit SettingsRepository(AppDatabase &db);

    AppSetting load() override;
    AppSetting update(const SettingsUpdate &values);
    AppSetting updateLocale(const std::optional<QString> &locale);
    AppSetting updateStudyModeEnabled(bool enabled);

    // "C:\brightlore\logs" on Windows; "logs" in the application's local
    // data folder elsewhere.
    static QString defaultLogDirectory();
    // The user's documents folder.
    static QString defaultTtsAudioPath();
    // The LLM and speech log files of a log folder.
    static std::pair<QString, QString> buildLogPaths(const QString &folder);
    static QString normalizeBaseUrl(const QString &baseUrl);

private:
    AppSetting readRow();

    AppDatabase &m_db;
};
