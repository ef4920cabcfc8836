// The streamed-answer reader works on UTF-8 bytes and builds only the members
// of an event that the rule reads; what it finds must be what the rule finds
// with the text trimmed as text and the whole event parsed.
#include "core/errors.h"
#include "core/json_depth.h"
#include "llm/llm_answer_text.h"
#include "llm/llm_errors.h"

#include <QtTest>

#include <nlohmann/json.hpp>

namespace {

// The rule on the first line of a stream: a leading byte-order mark dropped,
// cut at every carriage return, each part trimmed as text, then the full
// parser within the shared depth limit.
QStringList rulePieces(QByteArray line)
{
    // One mark is dropped, and from the start of the line alone. With two marks the second stays,
    // the line no longer starts with "data:", and nothing is read.
    if (line.startsWith("\xEF\xBB\xBF"))
        line.remove(0, 3);
    // A line can hold several events when carriage returns end them, so the pieces are gathered in
    // order instead of returning at the first one.
    QStringList pieces;
    for (const QByteArray &part : line.split('\r')) {
        // Trimming decoded text removes white space beyond ASCII too, such as U+00A0 and U+3000.
        // Trimming the raw bytes would leave those in place and miss the "data:" prefix behind
        // them.
        const QString text = Utf8StreamDecoder::decodeAll(part).trimmed();
        if (!text.startsWith(QLatin1String("data:")))
            continue;
        // Skips the five characters of "data:" and trims again, so white space between the colon
        // and the JSON may be absent or of any kind. The text goes back to UTF-8 because the depth
        // check and the parser read bytes.
        const QByteArray rest = text.mid(5).trimmed().toUtf8();
        // The depth is checked on the raw bytes before parsing, so an event nested too deeply is
        // dropped before a tree is built from it. npos means that no place beyond the limit was
        // found.
        if (JsonDepth::violation(std::string_view(rest.constData(), size_t(rest.size()))) != std::string_view::npos)
            continue;
        // With exceptions turned off, bad JSON gives a discarded value instead of a throw. That
        // value is not an object, so the check below drops it together with lists, strings and
        // numbers.
        const nlohmann::json event = nlohmann::json::parse(rest.cbegin(), rest.cend(), nullptr, false);
        if (!event.is_object())
            continue;
        // An absent piece and an empty one both count as nothing. A blank one such as " " is kept,
        // since it may be the space between two words of the answer.
        const auto piece = LlmAnswerText::extract(event, LlmAnswerText::Rule::Streamed);
        if (piece && !piece->isEmpty())
            pieces << *piece;
    }
    return pieces;
}

// The bytes through the reader as the model client feeds them.
QStringList readerPieces(const QList<QByteArray> &pieces, bool *done = nullptr)
{
    QStringList out;
    Utf8StreamDecoder decoder;
    SseEventReader reader([&out](const QString &piece) { out << piece; });
    // Feeding goes on even after the reader is done, unlike in readAnswer(), so a test can see
    // that what follows [DONE] yields no piece.
    for (const QByteArray &p : pieces)
        reader.feedUtf8(decoder.feedBytes(p));
    // After [DONE] the ends are not checked. Otherwise the decoder finishes first, which throws on
    // a character cut short, and then the reader handles a last line that had no line end.
    if (!reader.isDone()) {
        decoder.finish();
        reader.finish();
    }
    if (done)
        *done = reader.isDone();
    return out;
}

// Adds no line end. The callers choose it, because the kind of line end is part of what they test.
QByteArray dataLine(const QByteArray &json)
{
    return "data: " + json;
}

// Both members can be filled at once: pieces handed over before a failure stay in the list beside
// the error.
struct ReadOutcome {
    QStringList pieces;
    QString error; // describeError() of what the reader threw
};

// The bytes through the reader as the model client feeds them, with the
// answer's Content-Type; reading stops when the reader is done or throws.
ReadOutcome readAnswer(const QList<QByteArray> &pieces, const QByteArray &contentType)
{
    ReadOutcome out;
    Utf8StreamDecoder decoder;
    SseEventReader reader([&out](const QString &piece) { out.pieces << piece; });
    // Set before the first bytes, since the type helps to decide whether the body is read as
    // events or as one JSON document.
    reader.setContentType(contentType);
    try {
        for (const QByteArray &p : pieces) {
            reader.feedUtf8(decoder.feedBytes(p));
            // Returning here skips both finish() calls, so nothing behind the end of the answer
            // can turn a good outcome into an error.
            if (reader.isDone())
                return out;
        }
        decoder.finish();
        reader.finish();
    } catch (const std::exception &e) {
        out.error = describeError(e);
    }
    return out;
}

// Takes the content as raw JSON, quotes included, so a row can pass a string, a list or something
// broken. The wrapping adds four levels of nesting: the event, the choices list, the choice and
// the delta. The rows on the depth limit count on that number.
QByteArray deltaOf(const QByteArray &contentJson)
{
    return dataLine(R"({"choices":[{"delta":{"content":)" + contentJson + "}}]}");
}

} // namespace

