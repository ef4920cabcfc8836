/*
 * Compares the speakable text that the sanitizer makes from Markdown and TeX with exact expected
 * strings, then measures its cost on huge or malformed input. Most tests come in pairs: Qt Test
 * runs the `_data` slot to fill a table, then runs the slot of the same name once per row, where
 * QFETCH reads the columns by name. Most rows go through the whole pipeline, sanitizeForTts; math
 * conversion, segment protection and brace matching are also called directly, so a failure can be
 * narrowed to one step. The pipeline calls each build a fresh sanitizer, so no row depends on an
 * earlier one.
 */
#include "services/speech/tts_text_sanitizer.h"

#include <QtTest>

#include <algorithm>
#include <limits>

#include <time.h>

namespace {
// Inputs from which the work's growth is measured; below, timer noise rules.
constexpr qsizetype kGrowthCheckMin = 100'000;

// CPU time of this thread in ns, from a clock that counts in nanoseconds
// (getrusage's counts in scheduler ticks, which read a short run as nothing).
qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // The product is taken in 64 bits: 3 s is already 3,000,000,000 ns, more than a signed 32-bit
    // integer holds.
    return qint64(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// CPU time this thread spends sanitizing `text` once, in ns.
qint64 sanitizerThreadNs(const QString &text, QString *spoken = nullptr)
{
    const qint64 start = threadCpuNs();
    // The temporary sanitizer is built and destroyed inside the timed span, so its setup cost
    // counts in every measurement alike.
    QString out = TtsTextSanitizer().sanitizeForTts(text);
    const qint64 end = threadCpuNs();
    // The result is handed over only after the end time is read, so the move is not measured.
    if (spoken)
        *spoken = std::move(out);
    return end - start;
}

// The same for a short text, run again and again until the runs together
// took at least 20 ms, so a single run's cost is well above the clock's noise.
qint64 repeatedSanitizerThreadNs(const QString &text)
{
    constexpr qint64 kEnoughNs = 20'000'000;
    qint64 spent = 0;
    qint64 runs = 0;
    // `spent` starts at 0, so the body runs at least once and the division below never sees zero
    // runs. With runs of 7 ms the loop stops after the third, at 21 ms, and returns 7 ms.
    while (spent < kEnoughNs) {
        spent += sanitizerThreadNs(text);
        ++runs;
    }
    return spent / runs;
}
} // namespace

// Qt Test finds the tests through the meta-object, as private slots, so a new test needs a
// declaration here and a definition. A table slot must be named exactly like its test plus
// `_data`, or the test runs without its rows.
class TestTtsTextSanitizer : public QObject {
    Q_OBJECT
private slots:
    void spokenForms_data();
    void spokenForms();
    void markdownElements_data();
    void markdownElements();
    void mathWords_data();
    void mathWords();
    void unclosedOpeners_data();
    void unclosedOpeners();
    void protectedSegmentsAreNumberedPerKind();
    void markerShapedInput_data();
    void markerShapedInput();
    void braceGroups_data();
    void braceGroups();
    void hostileInputs_data();
    void hostileInputs();
};

void TestTtsTextSanitizer::spokenForms_data()
{
    // Column names and types must match the QFETCH calls in the test, which look them up at run
    // time.
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("spoken");
    // QString compares null and empty as equal, so this row and the next accept either from the
    // sanitizer.
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("blank") << QStringLiteral(" \n\t \r\n") << QString();
    QTest::newRow("area") << QStringLiteral("The area is $\\pi r^2$.") << QStringLiteral("The area is pi r squared.");
    QTest::newRow("fraction") << QStringLiteral("$\\frac{1}{2}$") << QStringLiteral("1 over 2");
    QTest::newRow("root of fraction") << QStringLiteral("$\\sqrt{\\frac{1}{4}}$") << QStringLiteral("square root of 1 over 4");
    // Only the outer fraction is read with "over"; the inner one is left as its two numbers side
    // by side.
    QTest::newRow("fraction in numerator") << QStringLiteral("$\\frac{\\frac{1}{2}}{3}$") << QStringLiteral("1 2 over 3");
    // Three spellings of a power: a bare 2 becomes "squared", a braced group is read whole, and so
    // is a bare run of digits such as 10.
    QTest::newRow("powers") << QStringLiteral("$x^2 + x^{3} + x^10$")
                            << QStringLiteral("x squared + x to the power of 3 + x to the power of 10");
    QTest::newRow("le") << QStringLiteral("$a \\le b$") << QStringLiteral("a less than or equal to b");
    // A command without a spoken form is dropped, name and all, rather than read out as letters.
    QTest::newRow("leq has no row") << QStringLiteral("$a \\leq b$") << QStringLiteral("a b");
    QTest::newRow("subseteq") << QStringLiteral("$A \\subseteq B$") << QStringLiteral("A subset or equal to B");
    QTest::newRow("rightarrow") << QStringLiteral("$x \\rightarrow 0$") << QStringLiteral("x approaches 0");
    QTest::newRow("sized delimiters") << QStringLiteral("$\\left( x \\right)$") << QStringLiteral("( x )");
    QTest::newRow("less than") << QStringLiteral("$a < b$") << QStringLiteral("a less than b");
    // The text between the two dollar signs, "5 and ", must not pass for inline math, or both
    // signs would vanish from the prices.
    QTest::newRow("two prices") << QStringLiteral("I paid $5 and $10 today") << QStringLiteral("I paid $5 and $10 today");
    QTest::newRow("inline code") << QStringLiteral("Use `print()` here") << QStringLiteral("Use print() here");
    QTest::newRow("heading and paragraph") << QStringLiteral("# Title\nHello") << QStringLiteral("Title Hello");
    QTest::newRow("bullet list") << QStringLiteral("- first\n- second") << QStringLiteral("- first - second");
    // Ordered items are read with the same dash as bullets; their numbers are not spoken.
    QTest::newRow("numbered list") << QStringLiteral("1. first\n2. second") << QStringLiteral("- first - second");
    QTest::newRow("link") << QStringLiteral("[docs](https://example.com/docs)") << QStringLiteral("docs");
    QTest::newRow("image") << QStringLiteral("![diagram](diagram.png)") << QStringLiteral("diagram");
    QTest::newRow("table then paragraph") << QStringLiteral("| a | b |\n|---|---|\n| 1 | 2 |\n\nNext")
                                          << QStringLiteral("ab12Next");

    QTest::newRow("escaped dollar") << QStringLiteral("It costs \\$5, or \\$x\\$.") << QStringLiteral("It costs $5, or $x$.");
    // The word after the opening fence is kept as part of the code, so it is spoken too.
    QTest::newRow("fence with a language name") << QStringLiteral("Try:\n```python\nprint('hi')\nx = 1\n```\nDone.")
                                                << QStringLiteral("Try: python print('hi') x = 1 Done.");
    QTest::newRow("inline html kept") << QStringLiteral("This is <b>bold</b> & <i>so</i> on")
                                      << QStringLiteral("This is <b>bold</b> & <i>so</i> on");
    // Tabs, line ends and the ideographic space U+3000 all count as white space: each run becomes
    // one plain space, and the ends are trimmed.
    QTest::newRow("white space collapsed") << QStringLiteral("  a\tb   c\r\n\r\n  d \u3000 e\n")
                                           << QStringLiteral("a b c d e");
    // Code and math are lifted out before Markdown is parsed, so their `*` and `_` survive, while
    // the stars around "Note" are removed as emphasis.
    QTest::newRow("math and code keep markdown characters")
        << QStringLiteral("*Note*: `a_b*c` and $a_b * c$") << QStringLiteral("Note: a_b*c and a_b * c");
}

void TestTtsTextSanitizer::spokenForms()
{
    QFETCH(QString, input);
    QFETCH(QString, spoken);
    QCOMPARE(TtsTextSanitizer().sanitizeForTts(input), spoken);
}

void TestTtsTextSanitizer::markdownElements_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("spoken");
    QTest::newRow("emphasis, strong, strikethrough") << QStringLiteral("*a* __b__ ~~c~~ d") << QStringLiteral("a b c d");
    QTest::newRow("block quote") << QStringLiteral("> quoted\n\nafter") << QStringLiteral("quoted after");
    QTest::newRow("hard break") << QStringLiteral("one  \ntwo\\\nthree") << QStringLiteral("one two three");
    QTest::newRow("thematic break") << QStringLiteral("above\n\n---\n\nbelow") << QStringLiteral("above below");
    // The state of the check box is not spoken: a done and an open item read alike.
    QTest::newRow("task list") << QStringLiteral("- [x] done\n- [ ] open") << QStringLiteral("- done - open");
    QTest::newRow("nested list") << QStringLiteral("- a\n  1. b\n- c") << QStringLiteral("- a - b - c");
    QTest::newRow("autolink") << QStringLiteral("see www.example.com now") << QStringLiteral("see www.example.com now");
    // A link is read by its text and falls back to its address when there is none. The next two
    // rows show that an image inside a link does not count as text: its alt "logo" is skipped
    // either way.
    QTest::newRow("link without text reads its address") << QStringLiteral("[](https://a.example/x)")
                                                         << QStringLiteral("https://a.example/x");
    QTest::newRow("link holding only an image reads its address")
        << QStringLiteral("[![logo](l.png)](https://a.example)") << QStringLiteral("https://a.example");
    QTest::newRow("image inside a link adds nothing") << QStringLiteral("[![logo](l.png) home](https://a.example)")
                                                      << QStringLiteral("home");
    QTest::newRow("link text flattened") << QStringLiteral("[**bold** `code`](u)") << QStringLiteral("bold code");
    QTest::newRow("image without alt") << QStringLiteral("before ![](x.png) after") << QStringLiteral("before after");
    QTest::newRow("image alt with emphasis") << QStringLiteral("![a *b* c](x.png)") << QStringLiteral("a b c");
    // References are decoded to plain characters after parsing, so `&lt;tag&gt;` ends as literal
    // text and not as HTML; `&#x4e2d;` is the hexadecimal code point of 中.
    QTest::newRow("character references") << QStringLiteral("&lt;tag&gt; &amp; &#x4e2d;") << QStringLiteral("<tag> & 中");
    QTest::newRow("html block") << QStringLiteral("<div>\nraw\n</div>\n\nNext") << QStringLiteral("<div> raw </div> Next");
    QTest::newRow("indented code") << QStringLiteral("para\n\n    code *x*\n\nend") << QStringLiteral("para code *x* end");
    // The reference is read as the footnote's number, 1, not its label "src", and the definition
    // is read without a number.
    QTest::newRow("footnote") << QStringLiteral("Fact[^src].\n\n[^src]: Source text.")
                              << QStringLiteral("Fact1. Source text.");
}

