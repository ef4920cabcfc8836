// Every outgoing call against a server whose answer never ends, and against
// one that drips: each stops reading at its cap, keeps no more than the cap,
// cuts the server off soon after it, and ends by its deadline. How long each
// takes past its cap or deadline is a figure of bench_answer_bounds, not a
// bound here: a loaded machine stretches any such time.
#include "llm/chat_connection.h"
#include "llm/llm_errors.h"
#include "llm/llm_providers.h"
#include "platform/timer_source.h"
#include "services/shell/auth_api_service.h"
#include "services/shell/backend_transport.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/tutoring/model_list_service.h"
#include "services/sync/session_sync_api_service.h"
#include "services/speech/stt_service.h"
#include "services/speech/tts_service.h"
#include "support/fake_key_holder.h"
#include "support/hostile_http_server.h"
#include "support/manual_timer_source.h"
#include "support/peak_memory.h"
#include "support/speech_provider_world.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QtTest>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// What a call may hold beyond the bytes it keeps, and what the server may get
// rid of beyond the cap before it is cut off besides what the kernel holds.
constexpr qint64 kSlack = 16 * kMiB;
// How far an endless answer runs past the cap: a client that kept reading
// would hold all of it, and the server would get rid of all of it.
constexpr qint64 kPastCap = 128 * kMiB;
// How many times the bytes it keeps a call may hold at its peak. The
// sanitizer's heap moves a growing block on every resize and counts the whole
// reserve of the new one as live: the old copy and a new one of up to twice
// its size at once. A client that read past its cap still holds more.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kKeptTimes = 3;
#else
constexpr qint64 kKeptTimes = 1;
#endif
// The backend's large answer caps in the sanitizer build, set through the
// services: at 64 and 512 MiB a row there moved and held over a gigabyte,
// sixteen tests at a time, and its time after the cap went to paging. The
// Release run reads up to the caps the services ship with.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kSanitizerBackendCap = 16 * kMiB;
#endif
// Time bounds of the drip rows. The drip sends a byte a second, so the
// silence bound never ends a call; only its deadline does.
constexpr auto kDripInterval = 1000ms;
constexpr auto kSilence = 3s;
constexpr auto kDeadline = 4s;
constexpr int kDeadlineSeconds = 4;
// A streamed model answer's silence bound is its time-out; its deadline ten
// of them. It runs on a hand-driven clock, a second a byte.
constexpr int kChatTimeoutSeconds = 3;

// What the kernel may hold of one connection's data: the receiving socket's
// buffer grows with the reader's pace up to tcp_rmem's largest (32 MiB on
// some machines), the sending one's up to tcp_wmem's.
qint64 kernelSocketBuffers()
{
    qint64 total = 0;
    for (const char *path : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            qFatal("cannot read %s", path);
        total += file.readAll().simplified().split(' ').value(2).toLongLong();
    }
    return total;
}

enum class Call {
    SignIn,
    TokenRefresh,
    BackendCall,
    BackendError,
    SyncManifest,
    SessionUpload,
    BundleDownload,
    BundleUpload,
    ChatStreamed,
    ChatWhole,
    ModelList,
    Speech,
    Transcription,
};

// A backend, a provider and the services of a signed-in student, all of them
// against one hostile server.
struct World {
    HostileHttpServer server;
    SpeechProviderWorld speech{server.baseUrl(QStringLiteral("/v1"))};
    ManualTimerSource chatClock;
    QTemporaryDir dir;
    // The backend services' answer cap when set (0: their own).
    qint64 answerLimit = 0;

    World()
    {
        runTask(speech.storage.service->writeAuthTokens(QStringLiteral("access"), QStringLiteral("refresh")));
        speech.t.db->customStatement(QStringLiteral("UPDATE app_settings SET timeout_seconds = 1"));
    }

    QString backendUrl() const { return server.baseUrl(); }
    QString providerUrl() const { return server.baseUrl(QStringLiteral("/v1")); }

