#include "services/backup_service.h"

#include "core/errors.h"
#include "db/app_database.h"
#include "platform/private_dir.h"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

AppException refusal(const QString &filePath, const QString &why)
{
    return AppException(QStringLiteral("The file \"%1\" cannot be restored: %2").arg(filePath, why));
}

void removeWithCompanions(const QString &path)
{
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
}

// Copies through SQLite itself, so the pages of a WAL-mode file that still sit
// in its "-wal" file come along; a plain file copy would lose them.
void copyDatabase(const QString &from, const QString &to)
{
    SQLite::Database source(from.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Database target(to.toStdString(), SQLite::OPEN_READWRITE);
    {
        SQLite::Backup backup(target, source);
        const int rc = backup.executeStep();
        if (rc != SQLITE_DONE)
            throw AppException(QStringLiteral("it is in use by another program (%1).")
                                   .arg(QString::fromUtf8(sqlite3_errstr(rc))));
    }
    // The copy carries the source's journal mode; the database must live in
    // one file, so that renaming it moves all of it.
    target.exec("PRAGMA journal_mode=DELETE");
}

// Flushes a file (or, on POSIX, a folder entry) to the disk.
void syncPath(const QString &path, bool folder)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        throw AppException(QStringLiteral("Cannot write %1 to the disk: %2").arg(path, why));
    }
    ::close(fd);
#else
    if (folder)
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.flush())
        throw AppException(QStringLiteral("Cannot write %1 to the disk: %2").arg(path, file.errorString()));
#endif
}

// The current database stays reachable under `previous`: a hard link where
// the file system has them, else a copy.
void keepPrevious(const QString &target, const QString &previous)
{
    QFile::remove(previous);
#ifdef Q_OS_UNIX
    if (::link(QFile::encodeName(target).constData(), QFile::encodeName(previous).constData()) == 0)
        return;
#endif
    QFile current(target);
    if (!current.copy(previous))
        throw AppException(QStringLiteral("Cannot keep the current database as %1: %2")
                               .arg(previous, current.errorString()));
}

// Each object of a database's schema, by kind, name and table; triggers and
// views by their text too. SQLite's own statistics tables are left out.
QSet<QString> schemaObjects(AppDatabase &database)
{
    QSet<QString> objects;
    const std::vector<SqlRow> rows = database.select(
        QStringLiteral("SELECT type, name, tbl_name, sql FROM sqlite_schema "
                       "WHERE NOT (type = 'table' AND name LIKE 'sqlite\\_stat%' ESCAPE '\\')"));
    for (const SqlRow &row : rows) {
        const QString type = row.readText(QStringLiteral("type"));
        QString key = type + u' ' + row.readText(QStringLiteral("name")) + QStringLiteral(" on ")
            + row.readText(QStringLiteral("tbl_name"));
        if (type == QLatin1String("trigger") || type == QLatin1String("view"))
            key += u' ' + row.readTextOrNull(QStringLiteral("sql")).value_or(QString());
        objects.insert(key);
    }
    return objects;
}

// The schema this program makes in a new file, read once.
const QSet<QString> &freshSchemaObjects()
{
    static const QSet<QString> objects = [] {
        QTemporaryDir dir;
        if (!dir.isValid())
            throw AppException(QStringLiteral("Cannot prepare the restore: %1").arg(dir.errorString()));
        AppDatabase fresh(dir.filePath(QStringLiteral("fresh.db")));
        QSet<QString> made = schemaObjects(fresh);
        fresh.close();
        return made;
    }();
    return objects;
}

// The kept databases: "<name>.previous" is the newest, then ".previous.2"
// and so on; the oldest beyond kKeptPrevious goes.
constexpr int kKeptPrevious = 5;

QString previousName(const QString &target, int index)
{
    const QString first = target + QStringLiteral(".previous");
    return index <= 1 ? first : first + u'.' + QString::number(index);
}

void shiftPrevious(const QString &target)
{
    removeWithCompanions(previousName(target, kKeptPrevious));
    for (int index = kKeptPrevious - 1; index >= 1; --index) {
        const QString from = previousName(target, index);
        if (!QFileInfo::exists(from))
            continue;
        QFile file(from);
        if (!file.rename(previousName(target, index + 1)))
            throw AppException(QStringLiteral("Cannot keep the earlier database %1: %2").arg(from, file.errorString()));
    }
}

} // namespace

