#pragma once

#include "ui/tex/tex_fonts.h"

#include <QColor>
#include <QString>

#include <stdexcept>
#include <vector>

// TeX math as the tutors write it, parsed into a math list.

enum class TexAtom : quint8 { Ord, Op, Bin, Rel, Open, Close, Punct, Inner };

// Which alphabet a symbol is drawn from; fixed by the font command around it.
enum class TexVariant : quint8 { Default, Roman, Bold, Italic, BoldItalic, Blackboard, Calligraphic, Fraktur, Sans, Typewriter, Script };

struct TexNode;
using TexList = std::vector<TexNode>;

struct TexNode {
    enum class Kind : quint8 {
        Symbol,     // one character; text = the character, font = its face
        Group,      // a braced sub-list laid out as one ord atom; lists[0]
        Scripts,    // lists[0] base (0 or 1 node), lists[1] sup, lists[2] sub; flags: hasSup, hasSub
        Fraction,   // lists[0] num, lists[1] den; flag bar; text/text2 = delimiters; style forced
        Radical,    // lists[0] body, lists[1] index (may be empty)
        Accent,     // lists[0] base; text = accent character or a keyword for rules/arrows
        LeftRight,  // lists[0] body; text = left delimiter, text2 = right delimiter
        BigDelim,   // text = delimiter, size 1..4
        Operator,   // big operator symbol (text, font) or named (text, isName); limits mode
        Space,      // amount in em (mu already converted by 1/18)
        StyleChange,// style = 0 display, 1 text, 2 script, 3 scriptscript
        Text,       // text run in a text font (\text and friends), font = face
        Array,      // cells in lists (row-major), rows x cols; text/text2 delimiters
        Negated,    // lists[0] = the relation or symbol that \not crosses
        OverUnder,  // lists[0] base, lists[1] over, lists[2] under (\overset, \underset, \stackrel)
        Phantom,    // lists[0]; laid out for size, drawn invisible
        Middle,     // \middle inside \left ... \right; text = delimiter
        Boxed,      // lists[0] framed
        XArrow,     // extensible arrow; text = arrow character in `font`, lists[0] above, lists[1] below
        Brace,      // \overbrace (flag) or \underbrace of lists[0]; takes its label as a limit
        Cancel,     // lists[0] struck through; size 1 = /, 2 = \, 3 = both
        Color,      // lists[0] drawn in `color`; spacing as if the list stood in place
        Tag,        // an equation tag; lists[0] its text, parentheses included
        TextMath,   // math inside \text: lists[0], never larger than text style
    };
    enum class Limits : quint8 { Default, Limits, NoLimits };
    // Gather: centred rows in display style (gather, gathered, equation); Lines: rows of a
    // top-level line break in the formula's own style; Multline: first row left, last right;
    // Sub: \substack rows in the style around them.
    enum class ArrayKind : quint8 { Matrix, Cases, Aligned, Array, Gather, Lines, Multline, Sub };

    Kind kind = Kind::Symbol;
    TexAtom atom = TexAtom::Ord;
    TexFont font = TexFont::MainRegular;
    Limits limits = Limits::Default;
    ArrayKind arrayKind = ArrayKind::Matrix;
    bool flag = false;       // fraction bar / operator is a name / scripts has sup
    bool flag2 = false;      // scripts has sub / array row gap
    int style = -1;          // forced style for fractions, or the style of StyleChange
    int size = 0;            // BigDelim size, array rows
    int cols = 0;            // array columns
    qreal amount = 0;        // Space in em
    QString text;
    QString text2;
    qreal amount2 = 0;       // Space: the amount outside display style, when flag is set
    QRgb color = 0;          // Color
    QString aligns;          // array column alignments, one of 'l', 'c', 'r' per column
    std::vector<TexList> lists;
    std::vector<qreal> rowGaps;   // array: extra space after each row (\\[4pt]), in em
    std::vector<quint8> hlines;   // array: \hline count above each row, and one more below the last
    std::vector<quint8> vlines;   // array: vertical bars before each column, and one more after the last
};

struct TexParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws TexParseError for anything it does not support; never returns half a list.
TexList parseTex(const QString &source);
