// Answers of a hostile provider to speech, transcription and the model list:
// huge bodies, redirects to another origin, and an answer that never ends.
#include "db/app_database.h"
#include "llm/llm_providers.h"
#include "services/shell/bounded_reply.h"
#include "services/shell/log_crypto_service.h"
#include "services/tutoring/model_list_service.h"
#include "services/shell/settings_repository.h"
#include "services/speech/stt_service.h"
#include "services/speech/tts_log_repository.h"
#include "services/speech/tts_service.h"
#include "support/audio_fixtures.h"
#include "support/fake_audio_player.h"
#include "support/fake_audio_recorder.h"
#include "support/fake_key_holder.h"
#include "support/hostile_http_server.h"
#include "support/manual_timer_source.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"
#include "support/speech_provider_world.h"
#include "support/tts_service_fixture.h"
#include "platform/curl_http.h"

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

using namespace std::chrono_literals;

namespace {

using ProviderBoundsWorld = SpeechProviderWorld;

// Lets a test start a transcription and go on while it runs. The optional stays empty until the
// call ends, so it doubles as the sign of completion. The file name is taken by value to live in
// the coroutine's frame, while the service and the target of the pointer must outlive the task.
QCoro::Task<> transcribeInto(SttService &stt, QString file, std::optional<SttTranscriptionResult> *out)
{
    *out = co_await stt.transcribeFile(std::move(file), 5);
}

} // namespace

// Each test scripts a local server first, then builds a world whose provider address is that
// server, makes one call and compares the result with what the log or the server recorded.
class TestProviderBounds : public QObject {
    Q_OBJECT
private slots:
    void redirectsAreAnswers_data();
    void redirectsAreAnswers();
    void transcriptionEndsAtItsDeadline_data();
    void transcriptionEndsAtItsDeadline();
    void speechMustBeAudio_data();
    void speechMustBeAudio();
};

// The statuses differ in what a client that follows them would send: 307 and 308 repeat the method
// and the body, while after a 302 a POST commonly becomes a GET. The test wants none of them
// followed.
void TestProviderBounds::redirectsAreAnswers_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("status");
    QTest::newRow("speech, 302") << "speech" << 302;
    QTest::newRow("speech, 307 (would repeat the body)") << "speech" << 307;
    QTest::newRow("transcription, 302") << "transcription" << 302;
    QTest::newRow("transcription, 307") << "transcription" << 307;
    QTest::newRow("model list, 302") << "models" << 302;
    QTest::newRow("model list, 308") << "models" << 308;
}

void TestProviderBounds::redirectsAreAnswers()
{
    QFETCH(QString, call);
    QFETCH(int, status);

    // Another origin that would answer every call well.
    HostileHttpServer elsewhere("127.0.0.2");
    // The body fits the call, so a followed redirect would look like a success for the model list
    // and the transcription and could not hide behind a parse error.
    elsewhere.answerWith(200, call == QLatin1String("models") ? QByteArray(R"({"data":[{"id":"gpt-4.1"}]})")
                                                              : QByteArray(R"({"text":"hello"})"));
    HostileHttpServer provider;
    provider.redirectTo(status, elsewhere.baseUrl(QStringLiteral("/v1/moved")));
    const QString baseUrl = provider.baseUrl(QStringLiteral("/v1"));
    ProviderBoundsWorld world(baseUrl);

    if (call == QLatin1String("speech")) {
        // An empty optional is the failure of speech and carries no reason, so the reason is
        // looked up in the log: for the first row the line is "HTTP 302: moved".
        QVERIFY(!runTask(world.tts.prefetchAudio(QStringLiteral("Read this aloud."), QString(), std::nullopt, 7)));
        QVERIFY2(world.messages().contains(QStringLiteral("HTTP %1: moved").arg(status)),
                 qPrintable(world.messages().join(u'\n')));
    } else if (call == QLatin1String("transcription")) {
        const SttTranscriptionResult result = runTask(world.stt.transcribeFile(world.take(), 5));
        // The redirect's own status has to reach the caller; a status of 200 would mean that the
        // other origin had answered.
        QCOMPARE(result.statusCode, std::optional<int>(status));
        QVERIFY(!result.isSuccess());
    } else {
        ModelListService service;
        const auto openAi = *LlmProviders::findById(LlmProviders::defaultProviders(), QStringLiteral("openai"));
        const ModelListResult result = runTask(service.fetchModels(QStringLiteral("sk-provider-key"), baseUrl, openAi));
        QCOMPARE(result.error, std::optional<QString>(QStringLiteral("moved")));
        QVERIFY(result.models.isEmpty());
    }
    // Exactly one request shows that the call was neither repeated nor tried again after the
    // redirect.
    QCOMPARE(provider.requests().size(), size_t(1));
    // The key must have been sent to the provider, or its absence at the other origin would prove
    // nothing.
    QCOMPARE(provider.requests().front().headers.value(QStringLiteral("authorization")),
             QStringLiteral("Bearer sk-provider-key"));
    // Neither the key nor the text or audio went anywhere else.
    QCOMPARE(elsewhere.requests().size(), size_t(0));
}

