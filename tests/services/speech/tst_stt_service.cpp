/*
 * Drives the speech-to-text service through recording, judging, uploading and logging, with a fake
 * recorder, a local provider server and hand-moved time. SttFixture holds these parts. A test
 * either plays a whole take through take(), where the level readings or the WAV itself decide
 * whether it is kept, or hands a ready file to transcribeFile() to look at configuration and
 * answers alone. Results are checked together with the log lines, which also fix the order of the
 * steps. The recording folder is shared by the whole process, so initTestCase() must point it to a
 * private place first and the fixture empties it afterwards.
 */
#include "db/app_database.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/settings_repository.h"
#include "services/speech/stt_service.h"
#include "services/speech/tts_log_repository.h"
#include "services/speech/tts_service.h"
#include "services/speech/wav_reader.h"
#include "support/audio_fixtures.h"
#include "support/fake_audio_player.h"
#include "support/fake_audio_recorder.h"
#include "support/fake_key_holder.h"
#include "support/fake_provider_server.h"
#include "support/manual_timer_source.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QtTest>

using std::chrono::milliseconds;
using AudioFixtures::WavSpec;

namespace {

// The parts of a log entry that the tests compare. An absent status or snippet differs from 0 or
// an empty text, so a line that should carry none has to hold nullopt.
struct LogLine {
    QString event;
    QString message;
    std::optional<qint64> status;
    std::optional<QString> snippet;
    bool operator==(const LogLine &) const = default;
};

// Declaration order matters: stt is built in the constructor from the members above it and is
// destroyed before them.
struct SttFixture {
    TempDatabase t;
    SettingsRepository settings{*t.db};
    TtsLogRepository log{settings, *t.db};
    TempSecureStorage storage;
    ManualTimerSource timers;
    FakeProviderServer provider;
    // Borrowed: the service owns the recorder, so this pointer is good for as long as stt lives.
    FakeAudioRecorder *recorder = nullptr;
    std::unique_ptr<SttService> stt;
    // The service's clock in milliseconds. It moves when a test adds to it, so the length of a
    // take is exact and costs no waiting.
    qint64 nowMs = 1'000'000;

    SttFixture()
    {
        settings.load();
        t.db->customStatement(QStringLiteral("UPDATE app_settings SET tts_log_path = ?"),
                              {t.dir.filePath(QStringLiteral("tts.jsonl"))});
        const qint64 student = t.db->createUser("s", "h", "student");
        LogCryptoService::instance().activate(QStringLiteral("pw"), QStringLiteral("student"), student);
        auto fake = std::make_unique<FakeAudioRecorder>();
        // The pointer has to be taken before the move below, which leaves fake empty.
        recorder = fake.get();
        stt = std::make_unique<SttService>(*storage.service, settings, log, timers, nullptr, std::move(fake));
        // The clock reads nowMs through this, so the fixture must stay where it was built.
        stt->setClock([this] { return nowMs; });
    }
    ~SttFixture()
    {
        LogCryptoService::instance().clear();
        // Takes outlive the service on purpose, for instance after a cancel. Removing the folder
        // keeps one test's files from being judged by the clean-up in the next.
        QDir(SttService::recordingFolder()).removeRecursively();
    }

    // Writes the provider settings and, if given, stores a key. keyFor names the address the key
    // is filed under when that differs from the text in the settings, as with a trailing slash;
    // left empty, the key goes under baseUrl.
    void configure(const QString &providerId, const QString &baseUrl, const QString &model,
                   const std::optional<QString> &key, const QString &keyFor = QString())
    {
        t.db->customStatement(QStringLiteral("UPDATE app_settings SET provider_id = ?, base_url = ?, stt_model = ?"),
                              {providerId, baseUrl, model});
        if (key)
            runTask(storage.service->writeApiKeyForBaseUrl(keyFor.isEmpty() ? baseUrl : keyFor, *key));
    }
    void useOpenAi() { configure(QStringLiteral("openai"), provider.baseUrl(), QStringLiteral("whisper-1"), QStringLiteral("sk-stt")); }

    // Log lines oldest first: loadEntries() yields the newest first and prepending turns them
    // round.
    QList<LogLine> lines()
    {
        QList<LogLine> out;
        for (const TtsLogEntry &e : log.loadEntries())
            out.prepend(LogLine{e.event, e.message, e.statusCode, e.textSnippet});
        return out;
    }
    QStringList events()
    {
        QStringList out;
        for (const LogLine &l : lines())
            out.append(l.event);
        return out;
    }

