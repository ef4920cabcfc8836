#include "app/app_bootstrap.h"

#include "app/app.h"
#include "app/app_context.h"
#include "core/errors.h"
#include "services/log_crypto_service.h"
#include "ui/widgets/restart_widget.h"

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
    try {
        services = co_await m_factory();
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
        qWarning().noquote() << m_errorText;
    } else {
        try {
            m_app = std::make_unique<BrightloreApp>(std::move(services), m_l10n);
            m_status = Running;
        } catch (const std::exception &e) {
            m_status = Failed;
            m_errorText = QStringLiteral("Failed to start app: ") + describeError(e);
        }
    }
    emit statusChanged();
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
