#pragma once

#include <QString>

// The ways out when start-up cannot use the database file: put the newest
// kept copy or a backup in its place, or set it aside and start afresh. The
// file in the way is never deleted: it is renamed beside itself.
namespace DatabaseRecovery {

// "<database>.previous", the copy a restore kept last, when it exists.
QString newestPrevious(const QString &databasePath);

// Renames the database with its journal files to "<name>.unusable-<UTC
// time>" and returns that name (empty when there was no file).
// AppException when it cannot be moved.
QString setAside(const QString &databasePath);

// Checks `backupFile` as a restore does, sets the database in the way aside,
// then restores `backupFile` through the restore of BackupService. A refused
// or failed restore puts the set-aside file back. Returns the set-aside name.
QString restoreFrom(const QString &databasePath, const QString &backupFile);

} // namespace DatabaseRecovery
