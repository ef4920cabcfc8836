/*
 * Splits an answer into code, bold, math and plain text and turns it into styled spans. Code zones
 * and paragraph breaks are found over the whole text first; Scanner then walks it from left to
 * right and consults them to emit gapless pieces. Those pieces feed three consumers: the segment
 * list, the span list and the search for a cut in a growing text. Positions throughout are indexes
 * into the same string, and ranges are half-open.
 */
#include "ui/widgets/markdown_math.h"

#include <algorithm>

namespace markdown_math_detail {

namespace {

struct DelimiterPair {
    const char16_t *open;
    const char16_t *close;
    bool display;
};

// Tried in this order at one position, so "$$" wins over "$".
constexpr DelimiterPair kPairs[] = {
    {u"\\(", u"\\)", false},
    {u"\\[", u"\\]", true},
    {u"$$", u"$$", true},
    {u"$", u"$", false},
};

// rawText and displayMode keep their defaults, so two text spans compare equal as soon as text and
// style agree.
InlineSpan textSpan(const QString &text, const MathTextStyle &style)
{
    InlineSpan span;
    span.kind = InlineSpan::Kind::text;
    span.text = text;
    span.style = style;
    return span;
}

// The line feed is left out because findParagraphBreaks steps over blanks to reach it. The
// carriage return is in, so an empty line ending in CR LF still counts as blank.
bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r');
}

} // namespace

// Looks one character back and does not count backslashes, so a dollar after two of them is
// escaped too. The index may equal the text's length, since only the character before it is read.
bool isEscaped(const QString &text, int index)
{
    return index > 0 && text.at(index - 1) == QLatin1Char('\\');
}

// A negative start is taken as 0. In "a $$x$$" the scan stops at 2, the two backslash pairs fail,
// and "$$" matches with displayMode true before "$" is tried.
std::optional<DelimiterMatch> findNextDelimiter(const QString &text, int from)
{
    const int n = int(text.size());
    for (int i = std::max(0, from); i < n; ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\\') && c != QLatin1Char('$'))
            continue;
        for (const DelimiterPair &pair : kPairs) {
            const QStringView open(pair.open);
            // mid() stops at the end of the text, so a two-character opener cannot match on a lone
            // last character.
            if (QStringView(text).mid(i, open.size()) != open)
                continue;
            // An escaped opener is skipped; the scan goes on one character later.
            if (isEscaped(text, i))
                break;
            return DelimiterMatch{i, open.toString(), QStringView(pair.close).toString(), pair.display};
        }
    }
    return std::nullopt;
}

// Returns where the closer begins, not where it ends. The backslash closers are taken at their
// first occurrence, while dollar closers are passed over when escaped: in "$a\$b$" the search from
// 1 rejects the dollar at 3 and returns 5.
std::optional<int> findEndDelimiter(const QString &text, const DelimiterMatch &match, int from, int limit)
{
    const int n = int(text.size());
    if (limit < 0 || limit > n)
        limit = n;
    const int closeLen = int(match.close.size());
    // Takes the raw search result, so -1 for not found is refused here too. A closer past the
    // limit ends the search, as any later one lies further still.
    auto within = [&](qsizetype idx) { return idx >= 0 && idx + closeLen <= limit; };
    if (match.close == QLatin1String("\\)") || match.close == QLatin1String("\\]")) {
        const qsizetype idx = text.indexOf(match.close, from);
        return within(idx) ? std::optional<int>(int(idx)) : std::nullopt;
    }
    const bool single = match.close == QLatin1String("$");
    int pos = from;
    for (;;) {
        const qsizetype found = text.indexOf(match.close, pos);
        if (!within(found))
            return std::nullopt;
        const int idx = int(found);
        if (isEscaped(text, idx)) {
            // An escaped "$$" is passed whole, so its second dollar cannot begin the next match.
            pos = idx + closeLen;
            continue;
        }
        if (single) {
            // Answers before the look-ahead below, which would read past the end of the text.
            if (idx == n - 1)
                return idx;
            // A dollar followed by another belongs to a "$$" and does not close a single one. In
            // "$a$$b$" the pair at 2 is passed and the formula closes at 5. The look-ahead goes by
            // the text, not by the limit.
            if (text.at(idx + 1) == QLatin1Char('$')) {
                pos = idx + 2;
                continue;
            }
        }
        return idx;
    }
}

