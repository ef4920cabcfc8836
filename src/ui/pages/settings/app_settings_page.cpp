#include "ui/pages/settings/app_settings_page.h"

#include "app/app_context.h"
#include "app/snack_bar_host.h"
#include "core/errors.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "security/password_hasher.h"
#include "security/pin_hasher.h"
#include "services/shell/app_services.h"
#include "services/shell/backup_service.h"
#include "services/tutoring/model_list_service.h"
#include "services/shell/screen_lock_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/shell/settings_repository.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "app/restart_widget.h"

#include <QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <set>

namespace {
QString trimmedOr(const std::optional<QString> &v) { return v ? v->trimmed() : QString(); }

// Sorted by code units, no repeats.
QStringList sortedUnique(const QStringList &items)
{
    std::set<QString> set(items.begin(), items.end());
    return QStringList(set.begin(), set.end());
}

enum Which { TextModel = 0, TtsModel = 1, SttModel = 2 };
} // namespace

SettingsPage::SettingsPage(QObject *parent)
    : QObject(parent), m_services(AppContext::services()), m_auth(AppContext::auth()),
      m_settings(AppContext::settings()), m_screenLock(&ScreenLockService::instance()),
      m_modelList(std::make_unique<ModelListService>())
{
    m_exit = [] { QGuiApplication::exit(0); };
    if (m_settings)
        connect(m_settings, &SettingsController::changed, this, &SettingsPage::rebuild);
    // The saved-config texts are built here, so they follow the language too.
    if (AppLocalizations *l = AppContext::l10n())
        connect(l, &AppLocalizations::languageChanged, this, &SettingsPage::stateChanged);
    if (m_services) {
        QPointer<SettingsPage> self(this);
        m_configsSub = m_services->database().watchApiConfigs().listen([self](const std::vector<ApiConfig> &rows) {
            if (!self)
                return;
            self->m_configs = rows;
            self->rebuild();
        });
    }
    rebuild();
}

SettingsPage::~SettingsPage() = default;

// ---- helpers ---------------------------------------------------------------

SettingsPage::Coerced SettingsPage::_coerceSelection(const std::optional<QString> &current,
                                                     const std::optional<QString> &stored,
                                                     const QStringList &options, bool allowEmpty)
{
    const QString storedValue = trimmedOr(stored);
    if (options.isEmpty())
        return {storedValue, false};
    const QString value = trimmedOr(current);
    if (allowEmpty && value.isEmpty())
        return {QString(), false};
    if (options.contains(value))
        return {value, false};
    return {options.contains(storedValue) ? storedValue : options.first(), true};
}

std::optional<qint64> SettingsPage::parseInteger(const QString &text)
{
    static const QRegularExpression grammar(
        QStringLiteral("^([+-]?)(?:([0-9]+)|0x([0-9a-fA-F]+))$"));
    const auto m = grammar.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    const bool negative = m.captured(1) == QLatin1String("-");
    bool ok = false;
    // Parsed unsigned so that the lowest value still fits after the sign.
    const qulonglong magnitude = m.captured(2).isEmpty() ? m.captured(3).toULongLong(&ok, 16)
                                                         : m.captured(2).toULongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    constexpr qulonglong maxPositive = qulonglong(std::numeric_limits<qint64>::max());
    if (negative) {
        if (magnitude > maxPositive + 1)
            return std::nullopt;
        return magnitude == maxPositive + 1 ? std::numeric_limits<qint64>::min() : -qint64(magnitude);
    }
    if (magnitude > maxPositive)
        return std::nullopt;
    return qint64(magnitude);
}

qint64 SettingsPage::_parseSecondsMs(const QString &field, qint64 storedMs)
{
    const auto n = parseInteger(field.trimmed());
    if (!n)
        return storedMs;
    if (*n <= 0)
        return 0;
    // A count of seconds that overflows milliseconds keeps the stored value.
    if (*n > std::numeric_limits<qint64>::max() / 1000)
        return storedMs;
    return *n * 1000;
}

qint64 SettingsPage::msToSeconds(qint64 ms) { return std::llround(double(ms) / 1000.0); }

QString SettingsPage::_resolveTextModel(const std::optional<QString> &current, const QString &stored,
                                        const LlmProvider &provider)
{
    const QString c = trimmedOr(current);
    if (!c.isEmpty())
        return c;
    if (!stored.trimmed().isEmpty())
        return stored.trimmed();
    return provider.models.isEmpty() ? QString() : provider.models.first();
}

QString SettingsPage::_resolveAudioModel(const std::optional<QString> &current, bool chosen,
                                         const std::optional<QString> &stored)
{
    const QString c = trimmedOr(current);
    if (chosen || !c.isEmpty())
        return c;
    return trimmedOr(stored);
}