// Compares the reader with the plain rule in rulePieces() and with written-out expectations. The
// tests go from single event lines to a whole stream, then to full answers with a content type and
// errors, the size bound, and bytes that are not UTF-8.
class TestLlmStreamReader : public QObject {
    Q_OBJECT
private slots:
    // Qt Test finds a table by the suffix _data and runs the slot of the same name once for each
    // row. Renaming one of the two without the other leaves the test without its rows.
    void eventsReadAsTheRuleReadsThem_data();
    void eventsReadAsTheRuleReadsThem();
    void wholeStreamSplitAtEveryByte();
    void answersAsProvidersSendThem_data();
    void answersAsProvidersSendThem();
    void wholeBodyIsBounded();
    void utf8CheckAgreesWithTheDecoder_data();
    void utf8CheckAgreesWithTheDecoder();
    void bytesOutsideUtf8MakeNoPiece_data();
    void bytesOutsideUtf8MakeNoPiece();
};

// Rows hold a line without its line end, because the test appends different ones. An expected
// empty list means that the event is dropped without an error, not that reading fails.
void TestLlmStreamReader::eventsReadAsTheRuleReadsThem_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QStringList>("expected");
    const QStringList none;

    QTest::newRow("a provider's full event")
        << dataLine(R"({"id":"chatcmpl-9","object":"chat.completion.chunk","created":1718000000,"model":"gpt-4o",)"
                 R"("system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},)"
                 R"("logprobs":null,"finish_reason":null}],"usage":null})")
        << QStringList{"Hi"};
    QTest::newRow("escapes") << deltaOf(R"("a\"b\\c\/d\b\f\n\r\te")")
                             << QStringList{QStringLiteral("a\"b\\c/d\b\f\n\r\te")};
    QTest::newRow("unicode escapes") << deltaOf(R"("\u4f60\u597D\u00e9\u0041")")
                                     << QStringList{QString::fromUtf8("你好éA")};
    // The length 3 is given because a plain C string would end at the NUL and the expected text
    // would be just "a".
    QTest::newRow("escaped NUL") << deltaOf(R"("a\u0000b")") << QStringList{QString::fromUtf8("a\0b", 3)};
    QTest::newRow("surrogate pair escape") << deltaOf(R"("\ud83d\ude00!")") << QStringList{QString::fromUtf8("😀!")};
    // A surrogate without its partner spoils the whole event. It is not replaced by a substitute
    // character.
    QTest::newRow("lone surrogate escape") << deltaOf(R"("\ud800")") << none;
    QTest::newRow("lone low surrogate escape") << deltaOf(R"("\udc00x")") << none;
    QTest::newRow("bad escape") << deltaOf(R"("\x41")") << none;
    QTest::newRow("short unicode escape") << deltaOf(R"("\u41")") << none;
    // JSON wants control characters below U+0020 escaped inside strings, so a real tab byte makes
    // the event invalid while the escape \t does not.
    QTest::newRow("raw tab inside a string") << deltaOf("\"a\tb\"") << none;
    QTest::newRow("raw UTF-8") << deltaOf(QString::fromUtf8("\"数学 😀\"").toUtf8())
                               << QStringList{QString::fromUtf8("数学 😀")};
    QTest::newRow("escaped member name") << dataLine(R"({"choices":[{"delta":{"\u0063ontent":"esc"}}]})")
                                         << QStringList{"esc"};
    QTest::newRow("repeated member: the last wins")
        << dataLine(R"({"choices":[{"delta":{"content":"first","content":"last"}}]})") << QStringList{"last"};
    // The later, empty list replaces the earlier one completely. A reader that took the text of
    // the first list as soon as it saw it would give "x" here.
    QTest::newRow("repeated choices: the last wins")
        << dataLine(R"({"choices":[{"delta":{"content":"x"}}],"choices":[]})") << none;
    QTest::newRow("null delta: the choice's text")
        << dataLine(R"({"choices":[{"delta":null,"text":"legacy"}]})") << QStringList{"legacy"};
    QTest::newRow("message before delta")
        << dataLine(R"({"choices":[{"delta":{"content":"d"},"message":{"content":"m"}}]})") << QStringList{"m"};
    // The empty text of the first choice is passed over, the blank of the second is taken, and the
    // third is not reached.
    QTest::newRow("first choice with text, blank kept")
        << dataLine(R"({"choices":[{"delta":{"content":""}},{"delta":{"content":" "}},{"delta":{"content":"z"}}]})")
        << QStringList{" "};
    // Texts of the parts are joined in order: "A" and "B" from text members, "C" from a bare
    // string, nothing from the number 5, and "D" from a list nested in a content member.
    QTest::newRow("content list")
        << deltaOf(R"([{"type":"text","text":"A"},{"text":"B","extra":[1,2,{"k":true}]},"C",5,{"content":["D"]}])")
        << QStringList{"ABCD"};
    QTest::newRow("output_text") << dataLine(R"({"output_text":"out","usage":{"prompt_tokens":3}})")
                                 << QStringList{"out"};
    // An object in place of the list gives no text even though a delta lies inside it, and
    // output_text is used instead.
    QTest::newRow("choices not a list") << dataLine(R"({"choices":{"delta":{"content":"x"}},"output_text":"o"})")
                                        << QStringList{"o"};
    QTest::newRow("other case") << dataLine(R"({"Choices":[{"delta":{"content":"x"}}]})") << none;
    QTest::newRow("fractions and exponents")
        << dataLine(R"({"created":1.5e3,"choices":[{"index":0,"delta":{"content":"num"}}],"p":-0.25,"q":2E-2})")
        << QStringList{"num"};
    // The number stands in a member the rule does not read, yet it overflows a double and the full
    // parser refuses the event. Skipped members must therefore be checked for range as well as
    // form.
    QTest::newRow("number too large for a double") << dataLine(R"({"x":1e400,"choices":[{"delta":{"content":"big"}}]})")
                                                   << none;
    // Both integers lie outside 64 bits. The full parser falls back to a double for them, so the
    // event stays valid.
    QTest::newRow("long integer")
        << dataLine(R"({"x":123456789012345678901234567890,"y":-9223372036854775809,)"
                    R"("choices":[{"delta":{"content":"long"}}]})")
        << QStringList{"long"};
    QTest::newRow("leading zero") << dataLine(R"({"x":01,"choices":[{"delta":{"content":"x"}}]})") << none;
    QTest::newRow("lone minus") << dataLine(R"({"x":-,"choices":[{"delta":{"content":"x"}}]})") << none;
    QTest::newRow("plus sign") << dataLine(R"({"x":+1,"choices":[{"delta":{"content":"x"}}]})") << none;
    QTest::newRow("number as text") << dataLine(R"({"choices":[{"delta":{"content":7}}]})") << none;
    QTest::newRow("literals") << dataLine(R"({"a":true,"b":false,"c":null,"choices":[{"delta":{"content":"lit"}}]})")
                              << QStringList{"lit"};
    QTest::newRow("broken literal") << dataLine(R"({"a":tru,"choices":[{"delta":{"content":"x"}}]})") << none;
    // The line feed is replaced by a space because a real one would end the line and cut the event
    // in two.
    QTest::newRow("white space inside")
        << QByteArray("data:{ \"choices\" :\t[ {\n\"delta\" : { \"content\" : \"sp\" } } ] }").replace('\n', ' ')
        << QStringList{"sp"};
    // A carriage return alone ends a line, inside an event too.
    QTest::newRow("carriage return inside an event")
        << QByteArray("data:{ \"choices\" :\t[ {\r\"delta\" : { \"content\" : \"sp\" } } ] }") << none;
    // The two returns in a row leave an empty part between the events, which is skipped. Both
    // pieces come from the one row, in order.
    QTest::newRow("two events on lines ended by carriage returns")
        << deltaOf(R"("a")") + "\r\r" + deltaOf(R"("b")") + "\r" << QStringList{"a", "b"};
    QTest::newRow("trailing garbage") << dataLine(R"({"choices":[{"delta":{"content":"x"}}]} x)") << none;
    QTest::newRow("one brace too many") << dataLine(R"({"choices":[{"delta":{"content":"x"}}]}})") << none;
    QTest::newRow("trailing comma") << dataLine(R"({"choices":[{"delta":{"content":"x"}},]})") << none;
    QTest::newRow("missing colon") << dataLine(R"({"choices" [{"delta":{"content":"x"}}]})") << none;
    QTest::newRow("unterminated") << dataLine(R"({"choices":[{"delta":{"content":"x)") << none;
    QTest::newRow("empty object") << dataLine("{}") << none;
    QTest::newRow("not an object") << dataLine(R"(["x"])") << none;
    QTest::newRow("a string") << dataLine(R"("x")") << none;
    // The mark is not white space, so trimming leaves it, but the JSON parser accepts one at the
    // start of its input.
    QTest::newRow("byte-order mark before the object")
        << dataLine("\xEF\xBB\xBF" R"({"choices":[{"delta":{"content":"bom"}}]})") << QStringList{"bom"};
    QTest::newRow("byte-order mark at the start of the stream")
        << QByteArray("\xEF\xBB\xBF" "data: " R"({"choices":[{"delta":{"content":"x"}}]})") << QStringList{"x"};
    QTest::newRow("byte-order mark twice at the start")
        << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF" "data: " R"({"choices":[{"delta":{"content":"x"}}]})") << none;
    // The bytes are U+00A0 before "data:" and after the object, and U+3000 behind the colon. They
    // count as white space at these ends, since the rule trims text and not bytes.
    QTest::newRow("spaces beyond ASCII at the ends")
        << QByteArray("\xC2\xA0" "data:\xE3\x80\x80" R"({"choices":[{"delta":{"content":"nbsp"}}]})" "\xC2\xA0")
        << QStringList{"nbsp"};
    // Inside the JSON just space, tab, line feed and carriage return are white space, so the same
    // character that is trimmed at the ends breaks the event here.
    QTest::newRow("no-break space inside the JSON")
        << QByteArray("data: {\xC2\xA0" R"("choices":[{"delta":{"content":"x"}}]})") << none;
    QTest::newRow("deep nesting under another member")
        << dataLine(R"({"x":)" + QByteArray(40, '[') + QByteArray(40, ']')
                    + R"(,"choices":[{"delta":{"content":"deep"}}]})")
        << QStringList{"deep"};
    QTest::newRow("deep content lists") << deltaOf(QByteArray(40, '[') + "\"D\"" + QByteArray(40, ']'))
                                        << QStringList{"D"};
    // Names count by their place and not by their spelling. "content" under usage or tool_calls
    // and "choices" under x must not be taken for the answer.
    QTest::newRow("read names inside members the rule skips")
        << dataLine(R"({"usage":{"content":"no"},"x":{"choices":[{"delta":{"content":"no"}}]},)"
                    R"("choices":[{"delta":{"tool_calls":[{"content":"no","text":"no"}],"content":"yes"}}]})")
        << QStringList{"yes"};
    // A message that is present but no object still hides the delta, so the rule goes on to the
    // choice's text and gives "t", not "d". A null message, as in a later row, does not hide it.
    QTest::newRow("message not an object: the choice's text")
        << dataLine(R"({"choices":[{"message":5,"delta":{"content":"d"},"text":"t"}]})") << QStringList{"t"};
    QTest::newRow("delta a list: the choice's text")
        << dataLine(R"({"choices":[{"delta":[{"content":"d"}],"text":"t"}]})") << QStringList{"t"};
    // Where two JSON libraries could read an event otherwise.
    QTest::newRow("repeated choices, both with text")
        << dataLine(R"({"choices":[{"delta":{"content":"first"}}],"choices":[{"delta":{"content":"last"}}]})")
        << QStringList{"last"};
    QTest::newRow("repeated delta") << dataLine(R"({"choices":[{"delta":{"content":"a"},"delta":{"content":"b"}}]})")
                                    << QStringList{"b"};
    // The final null replaces the earlier object, so the message counts as absent and the delta is
    // read.
    QTest::newRow("repeated message, the last null")
        << dataLine(R"({"choices":[{"message":{"content":"m"},"delta":{"content":"d"},"message":null}]})")
        << QStringList{"d"};
    QTest::newRow("repeated text of a choice")
        << dataLine(R"({"choices":[{"delta":null,"text":"one","text":"two"}]})") << QStringList{"two"};
    QTest::newRow("repeated text in a content part")
        << deltaOf(R"([{"text":"x","text":"y"},{"content":"c","content":"d"}])") << QStringList{"yd"};
    // The last value is empty and gives no piece. The reader must not fall back to the earlier
    // "o1".
    QTest::newRow("repeated output_text") << dataLine(R"({"output_text":"o1","output_text":""})") << none;
    QTest::newRow("repeated members the rule does not read")
        << dataLine(R"({"id":"1","id":"2","usage":{"content":1,"content":2},"choices":[{"index":0,"index":1,)"
                    R"("delta":{"role":"a","role":"b","content":"ok"}}]})")
        << QStringList{"ok"};
    // These are the ends of the 64-bit ranges, 2^64 - 1 and -2^63. The next row goes one further
    // and must still be accepted, as a double.
    QTest::newRow("largest unsigned integer")
        << dataLine(R"({"x":18446744073709551615,"y":-9223372036854775808,"choices":[{"delta":{"content":"u"}}]})")
        << QStringList{"u"};
    QTest::newRow("one past the largest unsigned integer")
        << dataLine(R"({"x":18446744073709551616,"choices":[{"delta":{"content":"u"}}]})") << QStringList{"u"};
    QTest::newRow("largest double") << dataLine(R"({"x":1.7976931348623157e308,"choices":[{"delta":{"content":"m"}}]})")
                                    << QStringList{"m"};
    QTest::newRow("negative number too large")
        << dataLine(R"({"x":-1e400,"choices":[{"delta":{"content":"x"}}]})") << none;
    // A 1 followed by 400 zeros has no fraction or exponent but is 1e400 in value, too large for a
    // double, so an integer can fail on range too.
    QTest::newRow("integer of 400 digits")
        << dataLine(R"({"x":1)" + QByteArray(400, '0') + R"(,"choices":[{"delta":{"content":"x"}}]})") << none;
    // Numbers too small are not errors: they become zero or a tiny value, while numbers too large
    // make the event invalid.
    QTest::newRow("number too small for a double")
        << dataLine(R"({"x":1e-400,"y":-4.9e-324,"choices":[{"delta":{"content":"tiny"}}]})") << QStringList{"tiny"};
    QTest::newRow("long fraction")
        << dataLine(R"({"x":3.14159265358979323846264338327950288419716939937510,"choices":[{"delta":{"content":"pi"}}]})")
        << QStringList{"pi"};
    // Nothing from outside nests deeper than the shared limit, read or skipped.
    QTest::newRow("nesting deeper than 1024 under a skipped member")
        << dataLine(R"({"x":)" + QByteArray(1100, '[') + QByteArray(1100, ']')
                    + R"(,"choices":[{"delta":{"content":"deep"}}]})")
        << none;
    QTest::newRow("content lists nested deeper than 1024")
        << deltaOf(QByteArray(1100, '[') + "\"D\"" + QByteArray(1100, ']')) << none;
    // The four levels from deltaOf() plus kMaxDepth - 4 lists make exactly kMaxDepth, which is
    // still allowed.
    QTest::newRow("content lists nested to the limit")
        << deltaOf(QByteArray(JsonDepth::kMaxDepth - 4, '[') + "\"D\"" + QByteArray(JsonDepth::kMaxDepth - 4, ']'))
        << QStringList{"D"};
    // One list more gives 4 + kMaxDepth - 3, which is kMaxDepth + 1, and the event is refused.
    QTest::newRow("content lists nested one past the limit")
        << deltaOf(QByteArray(JsonDepth::kMaxDepth - 3, '[') + "\"D\"" + QByteArray(JsonDepth::kMaxDepth - 3, ']'))
        << none;
    // Here the event object is the single level around the lists, so kMaxDepth lists make
    // kMaxDepth + 1. The limit holds although x is never read.
    QTest::newRow("skipped member nested one past the limit")
        << dataLine(R"({"x":)" + QByteArray(JsonDepth::kMaxDepth, '[') + QByteArray(JsonDepth::kMaxDepth, ']')
                    + R"(,"choices":[{"delta":{"content":"deep"}}]})")
        << none;
    // A null error and an empty one do not count as failures, so the text beside them is still
    // delivered.
    QTest::newRow("error member that reports nothing")
        << dataLine(R"({"error":null,"choices":[{"error":"","delta":{"content":"ok"}}]})") << QStringList{"ok"};
    // The unescaped name is "choices" followed by a NUL, a different name. Comparing it as a C
    // string would stop at the NUL and wrongly match.
    QTest::newRow("escaped NUL in a member name")
        << dataLine(R"({"choices\u0000":[{"delta":{"content":"x"}}],"output_text":"o"})") << QStringList{"o"};
    QTest::newRow("raw NUL inside a string") << deltaOf(QByteArray("\"a\0b\"", 5)) << none;
    // nlohmann ends its input at a NUL byte; simdjson refuses it.
    QTest::newRow("raw NUL after the object")
        << dataLine(QByteArray(R"({"choices":[{"delta":{"content":"x"}}]})") + QByteArray(1, '\0'))
        << QStringList{"x"};
    // What follows the NUL is not looked at, so even text that would break the JSON does no harm.
    // The length 4 counts the NUL and the three characters after it.
    QTest::newRow("garbage after a raw NUL")
        << dataLine(QByteArray(R"({"choices":[{"delta":{"content":"x"}}]})") + QByteArray("\0}]x", 4))
        << QStringList{"x"};
    // DEL is 0x7F, above the range that must be escaped. The literal is split because "b" is a hex
    // digit and would otherwise be taken into the \x escape.
    QTest::newRow("raw DEL inside a string") << deltaOf("\"a\x7F" "b\"") << QStringList{"a\x7F" "b"};
    QTest::newRow("upper-case lone surrogate escape") << deltaOf(R"("\uD800")") << none;
    QTest::newRow("high surrogate before a letter escape") << deltaOf(R"("\uDBFF\u0041")") << none;
    QTest::newRow("high surrogate twice") << deltaOf(R"("\ud83d\ud83d")") << none;
    // Strings in skipped members must have valid escapes too, or the reader would accept events
    // that the full parser refuses.
    QTest::newRow("lone surrogate in a member the rule skips")
        << dataLine(R"({"id":"\udfff","choices":[{"delta":{"content":"x"}}]})") << none;
    // The JSON holds an escaped backslash followed by the plain letters ud800. A search for
    // surrogates that does not pair up backslashes would refuse this valid text.
    QTest::newRow("escaped backslash before u-d-8")
        << deltaOf(R"("\\ud800")") << QStringList{QStringLiteral("\\ud800")};
    QTest::newRow("two objects") << dataLine(R"({"choices":[{"delta":{"content":"x"}}]} {})") << none;
    QTest::newRow("byte-order mark inside a string") << deltaOf("\"\xEF\xBB\xBFx\"")
                                                     << QStringList{QString::fromUtf8("\xEF\xBB\xBFx")};
    QTest::newRow("byte-order mark twice")
        << dataLine("\xEF\xBB\xBF\xEF\xBB\xBF" R"({"choices":[{"delta":{"content":"x"}}]})") << none;
    QTest::newRow("not a data line") << QByteArray(R"(event: {"choices":[{"delta":{"content":"x"}}]})") << none;
}