    // The path each call's answer comes from.
    static std::string pathOf(Call call)
    {
        switch (call) {
        case Call::SignIn:
            return "/api/auth/login";
        case Call::TokenRefresh:
            return "/api/auth/refresh";
        case Call::BackendCall:
        case Call::BackendError:
            return "/api/catalog/courses";
        case Call::SyncManifest:
            return "/api/sync/download-manifest";
        case Call::SessionUpload:
            return "/api/sessions/sync/upload";
        case Call::BundleDownload:
            return "/api/bundles/download";
        case Call::BundleUpload:
            return "/api/bundles/upload";
        case Call::ChatStreamed:
        case Call::ChatWhole:
            return "/v1/chat/completions";
        case Call::ModelList:
            return "/v1/models";
        case Call::Speech:
            return "/v1/audio/speech";
        case Call::Transcription:
            return "/v1/audio/transcriptions";
        }
        return {};
    }

    // Makes the call and gives the failure it reported ("" when it succeeded).
    // `drip`: the clocks of the calls timed on one are moved on to their deadlines.
    QString run(Call call, bool drip)
    {
        if (call == Call::TokenRefresh)
            server.answerWith(401, R"({"message":"expired"})"); // every other path
        switch (call) {
        case Call::SignIn:
            return failure<AuthApiException>([&] {
                AuthApiService api(backendUrl(), kDeadline);
                runTask(api.login(QStringLiteral("student"), QStringLiteral("pw")));
            });
        case Call::TokenRefresh:
        case Call::BackendCall:
        case Call::BackendError:
        case Call::BundleDownload:
        case Call::BundleUpload:
            return failure<MarketplaceApiException>([&] {
                MarketplaceApiService api(*speech.storage.service, backendUrl(), kSilence, kDeadline);
                if (answerLimit > 0)
                    api.setAnswerLimit(answerLimit);
                if (call == Call::BundleDownload) {
                    api.setDownloadLimit(64 * kMiB);
                    runTask(api.downloadBundleToFile(7, dir.filePath(QStringLiteral("bundle.zip"))));
                } else if (call == Call::BundleUpload) {
                    const QString file = dir.filePath(QStringLiteral("upload.zip"));
                    QFile out(file);
                    if (!out.open(QIODevice::WriteOnly) || out.write("PK\x05\x06", 4) != 4)
                        qFatal("cannot write the bundle");
                    out.close();
                    runTask(api.uploadBundle(file, 7, QStringLiteral("Course")));
                } else {
                    runTask(api.listCourses());
                }
            });
        case Call::SyncManifest:
        case Call::SessionUpload:
            return failure<SessionSyncApiException>([&] {
                SessionSyncApiService api(*speech.storage.service, backendUrl(), kSilence, kDeadline);
                if (answerLimit > 0)
                    api.setAnswerLimit(answerLimit);
                if (call == Call::SyncManifest)
                    runTask(api.getDownloadManifest(std::nullopt, true));
                else
                    runTask(api.uploadSession(QStringLiteral("1"), 40, QStringLiteral("ZW52"), QStringLiteral("h"),
                                              QStringLiteral("s-1"), 5, QStringLiteral("2024-01-01T00:00:00Z")));
            });
        case Call::ChatStreamed:
        case Call::ChatWhole: {
            QByteArray errorBody;
            const QString failed =
                failure<AppException>([&] { chat(call == Call::ChatStreamed, drip, &errorBody); });
            return failed.isEmpty() ? QString::fromUtf8(errorBody) : failed;
        }
        case Call::ModelList: {
            ModelListService service(nullptr, kDeadline);
            const auto openAi = *LlmProviders::findById(LlmProviders::defaultProviders(), QStringLiteral("openai"));
            const ModelListResult result =
                runTask(service.fetchModels(QStringLiteral("sk-provider-key"), providerUrl(), openAi));
            return result.error.value_or(QString());
        }
        case Call::Speech: {
            QCoro::Task<std::optional<TtsPrefetchedAudio>> task =
                speech.tts.prefetchAudio(QStringLiteral("Read this aloud."), QString(), std::nullopt, 7);
            if (drip)
                moveClockOnOnceDripping(TtsService::kRequestTimeout);
            const bool spoken = runTask(std::move(task)).has_value();
            return spoken ? QString() : speech.messages().value(speech.messages().size() - 1);
        }
        case Call::Transcription: {
            QCoro::Task<SttTranscriptionResult> task = speech.stt.transcribeFile(speech.take(), 5);
            if (drip)
                moveClockOnOnceDripping(1s * SttService::kDeadlineTimeouts);
            const bool heard = runTask(std::move(task)).isSuccess();
            return heard ? QString() : speech.messages().value(speech.messages().size() - 1);
        }
        }
        return QStringLiteral("no such call");
    }