QString SettingsPage::keyHashPreview(const QString &hash) { return hash.size() > 8 ? hash.left(8) : hash; }

QStringList SettingsPage::_buildTextModelOptions(const QStringList &fetched, const LlmProvider &provider,
                                                 const std::vector<ApiConfig> &configs, const QString &storedModel)
{
    QStringList all = fetched;
    for (const QString &m : provider.models)
        if (!m.trimmed().isEmpty())
            all << m.trimmed();
    const QString base = LlmProviders::normalizeBaseUrl(provider.baseUrl);
    for (const ApiConfig &c : configs)
        if (LlmProviders::normalizeBaseUrl(c.baseUrl) == base && !c.model.trimmed().isEmpty())
            all << c.model.trimmed();
    if (!storedModel.trimmed().isEmpty())
        all << storedModel.trimmed();
    return sortedUnique(all);
}

QStringList SettingsPage::_buildAudioModelOptions(const QStringList &fetched, const QString &providerBaseUrl,
                                                  const std::vector<ApiConfig> &configs, bool tts,
                                                  const std::optional<QString> &storedModel)
{
    QStringList all;
    for (const QString &m : fetched)
        if (!m.trimmed().isEmpty())
            all << m;
    const QString base = LlmProviders::normalizeBaseUrl(providerBaseUrl);
    for (const ApiConfig &c : configs) {
        if (LlmProviders::normalizeBaseUrl(c.baseUrl) != base)
            continue;
        const QString m = trimmedOr(tts ? c.ttsModel : c.sttModel);
        if (!m.isEmpty())
            all << m;
    }
    if (!trimmedOr(storedModel).isEmpty())
        all << trimmedOr(storedModel);
    return sortedUnique(all);
}

// ---- building ----------------------------------------------------------------

AppLocalizations *SettingsPage::l10n() const { return AppContext::l10n(); }

QString SettingsPage::tr_(const char *key) const
{
    auto *l = l10n();
    return l ? l->text(QString::fromLatin1(key)) : QString::fromLatin1(key);
}

QString SettingsPage::localized(const QString &message) const
{
    auto *l = l10n();
    return l ? l->message(message) : message;
}

void SettingsPage::_showMessage(const QString &text)
{
    emit message(text);
    // The window's host, not the page's: a text outlives the page, a restart
    // and any dialog drawn over the page.
    SnackBarHost::instance().show(text);
}

LlmProvider SettingsPage::_resolveProvider() const
{
    const auto row = m_settings ? m_settings->settings() : std::nullopt;
    if (auto p = LlmProviders::findById(m_providers, m_providerId))
        return *p;
    if (row)
        if (auto p = LlmProviders::findByBaseUrl(m_providers, row->baseUrl))
            return *p;
    return m_providers.isEmpty() ? LlmProvider{} : m_providers.first();
}

void SettingsPage::initWorkingCopy(const AppSetting &row)
{
    LlmProvider provider;
    if (auto p = LlmProviders::findById(m_providers, row.providerId))
        provider = *p;
    else if (auto p = LlmProviders::findByBaseUrl(m_providers, row.baseUrl))
        provider = *p;
    else if (!m_providers.isEmpty())
        provider = m_providers.first();
    m_providerId = provider.id;
    if (!row.model.trimmed().isEmpty())
        m_model = row.model.trimmed();
    else
        m_model = provider.models.isEmpty() ? QString() : provider.models.first();
    m_ttsModel = trimmedOr(row.ttsModel);
    m_sttModel = trimmedOr(row.sttModel);
    m_timeoutText = QString::number(row.timeoutSeconds);
    m_maxTokensText = QString::number(row.maxTokens);
    m_initialDelayText = QString::number(msToSeconds(row.ttsInitialDelayMs));
    m_textLeadText = QString::number(msToSeconds(row.ttsTextLeadMs));
    m_ttsAudioPathText = row.ttsAudioPath.value_or(QString());
    m_logDirectoryText = row.logDirectory.value_or(QString());
    m_llmMode = row.llmMode;
    m_sttAutoSend = row.sttAutoSend;
    m_enterToSend = row.enterToSend;
    m_studyModeEnabled = row.studyModeEnabled;
    m_initialized = true;
}

