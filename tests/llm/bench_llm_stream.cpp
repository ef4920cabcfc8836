// A streamed answer of a few thousand events from the provider stand-in, one
// event per chunk: through LlmService::startStreamingCall (settings, key,
// decoding, events, recording and the log line included) and through a bare
// QNetworkAccessManager read of the same stream.
//
// Run a Release build:
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBRIGHTLORE_TESTS=ON
//   cmake --build build/release --target bench_llm_stream
//   QT_QPA_PLATFORM=offscreen build/release/tests/bench_llm_stream
#include "db/app_database.h"
#include "llm/llm_service.h"
#include "llm/schema_validator.h"
#include "services/llm_call_repository.h"
#include "services/llm_log_repository.h"
#include "services/log_crypto_service.h"
#include "services/settings_repository.h"
#include "support/fake_key_holder.h"
#include "support/fake_provider_chat.h"
#include "support/fake_provider_server.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <benchmark/benchmark.h>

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

// Argument 1: mode LIVE_RECORD (the default: the call is recorded); 0: LIVE.
void BM_StartStreamingCall(benchmark::State &state)
{
    BenchRig &rig = *g_rig;
    rig.setMode(state.range(0) ? QStringLiteral("LIVE_RECORD") : QStringLiteral("LIVE"));
    const LlmCallContext context{2, 7, 3, 11, QStringLiteral("1.2"), QStringLiteral("learn")};
    int round = 0;
    for (auto _ : state) {
        rig.server.chat().queue(ChatScript::stream(rig.pieces));
        int chunks = 0;
        auto handle = rig.service.startStreamingCall(context, std::nullopt, QStringLiteral("learn_init"),
                                                     QStringLiteral("prompt %1").arg(++round), std::nullopt,
                                                     [&chunks](const QString &) { ++chunks; });
        const LlmCallResult result = runTask(handle.future().toTask(), 60000);
        if (chunks != kEvents)
            state.SkipWithError("wrong chunk count");
        benchmark::DoNotOptimize(result.responseText.size());
    }
    state.SetBytesProcessed(state.iterations() * rig.streamBytes);
}

void BM_BareNetworkRead(benchmark::State &state)
{
    BenchRig &rig = *g_rig;
    const QByteArray body = R"({"model":"gpt-4.1","stream":true,"messages":[{"role":"user","content":"p"}],"max_tokens":8000})";
    for (auto _ : state) {
        rig.server.chat().queue(ChatScript::stream(rig.pieces));
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(rig.server.baseUrl() + QStringLiteral("/chat/completions")));
        request.setRawHeader("Content-Type", "application/json");
        request.setRawHeader("Authorization", "Bearer sk-bench");
        QNetworkReply *reply = network.post(request, body);
        qint64 received = 0;
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::readyRead, [&] { received += reply->readAll().size(); });
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        received += reply->readAll().size();
        if (received != rig.streamBytes + 14)
            state.SkipWithError("wrong byte count");
        delete reply;
    }
    state.SetBytesProcessed(state.iterations() * rig.streamBytes);
}

BENCHMARK(BM_StartStreamingCall)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareNetworkRead)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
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
