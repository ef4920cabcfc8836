#include "app/app_bootstrap.h"

#include "app/app.h"
#include "app/app_context.h"
#include "core/errors.h"
#include "db/database_errors.h"
#include "l10n/app_localizations.h"
#include "db/app_database.h"
#include "services/shell/backup_service.h"
#include "services/shell/database_recovery.h"
#include "services/shell/log_crypto_service.h"
#include "app/restart_widget.h"

#include <QQuickWindow>

AppBootstrap::AppBootstrap(ServicesFactory factory, AppLocalizations &l10n, QObject *parent)
    : QObject(parent), m_factory(std::move(factory)), m_l10n(l10n)
{
}

AppBootstrap::~AppBootstrap() = default;

void AppBootstrap::start()
{
    if (m_started)
        return;
    m_started = true;
    run();
}

QCoro::Task<> AppBootstrap::run()
{
    QPointer<AppBootstrap> self(this);
    std::unique_ptr<AppServices> services;
    QString error;
    QString databasePath;
    bool fileAtFault = false;
    try {
        services = co_await m_factory();
    } catch (const DatabaseUnusableError &e) {
        error = describeError(e);
        databasePath = e.path();
        fileAtFault = e.problem() == DatabaseProblem::Damaged || e.problem() == DatabaseProblem::NotADatabase
                      || e.problem() == DatabaseProblem::NewerVersion || e.problem() == DatabaseProblem::Other;
    } catch (const std::exception &e) {
        error = describeError(e);
    } catch (...) {
        error = QStringLiteral("Unknown error.");
    }
    // Dropped by a restart while the services were built.
    if (!self)
        co_return;
    if (!services) {
        m_status = Failed;
        m_errorText = QStringLiteral("Failed to start app: ") + error;
        m_databasePath = databasePath;
        m_fileAtFault = fileAtFault;
        // The offers are in the system's language: the stored one is in the
        // database that cannot be read.
        if (!m_databasePath.isEmpty())
            m_l10n.setLocale(AppLocalizations::resolveLocale(QString(), QLocale::system()));
        qWarning().noquote() << m_errorText;
    } else {
        try {
            m_app = std::make_unique<BrightloreApp>(std::move(services), m_l10n);
            m_status = Running;
            connect(&m_app->services().database(), &AppDatabase::fileDamaged, this,
                    &AppBootstrap::onDamagedWhileRunning);
        } catch (const std::exception &e) {
            m_status = Failed;
            m_errorText = QStringLiteral("Failed to start app: ") + describeError(e);
        }
    }
    emit statusChanged();
}

QString AppBootstrap::previousPath() const
{
    return m_databasePath.isEmpty() ? QString() : DatabaseRecovery::newestPrevious(m_databasePath);
}

void AppBootstrap::onDamagedWhileRunning()
{
    if (!m_app)
        return;
    if (!m_damagedWhileRunning) {
        m_damagedWhileRunning = true;
        m_databasePath = m_app->services().database().path();
        m_fileAtFault = true;
        emit statusChanged();
        return;
    }
    emit damagedAgain();
}

void AppBootstrap::closeRunningDatabase()
{
    if (m_app)
        m_app->services().database().close();
}

void AppBootstrap::recover(const std::function<void()> &step)
{
    if (m_databasePath.isEmpty())
        return;
    try {
        step();
    } catch (const std::exception &e) {
        m_recoveryError = describeError(e);
        qWarning().noquote() << "Database recovery failed:" << m_recoveryError;
        emit statusChanged();
        // Failing once the running database was closed leaves nothing to
        // work on: start again on whatever file is in place.
        if (!m_app || !m_app->services().database().isClosed())
            return;
    }
    // A new start on the file now in place; this object goes with it.
    RestartWidget::restartApp();
}

void AppBootstrap::restorePrevious()
{
    recover([this] {
        const QString previous = previousPath();
        if (previous.isEmpty())
            throw AppException(QStringLiteral("There is no earlier copy of the database to restore."));
        // Refused before the running database is closed.
        BackupService::checkBackupFile(previous);
        closeRunningDatabase();
        DatabaseRecovery::restoreFrom(m_databasePath, previous);
    });
}

void AppBootstrap::restoreBackup(const QUrl &file)
{
    recover([this, file] {
        const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
        BackupService::checkBackupFile(path);
        closeRunningDatabase();
        DatabaseRecovery::restoreFrom(m_databasePath, path);
    });
}

void AppBootstrap::startFresh()
{
    recover([this] {
        closeRunningDatabase();
        DatabaseRecovery::setAside(m_databasePath);
    });
}

void AppBootstrap::retry()
{
    recover([] {});
}

// ---------------------------------------------------------------------------

RestartHost::RestartHost(AppBootstrap::ServicesFactory factory, AppLocalizations &l10n, QObject *parent)
    : QObject(parent), m_factory(std::move(factory)), m_l10n(l10n)
{
    RestartWidget::setHandler([self = QPointer<RestartHost>(this)] {
        if (self)
            self->restart();
    });
}

RestartHost::~RestartHost()
{
    RestartWidget::setHandler({});
    delete m_bootstrap.data();
}

void RestartHost::start()
{
    if (m_bootstrap)
        return;
    ++m_generation;
    m_bootstrap = new AppBootstrap(m_factory, m_l10n, this);
    emit bootstrapChanged();
    m_bootstrap->start();
}

void RestartHost::startAfterFirstFrame(QQuickWindow *window)
{
    // frameSwapped may come from the render thread; the start runs on ours,
    // after the frame.
    connect(
        window, &QQuickWindow::frameSwapped, this, [this] { start(); },
        Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    window->update();
}

bool RestartHost::startAndShow(QQuickWindow *window, bool firstStart, const std::function<void()> &show)
{
    if (firstStart)
        startAfterFirstFrame(window);
    else
        start();
    show();
    return !m_bootstrap || m_bootstrap->status() == AppBootstrap::Starting;
}

void RestartHost::restart()
{
    // Nobody is signed in after a restart, so the previous user's log key
    // must not stay usable by whoever opens the log pages next.
    LogCryptoService::instance().clear();
    AppContext::clear();
    AppBootstrap *old = m_bootstrap.data();
    m_bootstrap = nullptr;
    // The screens drop their pages first (bindings on the old objects end
    // here); the old services go once those pages are gone.
    emit bootstrapChanged();
    if (old)
        old->deleteLater();
    start();
}