void SettingsPage::rebuild()
{
    const auto row = m_settings ? m_settings->settings() : std::nullopt;
    m_ready = row.has_value() && !m_settings->isLoading() && m_services;
    if (!m_ready) {
        emit stateChanged();
        return;
    }
    m_providers = LlmProviders::fromEnvironment();
    if (!m_initialized)
        initWorkingCopy(*row);
    m_provider = _resolveProvider();
    _maybeLoadApiKey();

    // A loaded configuration counts as one of the chosen provider's, so that
    // its models are not coerced away when its base URL is unknown.
    std::vector<ApiConfig> configs = m_configs;
    if (m_loadedConfig) {
        configs.push_back(*m_loadedConfig);
        configs.back().baseUrl = m_provider.baseUrl;
    }
    m_textOptions = _buildTextModelOptions(m_modelsLoaded ? m_textModels : QStringList(), m_provider, configs,
                                           row->model);
    m_ttsOptions = _buildAudioModelOptions(m_modelsLoaded ? m_ttsModels : QStringList(), m_provider.baseUrl,
                                           configs, true, row->ttsModel);
    m_sttOptions = _buildAudioModelOptions(m_modelsLoaded ? m_sttModels : QStringList(), m_provider.baseUrl,
                                           configs, false, row->sttModel);

    const Coerced text = _coerceSelection(m_model, row->model, m_textOptions, false);
    const Coerced tts = _coerceSelection(m_ttsModel, row->ttsModel, m_ttsOptions, m_ttsChosen);
    const Coerced stt = _coerceSelection(m_sttModel, row->sttModel, m_sttOptions, m_sttChosen);
    m_textShown = text.value;
    m_ttsShown = tts.value;
    m_sttShown = stt.value;
    if (text.write)
        scheduleWrite(TextModel, text.value);
    if (tts.write)
        scheduleWrite(TtsModel, tts.value);
    if (stt.write)
        scheduleWrite(SttModel, stt.value);
    emit stateChanged();
}

void SettingsPage::scheduleWrite(int which, const QString &value)
{
    // After the current frame, as a picker change would.
    QTimer::singleShot(0, this, [this, which, value] {
        std::optional<QString> &slot = which == TextModel ? m_model : which == TtsModel ? m_ttsModel : m_sttModel;
        if (slot == value)
            return;
        slot = value;
        rebuild();
    });
}

void SettingsPage::_maybeLoadApiKey()
{
    const QString base = LlmProviders::normalizeBaseUrl(m_provider.baseUrl);
    if (m_loadedKeyBaseUrl == base)
        return;
    m_loadedKeyBaseUrl = base;
    QTimer::singleShot(0, this, [this, base] { startTask(readStoredKey(base)); });
}

QCoro::Task<void> SettingsPage::readStoredKey(QString baseUrl)
{
    QPointer<SettingsPage> self(this);
    std::optional<QString> key;
    try {
        key = co_await m_services->secureStorage().readApiKeyForBaseUrl(baseUrl);
    } catch (const std::exception &e) {
        if (self)
            _showMessage(localized(describeError(e)));
        co_return;
    }
    if (!self)
        co_return;
    m_apiKey = key.value_or(QString());
    emit stateChanged();
}

QVariantList SettingsPage::providers() const
{
    QVariantList list;
    for (const LlmProvider &p : m_providers)
        list << QVariantMap{{QStringLiteral("id"), p.id}, {QStringLiteral("name"), p.name}};
    return list;
}

QString SettingsPage::providerId() const
{
    if (m_providerId)
        return *m_providerId;
    return m_providers.isEmpty() ? QString() : m_providers.first().id;
}

QVariantList SettingsPage::savedConfigs() const
{
    QVariantList list;
    const auto join = [this](const char *key, const QString &value) { return tr_(key) + QStringLiteral(": ") + value; };
    for (const ApiConfig &c : m_configs) {
        const auto p = LlmProviders::findByBaseUrl(m_providers, c.baseUrl);
        QStringList lines;
        lines << QStringLiteral("Base URL: ") + c.baseUrl;
        lines << tr_("settingsKeyHash") + keyHashPreview(c.apiKeyHash);
        lines << join("settingsTextModel", c.model);
        if (!trimmedOr(c.ttsModel).isEmpty())
            lines << join("settingsTtsModel", trimmedOr(c.ttsModel));
        if (!trimmedOr(c.sttModel).isEmpty())
            lines << join("settingsSttModel", trimmedOr(c.sttModel));
        list << QVariantMap{{QStringLiteral("id"), c.id},
                            {QStringLiteral("title"), p ? p->name : c.baseUrl},
                            {QStringLiteral("body"), lines.join(QLatin1Char('\n'))}};
    }
    return list;
}

QString SettingsPage::llmLogPath() const
{
    const auto row = m_settings ? m_settings->settings() : std::nullopt;
    return row ? row->llmLogPath.value_or(QString()) : QString();
}