// Checks the rule against the table first. A wrong expectation then shows up there, and later
// failures point at the reader.
void TestLlmStreamReader::eventsReadAsTheRuleReadsThem()
{
    QFETCH(QByteArray, line);
    QFETCH(QStringList, expected);
    QCOMPARE(rulePieces(line), expected);
    QCOMPARE(readerPieces({line + "\n"}), expected);
    // The carriage return already ends the line, so the line feed behind it must add neither a
    // second event nor an error.
    QCOMPARE(readerPieces({line + "\r\n"}), expected);
    QCOMPARE(readerPieces({line}), expected); // the body's last line, without a line feed
    // The text form of the reader gives the same.
    QStringList viaText;
    SseEventReader reader([&viaText](const QString &piece) { viaText << piece; });
    // The text ends with a line feed, so the event is complete and finish() is not needed.
    reader.feed(Utf8StreamDecoder::decodeAll(line + "\n"));
    QCOMPARE(viaText, expected);
}

void TestLlmStreamReader::wholeStreamSplitAtEveryByte()
{
    // The stream mixes a comment line, both kinds of line end, raw and escaped characters, a blank
    // piece, bad JSON, and an event after [DONE]. mid(5) cuts "data:" from the built line so that
    // a no-break space can be put behind a new one.
    const QByteArray stream = ": keep-alive\r\n"
                              + deltaOf(R"("Hel")") + "\r\n\r\n"
                              + deltaOf(QString::fromUtf8("\"lo 分\\u4f60\"").toUtf8()) + "\n\n"
                              + deltaOf(R"(" ")") + "\n"
                              + "data:\xC2\xA0" + deltaOf(QString::fromUtf8("\"数😀\\n\"").toUtf8()).mid(5) + "\n"
                              + dataLine(R"({"created":1.5,"choices":[{"delta":{"content":"f"}}]})") + "\n"
                              + "data: not json\n"
                              + "data: [DONE]\n"
                              + deltaOf(R"("after")") + "\n";
    // The bad JSON line leaves no gap and no error, and the event after [DONE] is missing. The
    // blank piece stands alone as " ".
    const QStringList expected{"Hel", QString::fromUtf8("lo 分你"), " ", QString::fromUtf8("数😀\n"), "f"};
    bool done = false;
    QCOMPARE(readerPieces({stream}, &done), expected);
    QVERIFY(done);
    // The cuts fall inside multi-byte characters, escapes, "data:" and the pairs of carriage
    // return and line feed, so state carried between feeds must be complete in each of these
    // places.
    for (qsizetype i = 1; i < stream.size(); ++i)
        QCOMPARE(readerPieces({stream.left(i), stream.mid(i)}), expected);
    QList<QByteArray> bytes;
    for (char c : stream)
        bytes << QByteArray(1, c);
    QCOMPARE(readerPieces(bytes), expected);
}