// Returns the text's length when neither mark is left, so callers can take a minimum without
// testing for a missing result.
int nextSpecialIndex(const QString &text, int from)
{
    const qsizetype bold = text.indexOf(QLatin1String("**"), from);
    const qsizetype code = text.indexOf(QLatin1Char('`'), from);
    if (bold < 0 && code < 0)
        return int(text.size());
    if (bold < 0)
        return int(code);
    if (code < 0)
        return int(bold);
    return int(std::min(bold, code));
}

// The result is ascending, which the binary searches over it need. "a\n \nb" gives one break at 1;
// "a\n\n\nb" gives 1 and 2, since the middle line feed ends one blank line and begins the next.
std::vector<int> findParagraphBreaks(const QString &text)
{
    std::vector<int> breaks;
    const int n = int(text.size());
    for (int i = 0; i < n; ++i) {
        if (text.at(i) != QLatin1Char('\n'))
            continue;
        int j = i + 1;
        while (j < n && isBlank(text.at(j)))
            ++j;
        if (j < n && text.at(j) == QLatin1Char('\n')) {
            breaks.push_back(i);
            i = j - 1;  // the second line feed may begin the next blank line
        }
    }
    return breaks;
}

// Each pair holds the line's start and the index of its line feed, or the text's length on the
// last line. Characters after the three backticks do not matter, so a fence line naming a language
// counts as well.
std::vector<std::pair<int, int>> findFenceLines(const QString &text)
{
    std::vector<std::pair<int, int>> lines;
    const int n = int(text.size());
    for (int lineStart = 0; lineStart < n;) {
        qsizetype lineEnd = text.indexOf(QLatin1Char('\n'), lineStart);
        if (lineEnd < 0)
            lineEnd = n;
        int i = lineStart;
        while (i < lineEnd && (text.at(i) == QLatin1Char(' ') || text.at(i) == QLatin1Char('\t')))
            ++i;
        if (QStringView(text).mid(i, 3) == u"```")
            lines.emplace_back(lineStart, int(lineEnd));
        lineStart = int(lineEnd) + 1;
    }
    return lines;
}

// Fences are settled before backtick spans, and spans are searched only in the gaps, so a backtick
// inside a block cannot pair with one outside. The zones come out ascending and without overlap,
// which Scanner's binary search relies on.
std::vector<CodeZone> findCodeZones(const QString &text)
{
    const int n = int(text.size());
    const std::vector<int> breaks = findParagraphBreaks(text);
    auto paragraphEnd = [&](int pos) {
        const auto it = std::lower_bound(breaks.begin(), breaks.end(), pos);
        return it == breaks.end() ? n : *it;
    };

    // Fence lines pair up in order; a last one without a partner is ordinary text.
    std::vector<CodeZone> fences;
    // -1 means no block is open. With three fence lines the first two form a zone and the third is
    // left to the backtick search.
    int openStart = -1;
    for (const auto &[lineStart, lineEnd] : findFenceLines(text)) {
        if (openStart < 0) {
            openStart = lineStart;
        } else {
            fences.push_back(CodeZone{openStart, lineEnd, true});
            openStart = -1;
        }
    }

    std::vector<CodeZone> zones;
    int from = 0;
    auto spansBetween = [&](int start, int end) {
        for (int i = start; i < end; ++i) {
            if (text.at(i) != QLatin1Char('`'))
                continue;
            // The partner must lie in the same paragraph and before the next fence. When it does
            // not, the loop moves on by one character, so later backticks can still pair.
            const int limit = std::min(end, paragraphEnd(i));
            const qsizetype close = text.indexOf(QLatin1Char('`'), i + 1);
            if (close < 0 || close >= limit)
                continue;
            zones.push_back(CodeZone{i, int(close) + 1, false});
            // The loop's increment then steps past the closing backtick, which therefore cannot
            // open another span.
            i = int(close);
        }
    };
    for (const CodeZone &fence : fences) {
        spansBetween(from, fence.start);
        zones.push_back(fence);
        from = fence.end;
    }
    spansBetween(from, n);
    return zones;
}

