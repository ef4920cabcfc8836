/*
 * Loads the pending approvals and carries out decisions on them, with m_adminFamily choosing
 * between two families of server calls. _load gathers its lists in locals and publishes them
 * together, while runAction makes one server call and then starts a load. Both coroutines can
 * outlive the page, so they hold a shared reference to the client and a QPointer to the page,
 * which is tested before its members are used again. m_loadGeneration settles overlapping loads:
 * only the latest may publish.
 */
#include "ui/pages/approval_page_base.h"

#include "app/app_context.h"
#include "app/snack_bar_host.h"
#include "core/errors.h"
#include "services/shell/app_services.h"
#include "services/bundles/marketplace_api_service.h"
#include "state/auth_controller.h"
#include "ui/pages/marketplace_client.h"

#include <QPointer>

ApprovalPageBase::ApprovalPageBase(QString requiredRole, bool adminFamily, QObject *parent)
    : SignedInPage(parent), m_requiredRole(std::move(requiredRole)), m_adminFamily(adminFamily)
{
}

ApprovalPageBase::~ApprovalPageBase() = default;

MarketplaceApiService *ApprovalPageBase::api() { return ensureMarketplaceApi(m_api, AppContext::services()); }

// The server still decides; this only keeps other roles from sending at all.
bool ApprovalPageBase::mayAct() const
{
    // No auth controller or no signed-in user counts as not allowed, and the role must match
    // exactly.
    return m_auth && m_auth->currentUser() && m_auth->currentUser()->role == m_requiredRole;
}

QString ApprovalPageBase::_labelSummary(const QList<SubjectLabelSummary> &labels)
{
    if (labels.isEmpty())
        return QStringLiteral("No subject labels");
    QStringList names;
    for (const auto &label : labels)
        names << label.name;
    return names.join(QStringLiteral(", "));
}

QVariantList ApprovalPageBase::teacherRequests() const
{
    QVariantList out;
    for (const auto &r : m_registrations) {
        // A display name "Ann" with the username "ann1" gives "Ann (ann1)"; without a display name
        // the title is just "ann1".
        const QString title =
            r.displayName.isEmpty() ? r.username : r.displayName + QStringLiteral(" (") + r.username + QLatin1Char(')');
        out << QVariantMap{{QStringLiteral("requestId"), r.requestId},
                           {QStringLiteral("title"), title},
                           {QStringLiteral("subtitle"), _labelSummary(r.subjectLabels)}};
    }
    return out;
}

QVariantList ApprovalPageBase::courseUploads() const
{
    QVariantList out;
    for (const auto &r : m_uploads)
        out << QVariantMap{{QStringLiteral("requestId"), r.requestId},
                           {QStringLiteral("title"), r.courseSubject},
                           {QStringLiteral("subtitle"), r.teacherName + QLatin1Char('\n') + _labelSummary(r.subjectLabels)}};
    return out;
}

void ApprovalPageBase::_showError(const QString &text) { SnackBarHost::instance().show(text); }

QString ApprovalPageBase::_plainFailure(const QString &failure)
{
    // Signed in on this device while the server was out of reach: there is no
    // server session to ask with, and the transport's wording does not say so.
    if (failure.contains(QLatin1String("Missing auth token.")))
        return QStringLiteral("Not connected to the server: this sign-in happened while the server could not be "
                              "reached. Sign out and sign in again once the server is reachable.");
    return failure;
}

