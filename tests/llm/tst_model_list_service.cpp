/*
 * Checks how a provider's model list is fetched, parsed and sorted by use. Tests of fetching start
 * a local fake server, point `fetchModels` at it and wait for the coroutine with `QCoro::waitFor`;
 * the answer comes back as a `ModelListResult` holding models or an error text. Parsing and
 * splitting are also tested directly through the static `parseModels` and `splitModels`, with no
 * network. Table rows from the `_data` functions feed the test of the same name.
 */
#include "services/tutoring/model_list_service.h"
#include "support/closed_port.h"
#include "support/fake_backend_server.h"
#include "support/fake_provider_server.h"
#include "support/hang_limit.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace std::chrono_literals;

// Qt Test runs the private slots as tests and pairs a slot with its `_data` partner by name, so
// renaming one of a pair without the other leaves the test without its rows.
class TestModelListService : public QObject {
    Q_OBJECT
private slots:
    void listShapesGiveTheSameModels_data();
    void listShapesGiveTheSameModels();
    void elementRules();
    void requestAddressAndHeaders_data();
    void requestAddressAndHeaders();
    void failures_data();
    void failures();
    void hugeAnswerIsRefused_data();
    void hugeAnswerIsRefused();
    void timeOutEndsTheWait();
    void unreachableHost();
    void splitModels_data();
    void splitModels();
};

// Reduces models to their ids in the original order, so a test can compare a whole list, including
// its length, in one step.
static QStringList idsOf(const QList<ApiModelInfo> &models)
{
    QStringList out;
    for (const auto &m : models)
        out << m.id;
    return out;
}

// The first four rows carry the same three ids in different wrappers, so the parser must accept a
// bare array, `data` or `models`. The last two hold valid JSON with no list to read: that means an
// empty result, not an error.
void TestModelListService::listShapesGiveTheSameModels_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("ids");
    const QStringList three{"gpt-4.1", "whisper-1", "tts-1"};
    QTest::newRow("bare list of texts") << QByteArray(R"([" gpt-4.1 ", "whisper-1", "tts-1"])") << three;
    QTest::newRow("data") << QByteArray(R"({"object":"list","data":[{"id":"gpt-4.1"},{"id":"whisper-1"},{"id":"tts-1"}]})")
                          << three;
    // One list may mix element forms: the id here comes from `name`, then from `model`, then from
    // a plain string.
    QTest::newRow("models") << QByteArray(R"({"models":[{"name":"gpt-4.1"},{"model":"whisper-1"},"tts-1"]})") << three;
    // `data` counts only when it is an array. Here it is an object, so its id "x" must not appear
    // and `models` is read instead.
    QTest::newRow("data not a list falls to models")
        << QByteArray(R"({"data":{"id":"x"},"models":["gpt-4.1","whisper-1","tts-1"]})") << three;
    QTest::newRow("neither") << QByteArray(R"({"object":"list","items":["a"]})") << QStringList{};
    QTest::newRow("a plain number") << QByteArray("42") << QStringList{};
}

void TestModelListService::listShapesGiveTheSameModels()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, ids);
    FakeProviderServer server;
    server.setModelsAnswer(200, body);
    ModelListService service;
    // The lookup result is dereferenced without a check, so the id used here must exist in the
    // default providers.
    const auto provider = *LlmProviders::findById(LlmProviders::defaultProviders(), QStringLiteral("openai"));
    const ModelListResult result = QCoro::waitFor(service.fetchModels("k", server.baseUrl(), provider));
    QVERIFY2(!result.error, qPrintable(result.error.value_or(QString())));
    QCOMPARE(idsOf(result.models), ids);
}

// Eleven elements go in and five models come out, in input order. Blank ids, objects without a
// name and elements that are neither object nor string are dropped one by one without spoiling the
// rest.
void TestModelListService::elementRules()
{
    // The id is taken from `id`, then `name`, then `model`; a null `id` counts as missing, and a
    // number becomes text (7 gives "7"). `sub_type` wins over `subType` when both are present, so
    // "both" ends up with "first".
    const QByteArray body = R"({"data":[
        {"id":"  "},
        {"id":7},
        {"id":null,"name":" by-name ","type":"audio","sub_type":"tts"},
        {"model":"by-model","type":5,"subType":"asr"},
        {"id":"both","sub_type":"first","subType":"second"},
        {"object":"model"},
        12, null, ["nested"],
        "  ",
        " plain "
    ]})";
    const QList<ApiModelInfo> models = ModelListService::parseModels(body);
    // This comparison must stay ahead of the indexed checks: `QCOMPARE` leaves the function on
    // failure, so `models[0]` to `models[4]` are read only when five models exist.
    QCOMPARE(idsOf(models), (QStringList{"7", "by-name", "by-model", "both", "plain"}));
    QCOMPARE(models[0].type, std::nullopt);
    QCOMPARE(models[1].type, std::optional<QString>("audio"));
    QCOMPARE(models[1].subType, std::optional<QString>("tts"));
    QCOMPARE(models[2].type, std::optional<QString>("5"));
    QCOMPARE(models[2].subType, std::optional<QString>("asr"));
    QCOMPARE(models[3].subType, std::optional<QString>("first"));
    QCOMPARE(models[4].subType, std::nullopt);
}

