/*
 * Tests the TeX layout and the renderer built on it. layoutTex turns a formula into a box of
 * placed glyphs, rules and lines, measured in em with y growing downward from the baseline, or
 * throws TexParseError. The geometry tests pick items out of that box and compare their positions
 * with TeX's own numbers, while others ask only whether input is accepted or refused.
 * TexRenderer::render makes a cached image from the same input and reports a refusal in its
 * result. Tests with a _data partner run once for each row it adds.
 */
#include "ui/tex/tex_layout.h"
#include "ui/tex/tex_renderer.h"

#include "tex_sheet_formulas.h"

#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QtTest>

namespace {

// The placed glyph showing `ch` (the first one), or nullptr.
const TexItem *findGlyph(const TexBox &box, char32_t ch, int nth = 0)
{
    // The countdown stands last in the condition, so only matching glyphs use it up: nth = 1
    // passes over the first match and returns the second. The pointer leads into box.items, so the
    // box must outlive it.
    for (const TexItem &item : box.items)
        if (item.kind == TexItem::Kind::Glyph && item.ch == ch && nth-- == 0)
            return &item;
    return nullptr;
}

// Ink edges of one glyph in box coordinates. As y grows downward, top is the smaller number, and
// it is negative for ink above the baseline.
struct Extent {
    qreal top, bottom, left, right;  // em, y down
};

// Font metrics are for scale 1, so each is scaled before being added to the glyph's origin. Height
// counts upward and is subtracted: y = -0.4 with height 0.5 at scale 0.7 gives a top of -0.75. The
// glyph must exist in the item's font.
Extent glyphExtent(const TexItem &item)
{
    auto g = TexFonts::instance().glyph(item.font, item.ch);
    Q_ASSERT(g);
    return {item.y - g->height * item.scale, item.y + g->depth * item.scale, item.x + g->inkLeft * item.scale,
            item.x + g->inkRight * item.scale};
}

// Returns pointers into the box in item order; they are valid only while the box lives and its
// items stay unchanged.
std::vector<const TexItem *> rules(const TexBox &box)
{
    std::vector<const TexItem *> out;
    for (const TexItem &item : box.items)
        if (item.kind == TexItem::Kind::Rule)
            out.push_back(&item);
    return out;
}

} // namespace

