// How soon a call gives up once an answer runs past its cap, and how late
// after its deadline a dripping answer ends it: through the real clients
// against a hostile stand-in on 127.0.0.1, beside a bare QNetworkAccessManager
// read in the same run that gives up at the same point (it aborts at the
// cap's byte, or on a precise timer of the deadline's length).
// tst_answer_bounds checks that each call stops at its cap and ends by its
// deadline; these are the times it takes, which a loaded machine stretches.
//
// Run a Release build:
//   ninja -C build/test-release bench_answer_bounds
//   QT_QPA_PLATFORM=offscreen build/test-release/tests/bench_answer_bounds --benchmark_repetitions=3
#include "llm/chat_connection.h"
#include "platform/timer_source.h"
#include "services/bundles/marketplace_api_service.h"
#include "support/bench_main.h"
#include "support/fake_key_holder.h"
#include "support/hostile_http_server.h"
#include "support/task_runner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

using namespace std::chrono_literals;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// How far the endless answer runs past the cap.
constexpr qint64 kPastCap = 128 * kMiB;
const std::string kCataloguePath = "/api/catalog/courses";

enum Client { Backend, ModelWhole, Bare };

const char *nameOf(int client)
{
    switch (client) {
    case Backend:
        return "backend call";
    case ModelWhole:
        return "model answer, whole";
    default:
        return "bare read";
    }
}

// One call against `server`'s answer; what it failed with does not matter
// here (tst_answer_bounds checks it), only that it ended.
void clientCall(int client, HostileHttpServer &server, TempSecureStorage &storage, qint64 cap,
                std::chrono::milliseconds silence, std::chrono::milliseconds deadline)
{
    if (client == Backend) {
        MarketplaceApiService api(*storage.service, server.baseUrl(), silence, deadline);
        api.setAnswerLimit(cap);
        try {
            runTask(api.listCourses());
        } catch (const MarketplaceApiException &) {
        }
        return;
    }
    auto *connection = new ChatConnection(TimerSource::system());
    const auto done = qScopeGuard([connection] { connection->deleteLater(); });
    QNetworkRequest request(QUrl(server.baseUrl() + QString::fromStdString(kCataloguePath)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    try {
        runTask(connection->postWhole(request, R"({"model":"m","messages":[]})", int(deadline / 1s)));
    } catch (const std::exception &) {
    }
}

// The anchor: the same request, read and dropped, aborted once `cap` bytes
// are in or when `deadline` passes.
void bareCall(HostileHttpServer &server, qint64 cap, std::optional<std::chrono::milliseconds> deadline)
{
    QNetworkAccessManager network;
    QNetworkReply *reply = network.get(QNetworkRequest(QUrl(server.baseUrl() + QString::fromStdString(kCataloguePath))));
    QEventLoop loop;
    qint64 got = 0;
    QObject::connect(reply, &QNetworkReply::readyRead, [&] {
        got += reply->readAll().size();
        if (got >= cap)
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer limit;
    limit.setTimerType(Qt::PreciseTimer);
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, reply, &QNetworkReply::abort);
    if (deadline)
        limit.start(*deadline);
    if (!reply->isFinished())
        loop.exec();
    delete reply;
}

// From the cap's byte leaving the server to the call's end: wall time and the
// process's CPU time (the server's thread included, which a client that read
// on would keep busy). Arguments: the client, the cap in MiB.
void BM_PastTheCap(benchmark::State &state)
{
    const int client = int(state.range(0));
    const qint64 cap = state.range(1) * kMiB;
    state.SetLabel(std::string(nameOf(client)) + ", cap " + std::to_string(cap / kMiB) + " MiB");
    TempSecureStorage storage;
    runTask(storage.service->writeAuthTokens(QStringLiteral("access"), QStringLiteral("refresh")));
    double cpuMs = 0;
    for (auto _ : state) {
        // A server of its own each time: the mark counts its bytes from the first.
        HostileHttpServer server;
        server.answerHuge(200, cap + kPastCap, false, 'a', kCataloguePath);
        server.markWhenSent(cap);
        if (client == Bare)
            bareCall(server, cap, std::nullopt);
        else
            clientCall(client, server, storage, cap, 60s, 60s);
        const auto endedAt = std::chrono::steady_clock::now();
        const qint64 endedAtCpuNs = HostileHttpServer::processCpuNs();
        const auto passed = server.passedAt();
        if (!passed) {
            state.SkipWithError("the server never sent the cap's byte");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(endedAt - *passed).count());
        cpuMs += double(endedAtCpuNs - *server.passedAtCpuNs()) / 1e6;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    state.counters["late_cpu_ms"] = benchmark::Counter(cpuMs, benchmark::Counter::kAvgIterations);
}

// A byte every 100 ms, for ever: from the call's deadline (1 s) to its end.
// The backend call's stall time-out (500 ms) never ends it; the model
// client's whole answer has a deadline alone (whole seconds).
void BM_PastTheDeadline(benchmark::State &state)
{
    const int client = int(state.range(0));
    constexpr auto kDeadline = 1000ms;
    state.SetLabel(std::string(nameOf(client)) + ", deadline 1 s");
    TempSecureStorage storage;
    runTask(storage.service->writeAuthTokens(QStringLiteral("access"), QStringLiteral("refresh")));
    for (auto _ : state) {
        HostileHttpServer server;
        server.answerDrip(200, "a", 100ms, kCataloguePath);
        QElapsedTimer clock;
        clock.start();
        if (client == Bare)
            bareCall(server, kMiB, kDeadline);
        else
            clientCall(client, server, storage, kMiB, 500ms, kDeadline);
        const qint64 took = clock.nsecsElapsed();
        const auto deadlineNs = std::chrono::nanoseconds(kDeadline).count();
        if (took < deadlineNs) {
            state.SkipWithError("the call ended before its deadline");
            break;
        }
        state.SetIterationTime(double(took - deadlineNs) / 1e9);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The backend call at a cap of 16 MiB set through the service (as the
// sanitizer run of tst_answer_bounds sets it); the model client's whole
// answer at its own cap.
static_assert(ChatConnection::kMaxWholeBody == 1 * kMiB);
BENCHMARK(BM_PastTheCap)
    ->Args({Backend, 16})
    ->Args({Bare, 16})
    ->Args({ModelWhole, 1})
    ->Args({Bare, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PastTheDeadline)
    ->Arg(Backend)
    ->Arg(ModelWhole)
    ->Arg(Bare)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return runBenchmarks(argc, argv);
}
