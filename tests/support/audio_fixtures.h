#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// Real audio for tests: MP3 made by LAME, WAV written sample by sample.
namespace AudioFixtures {

// A mono sine tone of `durationMs` as constant-rate MP3. With `infoTag` the
// first frame is LAME's Info frame, which tells players the length before
// they play; without it, files can be joined end to end.
QByteArray mp3Tone(int durationMs, bool infoTag = true, int sampleRate = 44100, int kbps = 128);

// `count` samples of 16-bit mono PCM as constant-rate MP3, with or without
// the Info frame as above.
QByteArray encodeMp3(const short *samples, int count, int sampleRate, int kbps, bool infoTag);

// How a WAV fixture is laid out.
struct WavSpec {
    explicit WavSpec(int formatTag = 1, int bitsPerSample = 16, int channels = 1, int sampleRate = 16000)
        : formatTag(formatTag), bitsPerSample(bitsPerSample), channels(channels), sampleRate(sampleRate)
    {
    }
    WavSpec withLeadingChunk(const QByteArray &id, const QByteArray &data) const
    {
        WavSpec s = *this;
        s.leadingChunkId = id;
        s.leadingChunkData = data;
        return s;
    }

    int formatTag; // 1 integer PCM, 3 floating point
    int bitsPerSample;
    int channels;
    int sampleRate;
    // A chunk put before "fmt " (id and payload); an odd payload gets its pad byte.
    QByteArray leadingChunkId;
    QByteArray leadingChunkData;
};

// The bytes of a WAV file holding `samples` (-1..1, interleaved) in `wavFormat`'s
// sample form.
QByteArray wav(const std::vector<double> &samples, const WavSpec &wavFormat = WavSpec());

// `count` samples: a square wave of amplitude `peak` whose RMS is `rms`
// (0 < rms <= peak): the first (rms/peak)^2 of each period at +-peak, the rest 0.
std::vector<double> shapedSamples(int count, double peak, double rms);

bool writeFile(const QString &path, const QByteArray &bytes);

} // namespace AudioFixtures
