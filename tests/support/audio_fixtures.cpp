/*
 * Makes audio in memory for tests: MP3 through LAME and WAV put together byte by byte. The tone
 * maker computes 16-bit samples and passes them to the MP3 encoder, while the WAV writer takes
 * doubles, such as the shaped square wave, and converts them to the requested sample form. WAV
 * sizes are taken from parts already built, so the payload is made before its header. No state is
 * kept between calls.
 */
#include "support/audio_fixtures.h"

#include <QFile>
#include <QtEndian>

#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace AudioFixtures {

// All settings must be made before lame_init_params, which checks them together. If it refuses
// them, the result is an empty array.
QByteArray encodeMp3(const short *samples, int count, int sampleRate, int kbps, bool infoTag)
{
    lame_global_flags *lame = lame_init();
    lame_set_in_samplerate(lame, sampleRate);
    lame_set_num_channels(lame, 1);
    lame_set_mode(lame, MONO);
    lame_set_brate(lame, kbps);
    // Set in both cases because LAME writes the tag frame by default.
    lame_set_bWriteVbrTag(lame, infoTag ? 1 : 0);
    QByteArray out;
    if (lame_init_params(lame) < 0) {
        lame_close(lame);
        return out;
    }
    // Room for the worst case: 1000 samples give 8450 bytes. The flush and the tag reuse this
    // buffer, so each result is copied out before the next call.
    std::vector<unsigned char> buffer(size_t(1.25 * count + 7200));
    const int written =
        lame_encode_buffer(lame, samples, nullptr, count, buffer.data(), int(buffer.size()));
    // Zero means LAME is still holding the samples and a negative value is an error; neither adds
    // bytes.
    if (written > 0)
        out.append(reinterpret_cast<const char *>(buffer.data()), written);
    const int flushed = lame_encode_flush(lame, buffer.data(), int(buffer.size()));
    if (flushed > 0)
        out.append(reinterpret_cast<const char *>(buffer.data()), flushed);
    // The tag's contents are known only after the flush. It overwrites the frame LAME reserved at
    // the front, byte for byte, so the audio behind it does not move.
    if (infoTag) {
        const size_t tag = lame_get_lametag_frame(lame, buffer.data(), buffer.size());
        if (tag > 0 && qsizetype(tag) <= out.size())
            out.replace(0, qsizetype(tag), QByteArray(reinterpret_cast<const char *>(buffer.data()), qsizetype(tag)));
    }
    lame_close(lame);
    return out;
}

QByteArray mp3Tone(int durationMs, bool infoTag, int sampleRate, int kbps)
{
    const double frequency = 440.0;
    // Multiplied in 64 bits, because 44100 Hz times 60000 ms already exceeds an int. A tone of 250
    // ms at 44100 Hz has 11025 samples.
    const int count = int(qint64(sampleRate) * durationMs / 1000);
    std::vector<short> pcm(size_t(std::max(count, 1)));
    for (int i = 0; i < count; ++i)
        pcm[size_t(i)] = short(12000 * std::sin(2 * M_PI * frequency * i / sampleRate));
    return encodeMp3(pcm.data(), count, sampleRate, kbps, infoTag);
}

namespace {
void le16(QByteArray &out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}
void le32(QByteArray &out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}
} // namespace

QByteArray wav(const std::vector<double> &samples, const WavSpec &wavFormat)
{
    QByteArray data;
    const int bytes = wavFormat.bitsPerSample / 8;
    for (double s : samples) {
        // Clamped first, as a value beyond full scale would wrap round in the integer forms.
        s = std::clamp(s, -1.0, 1.0);
        if (wavFormat.formatTag == 3 && bytes == 4) {
            float f = float(s);
            quint32 raw;
            std::memcpy(&raw, &f, 4);
            le32(data, raw);
        } else if (wavFormat.formatTag == 3 && bytes == 8) {
            double d = s;
            quint64 raw;
            std::memcpy(&raw, &d, 8);
            char b[8];
            qToLittleEndian(raw, b);
            data.append(b, 8);
        } else if (bytes == 1) {
            // 8-bit WAV samples are unsigned around 128: -1 becomes 1, 0 becomes 128 and 1 becomes
            // 255.
            data.append(char(quint8(std::lround(128 + s * 127))));
        } else {
            // Signed and symmetric: at 16 bits the scale is 32767, so -1 becomes -32767, written
            // low byte first as 01 80.
            const qint64 scale = (qint64(1) << (wavFormat.bitsPerSample - 1)) - 1;
            const qint64 v = std::llround(s * double(scale));
            for (int i = 0; i < bytes; ++i)
                data.append(char((v >> (8 * i)) & 0xff));
        }
    }
    const int blockAlign = bytes * wavFormat.channels;
    QByteArray body("WAVE");
    if (!wavFormat.leadingChunkId.isEmpty()) {
        body.append(wavFormat.leadingChunkId);
        // The size leaves out the pad byte: a payload of 3 bytes states 3 but takes up 4, which
        // keeps the next chunk on an even offset.
        le32(body, quint32(wavFormat.leadingChunkData.size()));
        body.append(wavFormat.leadingChunkData);
        if (wavFormat.leadingChunkData.size() % 2)
            body.append('\0');
    }
    body.append("fmt ");
    le32(body, 16);
    le16(body, quint16(wavFormat.formatTag));
    le16(body, quint16(wavFormat.channels));
    le32(body, quint32(wavFormat.sampleRate));
    le32(body, quint32(wavFormat.sampleRate * blockAlign));
    le16(body, quint16(blockAlign));
    le16(body, quint16(wavFormat.bitsPerSample));
    body.append("data");
    le32(body, quint32(data.size()));
    body.append(data);
    QByteArray file("RIFF");
    // Counts everything after this field, "WAVE" included: without a leading chunk, 36 bytes plus
    // the samples.
    le32(file, quint32(body.size()));
    file.append(body);
    return file;
}

std::vector<double> shapedSamples(int count, double peak, double rms)
{
    std::vector<double> out(size_t(std::max(count, 0)), 0.0);
    if (peak <= 0 || rms <= 0)
        return out;
    const int period = 100;
    // The mean square is the share of loud samples times peak squared. Peak 0.8 and RMS 0.4 give
    // 25 loud samples in 100: 0.25 * 0.64 = 0.16, whose root is 0.4. The share moves in steps of
    // one sample, and at least one stays loud.
    const int on = std::clamp(int(std::lround(period * (rms / peak) * (rms / peak))), 1, period);
    for (int i = 0; i < count; ++i) {
        const int phase = i % period;
        // The sign flips every period, so two whole periods average to zero.
        if (phase < on)
            out[size_t(i)] = (i / period) % 2 ? -peak : peak;
    }
    return out;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // A short write counts as failure too, as does the -1 of a write error.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace AudioFixtures