    template <typename Failure>
    static QString failure(const std::function<void()> &call)
    {
        try {
            call();
        } catch (const Failure &e) {
            return e.message();
        } catch (const std::exception &e) {
            return QStringLiteral("unexpected failure: ") + QString::fromUtf8(e.what());
        }
        return QString();
    }

    // The speech services' clock, once the drip has begun.
    void moveClockOnOnceDripping(std::chrono::milliseconds by)
    {
        QTRY_VERIFY_WITH_TIMEOUT(server.bytesSent() >= 2, kHangLimitMs);
        speech.timers.advance(by);
    }

    // `errorBody`: the body of an answer outside 2xx, which the caller reads
    // as the error.
    void chat(bool streamed, bool drip, QByteArray *errorBody)
    {
        auto *connection = new ChatConnection(streamed ? static_cast<TimerSource &>(chatClock) : TimerSource::system());
        const auto done = qScopeGuard([connection] { connection->deleteLater(); });
        QNetworkRequest request(QUrl(providerUrl() + QStringLiteral("/chat/completions")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        const QByteArray body = R"({"model":"gpt-4.1","messages":[]})";
        if (!streamed) {
            const ChatConnection::Answer answer = runTask(connection->postWhole(request, body, kDeadlineSeconds));
            if (answer.status < 200 || answer.status > 299)
                *errorBody = answer.body;
            return;
        }
        qint64 got = 0;
        QCoro::Task<ChatConnection::StreamEnd> task =
            connection->postStreamed(request, body, kChatTimeoutSeconds, [&got](const QByteArray &bytes) {
                got += bytes.size();
                return true;
            });
        if (drip) {
            // A byte a second on the connection's clock, until its deadline.
            bool ended = false;
            task = [](QCoro::Task<ChatConnection::StreamEnd> inner, bool *ended) -> QCoro::Task<ChatConnection::StreamEnd> {
                const auto mark = qScopeGuard([ended] { *ended = true; });
                co_return co_await std::move(inner);
            }(std::move(task), &ended);
            for (qint64 seen = 0; !ended;) {
                QTRY_VERIFY_WITH_TIMEOUT(got > seen || ended, kHangLimitMs);
                seen = got;
                if (!ended)
                    chatClock.advance(1s);
            }
        }
        *errorBody = runTask(std::move(task)).errorBody;
    }
};

struct Row {
    Call call;
    int status;
    qint64 cap;  // the call's cap on what it reads
    qint64 kept; // what of it the call may keep in memory
};

} // namespace

Q_DECLARE_METATYPE(Call)

class TestAnswerBounds : public QObject {
    Q_OBJECT
private slots:
    void endlessAnswerStopsAtItsCap_data();
    void endlessAnswerStopsAtItsCap();
    void dripEndsByItsDeadline_data();
    void dripEndsByItsDeadline();
    void unrequestedCodingEndsAtTheHead_data();
    void unrequestedCodingEndsAtTheHead();
};

void TestAnswerBounds::endlessAnswerStopsAtItsCap_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("declareLength");
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<qint64>("kept");
    QTest::addColumn<QString>("failure"); // "": the error answer's own text, cut at the cap