// A body is fed exactly as written, with its line ends, since how it ends matters here. Pieces and
// error are both given because a failure can come after text was delivered.
void TestLlmStreamReader::answersAsProvidersSendThem_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<QString>("error"); // "": none; else the start of the failure's text
    const QByteArray sse = "text/event-stream";
    const QByteArray json = "application/json";
    const QByteArray hel = deltaOf(R"("Hel")");
    const QByteArray lo = deltaOf(R"("lo")");
    const QStringList hello{"Hel", "lo"};
    const QByteArray completion = R"({"id":"chatcmpl-1","object":"chat.completion","created":1718000000,)"
                                  R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello there"},)"
                                  R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3}})";
    // The ellipsis takes three bytes in UTF-8, so splitting the body also cuts a character inside
    // the error message.
    const QByteArray overloaded = QString::fromUtf8("The model is overloaded…").toUtf8();

    QTest::newRow("line feeds") << hel + "\n\n" + lo + "\n\ndata: [DONE]\n\n" << sse << hello << "";
    QTest::newRow("carriage returns only") << hel + "\r\r" + lo + "\r\rdata: [DONE]\r\r" << sse << hello << "";
    // In "\n\r" the line feed ends the event's line and the carriage return ends an empty line.
    // The pair is not one line end, unlike "\r\n".
    QTest::newRow("carriage returns, line feeds and both")
        << ": ping\r" + hel + "\r\n\r\n" + lo + "\n\rdata: [DONE]\r" << sse << hello << "";
    QTest::newRow("carriage returns, no DONE, no last line end") << hel + "\r\r" + lo << sse << hello << "";
    QTest::newRow("byte-order mark first") << "\xEF\xBB\xBF" + hel + "\n\n" + lo + "\n\n" << sse << hello << "";
    QTest::newRow("byte-order mark before a comment")
        << "\xEF\xBB\xBF: hi\r\n" + hel + "\r\n\r\n" + lo + "\r\n" << sse << hello << "";
    QTest::newRow("whole chat completion by its type") << completion << json << QStringList{"Hello there"} << "";
    // The type says events, but the first byte after the white space is a brace, so the body is
    // read as one JSON document.
    QTest::newRow("whole chat completion by its first byte")
        << "\r\n  " + completion + "\n" << sse << QStringList{"Hello there"} << "";
    QTest::newRow("whole chat completion after a byte-order mark")
        << "\xEF\xBB\xBF" + completion << QByteArray() << QStringList{"Hello there"} << "";
    // The type is matched without regard to case and without its parameters.
    QTest::newRow("whole chat completion with a charset")
        << completion << QByteArray("Application/JSON; charset=utf-8") << QStringList{"Hello there"} << "";
    // The JSON label does not force whole-body reading: a body that starts with an event line is
    // still read as events.
    QTest::newRow("events labelled as JSON") << hel + "\n\n" + lo + "\n\n" << json << hello << "";
    QTest::newRow("whole body of another JSON type") << QByteArray(R"( ["Hello"])") << json << QStringList{}
                                                     << "Bad state: LLM response is not a JSON object.";
    // A blank text counts as missing in a whole answer, while in a stream the same " " is a piece.
    QTest::newRow("whole body without text") << QByteArray(R"({"choices":[{"message":{"content":" "}}]})") << sse
                                             << QStringList{} << "Bad state: LLM response missing content.";
    // Just the start of the failure's text is given, because the test compares by prefix and the
    // parser's own detail may follow.
    QTest::newRow("whole body cut off") << QByteArray(R"({"choices":[{"message":)") << json << QStringList{}
                                        << "FormatException: The model's answer is not valid JSON";
    QTest::newRow("whole body with an error")
        << R"({"error":{"message":")" + overloaded + R"(","type":"server_error","code":503}})" << json
        << QStringList{} << QString::fromUtf8(overloaded);
    QTest::newRow("error-only stream")
        << "data: {\"error\":{\"message\":\"" + overloaded + "\",\"code\":503}}\n\n" << sse << QStringList{}
        << QString::fromUtf8(overloaded);
    // "Hel" was already handed over when the error arrives and stays delivered. Reading stops
    // there, so "lo" is not seen.
    QTest::newRow("error in a choice after text")
        << hel + "\n\n"
               + dataLine(R"({"choices":[{"index":0,"delta":{},"error":{"message":"upstream failed"},)"
                          R"("finish_reason":"error"}]})")
               + "\n\n" + lo + "\n\n"
        << sse << QStringList{"Hel"} << "upstream failed";
    // With an empty message the error object itself, written as compact JSON, becomes the text, so
    // the code is not lost.
    QTest::newRow("error without a message")
        << dataLine(R"({"error":{"code":"rate_limit","message":""}})") + "\n" << sse << QStringList{}
        << R"({"code":"rate_limit","message":""})";
    QTest::newRow("error as a text") << dataLine(R"({"error":"quota exceeded"})") + "\r" << sse << QStringList{}
                                     << "quota exceeded";
    // When the body comes as one part, [DONE] and the late error are in the same feed. The reader
    // itself has to ignore the rest, as the loop in readAnswer() can stop just between parts.
    QTest::newRow("error after DONE") << hel + "\ndata: [DONE]\n" + dataLine(R"({"error":"late"})") + "\n" << sse
                                      << QStringList{"Hel"} << "";
    // 400 characters are cut to 300 and three dots. Comparing by prefix still catches a longer
    // cut, since the dots must follow directly after the 300th character.
    QTest::newRow("long error cut like an HTTP body")
        << dataLine(R"({"error":{"message":")" + QByteArray(400, 'm') + R"("}})") + "\n" << sse << QStringList{}
        << QString(300, u'm') + QStringLiteral("...");
    // The JSON type alone does not make an empty answer an error: no document has begun, so there
    // is nothing to parse.
    QTest::newRow("white space only") << QByteArray(" \r\n\r\n \t") << json << QStringList{} << "";
}

