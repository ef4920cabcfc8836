/*
 * Renames a database out of the way and can then put a backup in its place. A restore checks the
 * backup first, sets the existing file aside, and runs BackupService on a database opened at the
 * vacated path. One suffix list drives both the move aside and the move back, so the journal files
 * are handled with the main file. Failures reach the caller as exceptions.
 */
#include "services/shell/database_recovery.h"

#include "core/errors.h"
#include "db/app_database.h"
#include "services/shell/backup_service.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace {
// The empty suffix is the database itself; it goes first, so if that rename fails nothing has
// moved yet.
const char *const kDatabaseCompanions[] = {"", "-journal", "-wal", "-shm"};

void moveBack(const QString &asideName, const QString &databasePath)
{
    for (const char *suffix : kDatabaseCompanions) {
        const QString from = asideName + QLatin1String(suffix);
        if (QFileInfo::exists(from) && !QFileInfo::exists(databasePath + QLatin1String(suffix)))
            QFile::rename(from, databasePath + QLatin1String(suffix));
    }
}
} // namespace

QString DatabaseRecovery::newestPrevious(const QString &databasePath)
{
    const QString previous = databasePath + QStringLiteral(".previous");
    return QFileInfo(previous).isFile() ? previous : QString();
}

QString DatabaseRecovery::setAside(const QString &databasePath)
{
    if (!QFileInfo::exists(databasePath))
        return {};
    QString aside = databasePath + QStringLiteral(".unusable-")
                    + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = aside.section(u'~', 0, 0) + QStringLiteral("~%1").arg(n);
    // The journal files belong to the file: left behind, SQLite would apply
    // them to the next file of that name.
    for (const char *suffix : kDatabaseCompanions) {
        const QString from = databasePath + QLatin1String(suffix);
        if (!QFileInfo::exists(from))
            continue;
        QFile file(from);
        if (!file.rename(aside + QLatin1String(suffix))) {
            // If "-wal" fails, the main file and any "-journal" have already moved; they must
            // rejoin it under the old name.
            moveBack(aside, databasePath);
            throw AppException(QStringLiteral("Cannot move \"%1\" aside: %2").arg(from, file.errorString()));
        }
    }
    return aside;
}

QString DatabaseRecovery::restoreFrom(const QString &databasePath, const QString &backupFile)
{
    // Refused before anything moves.
    BackupService::checkBackupFile(backupFile);
    const QString aside = setAside(databasePath);
    try {
        // Declared inside the try block, so an exception destroys it before the handler renames
        // files at the same path.
        AppDatabase target(databasePath);
        BackupService(target).restoreFrom(backupFile);
    } catch (...) {
        if (!aside.isEmpty() && !QFileInfo::exists(databasePath))
            moveBack(aside, databasePath);
        throw;
    }
    return aside;
}