    const qint64 small = 1 * kMiB;
    const QString larger = QStringLiteral("The answer is larger than %1 bytes.");
    QTest::newRow("sign-in") << Call::SignIn << 200 << false << small << small
                             << "Request failed: The server's answer is larger than 1 MiB.";
    QTest::newRow("token refresh") << Call::TokenRefresh << 200 << false << small << small
                                   << "Token refresh failed: " + larger.arg(small);
#if defined(__SANITIZE_ADDRESS__)
    const qint64 catalogue = kSanitizerBackendCap;
    const qint64 sync = kSanitizerBackendCap;
#else
    const qint64 catalogue = MarketplaceApiService::kAnswerLimit;
    const qint64 sync = SessionSyncApiService::kAnswerLimit;
#endif
    QTest::newRow("backend call") << Call::BackendCall << 200 << false << catalogue << catalogue
                                  << "Request failed: " + larger.arg(catalogue);
    QTest::newRow("backend error answer") << Call::BackendError << 500 << false << BackendTransport::kErrorBodyLimit
                                          << BackendTransport::kErrorBodyLimit << "";
    QTest::newRow("sync manifest") << Call::SyncManifest << 200 << false << sync << sync
                                   << "Request failed: " + larger.arg(sync);
    QTest::newRow("session upload answer") << Call::SessionUpload << 200 << false << sync << sync
                                           << "Request failed: " + larger.arg(sync);
    // Written to its file as it comes, never kept.
    QTest::newRow("bundle download") << Call::BundleDownload << 200 << false << 64 * kMiB << 0LL
                                     << QStringLiteral("Request failed: The download is larger than %1 bytes.")
                                            .arg(64 * kMiB);
    QTest::newRow("bundle upload answer") << Call::BundleUpload << 200 << false << catalogue << catalogue
                                          << "Request failed: " + larger.arg(catalogue);
    QTest::newRow("model answer, streamed") << Call::ChatStreamed << 200 << false << qint64(ChatConnection::kMaxStreamedBody)
                                            << qint64(ChatConnection::kMaxStreamedBody)
                                            << "The model's answer is larger than 8 MiB.";
    QTest::newRow("model answer, whole") << Call::ChatWhole << 200 << false << qint64(ChatConnection::kMaxWholeBody)
                                         << qint64(ChatConnection::kMaxWholeBody)
                                         << "The model's answer is larger than 1 MiB.";
    QTest::newRow("model list") << Call::ModelList << 200 << false << small << small
                                << "The server's answer is larger than 1 MiB.";
    const qint64 audio = TtsService::kMaxAudioBytes;
    QTest::newRow("speech audio") << Call::Speech << 200 << false << audio << audio
                                  << "TTS request failed: The server's answer is larger than 64 MiB.";
    QTest::newRow("speech audio, its length announced") << Call::Speech << 200 << true << audio << audio
                                                        << "TTS request failed: The server's answer is larger than 64 MiB.";
    QTest::newRow("speech error text") << Call::Speech << 500 << false << small << small
                                       << "TTS request failed: The server's answer is larger than 1 MiB.";
    QTest::newRow("transcription answer") << Call::Transcription << 200 << false << qint64(SttService::kMaxAnswerBytes)
                                          << qint64(SttService::kMaxAnswerBytes)
                                          << "STT request failed: The server's answer is larger than 1 MiB.";
    QTest::newRow("transcription error text") << Call::Transcription << 400 << false << qint64(SttService::kMaxAnswerBytes)
                                              << qint64(SttService::kMaxAnswerBytes)
                                              << "STT request failed: The server's answer is larger than 1 MiB.";

    // A challenge is an error answer like any other: its body is read by the
    // same capped reader, never held whole by the network layer first.
    const qint64 errorCap = BackendTransport::kErrorBodyLimit;
    for (const int challenge : {401, 407}) {
        const auto row = [challenge](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(QStringLiteral("%1, challenge %2").arg(QLatin1String(name)).arg(challenge)));
        };
        row("sign-in") << Call::SignIn << challenge << false << small << small
                       << "Request failed: The server's answer is larger than 1 MiB.";
        // A refused refresh leaves the call's own 401 standing.
        row("token refresh") << Call::TokenRefresh << challenge << false << errorCap << errorCap
                             << (challenge == 401 ? QStringLiteral("expired") : QString());
        row("backend call") << Call::BackendCall << challenge << false << errorCap << errorCap << "";
        row("sync manifest") << Call::SyncManifest << challenge << false << errorCap << errorCap << "";
        row("session upload answer") << Call::SessionUpload << challenge << false << errorCap << errorCap << "";
        row("bundle download") << Call::BundleDownload << challenge << false << errorCap << errorCap << "";
        row("bundle upload answer") << Call::BundleUpload << challenge << false << errorCap << errorCap << "";
        row("model answer, streamed") << Call::ChatStreamed << challenge << false
                                      << qint64(ChatConnection::kMaxWholeBody) << qint64(ChatConnection::kMaxWholeBody)
                                      << "";
        row("model answer, whole") << Call::ChatWhole << challenge << false << qint64(ChatConnection::kMaxWholeBody)
                                   << qint64(ChatConnection::kMaxWholeBody) << "";
        row("model list") << Call::ModelList << challenge << false << small << small
                          << "The server's answer is larger than 1 MiB.";
        row("speech") << Call::Speech << challenge << false << small << small
                      << "TTS request failed: The server's answer is larger than 1 MiB.";
        row("transcription") << Call::Transcription << challenge << false << qint64(SttService::kMaxAnswerBytes)
                             << qint64(SttService::kMaxAnswerBytes)
                             << "STT request failed: The server's answer is larger than 1 MiB.";
        row("backend call, its length announced") << Call::BackendCall << challenge << true << errorCap << errorCap << "";
    }
}

