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
#include "support/task_runner.h"

#include "support/bench_anchor_plain_http.cpp.inc"

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <mutex>
#include <set>
#include <thread>

namespace {

constexpr int kCallsPerCycle = 50;

// A self-signed certificate for 127.0.0.1 that this process trusts.
struct Certificate {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509 *cert = X509_new();
    Certificate()
    {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 5);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (const auto &[nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                         std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromData(QByteArray(data, size), QSsl::Pem));
        QSslConfiguration::setDefaultConfiguration(tls);
        BIO_free(bio);
    }
};

// The stand-in: a JSON answer of a backend's usual size to every GET, the
// connections it came on counted.
struct StandIn {
    Certificate certificate;
    httplib::SSLServer server{certificate.cert, certificate.key};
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
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
