/*
 * Binds the repository to a database that must outlive it.
 */
#include "services/sync_state_repository.h"

DatabaseSyncStateRepository::DatabaseSyncStateRepository(AppDatabase &database) : m_database(database)
{
}