void TestAnswerBounds::endlessAnswerStopsAtItsCap()
{
    QFETCH(Call, call);
    QFETCH(int, status);
    QFETCH(bool, declareLength);
    QFETCH(qint64, cap);
    QFETCH(qint64, kept);
    QFETCH(QString, failure);

    World w;
    if (call == Call::BackendCall || call == Call::BundleUpload)
        w.answerLimit = cap == MarketplaceApiService::kAnswerLimit ? 0 : cap;
    else if (call == Call::SyncManifest || call == Call::SessionUpload)
        w.answerLimit = cap == SessionSyncApiService::kAnswerLimit ? 0 : cap;
    // Every other path refuses the token too, the refresh among them.
    if (status == 401 || status == 407)
        w.server.answerWith(401, R"({"message":"expired"})");
    w.server.answerHuge(status, cap + kPastCap, declareLength, 'a', World::pathOf(call));
    w.server.markWhenSent(cap);
    PeakMemory memory;
    const QString got = w.run(call, false);
    const qint64 growth = memory.growth();

    qInfo("%s grew by %lld MiB; the server sent %lld MiB", PeakMemory::measure(), growth / kMiB,
          w.server.bytesSent() / kMiB);
    QVERIFY2(growth < kept * kKeptTimes + kSlack,
             qPrintable(QStringLiteral("%1 grew by %2 MiB").arg(PeakMemory::measure()).arg(growth / kMiB)));
    // Refused at the cap, not drained on past it: a client that read on and
    // dropped the rest (seconds of work) lets the server send the whole
    // endless answer, and one that stopped reading but waited for a time
    // bound fails with that bound's text instead of the cap's (or, on a
    // hand-driven clock, not at all). How soon after the cap the refusal
    // comes is bench_answer_bounds' figure. Cut off soon after the cap, with
    // no more than the buffers on the way.
    QTRY_VERIFY_WITH_TIMEOUT(w.server.cutOff(), kHangLimitMs);
    QVERIFY2(w.server.bytesSent() < cap + kSlack + kernelSocketBuffers(),
             qPrintable(QString::number(w.server.bytesSent())));
    if (failure.isEmpty()) {
        // The error text as it came, as far as the cap.
        QCOMPARE(got.size(), cap);
        QCOMPARE(got, QString(cap, u'a'));
    } else {
        QCOMPARE(got, failure);
    }
    // Only an announced length is refused before the cap's bytes are sent.
    if (!w.server.passedAt())
        QVERIFY(declareLength);
}