void TestLlmStreamReader::answersAsProvidersSendThem()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(QStringList, pieces);
    QFETCH(QString, error);
    // Returns a bool because QCOMPARE and QVERIFY leave their function with a plain return, which
    // a lambda that gives a value cannot have. The caller verifies the result.
    const auto check = [&](const QList<QByteArray> &parts) {
        const ReadOutcome out = readAnswer(parts, contentType);
        // An expected empty error is tested on its own, since every text starts with the empty
        // string and an unwanted failure would pass.
        if (out.pieces != pieces || (error.isEmpty() ? !out.error.isEmpty() : !out.error.startsWith(error))) {
            qWarning() << "pieces" << out.pieces << "error" << out.error << "split into" << parts.size();
            return false;
        }
        return true;
    };
    QVERIFY(check({body}));
    // The place of the cut is given as the message, so a failing split can be found again.
    for (qsizetype i = 1; i < body.size(); ++i)
        QVERIFY2(check({body.left(i), body.mid(i)}), qPrintable(QString::number(i)));
    QList<QByteArray> bytes;
    for (char c : body)
        bytes << QByteArray(1, c);
    QVERIFY(check(bytes));
}

void TestLlmStreamReader::wholeBodyIsBounded()
{
    const QByteArray head = R"({"choices":[{"message":{"content":")";
    // The 5 is the length of the closing part: the quote, two braces, a bracket and a brace. Head,
    // filler and closing part then make exactly kMaxWholeBody bytes.
    const QByteArray fits = head + QByteArray(SseEventReader::kMaxWholeBody - head.size() - 5, 'a') + "\"}}]}";
    QCOMPARE(fits.size(), SseEventReader::kMaxWholeBody);
    // Fed in two parts, so the bound has to hold for the sum and not for a single feed.
    const ReadOutcome whole = readAnswer({fits.left(1000), fits.mid(1000)}, "application/json");
    QCOMPARE(whole.error, QString());
    QCOMPARE(whole.pieces.size(), 1);
    // One space behind the object is harmless as JSON but makes the body one byte too long. The
    // bound counts bytes received, and nothing of the answer is delivered.
    const ReadOutcome over = readAnswer({fits.left(1000), fits.mid(1000) + " "}, "application/json");
    QCOMPARE(over.error, QStringLiteral("The model's answer is larger than 1 MiB."));
    QVERIFY(over.pieces.isEmpty());
}

