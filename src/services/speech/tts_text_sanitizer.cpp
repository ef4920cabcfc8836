/*
 * Turns Markdown text into one line of plain words that can be read aloud. sanitizeForTts runs the
 * steps: code and math are first cut out and replaced by numbered markers, the rest is parsed by
 * cmark-gfm and written out as plain text, then the markers are filled in again, math as spoken
 * words and code as it was. The order is essential, because the marker numbers index the two
 * segment lists that protectSegments built, and the Markdown parser must not see the cut-out text.
 * Blanks and line breaks may pile up in each step, since the final whitespace pass reduces every
 * run to one blank.
 */
#include "services/speech/tts_text_sanitizer.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <array>
#include <functional>
#include <vector>

namespace {

// Accepts ASCII letters only, unlike QChar::isLetter, which also takes accented and non-Latin
// letters. The end of a TeX command name is found with this test.
bool isLatinLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

bool isAsciiDigit(QChar c)
{
    const char16_t u = c.unicode();
    return u >= u'0' && u <= u'9';
}

// ---------------------------------------------------------------------------
// Protecting scan

bool isEscaped(const QString &s, qsizetype pos)
{
    // Backslashes pair up from the left, so the character is escaped only when an odd number
    // stands directly before it: "\$" is escaped, while in "\\$" the two backslashes form a pair
    // and the "$" counts.
    qsizetype backslashes = 0;
    for (qsizetype k = pos - 1; k >= 0 && s[k] == QLatin1Char('\\'); --k)
        ++backslashes;
    return backslashes % 2 == 1;
}

bool matchesAt(const QString &s, qsizetype i, QStringView token)
{
    // The length is tested first, so a token that would run past the end of the text is simply no
    // match.
    return i + token.size() <= s.size() && QStringView(s).mid(i, token.size()) == token;
}

// The first unescaped token from `from`; an escaped one is skipped and the
// search goes on two positions after it.
qsizetype findClosingToken(const QString &s, QStringView token, qsizetype from)
{
    qsizetype pos = from;
    while (pos < s.size()) {
        const qsizetype found = s.indexOf(token, pos);
        if (found < 0)
            return -1;
        if (!isEscaped(s, found))
            return found;
        // For the token "\]", the text "\\]" is a hit at its second backslash, which the first one
        // escapes; stepping over both characters of the token keeps the same place from being
        // found again.
        pos = found + 2;
    }
    return -1;
}

// The closing "$" of an inline math opener at i: unescaped and before the end
// of the line.
// Walks only up to the closing "$" or the line end, whichever comes first, so
// a long line of dollar signs is not walked again for each of them.
qsizetype findInlineDollarEnd(const QString &s, qsizetype i)
{
    for (qsizetype k = i + 1; k < s.size() && s[k] != QLatin1Char('\n'); ++k) {
        if (s[k] == QLatin1Char('$') && !isEscaped(s, k))
            return k;
    }
    return -1;
}

// Once a closing token is missing from some position on, it is missing from
// every later position too, so later openers of that kind are copied without
// searching again; this keeps the scan linear.
struct ClosingSearch {
    // The shortcut holds only while one object serves one kind of token and is asked with rising
    // positions, as the forward scan in protectSegments does.
    bool exhausted = false;

    template<typename Find>
    qsizetype find(Find &&search)
    {
        if (exhausted)
            return -1;
        const qsizetype found = search();
        if (found < 0)
            exhausted = true;
        return found;
    }
};

// ---------------------------------------------------------------------------
// Markdown rendering

QString literalOf(cmark_node *node)
{
    // cmark may return a null pointer for a node without literal text; that becomes an empty
    // string here.
    const char *literal = cmark_node_get_literal(node);
    return literal ? QString::fromUtf8(literal) : QString();
}

// The text content of a node's descendants as the element tree holds it:
// text, inline code and raw HTML; an image has no text content of its own
// (its description is an attribute), except when reading that description.
QString textContent(cmark_node *root, bool includeImages)
{
    QString out;
    cmark_iter *iter = cmark_iter_new(root);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        cmark_node *node = cmark_iter_get_node(iter);
        // Only the entering event counts, and the root is left out, so the result describes what
        // lies below it.
        if (ev != CMARK_EVENT_ENTER || node == root)
            continue;
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE:
        case CMARK_NODE_HTML_BLOCK:
        case CMARK_NODE_CODE_BLOCK:
        case CMARK_NODE_FOOTNOTE_REFERENCE:
            out += literalOf(node);
            break;
        case CMARK_NODE_SOFTBREAK:
            out += QLatin1Char('\n');
            break;
        case CMARK_NODE_IMAGE:
            // Moving the iterator to the image's exit event skips its children, which hold the
            // description. With includeImages set the walk goes on into them, and their text nodes
            // are added like any others.
            if (!includeImages)
                cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
            break;
        default:
            break;
        }
    }
    cmark_iter_free(iter);
    return out;
}

