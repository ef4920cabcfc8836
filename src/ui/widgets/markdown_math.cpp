#include "ui/widgets/markdown_math.h"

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

InlineSpan textSpan(const QString &text, const MathTextStyle &style)
{
    InlineSpan span;
    span.kind = InlineSpan::Kind::text;
    span.text = text;
    span.style = style;
    return span;
}

} // namespace

bool isEscaped(const QString &text, int index)
{
    return index > 0 && text.at(index - 1) == QLatin1Char('\\');
}

std::optional<DelimiterMatch> findNextDelimiter(const QString &text, int from)
{
    const int n = int(text.size());
    for (int i = std::max(0, from); i < n; ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\\') && c != QLatin1Char('$'))
            continue;
        for (const DelimiterPair &pair : kPairs) {
            const QStringView open(pair.open);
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

std::optional<int> findEndDelimiter(const QString &text, const DelimiterMatch &match, int from)
{
    if (match.close == QLatin1String("\\)") || match.close == QLatin1String("\\]")) {
        const qsizetype idx = text.indexOf(match.close, from);
        return idx < 0 ? std::nullopt : std::optional<int>(int(idx));
    }
    const bool single = match.close == QLatin1String("$");
    int pos = from;
    for (;;) {
        const qsizetype found = text.indexOf(match.close, pos);
        if (found < 0)
            return std::nullopt;
        const int idx = int(found);
        if (isEscaped(text, idx)) {
            pos = idx + int(match.close.size());
            continue;
        }
        if (single) {
            if (idx == text.size() - 1)
                return idx;
            if (text.at(idx + 1) == QLatin1Char('$')) {
                pos = idx + 2;
                continue;
            }
        }
        return idx;
    }
}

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

QList<InlineSpan> parseTextSpans(const QString &text, const MathTextStyle &baseStyle,
                                 const MathTextStyle &codeStyle)
{
    QList<InlineSpan> spans;
    MathTextStyle boldStyle = baseStyle;
    boldStyle.fontWeight = 600;
    const int n = int(text.size());
    int pos = 0;
    while (pos < n) {
        if (QStringView(text).mid(pos, 2) == u"**") {
            const qsizetype close = text.indexOf(QLatin1String("**"), pos + 2);
            if (close >= 0) {
                spans.append(textSpan(text.mid(pos + 2, close - pos - 2), boldStyle));
                pos = int(close) + 2;
            } else {
                spans.append(textSpan(QStringLiteral("**"), baseStyle));
                pos += 2;
            }
            continue;
        }
        if (text.at(pos) == QLatin1Char('`')) {
            const qsizetype close = text.indexOf(QLatin1Char('`'), pos + 1);
            if (close >= 0) {
                spans.append(textSpan(text.mid(pos + 1, close - pos - 1), codeStyle));
                pos = int(close) + 1;
            } else {
                spans.append(textSpan(QStringLiteral("`"), baseStyle));
                pos += 1;
            }
            continue;
        }
        const int next = nextSpecialIndex(text, pos);
        spans.append(textSpan(text.mid(pos, next - pos), baseStyle));
        pos = next;
    }
    return spans;
}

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

QList<InlineSegment> tokenizeInlineSegments(const QString &text)
{
    QList<InlineSegment> segments;
    auto addText = [&](const QString &s) { segments.append(InlineSegment{s, InlineSegmentType::text, s, false}); };
    const int n = int(text.size());
    int cursor = 0;
    while (cursor < n) {
        const auto open = findNextDelimiter(text, cursor);
        if (!open)
            break;
        if (open->start > cursor)
            addText(text.mid(cursor, open->start - cursor));
        cursor = open->start + int(open->open.size());
        const auto end = findEndDelimiter(text, *open, cursor);
        if (!end) {
            // An unclosed opener stays as typed; a later opener can still start math.
            addText(open->open);
            continue;
        }
        const QString content = text.mid(cursor, *end - cursor);
        cursor = *end + int(open->close.size());
        segments.append(InlineSegment{content, InlineSegmentType::math, text.mid(open->start, cursor - open->start),
                                      open->displayMode});
    }
    if (cursor < n)
        addText(text.mid(cursor));
    return segments;
}

QList<InlineSpan> buildInlineSpans(const QString &text, const MathTextStyle &baseStyle,
                                   const MathTextStyle &codeStyle)
{
    QList<InlineSpan> spans;
    for (const InlineSegment &segment : tokenizeInlineSegments(text)) {
        if (segment.type == InlineSegmentType::text) {
            spans.append(parseTextSpans(segment.content, baseStyle, codeStyle));
            continue;
        }
        if (segment.content.trimmed().isEmpty()) {
            InlineSpan plain;
            plain.text = segment.rawText;
            plain.style = baseStyle;
            spans.append(plain);
            continue;
        }
        if (!segment.displayMode) {
            spans.append(buildMathSpan(segment, baseStyle));
            continue;
        }
        ensureLineBreak(spans, baseStyle);
        spans.append(buildMathSpan(segment, baseStyle));
        InlineSpan br;
        br.text = QStringLiteral("\n");
        br.style = baseStyle;
        spans.append(br);
    }
    return spans;
}

MathTextStyle codeStyleFor(const MathTextStyle &baseStyle)
{
    MathTextStyle code = baseStyle;
    code.fontFamilies = {QStringLiteral("Cascadia Mono"), QStringLiteral("Consolas"), QStringLiteral("Courier New"),
                         QStringLiteral("monospace")};
    code.fontSize = (baseStyle.fontSize > 0 ? baseStyle.fontSize : 14.0) - 1.0;
    return code;
}
