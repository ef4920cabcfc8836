/*
 * Turns outline text into a tree in four passes that share one memory budget. Trimmed lines are
 * first split into id and rest, then given a title and a year range, and stored by id in text
 * order. Next the stored nodes are linked to their parents, with placeholders made for parents
 * that no line supplies, and those placeholders are linked in turn. The placeholders join the id
 * map last, because the map must not change while it is being walked. Once the budget is spent the
 * work stops and the result is flagged.
 */
#include "models/skill_tree.h"

namespace {
// The white space of the patterns (ECMAScript's \s): Qt's own \s follows
// Unicode and misses U+FEFF.
#define BL_WS "[\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]"
// "." does not cross a line terminator.
#define BL_ANY "[^\\n\\r\\x{2028}\\x{2029}]"

// Unanchored, so the first mark anywhere in the line is taken. "Y5-6" captures 5 and 6; "Y5"
// leaves group 2 uncaptured, which _extractYearRange tests for.
const QRegularExpression &yearPattern()
{
    static const QRegularExpression re(QStringLiteral("Y([0-9]+)(?:-([0-9]+))?"));
    return re;
}

// The same mark without groups, used to test for a mark and to remove it.
const QRegularExpression &yearMarkPattern()
{
    static const QRegularExpression re(QStringLiteral("Y[0-9]+(?:-[0-9]+)?"));
    return re;
}

// A year mark after a half-width or full-width colon, at the very end of the text, as in "Number:
// Y7-9". A mark in the middle of a title does not match and stays.
const QRegularExpression &colonYearPattern()
{
    static const QRegularExpression re(
        QStringLiteral("[:\\x{FF1A}]" BL_WS "*Y[0-9]+(?:-[0-9]+)?" BL_WS "*\\z"));
    return re;
}

// The bracketed form, as in "Number (Y5-6)", likewise tied to the end. Opening and closing
// brackets may differ in width.
const QRegularExpression &parenYearPattern()
{
    static const QRegularExpression re(
        QStringLiteral("[(\\x{FF08}]" BL_WS "*Y[0-9]+(?:-[0-9]+)?" BL_WS "*[)\\x{FF09}]" BL_WS "*\\z"));
    return re;
}

// For ids written with a closing dot: "1.2. Algebra" splits into "1.2" and ". Algebra", and this
// removes the dot and the space after it.
const QRegularExpression &leadingDotPattern()
{
    static const QRegularExpression re(QStringLiteral("\\A\\." BL_WS "*"));
    return re;
}

// A digit run too large for 64 bits gives no value, where toLongLong alone would give 0.
std::optional<qint64> toYear(const QString &digits)
{
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}
} // namespace

SkillNode::SkillNode(QString id_, QString title_, QString rawLine_, std::optional<qint64> yearStart_,
                     std::optional<qint64> yearEnd_, bool isPlaceholder_)
    : id(std::move(id_)), title(std::move(title_)), rawLine(std::move(rawLine_)), yearStart(yearStart_),
      yearEnd(yearEnd_), isPlaceholder(isPlaceholder_)
{
}

SkillNode::~SkillNode()
{
    // The non-const begin() detaches a list shared with a copied node, so the moves below empty
    // this node's own list and leave the copy's children in place.
    std::vector<SkillNodePtr> pending(std::make_move_iterator(children.begin()),
                                      std::make_move_iterator(children.end()));
    children.clear();
    while (!pending.empty()) {
        // Taken off the stack before its children are pushed, since push_back may move the
        // vector's elements.
        SkillNodePtr node = std::move(pending.back());
        pending.pop_back();
        // Only a node freed here gives up its children; it then goes without any.
        if (node.use_count() == 1) {
            for (SkillNodePtr &child : node->children)
                pending.push_back(std::move(child));
            // The node is destroyed at the end of this pass. With its list empty, its own
            // destructor finds nothing to walk, so calls do not nest with depth.
            node->children.clear();
        }
    }
}

