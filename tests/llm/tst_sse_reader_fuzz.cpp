// Mutated event streams through one reused streamed-answer reader. Each input
// must read the same however its bytes are cut into pieces (whole, one byte at
// a time, random splits) and the same as a newly built reader reads it; the
// answer is never longer than the bytes it came from, and no input takes long.
// Without options a fixed number of inputs runs; "--inputs N", "--seconds S",
// "--seed X" run long by hand and print inputs per second ("--fresh" builds a
// reader for each input instead, to compare).
#include "core/errors.h"
#include "llm/llm_answer_text.h"
#include "llm/llm_errors.h"
#include "support/fuzz_driver.h"

#include <QtTest>

#include <optional>

namespace {

// A streamed answer as providers send it: events of JSON objects, "[DONE]".
QByteArray sseEvent(const QByteArray &content, const QByteArray &ending = "\n\n")
{
    return "data: {\"id\":\"chatcmpl-7\",\"object\":\"chat.completion.chunk\",\"model\":\"m\",\"choices\":[{\"index\":0,"
           "\"delta\":{\"content\":\""
           + content + "\"},\"finish_reason\":null}]}" + ending;
}

struct Seed {
    const char *name;
    QByteArray bytes;
};

QList<Seed> seeds()
{
    const QByteArray math = "The area is $\\\\pi r^2$ and \\\\(\\\\frac{1}{2}\\\\)";
    // U+4F60 U+597D and U+1F600 as UTF-8: cut inside them by the pieces.
    const QByteArray cjk = "\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80";
    QByteArray deep = "data: ";
    for (int i = 0; i < 70; ++i)
        deep += "{\"choices\":[";
    deep += "1";
    for (int i = 0; i < 70; ++i)
        deep += "]}";
    deep += "\n\n" + sseEvent("after deep");
    QByteArray wide = "data: {\"choices\":[";
    for (int i = 1; i < 24; ++i)
        wide += "{\"index\":" + QByteArray::number(i) + ",\"delta\":{\"content\":\"other\"}},";
    wide += "{\"index\":0,\"delta\":{\"content\":\"mine\"}}]}\n\n";
    QByteArray sessionOfEvents;
    for (int i = 0; i < 12; ++i)
        sessionOfEvents += sseEvent("piece " + QByteArray::number(i) + " $x_" + QByteArray::number(i) + "^2$ ");
    sessionOfEvents += "data: [DONE]\n\n";

    return {
        {"lf", sseEvent("Hel") + sseEvent("lo") + "data: [DONE]\n\n"},
        {"crlf", sseEvent("Hel", "\r\n\r\n") + sseEvent("lo", "\r\n\r\n") + "data: [DONE]\r\n\r\n"},
        {"cr", sseEvent("Hel", "\r\r") + sseEvent("lo", "\r\r") + "data: [DONE]\r\r"},
        {"comments and other fields",
         ": keep-alive\n\nevent: message\nid: 4\nretry: 100\n" + sseEvent("one") + ":\n" + sseEvent("two")
             + "data: [DONE]\n"},
        {"no space after the colon, blanks around", "data:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
                                                     "  data:  {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}  \n"
                                                     "data:[DONE]\n"},
        {"no done, last line without end", sseEvent("one") + sseEvent("two", "")},
        {"text after done", sseEvent("kept") + "data: [DONE]\n\n" + sseEvent("ignored")},
        {"byte-order mark", "\xEF\xBB\xBF" + sseEvent("bom") + "data: [DONE]\n"},
        {"multi-byte characters", sseEvent(cjk) + sseEvent(cjk + cjk) + "data: [DONE]\n\n"},
        {"math", sseEvent(math) + sseEvent("\\n\\n") + sseEvent(" ") + "data: [DONE]\n\n"},
        {"escaped surrogates split over events",
         sseEvent("a\\ud83d") + sseEvent("\\ude00b") + sseEvent("\\ud83d") + sseEvent("c") + sseEvent("\\udc00") + sseEvent("\\ud83d")},
        {"reasoning fields",
         "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\"think\",\"content\":null}}]}\n\n"
         "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning\":\"more\",\"content\":\"<think>x</think>\"}}]}\n\n"
             + sseEvent("{\\\"teacher_message\\\":\\\"Hi\\\"}") + "data: [DONE]\n\n"},
        {"tool calls",
         "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"tool_calls\":[{\"index\":0,\"id\":\"c1\","
         "\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"{\\\"a\\\":\"}}]}}]}\n\n"
         "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"1}\"}}]},"
         "\"finish_reason\":\"tool_calls\"}]}\n\ndata: [DONE]\n\n"},
        {"content parts and output text",
         "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":[{\"type\":\"text\",\"text\":\"A\"},{\"text\":\"B\"}]}}]}\n"
         "data: {\"output_text\":\"C\"}\n"
         "data: {\"choices\":[{\"index\":1,\"delta\":{\"content\":\"not mine\"}},{\"index\":0,\"text\":\"D\"}]}\n"
         "data: [DONE]\n"},
        {"finish reasons", sseEvent("cut") + "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"length\"}]}\n\n"},
        {"error event", sseEvent("before") + "data: {\"error\":{\"message\":\"Rate limit reached\",\"code\":429}}\n\n"},
        {"error in a choice", "data: {\"choices\":[{\"index\":0,\"error\":\"upstream gone\"}]}\n\n"},
        {"events that are not objects",
         "data: [1,2]\ndata: \"text\"\ndata: nul\ndata: {\"choices\":\ndata: 12345678901234567890123\n" + sseEvent("ok")},
        {"repeated names", "data: {\"choices\":[{\"delta\":{\"content\":\"first\"}}],\"choices\":[{\"delta\":{\"content\":"
                           "\"last\"}}]}\n\n"},
        {"numbers", "data: {\"choices\":[{\"index\":0.0,\"delta\":{\"content\":\"z\"}},{\"index\":-0,\"x\":1e400}]}\n"
                    "data: {\"choices\":[{\"index\":18446744073709551616,\"delta\":{\"content\":\"big\"}}]}\n"},
        {"deep", deep},
        {"wide", wide},
        {"whole body", "{\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"Whole "
                       "answer\"},\"finish_reason\":\"stop\"}]}"},
        {"whole body with spaces first", "\r\n  {\"choices\":[{\"message\":{\"content\":\"  \"}}],\"output_text\":\"o\"}"},
        {"whole error body", "{\"error\":{\"message\":\"Invalid key\",\"type\":\"auth\"}}"},
        {"events of a session", sessionOfEvents},
    };
}

// Read once each, not mutated: mutations of small inputs find more per
// second, and a large input is cut into pieces no other way.
QList<Seed> largeSeeds()
{
    QByteArray session;
    for (int i = 0; i < 600; ++i)
        session += sseEvent("piece " + QByteArray::number(i) + " $\\\\frac{" + QByteArray::number(i) + "}{2}$ ");
    session += "data: [DONE]\n\n";
    QByteArray wide = "data: {\"choices\":[";
    for (int i = 1; i < 5000; ++i)
        wide += "{\"index\":" + QByteArray::number(i) + ",\"delta\":{\"content\":\"other\"}},";
    wide += "{\"index\":0,\"delta\":{\"content\":\"mine\"}}]}\n\n";
    QByteArray hugeLine = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + QByteArray(300 * 1024, 'x')
                          + "\"}}]}\n\ndata: [DONE]\n\n";
    QByteArray hugeWhole = "{\"choices\":[{\"message\":{\"content\":\"" + QByteArray(1024 * 1024, 'y') + "\"}}]}";
    QByteArray longCjk;
    for (int i = 0; i < 2000; ++i)
        longCjk += "\xE6\x95\xB0\xE5\xAD\xA6 \xF0\x9D\x91\xA5";
    return {
        {"a session of 600 events", session},
        {"5,000 choices", wide},
        {"huge line", hugeLine},
        {"whole body past 1 MiB", hugeWhole},
        {"long event of multi-byte characters", sseEvent(longCjk) + "data: [DONE]\n"},
    };
}

QList<QByteArray> tokens()
{
    return {"data:", "data: ", "\n", "\r\n", "\r", "\n\n", "[DONE]", ": ping\n", "event: x\n", "{", "}", "[", "]",
            "\"", "\\", "\\\"", ",", ":", "\"choices\":", "\"delta\":", "\"content\":", "\"message\":", "\"index\":0",
            "\"index\":1", "\"text\":", "\"output_text\":", "\"finish_reason\":\"length\"",
            "\"finish_reason\":\"content_filter\"", "\"error\":", "\"error\":{\"message\":\"e\"}", "null", "true",
            "1e999", "-0", "\\ud83d", "\\ude00", "\\udbfe", "\\u0000", "\\n", "\xEF\xBB\xBF", "\xF0\x9F\x98\x80",
            "\xE4\xBD\xA0", "\xF4\x8F\xBF\xBF", "\xED\xA0\x80", "\xC0\xAF", "\xF0\x9F", "\xE2\x80\xA8", "\x00",
            "{\"choices\":[", "]}", "{\"a\":", "[[[[", "]]]]", "<think>", "</think>", " ", "\t"};
}

const QList<QByteArray> kContentTypes = {"", "text/event-stream", "application/json", "application/json; charset=utf-8",
                                         "application/problem+json"};

const QString kNotUtf8 = QStringLiteral("FormatException: The model's answer is not valid UTF-8.");

// What the model client makes of a stream: the pieces it hands on, or the
// failure it reports (pieces then count for nothing).
struct Outcome {
    QStringList pieces;
    bool done = false;
    bool whole = false;
    std::optional<QString> finishReason;
    QString failure;

    bool operator==(const Outcome &) const = default;

    QString describe() const
    {
        if (!failure.isEmpty())
            return failure;
        QString text = QStringLiteral("%1 pieces, done %2, whole %3, finish %4: ")
                           .arg(pieces.size())
                           .arg(done)
                           .arg(whole)
                           .arg(finishReason.value_or(QStringLiteral("-")));
        return text + pieces.join(u'|').left(300);
    }
};

// The start of the first malformed or unfinished UTF-8 sequence, or the size
// when all of it is strict UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
qsizetype firstMalformed(QByteArrayView bytes)
{
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = b[i];
        int length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80)
            length = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            length = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else
            return i;
        if (i + length > n)
            return i;
        for (int k = 1; k < length; ++k) {
            const unsigned char d = b[i + k];
            if (d < (k == 1 ? low : 0x80) || d > (k == 1 ? high : 0xBF))
                return i;
        }
        i += length;
    }
    return n;
}

// One reader for every input (a reset between them); `fresh` builds one per read.
class Harness {
public:
    explicit Harness(bool fresh = false) : m_fresh(fresh) {}