QString SettingsPage::ttsLogPath() const
{
    const auto row = m_settings ? m_settings->settings() : std::nullopt;
    return row ? row->ttsLogPath.value_or(QString()) : QString();
}

bool SettingsPage::signedIn() const { return m_auth && m_auth->currentUser().has_value(); }

QUrl SettingsPage::documentsFolder()
{
    return QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
}

bool SettingsPage::isTeacher() const
{
    return signedIn() && m_auth->currentUser()->role == QLatin1String("teacher");
}

void SettingsPage::setField(QString &field, const QString &value)
{
    if (field == value)
        return;
    field = value;
    emit stateChanged();
}

void SettingsPage::setApiKey(const QString &v) { setField(m_apiKey, v); }

void SettingsPage::setLlmMode(const QString &mode)
{
    if (mode.isEmpty() || mode == m_llmMode)
        return;
    m_llmMode = mode;
    emit stateChanged();
}

void SettingsPage::setSttAutoSend(bool v)
{
    if (v == m_sttAutoSend)
        return;
    m_sttAutoSend = v;
    emit stateChanged();
}

void SettingsPage::setEnterToSend(bool v)
{
    if (v == m_enterToSend)
        return;
    m_enterToSend = v;
    emit stateChanged();
}

void SettingsPage::startTask(QCoro::Task<void> task)
{
    // The frame finishes on its own; every handler catches its own failures.
    (void)task;
}

// ---- model access ----------------------------------------------------------------

void SettingsPage::selectProvider(const QString &id)
{
    if (id.isEmpty() || !m_ready)
        return;
    const LlmProvider p = LlmProviders::findById(m_providers, id).value_or(
        m_providers.isEmpty() ? LlmProvider{} : m_providers.first());
    m_providerId = p.id;
    m_loadedConfig.reset();
    m_modelsLoaded = false;
    m_keyTestError.reset();
    m_textModels.clear();
    m_ttsModels.clear();
    m_sttModels.clear();
    if (!p.models.isEmpty())
        m_model = p.models.first();
    rebuild();
}

void SettingsPage::selectTextModel(const QString &model)
{
    m_model = model;
    rebuild();
}

void SettingsPage::selectTtsModel(const QString &model)
{
    m_ttsModel = model;
    m_ttsChosen = true;
    rebuild();
}

void SettingsPage::selectSttModel(const QString &model)
{
    m_sttModel = model;
    m_sttChosen = true;
    rebuild();
}

QCoro::Task<void> SettingsPage::_testApiKey()
{
    const QString key = m_apiKey.trimmed();
    if (key.isEmpty()) {
        _showMessage(tr_("settingsApiKeyRequired"));
        co_return;
    }
    QPointer<SettingsPage> self(this);
    const LlmProvider provider = m_provider;
    m_testingKey = true;
    m_keyTestError.reset();
    emit stateChanged();
    const ModelListResult result = co_await m_modelList->fetchModels(key, provider.baseUrl, provider);
    if (!self)
        co_return;
    m_testingKey = false;
    if (!result.error) {
        const ApiModelLists lists = ModelListService::splitModels(provider.baseUrl, result.models, provider.id);
        m_textModels = lists.textModels;
        m_ttsModels = lists.ttsModels;
        m_sttModels = lists.sttModels;
        m_modelsLoaded = true;
        m_keyTestError.reset();
        _showMessage(tr_("settingsApiKeyWorks")
                         .arg(lists.textModels.size() + lists.ttsModels.size() + lists.sttModels.size()));
    } else {
        m_modelsLoaded = false;
        m_keyTestError = *result.error;
        m_textModels.clear();
        m_ttsModels.clear();
        m_sttModels.clear();
    }
    rebuild();
}

QCoro::Task<void> SettingsPage::_clearKey()
{
    QPointer<SettingsPage> self(this);
    try {
        const QString base = LlmProviders::normalizeBaseUrl(m_provider.baseUrl);
        co_await m_services->secureStorage().deleteApiKeyForBaseUrl(base);
    } catch (const std::exception &e) {
        if (self)
            _showMessage(localized(describeError(e)));
        co_return;
    }
    if (!self)
        co_return;
    m_apiKey.clear();
    emit stateChanged();
    _showMessage(tr_("settingsApiKeyCleared"));
}

