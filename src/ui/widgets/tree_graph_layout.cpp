/*
 * Keeps a forest by node index and computes a box per node and a bent line per edge. Adding edges
 * keeps the graph free of cycles with at most one parent per node, and the layout depends on both.
 * A run copies the graph under a virtual root and places subtrees bottom-up, each relative to its
 * parent. A second pass from the roots down sums the modifiers into absolute positions, then
 * shifts everything so the leftmost box starts at x = 0.
 */
#include "ui/widgets/tree_graph_layout.h"

#include <algorithm>
#include <limits>

bool TreeGraph::addNode(const QString &id, QSizeF size)
{
    if (m_index.contains(id))
        return false;
    m_index.insert(id, int(m_nodes.size()));
    m_nodes.push_back(Node{id, size, -1, {}});
    return true;
}

bool TreeGraph::addEdge(const QString &parent, const QString &child)
{
    const int p = m_index.value(parent, -1);
    const int c = m_index.value(child, -1);
    if (p < 0 || c < 0 || p == c || m_nodes[size_t(c)].parent >= 0)
        return false;
    // Climbs from the new parent to its root, which ends because the links so far hold no loop.
    // The layout needs this check: nodes in a loop would hang under no root, keep depth 0 and have
    // no level.
    for (int up = p; up >= 0; up = m_nodes[size_t(up)].parent)
        if (up == c)
            return false;
    m_nodes[size_t(c)].parent = p;
    m_nodes[size_t(p)].children.push_back(c);
    return true;
}

QStringList TreeGraph::nodeIds() const
{
    QStringList ids;
    ids.reserve(qsizetype(m_nodes.size()));
    for (const Node &n : m_nodes)
        ids << n.id;
    return ids;
}

QStringList TreeGraph::children(const QString &id) const
{
    QStringList ids;
    const int i = m_index.value(id, -1);
    if (i >= 0)
        for (int c : m_nodes[size_t(i)].children)
            ids << m_nodes[size_t(c)].id;
    return ids;
}

namespace {

// Working state of one layout. Node n of the graph is index n; the roots
// hang under a virtual root of no size at index `root`.
struct Walker {
    const TreeLayoutConfig &config;
    std::vector<std::vector<int>> children;
    std::vector<int> parent, number, depth;
    // prelim is a node's left edge before the mod of its ancestors is added; mod is what its
    // descendants move by. shift and change hold moves that executeShifts has yet to spread.
    std::vector<double> width, height, prelim, mod, shift, change;
    // thread leads from a leaf to the next node of a contour that goes on in another subtree, -1
    // for none; ancestor helps find which sibling's subtree a contour node belongs to.
    std::vector<int> thread, ancestor;
    int root = 0;

    Walker(const TreeLayoutConfig &c, size_t count)
        : config(c), children(count + 1), parent(count + 1, -1), number(count + 1, 0), depth(count + 1, 0),
          width(count + 1, 0), height(count + 1, 0), prelim(count + 1, 0), mod(count + 1, 0), shift(count + 1, 0),
          change(count + 1, 0), thread(count + 1, -1), ancestor(count + 1, 0), root(int(count))
    {
        for (size_t i = 0; i <= count; ++i)
            ancestor[i] = int(i);
    }

    bool isLeaf(int v) const { return children[size_t(v)].empty(); }
    int leftSibling(int v) const
    {
        const int p = parent[size_t(v)];
        return p < 0 || number[size_t(v)] == 0 ? -1 : children[size_t(p)][size_t(number[size_t(v)] - 1)];
    }
    int leftmostSibling(int v) const
    {
        const int p = parent[size_t(v)];
        return p < 0 ? v : children[size_t(p)].front();
    }
    int nextLeft(int v) const { return isLeaf(v) ? thread[size_t(v)] : children[size_t(v)].front(); }
    int nextRight(int v) const { return isLeaf(v) ? thread[size_t(v)] : children[size_t(v)].back(); }

    // Distance from the left edge of `left` to the left edge of `right`
    // when they sit side by side on one level.
    double spacing(int left, int right) const
    {
        // Top-level trees share the virtual root as parent, yet are spaced as separate subtrees.
        const bool siblings = parent[size_t(left)] == parent[size_t(right)] && parent[size_t(left)] != root;
        return width[size_t(left)] + (siblings ? config.siblingSeparation : config.subtreeSeparation);
    }

