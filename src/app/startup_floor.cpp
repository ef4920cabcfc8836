// The floor for the start-up figures: a bare Qt Quick window in the style of
// the application (Material, full screen) with one label. It links Qt only,
// as a bare window would; scripts/measure-startup.py times it from outside,
// and the same probe line as the application's is printed here by hand.

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>

#include <cstdio>
#include <ctime>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Controls
        import QtQuick.Controls.Material
        ApplicationWindow {
            visible: false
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
    bool ok = false;
    const qint64 t0 = qEnvironmentVariable("BRIGHTLORE_STARTUP_T0").toLongLong(&ok);
    if (ok)
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [t0] {
                timespec ts{};
                clock_gettime(CLOCK_REALTIME, &ts);
                std::fprintf(stderr, "startup bare window: first frame %.1f ms\n",
                             double(qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec - t0) / 1e6);
            },
            Qt::ConnectionType(Qt::DirectConnection | Qt::SingleShotConnection));
    return app.exec();
}