BackupService::BackupService(AppDatabase &database) : m_database(database) {}

void BackupService::step(const QString &name)
{
    if (m_stepHook)
        m_stepHook(name);
}

void BackupService::exportTo(const QString &filePath)
{
    // The path is a bound value, never part of the statement text.
    m_database.customStatement(QStringLiteral("VACUUM INTO ?"), {filePath});
}

void BackupService::checkBackupFile(const QString &filePath)
{
    const auto refuse = [&](const QString &why) { return refusal(filePath, why); };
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
    // Refusals that need no copy come first: the opener would create a whole
    // schema in an empty file.
    checkBackupFile(filePath);

    const QString target = QFileInfo(m_database.path()).absoluteFilePath();
    const QString staging = target + QStringLiteral(".restoring");
    const QString previous = previousName(target, 1);

    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        throw AppException(QStringLiteral("Cannot create the folder of %1.").arg(target));
    removeWithCompanions(staging);
    auto dropStaging = qScopeGuard([&] { removeWithCompanions(staging); });

    // Owner-only from the start, whatever the chosen file's mode (a backup
    // from read-only media must not become a read-only database).
    QString error;
    if (!PrivateDir::createExclusive(staging, &error))
        throw AppException(QStringLiteral("Cannot prepare the restore: %1").arg(error));
    try {
        copyDatabase(filePath, staging);
    } catch (const AppException &e) {
        throw refusal(filePath, e.message());
    } catch (const SQLite::Exception &e) {
        throw refusal(filePath, QStringLiteral("copying it failed (%1).").arg(QString::fromUtf8(e.what())));
    }
    if (!QFile::setPermissions(staging, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw AppException(QStringLiteral("Cannot make %1 private to its owner.").arg(staging));
    step(QStringLiteral("staged"));

    // The copy must open with this program's own opener and hold the whole
    // schema afterwards; otherwise every later start would fail on it.
    {
        AppDatabase staged(staging);
        try {
            staged.select(QStringLiteral("SELECT 1"));
        } catch (const std::exception &e) {
            throw refusal(filePath, QStringLiteral("it cannot be brought up to date (%1).").arg(QString::fromUtf8(e.what())));
        }
        QStringList missing;
        for (const TableInfo *table : allSchemaEntities()) {
            if (staged.select(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?"),
                              {table->name})
                    .empty())
                missing << table->name;
        }
        if (!missing.isEmpty())
            throw refusal(filePath, QStringLiteral("it is not a complete Brightlore database (missing tables: %1).")
                                        .arg(missing.join(QStringLiteral(", "))));
        // A trigger, view, table or index of anyone else's making would run
        // or stay in this program's database from now on.
        QStringList foreign = (schemaObjects(staged) - freshSchemaObjects()).values();
        if (!foreign.isEmpty()) {
            foreign.sort();
            for (QString &object : foreign)
                object = object.section(u' ', 0, 1);
            throw refusal(filePath, QStringLiteral("it holds schema objects Brightlore does not create (%1).")
                                        .arg(foreign.join(QStringLiteral(", "))));
        }
        staged.close();
    }
    step(QStringLiteral("upgraded"));

    syncPath(staging, false);
    step(QStringLiteral("synced"));

    // From here on a database stays at the target path at every moment: the
    // old one is linked aside, then the new one renamed over it in one step.
    if (QFileInfo::exists(target)) {
        shiftPrevious(target);
        keepPrevious(target, previous);
    }
    step(QStringLiteral("previous-kept"));

    m_database.close();
    step(QStringLiteral("closed"));

    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(staging.toStdU16String()),
                            std::filesystem::path(target.toStdU16String()), ec);
    if (ec)
        throw AppException(QStringLiteral("Cannot put the backup in place: %1").arg(QString::fromStdString(ec.message())));
    dropStaging.dismiss();
    // The rename is done; a folder that cannot be flushed does not undo it.
    try {
        syncPath(QFileInfo(target).absolutePath(), true);
    } catch (const AppException &) {
    }
    step(QStringLiteral("replaced"));
}
