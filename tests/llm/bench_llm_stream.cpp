// A streamed answer of a few thousand events from the provider stand-in, one
// event per chunk: through LlmService::startStreamingCall (settings, key,
// decoding, events, recording and the log line included) and through a bare
// socket read of the same stream, as fast as the socket delivers it.
//
// Run a Release build:
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBRIGHTLORE_TESTS=ON
//   cmake --build build/release --target bench_llm_stream
//   QT_QPA_PLATFORM=offscreen build/release/tests/bench_llm_stream
#include "db/app_database.h"
#include "llm/llm_call_repository.h"
#include "llm/llm_log_repository.h"
#include "llm/llm_service.h"
#include "llm/schema_validator.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/settings_repository.h"
#include "support/fake_key_holder.h"
#include "support/fake_provider_chat.h"
#include "support/fake_provider_server.h"
#include "support/bench_ratio.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QTcpSocket>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

namespace {
constexpr int kEvents = 3000;

void rig_settings_mode(SettingsRepository &settings, const QString &mode)
{
    const AppSetting row = settings.load();
    SettingsUpdate u;
    u.baseUrl = row.baseUrl;
    u.providerId = row.providerId;
    u.model = row.model;
    u.llmMode = mode;
    u.timeoutSeconds = row.timeoutSeconds;
    u.maxTokens = row.maxTokens;
    u.logDirectory = row.logDirectory.value_or(QString());
    settings.update(u);
}

struct BenchRig {
    FakeProviderServer server;
    TempDatabase t;
    SettingsRepository settings{*t.db};
    TempSecureStorage keys;
    LogCryptoService crypto;
    LlmCallRepository calls{*t.db, crypto};
    LlmLogRepository log{settings, crypto};
    SchemaValidator validator;
    LlmService service{settings, *keys.service, calls, log, validator};
    std::vector<ChatScript::Piece> pieces;
    qint64 streamBytes = 0;

    void setMode(const QString &mode)
    {
        rig_settings_mode(settings, mode);
    }

    BenchRig()
    {
        crypto.activate(QStringLiteral("pw"), QStringLiteral("student"), 7);
        settings.load();
        SettingsUpdate u;
        u.baseUrl = server.baseUrl();
        u.providerId = QStringLiteral("openai");
        u.model = QStringLiteral("gpt-4.1");
        u.llmMode = QStringLiteral("LIVE_RECORD");
        u.timeoutSeconds = 30;
        u.logDirectory = t.dir.filePath(QStringLiteral("logs"));
        settings.update(u);
        runTask(keys.service->writeApiKeyForBaseUrl(server.baseUrl(), QStringLiteral("sk-bench")));
        for (int i = 0; i < kEvents; ++i) {
            pieces.push_back({ChatScript::deltaEvent(QStringLiteral("word%1 ").arg(i % 97)), {}});
            streamBytes += pieces.back().bytes.size();
        }
        pieces.push_back({"data: [DONE]\n\n", {}});
    }
};

BenchRig *g_rig = nullptr;
const LlmCallContext kContext{2, 7, 3, 11, QStringLiteral("1.2"), QStringLiteral("learn")};

// One streamed call through the client; false when the chunks are not all there.
bool streamThroughClient(BenchRig &rig, int round)
{
    rig.server.chat().queue(ChatScript::stream(rig.pieces));
    int chunks = 0;
    auto handle = rig.service.startStreamingCall(kContext, std::nullopt, QStringLiteral("learn_init"),
                                                 QStringLiteral("prompt %1").arg(round), std::nullopt,
                                                 [&chunks](const QString &) { ++chunks; });
    const LlmCallResult result = runTask(handle.future().toTask(), 60000);
    benchmark::DoNotOptimize(result.responseText.size());
    // The call's connection is deleted later: count that here, as the bare
    // read counts the end of its own.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return chunks == kEvents;
}

// The same stream read from a bare socket: the request written whole, then
// every byte taken as soon as the socket has it (a blocking wait, no event
// loop between), until the server closes the connection. The floor of any
// client: no HTTP parsing beyond finding the end; false when bytes are missing.
bool streamThroughBareRead(BenchRig &rig)
{
    static const QByteArray body =
        R"({"model":"gpt-4.1","stream":true,"messages":[{"role":"user","content":"p"}],"max_tokens":8000})";
    rig.server.chat().queue(ChatScript::stream(rig.pieces));
    const QUrl url(rig.server.baseUrl() + QStringLiteral("/chat/completions"));
    QTcpSocket socket;
    socket.connectToHost(url.host(), quint16(url.port()));
    if (!socket.waitForConnected(10000))
        return false;
    socket.write("POST " + url.path().toLatin1() + " HTTP/1.1\r\nHost: " + url.host().toLatin1() + ":"
                 + QByteArray::number(url.port())
                 + "\r\nContent-Type: application/json\r\nAuthorization: Bearer sk-bench\r\n"
                   "Connection: close\r\nContent-Length: "
                 + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    if (!socket.waitForBytesWritten(10000))
        return false;
    qint64 received = 0;
    QByteArray tail;
    while (socket.state() == QAbstractSocket::ConnectedState || socket.bytesAvailable() > 0) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(10000))
            break; // closed (or silent for 10 s)
        const QByteArray bytes = socket.readAll();
        received += bytes.size();
        tail = (tail + bytes).right(64);
    }
    // Every event's bytes (the head and the chunk framing besides), ending
    // with the last event.
    return received >= rig.streamBytes + 14 && tail.contains("data: [DONE]");
}