// m_index holds positions in m_order. Nothing is erased or reordered, so a stored position stays
// right.
void SkillNodeMap::insert(const SkillNodePtr &node)
{
    const auto found = m_index.constFind(node->id);
    if (found != m_index.constEnd()) {
        // The later node wins but keeps the earlier place: "1 A", "2 B", "1 C" gives the order 1
        // (C), 2 (B).
        m_order[size_t(*found)] = node;
        return;
    }
    m_index.insert(node->id, qsizetype(m_order.size()));
    m_order.push_back(node);
}

SkillNodePtr SkillNodeMap::value(const QString &id) const
{
    const auto found = m_index.constFind(id);
    return found == m_index.constEnd() ? nullptr : m_order[size_t(*found)];
}

QStringList SkillNodeMap::keys() const
{
    QStringList out;
    out.reserve(size());
    for (const auto &node : m_order)
        out << node->id;
    return out;
}

// Has U+0085, which isPatternSpace lacks: it is trimmed from the ends of a line, but counts as
// text right after an id.
bool SkillTreeParser::isTrimmedSpace(char16_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
           || c == 0x3000 || c == 0xFEFF;
}

QStringView SkillTreeParser::trim(QStringView text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isTrimmedSpace(text.at(start).unicode()))
        ++start;
    while (end > start && isTrimmedSpace(text.at(end - 1).unicode()))
        --end;
    return text.mid(start, end - start);
}

// Returns the same implicitly shared string when there is nothing to trim, which saves a copy.
QString SkillTreeParser::trim(const QString &text)
{
    const QStringView trimmed = trim(QStringView(text));
    return trimmed.size() == text.size() ? text : trimmed.toString();
}

