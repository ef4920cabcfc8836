/*
 * Turns a parsed formula into one TexBox of glyphs, rules and lines, measured in em of the outer
 * font size, with the baseline at y = 0 and y growing downwards. layoutTex() parses,
 * layoutTexList() checks the fonts, and Layout::formula() splits off a tag before list() sets the
 * rest. list() makes entries through entriesOf() and node(), which recurse into list() for nested
 * parts, and assemble() then spaces and joins them. Styles travel down as arguments and finished
 * boxes come back up. Whatever cannot be set ends the whole layout with a TexParseError.
 */
#include "ui/tex/tex_layout.h"

#include <algorithm>
#include <cmath>

namespace {

// TeX's math font parameters (cmsy/cmex at text, script and scriptscript
// size), each in em of its own size.
struct FontParams {
    qreal xHeight, quad, num1, num2, num3, denom1, denom2, sup1, sup2, sup3, sub1, sub2, supDrop, subDrop,
        delim1, delim2, axisHeight, ruleThickness, bigOp1, bigOp2, bigOp3, bigOp4, bigOp5;
};

constexpr FontParams kParams[3] = {
    {0.431, 1.000, 0.677, 0.394, 0.444, 0.686, 0.345, 0.413, 0.363, 0.289, 0.150, 0.247, 0.386, 0.050,
     2.390, 1.010, 0.250, 0.040, 0.111, 0.166, 0.2, 0.6, 0.1},
    {0.431, 1.171, 0.732, 0.384, 0.471, 0.752, 0.344, 0.503, 0.431, 0.286, 0.143, 0.286, 0.353, 0.071,
     1.700, 1.157, 0.250, 0.049, 0.111, 0.166, 0.2, 0.6, 0.1},
    {0.431, 1.472, 0.925, 0.387, 0.504, 1.025, 0.532, 0.504, 0.404, 0.294, 0.200, 0.400, 0.494, 0.100,
     1.980, 1.420, 0.250, 0.049, 0.111, 0.166, 0.2, 0.6, 0.1},
};
// Turns an em of the style's own size into an em of the outer size. Style::p() applies it, so
// callers must not multiply its result by mult() again: the script quad is 1.171 * 0.7 = 0.8197.
constexpr qreal kSizeMultiplier[3] = {1.0, 0.7, 0.5};

// Styles as in TeX: D, D', T, T', S, S', SS, SS' (odd = cramped).
struct Style {
    int id = 2;
    int sizeIndex() const { return id < 4 ? 0 : id < 6 ? 1 : 2; }
    qreal mult() const { return kSizeMultiplier[sizeIndex()]; }
    bool cramped() const { return id & 1; }
    bool display() const { return id < 2; }
    bool scriptLike() const { return id >= 4; }
    // One size down with the cramped bit kept: T' (3) gives S' (5), S (4) gives SS (6), and SS
    // stays SS.
    Style sup() const { return {id < 4 ? 4 + (id & 1) : 6 + (id & 1)}; }
    // Subscripts are cramped whatever the outer style is: D (0) gives S' (5).
    Style sub() const { return {sup().id | 1}; }
    // A numerator steps down more gently than a superscript: D gives T, T gives S, and S or SS
    // gives SS. den() is the same step, cramped.
    Style num() const { return {id < 2 ? 2 + (id & 1) : id < 4 ? 4 + (id & 1) : 6 + (id & 1)}; }
    Style den() const { return {num().id | 1}; }
    Style cramp() const { return {id | 1}; }
    qreal p(qreal FontParams::*field) const { return kParams[sizeIndex()].*field * mult(); }
};

// The first character of a string, a surrogate pair joined; 0 for an empty string.
char32_t firstChar(const QString &s)
{
    if (s.isEmpty())
        return 0;
    const QChar c = s.front();
    if (c.isHighSurrogate() && s.size() > 1 && s[1].isLowSurrogate())
        return QChar::surrogateToUcs4(c, s[1]);
    return c.unicode();
}

[[noreturn]] void fail(const char *message)
{
    throw TexParseError(message);
}

// For glyphs the layout cannot do without: a missing one throws. Code that has an alternative asks
// TexFonts::glyph() directly and tests the optional.
TexGlyph needGlyph(TexFont font, char32_t ch)
{
    auto g = TexFonts::instance().glyph(font, ch);
    if (!g)
        fail("missing glyph");
    return *g;
}

TexBox glyphBox(TexFont font, char32_t ch, qreal scale)
{
    const TexGlyph g = needGlyph(font, ch);
    TexBox box;
    box.width = g.advance * scale;
    box.height = g.height * scale;
    box.depth = g.depth * scale;
    box.italic = g.italic * scale;
    TexItem item;
    item.font = font;
    item.glyph = g.index;
    item.ch = ch;
    item.scale = scale;
    box.items.push_back(item);
    return box;
}

// `top` is the y of the upper edge, negative above the baseline. A fraction bar with top -0.27 and
// thickness 0.04 gets height 0.27 and depth -0.23; place() keeps the larger depth, so the negative
// one does not shrink the box around it.
TexBox ruleBox(qreal width, qreal top, qreal thickness)
{
    TexBox box;
    box.width = width;
    box.height = -top;
    box.depth = top + thickness;
    TexItem item;
    item.kind = TexItem::Kind::Rule;
    item.x = 0;
    item.y = top;
    item.w = width;
    item.h = thickness;
    box.items.push_back(item);
    return box;
}

TexBox kernBox(qreal width)
{
    TexBox box;
    box.width = width;
    return box;
}

// An atom that is laid out but not yet spaced. It carries its own style because a style change can
// fall in the middle of a list, and the space before an atom is measured in that atom's style.
struct Entry {
    TexBox box;
    TexAtom atom = TexAtom::Ord;
    bool isSpace = false;
    Style style;
    char32_t middle = 0;  // a \middle delimiter, sized with its fences
    bool isMiddle = false;
};

// Inter-atom spacing in mu: 0 none, 1 thin, 2 medium, 3 thick; negative = only in D/T styles.
constexpr int kSpacing[8][8] = {
    //       Ord Op Bin Rel Open Close Punct Inner
    /*Ord*/ {0, 1, -2, -3, 0, 0, 0, -1},
    /*Op*/ {1, 1, 0, -3, 0, 0, 0, -1},
    /*Bin*/ {-2, -2, 0, 0, -2, 0, 0, -2},
    /*Rel*/ {-3, -3, 0, 0, -3, 0, 0, -3},
    /*Open*/ {0, 0, 0, 0, 0, 0, 0, 0},
    /*Close*/ {0, 1, -2, -3, 0, 0, 0, -1},
    /*Punct*/ {-1, -1, 0, -1, -1, -1, -1, -1},
    /*Inner*/ {-1, 1, -2, -3, -1, 0, -1, -1},
};

class Layout {
public:
    // The style comes by value, so a style change inside the list ends with it. leadingOrd puts an
    // empty ordinary atom in front, which gives a first relation or operator something to stand
    // against.
    TexBox list(const TexList &nodes, Style style, bool leadingOrd = false)
    {
        std::vector<Entry> entries = entriesOf(nodes, style, leadingOrd);
        return assemble(entries);
    }

    // A whole formula: its \tag, if any, stands 2em after it.
    TexBox formula(const TexList &nodes, Style style)
    {
        TexList rest;
        TexBox tag;
        // takeTag() fills rest and tag just when it finds a tag; otherwise the nodes are set as
        // they came.
        if (!takeTag(nodes, &rest, &tag))
            return list(nodes, style);
        TexBox out = list(rest, style);
        const qreal gap = 2.0;
        out.place(tag, out.width + gap, 0);
        out.width += gap + tag.width;
        return out;
    }

private:
    // The style is a reference, so a style change acts on the nodes after it and is still in force
    // for the caller on return. The recursion for coloured nodes relies on this: a change made
    // inside the colour goes on after it.
    std::vector<Entry> entriesOf(const TexList &nodes, Style &style, bool leadingOrd = false)
    {
        std::vector<Entry> entries;
        entries.reserve(nodes.size() + 1);
        if (leadingOrd)
            entries.push_back(Entry{TexBox{}, TexAtom::Ord, false, style});
        for (const TexNode &n : nodes) {
            if (n.kind == TexNode::Kind::StyleChange) {
                static const int ids[4] = {0, 2, 4, 6};
                // The cramped bit survives the change: style 0 asked for under a root, with T' (3)
                // in force, gives D' (1) and not D.
                style = Style{ids[std::clamp(n.style, 0, 3)] | (style.id & 1)};
                continue;
            }
            if (n.kind == TexNode::Kind::Space) {
                // A flagged space has two widths, the second for styles other than display. Both
                // count in quads of the current style.
                const qreal amount = n.flag && !style.display() ? n.amount2 : n.amount;
                entries.push_back(Entry{kernBox(amount * style.p(&FontParams::quad)), TexAtom::Ord, true, style});
                continue;
            }
            if (n.kind == TexNode::Kind::Color) {
                // Coloured atoms keep the spacing they would have uncoloured.
                std::vector<Entry> inner = entriesOf(n.lists[0], style);
                for (Entry &e : inner) {
                    paint(e.box, n.color);
                    entries.push_back(std::move(e));
                }
                continue;
            }
            entries.push_back(node(n, style));
        }
        return entries;
    }

