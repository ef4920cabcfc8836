/*
 * Checks TtsService from the text to the finished playback: it requests audio from a fake HTTP
 * provider, stores it in files, and plays it through fake players. SpeechFixture wires the service
 * to a temporary database, key storage and a manual clock, and Outcome collects the callbacks of a
 * chunk. Tests of requests and logging mostly use prefetch, which waits for the result; playback
 * tests enqueue text, wait until a player has loaded the file, then move that player by hand.
 * Stopping in the middle of a request or playback needs the same care: a test first waits for the
 * request or load to be visible, then acts.
 */
#include "db/app_database.h"
#include "platform/private_dir.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/settings_repository.h"
#include "services/speech/tts_log_repository.h"
#include "services/speech/tts_service.h"
#include "support/fake_audio_player.h"
#include "support/fake_key_holder.h"
#include "support/fake_provider_server.h"
#include "support/manual_timer_source.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QtTest>

#include <nlohmann/json.hpp>

using ordered_json = nlohmann::ordered_json;

namespace {

// The service is given references to the members declared above it, so it has to stay below them:
// members are built in this order and destroyed in reverse, which takes the service down first.
struct SpeechFixture {
    TempDatabase t;
    SettingsRepository settings{*t.db};
    TtsLogRepository log{settings, *t.db};
    TempSecureStorage storage;
    ManualTimerSource timers;
    FakeProviderServer provider;
    FakeAudioPlayerFactory players;
    // The last argument is the folder where the service keeps its copy of the latest audio,
    // docs/tts_last.mp3 inside the temporary directory.
    TtsService tts{*storage.service, settings, log, timers, nullptr, players.factory(), t.dir.filePath(QStringLiteral("docs"))};
    qint64 student = 0;

    SpeechFixture()
    {
        settings.load();
        // An UPDATE changes existing rows and adds none, so app_settings must already hold its row
        // here. It points the log into the temporary directory.
        t.db->customStatement(QStringLiteral("UPDATE app_settings SET tts_log_path = ?"),
                              {t.dir.filePath(QStringLiteral("tts.jsonl"))});
        student = t.db->createUser("s", "h", "student");
        // The crypto service is a single instance shared by the whole process. It is activated for
        // the user just created and cleared in the destructor, so one test's key does not carry
        // over to the next.
        LogCryptoService::instance().activate(QStringLiteral("pw"), QStringLiteral("student"), student);
    }
    ~SpeechFixture() { LogCryptoService::instance().clear(); }

    // Points the service at a provider. Passing no key stores none at all, which is how the "no
    // key" row is set up.
    void configure(const QString &providerId, const QString &baseUrl, const QString &model,
                   const std::optional<QString> &key)
    {
        t.db->customStatement(QStringLiteral("UPDATE app_settings SET provider_id = ?, base_url = ?, tts_model = ?"),
                              {providerId, baseUrl, model});
        if (key) {
            // The key is stored under the address without padding or trailing slashes: an address
            // ending in "/v1///" is filed under the one ending in "/v1". The service has to look
            // it up in the same form, or the row with several slashes would find no key.
            QString normalized = baseUrl.trimmed();
            while (normalized.endsWith(QLatin1Char('/')))
                normalized.chop(1);
            runTask(storage.service->writeApiKeyForBaseUrl(normalized, *key));
        }
    }

    void useOpenAi() { configure(QStringLiteral("openai"), provider.baseUrl(), QStringLiteral("tts-1"), QStringLiteral("sk-test")); }

