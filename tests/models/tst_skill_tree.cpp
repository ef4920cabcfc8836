/*
 * Feeds outline text to the parser and compares the resulting tree, its map of nodes by id and its
 * lists of refused lines with expected values. Results are flattened to strings, one per node, so
 * that a table row can state ids, titles, years, parents and child order together. Further tests
 * hold splitLine to the regular expression, probe the limit on id depth, and measure the memory a
 * parse takes on outlines built to strain it. That figure is the difference between a reading
 * before the parse and one after it, so the text has to exist before the first. The last test
 * leaves the parser out and frees a very deep chain on a small stack.
 */
#include "models/skill_tree.h"

#include <QThread>
#include <QtTest>

#include <malloc.h>

namespace {
// One node as "id=title Y<start>-<end> ^parent * [children]"; parts only when set.
QString dump(const SkillNode &node)
{
    QString out = node.id + u'=' + node.title;
    // Either year may be missing on its own, so a lone start of 2 would show as "Y2-none" and
    // could not pass for the range 2 to 2.
    if (node.yearStart || node.yearEnd)
        out += QStringLiteral(" Y%1-%2")
                   .arg(node.yearStart ? QString::number(*node.yearStart) : QStringLiteral("none"),
                        node.yearEnd ? QString::number(*node.yearEnd) : QStringLiteral("none"));
    if (node.parentId)
        out += QStringLiteral(" ^") + *node.parentId;
    if (node.isPlaceholder)
        out += QStringLiteral(" *");
    // Only the ids of direct children are listed, in their stored order. Deeper nodes have their
    // own entries in the node list, so no recursion is needed.
    if (!node.children.isEmpty()) {
        QStringList ids;
        for (const auto &child : node.children)
            ids << child->id;
        out += QStringLiteral(" [") + ids.join(u',') + u']';
    }
    return out;
}

// Keeps the map's own iteration order, which the expected lists rely on: ids in order of first
// appearance, then placeholders in the order they were made.
QStringList dumpNodes(const SkillTreeParseResult &r)
{
    QStringList out;
    for (const auto &node : r.nodes)
        out << dump(*node);
    return out;
}

QStringList childIds(const SkillNode &node)
{
    QStringList out;
    for (const auto &child : node.children)
        out << child->id;
    return out;
}

// Reads up to the terminating null, so a test text cannot contain U+0000.
QString u(const char16_t *s) { return QString::fromUtf16(s); }

// An id of `parts` parts ("1.1.1…").
QString idOfParts(int parts)
{
    // For 3 parts the result is "1.1.1": 5 characters, within the 6 reserved. A count below 1
    // still gives "1".
    QString id = QStringLiteral("1");
    id.reserve(parts * 2);
    for (int i = 1; i < parts; ++i)
        id += QStringLiteral(".1");
    return id;
}

#if defined(__SANITIZE_ADDRESS__)
} // namespace
// The address sanitizer's count of the heap's live bytes.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
namespace {
#endif

// What a step takes at its peak, in bytes. Release builds read the kernel's
// peak resident mark, reset first; the address sanitizer keeps freed blocks
// resident in its quarantine, so its builds count the live heap after the
// step, which is what the step still holds.
class PeakMemory {
public:
    // Construction takes the baseline and, in release builds, resets the peak mark. The object
    // therefore has to be made after the test data and directly before the step being measured.
    PeakMemory() : m_before(now()) {}
    qint64 growth() const { return peak() - m_before; }

private:
    // Finds one line of the process status and converts its kB figure: "VmRSS:   2048 kB" loses
    // the field name and padding, leaves "2048" before the next space, and returns 2097152. The
    // colon is part of the field passed in. The result is -1 if the file cannot be opened or has
    // no such line.
    static qint64 statusBytes(const QByteArray &field)
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith(field))
                return line.mid(field.size()).trimmed().split(' ').front().toLongLong() * 1024;
        return -1;
    }
    static qint64 now()
    {
#if defined(__SANITIZE_ADDRESS__)
        return qint64(__sanitizer_get_current_allocated_bytes());
#else
        // Freed memory goes back first, so that what an earlier step left
        // in the allocator does not hide this one's growth.
        malloc_trim(0);
        // Writing 5 to clear_refs makes the kernel lower the peak mark to the current resident
        // size. Without it, VmHWM would still show the highest point of some earlier test.
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
            qFatal("cannot reset the peak resident size");
        // Closing flushes the byte out of QFile's buffer, so the reset happens before the resident
        // size is read.
        clear.close();
        return statusBytes("VmRSS:");
#endif
    }
    static qint64 peak()
    {
#if defined(__SANITIZE_ADDRESS__)
        return qint64(__sanitizer_get_current_allocated_bytes());
#else
        return statusBytes("VmHWM:");
#endif
    }
    // Resident size in release builds, live heap bytes under the address sanitizer; peak() reads
    // the matching quantity, so the two can be subtracted.
    qint64 m_before;
};

