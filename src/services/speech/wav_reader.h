#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

// What the WAV reader takes from a file's "fmt " and "data" chunks.
struct WavInfo {
    int audioFormat = 0; // 1 integer PCM, 3 floating point
    int bitsPerSample = 0;
    qint64 byteRate = 0;   // bytes per second
    qint64 blockAlign = 0; // bytes per sample frame
    qint64 dataOffset = 0;
    qint64 dataSize = 0;
    // Kept for the MP3 encoder; the level analysis treats all channels alike.
    int channels = 0;
    int sampleRate = 0;

    qint64 durationMs() const;
};

struct AmplitudeStats {
    double peak = 0; // largest absolute sample, 0..1
    double rms = 0;
};

namespace WavReader {

quint16 readLe16(const char *bytes);
quint32 readLe32(const char *bytes);

// Nothing when the file is not a RIFF/WAVE file with a complete "fmt " and a
// "data" chunk and a byte rate, or cannot be read.
std::optional<WavInfo> readWavInfo(const QString &path);

// Peak and RMS of the first half second of samples; nothing for a sample form
// other than 8/16/24/32-bit integers or 32/64-bit floats, or on any failure.
std::optional<AmplitudeStats> measureAmplitudeStats(const QString &path, const WavInfo &info);

// Whether decodeSamples understands the sample form.
bool isDecodable(const WavInfo &info);
// The samples of `bytes` (whole samples only) as -1..1; NaN floats skipped.
std::vector<double> decodeSamples(const QByteArray &bytes, const WavInfo &info);

} // namespace WavReader
