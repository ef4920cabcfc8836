/*
 * Tests the tree layout by building graphs, running the layout and checking the boxes and edges it
 * returns. One test covers which nodes and edges the graph accepts, one pins a four-node tree to
 * exact coordinates, and one checks general rules on many generated shapes. The generated shapes
 * are lists of dotted ids: `build` turns such a list into a graph, and the checks read each node's
 * parent back from its id, so no separate table of expected relations is kept.
 */
#include "ui/widgets/tree_graph_layout.h"

#include <QRandomGenerator>
#include <QtTest>

#include <map>

namespace {

// Outline-like trees: ids "1", "1.2", "1.2.3"; a node's parent is its id
// without the last part.
struct Shape {
    QStringList ids;
    // Called with a node's position in `ids`, not with its id, so a check can ask for the same
    // size again from the index alone.
    std::function<QSizeF(int)> size = [](int) { return QSizeF(120, 40); };
};

// Adds all nodes before any edge, since `addEdge` refuses an end that is not yet a node. Edges
// then go in list order, which sets the order of siblings.
TreeGraph build(const Shape &shape)
{
    TreeGraph g;
    for (int i = 0; i < shape.ids.size(); ++i)
        g.addNode(shape.ids[i], shape.size(i));
    for (const QString &id : shape.ids) {
        // For "1.2.3" the last dot is at 3, so the parent is "1.2". A root such as "1" gives -1
        // and gets no edge.
        const int dot = id.lastIndexOf(u'.');
        if (dot > 0)
            g.addEdge(id.left(dot), id);
    }
    return g;
}

// A depth of 3 gives "1", "1.1", "1.1.1": each node is the only child of the one before.
QStringList chain(int depth)
{
    QStringList ids;
    QString id = QStringLiteral("1");
    for (int i = 0; i < depth; ++i) {
        ids << id;
        id += QStringLiteral(".1");
    }
    return ids;
}

// Returns count + 1 ids, as the root comes on top of its `count` children.
QStringList wide(int count)
{
    QStringList ids{QStringLiteral("1")};
    for (int i = 1; i <= count; ++i)
        ids << QStringLiteral("1.%1").arg(i);
    return ids;
}

// A random outline: every new node picks a parent among the nodes so far.
QStringList randomOutline(int count, quint32 seed, int roots = 1)
{
    // A fixed seed repeats the same outline on every run, so a failing row can be reproduced.
    QRandomGenerator rng(seed);
    QStringList ids;
    std::map<QString, int> childCount;
    // At least one root is needed, because the loop below draws each parent from the ids already
    // present.
    for (int r = 1; r <= roots; ++r)
        ids << QString::number(r);
    while (ids.size() < count) {
        const QString parent = ids[int(rng.bounded(quint32(ids.size())))];
        // The counter starts at 0 for a new parent, so its first child ends in ".1" and the next
        // in ".2". This keeps ids unique and siblings numbered in list order.
        ids << parent + u'.' + QString::number(++childCount[parent]);
    }
    return ids;
}

// Returns an empty string for a root, which callers must tell apart from a shared parent.
QString parentOf(const QString &id)
{
    const int dot = id.lastIndexOf(u'.');
    return dot > 0 ? id.left(dot) : QString();
}

} // namespace

class TestTreeGraphLayout : public QObject {
    Q_OBJECT
private slots:
    void graphKeepsFirstNodeAndParent();
    void smallTreeExactly();
    void invariants_data();
    void invariants();
};

