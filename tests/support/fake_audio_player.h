#pragma once

#include "platform/audio_player.h"

#include <QPointer>
#include <QStringList>

#include <memory>
#include <vector>

// Stands in for the speaker. Loading succeeds, fails or never ends as the test
// says (a file that does not exist always fails); the play operation starts,
// fails or stays open (finishPlay); position, duration, completion and idling
// are driven by the test; every call is recorded ("prepare", "volume 1",
// "load <path>", "play", "pause", "stop").
class FakeAudioPlayer : public AudioPlayer {
public:
    enum class LoadOutcome { Ok, Fail, Never };
    enum class PlayOutcome { Start, Fail, Never };

    LoadOutcome loadOutcome = LoadOutcome::Ok;
    PlayOutcome playOutcome = PlayOutcome::Start;
    std::optional<std::chrono::milliseconds> knownDuration = std::chrono::milliseconds(1500);
    QStringList calls;
    QString label; // set by the factory: "primary", "replay" or "fallback N"

    void setVolume(double volume) override;
    void prepareOutput() override { calls.append(QStringLiteral("prepare")); }
    void load(const QString &path) override;
    void play() override;
    void pause() override;
    void stop() override;
    bool playing() const override { return m_playing; }
    std::optional<std::chrono::milliseconds> duration() const override { return m_loaded ? knownDuration : std::nullopt; }
    AudioProcessingState processingState() const override { return m_state; }

    // Test drivers.
    void advanceTo(qint64 positionMs);
    void reportDuration(qint64 durationMs);
    // Ends a play operation left open by PlayOutcome::Never.
    void finishPlay(bool ok);
    void complete();
    void fallIdle();
    QString loadedPath() const { return m_path; }

private:
    void setState(AudioProcessingState state);

    bool m_playing = false;
    bool m_loaded = false;
    QString m_path;
    AudioProcessingState m_state = AudioProcessingState::Idle;
};

// Hands out FakeAudioPlayers and keeps an eye on each one it made.
class FakeAudioPlayerFactory {
public:
    AudioPlayerFactory factory();
    // In creation order: the primary player first, then the replay player,
    // then one per fallback attempt. Null once the service disposed of it.
    std::vector<QPointer<FakeAudioPlayer>> players;
    // Applied to every fallback player the factory makes.
    std::function<void(FakeAudioPlayer &)> configureFallback;
    FakeAudioPlayer *primary() const { return players.size() > 0 ? players[0].data() : nullptr; }
    FakeAudioPlayer *fallback(size_t n = 0) const { return players.size() > 2 + n ? players[2 + n].data() : nullptr; }
};
