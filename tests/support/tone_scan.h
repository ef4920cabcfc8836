#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// Tones as sound for the virtual devices, and the tones found again in what
// they recorded: 16-bit little-endian mono PCM throughout.
namespace ToneScan {

struct Tone {
    double frequency = 440;
    int durationMs = 0;
};

// The tones one after another at half of full scale.
QByteArray pcm(const std::vector<Tone> &tones, int rate);

// One tone as constant-rate 128 kbit/s MP3. With `infoTag` its first frame
// is LAME's Info frame, which tells a player the length before it plays;
// without, such files joined end to end play as one.
QByteArray mp3(const Tone &tone, bool infoTag, int rate = 44100);

// A run of sound of one pitch.
struct Segment {
    double frequency = 0; // from the zero crossings of the whole run
    double startMs = 0;
    double durationMs = 0;
};

// The runs of sound in `pcm` read at `rate`, in order. Runs of one pitch
// parted by less than `joinGapMs` of silence count as one (a busy player
// leaves gaps); runs shorter than 40 ms are dropped (the edges between two
// tones), shorter than 100 ms when joining.
std::vector<Segment> segments(const QByteArray &pcm, int rate, int joinGapMs = 0);

// "440 Hz 1200 ms @0, ..." for failure messages.
QString describe(const std::vector<Segment> &segments);

// Whether `segments` are `expected`, pitch within `pitchTolerance` (a
// fraction), length within `lengthToleranceMs`; the reason when not.
QString mismatch(const std::vector<Segment> &segments, const std::vector<Tone> &expected, double pitchTolerance,
                 int lengthToleranceMs);

// Whether sound played in real time was heard as `expected`: each tone in
// order, at its pitch, whole (its edges aside) and at most `extraMs` longer,
// runs under 100 ms ignored. A player on a busy machine may delay sound or
// play it in pieces (the pieces of one pitch count together), never drop,
// reorder or make up any. The reason when not.
QString heardMismatch(const std::vector<Segment> &segments, const std::vector<Tone> &expected, double pitchTolerance,
                      int extraMs);

} // namespace ToneScan
