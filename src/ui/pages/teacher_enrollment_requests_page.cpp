/*
 * Loads a teacher's open enrolment and quit requests from the marketplace backend, offers them to
 * QML as title and subtitle rows, and sends approvals and rejections. _load() is the visible read
 * with spinner and error view; _refresh() is the quiet one that follows a synchronisation cycle.
 * Both share a generation number and a count of running reads, which decide whose answer is kept.
 * resolve() ends in a new _load() on success, so the lists follow the server instead of being
 * edited here.
 */
#include "ui/pages/teacher_enrollment_requests_page.h"

#include "app/app_context.h"
#include "core/errors.h"
#include "l10n/app_localizations.h"
#include "services/shell/app_services.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/sync/sync_cycle_events.h"
#include "state/auth_controller.h"
#include "ui/pages/marketplace_client.h"

#include <QPointer>
#include <QScopeGuard>

TeacherEnrollmentRequestsPage::TeacherEnrollmentRequestsPage(QObject *parent) : SignedInPage(parent)
{
    // A cycle may have brought a student's request or answered one elsewhere.
    if (AppServices *services = AppContext::services())
        connect(&services->syncCycleEvents(), &SyncCycleEvents::cycleFinished, this, [this] { refresh(); });
    reload();
}

TeacherEnrollmentRequestsPage::~TeacherEnrollmentRequestsPage() { m_disposed = true; }

QString TeacherEnrollmentRequestsPage::text(const char *key) const
{
    if (AppLocalizations *l10n = AppContext::l10n())
        return l10n->text(QLatin1String(key));
    AppLocalizations english;
    return english.text(QLatin1String(key));
}

MarketplaceApiService *TeacherEnrollmentRequestsPage::api() { return ensureMarketplaceApi(m_api, AppContext::services()); }

// The server decides as well; this keeps other roles from sending at all.
bool TeacherEnrollmentRequestsPage::mayAct() const
{
    return m_auth && m_auth->currentUser() && m_auth->currentUser()->role == QLatin1String("teacher");
}

QString TeacherEnrollmentRequestsPage::errorViewText() const
{
    if (m_loadError.isEmpty())
        return {};
    // A refusal is already a whole sentence; other failures are details to be set into the
    // translated load-failed text.
    if (m_refused)
        return m_loadError;
    return text("requestsLoadFailed").arg(m_loadError);
}

QVariantList TeacherEnrollmentRequestsPage::requests() const
{
    QVariantList out;
    for (const TeacherRequestSummary &r : m_requests)
        out << QVariantMap{
            {QStringLiteral("requestId"), r.requestId},
            {QStringLiteral("title"), r.studentUsername + QStringLiteral(" → ") + r.courseSubject},
            // A message of blanks is shown as it is.
            {QStringLiteral("subtitle"), r.message.isEmpty() ? text("requestsNoMessage") : r.message}};
    return out;
}

QVariantList TeacherEnrollmentRequestsPage::quitRequests() const
{
    QVariantList out;
    for (const TeacherQuitRequestSummary &r : m_quitRequests) {
        // Trimmed first, so a reason of blanks counts as none, unlike the message of an enrolment
        // request.
        const QString reason = r.reason.trimmed();
        out << QVariantMap{
            {QStringLiteral("requestId"), r.requestId},
            {QStringLiteral("title"), r.studentUsername + QStringLiteral(" requests to quit ") + r.courseSubject},
            {QStringLiteral("subtitle"), reason.isEmpty() ? QStringLiteral("No reason provided.") : reason}};
    }
    return out;
}

void TeacherEnrollmentRequestsPage::_setPersistentMessage(const QString &text, bool isError)
{
    if (m_disposed)
        return;
    m_message = text;
    // An empty text drops the error mark too, whatever isError says.
    m_messageIsError = !text.isEmpty() && isError;
    emit stateChanged();
}

QCoro::Task<> TeacherEnrollmentRequestsPage::_load()
{
    // The coroutine may resume after the page is deleted. This weak pointer tells it so, and has
    // to be tested before m_disposed or another member is read.
    QPointer<TeacherEnrollmentRequestsPage> self(this);
    const quint64 generation = ++m_loadGeneration;
    ++m_loadsRunning;
    // Counts the load down on the early returns as well, but leaves a page that is gone untouched.
    const auto running = qScopeGuard([self] {
        if (self)
            --self->m_loadsRunning;
    });
    m_loading = true;
    m_loadError.clear();
    m_refused = false;
    emit stateChanged();
    // api() is reached only when mayAct() agrees; a refused account takes the same path as a
    // missing client.
    MarketplaceApiService *client = mayAct() ? api() : nullptr;
    if (!client) {
        m_loading = false;
        m_refused = true;
        m_loadError = kNotAvailable;
        emit stateChanged();
        co_return;
    }
    // Holds the client through both calls: the page's own share goes with the page, perhaps in the
    // middle of one.
    std::shared_ptr<MarketplaceApiService> keep = m_api;
    QList<TeacherRequestSummary> requests;
    QList<TeacherQuitRequestSummary> quitRequests;
    std::optional<QString> failure;
    try {
        requests = co_await keep->listTeacherRequests();
        if (!self || m_disposed)
            co_return;
        quitRequests = co_await keep->listTeacherQuitRequests();
    } catch (const std::exception &e) {
        failure = marketplaceFailureText(e);
    }
    // Closed meanwhile, or overtaken by a later load: that one decides, so a
    // slower earlier answer cannot bring back requests already answered.
    if (!self || m_disposed || generation != m_loadGeneration)
        co_return;
    m_loading = false;
    if (failure) {
        // The earlier lists stay as they were beside the error; a failed load does not empty them.
        m_loadError = *failure;
    } else {
        m_requests = requests;
        m_quitRequests = quitRequests;
    }
    emit stateChanged();
}

