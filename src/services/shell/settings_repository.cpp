/*
 * Creates, repairs and rewrites the single settings row through AppDatabase. load() is the entry
 * to everything else: it inserts first-run values when no row exists and otherwise fills blank or
 * outdated columns, writing only if something changed. The update methods call load() first, so a
 * row is sure to exist and its id is known, then fill a companion with the columns to write.
 * Whatever was written is selected again before it is returned, so callers get the stored row.
 */
#include "services/shell/settings_repository.h"

#include "core/db_path_provider.h"
#include "db/app_database.h"
#include "llm/llm_providers.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// Both separators are tested because a folder typed on Windows may end in either; "/data/logs/"
// and "/data/logs" then give the same file path. An empty folder would yield a path at the root,
// so load() and update() put in a default first.
QString joinSettingsPath(const QString &folder, const QString &name)
{
    if (folder.endsWith(u'/') || folder.endsWith(QDir::separator()))
        return folder + name;
    return folder + QDir::separator() + name;
}

// Works on the text of the path alone, so the file need not exist; a bare file name gives ".".
QString folderOf(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).path());
}

// Null, empty and whitespace-only values all come back empty, so load() needs a single isEmpty()
// test for "not set".
QString trimmedSetting(const std::optional<QString> &value)
{
    return value ? value->trimmed() : QString();
}

} // namespace

SettingsRepository::SettingsRepository(AppDatabase &db)
    : m_db(db)
{
}

QString SettingsRepository::defaultLogDirectory()
{
#ifdef Q_OS_WIN
    return QStringLiteral("C:\\brightlore\\logs");
#else
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // Qt returns an empty string when it cannot determine the location; the logs then go under the
    // home folder.
    if (base.isEmpty())
        base = QDir::homePath();
    return QDir::toNativeSeparators(QDir(base).filePath(QStringLiteral("logs")));
#endif
}

QString SettingsRepository::defaultTtsAudioPath()
{
    const QString documents = DbPathProvider::documentsFolder();
    return QDir::toNativeSeparators(documents.isEmpty() ? QDir::homePath() : documents);
}

std::pair<QString, QString> SettingsRepository::buildLogPaths(const QString &folder)
{
    return {joinSettingsPath(folder, QStringLiteral("llm_logs.jsonl")), joinSettingsPath(folder, QStringLiteral("tts_logs.jsonl"))};
}

QString SettingsRepository::normalizeBaseUrl(const QString &baseUrl)
{
    return LlmProviders::normalizeBaseUrl(baseUrl);
}

// Called only after an insert or update, or an absent row would be a first run and not an error.
AppSetting SettingsRepository::readRow()
{
    auto row = m_db.selectSingleRow<AppSetting>(QString());
    if (!row)
        throw StateError(QStringLiteral("The settings row is missing after it was written."));
    return *row;
}

AppSetting SettingsRepository::load()
{
    const std::optional<AppSetting> existing = m_db.selectSingleRow<AppSetting>(QString());
    if (!existing) {
        // An unset variable and a blank one both end up empty here, and so count as not given.
        const QString envBase = qEnvironmentVariable("OPENAI_BASE_URL").trimmed();
        const QString envModel = qEnvironmentVariable("OPENAI_MODEL").trimmed();
        const auto providers = LlmProviders::defaultProviders(envBase, envModel);
        // The default list must keep an entry with this id: its address is the first-run fallback.
        const QString siliconFlowBase =
            LlmProviders::findById(providers, QStringLiteral("siliconflow"))->baseUrl;
        const QString logFolder = defaultLogDirectory();
        const auto [llmLog, ttsLog] = buildLogPaths(logFolder);

        // Address and model fall back separately: with only OPENAI_MODEL set, the row gets the
        // siliconflow address together with the model from the environment.
        AppSettingsCompanion row = AppSettingsCompanion::insert(
            normalizeBaseUrl(envBase.isEmpty() ? siliconFlowBase : envBase),
            envModel.isEmpty() ? QStringLiteral("deepseek-ai/DeepSeek-V3.2") : envModel, 60, 8000,
            QStringLiteral("LIVE_RECORD"));
        // Depends on the address alone. The id "env" is what later loads look for when they follow
        // a changed OPENAI_BASE_URL.
        row.providerId = std::optional<QString>(envBase.isEmpty() ? QStringLiteral("siliconflow")
                                                                  : QStringLiteral("env"));
        row.ttsInitialDelayMs = qint64(60000);
        row.ttsTextLeadMs = qint64(1000);
        row.ttsAudioPath = std::optional<QString>(defaultTtsAudioPath());
        row.sttAutoSend = false;
        row.enterToSend = true;
        row.studyModeEnabled = false;
        row.logDirectory = std::optional<QString>(logFolder);
        row.llmLogPath = std::optional<QString>(llmLog);
        row.ttsLogPath = std::optional<QString>(ttsLog);
        m_db.insert(row, InsertMode::Plain);
        return readRow();
    }

    const AppSetting &row = *existing;
    // Collects just the columns that need mending; the flag keeps an ordinary load free of writes.
    AppSettingsCompanion repair;
    bool repaired = false;

    const QList<LlmProvider> providers = LlmProviders::fromEnvironment();
    // A blank provider is inferred from the stored address. Without a match it stays blank and is
    // tried again at the next load.
    if (trimmedSetting(row.providerId).isEmpty()) {
        if (const auto provider = LlmProviders::findByBaseUrl(providers, row.baseUrl)) {
            repair.providerId = std::optional<QString>(provider->id);
            repaired = true;
        }
    } else if (const auto provider = LlmProviders::findById(providers, row.providerId);
               provider && provider->id == QLatin1String("env")
               && normalizeBaseUrl(provider->baseUrl) != normalizeBaseUrl(row.baseUrl)) {
        // The environment's entry is the one provider whose address changes
        // between runs (OPENAI_BASE_URL). The Settings page shows its new
        // address; every call, in open sessions too, goes there as well, with
        // the key stored for that address.
        repair.baseUrl = normalizeBaseUrl(provider->baseUrl);
        repaired = true;
    }

    if (trimmedSetting(row.ttsAudioPath).isEmpty()) {
        repair.ttsAudioPath = std::optional<QString>(defaultTtsAudioPath());
        repaired = true;
    }

    QString folder = trimmedSetting(row.logDirectory);
    QString llmLog = trimmedSetting(row.llmLogPath);
    QString ttsLog = trimmedSetting(row.ttsLogPath);
    if (folder.isEmpty() || llmLog.isEmpty() || ttsLog.isEmpty()) {
        // A missing folder is taken from the LLM log path, then the speech log path, then the
        // default. With only "/a/x.jsonl" stored as the LLM log, the folder becomes "/a", the
        // speech log "/a/tts_logs.jsonl", and the LLM path stays as it was.
        if (folder.isEmpty())
            folder = !llmLog.isEmpty() ? folderOf(llmLog) : !ttsLog.isEmpty() ? folderOf(ttsLog) : defaultLogDirectory();
        const auto built = buildLogPaths(folder);
        if (llmLog.isEmpty())
            llmLog = built.first;
        if (ttsLog.isEmpty())
            ttsLog = built.second;
        repair.logDirectory = std::optional<QString>(folder);
        repair.llmLogPath = std::optional<QString>(llmLog);
        repair.ttsLogPath = std::optional<QString>(ttsLog);
        repaired = true;
    }

    // update() stores this value unchecked, so the lower bound is kept here.
    if (row.ttsTextLeadMs <= 0) {
        repair.ttsTextLeadMs = qint64(1000);
        repaired = true;
    }

    if (!repaired)
        return row;
    repair.updatedAt = QDateTime::currentDateTime();
    m_db.update(repair, QStringLiteral("\"id\" = ?"), {row.id});
    return readRow();
}

