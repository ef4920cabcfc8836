#include "app/app.h"
#include "app/app_bootstrap.h"
#include "app/graphics_warm_up.h"
#include "app/keyboard_activation.h"
#include "app/keyboard_focus_return.h"
#include "app/list_tab_order.h"
#include "app/main_window.h"
#include "app/redraw_pacing.h"
#include "app/startup_probe.h"
#include "core/db_path_provider.h"
#include "l10n/app_localizations.h"
#include "platform/heap_trim.h"
#include "platform/local_time_zone.h"
#include "platform/study_window.h"
#include "services/shell/app_services.h"
#include "services/shell/screen_lock_service.h"
#include "services/shell/single_instance_service.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QtQml/QQmlExtensionPlugin>

#include <memory>

Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

int main(int argc, char *argv[])
{
    pinLocalTimeZone();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Brightlore"));
    QGuiApplication::setOrganizationName(QStringLiteral("Brightlore"));

    // A second copy ends here, silently, before it opens a window.
    if (!SingleInstanceService::acquireAll(SingleInstanceService::instance(), SingleInstanceService::besideDatabase()))
        return 0;
    // A lock file deleted under the running program (a cleaner of the
    // temporary folder, a user) is made and locked again at once.
    const std::unique_ptr<QObject> lockKeeper = SingleInstanceService::keepLockFiles(
        {&SingleInstanceService::instance(), &SingleInstanceService::besideDatabase()});

    GraphicsWarmUp graphicsWarmUp;

    QQuickStyle::setStyle(QStringLiteral("Material"));
    paceRedrawsToDisplay();
    KeyboardActivation::install();
    CaretBlink::install();
    BrightloreApp::installFonts();

    // The text table lives as long as the process; each run of the screens
    // switches it to its language.
    AppLocalizations l10n;
    RestartHost host([] { return AppServices::create(); }, l10n);
    // Declared after the host so that the screens go before the objects
    // they are bound to.
    QQmlApplicationEngine engine;
    // Nobody is signed in at start, so the welcome page comes first: in the
    // window's first frame unless the services keep it waiting.
    const bool firstStart = !QFileInfo::exists(DbPathProvider::getDatabaseFile());
    // Without a window manager the full-screen request is not honoured, so
    // the window is given the screen's size as well.
    const QScreen *screen = QGuiApplication::primaryScreen();
    QQuickWindow *window =
        MainWindow::load(engine, host, l10n, firstStart, screen ? screen->geometry() : QRect(0, 0, 1280, 800),
                         &graphicsWarmUp);
    if (!window)
        return 1;
    paceAnimatorFramesToDisplay(window);
    window->setTitle(QStringLiteral("Brightlore"));
    ListTabOrder::install(window);
    KeyboardFocusReturn::install(window);
    QtStudyWindow studyWindow(window);
    ScreenLockService::instance().setWindow(&studyWindow);
    // The same on the screen the window is on, should it be another one.
    if (QScreen *shownOn = window->screen())
        window->setGeometry(shownOn->geometry());
    StartupProbe::watch(window, &host);

    host.startAndShow(window, firstStart, [window] { window->showFullScreen(); });

    HeapTrim heapTrim(window, TimerSource::system());
    const int code = app.exec();
    ScreenLockService::instance().setWindow(nullptr);
    return code;
}