    // Moves wr at once and only notes the share of the siblings between, so the cost does not grow
    // with their number. wl must be a sibling left of wr, or the divisor is not positive. An
    // amount of 30 between numbers 0 and 3 gives steps of 10.
    void moveSubtree(int wl, int wr, double amount)
    {
        const double subtrees = number[size_t(wr)] - number[size_t(wl)];
        change[size_t(wr)] -= amount / subtrees;
        shift[size_t(wr)] += amount;
        change[size_t(wl)] += amount / subtrees;
        prelim[size_t(wr)] += amount;
        mod[size_t(wr)] += amount;
    }

    // Spreads the noted moves in one pass from right to left. For 30 between children 0 and 3, s
    // is 0 at child 3, which has moved already, then 20, 10 and 0. A second call would apply the
    // moves again.
    void executeShifts(int v)
    {
        double s = 0, c = 0;
        const auto &kids = children[size_t(v)];
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
            prelim[size_t(*it)] += s;
            mod[size_t(*it)] += s;
            c += change[size_t(*it)];
            s += shift[size_t(*it)] + c;
        }
    }

    int ancestorOf(int vil, int v, int defaultAncestor) const
    {
        const int a = ancestor[size_t(vil)];
        return parent[size_t(a)] == parent[size_t(v)] ? a : defaultAncestor;
    }

    int apportion(int v, int defaultAncestor)
    {
        const int w = leftSibling(v);
        if (w < 0)
            return defaultAncestor;
        // Four contours go down in step: vip and vop are the left and right edge of v's subtree,
        // vim and vom the right and left edge of what stands before it. Each sum adds up mod along
        // its contour, which makes prelim values of different subtrees comparable.
        int vip = v, vop = v, vim = w, vom = leftmostSibling(v);
        double sip = mod[size_t(vip)], sop = mod[size_t(vop)], sim = mod[size_t(vim)], som = mod[size_t(vom)];
        while (nextRight(vim) >= 0 && nextLeft(vip) >= 0) {
            vim = nextRight(vim);
            vip = nextLeft(vip);
            vom = nextLeft(vom);
            vop = nextRight(vop);
            ancestor[size_t(vop)] = v;
            const double gap = (prelim[size_t(vim)] + sim) - (prelim[size_t(vip)] + sip) + spacing(vim, vip);
            if (gap > 0) {
                moveSubtree(ancestorOf(vim, v, defaultAncestor), v, gap);
                // The sums were read before moveSubtree raised the mod of v; without the gap added
                // here, deeper levels would be pushed apart again.
                sip += gap;
                sop += gap;
            }
            sim += mod[size_t(vim)];
            sip += mod[size_t(vip)];
            som += mod[size_t(vom)];
            sop += mod[size_t(vop)];
        }
        // The left side goes deeper, so the right contour continues there by thread. The
        // correction makes sums along the thread match those along the real path; vop is a leaf,
        // so its mod moves no box.
        if (nextRight(vim) >= 0 && nextRight(vop) < 0) {
            thread[size_t(vop)] = nextRight(vim);
            mod[size_t(vop)] += sim - sop;
        }
        // Here v's subtree goes deeper, so the left contour continues into it and v becomes the
        // fallback for later conflicts.
        if (nextLeft(vip) >= 0 && nextLeft(vom) < 0) {
            thread[size_t(vom)] = nextLeft(vip);
            mod[size_t(vom)] += sip - som;
            defaultAncestor = v;
        }
        return defaultAncestor;
    }

    // Post-order without recursion (outlines can be deep). Each child is
    // fitted against its left siblings right after its own subtree is done,
    // before the next sibling is placed beside it.
    void firstWalk()
    {
        struct Frame {
            int v;
            size_t next;
            int defaultAncestor;
        };
        std::vector<Frame> stack{{root, 0, -1}};
        while (!stack.empty()) {
            Frame &top = stack.back();
            const auto &kids = children[size_t(top.v)];
            if (top.next < kids.size()) {
                const int child = kids[top.next++];
                if (top.defaultAncestor < 0)
                    top.defaultAncestor = child;
                // Written before the push, since push_back may move the frames and leave top
                // dangling.
                depth[size_t(child)] = depth[size_t(top.v)] + 1;
                stack.push_back({child, 0, -1});
                continue;
            }
            const int v = top.v;
            place(v);
            stack.pop_back();
            if (!stack.empty())
                stack.back().defaultAncestor = apportion(v, stack.back().defaultAncestor);
        }
    }