    // The pieces through the reader as the model client feeds it: the strict
    // decoder's whole characters until the reader is done, then the end of
    // the body. `finished`: the body ended (else it is cut off here).
    Outcome read(SseEventReader &reader, QByteArrayView contentType, const QList<QByteArray> &pieces,
                 bool finished = true)
    {
        Outcome outcome;
        m_sink.clear();
        Utf8StreamDecoder decoder;
        try {
            if (!contentType.isEmpty())
                reader.setContentType(contentType);
            bool stopped = false;
            for (const QByteArray &piece : pieces) {
                reader.feedUtf8(decoder.feedBytes(piece));
                if (reader.isDone()) {
                    stopped = true;
                    break;
                }
            }
            if (!stopped && finished) {
                decoder.finish();
                reader.finish();
            }
            outcome.pieces = m_sink;
            outcome.done = reader.isDone();
            outcome.whole = reader.isWholeBody();
            outcome.finishReason = reader.finishReason();
        } catch (const std::exception &e) {
            outcome.failure = Fuzz::failureText(e);
        }
        return outcome;
    }

    Outcome readReused(QByteArrayView contentType, const QList<QByteArray> &pieces, bool finished = true)
    {
        if (m_fresh)
            return readFresh(contentType, pieces, finished);
        m_reader.reset();
        return read(m_reader, contentType, pieces, finished);
    }