    // A \middle delimiter closes what stands before it and opens what follows.
    static TexAtom atomBefore(const Entry &e) { return e.isMiddle ? TexAtom::Close : e.atom; }
    static TexAtom atomAfter(const Entry &e) { return e.isMiddle ? TexAtom::Open : e.atom; }

    // Fills in uncoloured items and leaves the others. Inner colours are painted first, so they
    // win over an outer one.
    static void paint(TexBox &box, QRgb color)
    {
        for (TexItem &item : box.items)
            if (!item.color)
                item.color = color;
    }

    // Works in two passes, since an atom's class can depend on the atom after it: the first
    // settles the classes, the second adds spaces and places boxes. It rewrites the atoms in
    // `entries`, so a list needed again must be copied beforehand.
    TexBox assemble(std::vector<Entry> &entries)
    {
        // A binary operator with nothing to bind on one side is an ordinary symbol.
        Entry *prev = nullptr;
        for (Entry &e : entries) {
            if (e.isSpace)
                continue;
            // In a + - b the plus follows an ordinary atom and stays binary; the minus then
            // follows a binary one and becomes ordinary, so it sits close to b as a sign.
            const TexAtom before = prev ? atomAfter(*prev) : TexAtom::Ord;
            if (e.atom == TexAtom::Bin
                && (!prev || before == TexAtom::Bin || before == TexAtom::Op || before == TexAtom::Rel
                    || before == TexAtom::Open || before == TexAtom::Punct))
                e.atom = TexAtom::Ord;
            // Looks back as well: a binary operator right before a relation, a closing atom or
            // punctuation has no right operand and becomes ordinary.
            const TexAtom self = atomBefore(e);
            if ((self == TexAtom::Rel || self == TexAtom::Close || self == TexAtom::Punct) && prev
                && prev->atom == TexAtom::Bin)
                prev->atom = TexAtom::Ord;
            prev = &e;
        }
        // An operator at the end of the list has nothing to its right either.
        if (prev && prev->atom == TexAtom::Bin)
            prev->atom = TexAtom::Ord;

        TexBox out;
        const Entry *last = nullptr;
        for (const Entry &e : entries) {
            if (!e.isSpace) {
                if (last) {
                    // The row is the left atom, the column the right one. Explicit spaces do not
                    // reset `last`, so they add to the automatic space and do not replace it.
                    const int code = kSpacing[int(atomAfter(*last))][int(atomBefore(e))];
                    // For a = b in text style the code is -3, which gives 5 / 18 = 0.278em on both
                    // sides of the sign. In script styles a negative code gives nothing.
                    if (code > 0 || (code < 0 && !e.style.scriptLike())) {
                        static const qreal mus[4] = {0, 3, 4, 5};
                        out.width += mus[std::abs(code)] * e.style.p(&FontParams::quad) / 18.0;
                    }
                }
                last = &e;
            }
            out.place(e.box, out.width, 0);
            out.width += e.box.width;
        }
        // A list of one entry passes its italic correction on, so scripts() can still tuck a
        // subscript under a braced letter and accent() can centre on it. Longer lists leave it at
        // 0.
        if (entries.size() == 1)
            out.italic = entries.front().box.italic;
        return out;
    }

    // Called by entriesOf() for the nodes of a list and by scripts() for a base. The atom class
    // starts as the parser's and is replaced for kinds whose class is fixed; a group, a phantom or
    // a negated symbol keeps its own.
    Entry node(const TexNode &n, Style style)
    {
        Entry e;
        e.style = style;
        e.atom = n.atom;
        switch (n.kind) {
        case TexNode::Kind::Symbol: e.box = symbol(n, style); break;
        case TexNode::Kind::Group: e.box = list(n.lists[0], style); break;
        case TexNode::Kind::Scripts: {
            e.box = scripts(n, style);
            // A scripted atom is spaced like its base, so a sum with limits is still an operator.
            // An empty base counts as ordinary.
            e.atom = n.lists[0].empty() ? TexAtom::Ord : n.lists[0].front().atom;
            // The class that node() gives a fenced group is set on its entry, not in the parse
            // tree, so it has to be repeated here.
            if (!n.lists[0].empty() && n.lists[0].front().kind == TexNode::Kind::LeftRight)
                e.atom = TexAtom::Inner;
            break;
        }
        case TexNode::Kind::Fraction: e.box = fraction(n, style); e.atom = TexAtom::Ord; break;
        case TexNode::Kind::Radical: e.box = radical(n, style); e.atom = TexAtom::Ord; break;
        case TexNode::Kind::Accent: e.box = accent(n, style); e.atom = TexAtom::Ord; break;
        case TexNode::Kind::LeftRight: e.box = leftRight(n, style); e.atom = TexAtom::Inner; break;
        case TexNode::Kind::BigDelim: e.box = bigDelim(n, style); break;
        case TexNode::Kind::Operator: e.box = opBase(n, style); e.atom = TexAtom::Op; break;
        case TexNode::Kind::Text: e.box = text(n.text, n.font, style.mult()); e.atom = TexAtom::Ord; break;
        case TexNode::Kind::Array: e.box = array(n, style); e.atom = TexAtom::Ord; break;
        case TexNode::Kind::Negated: e.box = negated(n, style); break;
        case TexNode::Kind::OverUnder: e.box = overUnder(n, style); break;
        case TexNode::Kind::Phantom: {
            TexBox inner = list(n.lists[0], style);
            // Dropping the items while keeping width, height and depth leaves exactly the room the
            // content would take.
            inner.items.clear();
            e.box = inner;
            break;
        }
        case TexNode::Kind::Middle:
            e.middle = firstChar(n.text);
            e.isMiddle = true;
            // A provisional size, used for measuring. leftRight() replaces this box once the
            // height of its fences is known.
            e.box = delimiter(e.middle, 0, style);
            break;
        case TexNode::Kind::Boxed: e.box = boxed(n, style); e.atom = TexAtom::Ord; break;
        case TexNode::Kind::XArrow: e.box = xArrow(n, style); e.atom = TexAtom::Rel; break;
        case TexNode::Kind::Brace: e.box = brace(n, style); e.atom = TexAtom::Op; break;
        case TexNode::Kind::Cancel: e.box = cancel(n, style); e.atom = TexAtom::Ord; break;
        case TexNode::Kind::TextMath: {
            // Math inside \text is never set larger than text style.
            e.box = list(n.lists[0], style.display() ? Style{2 | (style.id & 1)} : style);
            e.atom = TexAtom::Ord;
            break;
        }
        // Reached for a coloured base of scripts(); in a plain list entriesOf() unwraps the colour
        // before it gets here.
        case TexNode::Kind::Color: e.box = list(n.lists[0], style); paint(e.box, n.color); break;
        // formula() and array() take tags out of the lists they handle, so one that arrives here
        // is nested too deep. fail() throws, so control does not run on into the next case.
        case TexNode::Kind::Tag: fail("misplaced \\tag");
        case TexNode::Kind::Space:
        case TexNode::Kind::StyleChange: break;
        }
        return e;
    }

    static bool italicFont(TexFont f) { return f == TexFont::MathItalic || f == TexFont::MathBoldItalic; }

    // An italic letter's width includes its correction, and box.italic records the same amount so
    // scripts() can take it back. With an advance of 0.58 and a correction of 0.11, a superscript
    // starts at 0.69 and a subscript at 0.58. For other fonts the overhang is dropped.
    TexBox symbol(const TexNode &n, Style style)
    {
        const char32_t ch = firstChar(n.text);
        TexBox box = glyphBox(n.font, ch, style.mult());
        // \vdots stands as tall as TeX's box of three dots under a 6pt kern.
        if (ch == 0x22ee)
            box.height = std::max(box.height, 1.5 * style.mult());
        // Math italic letters carry their italic correction unless a subscript follows.
        if (italicFont(n.font))
            box.width += box.italic;
        else
            box.italic = 0;
        return box;
    }