    // Waits for the result and always uses session 7, the id that logLines expects in the log.
    // Tests that must act during the request call tts.prefetchAudio themselves. The returned file
    // is left to the caller to play or remove.
    std::optional<TtsPrefetchedAudio> prefetch(const QString &text, const QString &folder = QString(),
                                               std::optional<qint64> messageId = std::nullopt)
    {
        return runTask(tts.prefetchAudio(text, folder, messageId, 7));
    }
};

// Sets just the body and trace id; a test changes status, delay or a dropped connection on the
// returned value.
FakeProviderServer::SpeechAnswer audio(const QByteArray &bytes, const QByteArray &traceId = {})
{
    FakeProviderServer::SpeechAnswer a;
    a.body = bytes;
    a.traceId = traceId;
    return a;
}

QStringList keysOf(const QByteArray &json)
{
    QStringList keys;
    // ordered_json keeps the keys in the order they were sent, where plain nlohmann::json would
    // sort them by name, so the comparison covers field order as well.
    const ordered_json object = ordered_json::parse(json.toStdString());
    for (const auto &item : object.items())
        keys.append(QString::fromStdString(item.key()));
    return keys;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A missing file and an empty one both give an empty array; the callers compare with non-empty
    // bytes, so either case fails the check.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestTtsService : public QObject {
    Q_OBJECT
private slots:
    void configuration_data();
    void configuration();
    void logLines_data();
    void logLines();
    void timeOutIsLogged();
    void chunksAppendToTheMessageAudio();
    void stopMakesAPrefetchStale();
    void blankTextRequestsNothing();
    void chunksPlayOneAfterAnother();
    void failedAttemptsGetOneFreshPlayer_data();
    void failedAttemptsGetOneFreshPlayer();
    void startIsReportedOnceAcrossAttempts();
    void pauseAndResumeStayOnThePrimaryPlayer();
    void pausedChunkStaysUndecided();
    void audioEndingBeforeTheStartMark();
    void stopDuringPlaybackEndsWithoutRetry();
    void stopDuringARequestDropsQueuedChunks();
    void prefetchedPlayback();
};

namespace {

// Keeps callbacks in lists rather than flags, so a second call shows up as an extra entry. The
// callbacks capture this, so an Outcome must stay in place and outlive the playback that uses it.
struct Outcome {
    QList<bool> completions;
    QList<std::optional<qint64>> starts;
    TtsService::CompleteCallback onComplete() { return [this](bool ok) { completions.append(ok); }; }
    TtsService::PlaybackStartCallback onStart()
    {
        return [this](std::optional<std::chrono::milliseconds> d) {
            // A start with unknown length is stored as an empty optional, which keeps it apart
            // from no start at all, where the list is empty.
            starts.append(d ? std::optional<qint64>(d->count()) : std::nullopt);
        };
    }
};

// Counts the "load <path>" calls of a player. A null player gives false, so QTRY_VERIFY can poll
// for a fallback that does not exist yet; times = 2 waits for a second file on the same player.
bool loaded(FakeAudioPlayer *player, int times = 1)
{
    return player && player->calls.filter(QStringLiteral("load ")).size() >= times;
}

} // namespace

void TestTtsService::configuration_data()
{
    QTest::addColumn<QString>("providerId");
    QTest::addColumn<QString>("path"); // after the server address
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<QString>("requestPath"); // empty: no request
    QTest::addColumn<QStringList>("bodyKeys");
    QTest::addColumn<QString>("voice");

    // The two request shapes differ by the final "stream" field, and the order given here is
    // checked too.
    const QStringList silicon{"model", "input", "response_format", "voice", "stream"};
    const QStringList openAi{"model", "input", "response_format", "voice"};
    const QString cosy = QStringLiteral("FunAudioLLM/CosyVoice2-0.5B:alex");
    // The address outweighs the id: "openai" with a siliconflow address gets the SiliconFlow body
    // and voice.
    QTest::newRow("openai id, siliconflow address") << "openai" << "/siliconflow/v1" << "tts-1" << true
                                                    << "/siliconflow/v1/audio/speech" << silicon << cosy;
    QTest::newRow("siliconflow id") << "siliconflow" << "/v1" << "tts-1" << true << "/v1/audio/speech" << silicon << cosy;
    // Id and model are trimmed, and the id is matched without regard to case.
    QTest::newRow("openai id, padded and in capitals") << " OpenAI " << "/v1" << " tts-1 " << true << "/v1/audio/speech"
                                                       << openAi << "alloy";
    // The fake server runs at its own address, so the domain name is placed in the path; with an
    // empty id, finding it in the address is enough to choose OpenAI.
    QTest::newRow("openai domain without id") << "" << "/api.openai.com/v1" << "tts-1" << true
                                              << "/api.openai.com/v1/audio/speech" << openAi << "alloy";
    QTest::newRow("several trailing slashes") << "openai" << "/v1///" << "tts-1" << true << "/v1/audio/speech" << openAi
                                              << "alloy";
    // Unlike the id, a provider name in the address is matched case-sensitively, so "SiliconFlow"
    // is not recognised and no request goes out.
    QTest::newRow("provider name in other case") << "" << "/SiliconFlow/v1" << "tts-1" << true << "" << QStringList{} << "";
    QTest::newRow("unknown provider") << "deepseek" << "/v1" << "tts-1" << true << "" << QStringList{} << "";
    // A model made of spaces counts as no model.
    QTest::newRow("no model") << "openai" << "/v1" << "  " << true << "" << QStringList{} << "";
    QTest::newRow("no key") << "openai" << "/v1" << "tts-1" << false << "" << QStringList{} << "";
}

void TestTtsService::configuration()
{
    QFETCH(QString, providerId);
    QFETCH(QString, path);
    QFETCH(QString, model);
    QFETCH(bool, withKey);
    QFETCH(QString, requestPath);
    QFETCH(QStringList, bodyKeys);
    QFETCH(QString, voice);
    SpeechFixture f;
    f.provider.setSpeechAnswers({audio("ID3-audio")});
    // The key is stored with spaces around it, while the header below must carry "Bearer sk-test",
    // so the padding has to be gone by the time of the request.
    f.configure(providerId, f.provider.baseUrl(path), model, withKey ? std::optional(QStringLiteral(" sk-test ")) : std::nullopt);

    const auto result = f.prefetch(QStringLiteral("  Hello there.  "));
    // An unusable configuration ends quietly: no audio, no request and no log entry, not even an
    // error.
    if (requestPath.isEmpty()) {
        QVERIFY(!result);
        QVERIFY(f.provider.requests().empty());
        QVERIFY(f.log.loadEntries().empty());
        return;
    }
    QVERIFY(result);
    QCOMPARE(result->text, QStringLiteral("Hello there."));
    // The length is that of the trimmed text: "Hello there." has 12 characters, the padded input
    // 16.
    QCOMPARE(result->textLength, 12);
    const auto request = f.provider.lastRequest();
    QVERIFY(request);
    QCOMPARE(request->method, QStringLiteral("POST"));
    QCOMPARE(request->path, requestPath);
    QCOMPARE(request->headers.value(QStringLiteral("authorization")), QStringLiteral("Bearer sk-test"));
    QCOMPARE(request->headers.value(QStringLiteral("content-type")), QStringLiteral("application/json"));
    QCOMPARE(keysOf(request->body), bodyKeys);
    const ordered_json body = ordered_json::parse(request->body.toStdString());
    QCOMPARE(body["model"].get<std::string>(), "tts-1");
    QCOMPARE(body["input"].get<std::string>(), "Hello there.");
    QCOMPARE(body["response_format"].get<std::string>(), "mp3");
    QCOMPARE(QString::fromStdString(body["voice"].get<std::string>()), voice);
    if (body.contains("stream"))
        QCOMPARE(body["stream"].get<bool>(), false);
    // A prefetched file that is never played is not cleaned up by playback, so the test removes
    // it.
    QFile::remove(result->file);
}

void TestTtsService::logLines_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("traceId");
    QTest::addColumn<bool>("drop");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("loggedStatus"); // 0: none
    // The count is of body bytes, "ID31234567" being 10, and the trace id is trimmed before it is
    // appended.
    QTest::newRow("response with trace") << 200 << QByteArray("ID31234567") << QByteArray(" t-42 ") << false << "response"
                                         << "Received TTS audio bytes (10). trace_id=t-42" << 200;
    // A trace id of spaces counts as none, so the message ends after the byte count.
    QTest::newRow("response without trace") << 200 << QByteArray("ID3") << QByteArray("  ") << false << "response"
                                            << "Received TTS audio bytes (3)." << 200;
    // Status 200 is not enough: the body is checked as well, and a page sent in place of audio is
    // logged as an error that keeps the 200 and quotes the answer.
    QTest::newRow("an answer called audio that is not") << 200 << QByteArray("<html>busy</html>") << QByteArray("t-7")
                                                        << false << "error"
                                                        << "TTS request failed: the answer is not audio (audio/mpeg): <html>busy</html> trace_id=t-7"
                                                        << 200;
    QTest::newRow("server error with trace") << 500 << QByteArray("{\"error\":\"boom\"}") << QByteArray("t-1") << false
                                             << "error" << "HTTP 500: {\"error\":\"boom\"} trace_id=t-1" << 500;
    QTest::newRow("client error") << 401 << QByteArray("bad key") << QByteArray() << false << "error"
                                  << "HTTP 401: bad key" << 401;
    // Just the beginning of the message is given, because the rest is the network error text.
    // Status 0 stands for no status in the log, though the answer was set to 200.
    QTest::newRow("dropped connection") << 200 << QByteArray() << QByteArray() << true << "error"
                                        << "TTS request failed: " << 0;
}