    // Records a take of `lengthMs` whose WAV bytes the recorder writes at stop.
    SttTranscriptionResult take(qint64 lengthMs, const QByteArray &wav, const QList<std::pair<double, double>> &levels = {})
    {
        recorder->wavAtStop = wav;
        const SttStartResult started = runTask(stt->startRecording(5));
        // QVERIFY cannot be used in a function that returns a value, so a take that does not start
        // ends the program.
        if (!started.started)
            qFatal("take did not start");
        for (const auto &[current, max] : levels)
            recorder->sendReading(current, max);
        // The clock sets the length of the take, apart from how long the WAV in it plays. That
        // lets levelRule() and wavRule() test the two measures separately.
        nowMs += lengthMs;
        return runTask(stt->stopAndTranscribe(5));
    }
};

// Mono 16-bit samples of `ms` at 16 kHz.
QByteArray wavOf(int ms, double peak, double rms, WavSpec wavFormat = WavSpec())
{
    // Samples over all channels: at 16 kHz mono, 1,199 ms gives 16,000 * 1,199 / 1,000 = 19,184.
    // The product is an int, so at that rate ms has to stay below about 134,000.
    const int count = wavFormat.sampleRate * wavFormat.channels * ms / 1000;
    return AudioFixtures::wav(AudioFixtures::shapedSamples(count, peak, rms), wavFormat);
}

FakeProviderServer::TranscriptionAnswer answer(int status, const QByteArray &body)
{
    FakeProviderServer::TranscriptionAnswer a;
    a.status = status;
    a.body = body;
    return a;
}

LogLine entry(const QString &name, const QString &message, std::optional<qint64> status = std::nullopt,
              std::optional<QString> snippet = std::nullopt)
{
    return LogLine{name, message, status, snippet};
}
LogLine error(const QString &message, std::optional<qint64> status = std::nullopt)
{
    return LogLine{QStringLiteral("error"), message, status, std::nullopt};
}

// How QCOMPARE prints a log line (found through the type's namespace).
char *toString(const LogLine &l)
{
    // Qt Test frees the returned text with delete[], so it has to come from qstrdup and not point
    // into the temporary byte array.
    return qstrdup(QStringLiteral("[%1] %2 (%3) %4")
                       .arg(l.event, l.message, l.status ? QString::number(*l.status) : QStringLiteral("-"),
                            l.snippet.value_or(QStringLiteral("-")))
                       .toUtf8()
                       .constData());
}

} // namespace

class TestSttService : public QObject {
    Q_OBJECT
private:
    // A member, so the folder lasts for the whole run and is deleted with the test object.
    QTemporaryDir m_runtime;
private slots:
    void initTestCase();
    void startFailures_data();
    void startFailures();
    void startStopAndCancel();
    void stopFailures_data();
    void stopFailures();
    void levelRule_data();
    void levelRule();
    void wavRule_data();
    void wavRule();
    void wavReader();
    void cancelledTakeIsJudgedByTheNextCleanUp();
    void configuration_data();
    void configuration();
    void transcriptionAnswers_data();
    void transcriptionAnswers();
    void noHeadWithinTheBound();
    void stalledBody();
};

void TestSttService::initTestCase()
{
    // Takes go to the user's runtime folder; this run gets one of its own.
    QVERIFY(m_runtime.isValid());
    // Has to happen before a fixture exists, because both the service and the fixture's destructor
    // go to the recording folder.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
}

void TestSttService::startFailures_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("permissionDenied");
    QTest::addColumn<QString>("resultError");
    QTest::addColumn<QString>("logged");
    QTest::newRow("permission check fails") << "check" << false << "Microphone permission check failed."
                                            << "Permission check failed: permission service unavailable";
    // A refusal comes back as the permissionDenied flag with no error text, so a caller can tell
    // it from a microphone that fails.
    QTest::newRow("permission refused") << "denied" << true << "" << "Microphone permission denied.";
    QTest::newRow("no encoder") << "encoder" << false << "Microphone encoder not supported."
                                << "Encoder wav not supported.";
    QTest::newRow("start fails") << "start" << false << "Recording start failed."
                                 << "Recording start failed: device busy";
}

void TestSttService::startFailures()
{
    QFETCH(QString, failure);
    QFETCH(bool, permissionDenied);
    QFETCH(QString, resultError);
    QFETCH(QString, logged);
    SttFixture f;
    // One thing is broken per row, and the rest of the fake recorder keeps working, so the message
    // shows which step of the start stopped it.
    if (failure == QLatin1String("check"))
        f.recorder->permission = FakeAudioRecorder::Permission::CheckFails;
    else if (failure == QLatin1String("denied"))
        f.recorder->permission = FakeAudioRecorder::Permission::Denied;
    else if (failure == QLatin1String("encoder"))
        f.recorder->encoderSupported = false;
    else
        f.recorder->startFailure = QStringLiteral("device busy");
    const SttStartResult r = runTask(f.stt->startRecording(5));
    QVERIFY(!r.started);
    QCOMPARE(r.permissionDenied, permissionDenied);
    QCOMPARE(r.error.value_or(QString()), resultError);
    QVERIFY(!f.stt->isRecording());
    const auto lines = f.lines();
    // The whole list is compared: a failed start writes its error and no "Recording started."
    // line.
    QCOMPARE(lines, QList<LogLine>{error(logged)});
    // The voice-input lines carry OpenAI's address and model before any transcription.
    const TtsLogEntry e = f.log.loadEntries().front();
    QCOMPARE(e.baseUrl, std::optional(QStringLiteral("https://api.openai.com/v1")));
    QCOMPARE(e.model, std::optional(QStringLiteral("gpt-4o-mini-transcribe")));
    QCOMPARE(e.voice, std::optional(QString()));
    QCOMPARE(e.sessionId, std::optional<qint64>(5));
    // A take file made for a start that failed does not stay behind.
    QCOMPARE(QDir(SttService::recordingFolder()).entryList(QDir::Files), QStringList());
}

