// How often the window is redrawn: animations at the display's pace at most,
// and a text caret that stops blinking when nobody types.
#include "app/redraw_pacing.h"
#include "support/frame_grab.h"
#include "support/manual_timer_source.h"

#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QStyleHints>
#include <QtTest>

namespace {
// A Material window holding `body`, shown.
std::unique_ptr<QQuickWindow> showWindow(QQmlEngine &engine, const QByteArray &body)
{
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Controls.Material\n"
                      "ApplicationWindow { width: 400; height: 200; Material.accent: Material.Teal\n"
                          + body + "\n}",
                      QUrl());
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.create()));
    if (!window)
        qFatal("%s", qPrintable(component.errorString()));
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        qFatal("window not exposed");
    return window;
}

// Frames shown per second over two seconds of the event loop.
double framesPerSecond(QQuickWindow *window)
{
    int frames = 0;
    const auto counting = QObject::connect(window, &QQuickWindow::frameSwapped, [&frames] { ++frames; });
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(counting);
    return frames * 1000.0 / double(clock.elapsed());
}

// The blink timer of the Material caret of `field`.
QObject *caretTimer(QQuickItem *field)
{
    for (QQuickItem *child : field->childItems())
        if (child->width() == 2)
            for (QObject *object : child->children())
                if (object->inherits("QQmlTimer"))
                    return object;
    return nullptr;
}
} // namespace

class TestRedrawPacing : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        // As the application does, before any window.
        paceRedrawsToDisplay();
    }

    // A running animation (Material's busy indicator here) is drawn no more
    // often than the display shows frames; Qt's own pace would be 200 a second.
    void animationsAtTheDisplaysPace()
    {
        QQmlEngine engine;
        auto window = showWindow(engine, "BusyIndicator { running: true }");
        QVERIFY(waitForNextFrame(window.get()));
        const qreal rate = window->screen()->refreshRate() > 1 ? window->screen()->refreshRate() : 60;
        const double fps = framesPerSecond(window.get());
        QVERIFY2(fps > 0 && fps <= rate + 5, qPrintable(QStringLiteral("%1 frames a second").arg(fps)));
    }

    // Frames the render thread swaps back to back (an animator where the
    // swap does not wait for the display) are held to the display's pace;
    // without the pause they would follow each other at once.
    void animatorFramesAtTheDisplaysPace()
    {
        QQuickWindow window;
        paceAnimatorFramesToDisplay(&window);
        const qreal rate = window.screen()->refreshRate() > 1 ? window.screen()->refreshRate() : 60;
        const qint64 intervalNs = qint64(1e9 / rate);
        constexpr int kFrames = 6;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < kFrames; ++i)
            emit window.frameSwapped();
        // The first swap has nothing to wait for; each later one waits for
        // the rest of its interval.
        QVERIFY2(clock.nsecsElapsed() >= (kFrames - 1) * intervalNs,
                 qPrintable(QStringLiteral("%1 ms for %2 frames at %3 Hz")
                                .arg(clock.nsecsElapsed() / 1e6)
                                .arg(kFrames)
                                .arg(rate)));
    }

    // The caret blinks after typing; ten seconds later it stays lit, and the
    // next key brings the blinking back.
    void caretStopsBlinking()
    {
        ManualTimerSource timers;
        const int platform = QGuiApplication::styleHints()->cursorFlashTime();
        QVERIFY(platform > 0);
        QQmlEngine engine;
        auto window = showWindow(engine, "TextField { objectName: \"field\"; focus: true; width: 300 }");
        CaretBlink blink(timers);
        auto *field = window->findChild<QQuickItem *>(QStringLiteral("field"));
        QVERIFY(field);
        field->forceActiveFocus();
        QTest::keyClick(window.get(), Qt::Key_A);
        QTRY_VERIFY(caretTimer(field));
        QObject *timer = caretTimer(field);
        QVERIFY(blink.blinking());
        QVERIFY(timer->property("running").toBool());

        timers.advance(CaretBlink::kBlinkFor - std::chrono::seconds(1));
        QVERIFY(timer->property("running").toBool());
        QTest::keyClick(window.get(), Qt::Key_B); // typing puts the stillness off
        timers.advance(CaretBlink::kBlinkFor - std::chrono::seconds(1));
        QVERIFY(blink.blinking());
        timers.advance(std::chrono::seconds(2));
        QVERIFY(!blink.blinking());
        QTRY_VERIFY(!timer->property("running").toBool());
        // Lit, not dark.
        QCOMPARE(qobject_cast<QQuickItem *>(timer->parent())->opacity(), 1.0);
        // No frames while it stays lit.
        QVERIFY(framesPerSecond(window.get()) < 1);

        QTest::keyClick(window.get(), Qt::Key_C);
        QVERIFY(blink.blinking());
        QTRY_VERIFY(timer->property("running").toBool());
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), platform);
    }
};

QTEST_MAIN(TestRedrawPacing)
#include "tst_redraw_pacing.moc"
