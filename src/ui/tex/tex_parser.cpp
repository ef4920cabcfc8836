/*
 * Turns TeX math source into a tree of TexNode values in one pass over the code points, throwing
 * TexParseError on the first thing it cannot handle, so a caller gets a whole tree or none.
 * Control starts in parseAll, which calls parseList; that peeks at a token, leaves a terminator
 * unread for whoever opened the construct, and hands the rest to parseAtom, from where commands
 * recurse through parseArgument and parseList. Methods share the read position and the nesting
 * depth, so the order of reading calls is the order of the input. Font choice travels down as a
 * variant argument and is fixed in each symbol as it is made.
 */
#include "ui/tex/tex_parser.h"

#include "ui/tex/tex_symbols.h"

#include <QHash>

namespace {

// One lexical unit. A default-built token is End, which is what read returns once the input is
// used up, so running out of input needs no separate check.
struct Token {
    enum Kind { End, Char, Command };
    Kind kind = End;
    char32_t ch = 0;   // Char
    QString name;      // Command, without the backslash
    // The kind is compared as well as the value, so an escaped brace, which is a Command named
    // "{", does not pass for the Char '{' that opens a group.
    bool is(char32_t c) const { return kind == Char && ch == c; }
    bool isCommand(const char *n) const { return kind == Command && name == QLatin1String(n); }
};

// Being noreturn, it lets value-returning methods such as readRawGroup end in a call to it without
// a dummy return after it.
[[noreturn]] void fail(const QString &message)
{
    throw TexParseError(message.toStdString());
}

// ASCII letters alone: these make up command names and get the variant fonts. Accented and other
// letters go through the symbol table or the glyph lookups in parseChar instead.
bool isLetter(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// parseChar uses this to keep such characters away from the main font, even where that font has a
// glyph for them, and to send them to the fallback font.
bool isCjk(char32_t c)
{
    return (c >= 0x2e80 && c <= 0x9fff) || (c >= 0xac00 && c <= 0xd7af) || (c >= 0xf900 && c <= 0xfaff)
        || (c >= 0xff00 && c <= 0xffef) || (c >= 0x3000 && c <= 0x303f) || (c >= 0x20000 && c <= 0x2fa1f);
}

// Picks the font for an ASCII letter under the variant in force. Several alphabets are used for
// capitals alone, so small letters are given a substitute: \mathcal{A} takes Caligraphic but
// \mathcal{a} takes MathItalic.
TexFont letterFont(TexVariant v, char32_t c)
{
    const bool upper = c >= 'A' && c <= 'Z';
    switch (v) {
    case TexVariant::Default: return TexFont::MathItalic;
    case TexVariant::Roman: return TexFont::MainRegular;
    case TexVariant::Bold: return TexFont::MainBold;
    case TexVariant::Italic: return TexFont::MainItalic;
    case TexVariant::BoldItalic: return TexFont::MathBoldItalic;
    // Besides the capitals, 'k' is the one small letter taken from Ams; \mathbb{x} comes out in
    // MainBold.
    case TexVariant::Blackboard: return upper || c == 'k' ? TexFont::Ams : TexFont::MainBold;
    case TexVariant::Calligraphic: return upper ? TexFont::Caligraphic : TexFont::MathItalic;
    case TexVariant::Script: return upper ? TexFont::Script : TexFont::MathItalic;
    case TexVariant::Fraktur: return TexFont::Fraktur;
    case TexVariant::Sans: return TexFont::SansSerif;
    case TexVariant::Typewriter: return TexFont::Typewriter;
    }
    // Gives the function a result for a value that matches none of the cases, which the language
    // allows an enum to hold.
    return TexFont::MathItalic;
}

// Digits stay upright by default, unlike letters: in "x2" the x is MathItalic and the 2 is
// MainRegular. Blackboard, Calligraphic and Script have no case here and so fall to MainRegular
// too.
TexFont digitFont(TexVariant v)
{
    switch (v) {
    case TexVariant::Bold:
    case TexVariant::BoldItalic: return TexFont::MainBold;
    case TexVariant::Italic: return TexFont::MainItalic;
    case TexVariant::Sans: return TexFont::SansSerif;
    case TexVariant::Typewriter: return TexFont::Typewriter;
    case TexVariant::Fraktur: return TexFont::Fraktur;
    default: return TexFont::MainRegular;
    }
}

// Small and capital Greek follow different rules. Small letters stay italic whatever the variant
// and react to bold alone, so \mathrm{\alpha} is still MathItalic, while a capital is upright
// unless the variant says otherwise.
TexFont greekFont(TexVariant v, bool lower)
{
    const bool bold = v == TexVariant::Bold || v == TexVariant::BoldItalic;
    if (lower)
        return bold ? TexFont::MathBoldItalic : TexFont::MathItalic;
    switch (v) {
    case TexVariant::Bold: return TexFont::MainBold;
    case TexVariant::BoldItalic: return TexFont::MathBoldItalic;
    case TexVariant::Italic: return TexFont::MathItalic;
    case TexVariant::Sans: return TexFont::SansSerif;
    case TexVariant::Typewriter: return TexFont::Typewriter;
    default: return TexFont::MainRegular;
    }
}

// Builds a leaf node. The character is stored as a string because a code point above U+FFFF needs
// two QChars.
TexNode symbol(char32_t ch, TexAtom atom, TexFont font)
{
    TexNode n;
    n.kind = TexNode::Kind::Symbol;
    n.atom = atom;
    n.font = font;
    n.text = QString::fromUcs4(&ch, 1);
    return n;
}

// Wraps a list so that the surrounding list sees a single atom of the given class. Plain braces
// give Ord; \mathrel and its relatives pass their own class.
TexNode group(TexList list, TexAtom atom = TexAtom::Ord)
{
    TexNode n;
    n.kind = TexNode::Kind::Group;
    n.atom = atom;
    n.lists.push_back(std::move(list));
    return n;
}

// The width is in em and may be negative, as for \!, which is -3/18.
TexNode space(qreal em)
{
    TexNode n;
    n.kind = TexNode::Kind::Space;
    n.amount = em;
    return n;
}

// Bit flags that are or-ed into the stops argument of parseList. Passing 0 asks for no extra
// terminator, as \left and \color do, since stopsHere ends a list on the closing brace, & and line
// breaks regardless.
enum Stop : unsigned {
    StopEnd = 1, StopBrace = 2, StopBracket = 4, StopAmp = 8, StopNewline = 16, StopRight = 32, StopEndEnv = 64
};

// Recursive-descent parser over one source string. Methods that take a TexList reference append
// what they parse to it, so a later token such as ^ or \limits can still reach back and change the
// last node.
class Parser {
public:
    // `depth` carries the nesting of an enclosing parser (math inside \text).
    explicit Parser(const QString &source, int depth = 0) : m_src(source.toStdU32String()), m_depth(depth) {}

    // A formula without line breaks returns its plain list; with breaks it returns a list holding
    // one Array node of kind Lines. Empty source gives one empty row and therefore an empty list,
    // not an error.
    TexList parseAll()
    {
        // A line break at the top splits the formula into centred lines.
        std::vector<TexList> rows;
        // Holds one entry per line break read, so inside the loop it is one shorter than rows
        // until the next row is parsed.
        std::vector<qreal> gaps;
        for (;;) {
            rows.push_back(parseList(StopEnd, TexVariant::Default));
            const Token t = peek();
            if (t.kind == Token::End)
                break;
            // parseList also stops at a stray }, &, \right, \middle or \end. Nothing at this level
            // opened those, so they are errors here.
            if (!isLineBreak(t))
                fail(QStringLiteral("unexpected input"));
            // The break itself has to be consumed before readRowGap, which looks for the bracket
            // right at the read position.
            read();
            gaps.push_back(readRowGap());
        }
        // A trailing break adds no line: "a \\" yields the rows {a} and {}, the second is dropped,
        // and the formula is then returned as an ordinary single row.
        if (rows.size() > 1 && rows.back().empty())
            rows.pop_back();
        // The explicit move is needed because front() is a reference into the vector, not a local
        // variable, and would otherwise be copied.
        if (rows.size() == 1)
            return std::move(rows.front());
        TexNode n;
        n.kind = TexNode::Kind::Array;
        n.arrayKind = TexNode::ArrayKind::Lines;
        n.size = int(rows.size());
        n.cols = 1;
        // Brings gaps to one entry per row. For "a \\[4pt] b" it goes from {0.4} to {0.4, 0}; when
        // the last row was dropped, no gap beyond the remaining rows survives.
        gaps.resize(rows.size(), 0);
        n.rowGaps = std::move(gaps);
        for (auto &row : rows)
            n.lists.push_back(std::move(row));
        TexList out;
        out.push_back(std::move(n));
        return out;
    }

private:
    // The input stays unchanged during parsing; m_pos is the index of the next unread code point,
    // so saving and restoring that one number is enough to look ahead or back out.
    std::u32string m_src;
    size_t m_pos = 0;
    // Number of nesting levels open now, raised and lowered by DepthGuard.
    int m_depth = 0;

    // White space and "%" comments, which run to the end of their line.
    void skipSpaces()
    {
        while (m_pos < m_src.size()) {
            const char32_t c = m_src[m_pos];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++m_pos;
            } else if (c == '%') {
                // Stops on the newline without consuming it; the outer loop then skips it as white
                // space, and a comment on the last line simply ends with the input.
                while (m_pos < m_src.size() && m_src[m_pos] != '\n')
                    ++m_pos;
            } else {
                break;
            }
        }
    }

    static bool isLineBreak(const Token &t) { return t.isCommand("\\") || t.isCommand("newline") || t.isCommand("cr"); }

    // The optional gap after a line break, as in \\[4pt]; 0 when there is none.
    // A bracket after white space that holds no dimension is left as content.
    qreal readRowGap()
    {
        const size_t save = m_pos;
        // Must be taken before skipSpaces moves the position, as it is what separates an error
        // from ordinary content further down.
        const bool adjacent = m_pos < m_src.size() && m_src[m_pos] == '[';
        skipSpaces();
        if (m_pos >= m_src.size() || m_src[m_pos] != '[') {
            m_pos = save;
            return 0;
        }
        ++m_pos;
        QString dim;
        while (m_pos < m_src.size() && m_src[m_pos] != ']')
            dim += QString::fromUcs4(&m_src[m_pos++], 1);
        if (m_pos >= m_src.size()) {
            if (adjacent)
                fail(QStringLiteral("unclosed ["));
            m_pos = save;
            return 0;
        }
        ++m_pos;
        const std::optional<qreal> gap = dimension(dim);
        if (!gap) {
            if (adjacent)
                fail(QStringLiteral("bad dimension"));
            m_pos = save;
            return 0;
        }
        return *gap;
    }

    // Consumes the next token. A command name is either a run of ASCII letters or exactly one
    // other character, so "\alpha1" reads as the command alpha and then the Char '1', and "\\" is
    // the command whose name is a single backslash.
    Token read(bool skipWhite = true)
    {
        if (skipWhite)
            skipSpaces();
        Token t;
        if (m_pos >= m_src.size())
            return t;
        const char32_t c = m_src[m_pos++];
        if (c != '\\') {
            t.kind = Token::Char;
            t.ch = c;
            return t;
        }
        t.kind = Token::Command;
        if (m_pos >= m_src.size())
            fail(QStringLiteral("lone backslash"));
        // White space after a command name is not consumed here; the next read skips it, while
        // readRowGap and attachPrimes still see the raw characters that follow.
        if (isLetter(m_src[m_pos])) {
            const size_t start = m_pos;
            while (m_pos < m_src.size() && isLetter(m_src[m_pos]))
                ++m_pos;
            t.name = QString::fromStdU32String(m_src.substr(start, m_pos - start));
            // A star joins the name for the listed commands alone. After others it stays a token
            // of its own, so "\alpha*b" keeps its star as a symbol.
            if (m_pos < m_src.size() && m_src[m_pos] == '*'
                && (t.name == QLatin1String("operatorname") || t.name == QLatin1String("align")
                    || t.name == QLatin1String("tag")))
                t.name += QLatin1Char('*'), ++m_pos;
        } else {
            t.name = QString::fromStdU32String(m_src.substr(m_pos, 1));
            ++m_pos;
        }
        return t;
    }

    // Reads a token and rewinds. Since read may fail, a lone backslash at the end of the input
    // already throws while peeking.
    Token peek()
    {
        const size_t save = m_pos;
        Token t = read();
        m_pos = save;
        return t;
    }

    // Decides whether a token ends the current list. Apart from ']', which ends one just where a
    // bracketed argument is open, the terminators count in every context; the caller that then
    // reads the token decides whether it is the right one. That is how "{a & b}" fails: the list
    // ends at &, and expectChar wants a brace.
    bool stopsHere(const Token &t, unsigned stops)
    {
        switch (t.kind) {
        case Token::End: return true;
        case Token::Char:
            if (t.ch == '}' ) return true;
            if (t.ch == ']' && (stops & StopBracket)) return true;
            if (t.ch == '&') return true;
            return false;
        case Token::Command:
            return isLineBreak(t) || t.name == QLatin1String("right") || t.name == QLatin1String("end")
                || t.name == QLatin1String("middle");
        }
        return false;
    }

    // Consumes one token, skipping white space before it, and fails on anything else, the end of
    // the input included. Callers use it to check and remove the terminator that parseList left
    // unread.
    void expectChar(char32_t c)
    {
        Token t = read();
        if (!t.is(c))
            fail(QStringLiteral("expected %1").arg(QString::fromUcs4(&c, 1)));
    }

    // Every recursive path (braced lists, unbraced arguments, \not) counts here, so
    // runaway input such as \sqrt\sqrt\sqrt... is refused before the stack runs out
    // in the parser or, later, in the layout.
    struct DepthGuard {
        // Takes the counter by reference, so it must not outlive the Parser. With a limit of 200
        // the 201st open level is refused.
        explicit DepthGuard(int &depth) : m_depth(depth)
        {
            if (++m_depth > kMaxDepth)
                fail(QStringLiteral("nesting too deep"));
        }
        ~DepthGuard() { --m_depth; }
        DepthGuard(const DepthGuard &) = delete;
        DepthGuard &operator=(const DepthGuard &) = delete;
        int &m_depth;
    };
    static constexpr int kMaxDepth = 200;

    // Parses atoms until stopsHere accepts a token and leaves that token unread. Tokens that act
    // on what came before (scripts, primes, \limits, the infix fractions) are handled here,
    // because they need the list built so far; the others go to parseAtom.
    TexList parseList(unsigned stops, TexVariant variant)
    {
        const DepthGuard guard(m_depth);
        TexList list;
        // \over, \atop and \choose split the whole group into a fraction.
        std::optional<TexList> numerator;
        QString infix;
        for (;;) {
            Token t = peek();
            if (stopsHere(t, stops))
                break;
            read();
            if (t.isCommand("over") || t.isCommand("atop") || t.isCommand("choose")) {
                if (numerator)
                    fail(QStringLiteral("two fraction commands in one group"));
                numerator = std::move(list);
                // Starts the denominator in a fresh list. From here on scripts attach within the
                // denominator and cannot reach back into the numerator.
                list = TexList();
                infix = t.name;
                continue;
            }
            if (t.is('^') || t.is('_')) {
                attachScript(list, t.ch == '^', variant);
                continue;
            }
            if (t.is('\'')) {
                attachPrimes(list, variant);
                continue;
            }
            if (t.isCommand("limits") || t.isCommand("nolimits")) {
                // Looks through a Scripts node to its base, so \limits works on either side of the
                // scripts: \sum\limits_i and \sum_i\limits both change the same Operator. The base
                // list is empty for a script with nothing before it, hence the check before
                // front().
                TexNode *op = list.empty() ? nullptr : &list.back();
                if (op && op->kind == TexNode::Kind::Scripts && !op->lists[0].empty())
                    op = &op->lists[0].front();
                if (!op || op->kind != TexNode::Kind::Operator)
                    fail(QStringLiteral("limits controls must follow an operator"));
                op->limits = t.isCommand("limits") ? TexNode::Limits::Limits : TexNode::Limits::NoLimits;
                continue;
            }
            parseAtom(t, list, variant);
        }
        if (!numerator)
            return list;
        TexNode n;
        n.kind = TexNode::Kind::Fraction;
        n.lists.push_back(std::move(*numerator));
        n.lists.push_back(std::move(list));
        // Set for \over, as it is for \frac; \atop and \choose clear it. \choose also carries the
        // parentheses in text and text2, giving the same shape as \binom.
        n.flag = infix == QLatin1String("over");
        if (infix == QLatin1String("choose"))
            n.text = QStringLiteral("("), n.text2 = QStringLiteral(")");
        TexList out;
        out.push_back(std::move(n));
        return out;
    }

    // One argument: a braced group or a single token.
    TexList parseArgument(TexVariant variant)
    {
        Token t = read();
        if (t.kind == Token::End)
            fail(QStringLiteral("missing argument"));
        if (t.is('{')) {
            TexList list = parseList(StopBrace, variant);
            expectChar('}');
            return list;
        }
        // A terminator or a script mark cannot serve as an argument, which makes "x^}" and "x^_2"
        // errors at this point.
        if (stopsHere(t, 0) || t.is('^') || t.is('_'))
            fail(QStringLiteral("missing argument"));
        // Needed on this path because no parseList is entered; the braced path above takes its
        // level inside parseList instead.
        const DepthGuard guard(m_depth);
        TexList list;
        parseAtom(t, list, variant);
        return list;
    }

    // Returns the characters between matching braces untouched, for contents that are not math:
    // text, names, colours and dimensions. Inner braces and backslashes are kept, so "{a{b}\}}"
    // returns "a{b}\}" for the caller to interpret.
    QString readRawGroup()
    {
        Token t = read();
        if (!t.is('{'))
            fail(QStringLiteral("expected {"));
        QString out;
        int depth = 1;
        while (m_pos < m_src.size()) {
            const char32_t c = m_src[m_pos++];
            // Takes the backslash and its follower as a pair, which also keeps the second
            // backslash of "\\" from escaping a brace that comes after it.
            if (c == '\\' && m_pos < m_src.size()) {
                // An escaped brace neither opens nor closes.
                out += QLatin1Char('\\');
                out += QString::fromUcs4(&m_src[m_pos++], 1);
                continue;
            }
            if (c == '{')
                ++depth;
            else if (c == '}' && --depth == 0)
                return out;
            out += QString::fromUcs4(&c, 1);
        }
        fail(QStringLiteral("unclosed group"));
    }

    // Turns the last atom into the base of a Scripts node, or reuses that node if it already is
    // one. Its three lists are base, superscript and subscript in that order, so x_1^2 and x^2_1
    // both give {x}, {2}, {1}.
    void attachScript(TexList &list, bool sup, TexVariant variant)
    {
        if (list.empty() || list.back().kind != TexNode::Kind::Scripts) {
            TexNode n;
            n.kind = TexNode::Kind::Scripts;
            n.lists.resize(3);
            // With nothing before the mark the base list stays empty and the script stands on its
            // own.
            if (!list.empty()) {
                n.lists[0].push_back(std::move(list.back()));
                list.pop_back();
            }
            list.push_back(std::move(n));
        }
        // This reference into list stays valid during parseArgument, because the nested parse
        // fills lists of its own and leaves this one alone.
        TexNode &s = list.back();
        // flag and flag2 record that a superscript or subscript was given, even an empty one:
        // "x^{}^2" is a double superscript although its list holds nothing.
        bool &has = sup ? s.flag : s.flag2;
        if (has)
            fail(sup ? QStringLiteral("double superscript") : QStringLiteral("double subscript"));
        has = true;
        TexList arg = parseArgument(variant);
        TexList &target = s.lists[sup ? 1 : 2];
        for (auto &n : arg)
            target.push_back(std::move(n));
    }

    // Primes are stored as superscript symbols and share the superscript flag. Hence f'^2 is
    // allowed and gives prime then 2 in one list, while f^2' fails as a double superscript.
    void attachPrimes(TexList &list, TexVariant variant)
    {
        if (list.empty() || list.back().kind != TexNode::Kind::Scripts) {
            TexNode n;
            n.kind = TexNode::Kind::Scripts;
            n.lists.resize(3);
            if (!list.empty()) {
                n.lists[0].push_back(std::move(list.back()));
                list.pop_back();
            }
            list.push_back(std::move(n));
        }
        TexNode &s = list.back();
        if (s.flag)
            fail(QStringLiteral("double superscript"));
        s.flag = true;
        s.lists[1].push_back(symbol(0x2032, TexAtom::Ord, TexFont::MainRegular));
        // Gathers the primes that follow directly, so f''' costs one pass and ends with three
        // prime symbols in the same list.
        while (m_pos < m_src.size() && m_src[m_pos] == '\'') {
            ++m_pos;
            s.lists[1].push_back(symbol(0x2032, TexAtom::Ord, TexFont::MainRegular));
        }
        // A ^ right after the primes has to be taken here: left to attachScript it would meet the
        // flag set above and be refused.
        if (peek().is('^')) {
            read();
            TexList arg = parseArgument(variant);
            for (auto &n : arg)
                s.lists[1].push_back(std::move(n));
        }
    }

    // Reads one token and looks it up in the delimiter table. Commands get their backslash back
    // for the key, so "|" and "\|" are different entries.
    char32_t readDelimiter()
    {
        Token t = read();
        QString key;
        if (t.kind == Token::Char)
            key = QString::fromUcs4(&t.ch, 1);
        else if (t.kind == Token::Command)
            key = QLatin1Char('\\') + t.name;
        char32_t ch = 0;
        if (t.kind == Token::End || !texDelimiter(key, &ch))
            fail(QStringLiteral("bad delimiter"));
        return ch;
    }

    // A delimiter whose table value is 0 becomes an empty string, which is how a side without a
    // visible delimiter is stored in the node.
    static QString delimText(char32_t ch) { return ch ? QString::fromUcs4(&ch, 1) : QString(); }

    void parseAtom(const Token &t, TexList &list, TexVariant variant)
    {
        if (t.kind == Token::Char) {
            parseChar(t.ch, list, variant);
            return;
        }
        parseCommand(t.name, list, variant);
    }

    // Handles one character that is not part of a command. The order of the tests matters:
    // letters, digits and small Greek come before the symbol table so that the variant can choose
    // their font.
    void parseChar(char32_t c, TexList &list, TexVariant variant)
    {
        if (c == '{') {
            TexList inner = parseList(StopBrace, variant);
            expectChar('}');
            list.push_back(group(std::move(inner)));
            return;
        }
        if (c == '~') {
            list.push_back(space(0.25));
            return;
        }
        if (isLetter(c)) {
            list.push_back(symbol(c, TexAtom::Ord, letterFont(variant, c)));
            return;
        }
        if (c >= '0' && c <= '9') {
            list.push_back(symbol(c, TexAtom::Ord, digitFont(variant)));
            return;
        }
        // The single character is built as a negated equals sign, the same node that \ne and \neq
        // produce.
        if (c == 0x2260) {
            TexNode n;
            n.kind = TexNode::Kind::Negated;
            n.atom = TexAtom::Rel;
            n.lists.push_back({symbol('=', TexAtom::Rel, TexFont::MainRegular)});
            list.push_back(std::move(n));
            return;
        }
        if (c >= 0x3b1 && c <= 0x3c9) {
            list.push_back(symbol(c, TexAtom::Ord, greekFont(variant, true)));
            return;
        }
        // The table may replace the character: the node takes info->ch, not the c that was typed.
        if (const TexSymbolInfo *info = texSymbolForChar(c)) {
            TexFont font = info->font;
            // Bold replaces MainRegular symbols alone, and just when MainBold has the glyph;
            // otherwise the symbol keeps its regular form instead of turning into a missing glyph.
            if ((variant == TexVariant::Bold || variant == TexVariant::BoldItalic) && font == TexFont::MainRegular
                && TexFonts::instance().glyph(TexFont::MainBold, info->ch))
                font = TexFont::MainBold;
            list.push_back(symbol(info->ch, info->atom, font));
            return;
        }
        // Tested after the symbol table, so a character listed there is accepted before this check
        // is reached. What remains are characters with a syntactic role in the wrong place, and
        // control characters.
        if (c == '$' || c == '#' || c == '%' || c == '&' || c == '\\' || c == '}' || c == ']' || c < 0x20)
            fail(QStringLiteral("unexpected character"));
        TexFonts &fonts = TexFonts::instance();
        if (!isCjk(c) && fonts.glyph(TexFont::MainRegular, c)) {
            list.push_back(symbol(c, TexAtom::Ord, TexFont::MainRegular));
            return;
        }
        // The fallback font is tried beyond ASCII alone; an ASCII character that got this far is
        // reported as unsupported.
        if (c > 0x7f && fonts.glyph(TexFont::Fallback, c)) {
            list.push_back(symbol(c, TexAtom::Ord, TexFont::Fallback));
            return;
        }
        fail(QStringLiteral("unsupported character"));
    }

    // Widths in em, written as eighteenths because 1 em is 18 mu: "\," is 3 mu, about 0.167 em.
    // The ok flag tells an unknown name from a found one, since 0 is returned for the unknown.
    static qreal namedSpace(const QString &name, bool *ok)
    {
        static const QHash<QString, qreal> spaces = {
            {QStringLiteral(","), 3.0 / 18}, {QStringLiteral(":"), 4.0 / 18}, {QStringLiteral(">"), 4.0 / 18},
            {QStringLiteral(";"), 5.0 / 18}, {QStringLiteral("!"), -3.0 / 18}, {QStringLiteral(" "), 0.25},
            {QStringLiteral("quad"), 1.0}, {QStringLiteral("qquad"), 2.0}, {QStringLiteral("enspace"), 0.5},
            {QStringLiteral("thinspace"), 3.0 / 18}, {QStringLiteral("medspace"), 4.0 / 18},
            {QStringLiteral("thickspace"), 5.0 / 18}, {QStringLiteral("negthinspace"), -3.0 / 18},
            {QStringLiteral("negmedspace"), -4.0 / 18}, {QStringLiteral("negthickspace"), -5.0 / 18},
        };
        auto it = spaces.constFind(name);
        *ok = it != spaces.constEnd();
        return *ok ? *it : 0;
    }

    // Converts a number with a unit to em, taking 10pt as 1em: "4pt" gives 0.4, "9mu" gives 0.5
    // and "1cm" gives 2.845. Returns nothing when it cannot, so that readRowGap may back out
    // quietly; parseDimension makes the same case an error.
    static std::optional<qreal> dimension(const QString &raw)
    {
        const QString s = raw.trimmed();
        int i = 0;
        while (i < s.size() && (s[i].isDigit() || s[i] == QLatin1Char('.') || s[i] == QLatin1Char('-')
                                || s[i] == QLatin1Char('+')))
            ++i;
        bool ok = false;
        const qreal value = s.left(i).toDouble(&ok);
        const QString unit = s.mid(i).trimmed();
        if (!ok)
            return std::nullopt;
        if (unit == QLatin1String("em")) return value;
        if (unit == QLatin1String("ex")) return value * 0.431;
        if (unit == QLatin1String("pt")) return value / 10.0;
        if (unit == QLatin1String("mu")) return value / 18.0;
        if (unit == QLatin1String("mm")) return value * 0.2845;
        if (unit == QLatin1String("cm")) return value * 2.845;
        if (unit == QLatin1String("in")) return value * 7.227;
        return std::nullopt;
    }

    qreal parseDimension(const QString &raw)
    {
        const std::optional<qreal> value = dimension(raw);
        if (!value)
            fail(QStringLiteral("bad dimension"));
        return *value;
    }

    TexNode parseText(TexFont font) { return textNode(readRawGroup(), font); }

    // Text in a text font; "$...$" inside it is math again, at most in text style.
    TexNode textNode(const QString &raw, TexFont font)
    {
        TexList parts;
        QString run;
        for (int i = 0; i < raw.size(); ++i) {
            // An escape is copied whole and decoded later by textRun; here it just has to keep
            // "\$" from opening math and "\%" from starting a comment.
            if (raw[i] == QLatin1Char('\\') && i + 1 < raw.size()) {
                run += raw[i];
                run += raw[++i];
                continue;
            }
            if (raw[i] == QLatin1Char('%')) {
                // Stops before the newline, which the next turn of the loop adds to the run, so
                // the words on both sides of a comment stay apart.
                while (i + 1 < raw.size() && raw[i + 1] != QLatin1Char('\n'))
                    ++i;
                continue;
            }
            if (raw[i] != QLatin1Char('$')) {
                run += raw[i];
                continue;
            }
            int end = i + 1;
            // Steps two characters over a backslash pair, so "\$" does not close the math. That
            // step can land beyond the end of the text, which is why the check below uses >=.
            while (end < raw.size() && raw[end] != QLatin1Char('$'))
                end += raw[end] == QLatin1Char('\\') ? 2 : 1;
            if (end >= raw.size())
                fail(QStringLiteral("unclosed math in text"));
            if (!run.isEmpty())
                parts.push_back(textRun(run, font));
            run.clear();
            const DepthGuard guard(m_depth);
            // A separate parser, because the math is a source of its own with its own position. It
            // starts from the current depth, so its levels count on top of the ones already open
            // out here.
            Parser inner(raw.mid(i + 1, end - i - 1), m_depth);
            TexNode math;
            math.kind = TexNode::Kind::TextMath;
            math.lists.push_back(inner.parseAll());
            parts.push_back(std::move(math));
            // Leaves i on the closing "$", and the loop's own increment moves past it.
            i = end;
        }
        // Also the path for empty text, which yields a Text node with an empty string.
        if (parts.empty())
            return textRun(run, font);
        if (!run.isEmpty())
            parts.push_back(textRun(run, font));
        return group(std::move(parts));
    }

    // Decodes escapes in a stretch without math and checks that it can be drawn. Braces are
    // dropped, so "a{b}c" reads "abc"; unescaped ^, _ and & are refused.
    TexNode textRun(const QString &raw, TexFont font)
    {
        QString text;
        for (int i = 0; i < raw.size(); ++i) {
            const QChar c = raw[i];
            if (c == QLatin1Char('^') || c == QLatin1Char('_') || c == QLatin1Char('&'))
                fail(QStringLiteral("unsupported text content"));
            if (c == QLatin1Char('{') || c == QLatin1Char('}'))
                continue;
            if (c == QLatin1Char('~')) {
                text += QLatin1Char(' ');
                continue;
            }
            if (c != QLatin1Char('\\')) {
                text += c;
                continue;
            }
            if (i + 1 >= raw.size())
                fail(QStringLiteral("lone backslash"));
            const QChar n = raw[i + 1];
            // These escapes stand for the character itself, except that "\," and "\;" both become
            // an ordinary space.
            if (QStringLiteral("{}$%&_# ,;").contains(n)) {
                text += (n == QLatin1Char(',') || n == QLatin1Char(';')) ? QLatin1Char(' ') : n;
                ++i;
                continue;
            }
            // If no ASCII letter follows the backslash the name is empty, matches none of the
            // commands and ends in the error below.
            int j = i + 1;
            while (j < raw.size() && raw[j].isLetter() && raw[j].unicode() < 0x80)
                ++j;
            const QString cmd = raw.mid(i + 1, j - i - 1);
            if (cmd == QLatin1String("quad"))
                text += QStringLiteral("    ");
            else if (cmd == QLatin1String("qquad"))
                text += QStringLiteral("        ");
            else if (cmd == QLatin1String("textbackslash"))
                text += QLatin1Char('\\');
            else
                fail(QStringLiteral("unsupported text command"));
            // Puts i on the last letter of the command. A space after the command is kept as text,
            // so "\quad x" gives five spaces before the x.
            i = j - 1;
        }
        TexFonts &fonts = TexFonts::instance();
        for (char32_t ch : text.toStdU32String()) {
            if (ch == ' ' || ch == '\n' || ch == '\t')
                continue;
            // Rejects the formula now if neither the requested font nor the fallback has the
            // glyph. White space is exempt, since it need not have one.
            if (!fonts.glyph(font, ch) && !fonts.glyph(TexFont::Fallback, ch))
                fail(QStringLiteral("unsupported character in text"));
        }
        TexNode n;
        n.kind = TexNode::Kind::Text;
        n.font = font;
        // Text made of white space alone collapses to one space, while mixed text keeps its spaces
        // as written and empty text stays empty.
        n.text = text.simplified().isEmpty() && !text.isEmpty() ? QStringLiteral(" ") : text;
        return n;
    }

    // Reads everything after \begin up to and including the matching \end, and stores a grid in
    // row-major order: the cell in row r and column c is lists[r * cols + c]. The name sets the
    // outer delimiters and arrayKind, the cells are collected, and then the grid is checked and
    // squared off.
    void parseEnvironment(TexList &list)
    {
        const QString env = readRawGroup().trimmed();
        TexNode n;
        n.kind = TexNode::Kind::Array;
        QString left, right;
        bool oneColumn = false;
        if (env == QLatin1String("matrix") || env == QLatin1String("smallmatrix")) {
        } else if (env == QLatin1String("pmatrix")) {
            left = QStringLiteral("("), right = QStringLiteral(")");
        } else if (env == QLatin1String("bmatrix")) {
            left = QStringLiteral("["), right = QStringLiteral("]");
        } else if (env == QLatin1String("Bmatrix")) {
            left = QStringLiteral("{"), right = QStringLiteral("}");
        } else if (env == QLatin1String("vmatrix")) {
            left = right = QString(QChar(0x2223));
        } else if (env == QLatin1String("Vmatrix")) {
            left = right = QString(QChar(0x2225));
        } else if (env == QLatin1String("cases") || env == QLatin1String("dcases")) {
            n.arrayKind = TexNode::ArrayKind::Cases;
            left = QStringLiteral("{");
            if (env == QLatin1String("dcases"))
                n.style = 0;
        } else if (env == QLatin1String("rcases")) {
            n.arrayKind = TexNode::ArrayKind::Cases;
            right = QStringLiteral("}");
        } else if (env == QLatin1String("aligned") || env == QLatin1String("align")
                   || env == QLatin1String("align*") || env == QLatin1String("split")) {
            n.arrayKind = TexNode::ArrayKind::Aligned;
        } else if (env == QLatin1String("gather") || env == QLatin1String("gather*")
                   || env == QLatin1String("gathered") || env == QLatin1String("equation")
                   || env == QLatin1String("equation*")) {
            n.arrayKind = TexNode::ArrayKind::Gather;
            oneColumn = true;
        } else if (env == QLatin1String("multline") || env == QLatin1String("multline*")) {
            n.arrayKind = TexNode::ArrayKind::Multline;
            oneColumn = true;
        } else if (env == QLatin1String("array") || env == QLatin1String("darray")) {
            n.arrayKind = TexNode::ArrayKind::Array;
            if (env == QLatin1String("darray"))
                n.style = 0;
            const QString columns = readRawGroup();
            // vlines holds the number of rules before each column plus one last entry for the
            // right edge, so it is one longer than aligns. "|c|cc||" gives aligns "ccc" and vlines
            // {1, 1, 0, 2}.
            n.vlines.push_back(0);
            for (QChar c : columns) {
                if (c == QLatin1Char('l') || c == QLatin1Char('c') || c == QLatin1Char('r')) {
                    n.aligns += c;
                    n.vlines.push_back(0);
                } else if (c == QLatin1Char('|')) {
                    ++n.vlines.back();
                } else if (!c.isSpace()) {
                    fail(QStringLiteral("unsupported column format"));
                }
            }
            if (n.aligns.isEmpty())
                fail(QStringLiteral("empty column format"));
        } else {
            fail(QStringLiteral("unsupported environment"));
        }
        n.text = left;
        n.text2 = right;

        std::vector<std::vector<TexList>> rows(1);
        std::vector<qreal> gaps;
        // While rows are being read, entry i counts the rules above row i, and the vector grows in
        // step with rows.
        std::vector<quint8> hlines(1, 0);
        // Must run at the start of a row, before its first cell is parsed, because it takes \hline
        // tokens from the front of the input. More than three rules in one place count as three.
        auto countHlines = [&] {
            while (peek().isCommand("hline")) {
                read();
                hlines.back() = quint8(std::min(3, hlines.back() + 1));
            }
        };
        countHlines();
        for (;;) {
            // Cells start again from the default variant, so a \mathbf around a matrix does not
            // reach its entries.
            TexList cell = parseList(StopAmp | StopNewline | StopEndEnv, TexVariant::Default);
            rows.back().push_back(std::move(cell));
            Token t = read();
            if (t.is('&'))
                continue;
            if (isLineBreak(t)) {
                gaps.push_back(readRowGap());
                rows.emplace_back();
                hlines.push_back(0);
                countHlines();
                continue;
            }
            if (t.isCommand("end")) {
                // The closing name is compared exactly after trimming, so \begin{align} cannot be
                // closed by \end{align*}.
                if (readRawGroup().trimmed() != env)
                    fail(QStringLiteral("mismatched \\end"));
                break;
            }
            fail(QStringLiteral("unclosed environment"));
        }
        // A trailing \\ leaves one empty row behind; rules after it go below the last row.
        if (rows.size() > 1 && rows.back().size() == 1 && rows.back().front().empty()) {
            rows.pop_back();
            gaps.pop_back();
        } else {
            hlines.push_back(0);
        }
        int cols = 0;
        for (auto &r : rows)
            cols = std::max<int>(cols, int(r.size()));
        // An array may have fewer cells in a row than its column format declares, but not more.
        if (n.arrayKind == TexNode::ArrayKind::Array && cols > n.aligns.size())
            fail(QStringLiteral("too many columns"));
        if (oneColumn && cols > 1)
            fail(QStringLiteral("alignment in a one-column environment"));
        // The declared count wins over the widest row, so columns that no row fills still exist
        // and match aligns and vlines.
        if (n.arrayKind == TexNode::ArrayKind::Array)
            cols = int(n.aligns.size());
        n.size = int(rows.size());
        n.cols = cols;
        gaps.resize(rows.size(), 0);
        n.rowGaps = std::move(gaps);
        n.hlines = std::move(hlines);
        for (auto &r : rows) {
            r.resize(cols);
            for (auto &cell : r)
                n.lists.push_back(std::move(cell));
        }
        list.push_back(std::move(n));
    }

    // \substack{a \\ b}: centred lines in the style around them.
    void parseSubstack(TexList &list, TexVariant variant)
    {
        expectChar('{');
        TexNode n;
        n.kind = TexNode::Kind::Array;
        n.arrayKind = TexNode::ArrayKind::Sub;
        n.cols = 1;
        for (;;) {
            n.lists.push_back(parseList(StopBrace, variant));
            Token t = read();
            if (t.is('}'))
                break;
            if (!isLineBreak(t))
                fail(QStringLiteral("unclosed \\substack"));
            n.rowGaps.push_back(readRowGap());
        }
        // As elsewhere, a trailing break leaves an empty last line, which is dropped; the resize
        // below then removes its gap or adds the 0 for the last line.
        if (n.lists.size() > 1 && n.lists.back().empty())
            n.lists.pop_back();
        n.size = int(n.lists.size());
        n.rowGaps.resize(n.lists.size(), 0);
        list.push_back(std::move(n));
    }

    // Reads an optional [model] and a {value}, and returns a packed ARGB number. Each branch
    // leaves color invalid when the value does not fit, so one check at the end covers the
    // failures.
    QRgb parseColor()
    {
        QString model;
        if (peek().is('[')) {
            read();
            while (m_pos < m_src.size() && m_src[m_pos] != ']')
                model += QString::fromUcs4(&m_src[m_pos++], 1);
            expectChar(']');
            model = model.trimmed();
        }
        const QString colorSpec = readRawGroup().trimmed();
        auto isHex = [](const QString &s) {
            return std::all_of(s.begin(), s.end(), [](QChar c) { return QStringLiteral("0123456789abcdefABCDEF").contains(c); });
        };
        QColor color;
        if (model.isEmpty()) {
            const QString hex = colorSpec.startsWith(QLatin1Char('#')) ? colorSpec.mid(1) : colorSpec;
            // Three digits need the "#", six do not. Hex is tried before names, so a six-letter
            // word made of a to f, such as "facade", is read as a hex colour.
            if ((hex.size() == 6 || (hex.size() == 3 && colorSpec.startsWith(QLatin1Char('#')))) && isHex(hex))
                color = QColor(QLatin1Char('#') + hex);
            else if (!colorSpec.isEmpty() && std::all_of(colorSpec.begin(), colorSpec.end(), [](QChar c) {
                         return c.unicode() < 0x80 && c.isLetter();
                     }))
                color = QColor(colorSpec.toLower());
        } else if (model == QLatin1String("HTML")) {
            if (colorSpec.size() == 6 && isHex(colorSpec))
                color = QColor(QLatin1Char('#') + colorSpec);
        } else if (model == QLatin1String("rgb") || model == QLatin1String("RGB")) {
            const QStringList parts = colorSpec.split(QLatin1Char(','));
            // Scales both models to the range 0 to 1: {RGB}{255,0,51} and {rgb}{1,0,0.2} give the
            // same colour.
            const qreal scale = model == QLatin1String("rgb") ? 1.0 : 255.0;
            if (parts.size() == 3) {
                qreal v[3];
                bool ok = true;
                for (int i = 0; i < 3 && ok; ++i) {
                    v[i] = parts[i].trimmed().toDouble(&ok) / scale;
                    // Components out of range are refused, not clamped. A NaN fails both
                    // comparisons and is refused as well.
                    ok = ok && v[i] >= 0 && v[i] <= 1;
                }
                if (ok)
                    color = QColor::fromRgbF(float(v[0]), float(v[1]), float(v[2]));
            }
        }
        if (!color.isValid())
            fail(QStringLiteral("unsupported colour"));
        // 0 means "no colour of its own"; a transparent colour stays transparent.
        return color.rgba() ? color.rgba() : 1;
    }

    // Dispatches on the command name. A match in the command table comes first, then the names
    // below; a branch that matches reads its own arguments, appends to list and returns, so
    // falling through to the end means the command is unknown.
    void parseCommand(const QString &name, TexList &list, TexVariant variant)
    {
        if (const TexCommandInfo *cmd = texCommand(name)) {
            const TexSymbolInfo &info = cmd->symbol;
            switch (cmd->kind) {
            case TexCommandInfo::Kind::Symbol: {
                TexFont font = info.font;
                if ((variant == TexVariant::Bold || variant == TexVariant::BoldItalic) && font == TexFont::MainRegular
                    && TexFonts::instance().glyph(TexFont::MainBold, info.ch))
                    font = TexFont::MainBold;
                list.push_back(symbol(info.ch, info.atom, font));
                return;
            }
            case TexCommandInfo::Kind::Greek:
                // For Greek entries the table's flag says whether the letter is a small one, which
                // greekFont needs to choose between its two rules.
                list.push_back(symbol(info.ch, TexAtom::Ord, greekFont(variant, cmd->flag)));
                return;
            case TexCommandInfo::Kind::BigOperator:
            case TexCommandInfo::Kind::NamedOperator: {
                TexNode n;
                n.kind = TexNode::Kind::Operator;
                n.atom = TexAtom::Op;
                // Separates operators spelled as a word, such as \lim, from those drawn as one
                // character; text holds the word or the character accordingly.
                n.flag = cmd->kind == TexCommandInfo::Kind::NamedOperator;
                if (n.flag)
                    n.text = name == QLatin1String("liminf") ? QStringLiteral("lim\u2009inf")
                           : name == QLatin1String("limsup") ? QStringLiteral("lim\u2009sup") : name;
                else
                    n.text = QString::fromUcs4(&info.ch, 1);
                n.flag2 = cmd->flag;
                list.push_back(std::move(n));
                return;
            }
            }
        }
        bool isSpace = false;
        const qreal sp = namedSpace(name, &isSpace);
        if (isSpace) {
            list.push_back(space(sp));
            return;
        }
        // Builds the same kind of node as a named operator from the table. The starred form sets
        // flag2, the field into which table operators copy their own flag.
        if (name == QLatin1String("operatorname") || name == QLatin1String("operatorname*")) {
            const QString raw = readRawGroup().trimmed();
            if (raw.isEmpty())
                fail(QStringLiteral("empty operator name"));
            for (QChar c : raw)
                if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != QLatin1Char(' '))
                    fail(QStringLiteral("unsupported operator name"));
            TexNode n;
            n.kind = TexNode::Kind::Operator;
            n.atom = TexAtom::Op;
            n.text = raw;
            n.flag = true;
            n.flag2 = name.endsWith(QLatin1Char('*'));
            list.push_back(std::move(n));
            return;
        }
        if (name == QLatin1String("frac") || name == QLatin1String("dfrac") || name == QLatin1String("tfrac")
            || name == QLatin1String("cfrac") || name == QLatin1String("binom") || name == QLatin1String("dbinom")
            || name == QLatin1String("tbinom")) {
            TexNode n;
            n.kind = TexNode::Kind::Fraction;
            // The two calls must stay separate and in this order, because each one consumes input:
            // first the numerator, then the denominator.
            n.lists.push_back(parseArgument(variant));
            n.lists.push_back(parseArgument(variant));
            const bool binom = name.endsWith(QLatin1String("binom"));
            n.flag = !binom;
            if (binom)
                n.text = QStringLiteral("("), n.text2 = QStringLiteral(")");
            // The prefix picks the style: 0 for \dfrac, \dbinom and \cfrac, 1 for \tfrac and
            // \tbinom. Plain \frac and \binom leave the default in place.
            if (name.startsWith(QLatin1Char('d')) || name == QLatin1String("cfrac"))
                n.style = 0;
            else if (name.startsWith(QLatin1Char('t')))
                n.style = 1;
            list.push_back(std::move(n));
            return;
        }
        if (name == QLatin1String("sqrt")) {
            TexNode n;
            n.kind = TexNode::Kind::Radical;
            TexList index;
            // The index comes first in the input but is stored second, so lists[0] is the radicand
            // whether or not an index was given; without one, lists[1] is empty.
            if (peek().is('[')) {
                read();
                index = parseList(StopBracket, variant);
                expectChar(']');
            }
            n.lists.push_back(parseArgument(variant));
            n.lists.push_back(std::move(index));
            list.push_back(std::move(n));
            return;
        }
        static const QHash<QString, char32_t> accents = {
            {QStringLiteral("hat"), 0x2c6}, {QStringLiteral("check"), 0x2c7}, {QStringLiteral("tilde"), 0x2dc},
            {QStringLiteral("acute"), 0x2ca}, {QStringLiteral("grave"), 0x2cb}, {QStringLiteral("dot"), 0x2d9},
            {QStringLiteral("ddot"), 0xa8}, {QStringLiteral("bar"), 0x2c9}, {QStringLiteral("breve"), 0x2d8},
            {QStringLiteral("vec"), 0x20d7}, {QStringLiteral("mathring"), 0x2da},
            {QStringLiteral("widehat"), 0x2c6}, {QStringLiteral("widetilde"), 0x2dc},
        };
        // Accents share one node kind: text holds the accent character, and text2 is "wide" for
        // the stretching forms. The line and arrow forms below leave text empty and put the
        // command name in text2.
        if (auto it = accents.constFind(name); it != accents.constEnd()) {
            TexNode n;
            n.kind = TexNode::Kind::Accent;
            n.text = QString::fromUcs4(&*it, 1);
            n.text2 = name.startsWith(QLatin1String("wide")) ? QStringLiteral("wide") : QString();
            n.lists.push_back(parseArgument(variant));
            list.push_back(std::move(n));
            return;
        }
        if (name == QLatin1String("overline") || name == QLatin1String("underline")
            || name == QLatin1String("overrightarrow") || name == QLatin1String("overleftarrow")
            || name == QLatin1String("overleftrightarrow")) {
            TexNode n;
            n.kind = TexNode::Kind::Accent;
            n.text2 = name;
            n.lists.push_back(parseArgument(variant));
            list.push_back(std::move(n));
            return;
        }
        if (name == QLatin1String("left")) {
            TexNode n;
            n.kind = TexNode::Kind::LeftRight;
            n.atom = TexAtom::Inner;
            n.text = delimText(readDelimiter());
            // Ends at the \right or \middle of this pair. An inner \left reads its own \right
            // during the recursion, so pairs nest without further bookkeeping.
            TexList body = parseList(0, variant);
            Token t = read();
            // Segments are joined into one flat body: \left( a \middle| b \right) gives a, Middle,
            // b in lists[0]. Each segment is its own parseList call, so an \over splits just the
            // segment it stands in.
            while (t.isCommand("middle")) {
                TexNode mid;
                mid.kind = TexNode::Kind::Middle;
                mid.atom = TexAtom::Rel;
                mid.text = delimText(readDelimiter());
                body.push_back(std::move(mid));
                TexList more = parseList(0, variant);
                for (auto &m : more)
                    body.push_back(std::move(m));
                t = read();
            }
            n.lists.push_back(std::move(body));
            if (!t.isCommand("right"))
                fail(QStringLiteral("\\left without \\right"));
            n.text2 = delimText(readDelimiter());
            list.push_back(std::move(n));
            return;
        }
        // The number is the size step from 1 to 4, and the suffix chooses the atom class: l for
        // Open, r for Close, m for Rel, none for Ord.
        static const QHash<QString, std::pair<int, TexAtom>> bigs = {
            {QStringLiteral("big"), {1, TexAtom::Ord}},   {QStringLiteral("Big"), {2, TexAtom::Ord}},
            {QStringLiteral("bigg"), {3, TexAtom::Ord}},  {QStringLiteral("Bigg"), {4, TexAtom::Ord}},
            {QStringLiteral("bigl"), {1, TexAtom::Open}}, {QStringLiteral("Bigl"), {2, TexAtom::Open}},
            {QStringLiteral("biggl"), {3, TexAtom::Open}}, {QStringLiteral("Biggl"), {4, TexAtom::Open}},
            {QStringLiteral("bigr"), {1, TexAtom::Close}}, {QStringLiteral("Bigr"), {2, TexAtom::Close}},
            {QStringLiteral("biggr"), {3, TexAtom::Close}}, {QStringLiteral("Biggr"), {4, TexAtom::Close}},
            {QStringLiteral("bigm"), {1, TexAtom::Rel}},  {QStringLiteral("Bigm"), {2, TexAtom::Rel}},
            {QStringLiteral("biggm"), {3, TexAtom::Rel}}, {QStringLiteral("Biggm"), {4, TexAtom::Rel}},
        };
        if (auto it = bigs.constFind(name); it != bigs.constEnd()) {
            TexNode n;
            n.kind = TexNode::Kind::BigDelim;
            n.size = it->first;
            n.atom = it->second;
            const char32_t d = readDelimiter();
            n.text = delimText(d);
            list.push_back(std::move(n));
            return;
        }
        static const QHash<QString, TexVariant> variants = {
            {QStringLiteral("mathrm"), TexVariant::Roman},      {QStringLiteral("mathbf"), TexVariant::Bold},
            {QStringLiteral("mathit"), TexVariant::Italic},     {QStringLiteral("mathbb"), TexVariant::Blackboard},
            {QStringLiteral("mathcal"), TexVariant::Calligraphic}, {QStringLiteral("mathfrak"), TexVariant::Fraktur},
            {QStringLiteral("mathsf"), TexVariant::Sans},       {QStringLiteral("mathtt"), TexVariant::Typewriter},
            {QStringLiteral("mathscr"), TexVariant::Script},    {QStringLiteral("boldsymbol"), TexVariant::BoldItalic},
            {QStringLiteral("bm"), TexVariant::BoldItalic},     {QStringLiteral("mathnormal"), TexVariant::Default},
            {QStringLiteral("rm"), TexVariant::Roman},          {QStringLiteral("bf"), TexVariant::Bold},
        };
        // The new variant replaces the one passed in instead of combining with it, so in
        // \mathbf{\mathit{x}} the x is set in MainItalic.
        if (auto it = variants.constFind(name); it != variants.constEnd()) {
            if (name == QLatin1String("rm") || name == QLatin1String("bf")) {
                // Old-style switches apply to the rest of the group.
                TexList rest = parseList(0, *it);
                list.push_back(group(std::move(rest)));
                return;
            }
            list.push_back(group(parseArgument(*it)));
            return;
        }
        static const QHash<QString, TexFont> texts = {
            {QStringLiteral("text"), TexFont::MainRegular},  {QStringLiteral("textrm"), TexFont::MainRegular},
            {QStringLiteral("mbox"), TexFont::MainRegular},  {QStringLiteral("textnormal"), TexFont::MainRegular},
            {QStringLiteral("textup"), TexFont::MainRegular}, {QStringLiteral("textbf"), TexFont::MainBold},
            {QStringLiteral("textit"), TexFont::MainItalic}, {QStringLiteral("textsf"), TexFont::SansSerif},
            {QStringLiteral("texttt"), TexFont::Typewriter}, {QStringLiteral("emph"), TexFont::MainItalic},
        };
        if (auto it = texts.constFind(name); it != texts.constEnd()) {
            list.push_back(parseText(*it));
            return;
        }
        static const QHash<QString, TexAtom> classes = {
            {QStringLiteral("mathord"), TexAtom::Ord},     {QStringLiteral("mathop"), TexAtom::Op},
            {QStringLiteral("mathbin"), TexAtom::Bin},     {QStringLiteral("mathrel"), TexAtom::Rel},
            {QStringLiteral("mathopen"), TexAtom::Open},   {QStringLiteral("mathclose"), TexAtom::Close},
            {QStringLiteral("mathpunct"), TexAtom::Punct}, {QStringLiteral("mathinner"), TexAtom::Inner},
        };
        if (auto it = classes.constFind(name); it != classes.constEnd()) {
            // Changes the class and nothing else; the content is parsed with the variant already
            // in force.
            list.push_back(group(parseArgument(variant), *it));
            return;
        }
        static const QHash<QString, int> styles = {
            {QStringLiteral("displaystyle"), 0}, {QStringLiteral("textstyle"), 1},
            {QStringLiteral("scriptstyle"), 2}, {QStringLiteral("scriptscriptstyle"), 3},
        };
        // The same numbers serve as the style of fractions and arrays: 0 display, 1 text, 2
        // script, 3 scriptscript.
        if (auto it = styles.constFind(name); it != styles.constEnd()) {
            TexNode n;
            n.kind = TexNode::Kind::StyleChange;
            n.style = *it;
            list.push_back(std::move(n));
            return;
        }
        if (name == QLatin1String("not")) {
            Token t = read();
            TexList target;
            if (t.kind == Token::End || stopsHere(t, 0))
                fail(QStringLiteral("\\not needs a symbol"));
            // \not calls parseAtom directly, without a list or an argument in between, so a chain
            // of \not\not\not would otherwise recurse uncounted.
            const DepthGuard guard(m_depth);
            parseAtom(t, target, variant);
            // Just a single plain symbol can be negated: \not= works, while \not{=} yields a Group
            // and \not\frac12 a Fraction, and both are refused.
            if (target.size() != 1 || target.front().kind != TexNode::Kind::Symbol)
                fail(QStringLiteral("\\not needs a symbol"));
            TexNode n;
            n.kind = TexNode::Kind::Negated;
            // The class has to be copied before the move below empties target.
            n.atom = target.front().atom;
            n.lists.push_back(std::move(target));
            list.push_back(std::move(n));
            return;
        }
        if (name == QLatin1String("neq") || name == QLatin1String("ne") || name == QLatin1String("notin")) {
            TexNode n;
            n.kind = TexNode::Kind::Negated;
            n.atom = TexAtom::Rel;
            n.lists.push_back({name == QLatin1String("notin") ? symbol(0x2208, TexAtom::Rel, TexFont::MainRegular)
                                                              : symbol('=', TexAtom::Rel, TexFont::MainRegular)});
            list.push_back(std::move(n));
            return;
        }
        // Written out as three nodes: the long arrow with a fixed 5 mu space on either side.
        if (name == QLatin1String("implies") || name == QLatin1String("impliedby") || name == QLatin1String("iff")) {
            const char32_t ch = name == QLatin1String("implies") ? 0x27f9 : name == QLatin1String("iff") ? 0x27fa : 0x27f8;
            list.push_back(space(5.0 / 18));
            list.push_back(symbol(ch, TexAtom::Rel, TexFont::MainRegular));
            list.push_back(space(5.0 / 18));
            return;
        }
        if (name == QLatin1String("overset") || name == QLatin1String("underset") || name == QLatin1String("stackrel")) {
            TexNode n;
            n.kind = TexNode::Kind::OverUnder;
            // The script precedes the base in the input, so it has to be parsed first. The stored
            // order is base, above, below, as in a Scripts node.
            TexList script = parseArgument(variant);
            TexList base = parseArgument(variant);
            n.atom = name == QLatin1String("stackrel") ? TexAtom::Rel : TexAtom::Ord;
            // A single-symbol base passes on its class, so \overset{!}{=} still acts as a
            // relation; a longer base gives Ord. This must read base before it is moved into the
            // node.
            if (n.atom == TexAtom::Ord && base.size() == 1 && base.front().kind == TexNode::Kind::Symbol)
                n.atom = base.front().atom;
            n.lists.resize(3);
            n.lists[0] = std::move(base);
            n.lists[name == QLatin1String("underset") ? 2 : 1] = std::move(script);
            list.push_back(std::move(n));
            return;
        }
        if (name == QLatin1String("boxed")) {
            TexNode n;
            n.kind = TexNode::Kind::Boxed;
            n.lists.push_back(parseArgument(variant));
            list.push_back(std::move(n));
            return;
        }
        // The font is kept next to the character because some of these arrows are taken from the
        // Ams font and not the main one.
        struct ExtArrow {
            char32_t ch;
            TexFont font;
        };
        static const QHash<QString, ExtArrow> xarrows = {
            {QStringLiteral("xrightarrow"), {0x2192, TexFont::MainRegular}},
            {QStringLiteral("xleftarrow"), {0x2190, TexFont::MainRegular}},
            {QStringLiteral("xleftrightarrow"), {0x2194, TexFont::MainRegular}},
            {QStringLiteral("xRightarrow"), {0x21d2, TexFont::MainRegular}},
            {QStringLiteral("xLeftarrow"), {0x21d0, TexFont::MainRegular}},
            {QStringLiteral("xLeftrightarrow"), {0x21d4, TexFont::MainRegular}},
            {QStringLiteral("xhookrightarrow"), {0x21aa, TexFont::MainRegular}},
            {QStringLiteral("xhookleftarrow"), {0x21a9, TexFont::MainRegular}},
            {QStringLiteral("xmapsto"), {0x21a6, TexFont::MainRegular}},
            {QStringLiteral("xrightharpoonup"), {0x21c0, TexFont::MainRegular}},
            {QStringLiteral("xrightharpoondown"), {0x21c1, TexFont::MainRegular}},
            {QStringLiteral("xleftharpoonup"), {0x21bc, TexFont::MainRegular}},
            {QStringLiteral("xleftharpoondown"), {0x21bd, TexFont::MainRegular}},
            {QStringLiteral("xrightleftharpoons"), {0x21cc, TexFont::MainRegular}},
            {QStringLiteral("xleftrightharpoons"), {0x21cb, TexFont::Ams}},
            {QStringLiteral("xrightleftarrows"), {0x21c4, TexFont::Ams}},
            {QStringLiteral("xleftrightarrows"), {0x21c6, TexFont::Ams}},
            {QStringLiteral("xtwoheadrightarrow"), {0x21a0, TexFont::Ams}},
            {QStringLiteral("xtwoheadleftarrow"), {0x219e, TexFont::Ams}},
            {QStringLiteral("xlongequal"), {'=', TexFont::MainRegular}},
        };
        if (auto it = xarrows.constFind(name); it != xarrows.constEnd()) {
            TexNode n;
            n.kind = TexNode::Kind::XArrow;
            n.atom = TexAtom::Rel;
            n.text = QString::fromUcs4(&it->ch, 1);
            n.font = it->font;
            TexList below;
            // The optional bracket holds the text below the arrow and comes first in the input,
            // but it is stored second: lists[0] is above and lists[1] below, the latter empty when
            // no bracket was given.
            if (peek().is('[')) {
                read();
                below = parseList(StopBracket, variant);
                expectChar(']');
            }
            n.lists.push_back(parseArgument(variant));
            n.lists.push_back(std::move(below));
            list.push_back(std::move(n));
            return;
        }
        // A script that follows needs no handling here: attachScript wraps the finished Brace node
        // like any other base.
        if (name == QLatin1String("overbrace") || name == QLatin1String("underbrace")) {
            TexNode n;
            n.kind = TexNode::Kind::Brace;
            n.atom = TexAtom::Op;
            n.flag = name == QLatin1String("overbrace");
            n.lists.push_back(parseArgument(variant));
            list.push_back(std::move(n));
            return;
        }
        if (name == QLatin1String("cancel") || name == QLatin1String("bcancel") || name == QLatin1String("xcancel")) {
            TexNode n;
            n.kind = TexNode::Kind::Cancel;
            n.size = name == QLatin1String("cancel") ? 1 : name == QLatin1String("bcancel") ? 2 : 3;
            n.lists.push_back(parseArgument(variant));
            list.push_back(std::move(n));
            return;
        }
        if (name == QLatin1String("color") || name == QLatin1String("textcolor")) {
            TexNode n;
            n.kind = TexNode::Kind::Color;
            // Must run before the content is parsed, since the colour comes first in the input.
            n.color = parseColor();
            // \color switches the rest of its group; \textcolor takes one argument.
            n.lists.push_back(name == QLatin1String("color") ? parseList(0, variant) : parseArgument(variant));
            list.push_back(std::move(n));
            return;
        }
        if (name == QLatin1String("tag") || name == QLatin1String("tag*")) {
            const QString raw = readRawGroup();
            TexNode n;
            n.kind = TexNode::Kind::Tag;
            TexList content;
            // The parentheses are added before the text is parsed, so \tag{1} shows "(1)" and
            // \tag*{1} shows "1", and math inside "$" works in both.
            content.push_back(textNode(name == QLatin1String("tag") ? QLatin1Char('(') + raw + QLatin1Char(')') : raw,
                                       TexFont::MainRegular));
            n.lists.push_back(std::move(content));
            list.push_back(std::move(n));
            return;
        }
        if (name == QLatin1String("substack")) {
            parseSubstack(list, variant);
            return;
        }
        if (name == QLatin1String("bmod") || name == QLatin1String("pmod") || name == QLatin1String("mod")
            || name == QLatin1String("pod")) {
            // Shared by three of the four forms: \pod leaves the word out and prints just the
            // parenthesised argument.
            TexNode mod;
            mod.kind = TexNode::Kind::Operator;
            mod.atom = TexAtom::Op;
            mod.text = QStringLiteral("mod");
            mod.flag = true;
            if (name == QLatin1String("bmod")) {
                // A binary "mod" with 5mu on either side in every style.
                list.push_back(space(5.0 / 18));
                // Inside a group the outer list sees an Ord atom in place of the Op.
                list.push_back(group({mod}));
                list.push_back(space(5.0 / 18));
                return;
            }
            TexList arg = parseArgument(variant);
            // Set off by 18mu in display style, by less in text.
            TexNode lead = space(18.0 / 18);
            lead.flag = true;
            // The second, smaller width: 12 mu for \mod and 8 mu for \pmod and \pod, next to the
            // 18 mu in amount; flag marks the space as having both.
            lead.amount2 = (name == QLatin1String("mod") ? 12.0 : 8.0) / 18;
            list.push_back(std::move(lead));
            const bool parens = name != QLatin1String("mod");
            if (parens)
                list.push_back(symbol('(', TexAtom::Open, TexFont::MainRegular));
            // For \pmod{n} the nodes are the leading space, "(", mod, a 6 mu space, n and ")";
            // \mod n gives the same without the parentheses.
            if (name != QLatin1String("pod")) {
                list.push_back(group({mod}));
                list.push_back(space(6.0 / 18));
            }
            for (auto &a : arg)
                list.push_back(std::move(a));
            if (parens)
                list.push_back(symbol(')', TexAtom::Close, TexFont::MainRegular));
            return;
        }
        if (name == QLatin1String("phantom")) {
            TexNode n;
            n.kind = TexNode::Kind::Phantom;
            n.lists.push_back(parseArgument(variant));
            list.push_back(std::move(n));
            return;
        }
        // These commands are treated alike and accept the same units, so \kern and \mkern differ
        // in name alone. Both "{3pt}" and a bare "3pt" end up in parseDimension.
        if (name == QLatin1String("hspace") || name == QLatin1String("kern") || name == QLatin1String("mkern")
            || name == QLatin1String("mskip") || name == QLatin1String("hskip")) {
            QString raw;
            if (peek().is('{')) {
                raw = readRawGroup();
            } else {
                // A bare dimension: an optional sign, a number and a two-letter unit.
                skipSpaces();
                // Characters are taken straight from the source, since read would return them one
                // token at a time. They are all ASCII here, so the narrowing to one QChar loses
                // nothing.
                while (m_pos < m_src.size()
                       && (m_src[m_pos] == '-' || m_src[m_pos] == '+' || m_src[m_pos] == '.'
                           || (m_src[m_pos] >= '0' && m_src[m_pos] <= '9')))
                    raw += QChar(char16_t(m_src[m_pos++]));
                skipSpaces();
                // Stops after two letters so that content may follow at once: "\kern3ptx" takes
                // "3pt" and leaves the x as an atom.
                for (int i = 0; i < 2 && m_pos < m_src.size() && isLetter(m_src[m_pos]); ++i)
                    raw += QChar(char16_t(m_src[m_pos++]));
            }
            list.push_back(space(parseDimension(raw)));
            return;
        }
        if (name == QLatin1String("begin")) {
            parseEnvironment(list);
            return;
        }
        // An unknown command rejects the formula as a whole; it is not skipped or shown as text.
        fail(QStringLiteral("unsupported command \\%1").arg(name));
    }
};

} // namespace

// Entry point. A Parser serves one source string and is thrown away afterwards, so no position or
// depth carries over between calls. TexParseError passes through to the caller.
TexList parseTex(const QString &source)
{
    Parser parser(source);
    return parser.parseAll();
}