    void place(int v)
    {
        const int w = leftSibling(v);
        const auto &kids = children[size_t(v)];
        if (kids.empty()) {
            prelim[size_t(v)] = w >= 0 ? prelim[size_t(w)] + spacing(w, v) : 0;
            return;
        }
        executeShifts(v);
        const int first = kids.front(), last = kids.back();
        // The left edge that centres v over its children, once their shifts are applied. Children
        // 100 wide at 0 and 130 under a v 60 wide give (0 + 130 + 100 - 60) / 2 = 85.
        const double midpoint =
            (prelim[size_t(first)] + prelim[size_t(last)] + width[size_t(last)] - width[size_t(v)]) / 2;
        if (w >= 0) {
            prelim[size_t(v)] = prelim[size_t(w)] + spacing(w, v);
            // The left sibling decides where v goes, so the children follow by the difference: 90
            // against a midpoint of 85 moves them by 5.
            mod[size_t(v)] = prelim[size_t(v)] - midpoint;
        } else {
            prelim[size_t(v)] = midpoint;
        }
    }
};

} // namespace

TreeLayout BuchheimWalkerLayout::run(const TreeGraph &graph) const
{
    TreeLayout out;
    const size_t count = graph.m_nodes.size();
    if (count == 0)
        return out;

    Walker walk(m_config, count);
    for (size_t i = 0; i < count; ++i) {
        const auto &node = graph.m_nodes[i];
        walk.width[i] = std::max(0.0, node.size.width());
        walk.height[i] = std::max(0.0, node.size.height());
        const int p = node.parent < 0 ? walk.root : node.parent;
        walk.parent[i] = p;
        // Siblings stand in the order their nodes were added, not the order of their edges.
        walk.number[i] = int(walk.children[size_t(p)].size());
        walk.children[size_t(p)].push_back(int(i));
    }
    walk.firstWalk();

    // Each level is as tall as its tallest node; the virtual root is level 0.
    std::vector<double> levelHeight;
    for (size_t i = 0; i < count; ++i) {
        const size_t level = size_t(walk.depth[i] - 1);
        if (levelHeight.size() <= level)
            levelHeight.resize(level + 1, 0);
        levelHeight[level] = std::max(levelHeight[level], walk.height[i]);
    }
    std::vector<double> levelTop(levelHeight.size(), 0);
    for (size_t l = 1; l < levelHeight.size(); ++l)
        levelTop[l] = levelTop[l - 1] + levelHeight[l - 1] + m_config.levelSeparation;

    // Second walk, pre-order, summing the modifiers down the path.
    std::vector<double> x(count, 0);
    std::vector<std::pair<int, double>> stack;
    for (int r : walk.children[size_t(walk.root)])
        stack.emplace_back(r, walk.mod[size_t(walk.root)]);
    double minX = std::numeric_limits<double>::max();
    while (!stack.empty()) {
        const auto [v, m] = stack.back();
        stack.pop_back();
        x[size_t(v)] = walk.prelim[size_t(v)] + m;
        minX = std::min(minX, x[size_t(v)]);
        for (int c : walk.children[size_t(v)])
            stack.emplace_back(c, m + walk.mod[size_t(v)]);
    }

    double right = 0, bottom = 0;
    out.boxes.reserve(qsizetype(count));
    for (size_t i = 0; i < count; ++i) {
        const QRectF box(x[i] - minX, levelTop[size_t(walk.depth[i] - 1)], walk.width[i], walk.height[i]);
        out.boxes.insert(graph.m_nodes[i].id, box);
        right = std::max(right, box.right());
        bottom = std::max(bottom, box.bottom());
    }
    out.size = QSizeF(right, bottom);

    out.edges.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const int p = graph.m_nodes[i].parent;
        if (p < 0)
            continue;
        const QRectF from = out.boxes.value(graph.m_nodes[size_t(p)].id);
        const QRectF to = out.boxes.value(graph.m_nodes[i].id);
        const size_t parentLevel = size_t(walk.depth[size_t(p)] - 1);
        // Measured from the bottom of the whole level, so parents of different heights share one
        // bend. Level top 0, height 40 and separation 60 give 70.
        const double bend = levelTop[parentLevel] + levelHeight[parentLevel] + m_config.levelSeparation / 2;
        QPolygonF edge;
        edge << QPointF(from.center().x(), from.bottom()) << QPointF(from.center().x(), bend)
             << QPointF(to.center().x(), bend) << QPointF(to.center().x(), to.top());
        out.edges.push_back(edge);
    }
    return out;
}
