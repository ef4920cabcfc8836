// Laying out skill trees of outline shape, as the skill-tree page does on
// every rebuild of its graph.
#include "ui/widgets/tree_graph_layout.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>

namespace {

QSizeF nodeSize(QRandomGenerator &rng)
{
    return QSizeF(100 + int(rng.bounded(100u)), 40 + int(rng.bounded(20u)));
}

// An outline of `count` knowledge points: chapters of ten sections of
// knowledge points, under one root, as course outlines are.
TreeGraph outline(int count)
{
    TreeGraph g;
    QRandomGenerator rng(42);
    const QString root = QStringLiteral("root");
    g.addNode(root, QSizeF(160, 48));
    int made = 1;
    for (int chapter = 1; made < count; ++chapter) {
        const QString c = QString::number(chapter);
        g.addNode(c, nodeSize(rng));
        g.addEdge(root, c);
        ++made;
        for (int section = 1; section <= 10 && made < count; ++section) {
            const QString s = c + u'.' + QString::number(section);
            g.addNode(s, nodeSize(rng));
            g.addEdge(c, s);
            ++made;
            const int points = 5 + int(rng.bounded(10u));
            for (int point = 1; point <= points && made < count; ++point) {
                const QString k = s + u'.' + QString::number(point);
                g.addNode(k, nodeSize(rng));
                g.addEdge(s, k);
                ++made;
            }
        }
    }
    return g;
}

// Any shape: each node hangs under a random earlier one.
TreeGraph randomTree(int count)
{
    TreeGraph g;
    QRandomGenerator rng(7);
    g.addNode(QStringLiteral("0"), QSizeF(160, 48));
    for (int i = 1; i < count; ++i) {
        g.addNode(QString::number(i), nodeSize(rng));
        g.addEdge(QString::number(rng.bounded(quint32(i))), QString::number(i));
    }
    return g;
}

void runLayout(benchmark::State &state, const TreeGraph &g)
{
    const BuchheimWalkerLayout layout;
    for (auto _ : state) {
        TreeLayout l = layout.run(g);
        benchmark::DoNotOptimize(l);
    }
}

void BM_LayoutOutline(benchmark::State &state) { runLayout(state, outline(int(state.range(0)))); }
void BM_LayoutRandomTree(benchmark::State &state) { runLayout(state, randomTree(int(state.range(0)))); }

} // namespace

BENCHMARK(BM_LayoutOutline)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayoutRandomTree)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
