/*
 * Turns a WAV into a constant-rate MP3 with LAME, without starting another program. The header is
 * checked first, then the samples go through in blocks: read, decoded to doubles, encoded and
 * written to a QSaveFile. The target is replaced only by the commit at the end, so a failure on
 * the way leaves an earlier file there as it was. Failures come back as text in the Result.
 */
#include "services/speech/mp3_encoder.h"

#include "services/speech/wav_reader.h"

#include <QFile>
#include <QSaveFile>

#include <lame/lame.h>

#include <memory>
#include <vector>

namespace Mp3Encoder {

Result convertWav(const QString &source, const QString &target, int kbps)
{
    const std::optional<WavInfo> info = WavReader::readWavInfo(source);
    if (!info)
        return {false, QStringLiteral("not a readable WAV file: ") + source};
    if (!WavReader::isDecodable(*info) || info->channels < 1 || info->channels > 2 || info->sampleRate <= 0)
        return {false, QStringLiteral("unsupported WAV sample form (format %1, %2 bits, %3 channels)")
                           .arg(info->audioFormat)
                           .arg(info->bitsPerSample)
                           .arg(info->channels)};
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly) || !in.seek(info->dataOffset))
        return {false, QStringLiteral("cannot read ") + source + QStringLiteral(": ") + in.errorString()};

    // The deleter closes the LAME handle on each return below, including the early failures.
    std::unique_ptr<lame_global_flags, int (*)(lame_global_flags *)> lame(lame_init(), lame_close);
    if (!lame)
        return {false, QStringLiteral("LAME could not be initialised")};
    lame_set_in_samplerate(lame.get(), info->sampleRate);
    lame_set_num_channels(lame.get(), info->channels);
    lame_set_mode(lame.get(), info->channels == 1 ? MONO : JOINT_STEREO);
    lame_set_brate(lame.get(), kbps);
    lame_set_VBR(lame.get(), vbr_off);
    if (lame_init_params(lame.get()) < 0)
        return {false, QStringLiteral("LAME rejected %1 Hz, %2 channels").arg(info->sampleRate).arg(info->channels)};

    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        return {false, QStringLiteral("cannot write ") + target + QStringLiteral(": ") + out.errorString()};

    const int width = info->bitsPerSample / 8;
    const qint64 frameBytes = qint64(width) * info->channels;
    const qint64 framesPerBlock = 8192;
    // LAME's worst case for one call is 1.25 bytes per sample plus 7200, here 1.25 * 8192 + 7200 =
    // 17440 bytes. A larger block needs a larger buffer.
    std::vector<unsigned char> mp3(size_t(1.25 * framesPerBlock + 7200));
    // Drops a torn last frame: 16-bit stereo has 4-byte frames, so 4099 data bytes give 4096 to
    // encode.
    qint64 remaining = info->dataSize - info->dataSize % frameBytes;
    while (remaining > 0) {
        const QByteArray bytes = in.read(std::min(remaining, framesPerBlock * frameBytes));
        if (bytes.isEmpty())
            break; // a data chunk that claims more than the file holds
        remaining -= bytes.size();
        std::vector<double> samples = WavReader::decodeSamples(bytes, *info);
        const int frames = int(samples.size() / size_t(info->channels));
        int written;
        // With one channel LAME still takes a left and a right pointer, so both get the same
        // samples.
        if (info->channels == 1) {
            written = lame_encode_buffer_ieee_double(lame.get(), samples.data(), samples.data(), frames, mp3.data(),
                                                     int(mp3.size()));
        } else {
            written = lame_encode_buffer_interleaved_ieee_double(lame.get(), samples.data(), frames, mp3.data(),
                                                                 int(mp3.size()));
        }
        if (written < 0)
            return {false, QStringLiteral("LAME encoding failed (%1)").arg(written)};
        out.write(reinterpret_cast<const char *>(mp3.data()), written);
    }
    // LAME holds back samples between calls; without the flush the end of the sound would be lost.
    const int flushed = lame_encode_flush(lame.get(), mp3.data(), int(mp3.size()));
    if (flushed < 0)
        return {false, QStringLiteral("LAME flush failed (%1)").arg(flushed)};
    out.write(reinterpret_cast<const char *>(mp3.data()), flushed);
    // The Info frame at the start carries the exact length for players.
    const size_t tagSize = lame_get_lametag_frame(lame.get(), mp3.data(), mp3.size());
    // LAME returns the needed size when the buffer is too small, so the size is compared before
    // writing. The tag overwrites the placeholder frame at the start.
    if (tagSize > 0 && tagSize <= mp3.size() && out.seek(0))
        out.write(reinterpret_cast<const char *>(mp3.data()), qint64(tagSize));
    if (!out.commit())
        return {false, QStringLiteral("cannot write ") + target + QStringLiteral(": ") + out.errorString()};
    return {true, QString()};
}

} // namespace Mp3Encoder
