/*
 * Checks how TtsService replays saved audio files, using fake players and a clock that moves when
 * a test advances it. A test builds its own ReplayFixture, which records the states emitted on
 * playbackStream, then starts a replay and drives the replay player by hand: progress, duration,
 * end or failure. Most waits go through runTask; where the test has to act while a replay is still
 * pending, markDone wraps the task and sets a flag. The assertions compare recorded states, player
 * calls and, for failures, the log and the timers left running.
 */
#include "support/task_runner.h"
#include "support/tts_playback_printer.h"
#include "support/tts_service_fixture.h"

#include <QtTest>

using std::chrono::milliseconds;

namespace {

struct ReplayFixture : TtsServiceFixture {
    QList<TtsPlaybackState> states;

    ReplayFixture()
    {
        // Connected before a test can start playback, so a replay's first state is recorded too.
        // The lambda captures this, so the fixture has to stay where it was built.
        QObject::connect(&tts, &TtsService::playbackStream, [this](const TtsPlaybackState &s) { states.append(s); });
    }

    // Index 1 is the player used for replays; live speech runs on players.primary().
    FakeAudioPlayer *replay() const { return players.players.at(1).data(); }

    QString savedFile(const QString &name)
    {
        const QString path = t.dir.filePath(name);
        // The file closes when f goes out of scope, so the bytes are written out before the caller
        // uses the path.
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("ID3 saved audio");
        return path;
    }
};

// Builds an expected state from plain millisecond numbers. With the defaults, state(5) means
// message 5 at position zero, length unknown, neither playing nor paused.
TtsPlaybackState state(std::optional<qint64> id, qint64 position = 0, std::optional<qint64> duration = std::nullopt,
                       bool playing = false, bool paused = false)
{
    return TtsPlaybackState{id, milliseconds(position),
                            duration ? std::optional(milliseconds(*duration)) : std::nullopt, playing, paused};
}

// Position zero is part of this value, so a state without a message that still has a position,
// such as the one after the end of audio, does not equal it.
const TtsPlaybackState idle = state(std::nullopt);

// Runs `task` and sets *done at its end (parameters live in the frame).
QCoro::Task<void> markDone(QCoro::Task<void> task, bool *done)
{
    // The flag is reached through a pointer, so the caller's bool must outlive the coroutine.
    co_await std::move(task);
    *done = true;
}

} // namespace

class TestTtsReplay : public QObject {
    Q_OBJECT
private slots:
    void anotherMessageReplacesTheReplay();
    void endOfAudioClearsTheMessage();
    void pauseAndResumeKeepTheMessage();
    void failuresEndIdle_data();
    void failuresEndIdle();
    void lateListenerHearsOnlyLaterStates();
    void replacedReplayLeavesTheStateAlone();
    void liveSpeechAndReplayAreSeparate();
};

void TestTtsReplay::anotherMessageReplacesTheReplay()
{
    ReplayFixture f;
    const QString a = f.savedFile(QStringLiteral("tts_message_1.mp3"));
    runTask(f.tts.playSavedAudio(1, a, 7));
    QCOMPARE(f.replay()->calls, (QStringList{"stop", "volume 1", "load " + a, "play"}));
    QCOMPARE(f.states.last(), state(1, 0, std::nullopt, true));
    f.replay()->reportDuration(1500);
    f.replay()->advanceTo(400);
    QCOMPARE(f.states.last(), state(1, 400, 1500, true));

    f.states.clear();
    const QString b = f.savedFile(QStringLiteral("stt_message_2.mp3"));
    runTask(f.tts.playSavedAudio(2, b, 7));
    f.replay()->advanceTo(120);
    // The idle state, then B from position zero, then B's progress; A never again.
    const qsizetype idleAt = f.states.indexOf(idle);
    // indexOf gives -1 when nothing matches, and idleAt + 1 would then quietly point at the first
    // state, so this has to be checked first.
    QVERIFY(idleAt >= 0);
    QCOMPARE(f.states.at(idleAt + 1), state(2));
    for (qsizetype i = idleAt + 1; i < f.states.size(); ++i)
        QCOMPARE(f.states.at(i).messageId, std::optional<qint64>(2));
    // The 1500 ms reported for the first message must not carry over: the second has reported no
    // duration, so its length is unknown.
    QCOMPARE(f.states.last(), state(2, 120, std::nullopt, true));
}

void TestTtsReplay::endOfAudioClearsTheMessage()
{
    ReplayFixture f;
    runTask(f.tts.playSavedAudio(3, f.savedFile(QStringLiteral("a.mp3")), 7));
    f.replay()->advanceTo(900);
    f.states.clear();
    f.replay()->complete();
    // The end arrives in two steps: playing turns off with the message still set, then the message
    // is cleared while the position stays at 900.
    QCOMPARE(f.states, (QList<TtsPlaybackState>{state(3, 900), state(std::nullopt, 900)}));
}

void TestTtsReplay::pauseAndResumeKeepTheMessage()
{
    ReplayFixture f;
    runTask(f.tts.playSavedAudio(4, f.savedFile(QStringLiteral("a.mp3")), 7));
    f.replay()->advanceTo(200);
    f.states.clear();
    runTask(f.tts.pauseReplay());
    QCOMPARE(f.states.last(), state(4, 200, std::nullopt, false, true));
    runTask(f.tts.resumeReplay());
    QCOMPARE(f.states.last(), state(4, 200, std::nullopt, true, false));
    for (const TtsPlaybackState &s : f.states)
        QCOMPARE(s.messageId, std::optional<qint64>(4));
    // Resuming continues with a plain play; a new load in between would show up among the last two
    // calls.
    QCOMPARE(f.replay()->calls.mid(f.replay()->calls.size() - 2), (QStringList{"pause", "play"}));
}

