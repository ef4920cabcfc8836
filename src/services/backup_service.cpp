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
#include <QRandomGenerator>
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
        const int error = errno;
        const QString why = QString::fromLocal8Bit(std::strerror(error));
        if (fd >= 0)
            ::close(fd);
        if (error == ENOSPC || error == EDQUOT)
            throw DiskFullError(diskFullMessage(QDir::toNativeSeparators(folder ? path : QFileInfo(path).absolutePath()), why));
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

// A schema definition as compared: runs of white space outside quotes become
// one blank, and blanks next to brackets and commas go.
QString normalizedSql(const QString &sql)
{
    QString out;
    out.reserve(sql.size());
    QChar quote;
    bool pendingBlank = false;
    const auto glued = [](QChar c) { return c == u'(' || c == u')' || c == u','; };
    for (const QChar c : sql) {
        if (!quote.isNull()) {
            out += c;
            if (c == quote)
                quote = QChar();
            continue;
        }
        if (c.isSpace()) {
            pendingBlank = true;
            continue;
        }
        if (pendingBlank && !out.isEmpty() && !glued(c) && !glued(out.back()))
            out += u' ';
        pendingBlank = false;
        if (c == u'\'' || c == u'"' || c == u'`' || c == u'[')
            quote = c == u'[' ? QChar(u']') : c;
        out += c;
    }
    return out;
}

// The parts of a table's definition between its outer brackets, split at the
// commas outside brackets and quotes.
QStringList tableParts(const QString &normalized, qsizetype open, qsizetype close)
{
    QStringList parts;
    int depth = 0;
    QChar quote;
    qsizetype start = open + 1;
    for (qsizetype i = open + 1; i < close; ++i) {
        const QChar c = normalized.at(i);
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
        } else if (c == u'\'' || c == u'"' || c == u'`' || c == u'[') {
            quote = c == u'[' ? QChar(u']') : c;
        } else if (c == u'(') {
            ++depth;
        } else if (c == u')') {
            --depth;
        } else if (c == u',' && depth == 0) {
            parts << normalized.mid(start, i - start);
            start = i + 1;
        }
    }
    parts << normalized.mid(start, close - start);
    return parts;
}

// A table's columns and constraints in sorted order: an upgrade adds columns
// at the end of the column list, where a new file has them in their place.
QString canonicalDefinition(const QString &type, const QString &sql)
{
    const QString normalized = normalizedSql(sql);
    if (type != QLatin1String("table"))
        return normalized;
    const qsizetype open = normalized.indexOf(u'(');
    const qsizetype close = normalized.lastIndexOf(u')');
    if (open < 0 || close < open)
        return normalized;
    QStringList parts = tableParts(normalized, open, close);
    parts.sort();
    return normalized.left(open + 1) + parts.join(u',') + normalized.mid(close);
}

// Each object of a database's schema by kind, name and table, with its
// definition (empty for the indexes SQLite makes for a table's own keys).
// SQLite's own statistics tables are left out.
using SchemaObjects = QMap<QString, QString>;

SchemaObjects schemaObjects(AppDatabase &database)
{
    SchemaObjects objects;
    const std::vector<SqlRow> rows = database.select(
        QStringLiteral("SELECT type, name, tbl_name, sql FROM sqlite_schema "
                       "WHERE NOT (type = 'table' AND name LIKE 'sqlite\\_stat%' ESCAPE '\\')"));
    for (const SqlRow &row : rows) {
        const QString type = row.readText(QStringLiteral("type"));
        const QString key = type + u' ' + row.readText(QStringLiteral("name")) + QStringLiteral(" on ")
            + row.readText(QStringLiteral("tbl_name"));
        const std::optional<QString> sql = row.readTextOrNull(QStringLiteral("sql"));
        objects.insert(key, sql ? canonicalDefinition(type, *sql) : QString());
    }
    return objects;
}

// Table constraints that an older version created and its upgrade keeps, as
// (table, constraint now, constraint then): adding columns cannot widen a
// unique key a table was created with.
struct EarlierConstraint {
    const char *table;
    const char *now;
    const char *then;
};
constexpr EarlierConstraint kEarlierConstraints[] = {
    {"api_configs", R"(UNIQUE ("base_url", "model", "tts_model", "stt_model", "api_key_hash"))",
     R"(UNIQUE ("base_url", "model", "api_key_hash"))"},
};

// Every definition an object of this program may have: as a new file has it,
// or as an upgraded older file keeps it.
using AcceptedSchema = QMap<QString, QSet<QString>>;

