// The floor for the start-up figures: a bare Qt Quick window in the style of
// the application (Material, its fonts, full screen) with one label, timed
// by StartupProbe like the application. Not part of the program.
#include "app/app.h"
#include "app/startup_probe.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    BrightloreApp::installFonts();
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Controls
        import QtQuick.Controls.Material
        ApplicationWindow {
            visible: false
            font.family: "Microsoft YaHei UI"
            Material.theme: Material.Light
            Material.primary: Material.Teal
            Material.accent: Material.Teal
            Label { anchors.centerIn: parent; text: "Brightlore" }
        })");
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (!window)
        return 1;
    if (QScreen *screen = window->screen())
        window->setGeometry(screen->geometry());
    window->showFullScreen();
    StartupProbe::watchFirstFrame(window, "bare window");
    return app.exec();
}
