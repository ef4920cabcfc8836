#pragma once

#include <QString>

// WAV to MP3 in process with LAME.
namespace Mp3Encoder {

struct Result {
    bool ok = false;
    QString log; // what went wrong, for the speech log
};

// Encodes the WAV at `source` (the sample forms WavReader decodes, one or two
// channels) into a constant-rate MP3 at `target`, overwriting it.
Result convertWav(const QString &source, const QString &target, int kbps = 128);

} // namespace Mp3Encoder