class TstTexRender : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Qt Test runs this before the other tests and skips them all if it fails, so missing
        // fonts give one clear message in place of many geometry failures.
        QVERIFY2(TexFonts::instance().available(), "the KaTeX fonts must be installed");
    }

    void parsesSupportedTex_data()
    {
        QTest::addColumn<QString>("tex");
        // Only the row's label is cut to 40 characters; the formula under test is passed whole.
        for (const QString &f : texSheetFormulas())
            QTest::newRow(qPrintable(f.left(40))) << f;
        QTest::newRow("prime") << QStringLiteral("f''(x) + g'^2");
        QTest::newRow("unicode relations") << QStringLiteral("a ≤ b → c");
        // Without braces each argument is a single character, so this reads as 1 over 2.
        QTest::newRow("frac without braces") << QStringLiteral("\\frac12");
        QTest::newRow("nested scripts") << QStringLiteral("x_{a_{b_c}}^{y^{z^w}}");
        QTest::newRow("limits forced") << QStringLiteral("\\int\\limits_0^1 \\sum\\nolimits_i");
        QTest::newRow("spacing") << QStringLiteral("a\\,b\\:c\\;d\\!e\\quad f\\qquad g\\ h~i");
        QTest::newRow("styles") << QStringLiteral("\\displaystyle\\sum_i \\textstyle\\frac{1}{2}");
        QTest::newRow("array") << QStringLiteral("\\begin{array}{lcr} a & b & c \\end{array}");
        QTest::newRow("Bmatrix Vmatrix") << QStringLiteral("\\begin{Bmatrix}a\\end{Bmatrix}\\begin{Vmatrix}b\\end{Vmatrix}");
        QTest::newRow("left dot") << QStringLiteral("\\left. \\frac{dy}{dx} \\right|_{x=0}");
        QTest::newRow("degree") << QStringLiteral("30^\\circ = 30\\degree");
        // The empty formula is valid input; it is the one case where the test allows a box without
        // items.
        QTest::newRow("empty") << QString();
        QTest::newRow("cjk") << QStringLiteral("面积 = 3");
        QTest::newRow("escaped") << QStringLiteral("50\\% \\; \\$5 \\; \\{a\\}");
        QTest::newRow("middle") << QStringLiteral("\\left\\{ x \\middle| x > 0 \\right\\}");
        QTest::newRow("explicit spaces") << QStringLiteral("a\\hspace{1em}b\\kern 3pt c\\mkern-3mu d");
        QTest::newRow("boxed") << QStringLiteral("\\boxed{x = 2}");
        QTest::newRow("extensible arrows") << QStringLiteral("A \\xrightarrow{\\Delta} B \\xleftarrow[n]{} C");
        QTest::newRow("mod") << QStringLiteral("a \\equiv b \\pmod{7}, \\; a \\bmod b");
        // 150 levels must fit within the nesting limit, while 2000 of the same command must be
        // refused.
        QTest::newRow("deep unbraced arguments") << QStringLiteral("\\sqrt").repeated(150) + QStringLiteral(" x");
        // Covers three hex digits after #, six without it, rgb parts from 0 to 1, RGB parts up to
        // 255 and a colour name. Three digits without # are among the refused inputs.
        QTest::newRow("colour forms") << QStringLiteral("\\color{#f00} a \\textcolor{00ff00}{b} \\textcolor[rgb]{0,0.5,1}{c} "
                                                        "\\textcolor[RGB]{255,128,0}{d} \\color{SteelBlue}{e}");
        QTest::newRow("infix in a group") << QStringLiteral("\\frac{1}{a \\over b} + \\left( x \\atop y \\right)");
        QTest::newRow("line breaks with gaps") << QStringLiteral("a \\\\[4pt] b \\newline c \\\\[-2pt] d \\\\");
        // The space after the break makes the bracket ordinary content. Directly after the break,
        // as in the row above, it is read as a gap length.
        QTest::newRow("bracket after a break") << QStringLiteral("a \\\\ [0, 1]");
        QTest::newRow("starred environments")
            << QStringLiteral("\\begin{equation*} a \\end{equation*} \\begin{gather*} b \\end{gather*} "
                              "\\begin{multline*} c \\\\ d \\end{multline*} \\begin{align*} e &= f \\end{align*}");
        QTest::newRow("rules in an array") << QStringLiteral("\\begin{array}{|l||r|} \\hline a & b \\\\ \\hline\\hline c & d \\\\ \\hline \\end{array}");
        QTest::newRow("cases variants") << QStringLiteral("\\begin{dcases} a & b \\end{dcases} \\begin{rcases} c \\end{rcases}");
        // A comment normally ends at a line feed; here the end of the input has to end it too.
        QTest::newRow("comment at the end") << QStringLiteral("x + 1 % no line feed follows");
        QTest::newRow("escaped percent stays") << QStringLiteral("50\\% \\text{of 50\\%}");
        QTest::newRow("text with escaped dollar and math") << QStringLiteral("\\text{costs \\$5, or $x$}");
        QTest::newRow("tag with math") << QStringLiteral("a \\tag{$\\ast$}");
        QTest::newRow("every extensible arrow")
            << QStringLiteral("\\xleftrightarrow{a} \\xLeftarrow{b} \\xLeftrightarrow{c} \\xhookleftarrow{d} "
                              "\\xrightharpoonup{e} \\xrightharpoondown{f} \\xleftharpoonup{g} \\xleftharpoondown{h} "
                              "\\xleftrightharpoons{i} \\xrightleftarrows{j} \\xleftrightarrows{k} "
                              "\\xtwoheadrightarrow{l} \\xtwoheadleftarrow[m]{n}");
        QTest::newRow("mod forms") << QStringLiteral("a \\mod{n} \\pod{n} x_{a \\bmod b}");
        QTest::newRow("braces in scripts") << QStringLiteral("x^{\\underbrace{ab}_{c}} \\overbrace{a}");
    }

    void parsesSupportedTex()
    {
        QFETCH(QString, tex);
        try {
            const TexBox box = layoutTex(tex, TexStyleMode::Display);
            QVERIFY(box.width >= 0);
            if (!tex.trimmed().isEmpty())
                QVERIFY(!box.items.empty());
        } catch (const TexParseError &e) {
            // Reports a refusal as a test failure carrying the parser's own message, which says
            // what it objected to.
            QFAIL(qPrintable(QStringLiteral("refused: %1").arg(QString::fromUtf8(e.what()))));
        }
    }

    // KaTeX draws a dozen nested square roots at its defaults, inline and
    // displayed; the nesting limit is for runaway input, not for these.
    void twelveNestedRootsAreDrawn_data()
    {
        QTest::addColumn<QString>("tex");
        QTest::addColumn<int>("mode");
        // Wraps the core from the inside out, twelve times. With "\sqrt{" and "}" around 2, two
        // rounds give \sqrt{\sqrt{2}}.
        const auto nest = [](const QString &open, const QString &close, const QString &core) {
            QString s = core;
            for (int i = 0; i < 12; ++i)
                s = open + s + close;
            return s;
        };
        // The style travels through the data table as an int and is cast back to TexStyleMode in
        // the test.
        for (const auto &[name, mode] : {std::pair{"inline", TexStyleMode::Text}, std::pair{"display", TexStyleMode::Display}}) {
            QTest::addRow("braced, %s", name) << nest(QStringLiteral("\\sqrt{"), QStringLiteral("}"), QStringLiteral("2")) << int(mode);
            QTest::addRow("sums, %s", name) << nest(QStringLiteral("\\sqrt{1+"), QStringLiteral("}"), QStringLiteral("x")) << int(mode);
            QTest::addRow("indexed, %s", name) << nest(QStringLiteral("\\sqrt[3]{"), QStringLiteral("}"), QStringLiteral("2")) << int(mode);
            QTest::addRow("unbraced, %s", name) << nest(QStringLiteral("\\sqrt "), QString(), QStringLiteral("2")) << int(mode);
            // Each round nests a fence, a root and a fraction, so twelve rounds reach 36 nested
            // constructs, the deepest case here.
            QTest::addRow("fenced fractions, %s", name)
                << nest(QStringLiteral("\\left(\\sqrt{\\frac{1}{"), QStringLiteral("}}\\right)"), QStringLiteral("x")) << int(mode);
        }
    }

    void twelveNestedRootsAreDrawn()
    {
        QFETCH(QString, tex);
        QFETCH(int, mode);
        try {
            const TexBox box = layoutTex(tex, TexStyleMode(mode));
            QVERIFY(box.width > 0 && std::isfinite(box.height));
        } catch (const TexParseError &e) {
            QFAIL(qPrintable(QStringLiteral("refused: %1").arg(QString::fromUtf8(e.what()))));
        }
        // A layout that succeeds must also survive painting, so the same formula goes through the
        // renderer and has to yield a real image.
        const auto rendering = TexRenderer::render(tex, TexStyleMode(mode), 16, Qt::black);
        QVERIFY(rendering->ok);
        QVERIFY(!rendering->image.isNull());
    }

    void refusesUnsupportedTex_data()
    {
        QTest::addColumn<QString>("tex");
        QTest::newRow("unknown command") << QStringLiteral("\\foo{x}");
        QTest::newRow("unclosed group") << QStringLiteral("\\frac{a}{b");
        QTest::newRow("stray close") << QStringLiteral("a}");
        QTest::newRow("missing argument") << QStringLiteral("\\frac{a}");
        // A second script of the same kind on one base is ambiguous in TeX and is an error, unlike
        // the prime followed by a superscript accepted above.
        QTest::newRow("double superscript") << QStringLiteral("x^2^3");
        QTest::newRow("double subscript") << QStringLiteral("x_1_2");
        QTest::newRow("left without right") << QStringLiteral("\\left( x");
        QTest::newRow("right without left") << QStringLiteral("x \\right)");
        QTest::newRow("bad delimiter") << QStringLiteral("\\left x \\right)");
        QTest::newRow("unknown environment") << QStringLiteral("\\begin{tabular}a\\end{tabular}");
        QTest::newRow("mismatched end") << QStringLiteral("\\begin{pmatrix}a\\end{bmatrix}");
        QTest::newRow("dollar inside") << QStringLiteral("a$$b");
        QTest::newRow("alignment outside array") << QStringLiteral("a & b");
        QTest::newRow("lone backslash") << QStringLiteral("a\\");
        QTest::newRow("script with nothing") << QStringLiteral("x^");
        QTest::newRow("not before group") << QStringLiteral("\\not{=}");
        QTest::newRow("limits on a letter") << QStringLiteral("x\\limits^2");
        QTest::newRow("bad unit") << QStringLiteral("a\\hspace{2furlongs}b");
        QTest::newRow("unknown colour") << QStringLiteral("\\color{notacolour} x");
        // Without # a hex colour needs all six digits, as in the accepted 00ff00.
        QTest::newRow("short hex colour without #") << QStringLiteral("\\textcolor{f00}{x}");
        QTest::newRow("colour out of range") << QStringLiteral("\\textcolor[rgb]{2,0,0}{x}");
        QTest::newRow("two infix fractions") << QStringLiteral("a \\over b \\over c");
        QTest::newRow("two tags") << QStringLiteral("a \\tag{1} \\tag{2}");
        QTest::newRow("tag inside a group") << QStringLiteral("{a \\tag{1}}");
        QTest::newRow("alignment in gather") << QStringLiteral("\\begin{gather} a & b \\end{gather}");
        QTest::newRow("unclosed math in text") << QStringLiteral("\\text{a $b}");
        QTest::newRow("unclosed substack") << QStringLiteral("\\sum_{\\substack{a \\\\ b}");
        // With no space after the break the bracket must hold a length, and x is none.
        QTest::newRow("bad gap right after a break") << QStringLiteral("a \\\\[x] b");
        QTest::newRow("hline inside a cell") << QStringLiteral("\\begin{matrix} a \\hline b \\end{matrix}");
        QTest::newRow("deep nesting") << QString(300, QLatin1Char('{')) + QString(300, QLatin1Char('}'));
        // Unbraced arguments nest without any brace; each of these used to overflow the stack.
        QTest::newRow("runaway sqrt") << QStringLiteral("\\sqrt").repeated(2000) + QStringLiteral(" x");
        QTest::newRow("runaway hat") << QStringLiteral("\\hat").repeated(2000) + QStringLiteral(" x");
        QTest::newRow("runaway frac") << QStringLiteral("\\frac").repeated(2000) + QStringLiteral(" 12");
        QTest::newRow("runaway not") << QStringLiteral("\\not").repeated(2000) + QStringLiteral(" =");
        // Here the run of commands starts inside a script's argument, so the nesting limit has to
        // hold on that way into the parser as well.
        QTest::newRow("runaway script argument")
            << QStringLiteral("x^") + QStringLiteral("\\mathbf").repeated(2000) + QStringLiteral(" y");
    }

    void refusesUnsupportedTex()
    {
        QFETCH(QString, tex);
        // The two layers refuse differently: layoutTex throws, while render has to absorb the
        // exception and return a result with ok false and a null image.
        QVERIFY_THROWS_EXCEPTION(TexParseError, layoutTex(tex, TexStyleMode::Text));
        const auto rendering = TexRenderer::render(tex, TexStyleMode::Text, 16, Qt::black);
        QVERIFY(!rendering->ok);
        QVERIFY(rendering->image.isNull());
    }

    // Cut formulas, as a streamed answer shows them, parse or are refused; nothing else.
    void everyPrefixParsesOrIsRefused()
    {
        int refused = 0, parsed = 0;
        for (const QString &f : texSheetFormulas()) {
            // Runs from the empty string up to and including the whole formula. A cut may fall
            // inside a command name, so \frac also turns up as \fr.
            for (int n = 0; n <= f.size(); ++n) {
                try {
                    const TexBox box = layoutTex(f.left(n), TexStyleMode::Display);
                    // A cut formula that still parses must have usable measures; a NaN or infinity
                    // would spread into the image size.
                    QVERIFY(std::isfinite(box.width) && std::isfinite(box.height) && std::isfinite(box.depth));
                    ++parsed;
                } catch (const TexParseError &) {
                    // Only TexParseError counts as a refusal. Any other exception escapes the loop
                    // and fails the test.
                    ++refused;
                }
            }
        }
        // Both outcomes must occur often, or a parser that refused everything, or accepted
        // everything, would pass unnoticed.
        QVERIFY(parsed > 100);
        QVERIFY(refused > 100);
    }

    void fractionNumeratorAboveBarDenominatorBelow_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("display") << int(TexStyleMode::Display);
        QTest::newRow("text") << int(TexStyleMode::Text);
    }

    void fractionNumeratorAboveBarDenominatorBelow()
    {
        QFETCH(int, mode);
        const TexBox box = layoutTex(QStringLiteral("\\frac{a}{b}"), TexStyleMode(mode));
        const TexItem *a = findGlyph(box, 'a');
        const TexItem *b = findGlyph(box, 'b');
        const auto bars = rules(box);
        QVERIFY(a && b);
        // A lone fraction draws exactly one rule, so the first one found must be its bar.
        QCOMPARE(bars.size(), size_t(1));
        const TexItem &bar = *bars.front();
        // A rule's y is its top edge and y grows downward, so "above the bar" means a smaller
        // number and the lower edge is y + h.
        QVERIFY(glyphExtent(*a).bottom < bar.y);
        QVERIFY(glyphExtent(*b).top > bar.y + bar.h);
        // The bar sits on the math axis, above the baseline.
        QVERIFY(bar.y < 0 && bar.y + bar.h > -0.3);
        // The least width follows the numerator's size: at scale 0.7 the bar must be at least
        // 0.35em wide, at full size 0.5em.
        QVERIFY(bar.w >= a->scale * 0.5);
    }

    void superscriptRaisedAndSmaller()
    {
        const TexBox box = layoutTex(QStringLiteral("x^2"), TexStyleMode::Text);
        const TexItem *x = findGlyph(box, 'x');
        const TexItem *two = findGlyph(box, '2');
        QVERIFY(x && two);
        QVERIFY(two->scale < x->scale);
        // A smaller y is higher, so the exponent's baseline must be more than 0.3em above that of
        // x.
        QVERIFY(two->y < x->y - 0.3);
        QVERIFY(two->x > x->x);
        const TexBox sub = layoutTex(QStringLiteral("x_2"), TexStyleMode::Text);
        // The base stands on the baseline at 0, so a positive y means the subscript is lowered.
        QVERIFY(findGlyph(sub, '2')->y > 0);
    }

    void displayLimitsAboveAndBelowOperator()
    {
        const TexBox box = layoutTex(QStringLiteral("\\sum_{i}^{n}"), TexStyleMode::Display);
        const TexItem *sum = findGlyph(box, 0x2211);
        const TexItem *n = findGlyph(box, 'n');
        const TexItem *i = findGlyph(box, 'i');
        QVERIFY(sum && n && i);
        // In display style the sum sign has to come from the larger operator font, not just be
        // scaled up.
        QCOMPARE(sum->font, TexFont::Size2);
        const Extent s = glyphExtent(*sum), top = glyphExtent(*n), bottom = glyphExtent(*i);
        QVERIFY(top.bottom < s.top);
        QVERIFY(bottom.top > s.bottom);
        // Centred over the symbol.
        QVERIFY(top.left > s.left && top.right < s.right);

        // In text style the limits go beside the symbol.
        const TexBox inl = layoutTex(QStringLiteral("\\sum_{i}^{n}"), TexStyleMode::Text);
        const Extent s2 = glyphExtent(*findGlyph(inl, 0x2211));
        // The superscript may start up to 0.05em inside the right ink edge of the sign, but no
        // further left.
        QVERIFY(glyphExtent(*findGlyph(inl, 'n')).left >= s2.right - 0.05);
    }

    void leftRightAtLeastAsTallAsContent_data()
    {
        QTest::addColumn<QString>("tex");
        QTest::addColumn<uint>("open");
        QTest::newRow("fraction") << QStringLiteral("\\left( \\frac{a}{b} \\right)") << uint('(');
        QTest::newRow("nested fraction") << QStringLiteral("\\left( \\frac{\\frac{a}{b}}{\\frac{c}{d}} \\right)") << uint('(');
        // \right. draws nothing, so the left brace is the only fence that gets measured.
        QTest::newRow("tall brace") << QStringLiteral("\\left\\{ \\frac{\\frac{\\frac{a}{b}}{c}}{\\frac{d}{\\frac{e}{f}}} \\right.") << uint('{');
    }

    // Compares the fence's ink with the ink of the letters between. For content 3em tall the fence
    // needs at least 2.703em, and neither end may fall more than 0.1em short.
    void leftRightAtLeastAsTallAsContent()
    {
        QFETCH(QString, tex);
        QFETCH(uint, open);
        const TexBox box = layoutTex(tex, TexStyleMode::Display);
        const TexItem *a = findGlyph(box, 'a');
        QVERIFY(a);
        // Content extents: all letter glyphs.
        qreal top = 1e9, bottom = -1e9, delimTop = 1e9, delimBottom = -1e9;
        // The letters are the MathItalic glyphs. A fence is either one glyph or several pieces
        // from 0x239b to 0x23af. Straight runs are rules and are skipped, which loses nothing
        // because they end inside the pieces. If no fence is found, the starting values give a
        // hugely negative height and the check fails.
        for (const TexItem &item : box.items) {
            if (item.kind != TexItem::Kind::Glyph)
                continue;
            const Extent e = glyphExtent(item);
            if (item.font == TexFont::MathItalic) {
                top = std::min(top, e.top);
                bottom = std::max(bottom, e.bottom);
            } else if (item.ch == open || (item.ch >= 0x239b && item.ch <= 0x23af)) {
                delimTop = std::min(delimTop, e.top);
                delimBottom = std::max(delimBottom, e.bottom);
            }
        }
        // TeX lets a fence fall short of its content by a tenth at most (delimiter factor 901).
        QVERIFY2(delimBottom - delimTop >= 0.901 * (bottom - top) && delimTop <= top + 0.1
                     && delimBottom >= bottom - 0.1,
                 qPrintable(QStringLiteral("delim %1..%2 content %3..%4").arg(delimTop).arg(delimBottom).arg(top).arg(bottom)));
    }

    void radicalCoversItsBody()
    {
        const TexBox box = layoutTex(QStringLiteral("\\sqrt{\\frac{a}{b}}"), TexStyleMode::Display);
        const auto bars = rules(box);
        QCOMPARE(bars.size(), size_t(2));  // fraction bar and vinculum
        // Picks the higher of the two rules by its smaller y, so the test does not depend on the
        // order of items in the box.
        const TexItem *vinculum = bars[0]->y < bars[1]->y ? bars[0] : bars[1];
        const Extent a = glyphExtent(*findGlyph(box, 'a'));
        // The lower edge of the vinculum must not cut into the numerator's ink.
        QVERIFY(vinculum->y + vinculum->h <= a.top);
        QVERIFY(vinculum->x <= a.left && vinculum->x + vinculum->w >= a.right);
    }

    // The sign is the smallest size covering the cramped body, TeX's clearance
    // (rule + x-height / 4 in display style, rule * 5/4 otherwise) and the bar.
    void radicalSignSize_data()
    {
        QTest::addColumn<QString>("tex");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("font");
        const int display = int(TexStyleMode::Display), text = int(TexStyleMode::Text);
        QTest::newRow("display letter") << QStringLiteral("\\sqrt{x}") << display << int(TexFont::MainRegular);
        // Cramped, the exponent sits low enough for the smallest sign.
        QTest::newRow("display square") << QStringLiteral("\\sqrt{x^2}") << display << int(TexFont::MainRegular);
        // The same fraction needs a far larger sign here than in the text row below: display style
        // keeps its letters at full size, where text style sets them at 0.7 and asks for less
        // clearance.
        QTest::newRow("display fraction") << QStringLiteral("\\sqrt{\\frac{a}{b}}") << display << int(TexFont::Size3);
        QTest::newRow("text fraction") << QStringLiteral("\\sqrt{\\frac{a}{b}}") << text << int(TexFont::Size1);
    }

    void radicalSignSize()
    {
        QFETCH(QString, tex);
        QFETCH(int, mode);
        QFETCH(int, font);
        const TexBox box = layoutTex(tex, TexStyleMode(mode));
        const TexItem *sign = findGlyph(box, 0x221a);
        QVERIFY(sign);
        // The font a sign is taken from stands for its size, so comparing fonts checks the size
        // chosen without measuring ink.
        QCOMPARE(int(sign->font), font);
    }

    // \middle takes exactly its fences' height and is spaced like a fence, not a relation.
    void middleMatchesItsFences()
    {
        const TexBox box = layoutTex(QStringLiteral("\\left\\{ \\frac{a}{b} \\middle| c \\right\\}"), TexStyleMode::Display);
        qreal braceTop = 1e9, braceBottom = -1e9, barTop = 1e9, barBottom = -1e9;
        for (const TexItem &item : box.items) {
            // The brace may be one glyph or be built from pieces between 0x23a7 and 0x23aa; its
            // extent is taken over all of them.
            if (item.kind == TexItem::Kind::Glyph && (item.ch == '{' || (item.ch >= 0x23a7 && item.ch <= 0x23aa))) {
                braceTop = std::min(braceTop, glyphExtent(item).top);
                braceBottom = std::max(braceBottom, glyphExtent(item).bottom);
            } else if (item.kind == TexItem::Kind::Rule && item.h > item.w) {
                barTop = std::min(barTop, item.y);
                barBottom = std::max(barBottom, item.y + item.h);
            }
        }
        // Makes sure the fences really grew around the fraction; at their natural size the match
        // below would prove little.
        QVERIFY(braceBottom - braceTop > 1.5);
        QVERIFY(std::abs(barTop - braceTop) < 1e-6 && std::abs(barBottom - braceBottom) < 1e-6);
        // Between ordinary atoms a \middle bar adds no space, as an ordinary bar does not.
        const TexBox middle = layoutTex(QStringLiteral("\\left( a \\middle| b \\right)"), TexStyleMode::Text);
        const TexBox ord = layoutTex(QStringLiteral("\\left( a \\vert b \\right)"), TexStyleMode::Text);
        // Comparing the distance from a to b leaves out the opening fence. Spaced as a relation,
        // the bar would add 5mu on each side, 10/18em in all.
        QCOMPARE(findGlyph(middle, 'b')->x - findGlyph(middle, 'a')->x, findGlyph(ord, 'b')->x - findGlyph(ord, 'a')->x);
    }

    // Rows of arrays stand on struts (LaTeX's 0.7 and 0.3 of 1.2em, times 1.2 in cases),
    // aligned and gathered rows add \jot, \substack rows the script font's skip.
    void arrayRowPitch_data()
    {
        QTest::addColumn<QString>("tex");
        QTest::addColumn<qreal>("pitch");
        QTest::newRow("matrix") << QStringLiteral("\\begin{matrix} a \\\\ c \\end{matrix}") << 1.2;
        QTest::newRow("array") << QStringLiteral("\\begin{array}{c} a \\\\ c \\end{array}") << 1.2;
        // Struts stretched by 1.2 give 1.2 * 1.2 = 1.44em.
        QTest::newRow("cases") << QStringLiteral("\\begin{cases} a \\\\ c \\end{cases}") << 1.44;
        // The plain pitch of 1.2em plus \jot, 3pt or 0.3em at a 10pt size.
        QTest::newRow("aligned") << QStringLiteral("\\begin{aligned} a \\\\ c \\end{aligned}") << 1.5;
        QTest::newRow("gathered") << QStringLiteral("\\begin{gathered} a \\\\ c \\end{gathered}") << 1.5;
        // The 5pt gap is 0.5em at a 10pt size and is added to the usual 1.2em.
        QTest::newRow("gap after a row") << QStringLiteral("\\begin{matrix} a \\\\[5pt] c \\end{matrix}") << 1.7;
        // The sum is 0.815em, which at script scale 0.7 comes to 0.5705em.
        QTest::newRow("substack") << QStringLiteral("\\substack{a \\\\ c}") << (0.471 + 0.344) * 0.7;
        QTest::newRow("line break") << QStringLiteral("a \\\\ c") << 1.2;
    }

    void arrayRowPitch()
    {
        QFETCH(QString, tex);
        QFETCH(qreal, pitch);
        const TexBox box = layoutTex(tex, TexStyleMode::Text);
        const TexItem *a = findGlyph(box, 'a');
        const TexItem *c = findGlyph(box, 'c');
        QVERIFY(a && c);
        // Measures from baseline to baseline. The rows hold single low letters that fit inside the
        // struts, so the pitch comes from the row rules and not from the content.
        QVERIFY2(std::abs(c->y - a->y - pitch) < 1e-6, qPrintable(QString::number(c->y - a->y)));
    }

    // A row holding \vdots is as tall as TeX's 1.5em box of dots; the fence grows with it.
    void vdotsRowIsNotShorter()
    {
        const TexBox box = layoutTex(QStringLiteral("\\begin{pmatrix} a_1 \\\\ \\vdots \\\\ a_n \\end{pmatrix}"),
                                     TexStyleMode::Display);
        const TexItem *first = findGlyph(box, 'a');
        const TexItem *dots = findGlyph(box, 0x22ee);
        // The second a in the box belongs to the last row.
        const TexItem *last = findGlyph(box, 'a', 1);
        QVERIFY(first && dots && last);
        const qreal above = dots->y - first->y, below = last->y - dots->y;
        // From the first baseline to the dots there must be at least the 0.36em strut depth of the
        // first row plus the 1.5em of the dots, 1.86em in all. The extra height goes above the
        // dots' baseline, hence the larger distance on that side.
        QVERIFY2(above >= 1.5 + 0.36 - 1e-6 && above >= below,
                 qPrintable(QStringLiteral("%1 %2").arg(above).arg(below)));
        // The ink needs its own check, since well-spaced baselines could still leave the dots
        // touching the first row.
        QVERIFY(glyphExtent(*dots).top - glyphExtent(*first).bottom > 0.3);
    }

    // Fences of a matrix come from TeX's sizes: the smallest at least 0.901 of the body.
    void matrixFenceSize_data()
    {
        QTest::addColumn<QString>("tex");
        QTest::addColumn<int>("font");
        QTest::newRow("one row") << QStringLiteral("\\begin{pmatrix} a \\end{pmatrix}") << int(TexFont::Size1);
        QTest::newRow("two rows") << QStringLiteral("\\begin{pmatrix} a \\\\ b \\end{pmatrix}") << int(TexFont::Size3);
        // Two rows of 1.44em make a body of 2.88em, so the brace must reach 2.59em. Two matrix
        // rows make 2.4em and need only 2.16em, which a smaller font covers.
        QTest::newRow("two rows of cases") << QStringLiteral("\\begin{cases} a \\\\ b \\end{cases}") << int(TexFont::Size4);
    }

    void matrixFenceSize()
    {
        QFETCH(QString, tex);
        QFETCH(int, font);
        const TexBox box = layoutTex(tex, TexStyleMode::Text);
        // The fence to look for follows from the environment: cases opens with a brace, pmatrix
        // with a parenthesis.
        const TexItem *fence = findGlyph(box, tex.contains(QLatin1String("cases")) ? '{' : '(');
        QVERIFY(fence);
        QCOMPARE(int(fence->font), font);
    }

    // amsmath's \xrightarrow: as wide as its wider label plus 14mu of script size, never
    // narrower than the arrow itself; labels sit as limits.
    void extensibleArrowSpansItsLabel_data()
    {
        QTest::addColumn<QString>("tex");
        QTest::addColumn<QString>("label");
        QTest::newRow("one letter") << QStringLiteral("\\xrightarrow{x}") << QStringLiteral("x");
        QTest::newRow("long") << QStringLiteral("\\xrightarrow{abcdefgh}") << QStringLiteral("abcdefgh");
        // With an empty upper label the width has to come from the lower one.
        QTest::newRow("below only") << QStringLiteral("\\xleftarrow[abcdef]{}") << QStringLiteral("abcdef");
        QTest::newRow("text label") << QStringLiteral("\\xRightarrow{\\text{by parts}}") << QStringLiteral("\\text{by parts}");
        // The label column names only the wider of the two labels, since that one alone sets the
        // width.
        QTest::newRow("harpoons") << QStringLiteral("\\xrightleftharpoons[\\Delta]{abc}") << QStringLiteral("abc");
    }

    void extensibleArrowSpansItsLabel()
    {
        QFETCH(QString, tex);
        QFETCH(QString, label);
        const TexBox arrow = layoutTex(tex, TexStyleMode::Text);
        // The label is measured on its own in script style, the size at which it is set on the
        // arrow.
        const qreal labelWidth = layoutTex(QStringLiteral("\\scriptstyle ") + label, TexStyleMode::Text).width;
        // One mu is an eighteenth of the script font's quad, 1.171em at scale 0.7. The 14mu of
        // padding come to about 0.638em, so a label narrower than about 0.362em leaves the arrow
        // at its least width of 1em.
        const qreal mu = 1.171 * 0.7 / 18;
        QVERIFY2(std::abs(arrow.width - std::max(1.0, labelWidth + 14 * mu)) < 1e-6,
                 qPrintable(QStringLiteral("%1 %2").arg(arrow.width).arg(labelWidth)));
        // The drawn arrow reaches across the box.
        const QRectF ink = texInkBounds(arrow);
        // The width check covers only the box. This one sees that the drawing fills it, allowing
        // 0.15em for blank space at the ends.
        QVERIFY(ink.width() > arrow.width - 0.15);
    }

    // \bmod has 5mu on each side; \pmod stands 18mu off in display style, 8mu in text.
    void modSpacing()
    {
        const qreal a = layoutTex(QStringLiteral("a"), TexStyleMode::Text).width;
        const qreal mod = layoutTex(QStringLiteral("\\mathrm{mod}"), TexStyleMode::Text).width;
        const qreal b = layoutTex(QStringLiteral("b"), TexStyleMode::Text).width;
        // The expected width is the sum of the parts laid out separately, plus 5mu on each side of
        // the operator: 10/18em.
        QCOMPARE(layoutTex(QStringLiteral("a \\bmod b"), TexStyleMode::Text).width, a + 10.0 / 18 + mod + b);
        const TexBox display = layoutTex(QStringLiteral("a \\pmod{b}"), TexStyleMode::Display);
        const TexBox text = layoutTex(QStringLiteral("a \\pmod{b}"), TexStyleMode::Text);
        // The parenthesis starts where the a ends plus the gap: 18mu is a full em in display
        // style, and 8mu is about 0.444em in text style.
        QCOMPARE(findGlyph(display, '(')->x, a + 18.0 / 18);
        QCOMPARE(findGlyph(text, '(')->x, a + 8.0 / 18);
    }

    // A subscript on \right| goes where TeX puts it on a fenced group, and the bar keeps its height.
    void subscriptOnRightFence()
    {
        // \left. draws nothing, so the bar on the right is the only fence in the box.
        const QString fenced = QStringLiteral("\\left. \\frac{d}{dx} x^2 \\right|");
        const TexBox bare = layoutTex(fenced, TexStyleMode::Display);
        const TexBox sub = layoutTex(fenced + QStringLiteral("_{x=1}"), TexStyleMode::Display);
        // Returns the first rule taller than it is wide, which passes over the fraction bar. It
        // returns a copy, so the result does not depend on the box.
        auto bar = [](const TexBox &box) {
            for (const TexItem &item : box.items)
                if (item.kind == TexItem::Kind::Rule && item.h > item.w)
                    return item;
            return TexItem{};
        };
        QVERIFY(bar(bare).h > 1.5);
        QCOMPARE(bar(sub).h, bar(bare).h);
        QCOMPARE(bar(sub).y, bar(bare).y);
        // TeX: v = max(depth + sub_drop of the script font, sub1, height - 4/5 x-height).
        const qreal expected = std::max({bare.depth + 0.071 * 0.7, 0.15, 0.644 * 0.7 - 0.8 * 0.431});
        // The digit 1 occurs only in the subscript, so this finds the script's baseline without
        // confusion with the fenced group.
        QCOMPARE(findGlyph(sub, '1')->y, expected);
    }

    // Built-up delimiters and radical signs: each straight run reaches into the
    // pieces above and below it, so no hairline shows at a joint.
    void builtUpSignsOverlapAtJoints_data()
    {
        QTest::addColumn<QString>("tex");
        // Five rows of 1.2em make a body 6em tall, enough to force a fence assembled from pieces.
        const QString rows = QStringLiteral("\\begin{matrix} a \\\\ b \\\\ c \\\\ d \\\\ e \\end{matrix}");
        QTest::newRow("parenthesis") << QStringLiteral("\\left(") + rows + QStringLiteral("\\right.");
        QTest::newRow("bracket") << QStringLiteral("\\left[") + rows + QStringLiteral("\\right.");
        QTest::newRow("brace") << QStringLiteral("\\left\\{") + rows + QStringLiteral("\\right.");
        QTest::newRow("radical") << QStringLiteral("\\sqrt{\\frac{\\frac{\\frac{a}{b}}{c}}{\\frac{d}{\\frac{e}{f}}}}");
    }

    void builtUpSignsOverlapAtJoints()
    {
        QFETCH(QString, tex);
        const TexBox box = layoutTex(tex, TexStyleMode::Display);
        std::vector<Extent> pieces;
        for (const TexItem &item : box.items)
            if (item.kind == TexItem::Kind::Glyph && item.font == TexFont::Size4)
                pieces.push_back(glyphExtent(item));
        // A built-up sign has at least an upper and a lower piece; fewer would mean that a single
        // glyph was used and no joint is tested.
        QVERIFY(pieces.size() >= 2);
        int runs = 0;
        for (const TexItem &item : box.items) {
            // Rules wider than they are tall are fraction bars or the vinculum, not straight runs.
            if (item.kind != TexItem::Kind::Rule || item.h < item.w)
                continue;
            ++runs;
            // True if a piece covers this height with more than 0.02em to spare at both its ends,
            // and the run's width lies within the piece's ink. A run that only touched the piece
            // would fail.
            auto inside = [&](qreal y) {
                return std::any_of(pieces.begin(), pieces.end(), [&](const Extent &e) {
                    return e.top + 0.02 < y && y < e.bottom - 0.02 && e.left <= item.x + 1e-9
                        && item.x + item.w <= e.right + 1e-9;
                });
            };
            QVERIFY2(inside(item.y) && inside(item.y + item.h),
                     qPrintable(QStringLiteral("run %1..%2").arg(item.y).arg(item.y + item.h)));
        }
        // Without any run the loop would check nothing and pass.
        QVERIFY(runs >= 1);
    }

    // Layouts of the added constructs against what they stand for.
    void constructsLayOutAsTheirEquivalents_data()
    {
        QTest::addColumn<QString>("tex");
        QTest::addColumn<QString>("same");
        QTest::newRow("over") << QStringLiteral("{a \\over b}") << QStringLiteral("\\frac{a}{b}");
        QTest::newRow("choose") << QStringLiteral("{n \\choose k}") << QStringLiteral("\\binom{n}{k}");
        // The comment swallows everything up to the line feed, so the + y vanishes and the next
        // line carries on the formula.
        QTest::newRow("comment") << QStringLiteral("x % + y\n + 1") << QStringLiteral("x + 1");
        QTest::newRow("lt gt") << QStringLiteral("a \\lt b \\gt c") << QStringLiteral("a < b > c");
        QTest::newRow("equation") << QStringLiteral("\\begin{equation*} a \\end{equation*}")
                                  << QStringLiteral("\\begin{gather*} a \\end{gather*}");
    }

    void constructsLayOutAsTheirEquivalents()
    {
        QFETCH(QString, tex);
        QFETCH(QString, same);
        // Both styles are compared, since a construct could match its equivalent in one and choose
        // other sizes or gaps in the other. Equal measures and item counts are what is asked, not
        // identical glyphs.
        for (TexStyleMode mode : {TexStyleMode::Display, TexStyleMode::Text}) {
            const TexBox a = layoutTex(tex, mode), b = layoutTex(same, mode);
            QCOMPARE(a.width, b.width);
            QCOMPARE(a.height, b.height);
            QCOMPARE(a.depth, b.depth);
            QCOMPARE(a.items.size(), b.items.size());
        }
    }

    void bracesTagsColourAndTextMath()
    {
        // A brace spans its body, 3pt off it, with its label beyond.
        const TexBox under = layoutTex(QStringLiteral("\\underbrace{abc}_{n}"), TexStyleMode::Display);
        const Extent c = glyphExtent(*findGlyph(under, 'c'));
        qreal braceTop = 1e9, braceBottom = -1e9, braceLeft = 1e9, braceRight = -1e9;
        // The only Size4 glyphs in this formula are the pieces of the brace, so their joint extent
        // is that of the brace.
        for (const TexItem &item : under.items)
            if (item.font == TexFont::Size4) {
                const Extent e = glyphExtent(item);
                braceTop = std::min(braceTop, e.top), braceBottom = std::max(braceBottom, e.bottom);
                braceLeft = std::min(braceLeft, e.left), braceRight = std::max(braceRight, e.right);
            }
        // 3pt is 0.3em at a 10pt size; the check gives way by 0.01em.
        QVERIFY(braceTop >= c.bottom + 0.29);
        QVERIFY(glyphExtent(*findGlyph(under, 'n')).top > braceBottom);
        QVERIFY(braceLeft <= glyphExtent(*findGlyph(under, 'a')).left && braceRight >= c.right);
        // A tag stands 2em after its formula.
        const TexBox tagged = layoutTex(QStringLiteral("x \\tag{1}"), TexStyleMode::Display);
        // The parenthesis of the tag must begin at the formula's full width plus 2em, so the gap
        // is measured from the box and not from the ink.
        QCOMPARE(findGlyph(tagged, '(')->x, layoutTex(QStringLiteral("x"), TexStyleMode::Display).width + 2.0);
        // Colour marks exactly the coloured atoms.
        const TexBox coloured = layoutTex(QStringLiteral("a + \\textcolor{red}{b}"), TexStyleMode::Text);
        QCOMPARE(findGlyph(coloured, 'b')->color, QColor(Qt::red).rgba());
        // An atom without a colour command carries 0, which keeps it apart from any opaque colour
        // set in the formula.
        QCOMPARE(findGlyph(coloured, 'a')->color, QRgb(0));
        // Math inside \text is set no larger than text style.
        const TexBox textMath = layoutTex(QStringLiteral("\\text{so $\\frac{a}{b}$}"), TexStyleMode::Display);
        // A display fraction keeps its numerator at full size. The scale 0.7 shows that the math
        // inside \text was set in text style although the formula around it is displayed.
        QCOMPARE(findGlyph(textMath, 'a')->scale, 0.7);
        // Struck-out bodies carry a stroke corner to corner.
        const TexBox cancelled = layoutTex(QStringLiteral("\\xcancel{ab}"), TexStyleMode::Text);
        int lines = 0;
        // Counts strokes as wide as the whole box. The width is taken without its sign, so strokes
        // count whichever way they run, and \xcancel needs both diagonals.
        for (const TexItem &item : cancelled.items)
            if (item.kind == TexItem::Kind::Line && std::abs(std::abs(item.w) - cancelled.width) < 1e-9)
                ++lines;
        QCOMPARE(lines, 2);
    }

    void renderingIsCachedPerFormulaSizeAndColour()
    {
        // Renderings left in the cache by earlier tests would otherwise spare a layout and upset
        // the counts.
        TexRenderer::clearCache();
        const QString tex = QStringLiteral("\\frac{x}{y} + \\sqrt{z}");
        // The counter is a running total, so the checks work with differences from this value.
        const qint64 before = TexRenderer::layoutCount();
        const auto first = TexRenderer::render(tex, TexStyleMode::Text, 16, Qt::black);
        const auto again = TexRenderer::render(tex, TexStyleMode::Text, 16, Qt::black);
        QVERIFY(first->ok);
        // Equal pointers prove that the second call returned the very same rendering and not an
        // equal copy.
        QCOMPARE(again.get(), first.get());
        QCOMPARE(TexRenderer::layoutCount(), before + 1);
        const auto red = TexRenderer::render(tex, TexStyleMode::Text, 16, Qt::red);
        const auto big = TexRenderer::render(tex, TexStyleMode::Text, 24, Qt::black);
        const auto display = TexRenderer::render(tex, TexStyleMode::Display, 16, Qt::black);
        // One layout for the first call and one each for the new colour, size and style: any of
        // the three makes a separate cache entry, and a colour change alone is laid out again.
        QCOMPARE(TexRenderer::layoutCount(), before + 4);
        // 24 to 16 is a ratio of 1.5; asking for only 1.3 leaves room for parts of the width that
        // do not grow with the size, such as rounding.
        QVERIFY(big->width > first->width * 1.3);
        QVERIFY(display->ascent > first->ascent);
        // The colour is the one asked for.
        bool sawRed = false;
        // Looks for the first nearly opaque pixel and stops there. Fainter pixels are smoothed
        // edges and say little about the colour.
        for (int y = 0; y < red->image.height() && !sawRed; ++y)
            for (int x = 0; x < red->image.width(); ++x) {
                const QColor c = red->image.pixelColor(x, y);
                if (c.alpha() > 200) {
                    QVERIFY(c.red() > 200 && c.green() < 60);
                    sawRed = true;
                    break;
                }
            }
        QVERIFY(sawRed);
    }

    // Renders every sheet formula in both styles and fails if one is refused. The picture for
    // viewing is an extra, drawn only when the environment variable names an output path.
    void writesFormulaSheet()
    {
        const QStringList formulas = texSheetFormulas();
        const qreal px = 20;
        const int colWidth = 620;
        QFont label;
        label.setPixelSize(11);
        // Holding the shared pointers keeps the renderings alive until they are drawn, whatever
        // the cache does meanwhile.
        std::vector<std::shared_ptr<const TexRendering>> inl, disp;
        int height = 10;
        for (const QString &f : formulas) {
            inl.push_back(TexRenderer::render(f, TexStyleMode::Text, px, Qt::black));
            disp.push_back(TexRenderer::render(f, TexStyleMode::Display, px, Qt::black));
            QVERIFY2(inl.back()->ok, qPrintable(f + QStringLiteral(": ") + inl.back()->error));
            QVERIFY2(disp.back()->ok, qPrintable(f + QStringLiteral(": ") + disp.back()->error));
            // Adds up the same row heights as the drawing loop below, the taller of the two styles
            // plus 30 pixels. Changing one sum without the other would cut off rows or leave blank
            // space.
            height += int(std::max(inl.back()->ascent + inl.back()->descent, disp.back()->ascent + disp.back()->descent)) + 30;
        }
        const QString path = qEnvironmentVariable("BRIGHTLORE_TEX_SHEET");
        if (path.isEmpty())
            return;
        // Two columns of 620 pixels plus 20 for the margins give a width of 1260.
        QImage sheet(2 * colWidth + 20, height, QImage::Format_ARGB32_Premultiplied);
        sheet.fill(Qt::white);
        QPainter p(&sheet);
        p.setFont(label);
        int y = 10;
        for (size_t i = 0; i < size_t(formulas.size()); ++i) {
            p.setPen(QColor(120, 120, 120));
            p.drawText(10, y + 10, formulas[int(i)].left(110));
            const int rowH = int(std::max(inl[i]->ascent + inl[i]->descent, disp[i]->ascent + disp[i]->descent));
            // Both styles share this baseline. Taking the larger ascent keeps the taller image
            // clear of the label, for which the 16 pixels are reserved.
            const qreal base = y + 16 + std::max(inl[i]->ascent, disp[i]->ascent);
            p.setPen(QColor(200, 220, 255));
            p.drawLine(10, int(base), 2 * colWidth, int(base));
            // An image is placed by its top edge, so subtracting the ascent puts the formula's
            // baseline on the guide line.
            p.drawImage(QPointF(10, base - inl[i]->ascent), inl[i]->image);
            p.drawImage(QPointF(colWidth + 10, base - disp[i]->ascent), disp[i]->image);
            y += rowH + 30;
        }
        // Painting has to be finished before the sheet is written to disk.
        p.end();
        QVERIFY(sheet.save(path));
    }
};

QTEST_MAIN(TstTexRender)
#include "tst_tex_render.moc"