// Invalid rows must already fail while being fed, not at the end of the stream. Valid rows include
// edge cases that a strict check could wrongly refuse, such as a NUL byte or a noncharacter.
void TestLlmStreamReader::utf8CheckAgreesWithTheDecoder_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::newRow("ASCII") << QByteArray("data: x") << true;
    QTest::newRow("two, three and four bytes") << QByteArray("\xC3\xA9\xE5\x88\x86\xF0\x9F\x98\x80") << true;
    QTest::newRow("highest code point") << QByteArray("\xF4\x8F\xBF\xBF") << true;
    QTest::newRow("noncharacter U+FFFF") << QByteArray("\xEF\xBF\xBF") << true;
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{}") << true;
    QTest::newRow("NUL byte") << QByteArray("a\0b", 3) << true;
    // C0 AF would spell "/" (0x2F) in two bytes where one is enough. UTF-8 forbids such longer
    // forms.
    QTest::newRow("overlong two bytes") << QByteArray("\xC0\xAF") << false;
    QTest::newRow("overlong two bytes C1") << QByteArray("\xC1\xBF") << false;
    QTest::newRow("overlong three bytes") << QByteArray("\xE0\x80\xAF") << false;
    QTest::newRow("overlong four bytes") << QByteArray("\xF0\x80\x80\xAF") << false;
    QTest::newRow("surrogate high") << QByteArray("\xED\xA0\x80") << false;
    QTest::newRow("surrogate low") << QByteArray("\xED\xBF\xBF") << false;
    // F4 90 80 80 would be U+110000, one past the last code point, which is the valid F4 8F BF BF
    // above.
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
    QTest::newRow("lead F5") << QByteArray("\xF5\x80\x80\x80") << false;
    QTest::newRow("stray continuation") << QByteArray("a\x80z") << false;
    QTest::newRow("FE") << QByteArray("\xFEz") << false;
    QTest::newRow("FF") << QByteArray("\xFFz") << false;
    QTest::newRow("bad continuation") << QByteArray("\xC3\x28") << false;
    // E4 starts a character of three bytes, but an ASCII letter comes where the third should be.
    // The decoder must refuse it at once and not wait for more.
    QTest::newRow("cut inside, then ASCII") << QByteArray("\xE4\xBD\x41") << false;
}

