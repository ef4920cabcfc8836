/*
 * Generates damaged inputs for parsers and runs a check on them until one fails or a limit is
 * reached. run() calls the test's function with an index and one Random seeded from the options;
 * that function can build an input with Mutator::mutate(), cut it into pieces with the chunking
 * functions, and report back in a Step. Random choices here all come from the Random passed in, so
 * a seed repeats a run only while the order and number of draws stay the same.
 */
#include "support/fuzz_driver.h"

#include "core/errors.h"
#include "llm/llm_errors.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace Fuzz {

namespace {
// Bytes that change how a reader sees its input: line ends, JSON's
// punctuation, the lead and continuation bytes of UTF-8 and bytes outside it.
constexpr unsigned char kTelling[] = {0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5,
                                      0xFF, '\r', '\n', '"', '\\', '{', '}', '[', ']', ':', ',', ' '};

// Gives a length from 1 to `size`, or 0 when nothing is left. For a size of 100 that is 1 to 16 in
// 80% of the draws and 1 to 25 in the rest. The max() keeps a size below 4, where size / 4 is 0,
// at one byte.
qsizetype rangeLength(Random &random, qsizetype size)
{
    if (size <= 0)
        return 0;
    // Mostly short ranges, sometimes up to a quarter of the input.
    const qsizetype longest = random.chance(80) ? std::min<qsizetype>(size, 16) : std::max<qsizetype>(1, size / 4);
    return 1 + random.below(longest);
}
} // namespace

// Applies one to four mutations, each to the result of the one before. The input is taken by
// value, so the caller's seed stays intact. The result can equal the input, for example when a bit
// flip is drawn for an empty one.
QByteArray Mutator::mutate(QByteArray input, const QList<QByteArray> &corpus, Random &random) const
{
    const int rounds = 1 + int(random.below(4));
    for (int round = 0; round < rounds; ++round) {
        const qsizetype size = input.size();
        // From 0 to `size` inclusive, so that an insertion can also land at the very end. It is
        // drawn even for the cases that do not use it; moving it would change what each seed
        // produces.
        const qsizetype at = random.below(size + 1);
        switch (random.below(9)) {
        case 0: // a bit flipped
            if (size > 0) {
                const qsizetype i = random.below(size);
                input[i] = char(input[i] ^ (1 << random.below(8)));
            }
            break;
        case 1: // a telling byte written over one
            if (size > 0)
                input[random.below(size)] = char(kTelling[random.below(qsizetype(sizeof kTelling))]);
            break;
        case 2: // a token put in
            if (!tokens.isEmpty())
                input.insert(at, random.pick(tokens));
            break;
        case 3: // a range taken out
            input.remove(at, rangeLength(random, size - at));
            break;
        case 4: { // a range repeated elsewhere
            const qsizetype from = random.below(size + 1);
            // A copy, and `from` is at most `size`, so the range may be empty when it starts at
            // the end.
            const QByteArray range = input.mid(from, rangeLength(random, size - from));
            input.insert(random.below(size + 1), range);
            break;
        }
        case 5: // crossed with another seed
            if (!corpus.isEmpty()) {
                const QByteArray &other = random.pick(corpus);
                // The head of this input up to `at`, joined to a random tail of the other. Either
                // part may be empty.
                input = input.left(at) + other.mid(random.below(other.size() + 1));
            }
            break;
        case 6: // a range replaced by a token
            if (!tokens.isEmpty())
                input.replace(at, rangeLength(random, size - at), random.pick(tokens));
            break;
        case 7: // cut short
            input.truncate(at);
            break;
        default: // a token many times over: deep nesting, long runs
            // Up to 200 copies in one draw out of ten, otherwise up to 8. A 10-byte token can thus
            // add 2000 bytes at once.
            if (!tokens.isEmpty())
                input.insert(at, random.pick(tokens).repeated(1 + random.below(random.chance(10) ? 200 : 8)));
            break;
        }
        // Checked in every round, so the next one starts from at most maxSize bytes however much
        // this one added.
        if (input.size() > maxSize)
            input.truncate(maxSize);
    }
    return input;
}

QList<QByteArray> whole(const QByteArray &input)
{
    return {input};
}

QList<QByteArray> everyByte(const QByteArray &input)
{
    QList<QByteArray> pieces;
    pieces.reserve(input.size());
    for (qsizetype at = 0; at < input.size(); ++at)
        pieces.append(QByteArray::fromRawData(input.constData() + at, 1));
    return pieces;
}

// Lengths run from 1 to `largest`, clipped to what is left; 10 bytes with a largest of 4 may
// become 3, 0, 4 and 3. About one piece in twenty is empty and does not move `at`, so the number
// of pieces has no fixed bound. Empty input gives no pieces at all, where whole() gives one empty
// piece.
QList<QByteArray> randomPieces(const QByteArray &input, Random &random, qsizetype largest)
{
    QList<QByteArray> pieces;
    qsizetype at = 0;
    while (at < input.size()) {
        const qsizetype length = random.chance(5) ? 0 : std::min(1 + random.below(largest), input.size() - at);
        pieces.append(QByteArray::fromRawData(input.constData() + at, length));
        at += length;
    }
    return pieces;
}