    // Sets characters side by side without atom spacing. White space becomes 0.25em and U+2009
    // becomes 1/6em, both without a glyph. Working on UTF-32 keeps a surrogate pair together as
    // one character.
    TexBox text(const QString &s, TexFont font, qreal scale)
    {
        TexBox box;
        TexFonts &fonts = TexFonts::instance();
        const qreal spaceWidth = 0.25 * scale;
        for (char32_t ch : s.toStdU32String()) {
            if (ch == ' ' || ch == '\t' || ch == '\n') {
                box.width += spaceWidth;
                continue;
            }
            if (ch == 0x2009) {
                box.width += scale / 6.0;
                continue;
            }
            // The choice is made per character, so one string can mix both fonts. If the fallback
            // lacks the character too, glyphBox() throws.
            const TexFont f = fonts.glyph(font, ch) ? font : TexFont::Fallback;
            TexBox g = glyphBox(f, ch, scale);
            box.place(g, box.width, 0);
            box.width += g.width;
        }
        return box;
    }

    // Expects the base in lists[0], the superscript in lists[1] when flag is set and the subscript
    // in lists[2] when flag2 is set. Operators with limits and braces hand their scripts to
    // limitsLayout(); the rest get them at the side. Of the base list just the first node is read.
    TexBox scripts(const TexNode &n, Style style)
    {
        const TexList &baseList = n.lists[0];
        const TexNode *baseNode = baseList.empty() ? nullptr : &baseList.front();
        if (baseNode && baseNode->kind == TexNode::Kind::Operator) {
            // An explicit choice wins. By default, limits go above and below for operators that
            // have flag2, and in display style alone.
            const bool limits = baseNode->limits == TexNode::Limits::Limits
                || (baseNode->limits == TexNode::Limits::Default && baseNode->flag2 && style.display());
            if (limits) {
                TexBox op = opBase(*baseNode, style);
                // A named operator is upright text, so its limits are not moved apart; a symbol's
                // slant moves them by its italic overhang.
                const qreal delta = baseNode->flag ? 0 : op.italic;
                return limitsLayout(op, n.flag ? &n.lists[1] : nullptr, n.flag2 ? &n.lists[2] : nullptr, style,
                                    delta);
            }
        }
        if (baseNode && baseNode->kind == TexNode::Kind::Brace)
            return limitsLayout(brace(*baseNode, style), n.flag ? &n.lists[1] : nullptr,
                                n.flag2 ? &n.lists[2] : nullptr, style, 0);
        TexBox base = baseNode ? node(*baseNode, style).box : TexBox{};
        const bool charBase = baseNode && baseNode->kind == TexNode::Kind::Symbol;
        qreal delta = base.italic;
        if (baseNode && baseNode->kind == TexNode::Kind::Operator && !baseNode->flag) {
            // Big operators: limits set beside the symbol, the subscript tucked in.
            base.width += delta;
        }
        // From here u is how far the superscript's baseline is raised and v how far the
        // subscript's is lowered. Both start from the base and are then pushed outwards by the
        // minimum distances below.
        const Style supStyle = style.sup(), subStyle = style.sub();
        const qreal xHeight = style.p(&FontParams::xHeight);
        const qreal theta = style.p(&FontParams::ruleThickness);
        // A single character starts at 0 and leaves the rest to the minimums. A larger base hangs
        // its scripts from its own edges: with height 1.2 in text style, u = 1.2 - 0.353 * 0.7 =
        // 0.953.
        qreal u = charBase ? 0 : base.height - supStyle.p(&FontParams::supDrop);
        qreal v = charBase ? 0 : base.depth + subStyle.p(&FontParams::subDrop);
        TexBox sup, sub;
        if (n.flag)
            sup = list(n.lists[1], supStyle);
        if (n.flag2)
            sub = list(n.lists[2], subStyle);
        const qreal scriptSpace = 0.05 * style.mult();

        TexBox out = base;
        if (!n.flag) {
            // The last term keeps the subscript's top at or below 4/5 of the x-height. In text
            // style that is 0.345, so a subscript 0.5 tall is lowered by 0.155 and not by 0.15.
            v = std::max({v, style.p(&FontParams::sub1), sub.height - 0.8 * xHeight});
            out.place(sub, base.width - delta, v);
            out.width = std::max(base.width, base.width - delta + sub.width + scriptSpace);
        } else {
            // Cramped display style (under a root, say) raises as little as any cramped style.
            const qreal p = style.cramped() ? style.p(&FontParams::sup3)
                          : style.display() ? style.p(&FontParams::sup1) : style.p(&FontParams::sup2);
            // The last term keeps the superscript's lowest ink at least a quarter of the x-height
            // above the baseline.
            u = std::max({u, p, sup.depth + 0.25 * xHeight});
            if (n.flag2) {
                v = std::max(v, style.p(&FontParams::sub2));
                // The clear space between the two scripts must reach four rule thicknesses, 0.16
                // in text style. If not, the subscript is lowered; then both move up together if
                // the superscript's bottom is still under 4/5 of the x-height. With u 0.363,
                // superscript depth 0.1, v 0.247 and subscript height 0.5 the gap is 0.01: v
                // becomes 0.397, psi is 0.082, and the result is u 0.445 and v 0.315, again 0.16
                // apart.
                const qreal gap = (u - sup.depth) - (sub.height - v);
                if (gap < 4 * theta) {
                    v = 4 * theta - u + sup.depth + sub.height;
                    const qreal psi = 0.8 * xHeight - (u - sup.depth);
                    if (psi > 0) {
                        u += psi;
                        v -= psi;
                    }
                }
                out.place(sub, base.width - delta, v);
            }
            // The superscript starts after the italic correction, the subscript before it; the
            // wider reach of the two sets the width.
            out.place(sup, base.width, -u);
            qreal w = base.width + sup.width;
            if (n.flag2)
                w = std::max(w, base.width - delta + sub.width);
            out.width = w + scriptSpace;
        }
        // The correction is used up here. Left in place, it would be taken off again by an outer
        // script.
        out.italic = 0;
        return out;
    }

    // Sets the two lists in script styles, then leaves the placing to the overload below. A null
    // list means no label, which differs from an empty one: an empty label still adds its gap and
    // padding.
    TexBox limitsLayout(const TexBox &base, const TexList *supList, const TexList *subList, Style style,
                        qreal delta)
    {
        TexBox sup, sub;
        if (supList)
            sup = list(*supList, style.sup());
        if (subList)
            sub = list(*subList, style.sub());
        return limitsLayout(base, supList ? &sup : nullptr, subList ? &sub : nullptr, style, delta);
    }

    // Limits above and below a base, centred and moved apart by delta / 2.
    TexBox limitsLayout(const TexBox &base, const TexBox *supBox, const TexBox *subBox, Style style, qreal delta)
    {
        const TexBox empty;
        const TexBox &sup = supBox ? *supBox : empty;
        const TexBox &sub = subBox ? *subBox : empty;
        const TexBox *supList = supBox;
        const TexBox *subList = subBox;
        const qreal width = std::max({base.width, supList ? sup.width : 0.0, subList ? sub.width : 0.0});
        TexBox out;
        out.width = width;
        out.place(base, (width - base.width) / 2, 0);
        out.height = base.height;
        out.depth = base.depth;
        if (supList) {
            // Two rules at once: the label's ink keeps bigOp1 clear of the base, and its baseline
            // stays at least bigOp3 above it. In text style a depth of 0.05 gives a gap of 0.15,
            // and a depth of 0.15 gives 0.111.
            const qreal gap = std::max(style.p(&FontParams::bigOp1), style.p(&FontParams::bigOp3) - sup.depth);
            const qreal y = -(base.height + gap + sup.depth);
            out.place(sup, (width - sup.width) / 2 + delta / 2, y);
            // bigOp5 is padding beyond the label, so whatever is stacked above does not touch it.
            out.height = std::max(out.height, -y + sup.height + style.p(&FontParams::bigOp5));
        }
        if (subList) {
            // The mirror image: a label 0.3 tall gets a gap of 0.6 - 0.3 = 0.3, one 0.45 tall the
            // minimum of 0.166.
            const qreal gap = std::max(style.p(&FontParams::bigOp2), style.p(&FontParams::bigOp4) - sub.height);
            const qreal y = base.depth + gap + sub.height;
            out.place(sub, (width - sub.width) / 2 - delta / 2, y);
            out.depth = std::max(out.depth, y + sub.depth + style.p(&FontParams::bigOp5));
        }
        return out;
    }

    // With flag set the operator is a name, set upright on the baseline. Otherwise it is a symbol,
    // taken from the larger face in display style, whose italic overhang is passed on for placing
    // the limits.
    TexBox opBase(const TexNode &n, Style style)
    {
        if (n.flag)
            return text(n.text, TexFont::MainRegular, style.mult());
        const char32_t ch = firstChar(n.text);
        TexBox box = glyphBox(style.display() ? TexFont::Size2 : TexFont::Size1, ch, style.mult());
        // Centre the symbol on the math axis.
        const qreal shift = (box.height - box.depth) / 2 - style.p(&FontParams::axisHeight);
        TexBox out;
        out.place(box, 0, shift);
        out.width = box.width;
        out.italic = box.italic;
        return out;
    }