// The views point into `text`, so a `take` that keeps a line must copy it, as trimmedLines does.
void SkillTreeParser::forEachTrimmedLine(const QString &text, const std::function<bool(QStringView)> &take)
{
    const QStringView all(text);
    qsizetype start = 0;
    bool first = true;
    const qsizetype n = all.size();
    // False once `take` wants no more.
    auto offer = [&](qsizetype end) {
        QStringView line = all.mid(start, end - start);
        if (first && line.startsWith(QChar(0xFEFF)))
            line = line.mid(1);
        first = false;
        line = trim(line);
        // A blank line counts as accepted without reaching `take`, so the walk goes on.
        return line.isEmpty() || take(line);
    };
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = all.at(i).unicode();
        if (c != u'\n' && c != u'\r')
            continue;
        if (!offer(i))
            return;
        // Steps over the LF of a CR LF pair, which would otherwise end a second, empty line.
        if (c == u'\r' && i + 1 < n && all.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    // The last line has no terminator to trigger it. Its answer is ignored because nothing
    // follows.
    offer(n);
}

QStringList SkillTreeParser::trimmedLines(const QString &text)
{
    QStringList out;
    forEachTrimmedLine(text, [&out](QStringView line) {
        out << line.toString();
        return true;
    });
    return out;
}

// _splitBounds reproduces this pattern by hand, so a change to either needs the same change in the
// other.
const QRegularExpression &SkillTreeParser::linePattern()
{
    static const QRegularExpression re(QStringLiteral("\\A([0-9]+(?:\\.[0-9]+)*)" BL_WS "*(" BL_ANY "+)\\z"));
    return re;
}

namespace {
// BL_WS and the line terminators of BL_ANY, as characters.
bool isPatternSpace(char16_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
           || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}
bool isLineTerminator(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }
} // namespace

// Gives offsets and copies nothing, so parse can weigh a line against its limits before making any
// string.
std::optional<std::pair<qsizetype, qsizetype>> SkillTreeParser::_splitBounds(QStringView line)
{
    const qsizetype n = line.size();
    const auto digit = [&](qsizetype i) { return i < n && line.at(i) >= u'0' && line.at(i) <= u'9'; };
    if (!digit(0))
        return std::nullopt;
    // The longest id first, as the pattern's greedy groups take it.
    qsizetype end = 0;
    while (digit(end))
        ++end;
    // A dot belongs to the id only when a digit follows: "1.2.x" ends the id after "1.2" and
    // leaves ".x" as the rest.
    while (end < n && line.at(end) == u'.' && digit(end + 1)) {
        end += 2;
        while (digit(end))
            ++end;
    }
    qsizetype rest = end;
    while (rest < n && isPatternSpace(line.at(rest).unicode()))
        ++rest;
    if (rest == n) {
        // Nothing but white space follows: the pattern gives its last
        // character back, or, with the id alone, the id's last digit or part.
        if (rest > end)
            return isLineTerminator(line.at(n - 1).unicode()) ? std::nullopt : std::optional(std::pair(end, n - 1));
        // With the id alone, "1.23" becomes id "1.2" and rest "3".
        if (end >= 2 && digit(end - 2))
            return std::pair(end - 1, n - 1);
        // When the last part is one digit, the whole part goes: "1.2" becomes id "1" and rest
        // ".2". A lone "7" has nothing to give and does not match.
        if (end >= 3)
            return std::pair(end - 2, n - 2);
        return std::nullopt;
    }
    // Lines are cut at CR and LF only, so U+2028 or U+2029 can still stand inside the rest; such a
    // line does not match.
    for (qsizetype i = rest; i < n; ++i)
        if (isLineTerminator(line.at(i).unicode()))
            return std::nullopt;
    return std::pair(end, rest);
}

std::optional<std::pair<QString, QString>> SkillTreeParser::splitLine(const QString &line)
{
    const auto bounds = _splitBounds(line);
    if (!bounds)
        return std::nullopt;
    return std::pair(line.left(bounds->first), line.mid(bounds->second));
}

bool SkillTreeParser::_startsWithParen(const QString &rest)
{
    return rest.startsWith(u'(') || rest.startsWith(QChar(0xFF08));
}

// Takes the text up to the first comma of either width: "(Fractions, Y5)" gives "Fractions". A
// missing closing bracket is tolerated, and if nothing precedes the comma the whole inner text is
// used.
QString SkillTreeParser::_extractLeafTitle(const QString &rest)
{
    QString inner = trim(rest);
    if (inner.startsWith(u'(') || inner.startsWith(QChar(0xFF08)))
        inner.remove(0, 1);
    if (inner.endsWith(u')') || inner.endsWith(QChar(0xFF09)))
        inner.chop(1);
    qsizetype comma = 0;
    while (comma < inner.size() && inner.at(comma) != u',' && inner.at(comma) != QChar(0xFF0C))
        ++comma;
    const QString first = trim(inner.left(comma));
    return first.isEmpty() ? trim(inner) : first;
}

QString SkillTreeParser::_extractBranchTitle(const QString &rest, const QString &line)
{
    QString title = trim(rest);
    title.remove(colonYearPattern());
    // Runs after the colon form, so "Number (Y5): Y7" loses both marks and gives "Number".
    title.remove(parenYearPattern());
    title = trim(title);
    if (!title.isEmpty() || !yearMarkPattern().match(line).hasMatch())
        return title;
    // Reached when the year removal left nothing, as with the rest ": Y7". Now just the mark is
    // taken out, which gives ":".
    QString stripped = rest;
    stripped.remove(yearMarkPattern());
    return trim(stripped);
}

// A single year fills both ends: "Y5" gives 5 and 5. A start that overflows gives no range; an end
// that overflows falls back to the start.
std::pair<std::optional<qint64>, std::optional<qint64>> SkillTreeParser::_extractYearRange(const QString &line)
{
    const QRegularExpressionMatch m = yearPattern().match(line);
    if (!m.hasMatch())
        return {};
    const std::optional<qint64> start = toYear(m.captured(1));
    if (!start)
        return {};
    std::optional<qint64> end = start;
    if (m.hasCaptured(2)) {
        if (const auto second = toYear(m.captured(2)))
            end = second;
    }
    return {start, end};
}

namespace {
// What the parse holds, counted as it is made: each kept text with its
// header and the allocator's slack, each node with its control block, its
// slots in the map, the index and its parent's list.
constexpr qint64 kTextOverhead = 32;
constexpr qint64 kNodeCost = qint64(sizeof(SkillNode)) + 128;
constexpr qint64 kListSlot = 16;

// Two bytes per UTF-16 unit and one unit for the terminator: 10 characters cost 32 + 22 = 54
// bytes.
qint64 textCost(qsizetype chars) { return kTextOverhead + 2 * (qint64(chars) + 1); }
} // namespace

SkillTreeParseResult SkillTreeParser::parse(const QString &text) const
{
    SkillTreeParseResult result;
    result.root = std::make_shared<SkillNode>(kSkillTreeRootId, kSkillTreeRootId, QString());
    // Checked before each thing is made, so the bound holds at every moment.
    qint64 left = memoryBound(text.size());
    // Once overdrawn, tooLarge stays set and later calls fail too. Nothing is refunded, not even
    // for a node that a repeated id replaces.
    const auto spend = [&](qint64 bytes) {
        left -= bytes;
        if (left < 0)
            result.tooLarge = true;
        return !result.tooLarge;
    };

    forEachTrimmedLine(text, [&](QStringView view) {
        const auto bounds = _splitBounds(view);
        // The tests run in order, so an id both too deep and too long is listed as too deep. 31
        // dots make 32 parts and pass; 32 dots do not.
        QStringList *setAside = nullptr;
        if (!bounds)
            setAside = &result.unparsedLines;
        else if (view.left(bounds->first).count(u'.') >= kMaxIdParts)
            setAside = &result.tooDeepLines;
        else if (bounds->first > kMaxIdChars)
            setAside = &result.tooLongLines;
        if (setAside) {
            if (!spend(kListSlot + textCost(view.size())))
                return false;
            *setAside << view.toString();
            return true;
        }
        // The line, its id and its title are kept; the rest is made on the way.
        const qsizetype restChars = view.size() - bounds->second;
        if (!spend(kNodeCost + textCost(view.size()) + textCost(bounds->first) + 2 * textCost(restChars)))
            return false;
        const QString line = view.toString();
        const QString id = line.left(bounds->first);
        QString rest = trim(line.mid(bounds->second));
        if (rest.startsWith(u'.'))
            rest.remove(leadingDotPattern());
        QString title = _startsWithParen(rest) ? _extractLeafTitle(rest) : _extractBranchTitle(rest, line);
        // Can still be empty: "1." leaves no rest once its dot is removed.
        if (title.isEmpty())
            title = rest;
        const auto [yearStart, yearEnd] = _extractYearRange(line);
        result.nodes.insert(std::make_shared<SkillNode>(id, title, line, yearStart, yearEnd));
        return true;
    });

    // Linking never changes `nodes` while walking it; placeholders join at the end.
    std::vector<SkillNodePtr> placeholders;
    QHash<QString, SkillNodePtr> placeholderById;
    // Attaches a node to the parent named by its id without the last part: "1.2.3" goes under
    // "1.2". False means that the budget ran out.
    auto link = [&](const SkillNodePtr &node) {
        const qsizetype dot = node->id.lastIndexOf(u'.');
        if (dot < 0) {
            node->parentId.reset();
            result.root->children.append(node);
            return true;
        }
        if (!spend(textCost(dot)))
            return false;
        const QString parentId = node->id.left(dot);
        node->parentId = parentId;
        // Parsed nodes come first, then placeholders already made, so siblings share one parent.
        SkillNodePtr parent = result.nodes.value(parentId);
        if (!parent)
            parent = placeholderById.value(parentId);
        if (!parent) {
            if (!spend(kNodeCost))
                return false;
            parent = std::make_shared<SkillNode>(parentId, parentId, QString(), std::nullopt, std::nullopt, true);
            placeholders.push_back(parent);
            placeholderById.insert(parentId, parent);
        }
        parent->children.append(node);
        return true;
    };
    if (!result.tooLarge) {
        for (const SkillNodePtr &node : result.nodes)
            if (!link(node))
                break;
    }
    // link may append to this vector, so the size is read again on each pass. From "1.2.3 X" alone
    // come "1.2" and then "1", which joins the root; parent ids get shorter, so this ends.
    for (size_t i = 0; i < placeholders.size() && !result.tooLarge; ++i) {
        // Held by value, because a reference would dangle when link makes the vector grow.
        const SkillNodePtr placeholder = placeholders[i];
        link(placeholder);
    }
    // These ids were absent from the map, so each insert appends. Children follow linking order
    // too: "1.1 A", "2 B" puts 2 before the placeholder 1 under the root.
    for (const SkillNodePtr &placeholder : placeholders)
        result.nodes.insert(placeholder);
    return result;
}