// Time spent asleep or in other threads does not count. The starting point is arbitrary for a
// caller, so use the difference of two calls.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Moves the arguments it does not know to the front of argv, in place. "t --seed 7 -v" leaves "t
// -v" with argc 2 and the seed 7. `kept` never passes `i`, so no unread argument is overwritten.
Options takeOptions(int &argc, char **argv)
{
    Options options;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        // An option that needs a value but stands last is not taken; it stays in argv for whoever
        // parses the rest.
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--inputs") == 0 && hasValue) {
            options.inputs = std::strtoll(argv[++i], nullptr, 10);
            options.given = true;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && hasValue) {
            options.seconds = std::strtod(argv[++i], nullptr);
            options.given = true;
        } else if (std::strcmp(argv[i], "--seed") == 0 && hasValue) {
            options.seed = std::strtoull(argv[++i], nullptr, 10);
            options.given = true;
        } else if (std::strcmp(argv[i], "--fresh") == 0) {
            options.fresh = true;
            options.given = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    // Keeps argv ending in a null pointer, as main() receives it.
    argv[argc] = nullptr;
    return options;
}

// Closes and reopens the literal after each hex escape, because C lets such an escape swallow any
// hex digits that follow. Byte 1 followed by "A" becomes "\x01""A", not "\x01A".
QByteArray escaped(const QByteArray &bytes, qsizetype limit)
{
    QByteArray out = "\"";
    for (qsizetype i = 0; i < bytes.size() && i < limit; ++i) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and
        // come out as wrong hex numbers.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\')
            out += '\\' + QByteArray(1, char(c));
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c >= 0x20 && c < 0x7F)
            out += char(c);
        else
            out += "\\x" + QByteArray::number(c, 16).rightJustified(2, '0') + "\"\"";
    }
    // With 5000 bytes and a limit of 4096 the note says 904, and the literal holds only the first
    // part of the input.
    if (bytes.size() > limit)
        out += "\" /* " + QByteArray::number(bytes.size() - limit) + " more bytes */";
    else
        out += "\"";
    return out;
}

RunResult run(const Options &options, const std::function<Step(qint64 index, Random &random)> &one)
{
    RunResult result;
    qint64 bytes = 0;
    Random random(options.seed);
    QElapsedTimer clock;
    clock.start();
    // A count wins over no count: -1 means that only the time ends the run, and with neither
    // option given it is 1000 inputs. With both given, whichever is reached first ends it.
    const qint64 limit = options.inputs > 0 ? options.inputs : (options.seconds > 0 ? -1 : 1000);
    while (limit < 0 || result.inputs < limit) {
        // The clock is read at inputs 0, 64, 128 and so on, to keep its cost out of the rate. A
        // run can therefore go up to 63 inputs past its time.
        if (options.seconds > 0 && (result.inputs & 63) == 0 && clock.elapsed() >= options.seconds * 1000)
            break;
        // Exceptions are not caught here, so `one` has to turn a failure into Step::failure to get
        // it counted and printed.
        const Step step = one(result.inputs, random);
        bytes += step.bytes;
        result.failure = step.failure;
        // Counted before the check below, so a failing input has the index result.inputs - 1.
        ++result.inputs;
        if (!result.failure.isEmpty())
            break;
    }
    result.seconds = double(clock.nsecsElapsed()) / 1e9;
    std::printf("%lld inputs (%lld bytes on average) in %.2f s: %.0f inputs/s (seed %llu%s)\n",
                qlonglong(result.inputs), qlonglong(result.inputs > 0 ? bytes / result.inputs : 0), result.seconds,
                result.seconds > 0 ? double(result.inputs) / result.seconds : 0.0,
                static_cast<unsigned long long>(options.seed), options.fresh ? ", a new reader per input" : "");
    std::fflush(stdout);
    return result;
}

int exitCode(const RunResult &result)
{
    if (result.failure.isEmpty())
        return 0;
    std::fprintf(stderr, "%s\n", qPrintable(result.failure));
    return 1;
}

QString failureText(const std::exception &e)
{
    QString type = QStringLiteral("other");
    // The first match names the type, so a class derived from another in this chain must be tested
    // before its base. Types not listed become "other", as in "other: bad input".
    if (dynamic_cast<const FormatException *>(&e))
        type = QStringLiteral("FormatException");
    else if (dynamic_cast<const StateError *>(&e))
        type = QStringLiteral("StateError");
    else if (dynamic_cast<const LlmProviderError *>(&e))
        type = QStringLiteral("LlmProviderError");
    else if (dynamic_cast<const LlmAnswerCutException *>(&e))
        type = QStringLiteral("LlmAnswerCutException");
    else if (dynamic_cast<const LlmNetworkException *>(&e))
        type = QStringLiteral("LlmNetworkException");
    return type + QStringLiteral(": ") + QString::fromUtf8(e.what());
}

} // namespace Fuzz
