#pragma once

#include <QHash>
#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <vector>

// A tree of nodes keyed by text id, each with its own size, and its layout
// from top to bottom (Buchheim and Walker's linear-time variant of
// Reingold-Tilford), as the skill tree draws it.
class TreeGraph {
public:
    // Adding an id that exists already does nothing (its size stays).
    bool addNode(const QString &id, QSizeF size);
    // Parent to child. A node keeps its first parent; an edge to a missing
    // node or one that would close a cycle is refused.
    bool addEdge(const QString &parent, const QString &child);

    bool contains(const QString &id) const { return m_index.contains(id); }
    int nodeCount() const { return int(m_nodes.size()); }
    QStringList nodeIds() const;
    QStringList children(const QString &id) const;

private:
    friend class BuchheimWalkerLayout;
    struct Node {
        QString id;
        QSizeF size;
        int parent = -1;
        std::vector<int> children;
    };
    std::vector<Node> m_nodes;
    QHash<QString, int> m_index;
};

struct TreeLayoutConfig {
    double siblingSeparation = 30;
    double levelSeparation = 60;
    double subtreeSeparation = 30;
};

struct TreeLayout {
    QHash<QString, QRectF> boxes; // top-left at or after (0, 0)
    QSizeF size;                  // the box around every node
    // Tree-style edges, parent to child: down from the parent's bottom
    // centre to half way to the child's level, across, down to the child.
    std::vector<QPolygonF> edges;
};

class BuchheimWalkerLayout {
public:
    explicit BuchheimWalkerLayout(TreeLayoutConfig config = {}) : m_config(config) {}
    const TreeLayoutConfig &config() const { return m_config; }
    // Trees of several roots stand side by side, a subtree separation apart.
    TreeLayout run(const TreeGraph &graph) const;

private:
    TreeLayoutConfig m_config;
};
