#pragma once

#include "db/tables.h"
#include "db/watch.h"
#include "llm/llm_providers.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

class RestoreControl;

class AppLocalizations;
class AppServices;
class AuthController;
class ModelListService;
class ScreenLockService;
class SettingsController;

// The settings page: a working copy of the settings row that both tabs edit,
// the API keys per provider base URL, saved API configurations, passwords,
// backup and restore, study mode and quitting. Everything it needs comes from
// AppContext, so the page can be pushed without arguments.
//
// Dialogs that a handler waits on are asked for with dialogRequested(kind)
// and answered with answerDialog(value); an answer of undefined/empty is a
// cancel. Kinds: "teacherPin", "exportFile", "restoreFile", "restoreConfirm".
class SettingsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(SettingsPageController)

    Q_PROPERTY(AppLocalizations *l10n READ l10n CONSTANT)
    Q_PROPERTY(bool ready READ isReady NOTIFY stateChanged)

    Q_PROPERTY(QVariantList providers READ providers NOTIFY stateChanged)
    Q_PROPERTY(QString providerId READ providerId NOTIFY stateChanged)
    Q_PROPERTY(QString baseUrl READ baseUrl NOTIFY stateChanged)
    Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY stateChanged)
    Q_PROPERTY(bool testingKey READ testingKey NOTIFY stateChanged)
    Q_PROPERTY(QString keyTestError READ keyTestError NOTIFY stateChanged)
    Q_PROPERTY(QStringList textModelOptions READ textModelOptions NOTIFY stateChanged)
    Q_PROPERTY(QStringList ttsModelOptions READ ttsModelOptions NOTIFY stateChanged)
    Q_PROPERTY(QStringList sttModelOptions READ sttModelOptions NOTIFY stateChanged)
    Q_PROPERTY(QString textModelValue READ textModelValue NOTIFY stateChanged)
    Q_PROPERTY(QString ttsModelValue READ ttsModelValue NOTIFY stateChanged)
    Q_PROPERTY(QString sttModelValue READ sttModelValue NOTIFY stateChanged)
    Q_PROPERTY(bool ttsAllowEmpty READ ttsAllowEmpty NOTIFY stateChanged)
    Q_PROPERTY(bool sttAllowEmpty READ sttAllowEmpty NOTIFY stateChanged)
    Q_PROPERTY(QVariantList savedConfigs READ savedConfigs NOTIFY stateChanged)

    Q_PROPERTY(QString timeoutText READ timeoutText WRITE setTimeoutText NOTIFY stateChanged)
    Q_PROPERTY(QString maxTokensText READ maxTokensText WRITE setMaxTokensText NOTIFY stateChanged)
    Q_PROPERTY(QString initialDelayText READ initialDelayText WRITE setInitialDelayText NOTIFY stateChanged)
    Q_PROPERTY(QString textLeadText READ textLeadText WRITE setTextLeadText NOTIFY stateChanged)
    Q_PROPERTY(QString ttsAudioPathText READ ttsAudioPathText WRITE setTtsAudioPathText NOTIFY stateChanged)
    Q_PROPERTY(QString logDirectoryText READ logDirectoryText WRITE setLogDirectoryText NOTIFY stateChanged)
    Q_PROPERTY(QString llmMode READ llmMode WRITE setLlmMode NOTIFY stateChanged)
    Q_PROPERTY(bool sttAutoSend READ sttAutoSend WRITE setSttAutoSend NOTIFY stateChanged)
    Q_PROPERTY(bool enterToSend READ enterToSend WRITE setEnterToSend NOTIFY stateChanged)
    Q_PROPERTY(bool studyModeEnabled READ studyModeEnabled NOTIFY stateChanged)
    Q_PROPERTY(QString llmLogPath READ llmLogPath NOTIFY stateChanged)
    Q_PROPERTY(QString ttsLogPath READ ttsLogPath NOTIFY stateChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY stateChanged)
    Q_PROPERTY(bool isTeacher READ isTeacher NOTIFY stateChanged)
    Q_PROPERTY(QUrl documentsFolder READ documentsFolder CONSTANT)
    // A restore under way: what it does (empty when none) and how far (0 to
    // 1; below 0 while unknown).
    Q_PROPERTY(QString restoreStep READ restoreStep NOTIFY restoreProgressChanged)
    Q_PROPERTY(double restoreProgress READ restoreProgress NOTIFY restoreProgressChanged)

