/*
 * Runs TtsService::prefetchAudio() against a fake HTTP server and checks the request sent, the
 * audio files written and the log entries kept. Each test builds a SpeechFixture, which joins a
 * temporary database, key storage, hand-driven timers and the server to one service. A test then
 * stores a provider configuration, queues the server's answers and starts the prefetch, in that
 * order. The service's results are checked from both ends: what the server received, and what lies
 * on disk or in the log afterwards.
 */
#include "db/app_database.h"
#include "platform/private_dir.h"
#include "services/log_crypto_service.h"
#include "services/settings_repository.h"
#include "services/tts_log_repository.h"
#include "services/tts_service.h"
#include "support/fake_key_holder.h"
#include "support/fake_provider_server.h"
#include "support/manual_timer_source.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QtTest>

#include <nlohmann/json.hpp>

using ordered_json = nlohmann::ordered_json;

namespace {

// Members are built in the order declared and destroyed in reverse. The database therefore has to
// stay above the repositories that refer to it, and tts has to stay last, because it takes
// references to the storage, settings, log and timers.
struct SpeechFixture {
    TempDatabase t;
    SettingsRepository settings{*t.db};
    TtsLogRepository log{settings, *t.db};
    TempSecureStorage storage;
    ManualTimerSource timers;
    FakeProviderServer provider;
    TtsService tts{*storage.service, settings, log, timers, nullptr};
    qint64 student = 0;

    SpeechFixture()
    {
        settings.load();
        // An UPDATE changes existing rows and adds none, so the settings row must be there by now.
        // The path points into the temporary folder, which keeps each fixture's log apart from the
        // others.
        t.db->customStatement(QStringLiteral("UPDATE app_settings SET tts_log_path = ?"),
                              {t.dir.filePath(QStringLiteral("tts.jsonl"))});
        student = t.db->createUser("s", "h", "student");
        LogCryptoService::instance().activate(QStringLiteral("pw"), QStringLiteral("student"), student);
    }
    // The crypto service is one instance for the whole process, so a session left active would
    // carry over into the next fixture. This body runs before the members are destroyed.
    ~SpeechFixture() { LogCryptoService::instance().clear(); }

    // Writes the values as given, so padded or oddly cased input reaches the service unchanged.
    // The key is filed under the address without outer spaces and trailing slashes: an address
    // ending in "/v1///" is stored as one ending in "/v1". With no key given, nothing is written
    // to the storage.
    void configure(const QString &providerId, const QString &baseUrl, const QString &model,
                   const std::optional<QString> &key)
    {
        t.db->customStatement(QStringLiteral("UPDATE app_settings SET provider_id = ?, base_url = ?, tts_model = ?"),
                              {providerId, baseUrl, model});
        if (key) {
            QString normalized = baseUrl.trimmed();
            while (normalized.endsWith(QLatin1Char('/')))
                normalized.chop(1);
            runTask(storage.service->writeApiKeyForBaseUrl(normalized, *key));
        }
    }

    void useOpenAi() { configure(QStringLiteral("openai"), provider.baseUrl(), QStringLiteral("tts-1"), QStringLiteral("sk-test")); }

