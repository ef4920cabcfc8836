/*
 * Runs sign-in, student and teacher registration, the subject label choice and the language choice
 * of the welcome page. The three account handlers share one path: leave if busy, check the fields,
 * await the auth controller under a BusyScope, then prepare the session sync with the password
 * just typed. These coroutines can outlast the page, so they hold guarded pointers and test them
 * after a wait before touching page or controller. Failures reach the user through _showMessage().
 */
#include "ui/pages/welcome_page.h"

#include "app/app_context.h"
#include "app/snack_bar_host.h"
#include "core/errors.h"
#include "l10n/app_localizations.h"
#include "services/shell/app_services.h"
#include "services/shell/auth_api_service.h"
#include "services/sync/session_sync_service.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"

namespace {
// Clears the page's busy flag when a handler ends, however it ends, unless
// the page has gone meanwhile.
class BusyScope {
public:
    // The callback captures the bare page pointer, so the guarded pointer passed beside it must
    // refer to the same page: it decides whether the callback may still run at the end.
    BusyScope(QPointer<WelcomePage> page, std::function<void(bool)> set) : m_page(std::move(page)), m_set(std::move(set))
    {
        m_set(true);
    }
    ~BusyScope()
    {
        if (m_page)
            m_set(false);
    }
    // A copy would clear the flag a second time, possibly while the call is still running.
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;

private:
    QPointer<WelcomePage> m_page;
    std::function<void(bool)> m_set;
};
} // namespace

WelcomePage::WelcomePage(QObject *parent)
    : QObject(parent), m_auth(AppContext::auth()), m_settings(AppContext::settings())
{
    // localeCode() reads from the settings, so their change signal is passed on as the page's own.
    if (m_settings)
        connect(m_settings, &SettingsController::changed, this, &WelcomePage::localeChanged);
}

// Without a localisation table the key itself is returned, so a message is never blank for that
// reason.
QString WelcomePage::text(const char *key) const
{
    const QString k = QString::fromLatin1(key);
    AppLocalizations *l10n = AppContext::l10n();
    return l10n ? l10n->text(k) : k;
}

QString WelcomePage::localized(const QString &message)
{
    AppLocalizations *l10n = AppContext::l10n();
    return l10n ? l10n->message(message) : message;
}

void WelcomePage::_showMessage(const QString &message)
{
    emit messageShown(message);
    SnackBarHost::instance().show(message);
}

// Trimming serves the test only: a name of blanks is refused, while " ann " passes and is sent on
// with its blanks. The password and email checks work the same way.
bool WelcomePage::_ensureUsername(const QString &value)
{
    if (!value.trimmed().isEmpty())
        return true;
    _showMessage(text("usernameRequired"));
    return false;
}

bool WelcomePage::_ensurePassword(const QString &value)
{
    if (!value.trimmed().isEmpty())
        return true;
    _showMessage(text("passwordRequired"));
    return false;
}

bool WelcomePage::_ensureRecoveryEmail(const QString &value)
{
    if (!value.trimmed().isEmpty())
        return true;
    _showMessage(text("recoveryEmailRequired"));
    return false;
}

// The action names the running handler; an empty string marks the end. Setting the same value
// again emits nothing.
void WelcomePage::setBusy(const QString &action)
{
    if (m_busyAction == action)
        return;
    m_busyAction = action;
    emit busyChanged();
}

// Takes its arguments by value, because the coroutine may still need them after the caller's page
// is gone. A missing, zero or negative remote id ends it early.
QCoro::Task<> WelcomePage::prepareAutoSync(QPointer<WelcomePage> page, User user, QString password)
{
    // Runs even when the role gate has already replaced the page; only its
    // failure message needs the page.
    AppServices *services = AppContext::services();
    if (!services)
        co_return;
    // An account without a backend account (the administrator signed in
    // offline) synchronises nothing: there is no key pair to prepare.
    if (user.remoteUserId.value_or(0) < 1)
        co_return;
    AppLocalizations *l10n = AppContext::l10n();
    const QString failurePrefix = l10n ? l10n->text(QStringLiteral("sessionSyncFailed"))
                                       : QStringLiteral("Session sync failed: ");
    try {
        co_await services->sessionSyncService().prepareForAutoSync(std::move(user), std::move(password));
    } catch (const std::exception &e) {
        // A failure stops here and is only reported: the user stays signed in and the awaiting
        // handler sees no error.
        if (page)
            page->_showMessage(failurePrefix + localized(describeError(e)));
    }
}