// Nothing is added at the very start of the list. Of two display formulas in a row, the second
// finds the line feed appended after the first and adds none.
void ensureLineBreak(QList<InlineSpan> &spans, const MathTextStyle &baseStyle)
{
    if (spans.isEmpty())
        return;
    const InlineSpan &last = spans.back();
    if (last.kind == InlineSpan::Kind::text && last.text.endsWith(QLatin1Char('\n')))
        return;
    spans.append(textSpan(QStringLiteral("\n"), baseStyle));
}

InlineSpan buildMathSpan(const InlineSegment &segment, const MathTextStyle &baseStyle)
{
    InlineSpan span;
    span.kind = InlineSpan::Kind::math;
    span.text = segment.content;
    span.rawText = segment.rawText;
    span.displayMode = segment.displayMode;
    span.style = baseStyle;
    return span;
}

} // namespace markdown_math_detail

using namespace markdown_math_detail;

namespace {

// One piece of an answer, in order; the pieces cover the text without gaps.
struct Piece {
    enum class Kind {
        text,       // plain characters
        mark,       // "**" or "`" without a partner, shown as typed
        opener,     // a math opener without a closer, shown as typed
        code,       // a backtick span, backticks included
        fence,      // a fenced block, fence lines included
        boldOpen,   // the marks of a bold pair
        boldClose,
        math,
    };
    Kind kind = Kind::text;
    // Half-open range in the scanned text: end is one past the last character.
    int start = 0;
    int end = 0;
    // Also set on the two marks of a bold pair, though these give no text of their own.
    bool bold = false;
    InlineSegment math;
};

// Meant for one run: run() moves the pieces out. It holds the text by reference, so the string
// must outlive it. The cached searches below are correct only because scan() moves forward and
// never returns to an earlier position.
class Scanner {
public:
    explicit Scanner(const QString &text)
        : m_text(text), m_n(int(text.size())), m_zones(findCodeZones(text)), m_breaks(findParagraphBreaks(text))
    {
    }

    std::vector<Piece> run()
    {
        scan(0, m_n, false);
        return std::move(m_pieces);
    }

private:
    const QString &m_text;
    const int m_n;
    const std::vector<CodeZone> m_zones;
    const std::vector<int> m_breaks;
    std::vector<Piece> m_pieces;
    // Next positions of each kind of mark, searched once and reused until passed,
    // so a long answer is not searched to its end once per piece.
    int m_nextOpenerFrom = -1;
    std::optional<DelimiterMatch> m_opener;
    int m_nextMark = -1;

    void add(Piece::Kind kind, int start, int end, bool bold) { m_pieces.push_back(Piece{kind, start, end, bold, {}}); }

    int paragraphEnd(int pos) const
    {
        const auto it = std::lower_bound(m_breaks.begin(), m_breaks.end(), pos);
        return it == m_breaks.end() ? m_n : *it;
    }

    // The first zone that ends after pos.
    size_t zoneAfter(int pos) const
    {
        // Zone ends ascend, so the search can be binary. A position equal to a zone's end is
        // already outside it.
        const auto it = std::upper_bound(m_zones.begin(), m_zones.end(), pos,
                                         [](int p, const CodeZone &z) { return p < z.end; });
        return size_t(it - m_zones.begin());
    }

    // Backtick spans are skipped here because a bold pair may run across them but not across a
    // fenced block.
    int nextFenceStart(int pos) const
    {
        for (size_t z = zoneAfter(pos); z < m_zones.size(); ++z)
            if (m_zones[z].fence)
                return m_zones[z].start;
        return m_n;
    }

    bool insideZone(int pos) const
    {
        const size_t z = zoneAfter(pos);
        return z < m_zones.size() && m_zones[z].start <= pos;
    }

    // A search from 5 that found an opener at 20 answers every position from 5 to 20; position 21
    // searches again. An empty result also holds for all later positions, so a text without
    // further math is searched to its end once.
    std::optional<DelimiterMatch> openerFrom(int pos)
    {
        if (m_nextOpenerFrom < 0 || pos < m_nextOpenerFrom || (m_opener && pos > m_opener->start)) {
            m_opener = findNextDelimiter(m_text, pos);
            m_nextOpenerFrom = pos;
        }
        return m_opener;
    }

    // When no mark is left the stored value is the text's length, which no position in the scan
    // exceeds, so the search is not repeated.
    int nextMark(int pos)
    {
        if (m_nextMark < pos)
            m_nextMark = nextSpecialIndex(m_text, pos);
        return m_nextMark;
    }