public:
    explicit SettingsPage(QObject *parent = nullptr);
    ~SettingsPage() override;

    // ---- helpers (pure; tested as tables) ---------------------------------
    struct Coerced {
        QString value;     // what the picker shows
        bool write = false; // the working copy takes `value` after this frame
    };
    static Coerced _coerceSelection(const std::optional<QString> &current, const std::optional<QString> &stored,
                                    const QStringList &options, bool allowEmpty);
    // Optional sign, then decimal digits or "0x" and hex digits; nothing else.
    static std::optional<qint64> parseInteger(const QString &text);
    static qint64 _parseSecondsMs(const QString &field, qint64 storedMs);
    // Milliseconds to whole seconds, halves away from zero.
    static qint64 msToSeconds(qint64 ms);
    static QString _resolveTextModel(const std::optional<QString> &current, const QString &stored,
                                     const LlmProvider &provider);
    static QString _resolveAudioModel(const std::optional<QString> &current, bool chosen,
                                      const std::optional<QString> &stored);
    static QString keyHashPreview(const QString &hash);
    // Sorted union without repeats of the text-model sources.
    static QStringList _buildTextModelOptions(const QStringList &fetched, const LlmProvider &provider,
                                              const std::vector<ApiConfig> &configs, const QString &storedModel);
    static QStringList _buildAudioModelOptions(const QStringList &fetched, const QString &providerBaseUrl,
                                               const std::vector<ApiConfig> &configs, bool tts,
                                               const std::optional<QString> &storedModel);

    // ---- state for the view -----------------------------------------------
    AppLocalizations *l10n() const;
    bool isReady() const { return m_ready; }
    QVariantList providers() const;
    QString providerId() const;
    QString baseUrl() const { return m_provider.baseUrl; }
    LlmProvider provider() const { return m_provider; }
    QString apiKey() const { return m_apiKey; }
    void setApiKey(const QString &v);
    bool testingKey() const { return m_testingKey; }
    QString keyTestError() const { return m_keyTestError ? localized(*m_keyTestError) : QString(); }
    bool modelsLoaded() const { return m_modelsLoaded; }
    QStringList textModelOptions() const { return m_textOptions; }
    QStringList ttsModelOptions() const { return m_ttsOptions; }
    QStringList sttModelOptions() const { return m_sttOptions; }
    QString textModelValue() const { return m_textShown; }
    QString ttsModelValue() const { return m_ttsShown; }
    QString sttModelValue() const { return m_sttShown; }
    bool ttsAllowEmpty() const { return m_ttsChosen; }
    bool sttAllowEmpty() const { return m_sttChosen; }
    QVariantList savedConfigs() const;
    const std::vector<ApiConfig> &configs() const { return m_configs; }

    QString timeoutText() const { return m_timeoutText; }
    void setTimeoutText(const QString &v) { setField(m_timeoutText, v); }
    QString maxTokensText() const { return m_maxTokensText; }
    void setMaxTokensText(const QString &v) { setField(m_maxTokensText, v); }
    QString initialDelayText() const { return m_initialDelayText; }
    void setInitialDelayText(const QString &v) { setField(m_initialDelayText, v); }
    QString textLeadText() const { return m_textLeadText; }
    void setTextLeadText(const QString &v) { setField(m_textLeadText, v); }
    QString ttsAudioPathText() const { return m_ttsAudioPathText; }
    void setTtsAudioPathText(const QString &v) { setField(m_ttsAudioPathText, v); }
    QString logDirectoryText() const { return m_logDirectoryText; }
    void setLogDirectoryText(const QString &v) { setField(m_logDirectoryText, v); }
    QString llmMode() const { return m_llmMode; }
    void setLlmMode(const QString &mode);
    bool sttAutoSend() const { return m_sttAutoSend; }
    void setSttAutoSend(bool v);
    bool enterToSend() const { return m_enterToSend; }
    void setEnterToSend(bool v);
    bool studyModeEnabled() const { return m_studyModeEnabled; }
    QString llmLogPath() const;
    QString ttsLogPath() const;
    bool signedIn() const;
    bool isTeacher() const;
    // Where the file dialogs open.
    static QUrl documentsFolder();

    std::optional<QString> workingModel() const { return m_model; }
    std::optional<QString> workingTtsModel() const { return m_ttsModel; }
    std::optional<QString> workingSttModel() const { return m_sttModel; }
    // The speech models a save stores, from the working copy and the stored row.
    QString _resolveTtsModel(const AppSetting &row) const
    {
        return _resolveAudioModel(m_ttsModel, m_ttsChosen, row.ttsModel);
    }
    QString _resolveSttModel(const AppSetting &row) const
    {
        return _resolveAudioModel(m_sttModel, m_sttChosen, row.sttModel);
    }

    // ---- actions (QML) ----------------------------------------------------
    Q_INVOKABLE void selectProvider(const QString &id);
    Q_INVOKABLE void selectTextModel(const QString &model);
    Q_INVOKABLE void selectTtsModel(const QString &model);
    Q_INVOKABLE void selectSttModel(const QString &model);
    Q_INVOKABLE void testApiKey() { startTask(_testApiKey()); }
    Q_INVOKABLE void clearKey() { startTask(_clearKey()); }
    Q_INVOKABLE void saveApiConfig() { startTask(_saveApiConfig()); }
    Q_INVOKABLE void saveGeneralSettings() { _saveGeneralSettings(); }
    Q_INVOKABLE void loadConfig(qint64 id) { startTask(_loadConfig(id)); }
    Q_INVOKABLE void deleteConfig(qint64 id) { _deleteConfig(id); }
    Q_INVOKABLE void setStudyMode(bool enabled) { startTask(_handleStudyModeToggle(enabled)); }
    Q_INVOKABLE void quit() { startTask(_handleQuit()); }
    Q_INVOKABLE void exportDb() { startTask(_exportDb()); }
    Q_INVOKABLE void restoreDb() { startTask(_restoreDb()); }
    // Ends a restore under way before anything is replaced.
    Q_INVOKABLE void cancelRestore();
    QString restoreStep() const { return m_restoreStep; }
    double restoreProgress() const { return m_restoreProgress; }
    Q_INVOKABLE void openStudentPasswordDialog() { startTask(_openStudentPasswordDialog()); }
    // True when the dialog may close.
    Q_INVOKABLE bool changePassword(const QString &current, const QString &newPassword, const QString &confirm);
    Q_INVOKABLE bool changeStudentPassword(qint64 studentId, const QString &newPassword,
                                           const QString &teacherPassword);
    Q_INVOKABLE void answerDialog(const QVariant &value);
    // A chosen file or folder (URL or path) as a local path.
    Q_INVOKABLE QString localFile(const QVariant &urlOrPath) const { return localPath(urlOrPath); }
    // A typed backup path as the picker takes it: a relative one is in the
    // documents folder.
    Q_INVOKABLE QUrl fileUrlOf(const QString &typed) const;
    Q_INVOKABLE QUrl folderUrlOf(const QString &typed) const;
    // The export's proposed file in `folder` (URL or path): "brightlore_backup.db",
    // else the first free "brightlore_backup_N.db" from 2 on.
    Q_INVOKABLE QUrl proposedBackupFile(const QVariant &folder) const;
    static QString proposedBackupName(const QString &folder);

    // ---- the same as tasks, for callers that wait --------------------------
    QCoro::Task<void> _testApiKey();
    QCoro::Task<void> _clearKey();
    QCoro::Task<void> _saveApiConfig();
    void _saveGeneralSettings();
    QCoro::Task<void> _loadConfig(qint64 id);
    void _deleteConfig(qint64 id);
    QCoro::Task<bool> _confirmTeacherPin();
    QCoro::Task<void> _handleStudyModeToggle(bool enabled);
    QCoro::Task<void> _handleQuit();
    QCoro::Task<void> _exportDb();
    QCoro::Task<void> _restoreDb();
    QCoro::Task<void> _openStudentPasswordDialog();

    // Test seams: the study-mode guard (default: the process-wide one) and
    // the end of the process (default: QGuiApplication::exit(0)).
    void setScreenLock(ScreenLockService *lock) { m_screenLock = lock; }
    void setExitHandler(std::function<void()> handler) { m_exit = std::move(handler); }