// The checks stop at the first empty field, so one attempt shows one message at most.
QCoro::Task<> WelcomePage::handleLogin()
{
    if (isBusy())
        co_return;
    if (!_ensureUsername(m_loginUsername) || !_ensurePassword(m_loginPassword))
        co_return;
    QPointer<WelcomePage> self(this);
    QPointer<AuthController> auth = m_auth;
    if (!auth)
        co_return;
    // Copied before the wait, since the sync step needs it afterwards, when the field may have
    // changed or the page may be gone.
    const QString password = m_loginPassword;
    bool ok = false;
    {
        // The inner block ends the busy state as soon as the login call returns, so the page is
        // not held busy while the sync is prepared.
        BusyScope busy(self, [this](bool on) { setBusy(on ? QStringLiteral("login") : QString()); });
        ok = co_await auth->login(m_loginUsername, password);
    }
    // The controller may have gone during the wait, and both the error text and the user are read
    // from it below.
    if (!auth)
        co_return;
    if (!ok) {
        if (self)
            _showMessage(auth->lastError() ? localized(*auth->lastError()) : text("invalidCredentials"));
        co_return;
    }
    if (const auto user = auth->currentUser())
        co_await prepareAutoSync(self, *user, password);
}

// Common end of both registrations. A missing user means the registration failed: the controller's
// last error is shown, or a general text if it has none. With a user, the sync is prepared even
// when the page has gone.
QCoro::Task<> WelcomePage::finishRegistration(QPointer<WelcomePage> self, QPointer<AuthController> auth,
                                              std::optional<User> user, QString password)
{
    if (!auth)
        co_return;
    if (!user) {
        if (self)
            self->_showMessage(auth->lastError() ? localized(*auth->lastError()) : self->text("registrationFailed"));
        co_return;
    }
    co_await prepareAutoSync(self, *user, password);
}

QCoro::Task<> WelcomePage::handleRegisterStudent()
{
    if (isBusy())
        co_return;
    if (!_ensureUsername(m_studentUsername) || !_ensurePassword(m_studentPassword)
        || !_ensureRecoveryEmail(m_studentRecoveryEmail))
        co_return;
    QPointer<WelcomePage> self(this);
    QPointer<AuthController> auth = m_auth;
    if (!auth)
        co_return;
    const QString password = m_studentPassword;
    // Declared outside the block, so the result outlives the busy scope.
    std::optional<User> user;
    {
        BusyScope busy(self, [this](bool on) { setBusy(on ? QStringLiteral("registerStudent") : QString()); });
        user = co_await auth->registerStudent(m_studentRecoveryEmail, password, m_studentUsername);
    }
    co_await finishRegistration(self, auth, user, password);
}