bool SettingsPage::writeSettings()
{
    const AppSetting row = *m_settings->settings();
    const auto timeout = parseInteger(m_timeoutText);
    const auto maxTokens = parseInteger(m_maxTokensText);
    // A limit of zero or less would make every model call fail.
    if (timeout && *timeout <= 0) {
        _showMessage(tr_("settingsTimeoutMustBePositive"));
        return false;
    }
    if (maxTokens && *maxTokens <= 0) {
        _showMessage(tr_("settingsMaxTokensMustBePositive"));
        return false;
    }
    SettingsUpdate u;
    u.baseUrl = m_provider.baseUrl;
    u.providerId = m_provider.id;
    u.model = _resolveTextModel(m_model, row.model, m_provider);
    u.ttsModel = _resolveTtsModel(row);
    u.sttModel = _resolveSttModel(row);
    u.timeoutSeconds = timeout.value_or(60);
    u.maxTokens = maxTokens.value_or(8000);
    u.ttsInitialDelayMs = _parseSecondsMs(m_initialDelayText, row.ttsInitialDelayMs);
    u.ttsTextLeadMs = _parseSecondsMs(m_textLeadText, row.ttsTextLeadMs);
    u.ttsAudioPath = m_ttsAudioPathText.trimmed().isEmpty() ? trimmedOr(row.ttsAudioPath) : m_ttsAudioPathText.trimmed();
    u.logDirectory = m_logDirectoryText.trimmed().isEmpty() ? trimmedOr(row.logDirectory) : m_logDirectoryText.trimmed();
    u.llmMode = m_llmMode;
    u.sttAutoSend = m_sttAutoSend;
    u.enterToSend = m_enterToSend;
    u.studyModeEnabled = m_studyModeEnabled;
    try {
        m_settings->update(u);
    } catch (const std::exception &e) {
        _showMessage(localized(describeError(e)));
        return false;
    }
    showStoredFields();
    return true;
}

void SettingsPage::showStoredFields()
{
    // What was typed and what was kept can differ ("abc" keeps 60, an empty
    // delay keeps the stored one): the fields show what is now stored.
    const auto row = m_settings->settings();
    if (!row)
        return;
    m_timeoutText = QString::number(row->timeoutSeconds);
    m_maxTokensText = QString::number(row->maxTokens);
    m_initialDelayText = QString::number(msToSeconds(row->ttsInitialDelayMs));
    m_textLeadText = QString::number(msToSeconds(row->ttsTextLeadMs));
    m_ttsAudioPathText = row->ttsAudioPath.value_or(QString());
    m_logDirectoryText = row->logDirectory.value_or(QString());
    emit stateChanged();
}

QCoro::Task<void> SettingsPage::_saveApiConfig()
{
    if (!m_ready)
        co_return;
    const QString key = m_apiKey.trimmed();
    if (key.isEmpty()) {
        _showMessage(tr_("settingsApiKeyRequired"));
        co_return;
    }
    const AppSetting row = *m_settings->settings();
    const QString model = _resolveTextModel(m_model, row.model, m_provider);
    if (model.isEmpty()) {
        _showMessage(tr_("settingsModelRequired"));
        co_return;
    }
    const QString tts = _resolveTtsModel(row);
    const QString stt = _resolveSttModel(row);
    const LlmProvider provider = m_provider;
    if (!writeSettings())
        co_return;
    QPointer<SettingsPage> self(this);
    AppServices *services = m_services;
    try {
        // Keys are kept per normalised base URL; the env entry keeps its trailing "/".
        co_await services->secureStorage().writeApiKeyForBaseUrl(LlmProviders::normalizeBaseUrl(provider.baseUrl), key);
        if (!self)
            co_return;
        services->database().insertApiConfig(PinHasher::hash(key), provider.baseUrl, model, tts, stt);
    } catch (const std::exception &e) {
        if (self)
            _showMessage(localized(describeError(e)));
        co_return;
    }
    _showMessage(tr_("settingsConfigSaved"));
    emit apiConfigSaved();
}

void SettingsPage::_saveGeneralSettings()
{
    if (!m_ready)
        return;
    if (_resolveTextModel(m_model, m_settings->settings()->model, m_provider).isEmpty()) {
        _showMessage(tr_("settingsModelRequired"));
        return;
    }
    if (writeSettings())
        _showMessage(tr_("settingsSaved"));
}

