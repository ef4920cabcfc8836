/*
 * Imitates a recorder without capturing sound: calls are logged first, then answered or failed as
 * the public fields say. start remembers the path, and stop consumes it.
 */
#include "support/fake_audio_recorder.h"

#include <QFile>

bool FakeAudioRecorder::hasPermission()
{
    calls.append(QStringLiteral("permission"));
    if (permission == Permission::CheckFails)
        throw AudioRecorderError("permission service unavailable");
    return permission == Permission::Granted;
}

bool FakeAudioRecorder::isEncoderSupported(const QString &encoder)
{
    calls.append(QStringLiteral("encoder ") + encoder);
    return encoderSupported;
}

void FakeAudioRecorder::start(const AudioRecordConfig &config, const QString &path)
{
    calls.append(QStringLiteral("start ") + path);
    // Kept even when the start then fails, so a test can inspect the rejected configuration.
    lastConfig = config;
    if (startFailure)
        throw AudioRecorderError(startFailure->toStdString());
    currentPath = path;
}

std::optional<QString> FakeAudioRecorder::stop()
{
    calls.append(QStringLiteral("stop"));
    // Clearing the path first makes a second stop write nothing and return no path.
    const QString path = std::exchange(currentPath, QString());
    if (wavAtStop && !path.isEmpty()) {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(*wavAtStop);
    }
    // Thrown after the write, so a failing stop can still leave a complete file behind.
    if (stopFailure)
        throw AudioRecorderError(stopFailure->toStdString());
    if (!stopAnswersPath || path.isEmpty())
        return std::nullopt;
    return path;
}

void FakeAudioRecorder::startLevelReadings(std::chrono::milliseconds interval)
{
    calls.append(QStringLiteral("levels %1").arg(interval.count()));
}