void TestLlmStreamReader::utf8CheckAgreesWithTheDecoder()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    // Two decoders, because each keeps the unfinished bytes of its own stream. One turns bytes
    // into text, the other just checks them and hands them on unchanged.
    Utf8StreamDecoder decoding;
    Utf8StreamDecoder checking;
    if (valid) {
        const QString text = decoding.feed(bytes);
        QCOMPARE(checking.feedBytes(bytes), bytes);
        QCOMPARE(Utf8StreamDecoder::decodeAll(bytes), text);
    } else {
        QVERIFY_THROWS_EXCEPTION(FormatException, decoding.feed(bytes));
        QVERIFY_THROWS_EXCEPTION(FormatException, checking.feedBytes(bytes));
    }
    // Cut before its last byte, the text waits for the rest; the end of the
    // stream then finds the character unfinished.
    if (bytes.size() > 1 && static_cast<unsigned char>(bytes.back()) >= 0x80 && valid) {
        Utf8StreamDecoder cut;
        // In the row with two, three and four bytes, 8 of the 9 bytes are fed. The first 5 come
        // back and the 3 of the unfinished character are held.
        const QByteArray head = cut.feedBytes(bytes.chopped(1));
        QVERIFY(bytes.startsWith(head));
        // Less than what was fed must come back, which shows that the start of the cut character
        // was held and not passed on.
        QVERIFY(head.size() < bytes.size() - 1);
        QVERIFY_THROWS_EXCEPTION(FormatException, cut.finish());
    }
}