QCoro::Task<void> SettingsPage::_loadConfig(qint64 id)
{
    const auto it = std::find_if(m_configs.begin(), m_configs.end(), [id](const ApiConfig &c) { return c.id == id; });
    if (it == m_configs.end())
        co_return;
    const ApiConfig config = *it;
    const LlmProvider p = LlmProviders::findByBaseUrl(m_providers, config.baseUrl)
                              .value_or(m_providers.isEmpty() ? LlmProvider{} : m_providers.first());
    m_providerId = p.id;
    m_loadedConfig = config;
    m_model = config.model;
    m_ttsModel = trimmedOr(config.ttsModel);
    m_sttModel = trimmedOr(config.sttModel);
    m_ttsChosen = true;
    m_sttChosen = true;
    m_modelsLoaded = false;
    m_keyTestError.reset();
    // The provider's own key would otherwise be loaded over the config's key.
    m_loadedKeyBaseUrl = LlmProviders::normalizeBaseUrl(p.baseUrl);
    rebuild();
    QPointer<SettingsPage> self(this);
    std::optional<QString> key;
    try {
        const QString base = LlmProviders::normalizeBaseUrl(config.baseUrl);
        key = co_await m_services->secureStorage().readApiKeyForBaseUrl(base);
    } catch (const std::exception &e) {
        if (self)
            _showMessage(localized(describeError(e)));
        co_return;
    }
    if (!self)
        co_return;
    if (key && !key->trimmed().isEmpty()) {
        m_apiKey = *key;
    } else {
        m_apiKey.clear();
        _showMessage(tr_("settingsApiKeyNotFoundForConfig"));
    }
    rebuild();
}

void SettingsPage::_deleteConfig(qint64 id)
{
    try {
        m_services->database().deleteApiConfigById(id);
    } catch (const std::exception &e) {
        _showMessage(localized(describeError(e)));
        return;
    }
    _showMessage(tr_("settingsConfigDeleted"));
}

// ---- dialogs -----------------------------------------------------------------------

QCoro::Task<QVariant> SettingsPage::askDialog(QString kind)
{
    m_dialogAnswered = false;
    m_dialogAnswer = QVariant();
    emit dialogRequested(kind);
    if (!m_dialogAnswered)
        co_await qCoro(this, &SettingsPage::dialogAnswered);
    co_return m_dialogAnswer;
}

void SettingsPage::answerDialog(const QVariant &value)
{
    m_dialogAnswer = value;
    m_dialogAnswered = true;
    emit dialogAnswered();
}

QString SettingsPage::proposedBackupName(const QString &folder)
{
    const QDir dir(folder);
    QString name = QStringLiteral("brightlore_backup.db");
    for (int n = 2; dir.exists(name); ++n)
        name = QStringLiteral("brightlore_backup_%1.db").arg(n);
    return name;
}

QUrl SettingsPage::proposedBackupFile(const QVariant &folder) const
{
    const QString path = localPath(folder);
    return QUrl::fromLocalFile(QDir(path).filePath(proposedBackupName(path)));
}

QUrl SettingsPage::fileUrlOf(const QString &typed) const
{
    return QUrl::fromLocalFile(typedBackupPath(typed));
}

QUrl SettingsPage::folderUrlOf(const QString &typed) const
{
    const QString path = typedBackupPath(typed);
    return QUrl::fromLocalFile(path.isEmpty() ? localPath(documentsFolder()) : QFileInfo(path).absolutePath());
}

QString SettingsPage::typedBackupPath(const QVariant &answer)
{
    const QString path = localPath(answer).trimmed();
    if (path.isEmpty() || !QDir::isRelativePath(path))
        return path;
    return QDir(localPath(documentsFolder())).filePath(path);
}

QString SettingsPage::localPath(const QVariant &answer)
{
    if (answer.metaType().id() == QMetaType::QUrl)
        return answer.toUrl().toLocalFile();
    const QString text = answer.toString();
    if (text.startsWith(QLatin1String("file:")))
        return QUrl(text).toLocalFile();
    return text;
}

// ---- teacher password, study mode, quit ------------------------------------------------

QCoro::Task<bool> SettingsPage::_confirmTeacherPin()
{
    if (!m_auth || !m_auth->currentUser()) {
        _showMessage(tr_("settingsNotLoggedIn"));
        co_return false;
    }
    const User user = *m_auth->currentUser();
    AppDatabase &db = m_services->database();
    std::optional<User> teacher;
    if (user.role == QLatin1String("teacher"))
        teacher = user;
    else if (user.teacherId) {
        try {
            teacher = db.getUserById(*user.teacherId);
        } catch (const std::exception &e) {
            _showMessage(localized(describeError(e)));
            co_return false;
        }
    }
    if (!teacher) {
        _showMessage(tr_("settingsTeacherNotFound"));
        co_return false;
    }
    QPointer<SettingsPage> self(this);
    const QVariant answer = co_await askDialog(QStringLiteral("teacherPin"));
    if (!self)
        co_return false;
    // The password is compared as typed; only a blank entry counts as none.
    const QString pin = answer.toString();
    if (!answer.isValid() || pin.trimmed().isEmpty())
        co_return false;
    if (!AppDatabase::_isPlaceholderUser(*teacher) && PasswordHasher::verify(pin, teacher->pinHash))
        co_return true;
    _showMessage(tr_("settingsInvalidPassword"));
    co_return false;
}

