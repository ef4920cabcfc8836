/*
 * Lists a course's bundle versions for its teacher and deletes one after a confirmation.
 * Completion of the QML object queues start, which triggers the first _load; later loads come from
 * reload or follow a successful deletion. A deletion runs from the question through the server
 * call to the reload, and m_deletingId marks the row meanwhile. Each coroutine tests its QPointer
 * and m_disposed after a wait before touching the page again, and m_loadGeneration lets only the
 * latest load publish.
 */
#include "ui/pages/courses/bundle_versions_page.h"

#include "app/app_context.h"
#include "app/snack_bar_host.h"
#include "core/errors.h"
#include "services/shell/app_services.h"
#include "services/bundles/marketplace_api_service.h"
#include "state/auth_controller.h"
#include "ui/pages/marketplace_client.h"


BundleVersionsPage::BundleVersionsPage(QObject *parent) : QObject(parent), m_auth(AppContext::auth())
{
    connect(m_dialog.get(), &PageDialog::changed, this, &BundleVersionsPage::dialogChanged);
}

BundleVersionsPage::BundleVersionsPage(std::shared_ptr<MarketplaceApiService> api, AuthController *auth,
                                       qint64 remoteCourseId, QString courseName, QObject *parent)
    : QObject(parent), m_api(std::move(api)), m_auth(auth), m_remoteCourseId(remoteCourseId),
      m_courseName(std::move(courseName))
{
    connect(m_dialog.get(), &PageDialog::changed, this, &BundleVersionsPage::dialogChanged);
}

BundleVersionsPage::~BundleVersionsPage()
{
    // Set before the dialog closes, because closing may resume a waiting _deleteVersion at once.
    // Its QPointer is not null yet at that point, as ~QObject clears it later, so this flag is
    // what stops it.
    m_disposed = true;
    m_dialog->close();
}

void BundleVersionsPage::setRemoteCourseId(qint64 id)
{
    if (id == m_remoteCourseId)
        return;
    // Changing the id starts no load by itself; the versions on show stay until start or reload
    // runs.
    m_remoteCourseId = id;
    emit inputsChanged();
}

void BundleVersionsPage::setCourseName(const QString &name)
{
    if (name == m_courseName)
        return;
    m_courseName = name;
    emit inputsChanged();
}

MarketplaceApiService *BundleVersionsPage::api() { return ensureMarketplaceApi(m_api, AppContext::services()); }

// Only a teacher lists or deletes versions; the server checks the course's owner.
bool BundleVersionsPage::mayAct() const
{
    // The id is 0 until it is set, so a load before that ends in kNotAvailable without a request.
    return m_auth && m_auth->currentUser() && m_auth->currentUser()->role == QLatin1String("teacher")
        && m_remoteCourseId > 0;
}

QString BundleVersionsPage::_rowTitle(const TeacherBundleVersionSummary &version)
{
    return QStringLiteral("v") + QString::number(version.version)
        + (version.isLatest ? QStringLiteral(" (latest)") : QString());
}

// A text the server left out (or sent empty) is left out with its name.
QString BundleVersionsPage::_rowSubtitle(const TeacherBundleVersionSummary &version)
{
    // Version 7 with all parts present reads "id=7, hash=0123456789ab, size=2048 bytes,
    // created=..."; the hash is cut to its first 12 characters to keep the row short.
    return QStringLiteral("id=") + QString::number(version.bundleVersionId)
        + (version.hash.isEmpty() ? QString() : QStringLiteral(", hash=") + version.hash.left(12))
        + QStringLiteral(", size=") + QString::number(version.sizeBytes) + QStringLiteral(" bytes")
        + (version.createdAt.isEmpty() ? QString() : QStringLiteral(", created=") + version.createdAt)
        + (version.fileMissing ? QStringLiteral(" [file missing]") : QString());
}

QVariantList BundleVersionsPage::versions() const
{
    QVariantList out;
    for (const TeacherBundleVersionSummary &v : m_versions)
        out << QVariantMap{{QStringLiteral("bundleVersionId"), v.bundleVersionId},
                           {QStringLiteral("version"), v.version},
                           {QStringLiteral("title"), _rowTitle(v)},
                           {QStringLiteral("subtitle"), _rowSubtitle(v)}};
    return out;
}

