#pragma once

#include <QObject>

// Enter and Return press a focused button the way Space does (the toolkit's
// buttons answer Space only). Installed on the application.
class KeyboardActivation : public QObject {
    Q_OBJECT
public:
    static void install();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit KeyboardActivation(QObject *parent) : QObject(parent) {}
};