QCoro::Task<> ApprovalPageBase::_load(bool afterAction)
{
    QPointer<ApprovalPageBase> self(this);
    // Numbers this load. If load 1 is still waiting when load 2 starts, it later finds 1 against 2
    // and drops its result, leaving m_loading for load 2 to clear.
    const quint64 generation = ++m_loadGeneration;
    m_loading = true;
    m_error.clear();
    emit stateChanged();
    // The role is checked first, so for any other role the client is not even requested.
    MarketplaceApiService *client = mayAct() ? api() : nullptr;
    if (!client) {
        m_loading = false;
        m_error = kNotAvailable;
        emit stateChanged();
        co_return;
    }
    // A second owner for the client, so a request in progress does not lose it when the page and
    // its m_api go away.
    std::shared_ptr<MarketplaceApiService> keep = m_api;
    // Copied so that choosing a call after a wait reads no member of a page that may be gone.
    const bool adminFamily = m_adminFamily;
    // Nothing reaches the members until all requests have succeeded. If the third one fails, the
    // view keeps its earlier lists instead of a mix of old and new.
    QList<AdminUserSummary> users;
    QList<AdminSubjectLabelSummary> labels;
    QList<TeacherRegistrationApprovalRequest> registrations;
    QList<CourseUploadApprovalRequest> uploads;
    QString failure;
    try {
        // A closed page fetches nothing more.
        if (adminFamily) {
            users = co_await keep->listAdminUsers();
            if (!self)
                co_return;
            labels = co_await keep->listAdminSubjectLabels();
            if (!self)
                co_return;
            registrations = co_await keep->listAdminTeacherRegistrationRequests();
        } else {
            registrations = co_await keep->listSubjectAdminTeacherRegistrationRequests();
        }
        if (!self)
            co_return;
        if (adminFamily)
            uploads = co_await keep->listAdminCourseUploadRequests();
        else
            uploads = co_await keep->listSubjectAdminCourseUploadRequests();
    } catch (const std::exception &e) {
        failure = _plainFailure(marketplaceFailureText(e));
        // An empty failure text means success further down, so an error without wording gets one
        // here. Otherwise it would publish the unfilled lists.
        if (failure.isEmpty())
            failure = QStringLiteral("Request failed.");
    }
    // Closed meanwhile, or overtaken by a later load: that one decides.
    if (!self || generation != m_loadGeneration)
        co_return;
    m_loading = false;
    if (!failure.isEmpty()) {
        // After an action the content stays on show: m_error remains empty and the snack bar
        // carries the message. A plain load puts the message into m_error instead.
        if (afterAction)
            _showError(failure);
        else
            m_error = failure;
        emit stateChanged();
        co_return;
    }
    m_users = users;
    m_labels = labels;
    m_registrations = registrations;
    m_uploads = uploads;
    emit listsChanged();
    emit stateChanged();
}

QCoro::Task<> ApprovalPageBase::runAction(std::function<QCoro::Task<>(MarketplaceApiService &)> action)
{
    MarketplaceApiService *client = mayAct() ? api() : nullptr;
    if (!client)
        co_return;
    QPointer<ApprovalPageBase> self(this);
    std::shared_ptr<MarketplaceApiService> keep = m_api;
    QString failure;
    try {
        // The action is a by-value parameter and so lives in this coroutine's frame. That keeps
        // the lambda's captures valid while the coroutine it started is suspended.
        co_await action(*keep);
    } catch (const std::exception &e) {
        failure = _plainFailure(marketplaceFailureText(e));
    }
    // When the page has closed meanwhile, the request has still been made, but its outcome is
    // neither shown nor followed by a reload.
    if (!self)
        co_return;
    if (!failure.isEmpty()) {
        _showError(failure);
        co_return;
    }
    co_await _load(true);
}

void ApprovalPageBase::decideTeacher(qint64 requestId, bool approve)
{
    // With the flag in a local, the lambda captures plain values and not the page, which may be
    // destroyed while the request runs.
    const bool admin = m_adminFamily;
    runAction([=](MarketplaceApiService &client) -> QCoro::Task<> {
        if (admin && approve)
            co_await client.approveAdminTeacherRegistration(requestId);
        else if (admin)
            co_await client.rejectAdminTeacherRegistration(requestId);
        else if (approve)
            co_await client.approveSubjectAdminTeacherRegistration(requestId);
        else
            co_await client.rejectSubjectAdminTeacherRegistration(requestId);
    });
}

void ApprovalPageBase::decideCourse(qint64 requestId, bool approve)
{
    // A local for the same reason as in decideTeacher: the lambda must not reach back into the
    // page.
    const bool admin = m_adminFamily;
    runAction([=](MarketplaceApiService &client) -> QCoro::Task<> {
        if (admin && approve)
            co_await client.approveAdminCourseUpload(requestId);
        else if (admin)
            co_await client.rejectAdminCourseUpload(requestId);
        else if (approve)
            co_await client.approveSubjectAdminCourseUpload(requestId);
        else
            co_await client.rejectSubjectAdminCourseUpload(requestId);
    });
}
