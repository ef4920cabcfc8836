// Large backend answers under their caps: the catalogue, the download
// manifest and the fetch of a big account, served from 127.0.0.1. Each is
// decoded in one pass from its bytes on a worker thread: memory, the records
// given included, stays within twice the answer, and the UI thread spends
// less CPU on it than the rest of the process.
// The same decode reads small and odd answers as the text decoder did.
#include "services/bundles/marketplace_api_service.h"
#include "services/sync/session_sync_api_service.h"
#include "support/fake_key_holder.h"
#include "support/hostile_http_server.h"
#include "support/large_answers.h"
#include "support/peak_memory.h"
#include "support/task_runner.h"

#include <QtTest>

#include <cstdlib>
#include <malloc.h>
#include <time.h>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kSlack = 16 * kMiB;
// The sanitizer build runs the same rows on a quarter of the bytes: its heap
// and its slower code would make the full sizes minutes of a shared machine.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kScale = 4;
#else
constexpr qint64 kScale = 1;
#endif

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the heap holds for the program right now, whatever thread made them.
qint64 liveHeap()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

qint64 cpuNs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// The UI thread's CPU time between two turns of its event loop, at its
// longest: what a user would feel as a frozen window. CPU time, not the wall
// clock, so a loaded machine does not stretch it.
class UiBusyMeter {
public:
    UiBusyMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_last = cpuNs(CLOCK_THREAD_CPUTIME_ID);
        m_startUi = m_last;
        m_startProcess = cpuNs(CLOCK_PROCESS_CPUTIME_ID);
        m_timer.start();
    }
    void stop()
    {
        tick();
        m_timer.stop();
        m_uiNs = cpuNs(CLOCK_THREAD_CPUTIME_ID) - m_startUi;
        m_processNs = cpuNs(CLOCK_PROCESS_CPUTIME_ID) - m_startProcess;
    }
    qint64 longestMs() const { return m_longest / 1'000'000; }
    qint64 uiMs() const { return m_uiNs / 1'000'000; }
    qint64 processMs() const { return m_processNs / 1'000'000; }

private:
    void tick()
    {
        const qint64 now = cpuNs(CLOCK_THREAD_CPUTIME_ID);
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }
    QTimer m_timer;
    qint64 m_last = 0;
    qint64 m_longest = 0;
    qint64 m_startUi = 0;
    qint64 m_startProcess = 0;
    qint64 m_uiNs = 0;
    qint64 m_processNs = 0;
};

enum class Kind { Catalogue, Manifest, Fetch };

struct Backend {
    HostileHttpServer server;
    TempSecureStorage storage;

    Backend() { runTask(storage.service->writeAuthTokens(QStringLiteral("access"), QStringLiteral("refresh"))); }
};

std::string pathOf(Kind kind)
{
    switch (kind) {
    case Kind::Catalogue:
        return "/api/catalog/courses";
    case Kind::Manifest:
        return "/api/sync/download-manifest";
    case Kind::Fetch:
        return "/api/sync/download-fetch";
    }
    return {};
}

// Record counts of the answer the call gave, by list.
struct Counts {
    qint64 sessions = 0;
    qint64 chunks = 0;
    qint64 rows = 0;
    QString first;
    QString last;
    // The live heap while the records were still held.
    qint64 heldHeap = 0;
};