    // A delimiter at least `total` tall (height plus depth), centred on the axis.
    TexBox delimiter(char32_t ch, qreal total, Style style, bool fromSize1 = false)
    {
        const qreal m = style.mult();
        // A null delimiter, which an empty string becomes through firstChar(), draws nothing but
        // still takes a little width.
        if (ch == 0)
            return kernBox(0.12 * m);
        TexFonts &fonts = TexFonts::instance();
        static const TexFont order[5] = {TexFont::MainRegular, TexFont::Size1, TexFont::Size2, TexFont::Size3,
                                         TexFont::Size4};
        TexBox chosen;
        bool found = false;
        // The faces run from small to large, so the first glyph that is tall enough is the
        // smallest that fits. A face without the character is skipped. `chosen` keeps the last
        // glyph found in case none is tall enough.
        for (int i = fromSize1 ? 1 : 0; i < 5; ++i) {
            auto g = fonts.glyph(order[i], ch);
            if (!g)
                continue;
            chosen = glyphBox(order[i], ch, m);
            found = true;
            if (chosen.height + chosen.depth >= total)
                return centreOnAxis(chosen, style);
        }
        TexBox stacked;
        if (stackDelimiter(ch, total, m, &stacked))
            return centreOnAxis(stacked, style);
        if (!found)
            fail("unsupported delimiter");
        // The character has no stackable pieces, so the largest glyph found is used although it is
        // shorter than asked.
        return centreOnAxis(chosen, style);
    }

    // Bars are built to exactly `total`; other delimiters as delimiter() chooses.
    TexBox exactDelimiter(char32_t ch, qreal total, Style style)
    {
        TexBox bar;
        if ((ch == 0x2223 || ch == 0x2225) && stackDelimiter(ch, total, style.mult(), &bar))
            return centreOnAxis(bar, style);
        return delimiter(ch, total, style);
    }

    TexBox centreOnAxis(const TexBox &box, Style style)
    {
        // Moves the middle of the box to the axis height. A box of height 1 and depth 0 in text
        // style moves down by 0.5 - 0.25 = 0.25 and ends with height 0.75 and depth 0.25, equally
        // far from the axis at both ends.
        const qreal shift = (box.height - box.depth) / 2 - style.p(&FontParams::axisHeight);
        TexBox out;
        out.place(box, 0, shift);
        out.width = box.width;
        out.italic = 0;
        return out;
    }

    // Builds a tall delimiter from pieces of the Size4 face, centred on the baseline, so callers
    // still have to place it. Returns false and leaves *out alone for a character without pieces
    // or when the extension piece has no ink.
    bool stackDelimiter(char32_t ch, qreal total, qreal m, TexBox *out)
    {
        char32_t top = 0, mid = 0, bot = 0, ext = 0;
        TexFont font = TexFont::Size4;
        switch (ch) {
        case '(': top = 0x239b, ext = 0x239c, bot = 0x239d; break;
        case ')': top = 0x239e, ext = 0x239f, bot = 0x23a0; break;
        case '[': top = 0x23a1, ext = 0x23a2, bot = 0x23a3; break;
        case ']': top = 0x23a4, ext = 0x23a5, bot = 0x23a6; break;
        // Floor and ceiling brackets lack one end piece; there the straight run itself forms the
        // end.
        case 0x230a: ext = 0x23a2, bot = 0x23a3; break;
        case 0x230b: ext = 0x23a5, bot = 0x23a6; break;
        case 0x2308: top = 0x23a1, ext = 0x23a2; break;
        case 0x2309: top = 0x23a4, ext = 0x23a5; break;
        case '{': top = 0x23a7, mid = 0x23a8, bot = 0x23a9, ext = 0x23aa; break;
        case '}': top = 0x23ab, mid = 0x23ac, bot = 0x23ad, ext = 0x23aa; break;
        case 0x221a: top = 0xe001, ext = 0xe000, bot = 0x23b7; break;
        case 0x2223:
        case 0x2225: {
            // Vertical bars grow to the exact height as one or two rules.
            const TexGlyph g = needGlyph(TexFont::MainRegular, 0x2223);
            // The stroke width comes from the font's own bar, but is at least 0.04em.
            const qreal t = std::max<qreal>(0.04, g.inkRight - g.inkLeft) * m;
            TexBox box;
            box.width = g.advance * m;
            const qreal x = g.inkLeft * m;
            if (ch == 0x2223) {
                box.place(ruleBox(t, -total / 2, total), x, 0);
            } else {
                const qreal gap = 0.2 * m;
                box.width += gap;
                box.place(ruleBox(t, -total / 2, total), x, 0);
                box.place(ruleBox(t, -total / 2, total), x + gap, 0);
            }
            *out = box;
            return true;
        }
        default: return false;
        }
        TexFonts &fonts = TexFonts::instance();
        auto inkTotal = [&](char32_t c) {
            auto g = fonts.glyph(font, c);
            return g ? (g->height + g->depth) * m : 0.0;
        };
        const qreal extH = inkTotal(ext);
        // Without an extension piece nothing can grow, and the division below would be by zero.
        if (extH <= 0)
            return false;
        const qreal fixed = (top ? inkTotal(top) : 0) + (mid ? inkTotal(mid) : 0) + (bot ? inkTotal(bot) : 0);
        // A brace has its extension split in two by the middle piece, and both runs get the same
        // number of repeats so that it stays symmetric. With total 4, end pieces of 3 together and
        // an extension of 0.6, 1 / 0.6 rounds up to 2 repeats and a height of 4.2. The tiny
        // subtraction keeps a rounding error from adding a repeat to an exact fit.
        const int gaps = mid ? 2 : 1;
        // As many extension pieces as TeX would use; they are drawn as one rule
        // per run, reaching into the pieces on either side so no seam shows.
        const int repeats = std::max(0, int(std::ceil((total - fixed) / (gaps * extH) - 1e-9)));
        const TexGlyph extGlyph = needGlyph(font, ext);
        const qreal joint = 0.05 * m;
        TexBox box;
        qreal y = 0;  // top of the next piece, measured down from the top
        // Puts the piece's ink top at y, which means its baseline goes to y plus its height. It
        // returns the ink height and leaves moving y to the caller.
        auto put = [&](char32_t c) {
            TexBox g = glyphBox(font, c, m);
            box.place(g, 0, y + g.height);
            box.width = std::max(box.width, g.width);
            return g.height + g.depth;
        };
        // The rule overlaps its neighbours by the joint, but y moves on by the bare length, so the
        // overlap does not change the total height. With 0 repeats the joints alone still cover
        // the seam.
        auto run = [&](bool pieceAbove, bool pieceBelow) {
            const qreal length = repeats * extH;
            const qreal above = pieceAbove ? joint : 0, below = pieceBelow ? joint : 0;
            const qreal x = extGlyph.inkLeft * m;
            box.place(ruleBox((extGlyph.inkRight - extGlyph.inkLeft) * m, y - above, length + above + below), x, 0);
            y += length;
        };
        if (top)
            y += put(top);
        for (int gap = 0; gap < gaps; ++gap) {
            run(top || gap > 0, bot || (gap == 0 && mid));
            if (gap == 0 && mid)
                y += put(mid);
        }
        if (bot)
            y += put(bot);
        // Move the stack so its centre sits on the baseline; centreOnAxis lifts it.
        TexBox shifted;
        shifted.place(box, 0, -y / 2);
        shifted.width = box.width;
        shifted.height = y / 2;
        shifted.depth = y / 2;
        *out = shifted;
        return true;
    }

    // The height a fence needs around `body`. Delimiters are centred on the axis, so twice the
    // larger reach from the axis would cover it; a fence may fall short by 9.9 percent or 0.5em,
    // whichever leaves it taller. For a reach of 1 that is 1.802 and not 1.5; for a reach of 3 it
    // is 5.5 and not 5.406.
    qreal fenceSize(const TexBox &body, Style style)
    {
        const qreal axis = style.p(&FontParams::axisHeight);
        const qreal delta = std::max(body.height - axis, body.depth + axis);
        return std::max(2 * delta * 0.901, 2 * delta - 0.5 * style.mult());
    }

