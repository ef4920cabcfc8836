#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Where a player is with its media.
enum class AudioProcessingState { Idle, Loading, Buffering, Ready, Completed };

// Plays one local audio file at a time. Implementations report Idle when
// stopped, on an error or without media, and Completed at the end of media.
class AudioPlayer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~AudioPlayer() override = default;

    virtual void setVolume(double volume) = 0;
    // Sets up the way to the speaker ahead of the first sound, when it has
    // not been used yet: the media back end, its decoder and the sound
    // server's connection. The first sound of a process otherwise waits for
    // them while its clock runs, and its start can be lost.
    virtual void prepareOutput() {}
    // Starts loading; loadFinished follows once.
    virtual void load(const QString &path) = 0;
    // Starts playback; playStarted follows once, when playback runs or cannot
    // run (never at the end of the media, so a waiter is not held for a whole
    // file).
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual bool playing() const = 0;
    // The duration of the loaded audio; none when unknown.
    virtual std::optional<std::chrono::milliseconds> duration() const = 0;
    virtual AudioProcessingState processingState() const = 0;

signals:
    void loadFinished(bool ok, const QString &error);
    void playStarted(bool ok, const QString &error);
    void positionChanged(qint64 positionMs);
    void durationChanged(qint64 durationMs);
    void processingStateChanged(AudioProcessingState state);
    void playerStateChanged(bool playing, AudioProcessingState state);
    void playbackEvent(const QString &description);
};

using AudioPlayerFactory = std::function<std::unique_ptr<AudioPlayer>()>;

// The player over Qt Multimedia, whose module is loaded on first use
// (platform/audio_module.h).
std::unique_ptr<AudioPlayer> createQtAudioPlayer();