// Walks the parsed tree once and collects its text in m_buffer. The buffer is not cleared at the
// start of render, so each document needs a fresh instance, as markdownToPlainText uses one.
class MarkdownPlainTextRenderer {
public:
    QString render(cmark_node *document)
    {
        cmark_iter *iter = cmark_iter_new(document);
        cmark_event_type ev;
        while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
            cmark_node *node = cmark_iter_get_node(iter);
            if (ev == CMARK_EVENT_ENTER)
                enter(iter, node);
            else if (ev == CMARK_EVENT_EXIT)
                exit(node);
        }
        cmark_iter_free(iter);
        return m_buffer;
    }

private:
    void enter(cmark_iter *iter, cmark_node *node)
    {
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE:
        case CMARK_NODE_HTML_BLOCK:
        case CMARK_NODE_FOOTNOTE_REFERENCE:
            writeText(literalOf(node));
            break;
        case CMARK_NODE_SOFTBREAK:
            writeText(QStringLiteral("\n"));
            break;
        case CMARK_NODE_LINEBREAK:
            writeLineBreak();
            break;
        // The dash is written on entering the item, before its content. Numbered lists get the
        // same dash, since the list type is not looked at.
        case CMARK_NODE_ITEM:
            writeText(QStringLiteral("- "));
            break;
        // Blocks between closed backtick fences were already replaced by markers; indented blocks
        // and those fenced with tildes still arrive here. Their text mostly ends in a line break,
        // in which case writeLineBreak adds no second one.
        case CMARK_NODE_CODE_BLOCK:
            writeText(literalOf(node));
            writeLineBreak();
            break;
        case CMARK_NODE_LINK: {
            // Images do not count as link text, so a link around nothing but an image has an empty
            // text and its URL is written instead.
            QString text = textContent(node, false);
            if (text.isEmpty()) {
                const char *url = cmark_node_get_url(node);
                text = url ? QString::fromUtf8(url) : QString();
            }
            writeText(text);
            // The children were already read through textContent. Without this jump the walk would
            // visit them next and write the link text twice.
            cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
            break;
        }
        case CMARK_NODE_IMAGE:
            // An image is represented by its description; one without a description adds nothing.
            writeText(textContent(node, true));
            cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
            break;
        default:
            break;
        }
    }

    void exit(cmark_node *node)
    {
        // Blocks are closed on the way out, after their children. The last paragraph of a list
        // closes paragraph, item and list in a row, and writeLineBreak turns these three calls
        // into a single line break.
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_PARAGRAPH:
        case CMARK_NODE_BLOCK_QUOTE:
        case CMARK_NODE_HEADING:
        case CMARK_NODE_LIST:
        case CMARK_NODE_ITEM:
            writeLineBreak();
            break;
        default:
            break;
        }
    }

    void writeText(const QString &text)
    {
        // An empty text must not reach the last line: it does not end in a line break, so it would
        // clear the flag and let the next writeLineBreak add a second one.
        if (text.isEmpty())
            return;
        m_buffer += text;
        m_endsWithLineBreak = text.endsWith(QLatin1Char('\n'));
    }

    void writeLineBreak()
    {
        if (!m_endsWithLineBreak)
            m_buffer += QLatin1Char('\n');
        m_endsWithLineBreak = true;
    }

    QString m_buffer;
    // True when the last character of m_buffer is a line break. Both write methods must keep it up
    // to date, as nothing else reads the end of the buffer.
    bool m_endsWithLineBreak = false;
};

// ---------------------------------------------------------------------------
// Markers