// Both pieces keep the connection busy without ever completing an answer: a run of opening braces
// is unfinished JSON, and line breaks are blanks that JSON allows before a value.
void TestProviderBounds::transcriptionEndsAtItsDeadline_data()
{
    QTest::addColumn<QByteArray>("piece");
    QTest::newRow("a drip of the answer") << QByteArray("{");
    QTest::newRow("keep-alive blanks") << QByteArray("\n");
}

// The server sends a piece every 20 ms of real time, while the service's clock is moved by hand.
// The timeout of 30 s gives a deadline of 150 s, as the log line at the end says, and the test
// reaches it in steps of 20 s without waiting that long.
void TestProviderBounds::transcriptionEndsAtItsDeadline()
{
    QFETCH(QByteArray, piece);
    HostileHttpServer provider;
    provider.answerDrip(200, piece, 20ms);
    ProviderBoundsWorld world(provider.baseUrl(QStringLiteral("/v1")));
    // Written straight into the table before the service below is built, so that the deadline
    // worked out on the next line fits the one in use.
    world.t.db->customStatement(QStringLiteral("UPDATE app_settings SET timeout_seconds = 30"));
    const std::chrono::milliseconds deadline = 30s * SttService::kDeadlineTimeouts;

    // A manager of the test's own, to see the answer's pieces arrive.
    CurlAccessManager network;
    // This service shares the world's settings, log and timers, so advancing those timers moves
    // its deadline and its messages appear in the world's log. The network manager is declared
    // earlier because the service is handed its address.
    SttService stt{*world.storage.service, world.settings, world.log, world.timers, &network,
                   std::make_unique<FakeAudioRecorder>()};
    std::optional<SttTranscriptionResult> result;
    QCoro::Task<> running = transcribeInto(stt, world.take(), &result);
    QNetworkReply *reply = nullptr;
    // The reply is found as a child object of the manager, and the wait gives the coroutine time
    // to get as far as sending its request.
    QTRY_VERIFY_WITH_TIMEOUT((reply = network.findChild<QNetworkReply *>()), kHangLimitMs);
    int pieces = 0;
    // Connected after the service's reader: when it runs, the piece is taken.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&pieces] { ++pieces; });
    // Each piece is data moving, so only the deadline can end it: time moves
    // on in steps shorter than the silence bound, one step per piece taken.
    std::chrono::milliseconds passed{0};
    // After each step the count is remembered, and the next step waits for a newer piece. Moving
    // the clock twice without a piece between could trip the bound on silence and end the call for
    // the wrong reason.
    for (int seen = 0; !result; seen = pieces) {
        QTRY_VERIFY_WITH_TIMEOUT(result || pieces > seen, kHangLimitMs);
        if (result)
            break;
        // Reaching this line with 150 s or more passed means that data still arrives after the
        // deadline; the check also keeps the loop from running for ever.
        QVERIFY2(passed < deadline, "the transcription outlived its deadline");
        world.timers.advance(20s);
        passed += 20s;
    }
    // More time passed in total than the silence bound allows, so arriving pieces did restart that
    // bound and it was not what ended the call.
    QVERIFY(passed > SttService::kBodyStallTimeout);
    QVERIFY(passed >= deadline);
    QVERIFY(!result->isSuccess());
    // The caller gets a general sentence, and the exact cause with its 150 seconds goes to the log
    // alone.
    QCOMPARE(result->error, std::optional<QString>(QStringLiteral("STT request failed.")));
    QVERIFY2(world.messages().contains(QStringLiteral("STT request failed: no complete answer within 150 seconds.")),
             qPrintable(world.messages().join(u'\n')));
}

