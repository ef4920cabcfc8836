#pragma once

// A deterministic mutation driver for the readers of outside text: seeded
// choices, byte-level mutations guided by a dictionary of the format's
// tokens, and chunkings of an input as a network may deliver it. Built with
// the tests by the ordinary compiler; a CTest run checks a fixed number of
// inputs and a long run by hand reports inputs per second.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <random>

namespace Fuzz {

class Random {
public:
    explicit Random(std::uint64_t seed) : m_engine(seed) {}
    std::uint64_t next() { return m_engine(); }
    // 0 to n - 1.
    qsizetype below(qsizetype n) { return n <= 1 ? 0 : qsizetype(m_engine() % std::uint64_t(n)); }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T>
    const T &pick(const QList<T> &list) { return list.at(below(list.size())); }

private:
    std::mt19937_64 m_engine;
};

// Mutations of a seed: bytes flipped, inserted, removed, repeated; ranges
// moved or crossed with another seed; tokens of the format put in. The
// result is at most `maxSize` bytes.
struct Mutator {
    QList<QByteArray> tokens;
    qsizetype maxSize = 64 * 1024;

    QByteArray mutate(QByteArray input, const QList<QByteArray> &corpus, Random &random) const;
};

// The input as one piece. The pieces of the other two point into the
// input, which must outlive them.
QList<QByteArray> whole(const QByteArray &input);
// One piece per byte.
QList<QByteArray> everyByte(const QByteArray &input);
// Pieces of random sizes up to `largest` bytes, empty pieces among them.
QList<QByteArray> randomPieces(const QByteArray &input, Random &random, qsizetype largest);

// Seconds of CPU time this thread has used.
double threadCpuSeconds();

// The options of a long run: "--inputs N", "--seconds S", "--seed X" and
// "--fresh" (a new reader for each input, to compare). They are taken out of
// argv; `given` tells whether any was there.
struct Options {
    qint64 inputs = 0;
    double seconds = 0;
    std::uint64_t seed = 1;
    bool fresh = false;
    bool given = false;
};
Options takeOptions(int &argc, char **argv);

// What one input gave: its size, and what failed (empty when it held).
struct Step {
    qsizetype bytes = 0;
    QString failure;
};

// Runs `one` for each input until the count (or, with seconds, the time) is
// reached, or an input fails. Prints inputs per second.
struct RunResult {
    qint64 inputs = 0;
    double seconds = 0;
    QString failure;
};
RunResult run(const Options &options, const std::function<Step(qint64 index, Random &random)> &one);

// A long run's exit status: 0 when every input held, else 1 with the
// failing input's report on standard error.
int exitCode(const RunResult &result);

// A failure as its exception type and text, so two paths can be compared.
QString failureText(const std::exception &e);

// The bytes as a C string literal, to paste as a seed.
QByteArray escaped(const QByteArray &bytes, qsizetype limit = 4096);

} // namespace Fuzz
