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
constexpr qreal kSizeMultiplier[3] = {1.0, 0.7, 0.5};

// Styles as in TeX: D, D', T, T', S, S', SS, SS' (odd = cramped).
struct Style {
    int id = 2;
    int sizeIndex() const { return id < 4 ? 0 : id < 6 ? 1 : 2; }
    qreal mult() const { return kSizeMultiplier[sizeIndex()]; }
    bool cramped() const { return id & 1; }
    bool display() const { return id < 2; }
    bool scriptLike() const { return id >= 4; }
    Style sup() const { return {id < 4 ? 4 + (id & 1) : 6 + (id & 1)}; }
    Style sub() const { return {sup().id | 1}; }
    Style num() const { return {id < 2 ? 2 + (id & 1) : id < 4 ? 4 + (id & 1) : 6 + (id & 1)}; }
    Style den() const { return {num().id | 1}; }
    Style cramp() const { return {id | 1}; }
    qreal p(qreal FontParams::*field) const { return kParams[sizeIndex()].*field * mult(); }
};

[[noreturn]] void fail(const char *message)
{
    throw TexParseError(message);
}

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

struct Entry {
    TexBox box;
    TexAtom atom = TexAtom::Ord;
    bool isSpace = false;
    Style style;
    char32_t middle = 0;  // a \middle delimiter, sized with its fences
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
    TexBox list(const TexList &nodes, Style style, bool leadingOrd = false)
    {
        std::vector<Entry> entries = entriesOf(nodes, style, leadingOrd);
        return assemble(entries);
    }

private:
    std::vector<Entry> entriesOf(const TexList &nodes, Style &style, bool leadingOrd = false)
    {
        std::vector<Entry> entries;
        entries.reserve(nodes.size() + 1);
        if (leadingOrd)
            entries.push_back(Entry{TexBox{}, TexAtom::Ord, false, style});
        for (const TexNode &n : nodes) {
            if (n.kind == TexNode::Kind::StyleChange) {
                static const int ids[4] = {0, 2, 4, 6};
                style = Style{ids[std::clamp(n.style, 0, 3)] | (style.id & 1)};
                continue;
            }
            if (n.kind == TexNode::Kind::Space) {
                entries.push_back(Entry{kernBox(n.amount * style.p(&FontParams::quad)), TexAtom::Ord, true, style});
                continue;
            }
            entries.push_back(node(n, style));
        }
        return entries;
    }

    TexBox assemble(std::vector<Entry> &entries)
    {
        // A binary operator with nothing to bind on one side is an ordinary symbol.
        Entry *prev = nullptr;
        for (Entry &e : entries) {
            if (e.isSpace)
                continue;
            if (e.atom == TexAtom::Bin
                && (!prev || prev->atom == TexAtom::Bin || prev->atom == TexAtom::Op || prev->atom == TexAtom::Rel
                    || prev->atom == TexAtom::Open || prev->atom == TexAtom::Punct))
                e.atom = TexAtom::Ord;
            if ((e.atom == TexAtom::Rel || e.atom == TexAtom::Close || e.atom == TexAtom::Punct) && prev
                && prev->atom == TexAtom::Bin)
                prev->atom = TexAtom::Ord;
            prev = &e;
        }
        if (prev && prev->atom == TexAtom::Bin)
            prev->atom = TexAtom::Ord;

        TexBox out;
        const Entry *last = nullptr;
        for (const Entry &e : entries) {
            if (!e.isSpace) {
                if (last) {
                    const int code = kSpacing[int(last->atom)][int(e.atom)];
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
        if (entries.size() == 1)
            out.italic = entries.front().box.italic;
        return out;
    }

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
            e.atom = n.lists[0].empty() ? TexAtom::Ord : n.lists[0].front().atom;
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
            inner.items.clear();
            e.box = inner;
            break;
        }
        case TexNode::Kind::Middle:
            e.middle = n.text.isEmpty() ? 0 : n.text.toStdU32String().front();
            e.box = delimiter(e.middle, 0, style);
            break;
        case TexNode::Kind::Boxed: e.box = boxed(n, style); e.atom = TexAtom::Ord; break;
        case TexNode::Kind::XArrow: e.box = xArrow(n, style); e.atom = TexAtom::Rel; break;
        case TexNode::Kind::Space:
        case TexNode::Kind::StyleChange: break;
        }
        return e;
    }