void BundleVersionsPage::componentComplete()
{
    QMetaObject::invokeMethod(this, &BundleVersionsPage::start, Qt::QueuedConnection);
}

void BundleVersionsPage::start()
{
    // The queued call and a call from QML may both arrive; whichever comes second does nothing.
    if (m_started)
        return;
    m_started = true;
    reload();
}

void BundleVersionsPage::reload() { (void)_load(); }

QCoro::Task<> BundleVersionsPage::_load()
{
    QPointer<BundleVersionsPage> self(this);
    const quint64 generation = ++m_loadGeneration;
    m_loading = true;
    m_error.clear();
    emit stateChanged();
    MarketplaceApiService *client = mayAct() ? api() : nullptr;
    if (!client) {
        m_loading = false;
        m_error = kNotAvailable;
        emit stateChanged();
        co_return;
    }
    std::shared_ptr<MarketplaceApiService> keep = m_api;
    QList<TeacherBundleVersionSummary> versions;
    // An optional rather than a plain string, so a failure whose text is empty still counts as one
    // and does not replace the list.
    std::optional<QString> failure;
    try {
        versions = co_await keep->listTeacherBundleVersions(m_remoteCourseId);
    } catch (const std::exception &e) {
        failure = marketplaceFailureText(e);
    }
    // Closed meanwhile, or overtaken by a later load: that one decides.
    if (!self || m_disposed || generation != m_loadGeneration)
        co_return;
    m_loading = false;
    // A failed load keeps the earlier versions next to the error text; only a success replaces
    // them.
    if (failure)
        m_error = *failure;
    else
        m_versions = versions;
    emit stateChanged();
}

// ---- deletion ---------------------------------------------------------------------------

void BundleVersionsPage::answerDialog(const QVariant &value) { m_dialog->answer(value); }

void BundleVersionsPage::deleteVersion(qint64 bundleVersionId)
{
    // One question at a time: a second request while the dialog is open is dropped, not queued. An
    // id that is not in the loaded list does nothing either.
    if (m_dialog->isOpen() || !mayAct())
        return;
    for (const TeacherBundleVersionSummary &v : m_versions)
        if (v.bundleVersionId == bundleVersionId) {
            (void)_deleteVersion(v);
            // The version was handed over as a copy, since a reload can replace m_versions while
            // the question is still open.
            return;
        }
}

QCoro::Task<> BundleVersionsPage::_deleteVersion(TeacherBundleVersionSummary version)
{
    QPointer<BundleVersionsPage> self(this);
    // Named arguments: a temporary inside co_await is destroyed twice by this compiler.
    const QString kind = QStringLiteral("deleteVersion");
    const QString noTitle;
    const QString text = QStringLiteral("Delete version ") + QString::number(version.version) + QLatin1Char('?');
    const QVariant answer = co_await m_dialog->ask(kind, noTitle, text);
    if (!self || m_disposed || answer != QVariant(true))
        co_return;
    // The user or the course id may have changed while the dialog was open, so the permission is
    // checked again before anything is sent.
    MarketplaceApiService *client = mayAct() ? api() : nullptr;
    if (!client)
        co_return;
    std::shared_ptr<MarketplaceApiService> keep = m_api;
    const qint64 id = version.bundleVersionId;
    // Tells the view which row is being deleted; deletingId reads 0 when there is none.
    m_deletingId = id;
    emit stateChanged();

    std::optional<QString> failure;
    try {
        co_await keep->deleteTeacherBundleVersion(id, m_remoteCourseId);
    } catch (const std::exception &e) {
        failure = marketplaceFailureText(e);
    }
    if (!self || m_disposed)
        co_return;
    if (failure) {
        m_error = *failure;
    } else {
        SnackBarHost::instance().show(QStringLiteral("Deleted version ") + QString::number(version.version)
                                      + QLatin1Char('.'));
        // The mark stays on through this reload, so the row does not look idle between the
        // server's answer and the arrival of the new list.
        co_await _load();
        if (!self || m_disposed)
            co_return;
    }
    // Another deletion started meanwhile keeps its own mark.
    if (m_deletingId == id)
        m_deletingId.reset();
    emit stateChanged();
}
