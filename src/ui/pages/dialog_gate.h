#pragma once

#include <QObject>

// What a page's flows wait on while a dialog is open. Held by shared pointer
// so that a flow still waiting when its page goes away is woken (the wake-up
// is queued to this object, which the waiting flow keeps alive).
class DialogGate : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void open() { emit opened(); }
    void close() { emit closed(); }

signals:
    void opened();
    void closed();
};
