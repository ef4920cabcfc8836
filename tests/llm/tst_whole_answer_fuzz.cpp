// Mutated whole (not streamed) answers through the whole-answer path: the
// strict decoder, the answer text of the body, the reasoning before the
// answer and the answer's JSON object with its schema check. The streamed
// reader, reused from input to input, must read a whole body as the whole
// path does however it is cut; the reasoning split must find the same start
// however the text grows; the object found is within the depth limit and is
// the one the schema check passes on; nothing takes long.
// Without options a fixed number of inputs runs; "--inputs N", "--seconds S",
// "--seed X" run long by hand and print inputs per second ("--fresh" builds a
// reader for each input instead, to compare).
#include "core/errors.h"
#include "core/json_depth.h"
#include "llm/answer_json.h"
#include "llm/llm_answer_text.h"
#include "llm/llm_errors.h"
#include "llm/schema_validator.h"
#include "support/fuzz_driver.h"

#include <QtTest>

#include <nlohmann/json.hpp>

#include <optional>

namespace {

// Builds a whole-answer body around one answer text. The content is handed to nlohmann as UTF-8,
// and dump() throws on bytes that are not, so callers must pass text that converts cleanly.
QByteArray body(const QString &content, const QByteArray &finish = "stop")
{
    // The brace depth decides the shape: a list of name/value pairs becomes an object, and the
    // extra pair of braces around the one choice makes "choices" a list holding that object. With
    // one pair fewer it would be a plain object. dump() writes names sorted, so the bytes don't
    // follow the order here.
    nlohmann::json answer = {
        {"id", "chatcmpl-9"},
        {"object", "chat.completion"},
        {"choices",
         {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content.toStdString()}}},
           {"finish_reason", finish.toStdString()}}}},
        {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 20}}},
    };
    return QByteArray::fromStdString(answer.dump());
}

// The raw strings need the x delimiter because the text itself contains )" after the formula,
// which would end a plain R"( literal. The doubled backslashes are JSON escapes, so the decoded
// message holds \(\frac{d}{dx}\): braces inside a string, which a search for the object's end must
// not count.
const QString kTutorObject = QString::fromUtf8(
    R"x({"teacher_message":"Let $f(x)=x^2$. What is $f'(x)$? \\(\\frac{d}{dx}\\)","understanding":{"level":2},)x"
    R"x("control":{"version":1,"mode":"LEARN","step":"NEW","turn_finished":false,"help_bias":"UNCHANGED",)x"
    R"x("allowed_actions":["hint","next"],"recommended_action":null}})x");

// Answer texts, each sent as a body's content.
QList<QString> answerSeeds()
{
    // 70 objects, one inside the other, around the number 1. As many braces are closed as opened,
    // so the text is well-formed JSON and its depth is the one unusual thing about it.
    QString deep;
    for (int i = 0; i < 70; ++i)
        deep += QStringLiteral("{\"a\":");
    deep += QStringLiteral("1");
    for (int i = 0; i < 70; ++i)
        deep += u'}';
    // Many small objects side by side instead of nested. arg() fills both %1 markers with the same
    // number, giving {"k0":0},{"k1":1}, and so on; the 0 added after the loop follows the last
    // comma and keeps the list valid.
    QString wide = QStringLiteral("{\"teacher_message\":\"w\",\"understanding\":[");
    for (int i = 0; i < 500; ++i)
        wide += QStringLiteral("{\"k%1\":%1},").arg(i);
    wide += QStringLiteral("0],\"control\":{\"mode\":\"m\",\"step\":\"s\",\"help_bias\":\"h\"}}");
    return {
        kTutorObject,
        QStringLiteral("Here is my answer:\n```json\n") + kTutorObject + QStringLiteral("\n```\nHope {this} helps."),
        QStringLiteral("<think>The student asks about {braces}. </think>\n\n") + kTutorObject,
        QStringLiteral("<thinking>a</thinking> <think>b</think>") + kTutorObject,
        QStringLiteral("<|channel|>analysis<|message|>Plan it.<|channel|>final<|message|>") + kTutorObject,
        QStringLiteral("<|start|>assistant<|channel|>analysis<|message|>Plan it.<|end|><|start|>assistant"
                       "<|channel|>final <|constrain|>json<|message|>")
            + kTutorObject + QStringLiteral("<|return|>"),
        QStringLiteral("thoughts that mention <think> in passing</think>") + kTutorObject + QStringLiteral("\n</think>"),
        QStringLiteral("analysis We should answer.assistantfinal") + kTutorObject,
        QStringLiteral("thoughts without an opening</think>") + kTutorObject,
        QStringLiteral("<|begin_of_thought|>x<|end_of_thought|><|begin_of_solution|>") + kTutorObject
            + QStringLiteral("<|end_of_solution|>"),
        QStringLiteral("<think>never closed {\"a\":1}"),
        QStringLiteral("{\"teacher_message\":\"a message about </think> tags\",\"control\":{}}"),
        QStringLiteral("\u25C1think\u25B7\u4F60\u597D\u25C1/think\u25B7{\"teacher_message\":\"\u6570\u5B66 "
                       "\U0001D465\"}"),
        QStringLiteral("{\"summary\":\"s\"} and then {\"summary\":\"t\"}"),
        QStringLiteral("{broken {\"ok\":true} }"),
        QStringLiteral("no object at all } {"),
        deep,
        wide,
    };
}