// Replaces every "@@<kind><digits>@@" whose index lies inside `count` by
// replace(index); other matches stay.
template<typename Replace>
QString restoreMarkers(const QString &text, QChar kind, qsizetype count, Replace &&replace)
{
    const QString opener = QStringLiteral("@@") + kind;
    QString out;
    // End of the part of the text already handed to the output. Rejected matches do not move it,
    // so they are copied later together with the text around them. With one segment "x",
    // "a@@C0@@b" is found at 1, gives "a" and "x", moves this to 7, and the tail adds "b".
    qsizetype copied = 0;
    qsizetype pos = 0;
    while ((pos = text.indexOf(opener, pos)) >= 0) {
        qsizetype k = pos + opener.size();
        while (k < text.size() && isAsciiDigit(text[k]))
            ++k;
        const qsizetype digits = k - (pos + opener.size());
        // Both the digits and the closing "@@" are required; otherwise the search resumes one
        // position further on.
        if (digits == 0 || !matchesAt(text, k, u"@@")) {
            ++pos;
            continue;
        }
        bool ok = false;
        // A run of digits too large for qlonglong makes the conversion fail, and the marker is
        // then treated like one whose index lies outside the list.
        const qlonglong index = QStringView(text).mid(pos + opener.size(), digits).toLongLong(&ok);
        if (!ok || index >= count) {
            // A marker without a segment stays as it is, and the search goes
            // on after it.
            pos = k + 2;
            continue;
        }
        out += QStringView(text).mid(copied, pos - copied);
        // The replacement goes straight to the output, and the search continues in the old text,
        // so markers inside a replacement are not expanded in this pass.
        out += replace(qsizetype(index));
        pos = k + 2;
        copied = pos;
    }
    out += QStringView(text).mid(copied);
    return out;
}

// ---------------------------------------------------------------------------
// Math

// Matching closing brace of every "{" of a text, found in one pass.
class BraceMatcher {
public:
    explicit BraceMatcher(const QString &text)
        : m_text(text)
        , m_match(size_t(text.size()), -1)
    {
        // Stack of the opening braces still waiting for a partner; each "}" closes the latest one.
        // For "{a{b}}" position 2 is matched with 4 and position 0 with 5. A "}" without an opener
        // is ignored, and an opener left over keeps -1.
        std::vector<qsizetype> open;
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text[i] == QLatin1Char('{')) {
                open.push_back(i);
            } else if (text[i] == QLatin1Char('}') && !open.empty()) {
                m_match[size_t(open.back())] = i;
                open.pop_back();
            }
        }
    }

    std::optional<TtsTextSanitizer::BraceContent> extract(qsizetype p) const
    {
        // Blanks before the group are allowed, so "\frac {1} {2}" is read like "\frac{1}{2}". For
        // anything but a closed group the result is empty.
        while (p < m_text.size() && m_text[p].isSpace())
            ++p;
        if (p >= m_text.size() || m_text[p] != QLatin1Char('{'))
            return std::nullopt;
        const qsizetype close = m_match[size_t(p)];
        if (close < 0)
            return std::nullopt;
        // The content excludes the outer braces, and the end is the position right after the
        // closing one, from which a second group can be read.
        return TtsTextSanitizer::BraceContent{m_text.mid(p + 1, close - p - 1), close + 1};
    }

private:
    // Only a reference: the text must outlive the matcher and stay unchanged, because the stored
    // positions refer to it.
    const QString &m_text;
    std::vector<qsizetype> m_match;
};

// Drops "\left" and "\right" but keeps the delimiter after them, so "\left(" becomes "(".
QString removeSizedDelimiters(const QString &tex)
{
    QString out;
    qsizetype i = 0;
    while (i < tex.size()) {
        if (tex[i] == QLatin1Char('\\')) {
            for (QStringView name : {QStringView(u"\\left"), QStringView(u"\\right")}) {
                if (matchesAt(tex, i, name)) {
                    const qsizetype after = i + name.size();
                    // A following letter means a longer command such as "\leftarrow" or
                    // "\rightarrow", which has to stay whole for replaceCommands.
                    if (after >= tex.size() || !isLatinLetter(tex[after])) {
                        i = after;
                        // Leaves the inner loop and also skips the copying below; a plain break
                        // would still append the character now at i without checking it for
                        // another command.
                        goto next;
                    }
                }
            }
        }
        out += tex[i];
        ++i;
    next:;
    }
    return out;
}

