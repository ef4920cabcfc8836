#pragma once

#include "platform/audio_recorder.h"

#include <QByteArray>
#include <QStringList>

// Stands in for the microphone. The permission is granted, refused or the
// check fails; the encoder may be missing; start and stop may fail; at stop
// the given WAV bytes are written to the take's path; level readings are sent
// by the test. Calls are recorded ("permission", "encoder wav", "start
// <path>", "stop", "levels 120").
class FakeAudioRecorder : public AudioRecorder {
public:
    enum class Permission { Granted, Denied, CheckFails };

    Permission permission = Permission::Granted;
    bool encoderSupported = true;
    std::optional<QString> startFailure;
    std::optional<QString> stopFailure;
    std::optional<QByteArray> wavAtStop; // none: the file stays as the start left it
    bool stopAnswersPath = true;
    QStringList calls;
    AudioRecordConfig lastConfig;
    QString currentPath;

    bool hasPermission() override;
    bool isEncoderSupported(const QString &encoder) override;
    void start(const AudioRecordConfig &config, const QString &path) override;
    std::optional<QString> stop() override;
    void startLevelReadings(std::chrono::milliseconds interval) override;

    void sendReading(double currentDb, double maxDb) { emit levelReading(currentDb, maxDb); }
};