// The suffix is added to the base URL to show that a trailing slash or trailing blanks do not
// change the path requested. Anthropic expects its key bare in `x-api-key`, where the other two
// rows send a bearer token.
void TestModelListService::requestAddressAndHeaders_data()
{
    QTest::addColumn<QString>("providerId");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("keyHeader");
    QTest::addColumn<QString>("keyValue");
    QTest::addColumn<bool>("anthropicVersion");
    QTest::newRow("openai") << "openai" << "" << "authorization" << "Bearer sk-123" << false;
    QTest::newRow("trailing slash") << "grok" << "/" << "authorization" << "Bearer sk-123" << false;
    QTest::newRow("anthropic") << "anthropic" << "  " << "x-api-key" << "sk-123" << true;
}

void TestModelListService::requestAddressAndHeaders()
{
    QFETCH(QString, providerId);
    QFETCH(QString, suffix);
    QFETCH(QString, keyHeader);
    QFETCH(QString, keyValue);
    QFETCH(bool, anthropicVersion);
    FakeProviderServer server;
    server.setModelsAnswer(200, R"(["m"])");
    ModelListService service;
    const auto provider = *LlmProviders::findById(LlmProviders::defaultProviders(), providerId);
    // The key is padded with spaces and a newline on purpose: the expected header values hold
    // plain "sk-123", so it must be trimmed before it is sent.
    const auto result = QCoro::waitFor(service.fetchModels("  sk-123 \n", server.baseUrl() + suffix, provider));
    QVERIFY(!result.error);
    const auto req = server.lastRequest();
    QVERIFY(req);
    QCOMPARE(req->method, QStringLiteral("GET"));
    QCOMPARE(req->path, QStringLiteral("/v1/models"));
    QCOMPARE(req->headers.value("content-type"), QStringLiteral("application/json"));
    QCOMPARE(req->headers.value(keyHeader), keyValue);
    // A missing header reads as an empty string, which equals the `QString()` expected for
    // providers other than Anthropic.
    QCOMPARE(req->headers.value("anthropic-version"), anthropicVersion ? QStringLiteral("2023-06-01") : QString());
    // The key must travel in one header only, so the bearer form has to be absent here.
    if (anthropicVersion)
        QVERIFY(!req->headers.contains("authorization"));
}

// An HTTP failure reports the body as it stands, without digging into its JSON, and falls back to
// "HTTP" plus the status when the body is empty. A 200 whose body cannot be parsed is a failure
// too.
void TestModelListService::failures_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error"); // empty: only check that one is present
    QTest::newRow("401 with empty body") << 401 << QByteArray() << "HTTP 401";
    QTest::newRow("500 with empty body") << 500 << QByteArray() << "HTTP 500";
    QTest::newRow("401 with body") << 401 << QByteArray(R"({"error":"bad key"})") << R"({"error":"bad key"})";
    QTest::newRow("404 with text") << 404 << QByteArray("not here") << "not here";
    QTest::newRow("200 with body that is not JSON") << 200 << QByteArray("<html>") << "";
    QTest::newRow("200 with empty body") << 200 << QByteArray() << "";
    // 1200 characters go in; the expected text is the first 300 plus one ellipsis character, 301
    // in total. Changing the fill letter at position 300 makes a cut in the wrong place visible.
    QTest::newRow("long error text is cut to 300 characters")
        << 500 << QByteArray(300, 'e') + QByteArray(900, 'f') << QString(300, u'e') + QChar(0x2026);
    // 100k levels (200 KB, inside the size cap) where an id or a type is
    // taken in text form: refused before anything walks it.
    const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
    const QString tooDeep = QStringLiteral(
        "[json.exception.parse_error.101] parse error at byte %1: nested too deeply (more than 64 levels)");
    // The prefix is 15 bytes long and opens three levels, so 61 more brackets reach level 64 at
    // byte 76, and byte 77 is the first one too deep. Editing the prefix shifts this number.
    QTest::newRow("200 with an id nested 100k levels")
        << 200 << R"({"data":[{"id":)" + deep + "}]}" << tooDeep.arg(77);
    // Same count with a 32-byte prefix: 32 + 62 = 94.
    QTest::newRow("200 with a type nested 100k levels")
        << 200 << R"({"data":[{"id":"gpt-4.1","type":)" + deep + "}]}" << tooDeep.arg(94);
}