// "\frac" with two brace groups, or "\sqrt" with one. Searching goes on after
// each replacement, which in the original text is right after the groups read.
QString replaceGroupCommand(const QString &tex, QStringView command, int groups,
                            const std::function<QString(const QString &, const QString &)> &words)
{
    if (!tex.contains(command))
        return tex;
    // One table serves all occurrences of the command, so the braces are not matched again for
    // each of them.
    const BraceMatcher braces(tex);
    QString out;
    qsizetype copied = 0;
    qsizetype pos = 0;
    while ((pos = tex.indexOf(command, pos)) >= 0) {
        const qsizetype afterCommand = pos + command.size();
        const auto first = braces.extract(afterCommand);
        std::optional<TtsTextSanitizer::BraceContent> second;
        if (first && groups == 2)
            second = braces.extract(first->end);
        // Without its complete groups the command stays in the text; replaceCommands later turns
        // it into a blank, as it has no row there.
        if (!first || (groups == 2 && !second)) {
            pos = afterCommand;
            continue;
        }
        out += QStringView(tex).mid(copied, pos - copied);
        out += words(first->content, second ? second->content : QString());
        pos = second ? second->end : first->end;
        copied = pos;
    }
    out += QStringView(tex).mid(copied);
    return out;
}

// Words exponents in three passes: "^2" and "^3", then groups in braces, then plain digits. So
// "x^{n+1}" becomes "x to the power of n+1" and "x^10" becomes "x to the power of 10".
QString replacePowers(const QString &tex)
{
    QString text = tex;
    text.replace(QStringLiteral("^2"), QStringLiteral(" squared"));
    text.replace(QStringLiteral("^3"), QStringLiteral(" cubed"));

    QString braced;
    qsizetype i = 0;
    while (i < text.size()) {
        if (matchesAt(text, i, u"^{")) {
            qsizetype k = i + 2;
            while (k < text.size() && text[k] != QLatin1Char('{') && text[k] != QLatin1Char('}'))
                ++k;
            // Only a group without inner braces is taken. If the walk stopped at "{" or at the end
            // of the text, the "^" is copied and the scan moves on by one character.
            if (k < text.size() && text[k] == QLatin1Char('}')) {
                braced += QStringLiteral(" to the power of ");
                braced += QStringView(text).mid(i + 2, k - i - 2);
                i = k + 1;
                continue;
            }
        }
        braced += text[i];
        ++i;
    }

    QString out;
    i = 0;
    while (i < braced.size()) {
        if (braced[i] == QLatin1Char('^') && i + 1 < braced.size() && isAsciiDigit(braced[i + 1])) {
            qsizetype k = i + 1;
            while (k < braced.size() && isAsciiDigit(braced[k]))
                ++k;
            out += QStringLiteral(" to the power of ");
            out += QStringView(braced).mid(i + 1, k - i - 1);
            i = k;
            continue;
        }
        out += braced[i];
        ++i;
    }
    return out;
}

// One row of the tables below. The words carry a blank on both sides so that they do not stick to
// their neighbours: "a\cdot b" gives "a times  b", and the doubled blank disappears in
// normalizeWhitespace.
struct CommandWords {
    const char16_t *command;
    const char16_t *words;
};

// Rows matched as whole command names (the next character is no ASCII letter).
constexpr std::array<CommandWords, 30> kNamedCommands{{
    {u"cdot", u" times "},
    {u"times", u" times "},
    {u"div", u" divided by "},
    {u"pm", u" plus or minus "},
    {u"mp", u" minus or plus "},
    {u"le", u" less than or equal to "},
    {u"ge", u" greater than or equal to "},
    {u"neq", u" not equal to "},
    {u"approx", u" approximately "},
    {u"infty", u" infinity "},
    {u"cup", u" union "},
    {u"cap", u" intersection "},
    {u"in", u" in "},
    {u"notin", u" not in "},
    {u"subset", u" subset of "},
    {u"supset", u" superset of "},
    {u"subseteq", u" subset or equal to "},
    {u"supseteq", u" superset or equal to "},
    {u"to", u" approaches "},
    {u"rightarrow", u" approaches "},
    {u"Rightarrow", u" implies "},
    {u"pi", u" pi "},
    {u"theta", u" theta "},
    {u"alpha", u" alpha "},
    {u"beta", u" beta "},
    {u"gamma", u" gamma "},
    {u"delta", u" delta "},
    {u"lambda", u" lambda "},
    {u"mu", u" mu "},
    {u"sigma", u" sigma "},
}};

