/*
 * Turns lists of tones into PCM or MP3 and finds the tones again in recorded PCM, so a test can
 * compare what was played with what arrived. segments measures short windows, gathers them into
 * runs of similar pitch and can join runs across gaps. mismatch and heardMismatch then check its
 * result against the expected tones, and an empty string from them means a match. Pitch and time
 * both derive from the sample rate, so segments must be given the rate of the recording.
 */
#include "support/tone_scan.h"

#include "support/audio_fixtures.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ToneScan {

namespace {

std::vector<short> toneSamples(const std::vector<Tone> &tones, int rate)
{
    std::vector<short> out;
    for (const Tone &tone : tones) {
        // The product is taken in 64 bits because 44100 Hz times 60000 ms is 2,646,000,000, which
        // does not fit an int.
        const int count = int(qint64(rate) * tone.durationMs / 1000);
        // `i` restarts for each tone, so every tone begins at phase zero.
        for (int i = 0; i < count; ++i)
            out.push_back(short(16384 * std::sin(2 * M_PI * tone.frequency * i / rate)));
    }
    return out;
}

std::vector<double> toneScanSamples(const QByteArray &pcm)
{
    // Samples are scaled to the range from -1 up to, but not including, 1. An odd last byte is
    // ignored.
    std::vector<double> out(size_t(pcm.size() / 2));
    const auto *p = reinterpret_cast<const uchar *>(pcm.constData());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = qFromLittleEndian<qint16>(p + 2 * i) / 32768.0;
    return out;
}

} // namespace

QByteArray pcm(const std::vector<Tone> &tones, int rate)
{
    const std::vector<short> samples = toneSamples(tones, rate);
    QByteArray out(qsizetype(samples.size() * 2), '\0');
    for (size_t i = 0; i < samples.size(); ++i)
        qToLittleEndian<qint16>(samples[i], reinterpret_cast<uchar *>(out.data()) + 2 * i);
    return out;
}

QByteArray mp3(const Tone &tone, bool infoTag, int rate)
{
    const std::vector<short> samples = toneSamples({tone}, rate);
    return AudioFixtures::encodeMp3(samples.data(), int(samples.size()), rate, 128, infoTag);
}

std::vector<Segment> segments(const QByteArray &pcm, int rate, int joinGapMs)
{
    const std::vector<double> s = toneScanSamples(pcm);
    const size_t window = size_t(rate / 50); // 20 ms
    // windowPitch only decides whether the next window belongs to the run; the reported frequency
    // comes from the crossings of the whole run.
    struct Run {
        size_t first = 0, end = 0; // samples
        long crossings = 0;
        double windowPitch = 0; // mean of the windows' pitches
        int windows = 0;
    };
    std::vector<Run> runs;
    bool open = false;
    // Samples after the last full window are not scanned.
    for (size_t w = 0; w + window <= s.size(); w += window) {
        double peak = 0;
        long crossings = 0;
        for (size_t i = w; i < w + window; ++i) {
            peak = std::max(peak, std::abs(s[i]));
            if (i > w && (s[i - 1] < 0) != (s[i] < 0))
                ++crossings;
        }
        // Half-scale tones peak near 0.5, well above this limit. A quiet window closes the run, so
        // sound after it starts a new one even at the same pitch.
        if (peak < 0.05) {
            open = false;
            continue;
        }
        // A sine crosses zero twice per period. At 48000 Hz a window has 960 samples, so each
        // crossing counts for 25 Hz and a 440 Hz tone reads as about 425 or 450.
        const double pitch = crossings * double(rate) / (2.0 * window);
        // The wide 20% margin absorbs that coarse reading: a mean of 440 accepts 352 to 528 Hz.
        if (open && std::abs(pitch - runs.back().windowPitch) <= 0.2 * runs.back().windowPitch) {
            Run &r = runs.back();
            r.end = w + window;
            r.crossings += crossings;
            // The mean is updated in place: 440 over four windows and a new 450 give 442.
            r.windowPitch = (r.windowPitch * r.windows + pitch) / (r.windows + 1);
            ++r.windows;
        } else {
            runs.push_back(Run{w, w + window, crossings, pitch, 1});
            open = true;
        }
    }
    std::vector<Segment> found;
    for (const Run &r : runs) {
        // Sound heard from a busy player is joined across its gaps; blips
        // between the gaps are no tone.
        if (r.windows < (joinGapMs > 0 ? 5 : 2))
            continue;
        const double samples = double(r.end - r.first);
        // Crossings are counted between neighbours inside a window, one pair fewer than its
        // samples, so one sample per window is taken off. For 48000 samples in 50 windows, 879
        // crossings over 47950 pairs give about 439.96 Hz.
        Segment seg{r.crossings * double(rate) / (2.0 * (samples - r.windows)), r.first * 1000.0 / rate,
                    samples * 1000.0 / rate};
        if (!found.empty()) {
            Segment &last = found.back();
            const double gap = seg.startMs - (last.startMs + last.durationMs);
            if (gap <= joinGapMs && std::abs(seg.frequency - last.frequency) <= 0.05 * last.frequency) {
                const double total = last.durationMs + seg.durationMs;
                // Longer pieces weigh more: 200 ms at 440 Hz and 100 ms at 443 Hz give 441 Hz.
                last.frequency = (last.frequency * last.durationMs + seg.frequency * seg.durationMs) / total;
                last.durationMs = total; // the gap is not sound
                continue;
            }
        }
        found.push_back(seg);
    }
    return found;
}

