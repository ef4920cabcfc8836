/*
 * Checks how answer text with Markdown marks and TeX formulas is split into segments and styled
 * spans, for whole texts and for texts that grow piece by piece. Results are turned into short
 * strings by the describe helpers, so a data row is an input and one readable expected line.
 * Further tests call the delimiter, code zone and paragraph searches directly. The growing-text
 * tests keep the spans of a stable prefix, rebuild only the rest, and require the same picture as
 * building the whole text afresh.
 */
#include "ui/widgets/markdown_math.h"

#include <QtTest>

namespace {

// Compact, readable form of a segment list: t[text] or i[content|raw] / d[content|raw].
QString describe(const QList<InlineSegment> &segments)
{
    QStringList parts;
    for (const InlineSegment &s : segments) {
        if (s.type == InlineSegmentType::text) {
            parts << QStringLiteral("t[%1]").arg(s.content);
            // A text piece must carry its own raw text and never the display flag. A violation
            // adds a marker that no expected string contains, so the comparison fails.
            if (s.rawText != s.content || s.displayMode)
                parts << QStringLiteral("!bad text piece");
        } else {
            // The second arg() call fills both places in one pass, so a percent sign with a digit
            // inside a formula isn't taken for a placeholder.
            parts << QStringLiteral("%1[%2|%3]").arg(s.displayMode ? 'd' : 'i').arg(s.content, s.rawText);
        }
    }
    return parts.join(QLatin1Char(' '));
}

// Spans as: plain "x", bold *x*, code `x`, math i{x} / d{x} (in bold: *i{x}*).
QString describe(const QList<InlineSpan> &spans, const MathTextStyle &base, const MathTextStyle &code)
{
    // Turns spans into one line by comparing their styles with the given base and code styles. A
    // style that fits none of the known cases becomes a "!" marker and so fails the test.
    QStringList parts;
    for (const InlineSpan &s : spans) {
        if (s.kind == InlineSpan::Kind::math) {
            const QString math = QStringLiteral("%1{%2}").arg(s.displayMode ? 'd' : 'i').arg(s.text);
            // Math in bold must be exactly the base style with weight 600; a difference in any
            // other compared property is reported as a wrong style.
            MathTextStyle bold = base;
            bold.fontWeight = 600;
            if (s.style == base)
                parts << math;
            else if (s.style == bold)
                parts << QStringLiteral("*%1*").arg(math);
            else
                parts << QStringLiteral("!math style");
            continue;
        }
        QString t = s.text;
        // Line breaks become a visible \n, so that the breaks put around display formulas show up
        // in the expected strings.
        t.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        // Code is tested first. The bold test also asks for the base font families, so that a
        // heavy span in another font isn't reported as bold.
        if (s.style == code)
            parts << QStringLiteral("`%1`").arg(t);
        else if (s.style.fontWeight == 600 && s.style.fontFamilies == base.fontFamilies)
            parts << QStringLiteral("*%1*").arg(t);
        else if (s.style == base)
            parts << QStringLiteral("\"%1\"").arg(t);
        else
            parts << QStringLiteral("!unknown style");
    }
    return parts.join(QLatin1Char(' '));
}

// The weight is left at its default, which must differ from 600 for describe to tell plain from
// bold.
MathTextStyle baseStyle()
{
    MathTextStyle s;
    s.fontFamilies = {QStringLiteral("Noto Sans")};
    s.fontSize = 16;
    s.color = QColor(20, 20, 20);
    return s;
}

// Adjacent text spans of one style joined: the text they show is the same.
QList<InlineSpan> joined(const QList<InlineSpan> &spans)
{
    // Needed where a text is built in two parts: a cut after "a\n\n" leaves two plain spans where
    // the whole text gives one. Math spans are never merged, so a formula that appears twice or is
    // split still shows as a difference.
    QList<InlineSpan> out;
    for (const InlineSpan &s : spans) {
        if (!out.isEmpty() && s.kind == InlineSpan::Kind::text && out.back().kind == InlineSpan::Kind::text
            && out.back().style == s.style)
            out.back().text += s.text;
        else
            out.append(s);
    }
    return out;
}

// Answers as a model streams them: formulas across blank lines, fences with
// blank lines inside and one left open, openers closed much later, bold,
// code, escapes, lists and Chinese.
QStringList streamedAnswers()
{
    return {
        QStringLiteral("## Step 1\n\nWe add **fractions**: $\\frac{1}{2}+\\frac{1}{4}$.\n\n"
                       "$$\\sum_{k=1}^{n} k\n\n= \\frac{n(n+1)}{2}$$\n\nSo the sum is $\\frac{n(n+1)}{2}$.\n\n"
                       "- first: $a_1 = 1$\n- second: *an item* with `code`\n\n  \n\nDone."),
        QStringLiteral("第 1 步：设 $x^2+y^2=r^2$，则\n\n\\[\\int_0^1 x^2\\,dx\n\n=\\frac{1}{3}\\]\n\n"
                       "当两个分数的分母不同时，我们先找出分母的公倍数。\n\n\\(a\n\nb\\) and \\$5 and $$x$$ end"),
        QStringLiteral("Code:\n\n```\nint a = 1;\n\nint b = $2$;\n```\n\nAfter the fence, **bold $x$ here**\n\n"
                       "```\nleft open\n\nstill code\n\nmore"),
        QStringLiteral("A `tick\n\nacross` and ** open bold\n\n**closed** and $ open\n\n$y$ then $$ open display "
                       "\n\nmany\n\n\n\nparagraphs\n\n$$ closed at last.\n\n\r\n\ttail"),
    };
}

} // namespace