void TestSttService::startStopAndCancel()
{
    SttFixture f;
    f.useOpenAi();
    f.provider.setTranscriptionAnswer(answer(200, R"({"text":"  Hello there  "})"));
    // Stopping with no take running is an error for the caller but leaves no trace in the log.
    QCOMPARE(runTask(f.stt->stopAndTranscribe(5)).error, std::optional(QStringLiteral("Not recording.")));
    QVERIFY(f.lines().isEmpty());

    const SttStartResult started = runTask(f.stt->startRecording(5));
    QVERIFY(started.started && !started.permissionDenied && !started.error);
    const QString path = f.recorder->currentPath;
    // The session id is part of the file name, here s5 for session 5.
    static const QRegularExpression name(QStringLiteral("^stt_\\d{16}_s5\\.wav$"));
    QVERIFY2(name.match(QFileInfo(path).fileName()).hasMatch(), qPrintable(path));
    QCOMPARE(QFileInfo(path).absolutePath(), QDir(m_runtime.path()).filePath(QStringLiteral("stt_tmp")));
    const AudioRecordConfig c = f.recorder->lastConfig;
    QCOMPARE(c.encoder, QStringLiteral("wav"));
    QCOMPARE(c.bitRate, 96000);
    QCOMPARE(c.sampleRate, 44100);
    QCOMPARE(c.numChannels, 1);
    QVERIFY(!c.autoGain && !c.echoCancel && !c.noiseSuppress);
    // A second start changes nothing and logs nothing.
    QVERIFY(runTask(f.stt->startRecording(5)).started);
    // Both counts staying at 1 shows that the second call neither restarts the recorder nor
    // subscribes to the levels again, although it reports started.
    QCOMPARE(f.recorder->calls.filter(QStringLiteral("start ")).size(), 1);
    QCOMPARE(f.recorder->calls.filter(QStringLiteral("levels 120")).size(), 1);

    // Two seconds at a peak of 0.5, with readings up to -12 dBFS, pass both the level rule and the
    // WAV rule, so this take reaches the upload.
    f.recorder->wavAtStop = wavOf(2000, 0.5, 0.2);
    f.recorder->sendReading(-20, -12);
    f.nowMs += 2000;
    const SttTranscriptionResult r = runTask(f.stt->stopAndTranscribe(5));
    QVERIFY(r.isSuccess());
    QCOMPARE(r.text, std::optional(QStringLiteral("Hello there")));
    QCOMPARE(r.statusCode, std::optional(200));
    QCOMPARE(r.audioPath, std::optional(path));
    QVERIFY(QFileInfo::exists(path)); // kept for the message's MP3
    const auto uploads = f.provider.transcriptionUploads();
    QCOMPARE(uploads.size(), size_t(1));
    QCOMPARE(uploads[0].model, QStringLiteral("whisper-1"));
    QCOMPARE(uploads[0].fileName, QFileInfo(path).fileName());
    // The upload carries the recorder's bytes unchanged; the MP3 is made later and from the same
    // file.
    QCOMPARE(uploads[0].fileBytes, *f.recorder->wavAtStop);
    QCOMPARE(f.provider.lastRequest()->path, QStringLiteral("/v1/audio/transcriptions"));
    QCOMPARE(f.provider.lastRequest()->headers.value(QStringLiteral("authorization")), QStringLiteral("Bearer sk-stt"));
    // The logged size is that of the raw answer, 26 bytes here, blanks included, while the snippet
    // and the returned text are trimmed. Counting characters gives bytes because the text is plain
    // ASCII.
    const QString body = QString::fromUtf8(R"({"text":"  Hello there  "})");
    QCOMPARE(f.lines(), (QList<LogLine>{
                            entry("stt_record_start", "Recording started."),
                            entry("stt_record_stop", "Recording stopped."),
                            entry("stt_saved", "Saved recording: " + path),
                            entry("stt_request", "Uploading audio for transcription."),
                            entry("stt_response", QStringLiteral("STT response received (%1 bytes).").arg(body.size()),
                                  200, QStringLiteral("Hello there")),
                        }));

    // Cancel: the take stays, a line is written, a stop afterwards finds nothing.
    QVERIFY(runTask(f.stt->startRecording(6)).started);
    const QString cancelled = f.recorder->currentPath;
    runTask(f.stt->cancelRecording(6));
    QVERIFY(!f.stt->isRecording());
    QVERIFY(QFileInfo::exists(cancelled));
    QCOMPARE(f.lines().last(), entry("stt_record_cancel", "Recording cancelled."));
    // A second cancel and a stop after it must change nothing, so the number of lines is taken
    // first and compared at the end.
    const int before = f.lines().size();
    runTask(f.stt->cancelRecording(6));
    QCOMPARE(runTask(f.stt->stopAndTranscribe(6)).error, std::optional(QStringLiteral("Not recording.")));
    QCOMPARE(f.lines().size(), before);
}

void TestSttService::stopFailures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("resultError");
    QTest::addColumn<QStringList>("logged"); // after "Recording stopped." or before it ("!" prefix)
    // When the recorder's stop fails it gives no path, so the service goes on with the path from
    // the start. The file there is empty, which gives a second error after the first.
    QTest::newRow("stop fails, start path used") << "stop fails" << "Recording file empty."
                                                 << QStringList{"!Recording stop failed: device lost", "Recording file empty: %1"};
    QTest::newRow("file missing") << "missing" << "Recording file missing." << QStringList{"Recording file missing: %1"};
    QTest::newRow("file empty") << "empty" << "Recording file empty." << QStringList{"Recording file empty: %1"};
}