QCoro::Task<Counts> call(Kind kind, Backend &backend, UiBusyMeter *meter)
{
    Counts counts;
    if (kind == Kind::Catalogue) {
        MarketplaceApiService api(*backend.storage.service, backend.server.baseUrl());
        const QList<CatalogCourse> courses = co_await api.listCourses();
        if (meter)
            meter->stop(); // before the records are freed, which is the caller's work
        counts.heldHeap = liveHeap();
        counts.sessions = courses.size();
        if (!courses.isEmpty()) {
            counts.first = courses.first().subject + QLatin1Char('|') + courses.first().description;
            counts.last = courses.last().subject + QLatin1Char('|')
                + QString::number(courses.last().subjectLabels.size());
        }
        co_return counts;
    }
    SessionSyncApiService api(*backend.storage.service, backend.server.baseUrl());
    if (kind == Kind::Manifest) {
        const SyncDownloadManifestResult manifest = co_await api.getDownloadManifest(std::nullopt, true);
        if (meter)
            meter->stop();
        counts.heldHeap = liveHeap();
        counts.sessions = manifest.sessions.size();
        counts.chunks = manifest.progressChunks.size();
        counts.rows = manifest.progressRows.size();
        if (!manifest.sessions.isEmpty())
            counts.first = QString::fromUtf8(manifest.sessions.first().sessionSyncId + '|'
                                             + manifest.sessions.first().envelopeHash);
        if (!manifest.progressRows.isEmpty())
            counts.last = manifest.progressRows.last().kpKey;
        co_return counts;
    }
    SyncDownloadFetchRequest request;
    request.sessionSyncIds = {QStringLiteral("any")};
    const SyncDownloadFetchResult fetched = co_await api.fetchDownloadPayload(request);
    if (meter)
        meter->stop();
    counts.heldHeap = liveHeap();
    counts.sessions = fetched.sessions.size();
    if (!fetched.sessions.isEmpty()) {
        counts.first = fetched.sessions.first().sessionSyncId;
        counts.last = QString::number(fetched.sessions.last().envelope.size());
    }
    co_return counts;
}

// The failure text of a call ("" when it succeeded) and what it gave.
std::pair<QString, Counts> attempt(Kind kind, Backend &backend)
{
    try {
        return {QString(), runTask(call(kind, backend, nullptr))};
    } catch (const MarketplaceApiException &e) {
        return {e.message(), {}};
    } catch (const SessionSyncApiException &e) {
        return {e.message(), {}};
    } catch (const FormatException &e) {
        return {QStringLiteral("format: ") + e.message(), {}};
    }
}

} // namespace

// Declared at global scope, which also builds this test as a program of its own.
Q_DECLARE_METATYPE(Kind)

class TestLargeAnswers : public QObject {
    Q_OBJECT
private slots:
    void largeAnswerCostsLittle_data();
    void largeAnswerCostsLittle();
    void answersDecodeAsTheirText_data();
    void answersDecodeAsTheirText();
};

void TestLargeAnswers::largeAnswerCostsLittle_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<qint64>("bytes");
    QTest::newRow("catalogue, 32 MB") << Kind::Catalogue << 32'000'000LL / kScale;
    QTest::newRow("sync manifest, 100 MB") << Kind::Manifest << 100'000'000LL / kScale;
    QTest::newRow("sync fetch of whole sessions, 100 MB") << Kind::Fetch << 100'000'000LL / kScale;
}

