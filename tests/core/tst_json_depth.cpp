/*
 * Checks the depth and size limits put on JSON text and on built JSON values, first through the
 * bare scan and then through the parse that applies it. The data functions fill tables of texts
 * and expected verdicts, and the test of the same name runs once for each row. The last test takes
 * nlohmann's own parse as its yardstick: the listed parse must hand out the same records, leave
 * the same rest or refuse with the same message, while the input it has passed is overwritten
 * behind it.
 */
#include "core/json_depth.h"

#include <QtTest>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
// nested('[', ']', 2) gives "[[1]]". With braces the result is no valid JSON, which does not
// matter to a scan that counts brackets.
std::string nested(char open, char close, int levels, const std::string &inner = "1")
{
    return std::string(static_cast<std::size_t>(levels), open) + inner + std::string(static_cast<std::size_t>(levels), close);
}
} // namespace

class TestJsonDepth : public QObject {
    Q_OBJECT
private slots:
    void depthIsCountedOutsideStrings_data();
    void depthIsCountedOutsideStrings();
    void deepTextIsRefusedBeforeParsing();
    void limitsAreCheckedBeforeParsing_data();
    void limitsAreCheckedBeforeParsing();
    void builtValuesAreMeasuredWithoutRecursion();
    void listedParseNeverGoesBack_data();
    void listedParseNeverGoesBack();
};

void TestJsonDepth::depthIsCountedOutsideStrings_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("tooDeep");
    QTest::newRow("flat object") << QByteArray(R"({"a":1,"b":[1,2]})") << false;
    QTest::newRow("at the limit") << QByteArray::fromStdString(nested('[', ']', 64)) << false;
    QTest::newRow("one past the limit") << QByteArray::fromStdString(nested('[', ']', 65)) << true;
    QTest::newRow("objects past the limit")
        << QByteArray::fromStdString(nested('{', '}', 65, "")) << true;
    QTest::newRow("brackets inside a string")
        << QByteArray::fromStdString("{\"x\":\"" + std::string(500, '[') + "\"}") << false;
    // The text begins ["\" and goes on with 500 braces. Taking the escaped quote for the end of
    // the string would count those braces as levels.
    QTest::newRow("escaped quote keeps the string open")
        << QByteArray::fromStdString("[\"\\\"" + std::string(500, '{') + "\"]") << false;
    // Here the backslash itself is escaped, so the next quote does close the string. The outer
    // bracket and the 80 inside it make 81 levels.
    QTest::newRow("escaped backslash closes the string")
        << QByteArray::fromStdString("[\"\\\\\"," + nested('[', ']', 80) + "]") << true;
    QTest::newRow("closers do not go negative")
        << QByteArray::fromStdString("]]]]]" + nested('[', ']', 64)) << false;
}

void TestJsonDepth::depthIsCountedOutsideStrings()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, tooDeep);
    const std::string_view view(text.constData(), static_cast<std::size_t>(text.size()));
    QCOMPARE(JsonDepth::violation(view) != std::string_view::npos, tooDeep);
}

void TestJsonDepth::deepTextIsRefusedBeforeParsing()
{
    // 100k levels would overflow a small stack in any recursive step after the parse.
    const std::string deep = "{\"x\":" + nested('[', ']', 100000) + "}";
    try {
        (void)JsonDepth::parse<nlohmann::ordered_json>(deep);
        QFAIL("deep text was parsed");
    } catch (const nlohmann::json::parse_error &e) {
        QVERIFY2(std::string(e.what()).find("nested too deeply") != std::string::npos, e.what());
        // The prefix {"x": is 5 bytes and its brace is level 1, so level 65 is the 64th square
        // bracket, at byte 69 counted from 1.
        QCOMPARE(e.byte, std::size_t(5 + 64)); // the bracket that opens level 65
    }
    const auto shallow = JsonDepth::parse(R"({"a":[{"b":[1]}]})");
    QCOMPARE(shallow["a"][0]["b"][0].get<int>(), 1);
    // Text cut short within the limits ends in the same exception type as a refusal, so one catch
    // serves callers for both.
    QVERIFY_THROWS_EXCEPTION(nlohmann::json::parse_error, JsonDepth::parse("{\"a\":"));
}