// Lines of ids of `parts` parts, each part `digits` long and the first part
// the line's number, until the text holds `chars` characters.
QString outlineOfIds(int parts, int digits, qsizetype chars)
{
    QString text;
    // The loop stops only after the line that reaches `chars`, so room for one more line is
    // reserved; the 16 covers the line number and " Title\n".
    text.reserve(chars + parts * (digits + 1) + 16);
    const QString part = u'.' + QString(digits, u'7');
    // With 12,000 one-digit parts a line takes about 24,006 characters: 15 lines make 360,096,
    // still under 380,000, so a 16th is added and the text ends at 384,103. The line number as
    // first part keeps ids, and the prefixes they need, different from line to line.
    for (int line = 1; text.size() < chars; ++line) {
        text += QString::number(line);
        for (int i = 1; i < parts; ++i)
            text += part;
        text += QStringLiteral(" Title\n");
    }
    return text;
}

// Each chapter gives ten lines, its own and nine points. Every parent is present and no id
// repeats, so a parse should yield as many nodes as there are lines.
QString ordinaryOutline(int chapters)
{
    QString text;
    for (int chapter = 1; chapter <= chapters; ++chapter) {
        text += QStringLiteral("%1 Chapter %1\n").arg(chapter);
        for (int point = 1; point <= 9; ++point)
            text += QStringLiteral("%1.%2 (Knowledge point %2 of chapter %1, Y3)\n").arg(chapter).arg(point);
    }
    return text;
}
} // namespace

// Qt Test runs the private slots in declaration order. A slot ending in _data fills the table for
// the slot of the same name, which then runs once for each row.
class TestSkillTree : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void rawLinesAreTrimmedWithTheOutlineSet();
    void rootAndSharedNodes();
    void trimmedLinesSplitsEveryBreakAndDropsOnlyTheFirstMark();
    void splitLineReadsLinesAsThePatternDoes();
    void idDepthLimit_data();
    void idDepthLimit();
    void outlineIsReadInBoundedMemory_data();
    void outlineIsReadInBoundedMemory();
    void deepChainIsFreedWithoutRecursion();
};

