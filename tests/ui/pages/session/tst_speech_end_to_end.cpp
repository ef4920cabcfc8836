// Speech as users meet it on the session screen, through a real sound
// server: the Qt Multimedia player plays into a virtual speaker whose sound
// the test records, and the recorder takes a virtual microphone that the test
// speaks into. The provider stand-in synthesises and transcribes.
#include "ui/pages/page_fixture.h"

#include "db/app_database.h"
#include "services/tutoring/course_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/tutoring/session_service.h"
#include "services/shell/settings_repository.h"
#include "services/speech/stt_service.h"
#include "services/speech/tts_log_repository.h"
#include "services/speech/tts_service.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "support/fake_provider_chat.h"
#include "support/fake_provider_server.h"
#include "support/study_fixture.h"
#include "support/tone_scan.h"
#include "support/virtual_sound.h"
#include "ui/pages/session/tutor_live_speech.h"
#include "ui/pages/session/tutor_session_page.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QSignalSpy>
#include <QtEndian>

#include <cmath>

using namespace std::chrono_literals;

namespace {

using ToneScan::Tone;

// Bounds against a hang only: every wait ends as soon as its condition holds.
constexpr int kSpeechE2eWaitMs = 60000;
const std::vector<Tone> kSpeechE2eAnswerTones{{440, 1200}, {660, 1200}, {880, 1200}};
const std::vector<Tone> kSpeechE2eSpokenTones{{440, 400}, {660, 400}, {880, 400}};
// Sent after the words so that everything said has reached the take's file
// (the file is written through a buffer) before the button is let go.
constexpr int kSpeechE2eTrailingSilenceBytes = 64 * 1024;

// What a WAV file's header says, and where its samples lie.
struct SpeechE2eWav {
    bool ok = false;
    int formatTag = 0, channels = 0, sampleRate = 0, byteRate = 0, blockAlign = 0, bits = 0;
    quint32 riffSize = 0, dataSize = 0;
    QByteArray data;
};

SpeechE2eWav speechE2eReadWav(const QByteArray &bytes)
{
    SpeechE2eWav w;
    if (bytes.size() < 44 || !bytes.startsWith("RIFF") || bytes.mid(8, 8) != "WAVEfmt " || bytes.mid(36, 4) != "data")
        return w;
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    w.riffSize = qFromLittleEndian<quint32>(p + 4);
    w.formatTag = qFromLittleEndian<quint16>(p + 20);
    w.channels = qFromLittleEndian<quint16>(p + 22);
    w.sampleRate = int(qFromLittleEndian<quint32>(p + 24));
    w.byteRate = int(qFromLittleEndian<quint32>(p + 28));
    w.blockAlign = qFromLittleEndian<quint16>(p + 32);
    w.bits = qFromLittleEndian<quint16>(p + 34);
    w.dataSize = qFromLittleEndian<quint32>(p + 40);
    w.data = bytes.mid(44);
    w.ok = true;
    return w;
}

// The MP3 decoded by the ffmpeg program to 16-bit mono PCM at `rate`.
QByteArray speechE2eDecodeMp3(const QString &path, int rate)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                                            QStringLiteral("-f"), QStringLiteral("s16le"), QStringLiteral("-ac"),
                                            QStringLiteral("1"), QStringLiteral("-ar"), QString::number(rate),
                                            QStringLiteral("-")});
    if (!ffmpeg.waitForFinished(kSpeechE2eWaitMs) || ffmpeg.exitCode() != 0)
        return {};
    return ffmpeg.readAllStandardOutput();
}

QByteArray speechE2eRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The takes in the recordings folder of this run.
QStringList speechE2eTakes()
{
    QStringList takes;
    QDirIterator it(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/stt_tmp"), {QStringLiteral("stt_*.wav")},
                    QDir::Files);
    while (it.hasNext())
        takes << it.next();
    return takes;
}

// One reveal moment of live speech: what the test saw and when.
struct SpeechE2eReveal {
    qint64 atMs = 0;
    int chunk = 0; // the chunk that starts here (from 1), else 0
    bool playing = false;
    int shown = 0;
    int tokens = 0;
    int durationMs = 0;
    QString display;
};

