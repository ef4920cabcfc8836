#pragma once

#include "db/tables.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"

#include <QCoro/QCoroTask>
#include <QLocale>
#include <QObject>
#include <QQmlEngine>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <memory>
#include <optional>

class AppLocalizations;
class AppServices;
class AuthController;
class SettingsController;

// The root of one run of the screens: owns the services of the run, makes
// them and the sign-in and settings controllers available to every page
// (AppContext), and keeps the active language in step with the stored one.
class BrightloreApp : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the bootstrap once the services exist.")
    Q_PROPERTY(AuthController *auth READ auth CONSTANT)
    Q_PROPERTY(SettingsController *settings READ settings CONSTANT)
    Q_PROPERTY(QStringList fontFamilies READ fontFamilies CONSTANT)
    // The database file was deleted or replaced while open: nothing more is
    // written, and the window offers to save what is open to a new file.
    Q_PROPERTY(bool databaseLost READ databaseLost NOTIFY databaseLostChanged)
    Q_PROPERTY(QString rescuePath READ rescuePath NOTIFY databaseLostChanged)
    // Lost because another program wrote over the file in place: nothing of
    // what is open is worth saving.
    Q_PROPERTY(bool databaseOverwritten READ databaseOverwritten NOTIFY databaseLostChanged)
    // A copy of the open database is being saved (saveOpenDatabase).
    Q_PROPERTY(bool savingDatabase READ savingDatabase NOTIFY savingDatabaseChanged)
public:
    // The font list of every screen: the Windows Chinese UI fonts first, then
    // the ones found on other systems.
    static QStringList fontFamilies();
    // The screens ask for the first family; where it is missing the others
    // stand in, in order.
    static void installFonts();

    // `l10n` outlives the app; `systemLocale` is the language used while no
    // stored one applies.
    BrightloreApp(std::unique_ptr<AppServices> services, AppLocalizations &l10n,
                  QLocale systemLocale = QLocale::system(), QObject *parent = nullptr);
    ~BrightloreApp() override;

    AppServices &services() const { return *m_services; }
    AuthController *auth() const { return m_auth.get(); }
    SettingsController *settings() const { return m_settings.get(); }

    bool databaseLost() const { return m_databaseLost; }
    bool databaseOverwritten() const;
    // A new file for the open database: in the home folder, named by the time.
    QString rescuePath() const { return m_rescuePath; }
    // Saves what the database holds to `path` (a new file; its folder is
    // made); databaseSaved() then gives the outcome text, in the active
    // language. A damaged database is saved as far as it can be read, on a
    // worker thread, and the text says what is missing. Ignored while a
    // copy is being saved.
    Q_INVOKABLE void saveOpenDatabase(const QString &path);
    bool savingDatabase() const { return m_savingDatabase; }

    // The stored language when it is set, else the system's (both resolved to
    // English or Chinese).
    static QLocale activeLocale(const std::optional<QString> &storedLocale, const QLocale &system);

signals:
    void languageApplied();
    void databaseLostChanged();
    // A write was refused again before what is open was saved: the window
    // offers its way out again.
    void databaseLostAgain();
    void savingDatabaseChanged();
    void databaseSaved(const QString &outcome);

private:
    void applyLanguage();
    void onDatabaseLost();
    void proposeRescuePath();
    QCoro::Task<void> saveDatabaseTo(QString target);

    // Declared first so that it is destroyed last: the controllers refer to it.
    std::unique_ptr<AppServices> m_services;
    AppLocalizations &m_l10n;
    QLocale m_systemLocale;
    std::unique_ptr<AuthController> m_auth;
    std::unique_ptr<SettingsController> m_settings;
    bool m_databaseLost = false;
    bool m_savedAfterLoss = false;
    bool m_savingDatabase = false;
    QString m_rescuePath;
};

// Chooses the page that fills the window from the signed-in user's role.
class AuthGate : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl pageUrl READ pageUrl NOTIFY pageChanged)
    Q_PROPERTY(QVariantMap pageProperties READ pageProperties NOTIFY pageChanged)
public:
    enum class Page { Welcome, AdminHome, TeacherHome, TeacherPending, StudentHome };

    static Page pageFor(const std::optional<User> &user);
    static QUrl urlOf(Page page);

    // Follows the AuthController of AppContext (or the given one).
    explicit AuthGate(QObject *parent = nullptr);
    explicit AuthGate(AuthController *auth, QObject *parent = nullptr);

    Page page() const { return m_page; }
    QUrl pageUrl() const { return urlOf(m_page); }
    // What the page is built with: the role for the pending page.
    QVariantMap pageProperties() const;

signals:
    // Only when the page or its role changes, so a page is not rebuilt (and
    // its typed texts lost) by a notification that changes neither.
    void pageChanged();

private:
    void update();

    AuthController *m_auth = nullptr;
    Page m_page = Page::Welcome;
    QString m_role;
};