void TestTtsReplay::failuresEndIdle_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("waitMs"); // clock moved on before the replay must have ended
    QTest::newRow("missing file") << "missing" << 0;
    QTest::newRow("load fails") << "load fails" << 0;
    // With 8000 ms the replay must still be pending at 7999 and end at 8000, so this row pins the
    // exact bound.
    QTest::newRow("load never ends") << "load hangs" << 8000;
    QTest::newRow("play fails") << "play fails" << 0;
    QTest::newRow("play never starts") << "play hangs" << 20000;
}

void TestTtsReplay::failuresEndIdle()
{
    QFETCH(QString, failure);
    QFETCH(int, waitMs);
    ReplayFixture f;
    QString path = f.savedFile(QStringLiteral("a.mp3"));
    if (failure == QLatin1String("missing"))
        path = f.t.dir.filePath(QStringLiteral("gone.mp3"));
    else if (failure == QLatin1String("load fails"))
        f.replay()->loadOutcome = FakeAudioPlayer::LoadOutcome::Fail;
    else if (failure == QLatin1String("load hangs"))
        f.replay()->loadOutcome = FakeAudioPlayer::LoadOutcome::Never;
    else if (failure == QLatin1String("play fails"))
        f.replay()->playOutcome = FakeAudioPlayer::PlayOutcome::Fail;
    else
        f.replay()->playOutcome = FakeAudioPlayer::PlayOutcome::Never;

    bool done = false;
    // runTask would wait for the end, but the hanging cases end only after the clock is moved
    // below, so the task is started and watched through the flag.
    auto task = markDone(f.tts.playSavedAudio(5, path, 7), &done);
    drainEvents();
    if (waitMs > 0) {
        QVERIFY(!done);
        f.timers.advance(milliseconds(waitMs - 1));
        drainEvents();
        QVERIFY(!done);
        f.timers.advance(milliseconds(1));
    }
    QTRY_VERIFY(done);
    // Even a missing file is announced as the current message before the replay falls back to no
    // message.
    QVERIFY(f.states.contains(state(5)));
    QVERIFY(!f.states.last().messageId);
    QVERIFY(!f.states.last().isPlaying);
    // A failed replay writes nothing to the speech log and leaves no timer armed.
    QVERIFY(f.log.loadEntries().empty());
    QCOMPARE(f.timers.activeCount(), 0);
}

void TestTtsReplay::lateListenerHearsOnlyLaterStates()
{
    ReplayFixture f;
    runTask(f.tts.playSavedAudio(6, f.savedFile(QStringLiteral("a.mp3")), 7));
    f.replay()->advanceTo(100);
    QList<TtsPlaybackState> late;
    QObject::connect(&f.tts, &TtsService::playbackStream, [&late](const TtsPlaybackState &s) { late.append(s); });
    // Gives a state queued at connection time the chance to arrive, so the empty list really shows
    // that nothing is sent again to a new listener.
    drainEvents();
    QVERIFY(late.isEmpty());
    f.replay()->advanceTo(250);
    QCOMPARE(late, QList<TtsPlaybackState>{state(6, 250, std::nullopt, true)});
}

void TestTtsReplay::replacedReplayLeavesTheStateAlone()
{
    // A replay whose load is still running when another message is played
    // must not reset the newer replay when its own bound runs out.
    ReplayFixture f;
    f.replay()->loadOutcome = FakeAudioPlayer::LoadOutcome::Never;
    bool firstDone = false;
    auto first = markDone(f.tts.playSavedAudio(1, f.savedFile(QStringLiteral("a.mp3")), 7), &firstDone);
    drainEvents();
    // Both replays share this player. The first load has already begun and stays hanging; the new
    // outcome applies to the second load.
    f.replay()->loadOutcome = FakeAudioPlayer::LoadOutcome::Ok;
    runTask(f.tts.playSavedAudio(2, f.savedFile(QStringLiteral("b.mp3")), 7));
    // The first task ends because it was replaced: the clock has not moved yet.
    QTRY_VERIFY(firstDone);
    // A timeout left over from the first load would fire here and clear message 2.
    f.timers.advance(TtsService::kLoadTimeout);
    drainEvents();
    QCOMPARE(f.tts.replayState(), state(2, 0, std::nullopt, true));
    QCOMPARE(f.states.last(), state(2, 0, std::nullopt, true));
}

void TestTtsReplay::liveSpeechAndReplayAreSeparate()
{
    ReplayFixture f;
    runTask(f.tts.playSavedAudio(8, f.savedFile(QStringLiteral("a.mp3")), 7));
    const QStringList replayCalls = f.replay()->calls;
    runTask(f.tts.stop(7));
    f.tts.pause();
    QCOMPARE(f.replay()->calls, replayCalls);
    QCOMPARE(f.tts.replayState(), state(8, 0, std::nullopt, true));
    runTask(f.tts.stopReplay(7));
    QCOMPARE(f.tts.replayState(), idle);
    QVERIFY(!f.players.primary()->calls.contains(QStringLiteral("load ")));
    // The live player got exactly the calls from stop(7) and pause(); replaying and stopReplay did
    // not touch it.
    QCOMPARE(f.players.primary()->calls, (QStringList{"stop", "pause"}));
}

QTEST_GUILESS_MAIN(TestTtsReplay)
#include "tst_tts_replay.moc"