    // The fences need the body's height and the middle delimiters need the fences' height, so the
    // body is assembled twice: once to measure it and once with the final delimiters.
    TexBox leftRight(const TexNode &n, Style style)
    {
        Style inner = style;
        std::vector<Entry> body = entriesOf(n.lists[0], inner);
        // assemble() rewrites atom classes, so the measuring is done on a copy. The second pass
        // then starts from the original classes with the fences as neighbours.
        std::vector<Entry> copy = body;
        const TexBox measured = assemble(copy);
        const qreal size = fenceSize(measured, style);
        TexBox left = delimiter(firstChar(n.text), size, style);
        TexBox right = delimiter(firstChar(n.text2), size, style);
        // Middle delimiters take the height the fences came out at.
        qreal fence = 0;
        if (!n.text.isEmpty())
            fence = left.height + left.depth;
        if (!n.text2.isEmpty())
            fence = std::max(fence, right.height + right.depth);
        // Both fences are null and give no height, so middle delimiters fall back to the computed
        // size.
        if (fence <= 0)
            fence = size;
        for (Entry &e : body)
            if (e.isMiddle)
                e.box = exactDelimiter(e.middle, fence, style);
        // Fences and body become one list, so spacing and the binary rule work across them: a
        // minus right after the opening fence becomes a sign.
        std::vector<Entry> all;
        all.reserve(body.size() + 2);
        all.push_back(Entry{std::move(left), TexAtom::Open, false, style});
        for (auto &e : body)
            all.push_back(std::move(e));
        all.push_back(Entry{std::move(right), TexAtom::Close, false, style});
        return assemble(all);
    }

    // The frame goes around the body without moving its baseline. In text style each side adds 0.3
    // padding and a 0.04 rule, so a body 1em wide becomes 1.68em.
    TexBox boxed(const TexNode &n, Style style)
    {
        TexBox body = list(n.lists[0], style);
        const qreal m = style.mult();
        const qreal pad = 0.3 * m, t = 0.04 * m;
        const qreal w = body.width + 2 * (pad + t);
        const qreal top = -(body.height + pad + t), bottom = body.depth + pad;
        TexBox out;
        out.place(body, pad + t, 0);
        out.place(ruleBox(w, top, t), 0, 0);
        out.place(ruleBox(w, bottom, t), 0, 0);
        // The side rules run from the top edge of the upper rule to the bottom edge of the lower
        // one, so the corners are filled.
        TexBox side = ruleBox(t, top, bottom + t - top);
        out.place(side, 0, 0);
        out.place(side, w - t, 0);
        out.width = w;
        return out;
    }

    // An arrow glyph stretched to `width`: its two ends drawn as they are and
    // the stretch between filled with narrow clipped copies of the glyph's
    // middle, which holds nothing but the shaft(s). The box keeps the glyph's
    // side bearings; its natural width is the glyph's advance.
    TexBox stretchArrow(TexFont font, char32_t ch, qreal width, qreal m)
    {
        const TexGlyph g = needGlyph(font, ch);
        const qreal adv = g.advance * m;
        TexBox out = glyphBox(font, ch, m);
        out.italic = 0;
        // An arrow is not shrunk: a width up to its natural one returns the plain glyph, which can
        // be wider than asked.
        if (width <= adv + 1e-9)
            return out;
        out.items.clear();
        out.width = width;
        const qreal inkL = g.inkLeft * m, inkR = g.inkRight * m;
        const qreal mid = (inkL + inkR) / 2;  // pen-relative centre of the ink
        // The pen position at which an unstretched glyph would end exactly at `width`.
        const qreal rightPen = width - adv;
        // For a clipped item w and h are not a size: they hold the left and right edge of the
        // visible part, measured from the item's pen.
        auto piece = [&](qreal pen, qreal from, qreal to) {
            TexItem item = glyphBox(font, ch, m).items.front();
            item.x = pen;
            item.clipped = true;
            item.w = from - pen;
            item.h = to - pen;
            out.items.push_back(item);
        };
        const qreal leftEnd = mid, rightStart = rightPen + mid;
        // The clip reaches 1em past the ink on the outer side, so the end of the arrow is not cut.
        piece(0, inkL - 1.0, leftEnd);
        const qreal strip = 0.1 * m;
        // The pen is set so that the glyph's middle falls on the middle of a full strip, which
        // therefore shows nothing but shaft. An arrow 0.25em wider than its glyph at scale 1 takes
        // strips of 0.1, 0.1 and 0.05; the last is cut so it stops where the right end begins.
        for (qreal x = leftEnd; x < rightStart - 1e-9; x += strip) {
            const qreal to = std::min(x + strip, rightStart);
            piece(x + strip / 2 - mid, x, to);
        }
        piece(rightPen, rightStart, rightPen + inkR + 1.0);
        return out;
    }

    // An extensible arrow with labels above and below, as amsmath's \xrightarrow:
    // the arrow spans the wider label plus 14mu of script size, set like
    // limits of an operator.
    TexBox xArrow(const TexNode &n, Style style)
    {
        const qreal m = style.mult();
        const char32_t ch = firstChar(n.text);
        TexBox above, below;
        const bool hasAbove = !n.lists[0].empty(), hasBelow = !n.lists[1].empty();
        if (hasAbove)
            above = list(n.lists[0], style.sup());
        if (hasBelow)
            below = list(n.lists[1], style.sub());
        const qreal scriptMu = style.sup().p(&FontParams::quad) / 18.0;
        const TexGlyph g = needGlyph(n.font, ch);
        // The glyph's own width is the lower limit. In text style the 14mu come to 14 * 0.8197 /
        // 18 = 0.638em, so a label 1em wide asks for an arrow of 1.638em.
        const qreal width = std::max({g.advance * m, hasAbove ? above.width + 14 * scriptMu : 0.0,
                                      hasBelow ? below.width + 14 * scriptMu : 0.0});
        const TexBox arrow = stretchArrow(n.font, ch, width, m);
        // Labels sit 1.5mu towards the tail, as amsmath pads them.
        const bool leftward = ch == 0x2190 || ch == 0x21d0 || ch == 0x21a9 || ch == 0x21bc || ch == 0x21bd
            || ch == 0x219e;
        const bool rightward = ch == 0x2192 || ch == 0x21d2 || ch == 0x21aa || ch == 0x21a6 || ch == 0x21c0
            || ch == 0x21c1 || ch == 0x21a0;
        const qreal shift = rightward ? -1.5 * scriptMu : leftward ? 1.5 * scriptMu : 0;
        return limitsLayout(arrow, hasAbove ? &above : nullptr, hasBelow ? &below : nullptr, style, 2 * shift);
    }

    // \overbrace and \underbrace: the size-4 font's four brace pieces joined by
    // rules, 3pt off the body; a label goes on as a limit (see scripts()).
    TexBox brace(const TexNode &n, Style style)
    {
        const qreal m = style.mult();
        const TexBox body = list(n.lists[0], style);
        const bool over = n.flag;
        // Over: ends turn down, the tip points up; under: the other way round.
        const char32_t pieces[4] = {over ? 0xe150u : 0xe152u, over ? 0xe153u : 0xe151u, over ? 0xe152u : 0xe150u,
                                    over ? 0xe151u : 0xe153u};
        TexGlyph g[4];
        qreal natural = 0, top = 0, bottom = 0;
        for (int i = 0; i < 4; ++i) {
            g[i] = needGlyph(TexFont::Size4, pieces[i]);
            natural += g[i].advance * m;
            top = std::max(top, g[i].height * m);
            bottom = std::max(bottom, g[i].depth * m);
        }
        const TexGlyph bar = needGlyph(TexFont::Size4, 0xe154);
        // The four pieces must fit side by side, so over a narrow body the brace is wider than the
        // body, which is then centred under or over it.
        const qreal width = std::max(body.width, natural);
        // The two inner pieces meet at the middle and form the tip; the outer two stand flush with
        // the ends.
        const qreal pens[4] = {0, width / 2 - g[1].advance * m, width / 2, width - g[3].advance * m};
        TexBox fill;
        for (int i = 0; i < 4; ++i)
            fill.place(glyphBox(TexFont::Size4, pieces[i], m), pens[i], 0);
        // The straight runs reach a little into the pieces so no seam shows.
        const qreal joint = 0.02 * m, barTop = -bar.height * m, barThickness = (bar.height + bar.depth) * m;
        // The first run joins pieces 0 and 1, the second pieces 2 and 3. With width 4, scale 1 and
        // advances of 0.45, the first rule goes from 0.43 to 1.57.
        for (int run = 0; run < 2; ++run) {
            const qreal x0 = pens[run * 2] + g[run * 2].advance * m - joint;
            const qreal x1 = pens[run * 2 + 1] + joint;
            if (x1 > x0)
                fill.place(ruleBox(x1 - x0, barTop, barThickness), x0, 0);
        }
        fill.width = width;
        // The distance is measured to the brace's ink: the deepest piece counts when it stands
        // above the body, the tallest when it stands below.
        const qreal kern = 0.3 * m;
        TexBox out;
        out.place(body, (width - body.width) / 2, 0);
        if (over)
            out.place(fill, 0, -(body.height + kern + bottom));
        else
            out.place(fill, 0, body.depth + kern + top);
        out.width = width;
        return out;
    }