    static bool italicFont(TexFont f) { return f == TexFont::MathItalic || f == TexFont::MathBoldItalic; }

    TexBox symbol(const TexNode &n, Style style)
    {
        const char32_t ch = n.text.toStdU32String().front();
        TexBox box = glyphBox(n.font, ch, style.mult());
        // Math italic letters carry their italic correction unless a subscript follows.
        if (italicFont(n.font))
            box.width += box.italic;
        else
            box.italic = 0;
        return box;
    }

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
            const TexFont f = fonts.glyph(font, ch) ? font : TexFont::Fallback;
            TexBox g = glyphBox(f, ch, scale);
            box.place(g, box.width, 0);
            box.width += g.width;
        }
        return box;
    }

    TexBox scripts(const TexNode &n, Style style)
    {
        const TexList &baseList = n.lists[0];
        const TexNode *baseNode = baseList.empty() ? nullptr : &baseList.front();
        if (baseNode && baseNode->kind == TexNode::Kind::Operator) {
            const bool limits = baseNode->limits == TexNode::Limits::Limits
                || (baseNode->limits == TexNode::Limits::Default && baseNode->flag2 && style.display());
            if (limits) {
                TexBox op = opBase(*baseNode, style);
                const qreal delta = baseNode->flag ? 0 : op.italic;
                return limitsLayout(op, n.flag ? &n.lists[1] : nullptr, n.flag2 ? &n.lists[2] : nullptr, style,
                                    delta);
            }
        }
        TexBox base = baseNode ? node(*baseNode, style).box : TexBox{};
        const bool charBase = baseNode && baseNode->kind == TexNode::Kind::Symbol;
        qreal delta = base.italic;
        if (baseNode && baseNode->kind == TexNode::Kind::Operator && !baseNode->flag) {
            // Big operators: limits set beside the symbol, the subscript tucked in.
            base.width += delta;
        }
        const Style supStyle = style.sup(), subStyle = style.sub();
        const qreal xHeight = style.p(&FontParams::xHeight);
        const qreal theta = style.p(&FontParams::ruleThickness);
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
            v = std::max({v, style.p(&FontParams::sub1), sub.height - 0.8 * xHeight});
            out.place(sub, base.width - delta, v);
            out.width = std::max(base.width, base.width - delta + sub.width + scriptSpace);
        } else {
            const qreal p = style.display() ? style.p(&FontParams::sup1)
                          : style.cramped() ? style.p(&FontParams::sup3) : style.p(&FontParams::sup2);
            u = std::max({u, p, sup.depth + 0.25 * xHeight});
            if (n.flag2) {
                v = std::max(v, style.p(&FontParams::sub2));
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
            out.place(sup, base.width, -u);
            qreal w = base.width + sup.width;
            if (n.flag2)
                w = std::max(w, base.width - delta + sub.width);
            out.width = w + scriptSpace;
        }
        out.italic = 0;
        return out;
    }

    TexBox limitsLayout(const TexBox &base, const TexList *supList, const TexList *subList, Style style,
                        qreal delta)
    {
        TexBox sup, sub;
        if (supList)
            sup = list(*supList, style.sup());
        if (subList)
            sub = list(*subList, style.sub());
        const qreal width = std::max({base.width, supList ? sup.width : 0.0, subList ? sub.width : 0.0});
        TexBox out;
        out.width = width;
        out.place(base, (width - base.width) / 2, 0);
        out.height = base.height;
        out.depth = base.depth;
        if (supList) {
            const qreal gap = std::max(style.p(&FontParams::bigOp1), style.p(&FontParams::bigOp3) - sup.depth);
            const qreal y = -(base.height + gap + sup.depth);
            out.place(sup, (width - sup.width) / 2 + delta / 2, y);
            out.height = std::max(out.height, -y + sup.height + style.p(&FontParams::bigOp5));
        }
        if (subList) {
            const qreal gap = std::max(style.p(&FontParams::bigOp2), style.p(&FontParams::bigOp4) - sub.height);
            const qreal y = base.depth + gap + sub.height;
            out.place(sub, (width - sub.width) / 2 - delta / 2, y);
            out.depth = std::max(out.depth, y + sub.depth + style.p(&FontParams::bigOp5));
        }
        return out;
    }

    TexBox opBase(const TexNode &n, Style style)
    {
        if (n.flag)
            return text(n.text, TexFont::MainRegular, style.mult());
        const char32_t ch = n.text.toStdU32String().front();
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
        if (ch == 0)
            return kernBox(0.12 * m);
        TexFonts &fonts = TexFonts::instance();
        static const TexFont order[5] = {TexFont::MainRegular, TexFont::Size1, TexFont::Size2, TexFont::Size3,
                                         TexFont::Size4};
        TexBox chosen;
        bool found = false;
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
        return centreOnAxis(chosen, style);
    }

    TexBox centreOnAxis(const TexBox &box, Style style)
    {
        const qreal shift = (box.height - box.depth) / 2 - style.p(&FontParams::axisHeight);
        TexBox out;
        out.place(box, 0, shift);
        out.width = box.width;
        out.italic = 0;
        return out;
    }

    bool stackDelimiter(char32_t ch, qreal total, qreal m, TexBox *out)
    {
        char32_t top = 0, mid = 0, bot = 0, ext = 0;
        TexFont font = TexFont::Size4;
        switch (ch) {
        case '(': top = 0x239b, ext = 0x239c, bot = 0x239d; break;
        case ')': top = 0x239e, ext = 0x239f, bot = 0x23a0; break;
        case '[': top = 0x23a1, ext = 0x23a2, bot = 0x23a3; break;
        case ']': top = 0x23a4, ext = 0x23a5, bot = 0x23a6; break;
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
        if (extH <= 0)
            return false;
        const qreal fixed = (top ? inkTotal(top) : 0) + (mid ? inkTotal(mid) : 0) + (bot ? inkTotal(bot) : 0);
        const int gaps = mid ? 2 : 1;
        // Overlap joints a little so no hairline shows between pieces.
        const qreal overlap = 0.01 * m;
        const qreal step = extH - overlap;
        const int repeats = std::max(1, int(std::ceil((total - fixed) / (gaps * step))));
        TexBox box;
        qreal y = 0;  // top of the next piece, measured down from the top
        auto put = [&](char32_t c) {
            TexBox g = glyphBox(font, c, m);
            box.place(g, 0, y + g.height);
            box.width = std::max(box.width, g.width);
            return g.height + g.depth;
        };
        if (top)
            y += put(top) - overlap;
        for (int gap = 0; gap < gaps; ++gap) {
            for (int i = 0; i < repeats; ++i)
                y += put(ext) - overlap;
            if (gap == 0 && mid)
                y += put(mid) - overlap;
        }
        if (bot)
            y += put(bot) - overlap;
        y += overlap;
        // Move the stack so its centre sits on the baseline; centreOnAxis lifts it.
        TexBox shifted;
        shifted.place(box, 0, -y / 2);
        shifted.width = box.width;
        shifted.height = y / 2;
        shifted.depth = y / 2;
        *out = shifted;
        return true;
    }

    static char32_t firstChar(const QString &s) { return s.isEmpty() ? 0 : s.toStdU32String().front(); }

    qreal fenceSize(const TexBox &body, Style style)
    {
        const qreal axis = style.p(&FontParams::axisHeight);
        const qreal delta = std::max(body.height - axis, body.depth + axis);
        return std::max(2 * delta * 0.901, 2 * delta - 0.5 * style.mult());
    }

    TexBox leftRight(const TexNode &n, Style style)
    {
        Style inner = style;
        std::vector<Entry> body = entriesOf(n.lists[0], inner);
        std::vector<Entry> copy = body;
        const TexBox measured = assemble(copy);
        const qreal size = fenceSize(measured, style);
        for (Entry &e : body)
            if (e.middle)
                e.box = delimiter(e.middle, size, style);
        std::vector<Entry> all;
        all.reserve(body.size() + 2);
        all.push_back(Entry{delimiter(firstChar(n.text), size, style), TexAtom::Open, false, style});
        for (auto &e : body)
            all.push_back(std::move(e));
        all.push_back(Entry{delimiter(firstChar(n.text2), size, style), TexAtom::Close, false, style});
        return assemble(all);
    }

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
        TexBox side = ruleBox(t, top, bottom + t - top);
        out.place(side, 0, 0);
        out.place(side, w - t, 0);
        out.width = w;
        return out;
    }

    // An arrow stretched to span its labels, as in \xrightarrow{above}.
    TexBox xArrow(const TexNode &n, Style style)
    {
        const qreal m = style.mult();
        const bool right = n.text == QString(QChar(0x2192));
        const char32_t ch = right ? 0x2192 : 0x2190;
        const TexGlyph g = needGlyph(TexFont::MainRegular, ch);
        TexBox above = list(n.lists[0], style.sup());
        TexBox below = list(n.lists[1], style.sub());
        const qreal inkW = (g.inkRight - g.inkLeft) * m;
        const qreal width = std::max({inkW, above.width + 0.6 * m, below.width + 0.6 * m});
        TexBox arrow;
        arrow.place(glyphBox(TexFont::MainRegular, ch, m), right ? width - g.inkRight * m : -g.inkLeft * m, 0);
        if (width > inkW + 1e-6) {
            const qreal t = 0.04 * m;
            const qreal centre = -(g.height - g.depth) * m / 2;
            const qreal x0 = right ? 0 : inkW * 0.5;
            const qreal x1 = right ? width - inkW * 0.5 : width;
            arrow.place(ruleBox(x1 - x0, centre - t / 2, t), x0, 0);
        }
        arrow.width = width;
        TexBox out;
        const qreal pad = 0.1 * m;
        out.place(arrow, pad, 0);
        out.width = width + 2 * pad;
        if (!n.lists[0].empty())
            out.place(above, pad + (width - above.width) / 2, -(arrow.height + 0.1 * m + above.depth));
        if (!n.lists[1].empty())
            out.place(below, pad + (width - below.width) / 2, arrow.depth + 0.1 * m + below.height);
        return out;
    }

    TexBox bigDelim(const TexNode &n, Style style)
    {
        static const qreal heights[5] = {0, 1.2, 1.8, 2.4, 3.0};
        const qreal total = heights[std::clamp(n.size, 1, 4)] * style.mult() * 0.95;
        return delimiter(firstChar(n.text), total, style, true);
    }

    TexBox fraction(const TexNode &n, Style outer)
    {
        Style style = outer;
        if (n.style == 0)
            style = Style{0};
        else if (n.style == 1)
            style = Style{2};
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
            const qreal phi = style.display() ? 3 * theta : theta;
            const qreal numClear = (u - num.depth) - (axis + theta / 2);
            if (numClear < phi)
                u += phi - numClear;
            const qreal denClear = (axis - theta / 2) - (den.height - v);
            if (denClear < phi)
                v += phi - denClear;
        } else {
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

    TexBox radical(const TexNode &n, Style style)
    {
        TexBox body = list(n.lists[0], style.cramp());
        const qreal theta = style.p(&FontParams::ruleThickness);
        const qreal phi = style.display() ? style.p(&FontParams::xHeight) : theta;
        qreal psi = theta + phi / 4;
        // Keep a minimum body height so an empty or flat radicand still gets a sign.
        body.height = std::max(body.height, style.p(&FontParams::xHeight));
        const qreal need = body.height + body.depth + psi + theta;
        TexBox surd = surdBox(need, style.mult());
        const qreal surdTotal = surd.height + surd.depth;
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
        const Style idxStyle{6};
        TexBox index = list(n.lists[1], idxStyle);
        const qreal mu = style.p(&FontParams::quad) / 18.0;
        const qreal raise = 0.6 * (out.height - out.depth);
        const qreal before = 5 * mu;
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
            box.width = g->inkRight * m - 0.005 * m;
            return box;
        }
        TexBox stacked;
        if (!stackDelimiter(0x221a, need, m, &stacked))
            fail("radical too tall");
        auto top = fonts.glyph(TexFont::Size4, 0xe001);
        stacked.width = top ? top->inkRight * m - 0.005 * m : stacked.width;
        // Re-anchor so that the box's own baseline is at the ink top + height.
        return stacked;
    }

    TexBox accent(const TexNode &n, Style style)
    {
        const QString &kind = n.text2;
        const qreal theta = style.p(&FontParams::ruleThickness);
        const qreal m = style.mult();
        if (kind == QLatin1String("overline") || kind == QLatin1String("underline")) {
            TexBox base = list(n.lists[0], kind == QLatin1String("overline") ? style.cramp() : style);
            TexBox out = base;
            if (kind == QLatin1String("overline")) {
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
        const bool singleItalic = n.lists[0].size() == 1 && n.lists[0].front().kind == TexNode::Kind::Symbol
            && italicFont(n.lists[0].front().font);
        const qreal baseWidth = base.width - (singleItalic ? base.italic : 0);
        if (kind == QLatin1String("overrightarrow") || kind == QLatin1String("overleftarrow")) {
            const bool right = kind == QLatin1String("overrightarrow");
            const char32_t ch = right ? 0x2192 : 0x2190;
            const TexGlyph g = needGlyph(TexFont::MainRegular, ch);
            const qreal inkW = (g.inkRight - g.inkLeft) * m;
            const qreal width = std::max(baseWidth, inkW);
            const qreal gap = 0.08 * m;
            const qreal baselineY = -(base.height + gap + g.depth * m);
            TexBox out;
            out.place(base, (width - baseWidth) / 2, 0);
            TexBox arrow = glyphBox(TexFont::MainRegular, ch, m);
            const qreal arrowX = right ? width - g.inkRight * m : -g.inkLeft * m;
            out.place(arrow, arrowX, baselineY);
            if (width > inkW + 1e-6) {
                const qreal shaftCentre = baselineY - (g.height - g.depth) * m / 2;
                const qreal t = 0.04 * m;
                const qreal x0 = right ? 0 : inkW * 0.5;
                const qreal x1 = right ? width - inkW * 0.5 : width;
                TexBox shaft = ruleBox(x1 - x0, shaftCentre - t / 2, t);
                out.place(shaft, x0, 0);
            }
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
        const qreal skew = singleItalic ? 0.1 * base.height : 0;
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

    TexBox overUnder(const TexNode &n, Style style)
    {
        TexBox base = list(n.lists[0], style);
        const bool hasOver = !n.lists[1].empty();
        const bool hasUnder = !n.lists[2].empty();
        return limitsLayout(base, hasOver ? &n.lists[1] : nullptr, hasUnder ? &n.lists[2] : nullptr, style, 0);
    }

    TexBox array(const TexNode &n, Style outer)
    {
        const bool aligned = n.arrayKind == TexNode::ArrayKind::Aligned;
        const bool cases = n.arrayKind == TexNode::ArrayKind::Cases;
        Style cellStyle = aligned ? Style{0} : Style{2};
        if (outer.scriptLike())
            cellStyle = Style{outer.id & ~1};
        const qreal m = cellStyle.mult();
        const int rows = n.size, cols = n.cols;
        std::vector<TexBox> cells;
        cells.reserve(size_t(rows * cols));
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                cells.push_back(list(n.lists[size_t(r * cols + c)], cellStyle, aligned && (c % 2 == 1)));
        const qreal stretch = cases ? 1.2 : 1.0;
        const qreal skip = stretch * 1.2 * m;
        const qreal jot = aligned ? 0.25 * m : 0;
        std::vector<qreal> colWidth(size_t(cols), 0), rowHeight(size_t(rows), 0), rowDepth(size_t(rows), 0);
        for (int r = 0; r < rows; ++r) {
            rowHeight[r] = 0.7 * skip;
            rowDepth[r] = 0.3 * skip;
            for (int c = 0; c < cols; ++c) {
                const TexBox &b = cells[size_t(r * cols + c)];
                colWidth[c] = std::max(colWidth[c], b.width);
                rowHeight[r] = std::max(rowHeight[r], b.height);
                rowDepth[r] = std::max(rowDepth[r], b.depth);
            }
        }
        auto align = [&](int c) -> QChar {
            switch (n.arrayKind) {
            case TexNode::ArrayKind::Matrix: return QLatin1Char('c');
            case TexNode::ArrayKind::Cases: return QLatin1Char('l');
            case TexNode::ArrayKind::Aligned: return c % 2 == 0 ? QLatin1Char('r') : QLatin1Char('l');
            case TexNode::ArrayKind::Array: return n.aligns[c];
            }
            return QLatin1Char('c');
        };
        auto gapBefore = [&](int c) -> qreal {
            if (n.arrayKind == TexNode::ArrayKind::Array)
                return c == 0 ? 0.5 * m : 1.0 * m;
            if (c == 0)
                return 0;
            if (aligned)
                return c % 2 == 1 ? 0 : 1.0 * m;
            return 1.0 * m;
        };
        std::vector<qreal> colX(size_t(cols), 0);
        qreal x = 0;
        for (int c = 0; c < cols; ++c) {
            x += gapBefore(c);
            colX[c] = x;
            x += colWidth[c];
        }
        if (n.arrayKind == TexNode::ArrayKind::Array)
            x += 0.5 * m;
        const qreal width = x;
        // Rows whose contents outgrow the baseline skip keep a small gap (TeX's \lineskip).
        std::vector<qreal> gapAfter(size_t(rows), 0);
        for (int r = 0; r + 1 < rows; ++r)
            gapAfter[r] = jot + (rowDepth[r] + rowHeight[r + 1] > skip ? 0.1 * m : 0);
        qreal total = 0;
        for (int r = 0; r < rows; ++r)
            total += rowHeight[r] + rowDepth[r] + gapAfter[r];
        const qreal axis = outer.p(&FontParams::axisHeight);
        const qreal top = -(axis + total / 2);
        TexBox body;
        body.width = width;
        qreal y = top;
        for (int r = 0; r < rows; ++r) {
            y += rowHeight[r];
            for (int c = 0; c < cols; ++c) {
                const TexBox &b = cells[size_t(r * cols + c)];
                const QChar a = align(c);
                const qreal cx = a == QLatin1Char('l') ? colX[c]
                               : a == QLatin1Char('r') ? colX[c] + colWidth[c] - b.width
                                                       : colX[c] + (colWidth[c] - b.width) / 2;
                body.place(b, cx, y);
            }
            y += rowDepth[r] + gapAfter[r];
        }
        body.height = std::max(body.height, -top);
        body.depth = std::max(body.depth, total + top);
        if (n.text.isEmpty() && n.text2.isEmpty())
            return body;
        const qreal size = fenceSize(body, outer);
        TexBox left = delimiter(firstChar(n.text), size, outer);
        TexBox right = delimiter(firstChar(n.text2), size, outer);
        const qreal pad = cases ? 0.17 * m : 0.1 * m;
        TexBox out;
        out.place(left, 0, 0);
        out.place(body, left.width + pad, 0);
        out.place(right, left.width + 2 * pad + width, 0);
        out.width = left.width + 2 * pad + width + right.width;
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
    if (!TexFonts::instance().available())
        throw TexParseError("math fonts are not available");
    Layout layout;
    return layout.list(list, Style{mode == TexStyleMode::Display ? 0 : 2});
}

TexBox layoutTex(const QString &source, TexStyleMode mode)
{
    return layoutTexList(parseTex(source), mode);
}