    // Runs the task to its end before returning, always with session id 7. Tests that must act
    // while the request is still open call tts.prefetchAudio() themselves.
    std::optional<TtsPrefetchedAudio> prefetch(const QString &text, const QString &folder = QString(),
                                               std::optional<qint64> messageId = std::nullopt)
    {
        return runTask(tts.prefetchAudio(text, folder, messageId, 7));
    }
};

// Sets body and trace id only; status, delay and dropConnection keep their defaults until a test
// changes them.
FakeProviderServer::SpeechAnswer audio(const QByteArray &bytes, const QByteArray &traceId = {})
{
    FakeProviderServer::SpeechAnswer a;
    a.body = bytes;
    a.traceId = traceId;
    return a;
}

// ordered_json keeps the keys in the order they were sent, so comparing the list also checks their
// order. Plain nlohmann::json would sort them and put "input" before "model".
QStringList keysOf(const QByteArray &json)
{
    QStringList keys;
    const ordered_json object = ordered_json::parse(json.toStdString());
    for (const auto &item : object.items())
        keys.append(QString::fromStdString(item.key()));
    return keys;
}

// A file that cannot be opened reads as empty, so a comparison with non-empty bytes fails for a
// missing file too.
QByteArray readFile(const QString &path)
{
    QFile f(path);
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
};

void TestTtsService::configuration_data()
{
    QTest::addColumn<QString>("providerId");
    QTest::addColumn<QString>("path"); // after the server address
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<QString>("requestPath"); // empty: no request
    QTest::addColumn<QStringList>("bodyKeys");
    QTest::addColumn<QString>("voice");

    const QStringList silicon{"model", "input", "response_format", "voice", "stream"};
    const QStringList openAi{"model", "input", "response_format", "voice"};
    const QString cosy = QStringLiteral("FunAudioLLM/CosyVoice2-0.5B:alex");
    // The address wins over the id: "siliconflow" in the path brings the extra "stream" key and
    // the other voice, although the id says openai.
    QTest::newRow("openai id, siliconflow address") << "openai" << "/siliconflow/v1" << "tts-1" << true
                                                    << "/siliconflow/v1/audio/speech" << silicon << cosy;
    QTest::newRow("siliconflow id") << "siliconflow" << "/v1" << "tts-1" << true << "/v1/audio/speech" << silicon << cosy;
    // The id is matched without regard to case or outer spaces, and " tts-1 " has to be sent as
    // "tts-1".
    QTest::newRow("openai id, padded and in capitals") << " OpenAI " << "/v1" << " tts-1 " << true << "/v1/audio/speech"
                                                       << openAi << "alloy";
    // The domain sits in the path because the host is the fake server's own. With an empty id, the
    // text found in the address decides the provider.
    QTest::newRow("openai domain without id") << "" << "/api.openai.com/v1" << "tts-1" << true
                                              << "/api.openai.com/v1/audio/speech" << openAi << "alloy";
    QTest::newRow("several trailing slashes") << "openai" << "/v1///" << "tts-1" << true << "/v1/audio/speech" << openAi
                                              << "alloy";
    // Unlike the id, the address is matched with case: "SiliconFlow" is not recognised and no
    // request goes out.
    QTest::newRow("provider name in other case") << "" << "/SiliconFlow/v1" << "tts-1" << true << "" << QStringList{} << "";
    QTest::newRow("unknown provider") << "deepseek" << "/v1" << "tts-1" << true << "" << QStringList{} << "";
    // A model of spaces only counts as none.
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
    // The key is stored with spaces around it, while the header below is expected to carry "Bearer
    // sk-test" without them.
    f.configure(providerId, f.provider.baseUrl(path), model, withKey ? std::optional(QStringLiteral(" sk-test ")) : std::nullopt);

    const auto result = f.prefetch(QStringLiteral("  Hello there.  "));
    // An unusable configuration ends quietly: no result, no request and no log entry. Failed
    // requests, by contrast, do leave an entry, as logLines() shows.
    if (requestPath.isEmpty()) {
        QVERIFY(!result);
        QVERIFY(f.provider.requests().empty());
        QVERIFY(f.log.loadEntries().empty());
        return;
    }
    QVERIFY(result);
    QCOMPARE(result->text, QStringLiteral("Hello there."));
    // Counted after trimming: "Hello there." has 12 characters, while the text passed in has 16.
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
    // Chunk files are written to the private runtime folder, not to the fixture's temporary one,
    // so the test has to delete them itself.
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
    // The number in brackets is the body size, here 10 bytes, and " t-42 " is logged trimmed.
    QTest::newRow("response with trace") << 200 << QByteArray("0123456789") << QByteArray(" t-42 ") << false << "response"
                                         << "Received TTS audio bytes (10). trace_id=t-42" << 200;
    // A trace id of spaces counts as none, so the message ends without the trace_id part.
    QTest::newRow("response without trace") << 200 << QByteArray("abc") << QByteArray("  ") << false << "response"
                                            << "Received TTS audio bytes (3)." << 200;
    QTest::newRow("server error with trace") << 500 << QByteArray("{\"error\":\"boom\"}") << QByteArray("t-1") << false
                                             << "error" << "HTTP 500: {\"error\":\"boom\"} trace_id=t-1" << 500;
    QTest::newRow("client error") << 401 << QByteArray("bad key") << QByteArray() << false << "error"
                                  << "HTTP 401: bad key" << 401;
    // The status 200 never counts here, because the connection is dropped; the entry must have no
    // status. The message is only the expected beginning, as the network error's own wording
    // follows it.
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
    // Audio comes back exactly when the logged event is "response"; each error row must yield no
    // result.
    QCOMPARE(result.has_value(), event == QLatin1String("response"));
    if (result) {
        QCOMPARE(readFile(result->file), body);
        QFile::remove(result->file);
    }
    const auto entries = f.log.loadEntries();
    QCOMPARE(entries.size(), size_t(1));
    const TtsLogEntry &e = entries[0];
    QCOMPARE(e.event, event);
    // The length check makes sure that some reason follows the fixed beginning.
    if (drop)
        QVERIFY2(e.message.startsWith(message) && e.message.size() > message.size(), qPrintable(e.message));
    else
        QCOMPARE(e.message, message);
    // The 0 in the data rows stands for an entry without a status, so it becomes nullopt here.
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
    FakeProviderServer::SpeechAnswer slow = audio("late");
    slow.delay = std::chrono::milliseconds(1500);
    f.provider.setSpeechAnswers({slow});

    auto task = f.tts.prefetchAudio(QStringLiteral("Slow"), QString(), std::nullopt, 7);
    // Waits until the server has the request, so that the clock below moves while the answer is
    // still pending.
    QTRY_COMPARE(f.provider.requests().size(), size_t(1));
    // One millisecond short of the limit the timer must still be running; the next step makes
    // 29999 + 1 = 30000 ms and ends the request.
    f.timers.advance(std::chrono::milliseconds(29999));
    QCOMPARE(f.timers.activeCount(), 1);
    f.timers.advance(std::chrono::milliseconds(1));
    QVERIFY(!runTask(std::move(task)));
    const auto entries = f.log.loadEntries();
    QCOMPARE(entries.size(), size_t(1));
    QCOMPARE(entries[0].event, QStringLiteral("error"));
    QCOMPARE(entries[0].message, QStringLiteral("TTS request failed: no complete answer within 30 seconds."));
    // No answer arrived, so there is no HTTP status to log.
    QVERIFY(!entries[0].statusCode);
}

void TestTtsService::chunksAppendToTheMessageAudio()
{
    SpeechFixture f;
    f.useOpenAi();
    f.provider.setSpeechAnswers({audio("first|"), audio("second|"), audio("third")});
    // Neither level of this folder exists yet, so the service has to create both before it can
    // append.
    const QString folder = f.t.dir.filePath(QStringLiteral("audio/nested"));
    QStringList files;
    for (const QString &text : {QStringLiteral("One."), QStringLiteral("Two."), QStringLiteral("Three.")}) {
        // The folder is passed with spaces around it, yet the audio is looked up below under the
        // trimmed path.
        const auto chunk = f.prefetch(text, QStringLiteral("  ") + folder + QStringLiteral(" "), 42);
        QVERIFY(chunk);
        files.append(chunk->file);
    }
    QCOMPARE(TtsService::buildMessageAudioPath(folder, 42), folder + QStringLiteral("/tts_message_42.mp3"));
    // The message file holds the bytes of the three answers in the order of the prefetches, which
    // run one after another.
    QCOMPARE(readFile(TtsService::buildMessageAudioPath(folder, 42)), QByteArray("first|second|third"));

    // Each chunk has its own owner-only file in the private folder.
    const QString privateDir = PrivateDir::runtimeDir();
    // Three distinct paths prove that no chunk reused the file of an earlier one.
    QCOMPARE(QSet<QString>(files.begin(), files.end()).size(), 3);
    static const QRegularExpression name(QStringLiteral("^tts_\\d+\\.mp3$"));
    for (const QString &file : files) {
        const QFileInfo info(file);
        QCOMPARE(info.absolutePath(), QFileInfo(privateDir).absoluteFilePath());
        QVERIFY2(name.match(info.fileName()).hasMatch(), qPrintable(info.fileName()));
        // Any group or other read or write bit that is set would make this differ from the empty
        // set.
        QCOMPARE(info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
    }
    // The middle chunk keeps only its own bytes, so appending goes to the message file and not to
    // the chunk files.
    QCOMPARE(readFile(files[1]), QByteArray("second|"));
    for (const QString &file : files)
        QFile::remove(file);

    // Without a message id nothing is appended.
    f.prefetch(QStringLiteral("Four."), folder, std::nullopt);
    QCOMPARE(readFile(TtsService::buildMessageAudioPath(folder, 42)), QByteArray("first|second|third"));
}

void TestTtsService::stopMakesAPrefetchStale()
{
    SpeechFixture f;
    f.useOpenAi();
    FakeProviderServer::SpeechAnswer slow = audio("late");
    slow.delay = std::chrono::milliseconds(300);
    // Answers are used in order: the slow one goes to the prefetch that is stopped, "fresh" to the
    // one after it.
    f.provider.setSpeechAnswers({slow, audio("fresh")});
    const QString folder = f.t.dir.filePath(QStringLiteral("audio"));

    auto task = f.tts.prefetchAudio(QStringLiteral("Stale"), folder, 5, 7);
    // stop() has to come after the request has gone out, as the case tested is an answer that is
    // no longer wanted.
    QTRY_COMPARE(f.provider.requests().size(), size_t(1));
    runTask(f.tts.stop(7));
    QVERIFY(!runTask(std::move(task)));
    // A stale prefetch must leave no trace in the message audio, or the late bytes would be heard
    // before the fresh ones.
    QVERIFY(!QFileInfo::exists(TtsService::buildMessageAudioPath(folder, 5)));

    // Same session and same message as before: stop() makes earlier prefetches stale but does not
    // block later ones. The file holds "fresh" alone.
    const auto fresh = f.prefetch(QStringLiteral("Fresh"), folder, 5);
    QVERIFY(fresh);
    QCOMPARE(readFile(TtsService::buildMessageAudioPath(folder, 5)), QByteArray("fresh"));
    QFile::remove(fresh->file);
}

void TestTtsService::blankTextRequestsNothing()
{
    SpeechFixture f;
    f.useOpenAi();
    // An answer is ready, so a missing result comes from the service refusing the text and not
    // from the server.
    f.provider.setSpeechAnswers({audio("x")});
    QVERIFY(!f.prefetch(QStringLiteral(" \n\t ")));
    QVERIFY(f.provider.requests().empty());
    QVERIFY(f.log.loadEntries().empty());
}

// The guiless main sets up a QCoreApplication, which gives the tasks and the server an event loop
// without needing a display.
QTEST_GUILESS_MAIN(TestTtsService)
#include "tst_tts_service.moc"