// The rows pair the label of an answer with its bytes in ways that disagree, so that a decision
// made from the content type would fail some of them.
void TestProviderBounds::speechMustBeAudio_data()
{
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("body");
    // Empty: the answer is kept as audio; otherwise the speech log's line.
    QTest::addColumn<QString>("refusal");
    // The length is given because a plain C string would end at the zero byte: the five bytes and
    // the 64 zeros make 69.
    const QByteArray mp3 = QByteArray("ID3\x04\x00", 5) + QByteArray(64, '\0');
    const QByteArray frame = QByteArray("\xFF\xFB\x90\x64", 4) + QByteArray(64, '\0');
    const QByteArray busy("<html><body>busy</body></html>");
    QTest::newRow("MP3 with a tag") << QByteArray("audio/mpeg") << mp3 << QString();
    QTest::newRow("MP3 frames") << QByteArray("audio/mpeg") << frame << QString();
    QTest::newRow("MP3 as plain bytes") << QByteArray("application/octet-stream") << mp3 << QString();
    // Providers and proxies label audio as they please: the bytes decide.
    QTest::newRow("MP3 without a type") << QByteArray() << frame << QString();
    QTest::newRow("MP3 as binary/octet-stream") << QByteArray("binary/octet-stream") << mp3 << QString();
    QTest::newRow("MP3 called a page of HTML") << QByteArray("text/html") << frame << QString();
    QTest::newRow("MP3 called JSON") << QByteArray("application/json") << mp3 << QString();
    // Four bytes, a size field of four and eight more make 16; the header is enough here, with no
    // samples after it.
    QTest::newRow("WAV") << QByteArray("audio/wav") << QByteArray("RIFF\x24\x00\x00\x00WAVEfmt ", 16) << QString();
    QTest::newRow("AAC frames without a type") << QByteArray() << QByteArray("\xFF\xF1\x50\x80", 4) + QByteArray(64, 'x')
                                               << QString();
    QTest::newRow("a page of HTML")
        << QByteArray("text/html; charset=utf-8") << busy
        << QStringLiteral("TTS request failed: the answer is not audio (text/html; charset=utf-8): ") + QString::fromLatin1(busy);
    QTest::newRow("HTML called audio") << QByteArray("audio/mpeg") << busy
                                       << QStringLiteral("TTS request failed: the answer is not audio (audio/mpeg): ")
            + QString::fromLatin1(busy);
    // From a JSON body the log quotes just the text of its message, while other bodies are quoted
    // as they came. A missing label is written as "no type".
    QTest::newRow("the provider's JSON message without a type")
        << QByteArray() << QByteArray(R"({"message":"Quota used up for today."})")
        << QStringLiteral("TTS request failed: the answer is not audio (no type): Quota used up for today.");
    // With no body to quote, the line ends after the type, without a colon. The label says audio,
    // so the emptiness itself has to cause the refusal.
    QTest::newRow("an empty body") << QByteArray("audio/mpeg") << QByteArray()
                                   << QStringLiteral("TTS request failed: the answer is not audio (audio/mpeg).");
}

// An empty refusal text marks the rows whose answer is accepted. Then a result and a kept file
// must both exist; in the other rows neither may, and the last log line must match the text
// exactly.
void TestProviderBounds::speechMustBeAudio()
{
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, body);
    QFETCH(QString, refusal);
    const bool audio = refusal.isEmpty();
    HostileHttpServer provider;
    provider.answerWith(200, body, {}, type.toStdString());
    ProviderBoundsWorld world(provider.baseUrl(QStringLiteral("/v1")));
    const QString folder = world.t.dir.filePath(QStringLiteral("audio"));
    // The 42 also goes into buildMessageAudioPath below, so the check looks for the very file that
    // this call would leave.
    const auto spoken = runTask(world.tts.prefetchAudio(QStringLiteral("Read this aloud."), folder, 42, 7));
    QCOMPARE(spoken.has_value(), audio);
    // Only audio is kept as the message's audio.
    QCOMPARE(QFileInfo::exists(TtsService::buildMessageAudioPath(folder, 42)), audio);
    if (!audio)
        QCOMPARE(world.messages().last(), refusal);
    else
        QFile::remove(spoken->file);
}

// The guiless form needs no display but still creates the application object whose event loop the
// network calls run on.
QTEST_GUILESS_MAIN(TestProviderBounds)
#include "tst_provider_bounds.moc"
