#pragma once

#include <QHash>
#include <QString>

class AppDatabase;

// Sync bookkeeping of sessions and progress, kept in the database.
class DatabaseSyncStateRepository {
public:
    explicit DatabaseSyncStateRepository(AppDatabase &database);
    DatabaseSyncStateRepository(const DatabaseSyncStateRepository &) = delete;
    DatabaseSyncStateRepository &operator=(const DatabaseSyncStateRepository &) = delete;

private:
    AppDatabase &m_database;
};