void TestTtsService::logLines()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, traceId);
    QFETCH(bool, drop);
    QFETCH(QString, event);
    QFETCH(QString, message);
    QFETCH(int, loggedStatus);
    SpeechFixture f;
    f.useOpenAi();
    FakeProviderServer::SpeechAnswer answer = audio(body, traceId);
    answer.status = status;
    answer.dropConnection = drop;
    f.provider.setSpeechAnswers({answer});

    const auto result = f.prefetch(QStringLiteral("Spoken words"));
    // A result is returned exactly in the rows that log a "response"; the error rows give none.
    QCOMPARE(result.has_value(), event == QLatin1String("response"));
    if (result) {
        QCOMPARE(readFile(result->file), body);
        QFile::remove(result->file);
    }
    const auto entries = f.log.loadEntries();
    // One request leaves one log line, whether it succeeds or fails.
    QCOMPARE(entries.size(), size_t(1));
    const TtsLogEntry &e = entries[0];
    QCOMPARE(e.event, event);
    // The text after the prefix may vary, but it must not be empty.
    if (drop)
        QVERIFY2(e.message.startsWith(message) && e.message.size() > message.size(), qPrintable(e.message));
    else
        QCOMPARE(e.message, message);
    QCOMPARE(e.statusCode, loggedStatus ? std::optional<qint64>(loggedStatus) : std::nullopt);
    QCOMPARE(e.baseUrl, std::optional(f.provider.baseUrl()));
    QCOMPARE(e.model, std::optional(QStringLiteral("tts-1")));
    QCOMPARE(e.voice, std::optional(QStringLiteral("alloy")));
    QCOMPARE(e.textSnippet, std::optional(QStringLiteral("Spoken words")));
    QCOMPARE(e.sessionId, std::optional<qint64>(7));
}

