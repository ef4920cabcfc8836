#pragma once

#include "ui/widgets/tree_graph_layout.h"

#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QVariantList>

// A tree of nodes drawn top to bottom: one delegate item per node, placed by
// the tree layout at its own size, and the tree-style edges as point lists
// for a Shape to stroke (see qml/widgets/TreeGraphDisplay.qml).
//
// `nodes` is a list of maps, each with "id" (text) and "parent" (text, empty
// for a root); the whole map reaches the delegate as `modelData`, the id as
// `nodeId`, when the delegate declares them.
class TreeGraphView : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList nodes READ nodes WRITE setNodes NOTIFY nodesChanged)
    Q_PROPERTY(QQmlComponent *delegate READ delegate WRITE setDelegate NOTIFY delegateChanged)
    Q_PROPERTY(qreal siblingSeparation READ siblingSeparation WRITE setSiblingSeparation NOTIFY separationChanged)
    Q_PROPERTY(qreal levelSeparation READ levelSeparation WRITE setLevelSeparation NOTIFY separationChanged)
    Q_PROPERTY(qreal subtreeSeparation READ subtreeSeparation WRITE setSubtreeSeparation NOTIFY separationChanged)
    Q_PROPERTY(QVariantList edgePaths READ edgePaths NOTIFY laidOut)
    Q_PROPERTY(int nodeCount READ nodeCount NOTIFY laidOut)
    Q_PROPERTY(int layoutCount READ layoutCount NOTIFY laidOut)

public:
    explicit TreeGraphView(QQuickItem *parent = nullptr);
    ~TreeGraphView() override;

    QVariantList nodes() const { return m_nodes; }
    void setNodes(const QVariantList &nodes);
    QQmlComponent *delegate() const { return m_delegate; }
    void setDelegate(QQmlComponent *delegate);
    qreal siblingSeparation() const { return m_config.siblingSeparation; }
    void setSiblingSeparation(qreal value);
    qreal levelSeparation() const { return m_config.levelSeparation; }
    void setLevelSeparation(qreal value);
    qreal subtreeSeparation() const { return m_config.subtreeSeparation; }
    void setSubtreeSeparation(qreal value);

    QVariantList edgePaths() const { return m_edgePaths; }
    int nodeCount() const { return int(m_items.size()); }
    int layoutCount() const { return m_layoutCount; }

    // The delegate item of a node, or null.
    Q_INVOKABLE QQuickItem *itemForNode(const QString &id) const;

signals:
    void nodesChanged();
    void delegateChanged();
    void separationChanged();
    void laidOut();

protected:
    void componentComplete() override;

private:
    void rebuild();
    void scheduleLayout();
    void layoutNow();
    void clearItems();

    QVariantList m_nodes;
    QPointer<QQmlComponent> m_delegate;
    TreeLayoutConfig m_config;
    std::vector<std::pair<QString, QPointer<QQuickItem>>> m_items;
    QVariantList m_edgePaths;
    int m_layoutCount = 0;
    bool m_layoutPending = false;
};