    // \cancel, \bcancel and \xcancel: strokes from corner to corner, a little past the body.
    TexBox cancel(const TexNode &n, Style style)
    {
        const qreal m = style.mult();
        TexBox out = list(n.lists[0], style);
        const qreal pad = 0.1 * m;
        const qreal top = -(out.height + pad), bottom = out.depth + pad;
        // A line item starts at (x, y) and runs by w and h, so h is negative for a rising stroke.
        // Its scale field carries the rule thickness here, not a font scale.
        auto stroke = [&](qreal y0, qreal y1) {
            TexItem line;
            line.kind = TexItem::Kind::Line;
            line.x = 0;
            line.y = y0;
            line.w = out.width;
            line.h = y1 - y0;
            line.scale = style.p(&FontParams::ruleThickness);
            out.items.push_back(line);
        };
        // The size is used as two bits: 1 for the rising stroke, 2 for the falling one, and 3 for
        // both.
        if (n.size & 1)
            stroke(bottom, top);
        if (n.size & 2)
            stroke(top, bottom);
        out.height = -top;
        out.depth = bottom;
        out.italic = 0;
        return out;
    }

    TexBox bigDelim(const TexNode &n, Style style)
    {
        static const qreal heights[5] = {0, 1.2, 1.8, 2.4, 3.0};
        // Size 1 in text style asks for 1.2 * 0.95 = 1.14em. The clamp turns 0 or less into 1 and
        // anything above 4 into 4, so the 0 in the table is not used.
        const qreal total = heights[std::clamp(n.size, 1, 4)] * style.mult() * 0.95;
        return delimiter(firstChar(n.text), total, style, true);
    }

    // A style of 0 or 1 in the node forces display or text style, uncramped; any other value keeps
    // the surrounding one. The forced style governs the parts, the distances and the delimiters
    // alike.
    TexBox fraction(const TexNode &n, Style outer)
    {
        Style style = outer;
        if (n.style == 0)
            style = Style{0};
        else if (n.style == 1)
            style = Style{2};
        // The numerator's baseline is raised by u and the denominator's lowered by v. Both begin
        // with the style's standard values and grow if the parts come too close.
        TexBox num = list(n.lists[0], style.num());
        TexBox den = list(n.lists[1], style.den());
        const bool bar = n.flag;
        const qreal theta = bar ? style.p(&FontParams::ruleThickness) : 0;
        const qreal axis = style.p(&FontParams::axisHeight);
        qreal u, v;
        if (style.display()) {
            u = style.p(&FontParams::num1);
            v = style.p(&FontParams::denom1);
        } else {
            u = bar ? style.p(&FontParams::num2) : style.p(&FontParams::num3);
            v = style.p(&FontParams::denom2);
        }
        if (bar) {
            // The clear space between a part and the bar must be three rule thicknesses in display
            // style and one elsewhere. In text style a numerator of depth 0.2 would reach 0.076
            // into the bar's upper edge at 0.27, so u grows from 0.394 by 0.116 to 0.51, which
            // leaves 0.04.
            const qreal phi = style.display() ? 3 * theta : theta;
            const qreal numClear = (u - num.depth) - (axis + theta / 2);
            if (numClear < phi)
                u += phi - numClear;
            const qreal denClear = (axis - theta / 2) - (den.height - v);
            if (denClear < phi)
                v += phi - denClear;
        } else {
            // Without a bar the distance between the two parts counts: 7 or 3 rule thicknesses,
            // 0.28em in display style. What is missing is split evenly, so both parts move.
            const qreal phi = (style.display() ? 7 : 3) * style.p(&FontParams::ruleThickness);
            const qreal psi = (u - num.depth) - (den.height - v);
            if (psi < phi) {
                u += (phi - psi) / 2;
                v += (phi - psi) / 2;
            }
        }
        const qreal width = std::max(num.width, den.width);
        TexBox body;
        body.width = width;
        body.place(num, (width - num.width) / 2, -u);
        body.place(den, (width - den.width) / 2, v);
        if (bar)
            body.place(ruleBox(width, -(axis + theta / 2), theta), 0, 0);
        body.height = std::max(body.height, axis + theta / 2);
        if (n.text.isEmpty()) {
            // Null delimiters pad the bar a little on both sides.
            const qreal pad = 0.12 * style.mult();
            TexBox out;
            out.place(body, pad, 0);
            out.width = width + 2 * pad;
            return out;
        }
        // The delimiters follow the style and not the content: at least 2.39em in display style
        // and 1.01em in text style, even around taller parts.
        const qreal size = style.display() ? style.p(&FontParams::delim1) : style.p(&FontParams::delim2);
        TexBox left = delimiter(firstChar(n.text), size, style);
        TexBox right = delimiter(firstChar(n.text2), size, style);
        TexBox out;
        out.place(left, 0, 0);
        out.place(body, left.width, 0);
        out.place(right, left.width + width, 0);
        out.width = left.width + width + right.width;
        return out;
    }

    // Sizes the sign for the body plus clearance and bar, then hangs everything from the top of
    // the bar so that sign and bar meet. The optional index is added last, to the left of the
    // finished root.
    TexBox radical(const TexNode &n, Style style)
    {
        TexBox body = list(n.lists[0], style.cramp());
        const qreal theta = style.p(&FontParams::ruleThickness);
        // The clearance above the body is larger in display style: psi is 0.04 + 0.431 / 4 = 0.148
        // there and 0.04 + 0.01 = 0.05 in text style.
        const qreal phi = style.display() ? style.p(&FontParams::xHeight) : theta;
        qreal psi = theta + phi / 4;
        // Keep a minimum body height so an empty or flat radicand still gets a sign.
        body.height = std::max(body.height, style.p(&FontParams::xHeight));
        const qreal need = body.height + body.depth + psi + theta;
        TexBox surd = surdBox(need, style.mult());
        const qreal surdTotal = surd.height + surd.depth;
        // The sign comes in steps and is often taller than needed. Half of the excess goes above
        // the body; the other half lets the sign reach lower.
        if (surdTotal > need)
            psi += (surdTotal - need) / 2;
        const qreal ruleTop = -(body.height + psi + theta);
        TexBox out;
        // The sign's ink top meets the top of the bar.
        out.place(surd, 0, ruleTop + surd.height);
        const qreal x0 = surd.width;
        out.place(body, x0, 0);
        out.place(ruleBox(body.width, ruleTop, theta), x0, 0);
        out.width = x0 + body.width;
        out.height = -ruleTop;
        out.depth = std::max(body.depth, ruleTop + surdTotal);
        if (n.lists[1].empty())
            return out;
        // The index is set in scriptscript style, whatever the size of the root.
        const Style idxStyle{6};
        TexBox index = list(n.lists[1], idxStyle);
        const qreal mu = style.p(&FontParams::quad) / 18.0;
        const qreal raise = 0.6 * (out.height - out.depth);
        const qreal before = 5 * mu;
        // The sign slides under the index by 10mu, but not to the left of 0. At a quad of 1 an
        // index 0.6em wide puts the sign at 0.278 + 0.6 - 0.556 = 0.322, while one 0.25em wide
        // leaves it at 0.
        const qreal surdX = std::max(0.0, before + index.width - 10 * mu);
        TexBox result;
        result.place(index, before, -raise);
        result.place(out, surdX, 0);
        result.width = surdX + out.width;
        return result;
    }

    // The radical sign, measured by its ink; width = where the bar starts.
    TexBox surdBox(qreal need, qreal m)
    {
        static const TexFont order[5] = {TexFont::MainRegular, TexFont::Size1, TexFont::Size2, TexFont::Size3,
                                         TexFont::Size4};
        TexFonts &fonts = TexFonts::instance();
        for (TexFont f : order) {
            auto g = fonts.glyph(f, 0x221a);
            if (!g || (g->height + g->depth) * m < need)
                continue;
            TexBox box = glyphBox(f, 0x221a, m);
            // The bar starts at this width, a hair inside the sign's right edge, so the two
            // overlap.
            box.width = g->inkRight * m - 0.005 * m;
            return box;
        }
        TexBox stacked;
        if (!stackDelimiter(0x221a, need, m, &stacked))
            fail("radical too tall");
        // A stacked sign is as wide as its widest piece; the bar has to start at the ink of the
        // top piece instead.
        auto top = fonts.glyph(TexFont::Size4, 0xe001);
        stacked.width = top ? top->inkRight * m - 0.005 * m : stacked.width;
        // Re-anchor so that the box's own baseline is at the ink top + height.
        return stacked;
    }