// Each test slot runs once per row of the slot with the same name plus _data; the column names
// there must match the names in QFETCH.
class TstMarkdownMath : public QObject {
    Q_OBJECT

private slots:
    void tokenizes_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("paren inline") << QStringLiteral("a \\(x^2\\) b") << QStringLiteral("t[a ] i[x^2|\\(x^2\\)] t[ b]");
        QTest::newRow("plain") << QStringLiteral("no math here") << QStringLiteral("t[no math here]");
        QTest::newRow("empty") << QString() << QString();
        // Two prices in one paragraph do pair up: the "$" before 6 closes the one before 5.
        QTest::newRow("dollars") << QStringLiteral("costs $5 or $6") << QStringLiteral("t[costs ] i[5 or |$5 or $] t[6]");
        // The double dollar must be tried before the single one, or this would open inline math
        // with an empty start.
        QTest::newRow("display dollars first") << QStringLiteral("$$x$$ y") << QStringLiteral("d[x|$$x$$] t[ y]");
        QTest::newRow("bracket display") << QStringLiteral("x \\[y\\] z") << QStringLiteral("t[x ] d[y|\\[y\\]] t[ z]");
        QTest::newRow("escaped dollar") << QStringLiteral("\\$5") << QStringLiteral("t[\\$5]");
        // The text is \\(x\): the backslash of the opener has another before it, so it counts as
        // escaped, and the lone closer means nothing.
        QTest::newRow("escaped paren") << QStringLiteral("\\\\(x\\)") << QStringLiteral("t[\\\\(x\\)]");
        // An opener without a closer becomes a text piece of its own, and scanning goes on right
        // after it. That is why the later formula two rows down is still found.
        QTest::newRow("unclosed display") << QStringLiteral("$$x") << QStringLiteral("t[$$] t[x]");
        QTest::newRow("unclosed paren") << QStringLiteral("\\(x") << QStringLiteral("t[\\(] t[x]");
        QTest::newRow("unclosed then later math") << QStringLiteral("a \\( b $c$")
                                                  << QStringLiteral("t[a ] t[\\(] t[ b ] i[c|$c$]");
        // A "$$" inside inline math is stepped over as a pair, so the formula closes at the last
        // dollar.
        QTest::newRow("double dollar inside inline") << QStringLiteral("$a$$b$") << QStringLiteral("i[a$$b|$a$$b$]");
        QTest::newRow("escaped closing dollar") << QStringLiteral("$a\\$b$") << QStringLiteral("i[a\\$b|$a\\$b$]");
        // The backslash escapes the "$$" at index 1, but the search resumes one character on,
        // where the second dollar opens inline math.
        QTest::newRow("escaped double opener resumes inline") << QStringLiteral("\\$$x$")
                                                              << QStringLiteral("t[\\$] i[x|$x$]");
        QTest::newRow("close at last position") << QStringLiteral("x $y$") << QStringLiteral("t[x ] i[y|$y$]");
        QTest::newRow("untrimmed content") << QStringLiteral("$ a $") << QStringLiteral("i[ a |$ a $]");
        QTest::newRow("empty display") << QStringLiteral("$$$$") << QStringLiteral("d[|$$$$]");
        QTest::newRow("mixed pairs") << QStringLiteral("\\(a\\) \\[b\\]") << QStringLiteral("i[a|\\(a\\)] t[ ] d[b|\\[b\\]]");
        // The text is \(a\\): the closer is taken although a backslash stands before it, and that
        // backslash stays in the content.
        QTest::newRow("paren close has no escape test") << QStringLiteral("\\(a\\\\)") << QStringLiteral("i[a\\|\\(a\\\\)]");
        // Positions count UTF-16 units, and each emoji takes two; a slip would cut one in half.
        QTest::newRow("utf16 surrogates") << QStringLiteral("😀$x$😀") << QStringLiteral("t[😀] i[x|$x$] t[😀]");
        // Code first: no math inside backtick spans or fenced blocks.
        QTest::newRow("code span holding math") << QStringLiteral("`$x^2$` and $y$")
                                                << QStringLiteral("t[`$x^2$` and ] i[y|$y$]");
        QTest::newRow("fence holding dollars") << QStringLiteral("```\necho $HOME $PATH\n```\n$z$")
                                               << QStringLiteral("t[```\necho $HOME $PATH\n```\n] i[z|$z$]");
        // A single "$" closes within its paragraph only.
        QTest::newRow("currency across paragraphs")
            << QStringLiteral("A pen costs $5.\n\nA book costs $10.")
            << QStringLiteral("t[A pen costs ] t[$] t[5.\n\nA book costs ] t[$] t[10.]");
        // One line break doesn't end a paragraph, so the pair holds; it takes a blank line to part
        // two single dollars.
        QTest::newRow("dollar pair across a line break") << QStringLiteral("$a\nb$") << QStringLiteral("i[a\nb|$a\nb$]");
        // Unlike a single dollar, a display pair may span paragraphs.
        QTest::newRow("display across a blank line") << QStringLiteral("$$a\n\nb$$")
                                                     << QStringLiteral("d[a\n\nb|$$a\n\nb$$]");
    }

    void tokenizes()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // Segments are compared with their raw text, so lost or doubled delimiters are noticed as
        // well as wrong content.
        QCOMPARE(describe(tokenizeInlineSegments(input)), expected);
    }

    void buildsSpans_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("inline math") << QStringLiteral("a \\(x^2\\) b") << QStringLiteral("\"a \" i{x^2} \" b\"");
        // A display formula stands on a line of its own: a break follows it, and one precedes it
        // unless it starts the text or a break is already there.
        QTest::newRow("display first: no leading break") << QStringLiteral("$$x$$") << QStringLiteral("d{x} \"\\n\"");
        QTest::newRow("text ending in newline needs no break") << QStringLiteral("x\n\\[y\\]")
                                                               << QStringLiteral("\"x\\n\" d{y} \"\\n\"");
        // The added breaks are spans of their own; the spaces around the formula stay in the text.
        QTest::newRow("display inside a line") << QStringLiteral("x \\[y\\] z")
                                               << QStringLiteral("\"x \" \"\\n\" d{y} \"\\n\" \" z\"");
        QTest::newRow("display after inline math") << QStringLiteral("\\(a\\) \\[b\\]")
                                                   << QStringLiteral("i{a} \" \" \"\\n\" d{b} \"\\n\"");
        // The break after the first formula serves as the one before the second, so no empty line
        // appears between them.
        QTest::newRow("display after display") << QStringLiteral("$$a$$$$b$$") << QStringLiteral("d{a} \"\\n\" d{b} \"\\n\"");
        // The inline closer skips "$$", so the run of dollars ends the formula late.
        QTest::newRow("dollar run after inline math") << QStringLiteral("$a$$$b$$")
                                                      << QStringLiteral("i{a$$} \"b\" \"$$\"");
        // A formula with nothing but blanks has nothing to draw, so its raw text is shown,
        // delimiters included.
        QTest::newRow("blank inline as typed") << QStringLiteral("$ $") << QStringLiteral("\"$ $\"");
        QTest::newRow("blank display as typed") << QStringLiteral("$$  $$") << QStringLiteral("\"$$  $$\"");
        QTest::newRow("empty display as typed") << QStringLiteral("$$$$") << QStringLiteral("\"$$$$\"");
        QTest::newRow("escaped dollar keeps backslash") << QStringLiteral("\\$5") << QStringLiteral("\"\\$5\"");
        // A mark without a partner becomes a plain span of its own, apart from the text after it.
        QTest::newRow("unclosed bold") << QStringLiteral("**bold") << QStringLiteral("\"**\" \"bold\"");
        // Inside a bold pair the backticks are plain characters, and the whole run is one bold
        // span.
        QTest::newRow("bold keeps backticks") << QStringLiteral("**a `b` c**") << QStringLiteral("*a `b` c*");
        QTest::newRow("code") << QStringLiteral("`x`") << QStringLiteral("`x`");
        QTest::newRow("code keeps stars") << QStringLiteral("`a**b`") << QStringLiteral("`a**b`");
        QTest::newRow("unclosed code") << QStringLiteral("a ` b") << QStringLiteral("\"a \" \"`\" \" b\"");
        // The expected stars are the ones describe puts around bold text: the pair gives one bold
        // span with empty text, not two visible stars.
        QTest::newRow("empty bold pair") << QStringLiteral("****") << QStringLiteral("**");
        QTest::newRow("single star and underscore") << QStringLiteral("*a* _b_ # c") << QStringLiteral("\"*a* _b_ # c\"");
        // Only bold and code marks are read: a heading or a list line shows
        // as typed, also at the start of an answer.
        QTest::newRow("heading and list as typed") << QStringLiteral("## Step 0\n\n- first")
                                                   << QStringLiteral("\"## Step 0\\n\\n- first\"");
        QTest::newRow("bold around math") << QStringLiteral("**x** $y$ `z`")
                                          << QStringLiteral("*x* \" \" i{y} \" \" `z`");
        // Bold pairs enclose math; the formula is set in the bold context.
        QTest::newRow("bold around math") << QStringLiteral("**Answer: $x = 2$**")
                                          << QStringLiteral("*Answer: * *i{x = 2}*");
        QTest::newRow("bold around math and text") << QStringLiteral("**a $x$ b** c")
                                                   << QStringLiteral("*a * *i{x}* * b* \" c\"");
        // The breaks around a display formula take the style of their context, here bold.
        QTest::newRow("bold around display math") << QStringLiteral("**so $$x$$**")
                                                  << QStringLiteral("*so * *\\n* *d{x}* *\\n*");
        // The closer lies beyond a blank line, so both marks are shown as typed.
        QTest::newRow("bold pair ends with its paragraph") << QStringLiteral("**a\n\nb** c")
                                                           << QStringLiteral("\"**\" \"a\\n\\nb\" \"**\" \" c\"");
        // The backticks don't get the code style inside bold, yet they still keep the dollars
        // between them from becoming math.
        QTest::newRow("bold around code holding math") << QStringLiteral("**run `echo $x$` now**")
                                                       << QStringLiteral("*run `echo $x$` now*");
        // Within the bold pair the search for a closing dollar stops at its end, so "$x" stays
        // text there and the last dollar is left without a partner.
        QTest::newRow("math closer inside bold pair only") << QStringLiteral("**a $x** b$")
                                                           << QStringLiteral("*a $x* \" b\" \"$\"");
        // Code first: backtick spans and fenced blocks show as typed, without math.
        QTest::newRow("code spans holding dollars") << QStringLiteral("Run `echo $PATH` or `$x^2$`.")
                                                    << QStringLiteral("\"Run \" `echo $PATH` \" or \" `$x^2$` \".\"");
        // The dollar inside the code span can't close the formula, and the one after the code
        // doesn't either, as a formula may not run across code.
        QTest::newRow("math does not reach into code") << QStringLiteral("$a `b$` c$")
                                                       << QStringLiteral("\"$\" \"a \" `b$` \" c\" \"$\"");
        // A closed fence is one span in code style with its fence lines kept; stars, dollars and
        // backticks in it have no effect.
        QTest::newRow("fenced block as typed")
            << QStringLiteral("Shell:\n```sh\nexport A=$HOME\necho **$A** `x`\n```\nDone $y$")
            << QStringLiteral("\"Shell:\\n\" \"```sh\\nexport A=$HOME\\necho **$A** `x`\\n```\" \"\\nDone \" i{y}");
        QTest::newRow("indented fence") << QStringLiteral("  ```\n$a$\n  ```")
                                        << QStringLiteral("\"  ```\\n$a$\\n  ```\"");
        // Without a closing line there is no fence. The first two backticks then form an empty
        // code span, which describe writes as two backticks, the third is left alone, and the math
        // below is read as usual.
        QTest::newRow("fence without a closing line") << QStringLiteral("```\n$x$")
                                                      << QStringLiteral("`` \"`\" \"\\n\" i{x}");
        // The lone backtick must not pair with the one in the next paragraph; otherwise the code
        // style would cover the text between them and d would be plain.
        QTest::newRow("code font stays in its paragraph") << QStringLiteral("a ` b\n\nc `d` $e$")
                                                          << QStringLiteral("\"a \" \"`\" \" b\\n\\nc \" `d` \" \" i{e}");
        // A single "$" never closes across a blank line; within one it still does.
        QTest::newRow("currency across paragraphs")
            << QStringLiteral("A pen costs $5.\n\nA book costs $10.")
            << QStringLiteral("\"A pen costs \" \"$\" \"5.\\n\\nA book costs \" \"$\" \"10.\"");
        // A line holding just spaces and tabs counts as blank.
        QTest::newRow("blank line of spaces ends a paragraph") << QStringLiteral("$5\n \t\n$6")
                                                               << QStringLiteral("\"$\" \"5\\n \t\\n\" \"$\" \"6\"");
        QTest::newRow("currency in one paragraph") << QStringLiteral("costs $5 or $6")
                                                   << QStringLiteral("\"costs \" i{5 or } \"6\"");
    }

    void buildsSpans()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        const MathTextStyle base = baseStyle();
        const MathTextStyle code = codeStyleFor(base);
        // describe needs the very styles the spans were built with, since it names them by
        // equality.
        QCOMPARE(describe(buildInlineSpans(input, base, code), base, code), expected);
    }

    void codeStyleIsMonospaceOneSmaller_data()
    {
        QTest::addColumn<qreal>("baseSize");
        QTest::addColumn<qreal>("codeSize");
        QTest::newRow("given size") << qreal(16) << qreal(15);
        // A base size of 0 means no size is set; the code size is then 13, not one less than zero.
        QTest::newRow("no size") << qreal(0) << qreal(13);
    }

    void codeStyleIsMonospaceOneSmaller()
    {
        QFETCH(qreal, baseSize);
        QFETCH(qreal, codeSize);
        MathTextStyle base = baseStyle();
        base.fontSize = baseSize;
        const MathTextStyle code = codeStyleFor(base);
        QCOMPARE(code.fontSize, codeSize);
        // The order of the families matters, as the first one available is used.
        QCOMPARE(code.fontFamilies,
                 (QStringList{QStringLiteral("Cascadia Mono"), QStringLiteral("Consolas"), QStringLiteral("Courier New"),
                              QStringLiteral("monospace")}));
        QCOMPARE(code.color, base.color);
        QCOMPARE(code.fontWeight, base.fontWeight);
    }

    void delimiterSearch()
    {
        using namespace markdown_math_detail;
        // "$$" wins over "$" at one position; "\(" found past earlier plain text.
        auto m = findNextDelimiter(QStringLiteral("ab $$x$$"), 0);
        // The result must be tested before it is dereferenced in the next checks.
        QVERIFY(m);
        QCOMPARE(m->start, 3);
        QCOMPARE(m->open, QStringLiteral("$$"));
        QVERIFY(m->displayMode);
        QVERIFY(!findNextDelimiter(QStringLiteral("a \\$ b"), 0));
        // The search begins at the given index, so the dollar at 0 is not seen.
        QVERIFY(!findNextDelimiter(QStringLiteral("$x"), 1));
        // A "$" closer followed by another "$" is skipped with it.
        const DelimiterMatch dollar{0, QStringLiteral("$"), QStringLiteral("$"), false};
        // The dollars at 2 and 3 are skipped as a pair, which leaves the one at 5. In the next
        // case the pair is the last thing in the text, so there is no closer.
        QCOMPARE(findEndDelimiter(QStringLiteral("$a$$b$c"), dollar, 1), std::optional<int>(5));
        QCOMPARE(findEndDelimiter(QStringLiteral("$a$$"), dollar, 1), std::nullopt);
        // Nothing stands before index 0, so the backslash there can't itself be escaped.
        QVERIFY(!isEscaped(QStringLiteral("\\x"), 0));
        QVERIFY(isEscaped(QStringLiteral("\\x"), 1));
        QCOMPARE(nextSpecialIndex(QStringLiteral("ab`c**"), 0), 2);
        // With no mark left the result is the text's length, 3, so a caller can take everything up
        // to it as plain text.
        QCOMPARE(nextSpecialIndex(QStringLiteral("abc"), 1), 3);
        // A closer past the limit does not count.
        QCOMPARE(findEndDelimiter(QStringLiteral("$a$"), dollar, 1, 2), std::nullopt);
        // The limit is exclusive: the closer at index 2 counts with limit 3 but not with limit 2.
        QCOMPARE(findEndDelimiter(QStringLiteral("$a$"), dollar, 1, 3), std::optional<int>(2));
    }

    // Streamed in pieces of every size from 1 to 40 characters, a growing
    // answer tokenized from its stable part on shows what the whole text
    // tokenized at once shows, after every piece.
    void growingTextKeepsItsStablePart_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("step");
        const QStringList answers = streamedAnswers();
        // Every answer is run with every piece size; small pieces also split delimiters such as
        // "$$" and "\(" between two updates.
        for (qsizetype a = 0; a < answers.size(); ++a)
            for (int step : {1, 3, 7, 40})
                QTest::addRow("answer %d, %d at a time", int(a), step) << answers[a] << step;
    }

    void growingTextKeepsItsStablePart()
    {
        QFETCH(QString, text);
        QFETCH(int, step);
        const MathTextStyle base = baseStyle();
        const MathTextStyle code = codeStyleFor(base);
        QString stable;
        QList<InlineSpan> stableSpans;
        qsizetype tokenized = 0;
        int advances = 0;
        // The bound lets the last round reach or pass the end, so the full text is compared too;
        // left() clips an overshoot.
        for (qsizetype end = step; end < text.size() + step; end += step) {
            const QString shown = text.left(end);
            QVERIFY(shown.startsWith(stable));
            // Only the text after the stable part is tokenized. This works because a cut is made
            // where no open formula or fence reaches across it.
            const GrowingInlineSpans rest = buildGrowingInlineSpans(shown.mid(stable.size()), base, code);
            tokenized += shown.size() - stable.size();
            const QList<InlineSpan> spans = stableSpans + rest.spans;
            // Both sides are joined first, since the cut may split a plain run that the full build
            // leaves whole.
            QCOMPARE(describe(joined(spans), base, code), describe(joined(buildInlineSpans(shown, base, code)), base, code));
            // The cut is an offset into the tail passed in, not into the whole text, and 0 means
            // nothing new became stable.
            if (rest.cut > 0) {
                QVERIFY(rest.spansBeforeCut <= rest.spans.size());
                // Spans and text must advance together: the spans before the cut stand for exactly
                // the text added to the stable part on the next line. If one moved alone, the next
                // round would repeat or lose text.
                stableSpans += rest.spans.mid(0, rest.spansBeforeCut);
                stable = shown.left(stable.size() + rest.cut);
                ++advances;
            }
        }
        // The stable part moves on with the paragraphs.
        QVERIFY2(advances >= 2, qPrintable(QString::number(advances)));
        // Tokenizing from the stable part on does less than the whole text each time.
        qsizetype whole = 0;
        // Adds up what tokenizing the full text after every piece would cost. The last piece may
        // be short, hence the minimum.
        for (qsizetype end = step; end < text.size() + step; end += step)
            whole += std::min(end, text.size());
        // Requires less than two thirds of that cost, in whole numbers: if the full way reads 9000
        // characters, this one must read fewer than 6000.
        QVERIFY2(tokenized * 3 < whole * 2, qPrintable(QStringLiteral("%1 of %2").arg(tokenized).arg(whole)));
    }

    // Where a growing text may be cut, and where not.
    void growingCut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("rest"); // the text after the cut; the whole text when none
        // The cut falls behind the last blank line, at index 6 here, so the rest starts with the
        // paragraph still being written.
        QTest::newRow("after the last blank line") << "a\n\nb\n\nc" << "c";
        QTest::newRow("several blank lines") << "a\n\n\n\nb" << "b";
        QTest::newRow("no blank line") << "a\nb $x$" << "a\nb $x$";
        // The blank line after "$$x" is no place to cut, since text yet to come may close the
        // formula. The cut stays before the opener, at 3.
        QTest::newRow("open display formula") << "a\n\n$$x\n\ny" << "$$x\n\ny";
        QTest::newRow("open bracket formula") << "a\n\n\\[x\n\ny" << "\\[x\n\ny";
        QTest::newRow("closed display formula across a blank line") << "a\n\n$$x\n\ny$$\n\nz" << "z";
        // The sole blank line lies inside the formula, so there is no cut even though the formula
        // is closed.
        QTest::newRow("inside a closed formula only") << "$$x\n\ny$$ z" << "$$x\n\ny$$ z";
        // A single dollar can't be closed from a later paragraph, so it doesn't hold the cut back.
        QTest::newRow("single dollar ends with its paragraph") << "a $x\n\nb" << "b";
        // The fence may still be closed by later text, which would turn all of it into code; it
        // has to be tokenized again until then.
        QTest::newRow("open fence") << "a\n\n```\ncode\n\nmore" << "```\ncode\n\nmore";
        QTest::newRow("closed fence") << "```\ncode\n\nmore\n```\n\nafter" << "after";
        QTest::newRow("inside a closed fence only") << "```\ncode\n\nmore\n```" << "```\ncode\n\nmore\n```";
    }

    void growingCut()
    {
        QFETCH(QString, text);
        QFETCH(QString, rest);
        const MathTextStyle base = baseStyle();
        const GrowingInlineSpans spans = buildGrowingInlineSpans(text, base, codeStyleFor(base));
        // A cut of 0 makes mid() return the whole text, which is how the rows without a cut are
        // written.
        QCOMPARE(text.mid(spans.cut), rest);
    }

    void findsCodeZonesAndParagraphs()
    {
        using namespace markdown_math_detail;
        // Holds a code span, a fence with a stray backtick inside, a lone backtick, and a code
        // span after a line with one space.
        const QString text = QStringLiteral("a `b` c\n\n```\nx`y\n```\n` d\n \n`e`");
        const std::vector<CodeZone> zones = findCodeZones(text);
        // Checked before the zones are indexed; the stray backtick at 14 and the lone one at 21
        // must add no zone.
        QCOMPARE(zones.size(), size_t(3));
        // A zone's end is one past its last character: this one runs from 2 to 5.
        QCOMPARE(text.mid(zones[0].start, zones[0].end - zones[0].start), QStringLiteral("`b`"));
        QVERIFY(zones[1].fence);
        QCOMPARE(text.mid(zones[1].start, zones[1].end - zones[1].start), QStringLiteral("```\nx`y\n```"));
        // The lone backtick before the blank line does not pair with the next paragraph's.
        QCOMPARE(text.mid(zones[2].start, zones[2].end - zones[2].start), QStringLiteral("`e`"));
        // A break is given as the index of the newline that ends the line before the blank one: 7
        // after "c" and 24 after "d". Blank lines within a fence would be a separate matter for
        // the caller.
        QCOMPARE(findParagraphBreaks(text), (std::vector<int>{7, 24}));
        // Two blank lines in a row give two breaks, as the newline at 2 is also followed by an
        // empty line.
        QCOMPARE(findParagraphBreaks(QStringLiteral("a\n\n\nb")), (std::vector<int>{1, 2}));
    }
};

// The test class is defined in a .cpp file, so its moc output has to be included after it for the
// slots to be found.
QTEST_MAIN(TstMarkdownMath)
#include "tst_markdown_math.moc"