void TestSttService::stopFailures()
{
    QFETCH(QString, kind);
    QFETCH(QString, resultError);
    QFETCH(QStringList, logged);
    SttFixture f;
    f.useOpenAi();
    QVERIFY(runTask(f.stt->startRecording(5)).started);
    const QString path = f.recorder->currentPath;
    // The kind "empty" needs no branch: the recorder is left as it is, and the test expects a file
    // without content from it. For "missing" the bytes are reset too, so that the stop does not
    // write the file again.
    if (kind == QLatin1String("stop fails")) {
        f.recorder->stopFailure = QStringLiteral("device lost");
    } else if (kind == QLatin1String("missing")) {
        f.recorder->wavAtStop.reset();
        QFile::remove(path);
    }
    f.nowMs += 2000;
    const SttTranscriptionResult r = runTask(f.stt->stopAndTranscribe(5));
    QCOMPARE(r.error, std::optional(resultError));
    QVERIFY(!r.text);
    QList<LogLine> expected;
    // Two passes put the lines around "Recording stopped.": those marked "!" go before it, the
    // others after. The first row gives started, stop failed, stopped, file empty.
    for (const QString &l : logged) {
        if (l.startsWith(QLatin1Char('!')))
            expected.append(error(l.mid(1)));
    }
    expected.append(entry("stt_record_stop", "Recording stopped."));
    for (const QString &l : logged) {
        if (!l.startsWith(QLatin1Char('!')))
            expected.append(error(l.arg(path)));
    }
    QCOMPARE(r.audioPath, std::optional(path));
    expected.prepend(entry("stt_record_start", "Recording started."));
    QCOMPARE(f.lines(), expected);
    // A take with no usable file must not be sent to the provider.
    QVERIFY(f.provider.requests().empty());
}

void TestSttService::levelRule_data()
{
    QTest::addColumn<int>("lengthMs");
    QTest::addColumn<QList<double>>("levels"); // current/max pairs flattened
    QTest::addColumn<bool>("kept");
    QTest::addColumn<QString>("peakText");
    const QList<double> loud{-20, -12};
    // The loudness a take needs falls with its length: -50 dBFS is dropped at 1 s and kept at 2 s,
    // -60 is dropped at 2 s, and -70 is kept at 5 s. At 300 ms even -12 does not help.
    QTest::newRow("300 ms, loud") << 300 << loud << false << "-12.0";
    QTest::newRow("2 s at -50 dBFS") << 2000 << QList<double>{-50, -50} << true << "";
    QTest::newRow("2 s at -60 dBFS") << 2000 << QList<double>{-62, -60} << false << "-60.0";
    // Here the current value, -50, is above the max value, -51, and -50.0 is logged: the peak is
    // taken over both numbers of a reading.
    QTest::newRow("1 s at -50 dBFS") << 1000 << QList<double>{-50, -51} << false << "-50.0";
    QTest::newRow("5 s at -70 dBFS") << 5000 << QList<double>{-70, -70} << true << "";
    QTest::newRow("zero readings ignored, loud later") << 2000 << QList<double>{0, 0, -30, -25} << true << "";
}

void TestSttService::levelRule()
{
    QFETCH(int, lengthMs);
    QFETCH(QList<double>, levels);
    QFETCH(bool, kept);
    QFETCH(QString, peakText);
    SttFixture f;
    f.useOpenAi();
    f.provider.setTranscriptionAnswer(answer(200, R"({"text":"ok"})"));
    // Loud enough and long enough for the WAV rule: only the readings decide.
    const QByteArray wav = wavOf(std::max(lengthMs, 1000), 0.5, 0.2);
    QList<std::pair<double, double>> pairs;
    // Takes the flat list two at a time; a last value without a partner would be left out.
    for (qsizetype i = 0; i + 1 < levels.size(); i += 2)
        pairs.append({levels[i], levels[i + 1]});
    const SttTranscriptionResult r = f.take(lengthMs, wav, pairs);
    // audioPath is set for a discarded take as well, although the file it names has been deleted.
    const QString path = *r.audioPath;
    QCOMPARE(r.isSuccess(), kept);
    QCOMPARE(QFileInfo::exists(path), kept);
    if (!kept) {
        QCOMPARE(r.error, std::optional(QStringLiteral("Recording too short or silent.")));
        // The logged length comes from the clock and the size from the file. In the 300 ms row the
        // line says 300ms while the WAV holds 1,000 ms, so it has 32,000 bytes of samples plus its
        // header.
        QCOMPARE(f.lines().last(), entry("stt_discard_short_silent",
                                         QStringLiteral("Discarded short/silent audio: %1 (%2ms, peakDb %3, bytes %4)")
                                             .arg(path)
                                             .arg(lengthMs)
                                             .arg(peakText)
                                             .arg(wav.size())));
        QVERIFY(f.provider.requests().empty());
    }
}