void TestSkillTree::parse_data()
{
    // The names and types here must match the QFETCH calls in parse(). The nodes column uses the
    // format of dump(), and rootChildren lists the top-level ids in order.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("nodes");
    QTest::addColumn<QStringList>("rootChildren");
    QTest::addColumn<QStringList>("unparsed");

    const QStringList none;
    QTest::newRow("empty") << QString() << none << none << none;
    QTest::newRow("blank lines only") << u(u" \n\t\r\n\u3000\r  ") << none << none << none;
    QTest::newRow("mixed line breaks and byte-order mark")
        << u(u"\uFEFF1 Numbers\r\n1.1 Counting\r1.2 Adding\n\n2 Shapes\r\n")
        << QStringList{"1=Numbers [1.1,1.2]", "1.1=Counting ^1", "1.2=Adding ^1", "2=Shapes"}
        << QStringList{"1", "2"} << none;
    // Refused lines are reported trimmed, as "A.1 Title" shows. The full-width digit U+FF11 does
    // not count as a digit for an id.
    QTest::newRow("lines without an id")
        << u(u"Chapter 1\n  A.1 Title  \n\uFF11 Title\n1 Real\n.5 Half")
        << QStringList{"1=Real"} << QStringList{"1"}
        << QStringList{"Chapter 1", "A.1 Title", u(u"\uFF11 Title"), ".5 Half"};
    // The last digit is given up to serve as the title: "12" becomes node 1 titled "2". In the
    // next row "1.2" likewise becomes node 1 titled "2", not a child of 1.
    QTest::newRow("digits alone give one back") << QStringLiteral("12") << QStringList{"1=2"}
                                                << QStringList{"1"} << none;
    QTest::newRow("dotted digits alone") << QStringLiteral("1.2") << QStringList{"1=2"} << QStringList{"1"} << none;
    QTest::newRow("trailing dot leaves an empty title")
        << QStringLiteral("1 One\n1.2.") << QStringList{"1=One [1.2]", "1.2= ^1"} << QStringList{"1"} << none;
    QTest::newRow("title right after the id")
        << QStringLiteral("1.2.3Title")
        << QStringList{"1.2.3=Title ^1.2", "1.2=1.2 ^1 * [1.2.3]", "1=1 * [1.2]"} << QStringList{"1"} << none;
    QTest::newRow("dot after the id") << QStringLiteral("2. Fractions") << QStringList{"2=Fractions"}
                                      << QStringList{"2"} << none;
    // The later line replaces the title, but the node stays where the id first appeared, so 3
    // still comes before 4.
    QTest::newRow("repeated id keeps its first place")
        << QStringLiteral("3 First\n4 Other\n3 Second") << QStringList{"3=Second", "4=Other"}
        << QStringList{"3", "4"} << none;
    // A mark at the end goes from the title together with its brackets or colon, and a single year
    // fills both ends: "(Y2)" gives 2 to 2.
    QTest::newRow("branch year marks")
        << u(u"1 Numbers (Y2)\n1.2 Chapter: Y1-3\n2 Numbers\uFF08Y1-2\uFF09\n3 Sums \uFF1A Y4")
        << QStringList{"1=Numbers Y2-2 [1.2]", "1.2=Chapter Y1-3 ^1", "2=Numbers Y1-2", "3=Sums Y4-4"}
        << QStringList{"1", "2", "3"} << none;
    // Here the mark sets the years but stays in the title. The first mark decides: "Y1 to Y3
    // review" gives 1 to 1.
    QTest::newRow("year marks inside titles")
        << QStringLiteral("7 Chapter Y1\n4 Y2K problem\n5 Y1 to Y3 review")
        << QStringList{"7=Chapter Y1 Y1-1", "4=Y2K problem Y2-2", "5=Y1 to Y3 review Y1-1"}
        << QStringList{"7", "4", "5"} << none;
    QTest::newRow("year mark alone in a branch")
        << QStringLiteral("3 :Y2\n6 Y5-6") << QStringList{"3=: Y2-2", "6=Y5-6 Y5-6"} << QStringList{"3", "6"}
        << none;
    // A start year too big for 64 bits leaves the node without years, while an end year too big
    // falls back to the start, so C gets 2 to 2. 9223372036854775807 is the largest signed 64-bit
    // value and is still accepted.
    QTest::newRow("year numbers: order kept, beyond 64 bits dropped, lower-case ignored")
        << QStringLiteral("1 A Y3-1\n2 B Y99999999999999999999\n3 C Y2-99999999999999999999\n"
                          "4 D Y9223372036854775807\n5 E y3")
        << QStringList{"1=A Y3-1 Y3-1", "2=B Y99999999999999999999", "3=C Y2-99999999999999999999 Y2-2",
                       "4=D Y9223372036854775807 Y9223372036854775807-9223372036854775807", "5=E y3"}
        << QStringList{"1", "2", "3", "4", "5"} << none;
    // Enclosing brackets are dropped along with a closing year mark and its comma, in ASCII and
    // full-width forms. "()" stays whole rather than becoming empty, and a lone opening bracket is
    // dropped while a lone closing one stays.
    QTest::newRow("leaf titles")
        << u(u"1.1.1 (Counting to 10, Y1)\n1.1\uFF08\u6570\u6570\uFF0CY1\uFF09\n5 (Y1-2)\n8 ()\n9 (, later)\n"
             u"10 (open\n11 close)")
        << QStringList{"1.1.1=Counting to 10 Y1-1 ^1.1", u(u"1.1=\u6570\u6570 Y1-1 ^1 [1.1.1]"), "5=Y1-2 Y1-2",
                       "8=()", "9=, later", "10=open", "11=close)", "1=1 * [1.1]"}
        << QStringList{"5", "8", "9", "10", "11", "1"} << none;
    QTest::newRow("placeholder for a missing parent")
        << QStringLiteral("2.1 Sums\n3 Later") << QStringList{"2.1=Sums ^2", "3=Later", "2=2 * [2.1]"}
        << QStringList{"3", "2"} << none;
    // Missing parents are made level by level: 1.2 and 4 for the two parsed lines first, then 1,
    // which only the placeholder 1.2 needs. That is why 4 precedes 1 under the root.
    QTest::newRow("placeholder chain made and linked in order")
        << QStringLiteral("1.2.3 Deep\n4.1 Other")
        << QStringList{"1.2.3=Deep ^1.2", "4.1=Other ^4", "1.2=1.2 ^1 * [1.2.3]", "4=4 * [4.1]", "1=1 * [1.2]"}
        << QStringList{"4", "1"} << none;
    // Ids are compared as text, so "01" and "1" are two nodes, and 01.2 needs a placeholder 01
    // although 1 exists.
    QTest::newRow("parent ids are textual")
        << QStringLiteral("1.01 A\n01.2 B\n1 C")
        << QStringList{"1.01=A ^1", "01.2=B ^01", "1=C [1.01]", "01=01 * [01.2]"} << QStringList{"1", "01"} << none;
    // 1.5.1 is the first line, yet its parent 1.5 is a placeholder, so under 1 it follows the
    // parsed 1.2.
    QTest::newRow("children: parsed nodes first, then placeholders")
        << QStringLiteral("1.5.1 X\n1.2 Y\n1 Z")
        << QStringList{"1.5.1=X ^1.5", "1.2=Y ^1", "1=Z [1.2,1.5]", "1.5=1.5 ^1 * [1.5.1]"} << QStringList{"1"}
        << none;
    QTest::newRow("wide spaces and marks around lines")
        << u(u"\u30001\u3000Title\uFEFF\n\uFEFF 2 Two \u3000\n\u00853\u00A0Three\u0085")
        << QStringList{"1=Title", "2=Two", "3=Three"} << QStringList{"1", "2", "3"} << none;
    // U+2028 does not split the text into two lines, and a line that contains it is refused as a
    // whole.
    QTest::newRow("line separator inside a line") << u(u"1 One\u2028more\n2 Two") << QStringList{"2=Two"}
                                                  << QStringList{"2"} << QStringList{u(u"1 One\u2028more")};
}

