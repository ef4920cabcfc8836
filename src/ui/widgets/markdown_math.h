#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// Tutor answers as text with TeX math, bold ("**") and inline code (backticks).
// Code comes first: lines between two fence lines (three backticks at a line
// start) and backtick code spans show as typed, and math is searched only
// outside them. A bold pair may enclose math; neither a bold pair nor a
// single-"$" formula reaches past its paragraph (a blank line ends it).
// Every index and length counts UTF-16 code units.

enum class InlineSegmentType { text, math };

struct InlineSegment {
    QString content;    // text piece: the text; math piece: the TeX between the delimiters, untrimmed
    InlineSegmentType type = InlineSegmentType::text;
    QString rawText;    // math piece: the whole source with delimiters; text piece: the content
    bool displayMode = false;

    bool operator==(const InlineSegment &) const = default;
};

// A text style as the view applies it; an empty family list and a size of 0 mean "inherit".
struct MathTextStyle {
    QStringList fontFamilies;  // first the family, then its fallbacks in order
    qreal fontSize = 0;
    int fontWeight = 400;
    QColor color;

    bool operator==(const MathTextStyle &) const = default;
};

struct InlineSpan {
    enum class Kind { text, math };
    Kind kind = Kind::text;
    QString text;          // text span: the text; math span: the TeX content
    MathTextStyle style;
    QString rawText;       // math span: the source with delimiters, shown when the TeX does not parse
    bool displayMode = false;

    bool operator==(const InlineSpan &) const = default;
};

QList<InlineSegment> tokenizeInlineSegments(const QString &text);
QList<InlineSpan> buildInlineSpans(const QString &text, const MathTextStyle &baseStyle,
                                   const MathTextStyle &codeStyle);

// The spans of a text that grows at its end (a streamed answer), with the
// last place where it may be cut: the start of a line after a blank line
// outside code and math, with every fence line before it paired and no
// "$$", "\(" or "\[" before it left open. Whatever is appended later, the
// spans before the cut stay as they are, and those after it are the spans of
// the rest tokenized alone. A text span running across the cut is split
// there; the text shown is the same.
struct GrowingInlineSpans {
    QList<InlineSpan> spans;
    int cut = 0;                // 0: no such place yet
    qsizetype spansBeforeCut = 0;
};
GrowingInlineSpans buildGrowingInlineSpans(const QString &text, const MathTextStyle &baseStyle,
                                           const MathTextStyle &codeStyle);

// The code style derived from a base style: a monospace face 1 smaller.
MathTextStyle codeStyleFor(const MathTextStyle &baseStyle);

namespace markdown_math_detail {

struct DelimiterMatch {
    int start = 0;
    QString open;
    QString close;
    bool displayMode = false;
};

// A stretch of code found before anything else: a fenced block or a backtick span.
struct CodeZone {
    int start = 0;
    int end = 0;  // one past the closing fence line's last character, or past the closing backtick
    bool fence = false;

    bool operator==(const CodeZone &) const = default;
};

std::optional<DelimiterMatch> findNextDelimiter(const QString &text, int from);
// A closing delimiter must end at or before `limit` (the text's end when negative).
std::optional<int> findEndDelimiter(const QString &text, const DelimiterMatch &match, int from, int limit = -1);
bool isEscaped(const QString &text, int index);
int nextSpecialIndex(const QString &text, int from);
std::vector<CodeZone> findCodeZones(const QString &text);
// Where each blank line begins (its first line feed), in order.
std::vector<int> findParagraphBreaks(const QString &text);
void ensureLineBreak(QList<InlineSpan> &spans, const MathTextStyle &baseStyle);
InlineSpan buildMathSpan(const InlineSegment &segment, const MathTextStyle &baseStyle);

} // namespace markdown_math_detail