    // The name in text2 selects one of four ways: a rule over or under the body, a stretched
    // arrow, a wide accent picked by width, or a plain accent glyph.
    TexBox accent(const TexNode &n, Style style)
    {
        const QString &kind = n.text2;
        const qreal theta = style.p(&FontParams::ruleThickness);
        const qreal m = style.mult();
        if (kind == QLatin1String("overline") || kind == QLatin1String("underline")) {
            TexBox base = list(n.lists[0], kind == QLatin1String("overline") ? style.cramp() : style);
            TexBox out = base;
            if (kind == QLatin1String("overline")) {
                // Leaves three rule thicknesses of clearance, draws a rule of one and adds one
                // more above it as padding. At 0.04 that is 0.12 + 0.04 + 0.04 = 0.2em in all; the
                // underline adds the same amount below.
                const qreal top = -(base.height + 4 * theta);
                out.place(ruleBox(base.width, top, theta), 0, 0);
                out.height = base.height + 5 * theta;
            } else {
                const qreal top = base.depth + 3 * theta;
                out.place(ruleBox(base.width, top, theta), 0, 0);
                out.depth = base.depth + 5 * theta;
            }
            out.italic = 0;
            return out;
        }
        TexBox base = list(n.lists[0], style.cramp());
        const qreal xHeight = style.p(&FontParams::xHeight);
        // A lone italic letter has its correction in its width. Taking it out centres the accent
        // on the letter's advance.
        const bool singleItalic = n.lists[0].size() == 1 && n.lists[0].front().kind == TexNode::Kind::Symbol
            && italicFont(n.lists[0].front().font);
        const qreal baseWidth = base.width - (singleItalic ? base.italic : 0);
        if (kind == QLatin1String("overrightarrow") || kind == QLatin1String("overleftarrow")
            || kind == QLatin1String("overleftrightarrow")) {
            const char32_t ch = kind == QLatin1String("overrightarrow") ? 0x2192
                              : kind == QLatin1String("overleftarrow") ? 0x2190 : 0x2194;
            const TexGlyph g = needGlyph(TexFont::MainRegular, ch);
            const qreal width = std::max(baseWidth, g.advance * m);
            const qreal gap = 0.08 * m;
            // Counts from the arrow's ink, so 0.08em stays clear between the body and the arrow's
            // lowest point.
            const qreal baselineY = -(base.height + gap + g.depth * m);
            TexBox out;
            out.place(base, (width - baseWidth) / 2, 0);
            out.place(stretchArrow(TexFont::MainRegular, ch, width, m), 0, baselineY);
            out.width = std::max(base.width, width);
            out.height = std::max(base.height, -(baselineY - g.height * m));
            out.depth = base.depth;
            return out;
        }
        const char32_t ch = firstChar(n.text);
        TexFont font = TexFont::MainRegular;
        if (kind == QLatin1String("wide")) {
            static const TexFont order[5] = {TexFont::MainRegular, TexFont::Size1, TexFont::Size2,
                                             TexFont::Size3, TexFont::Size4};
            // Wide accents are not stretched: the first face whose accent covers 90 percent of the
            // body wins. If none does, the last face that has the glyph is used and the accent
            // stays narrower than the body.
            for (TexFont f : order) {
                auto g = TexFonts::instance().glyph(f, ch);
                if (!g)
                    continue;
                font = f;
                if ((g->inkRight - g->inkLeft) * m >= baseWidth * 0.9)
                    break;
            }
        }
        const TexGlyph g = needGlyph(font, ch);
        // Moves the accent towards the top of a slanted letter: by 0.07em for a height of 0.7.
        const qreal skew = singleItalic ? 0.1 * base.height : 0;
        // Accent glyphs already sit at the right height for a letter as tall as an x. A taller
        // body lifts them by the difference, 0.7 - 0.431 = 0.269 in text style; a lower one leaves
        // them where they are.
        const qreal raise = base.height - std::min(base.height, xHeight);
        const qreal centre = baseWidth / 2 + skew;
        const qreal x = centre - (g.inkLeft + g.inkRight) * m / 2;
        TexBox out = base;
        out.place(glyphBox(font, ch, m), x, -raise);
        out.height = std::max(base.height, raise + g.height * m);
        out.width = base.width;
        out.italic = 0;
        return out;
    }

    // Lays the slash over the base, centred by its ink. Width and atom class stay those of the
    // base, so a negated relation is spaced like a plain one.
    TexBox negated(const TexNode &n, Style style)
    {
        TexBox base = list(n.lists[0], style);
        const TexGlyph g = needGlyph(TexFont::MainRegular, 0xe020);
        const qreal m = style.mult();
        const qreal x = (base.width - (g.inkLeft + g.inkRight) * m) / 2;
        TexBox out = base;
        out.place(glyphBox(TexFont::MainRegular, 0xe020, m), x, 0);
        out.width = base.width;
        out.italic = 0;
        return out;
    }

    // The labels go above and below in all styles, unlike those of an operator, and are not moved
    // apart.
    TexBox overUnder(const TexNode &n, Style style)
    {
        TexBox base = list(n.lists[0], style);
        const bool hasOver = !n.lists[1].empty();
        const bool hasUnder = !n.lists[2].empty();
        return limitsLayout(base, hasOver ? &n.lists[1] : nullptr, hasUnder ? &n.lists[2] : nullptr, style, 0);
    }

    // A row's cells without their \tag, and the tag's box (empty when there is none).
    bool takeTag(const TexList &cell, TexList *rest, TexBox *tag)
    {
        // Without a tag both outputs stay as they were, so the caller has to go on with the
        // original cell.
        if (std::none_of(cell.begin(), cell.end(), [](const TexNode &n) { return n.kind == TexNode::Kind::Tag; }))
            return false;
        // array() passes the same list for one cell after another, so the previous cell's nodes
        // must go first.
        rest->clear();
        for (const TexNode &n : cell) {
            if (n.kind != TexNode::Kind::Tag) {
                rest->push_back(n);
                continue;
            }
            // In an array the box is shared by the cells of a row, so a second tag is caught even
            // when it stands in another cell.
            if (!tag->items.empty() || tag->width > 0)
                fail("two tags on one line");
            *tag = list(n.lists[0], Style{2});
        }
        return true;
    }

    // First sets the cells, then measures columns and rows, then fixes x positions and vertical
    // gaps, and draws last. That order is needed because alignment and centring depend on the
    // widest cell and on the total height.
    TexBox array(const TexNode &n, Style outer)
    {
        using AK = TexNode::ArrayKind;
        const AK kind = n.arrayKind;
        const bool displayRows = kind == AK::Aligned || kind == AK::Gather || kind == AK::Multline;
        // Display rows use D and others T, unless the node asks for D. Line breaks follow the
        // surroundings uncramped, \substack goes down to script size, and any other kind that is
        // not a display kind but stands in a script...
        Style cellStyle = displayRows || n.style == 0 ? Style{0} : Style{2};
        if (kind == AK::Lines)
            cellStyle = Style{outer.id & ~1};
        else if (kind == AK::Sub)
            cellStyle = Style{(outer.id >= 6 ? 6 : 4) | (outer.id & 1)};
        else if (outer.scriptLike())
            cellStyle = Style{outer.id & ~1};
        // Inside a script the cells take the script's own size, uncramped, in place of D or T, so
        // a matrix in an exponent stays small. The gaps below scale with the cells through this
        // factor.
        const qreal m = cellStyle.mult();
        const int rows = n.size, cols = n.cols;
        const bool tagged = kind == AK::Aligned || kind == AK::Gather || kind == AK::Multline || kind == AK::Lines;
        std::vector<TexBox> cells;
        // Empty for kinds that take no tags, so an access by row must be guarded by `tagged`.
        std::vector<TexBox> tags(tagged ? size_t(rows) : 0);
        cells.reserve(size_t(rows * cols));
        TexList rest;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const TexList &cell = n.lists[size_t(r * cols + c)];
                const bool hasTag = tagged && takeTag(cell, &rest, &tags[size_t(r)]);
                // The odd columns of an aligned environment begin with an empty ordinary atom, so
                // the sign in a cell such as = b gets its relation space on the left.
                cells.push_back(list(hasTag ? rest : cell, cellStyle, kind == AK::Aligned && (c % 2 == 1)));
            }

