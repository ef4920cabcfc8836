// The busy bar drawn in a native window of its own: its steps repaint that
// window only, never the scene, and the window follows the bar's place and
// visibility. In the scene (the software renderer's way) the steps redraw
// the scene instead.
#include "ui/widgets/busy_stripe_surface.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

// Pulls in the statically linked QML plugin, which the "import Brightlore" in the host scene
// needs.
Q_IMPORT_QML_PLUGIN(BrightlorePlugin)

class TstBusyStripeSurface : public QObject {
    Q_OBJECT

private slots:
    void stepsRedrawOnlyWhereTheyDraw_data();
    void stepsRedrawOnlyWhereTheyDraw();
    void followsTheBarsPlaceAndVisibility();
};

namespace {

// A window holding a busy bar below a 50 pixel block, inside a column that the tests can move or
// hide. The engine is declared before the window, so the window is destroyed first, while its
// engine still exists.
struct Host {
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    QQuickItem *bar = nullptr;
    BusyStripeSurface *surface = nullptr;
    QQuickItem *column = nullptr;
    int frames = 0;

    explicit Host(bool ownWindow)
    {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQuick
            import QtQuick.Controls.Material
            import Brightlore
            ApplicationWindow {
                width: 640; height: 400; visible: true
                property alias bar: bar
                property alias column: column
                Column {
                    id: column
                    x: 20; y: 30; width: 600
                    Rectangle { id: above; width: 600; height: 50; color: "grey" }
                    BusyBar { id: bar; width: 600; height: 4 }
                }
            })",
                          QUrl(QStringLiteral("qrc:/test/Host.qml")));
        // The caller owns what create() returns, hence the unique_ptr. A QML error leaves it null,
        // and the run then aborts with the component's message.
        window.reset(qobject_cast<QQuickWindow *>(component.create()));
        if (!window)
            qFatal("%s", qPrintable(component.errorString()));
        bar = window->property("bar").value<QQuickItem *>();
        column = window->property("column").value<QQuickItem *>();
        surface = bar->findChild<BusyStripeSurface *>(QStringLiteral("busy_bar_surface"));
        surface->setOwnWindowWanted(ownWindow);
        // Counts the frames of the scene's window. With the window as context object, a signal
        // from a render thread is queued to the window's thread, so the counter is changed and
        // read on one thread.
        QObject::connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [this] { ++frames; });
    }
};

} // namespace

void TstBusyStripeSurface::stepsRedrawOnlyWhereTheyDraw_data()
{
    QTest::addColumn<bool>("ownWindow");
    QTest::newRow("own window") << true;
    QTest::newRow("in the scene") << false;
}

void TstBusyStripeSurface::stepsRedrawOnlyWhereTheyDraw()
{
    QFETCH(bool, ownWindow);
    Host host(ownWindow);
    QVERIFY(QTest::qWaitForWindowExposed(host.window.get()));
    QVERIFY(host.surface);
    QCOMPARE(host.surface->isActive(), ownWindow);
    QCOMPARE(host.bar->property("ownWindow").toBool(), ownWindow);
    QTRY_VERIFY(host.bar->property("moving").toBool());
    // Settled: the first frames are drawn.
    QTRY_VERIFY(host.frames > 0);
    // Paints are awaited with a window of its own only; in the scene the condition holds at once.
    QTRY_VERIFY(!ownWindow || host.surface->paints() > 0);
    const int frames = host.frames;
    const int paints = host.surface->paints();
    // The step is taken to wrap after 21 values, so the distance is computed modulo 21: from 19 to
    // 2 it is (2 - 19 + 21) % 21 = 4.
    const int step = host.bar->property("step").toInt();
    // Four steps.
    QTRY_VERIFY_WITH_TIMEOUT((host.bar->property("step").toInt() - step + 21) % 21 >= 4, 20000);
    // Three repaints are enough for four steps, as the last one may still be due. The other side's
    // counter must not have moved at all.
    if (ownWindow) {
        QTRY_VERIFY(host.surface->paints() >= paints + 3);
        QCOMPARE(host.frames, frames);
    } else {
        QTRY_VERIFY(host.frames >= frames + 3);
        QCOMPARE(host.surface->paints(), 0);
    }
}

void TstBusyStripeSurface::followsTheBarsPlaceAndVisibility()
{
    Host host(true);
    QVERIFY(QTest::qWaitForWindowExposed(host.window.get()));
    QWindow *own = host.surface->surfaceWindow();
    QVERIFY(own);
    // As a child window, its geometry is relative to the host window, which the rectangles below
    // rely on.
    QCOMPARE(own->parent(), host.window.get());
    QTRY_VERIFY(own->isVisible());
    // The column's y of 30 plus the 50 pixel block above the bar gives 80.
    QCOMPARE(own->geometry(), QRect(20, 80, 600, 4));
    // Moved by what holds it: in place by the next frame.
    host.column->setY(60);
    // 60 + 50 = 110. The move is awaited, not compared at once, because the window follows with a
    // later frame.
    QTRY_COMPARE(own->geometry(), QRect(20, 110, 600, 4));
    // Hidden with the bar, and shown again.
    host.bar->setVisible(false);
    // These checks don't wait: hiding the bar must take effect within the setVisible call.
    QVERIFY(!host.surface->isActive());
    QVERIFY(!own->isVisible());
    QVERIFY(!host.bar->property("moving").toBool());
    host.bar->setVisible(true);
    QVERIFY(host.surface->isActive());
    // The window is asked for again instead of using the earlier pointer, so the check doesn't
    // depend on the same window being kept.
    QVERIFY(host.surface->surfaceWindow()->isVisible());
    // Hidden with what holds it.
    host.column->setVisible(false);
    // The bar's own visible flag wasn't touched here; the surface must react to an ancestor being
    // hidden.
    QVERIFY(!host.surface->isActive());
}

QTEST_MAIN(TstBusyStripeSurface)
#include "tst_busy_stripe_surface.moc"