// Bodies as providers send them, not built from an answer text.
QList<QByteArray> bodySeeds()
{
    // No expected result stands beside a seed, since check() only compares the two paths with each
    // other. Bodies that must fail belong here as much as those that give text.
    return {
        "{\"choices\":[{\"index\":0,\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"{\\\"a\\\":1}\"}]}}]}",
        "{\"choices\":[{\"index\":1,\"message\":{\"content\":\"not mine\"}},{\"text\":\" legacy \"}]}",
        "{\"output_text\":\"{\\\"summary\\\":\\\"x\\\"}\"}",
        "{\"choices\":[{\"message\":{\"content\":\"cut\"},\"finish_reason\":\"length\"}]}",
        "{\"choices\":[{\"message\":{\"content\":\"x\"},\"finish_reason\":\"content_filter\"}]}",
        "{\"error\":{\"message\":\"The model is overloaded\",\"type\":\"server_error\"}}",
        "{\"choices\":[{\"error\":{\"code\":1}}]}",
        "{\"choices\":[{\"message\":{\"content\":\"\\ud83d\\ude00 half \\ud83d\"}}]}",
        "{\"choices\":[{\"message\":{\"content\":\"   \"}}]}",
        "[{\"error\":{\"message\":\"list\"}}]",
        "\xEF\xBB\xBF{\"choices\":[{\"message\":{\"content\":\"bom\"}}]}",
        // A byte-order mark counts only as a body's very first bytes.
        "\xEF\xBB\xBF\xEF\xBB\xBF{\"choices\":[{\"message\":{\"content\":\"two marks\"}}]}",
        "\n\xEF\xBB\xBF{\"choices\":[{\"message\":{\"content\":\"a mark after a line feed\"}}]}",
        // Only JSON's own white space comes before a whole body.
        "\f{\"choices\":[{\"message\":{\"content\":\"after a form feed\"}}]}",
        "{\"choices\":[{\"message\":{\"content\":\"\xE4\xBD\xA0\xE5\xA5\xBD\"}}]}",
        "\"just text\"",
    };
}

// Pieces the mutator may put into a body. Some are deliberately not UTF-8: ED A0 80 encodes a
// surrogate, C0 AF is an overlong form and F0 9F stops inside a character, so the decoder's
// failures are reached as well as the JSON parser's.
QList<QByteArray> bodyTokens()
{
    // A hex escape in a literal runs on through every following hex digit. A new token with a
    // digit or a letter from a to f right after such an escape has to be split into two literals.
    return {"{", "}", "[", "]", "\"", "\\", ",", ":", "\"content\":", "\"message\":", "\"choices\":", "\"index\":1",
            "\"text\":", "\"output_text\":", "\"finish_reason\":\"length\"", "\"error\":", "null", "1e999",
            "\\ud83d", "\\ude00", "\\u0000", "\xEF\xBB\xBF", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xC0\xAF", "\xF0\x9F",
            "[[[[", "{\"a\":", " ", "\n"};
}

// Pieces for answer texts: reasoning tags, channel markers, fences and parts of the object. They
// are all valid UTF-8, unlike the body tokens, because mutated answers become a QString before
// they are sent.
QList<QByteArray> answerTokens()
{
    return {"{", "}", "\"", "\\", ",", ":", "```json\n", "```", "<think>", "</think>", "<THINKING>", "</thinking>",
            "<reasoning>", "</reasoning>", "<seed:think>", "</seed:think>", "[THINK]", "[/THINK]",
            "<|begin_of_thought|>", "<|end_of_thought|>", "<|begin_of_solution|>", "<|end_of_solution|>",
            "<|channel|>analysis<|message|>", "<|channel|>final<|message|>", "analysis", "assistantfinal",
            "<|start|>assistant", "<|constrain|>", "<|message|>",
            "\xE2\x97\x81think\xE2\x96\xB7", "\xE2\x97\x81/think\xE2\x96\xB7", "\"teacher_message\":",
            "\"control\":{}", "{\"a\":", "[", "]", "\\\"", "\xE4\xBD\xA0", "\xF0\x9D\x91\xA5", " ", "\n"};
}

// A decoder's error without where it is and what it read last: the verdict
// is what both paths must share.
QString withoutPlace(QString failure)
{
    static const QRegularExpression place(QStringLiteral("at (line \\d+, column \\d+|byte \\d+)|; last read: .*$"),
                                          QRegularExpression::DotMatchesEverythingOption);
    return failure.replace(place, QString());
}

// Never throws for a bad asset: a file that can't be opened gives a null value, and text that
// isn't JSON gives nlohmann's discarded value. Neither is an object, so callers test is_object().
nlohmann::json loadSchema(const QString &name)
{
    QFile file(qEnvironmentVariable("BRIGHTLORE_ASSETS_DIR") + QStringLiteral("/schemas/") + name
               + QStringLiteral(".schema.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
}

// Runs one input through both paths and compares them. The reader, its sink and the schema
// validator live as long as the harness, so state left over from one input would show up as a
// difference in a later one.
class Harness {
public:
    explicit Harness(bool fresh = false) : m_fresh(fresh)
    {
        // Schemas that failed to load are left out here without a word; hasSchemas() is what
        // tells, so it must be asked before check(), which picks from this list.
        for (const char *name : {"learn_init", "learn_cont", "review_init", "review_cont", "summarize"}) {
            const nlohmann::json schema = loadSchema(QString::fromLatin1(name));
            if (schema.is_object())
                m_schemas.push_back(schema);
        }
    }

    // The count matches the list of names in the constructor and has to change with it.
    bool hasSchemas() const { return m_schemas.size() == 5; }

    // The whole path: the answer text, or the failure it reports.
    static QString wholePath(const QByteArray &bytes, QString *answer)
    {
        // Decoding comes first, so bytes that are not UTF-8 fail before any JSON is read. On
        // failure `answer` is left as it was, which for check() means empty.
        try {
            *answer = LlmAnswerText::wholeAnswer(Utf8StreamDecoder::decodeAll(bytes));
            // An empty string stands for success in this function and in readerPath(), so that
            // check() can compare the two results directly.
            return {};
        } catch (const std::exception &e) {
            return Fuzz::failureText(e);
        }
    }

    // The streamed reader given a whole body, as the model client feeds it.
    QString readerPath(const QList<QByteArray> &pieces, QString *answer, bool *whole)
    {
        // Holds the reader built for this call when `fresh` is on. It lives in this frame, so the
        // pointer below stays valid until the return, in the handler as well.
        std::optional<SseEventReader> fresh;
        SseEventReader *reader = &m_reader;
        if (m_fresh)
            reader = &fresh.emplace([this](const QString &piece) { m_sink << piece; });
        else
            m_reader.reset();
        // Both kinds of reader write to the same sink, so it is emptied for each read; pieces of
        // the previous input would otherwise be joined to this answer.
        m_sink.clear();
        Utf8StreamDecoder decoder;
        try {
            // Set after the reset and before the first piece. Under a JSON type a body that starts
            // with a list also counts as a whole body, which the seed starting with [{"error"
            // relies on.
            reader->setContentType("application/json");
            for (const QByteArray &piece : pieces)
                reader->feedUtf8(decoder.feedBytes(piece));
            // The decoder ends before the reader, so a body that stops inside a character is
            // reported as bad UTF-8, as on the whole path, and not as whatever the reader makes of
            // the shortened text.
            decoder.finish();
            reader->finish();
            *whole = reader->isWholeBody();
            *answer = m_sink.join(QString());
            // A whole body has to arrive as one piece. The count is returned as if it were a
            // failure, and since the whole path never reports such a text, check() then shows it
            // as a difference.
            if (m_sink.size() > 1)
                return QStringLiteral("%1 pieces").arg(m_sink.size());
            return {};
        } catch (const std::exception &e) {
            *whole = reader->isWholeBody();
            // The answer stays unset, so pieces handed on before a failure are not compared; the
            // failure text and `whole` are what counts.
            return Fuzz::failureText(e);
        }
    }

    // Where the reasoning split puts the answer when the text grows by the
    // pieces given, then is complete. Empty when a start it gave changed.
    static std::optional<qsizetype> splitStart(const QString &text, const QList<qsizetype> &cuts)
    {
        // One split object sees every cut, since it may remember how far it has looked. An empty
        // start means it can't tell yet, which is allowed until it has given one.
        AnswerJson::ReasoningSplit split;
        std::optional<qsizetype> given;
        for (const qsizetype cut : cuts) {
            const auto start = split.answerStart(QStringView(text).first(cut), false);
            // A start once given is final: another position, or going back to undecided, both
            // fail. A caller may already have shown the text from that position on.
            if (given && start != given)
                return std::nullopt;
            given = start;
        }
        // The same text again, now marked complete, so that blanks or a half-read marker at the
        // end no longer leave the start open.
        const auto final = split.answerStart(text, true);
        if (given && final != given)
            return std::nullopt;
        return final;
    }

    // Checks that apply to any answer text, whatever it says. Returns an empty string when all
    // hold, else the first that broke.
    QString checkAnswer(const QString &answer, Fuzz::Random &random)
    {
        // The reasoning split, however the text arrives.
        QList<qsizetype> cuts;
        // Each step moves at least one unit, so the loop ends, and the last cut is the full
        // length. An empty answer gives no cuts at all and is settled by the final call in
        // splitStart().
        for (qsizetype at = 0; at < answer.size();) {
            at = std::min(answer.size(), at + 1 + random.below(random.chance(50) ? 4 : 64));
            // A character is never cut in two: pieces are whole characters.
            if (at < answer.size() && answer[at].isLowSurrogate())
                ++at;
            // If a character outside the basic plane fills units 5 and 6 and the step lands on 6,
            // the cut has been moved to 7, past its low half.
            cuts << at;
        }
        const auto grown = splitStart(answer, cuts);
        const auto atOnce = splitStart(answer, {answer.size()});
        // An empty result is a failure even when both are empty, because a complete text must
        // always get a start. The message shows it as -1.
        if (!grown || !atOnce || *grown != *atOnce)
            return QStringLiteral("the reasoning split gives %1 grown, %2 at once")
                .arg(grown.value_or(-1))
                .arg(atOnce.value_or(-1));

        const AnswerJson::Found found = AnswerJson::find(answer);
        if (found.object) {
            if (!found.object->is_object() || !found.braces)
                return QStringLiteral("a found object that is not one");
            if (JsonDepth::exceeds(*found.object))
                return QStringLiteral("a found object nested too deeply");
        }
        // One schema per answer, drawn at random, keeps an input cheap; over a run the validator
        // switches between all of them.
        const nlohmann::json &schema = m_schemas.at(std::size_t(random.below(qsizetype(m_schemas.size()))));
        const ValidationResult verdict = m_validator.validateJson(answer, schema);
        // This has to come before the comparison below, which dereferences found.object whenever
        // the verdict is valid.
        if (!found.object && verdict.isValid)
            return QStringLiteral("the schema check passed an answer without an object");
        if (verdict.isValid && (!verdict.json || *verdict.json != *found.object))
            return QStringLiteral("the schema check passed on another object than the one found");
        // An answer may well fail its schema here, as most mutated ones have no reason to pass; it
        // only has to say why.
        if (!verdict.isValid && (!verdict.error || verdict.error->isEmpty()))
            return QStringLiteral("the schema check failed without a reason");
        return {};
    }

    // Takes the whole path's result as the reference, holds the reader to it, then checks the
    // answer text itself. Returns an empty string when the input holds every property.
    QString check(const QByteArray &input, Fuzz::Random &random)
    {
        const double started = Fuzz::threadCpuSeconds();
        QString answer;
        const QString failure = wholePath(input, &answer);

        // The reader reads a whole body unless it starts like an event
        // stream's field. Past its bound (the transport's for a whole call)
        // it fails however the body is cut.
        const bool tooLarge = input.size() > SseEventReader::kMaxWholeBody;
        // Small and large pieces in turn.
        const qsizetype largest = random.chance(50) ? 8 : 512;
        // Both lists of pieces are built before the first read, so the random numbers drawn do not
        // depend on how that read went.
        for (const QList<QByteArray> &pieces : {Fuzz::whole(input), Fuzz::randomPieces(input, random, largest)}) {
            QString read;
            bool whole = false;
            const QString readFailure = readerPath(pieces, &read, &whole);
            if (!whole)
                break;
            // The whole path has no such bound here, so its result can't be the reference; only
            // the kind of the reader's failure is checked.
            if (tooLarge) {
                if (!readFailure.startsWith(QStringLiteral("LlmNetworkException: ")))
                    return QStringLiteral("a body past the bound read: ") + readFailure;
                continue;
            }
            // On failure both texts are empty, so this compares the verdicts; on success both
            // failures are empty and it compares the answers.
            if (withoutPlace(readFailure) != withoutPlace(failure) || read != answer)
                return QStringLiteral("the reader gives \"%1\" / %2, the whole path \"%3\" / %4")
                    .arg(read.left(200), readFailure, answer.left(200), failure);
        }
        if (failure.isEmpty()) {
            if (answer.size() > input.size())
                return QStringLiteral("%1 characters out of %2 bytes").arg(answer.size()).arg(input.size());
            if (QString problem = checkAnswer(answer, random); !problem.isEmpty())
                return problem;
        }
        const double cpu = Fuzz::threadCpuSeconds() - started;
        // Half a second for any input plus 2 microseconds a byte: a body of 1 MiB may take about
        // 2.6 s, or 26 s under AddressSanitizer. It covers both paths and the answer checks
        // together.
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
    std::vector<nlohmann::json> m_schemas;
    SchemaValidator m_validator;
    QStringList m_sink;
    // The callback holds `this`, so a harness must stay where it was built; a copied reader would
    // still write to the first one's sink.
    SseEventReader m_reader{[this](const QString &piece) { m_sink << piece; }};
};

// Mutated bodies, and bodies around mutated answer texts (which mutations of
// a body would mostly break as JSON before its text is read).
Fuzz::RunResult mutatedRun(const Fuzz::Options &options)
{
    QList<QByteArray> bodies = bodySeeds();
    QList<QByteArray> answers;
    for (const QString &answer : answerSeeds()) {
        // Every answer goes into both lists: wrapped as a body for mutations of the envelope, and
        // bare for mutations of the text.
        bodies << body(answer);
        answers << answer.toUtf8();
    }
    const Fuzz::Mutator bodyMutator{bodyTokens(), 64 * 1024};
    const Fuzz::Mutator answerMutator{answerTokens(), 64 * 1024};
    Harness harness(options.fresh);
    // Without this the first readable answer would draw from an incomplete or empty list of
    // schemas. Runs by hand need the variable set too.
    if (!harness.hasSchemas())
        return {0, 0, QStringLiteral("The answer schemas were not found under BRIGHTLORE_ASSETS_DIR.")};
    return Fuzz::run(options, [&](qint64 index, Fuzz::Random &random) {
        QByteArray input;
        if (random.chance(50)) {
            input = bodyMutator.mutate(random.pick(bodies), bodies, random);
        } else {
            // The mutator works on bytes and may cut a character; fromUtf8() puts U+FFFD in place
            // of what it can't decode. body() therefore always gets valid text, and the body is
            // sound JSON however broken the answer is.
            const QByteArray text = answerMutator.mutate(random.pick(answers), answers, random);
            input = body(QString::fromUtf8(text), random.chance(90) ? "stop" : "length");
        }
        QString failure = harness.check(input, random);
        if (!failure.isEmpty())
            failure += QStringLiteral("\ninput %1: %2").arg(index).arg(QString::fromLatin1(Fuzz::escaped(input)));
        // The size goes back with the failure, which is empty when the input held.
        return Fuzz::Step{input.size(), failure};
    });
}

} // namespace

// QtTest runs the private slots as tests and calls the one with the same name and _data first, to
// fill the rows.
class TestWholeAnswerFuzz : public QObject {
    Q_OBJECT

private slots:
    void seedsHold_data();
    void seedsHold();
    void reasoningSplitWaitsForWhatFollows_data();
    void reasoningSplitWaitsForWhatFollows();
    void schemasAreKeptApart();
    void mutatedInputsHold();
};

void TestWholeAnswerFuzz::seedsHold_data()
{
    QTest::addColumn<QByteArray>("input");
    // The number runs on through both lists, so row names stay unique: the 16 bodies are "body 0"
    // to "body 15" and the answers start at "answer 16".
    int i = 0;
    for (const QByteArray &seed : bodySeeds())
        QTest::addRow("body %d", i++) << seed;
    for (const QString &answer : answerSeeds())
        QTest::addRow("answer %d", i++) << body(answer);
    QTest::newRow("answer past 1 MiB") << body(QString(1024 * 1024, u'z'));
    // 13 bytes repeated 20,000 times, about 260 KB, with the object at the very end. The limit is
    // then a little over 1 s, which a search that starts over at each character would be likely to
    // miss.
    QTest::newRow("long answer with math") << body(QStringLiteral("$x^2$ \u6570\u5B66 ").repeated(20000) + kTutorObject);
}

void TestWholeAnswerFuzz::seedsHold()
{
    QFETCH(QByteArray, input);
    Harness harness;
    QVERIFY(harness.hasSchemas());
    // A fixed seed, so a row that fails is cut the same way, and meets the same schema, when it is
    // run again.
    Fuzz::Random random(11);
    const QString failure = harness.check(input, random);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

// A piece that ends right after a closing tag: the blanks or the solution
// marker of the next piece are not the answer either.
void TestWholeAnswerFuzz::reasoningSplitWaitsForWhatFollows_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<qsizetype>>("cuts");
    QTest::addColumn<qsizetype>("start");
    const QString blanks = QStringLiteral("<think>a</think>\n\n{\"x\":1}");
    // The block is 16 units long (7 + 1 + 8). The cuts come right after it and between the two
    // line feeds; a split that answered 16 at the first cut would have to change to 18 later.
    QTest::newRow("blanks after the block") << blanks << QList<qsizetype>{16, 17} << qsizetype(18);
    const QString solution = QStringLiteral("<|begin_of_thought|>x<|end_of_thought|><|begin_of_solution|>{}");
    // The thought block ends at 39 and the solution marker is 21 units long, so the answer starts
    // at 60. The cut at 45 leaves the marker half read.
    QTest::newRow("solution marker after the block") << solution << QList<qsizetype>{39, 45} << qsizetype(60);
    // Nothing follows the blanks, so the start is the end of the text, 18, and the answer is
    // empty.
    QTest::newRow("only blanks after the block, then complete") << QStringLiteral("<think>a</think>  ")
                                                               << QList<qsizetype>{16} << qsizetype(18);
    // Nothing to skip here: the H that has arrived by the cut at 17 already belongs to the answer,
    // which starts at 16.
    QTest::newRow("answer right after the block") << QStringLiteral("<think>a</think>Hi") << QList<qsizetype>{17}
                                                  << qsizetype(16);
    // Cut inside the final channel's constraint, or inside the harmony header.
    const QString constrained =
        QStringLiteral("<|channel|>analysis<|message|>x<|channel|>final <|constrain|>json<|message|>{}");
    // The cuts fall in the second channel marker, in the constraint marker, in "json", in the last
    // message marker and right after it. The start can't be known before 76, where the final
    // message begins.
    QTest::newRow("cut inside a constrained final channel") << constrained << QList<qsizetype>{40, 50, 63, 70, 76}
                                                            << qsizetype(76);
    const QString header = QStringLiteral("<|start|>assistant<|channel|>analysis<|message|>x<|channel|>final<|message|>Hi");
    // These cuts come before any reasoning text: inside the start marker, right after "assistant"
    // and inside the first channel marker. Taking the unfinished header for a plain answer would
    // give 0 instead of 76.
    QTest::newRow("cut inside the harmony header") << header << QList<qsizetype>{5, 18, 20} << qsizetype(76);
}

void TestWholeAnswerFuzz::reasoningSplitWaitsForWhatFollows()
{
    QFETCH(QString, text);
    QFETCH(QList<qsizetype>, cuts);
    QFETCH(qsizetype, start);
    // The full length is added as a last cut, so the whole text is first seen as still growing and
    // then as complete.
    QCOMPARE(Harness::splitStart(text, cuts + QList<qsizetype>{text.size()}), std::optional<qsizetype>(start));
    QCOMPARE(Harness::splitStart(text, {text.size()}), std::optional<qsizetype>(start));
}

// Compiled schemas are kept: each answer must still meet its own.
void TestWholeAnswerFuzz::schemasAreKeptApart()
{
    SchemaValidator validator;
    const nlohmann::json learn = loadSchema(QStringLiteral("learn_cont"));
    const nlohmann::json summary = loadSchema(QStringLiteral("summarize"));
    QVERIFY(learn.is_object() && summary.is_object());
    // Asks for an integer where the tutor object has a string, so that object passes `learn` and
    // fails this one though both know the same field.
    const nlohmann::json strict = {{"type", "object"}, {"required", {"teacher_message"}},
                                   {"properties", {{"teacher_message", {{"type", "integer"}}}}}};
    // The first round compiles each schema and the second meets the kept ones; a mix-up between
    // them would turn one of the four verdicts around.
    for (int round = 0; round < 2; ++round) {
        QVERIFY(validator.validateJson(kTutorObject, learn).isValid);
        QVERIFY(!validator.validateJson(kTutorObject, summary).isValid);
        QVERIFY(!validator.validateJson(kTutorObject, strict).isValid);
        QVERIFY(!validator.validateJson(QStringLiteral("{\"teacher_message\":\"x\"}"), learn).isValid);
    }
    QVERIFY_THROWS_EXCEPTION(FormatException,
                             validator.validateJson(kTutorObject, nlohmann::json{{"type", "no such type"}}));
    // The same bad schema again: a failed compile must not leave anything behind that lets the
    // second call through.
    QVERIFY_THROWS_EXCEPTION(FormatException,
                             validator.validateJson(kTutorObject, nlohmann::json{{"type", "no such type"}}));
}

void TestWholeAnswerFuzz::mutatedInputsHold()
{
    Fuzz::Options options;
#if defined(__SANITIZE_ADDRESS__)
    // Fewer inputs under AddressSanitizer, where each one takes far longer.
    options.inputs = 2000;
#else
    options.inputs = 10000;
#endif
    options.seed = 20261216;
    const Fuzz::RunResult result = mutatedRun(options);
    // The failure is checked before the count, since a run that stops at a broken input also falls
    // short of its count, and the message with the input's bytes says more.
    QVERIFY2(result.failure.isEmpty(), qPrintable(result.failure));
    QCOMPARE(result.inputs, options.inputs);
}

int main(int argc, char **argv)
{
    // Taken before QtTest sees the arguments. If any were given, the mutated run replaces the
    // tests altogether and its result becomes the exit code.
    const Fuzz::Options options = Fuzz::takeOptions(argc, argv);
    QCoreApplication app(argc, argv);
    if (options.given) {
        return Fuzz::exitCode(mutatedRun(options));
    }
    TestWholeAnswerFuzz test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_whole_answer_fuzz.moc"
