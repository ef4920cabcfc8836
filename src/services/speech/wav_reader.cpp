/*
 * Parses the headers of a RIFF/WAVE file and measures how loud its beginning is. readWavInfo walks
 * the chunks and fills a WavInfo; the other functions take that record to compute the duration,
 * judge the sample form and turn raw bytes into samples. measureAmplitudeStats opens the path
 * again and seeks to the recorded data offset, so the record must come from the same file. Nothing
 * is kept between calls, and the file readers report failure as an empty optional.
 */
#include "services/speech/wav_reader.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

qint64 WavInfo::durationMs() const
{
    // Guards the division for a default-constructed WavInfo. With 88200 data bytes at 44100 bytes
    // per second the result is 2000 ms.
    if (byteRate <= 0)
        return 0;
    return std::llround(double(dataSize) / double(byteRate) * 1000.0);
}

namespace WavReader {

quint16 readLe16(const char *bytes)
{
    return qFromLittleEndian<quint16>(bytes);
}

quint32 readLe32(const char *bytes)
{
    return qFromLittleEndian<quint32>(bytes);
}

std::optional<WavInfo> readWavInfo(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray head = file.read(12);
    // The four bytes between the two tags hold the RIFF size, which is not checked; the walk ends
    // at the "data" chunk or where the file runs out.
    if (head.size() < 12 || head.left(4) != "RIFF" || head.mid(8, 4) != "WAVE")
        return std::nullopt;
    WavInfo info;
    bool haveFmt = false;
    bool haveData = false;
    qint64 position = 12;
    // Each pass seeks to an absolute position, so it does not matter how much of the previous
    // chunk was read. A 5-byte chunk at 12 puts the next one at 12 + 8 + 5 + 1 = 26. The step is
    // at least 8, so even empty chunks move the walk forward.
    while (true) {
        if (!file.seek(position))
            return std::nullopt;
        const QByteArray chunk = file.read(8);
        if (chunk.size() < 8)
            break;
        // Chunk ids are ASCII, so a high byte means this is not a chunk header and the walk stops
        // with no result.
        for (int i = 0; i < 4; ++i) {
            if (uchar(chunk[i]) > 127)
                return std::nullopt;
        }
        const QByteArray id = chunk.left(4);
        const quint32 size = readLe32(chunk.constData() + 4);
        if (id == "fmt ") {
            if (size < 16)
                return std::nullopt;
            const QByteArray fmt = file.read(size);
            // A chunk cut short by the end of the file leaves haveFmt false, and the final check
            // then rejects the file.
            if (fmt.size() >= 16) {
                const char *f = fmt.constData();
                info.audioFormat = readLe16(f);
                info.channels = readLe16(f + 2);
                info.sampleRate = int(readLe32(f + 4));
                info.byteRate = readLe32(f + 8);
                info.blockAlign = readLe16(f + 12);
                info.bitsPerSample = readLe16(f + 14);
                haveFmt = true;
            }
        } else if (id == "data") {
            info.dataOffset = position + 8;
            // This is the size the header declares; it is not compared with the bytes really
            // present.
            info.dataSize = size;
            haveData = true;
            // The walk ends here, so "fmt " has to come before "data" for the file to be accepted.
            break;
        }
        // Chunks are padded to an even size.
        position += 8 + qint64(size) + (size % 2);
    }
    if (!haveFmt || !haveData || info.byteRate == 0)
        return std::nullopt;
    return info;
}

bool isDecodable(const WavInfo &info)
{
    if (info.audioFormat == 1)
        return info.bitsPerSample == 8 || info.bitsPerSample == 16 || info.bitsPerSample == 24
            || info.bitsPerSample == 32;
    if (info.audioFormat == 3)
        return info.bitsPerSample == 32 || info.bitsPerSample == 64;
    return false;
}

std::vector<double> decodeSamples(const QByteArray &bytes, const WavInfo &info)
{
    std::vector<double> out;
    if (!isDecodable(info))
        return out;
    // At least 1 after the isDecodable check, so the division below cannot be by zero.
    const int width = info.bitsPerSample / 8;
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    const qsizetype count = bytes.size() / width;
    out.reserve(size_t(count));
    for (qsizetype i = 0; i < count; ++i) {
        const uchar *s = p + i * width;
        if (info.audioFormat == 3) {
            double v;
            if (width == 4) {
                const quint32 raw = qFromLittleEndian<quint32>(s);
                float f;
                // Copying the bits reinterprets them as a float without breaking the aliasing
                // rules.
                std::memcpy(&f, &raw, 4);
                v = f;
            } else {
                const quint64 raw = qFromLittleEndian<quint64>(s);
                std::memcpy(&v, &raw, 8);
            }
            // NaN has to go before the clamp, which would pass it on and spoil the sum behind the
            // RMS. Infinities are clamped to -1 or 1.
            if (std::isnan(v))
                continue;
            out.push_back(std::clamp(v, -1.0, 1.0));
            continue;
        }
        switch (width) {
        case 1:
            // 8-bit WAV samples are unsigned with silence at 128: 0 gives -1.0 and 255 gives about
            // 0.992. The wider integer forms are signed.
            out.push_back((int(s[0]) - 128) / 128.0);
            break;
        case 2:
            out.push_back(qFromLittleEndian<qint16>(s) / 32768.0);
            break;
        case 3: {
            qint32 v = qint32(s[0]) | (qint32(s[1]) << 8) | (qint32(s[2]) << 16);
            // Extends the sign of a 24-bit value by hand: bytes FF FF FF read as 16777215, and
            // subtracting 16777216 gives -1.
            if (v & 0x800000)
                v -= 0x1000000;
            out.push_back(v / 8388608.0);
            break;
        }
        default:
            out.push_back(qFromLittleEndian<qint32>(s) / 2147483648.0);
            break;
        }
    }
    return out;
}

std::optional<AmplitudeStats> measureAmplitudeStats(const QString &path, const WavInfo &info)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(info.dataOffset))
        return std::nullopt;
    // Half a second of bytes, but no more than the data chunk declares, so that later chunks are
    // not taken for samples. It is then cut to whole frames: 22050 bytes per second gives 11025,
    // and a blockAlign of 2 makes it 11024.
    qint64 count = std::min(info.dataSize, qint64(std::floor(double(info.byteRate) * 0.5)));
    if (info.blockAlign > 0)
        count -= count % info.blockAlign;
    if (count <= 0)
        return std::nullopt;
    const QByteArray bytes = file.read(count);
    if (bytes.isEmpty() || !isDecodable(info))
        return std::nullopt;
    const std::vector<double> samples = decodeSamples(bytes, info);
    if (samples.empty())
        return std::nullopt;
    AmplitudeStats stats;
    double sum = 0;
    for (double v : samples) {
        stats.peak = std::max(stats.peak, std::abs(v));
        sum += v * v;
    }
    // Divides by the samples kept, so skipped NaN values do not lower the result.
    stats.rms = std::sqrt(sum / double(samples.size()));
    return stats;
}

} // namespace WavReader