void TestSkillTree::parse()
{
    QFETCH(QString, text);
    QFETCH(QStringList, nodes);
    QFETCH(QStringList, rootChildren);
    QFETCH(QStringList, unparsed);

    const SkillTreeParseResult r = SkillTreeParser().parse(text);
    QCOMPARE(dumpNodes(r), nodes);
    QCOMPARE(childIds(*r.root), rootChildren);
    QCOMPARE(r.unparsedLines, unparsed);
    // A repeated id must not leave the list of keys and the node count out of step.
    QCOMPARE(r.nodes.keys().size(), r.nodes.size());
}

void TestSkillTree::rawLinesAreTrimmedWithTheOutlineSet()
{
    const auto r = SkillTreeParser().parse(u(u"\uFEFF\u3000 1 Title (x) \uFEFF\r\n\t1.1 (Leaf, Y2)\u3000"));
    // The raw line loses only its outer spaces and marks; brackets, id and year mark stay, unlike
    // in the title.
    QCOMPARE(r.nodes.value("1")->rawLine, QStringLiteral("1 Title (x)"));
    QCOMPARE(r.nodes.value("1.1")->rawLine, QStringLiteral("1.1 (Leaf, Y2)"));
    QCOMPARE(r.nodes.value("1")->title, QStringLiteral("Title (x)"));
    // Placeholders carry no line.
    const auto p = SkillTreeParser().parse(QStringLiteral("7.1 A"));
    QCOMPARE(p.nodes.value("7")->rawLine, QString());
    // A top-level node has no parent id even though the root lists it as a child.
    QVERIFY(!p.nodes.value("7")->parentId);
}