signals:
    void stateChanged();
    void restoreProgressChanged();
    void message(const QString &text);
    void dialogRequested(const QString &kind);
    void dialogAnswered();
    // A configuration was saved and "Config saved." shown (the page shows
    // the new entry clear of that message).
    void apiConfigSaved();
    // The teacher's students ({id, username}) for the student-password dialog.
    void studentPasswordDialogRequested(const QVariantList &students);

private:
    // The signed-in user's row when `password` is theirs; a wrong password
    // is reported on the page. Database errors pass on.
    std::optional<User> _currentUserIfPassword(const QString &password);
    void rebuild();
    void initWorkingCopy(const AppSetting &row);
    void _maybeLoadApiKey();
    QCoro::Task<void> readStoredKey(QString baseUrl);
    LlmProvider _resolveProvider() const;
    void scheduleWrite(int which, const QString &value);
    QCoro::Task<QVariant> askDialog(QString kind);
    void _showMessage(const QString &text);
    QString tr_(const char *key) const;
    // An English service message in the active language, where the table has it.
    QString localized(const QString &message) const;
    // Writes the settings row; false (with the message shown) when refused or failed.
    bool writeSettings();
    // The settings fields from the stored row, after a save.
    void showStoredFields();
    void setField(QString &field, const QString &value);
    static void startTask(QCoro::Task<void> task);
    static QString localPath(const QVariant &answer);
    static QString typedBackupPath(const QVariant &answer);

    AppServices *m_services = nullptr;
    AuthController *m_auth = nullptr;
    SettingsController *m_settings = nullptr;
    ScreenLockService *m_screenLock = nullptr;
    std::function<void()> m_exit;
    std::unique_ptr<ModelListService> m_modelList;
    Subscription m_configsSub;
    std::vector<ApiConfig> m_configs;

    // working copy
    bool m_ready = false;
    bool m_initialized = false;
    std::optional<QString> m_providerId;
    std::optional<QString> m_model;
    std::optional<QString> m_ttsModel;
    std::optional<QString> m_sttModel;
    bool m_ttsChosen = false;
    bool m_sttChosen = false;
    bool m_modelsLoaded = false;
    bool m_testingKey = false;
    std::optional<QString> m_keyTestError;
    QStringList m_textModels, m_ttsModels, m_sttModels;
    std::optional<QString> m_loadedKeyBaseUrl;
    // The last loaded saved configuration, until the provider is changed: its
    // models stay on offer even when its base URL matches no provider.
    std::optional<ApiConfig> m_loadedConfig;
    QString m_llmMode = QStringLiteral("LIVE_RECORD");
    bool m_sttAutoSend = false;
    bool m_enterToSend = true;
    bool m_studyModeEnabled = false;
    QString m_timeoutText, m_maxTokensText, m_initialDelayText, m_textLeadText, m_ttsAudioPathText,
        m_logDirectoryText, m_apiKey;

    // derived at each rebuild
    QList<LlmProvider> m_providers;
    LlmProvider m_provider;
    QStringList m_textOptions, m_ttsOptions, m_sttOptions;
    QString m_textShown, m_ttsShown, m_sttShown;

    QVariant m_dialogAnswer;
    bool m_dialogAnswered = false;

    std::shared_ptr<RestoreControl> m_restore;
    QString m_restoreStep;
    double m_restoreProgress = -1.0;
};