void TestSttService::wavRule_data()
{
    QTest::addColumn<QByteArray>("wav");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<QString>("detail"); // the logged "(...)" of a discard
    // The WAV rule weighs length against loudness too: the same rms of 0.015 is dropped at 1 s and
    // kept at 2 s, and at 5 s even silence is kept. The 300 ms row is dropped although it is loud.
    QTest::newRow("1 s, peak 0.04, rms 0.015") << wavOf(1000, 0.04, 0.015) << false << "1000ms, peak 0.0400, rms 0.0150";
    QTest::newRow("2 s, peak 0.03, rms 0.015") << wavOf(2000, 0.03, 0.015) << true << "";
    QTest::newRow("2 s, peak 0.01, rms 0.005") << wavOf(2000, 0.01, 0.005) << false << "2000ms, peak 0.0100, rms 0.0050";
    QTest::newRow("5 s, silent") << wavOf(5000, 0, 0) << true << "";
    QTest::newRow("300 ms, loud") << wavOf(300, 0.8, 0.8) << false << "300ms, peak 0.8000, rms 0.8000";
    WavSpec b24(1, 24);
    QTest::newRow("24-bit, 2 s, loud") << wavOf(2000, 0.5, 0.25, b24) << true << "";
    QTest::newRow("24-bit, 2 s, quiet") << wavOf(2000, 0.01, 0.005, b24) << false << "2000ms, peak 0.0100, rms 0.0050";
    WavSpec b8(1, 8);
    // 8-bit WAV samples are unsigned with silence at 128. A reader that did not subtract this
    // would find a loud signal, so the expected peak of 0.0000 checks the centring. The next row
    // shows that silence is kept from 3 s on.
    QTest::newRow("8-bit silence, 2 s") << wavOf(2000, 0, 0, b8) << false << "2000ms, peak 0.0000, rms 0.0000";
    QTest::newRow("8-bit silence, 3 s") << wavOf(3000, 0, 0, b8) << true << "";
    WavSpec f32(3, 32);
    QTest::newRow("float, 2 s, quiet") << wavOf(2000, 0.01, 0.005, f32) << false << "2000ms, peak 0.0100, rms 0.0050";
    WavSpec f64(3, 64);
    QTest::newRow("double, 2 s, loud") << wavOf(2000, 0.5, 0.25, f64) << true << "";
    // Format 6 holds A-law samples, which are not measured: peak and rms are logged as -1. Length
    // alone decides then, and the two rows sit on either side of the limit of 1,200 ms.
    WavSpec alaw(6, 8);
    QTest::newRow("format 6, 1,199 ms") << wavOf(1199, 0.5, 0.5, alaw) << false << "1199ms, peak -1.0000, rms -1.0000";
    QTest::newRow("format 6, 1,200 ms") << wavOf(1200, 0.5, 0.5, alaw) << true << "";
    // RIFF chunks start at even offsets, so the three bytes "abc" are followed by a pad byte. A
    // reader that forgot it would look for the next chunk one byte early and miss fmt.
    const WavSpec odd = WavSpec().withLeadingChunk("LIST", "abc");
    QTest::newRow("odd chunk before fmt, quiet") << wavOf(2000, 0.01, 0.005, odd) << false
                                                 << "2000ms, peak 0.0100, rms 0.0050";
    QTest::newRow("odd chunk before fmt, loud") << wavOf(2000, 0.5, 0.25, odd) << true << "";
}

void TestSttService::wavRule()
{
    QFETCH(QByteArray, wav);
    QFETCH(bool, kept);
    QFETCH(QString, detail);
    SttFixture f;
    f.useOpenAi();
    f.provider.setTranscriptionAnswer(answer(200, R"({"text":"ok"})"));
    // Readings of exactly 0 do not count: the WAV rule judges the take.
    const SttTranscriptionResult r = f.take(5000, wav, {{0, 0}});
    const QString path = *r.audioPath;
    QCOMPARE(r.isSuccess(), kept);
    QCOMPARE(QFileInfo::exists(path), kept);
    if (!kept) {
        QCOMPARE(r.error, std::optional(QStringLiteral("Recording too short or silent.")));
        // The text says "WAV" where the level rule says "audio", so the log tells which rule
        // dropped the take.
        QCOMPARE(f.lines().last(),
                 entry("stt_discard_short_silent", QStringLiteral("Discarded short/silent WAV: %1 (%2)").arg(path, detail)));
    }
}

