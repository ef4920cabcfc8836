#pragma once

#include "support/closed_port.h"

#include "app/app_context.h"
#include "db/app_database.h"
#include "l10n/app_localizations.h"
#include "services/shell/app_services.h"
#include "services/shell/screen_lock_service.h"
#include "services/shell/settings_repository.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "support/fake_key_holder.h"
#include "support/fake_study_window.h"
#include "support/manual_timer_source.h"
#include "support/settings_update.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"
#include "ui/pages/settings/app_settings_page.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>


// The shared objects of a running app over a temporary install: a real
// database file and key store file, a study-mode guard on manual timers, and
// AppContext pointing at them for the pages.
struct SettingsWorld {
    QTemporaryDir dir;
    TempSecureStorage storage;
    ManualTimerSource timers;
    CountingLocker locker;
    std::unique_ptr<ScreenLockService> lock;
    std::unique_ptr<AppServices> services;
    std::unique_ptr<AuthController> auth;
    std::unique_ptr<SettingsController> settings;
    AppLocalizations l10n;

    explicit SettingsWorld(const QString &backendUrl = unreachableUrl())
    {
        AppServicesOptions options;
        options.databasePath = dir.filePath(QStringLiteral("docs/brightlore.db"));
        options.backendBaseUrl = backendUrl;
        options.initialAdminPassword = QStringLiteral("admin pw");
        options.secureStorage = [this] { return std::move(storage.service); };
        services = runTask(AppServices::create(options));
        lock = std::make_unique<ScreenLockService>(timers, locker);
        settings = std::make_unique<SettingsController>(services->settingsRepository(), *lock);
        auth = std::make_unique<AuthController>(services->database(), services->secureStorage(),
                                                services->backendBaseUrl());
        AppContext::set(services.get(), auth.get(), settings.get(), &l10n);
        QTRY_VERIFY_WITH_TIMEOUT(settings->settings().has_value(), kHangLimitMs);
    }
    ~SettingsWorld()
    {
        AppContext::clear();
        lock->stop();
    }

    AppDatabase &db() { return services->database(); }
    SecureStorageService &keys() { return services->secureStorage(); }

    // A page whose first build, first key read and first config list are done.
    std::unique_ptr<SettingsPage> openPage()
    {
        auto page = std::make_unique<SettingsPage>();
        page->setScreenLock(lock.get());
        drainEvents();
        drainEvents();
        return page;
    }

    static QString unreachableUrl()
    {
        // Held for the whole run, so no other test can take the port meanwhile.
        static ClosedPort port;
        return port.httpUrl();
    }
};

// Records the outcome texts of a page.
struct Messages {
    QStringList texts;
    explicit Messages(SettingsPage &page)
    {
        QObject::connect(&page, &SettingsPage::message, [this](const QString &t) { texts << t; });
    }
    QString last() const { return texts.isEmpty() ? QString() : texts.last(); }
};

// Answers every dialog the page asks for, in order, from a script; a kind
// that has no answer left counts as cancelled.
struct DialogScript {
    QStringList asked;
    QList<QVariant> answers;
    explicit DialogScript(SettingsPage &page)
    {
        QObject::connect(&page, &SettingsPage::dialogRequested, &page, [this, &page](const QString &kind) {
            asked << kind;
            page.answerDialog(answers.isEmpty() ? QVariant() : answers.takeFirst());
        }, Qt::QueuedConnection);
    }
};