    // The closing "**" of a pair opened before `from`: outside code, before `limit`.
    std::optional<int> boldClose(int from, int limit) const
    {
        int pos = from;
        for (;;) {
            const qsizetype idx = m_text.indexOf(QLatin1String("**"), pos);
            if (idx < 0 || idx + 2 > limit)
                return std::nullopt;
            // Both stars are tested, and after a miss the search moves on by one. In "**a `**`
            // b**" the pair at 5 lies in the zone from 4 to 8, so the one at 10 closes.
            if (!insideZone(int(idx)) && !insideZone(int(idx) + 1))
                return int(idx);
            pos = int(idx) + 1;
        }
    }

    // Covers the range from `from` to `to` with pieces. The order of the tests sets the
    // precedence: code zone, bold mark, lone backtick, math, then plain text. Each branch moves
    // pos forward, which ends the loop.
    void scan(int from, int to, bool bold)
    {
        int pos = from;
        while (pos < to) {
            const size_t z = zoneAfter(pos);
            const int zoneStart = z < m_zones.size() ? std::min(m_zones[z].start, to) : to;
            if (z < m_zones.size() && m_zones[z].start == pos) {
                const CodeZone &zone = m_zones[z];
                add(zone.fence ? Piece::Kind::fence : Piece::Kind::code, pos, zone.end, bold);
                pos = zone.end;
                continue;
            }
            if (QStringView(m_text).mid(pos, 2) == u"**") {
                const int limit = std::min({to, paragraphEnd(pos), nextFenceStart(pos)});
                // Bold does not nest: within a pair no closer is looked for, so the recursion
                // below goes one level deep.
                const auto close = bold ? std::nullopt : boldClose(pos + 2, limit);
                if (!close) {
                    add(Piece::Kind::mark, pos, pos + 2, bold);
                    pos += 2;
                    continue;
                }
                add(Piece::Kind::boldOpen, pos, pos + 2, true);
                scan(pos + 2, *close, true);
                add(Piece::Kind::boldClose, *close, *close + 2, true);
                pos = *close + 2;
                continue;
            }
            // A backtick with a partner would have begun a zone and been taken above, so this one
            // is shown as typed.
            if (m_text.at(pos) == QLatin1Char('`')) {
                add(Piece::Kind::mark, pos, pos + 1, bold);
                ++pos;
                continue;
            }
            const auto opener = openerFrom(pos);
            if (opener && opener->start == pos) {
                const int openLen = int(opener->open.size());
                // Math never reaches into code, and a single "$" stays in its paragraph.
                int limit = zoneStart;
                // zoneStart is already held to `to`, so a formula inside bold closes before the
                // pair's end marks. The other openers may reach across blank lines.
                if (opener->open == QLatin1String("$"))
                    limit = std::min(limit, paragraphEnd(pos));
                const auto end = findEndDelimiter(m_text, *opener, pos + openLen, limit);
                if (!end) {
                    // Only the opener itself is passed. What follows is scanned as usual, so bold,
                    // code and other formulas after it still take effect.
                    add(Piece::Kind::opener, pos, pos + openLen, bold);
                    pos += openLen;
                    continue;
                }
                const int closeEnd = *end + int(opener->close.size());
                Piece piece{Piece::Kind::math, pos, closeEnd, bold, {}};
                // For "\(x\)" at 0, openLen is 2, the closer begins at 3 and closeEnd is 5: the
                // content is the one character at 2, the raw text all five.
                piece.math = InlineSegment{m_text.mid(pos + openLen, *end - pos - openLen), InlineSegmentType::math,
                                           m_text.mid(pos, closeEnd - pos), opener->displayMode};
                m_pieces.push_back(std::move(piece));
                pos = closeEnd;
                continue;
            }
            // Plain text runs to the nearest zone, mark, opener or the range's end. Anything
            // beginning at pos itself was handled above, so the run is not empty.
            int next = std::min(zoneStart, nextMark(pos));
            if (opener)
                next = std::min(next, opener->start);
            next = std::min(next, to);
            add(Piece::Kind::text, pos, next, bold);
            pos = next;
        }
    }
};

} // namespace

