#pragma once

#include "db/tables.h"

#include <QCoro/QCoroTask>

#include <QString>

class AppDatabase;

// Synchronises a signed-in user's sessions and progress with the backend.
class SessionSyncService {
public:
    explicit SessionSyncService(AppDatabase &database);

    // Makes sure the user's key pair exists here and on the backend. Fails
    // with a state error when the user has no remote id (absent or below 1).
    QCoro::Task<void> prepareForAutoSync(User user, QString password);

private:
    AppDatabase &m_database;
};