void TestAnswerBounds::dripEndsByItsDeadline_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("deadlineMs"); // on the real clock; 0: on a hand-driven one

    const QString past = QStringLiteral("The request did not end within %1 seconds.").arg(kDeadlineSeconds);
    const int deadline = int(std::chrono::milliseconds(kDeadline).count());
    QTest::newRow("sign-in") << Call::SignIn << 200
                             << QStringLiteral("Request failed: The server did not answer within %1 seconds.")
                                    .arg(kDeadlineSeconds)
                             << deadline;
    QTest::newRow("token refresh") << Call::TokenRefresh << 200 << "Token refresh failed: " + past << deadline;
    QTest::newRow("backend call") << Call::BackendCall << 200 << "Request failed: " + past << deadline;
    QTest::newRow("backend error answer") << Call::BackendError << 500 << "Request failed: " + past << deadline;
    QTest::newRow("sync manifest") << Call::SyncManifest << 200 << "Request failed: " + past << deadline;
    QTest::newRow("session upload answer") << Call::SessionUpload << 200 << "Request failed: " + past << deadline;
    QTest::newRow("bundle download") << Call::BundleDownload << 200 << "Request failed: " + past << deadline;
    QTest::newRow("bundle upload answer") << Call::BundleUpload << 200 << "Request failed: " + past << deadline;
    QTest::newRow("model answer, streamed")
        << Call::ChatStreamed << 200
        << QStringLiteral("The model's answer did not end within %1 seconds.")
               .arg(kChatTimeoutSeconds * ChatConnection::kStreamDeadlineFactor)
        << 0;
    QTest::newRow("model answer, whole")
        << Call::ChatWhole << 200 << QStringLiteral("Request timed out after %1 seconds.").arg(kDeadlineSeconds)
        << deadline;
    QTest::newRow("model list")
        << Call::ModelList << 200
        << QStringLiteral("The model list request timed out after %1 seconds.").arg(kDeadlineSeconds) << deadline;
    QTest::newRow("speech") << Call::Speech << 200
                            << QStringLiteral("TTS request failed: no complete answer within %1 seconds.")
                                   .arg(TtsService::kRequestTimeout.count() / 1000)
                            << 0;
    QTest::newRow("transcription") << Call::Transcription << 200
                                   << QStringLiteral("STT request failed: no complete answer within %1 seconds.")
                                          .arg(SttService::kDeadlineTimeouts)
                                   << 0;
}

void TestAnswerBounds::dripEndsByItsDeadline()
{
    QFETCH(Call, call);
    QFETCH(int, status);
    QFETCH(QString, failure);
    QFETCH(int, deadlineMs);

    World w;
    // Calls on a hand-driven clock see a byte per step of it.
    w.server.answerDrip(status, "a", deadlineMs > 0 ? kDripInterval : 20ms, World::pathOf(call));
    QElapsedTimer clock;
    clock.start();
    const QString got = w.run(call, true);
    const qint64 took = clock.elapsed();
    QCOMPARE(got, failure);
    // Not cut short as silent; not kept on by the flowing bytes either, or
    // the call would not have ended (runTask's hang limit) or would have
    // ended with another text. How late after its deadline it ends is
    // bench_answer_bounds' figure.
    if (deadlineMs > 0)
        QVERIFY2(took >= deadlineMs, qPrintable(QString::number(took)));
    QVERIFY(w.server.bytesSent() > 1);
}

QTEST_GUILESS_MAIN(TestAnswerBounds)
#include "tst_answer_bounds.moc"

void TestAnswerBounds::unrequestedCodingEndsAtTheHead_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<QString>("coding");
    QTest::addColumn<QString>("message");
    const QString gzip = QStringLiteral("The server sent its answer compressed (gzip), which was not asked for.");
    QTest::newRow("model answer, streamed") << Call::ChatStreamed << "gzip" << gzip;
    QTest::newRow("model answer, whole") << Call::ChatWhole << "gzip" << gzip;
    QTest::newRow("model answer, streamed, brotli")
        << Call::ChatStreamed << "br"
        << QStringLiteral("The server sent its answer compressed (br), which was not asked for.");
    QTest::newRow("speech") << Call::Speech << "gzip" << gzip;
    QTest::newRow("transcription") << Call::Transcription << "deflate"
                                   << QStringLiteral("The server sent its answer compressed (deflate), which was not asked for.");
    QTest::newRow("backend call") << Call::BackendCall << "gzip" << gzip;
    QTest::newRow("model list") << Call::ModelList << "gzip" << gzip;
}

// A compressed body the client never offered to take ends the call as soon as
// its head is read, with a message naming the coding; no clock is moved, so a
// call that waited for its time bound instead never ends here.
void TestAnswerBounds::unrequestedCodingEndsAtTheHead()
{
    QFETCH(Call, call);
    QFETCH(QString, coding);
    QFETCH(QString, message);
    World world;
    world.server.setContentEncoding(coding.toStdString());
    // The first bytes of a gzip stream, then more of them now and then.
    world.server.answerDrip(200, QByteArray("\x1f\x8b\x08\x00", 4), 200ms);
    const QString failure = world.run(call, false);
    QVERIFY2(failure.contains(message), qPrintable(failure));
}