void TestSkillTree::rootAndSharedNodes()
{
    const auto r = SkillTreeParser().parse(QStringLiteral("1 A\n1.1 B"));
    QCOMPARE(r.root->id, QStringLiteral("math"));
    QCOMPARE(r.root->title, QStringLiteral("math"));
    QVERIFY(r.root->rawLine.isEmpty());
    QVERIFY(!r.root->isPlaceholder && !r.root->yearStart && !r.root->parentId);
    // The root is reached only through r.root; its id is not a key of the map.
    QVERIFY(!r.nodes.contains("math"));
    // The tree and the map hold the same nodes.
    QCOMPARE(r.root->children.first().get(), r.nodes.value("1").get());
    QCOMPARE(r.nodes.value("1")->children.first().get(), r.nodes.value("1.1").get());
    // Looking up an unknown id gives a null node.
    QVERIFY(!r.nodes.value("absent"));
}

void TestSkillTree::trimmedLinesSplitsEveryBreakAndDropsOnlyTheFirstMark()
{
    // The empty pieces between consecutive breaks are dropped, so "a\r\n\r\nb" gives two lines and
    // not three.
    QCOMPARE(SkillTreeParser::trimmedLines(u(u"\uFEFFa\r\n\r\nb\rc\n\r d ")),
             (QStringList{"a", "b", "c", "d"}));
    // A mark is trimmed wherever it stands at a line's ends, not only first.
    QCOMPARE(SkillTreeParser::trimmedLines(u(u"x\n\uFEFFy")), (QStringList{"x", "y"}));
    QCOMPARE(SkillTreeParser::trim(u(u"\u0085\u2000a b\u205F\u202F")), QStringLiteral("a b"));
    // The zero-width space U+200B is not in the set that trim removes, although it is invisible.
    QCOMPARE(SkillTreeParser::trim(u(u"\u200Ba\u200B")), u(u"\u200Ba\u200B"));
}

void TestSkillTree::splitLineReadsLinesAsThePatternDoes()
{
    // No expected splits are written here: linePattern() supplies them, so a change to the pattern
    // also changes what splitLine() must return. The cases include ids that must give back a
    // digit, stray dots, and separators before, inside and after the title.
    const QStringList lines{
        "1 One", "12", "1", "1.2", "1.23", "1.2.3", "1.2.", "1.", "1.a", "1..2 x", "01.2 B", "1.2.3Title",
        "2. Fractions", "a1", "", ".5", u(u"1\u3000Title"), u(u"1\uFEFF"), u(u"1 \u00A0"), u(u"1 \u2028"),
        u(u"1 One\u2028more"), u(u"1\u2028more"), u(u"1.2\u2029"), u(u"12\u2029"), u(u"\uFF11 Title"),
        "1.2.3 \t x", "1\tx", "9999999999999999999999.1 big"};
    for (const QString &line : lines) {
        const QRegularExpressionMatch m = SkillTreeParser::linePattern().match(line);
        const auto split = SkillTreeParser::splitLine(line);
        // Both must first agree on whether the line has an id at all; only then are the id and
        // title compared. The message names the line, since all cases share one test run.
        QVERIFY2(m.hasMatch() == split.has_value(), qPrintable(line));
        if (split) {
            QCOMPARE(split->first, m.captured(1));
            QCOMPARE(split->second, m.captured(2));
        }
    }
}

void TestSkillTree::idDepthLimit_data()
{
    QTest::addColumn<int>("parts");
    QTest::addColumn<bool>("kept");
    QTest::newRow("at the limit") << SkillTreeParser::kMaxIdParts << true;
    QTest::newRow("one part more") << SkillTreeParser::kMaxIdParts + 1 << false;
    // Where the pattern engine itself would have given up.
    QTest::newRow("30,000 parts") << 30000 << false;
}

void TestSkillTree::idDepthLimit()
{
    QFETCH(int, parts);
    QFETCH(bool, kept);
    const QString deep = idOfParts(parts) + QStringLiteral(" Deep");
    const SkillTreeParseResult r = SkillTreeParser().parse(QStringLiteral("1 Top\n") + deep + QStringLiteral("\n2 Next"));
    QVERIFY(r.unparsedLines.isEmpty());
    // A line over the limit is reported whole in its own list, apart from the lines without an id.
    QCOMPARE(r.tooDeepLines, kept ? QStringList() : QStringList{deep});
    // A kept id of n parts yields n nodes, the first being the "1 Top" line, plus node 2: 3 parts
    // would give 1, 1.1, 1.1.1 and 2. A refused line adds no placeholders, which leaves just 1 and
    // 2.
    QCOMPARE(r.nodes.size(), kept ? parts + 1 : 2);
    // The line after a refused one must still be read.
    QVERIFY(r.nodes.contains(QStringLiteral("2")));
}

