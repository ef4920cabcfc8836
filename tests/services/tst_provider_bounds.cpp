// Answers of a hostile provider to speech, transcription and the model list:
// huge bodies, redirects to another origin, and an answer that never ends.
#include "db/app_database.h"
#include "llm/llm_providers.h"
#include "services/bounded_reply.h"
#include "services/log_crypto_service.h"
#include "services/model_list_service.h"
#include "services/settings_repository.h"
#include "services/stt_service.h"
#include "services/tts_log_repository.h"
#include "services/tts_service.h"
#include "support/audio_fixtures.h"
#include "support/fake_audio_player.h"
#include "support/fake_audio_recorder.h"
#include "support/fake_key_holder.h"
#include "support/hostile_http_server.h"
#include "support/manual_timer_source.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"
#include "support/tts_service_fixture.h"

#include <QCoro/QCoroTask>
#include <QtTest>

using namespace std::chrono_literals;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// AddressSanitizer keeps freed blocks resident (256 MiB by default) to catch
// late uses; every piece of a body passes through several of Qt's buffers.
#ifdef __SANITIZE_ADDRESS__
constexpr qint64 kFreedButResident = 256 * kMiB;
#else
// An ordinary build gets no extra allowance in the memory test.
constexpr qint64 kFreedButResident = 0;
#endif

// The process's peak resident size in bytes, and a reset of it.
qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The line holds the peak in kB: for a value of 1234 the label is cut off, the first word read
    // as 1234 and multiplied by 1024, giving 1,263,616 bytes. Without such a line the result is
    // -1.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLongLong() * 1024;
    return -1;
}
bool resetPeakResident()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 sets the peak back to the current resident size; otherwise a higher peak from
    // start-up or an earlier row would hide the growth being measured.
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

// Speech and transcription against one provider address, with their log.
struct ProviderBoundsWorld : TtsServiceFixture {
    // The arguments come from the base, which is constructed first. Transcription thus shares the
    // fixture's log and timers, so messages() can show its entries and a test can move its clock.
    SttService stt{*storage.service, settings, log, timers, nullptr, std::make_unique<FakeAudioRecorder>()};

    // The key must be stored under the same address that goes into the settings, because it is
    // looked up by base URL. The user comes before the activation, which needs the new id.
    explicit ProviderBoundsWorld(const QString &baseUrl)
    {
        t.db->customStatement(QStringLiteral("UPDATE app_settings SET tts_log_path = ?, provider_id = 'openai', "
                                             "base_url = ?, tts_model = 'tts-1', stt_model = 'whisper-1'"),
                              {t.dir.filePath(QStringLiteral("tts.jsonl")), baseUrl});
        runTask(storage.service->writeApiKeyForBaseUrl(baseUrl, QStringLiteral("sk-provider-key")));
        const qint64 student = t.db->createUser("s", "h", "student");
        LogCryptoService::instance().activate(QStringLiteral("pw"), QStringLiteral("student"), student);
    }
    // The log crypto service is one instance for the whole process, so its state is cleared before
    // the next world is built.
    ~ProviderBoundsWorld() { LogCryptoService::instance().clear(); }

    // A short spoken take to transcribe.
    QString take()
    {
        // Each call writes the same path in the fixture's directory again. A failure to open ends
        // the process with qFatal(), since the checking macros of QtTest return without a value
        // and cannot be used in this function.
        const QString path = t.dir.filePath(QStringLiteral("take.wav"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write the take");
        file.write(AudioFixtures::wav(AudioFixtures::shapedSamples(16000, 0.5, 0.2), AudioFixtures::WavSpec()));
        return path;
    }
    QStringList messages()
    {
        // Prepending turns the order of loadEntries() around. The tests only look for an entry or
        // print them all, so nothing depends on that order.
        QStringList out;
        for (const TtsLogEntry &e : log.loadEntries())
            out.prepend(e.message);
        return out;
    }
};

// The path is taken by value, as the coroutine may still need it after the caller's temporary is
// gone. The service and the target of out are not copied and must outlive the task. The target is
// filled only at the end, so it also serves as the sign of completion.
QCoro::Task<> transcribeInto(SttService &stt, QString file, std::optional<SttTranscriptionResult> *out)
{
    *out = co_await stt.transcribeFile(std::move(file), 5);
}

} // namespace

class TestProviderBounds : public QObject {
    Q_OBJECT
private slots:
    void hugeAnswersAreRefusedInBoundedMemory_data();
    void hugeAnswersAreRefusedInBoundedMemory();
    void redirectsAreAnswers_data();
    void redirectsAreAnswers();
    void transcriptionEndsAtItsDeadline_data();
    void transcriptionEndsAtItsDeadline();
};

void TestProviderBounds::hugeAnswersAreRefusedInBoundedMemory_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("declareLength");
    // The limit that applies to the call; it goes into both the expected log message and the
    // allowed memory growth.
    QTest::addColumn<qint64>("cap");