    Outcome readFresh(QByteArrayView contentType, const QList<QByteArray> &pieces, bool finished = true)
    {
        SseEventReader reader([this](const QString &piece) { m_sink << piece; });
        return read(reader, contentType, pieces, finished);
    }

    // Empty when the input holds every property, else what broke.
    QString check(const QByteArray &input, QByteArrayView contentType, Fuzz::Random &random, bool everyByte)
    {
        const double started = Fuzz::threadCpuSeconds();
        const Outcome whole = readReused(contentType, Fuzz::whole(input));
        const QList<QByteArray> smallPieces = Fuzz::randomPieces(input, random, 16);
        const Outcome small = readReused(contentType, smallPieces);
        const QList<QByteArray> largePieces = Fuzz::randomPieces(input, random, 4096);
        const Outcome large = readReused(contentType, largePieces);
        std::optional<Outcome> bytes;
        if (everyByte)
            bytes = readReused(contentType, Fuzz::everyByte(input));
        // A reader built for this input reads what the reset one read.
        const Outcome fresh = readFresh(contentType, largePieces);
        const double cpu = Fuzz::threadCpuSeconds() - started;

        auto differ = [](const char *what, const Outcome &a, const Outcome &b) {
            return QStringLiteral("%1 differ: %2 / %3").arg(QLatin1String(what), a.describe(), b.describe());
        };
        if (fresh != large)
            return differ("reset and new reader", large, fresh);

        const qsizetype malformed = firstMalformed(input);
        if (malformed == input.size()) {
            if (whole != small)
                return differ("whole and small pieces", whole, small);
            if (whole != large)
                return differ("whole and large pieces", whole, large);
            if (bytes && whole != *bytes)
                return differ("whole and every byte", whole, *bytes);
        } else {
            // Bytes that are not UTF-8 fail the answer unless reading stopped
            // before them; a piece that holds both may fail at once.
            Outcome expected = readReused(contentType, Fuzz::whole(input.first(malformed)), false);
            if (expected.failure.isEmpty() && !expected.done)
                expected = Outcome{{}, false, false, std::nullopt, kNotUtf8};
            if (bytes && *bytes != expected)
                return differ("every byte and the text before the malformed bytes", *bytes, expected);
            for (const Outcome *other : {&whole, &small, &large}) {
                if (*other != expected && other->failure != kNotUtf8)
                    return differ("a cut and the text before the malformed bytes", *other, expected);
            }
        }

        qsizetype units = 0;
        for (const QString &piece : whole.pieces)
            units += piece.size();
        if (units > input.size())
            return QStringLiteral("%1 characters out of %2 bytes").arg(units).arg(input.size());
        if (whole.failure.isEmpty() && whole.pieces.contains(QString()))
            return QStringLiteral("an empty piece was handed on");
        // Linear work: far more than the reads need on a loaded machine, far
        // less than a quadratic pass over a large input takes.
        const double allowed = (0.5 + 2e-6 * double(input.size())) * kSlowdown;
        if (cpu > allowed)
            return QStringLiteral("%1 s of CPU time for %2 bytes").arg(cpu).arg(input.size());
        return {};
    }

private:
#if defined(__SANITIZE_ADDRESS__)
    static constexpr double kSlowdown = 10;
#else
    static constexpr double kSlowdown = 1;
#endif
    bool m_fresh = false;
    QStringList m_sink;
    SseEventReader m_reader{[this](const QString &piece) { m_sink << piece; }};
};

// Cutting every input at each byte costs most of a run; small inputs are cut
// so always, larger ones now and then.
bool cutsEveryByte(const QByteArray &input, qint64 index)
{
    return input.size() <= 128 || index % 8 == 0;
}

// Mutated seeds until `options` says stop; the first input that breaks a
// property is reported with its bytes.
Fuzz::RunResult mutatedRun(const Fuzz::Options &options)
{
    QList<QByteArray> corpus;
    for (const Seed &seed : seeds())
        corpus << seed.bytes;
    const Fuzz::Mutator mutator{tokens(), 16 * 1024};
    Harness harness(options.fresh);
    return Fuzz::run(options, [&](qint64 index, Fuzz::Random &random) {
        const QByteArray input = mutator.mutate(random.pick(corpus), corpus, random);
        const QByteArray contentType = random.pick(kContentTypes);
        QString failure = harness.check(input, contentType, random, cutsEveryByte(input, index));
        if (!failure.isEmpty())
            failure += QStringLiteral("\ninput %1, type \"%2\": %3")
                           .arg(index)
                           .arg(QString::fromLatin1(contentType), QString::fromLatin1(Fuzz::escaped(input)));
        return Fuzz::Step{input.size(), failure};
    });
}

} // namespace

