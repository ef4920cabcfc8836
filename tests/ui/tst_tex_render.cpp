/*
 * Tests the TeX formula code at two levels: layoutTex, which places glyphs and rules in a TexBox,
 * and TexRenderer::render, which yields an image with its metrics. The geometry tests lay out a
 * small formula, pick items from the box with findGlyph and rules, and compare their ink edges in
 * em, where a smaller y is higher. A formula that can't be parsed shows up as a TexParseError from
 * layoutTex but as ok == false from render. The list from texSheetFormulas drives the parse test,
 * the prefix test and the sheet test, so a formula added there is covered by all three.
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
    // nth drops only on a matching glyph, because && stops earlier otherwise: with nth = 1 the
    // first match turns it to 0 and the second is returned. The pointer refers into box.items, so
    // the box must outlive it.
    for (const TexItem &item : box.items)
        if (item.kind == TexItem::Kind::Glyph && item.ch == ch && nth-- == 0)
            return &item;
    return nullptr;
}

// Ink edges of one glyph. Because y grows downwards, "a lies above b" reads a.bottom < b.top.
struct Extent {
    qreal top, bottom, left, right;  // em, y down
};

// Scales the font's metrics by the item's own scale and offsets them from its origin on the
// baseline. With y = -0.4, scale 0.7, height 0.7 and depth 0.1, the top is -0.89 and the bottom
// -0.33. Only for glyph items whose font has the character.
Extent glyphExtent(const TexItem &item)
{
    auto g = TexFonts::instance().glyph(item.font, item.ch);
    Q_ASSERT(g);
    return {item.y - g->height * item.scale, item.y + g->depth * item.scale, item.x + g->inkLeft * item.scale,
            item.x + g->inkRight * item.scale};
}

// Returns the rules in item order, which says nothing about which is higher. The pointers live
// only as long as the box.
std::vector<const TexItem *> rules(const TexBox &box)
{
    std::vector<const TexItem *> out;
    for (const TexItem &item : box.items)
        if (item.kind == TexItem::Kind::Rule)
            out.push_back(&item);
    return out;
}

} // namespace

// Qt Test runs the private slots in declaration order. A slot ending in _data fills a table, and
// its partner then runs once per row.
class TstTexRender : public QObject {
    Q_OBJECT

private slots:
    // A failure here makes Qt Test skip the other tests, which need the glyph metrics.
    void initTestCase()
    {
        QVERIFY2(TexFonts::instance().available(), "the KaTeX fonts must be installed");
    }

    void parsesSupportedTex_data()
    {
        QTest::addColumn<QString>("tex");
        for (const QString &f : texSheetFormulas())
            QTest::newRow(qPrintable(f.left(40))) << f;
        QTest::newRow("prime") << QStringLiteral("f''(x) + g'^2");
        QTest::newRow("unicode relations") << QStringLiteral("a ≤ b → c");
        // Without braces each argument is a single token, so this is 1 over 2.
        QTest::newRow("frac without braces") << QStringLiteral("\\frac12");
        QTest::newRow("nested scripts") << QStringLiteral("x_{a_{b_c}}^{y^{z^w}}");
        QTest::newRow("limits forced") << QStringLiteral("\\int\\limits_0^1 \\sum\\nolimits_i");
        QTest::newRow("spacing") << QStringLiteral("a\\,b\\:c\\;d\\!e\\quad f\\qquad g\\ h~i");
        QTest::newRow("styles") << QStringLiteral("\\displaystyle\\sum_i \\textstyle\\frac{1}{2}");
        QTest::newRow("array") << QStringLiteral("\\begin{array}{lcr} a & b & c \\end{array}");
        QTest::newRow("Bmatrix Vmatrix") << QStringLiteral("\\begin{Bmatrix}a\\end{Bmatrix}\\begin{Vmatrix}b\\end{Vmatrix}");
        QTest::newRow("left dot") << QStringLiteral("\\left. \\frac{dy}{dx} \\right|_{x=0}");
        QTest::newRow("degree") << QStringLiteral("30^\\circ = 30\\degree");
        // The partner test asks only for a non-negative width here, as blank input may yield no
        // items.
        QTest::newRow("empty") << QString();
        QTest::newRow("cjk") << QStringLiteral("面积 = 3");
        QTest::newRow("escaped") << QStringLiteral("50\\% \\; \\$5 \\; \\{a\\}");
        QTest::newRow("middle") << QStringLiteral("\\left\\{ x \\middle| x > 0 \\right\\}");
        QTest::newRow("explicit spaces") << QStringLiteral("a\\hspace{1em}b\\kern 3pt c\\mkern-3mu d");
        QTest::newRow("boxed") << QStringLiteral("\\boxed{x = 2}");
        QTest::newRow("extensible arrows") << QStringLiteral("A \\xrightarrow{\\Delta} B \\xleftarrow[n]{} C");
        QTest::newRow("mod") << QStringLiteral("a \\equiv b \\pmod{7}, \\; a \\bmod b");
        // Bounds the nesting limit from below: 150 unbraced levels must still parse, while the
        // refusal rows want 300 braces and 2000 unbraced levels turned away.
        QTest::newRow("deep unbraced arguments") << QStringLiteral("\\sqrt").repeated(150) + QStringLiteral(" x");
    }

    void parsesSupportedTex()
    {
        QFETCH(QString, tex);
        // Turns a refusal into a test failure that carries the parser's own message.
        try {
            const TexBox box = layoutTex(tex, TexStyleMode::Display);
            QVERIFY(box.width >= 0);
            if (!tex.trimmed().isEmpty())
                QVERIFY(!box.items.empty());
        } catch (const TexParseError &e) {
            QFAIL(qPrintable(QStringLiteral("refused: %1").arg(QString::fromUtf8(e.what()))));
        }
    }

    void refusesUnsupportedTex_data()
    {
        QTest::addColumn<QString>("tex");
        QTest::newRow("unknown command") << QStringLiteral("\\foo{x}");
        QTest::newRow("unclosed group") << QStringLiteral("\\frac{a}{b");
        QTest::newRow("stray close") << QStringLiteral("a}");
        QTest::newRow("missing argument") << QStringLiteral("\\frac{a}");
        QTest::newRow("double superscript") << QStringLiteral("x^2^3");
        QTest::newRow("double subscript") << QStringLiteral("x_1_2");
        QTest::newRow("left without right") << QStringLiteral("\\left( x");
        QTest::newRow("right without left") << QStringLiteral("x \\right)");
        QTest::newRow("bad delimiter") << QStringLiteral("\\left x \\right)");
        QTest::newRow("unknown environment") << QStringLiteral("\\begin{tabular}a\\end{tabular}");
        QTest::newRow("mismatched end") << QStringLiteral("\\begin{pmatrix}a\\end{bmatrix}");
        QTest::newRow("dollar inside") << QStringLiteral("a$$b");
        QTest::newRow("alignment outside array") << QStringLiteral("a & b");
        QTest::newRow("newline outside array") << QStringLiteral("a \\\\ b");
        QTest::newRow("lone backslash") << QStringLiteral("a\\");
        QTest::newRow("script with nothing") << QStringLiteral("x^");
        QTest::newRow("not before group") << QStringLiteral("\\not{=}");
        QTest::newRow("limits on a letter") << QStringLiteral("x\\limits^2");
        QTest::newRow("unsupported color") << QStringLiteral("\\color{red}{x}");
        QTest::newRow("math in text") << QStringLiteral("\\text{a $b$}");
        QTest::newRow("bad unit") << QStringLiteral("a\\hspace{2furlongs}b");
        // The braces balance, so depth alone is the reason to refuse.
        QTest::newRow("deep nesting") << QString(300, QLatin1Char('{')) + QString(300, QLatin1Char('}'));
        // Unbraced arguments nest without any brace; each of these used to overflow the stack.
        QTest::newRow("runaway sqrt") << QStringLiteral("\\sqrt").repeated(2000) + QStringLiteral(" x");
        QTest::newRow("runaway hat") << QStringLiteral("\\hat").repeated(2000) + QStringLiteral(" x");
        QTest::newRow("runaway frac") << QStringLiteral("\\frac").repeated(2000) + QStringLiteral(" 12");
        QTest::newRow("runaway not") << QStringLiteral("\\not").repeated(2000) + QStringLiteral(" =");
        QTest::newRow("runaway script argument")
            << QStringLiteral("x^") + QStringLiteral("\\mathbf").repeated(2000) + QStringLiteral(" y");
    }

    // Checks both levels with the same input. Only a TexParseError counts as a refusal, and render
    // must still return an object, since its fields are read directly.
    void refusesUnsupportedTex()
    {
        QFETCH(QString, tex);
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
            // Runs from the empty prefix to the whole formula, so the 11 characters of \frac{a}{b}
            // give 12 prefixes.
            for (int n = 0; n <= f.size(); ++n) {
                try {
                    const TexBox box = layoutTex(f.left(n), TexStyleMode::Display);
                    // Catches a NaN or infinite size that a half-finished formula could produce
                    // without an exception.
                    QVERIFY(std::isfinite(box.width) && std::isfinite(box.height) && std::isfinite(box.depth));
                    ++parsed;
                } catch (const TexParseError &) {
                    ++refused;
                }
            }
        }
        // Keeps the test from passing on a parser that accepts everything or refuses everything,
        // or on an empty formula list.
        QVERIFY(parsed > 100);
        QVERIFY(refused > 100);
    }

    void fractionNumeratorAboveBarDenominatorBelow_data()
    {
        // The mode travels as an int and is cast back, so the enum need not be registered with
        // Qt's meta-type system.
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
        QCOMPARE(bars.size(), size_t(1));
        const TexItem &bar = *bars.front();
        // bar.y is the bar's upper edge and bar.y + bar.h its lower one. Both comparisons are
        // strict, so the letters may not touch the bar.
        QVERIFY(glyphExtent(*a).bottom < bar.y);
        QVERIFY(glyphExtent(*b).top > bar.y + bar.h);
        // The bar sits on the math axis, above the baseline.
        QVERIFY(bar.y < 0 && bar.y + bar.h > -0.3);
        QVERIFY(bar.w >= a->scale * 0.5);
    }

    void superscriptRaisedAndSmaller()
    {
        const TexBox box = layoutTex(QStringLiteral("x^2"), TexStyleMode::Text);
        const TexItem *x = findGlyph(box, 'x');
        const TexItem *two = findGlyph(box, '2');
        QVERIFY(x && two);
        QVERIFY(two->scale < x->scale);
        // The baseline of the 2 must be more than 0.3 em above that of the x; the subscript below
        // needs a positive y, meaning under the baseline.
        QVERIFY(two->y < x->y - 0.3);
        QVERIFY(two->x > x->x);
        const TexBox sub = layoutTex(QStringLiteral("x_2"), TexStyleMode::Text);
        QVERIFY(findGlyph(sub, '2')->y > 0);
    }

    void displayLimitsAboveAndBelowOperator()
    {
        const TexBox box = layoutTex(QStringLiteral("\\sum_{i}^{n}"), TexStyleMode::Display);
        const TexItem *sum = findGlyph(box, 0x2211);
        const TexItem *n = findGlyph(box, 'n');
        const TexItem *i = findGlyph(box, 'i');
        QVERIFY(sum && n && i);
        // Display style must choose the larger symbol from the Size2 font.
        QCOMPARE(sum->font, TexFont::Size2);
        const Extent s = glyphExtent(*sum), top = glyphExtent(*n), bottom = glyphExtent(*i);
        QVERIFY(top.bottom < s.top);
        QVERIFY(bottom.top > s.bottom);
        // Centred over the symbol.
        QVERIFY(top.left > s.left && top.right < s.right);

        // In text style the limits go beside the symbol.
        const TexBox inl = layoutTex(QStringLiteral("\\sum_{i}^{n}"), TexStyleMode::Text);
        const Extent s2 = glyphExtent(*findGlyph(inl, 0x2211));
        // The superscript may reach 0.05 em into the operator's ink on the right.
        QVERIFY(glyphExtent(*findGlyph(inl, 'n')).left >= s2.right - 0.05);
    }

    void leftRightAtLeastAsTallAsContent_data()
    {
        QTest::addColumn<QString>("tex");
        QTest::addColumn<uint>("open");
        QTest::newRow("fraction") << QStringLiteral("\\left( \\frac{a}{b} \\right)") << uint('(');
        QTest::newRow("nested fraction") << QStringLiteral("\\left( \\frac{\\frac{a}{b}}{\\frac{c}{d}} \\right)") << uint('(');
        // \right. draws nothing, so the measured fence is the left brace alone.
        QTest::newRow("tall brace") << QStringLiteral("\\left\\{ \\frac{\\frac{\\frac{a}{b}}{c}}{\\frac{d}{\\frac{e}{f}}} \\right.") << uint('{');
    }

    // Compares the height of the fence with that of the letters inside it. Content from -1.2 to
    // 0.8 is 2.0 em high and needs a fence of at least 1.802 em, with neither end more than 0.1 em
    // short.
    void leftRightAtLeastAsTallAsContent()
    {
        QFETCH(QString, tex);
        QFETCH(uint, open);
        const TexBox box = layoutTex(tex, TexStyleMode::Display);
        const TexItem *a = findGlyph(box, 'a');
        QVERIFY(a);
        // Content extents: all letter glyphs.
        qreal top = 1e9, bottom = -1e9, delimTop = 1e9, delimBottom = -1e9;
        // Letters are told apart by their MathItalic font. A fence is either one glyph of the
        // opening character or a stack of bracket pieces from U+239B to U+23AF, so the minimum and
        // maximum are taken over the pieces. If no fence glyph matches, the starting values of 1e9
        // and -1e9 remain and the check fails.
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
        // The rule with the smaller y is the higher one, whatever order the items come in.
        const TexItem *vinculum = bars[0]->y < bars[1]->y ? bars[0] : bars[1];
        const Extent a = glyphExtent(*findGlyph(box, 'a'));
        QVERIFY(vinculum->y + vinculum->h <= a.top);
        QVERIFY(vinculum->x <= a.left && vinculum->x + vinculum->w >= a.right);
    }

    void renderingIsCachedPerFormulaSizeAndColour()
    {
        // Empties the cache so that the first render has to lay out. The count is compared with
        // its value at this point, so work done by earlier tests doesn't matter.
        TexRenderer::clearCache();
        const QString tex = QStringLiteral("\\frac{x}{y} + \\sqrt{z}");
        const qint64 before = TexRenderer::layoutCount();
        const auto first = TexRenderer::render(tex, TexStyleMode::Text, 16, Qt::black);
        const auto again = TexRenderer::render(tex, TexStyleMode::Text, 16, Qt::black);
        QVERIFY(first->ok);
        // Equal pointers show that the second call returned the cached object and not an equal
        // copy.
        QCOMPARE(again.get(), first.get());
        QCOMPARE(TexRenderer::layoutCount(), before + 1);
        const auto red = TexRenderer::render(tex, TexStyleMode::Text, 16, Qt::red);
        const auto big = TexRenderer::render(tex, TexStyleMode::Text, 24, Qt::black);
        const auto display = TexRenderer::render(tex, TexStyleMode::Display, 16, Qt::black);
        // One layout for the first render plus one each for the colour, the size and the style:
        // each is part of the cache key.
        QCOMPARE(TexRenderer::layoutCount(), before + 4);
        // 24 over 16 is 1.5; the lower factor leaves room for parts of the width that don't grow
        // in proportion.
        QVERIFY(big->width > first->width * 1.3);
        QVERIFY(display->ascent > first->ascent);
        // The colour is the one asked for.
        bool sawRed = false;
        for (int y = 0; y < red->image.height() && !sawRed; ++y)
            for (int x = 0; x < red->image.width(); ++x) {
                const QColor c = red->image.pixelColor(x, y);
                // Skips the faint pixels at antialiased edges and judges the first nearly opaque
                // one, after which both loops end.
                if (c.alpha() > 200) {
                    QVERIFY(c.red() > 200 && c.green() < 60);
                    sawRed = true;
                    break;
                }
            }
        // Without this a blank image would pass.
        QVERIFY(sawRed);
    }

    // Renders each formula in both styles and fails on a refusal. The comparison sheet is written
    // only if the environment variable names a file.
    void writesFormulaSheet()
    {
        const QStringList formulas = texSheetFormulas();
        const qreal px = 20;
        const int colWidth = 620;
        QFont label;
        label.setPixelSize(11);
        // Both lists run parallel to formulas, and the shared pointers keep the renderings alive
        // until they are drawn.
        std::vector<std::shared_ptr<const TexRendering>> inl, disp;
        int height = 10;
        for (const QString &f : formulas) {
            inl.push_back(TexRenderer::render(f, TexStyleMode::Text, px, Qt::black));
            disp.push_back(TexRenderer::render(f, TexStyleMode::Display, px, Qt::black));
            QVERIFY2(inl.back()->ok, qPrintable(f + QStringLiteral(": ") + inl.back()->error));
            QVERIFY2(disp.back()->ok, qPrintable(f + QStringLiteral(": ") + disp.back()->error));
            // Must add up exactly as y does in the drawing loop, with the same truncation to int:
            // a row 42.6 high takes 42 + 30 = 72 pixels in both.
            height += int(std::max(inl.back()->ascent + inl.back()->descent, disp.back()->ascent + disp.back()->descent)) + 30;
        }
        const QString path = qEnvironmentVariable("BRIGHTLORE_TEX_SHEET");
        if (path.isEmpty())
            return;
        QImage sheet(2 * colWidth + 20, height, QImage::Format_ARGB32_Premultiplied);
        sheet.fill(Qt::white);
        QPainter p(&sheet);
        p.setFont(label);
        int y = 10;
        for (size_t i = 0; i < size_t(formulas.size()); ++i) {
            p.setPen(QColor(120, 120, 120));
            p.drawText(10, y + 10, formulas[int(i)].left(110));
            const int rowH = int(std::max(inl[i]->ascent + inl[i]->descent, disp[i]->ascent + disp[i]->descent));
            // The first 16 pixels of a row hold the label. Using the larger ascent puts both
            // styles on one baseline.
            const qreal base = y + 16 + std::max(inl[i]->ascent, disp[i]->ascent);
            p.setPen(QColor(200, 220, 255));
            p.drawLine(10, int(base), 2 * colWidth, int(base));
            // Moving the image up by its ascent sets the formula's baseline on the guide line,
            // which is drawn first and so lies beneath.
            p.drawImage(QPointF(10, base - inl[i]->ascent), inl[i]->image);
            p.drawImage(QPointF(colWidth + 10, base - disp[i]->ascent), disp[i]->image);
            y += rowH + 30;
        }
        // Painting has to end before the image is saved.
        p.end();
        QVERIFY(sheet.save(path));
    }
};

// Supplies main with the application object that fonts and painting need. The moc include has to
// follow the class, as a Q_OBJECT class defined in a .cpp gets its meta-object code that way.
QTEST_MAIN(TstTexRender)
#include "tst_tex_render.moc"
