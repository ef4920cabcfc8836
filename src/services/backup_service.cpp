#include "services/backup_service.h"

#include "db/app_database.h"
#include "services/errors.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

BackupService::BackupService(AppDatabase &database) : m_database(database) {}

void BackupService::exportTo(const QString &filePath)
{
    // The path is a bound value, never part of the statement text.
    m_database.customStatement(QStringLiteral("VACUUM INTO ?"), {filePath});
}

void BackupService::checkBackupFile(const QString &filePath)
{
    const auto refuse = [&](const QString &why) {
        return AppException(QStringLiteral("The file \"%1\" cannot be restored: %2").arg(filePath, why));
    };
    const QFileInfo info(filePath);
    if (!info.exists() || !info.isFile())
        throw refuse(QStringLiteral("it does not exist."));
    if (!info.isReadable())
        throw refuse(QStringLiteral("it cannot be read."));
    try {
        SQLite::Database source(filePath.toStdString(), SQLite::OPEN_READONLY);
        const int version = source.execAndGet("PRAGMA user_version").getInt();
        if (version < 1)
            throw refuse(QStringLiteral("it is not a Brightlore database (schema version %1).").arg(version));
        if (version > AppDatabase::kSchemaVersion)
            throw refuse(QStringLiteral("it was made by a newer version of Brightlore (schema version %1).").arg(version));
        if (!source.tableExists("users"))
            throw refuse(QStringLiteral("it is not a Brightlore database (no users table)."));
        const std::string check = source.execAndGet("PRAGMA quick_check").getString();
        if (check != "ok")
            throw refuse(QStringLiteral("it is damaged (%1).").arg(QString::fromStdString(check)));
    } catch (const SQLite::Exception &e) {
        throw refuse(QStringLiteral("it is not a readable database (%1).").arg(QString::fromUtf8(e.what())));
    }
}

void BackupService::restoreFrom(const QString &filePath)
{
    checkBackupFile(filePath);

    const QString target = QFileInfo(m_database.path()).absoluteFilePath();
    const QString staging = target + QStringLiteral(".restoring");
    const QString previous = target + QStringLiteral(".previous");

    // Copy beside the database first: a failed copy leaves everything as it was.
    QFile::remove(staging);
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        throw AppException(QStringLiteral("Cannot create the folder of %1.").arg(target));
    {
        QFile source(filePath);
        if (!source.copy(staging)) {
            const QString why = source.errorString();
            QFile::remove(staging);
            throw AppException(QStringLiteral("Copying the backup failed: %1").arg(why));
        }
    }

    m_database.close();

    bool movedAside = false;
    if (QFile::exists(target)) {
        QFile::remove(previous);
        QFile current(target);
        if (!current.rename(previous)) {
            const QString why = current.errorString();
            QFile::remove(staging);
            throw AppException(QStringLiteral("Cannot move the current database aside: %1").arg(why));
        }
        movedAside = true;
    }
    QFile restored(staging);
    if (!restored.rename(target)) {
        const QString why = restored.errorString();
        // Put the previous file back so the next start finds a database.
        if (movedAside)
            QFile::rename(previous, target);
        QFile::remove(staging);
        throw AppException(QStringLiteral("Cannot put the backup in place: %1").arg(why));
    }
}