void TestTtsService::timeOutIsLogged()
{
    SpeechFixture f;
    f.useOpenAi();
    FakeProviderServer::SpeechAnswer slow = audio("ID3late");
    // The fake server is not given the manual timers, so advancing them does not bring its answer
    // closer; the 30 seconds can run out on the manual clock while the answer is still on its way.
    slow.delay = std::chrono::milliseconds(1500);
    f.provider.setSpeechAnswers({slow});

    auto task = f.tts.prefetchAudio(QStringLiteral("Slow"), QString(), std::nullopt, 7);
    // Once the request has reached the server, the service is waiting for the answer, and moving
    // the clock counts against that wait.
    QTRY_COMPARE(f.provider.requests().size(), size_t(1));
    f.timers.advance(std::chrono::milliseconds(29999));
    // At 29,999 ms the limit is still armed; the next millisecond completes the 30 seconds and
    // ends the request.
    QCOMPARE(f.timers.activeCount(), 1);
    f.timers.advance(std::chrono::milliseconds(1));
    QVERIFY(!runTask(std::move(task)));
    const auto entries = f.log.loadEntries();
    QCOMPARE(entries.size(), size_t(1));
    QCOMPARE(entries[0].event, QStringLiteral("error"));
    QCOMPARE(entries[0].message, QStringLiteral("TTS request failed: no complete answer within 30 seconds."));
    QVERIFY(!entries[0].statusCode);
}