void TestTreeGraphLayout::graphKeepsFirstNodeAndParent()
{
    TreeGraph g;
    QVERIFY(g.addNode(QStringLiteral("a"), QSizeF(10, 10)));
    QVERIFY(!g.addNode(QStringLiteral("a"), QSizeF(99, 99)));
    QVERIFY(g.addNode(QStringLiteral("b"), QSizeF(10, 10)));
    QVERIFY(g.addNode(QStringLiteral("c"), QSizeF(10, 10)));
    QCOMPARE(g.nodeCount(), 3);
    QVERIFY(g.addEdge(QStringLiteral("a"), QStringLiteral("b")));
    QVERIFY(!g.addEdge(QStringLiteral("c"), QStringLiteral("b")));  // b has a parent
    // With a over b already, this makes the chain a, b, c, so the next edge from c to a would
    // close a loop.
    QVERIFY(g.addEdge(QStringLiteral("b"), QStringLiteral("c")));
    QVERIFY(!g.addEdge(QStringLiteral("c"), QStringLiteral("a")));  // a cycle
    QVERIFY(!g.addEdge(QStringLiteral("a"), QStringLiteral("zz"))); // missing node
    QVERIFY(!g.addEdge(QStringLiteral("a"), QStringLiteral("a")));
    QCOMPARE(g.children(QStringLiteral("a")), QStringList{QStringLiteral("b")});

    const TreeLayout layout = BuchheimWalkerLayout().run(g);
    QCOMPARE(layout.boxes.value(QStringLiteral("a")).size(), QSizeF(10, 10)); // the first size stays
}

void TestTreeGraphLayout::smallTreeExactly()
{
    // A root over two children of 100 x 40, and a wider grandchild under
    // the second.
    TreeGraph g;
    g.addNode(QStringLiteral("r"), QSizeF(100, 40));
    g.addNode(QStringLiteral("a"), QSizeF(100, 40));
    g.addNode(QStringLiteral("b"), QSizeF(100, 50));
    g.addNode(QStringLiteral("b1"), QSizeF(200, 20));
    g.addEdge(QStringLiteral("r"), QStringLiteral("a"));
    g.addEdge(QStringLiteral("r"), QStringLiteral("b"));
    g.addEdge(QStringLiteral("b"), QStringLiteral("b1"));
    const TreeLayout l = BuchheimWalkerLayout().run(g);

    // b1 centred under b; a sibling separation of 30 between a and b.
    QCOMPARE(l.boxes.value(QStringLiteral("a")), QRectF(0, 100, 100, 40));
    QCOMPARE(l.boxes.value(QStringLiteral("b")), QRectF(130, 100, 100, 50));
    QCOMPARE(l.boxes.value(QStringLiteral("b1")), QRectF(80, 210, 200, 20));
    QCOMPARE(l.boxes.value(QStringLiteral("r")), QRectF(65, 0, 100, 40));
    QCOMPARE(l.size, QSizeF(280, 230));

    QCOMPARE(l.edges.size(), size_t(3));
    for (const QPolygonF &edge : l.edges) {
        QCOMPARE(edge.size(), 4);
        QCOMPARE(edge[1].y(), edge[2].y()); // across at one height
    }
    QPolygonF toB1;
    // Finds the edge by its end, the middle of b1's top side: 80 + 200 / 2 = 180. Without a match
    // `toB1` stays empty and the comparison fails.
    for (const QPolygonF &edge : l.edges)
        if (edge.last() == QPointF(180, 210))
            toB1 = edge;
    // The crossing height 180 is halfway between b's bottom at 150 and b1's top at 210. The inner
    // parentheses keep the macro from splitting the polygon at its commas.
    QCOMPARE(toB1, (QPolygonF{QPointF(180, 150), QPointF(180, 180), QPointF(180, 180), QPointF(180, 210)}));
}

void TestTreeGraphLayout::invariants_data()
{
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<bool>("mixedSizes");

    QTest::newRow("one node") << QStringList{QStringLiteral("1")} << false;
    QTest::newRow("deep chain") << chain(300) << false;
    QTest::newRow("wide") << wide(200) << false;
    QTest::newRow("wide, mixed sizes") << wide(60) << true;
    // `mid(2)` drops "1" and "1.1", which the chain already holds; a repeated id would make the
    // box count differ from the id count.
    QTest::newRow("unbalanced") << (chain(40) + wide(30).mid(2) + QStringList{QStringLiteral("1.30.1"),
                                                                            QStringLiteral("1.30.1.1")})
                                << false;
    QTest::newRow("random outline") << randomOutline(500, 7) << false;
    QTest::newRow("random outline, mixed sizes") << randomOutline(500, 11) << true;
    QTest::newRow("several roots") << randomOutline(300, 3, 4) << true;
    for (quint32 seed = 100; seed < 110; ++seed)
        QTest::newRow(qPrintable(QStringLiteral("small random %1").arg(seed))) << randomOutline(25, seed) << true;
}