QCoro::Task<> WelcomePage::handleRegisterTeacher()
{
    if (isBusy())
        co_return;
    if (!_ensureUsername(m_teacherUsername) || !_ensurePassword(m_teacherPassword)
        || !_ensureRecoveryEmail(m_teacherRecoveryEmail))
        co_return;
    if (m_teacherDisplayName.trimmed().isEmpty()) {
        _showMessage(text("displayNameRequired"));
        co_return;
    }
    QPointer<WelcomePage> self(this);
    QPointer<AuthController> auth = m_auth;
    if (!auth)
        co_return;
    TeacherRegistration registration;
    registration.username = m_teacherUsername;
    registration.password = m_teacherPassword;
    registration.email = m_teacherRecoveryEmail;
    // Only the display name is trimmed; the other texts go out as typed.
    registration.displayName = m_teacherDisplayName.trimmed();
    registration.bio = m_teacherBio;
    registration.avatarUrl = m_teacherAvatarUrl;
    registration.contact = m_teacherContact;
    registration.contactPublished = m_contactPublic;
    registration.subjectLabelIds = m_selectedLabelIds;
    // Kept apart from the registration, which is moved into the call and can't be read afterwards.
    const QString password = m_teacherPassword;
    std::optional<User> user;
    {
        BusyScope busy(self, [this](bool on) { setBusy(on ? QStringLiteral("registerTeacher") : QString()); });
        user = co_await auth->registerTeacher(std::move(registration));
    }
    co_await finishRegistration(self, auth, user, password);
}

QCoro::Task<> WelcomePage::_loadSubjectLabels()
{
    if (m_labelsRequested)
        co_return;
    // Set before the wait, so a second call in the meantime starts no second request.
    m_labelsRequested = true;
    AppServices *services = AppContext::services();
    if (!services)
        co_return;
    QPointer<WelcomePage> self(this);
    // A client for this one public call; it carries no token.
    auto client = std::make_shared<MarketplaceApiService>(services->secureStorage(), services->backendBaseUrl());
    QList<SubjectLabelSummary> labels;
    try {
        labels = co_await client->listSubjectLabels();
    } catch (const std::exception &) {
        // The teacher can register without labels; the list stays empty.
        co_return;
    }
    if (!self)
        co_return;
    m_subjectLabels = labels;
    // Preselects the label with the slug "others", if the server lists it. The check for its id
    // keeps the selection free of duplicates.
    for (const auto &label : std::as_const(m_subjectLabels)) {
        if (label.slug == QLatin1String("others")) {
            if (!m_selectedLabelIds.contains(label.subjectLabelId))
                m_selectedLabelIds.append(label.subjectLabelId);
            break;
        }
    }
    // Sent once the labels and the preselection are both in place, so a reader of the model sees
    // them together.
    emit subjectLabelsChanged();
}

// The selected flag is worked out from the chosen ids on each call, which is why a change of
// selection emits the same signal as a change of labels.
QVariantList WelcomePage::subjectLabelsModel() const
{
    QVariantList list;
    for (const auto &label : m_subjectLabels) {
        list.append(QVariantMap{{QStringLiteral("id"), label.subjectLabelId},
                                {QStringLiteral("slug"), label.slug},
                                {QStringLiteral("name"), label.name},
                                {QStringLiteral("selected"), m_selectedLabelIds.contains(label.subjectLabelId)}});
    }
    return list;
}

// Leaving when nothing changes keeps each id in the list once and avoids a needless signal.
void WelcomePage::setLabelSelected(qint64 labelId, bool selected)
{
    const bool present = m_selectedLabelIds.contains(labelId);
    if (selected == present)
        return;
    if (selected)
        m_selectedLabelIds.append(labelId);
    else
        m_selectedLabelIds.removeAll(labelId);
    emit subjectLabelsChanged();
}

// Reports only the two codes it knows: " zh " gives "zh", while "de", an unset locale or missing
// settings give an empty string.
QString WelcomePage::localeCode() const
{
    if (!m_settings)
        return {};
    const auto row = m_settings->settings();
    if (!row || !row->locale)
        return {};
    const QString code = row->locale->trimmed();
    return code == QLatin1String("en") || code == QLatin1String("zh") ? code : QString();
}

// A blank code is passed on as no locale at all. Other codes are not checked here; localeCode()
// filters them when reading.
void WelcomePage::chooseLocale(const QString &code)
{
    if (!m_settings)
        return;
    const QString trimmed = code.trimmed();
    // Called from QML: a failed write must not unwind through the engine.
    // The page stays as it was.
    try {
        m_settings->updateLocale(trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed));
    } catch (const std::exception &e) {
        qWarning().noquote() << "Language not saved:" << describeError(e);
    }
}