class TestSseReaderFuzz : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void seedsHold_data();
    void seedsHold();
    void resetReadsLikeANewReader_data();
    void resetReadsLikeANewReader();
    void mutatedInputsHold();
};

void TestSseReaderFuzz::initTestCase()
{
    // Skipped events are the rule here, not news.
    QLoggingCategory::setFilterRules(QStringLiteral("brightlore.llm.stream.warning=false"));
}

void TestSseReaderFuzz::seedsHold_data()
{
    QTest::addColumn<QByteArray>("input");
    for (const Seed &seed : seeds() + largeSeeds())
        QTest::newRow(seed.name) << seed.bytes;
}

void TestSseReaderFuzz::seedsHold()
{
    QFETCH(QByteArray, input);
    Harness harness;
    Fuzz::Random random(7);
    for (const QByteArray &type : kContentTypes) {
        // A large input is cut at every byte once: the type matters only at its start.
        const bool everyByte = input.size() <= 64 * 1024 || type == kContentTypes.front();
        const QString failure = harness.check(input, type, random, everyByte);
        QVERIFY2(failure.isEmpty(), qPrintable(QString::fromLatin1(type) + QStringLiteral(": ") + failure));
    }
}

// Each row leaves the reader in the middle of something; the next answer
// must not see it.
void TestSseReaderFuzz::resetReadsLikeANewReader_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("beforeType");
    QTest::newRow("line cut off") << QByteArray("data: {\"choices\":[{\"delta\":{\"content\":\"le") << QByteArray();
    QTest::newRow("byte-order mark started") << QByteArray("\xEF\xBB") << QByteArray();
    QTest::newRow("high half held") << sseEvent("a\\ud83d", "\n") << QByteArray();
    QTest::newRow("done") << sseEvent("x") + "data: [DONE]\n" << QByteArray();
    QTest::newRow("whole body begun") << QByteArray("{\"choices\":[") << QByteArray();
    QTest::newRow("JSON type") << QByteArray("  ") << QByteArray("application/json");
    QTest::newRow("provider error thrown") << QByteArray("data: {\"error\":\"e\"}\n") << QByteArray();
    QTest::newRow("finish reason") << QByteArray("data: {\"choices\":[{\"finish_reason\":\"length\"}]}\n")
                                   << QByteArray();
    QTest::newRow("whole body too large") << "{" + QByteArray(SseEventReader::kMaxWholeBody, ' ') << QByteArray();
}

