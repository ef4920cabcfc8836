#pragma once

#include <QObject>

// Announces the end of each synchronisation cycle of a home page, so that an
// open page showing what the cycle may have changed (requests on the server,
// rows it brought) reads it again without being asked to.
class SyncCycleEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SyncCycleEvents() override;

    void announceFinished(bool succeeded) { emit cycleFinished(succeeded); }

signals:
    // `succeeded`: neither of the cycle's runs failed.
    void cycleFinished(bool succeeded);
};
