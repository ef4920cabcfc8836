#include "app/app.h"
#include "app/app_bootstrap.h"
#include "app/keyboard_activation.h"
#include "app/keyboard_focus_return.h"
#include "app/list_tab_order.h"
#include "app/page_navigator.h"
#include "app/redraw_pacing.h"
#include "app/snack_bar_host.h"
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
#include <QFont>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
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
    // Qt's own texts follow the language, which needs the engine to
    // re-evaluate its translated strings.
    QObject::connect(&host, &RestartHost::bootstrapChanged, &engine, [&host, &engine] {
        AppBootstrap *bootstrap = host.bootstrap();
        if (!bootstrap)
            return;
        QObject::connect(bootstrap, &AppBootstrap::statusChanged, &engine, [bootstrap, &engine] {
            if (BrightloreApp *running = bootstrap->app())
                QObject::connect(running, &BrightloreApp::languageApplied, &engine, &QQmlEngine::retranslate);
        });
    });

    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.rootContext()->setContextProperty(QStringLiteral("l10n"), &l10n);
    engine.rootContext()->setContextProperty(QStringLiteral("appHost"), &host);
    engine.rootContext()->setContextProperty(QStringLiteral("snackBarHost"), &SnackBarHost::instance());
    engine.rootContext()->setContextProperty(QStringLiteral("navigator"), &PageNavigator::instance());
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (!window)
        return 1;
    paceAnimatorFramesToDisplay(window);
    window->setTitle(QStringLiteral("Brightlore"));
    ListTabOrder::install(window);
    KeyboardFocusReturn::install(window);
    QtStudyWindow studyWindow(window);
    ScreenLockService::instance().setWindow(&studyWindow);
    // Without a window manager the full-screen request is not honoured, so
    // the window is given the screen's size as well.
    if (QScreen *screen = window->screen())
        window->setGeometry(screen->geometry());
    StartupProbe::watch(window, &host);

    // Nobody is signed in at start, so the welcome page comes first, in the
    // window's first frame unless the services keep it waiting.
    std::unique_ptr<QQmlComponent> welcomePage;
    const bool firstStart = !QFileInfo::exists(DbPathProvider::getDatabaseFile());
    if (host.startAndShow(window, firstStart, [window] { window->showFullScreen(); })) {
        // The welcome page's types are loaded on the QML loader thread once
        // the spinner is shown, beside the services: before it, that thread
        // took a core from the spinner's first frame.
        QObject::connect(
            window, &QQuickWindow::frameSwapped, &engine,
            [&engine, &welcomePage] {
                welcomePage = std::make_unique<QQmlComponent>(&engine, AuthGate::urlOf(AuthGate::Page::Welcome),
                                                              QQmlComponent::Asynchronous);
            },
            Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    }

    HeapTrim heapTrim(window, TimerSource::system());
    const int code = app.exec();
    ScreenLockService::instance().setWindow(nullptr);
    return code;
}
