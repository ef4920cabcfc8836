/*
 * Plays the part of an audio player by emitting its signals directly from the calls and from the
 * test's drivers; no sound or timer is involved. load and play follow the outcome fields, which
 * the test sets beforehand. State changes go through setState, while m_playing is updated before
 * the signals that report it. The factory labels the players by creation order and keeps guarded
 * pointers to them, so a test can drive a player the service owns.
 */
#include "support/fake_audio_player.h"

#include <QFileInfo>

void FakeAudioPlayer::setVolume(double volume)
{
    calls.append(QStringLiteral("volume %1").arg(volume));
}

void FakeAudioPlayer::load(const QString &path)
{
    calls.append(QStringLiteral("load ") + path);
    m_path = path;
    switch (QFileInfo::exists(path) ? loadOutcome : LoadOutcome::Fail) {
    case LoadOutcome::Ok:
        // Set before the signals, so a listener that asks for duration() already gets
        // knownDuration.
        m_loaded = true;
        setState(AudioProcessingState::Ready);
        emit loadFinished(true, QString());
        break;
    case LoadOutcome::Fail:
        m_loaded = false;
        setState(AudioProcessingState::Idle);
        emit loadFinished(false, QStringLiteral("cannot decode"));
        break;
    case LoadOutcome::Never:
        setState(AudioProcessingState::Loading);
        break;
    }
}

void FakeAudioPlayer::play()
{
    calls.append(QStringLiteral("play"));
    if (playOutcome == PlayOutcome::Fail) {
        emit playStarted(false, QStringLiteral("cannot play"));
        return;
    }
    // From here the player counts as playing, even with PlayOutcome::Never, where playStarted
    // waits for finishPlay.
    m_playing = true;
    emit playerStateChanged(true, m_state);
    if (playOutcome == PlayOutcome::Start)
        emit playStarted(true, QString());
}

void FakeAudioPlayer::finishPlay(bool ok)
{
    emit playStarted(ok, ok ? QString() : QStringLiteral("cannot play"));
}

void FakeAudioPlayer::reportDuration(qint64 durationMs)
{
    // Emits the signal alone; duration() goes on answering from knownDuration.
    emit durationChanged(durationMs);
}

void FakeAudioPlayer::pause()
{
    calls.append(QStringLiteral("pause"));
    m_playing = false;
    emit playerStateChanged(false, m_state);
}

void FakeAudioPlayer::stop()
{
    calls.append(QStringLiteral("stop"));
    m_playing = false;
    setState(AudioProcessingState::Idle);
}

void FakeAudioPlayer::advanceTo(qint64 positionMs)
{
    emit positionChanged(positionMs);
}

void FakeAudioPlayer::complete()
{
    m_playing = false;
    setState(AudioProcessingState::Completed);
}

void FakeAudioPlayer::fallIdle()
{
    m_playing = false;
    setState(AudioProcessingState::Idle);
}

void FakeAudioPlayer::setState(AudioProcessingState state)
{
    m_state = state;
    emit processingStateChanged(state);
    emit playerStateChanged(m_playing, state);
}

AudioPlayerFactory FakeAudioPlayerFactory::factory()
{
    // The returned function captures this factory by pointer, so the factory object must outlive
    // it.
    return [this] {
        auto player = std::make_unique<FakeAudioPlayer>();
        const size_t n = players.size();
        // The list never shrinks here, so disposed players still count: with n = 4 the label is
        // "fallback 2".
        player->label = n == 0 ? QStringLiteral("primary") : n == 1 ? QStringLiteral("replay")
                                                                    : QStringLiteral("fallback %1").arg(n - 2);
        if (n >= 2 && configureFallback)
            configureFallback(*player);
        players.emplace_back(player.get());
        return std::unique_ptr<AudioPlayer>(std::move(player));
    };
}