void TestSseReaderFuzz::resetReadsLikeANewReader()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, beforeType);
    const QByteArray next = sseEvent("\\ude00next") + "data: [DONE]\n";
    const QByteArray nextWhole = "{\"choices\":[{\"message\":{\"content\":\"w\"}}]}";
    Harness harness;
    // A list starts a whole body only under a JSON type.
    const QByteArray list = "[\"x\"]\n";
    for (const QByteArray &input : {next, nextWhole, list, QByteArray("data: {\"choices\":[]}\n")}) {
        harness.readReused(beforeType, {before}, false);
        const Outcome reused = harness.readReused({}, {input});
        QCOMPARE(reused.describe(), harness.readFresh({}, {input}).describe());
        QVERIFY(reused == harness.readFresh({}, {input}));
    }
}

void TestSseReaderFuzz::mutatedInputsHold()
{
    Fuzz::Options options;
#if defined(__SANITIZE_ADDRESS__)
    options.inputs = 3000;
#else
    options.inputs = 20000;
#endif
    options.seed = 20261216;
    const Fuzz::RunResult result = mutatedRun(options);
    QVERIFY2(result.failure.isEmpty(), qPrintable(result.failure));
    QCOMPARE(result.inputs, options.inputs);
}

int main(int argc, char **argv)
{
    const Fuzz::Options options = Fuzz::takeOptions(argc, argv);
    QCoreApplication app(argc, argv);
    if (options.given) {
        QLoggingCategory::setFilterRules(QStringLiteral("brightlore.llm.stream.warning=false"));
        return Fuzz::exitCode(mutatedRun(options));
    }
    TestSseReaderFuzz test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sse_reader_fuzz.moc"