const AcceptedSchema &acceptedSchemaObjects()
{
    static const AcceptedSchema objects = [] {
        QTemporaryDir dir;
        if (!dir.isValid())
            throw AppException(QStringLiteral("Cannot prepare the restore: %1").arg(dir.errorString()));
        AcceptedSchema accepted;
        AppDatabase fresh(dir.filePath(QStringLiteral("fresh.db")));
        for (const auto &[key, definition] : schemaObjects(fresh).asKeyValueRange())
            accepted[key].insert(definition);
        for (const EarlierConstraint &earlier : kEarlierConstraints) {
            const std::vector<SqlRow> rows = fresh.select(
                QStringLiteral("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?"),
                {QString::fromLatin1(earlier.table)});
            if (rows.empty())
                continue;
            QString sql = rows.front().readText(QStringLiteral("sql"));
            sql.replace(QString::fromLatin1(earlier.now), QString::fromLatin1(earlier.then));
            accepted[QStringLiteral("table %1 on %1").arg(QString::fromLatin1(earlier.table))].insert(
                canonicalDefinition(QStringLiteral("table"), sql));
        }
        fresh.close();
        return accepted;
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
    const QFileInfo target(filePath);
    const QString folder = QDir::toNativeSeparators(target.absolutePath());
    // As SQLite's own copy would: a file with content is never replaced.
    if (target.exists() && (!target.isFile() || target.size() > 0))
        throw AppException(QStringLiteral("Cannot export to \"%1\": the file exists.").arg(filePath));
    if (!target.absoluteDir().exists())
        throw AppException(QStringLiteral("Cannot export to \"%1\": its folder does not exist.").arg(filePath));
    // Written under a temporary name beside the chosen one and renamed when
    // complete: a copy cut short (a crash, a full disk) never carries the
    // name the user chose. Owner-only from the start: it holds a student's
    // sessions.
    QString partial;
    QString error;
    for (int attempt = 0; attempt < 8 && partial.isEmpty(); ++attempt) {
        const QString candidate =
            filePath + QStringLiteral(".exporting-") + QString::number(QRandomGenerator::system()->generate(), 36);
        if (PrivateDir::createExclusive(candidate, &error))
            partial = candidate;
    }
    if (partial.isEmpty()) {
        if (!QFileInfo(target.absolutePath()).isWritable())
            throw FolderNotWritableError(folderNotWritableMessage(folder, error));
        throw AppException(QStringLiteral("Cannot export to \"%1\": %2").arg(filePath, error));
    }
    auto dropPartial = qScopeGuard([&] { removeWithCompanions(partial); });
    try {
        // The path is a bound value, never part of the statement text.
        m_database.customStatement(QStringLiteral("VACUUM INTO ?"), {partial});
    } catch (const DiskFullError &e) {
        // The copy is what did not fit: its folder is the one to name.
        throw DiskFullError(diskFullMessage(folder, e.message()));
    }
    syncPath(partial, false);
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(partial.toStdU16String()),
                            std::filesystem::path(filePath.toStdU16String()), ec);
    if (ec)
        throw AppException(QStringLiteral("Cannot export to \"%1\": %2")
                               .arg(filePath, QString::fromStdString(ec.message())));
    dropPartial.dismiss();
    try {
        syncPath(target.absolutePath(), true);
    } catch (const AppException &) {
        // The copy is complete under its name; only the folder's entry waits.
    }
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
        // A trigger, view, table or index of anyone else's making, or one of
        // ours defined otherwise (a unique index made plain, a table with
        // another check), would run or stay in this program's database from
        // now on; one of ours left out would let its rule lapse.
        const AcceptedSchema &accepted = acceptedSchemaObjects();
        const SchemaObjects present = schemaObjects(staged);
        QStringList foreign;
        for (const auto &[key, definition] : present.asKeyValueRange())
            if (!accepted.value(key).contains(definition))
                foreign << key.section(u' ', 0, 1);
        if (!foreign.isEmpty()) {
            foreign.sort();
            throw refusal(filePath, QStringLiteral("it holds schema objects Brightlore does not create (%1).")
                                        .arg(foreign.join(QStringLiteral(", "))));
        }
        QStringList lacking;
        for (const QString &key : accepted.keys())
            if (!present.contains(key))
                lacking << key.section(u' ', 0, 1);
        if (!lacking.isEmpty())
            throw refusal(filePath, QStringLiteral("it lacks schema objects Brightlore creates (%1).")
                                        .arg(lacking.join(QStringLiteral(", "))));
        staged.close();
    }
    // The program's own opener left it in write-ahead-log mode: back to one
    // file, so that renaming it moves all of it.
    try {
        SQLite::Database(staging.toStdString(), SQLite::OPEN_READWRITE).exec("PRAGMA journal_mode=DELETE");
    } catch (const SQLite::Exception &e) {
        throw AppException(QStringLiteral("Cannot prepare the restore: %1").arg(QString::fromUtf8(e.what())));
    }
    step(QStringLiteral("upgraded"));

    syncPath(staging, false);
    step(QStringLiteral("synced"));

    // From here on a database stays at the target path at every moment: the
    // old one is linked aside, then the new one renamed over it in one step.
    if (QFileInfo::exists(target)) {
        // The kept copy is the file alone: commits still in the write-ahead
        // log go into it first, and it is left in the one-file journal mode
        // that every copy and backup has (the connection closes right after).
        try {
            m_database.select(QStringLiteral("PRAGMA journal_mode=DELETE"));
        } catch (const std::exception &) {
            // Another program reads the file: the log is emptied all the same.
            m_database.select(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        }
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