// A student signed in with a course open on the session screen, the
// provider stand-in for answers, speech and transcription, and the sound
// server's speaker and microphone behind Qt Multimedia.
struct SpeechE2eWorld {
    VirtualSound &sound;
    QTemporaryDir work;
    AppFixture f;
    FakeProviderServer provider;
    QTemporaryDir courseDir;
    CourseVersion version;
    CourseNode node;

    explicit SpeechE2eWorld(VirtualSound &sound)
        : sound(sound)
        , f(QLocale(QLocale::English), [this](AppServicesOptions &options) {
              // The system's player and recorder; only the last chunk's copy
              // stays out of the documents folder.
              options.lastChunkFolder = work.filePath(QStringLiteral("last"));
          })
    {
        const StudyFixture::StudentCourse course = StudyFixture::signInWithFractionsCourse(
            f.server, *f.app->auth(), services(), courseDir.path(), provider.baseUrl());
        version = course.version;
        node = course.node;
        configure();
    }

    AppServices &services() { return f.app->services(); }
    AppDatabase &db() { return services().database(); }

    void configure(int leadMs = 300)
    {
        SettingsUpdate u = StudyFixture::speechSettings(*f.app->settings(), provider.baseUrl(), work, 0, leadMs);
        u.sttModel = QStringLiteral("whisper-1");
        u.sttAutoSend = false;
        u.timeoutSeconds = 30;
        f.app->settings()->update(u);
    }

    qint64 newSession()
    {
        const qint64 id = services().sessionService().createSession(version.id, node.kpKey,
                                                                     f.app->auth()->currentUser()->id);
        addMessage(id, QStringLiteral("assistant"), QStringLiteral("Hello."));
        return id;
    }

    qint64 addMessage(qint64 sessionId, const QString &role, const QString &content)
    {
        ChatMessagesCompanion row = ChatMessagesCompanion::insert(sessionId, role, content);
        row.action = QStringLiteral("learn");
        return db().insert(row);
    }

    std::optional<ChatMessage> message(qint64 sessionId, qint64 messageId)
    {
        return StudyFixture::findMessage(db(), sessionId, messageId);
    }

    std::unique_ptr<ChatSessionPage> open(qint64 sessionId, bool live)
    {
        return StudyFixture::openSessionScreen(sessionId, version, node, live, kSpeechE2eWaitMs);
    }

    int speechRequests() const { return StudyFixture::speechRequests(provider); }

    // The speech log's lines of a session, as "event: message".
    QStringList speechLog(qint64 sessionId)
    {
        QStringList lines;
        for (const TtsLogEntry &entry : services().ttsLogRepository().loadEntries())
            if (entry.sessionId == sessionId)
                lines << entry.event + QStringLiteral(": ") + entry.message;
        return lines;
    }

    // Starts recording what the speaker plays; true once sound flows.
    bool listen()
    {
        if (!sound.startListening())
            return false;
        QElapsedTimer t;
        t.start();
        while (sound.heard().isEmpty() && t.elapsed() < kSpeechE2eWaitMs)
            QTest::qWait(10);
        return !sound.heard().isEmpty();
    }

    // What the speaker played since listen(), once the last `silentMs` of it
    // were silence.
    QByteArray heardUntilQuiet(int silentMs = 600)
    {
        const qsizetype tail = qsizetype(VirtualSound::kBytesPerSecond) * silentMs / 1000;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < kSpeechE2eWaitMs) {
            const QByteArray heard = sound.heard();
            if (heard.size() > tail && ToneScan::segments(heard.right(tail), VirtualSound::kRate).empty())
                break;
            QTest::qWait(20);
        }
        sound.stopListening();
        return sound.heard();
    }
};

std::unique_ptr<QTemporaryDir> speechE2eRuntime;
std::unique_ptr<VirtualSound> speechE2eSound;
std::unique_ptr<SpeechE2eWorld> speechE2eWorld;

} // namespace

class TestSpeechEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void anAnswerInChunksIsHeardInStepWithItsText();
    void savedMessageAudioIsHeardAgain();
    void pressToTalkTakeBecomesTranscriptAndMp3();
    void microphoneLostMidTake_data();
    void microphoneLostMidTake();
};