// Saves the whole settings page at once, so the caller must fill every field: one left at its
// default overwrites the stored value.
AppSetting SettingsRepository::update(const SettingsUpdate &v)
{
    const AppSetting current = load();
    const QString ttsModel = v.ttsModel.trimmed();
    const QString sttModel = v.sttModel.trimmed();
    const QString audioPath = v.ttsAudioPath.trimmed();
    QString folder = v.logDirectory.trimmed();
    if (folder.isEmpty())
        folder = defaultLogDirectory();
    // Both log paths are rebuilt from the folder, so a differently named log file that load() had
    // kept is replaced by the standard name.
    const auto [llmLog, ttsLog] = buildLogPaths(folder);

    AppSettingsCompanion row;
    row.baseUrl = normalizeBaseUrl(v.baseUrl);
    row.providerId = v.providerId;
    row.model = v.model.trimmed();
    // A blank speech model is stored as no value, not as an empty string.
    row.ttsModel = ttsModel.isEmpty() ? std::nullopt : std::optional<QString>(ttsModel);
    row.sttModel = sttModel.isEmpty() ? std::nullopt : std::optional<QString>(sttModel);
    row.timeoutSeconds = v.timeoutSeconds;
    row.maxTokens = v.maxTokens;
    row.ttsInitialDelayMs = v.ttsInitialDelayMs;
    row.ttsTextLeadMs = v.ttsTextLeadMs;
    row.ttsAudioPath = std::optional<QString>(audioPath.isEmpty() ? defaultTtsAudioPath() : audioPath);
    row.sttAutoSend = v.sttAutoSend;
    row.enterToSend = v.enterToSend;
    row.studyModeEnabled = v.studyModeEnabled;
    row.logDirectory = std::optional<QString>(folder);
    row.llmLogPath = std::optional<QString>(llmLog);
    row.ttsLogPath = std::optional<QString>(ttsLog);
    row.llmMode = v.llmMode;
    // SettingsUpdate has no locale, so the stored one is carried over; updateLocale() is the way
    // to change it.
    row.locale = current.locale;
    row.updatedAt = QDateTime::currentDateTime();
    m_db.update(row, QStringLiteral("\"id\" = ?"), {current.id});
    return readRow();
}

AppSetting SettingsRepository::updateLocale(const std::optional<QString> &locale)
{
    const AppSetting current = load();
    AppSettingsCompanion row;
    row.locale = locale;
    row.updatedAt = QDateTime::currentDateTime();
    m_db.update(row, QStringLiteral("\"id\" = ?"), {current.id});
    return readRow();
}

// Writes the switch and the time stamp without needing the other settings, so a caller can flip it
// without a filled SettingsUpdate.
AppSetting SettingsRepository::updateStudyModeEnabled(bool enabled)
{
    const AppSetting current = load();
    AppSettingsCompanion row;
    row.studyModeEnabled = enabled;
    row.updatedAt = QDateTime::currentDateTime();
    m_db.update(row, QStringLiteral("\"id\" = ?"), {current.id});
    return readRow();
}
