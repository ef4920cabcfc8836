/*
 * Creates one delegate item per node entry and arranges the items as a tree. New nodes or a new
 * delegate recreate all items and lay them out at once, but not before the component is complete.
 * Changed separations and implicit sizes keep the items and queue a layout. Each layout builds a
 * fresh graph from the items and the parent ids, then publishes item geometry, edge points and the
 * view's implicit size.
 */
#include "ui/widgets/tree_graph_view.h"

#include <QQmlContext>
#include <QQmlEngine>

TreeGraphView::TreeGraphView(QQuickItem *parent) : QQuickItem(parent) {}

TreeGraphView::~TreeGraphView() { clearItems(); }

void TreeGraphView::setNodes(const QVariantList &nodes)
{
    m_nodes = nodes;
    emit nodesChanged();
    rebuild();
}

void TreeGraphView::setDelegate(QQmlComponent *delegate)
{
    if (m_delegate == delegate)
        return;
    m_delegate = delegate;
    emit delegateChanged();
    rebuild();
}

void TreeGraphView::setSiblingSeparation(qreal value)
{
    if (qFuzzyCompare(m_config.siblingSeparation, value))
        return;
    m_config.siblingSeparation = value;
    emit separationChanged();
    scheduleLayout();
}

void TreeGraphView::setLevelSeparation(qreal value)
{
    if (qFuzzyCompare(m_config.levelSeparation, value))
        return;
    m_config.levelSeparation = value;
    emit separationChanged();
    scheduleLayout();
}

void TreeGraphView::setSubtreeSeparation(qreal value)
{
    if (qFuzzyCompare(m_config.subtreeSeparation, value))
        return;
    m_config.subtreeSeparation = value;
    emit separationChanged();
    scheduleLayout();
}

QQuickItem *TreeGraphView::itemForNode(const QString &id) const
{
    for (const auto &[nodeId, item] : m_items)
        if (nodeId == id)
            return item;
    return nullptr;
}

void TreeGraphView::componentComplete()
{
    QQuickItem::componentComplete();
    rebuild();
}

void TreeGraphView::clearItems()
{
    for (auto &[id, item] : m_items) {
        if (item) {
            // Deletion waits for the event loop, so detaching takes the old item out of the scene
            // now, before its replacement shows up.
            item->setParentItem(nullptr);
            item->deleteLater();
        }
    }
    m_items.clear();
}

void TreeGraphView::rebuild()
{
    if (!isComponentComplete())
        return;
    clearItems();
    if (m_delegate) {
        QQmlContext *context = m_delegate->creationContext() ? m_delegate->creationContext() : qmlContext(this);
        QSet<QString> seen;
        for (const QVariant &entry : std::as_const(m_nodes)) {
            const QVariantMap node = entry.toMap();
            const QString id = node.value(QStringLiteral("id")).toString();
            if (id.isEmpty() || seen.contains(id))
                continue; // a node is added once
            seen.insert(id);
            QObject *object = m_delegate->beginCreate(context);
            auto *item = qobject_cast<QQuickItem *>(object);
            if (!item) {
                delete object;
                continue;
            }
            // Initial values have to go in between beginCreate and completeCreate, so that the
            // delegate's bindings see them when first evaluated. A delegate may declare either
            // property, both or neither.
            QVariantMap initial;
            if (item->metaObject()->indexOfProperty("modelData") >= 0)
                initial.insert(QStringLiteral("modelData"), node);
            if (item->metaObject()->indexOfProperty("nodeId") >= 0)
                initial.insert(QStringLiteral("nodeId"), id);
            if (!initial.isEmpty())
                m_delegate->setInitialProperties(item, initial);
            item->setParentItem(this);
            m_delegate->completeCreate();
            // clearItems deletes the items, so the QML garbage collector must not.
            QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
            // A node that changes size (a font arriving, a longer title)
            // moves the others.
            connect(item, &QQuickItem::implicitWidthChanged, this, &TreeGraphView::scheduleLayout);
            connect(item, &QQuickItem::implicitHeightChanged, this, &TreeGraphView::scheduleLayout);
            m_items.emplace_back(id, item);
        }
    }
    layoutNow();
}

void TreeGraphView::scheduleLayout()
{
    if (m_layoutPending)
        return;
    m_layoutPending = true;
    // Queued, so a burst of size changes ends in one layout; the flag drops further requests until
    // layoutNow clears it.
    QMetaObject::invokeMethod(this, &TreeGraphView::layoutNow, Qt::QueuedConnection);
}

void TreeGraphView::layoutNow()
{
    m_layoutPending = false;
    TreeGraph graph;
    for (const auto &[id, item] : m_items) {
        // The implicit size comes first because layoutNow assigns the actual size itself. An item
        // that is gone keeps its node with an invalid size, which the layout treats as 0 by 0, so
        // its children stay attached.
        const QSizeF size = item ? QSizeF(item->implicitWidth() > 0 ? item->implicitWidth() : item->width(),
                                          item->implicitHeight() > 0 ? item->implicitHeight() : item->height())
                                 : QSizeF();
        graph.addNode(id, size);
    }
    // Edges wait until all nodes are in, since addEdge refuses unknown ids and a parent may be
    // listed after its child. If a parent has no item, its children become roots.
    for (const QVariant &entry : std::as_const(m_nodes)) {
        const QVariantMap node = entry.toMap();
        const QString parent = node.value(QStringLiteral("parent")).toString();
        if (!parent.isEmpty())
            graph.addEdge(parent, node.value(QStringLiteral("id")).toString());
    }
    const TreeLayout layout = BuchheimWalkerLayout(m_config).run(graph);
    for (const auto &[id, item] : m_items) {
        if (!item)
            continue;
        const QRectF box = layout.boxes.value(id);
        item->setPosition(box.topLeft());
        item->setSize(box.size());
    }
    m_edgePaths.clear();
    m_edgePaths.reserve(qsizetype(layout.edges.size()));
    for (const QPolygonF &edge : layout.edges) {
        QVariantList points;
        for (const QPointF &p : edge)
            points << p;
        m_edgePaths << QVariant(points);
    }
    setImplicitSize(layout.size.width(), layout.size.height());
    ++m_layoutCount;
    // Emitted last, so handlers find item positions, edge paths and implicit size already updated.
    emit laidOut();
}