// Rows ending in "}", matched as plain text.
constexpr std::array<CommandWords, 5> kLiteralCommands{{
    {u"\\mathbb{R}", u" real numbers "},
    {u"\\mathbb{Z}", u" integers "},
    {u"\\mathbb{Q}", u" rationals "},
    {u"\\mathbb{N}", u" natural numbers "},
    {u"\\mathbb{C}", u" complex numbers "},
}};

// The command table, "<" and ">", then every other command as a blank. The
// words hold no backslash, so one pass gives what row-by-row replacing gives.
QString replaceCommands(const QString &tex)
{
    QString out;
    qsizetype i = 0;
    while (i < tex.size()) {
        const QChar c = tex[i];
        if (c == QLatin1Char('<')) {
            out += QStringLiteral(" less than ");
            ++i;
            continue;
        }
        if (c == QLatin1Char('>')) {
            out += QStringLiteral(" greater than ");
            ++i;
            continue;
        }
        if (c != QLatin1Char('\\')) {
            out += c;
            ++i;
            continue;
        }
        bool literal = false;
        // These rows come before the name lookup, which would read just "mathbb", find no row for
        // it and leave the bare letter in braces.
        for (const CommandWords &row : kLiteralCommands) {
            const QStringView command(row.command);
            if (matchesAt(tex, i, command)) {
                out += QStringView(row.words);
                i += command.size();
                literal = true;
                break;
            }
        }
        if (literal)
            continue;
        // The whole run of letters is taken as the name, so "\infty" is not mistaken for "\in" and
        // the order of the rows does not matter.
        qsizetype k = i + 1;
        while (k < tex.size() && isLatinLetter(tex[k]))
            ++k;
        if (k == i + 1) {
            // A backslash without a name stays for the next step.
            out += c;
            ++i;
            continue;
        }
        const QStringView name = QStringView(tex).mid(i + 1, k - i - 1);
        // The value for a name found in no row: an unknown command is replaced by a blank, while
        // its arguments stay in the text.
        QStringView words = u" ";
        for (const CommandWords &row : kNamedCommands) {
            if (name == QStringView(row.command)) {
                words = QStringView(row.words);
                break;
            }
        }
        out += words;
        i = k;
    }
    return out;
}

// Must run after the steps that read groups and commands, since it removes the characters they
// search for. Blanks instead of nothing keep "{a}{b}" from becoming "ab".
QString bracesAndBackslashesToBlanks(const QString &tex)
{
    QString out = tex;
    for (QChar &c : out) {
        if (c == QLatin1Char('{') || c == QLatin1Char('}') || c == QLatin1Char('\\'))
            c = QLatin1Char(' ');
    }
    return out;
}

cmark_node *parseGfm(const QByteArray &utf8, cmark_parser *parser)
{
    // Extensions have to be attached to the parser before this call. The returned tree belongs to
    // the caller, who frees it separately from the parser.
    cmark_parser_feed(parser, utf8.constData(), size_t(utf8.size()));
    return cmark_parser_finish(parser);
}

} // namespace

// Example: "Run `ls` for $x^2$" becomes "Run @@C0@@ for @@M0@@", passes through the Markdown step
// unchanged but for a line break, and ends as "Run ls for x squared". Code is restored last, so
// text in it that looks like a math marker is not replaced.
QString TtsTextSanitizer::sanitizeForTts(const QString &text) const
{
    const ProtectedText protectedText = protectSegments(text);
    const QString plain = markdownToPlainText(protectedText.text);
    const QString withMath = restoreMathSegments(plain, protectedText.mathSegments);
    const QString withCode = restoreCodeSegments(withMath, protectedText.codeSegments);
    return normalizeWhitespace(withCode);
}