void TestModelListService::failures()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    FakeProviderServer server;
    server.setModelsAnswer(status, body);
    ModelListService service;
    const auto provider = *LlmProviders::findById(LlmProviders::defaultProviders(), QStringLiteral("deepseek"));
    ModelListResult result;
    // Starts with a leftover model so that the emptiness check below shows the returned result
    // replaced it.
    result.models << ApiModelInfo{"stale", {}, {}};
    result = QCoro::waitFor(service.fetchModels("k", server.baseUrl(), provider));
    QVERIFY(result.models.isEmpty());
    QVERIFY(result.error.has_value());
    QVERIFY(!result.error->isEmpty());
    if (!error.isEmpty())
        QCOMPARE(*result.error, error);
}

// Without a declared length the size is known only as bytes arrive; with one it is announced up
// front. The 500 row shows that the limit covers error bodies as well.
void TestModelListService::hugeAnswerIsRefused_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("declareLength");
    QTest::newRow("200, chunked") << 200 << false;
    QTest::newRow("500, with its length") << 500 << true;
}

void TestModelListService::hugeAnswerIsRefused()
{
    QFETCH(int, status);
    QFETCH(bool, declareLength);
    // Any HTTP server does for /models; this one streams 512 MB.
    FakeBackendServer server;
    // Shared with the streaming handler, which counts the bytes it sends; atomic so the count can
    // be read here while the server may still be writing.
    auto sent = std::make_shared<std::atomic<long long>>(0);
    server.route("GET", "/models", FakeBackendServer::streamedAnswer(status, 512LL << 20, declareLength, sent));
    ModelListService service;
    const auto provider = *LlmProviders::findById(LlmProviders::defaultProviders(), QStringLiteral("openai"));
    const ModelListResult result = QCoro::waitFor(service.fetchModels("k", server.baseUrl(), provider));
    // The size message is expected for the 500 row too, so it takes precedence over the status or
    // body text.
    QCOMPARE(result.error, std::optional<QString>(QStringLiteral("The server's answer is larger than 1 MiB.")));
    QVERIFY(result.models.isEmpty());
    // Cut off early: the server got rid of no more than the buffers on the way hold.
    QVERIFY2(*sent < (64LL << 20), qPrintable(QString::number(sent->load())));
}

// The service gets a 300 ms limit while the answer is held back for the whole hang limit, so the
// call can end in time only through the service's own timeout.
void TestModelListService::timeOutEndsTheWait()
{
    FakeProviderServer server;
    // An answer later than any wait of the test: only the bound ends the call.
    server.setModelsAnswer(200, R"(["late"])", std::chrono::milliseconds(kHangLimitMs));
    ModelListService service(nullptr, 300ms);
    const auto result = QCoro::waitFor(
        service.fetchModels("k", server.baseUrl(), LlmProvider::custom(server.baseUrl())));
    QVERIFY(result.models.isEmpty());
    QVERIFY(result.error && result.error->contains("timed out"));
}

// Nothing listens on the port, so the connection itself fails. The test asks just for some error
// text, since its wording depends on the network layer.
void TestModelListService::unreachableHost()
{
    const ClosedPort closed;
    ModelListService service(nullptr, 5s);
    const QString base = closed.httpUrl();
    const auto result = QCoro::waitFor(service.fetchModels("k", base, LlmProvider::custom(base)));
    QVERIFY(result.models.isEmpty());
    QVERIFY(result.error && !result.error->isEmpty());
}