void TestTtsTextSanitizer::markdownElements()
{
    QFETCH(QString, input);
    QFETCH(QString, spoken);
    QCOMPARE(TtsTextSanitizer().sanitizeForTts(input), spoken);
}

void TestTtsTextSanitizer::mathWords_data()
{
    QTest::addColumn<QString>("tex");
    QTest::addColumn<QString>("spoken");
    // Whole command names only.
    QTest::newRow("in") << QStringLiteral("a \\in B") << QStringLiteral("a in B");
    // `\infty` starts with `\in`; matching by prefix would speak "in" and leave "fty" behind.
    QTest::newRow("infty is not in") << QStringLiteral("x \\to \\infty") << QStringLiteral("x approaches infinity");
    QTest::newRow("subset") << QStringLiteral("A \\subset B") << QStringLiteral("A subset of B");
    QTest::newRow("ge and geq") << QStringLiteral("a \\ge b, c \\geq d") << QStringLiteral("a greater than or equal to b, c d");
    // If the rule that strips `\left` matched here, "arrow" would remain. The whole command is
    // dropped instead, as it has no spoken form.
    QTest::newRow("leftarrow kept by sized delimiters") << QStringLiteral("x \\leftarrow y") << QStringLiteral("x y");
    QTest::newRow("left and right before letters") << QStringLiteral("\\left|x\\right|") << QStringLiteral("|x|");
    // Letter case selects the command: `\delta` has a word and `\Delta` has none, and
    // `\Rightarrow` means "implies" where `\rightarrow` is read "approaches".
    QTest::newRow("case matters") << QStringLiteral("\\Delta x \\delta y \\Rightarrow z")
                                  << QStringLiteral("x delta y implies z");
    // A blackboard letter without its own phrase, like X, falls back to the letter itself.
    QTest::newRow("blackboard bold") << QStringLiteral("x \\in \\mathbb{R}, n \\in \\mathbb{N}, \\mathbb{X}")
                                     << QStringLiteral("x in real numbers , n in natural numbers , X");
    QTest::newRow("greek and operators") << QStringLiteral("\\alpha \\cdot \\beta \\pm \\gamma \\div 2 \\neq \\lambda")
                                         << QStringLiteral("alpha times beta plus or minus gamma divided by 2 not equal to lambda");
    QTest::newRow("greater than") << QStringLiteral("a>b") << QStringLiteral("a greater than b");
    QTest::newRow("nested fraction in denominator") << QStringLiteral("\\frac{1}{\\frac{2}{3}}")
                                                    << QStringLiteral("1 over 2 3");
    // White space is allowed before each brace group, which is why the second fraction still
    // counts as one.
    QTest::newRow("fractions side by side") << QStringLiteral("\\frac{a}{b}+\\frac {c} {d}")
                                            << QStringLiteral("a over b+c over d");
    // A fraction needs both groups; with just one, the command and braces are dropped and no
    // "over" is spoken.
    QTest::newRow("fraction missing a group") << QStringLiteral("\\frac{a} b") << QStringLiteral("a b");
    QTest::newRow("nth root left to later steps") << QStringLiteral("\\sqrt[3]{x}") << QStringLiteral("[3] x");
    // The rule for `^2` does not look at the digit after it, so 3 is left standing. x^10 in the
    // first table avoids this because its exponent does not start with 2.
    QTest::newRow("caret two then a digit") << QStringLiteral("x^23") << QStringLiteral("x squared3");
    // The inner `^{2}` is turned into words, while the outer caret stays and its braces become
    // spaces.
    QTest::newRow("braced power with braces inside") << QStringLiteral("e^{x^{2}}")
                                                     << QStringLiteral("e^ x to the power of 2");
    QTest::newRow("text and spacing commands") << QStringLiteral("\\text{if}\\quad x") << QStringLiteral("if x");
    // A backslash that starts no named command is removed alone, so the comma of `\,` stays.
    QTest::newRow("stray backslashes") << QStringLiteral("a \\\\ b \\, c") << QStringLiteral("a b , c");
}

