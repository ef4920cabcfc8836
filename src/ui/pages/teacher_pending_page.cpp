#include "ui/pages/teacher_pending_page.h"

#include "app/app_context.h"
#include "models/user_roles.h"
#include "platform/timer_source.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/shell/app_services.h"
#include "state/auth_controller.h"

#include <QPointer>

TeacherPendingPage::TeacherPendingPage(QObject *parent) : TeacherPendingPage(TimerSource::system(), parent) {}

TeacherPendingPage::TeacherPendingPage(TimerSource &timers, QObject *parent) : SignedInPage(parent), m_timers(timers)
{
    connect(this, &SignedInPage::userChanged, this, &TeacherPendingPage::textsChanged);
    connect(this, &TeacherPendingPage::roleChanged, this, &TeacherPendingPage::textsChanged);
    if (AppServices *services = AppContext::services())
        m_api = std::make_shared<MarketplaceApiService>(services->secureStorage(), services->backendBaseUrl());
}

TeacherPendingPage::~TeacherPendingPage() = default;

void TeacherPendingPage::setRole(const QString &role)
{
    if (role == m_role)
        return;
    m_role = role;
    emit roleChanged();
}

QString TeacherPendingPage::title() const
{
    return isRejected() ? QStringLiteral("Teacher Registration Rejected")
                        : QStringLiteral("Teacher Registration Pending");
}

QString TeacherPendingPage::greeting() const
{
    // Nobody signed in cannot happen behind the role gate; the title stands in.
    const QString name = userName();
    if (name.isNull())
        return title();
    return QStringLiteral("Hello, ") + name;
}

QString TeacherPendingPage::explanation() const
{
    return isRejected()
               ? QStringLiteral("Your teacher account is currently rejected. Ask the admin or a matching subject "
                                "admin to review it again after updating the subject labels.")
               : QStringLiteral("Your teacher account is waiting for approval. Admin or a matching subject admin "
                                "can approve it.");
}

void TeacherPendingPage::start()
{
    if (m_timer)
        return;
    m_timer = m_timers.start(kCheckInterval, true, [this] { checkApproval(); });
}

void TeacherPendingPage::checkApproval()
{
    if (m_checking)
        return;
    [](QPointer<TeacherPendingPage> self) -> QCoro::Task<> {
        try {
            co_await self->_checkApproval();
        } catch (const std::exception &) {
            // A failed check changes nothing; the next one asks again.
        }
    }(this);
}

QCoro::Task<bool> TeacherPendingPage::_checkApproval()
{
    const std::shared_ptr<MarketplaceApiService> api = m_api;
    const std::optional<User> user = m_auth ? m_auth->currentUser() : std::nullopt;
    // The administrator signed in offline has no backend account to ask about.
    if (m_checking || !api || !user || !user->remoteUserId)
        co_return false;
    QPointer<TeacherPendingPage> self(this);
    m_checking = true;
    bool approved = false;
    try {
        // The server lists a teacher's courses to an approved teacher only
        // and refuses everyone else (403): a list, even an empty one, is the
        // approval. The client stays alive for the call if the page goes.
        co_await api->listTeacherCourses();
        approved = true;
    } catch (const std::exception &) {
        approved = false; // still waiting, refused, or the server out of reach
    }
    if (!self)
        co_return approved;
    m_checking = false;
    // Only for the account that was asked about: a sign-out or another
    // sign-in meanwhile leaves everything as it is.
    const std::optional<User> now = m_auth ? m_auth->currentUser() : std::nullopt;
    if (approved && now && now->id == user->id)
        m_auth->applyServerRole(kTeacherRole);
    // The new role may have taken the page away.
    if (self)
        emit self->approvalChecked(approved);
    co_return approved;
}
