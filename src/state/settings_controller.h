#pragma once

#include "db/tables.h"
#include "services/shell/settings_repository.h"

#include <QObject>
#include <QVariantMap>

#include <optional>

class ScreenLockService;

// The settings row for the screens: cached, change-notifying, and study mode
// switched to the stored flag after every load or change.
class SettingsController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(bool hasSettings READ hasSettings NOTIFY changed)
    Q_PROPERTY(QVariantMap values READ values NOTIFY changed)
public:
    // The first load starts from the event loop right after creation.
    explicit SettingsController(SettingsRepository &repository, QObject *parent = nullptr);
    SettingsController(SettingsRepository &repository, ScreenLockService &screenLock, QObject *parent = nullptr);

    // Absent until the first load has finished.
    std::optional<AppSetting> settings() const { return m_settings; }
    bool isLoading() const { return m_loading; }
    bool hasSettings() const { return m_settings.has_value(); }
    // The cached row by field name, for bindings.
    QVariantMap values() const;

    // Each caches the stored row and notifies; a failure leaves the cache as
    // it was and passes on without a notification.
    AppSetting update(const SettingsUpdate &values);
    AppSetting updateStudyMode(bool enabled);
    // Does not touch study mode.
    AppSetting updateLocale(const std::optional<QString> &locale);

signals:
    void changed();

private:
    void load();
    void applyStudyMode();

    SettingsRepository &m_repository;
    ScreenLockService &m_screenLock;
    std::optional<AppSetting> m_settings;
    bool m_loading = true;
};
