#pragma once

#include <QString>

#include <functional>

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

    // Checks that `filePath` is a database of this program, copies it beside
    // the database, brings the copy up to date and checks it is complete; only
    // then closes the database and renames the copy over it. A file holding
    // schema objects this program does not create is refused. The replaced
    // file is kept beside it as "<name>.previous"; earlier ones move on to
    // "<name>.previous.2" and so on, a few kept. A refused file leaves the
    // database open and untouched. After success the database is closed;
    // restart at once.
    void restoreFrom(const QString &filePath);

    // Throws AppException when `filePath` is not a usable backup.
    static void checkBackupFile(const QString &filePath);

    // Called with the name of each step of the restore once it is done
    // ("staged", "upgraded", "synced", "closed", "previous-kept", "replaced").
    // Tests look at the files at each point, or throw to fail the next step.
    void setStepHook(std::function<void(const QString &step)> hook) { m_stepHook = std::move(hook); }

private:
    void step(const QString &name);

    AppDatabase &m_database;
    std::function<void(const QString &)> m_stepHook;
};