void TestSpeechEndToEnd::initTestCase()
{
    // Takes go to the runtime folder: this run's own, so that another test's
    // clean-up of takes never meets ours.
    speechE2eRuntime = std::make_unique<QTemporaryDir>();
    QVERIFY(speechE2eRuntime->isValid());
    QFile::setPermissions(speechE2eRuntime->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(speechE2eRuntime->path()));
    speechE2eSound = std::make_unique<VirtualSound>();
    if (!speechE2eSound->failure().isEmpty())
        QSKIP(qPrintable(QStringLiteral("no sound server can run here: ") + speechE2eSound->failure()));
    speechE2eSound->useInThisProcess();
    speechE2eWorld = std::make_unique<SpeechE2eWorld>(*speechE2eSound);
}

void TestSpeechEndToEnd::cleanupTestCase()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    speechE2eWorld.reset();
    speechE2eSound.reset();
    speechE2eRuntime.reset();
}

void TestSpeechEndToEnd::init()
{
    speechE2eWorld->configure();
    QVERIFY(speechE2eSound->restoreMicrophone());
    QTRY_VERIFY_WITH_TIMEOUT(!QMediaDevices::audioInputs().isEmpty(), kSpeechE2eWaitMs);
    SnackBarHost::instance().reset();
}

void TestSpeechEndToEnd::anAnswerInChunksIsHeardInStepWithItsText()
{
    SpeechE2eWorld &w = *speechE2eWorld;
    constexpr int kLeadMs = 300;
    w.configure(kLeadMs);
    std::vector<FakeProviderServer::SpeechAnswer> answers;
    QByteArray joined;
    for (const Tone &tone : kSpeechE2eAnswerTones) {
        // As synthesis answers come: each tells its length before it plays.
        answers.push_back(FakeProviderServer::SpeechAnswer{200, ToneScan::mp3(tone, true), {}, 0ms, false});
        joined += answers.back().body;
    }
    w.provider.setSpeechAnswers(answers);
    const qint64 session = w.newSession();
    auto page = w.open(session, true);
    const qint64 answer = w.addMessage(session, QStringLiteral("assistant"), QString());
    TutorLiveSpeech &speech = page->liveSpeech();
    QSignalSpy committed(&speech, &TutorLiveSpeech::committed);

    // The first part is long enough to be cut at once; the second is fetched
    // ahead while the first plays; the third comes with the end of the answer.
    QString first;
    for (int i = 0; i < 160; ++i)
        first += QStringLiteral("Two halves make %1. ").arg(i % 10);
    const QString second = QStringLiteral("Then the second part follows here. ");
    const QString third = QStringLiteral("A third part closes the answer.");
    const QStringList chunks{first, second, third};

    QElapsedTimer clock;
    clock.start();
    QList<SpeechE2eReveal> moments;
    int starts = 0;
    bool wasPlaying = false;
    const auto look = [&] {
        SpeechE2eReveal m{clock.elapsed(), 0, speech.ttsPlaying(), speech.wordTokensShown(),
                          speech.wordTokenCount(), speech.wordDurationMs(), speech.displayBuffer()};
        if (m.playing && !wasPlaying)
            m.chunk = ++starts;
        wasPlaying = m.playing;
        moments.append(m);
    };
    // Every change of the speech flags is seen as it happens; the reveal in
    // between, as often as the event loop allows.
    QObject observer; // goes before what it fills
    connect(&speech, &TutorLiveSpeech::changed, &observer, look);
    QTimer sampler;
    sampler.setInterval(5);
    connect(&sampler, &QTimer::timeout, &observer, look);
    sampler.start();

    QVERIFY(w.listen());
    speech._prepareTts();
    speech._handleAssistantMessageCreated(answer);
    speech._handleTtsChunk(first);
    speech._handleTtsChunk(second);
    QTRY_VERIFY_WITH_TIMEOUT(w.speechRequests() >= 2, kSpeechE2eWaitMs);
    speech._handleTtsChunk(third);
    speech._flushTts();
    QTRY_VERIFY_WITH_TIMEOUT(speech.finalWriteDone(), kSpeechE2eWaitMs);
    // The last chunk may still wait for its turn on a loaded machine: listen
    // until it has played, not for a pause between chunks.
    QTRY_VERIFY_WITH_TIMEOUT(starts == 3 && !speech.ttsPlaying(), kSpeechE2eWaitMs);
    sampler.stop();
    const QByteArray heard = w.heardUntilQuiet();

    // Heard: the three chunks in order.
    const QString wrongSound =
        ToneScan::heardMismatch(ToneScan::segments(heard, VirtualSound::kRate, kSpeechE2eWaitMs), kSpeechE2eAnswerTones, 0.03, 120);
    QVERIFY2(wrongSound.isEmpty(), qPrintable(wrongSound));
    QCOMPARE(w.speechRequests(), 3);
    QCOMPARE(committed.size(), 1);
    QCOMPARE(w.message(session, answer)->content, first + second + third);
    QCOMPARE(speechE2eRead(TtsService::buildMessageAudioPath(w.work.filePath(QStringLiteral("audio")), answer)), joined);

    // Seen: each chunk starts with the duration of its audio and the lead's
    // share of its tokens; the reveal then grows, never ahead of the audio,
    // and a chunk's text is whole before the next one starts.
    QCOMPARE(starts, 3);
    QString before;
    for (int c = 1; c <= 3; ++c) {
        const auto start = std::find_if(moments.begin(), moments.end(), [c](const SpeechE2eReveal &m) { return m.chunk == c; });
        QVERIFY(start != moments.end());
        const QStringList tokens = TutorLiveSpeech::_tokenizeForStreaming(chunks[c - 1]);
        QCOMPARE(start->tokens, int(tokens.size()));
        QVERIFY2(std::abs(start->durationMs - kSpeechE2eAnswerTones[size_t(c - 1)].durationMs) <= 80,
                 qPrintable(QString::number(start->durationMs)));
        const int atOnce = int(std::floor(double(kLeadMs) / start->durationMs * tokens.size()));
        QCOMPARE(start->shown, atOnce);
        QCOMPARE(start->display, before + tokens.mid(0, atOnce).join(QString()));
        int last = atOnce;
        bool between = false;
        for (auto m = start; m != moments.end() && m->playing && (m == start || m->chunk == 0); ++m) {
            QVERIFY2(m->shown >= last, "the reveal went back");
            // At most one tick's token and the time the test took to look.
            const double due = double(m->atMs - start->atMs + kLeadMs + 50) / m->durationMs * tokens.size();
            QVERIFY2(m->shown <= int(std::floor(due)) + 1,
                     qPrintable(QStringLiteral("chunk %1: %2 tokens after %3 ms").arg(c).arg(m->shown).arg(m->atMs - start->atMs)));
            QCOMPARE(m->display, before + tokens.mid(0, m->shown).join(QString()));
            between = between || (m->shown > atOnce && m->shown < tokens.size());
            last = m->shown;
        }
        QVERIFY2(between, "the text came all at once");
        before += chunks[c - 1];
    }
    QCOMPARE(speech.displayBuffer(), first + second + third);
}

