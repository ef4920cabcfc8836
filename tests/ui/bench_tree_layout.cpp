// Laying out skill trees of outline shape, as the skill-tree page does on
// every rebuild of its graph.
#include "ui/tree_graph_layout.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>

namespace {

// Chapters, sections and knowledge points: a few wide levels, as outlines are.
TreeGraph outline(int count)
{
    TreeGraph g;
    QRandomGenerator rng(42);
    QStringList ids{QStringLiteral("root")};
    g.addNode(ids.front(), QSizeF(160, 48));
    std::vector<int> childCount(1, 0);
    while (ids.size() < count) {
        // Prefer recent nodes so the tree grows a few levels deep.
        const int span = std::min<int>(int(ids.size()), 60);
        const int parent = int(ids.size()) - 1 - int(rng.bounded(quint32(span)));
        const QString id = ids[parent] + u'.' + QString::number(++childCount[size_t(parent)]);
        ids << id;
        childCount.push_back(0);
        g.addNode(id, QSizeF(100 + int(rng.bounded(100u)), 40 + int(rng.bounded(20u))));
        g.addEdge(ids[parent], id);
    }
    return g;
}

void BM_LayoutOutline(benchmark::State &state)
{
    const TreeGraph g = outline(int(state.range(0)));
    const BuchheimWalkerLayout layout;
    for (auto _ : state) {
        TreeLayout l = layout.run(g);
        benchmark::DoNotOptimize(l);
    }
}

} // namespace

BENCHMARK(BM_LayoutOutline)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