void TestTtsService::chunksAppendToTheMessageAudio()
{
    SpeechFixture f;
    f.useOpenAi();
    f.provider.setSpeechAnswers({audio("ID3first|"), audio("ID3second|"), audio("ID3third")});
    // Neither folder level is created here, so the service has to create both when it stores the
    // first chunk.
    const QString folder = f.t.dir.filePath(QStringLiteral("audio/nested"));
    QStringList files;
    for (const QString &text : {QStringLiteral("One."), QStringLiteral("Two."), QStringLiteral("Three.")}) {
        // The folder is passed with spaces around it, yet the audio must land in the trimmed path
        // checked below.
        const auto chunk = f.prefetch(text, QStringLiteral("  ") + folder + QStringLiteral(" "), 42);
        QVERIFY(chunk);
        files.append(chunk->file);
    }
    QCOMPARE(TtsService::buildMessageAudioPath(folder, 42), folder + QStringLiteral("/tts_message_42.mp3"));
    QCOMPARE(readFile(TtsService::buildMessageAudioPath(folder, 42)), QByteArray("ID3first|ID3second|ID3third"));

    // Each chunk has its own owner-only file in the private folder.
    const QString privateDir = PrivateDir::runtimeDir();
    QCOMPARE(QSet<QString>(files.begin(), files.end()).size(), 3);
    static const QRegularExpression name(QStringLiteral("^tts_\\d+\\.mp3$"));
    for (const QString &file : files) {
        const QFileInfo info(file);
        QCOMPARE(info.absolutePath(), QFileInfo(privateDir).absoluteFilePath());
        QVERIFY2(name.match(info.fileName()).hasMatch(), qPrintable(info.fileName()));
        // Keeps the group and other read and write bits and expects none of them to be set; the
        // owner's own bits are not compared.
        QCOMPARE(info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
    }
    // A chunk file holds its own audio alone, while the message file holds the three joined in
    // order.
    QCOMPARE(readFile(files[1]), QByteArray("ID3second|"));
    for (const QString &file : files)
        QFile::remove(file);

    // Without a message id nothing is appended.
    f.prefetch(QStringLiteral("Four."), folder, std::nullopt);
    QCOMPARE(readFile(TtsService::buildMessageAudioPath(folder, 42)), QByteArray("ID3first|ID3second|ID3third"));
}

// A stop during a request makes its result worthless: the late audio is neither returned nor added
// to the message file. This belongs to that request and not to the message or session, since the
// same message id and session work again right after.
void TestTtsService::stopMakesAPrefetchStale()
{
    SpeechFixture f;
    f.useOpenAi();
    FakeProviderServer::SpeechAnswer slow = audio("ID3late");
    slow.delay = std::chrono::milliseconds(300);
    f.provider.setSpeechAnswers({slow, audio("ID3fresh")});
    const QString folder = f.t.dir.filePath(QStringLiteral("audio"));

    auto task = f.tts.prefetchAudio(QStringLiteral("Stale"), folder, 5, 7);
    // The stop must come while the request is under way, so the test waits until the server has
    // seen it; the 300 ms delay leaves room for that.
    QTRY_COMPARE(f.provider.requests().size(), size_t(1));
    runTask(f.tts.stop(7));
    QVERIFY(!runTask(std::move(task)));
    QVERIFY(!QFileInfo::exists(TtsService::buildMessageAudioPath(folder, 5)));

    const auto fresh = f.prefetch(QStringLiteral("Fresh"), folder, 5);
    QVERIFY(fresh);
    QCOMPARE(readFile(TtsService::buildMessageAudioPath(folder, 5)), QByteArray("ID3fresh"));
    QFile::remove(fresh->file);
}

void TestTtsService::blankTextRequestsNothing()
{
    SpeechFixture f;
    f.useOpenAi();
    f.provider.setSpeechAnswers({audio("ID3x")});
    QVERIFY(!f.prefetch(QStringLiteral(" \n\t ")));
    QVERIFY(f.provider.requests().empty());
    QVERIFY(f.log.loadEntries().empty());
}

// Follows two queued chunks through one player, from request to callback and clean-up. enqueue
// returns without waiting, so the test polls for each stage.
void TestTtsService::chunksPlayOneAfterAnother()
{
    SpeechFixture f;
    f.useOpenAi();
    f.provider.setSpeechAnswers({audio("ID3first"), audio("ID3second")});
    Outcome a, b;
    f.tts.enqueue(QStringLiteral("One."), QString(), std::nullopt, a.onComplete(), a.onStart(), 7);
    f.tts.enqueue(QStringLiteral("Two."), QString(), std::nullopt, b.onComplete(), b.onStart(), 7);
    FakeAudioPlayer *primary = f.players.primary();
    QTRY_VERIFY(loaded(primary));
    // The second chunk is not requested while the first is playing; its request appears after the
    // first completes.
    QCOMPARE(f.provider.requests().size(), size_t(1));
    const QString firstFile = primary->loadedPath();
    QCOMPARE(readFile(firstFile), QByteArray("ID3first"));
    // Besides the chunk file, the service keeps a copy of the audio under a fixed name.
    QCOMPARE(readFile(f.t.dir.filePath(QStringLiteral("docs/tts_last.mp3"))), QByteArray("ID3first"));
    QCOMPARE(primary->calls.mid(0, 3), (QStringList{QStringLiteral("volume 1"), QStringLiteral("load ") + firstFile,
                                                   QStringLiteral("play")}));
    // Position 40 is past the start mark, so the start callback fires, with the 1500 ms the fake
    // player reports as its duration.
    primary->advanceTo(40);
    QCOMPARE(a.starts, (QList<std::optional<qint64>>{1500}));
    // From here the player reports no duration, so the second chunk's start must come with an
    // unknown length.
    primary->knownDuration.reset();
    primary->complete();
    QTRY_COMPARE(a.completions, QList<bool>{true});
    QTRY_VERIFY(loaded(primary, 2));
    QCOMPARE(f.provider.requests().size(), size_t(2));
    // The first chunk's file is deleted once it has been played.
    QVERIFY(!QFileInfo::exists(firstFile));
    QCOMPARE(readFile(primary->loadedPath()), QByteArray("ID3second"));
    primary->advanceTo(25);
    QCOMPARE(b.starts, (QList<std::optional<qint64>>{std::nullopt}));
    primary->complete();
    QTRY_COMPARE(b.completions, QList<bool>{true});
    // Two is the normal number of players: the primary and the one for replays. A third would mean
    // that a fallback was created.
    QCOMPARE(f.players.players.size(), size_t(2));
    QCOMPARE(f.timers.activeCount(), 0);
}

void TestTtsService::failedAttemptsGetOneFreshPlayer_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("secondSucceeds");
    // Crosses four ways to fail with both results of the second attempt, giving eight rows.
    for (const bool second : {true, false}) {
        const char *suffix = second ? "fresh player plays" : "fresh player fails too";
        QTest::addRow("position never moves, %s", suffix) << "stuck" << second;
        QTest::addRow("load fails, %s", suffix) << "load fails" << second;
        QTest::addRow("load never ends, %s", suffix) << "load hangs" << second;
        QTest::addRow("falls idle, %s", suffix) << "idle" << second;
    }
}

