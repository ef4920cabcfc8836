/*
 * Turns a SQLite failure into an exception whose message names the database file or its folder,
 * and turns such an exception back into a DatabaseProblem. `raise` tests the causes one after
 * another and throws at the first match, so a full disk is reported before a folder that refuses
 * writes. `classify` goes by the exception types `raise` throws, not by SQLite's codes.
 */
#include "db/database_errors.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <QDir>
#include <QFileInfo>

#include <cerrno>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace {
// Whether this process may create files in `folder` (false for a missing one).
bool folderTakesWrites(const QString &folder)
{
#ifdef Q_OS_WIN
    return QFileInfo(folder).isWritable();
#else
    // Creating an entry in a folder needs search permission as well as write permission, hence
    // both flags.
    return ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0;
#endif
}
} // namespace

void DatabaseErrors::raise(const SQLite::Exception &error, const QString &databasePath, sqlite3 *handle,
                           int openingError)
{
    // An extended code keeps its primary code in the low byte: SQLITE_IOERR_WRITE, 778, becomes
    // 10, which is SQLITE_IOERR.
    const int code = error.getErrorCode() & 0xff;
    const int systemError = handle ? sqlite3_system_errno(handle) : openingError;
    const QString cause = QString::fromUtf8(error.what());
    const QString file = QDir::toNativeSeparators(QFileInfo(databasePath).absoluteFilePath());
    const QString folder = QDir::toNativeSeparators(QFileInfo(databasePath).absolutePath());
    const bool noSpace = systemError == ENOSPC
#ifdef EDQUOT
                         || systemError == EDQUOT
#endif
        ;
    // The system error counts only beside a failed read, write or opening; with another code it
    // may be left from an earlier failure.
    if (code == SQLITE_FULL || (noSpace && (code == SQLITE_IOERR || code == SQLITE_CANTOPEN)))
        throw DiskFullError(diskFullMessage(folder, cause));
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
        throw DatabaseBusyError(QStringLiteral("The database \"%1\" is in use by another program, which kept it locked "
                                               "for %2 seconds; close that program and try again (%3).")
                                    .arg(file)
                                    .arg(kBusyTimeoutMs / 1000)
                                    .arg(cause));
    if (code == SQLITE_READONLY || code == SQLITE_CANTOPEN || code == SQLITE_PERM
        || (code == SQLITE_IOERR && (systemError == EROFS || systemError == EACCES || systemError == EPERM))) {
        // The folder comes before the file: SQLite creates its journal beside the database, so a
        // writable file in a closed folder still takes no writes.
        if (systemError == EROFS || !folderTakesWrites(folder))
            throw FolderNotWritableError(folderNotWritableMessage(folder, cause));
        // A missing file also counts as not writable, so `exists` keeps it for the general message
        // below.
        const QFileInfo info(databasePath);
        if (info.exists() && !info.isWritable())
            throw FolderNotWritableError(
                QStringLiteral("The database \"%1\" cannot be written to: it is read-only or belongs to another user "
                               "(%2).")
                    .arg(file, cause));
        throw AppException(QStringLiteral("The database \"%1\" cannot be opened (%2).").arg(file, cause));
    }
    if (code == SQLITE_CORRUPT)
        throw DatabaseUnusableError(DatabaseProblem::Damaged, databasePath,
                                    QStringLiteral("The database \"%1\" is damaged (%2).").arg(file, cause));
    if (code == SQLITE_NOTADB)
        throw DatabaseUnusableError(DatabaseProblem::NotADatabase, databasePath,
                                    QStringLiteral("The file \"%1\" is not a database (%2).").arg(file, cause));
    throw error;
}

DatabaseProblem DatabaseErrors::classify(const std::exception &error)
{
    // This type carries its own problem, as one class serves damaged files, foreign files and
    // newer versions.
    if (auto *unusable = dynamic_cast<const DatabaseUnusableError *>(&error))
        return unusable->problem();
    if (dynamic_cast<const DiskFullError *>(&error))
        return DatabaseProblem::DiskFull;
    if (dynamic_cast<const FolderNotWritableError *>(&error))
        return DatabaseProblem::NotWritable;
    if (dynamic_cast<const DatabaseBusyError *>(&error))
        return DatabaseProblem::Busy;
    return DatabaseProblem::Other;
}