void TestModelListService::splitModels_data()
{
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QString>("providerId");
    QTest::addColumn<QList<ApiModelInfo>>("models");
    QTest::addColumn<QStringList>("text");
    QTest::addColumn<QStringList>("tts");
    QTest::addColumn<QStringList>("stt");

    // The ids cover a duplicate ("gpt-4.1" twice) and a blank, which must both vanish. Output is
    // sorted by character code, so "Zeta" comes before "alpha". Empty braces leave type and
    // sub-type unset, so the id alone decides the group.
    const QList<ApiModelInfo> openAiIds{{"whisper-1", {}, {}},    {"gpt-4o-transcribe", {}, {}},
                                        {"tts-1-hd", {}, {}},     {"gpt-4.1", {}, {}},
                                        {"gpt-4.1", {}, {}},      {"  ", {}, {}},
                                        {"Zeta", {}, {}},         {"alpha", {}, {}}};
    QTest::newRow("openai by id") << "https://api.openai.com/v1" << "openai" << openAiIds
                                  << QStringList{"Zeta", "alpha", "gpt-4.1"} << QStringList{"tts-1-hd"}
                                  << QStringList{"gpt-4o-transcribe", "whisper-1"};
    // With the id "custom" the host name must select the OpenAI rules, whatever its letter case.
    QTest::newRow("openai by domain") << "HTTPS://API.OPENAI.COM/v1/" << "custom" << openAiIds
                                      << QStringList{"Zeta", "alpha", "gpt-4.1"} << QStringList{"tts-1-hd"}
                                      << QStringList{"gpt-4o-transcribe", "whisper-1"};
    // The same ids as above, but the speech rules do not apply to this provider: "whisper-1" and
    // "tts-1-hd" stay text models. Dropping blanks and duplicates and sorting still happen.
    QTest::newRow("grok keeps all as text")
        << "https://api.x.ai/v1" << "grok" << openAiIds
        << QStringList{"Zeta", "alpha", "gpt-4.1", "gpt-4o-transcribe", "tts-1-hd", "whisper-1"} << QStringList{}
        << QStringList{};

    // Mixes models known by id with models known by their declared type. "x-voice" has a sub-type
    // alone and still counts as speech output, while "qwen-whisper" stays text because the whisper
    // id rule is not used for this provider.
    const QList<ApiModelInfo> sf{{"FunAudioLLM/CosyVoice2-0.5B", {}, {}},
                                 {"plain-model", {"audio"}, {"speech-recognition"}},
                                 {"FunAudioLLM/SenseVoiceSmall", {}, {}},
                                 {"TeleAI/TeleSpeechASR", {}, {}},
                                 {"x-voice", {}, {"text-to-speech"}},
                                 {"deepseek-ai/DeepSeek-V3.2", {"text"}, {"chat"}},
                                 {"fishaudio/fish-speech", {"audio"}, {"speech-synthesis"}},
                                 {"qwen-whisper", {}, {}}};
    QTest::newRow("siliconflow")
        << "https://api.siliconflow.cn/v1" << "siliconflow" << sf
        << QStringList{"deepseek-ai/DeepSeek-V3.2", "qwen-whisper"}
        << QStringList{"FunAudioLLM/CosyVoice2-0.5B", "fishaudio/fish-speech", "x-voice"}
        << QStringList{"FunAudioLLM/SenseVoiceSmall", "TeleAI/TeleSpeechASR", "plain-model"};
    // The provider id says nothing here; "siliconflow" in the path of the URL is enough to choose
    // the rules.
    QTest::newRow("siliconflow by url") << "http://proxy/siliconflow/v1" << "env" << QList<ApiModelInfo>{{"CosyVoice", {}, {}}}
                                        << QStringList{} << QStringList{"CosyVoice"} << QStringList{};

    // Declared types match regardless of case ("Speech" with "ASR"). An audio model with an
    // unknown sub-type falls back to text, and "paraformer-asr" is recognised by its id.
    const QList<ApiModelInfo> shared{{"m-audio", {"Speech"}, {"ASR"}},
                                     {"m-synth", {"audio"}, {"Synthesis"}},
                                     {"paraformer-asr", {}, {}},
                                     {"m-audio-other", {"audio"}, {"other"}}};
    QTest::newRow("type rules and asr id for openai")
        << "https://api.openai.com/v1" << "openai" << shared << QStringList{"m-audio-other"}
        << QStringList{"m-synth"} << QStringList{"m-audio", "paraformer-asr"};
    QTest::newRow("type rules ignored elsewhere")
        << "https://api.deepseek.com" << "deepseek" << shared
        << QStringList{"m-audio", "m-audio-other", "m-synth", "paraformer-asr"} << QStringList{} << QStringList{};
}

// Compares the three lists exactly, so order matters and a model placed in two groups would fail.
void TestModelListService::splitModels()
{
    QFETCH(QString, baseUrl);
    QFETCH(QString, providerId);
    QFETCH(QList<ApiModelInfo>, models);
    QFETCH(QStringList, text);
    QFETCH(QStringList, tts);
    QFETCH(QStringList, stt);
    const ApiModelLists lists = ModelListService::splitModels(baseUrl, models, providerId);
    QCOMPARE(lists.textModels, text);
    QCOMPARE(lists.ttsModels, tts);
    QCOMPARE(lists.sttModels, stt);
}

// Supplies a `main` with a `QCoreApplication`, enough for the event loop that the network calls
// need, without a display. The moc file is included after it because the `Q_OBJECT` class is
// defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestModelListService)
#include "tst_model_list_service.moc"