// Argument 1: mode LIVE_RECORD (the default: the call is recorded); 0: LIVE.
void BM_StartStreamingCall(benchmark::State &state)
{
    BenchRig &rig = *g_rig;
    rig.setMode(state.range(0) ? QStringLiteral("LIVE_RECORD") : QStringLiteral("LIVE"));
    int round = 0;
    for (auto _ : state) {
        if (!streamThroughClient(rig, ++round)) {
            state.SkipWithError("wrong chunk count");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * rig.streamBytes);
}

void BM_BareSocketRead(benchmark::State &state)
{
    BenchRig &rig = *g_rig;
    for (auto _ : state) {
        if (!streamThroughBareRead(rig)) {
            state.SkipWithError("wrong byte count");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * rig.streamBytes);
}

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The client and the bare read in turns, which one first alternating, so that
// both meet the same load on a shared machine; the counters are their mean
// wall times and main-thread CPU times, and the client's over the bare
// read's (wall_ratio, cpu_ratio). Argument as above.
void BM_ClientBesideBareRead(benchmark::State &state)
{
    BenchRig &rig = *g_rig;
    rig.setMode(state.range(0) ? QStringLiteral("LIVE_RECORD") : QStringLiteral("LIVE"));
    using Clock = std::chrono::steady_clock;
    Clock::duration client{};
    Clock::duration bare{};
    double clientCpu = 0;
    double bareCpu = 0;
    int round = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool clientNow = (turn == 0) == (round % 2 == 0);
            const auto start = Clock::now();
            const double cpuStart = threadCpuMs();
            const bool ok = clientNow ? streamThroughClient(rig, round + 1) : streamThroughBareRead(rig);
            (clientNow ? client : bare) += Clock::now() - start;
            (clientNow ? clientCpu : bareCpu) += threadCpuMs() - cpuStart;
            if (!ok) {
                state.SkipWithError("wrong chunk or byte count");
                return;
            }
        }
        ++round;
    }
    const auto ms = [&](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / round; };
    state.counters["client_ms"] = ms(client);
    state.counters["bare_ms"] = ms(bare);
    state.counters["client_cpu_ms"] = clientCpu / round;
    state.counters["bare_cpu_ms"] = bareCpu / round;
    setRatioCounter(state, "wall_ratio", ms(client), ms(bare));
    setRatioCounter(state, "cpu_ratio", clientCpu, bareCpu);
}

BENCHMARK(BM_StartStreamingCall)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareSocketRead)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ClientBesideBareRead)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("brightlore.llm.info=false"));
    BenchRig rig;
    g_rig = &rig;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_rig = nullptr;
    return 0;
}