void TestLargeAnswers::largeAnswerCostsLittle()
{
    QFETCH(Kind, kind);
    QFETCH(qint64, bytes);

    Backend backend;
    const LargeAnswers::Answer answer = kind == Kind::Catalogue ? LargeAnswers::catalogue(bytes)
        : kind == Kind::Manifest                                ? LargeAnswers::manifest(bytes)
                                                                : LargeAnswers::fetch(bytes);
    const qint64 size = answer.body.size();
    backend.server.answerLarge(200, answer.body, pathOf(kind));

    // As after an earlier large answer: the allocator, having freed a large
    // block, keeps blocks up to that size in its heap, where growing one
    // means copying it.
    {
        void *block = std::malloc(std::size_t(32 * kMiB));
        asm volatile("" : : "r"(block) : "memory"); // kept: the pair is not folded away
        std::free(block);
    }
    // Freed blocks the allocator kept would be reused unseen by the resident
    // size; handed back, every byte the call takes shows.
    malloc_trim(0);
    const qint64 heapBefore = liveHeap();
    PeakMemory memory;
    UiBusyMeter meter;
    Counts counts = runTask(call(kind, backend, &meter));
    const qint64 growth = memory.growth();
    // What the call gave: its records, as the record types hold them.
    const qint64 kept = counts.heldHeap - heapBefore;

    qInfo("%lld MB answer: %s grew by %lld MiB (%.2f times the answer), the records it gave hold %lld MiB, "
          "the rest at the peak %.2f times the answer; UI thread busy %lld ms at most, %lld ms of CPU in all, "
          "of the process's %lld ms",
          size / 1'000'000, PeakMemory::measure(), growth / kMiB, double(growth) / double(size), kept / kMiB,
          double(growth - kept) / double(size), meter.longestMs(), meter.uiMs(), meter.processMs());

    QCOMPARE(counts.sessions, answer.sessions);
    QCOMPARE(counts.chunks, answer.chunks);
    QCOMPARE(counts.rows, answer.rows);
    if (kind == Kind::Catalogue) {
        QVERIFY(counts.first.startsWith(QStringLiteral("Algebra II, section 0|Quadratic functions")));
        QVERIFY(counts.first.contains(QStringLiteral("\u4e8c\u6b21\u51fd\u6570")));
        QVERIFY(counts.first.contains(QStringLiteral("$\\Delta = b^2")));
        QCOMPARE(counts.last, QStringLiteral("Algebra II, section %1|2").arg(answer.sessions - 1));
    } else if (kind == Kind::Manifest) {
        QVERIFY(counts.first.startsWith(QStringLiteral("5f0c7e2a-41d3-4b8e-9a6f-000000000000|")));
        QCOMPARE(counts.last, QStringLiteral("ch%1.kp%2").arg((answer.rows - 1) % 30).arg((answer.rows - 1) % 40));
    } else {
        QVERIFY(counts.last.toLongLong() > 96 * 1024);
    }

    // The memory bound holds in the build users run: the sanitizer's
    // heap copies a growing body on every resize (on the UI thread, where the
    // body arrives) and keeps its own figures of what each thread holds.
#if !defined(__SANITIZE_ADDRESS__)
    // Everything the call held at once, the records it gives included,
    // within twice the answer.
    QVERIFY(kept > 0);
    QVERIFY2(growth <= 2 * size + kSlack,
             qPrintable(QStringLiteral("%1 grew by %2 MiB for a %3 MiB answer giving %4 MiB of records")
                            .arg(PeakMemory::measure())
                            .arg(growth / kMiB)
                            .arg(size / kMiB)
                            .arg(kept / kMiB)));
#endif
    // Most of the work was done elsewhere: the UI thread only took the bytes
    // in. Its longest stretch is logged above; bench_large_answers reports it
    // (ui_longest_ms), since a loaded machine stretches any figure of it.
    QVERIFY2(meter.uiMs() * 2 < meter.processMs(),
             qPrintable(QStringLiteral("the UI thread took %1 of %2 ms").arg(meter.uiMs()).arg(meter.processMs())));
}