// Scans the input once from left to right and moves code and math into two lists, leaving
// "@@C<n>@@" and "@@M<n>@@" behind. Longer openers are tested before shorter ones; otherwise a
// fence would be read as single backticks and "$$" as an empty inline formula.
TtsTextSanitizer::ProtectedText TtsTextSanitizer::protectSegments(const QString &input)
{
    ProtectedText result;
    QString &out = result.text;
    const qsizetype n = input.size();
    // One object for each kind of token, because a missing closing fence says nothing about the
    // other closings.
    ClosingSearch fences, backticks, displayDollars, brackets, parens;

    auto addCode = [&](qsizetype from, qsizetype to) {
        // The list size before appending is the index of the new segment, so the marker has to be
        // written first.
        out += QStringLiteral("@@C%1@@").arg(result.codeSegments.size());
        result.codeSegments.append(input.mid(from, to - from));
    };
    auto addMath = [&](qsizetype from, qsizetype to) {
        out += QStringLiteral("@@M%1@@").arg(result.mathSegments.size());
        result.mathSegments.append(input.mid(from, to - from));
    };

    qsizetype i = 0;
    while (i < n) {
        const QChar c = input[i];
        // Escapes are counted only where an opener stands, so a long run of
        // backslashes is not counted again at each of its positions.
        const bool opener = c == QLatin1Char('`') || c == QLatin1Char('$')
            || matchesAt(input, i, u"\\[") || matchesAt(input, i, u"\\(");
        if (!opener || isEscaped(input, i)) {
            out += c;
            ++i;
            continue;
        }
        if (matchesAt(input, i, u"```")) {
            const qsizetype close = fences.find([&] { return i + 3 >= n ? -1 : input.indexOf(u"```", i + 3); });
            if (close >= 0) {
                addCode(i + 3, close);
                i = close + 3;
            } else {
                // All three characters are copied at once, so that the rest of an unclosed fence
                // is not taken for single backticks.
                out += QStringView(u"```");
                i += 3;
            }
            continue;
        }
        if (c == QLatin1Char('`')) {
            // Backslashes before the closing backtick are not looked at, in line with Markdown,
            // where they have no effect inside code.
            const qsizetype close = backticks.find([&] { return input.indexOf(QLatin1Char('`'), i + 1); });
            if (close >= 0) {
                addCode(i + 1, close);
                i = close + 1;
            } else {
                out += c;
                ++i;
            }
            continue;
        }
        if (matchesAt(input, i, u"$$")) {
            const qsizetype close = displayDollars.find([&] { return input.indexOf(u"$$", i + 2); });
            if (close >= 0) {
                addMath(i + 2, close);
                i = close + 2;
            } else {
                out += QStringView(u"$$");
                i += 2;
            }
            continue;
        }
        if (matchesAt(input, i, u"\\[") || matchesAt(input, i, u"\\(")) {
            const bool bracket = input[i + 1] == QLatin1Char('[');
            const QStringView closing = bracket ? QStringView(u"\\]") : QStringView(u"\\)");
            ClosingSearch &search = bracket ? brackets : parens;
            const qsizetype close = search.find([&] { return findClosingToken(input, closing, i + 2); });
            if (close >= 0) {
                addMath(i + 2, close);
                i = close + 2;
            } else {
                out += QStringView(input).mid(i, 2);
                i += 2;
            }
            continue;
        }
        if (c == QLatin1Char('$')) {
            // No ClosingSearch here: the search ends at the line break, so a miss on this line
            // does not rule out a pair on a later one.
            const qsizetype close = findInlineDollarEnd(input, i);
            if (close >= 0 && shouldTreatInlineMath(input.mid(i + 1, close - i - 1))) {
                addMath(i + 1, close);
                i = close + 1;
                continue;
            }
        }
        // A "$" that opens no formula is copied alone and the scan goes on right after it, so the
        // "$" that was tried as its end can still open one. "$5 and $x$" becomes "$5 and @@M0@@".
        out += c;
        ++i;
    }
    return result;
}