void TestJsonDepth::limitsAreCheckedBeforeParsing_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("maxDepth");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<QString>("problem"); // empty: parsed
    const QByteArray object = R"({"a":[1,{"b":2}]})"; // 17 bytes, 3 levels
    QTest::newRow("within both") << object << 3 << 17 << QString();
    QTest::newRow("one byte too many") << object << 3 << 16 << "too large (17 bytes, more than 16)";
    QTest::newRow("one level too many") << object << 2 << 17 << "nested too deeply (more than 2 levels)";
    // The text breaks both limits, and the exact comparison in the test lets just the size message
    // through.
    QTest::newRow("size is checked first") << object << 2 << 16 << "too large (17 bytes, more than 16)";
    // Blanks open no level, so size alone can refuse this text. The casts need kMaxBytes + 1 to
    // fit an int.
    QTest::newRow("default size bound")
        << QByteArray(int(JsonDepth::kMaxBytes) + 1, ' ') << JsonDepth::kMaxDepth << int(JsonDepth::kMaxBytes)
        << QStringLiteral("too large (%1 bytes, more than %2)").arg(JsonDepth::kMaxBytes + 1).arg(JsonDepth::kMaxBytes);
}

void TestJsonDepth::limitsAreCheckedBeforeParsing()
{
    QFETCH(QByteArray, text);
    QFETCH(int, maxDepth);
    QFETCH(int, maxBytes);
    QFETCH(QString, problem);
    const std::string_view view(text.constData(), static_cast<std::size_t>(text.size()));
    const JsonDepth::Limits limits{maxDepth, std::size_t(maxBytes)};
    QCOMPARE(QString::fromStdString(JsonDepth::problem(view, limits)), problem);
    try {
        const auto value = JsonDepth::parse<nlohmann::ordered_json>(view, limits);
        QVERIFY2(problem.isEmpty(), "parsed beyond the limits");
        // Reached by the one row whose problem is empty; a parse of any other row has failed the
        // check above.
        QCOMPARE(value["a"][1]["b"].get<int>(), 2);
    } catch (const nlohmann::json::parse_error &e) {
        QVERIFY2(!problem.isEmpty(), e.what());
        QVERIFY2(QString::fromUtf8(e.what()).contains(problem), e.what());
    }
}

void TestJsonDepth::builtValuesAreMeasuredWithoutRecursion()
{
    nlohmann::json value = 1;
    // Moving the value into its new array avoids copying the nest built so far, which would itself
    // recurse through up to 100000 levels.
    for (int i = 0; i < 100000; ++i)
        value = nlohmann::json::array({std::move(value)});
    QVERIFY(JsonDepth::exceeds(value));
    nlohmann::json shallow = {{"a", {1, 2, {{"b", nlohmann::json::array()}}}}};
    QVERIFY(!JsonDepth::exceeds(shallow));
    // The value is {"a":[1,2,{"b":[]}]}: object, array, object and an empty array that still
    // counts, so 4 levels pass and a limit of 3 is exceeded.
    QVERIFY(JsonDepth::exceeds(shallow, 3));
    QVERIFY(!JsonDepth::exceeds(shallow, 4));
}

