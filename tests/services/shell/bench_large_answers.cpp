// Large backend answers (a 32 MB catalogue, a 100 MB download manifest) from
// a stand-in on 127.0.0.1, through the real clients, beside two anchors on the
// same bytes in the same run: a bare nlohmann parse, and a bare
// QNetworkAccessManager read of the same answer.
//
// Run a Release build:
//   ninja -C build/test-release bench_large_answers
//   QT_QPA_PLATFORM=offscreen build/test-release/tests/bench_large_answers --benchmark_repetitions=3
#include "services/bundles/marketplace_api_service.h"
#include "services/sync/session_sync_api_service.h"
#include "support/fake_key_holder.h"
#include "support/hostile_http_server.h"
#include "support/large_answers.h"
#include "support/peak_memory.h"
#include "support/task_runner.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

namespace {

constexpr qint64 kMiB = 1024 * 1024;

qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

struct Rig {
    HostileHttpServer server;
    TempSecureStorage storage;
    LargeAnswers::Answer catalogue = LargeAnswers::catalogue(32'000'000);
    LargeAnswers::Answer manifest = LargeAnswers::manifest(100'000'000);

    Rig()
    {
        runTask(storage.service->writeAuthTokens(QStringLiteral("access"), QStringLiteral("refresh")));
        server.answerLarge(200, catalogue.body, "/api/catalog/courses");
        server.answerLarge(200, manifest.body, "/api/sync/download-manifest");
    }
    const QByteArray &body(int which) const { return which == 0 ? catalogue.body : manifest.body; }
};

Rig *g_rig = nullptr;

const char *nameOf(int which) { return which == 0 ? "catalogue 32 MB" : "manifest 100 MB"; }

// The UI thread's longest stretch of CPU between two turns of its loop.
struct UiWatch {
    QTimer timer;
    qint64 last = threadCpuNs();
    qint64 longest = 0;
    UiWatch()
    {
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
        timer.start(1);
    }
    void tick()
    {
        const qint64 now = threadCpuNs();
        longest = std::max(longest, now - last);
        last = now;
    }
};

void BM_BareParse(benchmark::State &state)
{
    const QByteArray &body = g_rig->body(int(state.range(0)));
    state.SetLabel(nameOf(int(state.range(0))));
    for (auto _ : state) {
        nlohmann::json parsed = nlohmann::json::parse(body.cbegin(), body.cend());
        benchmark::DoNotOptimize(parsed.size());
    }
    state.SetBytesProcessed(state.iterations() * body.size());
}

void BM_BareReceive(benchmark::State &state)
{
    const int which = int(state.range(0));
    const QByteArray &body = g_rig->body(which);
    state.SetLabel(nameOf(which));
    const QString path = which == 0 ? QStringLiteral("/api/catalog/courses") : QStringLiteral("/api/sync/download-manifest");
    for (auto _ : state) {
        QNetworkAccessManager network;
        QNetworkReply *reply = network.get(QNetworkRequest(QUrl(g_rig->server.baseUrl() + path)));
        QByteArray received;
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::readyRead, [&] { received += reply->readAll(); });
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        received += reply->readAll();
        delete reply;
        if (received.size() != body.size())
            state.SkipWithError("wrong byte count");
    }
    state.SetBytesProcessed(state.iterations() * body.size());
}

// The client's call, records included. Counters: peak memory growth over the
// answer's size, and the UI thread's longest busy stretch and whole CPU time.
void BM_ClientCall(benchmark::State &state)
{
    const int which = int(state.range(0));
    const QByteArray &body = g_rig->body(which);
    state.SetLabel(nameOf(which));
    double times = 0;
    double longestMs = 0;
    double uiMs = 0;
    for (auto _ : state) {
        qint64 count = 0;
        // Freed blocks the allocator kept would be reused unseen by the resident
        // size; handed back, every byte the call takes shows.
        malloc_trim(0);
        PeakMemory memory;
        UiWatch watch;
        const qint64 uiStart = threadCpuNs();
        qint64 uiNs = 0; // until the call's end, before its records are freed
        if (which == 0) {
            MarketplaceApiService api(*g_rig->storage.service, g_rig->server.baseUrl());
            const QList<CatalogCourse> courses = runTask(api.listCourses(), 600000);
            watch.tick();
            uiNs = threadCpuNs() - uiStart;
            count = courses.size() - g_rig->catalogue.sessions;
        } else {
            SessionSyncApiService api(*g_rig->storage.service, g_rig->server.baseUrl());
            const SyncDownloadManifestResult manifest = runTask(api.getDownloadManifest(std::nullopt, true), 600000);
            watch.tick();
            uiNs = threadCpuNs() - uiStart;
            count = manifest.sessions.size() + manifest.progressChunks.size() + manifest.progressRows.size()
                - g_rig->manifest.sessions - g_rig->manifest.chunks - g_rig->manifest.rows;
        }
        times = std::max(times, double(memory.growth()) / double(body.size()));
        longestMs = std::max(longestMs, double(watch.longest) / 1e6);
        uiMs = std::max(uiMs, double(uiNs) / 1e6);
        if (count != 0)
            state.SkipWithError("wrong record count");
        // The records were freed above; the deleted replies go here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    state.SetBytesProcessed(state.iterations() * body.size());
    state.counters["peak_x_answer"] = times;
    state.counters["ui_longest_ms"] = longestMs;
    state.counters["ui_cpu_ms"] = uiMs;
}

// The client first: the bare parse leaves the allocator with millions of
// freed blocks, which would burden whatever runs after it.
BENCHMARK(BM_ClientCall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BareReceive)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BareParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Rig rig;
    g_rig = &rig;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_rig = nullptr;
    return 0;
}