QCoro::Task<void> SettingsPage::_handleStudyModeToggle(bool enabled)
{
    if (!m_ready || enabled == m_studyModeEnabled) {
        emit stateChanged();
        co_return;
    }
    QPointer<SettingsPage> self(this);
    if (!enabled) {
        const bool ok = co_await _confirmTeacherPin();
        if (!self)
            co_return;
        if (!ok) {
            emit stateChanged(); // the switch goes back on
            co_return;
        }
    }
    m_studyModeEnabled = enabled;
    try {
        m_settings->updateStudyMode(enabled);
    } catch (const std::exception &e) {
        _showMessage(localized(describeError(e)));
    }
    emit stateChanged();
}

QCoro::Task<void> SettingsPage::_handleQuit()
{
    const auto row = m_settings ? m_settings->settings() : std::nullopt;
    if (row && row->studyModeEnabled) {
        QPointer<SettingsPage> self(this);
        const bool ok = co_await _confirmTeacherPin();
        if (!self || !ok)
            co_return;
    }
    // Window steps may fail; the exit follows in every case.
    try {
        m_screenLock->allowCloseOnce();
        if (StudyWindow *window = m_screenLock->window()) {
            window->setPreventClose(false);
            window->close();
        }
    } catch (const std::exception &) {
    }
    m_exit();
}

// ---- passwords ---------------------------------------------------------------------

std::optional<User> SettingsPage::_currentUserIfPassword(const QString &password)
{
    if (!m_auth || !m_auth->currentUser())
        return std::nullopt;
    auto user = m_services->database().getUserById(m_auth->currentUser()->id);
    if (user && !PasswordHasher::verify(password, user->pinHash)) {
        _showMessage(tr_("settingsCurrentPasswordIncorrect"));
        return std::nullopt;
    }
    return user;
}

bool SettingsPage::changePassword(const QString &current, const QString &newPassword, const QString &confirm)
{
    // Used as typed, like at sign-in; a blank entry counts as empty.
    if (current.trimmed().isEmpty() || newPassword.trimmed().isEmpty() || confirm.trimmed().isEmpty())
        return false;
    if (newPassword != confirm) {
        _showMessage(tr_("settingsPasswordsDoNotMatch"));
        return false;
    }
    AppDatabase &db = m_services->database();
    try {
        const auto user = _currentUserIfPassword(current);
        if (!user)
            return false;
        db.updateUserPin(user->id, PasswordHasher::make(newPassword));
        m_auth->activateLogAccess(newPassword);
        m_auth->refreshCurrentUser();
    } catch (const std::exception &e) {
        _showMessage(localized(describeError(e)));
        return false;
    }
    _showMessage(tr_("settingsPasswordUpdated"));
    return true;
}

namespace {
// Receives the first delivery of a watched query.
class FirstDelivery : public QObject {
    Q_OBJECT
public:
    std::vector<User> rows;
    std::optional<QString> error;
    bool done = false;
signals:
    void delivered();
};
} // namespace

QCoro::Task<void> SettingsPage::_openStudentPasswordDialog()
{
    if (!m_auth || !m_auth->currentUser())
        co_return;
    QPointer<SettingsPage> self(this);
    auto first = std::make_shared<FirstDelivery>();
    Subscription sub = m_services->database().watchStudents(m_auth->currentUser()->id).listen(
        [first](const std::vector<User> &rows) {
            if (first->done)
                return;
            first->rows = rows;
            first->done = true;
            emit first->delivered();
        },
        [first](const QString &error) {
            if (first->done)
                return;
            first->error = error;
            first->done = true;
            emit first->delivered();
        });
    if (!first->done)
        co_await qCoro(first.get(), &FirstDelivery::delivered);
    sub.reset();
    if (!self)
        co_return;
    if (first->error) {
        _showMessage(localized(*first->error));
        co_return;
    }
    if (first->rows.empty()) {
        _showMessage(tr_("settingsNoStudentsYet"));
        co_return;
    }
    QVariantList students;
    for (const User &u : first->rows)
        students << QVariantMap{{QStringLiteral("id"), u.id}, {QStringLiteral("username"), u.username}};
    emit studentPasswordDialogRequested(students);
}

