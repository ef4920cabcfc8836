#include "app/main_window.h"

#include "app/app.h"
#include "app/app_bootstrap.h"
#include "app/graphics_warm_up.h"
#include "app/page_navigator.h"
#include "app/snack_bar_host.h"
#include "l10n/app_localizations.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>

namespace MainWindow {

QQuickWindow *load(QQmlApplicationEngine &engine, RestartHost &host, AppLocalizations &l10n, bool firstStart,
                   const QRect &geometry, GraphicsWarmUp *graphics)
{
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

    // Read on the loader thread from here on; kept as long as the engine.
    const QUrl main(QStringLiteral("qrc:/qt/qml/Brightlore/Main.qml"));
    for (const QUrl &url : {main, QUrl(QStringLiteral("qrc:/qt/qml/Brightlore/AppFrame.qml")),
                            AuthGate::urlOf(AuthGate::Page::Welcome)})
        new QQmlComponent(&engine, url, QQmlComponent::Asynchronous, &engine);

    // A first start (no database yet: the schema and the administrator's
    // password hash hold this thread a while) builds the services after the
    // spinner's first frame instead.
    if (!firstStart)
        host.start();
    // Waits here, serving the loader thread, for the window's own types.
    const QQmlComponent windowTypes(&engine, main);
    // Qt sets up its GL integration on whichever thread asks first, without a
    // lock: the window asks once the warm-up is over.
    if (graphics)
        graphics->wait();
    // Made at its size: the page inside is laid out once, at the size it is
    // shown at.
    engine.setInitialProperties({{QStringLiteral("x"), geometry.x()},
                                 {QStringLiteral("y"), geometry.y()},
                                 {QStringLiteral("width"), geometry.width()},
                                 {QStringLiteral("height"), geometry.height()}});
    engine.load(main);
    if (engine.rootObjects().isEmpty())
        return nullptr;
    return qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
}

} // namespace MainWindow
