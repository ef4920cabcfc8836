#include "platform/heap_trim.h"
#include "support/manual_timer_source.h"

#include <QFile>
#include <QQuickWindow>
#include <QtTest>

#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

using namespace std::chrono_literals;

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * ::sysconf(_SC_PAGESIZE) : -1;
}

} // namespace

class TestHeapTrim : public QObject {
    Q_OBJECT
private slots:
    void trimsOnceAfterEachQuietSpell_data();
    void trimsOnceAfterEachQuietSpell();
    void freedHeapLeavesTheResidentSize();
};

void TestHeapTrim::trimsOnceAfterEachQuietSpell_data()
{
    QTest::addColumn<QList<int>>("frames");  // milliseconds at which frames are shown
    QTest::addColumn<int>("until");          // the clock's end
    QTest::addColumn<QList<int>>("trimsAt"); // clock readings and the trims done by then

    QTest::newRow("never drawn") << QList<int>{} << 10000 << QList<int>{10000, 0};
    // The first tick after the last frame sees it; the next one trims.
    QTest::newRow("one frame") << QList<int>{0} << 10000 << QList<int>{1499, 0, 2999, 0, 3000, 1, 10000, 1};
    QList<int> animation;
    for (int t = 0; t <= 8000; t += 16)
        animation << t;
    // Frames closer than the wait hold it off for as long as they come.
    QTest::newRow("animation") << animation << 12000 << QList<int>{8000, 0, 9000, 0, 10500, 1, 12000, 1};
    QTest::newRow("two spells") << QList<int>{0, 100, 5000, 5100} << 12000
                                << QList<int>{4999, 1, 5100, 1, 8000, 2, 12000, 2};
}

void TestHeapTrim::trimsOnceAfterEachQuietSpell()
{
    QFETCH(QList<int>, frames);
    QFETCH(int, until);
    QFETCH(QList<int>, trimsAt);

    ManualTimerSource timers;
    QQuickWindow window;
    HeapTrim trim(&window, timers);
    qsizetype nextFrame = 0;
    qsizetype nextCheck = 0;
    for (int now = 0; now <= until; ++now) {
        if (now > 0)
            timers.advance(1ms);
        while (nextFrame < frames.size() && frames.at(nextFrame) == now) {
            // As the render loop signals it; the trim hears of it queued.
            emit window.frameSwapped();
            QCoreApplication::sendPostedEvents(&trim);
            ++nextFrame;
        }
        while (nextCheck < trimsAt.size() && trimsAt.at(nextCheck) == now) {
            QVERIFY2(trim.trims() == trimsAt.at(nextCheck + 1),
                     qPrintable(QStringLiteral("%1 trims at %2 ms").arg(trim.trims()).arg(now)));
            nextCheck += 2;
        }
    }
    QCOMPARE(nextCheck, trimsAt.size());
    // A spell without frames leaves no timer running.
    if (frames.isEmpty() || frames.constLast() + 3000 <= until)
        QCOMPARE(timers.activeCount(), 0);
}

void TestHeapTrim::freedHeapLeavesTheResidentSize()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("The sanitizer's allocator keeps freed blocks in quarantine; checked in the other builds.");
#endif
    // 48 MiB in blocks small enough for the heap proper, freed below one
    // that stays: free() alone can give none of it back (it only shortens
    // the heap at its top).
    constexpr int kBlocks = 12 * 1024;
    constexpr size_t kBlock = 4000;
    std::vector<char *> blocks;
    blocks.reserve(kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
        blocks.push_back(static_cast<char *>(std::malloc(kBlock)));
        std::memset(blocks.back(), 0x5a, kBlock);
    }
    char *pin = static_cast<char *>(std::malloc(kBlock));
    std::memset(pin, 1, kBlock);
    for (char *block : blocks)
        std::free(block);
    const qint64 before = residentBytes();
    QVERIFY(HeapTrim::trimNow());
    const qint64 after = residentBytes();
    std::free(pin);
    QVERIFY2(before - after >= 32 * 1024 * 1024,
             qPrintable(QStringLiteral("resident %1 -> %2 bytes").arg(before).arg(after)));
}

QTEST_MAIN(TestHeapTrim)
#include "tst_heap_trim.moc"
