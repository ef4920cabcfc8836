/*
 * Runs the window wrapper against a live QWindow. A close request reaches the listener whether or
 * not closing is blocked, and the stay-on-top setting shows up in the window's own flags. The
 * recorder turns callbacks into an ordered list of strings for the test to compare.
 */
#include "platform/study_window.h"

#include <QWindow>
#include <QtTest>

namespace {
struct Recorder : StudyWindowListener {
    QStringList events;
    void onWindowFocus() override { events << "focus"; }
    void onWindowBlur() override { events << "blur"; }
    void onWindowClose() override { events << "close"; }
};
} // namespace

class TestStudyWindow : public QObject {
    Q_OBJECT
private slots:
    void closePreventionOnARealWindow();
    void alwaysOnTopFlag();
};

void TestStudyWindow::closePreventionOnARealWindow()
{
    QWindow window;
    window.resize(200, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QtStudyWindow study(&window);
    Recorder recorder;
    study.addListener(&recorder);

    study.setPreventClose(true);
    // QWindow::close() returns false when the close event is refused, so the window stays visible
    // although the listener has already heard of the attempt.
    QVERIFY(!window.close());
    QVERIFY(window.isVisible());
    QCOMPARE(recorder.events, QStringList{"close"});

    study.setPreventClose(false);
    QVERIFY(window.close());
    QVERIFY(!window.isVisible());
    QCOMPARE(recorder.events, (QStringList{"close", "close"}));
    study.removeListener(&recorder);
}

void TestStudyWindow::alwaysOnTopFlag()
{
    QWindow window;
    QtStudyWindow study(&window);
    QVERIFY(!study.isAlwaysOnTop());
    study.setAlwaysOnTop(true);
    QVERIFY(window.flags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(study.isAlwaysOnTop());
    study.setAlwaysOnTop(false);
    QVERIFY(!study.isAlwaysOnTop());
}

QTEST_MAIN(TestStudyWindow)
#include "tst_study_window.moc"
