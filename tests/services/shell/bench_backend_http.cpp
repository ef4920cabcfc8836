// One sync cycle's worth of backend calls (50) over TLS against a local
// stand-in, made by one client object: wall time, and the connections the
// stand-in saw, for the libcurl client beside the former hand-written one
// (one connection per call), kept only as this benchmark's anchor.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIGHTLORE_BENCHMARKS=ON
//   cmake --build build/bench --target bench_backend_http
//   QT_QPA_PLATFORM=offscreen build/bench/tests/bench_backend_http
#include "platform/curl_http.h"
#include "services/shell/backend_connection.h"
#include "support/bench_anchor_plain_http.h"
#include "support/bench_main.h"
#include "support/local_tls.h"
#include "support/task_runner.h"

#include "support/bench_anchor_plain_http.cpp.inc"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <mutex>
#include <set>
#include <thread>

namespace {

constexpr int kCallsPerCycle = 50;

// The stand-in: a JSON answer of a backend's usual size to every GET, the
// connections it came on counted.
struct StandIn {
    LocalTlsServer tls;
    // Trusted by this process for as long as the stand-in runs.
    TrustedCertificate trusted{tls.certificatePem};
    httplib::SSLServer &server = *tls.server;
    std::thread thread;
    int port = 0;
    std::mutex mutex;
    std::set<int> ports;
    StandIn()
    {
        server.Get(R"(/api/sync/.*)", [this](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard lock(mutex);
                ports.insert(req.remote_port);
            }
            res.set_content(R"({"items":[)" + std::string(1500, ' ') + R"(],"cursor":"c-1"})", "application/json");
        });
        // As a real server keeps a connection for many requests, and sends
        // an answer's head and body without waiting for an acknowledgement
        // (as the backend stand-in does).
        server.set_keep_alive_max_count(1000);
        server.set_tcp_nodelay(true);
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StandIn()
    {
        server.stop();
        thread.join();
    }
    int connections()
    {
        std::lock_guard lock(mutex);
        return int(ports.size());
    }
};

StandIn &standIn()
{
    static StandIn instance;
    return instance;
}

QCoro::Task<int> cycle(QNetworkAccessManager &client, int port)
{
    int answered = 0;
    for (int i = 0; i < kCallsPerCycle; ++i) {
        const QUrl url(QStringLiteral("https://127.0.0.1:%1/api/sync/items?page=%2").arg(port).arg(i));
        BackendConnection::Headers headers;
        headers.append({QByteArray("Authorization"), QByteArray("Bearer bench")});
        const BackendConnection::Reply reply = co_await BackendConnection::send(
            client, QByteArray("GET"), url, headers, QByteArray(), std::chrono::milliseconds(30000), qint64(1) << 20);
        answered += reply.answered && reply.status == 200;
    }
    co_return answered;
}

template <typename Client>
void BM_SyncCycle(benchmark::State &state)
{
    StandIn &server = standIn();
    const int before = server.connections();
    int cycles = 0;
    for (auto _ : state) {
        Client client; // one client object per cycle, as a sync run has
        const int answered = runTask(cycle(client, server.port));
        if (answered != kCallsPerCycle)
            state.SkipWithError("a call failed");
        ++cycles;
    }
    state.counters["connections_per_cycle"] = double(server.connections() - before) / std::max(cycles, 1);
}

} // namespace

BENCHMARK_TEMPLATE(BM_SyncCycle, CurlAccessManager)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK_TEMPLATE(BM_SyncCycle, AnchorPlainHttpAccessManager)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

int main(int argc, char **argv)
{
    return runBenchmarks(argc, argv);
}