void TestTtsTextSanitizer::mathWords()
{
    QFETCH(QString, tex);
    QFETCH(QString, spoken);
    // The pipeline check below wraps the row in `$$` because single dollars accept less: `$a b$`,
    // for one, is not taken as math. Rows are therefore written without delimiters.
    QCOMPARE(TtsTextSanitizer::sanitizeMath(tex), spoken);
    // The same through the whole pipeline, as display math.
    QCOMPARE(TtsTextSanitizer().sanitizeForTts(QStringLiteral("$$") + tex + QStringLiteral("$$")), spoken);
}

// An opener without its closer must stay in the text as ordinary characters, and must not swallow
// what follows.
void TestTtsTextSanitizer::unclosedOpeners_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("spoken");
    QTest::newRow("fence") << QStringLiteral("Say ```hi there") << QStringLiteral("Say ```hi there");
    QTest::newRow("backtick") << QStringLiteral("Use `x here") << QStringLiteral("Use `x here");
    QTest::newRow("display dollars") << QStringLiteral("Sum $$x+1 now") << QStringLiteral("Sum $$x+1 now");
    // The escape is resolved by the Markdown step.
    QTest::newRow("bracket") << QStringLiteral("Then \\[x+1") << QStringLiteral("Then [x+1");
    QTest::newRow("parenthesis") << QStringLiteral("Then \\(x+1") << QStringLiteral("Then (x+1");
    QTest::newRow("dollar") << QStringLiteral("Cost $x") << QStringLiteral("Cost $x");
    // Single-dollar math must close on its own line, so both signs stay and the line end becomes a
    // space.
    QTest::newRow("dollar closed on the next line") << QStringLiteral("a $x\ny$ b") << QStringLiteral("a $x y$ b");
    // In `\\]` the second backslash is itself escaped, so it does not close the formula; the
    // search goes on to the final `\]`.
    QTest::newRow("escaped closing bracket skipped") << QStringLiteral("\\[a \\\\]b\\]") << QStringLiteral("a ]b");
    QTest::newRow("second opener after an unclosed one") << QStringLiteral("\\(x \\(y") << QStringLiteral("(x (y");
    QTest::newRow("closed after an unclosed kind") << QStringLiteral("`a` and `b") << QStringLiteral("a and `b");
    // Two bare words, a lone blank or Greek letters are not enough for single-dollar math. Spaces
    // as such are allowed, as `$a_b * c$` in the first table shows.
    QTest::newRow("not inline math") << QStringLiteral("$a b$, $ $, $αβ$") << QStringLiteral("$a b$, $ $, $αβ$");
    QTest::newRow("inline math") << QStringLiteral("$x$, $-$, $ 12 $") << QStringLiteral("x, -, 12");
    QTest::newRow("unclosed brace group") << QStringLiteral("$\\frac{1$") << QStringLiteral("1");
}

