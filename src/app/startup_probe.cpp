#include "app/startup_probe.h"

#include "app/app_bootstrap.h"

#include <QFile>
#include <QQuickWindow>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace {
qint64 nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::optional<qint64> launchNs()
{
    bool ok = false;
    const qint64 t0 = qEnvironmentVariable("BRIGHTLORE_STARTUP_T0").toLongLong(&ok);
    return ok ? std::optional<qint64>(t0) : std::nullopt;
}

QByteArray residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return "?";
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed();
    return "?";
}

// Ends without tearing down: only the work up to the frame is counted.
bool exitAfterWelcome()
{
    return !qEnvironmentVariableIsEmpty("BRIGHTLORE_STARTUP_EXIT");
}

void reportNextFrame(QQuickWindow *window, qint64 t0, const char *label, bool thenExit = false)
{
    // The first frame synchronised from now on holds what this thread has
    // built so far; it is timed when the renderer shows it, which with a
    // render thread may be while this one is still busy.
    QObject::connect(
        window, &QQuickWindow::afterSynchronizing, window,
        [window, t0, label, thenExit] {
            QObject::connect(
                window, &QQuickWindow::frameSwapped, window,
                [t0, label, thenExit] {
                    std::fprintf(stderr, "startup %s: first frame %.1f ms, resident %s\n", label,
                                 double(nowNs() - t0) / 1e6, residentKb().constData());
                    std::fflush(stderr);
                    if (thenExit)
                        std::_Exit(0);
                },
                Qt::ConnectionType(Qt::DirectConnection | Qt::SingleShotConnection));
        },
        Qt::ConnectionType(Qt::DirectConnection | Qt::SingleShotConnection));
    window->update();
}
} // namespace

namespace StartupProbe {

void watch(QQuickWindow *window, RestartHost *host)
{
    const auto t0 = launchNs();
    if (!t0)
        return;
    const auto follow = [window, t0](AppBootstrap *bootstrap) {
        const auto running = [window, bootstrap, t0] {
            if (bootstrap->status() != AppBootstrap::Running)
                return;
            reportNextFrame(window, *t0, "welcome page", exitAfterWelcome());
            // The idle memory figure is taken after a sign-in.
            if (AuthController *auth = bootstrap->app()->auth())
                QObject::connect(auth, &AuthController::changed, window, [window, auth, t0] {
                    if (auth->currentUser())
                        reportNextFrame(window, *t0, "signed in");
                });
        };
        QObject::connect(bootstrap, &AppBootstrap::statusChanged, window, running);
        running();
    };
    // First, so that its line comes first when the services were built before
    // the window: then both lines are of the same frame.
    reportNextFrame(window, *t0, "first frame");
    if (AppBootstrap *bootstrap = host->bootstrap())
        follow(bootstrap);
    QObject::connect(host, &RestartHost::bootstrapChanged, window, [host, follow] {
        if (AppBootstrap *bootstrap = host->bootstrap())
            follow(bootstrap);
    });
}

} // namespace StartupProbe