// Only math and unclosed openers split the text; bold marks and code stay in the text segments as
// typed. Joining the rawText of all segments gives the input back.
QList<InlineSegment> tokenizeInlineSegments(const QString &text)
{
    QList<InlineSegment> segments;
    auto addText = [&](int start, int end) {
        if (end > start) {
            const QString s = text.mid(start, end - start);
            segments.append(InlineSegment{s, InlineSegmentType::text, s, false});
        }
    };
    int textStart = 0;
    // run() returns its vector by value, so the loop keeps the pieces alive after the temporary
    // Scanner is gone.
    for (const Piece &piece : Scanner(text).run()) {
        if (piece.kind == Piece::Kind::math) {
            addText(textStart, piece.start);
            segments.append(piece.math);
            textStart = piece.end;
        } else if (piece.kind == Piece::Kind::opener) {
            // An unclosed opener is a text piece of its own, as typed.
            addText(textStart, piece.start);
            addText(piece.start, piece.end);
            textStart = piece.end;
        }
    }
    addText(textStart, int(text.size()));
    return segments;
}

namespace {

// The spans of the pieces in order. A text piece running across `cut` (when
// above 0) is split there, and `spansBeforeCut` tells how many spans lie
// before it.
QList<InlineSpan> spansOfPieces(const QString &text, const std::vector<Piece> &pieces, const MathTextStyle &baseStyle,
                                const MathTextStyle &codeStyle, int cut = 0, qsizetype *spansBeforeCut = nullptr)
{
    MathTextStyle boldStyle = baseStyle;
    boldStyle.fontWeight = 600;
    QList<InlineSpan> spans;
    // Inside a bold pair its text runs join into one span, backticks and all.
    bool joinBold = false;
    // joinBold is true only while the last span is a bold run of the open pair, so back() is then
    // the right span to extend. "**a `b` c**" thus becomes one span of weight 600, while plain
    // runs are appended separately.
    auto addText = [&](const QString &s, bool bold) {
        if (bold && joinBold) {
            spans.back().text += s;
            return;
        }
        spans.append(textSpan(s, bold ? boldStyle : baseStyle));
        joinBold = bold;
    };
    // Without a cut nothing is counted, and the caller's spansBeforeCut keeps its value.
    bool counted = cut <= 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece &piece = pieces[i];
        if (!counted && piece.start >= cut) {
            counted = true;
            if (spansBeforeCut)
                *spansBeforeCut = spans.size();
        }
        const MathTextStyle &style = piece.bold ? boldStyle : baseStyle;
        switch (piece.kind) {
        case Piece::Kind::text:
            if (!counted && piece.end > cut) {
                // The cut lies in a paragraph break, outside any bold pair.
                addText(text.mid(piece.start, cut - piece.start), false);
                counted = true;
                if (spansBeforeCut)
                    *spansBeforeCut = spans.size();
                addText(text.mid(cut, piece.end - cut), false);
                break;
            }
            addText(text.mid(piece.start, piece.end - piece.start), piece.bold);
            break;
        case Piece::Kind::mark:
        case Piece::Kind::opener:
        case Piece::Kind::fence:
            addText(text.mid(piece.start, piece.end - piece.start), piece.bold);
            break;
        case Piece::Kind::code:
            if (piece.bold) {
                addText(text.mid(piece.start, piece.end - piece.start), true);
            } else {
                // Drops the two backticks. A zone holds at least both of them, so the length is
                // never negative; a pair with nothing between gives an empty code span.
                spans.append(textSpan(text.mid(piece.start + 1, piece.end - piece.start - 2), codeStyle));
                joinBold = false;
            }
            break;
        case Piece::Kind::boldOpen:
            joinBold = false;
            // "****" has no text piece between its marks; this gives it one empty bold span.
            if (i + 1 < pieces.size() && pieces[i + 1].kind == Piece::Kind::boldClose)
                addText(QString(), true);
            break;
        case Piece::Kind::boldClose:
            joinBold = false;
            break;
        case Piece::Kind::math: {
            joinBold = false;
            const InlineSegment &segment = piece.math;
            // A formula of nothing but white space has no TeX to set, so its source is shown,
            // delimiters included.
            if (segment.content.trimmed().isEmpty()) {
                spans.append(textSpan(segment.rawText, style));
                break;
            }
            if (!segment.displayMode) {
                spans.append(buildMathSpan(segment, style));
                break;
            }
            // A display formula gets a line to itself: "a\[x\]b" becomes "a", a line feed, the
            // formula, a line feed and "b". Right after a cut nothing is added, as the text before
            // it ends in a line feed, so the rest gives the same spans when built alone.
            ensureLineBreak(spans, style);
            spans.append(buildMathSpan(segment, style));
            spans.append(textSpan(QStringLiteral("\n"), style));
            break;
        }
        }
    }
    // Reached when the cut is the end of the text, as in "a\n\n" with a cut of 3: no piece starts
    // there or runs across it, so all spans lie before it.
    if (!counted && spansBeforeCut)
        *spansBeforeCut = spans.size();
    return spans;
}