// A failed attempt is repeated once on a fresh player with the same file; whatever happens there
// decides the chunk. Load failures are set up before playback, while "stuck" and "idle" are
// brought about on the running player by breakAttempt.
void TestTtsService::failedAttemptsGetOneFreshPlayer()
{
    QFETCH(QString, failure);
    QFETCH(bool, secondSucceeds);
    SpeechFixture f;
    f.useOpenAi();
    f.provider.setSpeechAnswers({audio("ID3bytes")});
    // Each attempt fails the same way, unless the fresh player is to succeed.
    const auto fail = [failure](FakeAudioPlayer &p) {
        if (failure == QLatin1String("load fails"))
            p.loadOutcome = FakeAudioPlayer::LoadOutcome::Fail;
        else if (failure == QLatin1String("load hangs"))
            p.loadOutcome = FakeAudioPlayer::LoadOutcome::Never;
    };
    fail(*f.players.primary());
    // The fallback does not exist yet, so its failure is handed to the factory to apply when it
    // creates that player.
    if (!secondSucceeds)
        f.players.configureFallback = fail;
    const auto breakAttempt = [&](FakeAudioPlayer *p) {
        if (failure == QLatin1String("stuck")) {
            // Position 20 is still below the start mark, so the watchdog treats the player as
            // stuck; its running out must also stop that player. Elsewhere 25 is enough to count
            // as started.
            p->advanceTo(20);
            f.timers.advance(TtsService::kStartWatchdog);
            QVERIFY(p->calls.contains(QStringLiteral("stop")));
        } else if (failure == QLatin1String("load hangs")) {
            f.timers.advance(TtsService::kLoadTimeout);
        } else if (failure == QLatin1String("idle")) {
            p->fallIdle();
        }
    };
    Outcome o;
    f.tts.enqueue(QStringLiteral("Hello."), QString(), std::nullopt, o.onComplete(), o.onStart(), 7);
    // The attempt has to have reached its load before it is broken; otherwise there would be no
    // running limit or playback to end.
    QTRY_VERIFY(loaded(f.players.primary()));
    breakAttempt(f.players.primary());
    // The third player is the fallback, created after the primary's attempt failed.
    QTRY_COMPARE(f.players.players.size(), size_t(3));
    if (!secondSucceeds && failure == QLatin1String("load fails")) {
        // The fresh player fails at once and is gone already.
        QTRY_COMPARE(o.completions, QList<bool>{false});
        return;
    }
    QTRY_VERIFY(loaded(f.players.fallback()));
    FakeAudioPlayer *fresh = f.players.fallback();
    // The retry plays the file already downloaded and does not fetch the audio again.
    QCOMPARE(fresh->loadedPath(), f.players.primary()->loadedPath());
    if (secondSucceeds) {
        fresh->advanceTo(100);
        fresh->complete();
    } else {
        breakAttempt(fresh);
    }
    QTRY_COMPARE(o.completions, QList<bool>{secondSucceeds});
    // No first attempt here gets past the start mark, so the single start comes from the fallback,
    // and there is none when both attempts fail.
    QCOMPARE(o.starts.size(), secondSucceeds ? 1 : 0);
    // One fresh attempt only, disposed of afterwards; the chunk file is gone.
    QCOMPARE(f.players.players.size(), size_t(3));
    // fallback() turns null once the fresh player has been destroyed, which may take a few turns
    // of the event loop.
    QTRY_VERIFY(!f.players.fallback());
    QVERIFY(!QFileInfo::exists(f.players.primary()->loadedPath()));
}

// Both players get past the start mark here, the primary before it falls idle and the fallback
// after it takes over, yet the caller must hear of one start.
void TestTtsService::startIsReportedOnceAcrossAttempts()
{
    SpeechFixture f;
    f.useOpenAi();
    f.provider.setSpeechAnswers({audio("ID3bytes")});
    Outcome o;
    f.tts.enqueue(QStringLiteral("Hello."), QString(), std::nullopt, o.onComplete(), o.onStart(), 7);
    QTRY_VERIFY(loaded(f.players.primary()));
    f.players.primary()->advanceTo(100);
    f.players.primary()->fallIdle();
    QTRY_VERIFY(loaded(f.players.fallback()));
    f.players.fallback()->advanceTo(100);
    f.players.fallback()->complete();
    QTRY_COMPARE(o.completions, QList<bool>{true});
    QCOMPARE(o.starts.size(), 1);
}

