/*
 * Ties one run of the application together: the root object takes the services, builds the sign-in
 * and settings controllers on them and publishes them through AppContext. Each settings change is
 * resolved to a locale, which also picks the toolkit's translators. Loss or damage reported by the
 * database fixes a rescue path, and saving a copy runs as a coroutine that reports back by
 * signals. The gate at the end turns the signed-in user's role into a page URL.
 */
#include "app/app.h"

#include "app/app_context.h"
#include "app/snack_bar_host.h"
#include "services/shell/secure_storage_service.h"
#include "core/errors.h"
#include "db/app_database.h"
#include "db/salvage_in_background.h"
#include "l10n/app_localizations.h"
#include "services/shell/app_services.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

namespace {
// The toolkit's own texts (standard dialogs, their buttons, file lists) in
// the language of the screens: Qt's Chinese catalogues, or none for English.
void applyToolkitLanguage(const QString &language)
{
    // Both statics last for the process, so after a restart the next BrightloreApp still finds the
    // translators in use. Starting from "en" makes a first call for English return at once.
    static std::vector<std::unique_ptr<QTranslator>> installed;
    static QString installedLanguage = QStringLiteral("en");
    if (language == installedLanguage)
        return;
    for (const auto &translator : installed)
        QCoreApplication::removeTranslator(translator.get());
    installed.clear();
    installedLanguage = language;
    const bool chinese = language == QLatin1String("zh");
    // Dates and sizes in the file dialogs follow the language too.
    QLocale::setDefault(chinese ? QLocale(QLocale::Chinese, QLocale::China) : QLocale(QLocale::English));
    if (!chinese)
        return;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // qt_zh_CN gathers the catalogues of the Qt modules but not that of Qt
    // Quick; qtbase_zh_CN alone where the gathering file is missing.
    for (const QStringList &names : {QStringList{QStringLiteral("qt_zh_CN"), QStringLiteral("qtbase_zh_CN")},
                                     QStringList{QStringLiteral("qtdeclarative_zh_CN")}}) {
        // The names are alternatives: the first that loads ends the search, and a list where none
        // loads adds nothing.
        for (const QString &name : names) {
            auto translator = std::make_unique<QTranslator>();
            if (translator->load(name, folder)) {
                installed.push_back(std::move(translator));
                break;
            }
        }
    }
    for (const auto &translator : installed)
        QCoreApplication::installTranslator(translator.get());
}
} // namespace

QStringList BrightloreApp::fontFamilies()
{
    return {QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei"),
            QStringLiteral("Noto Sans CJK SC"),   QStringLiteral("Source Han Sans SC"),
            QStringLiteral("PingFang SC"),        QStringLiteral("SimHei")};
}

void BrightloreApp::installFonts()
{
    const QStringList families = fontFamilies();
    QFont::insertSubstitutions(families.first(), families.mid(1));
    QFont font = QGuiApplication::font();
    font.setFamilies(families);
    QGuiApplication::setFont(font);
}

BrightloreApp::BrightloreApp(std::unique_ptr<AppServices> services, AppLocalizations &l10n,
                             QLocale systemLocale, QObject *parent)
    : QObject(parent), m_services(std::move(services)), m_l10n(l10n), m_systemLocale(std::move(systemLocale))
{
    m_auth = std::make_unique<AuthController>(m_services->database(), m_services->secureStorage(),
                                              m_services->backendBaseUrl());
    // Its first load is queued at once, so the stored language arrives with
    // the first turns of the event loop.
    m_settings = std::make_unique<SettingsController>(m_services->settingsRepository());
    connect(m_settings.get(), &SettingsController::changed, this, &BrightloreApp::applyLanguage);
    // The settings load is still queued here, so the screens begin in the system's language until
    // `changed` brings the stored one.
    applyLanguage();
    AppContext::set(m_services.get(), m_auth.get(), m_settings.get(), &m_l10n);
    // An unreadable key store was set aside at start: said once, after the
    // stored language (its load is queued ahead of this) is in use.
    if (m_services->secureStorage().wasReset())
        QMetaObject::invokeMethod(
            this, [this] { SnackBarHost::instance().show(m_l10n.text(QStringLiteral("secureStoreWasReset"))); },
            Qt::QueuedConnection);
    connect(&m_services->database(), &AppDatabase::fileLost, this, &BrightloreApp::onDatabaseLost);
    // onDatabaseLost goes first, so the lost state and rescue path stand before the window is
    // asked to offer its way out again.
    connect(&m_services->database(), &AppDatabase::writeRefusedAfterLoss, this, [this] {
        onDatabaseLost();
        if (!m_savedAfterLoss)
            emit databaseLostAgain();
    });
    // A loss found before these connections were made has already sent its signal, so the state is
    // asked for once.
    if (m_services->database().isFileLost())
        onDatabaseLost();
    // Damage is offered its ways out by the bootstrap; the rescue copy is here.
    connect(&m_services->database(), &AppDatabase::fileDamaged, this, &BrightloreApp::proposeRescuePath);
}

void BrightloreApp::onDatabaseLost()
{
    // Nothing sets this flag back, so databaseLostChanged goes out at most once. It also announces
    // rescuePath, which is why the path is filled before the signal.
    if (m_databaseLost)
        return;
    m_databaseLost = true;
    proposeRescuePath();
    emit databaseLostChanged();
}

