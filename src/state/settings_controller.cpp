/*
 * Keeps one settings row in memory in step with the repository and hands its study mode flag to
 * the screen lock. A change goes to the repository first; the row that comes back replaces the
 * cached one, and the signal goes out last, so listeners read the new state. The first load takes
 * the same path, but is queued at construction and handles its own failure.
 */
#include "state/settings_controller.h"

#include "core/errors.h"
#include "services/shell/screen_lock_service.h"

#include <QDebug>
#include <QMetaObject>

// Uses the shared screen lock; the other constructor accepts any instance, which must outlive the
// controller, as must the repository.
SettingsController::SettingsController(SettingsRepository &repository, QObject *parent)
    : SettingsController(repository, ScreenLockService::instance(), parent)
{
}

SettingsController::SettingsController(SettingsRepository &repository, ScreenLockService &screenLock,
                                       QObject *parent)
    : QObject(parent), m_repository(repository), m_screenLock(screenLock)
{
    // Queued, so whoever creates the controller can connect to the signal before the first load
    // emits it. It runs only once this thread's event loop does.
    QMetaObject::invokeMethod(this, &SettingsController::load, Qt::QueuedConnection);
}

void SettingsController::load()
{
    try {
        m_settings = m_repository.load();
        applyStudyMode();
        // Falls only after the row is cached and study mode applied, so a listener that sees
        // loading finished finds both in place.
        m_loading = false;
        emit changed();
    } catch (const std::exception &e) {
        // Nobody awaits the first load: report it and stay in the loading state.
        qCritical().noquote() << "Loading the settings failed:" << describeError(e);
    }
}

void SettingsController::applyStudyMode()
{
    // Without a cached row, study mode counts as off.
    m_screenLock.setEnabled(m_settings ? m_settings->studyModeEnabled : false);
}

AppSetting SettingsController::update(const SettingsUpdate &values)
{
    const AppSetting row = m_repository.update(values);
    // Caches the row the repository returned, not the values passed in.
    m_settings = row;
    applyStudyMode();
    emit changed();
    return row;
}

AppSetting SettingsController::updateStudyMode(bool enabled)
{
    const AppSetting row = m_repository.updateStudyModeEnabled(enabled);
    m_settings = row;
    applyStudyMode();
    emit changed();
    return row;
}

AppSetting SettingsController::updateLocale(const std::optional<QString> &locale)
{
    const AppSetting row = m_repository.updateLocale(locale);
    m_settings = row;
    emit changed();
    return row;
}

QVariantMap SettingsController::values() const
{
    QVariantMap m;
    // Empty until a row is cached, so bindings must cope with missing keys.
    if (!m_settings)
        return m;
    const AppSetting &s = *m_settings;
    // An absent optional keeps its key but holds an invalid QVariant: with no providerId stored,
    // the map still contains "providerId", which QML reads as undefined.
    auto opt = [](const std::optional<QString> &v) { return v ? QVariant(*v) : QVariant(); };
    m.insert(QStringLiteral("id"), s.id);
    m.insert(QStringLiteral("baseUrl"), s.baseUrl);
    m.insert(QStringLiteral("providerId"), opt(s.providerId));
    m.insert(QStringLiteral("model"), s.model);
    m.insert(QStringLiteral("ttsModel"), opt(s.ttsModel));
    m.insert(QStringLiteral("sttModel"), opt(s.sttModel));
    m.insert(QStringLiteral("timeoutSeconds"), s.timeoutSeconds);
    m.insert(QStringLiteral("maxTokens"), s.maxTokens);
    m.insert(QStringLiteral("ttsInitialDelayMs"), s.ttsInitialDelayMs);
    m.insert(QStringLiteral("ttsTextLeadMs"), s.ttsTextLeadMs);
    m.insert(QStringLiteral("ttsAudioPath"), opt(s.ttsAudioPath));
    m.insert(QStringLiteral("sttAutoSend"), s.sttAutoSend);
    m.insert(QStringLiteral("enterToSend"), s.enterToSend);
    m.insert(QStringLiteral("studyModeEnabled"), s.studyModeEnabled);
    m.insert(QStringLiteral("logDirectory"), opt(s.logDirectory));
    m.insert(QStringLiteral("llmLogPath"), opt(s.llmLogPath));
    m.insert(QStringLiteral("ttsLogPath"), opt(s.ttsLogPath));
    m.insert(QStringLiteral("llmMode"), s.llmMode);
    m.insert(QStringLiteral("locale"), opt(s.locale));
    m.insert(QStringLiteral("updatedAt"), s.updatedAt);
    return m;
}