void TestLargeAnswers::answersDecodeAsTheirText_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QString>("failure"); // how the failure text starts
    QTest::addColumn<qint64>("records");
    QTest::addColumn<QString>("first"); // the first record's subject or sync id

    const QByteArray json = "application/json";
    const QByteArray course = R"({"course_id":1,"subject":"Alg\u00e8bre","teacher_id":2})";
    const QByteArray manifestItem = R"({"session_sync_id":"s-1","updated_at":"t","envelope_hash":"h"})";
    const QString shape = QStringLiteral("Unexpected response format.");

    QTest::newRow("catalogue") << Kind::Catalogue << "[" + course + ",1,null," + course + "]" << json << QString()
                               << 2LL << QStringLiteral("Algèbre");
    QTest::newRow("catalogue in ISO-8859-1") << Kind::Catalogue
                                             << QByteArray("[{\"course_id\":1,\"subject\":\"Alg\xe8" "bre\"}]")
                                             << QByteArray("application/json; charset=ISO-8859-1") << QString()
                                             << 1LL << QStringLiteral("Algèbre");
    QTest::newRow("catalogue as text without a charset")
        << Kind::Catalogue << QByteArray("[{\"course_id\":1,\"subject\":\"Alg\xe8" "bre\"}]")
        << QByteArray("text/plain") << QString() << 1LL << QStringLiteral("Algèbre");
    QTest::newRow("invalid UTF-8 is replaced")
        << Kind::Catalogue << QByteArray("[{\"course_id\":1,\"subject\":\"A\xff\"}," + course + "]") << json
        << QString() << 2LL << QStringLiteral("A\ufffd");
    // Read before the parse starts, which never goes back over the bytes it
    // has passed.
    QByteArray many = "[" + course;
    qint64 count = 1;
    for (; many.size() < 3 * 1024 * 1024; ++count)
        many += "," + course;
    QTest::newRow("invalid UTF-8 far into a large answer")
        << Kind::Catalogue << many + ",{\"course_id\":1,\"subject\":\"A\xff\"}]" << json << QString() << count + 1
        << QStringLiteral("Algèbre");
    QTest::newRow("a byte-order mark, then bad JSON")
        << Kind::Catalogue << "\xEF\xBB\xBF[" + course + ",]" << json
        << QStringLiteral("format: [json.exception.parse_error.101] parse error at line 1, column %1:")
               .arg(course.size() + 3)
        << 0LL << QString();
    QTest::newRow("blank in Unicode's measure") << Kind::Catalogue << QByteArray("  \xc2\xa0\n") << json << shape
                                                << 0LL << QString();
    QTest::newRow("an object where a list belongs")
        << Kind::Catalogue << "{\"items\":[" + course + "]}" << json << shape << 0LL << QString();
    QTest::newRow("a record of the wrong type") << Kind::Catalogue << QByteArray(R"([{"course_id":"1"}])") << json
                                                << shape << 0LL << QString();
    QTest::newRow("a wrong record, then bad JSON")
        << Kind::Catalogue << QByteArray(R"([{"course_id":"1"},{"course_id":)") << json
        << QStringLiteral("format: [json.exception.parse_error.101] parse error at line 1, column ")
        << 0LL << QString();
    QTest::newRow("nested too deeply") << Kind::Catalogue << QByteArray(70, '[') + QByteArray(70, ']') << json
                                       << QStringLiteral("format: [json.exception.parse_error.101] parse error at "
                                                         "byte 65: nested too deeply (more than 64 levels)")
                                       << 0LL << QString();
    QTest::newRow("manifest") << Kind::Manifest
                              << R"({"sessions":[1,)" + manifestItem + R"(],"progress_rows":null,"extra":[{}]})"
                              << json << QString() << 1LL << QStringLiteral("s-1");
    QTest::newRow("manifest with a repeated key: the last holds")
        << Kind::Manifest
        << R"({"sessions":[)" + manifestItem + R"(,)" + manifestItem
            + R"(],"sessions":[{"session_sync_id":"s-2"}]})"
        << json << QString() << 1LL << QStringLiteral("s-2");
    QTest::newRow("manifest sessions not a list") << Kind::Manifest << QByteArray(R"({"sessions":"s-1"})") << json
                                                  << shape << 0LL << QString();
    QTest::newRow("manifest as a list") << Kind::Manifest << "[" + manifestItem + "]" << json << shape << 0LL
                                        << QString();
}

void TestLargeAnswers::answersDecodeAsTheirText()
{
    QFETCH(Kind, kind);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(QString, failure);
    QFETCH(qint64, records);
    QFETCH(QString, first);

    // Each answer as it is, and padded past the size that is parsed on a
    // worker thread: both roads give the same.
    for (const bool padded : {false, true}) {
        Backend backend;
        QByteArray sent = body;
        if (padded)
            sent += QByteArray(BackendTransport::kWorkerThreshold + 1, ' ');
        backend.server.answerWith(200, sent, pathOf(kind), contentType.toStdString());
        const auto [got, counts] = attempt(kind, backend);
        if (failure.isEmpty())
            QCOMPARE(got, QString());
        else
            QVERIFY2(got.startsWith(failure), qPrintable(got));
        QCOMPARE(counts.sessions, records);
        if (!first.isEmpty())
            QCOMPARE(counts.first.section(QLatin1Char('|'), 0, 0), first);
    }
}

QTEST_GUILESS_MAIN(TestLargeAnswers)
#include "tst_large_answers.moc"
