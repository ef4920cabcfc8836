#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

// What a take is recorded as.
struct AudioRecordConfig {
    QString encoder;
    int bitRate = 0;
    int sampleRate = 44100;
    int numChannels = 1;
    bool autoGain = false;
    bool echoCancel = false;
    bool noiseSuppress = false;
};

// A recorder operation that could not be carried out.
class AudioRecorderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Records the default microphone into a file. Operations throw
// AudioRecorderError when they fail.
class AudioRecorder : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kWavEncoder = "wav";

    using QObject::QObject;
    ~AudioRecorder() override = default;

    virtual bool hasPermission() = 0;
    virtual bool isEncoderSupported(const QString &encoder) = 0;
    virtual void start(const AudioRecordConfig &config, const QString &path) = 0;
    // Ends the take; the path of the file written, or none.
    virtual std::optional<QString> stop() = 0;
    // Starts the level readings at a fixed interval (once; later calls keep
    // the first interval).
    virtual void startLevelReadings(std::chrono::milliseconds interval) = 0;

signals:
    // The level of the last interval and the highest so far, in dBFS.
    void levelReading(double currentDb, double maxDb);
};

// The recorder over Qt Multimedia's default audio input, whose module is
// loaded on first use (platform/audio_module.h).
std::unique_ptr<AudioRecorder> createQtAudioRecorder();