void TestSpeechEndToEnd::savedMessageAudioIsHeardAgain()
{
    SpeechE2eWorld &w = *speechE2eWorld;
    const qint64 session = w.newSession();
    const qint64 answer = w.addMessage(session, QStringLiteral("assistant"), QStringLiteral("Three tones."));
    const QString folder = w.work.filePath(QStringLiteral("audio"));
    QDir().mkpath(folder);
    QByteArray joined;
    for (const Tone &tone : kSpeechE2eAnswerTones)
        joined += ToneScan::mp3(tone, false);
    StudyFixture::writeFileOrDie(TtsService::buildMessageAudioPath(folder, answer), joined);
    auto page = w.open(session, false);
    QTRY_VERIFY_WITH_TIMEOUT(!page->audioPathFor(answer).isEmpty(), kSpeechE2eWaitMs);

    QList<TtsPlaybackState> states;
    QObject observer; // goes before what it fills
    connect(&w.services().ttsService(), &TtsService::playbackStream, &observer,
            [&states](const TtsPlaybackState &s) { states.append(s); });
    QVERIFY(w.listen());
    page->runMessageAction(answer, QStringLiteral("play"));
    QTRY_VERIFY_WITH_TIMEOUT(!states.isEmpty() && std::any_of(states.begin(), states.end(), [](const TtsPlaybackState &s) { return s.isPlaying; })
                                 && !states.last().messageId,
                             kSpeechE2eWaitMs);
    const QByteArray heard = w.heardUntilQuiet();
    const QString wrongSound =
        ToneScan::heardMismatch(ToneScan::segments(heard, VirtualSound::kRate, kSpeechE2eWaitMs), kSpeechE2eAnswerTones, 0.03, 120);
    QVERIFY2(wrongSound.isEmpty(), qPrintable(wrongSound));

    // Published: the reset, the message at zero, its progress up to the end
    // with the whole file's duration, the end with the message, then idle.
    QCOMPARE(states.first().messageId, std::nullopt);
    QCOMPARE(states.at(1).messageId, std::optional<qint64>(answer));
    QCOMPARE(states.at(1).position, 0ms);
    std::chrono::milliseconds furthest{0};
    std::optional<std::chrono::milliseconds> duration;
    for (qsizetype i = 1; i + 1 < states.size(); ++i) {
        QCOMPARE(states.at(i).messageId, std::optional<qint64>(answer));
        furthest = std::max(furthest, states.at(i).position);
        if (states.at(i).duration)
            duration = states.at(i).duration;
    }
    QVERIFY(duration);
    QVERIFY2(std::abs(duration->count() - 3600) <= 150, qPrintable(QString::number(duration->count())));
    QVERIFY2(furthest.count() >= 3000, qPrintable(QString::number(furthest.count())));
    QVERIFY(!states.at(states.size() - 2).isPlaying);
    QVERIFY(!states.last().isPlaying && !states.last().isPaused);
}