        // Arrays and the display environments hang each row on a strut (taller
        // in cases); lines of a top-level break and \substack rows are spaced by
        // a baseline skip, with a line skip where they would come closer.
        const qreal stretch = kind == AK::Cases ? 1.2 : 1.0;
        const bool struts = kind != AK::Lines && kind != AK::Sub;
        // A row is at least 0.84 + 0.36 = 1.2em tall at scale 1, and 1.44em in cases, even when
        // its cells are empty.
        const qreal strutHeight = struts ? 0.84 * stretch * m : 0, strutDepth = struts ? 0.36 * stretch * m : 0;
        const qreal jot = displayRows ? 0.3 * m : 0;
        qreal baselineSkip = 1.2 * m, lineSkipLimit = 0, lineSkip = 0.1 * m;
        if (kind == AK::Sub) {
            const Style s{4};
            baselineSkip = s.p(&FontParams::num3) + s.p(&FontParams::denom2);
            lineSkip = lineSkipLimit = 3 * s.p(&FontParams::ruleThickness);
        }
        std::vector<qreal> colWidth(size_t(cols), 0), rowHeight(size_t(rows), 0), rowDepth(size_t(rows), 0);
        for (int r = 0; r < rows; ++r) {
            rowHeight[r] = strutHeight;
            rowDepth[r] = strutDepth;
            for (int c = 0; c < cols; ++c) {
                const TexBox &b = cells[size_t(r * cols + c)];
                colWidth[c] = std::max(colWidth[c], b.width);
                rowHeight[r] = std::max(rowHeight[r], b.height);
                rowDepth[r] = std::max(rowDepth[r], b.depth);
            }
            if (tagged) {
                rowHeight[r] = std::max(rowHeight[r], tags[r].height);
                rowDepth[r] = std::max(rowDepth[r], tags[r].depth);
            }
        }
        auto align = [&](int c, int r) -> QChar {
            switch (kind) {
            case AK::Matrix:
            case AK::Gather:
            case AK::Lines:
            case AK::Sub: return QLatin1Char('c');
            case AK::Cases: return QLatin1Char('l');
            case AK::Aligned: return c % 2 == 0 ? QLatin1Char('r') : QLatin1Char('l');
            case AK::Array: return n.aligns[c];
            case AK::Multline:
                return rows == 1 ? QLatin1Char('c') : r == 0 ? QLatin1Char('l') : r == rows - 1 ? QLatin1Char('r')
                                                                                                : QLatin1Char('c');
            }
            return QLatin1Char('c');
        };
        // Horizontal: array columns carry \arraycolsep on both sides and rules
        // between; matrices drop the outer \arraycolsep; cases and aligned pairs
        // have their own gaps.
        const qreal ruleWidth = 0.04 * m;
        const qreal doubleRuleSep = 0.2 * m;
        // The width of a group of rules side by side: one takes 0.04em, two take 0.08 + 0.2 =
        // 0.28em. It has to agree with the steps hrules() makes below.
        auto ruleRun = [&](int count) { return count <= 0 ? 0.0 : count * ruleWidth + (count - 1) * doubleRuleSep; };
        std::vector<qreal> colX(size_t(cols), 0), ruleX;  // ruleX: left edge of each vertical rule
        qreal x = 0;
        for (int c = 0; c < cols; ++c) {
            if (kind == AK::Array) {
                // vlines[c] counts the rules before column c, and the entry after the last column
                // those at the right edge. A list that is too short means no rules.
                const int bars = c < int(n.vlines.size()) ? n.vlines[c] : 0;
                for (int b = 0; b < bars; ++b)
                    ruleX.push_back(x + b * (ruleWidth + doubleRuleSep));
                x += ruleRun(bars) + 0.5 * m;
            } else if (c > 0) {
                // In aligned rows nothing separates the two halves of a pair, and 1em separates
                // one pair from the next.
                x += kind == AK::Aligned ? (c % 2 == 1 ? 0 : 1.0 * m) : 1.0 * m;
            }
            colX[c] = x;
            x += colWidth[c];
            if (kind == AK::Array)
                x += 0.5 * m;
        }
        if (kind == AK::Array) {
            const int bars = cols < int(n.vlines.size()) ? n.vlines[cols] : 0;
            for (int b = 0; b < bars; ++b)
                ruleX.push_back(x + b * (ruleWidth + doubleRuleSep));
            x += ruleRun(bars);
        }
        const qreal width = x;

        // Vertical: rows, the gaps of \\[dim], and \hline rules.
        std::vector<qreal> gapAfter(size_t(rows), 0);
        for (int r = 0; r < rows; ++r) {
            qreal extra = r < int(n.rowGaps.size()) ? n.rowGaps[r] * m : 0;
            if (extra > 0) {
                // A positive gap deepens the row's strut, as LaTeX's \\[dim] does.
                const qreal deep = strutDepth + extra;
                // Depth the row already has counts towards the gap: 0.36 + 0.5 asks for 0.86, so a
                // row 0.6 deep gets 0.26 more. A negative gap skips this and pulls the rows
                // together.
                extra = std::max<qreal>(0, deep - rowDepth[r]);
            }
            gapAfter[r] = extra;
            if (r + 1 >= rows)
                continue;
            if (struts) {
                gapAfter[r] += jot;
            } else {
                // With a skip of 1.2, a depth of 0.3 and a next height of 0.7, the space is 0.2.
                // With 0.5 and 0.8 it would be -0.1, so the line skip of 0.1 is used.
                const qreal glue = baselineSkip - rowDepth[r] - rowHeight[r + 1];
                gapAfter[r] += glue < lineSkipLimit ? lineSkip : glue;
            }
        }
        auto hlinesAt = [&](int boundary) { return boundary < int(n.hlines.size()) ? int(n.hlines[boundary]) : 0; };
        qreal total = 0;
        for (int r = 0; r < rows; ++r)
            total += ruleRun(hlinesAt(r)) + rowHeight[r] + rowDepth[r] + gapAfter[r];
        total += ruleRun(hlinesAt(rows));
        const qreal axis = outer.p(&FontParams::axisHeight);
        // Centres the array on the axis of the surrounding style: a total of 2.4 in text style
        // runs from -1.45 to 0.95.
        const qreal top = -(axis + total / 2);
        TexBox body;
        body.width = width;
        qreal y = top;
        auto hrules = [&](int boundary) {
            for (int i = 0; i < hlinesAt(boundary); ++i) {
                body.place(ruleBox(width, y, ruleWidth), 0, 0);
                y += ruleWidth + (i + 1 < hlinesAt(boundary) ? doubleRuleSep : 0);
            }
        };
        qreal tagX = width + 2.0;
        for (int r = 0; r < rows; ++r) {
            hrules(r);
            y += rowHeight[r];
            for (int c = 0; c < cols; ++c) {
                const TexBox &b = cells[size_t(r * cols + c)];
                const QChar a = align(c, r);
                const qreal cx = a == QLatin1Char('l') ? colX[c]
                               : a == QLatin1Char('r') ? colX[c] + colWidth[c] - b.width
                                                       : colX[c] + (colWidth[c] - b.width) / 2;
                body.place(b, cx, y);
            }
            if (tagged && (tags[r].width > 0 || !tags[r].items.empty()))
                body.place(tags[r], tagX, y);
            y += rowDepth[r] + gapAfter[r];
        }
        hrules(rows);
        // Vertical rules are drawn over the full height, so they pass through row gaps and
        // horizontal rules without a break.
        for (qreal rx : ruleX)
            body.place(ruleBox(ruleWidth, top, total), rx, 0);
        body.height = std::max(body.height, -top);
        body.depth = std::max(body.depth, total + top);
        if (n.text.isEmpty() && n.text2.isEmpty())
            return body;
        const qreal size = fenceSize(body, outer);
        TexBox left = n.text.isEmpty() ? kernBox(0.12 * outer.mult()) : delimiter(firstChar(n.text), size, outer);
        TexBox right = n.text2.isEmpty() ? kernBox(0.12 * outer.mult()) : delimiter(firstChar(n.text2), size, outer);
        TexBox out;
        out.place(left, 0, 0);
        out.place(body, left.width, 0);
        out.place(right, left.width + width, 0);
        out.width = left.width + width + right.width;
        return out;
    }
};

} // namespace

void TexBox::place(const TexBox &other, qreal dx, qreal dy)
{
    items.reserve(items.size() + other.items.size());
    for (TexItem item : other.items) {
        item.x += dx;
        item.y += dy;
        items.push_back(std::move(item));
    }
    height = std::max(height, other.height - dy);
    depth = std::max(depth, other.depth + dy);
}

TexBox layoutTexList(const TexList &list, TexStyleMode mode)
{
    // Checked before any layout, so missing font files give this message and not a complaint about
    // a single glyph.
    if (!TexFonts::instance().available())
        throw TexParseError("math fonts are not available");
    Layout layout;
    return layout.formula(list, Style{mode == TexStyleMode::Display ? 0 : 2});
}

TexBox layoutTex(const QString &source, TexStyleMode mode)
{
    return layoutTexList(parseTex(source), mode);
}