void BrightloreApp::proposeRescuePath()
{
    // The first path proposed is kept, so a loss that follows damage does not change it. A name
    // made at 09:45:00 ends in "-094500.db".
    if (m_rescuePath.isEmpty())
        m_rescuePath = QDir(QDir::homePath())
                           .filePath(QStringLiteral("brightlore-saved-%1.db")
                                         .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
}

bool BrightloreApp::databaseOverwritten() const
{
    return m_databaseLost && m_services->database().isFileOverwritten();
}

void BrightloreApp::saveOpenDatabase(const QString &path)
{
    if (m_savingDatabase)
        return;
    // Set before the coroutine starts: a QCoro task runs at once up to its first suspension, and
    // an empty path ends it inside this very call. Set afterwards, the flag would stay true and
    // block later saves.
    m_savingDatabase = true;
    emit savingDatabaseChanged();
    // Runs on by itself; it ends by saying its outcome.
    (void)saveDatabaseTo(path.trimmed());
}

// Taken by value so that the coroutine owns the path; a reference to the caller's trimmed
// temporary would dangle after a suspension.
QCoro::Task<void> BrightloreApp::saveDatabaseTo(QString target)
{
    // A restart can destroy this object while the copy is awaited, so after the co_await no member
    // may be touched until `self` is checked.
    QPointer<BrightloreApp> self(this);
    std::optional<DatabaseSalvageReport> salvaged;
    std::optional<QString> failure;
    try {
        if (target.isEmpty())
            throw StateError(QStringLiteral("No file named."));
        QDir().mkpath(QFileInfo(target).absolutePath());
        QCoro::Task<std::optional<DatabaseSalvageReport>> saving =
            SalvageInBackground::saveCopyTo(m_services->database(), target);
        salvaged = co_await std::move(saving);
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    if (!self)
        co_return;
    // Cleared before the signals, so a handler of databaseSaved can start another save at once.
    m_savingDatabase = false;
    QString outcome;
    if (failure) {
        outcome = m_l10n.text(QStringLiteral("databaseLostSaveFailed")).arg(m_l10n.message(*failure));
    } else {
        m_savedAfterLoss = true;
        outcome = m_l10n.text(QStringLiteral("databaseLostSaved")).arg(target);
        // Trimming removes the joining space when the note comes back empty.
        if (salvaged)
            outcome = (outcome + u' '
                       + m_l10n.salvageNote(salvaged->rowsUnreadable, salvaged->tablesUnreadable, salvaged->cutShort))
                          .trimmed();
    }
    emit savingDatabaseChanged();
    emit databaseSaved(outcome);
}

BrightloreApp::~BrightloreApp()
{
    // On a restart the old app is deleted later, when the new one may already have set its own
    // context. Clearing only while the context still holds these services leaves the new pointers
    // alone.
    if (AppContext::services() == m_services.get())
        AppContext::clear();
}

QLocale BrightloreApp::activeLocale(const std::optional<QString> &storedLocale, const QLocale &system)
{
    return AppLocalizations::resolveLocale(storedLocale.value_or(QString()), system);
}

void BrightloreApp::applyLanguage()
{
    // No row yet, or a row without a locale, leaves `stored` empty, and the system's language
    // decides.
    const auto row = m_settings->settings();
    const std::optional<QString> stored = row ? row->locale : std::nullopt;
    m_l10n.setLocale(activeLocale(stored, m_systemLocale));
    applyToolkitLanguage(m_l10n.languageCode());
    emit languageApplied();
}

// ---------------------------------------------------------------------------

AuthGate::Page AuthGate::pageFor(const std::optional<User> &user)
{
    if (!user)
        return Page::Welcome;
    const QString &role = user->role;
    if (role == QLatin1String("admin"))
        return Page::AdminHome;
    if (role == QLatin1String("teacher"))
        return Page::TeacherHome;
    if (role == QLatin1String("teacher_pending") || role == QLatin1String("teacher_rejected"))
        return Page::TeacherPending;
    // A role not matched above ends here, even an unknown one, so a new role needs its own test
    // before this line.
    return Page::StudentHome;
}

QUrl AuthGate::urlOf(Page page)
{
    const char *file = "WelcomePage.qml";
    switch (page) {
    case Page::Welcome: file = "WelcomePage.qml"; break;
    case Page::AdminHome: file = "AdminHomePage.qml"; break;
    case Page::TeacherHome: file = "TeacherHomePage.qml"; break;
    case Page::TeacherPending: file = "TeacherPendingPage.qml"; break;
    case Page::StudentHome: file = "StudentHomePage.qml"; break;
    }
    return QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/pages/") + QLatin1String(file));
}

// The context is read once: a gate built before AppContext::set gets null, stays on Welcome and
// does not follow a later sign-in.
AuthGate::AuthGate(QObject *parent) : AuthGate(AppContext::auth(), parent) {}

AuthGate::AuthGate(AuthController *auth, QObject *parent) : QObject(parent), m_auth(auth)
{
    if (m_auth)
        connect(m_auth, &AuthController::changed, this, &AuthGate::update);
    update();
}

QVariantMap AuthGate::pageProperties() const
{
    if (m_page == Page::TeacherPending)
        return {{QStringLiteral("role"), m_role}};
    return {};
}

void AuthGate::update()
{
    const std::optional<User> user = m_auth ? m_auth->currentUser() : std::nullopt;
    const Page page = pageFor(user);
    const QString role = user ? user->role : QString();
    // The role counts too: going from teacher_pending to teacher_rejected keeps the page but
    // changes pageProperties, so it must signal.
    if (page == m_page && role == m_role)
        return;
    m_page = page;
    m_role = role;
    emit pageChanged();
}