QString describe(const std::vector<Segment> &segments)
{
    QStringList parts;
    for (const Segment &s : segments)
        parts << QStringLiteral("%1 Hz %2 ms @%3").arg(s.frequency, 0, 'f', 1).arg(qRound(s.durationMs)).arg(qRound(s.startMs));
    return parts.isEmpty() ? QStringLiteral("silence") : parts.join(QStringLiteral(", "));
}

QString mismatch(const std::vector<Segment> &segments, const std::vector<Tone> &expected, double pitchTolerance,
                 int lengthToleranceMs)
{
    // A differing count skips the loop, which keeps both indexes in range.
    bool ok = segments.size() == expected.size();
    for (size_t i = 0; ok && i < expected.size(); ++i) {
        ok = std::abs(segments[i].frequency - expected[i].frequency) <= pitchTolerance * expected[i].frequency
             && std::abs(segments[i].durationMs - expected[i].durationMs) <= lengthToleranceMs;
    }
    if (ok)
        return QString();
    QStringList want;
    for (const Tone &t : expected)
        want << QStringLiteral("%1 Hz %2 ms").arg(t.frequency).arg(t.durationMs);
    return QStringLiteral("expected %1; found %2").arg(want.join(QStringLiteral(", ")), describe(segments));
}

QString heardMismatch(const std::vector<Segment> &segments, const std::vector<Tone> &expected, double pitchTolerance,
                      int extraMs)
{
    // A tone's edges, read in 20 ms windows, may count as silence.
    constexpr double kEdgesMs = 80;
    std::vector<Segment> heard;
    for (const Segment &s : segments)
        if (s.durationMs >= 100)
            heard.push_back(s);
    bool ok = heard.size() == expected.size();
    for (size_t i = 0; ok && i < expected.size(); ++i) {
        // The length limits are uneven: with extraMs at 300, a 1000 ms tone may be heard as 920 to
        // 1300 ms.
        ok = std::abs(heard[i].frequency - expected[i].frequency) <= pitchTolerance * expected[i].frequency
             && heard[i].durationMs >= expected[i].durationMs - kEdgesMs
             && heard[i].durationMs <= expected[i].durationMs + extraMs;
    }
    if (ok)
        return QString();
    QStringList want;
    for (const Tone &t : expected)
        want << QStringLiteral("%1 Hz %2 ms").arg(t.frequency).arg(t.durationMs);
    // The text describes the unfiltered segments, so short runs left out of the comparison still
    // show in the failure.
    return QStringLiteral("expected %1; heard %2").arg(want.join(QStringLiteral(", ")), describe(segments));
}

} // namespace ToneScan