void TestTtsService::pauseAndResumeStayOnThePrimaryPlayer()
{
    SpeechFixture f;
    f.useOpenAi();
    f.provider.setSpeechAnswers({audio("ID3bytes")});
    Outcome o;
    f.tts.enqueue(QStringLiteral("Hello."), QString(), std::nullopt, o.onComplete(), o.onStart(), 7);
    QTRY_VERIFY(loaded(f.players.primary()));
    // Falling idle is used to move playback to the fallback, so that pause and resume are tried
    // while a player other than the primary is active.
    f.players.primary()->fallIdle();
    QTRY_VERIFY(loaded(f.players.fallback()));
    FakeAudioPlayer *fresh = f.players.fallback();
    fresh->advanceTo(100);
    const QStringList before = fresh->calls;
    f.tts.pause();
    f.tts.resume();
    // The fallback receives neither call; both go to the primary, and the fallback's completion
    // still ends the chunk as a success.
    QCOMPARE(fresh->calls, before);
    QCOMPARE(f.players.primary()->calls.mid(f.players.primary()->calls.size() - 2),
             (QStringList{QStringLiteral("pause"), QStringLiteral("play")}));
    fresh->complete();
    QTRY_COMPARE(o.completions, QList<bool>{true});
}

void TestTtsService::pausedChunkStaysUndecided()
{
    SpeechFixture f;
    f.useOpenAi();
    f.provider.setSpeechAnswers({audio("ID3bytes")});
    Outcome o;
    f.tts.enqueue(QStringLiteral("Hello."), QString(), std::nullopt, o.onComplete(), o.onStart(), 7);
    FakeAudioPlayer *primary = f.players.primary();
    QTRY_VERIFY(loaded(primary));
    primary->advanceTo(100);
    f.tts.pause();
    // Time passing during a pause must not decide the chunk: no completion, no stop and no
    // fallback, so that it can still end normally after resuming.
    f.timers.advance(std::chrono::seconds(10));
    drainEvents();
    QVERIFY(o.completions.isEmpty());
    QVERIFY(!primary->calls.contains(QStringLiteral("stop")));
    f.tts.resume();
    primary->complete();
    QTRY_COMPARE(o.completions, QList<bool>{true});
    QCOMPARE(f.players.players.size(), size_t(2));
}

void TestTtsService::audioEndingBeforeTheStartMark()
{
    SpeechFixture f;
    f.useOpenAi();
    f.provider.setSpeechAnswers({audio("ID3bytes")});
    Outcome o;
    f.tts.enqueue(QStringLiteral("Hi."), QString(), std::nullopt, o.onComplete(), o.onStart(), 7);
    QTRY_VERIFY(loaded(f.players.primary()));
    // Position 10 is below the start mark. Audio this short still completes as a success, without
    // a start ever being reported.
    f.players.primary()->advanceTo(10);
    f.players.primary()->complete();
    QTRY_COMPARE(o.completions, QList<bool>{true});
    QVERIFY(o.starts.isEmpty());
}

void TestTtsService::stopDuringPlaybackEndsWithoutRetry()
{
    SpeechFixture f;
    f.useOpenAi();
    f.provider.setSpeechAnswers({audio("ID3bytes")});
    Outcome o;
    f.tts.enqueue(QStringLiteral("Hello."), QString(), std::nullopt, o.onComplete(), o.onStart(), 7);
    QTRY_VERIFY(loaded(f.players.primary()));
    f.players.primary()->advanceTo(100);
    runTask(f.tts.stop(7));
    QTRY_COMPARE(o.completions, QList<bool>{false});
    // A stop reports false to the chunk that was playing, but it is not a failed attempt, so no
    // fallback player is created.
    QCOMPARE(f.players.players.size(), size_t(2));
}