void TestTreeGraphLayout::invariants()
{
    QFETCH(QStringList, ids);
    QFETCH(bool, mixedSizes);
    Shape shape{ids};
    // Widths run from 40 to 199 and heights from 20 to 69. Index 5 gives 40 + 185 % 160 = 65 by 20
    // + 65 % 50 = 35.
    if (mixedSizes)
        shape.size = [](int i) { return QSizeF(40 + (i * 37) % 160, 20 + (i * 13) % 50); };
    const TreeGraph g = build(shape);
    const TreeLayoutConfig config;
    const TreeLayout l = BuchheimWalkerLayout(config).run(g);
    QCOMPARE(l.boxes.size(), ids.size());

    // The same input gives the same layout.
    QCOMPARE(BuchheimWalkerLayout(config).run(build(shape)).boxes, l.boxes);

    // Keyed by the exact top, so boxes of one level must share the very same value. A slightly
    // different top would form a level of its own and fail the spacing check below.
    std::map<double, std::vector<QString>> levels; // by top
    double minX = 1e18, minY = 1e18;
    for (const QString &id : ids) {
        const QRectF box = l.boxes.value(id);
        QCOMPARE(box.size(), shape.size(int(ids.indexOf(id))));
        levels[box.top()].push_back(id);
        minX = std::min(minX, box.left());
        minY = std::min(minY, box.top());
        QVERIFY(box.right() <= l.size.width() + 1e-6 && box.bottom() <= l.size.height() + 1e-6);

        // Parents centred over their children, children in their order,
        // a level below with the level separation between.
        const QStringList kids = g.children(id);
        if (!kids.isEmpty()) {
            const QRectF first = l.boxes.value(kids.first()), last = l.boxes.value(kids.last());
            // The centre is that of the span from the first child's left to the last child's
            // right, not the mean of their centres. Children at 0 to 100 and 130 to 330 put the
            // parent at 165, not 140.
            QVERIFY2(qAbs(box.center().x() - (first.left() + last.right()) / 2) < 1e-6, qPrintable(id));
            for (int k = 1; k < kids.size(); ++k)
                QVERIFY(l.boxes.value(kids[k - 1]).right() < l.boxes.value(kids[k]).left());
            for (const QString &kid : kids)
                QVERIFY(l.boxes.value(kid).top() >= box.bottom() + config.levelSeparation - 1e-6);
        }
    }
    QCOMPARE(minX, 0.0);
    QCOMPARE(minY, 0.0);

    // Level by level, left to right: never closer than the separations.
    double previousBottom = -1;
    for (auto &[top, members] : levels) {
        if (previousBottom >= 0)
            QVERIFY(qAbs(top - (previousBottom + config.levelSeparation)) < 1e-6);
        std::sort(members.begin(), members.end(), [&](const QString &a, const QString &b) {
            return l.boxes.value(a).left() < l.boxes.value(b).left();
        });
        // The next level is measured from the lowest bottom here, so one tall box pushes down
        // everything beneath it.
        double bottom = top;
        for (size_t k = 0; k < members.size(); ++k) {
            const QRectF box = l.boxes.value(members[k]);
            bottom = std::max(bottom, box.bottom());
            if (k == 0)
                continue;
            const QRectF left = l.boxes.value(members[k - 1]);
            // Two roots both have an empty parent, and the second test keeps them from counting as
            // siblings, so they must keep the subtree separation.
            const bool siblings = parentOf(members[k - 1]) == parentOf(members[k]) && !parentOf(members[k]).isEmpty();
            const double gap = box.left() - left.right();
            const double least = siblings ? config.siblingSeparation : config.subtreeSeparation;
            QVERIFY2(gap >= least - 1e-6, qPrintable(QStringLiteral("%1 | %2: %3").arg(members[k - 1], members[k]).arg(gap)));
        }
        previousBottom = bottom;
    }
}

// The tests need only geometry types and strings, so a main without a GUI application is enough.
QTEST_GUILESS_MAIN(TestTreeGraphLayout)
#include "tst_tree_graph_layout.moc"
