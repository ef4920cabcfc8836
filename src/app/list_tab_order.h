#pragma once

#include <QObject>

class QQuickItem;
class QQuickWindow;

// Tab and Shift+Tab through the rows of a list in the order the list shows
// them. A list keeps the rows it has made in the order it made them, and
// makes and drops rows as it scrolls, so the window's own chain went to rows
// out of view and, going back through a long list, left it halfway. Here the
// keyboard goes row by row, each row scrolled into view first, and comes into
// a list at the row in view nearest to where it came from. Within a row, and
// everywhere else, the window's own chain holds.
class ListTabOrder : public QObject {
    Q_OBJECT

public:
    // Watches the window's keys for as long as the window lives.
    static void install(QQuickWindow *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit ListTabOrder(QQuickWindow *window);
    bool move(bool forward);

    QQuickWindow *m_window;
};