QCoro::Task<> TeacherEnrollmentRequestsPage::_refresh()
{
    // A load under way brings the lists as they are now.
    if (m_disposed || m_loadsRunning > 0 || !mayAct() || !api())
        co_return;
    QPointer<TeacherEnrollmentRequestsPage> self(this);
    // Not a generation of its own: a load started meanwhile overtakes it.
    const quint64 generation = m_loadGeneration;
    // Counted like a load, so a second refresh() returns at once while this one waits. _load()
    // does not look at the count and may still start.
    ++m_loadsRunning;
    const auto running = qScopeGuard([self] {
        if (self)
            --self->m_loadsRunning;
    });
    m_refreshing = true;
    emit refreshingChanged();
    std::shared_ptr<MarketplaceApiService> keep = m_api;
    QList<TeacherRequestSummary> requests;
    QList<TeacherQuitRequestSummary> quitRequests;
    bool failed = false;
    try {
        requests = co_await keep->listTeacherRequests();
        if (self && !m_disposed)
            quitRequests = co_await keep->listTeacherQuitRequests();
    } catch (const std::exception &) {
        // Unasked, so unreported: the page stays as it is and the refresh
        // icon shows what fails.
        failed = true;
    }
    if (!self || m_disposed)
        co_return;
    // Cleared before the answer is judged, so the refresh indicator ends even when the result is
    // dropped.
    m_refreshing = false;
    emit refreshingChanged();
    // A refresh begun at generation 3 finds 4 here if reload() ran during the wait, and its older
    // lists are dropped.
    if (failed || generation != m_loadGeneration)
        co_return;
    // The rows are compared as QML sees them, so a change in a field that is not displayed causes
    // no signal.
    const QVariantList shownRequests = this->requests();
    const QVariantList shownQuitRequests = this->quitRequests();
    // A refresh that succeeds after a failed load must signal even with equal lists, or the error
    // view would stay up.
    const bool hadError = !m_loadError.isEmpty();
    m_requests = requests;
    m_quitRequests = quitRequests;
    m_loadError.clear();
    m_refused = false;
    // Unchanged lists leave the tiles in place, and with them the focus.
    if (hadError || this->requests() != shownRequests || this->quitRequests() != shownQuitRequests)
        emit stateChanged();
}

QCoro::Task<> TeacherEnrollmentRequestsPage::_resolveRequest(qint64 requestId, bool approve)
{
    return resolve(false, requestId, approve);
}

QCoro::Task<> TeacherEnrollmentRequestsPage::_resolveQuitRequest(qint64 requestId, bool approve)
{
    return resolve(true, requestId, approve);
}

QCoro::Task<> TeacherEnrollmentRequestsPage::resolve(bool quit, qint64 requestId, bool approve)
{
    MarketplaceApiService *client = mayAct() ? api() : nullptr;
    if (!client)
        co_return;
    QPointer<TeacherEnrollmentRequestsPage> self(this);
    std::shared_ptr<MarketplaceApiService> keep = m_api;
    std::optional<QString> failure;
    try {
        // quit picks the kind of request and approve the answer: true and false, in that order,
        // end in rejectQuitRequest().
        if (quit && approve)
            co_await keep->approveQuitRequest(requestId);
        else if (quit)
            co_await keep->rejectQuitRequest(requestId);
        else if (approve)
            co_await keep->approveRequest(requestId);
        else
            co_await keep->rejectRequest(requestId);
    } catch (const std::exception &e) {
        failure = marketplaceFailureText(e);
    }
    if (!self || m_disposed)
        co_return;
    // There is no reload after a failure: the request stays listed and can be answered again.
    if (failure) {
        _setPersistentMessage(text("requestsFailed").arg(*failure), true);
        co_return;
    }
    // Set before the reload, which leaves m_message alone, so the confirmation stays while the
    // lists are fetched.
    _setPersistentMessage(text("requestsUpdated"), false);
    co_await _load();
}
