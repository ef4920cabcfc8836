#include "services/shell/backup_service.h"

#include "core/errors.h"
#include "core/worker_thread.h"
#include "db/app_database.h"
#include "db/database_errors.h"
#include "db/migrations.h"
#include "db/salvage_in_background.h"
#include "platform/private_dir.h"
#include "services/shell/startup_cleanup.h"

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
#include <optional>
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

// The time limit and the cancel of one restore, asked between steps and, by
// SQLite, while a statement runs.
class RestoreBounds {
public:
    RestoreBounds(const QString &filePath, RestoreControl *control)
        : m_filePath(filePath), m_control(control), m_started(now())
    {
    }

    // The time between these two is the copy's, which the limit leaves out.
    void startCopy() { m_copyStarted = now(); }
    void endCopy()
    {
        if (m_copyStarted) {
            m_copyTime += now() - *m_copyStarted;
            m_copyStarted.reset();
        }
    }

    bool shouldStop() const { return cancelled() || pastLimit(); }

    // Throws the refusal (or the cancel) once the restore must end.
    void check() const
    {
        if (cancelled())
            throw AppException(QStringLiteral("The restore was cancelled."));
        if (pastLimit())
            throw refusal(m_filePath, QStringLiteral("checking it took longer than %1 seconds.")
                                          .arg(qint64(m_control->timeLimit().count() / 1000)));
    }

    void report(RestoreControl::Phase phase, double fraction) const
    {
        if (m_control)
            m_control->report(phase, fraction);
    }

    // Ends a statement on `db` once the restore must end.
    void watch(sqlite3 *db) const
    {
        sqlite3_progress_handler(
            db, 1000, [](void *self) { return static_cast<const RestoreBounds *>(self)->shouldStop() ? 1 : 0; },
            const_cast<RestoreBounds *>(this));
    }

private:
    bool cancelled() const { return m_control && m_control->cancelled(); }
    std::chrono::steady_clock::time_point now() const
    {
        return m_control ? m_control->now() : std::chrono::steady_clock::now();
    }
    bool pastLimit() const
    {
        if (!m_control)
            return false;
        const auto at = now();
        auto spent = at - m_started - m_copyTime;
        if (m_copyStarted)
            spent -= at - *m_copyStarted;
        return spent > m_control->timeLimit();
    }

    QString m_filePath;
    RestoreControl *m_control;
    std::chrono::steady_clock::time_point m_started;
    std::optional<std::chrono::steady_clock::time_point> m_copyStarted;
    std::chrono::steady_clock::duration m_copyTime{0};
};

void removeWithCompanions(const QString &path)
{
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
}