    const qint64 audioCap = TtsService::kMaxAudioBytes;
    QTest::newRow("speech audio, chunked") << "speech" << 200 << false << audioCap;
    QTest::newRow("speech audio, announced") << "speech" << 200 << true << audioCap;
    // An error answer to a speech request has its own cap instead of the audio one, while both
    // transcription rows share a single cap.
    QTest::newRow("speech error text") << "speech" << 500 << false << BoundedReply::kSmallAnswerBytes;
    QTest::newRow("transcription answer") << "transcription" << 200 << false << SttService::kMaxAnswerBytes;
    QTest::newRow("transcription error text") << "transcription" << 400 << false << SttService::kMaxAnswerBytes;
}

void TestProviderBounds::hugeAnswersAreRefusedInBoundedMemory()
{
    QFETCH(QString, call);
    QFETCH(int, status);
    QFETCH(bool, declareLength);
    QFETCH(qint64, cap);

    HostileHttpServer provider;
    provider.answerHuge(status, 300 * kMiB, declareLength);
    ProviderBoundsWorld world(provider.baseUrl(QStringLiteral("/v1")));
    const QString take = world.take();
    // Done after the world and the take are ready, so the memory spent on preparing them does not
    // count as growth.
    if (!resetPeakResident())
        QSKIP("this kernel cannot reset the peak resident size");
    const qint64 before = peakResidentBytes();

    if (call == QLatin1String("speech")) {
        QVERIFY(!runTask(world.tts.prefetchAudio(QStringLiteral("Read this aloud."), QString(), std::nullopt, 7), 120000));
    } else {
        const SttTranscriptionResult result = runTask(world.stt.transcribeFile(take, 5), 120000);
        QVERIFY(!result.isSuccess());
        // The caller gets only the general text; the reason, with the cap, is looked for in the
        // log below.
        QCOMPARE(result.error, std::optional<QString>(QStringLiteral("STT request failed.")));
    }
    const qint64 growth = peakResidentBytes() - before;
    const QString prefix = call == QLatin1String("speech") ? QStringLiteral("TTS request failed: ")
                                                            : QStringLiteral("STT request failed: ");
    // QStringList::contains() wants an entry equal to the whole text, so the prefix, the message
    // and the cap must all match.
    QVERIFY2(world.messages().contains(prefix + BoundedReply::tooLargeMessage(cap)),
             qPrintable(world.messages().join(u'\n')));
    // 64 MiB above the cap leaves room for buffers and other allocations during the call. A client
    // that kept the whole 300 MiB body would add that much to the peak.
    QVERIFY2(growth < cap + 64 * kMiB + kFreedButResident,
             qPrintable(QStringLiteral("peak grew by %1 MiB").arg(growth / kMiB)));
    // Refused long before the end of the body.
    QVERIFY(provider.bytesSent() < 200 * kMiB);
}

