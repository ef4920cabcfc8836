#pragma once

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Id and title of the synthetic root of every tree.
inline const QString kSkillTreeRootId = QStringLiteral("math");

// One knowledge point of a course outline, or the synthetic root "math".
struct SkillNode {
    SkillNode(QString id, QString title, QString rawLine, std::optional<qint64> yearStart = std::nullopt,
              std::optional<qint64> yearEnd = std::nullopt, bool isPlaceholder = false);
    // Frees the subtree level by level: a deep chain would otherwise take one
    // nested call per level.
    ~SkillNode();
    SkillNode(const SkillNode &) = default;
    SkillNode &operator=(const SkillNode &) = default;

    QString id;
    QString title;
    QString rawLine;  // the trimmed outline line; empty for the root and placeholders
    std::optional<qint64> yearStart;
    std::optional<qint64> yearEnd;
    std::optional<QString> parentId;  // set by linking; none at the top level
    // Made for a parent id that no line supplies.
    bool isPlaceholder = false;
    // Filled while linking. A node that is no placeholder and has no children
    // is a leaf.
    QList<std::shared_ptr<SkillNode>> children;
};

using SkillNodePtr = std::shared_ptr<SkillNode>;

// Id → node, in insertion order. Inserting an id that is already there
// replaces the node and keeps the id's place.
class SkillNodeMap {
public:
    void insert(const SkillNodePtr &node);
    bool contains(const QString &id) const { return m_index.contains(id); }
    // Null when the id is absent.
    SkillNodePtr value(const QString &id) const;
    qsizetype size() const { return qsizetype(m_order.size()); }
    bool isEmpty() const { return m_order.empty(); }
    QStringList keys() const;
    const std::vector<SkillNodePtr> &values() const { return m_order; }
    auto begin() const { return m_order.begin(); }
    auto end() const { return m_order.end(); }

private:
    std::vector<SkillNodePtr> m_order;
    QHash<QString, qsizetype> m_index;
};

struct SkillTreeParseResult {
    // Id and title "math"; its children are the top-level nodes. Not in `nodes`.
    SkillNodePtr root;
    // Parsed ids in the order of their first line, then the placeholders.
    SkillNodeMap nodes;
    // Trimmed non-blank lines that carry no id, in text order.
    QStringList unparsedLines;
    // Lines whose id has more than SkillTreeParser::kMaxIdParts parts, left
    // out of the tree; callers refuse an outline that has any.
    QStringList tooDeepLines;
    // Lines whose id is longer than SkillTreeParser::kMaxIdChars characters,
    // left out likewise.
    QStringList tooLongLines;
    // Reading stopped where the outline would have held more memory than its
    // bound (SkillTreeParser::memoryBound); the rest is incomplete and callers
    // refuse the outline.
    bool tooLarge = false;
};

// Reads outline text: one knowledge point per line, dotted numeric ids forming
// the tree. Pure; accepts any text and never fails. Judging the outline is left
// to the callers.
class SkillTreeParser {
public:
    // Far deeper than any outline; each part of an id makes a tree level and
    // a placeholder may be needed for every one of them.
    static constexpr int kMaxIdParts = 32;
    // Four characters a part at the deepest: far longer than any outline's
    // ids, short enough that the prefixes of one id stay small.
    static constexpr int kMaxIdChars = 128;
    // What a parse may hold: a fixed allowance that any real course fits in,
    // and beyond it at most this many bytes per character of the text.
    static constexpr qint64 kMemoryAllowance = 16ll * 1024 * 1024;
    static constexpr qint64 kMaxBytesPerChar = 4;
    static qint64 memoryBound(qsizetype textChars) { return kMemoryAllowance + kMaxBytesPerChar * textChars; }

    SkillTreeParseResult parse(const QString &text) const;

    // What linePattern() matches, as id and rest, read without a regular
    // expression so that no line is too long for it.
    static std::optional<std::pair<QString, QString>> splitLine(const QString &line);

    // The line reading shared with the outline's other readers: lines split at
    // CR LF, LF or CR, a leading byte-order mark dropped, each line trimmed,
    // blank ones skipped.
    static QStringList trimmedLines(const QString &text);
    // The same lines one at a time, as views into the text, until `take`
    // gives false.
    static void forEachTrimmedLine(const QString &text, const std::function<bool(QStringView)> &take);
    // Trims the outline's white-space set, which includes U+FEFF and U+0085
    // (QString::trimmed keeps the first).
    static QString trim(const QString &text);
    static QStringView trim(QStringView text);
    static bool isTrimmedSpace(char16_t c);
    // "^(\d+(?:\.\d+)*)\s*(.+)$" with ASCII digits: id in group 1, rest in 2.
    static const QRegularExpression &linePattern();

private:
    // Where linePattern() splits a line: the id's length and where the rest
    // starts.
    static std::optional<std::pair<qsizetype, qsizetype>> _splitBounds(QStringView line);
    static bool _startsWithParen(const QString &rest);
    static QString _extractLeafTitle(const QString &rest);
    static QString _extractBranchTitle(const QString &rest, const QString &line);
    static std::pair<std::optional<qint64>, std::optional<qint64>> _extractYearRange(const QString &line);
};