void TestSkillTree::outlineIsReadInBoundedMemory_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("outcome"); // what the outline comes to
    // 16 lines of 12,000 parts each: every prefix a placeholder would need
    // gigabytes.
    QTest::newRow("ids of 12,000 parts") << outlineOfIds(12000, 1, 380'000) << "too deep";
    // Parts within the limit but long: each line's prefixes, kept as
    // placeholders, cost about 37 times the text.
    QTest::newRow("ids of 32 long parts") << outlineOfIds(32, 1000, 16'000'000) << "too long";
    // Ids within both limits, each line needing 31 placeholders of its own.
    QTest::newRow("ids needing a placeholder a part") << outlineOfIds(32, 1, 4'000'000) << "too large";
    // 2,000 chapters of ten lines each, all of which must become nodes.
    QTest::newRow("20,000 knowledge points") << ordinaryOutline(2000) << "read";
}

void TestSkillTree::outlineIsReadInBoundedMemory()
{
    QFETCH(QString, text);
    QFETCH(QString, outcome);
    // The text has already been fetched, so its own memory belongs to the baseline and not to the
    // parse.
    const PeakMemory memory;
    const SkillTreeParseResult r = SkillTreeParser().parse(text);
    // Read before the checks below can allocate anything, and while r is alive, because sanitizer
    // builds count only what is still held.
    const qint64 growth = memory.growth();
    // At most four bytes a character beyond the fixed allowance, with room
    // for the allocator's own slack.
    const qint64 bound = SkillTreeParser::memoryBound(text.size()) + 8 * 1024 * 1024;
    QVERIFY2(growth < bound, qPrintable(QStringLiteral("%1 bytes held for %2 characters").arg(growth).arg(text.size())));
    // The generated outlines end every line with a line feed, so this is the exact number of
    // lines.
    const qsizetype lines = text.count(u'\n');
    if (outcome == QLatin1String("too deep")) {
        QCOMPARE(r.tooDeepLines.size(), lines);
        QVERIFY(r.nodes.isEmpty());
    } else if (outcome == QLatin1String("too long")) {
        QCOMPARE(r.tooLongLines.size(), lines);
        QVERIFY(r.nodes.isEmpty());
    } else if (outcome == QLatin1String("too large")) {
        // Only the flag is checked here; how many nodes such a result keeps is left open.
        QVERIFY(r.tooLarge);
    } else {
        QVERIFY(!r.tooLarge);
        // Equal counts mean that no placeholder was made and no line was lost.
        QCOMPARE(r.nodes.size(), lines);
    }
    QVERIFY(r.unparsedLines.isEmpty());
}

void TestSkillTree::deepChainIsFreedWithoutRecursion()
{
    // A tree built by hand, deeper than any parse gives, on a 1 MiB stack.
    bool freed = false;
    // The thread exists only for its stack size. With 200,000 nested nodes, 1 MiB leaves about 5
    // bytes a level, so a destructor that called itself for each child would overflow it.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        std::weak_ptr<SkillNode> leaf;
        {
            auto root = std::make_shared<SkillNode>(QStringLiteral("1"), QStringLiteral("1"), QString());
            // A plain pointer walks down the chain; each node is owned only by its parent's list
            // once the local `child` goes out of scope, so dropping the root releases them all.
            SkillNode *tip = root.get();
            for (int i = 0; i < 200000; ++i) {
                auto child = std::make_shared<SkillNode>(QStringLiteral("x"), QStringLiteral("x"), QString());
                leaf = child;
                tip->children.append(child);
                tip = child.get();
            }
        }
        // The weak pointer follows the last node without keeping it alive, so it has expired only
        // if the release reached the very end of the chain.
        freed = leaf.expired();
    }));
    // The stack size takes effect only if it is set before start().
    thread->setStackSize(1024 * 1024);
    thread->start();
    // Waiting for the thread to finish makes its write to `freed` visible here and keeps the
    // captured variable alive while it runs.
    thread->wait();
    QVERIFY(freed);
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included below
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSkillTree)
#include "tst_skill_tree.moc"