void TestSttService::wavReader()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.wav"));
    const WavSpec wavFormat = WavSpec(1, 24, 2, 8000).withLeadingChunk("junk", "x");
    // 2 * 8000 * 3 / 2 + 1 = 24,001 samples: 1.5 s of stereo and one sample over, so the data ends
    // in the middle of a frame.
    QVERIFY(AudioFixtures::writeFile(path, AudioFixtures::wav(std::vector<double>(2 * 8000 * 3 / 2 + 1, 0.25), wavFormat)));
    const auto info = WavReader::readWavInfo(path);
    QVERIFY(info);
    QCOMPARE(info->audioFormat, 1);
    QCOMPARE(info->bitsPerSample, 24);
    QCOMPARE(info->byteRate, qint64(8000 * 6));
    QCOMPARE(info->blockAlign, qint64(6));
    // The RIFF header takes 12 bytes, the junk chunk 8 and its one byte with padding 2, fmt 8 and
    // 16, and the data header 8, so the samples start at 54.
    QCOMPARE(info->dataOffset, qint64(12 + 8 + 2 + 8 + 16 + 8));
    QCOMPARE(info->dataSize, qint64((2 * 8000 * 3 / 2 + 1) * 3));
    // 24,001 * 3 = 72,003 bytes at 48,000 bytes per second.
    QCOMPARE(info->durationMs(), qint64(1500)); // 1500.06 rounds down
    const auto stats = WavReader::measureAmplitudeStats(path, *info);
    QVERIFY(stats);
    // With one constant value in the samples, peak and rms must be equal. The tolerance takes up
    // the rounding to 24 bits.
    QVERIFY(qAbs(stats->peak - 0.25) < 1e-6);
    QVERIFY(qAbs(stats->rms - 0.25) < 1e-6);

    // Not RIFF, not WAVE, no data chunk, a short fmt chunk, a byte rate of 0.
    QByteArray good = AudioFixtures::wav(std::vector<double>(100, 0.1));
    // Writes the bytes over the same file and tells whether the reader turns them down. The
    // callers change a copy of good, because replace() works in place.
    const auto rejects = [&](QByteArray bytes) {
        AudioFixtures::writeFile(path, bytes);
        return !WavReader::readWavInfo(path);
    };
    QVERIFY(rejects(QByteArray(good).replace(0, 4, "RIFX")));
    QVERIFY(rejects(QByteArray(good).replace(8, 4, "WAVF")));
    // 36 bytes end right after the fmt chunk, 12 + 8 + 16, so there is no data chunk.
    QVERIFY(rejects(good.left(36)));
    // The fmt size at offset 16 becomes 14 instead of 16. The length is passed along because the
    // bytes contain zeros, at which a plain C string would end.
    QVERIFY(rejects(QByteArray(good).replace(16, 4, QByteArray("\x0e\x00\x00\x00", 4))));
    QVERIFY(rejects(QByteArray(good).replace(28, 4, QByteArray(4, '\0'))));
    // An id whose first byte is not ASCII must not pass for "data". The a is written as \x61
    // because a plain a after \xc4 would be read as another hex digit.
    QVERIFY(rejects(QByteArray(good).replace(36, 4, "\xc4\x61ta")));
    // The untouched bytes are accepted, so the refusals above come from the one change made in
    // each.
    QVERIFY(!rejects(good));
}

void TestSttService::cancelledTakeIsJudgedByTheNextCleanUp()
{
    SttFixture f;
    f.useOpenAi();
    f.provider.setTranscriptionAnswer(answer(200, R"({"text":"ok"})"));
    // Two cancelled takes: one too short, one long and loud.
    QVERIFY(runTask(f.stt->startRecording(5)).started);
    const QString shortTake = f.recorder->currentPath;
    // The test writes the take's content itself, since a cancel does not bring the bytes that a
    // stop would.
    AudioFixtures::writeFile(shortTake, wavOf(200, 0.5, 0.3));
    runTask(f.stt->cancelRecording(5));
    QVERIFY(runTask(f.stt->startRecording(5)).started);
    const QString longTake = f.recorder->currentPath;
    AudioFixtures::writeFile(longTake, wavOf(2000, 0.5, 0.3));
    runTask(f.stt->cancelRecording(5));
    // Files that are not audio are left alone.
    const QString other = QDir(SttService::recordingFolder()).filePath(QStringLiteral("stt_notes.txt"));
    AudioFixtures::writeFile(other, "x");
    // The second start has already run with the short take in the folder and it is still there:
    // neither a start nor a cancel cleans up. That is left to the stop in take() below.
    QVERIFY(QFileInfo::exists(shortTake) && QFileInfo::exists(longTake));

    const SttTranscriptionResult r = f.take(2000, wavOf(2000, 0.5, 0.3), {{-20, -20}});
    QVERIFY(r.isSuccess());
    QVERIFY(!QFileInfo::exists(shortTake));
    QVERIFY(QFileInfo::exists(longTake));
    QVERIFY(QFileInfo::exists(other));
    QVERIFY(QFileInfo::exists(*r.audioPath));
    const QStringList events = f.events();
    // One discard line, for the 200 ms take. It must come before "stt_saved", so old takes are
    // judged before the new one is reported as saved.
    QCOMPARE(events.count(QStringLiteral("stt_discard_short_silent")), 1);
    QVERIFY(events.indexOf(QStringLiteral("stt_discard_short_silent")) < events.indexOf(QStringLiteral("stt_saved")));
}

void TestSttService::configuration_data()
{
    QTest::addColumn<QString>("providerId");
    QTest::addColumn<QString>("baseUrl"); // "@" stands for the stand-in's address
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<QString>("requestPath"); // empty: no request
    QTest::addColumn<QString>("resultError");
    // A provider is accepted by its id or by a name in the address, in either case without regard
    // to capitals. The request path keeps the capitals of the address and loses the slash at its
    // end.
    QTest::newRow("custom id, OpenAI in capitals") << "custom" << "@/OpenAI/v1/" << "whisper-1" << true
                                                   << "/OpenAI/v1/audio/transcriptions" << "";
    QTest::newRow("siliconflow id") << " SiliconFlow " << "@/v1" << "SenseVoice" << true << "/v1/audio/transcriptions" << "";
    QTest::newRow("siliconflow in the address") << "" << "@/SILICONFLOW" << "m" << true << "/SILICONFLOW/audio/transcriptions"
                                                << "";
    QTest::newRow("unknown provider") << "deepseek" << "@/v1" << "whisper-1" << true << ""
                                      << "STT requires OpenAI or SiliconFlow.";
    // A model of blanks counts as none and gives the same message as an unknown provider; a
    // missing key has a message of its own.
    QTest::newRow("no model") << "openai" << "@/v1" << "  " << true << "" << "STT requires OpenAI or SiliconFlow.";
    QTest::newRow("no key") << "openai" << "@/v1" << "whisper-1" << false << "" << "Missing API key.";
}

