#pragma once

#include <QRect>

class AppLocalizations;
class GraphicsWarmUp;
class QQmlApplicationEngine;
class QQuickWindow;
class RestartHost;

// The one window as main makes it (and the tests meet it): Main.qml over the
// restart host, at `geometry`, not yet shown. Unless this is a first start,
// the services are asked for before the window is made, while the QML loader
// thread reads the types of the window, the running application's frame and
// the welcome page: when they need no wait, the window is made with the
// welcome page in it. The window is made once `graphics` (when given) is
// done. Null when Main.qml could not be made into a window.
namespace MainWindow {
QQuickWindow *load(QQmlApplicationEngine &engine, RestartHost &host, AppLocalizations &l10n, bool firstStart,
                   const QRect &geometry, GraphicsWarmUp *graphics = nullptr);
} // namespace MainWindow
