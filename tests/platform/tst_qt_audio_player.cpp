#include "db/app_database.h"
#include "platform/audio_player.h"
#include "platform/timer_source.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/settings_repository.h"
#include "services/speech/tts_log_repository.h"
#include "services/speech/tts_service.h"
#include "support/audio_fixtures.h"
#include "support/fake_key_holder.h"
#include "support/fake_provider_server.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"
#include "support/virtual_sound.h"

#include <QtTest>

namespace {

constexpr int kToneMs = 600;
constexpr int kLongToneMs = 4000;
// The media back end can be slow to answer on a loaded machine (its first use
// in a fresh home also scans its plugins); waits end as soon as it answers.
constexpr int kBackendWaitMs = 30000;

// Loads `path` into `player`; the error text, or none once loaded.
std::optional<QString> loadInto(AudioPlayer &player, const QString &path)
{
    QSignalSpy loaded(&player, &AudioPlayer::loadFinished);
    player.load(path);
    if (loaded.isEmpty() && !loaded.wait(kBackendWaitMs))
        return QStringLiteral("no answer to the load");
    if (!loaded.first().at(0).toBool())
        return loaded.first().at(1).toString();
    return std::nullopt;
}

} // namespace

// The player over Qt Multimedia with real MP3 audio, headless.
class TestQtAudioPlayer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void readsTheDurationOfARealFile();
    void playerWithoutMedia();
    void speechQueueOnTheRealPlayer();
    void replayOfJoinedMessageAudio();

private:
    QTemporaryDir m_dir;
    QString m_tone;
    std::unique_ptr<VirtualSound> m_sound;
};

void TestQtAudioPlayer::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A sound server of its own: Qt's player without one was seen to crash
    // as it was deleted on a loaded machine.
    m_sound = std::make_unique<VirtualSound>();
    if (m_sound->failure().isEmpty())
        m_sound->useInThisProcess();
    else
        qWarning("no sound server: %s", qPrintable(m_sound->failure()));
    m_tone = m_dir.filePath(QStringLiteral("tone.mp3"));
    const QByteArray mp3 = AudioFixtures::mp3Tone(kToneMs);
    QVERIFY(mp3.size() > 1000);
    QVERIFY(AudioFixtures::writeFile(m_tone, mp3));
    auto player = createQtAudioPlayer();
    if (const auto error = loadInto(*player, m_tone))
        QSKIP(qPrintable(QStringLiteral("the media backend cannot start here: ") + *error));
}

void TestQtAudioPlayer::readsTheDurationOfARealFile()
{
    auto player = createQtAudioPlayer();
    QVERIFY(!player->duration());
    QCOMPARE(loadInto(*player, m_tone), std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(player->duration().has_value(), kBackendWaitMs);
    QVERIFY2(qAbs(player->duration()->count() - kToneMs) <= 60, qPrintable(QString::number(player->duration()->count())));
    QCOMPARE(player->processingState(), AudioProcessingState::Ready);

    // Loading a file that is not audio fails the load.
    const QString junk = m_dir.filePath(QStringLiteral("junk.mp3"));
    QVERIFY(AudioFixtures::writeFile(junk, QByteArray(4000, 'x')));
    auto other = createQtAudioPlayer();
    QVERIFY(loadInto(*other, junk).has_value());
}

void TestQtAudioPlayer::playerWithoutMedia()
{
    // Nothing loaded yet: stopping and pausing have nothing to end, playing
    // fails at once, and a load afterwards still plays.
    auto player = createQtAudioPlayer();
    QSignalSpy started(player.get(), &AudioPlayer::playStarted);
    player->setVolume(0.5);
    player->stop();
    player->pause();
    QVERIFY(started.isEmpty());
    QVERIFY(!player->playing());
    QCOMPARE(player->processingState(), AudioProcessingState::Idle);
    QVERIFY(!player->duration());

    player->play();
    QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, kBackendWaitMs);
    QCOMPARE(started.at(0).at(0).toBool(), false);
    QCOMPARE(started.at(0).at(1).toString(), QStringLiteral("no playable media"));

    QCOMPARE(loadInto(*player, m_tone), std::nullopt);
    player->play();
    QTRY_COMPARE_WITH_TIMEOUT(started.size(), 2, kBackendWaitMs);
    QCOMPARE(started.at(1).at(0).toBool(), true);
    player->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!player->playing(), kBackendWaitMs);
}

