#include "app/snack_bar_host.h"

#include <QSignalSpy>
#include <QtTest>

// Outcome texts queue behind the one showing; none is dropped or cut short.
class TestSnackBarHost : public QObject {
    Q_OBJECT
private slots:
    void init() { SnackBarHost::instance().reset(); }

    void textsQueueBehindTheOneShowing()
    {
        SnackBarHost &host = SnackBarHost::instance();
        host.show(QStringLiteral("first"));
        host.show(QStringLiteral("second"));
        host.show(QStringLiteral("third"));
        QCOMPARE(host.current(), QStringLiteral("first"));
        QCOMPARE(host.queued(), (QStringList{QStringLiteral("second"), QStringLiteral("third")}));
        host.dismissCurrent();
        QCOMPARE(host.current(), QStringLiteral("second"));
        host.dismissCurrent();
        host.dismissCurrent();
        QVERIFY(host.current().isEmpty());
        QVERIFY(host.queued().isEmpty());
    }

    void eachTextGoesAfterItsDisplayTime()
    {
        SnackBarHost &host = SnackBarHost::instance();
        host.show(QStringLiteral("saved"));
        QTest::qWait(SnackBarHost::kDisplayMs / 2);
        QCOMPARE(host.current(), QStringLiteral("saved"));
        QTRY_VERIFY_WITH_TIMEOUT(host.current().isEmpty(), SnackBarHost::kDisplayMs);
    }
};

QTEST_MAIN(TestSnackBarHost)
#include "tst_snack_bar_host.moc"