// Copies through SQLite itself, so the pages of a WAL-mode file that still sit
// in its "-wal" file come along; a plain file copy would lose them.
void copyDatabase(const QString &from, const QString &to, const RestoreBounds &bounds)
{
    SQLite::Database source(from.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Database target(to.toStdString(), SQLite::OPEN_READWRITE);
    {
        // A few MiB at a time, so that a cancel or the time limit is seen.
        constexpr int kPagesAtOnce = 1024;
        SQLite::Backup backup(target, source);
        int rc = SQLITE_OK;
        while ((rc = backup.executeStep(kPagesAtOnce)) == SQLITE_OK) {
            bounds.check();
            const int total = backup.getTotalPageCount();
            bounds.report(RestoreControl::Phase::Copying,
                          total > 0 ? double(total - backup.getRemainingPageCount()) / total : -1.0);
        }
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
using SchemaRows = std::vector<std::array<QString, 4>>; // type, name, table, sql ("\0" for none)

SchemaObjects schemaObjects(const SchemaRows &rows)
{
    SchemaObjects objects;
    for (const auto &[type, name, table, sql] : rows) {
        const QString key = type + u' ' + name + QStringLiteral(" on ") + table;
        objects.insert(key, sql.isNull() ? QString() : canonicalDefinition(type, sql));
    }
    return objects;
}

const QString kSchemaQuery = QStringLiteral("SELECT type, name, tbl_name, sql FROM sqlite_schema "
                                            "WHERE NOT (type = 'table' AND name LIKE 'sqlite\\_stat%' ESCAPE '\\')");

SchemaRows schemaRows(AppDatabase &database)
{
    SchemaRows rows;
    for (const SqlRow &row : database.select(kSchemaQuery))
        rows.push_back({row.readText(QStringLiteral("type")), row.readText(QStringLiteral("name")),
                        row.readText(QStringLiteral("tbl_name")),
                        row.readTextOrNull(QStringLiteral("sql")).value_or(QString())});
    return rows;
}

SchemaRows schemaRows(SQLite::Database &database)
{
    SchemaRows rows;
    SQLite::Statement query(database, kSchemaQuery.toStdString());
    while (query.executeStep()) {
        const auto text = [&](int i) { return QString::fromStdString(query.getColumn(i).getString()); };
        rows.push_back({text(0), text(1), text(2), query.getColumn(3).isNull() ? QString() : text(3)});
    }
    return rows;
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

// This program's own schema, as a new file made by its own opener has it:
// every definition an object may have (as a new file has it, or as an
// upgraded older file keeps it), each table's column definitions and
// constraints, and its columns in their order.
struct OwnSchema {
    QMap<QString, QSet<QString>> accepted;
    QMap<QString, QSet<QString>> tableParts; // by table name
    QMap<QString, QString> tableFrame;       // the definition without its parts
    QMap<QString, QStringList> columns;      // in a new file's order
    QMap<QString, QStringList> addedColumns; // by the upgrade steps, in their order
};

QString tableFrame(const QString &canonical)
{
    const qsizetype open = canonical.indexOf(u'(');
    const qsizetype close = canonical.lastIndexOf(u')');
    if (open < 0 || close < open)
        return canonical;
    return canonical.left(open + 1) + canonical.mid(close);
}

QStringList definitionParts(const QString &sql)
{
    const QString normalized = normalizedSql(sql);
    const qsizetype open = normalized.indexOf(u'(');
    const qsizetype close = normalized.lastIndexOf(u')');
    if (open < 0 || close < open)
        return {};
    return tableParts(normalized, open, close);
}

const OwnSchema &ownSchema()
{
    static const OwnSchema own = [] {
        QTemporaryDir dir;
        if (!dir.isValid())
            throw AppException(QStringLiteral("Cannot prepare the restore: %1").arg(dir.errorString()));
        OwnSchema schema;
        AppDatabase fresh(dir.filePath(QStringLiteral("fresh.db")));
        const SchemaRows rows = schemaRows(fresh);
        for (const auto &[key, definition] : schemaObjects(rows).asKeyValueRange())
            schema.accepted[key].insert(definition);
        for (const auto &[type, name, table, sql] : rows) {
            if (type != QLatin1String("table"))
                continue;
            for (const QString &part : definitionParts(sql))
                schema.tableParts[name].insert(part);
            schema.tableFrame[name] = tableFrame(normalizedSql(sql));
            for (const SqlRow &column :
                 fresh.select(QStringLiteral("SELECT name FROM pragma_table_info(?) ORDER BY cid"), {name}))
                schema.columns[name] << column.readText(QStringLiteral("name"));
        }
        for (const EarlierConstraint &earlier : kEarlierConstraints) {
            const std::vector<SqlRow> found = fresh.select(
                QStringLiteral("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?"),
                {QString::fromLatin1(earlier.table)});
            if (found.empty())
                continue;
            QString sql = found.front().readText(QStringLiteral("sql"));
            sql.replace(QString::fromLatin1(earlier.now), QString::fromLatin1(earlier.then));
            const QString table = QString::fromLatin1(earlier.table);
            schema.accepted[QStringLiteral("table %1 on %1").arg(table)].insert(
                canonicalDefinition(QStringLiteral("table"), sql));
            for (const QString &part : definitionParts(sql))
                schema.tableParts[table].insert(part);
        }
        for (const SchemaUpgradeStep &step : schemaUpgradeSteps())
            if (step.action == SchemaUpgradeStep::Action::AddColumns)
                schema.addedColumns[step.table] << step.columns;
        fresh.close();
        return schema;
    }();
    return own;
}

// Whether a table's columns lie as this program lays them out: those of the
// file it was created in, in a new file's order, then those that upgrades
// appended, in the order the upgrade steps add them.
bool columnsInOwnOrder(const QStringList &columns, const QStringList &fresh, const QStringList &added)
{
    const auto ascending = [](const QStringList &list, qsizetype from, qsizetype to, const QStringList &order) {
        qsizetype last = -1;
        for (qsizetype i = from; i < to; ++i) {
            const qsizetype at = order.indexOf(list.at(i));
            if (at <= last)
                return false;
            last = at;
        }
        return true;
    };
    for (qsizetype split = columns.size(); split >= 0; --split)
        if (ascending(columns, 0, split, fresh) && ascending(columns, split, columns.size(), added))
            return true;
    return false;
}

// The schema objects of a file, before anything of this program ran on it,
// that are not this program's: a trigger, view, table or index of anyone
// else's making, an index or trigger of ours defined otherwise, or a table
// with a column definition or constraint of its own, or its columns in
// another order. Objects an upgrade will add may be missing.
QStringList foreignBeforeUpgrade(SQLite::Database &db)
{
    const OwnSchema &own = ownSchema();
    QStringList foreign;
    for (const auto &[type, name, table, sql] : schemaRows(db)) {
        const QString label = type + u' ' + name;
        if (type != QLatin1String("table")) {
            const QString key = label + QStringLiteral(" on ") + table;
            if (!own.accepted.value(key).contains(sql.isNull() ? QString() : canonicalDefinition(type, sql)))
                foreign << label;
            continue;
        }
        if (!own.tableFrame.contains(name) || own.tableFrame.value(name) != tableFrame(normalizedSql(sql))) {
            foreign << label;
            continue;
        }
        const QSet<QString> &parts = own.tableParts[name];
        const QStringList present = definitionParts(sql);
        if (!std::all_of(present.cbegin(), present.cend(), [&](const QString &part) { return parts.contains(part); })) {
            foreign << label;
            continue;
        }
        QStringList columns;
        SQLite::Statement info(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid");
        info.bind(1, name.toStdString());
        while (info.executeStep())
            columns << QString::fromStdString(info.getColumn(0).getString());
        if (!columnsInOwnOrder(columns, own.columns.value(name), own.addedColumns.value(name)))
            foreign << label;
    }
    foreign.sort();
    return foreign;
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

namespace {

// An export under way: written under a temporary name beside the chosen one
// and renamed when complete, so that a copy cut short (a crash, a full disk)
// never carries the name the user chose; removed unless completed.
class PendingExport {
public:
    PendingExport(const QString &databasePath, const QString &filePath)
        : m_databasePath(databasePath), m_filePath(filePath)
    {
        const QFileInfo target(filePath);
        folder = QDir::toNativeSeparators(target.absolutePath());
        // As SQLite's own copy would: a file with content is never replaced.
        if (target.exists() && (!target.isFile() || target.size() > 0))
            throw AppException(QStringLiteral("Cannot export to \"%1\": the file exists.").arg(filePath));
        if (!target.absoluteDir().exists())
            throw AppException(QStringLiteral("Cannot export to \"%1\": its folder does not exist.").arg(filePath));
        // Owner-only from the start: it holds a student's sessions. Recorded
        // before it is made, so that the start after a kill finds it.
        QString error;
        for (int attempt = 0; attempt < 8 && partial.isEmpty(); ++attempt) {
            const QString candidate =
                filePath + QStringLiteral(".exporting-") + QString::number(QRandomGenerator::system()->generate(), 36);
            StartupCleanup::recordExport(databasePath, candidate);
            if (PrivateDir::createExclusive(candidate, &error))
                partial = candidate;
            else
                StartupCleanup::forgetExport(databasePath, candidate);
        }
        if (partial.isEmpty()) {
            if (!QFileInfo(target.absolutePath()).isWritable())
                throw FolderNotWritableError(folderNotWritableMessage(folder, error));
            throw AppException(QStringLiteral("Cannot export to \"%1\": %2").arg(filePath, error));
        }
    }
    ~PendingExport()
    {
        if (!m_renamed)
            removeWithCompanions(partial);
        StartupCleanup::forgetExport(m_databasePath, partial);
    }
    PendingExport(const PendingExport &) = delete;
    PendingExport &operator=(const PendingExport &) = delete;

    // The copy is complete in `partial`: it takes the chosen name.
    void complete()
    {
        syncPath(partial, false);
        std::error_code ec;
        std::filesystem::rename(std::filesystem::path(partial.toStdU16String()),
                                std::filesystem::path(m_filePath.toStdU16String()), ec);
        if (ec)
            throw AppException(QStringLiteral("Cannot export to \"%1\": %2")
                                   .arg(m_filePath, QString::fromStdString(ec.message())));
        m_renamed = true;
        try {
            syncPath(QFileInfo(m_filePath).absolutePath(), true);
        } catch (const AppException &) {
            // The copy is complete under its name; only the folder's entry waits.
        }
    }

    QString partial;
    QString folder; // as shown

private:
    QString m_databasePath;
    QString m_filePath;
    bool m_renamed = false;
};

// Copies the open database into `partial` page by page; false when a page
// cannot be read, with `partial` gone, so that it is copied row by row.
bool copyWhole(AppDatabase &database, const QString &partial)
{
    if (database.isFileDamaged()) {
        QFile::remove(partial);
        return false;
    }
    try {
        // The path is a bound value, never part of the statement text.
        database.customStatement(QStringLiteral("VACUUM INTO ?"), {partial});
    } catch (const DatabaseUnusableError &e) {
        if (e.problem() != DatabaseProblem::Damaged && e.problem() != DatabaseProblem::NotADatabase)
            throw;
        removeWithCompanions(partial);
        return false;
    }
    return true;
}

} // namespace

std::optional<DatabaseSalvageReport> BackupService::exportTo(const QString &filePath)
{
    PendingExport out(m_database.path(), filePath);
    std::optional<DatabaseSalvageReport> salvaged;
    try {
        if (!copyWhole(m_database, out.partial))
            salvaged = m_database.salvageTo(out.partial);
    } catch (const DiskFullError &e) {
        // The copy is what did not fit: its folder is the one to name.
        throw DiskFullError(diskFullMessage(out.folder, e.message()));
    }
    out.complete();
    return salvaged;
}

QCoro::Task<std::optional<DatabaseSalvageReport>> BackupService::exportInBackground(QString filePath)
{
    AppDatabase &database = m_database;
    PendingExport out(database.path(), filePath);
    std::optional<DatabaseSalvageReport> salvaged;
    std::optional<DiskFullError> full;
    try {
        if (!copyWhole(database, out.partial)) {
            QCoro::Task<DatabaseSalvageReport> copying = SalvageInBackground::salvageTo(database, out.partial);
            salvaged = co_await std::move(copying);
        }
    } catch (const DiskFullError &e) {
        full.emplace(diskFullMessage(out.folder, e.message()));
    }
    if (full)
        throw *full;
    out.complete();
    co_return salvaged;
}

namespace {

void checkFile(const QString &filePath, const RestoreBounds *bounds)
{
    const auto refuse = [&](const QString &why) { return refusal(filePath, why); };
    const QFileInfo info(filePath);
    if (!info.exists() || !info.isFile())
        throw refuse(QStringLiteral("it does not exist."));
    if (!info.isReadable())
        throw refuse(QStringLiteral("it cannot be read."));
    try {
        SQLite::Database source(filePath.toStdString(), SQLite::OPEN_READONLY);
        // Its definitions are not ours until checked: none of them may call
        // functions with side effects while they are read.
        source.exec("PRAGMA trusted_schema=OFF");
        if (bounds)
            bounds->watch(source.getHandle());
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
        if (bounds)
            bounds->check();
        throw refuse(QStringLiteral("it is not a readable database (%1).").arg(QString::fromUtf8(e.what())));
    }
}

// Planner statistics steer every later query; whatever a file brings of them
// goes, and SQLite gathers its own again when asked.
void dropPlannerStatistics(SQLite::Database &db)
{
    QStringList names;
    SQLite::Statement query(db, "SELECT name FROM sqlite_schema WHERE type = 'table' "
                                "AND name LIKE 'sqlite\\_stat%' ESCAPE '\\'");
    while (query.executeStep())
        names << QString::fromStdString(query.getColumn(0).getString());
    query.reset();
    for (const QString &name : names)
        db.exec(QStringLiteral("DROP TABLE \"%1\"").arg(name).toStdString());
}

} // namespace

void BackupService::checkBackupFile(const QString &filePath)
{
    checkFile(filePath, nullptr);
}

QString BackupService::prepareRestore(const QString &filePath, const QString &target, RestoreControl *control,
                                      const std::function<void(const QString &)> &step)
{
    RestoreBounds bounds(filePath, control);
    bounds.report(RestoreControl::Phase::Checking, -1.0);
    // Refusals that need no copy come first: the opener would create a whole
    // schema in an empty file.
    checkFile(filePath, &bounds);
    bounds.check();

    const QString staging = target + QStringLiteral(".restoring");
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        throw AppException(QStringLiteral("Cannot create the folder of %1.").arg(target));
    removeWithCompanions(staging);
    auto dropStaging = qScopeGuard([&] { removeWithCompanions(staging); });

    // Owner-only from the start, whatever the chosen file's mode (a backup
    // from read-only media must not become a read-only database).
    QString error;
    if (!PrivateDir::createExclusive(staging, &error))
        throw AppException(QStringLiteral("Cannot prepare the restore: %1").arg(error));
    bounds.startCopy();
    bounds.report(RestoreControl::Phase::Copying, 0.0);
    try {
        copyDatabase(filePath, staging, bounds);
    } catch (const AppException &e) {
        if (bounds.shouldStop())
            throw;
        throw refusal(filePath, e.message());
    } catch (const SQLite::Exception &e) {
        throw refusal(filePath, QStringLiteral("copying it failed (%1).").arg(QString::fromUtf8(e.what())));
    }
    bounds.endCopy();
    if (!QFile::setPermissions(staging, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw AppException(QStringLiteral("Cannot make %1 private to its owner.").arg(staging));
    step(QStringLiteral("staged"));
    bounds.check();

    // Before this program's opener upgrades the copy: its upgrade steps
    // write to the tables, and a trigger, or a definition of anyone else's,
    // would run with them.
    bounds.report(RestoreControl::Phase::Upgrading, -1.0);
    try {
        SQLite::Database raw(staging.toStdString(), SQLite::OPEN_READWRITE);
        raw.exec("PRAGMA trusted_schema=OFF");
        bounds.watch(raw.getHandle());
        dropPlannerStatistics(raw);
        const QStringList foreign = foreignBeforeUpgrade(raw);
        if (!foreign.isEmpty())
            throw refusal(filePath, QStringLiteral("it holds schema objects Brightlore does not create (%1).")
                                        .arg(foreign.join(QStringLiteral(", "))));
    } catch (const SQLite::Exception &e) {
        bounds.check();
        throw refusal(filePath, QStringLiteral("it is not a readable database (%1).").arg(QString::fromUtf8(e.what())));
    }
    bounds.check();

    // The copy must open with this program's own opener and hold the whole
    // schema afterwards; otherwise every later start would fail on it.
    {
        AppDatabase staged(staging);
        staged.setInterruptCheck([&bounds] { return bounds.shouldStop(); });
        try {
            staged.select(QStringLiteral("SELECT 1"));
        } catch (const std::exception &e) {
            bounds.check();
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
        // Once more after the upgrade: one of ours defined otherwise (a
        // unique index made plain, a table with another check or its columns
        // in another order) would stay in this program's database from now
        // on; one of ours left out would let its rule lapse.
        const OwnSchema &own = ownSchema();
        const SchemaObjects present = schemaObjects(schemaRows(staged));
        QStringList foreign;
        for (const auto &[key, definition] : present.asKeyValueRange()) {
            bool fits = own.accepted.value(key).contains(definition);
            if (fits && key.startsWith(QLatin1String("table "))) {
                const QString name = key.section(u' ', 1, 1);
                QStringList columns;
                for (const SqlRow &column :
                     staged.select(QStringLiteral("SELECT name FROM pragma_table_info(?) ORDER BY cid"), {name}))
                    columns << column.readText(QStringLiteral("name"));
                fits = columnsInOwnOrder(columns, own.columns.value(name), own.addedColumns.value(name));
            }
            if (!fits)
                foreign << key.section(u' ', 0, 1);
        }
        if (!foreign.isEmpty()) {
            foreign.sort();
            throw refusal(filePath, QStringLiteral("it holds schema objects Brightlore does not create (%1).")
                                        .arg(foreign.join(QStringLiteral(", "))));
        }
        QStringList lacking;
        for (const QString &key : own.accepted.keys())
            if (!present.contains(key))
                lacking << key.section(u' ', 0, 1);
        if (!lacking.isEmpty())
            throw refusal(filePath, QStringLiteral("it lacks schema objects Brightlore creates (%1).")
                                        .arg(lacking.join(QStringLiteral(", "))));
        staged.close();
    }
    bounds.check();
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
    bounds.check();
    dropStaging.dismiss();
    return staging;
}

void BackupService::placeRestored(const QString &staging, RestoreControl *control)
{
    const QString target = QFileInfo(m_database.path()).absoluteFilePath();
    const QString previous = previousName(target, 1);
    auto dropStaging = qScopeGuard([&] { removeWithCompanions(staging); });
    if (control) {
        if (control->cancelled())
            throw AppException(QStringLiteral("The restore was cancelled."));
        control->report(RestoreControl::Phase::Placing, -1.0);
    }

    // From here on a database stays at the target path at every moment: the
    // old one is linked aside, then the new one renamed over it in one step.
    if (QFileInfo::exists(target)) {
        // The kept copy is the file alone: commits still in the write-ahead
        // log go into it first, and it is left in the one-file journal mode
        // that every copy and backup has (the connection closes right after).
        m_database.leaveWriteAheadLog();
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

void BackupService::restoreFrom(const QString &filePath, RestoreControl *control)
{
    const QString target = QFileInfo(m_database.path()).absoluteFilePath();
    const QString staging = prepareRestore(filePath, target, control, [this](const QString &name) { step(name); });
    placeRestored(staging, control);
}

QCoro::Task<void> BackupService::restoreFromAsync(QString filePath, std::shared_ptr<RestoreControl> control)
{
    const QString target = QFileInfo(m_database.path()).absoluteFilePath();
    // The hook is copied: the worker never reaches into this object.
    const std::function<void(const QString &)> hook = m_stepHook;
    auto work = [filePath, target, control, hook] {
        return prepareRestore(filePath, target, control.get(), [&hook](const QString &name) {
            if (hook)
                hook(name);
        });
    };
    QCoro::Task<QString> preparing = WorkerThread::run(std::move(work));
    const QString staging = co_await std::move(preparing);
    placeRestored(staging, control.get());
}