void TestSpeechEndToEnd::pressToTalkTakeBecomesTranscriptAndMp3()
{
    SpeechE2eWorld &w = *speechE2eWorld;
    w.provider.setTranscriptionAnswer({200, QByteArray(R"({"text":"  three rising tones  "})"), {}, {}, 0ms, 0ms});
    const qint64 session = w.newSession();
    auto page = w.open(session, false);
    QVERIFY(page->sttAvailable());
    const qsizetype uploadsBefore = qsizetype(w.provider.transcriptionUploads().size());

    page->sttPointerDown();
    QTRY_VERIFY_WITH_TIMEOUT(page->sttRecording() || !page->sttPressActive(), kSpeechE2eWaitMs);
    QVERIFY2(page->sttRecording(), qPrintable(SnackBarHost::instance().current()));
    const QStringList takes = speechE2eTakes();
    QCOMPARE(takes.size(), 1);
    const QString take = takes.first();
    const QByteArray spoken = ToneScan::pcm(kSpeechE2eSpokenTones, VirtualSound::kRate);
    QVERIFY(w.sound.feedMicrophone(spoken + QByteArray(kSpeechE2eTrailingSilenceBytes, '\0')));
    // All of it taken (nothing left over for the next take), and what was
    // said is in the file.
    QTRY_VERIFY_WITH_TIMEOUT(w.sound.microphoneDrained() && QFileInfo(take).size() >= 44 + spoken.size(),
                             kSpeechE2eWaitMs);
    page->sttPointerUp(QPointF(10, 10), QRectF(100, 100, 44, 44));
    QTRY_VERIFY_WITH_TIMEOUT(!page->micBusy(), kSpeechE2eWaitMs);
    QCOMPARE(SnackBarHost::instance().current(), QString());
    QCOMPARE(page->inputText(), QStringLiteral("three rising tones"));

    // Sent to the provider: the take as WAV, 16-bit mono at 44.1 kHz as its
    // header says, holding what was said, then silence.
    const auto uploads = w.provider.transcriptionUploads();
    QCOMPARE(qsizetype(uploads.size()), uploadsBefore + 1);
    QCOMPARE(uploads.back().model, QStringLiteral("whisper-1"));
    QCOMPARE(uploads.back().fileName, QFileInfo(take).fileName());
    QCOMPARE(uploads.back().fileBytes, speechE2eRead(take));
    const SpeechE2eWav wav = speechE2eReadWav(uploads.back().fileBytes);
    QVERIFY(wav.ok);
    QCOMPARE(wav.formatTag, 1);
    QCOMPARE(wav.channels, 1);
    QCOMPARE(wav.sampleRate, VirtualSound::kRate);
    QCOMPARE(wav.bits, 16);
    QCOMPARE(wav.blockAlign, 2);
    QCOMPARE(wav.byteRate, VirtualSound::kBytesPerSecond);
    QCOMPARE(qsizetype(wav.dataSize), wav.data.size());
    QCOMPARE(qsizetype(wav.riffSize), wav.data.size() + 36);
    QVERIFY(wav.data.startsWith(spoken));
    QCOMPARE(wav.data.mid(spoken.size()), QByteArray(wav.data.size() - spoken.size(), '\0'));
    const QString wrongTake =
        ToneScan::mismatch(ToneScan::segments(wav.data, wav.sampleRate), kSpeechE2eSpokenTones, 0.02, 30);
    QVERIFY2(wrongTake.isEmpty(), qPrintable(wrongTake));
    const double takeMs = wav.data.size() * 1000.0 / wav.byteRate;

    // Sent as a message: the transcript is stored, and the take becomes the
    // message's MP3, which decodes to the take's length and sound.
    w.provider.chat().queue(ChatScript::deltas(
        {QStringLiteral(R"({"teacher_message":"Heard you.","understanding":"ok","control":{"mode":"LEARN","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null}})")}));
    page->pressSend();
    qint64 student = 0;
    QTRY_VERIFY_WITH_TIMEOUT(!page->isSending(), kSpeechE2eWaitMs);
    for (const ChatMessage &m : w.db().getMessagesForSession(session))
        if (m.role == QLatin1String("user"))
            student = m.id;
    QVERIFY(student > 0);
    QCOMPARE(w.message(session, student)->content, QStringLiteral("three rising tones"));
    const QString mp3 =
        SttService::buildMessageAudioPath(w.services().sttService().resolveAudioBaseDirectory(), student);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(take) && QFileInfo(mp3).size() > 0, kSpeechE2eWaitMs);
    QVERIFY(speechE2eRead(mp3).size() > 1000);
    const QByteArray decoded = speechE2eDecodeMp3(mp3, VirtualSound::kRate);
    const double decodedMs = decoded.size() * 1000.0 / VirtualSound::kBytesPerSecond;
    QVERIFY2(std::abs(decodedMs - takeMs) <= 60, qPrintable(QStringLiteral("%1 ms of MP3 for a take of %2 ms").arg(decodedMs).arg(takeMs)));
    const QString wrongMp3 =
        ToneScan::mismatch(ToneScan::segments(decoded, VirtualSound::kRate), kSpeechE2eSpokenTones, 0.02, 60);
    QVERIFY2(wrongMp3.isEmpty(), qPrintable(wrongMp3));

    // And the student's own voice plays back from the message row: the row
    // follows it from playing to its end.
    QTRY_VERIFY_WITH_TIMEOUT(page->audioPathFor(student) == mp3, kSpeechE2eWaitMs);
    QList<TtsPlaybackState> states;
    QObject observer; // goes before what it fills
    connect(&w.services().ttsService(), &TtsService::playbackStream, &observer,
            [&states](const TtsPlaybackState &s) { states.append(s); });
    const auto describeStates = [&states] {
        QStringList out;
        for (const TtsPlaybackState &s : states)
            out << QStringLiteral("%1/%2ms/%3%4")
                       .arg(s.messageId ? QString::number(*s.messageId) : QStringLiteral("-"))
                       .arg(s.position.count())
                       .arg(s.isPlaying ? QStringLiteral("playing") : QStringLiteral("not playing"))
                       .arg(s.isPaused ? QStringLiteral("/paused") : QString());
        return out.join(QStringLiteral(", "));
    };
    QVERIFY(w.listen());
    page->runMessageAction(student, QStringLiteral("play"));
    const auto playedAt = [&] {
        return std::find_if(states.begin(), states.end(), [&](const TtsPlaybackState &s) {
            return s.isPlaying && s.messageId == std::optional<qint64>(student);
        });
    };
    QTRY_VERIFY2_WITH_TIMEOUT(playedAt() != states.end() && !states.last().messageId, qPrintable(describeStates()),
                              kSpeechE2eWaitMs);
    for (auto s = states.begin(); s != playedAt(); ++s)
        QVERIFY2(s == states.begin() || s->messageId, qPrintable(describeStates()));
    const QString wrongReplay = ToneScan::heardMismatch(
        ToneScan::segments(w.heardUntilQuiet(), VirtualSound::kRate, kSpeechE2eWaitMs), kSpeechE2eSpokenTones, 0.03, 100);
    QVERIFY2(wrongReplay.isEmpty(), qPrintable(wrongReplay));
}