// Tells formulas from amounts of money. A backslash or an operator decides at once, so "a + b" is
// math; without one, only a single word with an ASCII letter or digit passes, so "x" is math and
// "5 and" is not.
bool TtsTextSanitizer::shouldTreatInlineMath(const QString &between)
{
    const QString text = between.trimmed();
    if (text.isEmpty() || text.contains(QLatin1Char('\n')))
        return false;
    bool hasSpace = false;
    bool hasAlnum = false;
    for (QChar c : text) {
        if (c == QLatin1Char('\\') || QStringView(u"=<>^+-*/").contains(c))
            return true;
        if (c.isSpace())
            hasSpace = true;
        else if (isLatinLetter(c) || isAsciiDigit(c))
            hasAlnum = true;
    }
    return !hasSpace && hasAlnum;
}

QString TtsTextSanitizer::markdownToPlainText(const QString &markdown)
{
    // The initialiser of a static local runs once per process, at the first call, even when
    // several threads arrive together. The lookup by name below depends on it.
    static const bool registered = [] {
        cmark_gfm_core_extensions_ensure_registered();
        return true;
    }();
    Q_UNUSED(registered);

    QString source = markdown;
    source.remove(QLatin1Char('\r'));

    cmark_parser *parser = cmark_parser_new(CMARK_OPT_FOOTNOTES | CMARK_OPT_VALIDATE_UTF8);
    for (const char *name : {"table", "strikethrough", "autolink", "tasklist"}) {
        // An extension that is not found is skipped, and its syntax then stays ordinary text.
        if (cmark_syntax_extension *extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser, extension);
    }
    cmark_node *document = parseGfm(source.toUtf8(), parser);
    QString plain;
    // Without a tree the result is an empty string; the parser is freed in both cases.
    if (document) {
        plain = MarkdownPlainTextRenderer().render(document);
        cmark_node_free(document);
    }
    cmark_parser_free(parser);
    return plain;
}

QString TtsTextSanitizer::restoreMathSegments(const QString &text, const QStringList &mathSegments)
{
    // Formulas are put into words only now, so neither their TeX nor the resulting words pass
    // through the Markdown parser.
    return restoreMarkers(text, QLatin1Char('M'), mathSegments.size(),
                          [&](qsizetype index) { return sanitizeMath(mathSegments[index]); });
}

QString TtsTextSanitizer::restoreCodeSegments(const QString &text, const QStringList &codeSegments)
{
    return restoreMarkers(text, QLatin1Char('C'), codeSegments.size(),
                          [&](qsizetype index) { return codeSegments[index]; });
}

std::optional<TtsTextSanitizer::BraceContent> TtsTextSanitizer::extractBraceContent(const QString &text, qsizetype p)
{
    // Builds the table for the whole text to answer a single question; replaceGroupCommand keeps
    // its own matcher for repeated ones. For "ab {c}d" and p = 2 the content is "c" and the end is
    // 6.
    return BraceMatcher(text).extract(p);
}

// The order matters. Fractions and roots need their braces, so they come before the step that
// blanks them, and as separate passes they can nest in each other: "\frac{\sqrt{x}}{2}" becomes
// "\sqrt{x} over 2" and then "square root of x over 2".
QString TtsTextSanitizer::sanitizeMath(const QString &tex)
{
    QString text = removeSizedDelimiters(tex);
    text = replaceGroupCommand(text, u"\\frac", 2, [](const QString &numerator, const QString &denominator) {
        return numerator + QStringLiteral(" over ") + denominator;
    });
    text = replaceGroupCommand(text, u"\\sqrt", 1, [](const QString &radicand, const QString &) {
        return QStringLiteral("square root of ") + radicand;
    });
    text = replacePowers(text);
    text = replaceCommands(text);
    text = bracesAndBackslashesToBlanks(text);
    return normalizeWhitespace(text);
}

QString TtsTextSanitizer::normalizeWhitespace(const QString &text)
{
    QString out;
    out.reserve(text.size());
    bool pendingBlank = false;
    for (QChar c : text) {
        if (c.isSpace()) {
            // A blank is only noted here and written before the next visible character. Leading
            // blanks are dropped because the output is still empty, trailing ones because no
            // character follows: "  a \n b " gives "a b".
            pendingBlank = !out.isEmpty();
            continue;
        }
        if (pendingBlank) {
            out += QLatin1Char(' ');
            pendingBlank = false;
        }
        out += c;
    }
    return out;
}