void TestTtsTextSanitizer::unclosedOpeners()
{
    QFETCH(QString, input);
    QFETCH(QString, spoken);
    QCOMPARE(TtsTextSanitizer().sanitizeForTts(input), spoken);
}

// Each protected segment is replaced by a marker holding its kind and its index in that kind's
// list. All four math delimiters share one counter in order of appearance: x, y, z and w become M0
// to M3. The fenced code holds a backtick and a dollar sign to prove that neither opens anything
// there.
void TestTtsTextSanitizer::protectedSegmentsAreNumberedPerKind()
{
    const auto result = TtsTextSanitizer::protectSegments(QStringLiteral("`a` $x$ ```b`$``` \\(y\\) $$z$$ \\[w\\]"));
    QCOMPARE(result.text, QStringLiteral("@@C0@@ @@M0@@ @@C1@@ @@M1@@ @@M2@@ @@M3@@"));
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    QCOMPARE(result.codeSegments, (QStringList{QStringLiteral("a"), QStringLiteral("b`$")}));
    QCOMPARE(result.mathSegments,
             (QStringList{QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z"), QStringLiteral("w")}));
}

// Input may already contain text shaped like a marker. Such text takes the segment's content if
// its index exists, and is otherwise left as typed.
void TestTtsTextSanitizer::markerShapedInput_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("spoken");
    QTest::newRow("existing index replaced") << QStringLiteral("@@M0@@ and $x+1$") << QStringLiteral("x+1 and x+1");
    QTest::newRow("code index replaced") << QStringLiteral("@@C0@@ is `code`") << QStringLiteral("code is code");
    QTest::newRow("missing index stays") << QStringLiteral("@@C1@@ and @@M0@@ stay") << QStringLiteral("@@C1@@ and @@M0@@ stay");
    // The index does not fit a 64-bit integer, so it must be rejected and not wrap round to an
    // index that exists.
    QTest::newRow("huge index stays") << QStringLiteral("@@M99999999999999999999999@@ `a`")
                                      << QStringLiteral("@@M99999999999999999999999@@ a");
    QTest::newRow("leading zeros") << QStringLiteral("@@C00@@ `a`") << QStringLiteral("a a");
    // The first `@@M` has no digits and stays, but the search must resume early enough to find
    // `@@M0@@` right behind it: "@@M" plus "y" gives "@@My".
    QTest::newRow("no digits") << QStringLiteral("@@M@@M0@@ $y$") << QStringLiteral("@@My y");
}

void TestTtsTextSanitizer::markerShapedInput()
{
    QFETCH(QString, input);
    QFETCH(QString, spoken);
    QCOMPARE(TtsTextSanitizer().sanitizeForTts(input), spoken);
}

// `from` is where the search starts and `end` is the index just past the closing brace. In
// `\frac{a}{b}` the first group opens at 5 and closes at 7, so `end` is 8.
void TestTtsTextSanitizer::braceGroups_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("from");
    QTest::addColumn<QString>("content"); // null: no group
    QTest::addColumn<int>("end");
    QTest::newRow("simple") << QStringLiteral("\\frac{a}{b}") << 5 << QStringLiteral("a") << 8;
    QTest::newRow("white space skipped") << QStringLiteral("x \t {a{b}c} y") << 1 << QStringLiteral("a{b}c") << 11;
    QTest::newRow("not a brace") << QStringLiteral("x a{b}") << 1 << QString() << 0;
    // The inner brace closes but the outer one does not, so there is no group from 0. Starting at
    // 2, in the next row, finds the inner one.
    QTest::newRow("never closes") << QStringLiteral("{a{b}") << 0 << QString() << 0;
    QTest::newRow("inner group of an unclosed one") << QStringLiteral("{a{b}") << 2 << QStringLiteral("b") << 5;
    QTest::newRow("empty group") << QStringLiteral("{}") << 0 << QStringLiteral("") << 2;
    QTest::newRow("at the end") << QStringLiteral("x  ") << 1 << QString() << 0;
}

void TestTtsTextSanitizer::braceGroups()
{
    QFETCH(QString, text);
    QFETCH(int, from);
    QFETCH(QString, content);
    QFETCH(int, end);
    const auto group = TtsTextSanitizer::extractBraceContent(text, from);
    // The test is for null and not for empty, because `{}` is a group with empty content.
    QCOMPARE(group.has_value(), !content.isNull());
    if (group) {
        QCOMPARE(group->content, content);
        // The cast gives both sides the column's type, as QCOMPARE expects. Rows without a group
        // never get here, so their `end` of 0 has no meaning.
        QCOMPARE(int(group->end), end);
    }
}

namespace {

// Repeats whole pieces until the length is reached, so the result can run over by up to one piece
// less a unit: "}{{" gives 1,048,578 units for 1,048,576. `piece` must not be empty, or the loop
// would not end.
QString repeated(const QString &piece, qsizetype totalUnits)
{
    QString out;
    out.reserve(totalUnits + piece.size());
    while (out.size() < totalUnits)
        out += piece;
    return out;
}

constexpr qsizetype kMegabyte = 1 << 20;

} // namespace

// These rows have no expected text; the test checks only the growth of the work and the white
// space of the result. Many repeat an opener that never closes, where searching to the end from
// each one would be quadratic: the `\[` row alone has 524,288 of them.
void TestTtsTextSanitizer::hostileInputs_data()
{
    QTest::addColumn<QString>("input");
    // The `%1` is never filled in; it is plain text like the rest.
    const QString answer = QStringLiteral("## Step %1\nThe *area* is $\\pi r^2$ and `code_x` costs $5.\n"
                                          "- item with \\(\\frac{a}{b}\\)\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
    QTest::newRow("1 MB answer") << repeated(answer, kMegabyte);
    QTest::newRow("1 MB unclosed display brackets") << repeated(QStringLiteral("\\["), kMegabyte);
    QTest::newRow("1 MB unclosed parentheses") << repeated(QStringLiteral("\\( a"), kMegabyte);
    QTest::newRow("1 MB unclosed fractions in math") << QStringLiteral("$$") + repeated(QStringLiteral("\\frac{"), kMegabyte) + QStringLiteral("$$");
    QTest::newRow("1 MB unclosed fractions as text") << repeated(QStringLiteral("\\frac{"), kMegabyte);
    QTest::newRow("1 MB of roots and powers") << QStringLiteral("\\[") + repeated(QStringLiteral("\\sqrt{^{x"), kMegabyte) + QStringLiteral("\\]");
    QTest::newRow("unbalanced braces") << QStringLiteral("$$") + repeated(QStringLiteral("}{{"), kMegabyte) + QStringLiteral("$$");
    QTest::newRow("backticks") << repeated(QStringLiteral("`"), kMegabyte) + QStringLiteral("x");
    QTest::newRow("single dollars") << repeated(QStringLiteral("$a b "), kMegabyte);
    QTest::newRow("escaped dollars on one line") << QStringLiteral("$") + repeated(QStringLiteral("\\$"), kMegabyte);
    QTest::newRow("backslashes") << repeated(QStringLiteral("\\"), kMegabyte) + QStringLiteral("[x");
    QTest::newRow("marker-shaped digits") << QStringLiteral("@@M") + repeated(QStringLiteral("9"), kMegabyte) + QStringLiteral("@@");
    // Each of the 116,509 pieces adds a real segment, and each typed marker refers to the first of
    // them.
    QTest::newRow("markers") << repeated(QStringLiteral("@@M0@@$x$"), kMegabyte);
    QTest::newRow("brackets") << repeated(QStringLiteral("[(!["), kMegabyte);
    QTest::newRow("lone surrogate") << QStringLiteral("a ") + QChar(0xD800) + QStringLiteral(" $x$ ") + QChar(0xDC00) + QStringLiteral(" b");
    // The space after `\x7f` also ends the escape; a "c" directly behind it would be read as one
    // more hexadecimal digit.
    QTest::newRow("nul and controls") << QStringLiteral("a") + QChar(0) + QStringLiteral("b\x01\x7f c");
    // Deep nesting is a test of stack use for code that recurses into blocks. This row and the
    // next are below the growth threshold, so they get only the white space checks.
    QTest::newRow("10000 nested block quotes") << repeated(QStringLiteral(">"), 10000) + QStringLiteral(" deep");
    QTest::newRow("10000 nested list items") << repeated(QStringLiteral("- "), 20000) + QStringLiteral("deep");
    // Indentation grows with depth, so 2000 lines come to 4,014,000 units, and the first 32nd
    // already holds about 350 levels.
    QString nestedLines;
    for (int depth = 0; depth < 2000; ++depth)
        nestedLines += QString(depth * 2, QLatin1Char(' ')) + QStringLiteral("- level\n");
    QTest::newRow("nested list lines") << nestedLines;
}

void TestTtsTextSanitizer::hostileInputs()
{
    QFETCH(QString, input);
    // Near-linear work: the whole input costs about 32 times its first 32nd
    // (measured up to about 250 on a loaded machine, as caches and the
    // sanitizer's shadow memory favour the small run); a quadratic scan costs
    // 1024 times or more, twice the bound. CPU time of this thread, a ratio of runs on the same
    // machine, so neither its speed nor its load decides the outcome.
    constexpr int kParts = 32;
    qint64 partNs = std::numeric_limits<qint64>::max();
    if (input.size() >= kGrowthCheckMin) {
        const QString part = input.left(input.size() / kParts);
        // Other activity mostly adds time, so the smallest of three averages is the closest to the
        // true cost.
        for (int i = 0; i < 3; ++i)
            partNs = std::min(partNs, repeatedSanitizerThreadNs(part));
    }
    QString spoken;
    const qint64 wholeNs = sanitizerThreadNs(input, &spoken);
    if (input.size() >= kGrowthCheckMin) {
        // The lower limit of 1 ns rules out a division by zero.
        const double growth = double(wholeNs) / double(std::max<qint64>(partNs, 1));
        qInfo("%dx the input took %.1fx the work (%lld ns for %lld code units)", kParts, growth, wholeNs,
              qlonglong(input.size()));
        // The limit is 16 * 32 = 512, between 32 for linear work and 1024 for quadratic.
        QVERIFY2(growth < 16 * kParts, qPrintable(QString::number(growth)));
    }
    // An empty result is allowed, but front() and back() need at least one character.
    if (!spoken.isEmpty()) {
        QVERIFY(!spoken.front().isSpace());
        QVERIFY(!spoken.back().isSpace());
    }
    // Together with the checks around it, this means words separated by exactly one plain space,
    // with no tab, line end or other Unicode space.
    QVERIFY(!spoken.contains(QStringLiteral("  ")));
    for (QChar c : spoken)
        QVERIFY(c == QLatin1Char(' ') || !c.isSpace());
}

// Runs the tests without creating an application object. The moc output is included below because
// the Q_OBJECT class is defined in a source file and not in a header.
QTEST_APPLESS_MAIN(TestTtsTextSanitizer)
#include "tst_tts_text_sanitizer.moc"