// Stops while the first chunk is still being fetched and the second is waiting behind it, then
// queues a third. The old chunks must vanish without a callback, and the third must not have to
// wait for the old request.
void TestTtsService::stopDuringARequestDropsQueuedChunks()
{
    SpeechFixture f;
    f.useOpenAi();
    FakeProviderServer::SpeechAnswer slow = audio("ID3stale");
    slow.delay = std::chrono::milliseconds(400);
    f.provider.setSpeechAnswers({slow, audio("ID3fresh")});
    const QString folder = f.t.dir.filePath(QStringLiteral("audio"));
    Outcome first, second, third;
    f.tts.enqueue(QStringLiteral("One."), folder, 1, first.onComplete(), first.onStart(), 7);
    f.tts.enqueue(QStringLiteral("Two."), folder, 1, second.onComplete(), second.onStart(), 7);
    QTRY_COMPARE(f.provider.requests().size(), size_t(1));
    runTask(f.tts.stop(7));
    // A chunk queued after stop starts at once on the fresh queue.
    f.tts.enqueue(QStringLiteral("Three."), folder, 3, third.onComplete(), third.onStart(), 7);
    QTRY_VERIFY(loaded(f.players.primary()));
    // Answers are handed out in order, so "Three." getting the second one shows that "Two." was
    // never requested.
    QCOMPARE(readFile(f.players.primary()->loadedPath()), QByteArray("ID3fresh"));
    f.players.primary()->advanceTo(100);
    f.players.primary()->complete();
    QTRY_COMPARE(third.completions, QList<bool>{true});
    // The stale request finishes; its audio may reach the message file, but
    // neither stale chunk plays or calls back.
    QTRY_COMPARE(readFile(TtsService::buildMessageAudioPath(folder, 1)), QByteArray("ID3stale"));
    // Gives a late callback or load from the old chunks the chance to appear before the checks
    // that there is none.
    drainEvents();
    // Neither list has an entry, not even false, unlike a chunk stopped while it is playing.
    QVERIFY(first.completions.isEmpty() && second.completions.isEmpty());
    QCOMPARE(f.provider.requests().size(), size_t(2));
    QCOMPARE(f.players.primary()->calls.filter(QStringLiteral("load ")).size(), 1);
}

// Takes prefetched audio through three endings: played, file missing, and stale by the time its
// turn comes. The task's result and the completion callback must agree in each, and the player's
// load count runs on through all three parts.
void TestTtsService::prefetchedPlayback()
{
    SpeechFixture f;
    f.useOpenAi();
    f.provider.setSpeechAnswers({audio("ID3one"), audio("ID3two"), audio("ID3three"), audio("ID3four")});

    // Played in the queue, its file deleted afterwards.
    auto played = f.prefetch(QStringLiteral("One."));
    QVERIFY(played);
    Outcome o;
    auto task = f.tts.playPrefetched(*played, o.onComplete(), o.onStart());
    QTRY_VERIFY(loaded(f.players.primary()));
    f.players.primary()->advanceTo(30);
    f.players.primary()->complete();
    QVERIFY(runTask(std::move(task)));
    QCOMPARE(o.completions, QList<bool>{true});
    QCOMPARE(o.starts.size(), 1);
    QVERIFY(!QFileInfo::exists(played->file));

    // Its file deleted meanwhile.
    auto deleted = f.prefetch(QStringLiteral("Two."));
    QVERIFY(deleted);
    QVERIFY(QFile::remove(deleted->file));
    Outcome d;
    // With the file gone, the task ends with false at once and nothing is loaded, which the count
    // of two below relies on.
    QVERIFY(!runTask(f.tts.playPrefetched(*deleted, d.onComplete(), d.onStart())));
    QCOMPARE(d.completions, QList<bool>{false});

    // Stale when its turn comes: not played, and its file removed too.
    auto stale = f.prefetch(QStringLiteral("Three."));
    QVERIFY(stale);
    Outcome playing;
    f.tts.enqueue(QStringLiteral("Four."), QString(), std::nullopt, playing.onComplete(), playing.onStart(), 7);
    // "One." was the first load and "Four." is the second. The prefetched chunk started next has
    // to queue behind "Four.", so the stop reaches it while it is still waiting.
    QTRY_VERIFY(loaded(f.players.primary(), 2));
    Outcome s;
    auto staleTask = f.tts.playPrefetched(*stale, s.onComplete(), s.onStart());
    runTask(f.tts.stop(7));
    QVERIFY(!runTask(std::move(staleTask)));
    QCOMPARE(playing.completions, QList<bool>{false});
    // A prefetched chunk dropped from the queue reports false, where a chunk from enqueue that is
    // dropped while waiting reports nothing.
    QCOMPARE(s.completions, QList<bool>{false});
    QVERIFY(s.starts.isEmpty());
    QVERIFY(!QFileInfo::exists(stale->file));
    // Still two loads, so the stale audio never reached the player.
    QCOMPARE(f.players.primary()->calls.filter(QStringLiteral("load ")).size(), 2);
}

QTEST_GUILESS_MAIN(TestTtsService)
#include "tst_tts_service.moc"