// The last place where a growing text may be cut (see GrowingInlineSpans); 0
// when there is none.
int growingCut(const QString &text, const std::vector<Piece> &pieces)
{
    // Nothing at or after an opener that later text may still close.
    int limit = int(text.size());
    for (const Piece &piece : pieces) {
        if (piece.kind == Piece::Kind::opener && text.at(piece.start) == QLatin1Char('$')
            && piece.end - piece.start == 1)
            continue; // a single "$" ends with its paragraph
        // Pieces are in text order, so the first such opener is the tightest limit.
        if (piece.kind == Piece::Kind::opener) {
            limit = piece.start;
            break;
        }
    }
    // Nor at or after a fence line that has no partner yet.
    const std::vector<std::pair<int, int>> fences = findFenceLines(text);
    // Fence lines pair up in order, as in findCodeZones, so with an odd count it is the last one
    // that stays open.
    if (fences.size() % 2 == 1)
        limit = std::min(limit, fences.back().first);
    // The start of the line after the last blank line before the limit,
    // unless it lies inside a formula or code.
    const std::vector<int> breaks = findParagraphBreaks(text);
    // Walks back from the last break, so the first place that passes is the latest one and leaves
    // the least text to build again.
    for (auto it = breaks.rbegin(); it != breaks.rend(); ++it) {
        // For "a\n \nb" the break is at 1: c starts at 2, stops at the line feed at 3 and ends at
        // 4, the start of the next line. A break has a second line feed, so c does not pass the
        // text's length.
        int c = *it + 1;
        while (c < int(text.size()) && text.at(c) != QLatin1Char('\n'))
            ++c;
        ++c; // past the line feed that ends the blank line
        if (c > limit)
            continue;
        // Both comparisons are strict: a cut on the border between two pieces is allowed. Text
        // pieces are exempt because spansOfPieces can split them.
        const auto inside = std::find_if(pieces.begin(), pieces.end(), [c](const Piece &p) {
            return p.start < c && c < p.end && p.kind != Piece::Kind::text;
        });
        if (inside == pieces.end())
            return c;
    }
    return 0;
}

} // namespace

// Passes no cut, so a text run is not split here as it may be in buildGrowingInlineSpans.
QList<InlineSpan> buildInlineSpans(const QString &text, const MathTextStyle &baseStyle,
                                   const MathTextStyle &codeStyle)
{
    return spansOfPieces(text, Scanner(text).run(), baseStyle, codeStyle);
}

GrowingInlineSpans buildGrowingInlineSpans(const QString &text, const MathTextStyle &baseStyle,
                                           const MathTextStyle &codeStyle)
{
    const std::vector<Piece> pieces = Scanner(text).run();
    GrowingInlineSpans result;
    // Must come before the spans are built, since they are split and counted at this cut. Both
    // steps use the same pieces and so agree on where it lies.
    result.cut = growingCut(text, pieces);
    result.spans = spansOfPieces(text, pieces, baseStyle, codeStyle, result.cut, &result.spansBeforeCut);
    return result;
}

MathTextStyle codeStyleFor(const MathTextStyle &baseStyle)
{
    MathTextStyle code = baseStyle;
    code.fontFamilies = {QStringLiteral("Cascadia Mono"), QStringLiteral("Consolas"), QStringLiteral("Courier New"),
                         QStringLiteral("monospace")};
    // A base size of 0 is counted as 14 and gives 13; a base of 16 gives 15. Weight and colour
    // carry over from the base style.
    code.fontSize = (baseStyle.fontSize > 0 ? baseStyle.fontSize : 14.0) - 1.0;
    return code;
}
