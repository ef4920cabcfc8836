#include "app/list_tab_order.h"

#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace {
// Rows looked through for one that takes the keyboard before giving up: a
// list whose rows hold nothing to focus is left to the window's chain.
constexpr int kRowsTried = 64;
// Items of one row walked through.
constexpr int kItemsInARow = 256;
// ListView.Contain: the whole row in view, the view moved as little as it can.
constexpr int kContain = 4;

struct Row {
    QQuickItem *view = nullptr;
    QQuickItem *item = nullptr;
};

// Lists laid out top to bottom. A row of a dialog's buttons or of a tab bar
// is a list laid out sideways, all of it made and shown at once, whose
// order the window's own chain already keeps.
bool isList(const QQuickItem *item)
{
    return item && item->inherits("QQuickListView") && item->property("orientation").toInt() == Qt::Vertical;
}

// The innermost list row holding the item: a child of a list's content.
Row rowOf(QQuickItem *item)
{
    for (QQuickItem *p = item; p; p = p->parentItem()) {
        QQuickItem *content = p->parentItem();
        QQuickItem *view = content ? content->parentItem() : nullptr;
        if (isList(view) && view->property("contentItem").value<QQuickItem *>() == content)
            return {view, p};
    }
    return {};
}

int indexAt(QQuickItem *view, qreal x, qreal y)
{
    int index = -1;
    QMetaObject::invokeMethod(view, "indexAt", Q_RETURN_ARG(int, index), Q_ARG(qreal, x), Q_ARG(qreal, y));
    return index;
}

int indexOf(const Row &row)
{
    return indexAt(row.view, row.item->x() + row.item->width() / 2, row.item->y() + row.item->height() / 2);
}

QQuickItem *showRow(QQuickItem *view, int index)
{
    QMetaObject::invokeMethod(view, "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, kContain));
    QQuickItem *item = nullptr;
    QMetaObject::invokeMethod(view, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, index));
    return item;
}

bool takesTab(const QQuickItem *item)
{
    return item->activeFocusOnTab() && item->isVisible() && item->isEnabled();
}

bool inside(const QQuickItem *outer, const QQuickItem *item)
{
    return item == outer || outer->isAncestorOf(item);
}

// The first or last item of the row that Tab stops on, in the chain's order.
QQuickItem *tabStopIn(QQuickItem *row, bool first)
{
    QQuickItem *found = takesTab(row) ? row : nullptr;
    if (found && first)
        return found;
    QQuickItem *firstSeen = nullptr;
    QQuickItem *at = row;
    for (int i = 0; i < kItemsInARow; ++i) {
        QQuickItem *next = at->nextItemInFocusChain(true);
        if (!next || next == at || next == firstSeen || !inside(row, next))
            break;
        if (first)
            return next;
        if (!firstSeen)
            firstSeen = next;
        found = next;
        at = next;
    }
    return found;
}

// The deepest last item of the subtree: the chain's step forward from it
// leaves the subtree.
QQuickItem *lastInTree(QQuickItem *item)
{
    while (!item->childItems().isEmpty())
        item = item->childItems().constLast();
    return item;
}

int rowInView(QQuickItem *view, bool top)
{
    const qreal x = view->property("contentX").toReal() + view->width() / 2;
    const qreal y = view->property("contentY").toReal();
    for (qreal d = 1; d < view->height(); d += 8) {
        const int index = indexAt(view, x, top ? y + d : y + view->height() - d);
        if (index >= 0)
            return index;
    }
    return -1;
}

} // namespace

ListTabOrder::ListTabOrder(QQuickWindow *window) : QObject(window), m_window(window) {}

void ListTabOrder::install(QQuickWindow *window)
{
    if (window && !window->findChild<ListTabOrder *>(QString(), Qt::FindDirectChildrenOnly))
        window->installEventFilter(new ListTabOrder(window));
}

bool ListTabOrder::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window || event->type() != QEvent::KeyPress)
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))
        return false;
    const bool backtab = key->key() == Qt::Key_Backtab
                         || (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier));
    if (key->key() != Qt::Key_Tab && !backtab)
        return false;
    return move(!backtab);
}

bool ListTabOrder::move(bool forward)
{
    QQuickItem *from = m_window->activeFocusItem();
    if (!from)
        return false;
    QQuickItem *next = from->nextItemInFocusChain(forward);
    if (!next || next == from)
        return false;
    const Row here = rowOf(from);
    const Row there = rowOf(next);
    if (!here.view && !there.view)
        return false;
    if (here.view && there.item == here.item)
        return false; // within the row

    // The rows from `index` on, one step at a time, to the first with a stop.
    const auto stopFrom = [forward](QQuickItem *view, int index) -> QQuickItem * {
        const int count = view->property("count").toInt();
        const int step = forward ? 1 : -1;
        for (int tried = 0; index >= 0 && index < count && tried < kRowsTried; index += step, ++tried) {
            if (QQuickItem *row = showRow(view, index))
                if (QQuickItem *stop = tabStopIn(row, forward))
                    return stop;
        }
        return nullptr;
    };
    // The stop of the list's header or footer: the one past the rows in the
    // way the keyboard goes (`beyond`: the footer going on, the header going
    // back), or the one it meets first coming into the list.
    const auto edgeStop = [forward](QQuickItem *view, bool beyond) -> QQuickItem * {
        const bool footer = forward == beyond;
        auto *edge = view->property(footer ? "footerItem" : "headerItem").value<QQuickItem *>();
        return edge && edge->isVisible() ? tabStopIn(edge, forward) : nullptr;
    };
    const auto give = [forward](QQuickItem *item) {
        item->forceActiveFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    };
    // Into a list from outside: its header or footer when in view, else the
    // row in view nearest to where the keyboard came from.
    const auto enter = [&](QQuickItem *view) {
        if (QQuickItem *edge = edgeStop(view, false)) {
            const QRectF box = edge->mapRectToItem(view, QRectF(0, 0, edge->width(), edge->height()));
            if (box.bottom() > 0 && box.top() < view->height())
                return give(edge);
        }
        const int index = rowInView(view, forward);
        if (QQuickItem *stop = index >= 0 ? stopFrom(view, index) : nullptr)
            return give(stop);
        if (QQuickItem *edge = edgeStop(view, true))
            return give(edge);
        return false;
    };
    if (!here.view)
        return enter(there.view);

    QQuickItem *view = here.view;
    auto *header = view->property("headerItem").value<QQuickItem *>();
    auto *footer = view->property("footerItem").value<QQuickItem *>();
    const int count = view->property("count").toInt();
    const int step = forward ? 1 : -1;
    bool leave = false;
    int index = 0;
    if (here.item == header) {
        leave = !forward;
        index = -1;
    } else if (here.item == footer) {
        leave = forward;
        index = count;
    } else {
        index = indexOf(here);
        if (index < 0)
            return false; // some other item of the list's content
    }
    if (!leave) {
        if (QQuickItem *stop = stopFrom(view, index + step))
            return give(stop);
        if (index + step >= 0 && index + step < count)
            return false; // rows with nothing to focus: the window's chain
        // Past the rows: the footer going on, the header going back.
        if (QQuickItem *edge = edgeStop(view, true); edge && !inside(edge, here.item))
            return give(edge);
    }
    // Out of the list.
    QQuickItem *out = forward ? lastInTree(view)->nextItemInFocusChain(true) : view->nextItemInFocusChain(false);
    if (!out)
        return false;
    const Row beyond = rowOf(out);
    if (beyond.view)
        return beyond.view == view ? false : enter(beyond.view);
    return give(out);
}
