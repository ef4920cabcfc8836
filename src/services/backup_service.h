#pragma once

#include <QString>

class AppDatabase;

// Copies the open database to a file and puts such a copy back in place.
class BackupService {
public:
    // The database file to replace on restore is the one `database` was opened on.
    explicit BackupService(AppDatabase &database);

    // Writes a compacted, consistent copy of the open database to `filePath`.
    // Fails with the database error when the file exists with content or
    // cannot be created.
    void exportTo(const QString &filePath);

    // Checks that `filePath` is a database of this program, then closes the
    // database and puts the file in its place; the replaced file is kept
    // beside it as "<name>.previous". A refused file leaves the database open
    // and untouched. After success the database is closed; restart at once.
    void restoreFrom(const QString &filePath);

    // Throws AppException when `filePath` is not a usable backup.
    static void checkBackupFile(const QString &filePath);

private:
    AppDatabase &m_database;
};