void TestJsonDepth::listedParseNeverGoesBack_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("records"); // taken before the end or the refusal
    // Several steps of records in a list under the root object.
    QByteArray records;
    int count = 0;
    // Three steps' worth of records is what lets the test demand at least three progress reports
    // at its end.
    while (records.size() < 3 * int(JsonDepth::kPassedStep)) {
        records += (count ? "," : "") + QByteArray(R"({"id":)") + QByteArray::number(count)
            + R"(,"hash":"0f3a9c2e7b1d4f6a8e0c2b4d6f8a0c2e4b6d8f0a2c4e6b8d0f2a4c6e8b0d2f4a"})";
        ++count;
    }
    const QByteArray list = R"({"items":[)" + records;
    QTest::newRow("records over several steps") << list + R"(],"tail":[1,2]})" << count;
    // Root object and 70 brackets make 71 levels. The refusal comes after the list, so the full
    // count of records must still have been taken.
    QTest::newRow("too deep after several steps")
        << list + R"(],"deep":)" + QByteArray::fromStdString(nested('[', ']', 70)) + "}" << count;
    QTest::newRow("bad JSON after several steps") << list + R"(],"tail":[1,2,}})" << count;
    QTest::newRow("bad UTF-8 after several steps") << list + "],\"tail\":\"\xff\"}" << count;
}

void TestJsonDepth::listedParseNeverGoesBack()
{
    QFETCH(QByteArray, text);
    QFETCH(int, records);
    // What nlohmann's own parse of the text, kept whole, gives or refuses:
    // the listed parse must say the same while the bytes it has passed are
    // overwritten as it goes.
    std::string expectedError;
    nlohmann::json expected;
    const std::string_view whole(text.constData(), std::size_t(text.size()));
    // With the size bound set to the text's own size, depth is the one limit left that can refuse
    // it.
    if (const std::string problem = JsonDepth::problem(whole, {.maxBytes = std::size_t(text.size())}); !problem.empty()) {
        try {
            JsonDepth::require(whole, {.maxBytes = std::size_t(text.size())});
        } catch (const nlohmann::json::parse_error &e) {
            expectedError = e.what();
        }
    } else {
        try {
            expected = nlohmann::json::parse(whole);
            // Taken records do not stay in the listed parse's result, so the expected value keeps
            // the key with an empty list.
            expected["items"] = nlohmann::json::array();
        } catch (const nlohmann::json::parse_error &e) {
            expectedError = e.what();
        }
    }

    std::string buffer(whole);
    std::vector<std::size_t> passed;
    int taken = 0;
    JsonDepth::ListedSink sink;
    sink.take = [&](std::string_view key, nlohmann::json &object) {
        if (key != "items")
            return false;
        // The id must equal the running count, so a lost, repeated or reordered record throws. The
        // handler below catches parse errors alone, and this one fails the test.
        if (object.at("id").get<int>() != taken || object.at("hash").get<std::string>().size() != 64)
            throw std::runtime_error("record " + std::to_string(taken) + " read wrong");
        ++taken;
        return true;
    };
    sink.passed = [&](std::size_t bytes) {
        if (bytes > buffer.size() || (!passed.empty() && bytes <= passed.back()))
            throw std::runtime_error("passed " + std::to_string(bytes) + " bytes out of order");
        // Reports are running totals: 100 and then 250 overwrite bytes 0 to 99 and then 100 to
        // 249. A parser that looked back would read braces and give another result.
        std::fill(buffer.begin() + std::ptrdiff_t(passed.empty() ? 0 : passed.back()),
                  buffer.begin() + std::ptrdiff_t(bytes), '{');
        passed.push_back(bytes);
    };
    std::string error;
    nlohmann::json rest;
    try {
        rest = JsonDepth::parseListed(buffer, sink);
    } catch (const nlohmann::json::parse_error &e) {
        error = e.what();
    }
    // Whole messages are compared, so a position named in the text has to agree as well.
    QCOMPARE(QString::fromStdString(error), QString::fromStdString(expectedError));
    if (error.empty())
        QCOMPARE(QString::fromStdString(rest.dump()), QString::fromStdString(expected.dump()));
    QCOMPARE(taken, records);
    // Heard every step of the way.
    QVERIFY2(passed.size() >= 3, qPrintable(QString::number(passed.size())));
}

// Runs the slots under a QCoreApplication, with no display needed. The moc include below belongs
// to the Q_OBJECT class declared in a source file.
QTEST_GUILESS_MAIN(TestJsonDepth)
#include "tst_json_depth.moc"