void TestProviderBounds::redirectsAreAnswers_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("status");
    QTest::newRow("speech, 302") << "speech" << 302;
    // By the HTTP rules 307 and 308 keep the method and the body, so following one would hand the
    // text or audio to the new address; after 302 clients commonly switch to GET.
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
    // A good answer makes a followed redirect show up as a success and not as just another error.
    elsewhere.answerWith(200, call == QLatin1String("models") ? QByteArray(R"({"data":[{"id":"gpt-4.1"}]})")
                                                              : QByteArray(R"({"text":"hello"})"));
    HostileHttpServer provider;
    provider.redirectTo(status, elsewhere.baseUrl(QStringLiteral("/v1/moved")));
    const QString baseUrl = provider.baseUrl(QStringLiteral("/v1"));
    ProviderBoundsWorld world(baseUrl);

    if (call == QLatin1String("speech")) {
        QVERIFY(!runTask(world.tts.prefetchAudio(QStringLiteral("Read this aloud."), QString(), std::nullopt, 7)));
        // The status and text of the redirect itself are logged as an ordinary error answer.
        QVERIFY2(world.messages().contains(QStringLiteral("HTTP %1: moved").arg(status)),
                 qPrintable(world.messages().join(u'\n')));
    } else if (call == QLatin1String("transcription")) {
        const SttTranscriptionResult result = runTask(world.stt.transcribeFile(world.take(), 5));
        // The redirect's own status reaches the caller; a followed redirect would have given 200.
        QCOMPARE(result.statusCode, std::optional<int>(status));
        QVERIFY(!result.isSuccess());
    } else {
        ModelListService service;
        const auto openAi = *LlmProviders::findById(LlmProviders::defaultProviders(), QStringLiteral("openai"));
        const ModelListResult result = runTask(service.fetchModels(QStringLiteral("sk-provider-key"), baseUrl, openAi));
        // The model list reports only the text, without the status.
        QCOMPARE(result.error, std::optional<QString>(QStringLiteral("moved")));
        QVERIFY(result.models.isEmpty());
    }
    // Exactly one request also rules out a retry at the first address.
    QCOMPARE(provider.requests().size(), size_t(1));
    // Shows that the key really was sent to the configured provider, which gives the empty list of
    // requests elsewhere its meaning.
    QCOMPARE(provider.requests().front().headers.value(QStringLiteral("authorization")),
             QStringLiteral("Bearer sk-provider-key"));
    // Neither the key nor the text or audio went anywhere else.
    QCOMPARE(elsewhere.requests().size(), size_t(0));
}

void TestProviderBounds::transcriptionEndsAtItsDeadline_data()
{
    QTest::addColumn<QByteArray>("piece");
    // Repeated braces never add up to a complete JSON value, and line feeds are blanks that JSON
    // allows before one. Either way data keeps arriving but no answer takes shape.
    QTest::newRow("a drip of the answer") << QByteArray("{");
    QTest::newRow("keep-alive blanks") << QByteArray("\n");
}

void TestProviderBounds::transcriptionEndsAtItsDeadline()
{
    QFETCH(QByteArray, piece);
    HostileHttpServer provider;
    // The pieces come every 20 ms of real time, while the service's timers follow the manual
    // clock, so minutes of waiting pass quickly.
    provider.answerDrip(200, piece, 20ms);
    ProviderBoundsWorld world(provider.baseUrl(QStringLiteral("/v1")));
    // Set before the transcription starts. The expected message names 150 seconds, which is this
    // 30 multiplied by kDeadlineTimeouts.
    world.t.db->customStatement(QStringLiteral("UPDATE app_settings SET timeout_seconds = 30"));
    const std::chrono::milliseconds deadline = 30s * SttService::kDeadlineTimeouts;

    std::optional<SttTranscriptionResult> result;
    // The task runs until it first has to wait and then goes on in the event loop, which the waits
    // below keep turning. The handle stays in scope while it does.
    QCoro::Task<> running = transcribeInto(world.stt, world.take(), &result);
    // Each piece re-arms the silence bound, so only the deadline can end it:
    // time moves on in steps shorter than that bound, one step per piece.
    quint64 armed = world.timers.startedCount();
    std::chrono::milliseconds passed{0};
    while (!result) {
        // A higher count means a timer was started since the last step, so the clock moves only
        // after a piece has been met. The result is checked too, because a finished call starts no
        // more timers.
        QTRY_VERIFY_WITH_TIMEOUT(result || world.timers.startedCount() > armed, 30000);
        if (result)
            break;
        armed = world.timers.startedCount();
        // Checked before the clock moves: with 150 seconds, the step from 140 to 160 is still
        // allowed and must bring the end; a further round fails here.
        QVERIFY2(passed < deadline, "the transcription outlived its deadline");
        world.timers.advance(20s);
        passed += 20s;
    }
    // More time than the silence bound has passed in all, so the pieces did keep renewing it.
    QVERIFY(passed > SttService::kBodyStallTimeout);
    // The call must not end early either; a result before the deadline would mean that something
    // else stopped it.
    QVERIFY(passed >= deadline);
    QVERIFY(!result->isSuccess());
    QCOMPARE(result->error, std::optional<QString>(QStringLiteral("STT request failed.")));
    QVERIFY2(world.messages().contains(QStringLiteral("STT request failed: no complete answer within 150 seconds.")),
             qPrintable(world.messages().join(u'\n')));
}

QTEST_GUILESS_MAIN(TestProviderBounds)
#include "tst_provider_bounds.moc"