// The model client checks the bytes before the reader sees them; the reader
// itself still refuses an event that is not UTF-8, as the full parser does.
void TestLlmStreamReader::bytesOutsideUtf8MakeNoPiece_data()
{
    QTest::addColumn<QByteArray>("json");
    // Builds the bare JSON without "data: ", since the test gives it to the full parser first and
    // adds the prefix afterwards.
    const auto delta = [](const QByteArray &bytes) {
        return QByteArray(R"({"choices":[{"delta":{"content":")") + bytes + R"("}}]})";
    };
    QTest::newRow("stray continuation in the text") << delta("a\x80" "b");
    QTest::newRow("overlong form in the text") << delta("\xC0\xAF");
    QTest::newRow("surrogate bytes in the text") << delta("\xED\xA0\x80");
    QTest::newRow("beyond U+10FFFF in the text") << delta("\xF4\x90\x80\x80");
    // The id holds two bytes of a three-byte character and then the closing quote. The content is
    // good and the id is not read, yet the whole event must be refused.
    QTest::newRow("cut character in a skipped member")
        << QByteArray("{\"id\":\"\xE4\xBD\",\"choices\":[{\"delta\":{\"content\":\"x\"}}]}");
}

void TestLlmStreamReader::bytesOutsideUtf8MakeNoPiece()
{
    QFETCH(QByteArray, json);
    // Makes sure that the full parser refuses the row too, so the test keeps to the rule and does
    // not ask more of the reader.
    QVERIFY(!nlohmann::json::accept(json.cbegin(), json.cend()));
    QStringList out;
    SseEventReader reader([&out](const QString &piece) { out << piece; });
    // The bytes go straight to the reader, past the decoder, which would throw first and hide what
    // the reader does. The bad event is dropped quietly, without an exception.
    reader.feedUtf8(dataLine(json) + "\n");
    QCOMPARE(out, QStringList());
}

// Runs the tests without a GUI application, so no display is needed. The moc file is included
// below because a class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestLlmStreamReader)
#include "tst_llm_stream_reader.moc"