void TestSttService::configuration()
{
    QFETCH(QString, providerId);
    QFETCH(QString, baseUrl);
    QFETCH(QString, model);
    QFETCH(bool, withKey);
    QFETCH(QString, requestPath);
    QFETCH(QString, resultError);
    SttFixture f;
    const QString url = baseUrl.replace(QLatin1Char('@'), f.provider.baseUrl(QString()));
    // The form in which the service is expected to use and log an address: trimmed and without the
    // slash at the end. The key is filed under this form, so it is found although the settings
    // hold the raw text.
    QString normalized = url.trimmed();
    if (normalized.endsWith(QLatin1Char('/')))
        normalized.chop(1);
    f.configure(providerId, url, model, withKey ? std::optional(QStringLiteral(" sk ")) : std::nullopt, normalized);
    f.provider.setTranscriptionAnswer(answer(200, R"({"text":"hi"})"));
    const QString take = f.t.dir.filePath(QStringLiteral("take.wav"));
    AudioFixtures::writeFile(take, wavOf(1000, 0.5, 0.2));
    // Called without a recording, so neither the recorder nor the two discard rules play a part.
    const SttTranscriptionResult r = runTask(f.stt->transcribeFile(take, 9));
    const auto lines = f.lines();
    if (requestPath.isEmpty()) {
        QCOMPARE(r.error, std::optional(resultError));
        QVERIFY(f.provider.requests().empty());
        QCOMPARE(lines, QList<LogLine>{error(resultError)});
        // The remembered address follows the settings even without a configuration.
        QCOMPARE(f.log.loadEntries().front().baseUrl, std::optional(normalized));
        return;
    }
    QCOMPARE(r.text, std::optional(QStringLiteral("hi")));
    QCOMPARE(f.provider.lastRequest()->path, requestPath);
    // The key was stored as " sk " and must be sent without the blanks, as they would spoil the
    // header.
    QCOMPARE(f.provider.lastRequest()->headers.value(QStringLiteral("authorization")), QStringLiteral("Bearer sk"));
    QCOMPARE(f.provider.transcriptionUploads().front().model, model.trimmed());
    QVERIFY(f.provider.transcriptionUploads().front().fileContentType.isEmpty());
    for (const TtsLogEntry &e : f.log.loadEntries()) {
        QCOMPARE(e.baseUrl, std::optional(normalized));
        QCOMPARE(e.model, std::optional(model.trimmed()));
    }
    // The same address does not enable speech synthesis when it only names OpenAI.
    if (providerId == QLatin1String("custom")) {
        // A speech model is set first, so that the refusal below cannot come from a missing model.
        f.t.db->customStatement(QStringLiteral("UPDATE app_settings SET tts_model = 'tts-1'"));
        FakeAudioPlayerFactory players;
        TtsService tts(*f.storage.service, f.settings, f.log, f.timers, nullptr, players.factory());
        QVERIFY(!tts.resolveTtsConfig());
    }
}

void TestSttService::transcriptionAnswers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("siliconTrace");
    QTest::addColumn<QByteArray>("requestId");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("resultError");
    QTest::addColumn<int>("resultStatus"); // 0: none
    QTest::addColumn<QString>("logged");
    QTest::addColumn<int>("loggedStatus");
    // 10 characters before the x's and 2 after them make 512. The log keeps the first 400, which
    // is the opening and 390 x's.
    const QByteArray long401 = QByteArray("{\"error\":\"") + QByteArray(500, 'x') + "\"}";
    const QString cut = QString::fromUtf8(long401.left(400));
    QTest::newRow("401 with request id") << 401 << long401 << QByteArray() << QByteArray(" req-7 ") << ""
                                         << "Transcription failed (401)." << 401
                                         << "STT error 401 (trace req-7): " + cut << 401;
    QTest::newRow("500 without trace") << 500 << QByteArray("boom") << QByteArray() << QByteArray() << ""
                                       << "Transcription failed (500)." << 500 << "STT error 500: boom" << 500;
    const QByteArray niHao = R"({"text":" Ni hao "})";
    // With both headers present the SiliconFlow trace is the one logged; the request id is used
    // when that is absent, as in the 401 row.
    QTest::newRow("both trace headers") << 200 << niHao << QByteArray("sf-1") << QByteArray("req-2") << "Ni hao" << ""
                                        << 200
                                        << QStringLiteral("STT response received (%1 bytes, trace sf-1).").arg(niHao.size())
                                        << 200;
    QTest::newRow("no trace") << 200 << niHao << QByteArray() << QByteArray() << "Ni hao" << "" << 200
                              << QStringLiteral("STT response received (%1 bytes).").arg(niHao.size()) << 200;
    // The server did answer, so the status of 200 is kept next to the error. The same goes for
    // valid JSON that is not an object.
    QTest::newRow("blank text") << 200 << QByteArray(R"({"text":"   "})") << QByteArray() << QByteArray() << ""
                                << "Transcription missing text." << 200 << "Transcription missing text." << 200;
    QTest::newRow("not an object") << 200 << QByteArray("[1]") << QByteArray() << QByteArray() << ""
                                   << "Transcription missing text." << 200 << "Transcription missing text." << 200;
    // An answer that cannot be parsed, or whose text has the wrong type, counts as a failed
    // request: there is no status in the result or in the log.
    QTest::newRow("not JSON") << 200 << QByteArray("Hello") << QByteArray() << QByteArray() << ""
                              << "STT request failed." << 0 << "STT request failed: " << 0;
    QTest::newRow("text not a text") << 200 << QByteArray(R"({"text":5})") << QByteArray() << QByteArray() << ""
                                     << "STT request failed." << 0 << "STT request failed: " << 0;
}