bool SettingsPage::changeStudentPassword(qint64 studentId, const QString &newPassword, const QString &teacherPassword)
{
    if (teacherPassword.trimmed().isEmpty() || newPassword.trimmed().isEmpty())
        return false;
    AppDatabase &db = m_services->database();
    try {
        const auto teacher = _currentUserIfPassword(teacherPassword);
        if (!teacher)
            return false;
        // Only a student of this teacher can be changed from here.
        const auto student = db.getUserById(studentId);
        if (!student || student->role != QLatin1String("student") || student->teacherId != teacher->id)
            return false;
        db.updateUserPin(studentId, PasswordHasher::make(newPassword));
    } catch (const std::exception &e) {
        _showMessage(localized(describeError(e)));
        return false;
    }
    _showMessage(tr_("settingsPasswordUpdated"));
    return true;
}

// ---- backup ---------------------------------------------------------------------------

QCoro::Task<void> SettingsPage::_exportDb()
{
    QPointer<SettingsPage> self(this);
    const QVariant answer = co_await askDialog(QStringLiteral("exportFile"));
    if (!self)
        co_return;
    const QString path = typedBackupPath(answer);
    if (path.isEmpty())
        co_return;
    // The copy never replaces a file; say so rather than pass on the
    // database's own wording.
    const QFileInfo target(path);
    if (target.exists() && target.size() > 0) {
        _showMessage(tr_("settingsBackupTargetExists").arg(target.fileName()));
        co_return;
    }
    std::optional<DatabaseSalvageReport> salvaged;
    std::optional<QString> failure;
    try {
        // A damaged database is read row by row for seconds: off this thread.
        QCoro::Task<std::optional<DatabaseSalvageReport>> exporting =
            m_services->backupService().exportInBackground(path);
        salvaged = co_await std::move(exporting);
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    if (!self)
        co_return;
    if (failure) {
        _showMessage(localized(*failure));
        co_return;
    }
    if (salvaged) {
        // Said plainly, with what the copy misses.
        auto *l = l10n();
        const QString note =
            l ? l->salvageNote(salvaged->rowsUnreadable, salvaged->tablesUnreadable, salvaged->cutShort) : QString();
        _showMessage((tr_("settingsBackupExportedDamaged") + u' ' + note).trimmed());
        co_return;
    }
    _showMessage(tr_("settingsBackupExported"));
}

QCoro::Task<void> SettingsPage::_restoreDb()
{
    QPointer<SettingsPage> self(this);
    // A restored file may hold study mode off; only the teacher may do that.
    const auto row = m_settings ? m_settings->settings() : std::nullopt;
    if (row && row->studyModeEnabled) {
        const bool ok = co_await _confirmTeacherPin();
        if (!self || !ok)
            co_return;
    }
    const QVariant answer = co_await askDialog(QStringLiteral("restoreFile"));
    if (!self)
        co_return;
    const QString path = localPath(answer);
    if (path.isEmpty())
        co_return;
    const QVariant confirmed = co_await askDialog(QStringLiteral("restoreConfirm"));
    if (!self || !confirmed.toBool() || m_restore)
        co_return;
    // The check and upgrade of the file run on a worker while the page shows
    // how far they are and offers to cancel.
    auto control = std::make_shared<RestoreControl>();
    m_restore = control;
    const auto show = [this](RestoreControl::Phase phase, double fraction) {
        switch (phase) {
        case RestoreControl::Phase::Checking:
            m_restoreStep = tr_("settingsRestoreChecking");
            break;
        case RestoreControl::Phase::Copying:
            m_restoreStep = tr_("settingsRestoreCopying");
            break;
        case RestoreControl::Phase::Upgrading:
            m_restoreStep = tr_("settingsRestoreUpgrading");
            break;
        case RestoreControl::Phase::Placing:
            m_restoreStep = tr_("settingsRestorePlacing");
            break;
        }
        m_restoreProgress = fraction;
        emit restoreProgressChanged();
    };
    connect(control.get(), &RestoreControl::progressed, this, show);
    show(RestoreControl::Phase::Checking, -1.0);
    BackupService &backup = m_services->backupService();
    std::optional<QString> failure;
    try {
        QCoro::Task<void> restoring = backup.restoreFromAsync(path, control);
        co_await std::move(restoring);
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    if (!self)
        co_return;
    m_restore.reset();
    m_restoreStep.clear();
    m_restoreProgress = -1.0;
    emit restoreProgressChanged();
    if (failure) {
        _showMessage(control->cancelled() ? tr_("settingsRestoreCancelled") : localized(*failure));
        // Failing after the database was closed leaves nothing to work on:
        // start again on whatever file is in place.
        if (m_services->database().isClosed())
            RestartWidget::restartApp();
        co_return;
    }
    _showMessage(tr_("settingsDatabaseRestored"));
    RestartWidget::restartApp();
}

void SettingsPage::cancelRestore()
{
    if (m_restore)
        m_restore->cancel();
}

#include "app_settings_page.moc"