void TestQtAudioPlayer::speechQueueOnTheRealPlayer()
{
    TempDatabase t;
    SettingsRepository settings{*t.db};
    settings.load();
    TtsLogRepository log{settings, *t.db};
    TempSecureStorage storage;
    FakeProviderServer provider;
    // The first chunk is long enough to be stopped while it plays on a loaded
    // machine; the second is short and plays to its end.
    const QByteArray mp3 = AudioFixtures::mp3Tone(kToneMs);
    std::vector<FakeProviderServer::SpeechAnswer> answers(2);
    answers[0].body = AudioFixtures::mp3Tone(kLongToneMs);
    answers[1].body = mp3;
    provider.setSpeechAnswers(answers);
    t.db->customStatement(QStringLiteral("UPDATE app_settings SET provider_id = 'openai', base_url = ?, tts_model = 'tts-1'"),
                          {provider.baseUrl()});
    runTask(storage.service->writeApiKeyForBaseUrl(provider.baseUrl(), QStringLiteral("sk")));
    TtsService tts(*storage.service, settings, log, TimerSource::system(), nullptr, createQtAudioPlayer,
                   t.dir.filePath(QStringLiteral("docs")));

    // Stopped while it plays: decided as a failure, no second attempt.
    QList<bool> stopped;
    QList<std::optional<std::chrono::milliseconds>> starts;
    tts.enqueue(QStringLiteral("First."), QString(), std::nullopt, [&](bool ok) { stopped.append(ok); },
                [&](std::optional<std::chrono::milliseconds> d) { starts.append(d); }, 1);
    QTRY_COMPARE_WITH_TIMEOUT(starts.size(), 1, kBackendWaitMs);
    QVERIFY(starts[0].has_value());
    QVERIFY2(qAbs(starts[0]->count() - kLongToneMs) <= 60, qPrintable(QString::number(starts[0]->count())));
    runTask(tts.stop(1));
    QTRY_COMPARE_WITH_TIMEOUT(stopped, QList<bool>{false}, kBackendWaitMs);

    // Played to its end: completed. Without a sound server the media backend
    // may decode faster than real time and reach the end before it reports a
    // position past the start mark; such audio counts as played and has no
    // start. So the wall clock proves nothing here, and the start is optional,
    // but never after the end nor without its duration.
    QStringList events;
    tts.enqueue(QStringLiteral("Second."), QString(), std::nullopt,
                [&](bool ok) { events.append(ok ? QStringLiteral("completed") : QStringLiteral("failed")); },
                [&](std::optional<std::chrono::milliseconds> d) {
                    events.append(d && qAbs(d->count() - kToneMs) <= 60 ? QStringLiteral("started")
                                  : d ? QStringLiteral("started with %1 ms").arg(d->count())
                                      : QStringLiteral("started without duration"));
                },
                1);
    QTRY_VERIFY2_WITH_TIMEOUT(events.contains(QStringLiteral("completed")) || events.contains(QStringLiteral("failed")),
                              qPrintable(events.join(u',')), kBackendWaitMs);
    QVERIFY2(events == QStringList{QStringLiteral("completed")}
                 || events == (QStringList{QStringLiteral("started"), QStringLiteral("completed")}),
             qPrintable(events.join(u',')));
    QCOMPARE(QFile(t.dir.filePath(QStringLiteral("docs/tts_last.mp3"))).size(), qint64(mp3.size()));
}

void TestQtAudioPlayer::replayOfJoinedMessageAudio()
{
    TempDatabase t;
    SettingsRepository settings{*t.db};
    settings.load();
    TtsLogRepository log{settings, *t.db};
    TempSecureStorage storage;
    FakeProviderServer provider;
    std::vector<FakeProviderServer::SpeechAnswer> answers(3);
    for (auto &a : answers)
        a.body = AudioFixtures::mp3Tone(kToneMs, false);
    provider.setSpeechAnswers(answers);
    t.db->customStatement(QStringLiteral("UPDATE app_settings SET provider_id = 'openai', base_url = ?, tts_model = 'tts-1'"),
                          {provider.baseUrl()});
    runTask(storage.service->writeApiKeyForBaseUrl(provider.baseUrl(), QStringLiteral("sk")));
    TtsService tts(*storage.service, settings, log, TimerSource::system(), nullptr, createQtAudioPlayer,
                   t.dir.filePath(QStringLiteral("docs")));

    // Three chunks of one message make one file that plays as their sum.
    const QString folder = t.dir.filePath(QStringLiteral("audio"));
    for (const char *text : {"One.", "Two.", "Three."}) {
        const auto chunk = runTask(tts.prefetchAudio(QString::fromLatin1(text), folder, 9, 1));
        QVERIFY(chunk);
        QFile::remove(chunk->file);
    }
    const QString saved = TtsService::buildMessageAudioPath(folder, 9);
    QList<TtsPlaybackState> states;
    connect(&tts, &TtsService::playbackStream, this, [&states](const TtsPlaybackState &s) { states.append(s); });
    runTask(tts.playSavedAudio(9, saved, 1));
    QVERIFY(!states.isEmpty());
    QCOMPARE(states.last().messageId, std::optional<qint64>(9));
    QTRY_VERIFY_WITH_TIMEOUT(!states.last().messageId, kBackendWaitMs);
    const auto played = std::find_if(states.begin(), states.end(), [](const TtsPlaybackState &s) { return s.isPlaying; });
    QVERIFY(played != states.end());
    std::optional<std::chrono::milliseconds> duration;
    for (const TtsPlaybackState &s : states) {
        if (s.duration)
            duration = s.duration;
    }
    QVERIFY(duration);
    QVERIFY2(qAbs(duration->count() - 3 * kToneMs) <= 120, qPrintable(QString::number(duration->count())));
    QVERIFY(!states.last().isPlaying && !states.last().isPaused);
    // The state before the last one still named the message: the end, then the reset.
    QCOMPARE(states.at(states.size() - 2).messageId, std::optional<qint64>(9));
}

QTEST_MAIN(TestQtAudioPlayer)
#include "tst_qt_audio_player.moc"