void TestSttService::transcriptionAnswers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, siliconTrace);
    QFETCH(QByteArray, requestId);
    QFETCH(QString, text);
    QFETCH(QString, resultError);
    QFETCH(int, resultStatus);
    QFETCH(QString, logged);
    QFETCH(int, loggedStatus);
    SttFixture f;
    f.useOpenAi();
    FakeProviderServer::TranscriptionAnswer a = answer(status, body);
    a.siliconTraceId = siliconTrace;
    a.requestId = requestId;
    f.provider.setTranscriptionAnswer(a);
    const QString take = f.t.dir.filePath(QStringLiteral("take.wav"));
    AudioFixtures::writeFile(take, wavOf(1000, 0.5, 0.2));
    const SttTranscriptionResult r = runTask(f.stt->transcribeFile(take, 9));
    QCOMPARE(r.text.value_or(QString()), text);
    QCOMPARE(r.isSuccess(), !text.isEmpty());
    QCOMPARE(r.error.value_or(QString()), resultError);
    QCOMPARE(r.statusCode, resultStatus ? std::optional(resultStatus) : std::nullopt);
    // The path comes back on failure too, so the caller still knows which recording was meant.
    QCOMPARE(r.audioPath, std::optional(take));
    const auto lines = f.lines();
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], entry("stt_request", "Uploading audio for transcription."));
    QCOMPARE(lines[1].event, text.isEmpty() ? QStringLiteral("error") : QStringLiteral("stt_response"));
    // An expected text ending in ": " is just the beginning; the reason after it must be there,
    // but its wording is left open.
    if (logged.endsWith(QLatin1String(": ")))
        QVERIFY2(lines[1].message.startsWith(logged) && lines[1].message.size() > logged.size(), qPrintable(lines[1].message));
    else
        QCOMPARE(lines[1].message, logged);
    QCOMPARE(lines[1].status, loggedStatus ? std::optional<qint64>(loggedStatus) : std::nullopt);
    QCOMPARE(lines[1].snippet, text.isEmpty() ? std::nullopt : std::optional(text));
}

void TestSttService::noHeadWithinTheBound()
{
    SttFixture f;
    f.useOpenAi();
    FakeProviderServer::TranscriptionAnswer late = answer(200, R"({"text":"late"})");
    // Three real seconds, far longer than the test needs, because the 60 seconds of the bound pass
    // on the manual timers. The answer must not arrive before they are moved.
    late.delay = milliseconds(3000);
    f.provider.setTranscriptionAnswer(late);
    const QString take = f.t.dir.filePath(QStringLiteral("take.wav"));
    AudioFixtures::writeFile(take, wavOf(1000, 0.5, 0.2));
    auto task = f.stt->transcribeFile(take, 9);
    // The manual timers may be moved once the request is out; before that the wait for the head
    // might not have begun.
    QTRY_COMPARE(f.provider.requests().size(), size_t(1));
    // One millisecond short of the bound nothing may have happened. Draining the events gives a
    // timeout that fired too early the chance to show up as a second line.
    f.timers.advance(SttService::kHeadTimeout - milliseconds(1));
    drainEvents();
    QCOMPARE(f.lines().size(), 1);
    f.timers.advance(milliseconds(1));
    const SttTranscriptionResult r = runTask(std::move(task));
    QCOMPARE(r.error, std::optional(QStringLiteral("STT request failed.")));
    QCOMPARE(f.lines().last(), error(QStringLiteral("STT request failed: no answer within 60 seconds.")));
}

void TestSttService::stalledBody()
{
    SttFixture f;
    f.useOpenAi();
    FakeProviderServer::TranscriptionAnswer stalling = answer(200, R"({"text":"never whole"})");
    // The head is sent at once and the body held back, so the first bound is met and the second
    // one has to end the request.
    stalling.stallAfterHead = milliseconds(5000);
    f.provider.setTranscriptionAnswer(stalling);
    const QString take = f.t.dir.filePath(QStringLiteral("take.wav"));
    AudioFixtures::writeFile(take, wavOf(1000, 0.5, 0.2));
    auto task = f.stt->transcribeFile(take, 9);
    // The head came: the bound on each silence replaced the bound on the
    // wait for the head (a second timer, after the one of the head's wait).
    QTRY_VERIFY(f.timers.startedCount() >= 2);
    // Moving the time before the second timer runs would trip the bound for the head, and the
    // message would be "no answer within 60 seconds" instead.
    f.timers.advance(SttService::kBodyStallTimeout);
    const SttTranscriptionResult r = runTask(std::move(task));
    QCOMPARE(r.error, std::optional(QStringLiteral("STT request failed.")));
    QCOMPARE(f.lines().last(), error(QStringLiteral("STT request failed: no answer data for 60 seconds.")));
}

// Runs the tests on a QCoreApplication, so no display is needed. The include below is required
// because a class with Q_OBJECT is defined in this .cpp.
QTEST_GUILESS_MAIN(TestSttService)
#include "tst_stt_service.moc"