void TestSpeechEndToEnd::microphoneLostMidTake_data()
{
    QTest::addColumn<bool>("spoke");
    QTest::newRow("after the words") << true;
    QTest::newRow("before a word") << false;
}

void TestSpeechEndToEnd::microphoneLostMidTake()
{
    QFETCH(bool, spoke);
    SpeechE2eWorld &w = *speechE2eWorld;
    w.provider.setTranscriptionAnswer({200, QByteArray(R"({"text":"cut short"})"), {}, {}, 0ms, 0ms});
    const qint64 session = w.newSession();
    auto page = w.open(session, false);
    page->setInputText(QStringLiteral("Draft"));
    const qsizetype uploadsBefore = qsizetype(w.provider.transcriptionUploads().size());
    for (const QString &old : speechE2eTakes())
        QFile::remove(old);

    page->sttPointerDown();
    QTRY_VERIFY_WITH_TIMEOUT(page->sttRecording() || !page->sttPressActive(), kSpeechE2eWaitMs);
    QVERIFY2(page->sttRecording(), qPrintable(SnackBarHost::instance().current()));
    const QString take = speechE2eTakes().value(0);
    // Silence only, or words then silence: either way sound reaches the take.
    const QByteArray said = spoke ? ToneScan::pcm(kSpeechE2eSpokenTones, VirtualSound::kRate) : QByteArray();
    QVERIFY(w.sound.feedMicrophone(said + QByteArray(kSpeechE2eTrailingSilenceBytes, '\0')));
    QTRY_VERIFY_WITH_TIMEOUT(w.sound.microphoneDrained() && QFileInfo(take).size() >= 44 + said.size() + 16384,
                             kSpeechE2eWaitMs);
    QVERIFY(w.sound.removeMicrophone());
    // The take ends with its device: its file is complete while the button
    // is still held, holding what was said and silence.
    QTRY_VERIFY_WITH_TIMEOUT(speechE2eReadWav(speechE2eRead(take)).dataSize > 0, kSpeechE2eWaitMs);
    const SpeechE2eWav ended = speechE2eReadWav(speechE2eRead(take));
    QVERIFY(ended.ok);
    QCOMPARE(qsizetype(ended.dataSize), ended.data.size());
    QCOMPARE(qsizetype(ended.riffSize), ended.data.size() + 36);
    QVERIFY(ended.data.startsWith(said));
    QCOMPARE(ended.data.mid(said.size()), QByteArray(ended.data.size() - said.size(), '\0'));
    QVERIFY(page->sttRecording());

    page->sttPointerUp(QPointF(10, 10), QRectF(100, 100, 44, 44));
    QTRY_VERIFY_WITH_TIMEOUT(!page->micBusy(), kSpeechE2eWaitMs);
    const QStringList log = w.speechLog(session);
    QVERIFY2(log.contains(QStringLiteral("error: Recording stop failed: The audio input device was disconnected.")),
             qPrintable(log.join(u'\n')));
    const auto uploads = w.provider.transcriptionUploads();
    if (spoke) {
        // What was said before the loss is transcribed, from the whole file.
        QCOMPARE(page->inputText(), QStringLiteral("Draft cut short"));
        QCOMPARE(qsizetype(uploads.size()), uploadsBefore + 1);
        QCOMPARE(uploads.back().fileBytes, speechE2eRead(take));
        QCOMPARE(SnackBarHost::instance().current(), QString());
    } else {
        QCOMPARE(SnackBarHost::instance().current(), QStringLiteral("Recording too short or silent."));
        QCOMPARE(page->inputText(), QStringLiteral("Draft"));
        QCOMPARE(qsizetype(uploads.size()), uploadsBefore);
        QVERIFY(!QFileInfo::exists(take));
    }

    // Without a microphone the next press fails to start; with one back, it records.
    SnackBarHost::instance().reset();
    page->sttPointerDown();
    QTRY_VERIFY_WITH_TIMEOUT(!page->sttPressActive(), kSpeechE2eWaitMs);
    QCOMPARE(SnackBarHost::instance().current(), QStringLiteral("Recording start failed."));
    QVERIFY(w.sound.restoreMicrophone());
    QTRY_VERIFY_WITH_TIMEOUT(!QMediaDevices::audioInputs().isEmpty(), kSpeechE2eWaitMs);
    page->sttPointerDown();
    QTRY_VERIFY_WITH_TIMEOUT(page->sttRecording(), kSpeechE2eWaitMs);
    page->sttPointerCancel();
    QTRY_VERIFY_WITH_TIMEOUT(!page->micBusy(), kSpeechE2eWaitMs);
}

QTEST_MAIN(TestSpeechEndToEnd)
#include "tst_speech_end_to_end.moc"
