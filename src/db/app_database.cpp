#include "db/app_database.h"

#include "db/bound_texts.h"

#include "core/db_path_provider.h"
#include "db/column_reader.h"
#include "db/database_errors.h"
#include "platform/private_dir.h"
#include "db/statement_cache.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

namespace {
void check(sqlite3_stmt *st, int rc)
{
    if (rc != SQLITE_OK)
        throw SQLite::Exception(sqlite3_db_handle(st), rc);
}

template <typename Text>
void bindText(sqlite3_stmt *st, int index, Text &&text, BoundTexts &texts)
{
    const BoundTexts::Utf8 kept = texts.keep(std::forward<Text>(text));
    check(st, sqlite3_bind_text(st, index, kept.data, kept.size, SQLITE_STATIC));
}

void bindAll(sqlite3_stmt *st, const QVariantList &args, BoundTexts &texts)
{
    int index = 1;
    for (const QVariant &v : args) {
        if (!v.isValid() || v.isNull()) {
            check(st, sqlite3_bind_null(st, index));
        } else {
            switch (v.typeId()) {
            case QMetaType::Bool:
                check(st, sqlite3_bind_int(st, index, v.toBool() ? 1 : 0));
                break;
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::LongLong:
            case QMetaType::ULongLong:
            case QMetaType::Long:
            case QMetaType::ULong:
                check(st, sqlite3_bind_int64(st, index, static_cast<sqlite3_int64>(v.toLongLong())));
                break;
            case QMetaType::Double:
            case QMetaType::Float:
                check(st, sqlite3_bind_double(st, index, v.toDouble()));
                break;
            case QMetaType::QDateTime:
                check(st, sqlite3_bind_int64(st, index, v.toDateTime().toSecsSinceEpoch()));
                break;
            case QMetaType::QByteArray: {
                const QByteArray b = v.toByteArray();
                check(st, sqlite3_bind_blob(st, index, b.constData(), int(b.size()), SQLITE_TRANSIENT));
                break;
            }
            case QMetaType::QString:
                bindText(st, index, *static_cast<const QString *>(v.constData()), texts);
                break;
            default:
                bindText(st, index, v.toString().toUtf8(), texts);
                break;
            }
        }
        ++index;
    }
}

void bindArgs(sqlite3_stmt *st, std::initializer_list<SqlArg> args, BoundTexts &texts)
{
    int index = 1;
    for (const SqlArg &arg : args) {
        switch (arg.kind()) {
        case SqlArg::Kind::Null:
            check(st, sqlite3_bind_null(st, index));
            break;
        case SqlArg::Kind::Integer:
            check(st, sqlite3_bind_int64(st, index, static_cast<sqlite3_int64>(arg.integer())));
            break;
        case SqlArg::Kind::Text:
            bindText(st, index, arg.text(), texts);
            break;
        }
        ++index;
    }
}

// SQLite keeps allocation statistics under a process-wide lock, taken at
// every allocation of every statement; nothing here reads them. This only
// takes effect before SQLite's first use in the process (later it is refused
// and changes nothing).
void skipSqliteMemoryStatistics()
{
    static const int rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    Q_UNUSED(rc);
}

// question_level_rank(level): the rank of _questionLevelRank, for merges
// written as one statement. ASCII texts are ranked without a QString.
void questionLevelRankSql(sqlite3_context *context, int, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_int(context, 0);
        return;
    }
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const int bytes = sqlite3_value_bytes(argv[0]);
    if (!text) {
        sqlite3_result_int(context, 0);
        return;
    }
    const QByteArrayView view(text, bytes);
    bool ascii = true;
    for (const char c : view)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) {
        sqlite3_result_int(context, AppDatabase::_questionLevelRank(QString::fromUtf8(view)));
        return;
    }
    int rank = 0;
    if (view.compare("hard", Qt::CaseInsensitive) == 0)
        rank = 3;
    else if (view.compare("medium", Qt::CaseInsensitive) == 0)
        rank = 2;
    else if (view.compare("easy", Qt::CaseInsensitive) == 0)
        rank = 1;
    sqlite3_result_int(context, rank);
}

QString quoted(const QString &name) { return u'"' + name + u'"'; }

void appendQuoted(QString &sql, const QString &name)
{
    sql += u'"';
    sql += name;
    sql += u'"';
}
} // namespace

namespace {
// Frames in the log that start a checkpoint (SQLite's own threshold for its
// automatic one).
constexpr int kCheckpointFrames = 1000;
} // namespace

struct AppDatabase::CheckpointRun {
    std::unique_ptr<QThread> thread;
    std::atomic<bool> done{false};
    // Set on the checkpoint's thread before `done`.
    bool ran = false; // the file was written
    FileStamp stampAfter;
};

std::unique_ptr<AppDatabase> AppDatabase::open()
{
    return std::make_unique<AppDatabase>(DbPathProvider::getDatabaseFile());
}

std::unique_ptr<AppDatabase> AppDatabase::openFile(const QString &path)
{
    return std::make_unique<AppDatabase>(path);
}

AppDatabase::AppDatabase(const QString &path, QObject *parent) : QObject(parent), m_path(path) {}

AppDatabase::AppDatabase(const SharedFile &file) : m_path(file.path), m_sharedFile(file) {}

std::optional<AppDatabase::SharedFile> AppDatabase::fileForWorker() const
{
    if (m_closed || m_fileLost || !m_fileKnown || !m_db)
        return std::nullopt;
    return SharedFile{m_path, m_fileDevice, m_fileInode};
}

void AppDatabase::announceWrittenElsewhere(const QString &table, const QSet<qint64> &rowIds)
{
    if (m_closed)
        return;
    const QByteArray name = table.toUtf8();
    for (WrittenRows &rows : m_writtenRows)
        if (rows.table == name)
            rows.ids.unite(rowIds);
    markWritten(table);
}

AppDatabase::~AppDatabase()
{
    if (!m_closed)
        close();
    collectCheckpoint(true);
}

void AppDatabase::checkNotClosed() const
{
    if (m_closed)
        throw StateError(QStringLiteral("The database has been closed."));
}

void AppDatabase::ensureOpen()
{
    checkNotClosed();
    if (m_openError)
        std::rethrow_exception(m_openError);
    if (m_db || m_opening)
        return;
    m_opening = true;
    try {
        openNow();
    } catch (...) {
        m_openError = std::current_exception();
        dropStatements();
        m_db.reset();
        m_opening = false;
        throw;
    }
    m_opening = false;
}

void AppDatabase::openNow()
{
    try {
        openConnection();
    } catch (const SQLite::Exception &e) {
        // A connection that failed to open is gone with its own error number.
        const int openingError = errno;
        DatabaseErrors::raise(e, m_path, m_db ? m_db->getHandle() : nullptr, openingError);
    }
}

void AppDatabase::openConnection()
{
    if (m_path.isEmpty())
        throw StateError(QStringLiteral("No documents folder to hold the database."));
    if (m_sharedFile) {
        openSharedFile();
        return;
    }
    const QFileInfo info(m_path);
    QString folderError;
    if (!PrivateDir::makePath(info.absolutePath(), &folderError))
        throw StateError(QStringLiteral("Cannot create the folder %1.").arg(info.absolutePath()));
    // A student's sessions are nobody else's: a new file is made readable by
    // its owner alone, and SQLite gives its journal files the same mode.
    errno = 0;
    if (!PrivateDir::createOwnerOnlyFile(m_path) && (errno == EROFS || errno == EACCES || errno == EPERM))
        throw FolderNotWritableError(folderNotWritableMessage(QDir::toNativeSeparators(info.absolutePath()),
                                                              QString::fromLocal8Bit(std::strerror(errno))));
    skipSqliteMemoryStatistics();
    // A connection is only used by the thread that opened it, so SQLite's
    // locking around every call buys nothing.
    m_db = std::make_unique<SQLite::Database>(m_path.toStdString(),
                                              SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
    // Another program holding the file (a backup tool, a second writer) is
    // waited for a few seconds before a statement fails.
    sqlite3_busy_timeout(m_db->getHandle(), DatabaseErrors::kBusyTimeoutMs);
    // Commits append to a write-ahead log that is not flushed to the disk at
    // each commit: a streamed answer is written every 80 ms on the thread that
    // draws the window, and a flush there costs several milliseconds. A crash
    // of the program loses nothing committed, a power cut at most the last
    // commits, and the file is never left half-written.
    m_inWal = m_db->execAndGet("PRAGMA journal_mode=WAL").getString() == "wal";
    m_db->exec("PRAGMA synchronous=NORMAL");
    // 16 MiB of page cache (2 MiB by default), used only as pages are read.
    // It also bounds what a sort keeps in memory before it spills to a
    // temporary file: reading a long session in its order (by time, which
    // has no index) wrote and read back a file at every opening.
    m_db->exec("PRAGMA cache_size=-16384");
    m_statements = std::make_unique<StatementCache>(*m_db);
    m_db->createFunction("question_level_rank", 1, true, nullptr, &questionLevelRankSql);
    sqlite3_update_hook(m_db->getHandle(), &AppDatabase::rowWritten, this);
    if (m_interruptCheck)
        sqlite3_progress_handler(
            m_db->getHandle(), 1000,
            [](void *self) { return static_cast<AppDatabase *>(self)->m_interruptCheck() ? 1 : 0; }, this);
    watchFileIdentity();
    // Checkpoints are ours (afterWalCommit), so that each write of ours to
    // the file is known.
    if (m_inWal)
        sqlite3_wal_hook(m_db->getHandle(), &AppDatabase::afterWalCommit, this);
    takeFileStamp();

    const int stored = m_db->execAndGet("PRAGMA user_version").getInt();
    if (stored == 0) {
        // One transaction: a new file gets the whole schema with its version
        // or nothing, and waits for the disk once instead of per statement.
        transaction([&] {
            createSchema();
            m_db->exec("PRAGMA user_version = 26;");
        });
    } else if (stored != kSchemaVersion) {
        // One transaction: a failing step leaves the file as it was (version
        // included), so the next start runs the same steps again.
        transaction([&] {
            runSchemaUpgrade(*this, stored, kSchemaVersion);
            m_db->exec("PRAGMA user_version = 26;");
        });
    }
    // The reads above opened the log and the shared-memory file.
    const auto companionOf = [this](const char *suffix) {
        struct stat st {};
        CompanionFile c;
        if (::stat(QFile::encodeName(m_path + QLatin1String(suffix)).constData(), &st) == 0)
            c = {true, quint64(st.st_dev), quint64(st.st_ino)};
        return c;
    };
    if (m_inWal) {
        m_walFile = companionOf("-wal");
        m_shmFile = companionOf("-shm");
    }
}

void AppDatabase::openSharedFile()
{
    skipSqliteMemoryStatistics();
    m_db = std::make_unique<SQLite::Database>(m_path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
    // Nothing is read before the file is known to be the first connection's.
    watchFileIdentity();
    if (!m_fileKnown || m_fileDevice != m_sharedFile->device || m_fileInode != m_sharedFile->inode)
        throw StateError(QStringLiteral("The database file %1 is no longer the open one.").arg(m_path));
    sqlite3_busy_timeout(m_db->getHandle(), DatabaseErrors::kBusyTimeoutMs);
    // The file is in WAL mode already (the first connection set it).
    m_db->exec("PRAGMA synchronous=NORMAL");
    // Only the first connection asks for checkpoints (it compares the file
    // against their stamps), also when this one closes last; the hook only
    // notes the log's length for it (and keeps SQLite's automatic one off).
    sqlite3_wal_hook(m_db->getHandle(), &AppDatabase::noteLogFrames, this);
    sqlite3_db_config(m_db->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    m_statements = std::make_unique<StatementCache>(*m_db);
    m_db->createFunction("question_level_rank", 1, true, nullptr, &questionLevelRankSql);
    if (m_db->execAndGet("PRAGMA user_version").getInt() != kSchemaVersion)
        throw StateError(QStringLiteral("The database file %1 has another schema version.").arg(m_path));
}

void AppDatabase::createSchema()
{
    for (const TableInfo *table : allSchemaEntities())
        m_db->exec(table->createStatement().toStdString());
    m_db->exec(remoteUserIndexStatement().toStdString());
}

SQLite::Database &AppDatabase::connection()
{
    // While opening, the schema code reaches the connection being opened.
    if (m_opening && m_db)
        return *m_db;
    ensureOpen();
    return *m_db;
}

void AppDatabase::close()
{
    if (m_closed)
        return;
    m_checkpointAgain = false;
    collectCheckpoint(true);
    // Watchers end first, then the connection.
    auto watches = std::move(m_watches);
    m_watches.clear();
    for (auto &w : watches)
        if (auto core = w.lock())
            core->close();
    m_closed = true;
    dropStatements();
    // A file lost without a write since (the program quits) is settled too:
    // SQLite would leave its log at the path for the next start to apply to
    // whatever file lies there then.
    if (m_db && m_inWal && !m_sharedFile) {
        if (!m_fileLost)
            fileStillAtPath();
        if (m_fileLost)
            settleLostFile();
    }
    m_db.reset();
}

void AppDatabase::dropStatements()
{
    // Kept statements are finalized before their connection closes.
    if (m_statements)
        m_statements->clear();
    m_statements.reset();
}

quint64 AppDatabase::statementsPrepared() const
{
    return m_statements ? m_statements->preparedCount() : 0;
}

void AppDatabase::registerWatch(const std::shared_ptr<WatchCore> &core)
{
    std::erase_if(m_watches, [](const std::weak_ptr<WatchCore> &w) { return w.expired(); });
    if (m_closed) {
        core->close();
        return;
    }
    m_watches.push_back(core);
}

Subscription AppDatabase::watchRowIds(const QString &table, RowsWritten onWrite)
{
    auto watcher = std::make_shared<RowWatcher>(RowWatcher{table, std::move(onWrite)});
    std::erase_if(m_rowWatchers, [](const std::weak_ptr<RowWatcher> &w) { return w.expired(); });
    m_rowWatchers.push_back(watcher);
    const QByteArray name = table.toUtf8();
    if (std::none_of(m_writtenRows.begin(), m_writtenRows.end(),
                     [&](const WrittenRows &rows) { return rows.table == name; }))
        m_writtenRows.push_back({name, {}, false});
    return watcher;
}

void AppDatabase::rowWritten(void *self, int, const char *, const char *table, long long rowId)
{
    // Runs for every row any statement writes: only watched tables count.
    for (WrittenRows &rows : static_cast<AppDatabase *>(self)->m_writtenRows)
        if (qstrcmp(rows.table.constData(), table) == 0) {
            rows.ids.insert(rowId);
            return;
        }
}

void AppDatabase::announce(const QSet<QString> &tables)
{
    if (tables.isEmpty())
        return;
    if (!m_writtenRows.empty()) {
        std::erase_if(m_rowWatchers, [](const std::weak_ptr<RowWatcher> &w) { return w.expired(); });
        for (WrittenRows &rows : m_writtenRows) {
            const QString name = QString::fromUtf8(rows.table);
            if (!tables.contains(name))
                continue;
            const QSet<qint64> ids = rows.unknown ? QSet<qint64>() : std::exchange(rows.ids, {});
            rows.ids.clear();
            rows.unknown = false;
            auto watchers = m_rowWatchers;
            for (const auto &w : watchers)
                if (auto watcher = w.lock(); watcher && watcher->table == name)
                    watcher->onWrite(ids);
        }
    }
    auto watches = m_watches;
    for (auto &w : watches) {
        auto core = w.lock();
        if (core && core->tables().intersects(tables))
            core->tablesChanged();
    }
}

void AppDatabase::markWritten(const QSet<QString> &tables)
{
    if (m_txDepth > 0)
        m_pendingTables.unite(tables);
    else
        announce(tables);
}

void AppDatabase::markWritten(const QString &table)
{
    if (m_txDepth == 0) {
        announce({table});
        return;
    }
    // A merge writes the same table thousands of times in one transaction.
    if (!m_pendingTables.contains(table))
        m_pendingTables.insert(table);
}

void AppDatabase::forEachRow(const QString &sql, const QVariantList &args, int minColumns,
                             const std::function<void(sqlite3_stmt *)> &onRow,
                             const std::function<void(std::optional<std::size_t>)> &expectRows)
{
    connection();
    try {
        readRows(sql, args, minColumns, onRow, expectRows);
    } catch (const SQLite::Exception &e) {
        raiseFailure(e);
    }
}

void AppDatabase::raiseFailure(const SQLite::Exception &error)
{
    if (m_fileLost && error.getExtendedErrorCode() == SQLITE_CONSTRAINT_COMMITHOOK) {
        settleLostFile();
        // Told each time: the window offers its way out again.
        QMetaObject::invokeMethod(this, &AppDatabase::writeRefusedAfterLoss, Qt::QueuedConnection);
        const QString file = QDir::toNativeSeparators(m_path);
        throw DatabaseFileLostError(
            m_path, m_fileOverwritten
                        ? QStringLiteral("The database file \"%1\" was overwritten by another copy while the "
                                         "application was running; nothing more is written to it, so that copy "
                                         "stays as it is. Restart the application to use it.")
                              .arg(file)
                        : QStringLiteral("The database file \"%1\" was deleted, moved or replaced while the "
                                         "application was running; nothing more is written to it. Save what is "
                                         "open to a new file, then restart.")
                              .arg(file));
    }
    const int code = error.getErrorCode() & 0xff;
    // Damage found after the opening is the running window's to offer ways
    // out of; at the opening, start-up does.
    if ((code == SQLITE_CORRUPT || code == SQLITE_NOTADB) && m_db && !m_opening && !m_sharedFile) {
        if (!m_fileDamaged)
            qWarning("The database file %s is damaged: %s", qPrintable(m_path), error.what());
        m_fileDamaged = true;
        QMetaObject::invokeMethod(this, &AppDatabase::fileDamaged, Qt::QueuedConnection);
    }
    DatabaseErrors::raise(error, m_path, m_db ? m_db->getHandle() : nullptr);
}

void AppDatabase::readRows(const QString &sql, const QVariantList &args, int minColumns,
                           const std::function<void(sqlite3_stmt *)> &onRow,
                           const std::function<void(std::optional<std::size_t>)> &expectRows)
{
    BoundTexts texts;
    auto st = m_statements->acquire(sql);
    if (st->getColumnCount() < minColumns)
        throw StateError(QStringLiteral("The query gives %1 columns where %2 are read: %3")
                             .arg(st->getColumnCount())
                             .arg(minColumns)
                             .arg(sql));
    sqlite3_stmt *handle = st.handle();
    bindAll(handle, args, texts);
    if (expectRows)
        expectRows(st.expectedRows());
    std::size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(handle)) == SQLITE_ROW) {
        onRow(handle);
        ++rows;
    }
    if (rc != SQLITE_DONE)
        throw SQLite::Exception(sqlite3_db_handle(handle), rc);
    st.setRowCount(rows);
}

void AppDatabase::readRowsBound(const QString &sql, std::initializer_list<SqlArg> args, int minColumns,
                                RowSink onRow, void *context)
{
    connection();
    try {
        BoundTexts texts;
        auto st = m_statements->acquire(sql);
        sqlite3_stmt *handle = st.handle();
        if (sqlite3_column_count(handle) < minColumns)
            throw StateError(QStringLiteral("The query gives %1 columns where %2 are read: %3")
                                 .arg(sqlite3_column_count(handle))
                                 .arg(minColumns)
                                 .arg(sql));
        bindArgs(handle, args, texts);
        std::size_t rows = 0;
        int rc;
        while ((rc = sqlite3_step(handle)) == SQLITE_ROW) {
            onRow(context, handle);
            ++rows;
        }
        if (rc != SQLITE_DONE)
            throw SQLite::Exception(sqlite3_db_handle(handle), rc);
        st.setRowCount(rows);
    } catch (const SQLite::Exception &e) {
        raiseFailure(e);
    }
}

QString AppDatabase::selectSql(const TableInfo &table, const QString &columns, const QString &where,
                               const QString &tail)
{
    // Columns are named, not "*": upgraded files hold added columns at the end.
    QString sql;
    sql.reserve(columns.size() + table.name.size() + where.size() + tail.size() + 24);
    sql += QLatin1String("SELECT ");
    sql += columns;
    sql += QLatin1String(" FROM \"");
    sql += table.name;
    sql += u'"';
    if (!where.isEmpty()) {
        sql += QLatin1String(" WHERE ");
        sql += where;
    }
    if (!tail.isEmpty()) {
        sql += u' ';
        sql += tail;
    }
    return sql;
}

std::vector<SqlRow> AppDatabase::select(const QString &sql, const QVariantList &args)
{
    // A pragma may write the file itself (a checkpoint, a change of journal
    // mode): the file is compared first, and its stamp taken again after, so
    // that our own write is not taken for another program's.
    const bool pragma = m_inWal && !m_sharedFile && sql.startsWith(QLatin1String("PRAGMA"), Qt::CaseInsensitive);
    if (pragma)
        collectCheckpoint(true);
    if (pragma && m_db && !m_fileLost)
        fileStillAtPath();
    const auto restamp = qScopeGuard([&] {
        if (pragma && !m_fileLost && !m_closed)
            takeFileStamp();
    });
    std::vector<SqlRow> rows;
    // One set of names for the whole result; a row holds only its values.
    std::shared_ptr<const SqlColumnNames> names;
    forEachRow(
        sql, args, 0,
        [&](sqlite3_stmt *st) {
            if (!names) {
                const int count = sqlite3_column_count(st);
                QStringList list;
                list.reserve(count);
                for (int i = 0; i < count; ++i)
                    list << QString::fromUtf8(sqlite3_column_name(st, i));
                names = std::make_shared<const SqlColumnNames>(std::move(list));
            }
            rows.push_back(SqlRow::fromStatement(names, st));
        },
        [&rows](std::optional<std::size_t> expected) { rows.reserve(expected.value_or(0)); });
    return rows;
}

std::optional<SqlRow> AppDatabase::selectSingle(const QString &sql, const QVariantList &args)
{
    auto rows = select(sql, args);
    if (rows.size() > 1)
        throw StateError(QStringLiteral("Too many elements"));
    if (rows.empty())
        return std::nullopt;
    return std::optional<SqlRow>(std::move(rows.front()));
}

namespace {
// Runs a kept writing statement once with what `bind` binds; the rows changed.
template <typename Bind>
int runKept(StatementCache &statements, const QString &sql, Bind &&bind)
{
    // Declared before the lease: the bound texts outlive its reset.
    BoundTexts texts;
    auto st = statements.acquire(sql);
    bind(st.handle(), texts);
    return st->exec();
}
} // namespace

int AppDatabase::writeKept(const QString &sql, const QVariantList &args)
{
    connection();
    try {
        return runKept(*m_statements, sql,
                       [&](sqlite3_stmt *st, BoundTexts &texts) { bindAll(st, args, texts); });
    } catch (const SQLite::Exception &e) {
        raiseFailure(e);
    }
}

int AppDatabase::write(const QString &sql, const QVariantList &args, const QString &table)
{
    const int changed = writeKept(sql, args);
    markWritten(table);
    return changed;
}

int AppDatabase::execute(const QString &sql, const QVariantList &args, const QSet<QString> &tables)
{
    const int changed = writeKept(sql, args);
    markWritten(tables);
    return changed;
}

int AppDatabase::executeBound(const QString &sql, std::initializer_list<SqlArg> args, const QString &table)
{
    connection();
    int changed = 0;
    try {
        changed = runKept(*m_statements, sql,
                          [&](sqlite3_stmt *st, BoundTexts &texts) { bindArgs(st, args, texts); });
    } catch (const SQLite::Exception &e) {
        raiseFailure(e);
    }
    markWritten(table);
    return changed;
}

void AppDatabase::customStatement(const QString &sql, const QVariantList &args)
{
    // Raw statements (schema steps, pragmas, the backup copy) run once each:
    // they are not kept.
    BoundTexts texts;
    SQLite::Database &db = connection();
    // As in select: a pragma's own writes to the file are ours.
    const bool pragma = m_inWal && !m_sharedFile && sql.startsWith(QLatin1String("PRAGMA"), Qt::CaseInsensitive);
    if (pragma)
        collectCheckpoint(true);
    if (pragma && !m_fileLost)
        fileStillAtPath();
    const auto restamp = qScopeGuard([&] {
        if (pragma && !m_fileLost && !m_closed)
            takeFileStamp();
    });
    try {
        SQLite::Statement st(db, sql.toStdString());
        bindAll(StatementCache::handleOf(db, st), args, texts);
        while (st.executeStep()) {
        }
    } catch (const SQLite::Exception &e) {
        raiseFailure(e);
    }
}

void AppDatabase::runControl(const QString &sql)
{
    connection();
    try {
        auto st = m_statements->acquire(sql);
        st->exec();
    } catch (const SQLite::Exception &e) {
        raiseFailure(e);
    }
}

QString AppDatabase::integrityMessage(const QString &printed,
                                      const std::vector<std::pair<QString, QString>> &problems)
{
    QString message = QStringLiteral("Sorry, ") + printed + QStringLiteral(" cannot be used for that because: \n");
    for (const auto &[field, problem] : problems)
        message += QStringLiteral("• ") + field + QStringLiteral(": ") + problem + u'\n';
    return message;
}

namespace {
constexpr int kUpdateShape = -1;

QString buildInsertSql(const TableInfo &table, InsertMode mode, const ColumnMap &values)
{
    QString sql;
    sql.reserve(64 + int(values.size()) * 40);
    if (mode == InsertMode::OrIgnore)
        sql += QLatin1String("INSERT OR IGNORE");
    else if (mode == InsertMode::OrReplace)
        sql += QLatin1String("INSERT OR REPLACE");
    else
        sql += QLatin1String("INSERT");
    sql += QLatin1String(" INTO ");
    appendQuoted(sql, table.name);
    if (values.empty()) {
        sql += QLatin1String(" DEFAULT VALUES");
    } else {
        sql += QLatin1String(" (");
        bool first = true;
        for (const auto &[name, v] : values) {
            if (!first)
                sql += QLatin1String(", ");
            first = false;
            appendQuoted(sql, name);
        }
        sql += QLatin1String(") VALUES (");
        for (size_t i = 0; i < values.size(); ++i)
            sql += i == 0 ? QLatin1String("?") : QLatin1String(", ?");
        sql += u')';
    }
    if (mode == InsertMode::OrUpdate && !values.empty()) {
        const QStringList keyColumns = table.keyColumns();
        QStringList keys;
        for (const auto &k : keyColumns)
            keys << quoted(k);
        // The key columns already hold the values they would be set to, and
        // setting them would rewrite the key's index entry for nothing.
        QStringList sets;
        for (const auto &[name, v] : values)
            if (!keyColumns.contains(name))
                sets << quoted(name) + QStringLiteral(" = excluded.") + quoted(name);
        sql += QStringLiteral(" ON CONFLICT(") + keys.join(QStringLiteral(", ")) + QStringLiteral(")");
        sql += sets.isEmpty() ? QStringLiteral(" DO NOTHING")
                              : QStringLiteral(" DO UPDATE SET ") + sets.join(QStringLiteral(", "));
    }
    return sql;
}

QString buildUpdateSql(const TableInfo &table, const ColumnMap &values, const QString &where)
{
    QString sql;
    sql.reserve(32 + int(values.size()) * 32 + where.size());
    sql += QLatin1String("UPDATE ");
    appendQuoted(sql, table.name);
    sql += QLatin1String(" SET ");
    bool first = true;
    for (const auto &[name, v] : values) {
        if (!first)
            sql += QLatin1String(", ");
        first = false;
        appendQuoted(sql, name);
        sql += QLatin1String(" = ?");
    }
    if (!where.isEmpty()) {
        sql += QLatin1String(" WHERE ");
        sql += where;
    }
    return sql;
}

bool sameColumns(const QStringList &names, const ColumnMap &values)
{
    if (names.size() != qsizetype(values.size()))
        return false;
    for (qsizetype i = 0; i < names.size(); ++i)
        if (names.at(i) != values[size_t(i)].first)
            return false;
    return true;
}
} // namespace

const QString &AppDatabase::cachedSelectSql(const TableInfo &table, const QString &columns, const QString &where,
                                            const QString &tail)
{
    // The texts are usually the callers' constants: found by their address
    // first, then by their value.
    for (const SelectShape &shape : m_selectShapes)
        if (shape.table == &table && shape.where.isSharedWith(where) && shape.tail.isSharedWith(tail)
            && shape.columns.isSharedWith(columns))
            return shape.sql;
    for (const SelectShape &shape : m_selectShapes)
        if (shape.table == &table && shape.where == where && shape.tail == tail && shape.columns == columns)
            return shape.sql;
    if (m_selectShapes.size() >= 128)
        m_selectShapes.clear();
    m_selectShapes.push_back({&table, columns, where, tail, selectSql(table, columns, where, tail)});
    return m_selectShapes.back().sql;
}

const QString &AppDatabase::writeSql(const TableInfo &table, int mode, const ColumnMap &values, const QString &where)
{
    for (const WriteShape &shape : m_writeShapes)
        if (shape.table == &table && shape.mode == mode && shape.where == where && sameColumns(shape.columns, values))
            return shape.sql;
    // Ad-hoc WHERE texts could grow the list without bound.
    if (m_writeShapes.size() >= 128)
        m_writeShapes.clear();
    QStringList columns;
    columns.reserve(qsizetype(values.size()));
    for (const auto &[name, v] : values)
        columns << name;
    QString sql = mode == kUpdateShape ? buildUpdateSql(table, values, where)
                                       : buildInsertSql(table, InsertMode(mode), values);
    m_writeShapes.push_back({&table, mode, std::move(columns), where, std::move(sql)});
    return m_writeShapes.back().sql;
}

qint64 AppDatabase::insertColumns(const TableInfo &table, const std::function<QString()> &printed,
                                  const ColumnMap &values, InsertMode mode)
{
    const auto problems = table.validateIntegrity(values, true);
    if (!problems.empty())
        throw InvalidDataException(integrityMessage(printed(), problems));

    QVariantList args;
    args.reserve(qsizetype(values.size()));
    for (const auto &[name, v] : values)
        args << v;
    const QString sql = writeSql(table, int(mode), values, QString());
    write(sql, args, table.name);
    return connection().getLastInsertRowid();
}

int AppDatabase::updateColumns(const TableInfo &table, const std::function<QString()> &printed, const ColumnMap &values,
                               const QString &where, const QVariantList &whereArgs)
{
    const auto problems = table.validateIntegrity(values, false);
    if (!problems.empty())
        throw InvalidDataException(integrityMessage(printed(), problems));
    if (values.empty())
        return 0;
    QVariantList args;
    args.reserve(qsizetype(values.size()) + whereArgs.size());
    for (const auto &[name, v] : values)
        args << v;
    args += whereArgs;
    const QString sql = writeSql(table, kUpdateShape, values, where);
    return write(sql, args, table.name);
}

int AppDatabase::deleteRows(const TableInfo &table, const QString &where, const QVariantList &args)
{
    QString sql = QStringLiteral("DELETE FROM ") + quoted(table.name);
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where;
    return write(sql, args, table.name);
}

void AppDatabase::beginLevel()
{
    // Transaction statements come from the cache too: a merge of many rows
    // opens a savepoint per row.
    if (m_txDepth == 0)
        // Immediate: the write lock is waited for at the start, where
        // SQLite's wait applies; a transaction that read first and then met
        // another writer's commit would fail at once.
        runControl(QStringLiteral("BEGIN IMMEDIATE"));
    else
        runControl(QLatin1String("SAVEPOINT s") + QString::number(m_txDepth));
    ++m_txDepth;
}

void AppDatabase::commitLevel()
{
    const int level = m_txDepth - 1;
    if (level == 0)
        runControl(QStringLiteral("COMMIT"));
    else
        runControl(QLatin1String("RELEASE s") + QString::number(level));
    m_txDepth = level;
    if (m_txDepth == 0) {
        const QSet<QString> tables = std::exchange(m_pendingTables, {});
        announce(tables);
    }
}

void AppDatabase::rollbackLevel()
{
    const int level = m_txDepth - 1;
    m_txDepth = level;
    // Rows written and undone are not told apart from those that stay.
    for (WrittenRows &rows : m_writtenRows)
        if (!rows.ids.isEmpty()) {
            rows.ids.clear();
            rows.unknown = true;
        }
    if (m_db && m_statements) {
        try {
            if (level == 0) {
                runControl(QStringLiteral("ROLLBACK"));
            } else {
                runControl(QStringLiteral("ROLLBACK TO s%1").arg(level));
                runControl(QLatin1String("RELEASE s") + QString::number(level));
            }
        } catch (const std::exception &) {
            // SQLite may already have rolled back on its own (e.g. after a
            // full disk); the original failure is what the caller must see.
        }
    }
    if (m_txDepth == 0) {
        // After a rollback the watchers read the unchanged rows again.
        const QSet<QString> tables = std::exchange(m_pendingTables, {});
        announce(tables);
    }
}

// ---- the file behind the connection ----------------------------------------------

namespace {
struct FileIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

FileIdentity identityOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {true, st.st_dev, st.st_ino};
}
} // namespace

void AppDatabase::watchFileIdentity()
{
    const FileIdentity opened = identityOf(m_path);
    m_fileKnown = opened.known;
    m_fileDevice = quint64(opened.device);
    m_fileInode = quint64(opened.inode);
    // Before every commit, ours or SQLite's own: a refused one rolls back.
    sqlite3_commit_hook(m_db->getHandle(), &AppDatabase::beforeCommit, this);
}

int AppDatabase::beforeCommit(void *self) { return static_cast<AppDatabase *>(self)->fileStillAtPath() ? 0 : 1; }

bool AppDatabase::fileStillAtPath()
{
    if (m_fileLost)
        return false;
    if (!m_fileKnown)
        return true;
    collectCheckpoint(false);
    // One stat per commit: the open file stays readable and writable after
    // it was deleted or renamed over, but whatever is written then is lost
    // with the last handle, and the next start makes an empty database.
    struct stat st {};
    if (::stat(QFile::encodeName(m_path).constData(), &st) == 0 && quint64(st.st_dev) == m_fileDevice
        && quint64(st.st_ino) == m_fileInode) {
        // The same file, written by another program (a backup copied over
        // it): the log's pages would land among the other copy's.
        if (!fileStampChanged(st))
            return true;
        m_fileOverwritten = true;
    }
    m_fileLost = true;
    qWarning("The database file %s is no longer the open one%s; nothing more is written.", qPrintable(m_path),
             m_fileOverwritten ? " (another program wrote it)" : "");
    // Told from the event loop: this runs inside SQLite's commit.
    QMetaObject::invokeMethod(this, &AppDatabase::fileLost, Qt::QueuedConnection);
    return false;
}

std::optional<AppDatabase::SalvageReport> AppDatabase::saveCopyTo(const QString &path)
{
    if (copyPagesTo(path))
        return std::nullopt;
    return salvageTo(path);
}

bool AppDatabase::copyPagesTo(const QString &path)
{
    if (QFileInfo::exists(path))
        throw StateError(QStringLiteral("The file %1 exists already.").arg(path));
    // A page-by-page copy would carry the damaged pages into the new file.
    if (m_fileDamaged)
        return false;
    sqlite3 *target = nullptr;
    const auto fail = [&](const QString &what) {
        const QString detail = target ? QString::fromUtf8(sqlite3_errmsg(target)) : QString();
        sqlite3_close(target);
        QFile::remove(path);
        throw StateError(QStringLiteral("Cannot save the database to %1: %2 %3").arg(path, what, detail).trimmed());
    };
    // It holds every student's sessions: readable by its owner alone.
    PrivateDir::createOwnerOnlyFile(path);
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr)
        != SQLITE_OK)
        fail(QStringLiteral("open failed."));
    // The backup reads through this connection and writes only the new
    // file's own: no commit of the open database is involved.
    sqlite3_backup *copy = sqlite3_backup_init(target, "main", connection().getHandle(), "main");
    if (!copy)
        fail(QStringLiteral("copy failed."));
    const int stepped = sqlite3_backup_step(copy, -1);
    const int finished = sqlite3_backup_finish(copy);
    if ((stepped & 0xff) == SQLITE_CORRUPT || (stepped & 0xff) == SQLITE_NOTADB) {
        // A page the copy needs cannot be read: what can be is copied row by row.
        sqlite3_close(target);
        QFile::remove(path);
        return false;
    }
    if (stepped != SQLITE_DONE || finished != SQLITE_OK)
        fail(QStringLiteral("copy failed."));
    // Pages are copied as they are: damage not yet met would be carried
    // over unseen. The copy is checked, and copied row by row when unsound.
    bool sound = false;
    sqlite3_stmt *check = nullptr;
    if (sqlite3_prepare_v2(target, "PRAGMA quick_check(1)", -1, &check, nullptr) == SQLITE_OK
        && sqlite3_step(check) == SQLITE_ROW)
        sound = qstrcmp(reinterpret_cast<const char *>(sqlite3_column_text(check, 0)), "ok") == 0;
    sqlite3_finalize(check);
    if (!sound) {
        sqlite3_close(target);
        QFile::remove(path);
        return false;
    }
    if (sqlite3_close(target) != SQLITE_OK)
        throw StateError(QStringLiteral("Cannot save the database to %1: close failed.").arg(path));
    return true;
}

void AppDatabase::takeFileStamp()
{
    struct stat st {};
    if (!m_inWal || ::stat(QFile::encodeName(m_path).constData(), &st) != 0) {
        m_fileStamp = {};
        return;
    }
    m_fileStamp = {true, qint64(st.st_size), qint64(st.st_mtim.tv_sec), qint64(st.st_mtim.tv_nsec)};
}

bool AppDatabase::fileStampChanged(const struct stat &st) const
{
    // While our checkpoint writes the file its stamp is not known; the
    // checkpoint compares it before it writes.
    if (!m_inWal || !m_fileStamp.known || m_checkpoint)
        return false;
    const FileStamp now{true, qint64(st.st_size), qint64(st.st_mtim.tv_sec), qint64(st.st_mtim.tv_nsec)};
    return !(now == m_fileStamp);
}

int AppDatabase::afterWalCommit(void *self, sqlite3 *, const char *, int pages)
{
    auto *const me = static_cast<AppDatabase *>(self);
    if (pages >= kCheckpointFrames && !me->m_fileLost)
        me->requestCheckpoint();
    return SQLITE_OK;
}

int AppDatabase::noteLogFrames(void *self, sqlite3 *, const char *, int pages)
{
    static_cast<AppDatabase *>(self)->m_logFrames = pages;
    return SQLITE_OK;
}

void AppDatabase::logWrittenElsewhere(int logFrames)
{
    if (logFrames >= kCheckpointFrames && !m_fileLost && !m_closed)
        requestCheckpoint();
}

void AppDatabase::requestCheckpoint()
{
    if (!m_inWal || m_sharedFile || m_fileLost || m_closed || m_opening || !m_db)
        return;
    collectCheckpoint(false);
    if (m_checkpoint) {
        m_checkpointAgain = true;
        return;
    }
    // Never into a file another program wrote since our last checkpoint.
    if (!fileStillAtPath())
        return;
    const std::optional<SharedFile> file = fileForWorker();
    if (!file)
        return;
    const auto stampOf = [](const struct stat &st) {
        return FileStamp{true, qint64(st.st_size), qint64(st.st_mtim.tv_sec), qint64(st.st_mtim.tv_nsec)};
    };
    auto run = std::make_unique<CheckpointRun>();
    CheckpointRun *const state = run.get();
    run->thread.reset(QThread::create([state, file = *file, expected = m_fileStamp, stampOf,
                                       observer = m_checkpointObserver] {
        const QByteArray path = QFile::encodeName(file.path);
        CheckpointDone done;
        try {
            AppDatabase beside(file);
            sqlite3 *const handle = beside.connection().getHandle();
            // The file as our last checkpoint left it: a copy another program
            // put over it meanwhile gets nothing of the log.
            struct stat st {};
            if (::stat(path.constData(), &st) == 0 && (!expected.known || stampOf(st) == expected)) {
                sqlite3_wal_checkpoint_v2(handle, "main", SQLITE_CHECKPOINT_PASSIVE, &done.logFrames,
                                          &done.copiedFrames);
                state->ran = true;
                if (::stat(path.constData(), &st) == 0)
                    state->stampAfter = stampOf(st);
            }
        } catch (const std::exception &e) {
            qWarning("No checkpoint of %s: %s", path.constData(), e.what());
        }
        if (state->ran && observer)
            observer(done);
        state->done.store(true, std::memory_order_release);
    }));
    // Taken in on the event loop as soon as it ends, so that one asked for
    // meanwhile follows it.
    QObject::connect(
        run->thread.get(), &QThread::finished, this,
        [this] {
            collectCheckpoint(false);
            if (!m_checkpoint && std::exchange(m_checkpointAgain, false))
                requestCheckpoint();
        },
        Qt::QueuedConnection);
    m_checkpoint = std::move(run);
    m_checkpoint->thread->start();
}

void AppDatabase::collectCheckpoint(bool wait)
{
    if (!m_checkpoint || (!wait && !m_checkpoint->done.load(std::memory_order_acquire)))
        return;
    m_checkpoint->thread->wait();
    // Our own write of the file: compared against from now on.
    if (m_checkpoint->ran && !m_fileLost)
        m_fileStamp = m_checkpoint->stampAfter;
    m_checkpoint.reset();
}

void AppDatabase::waitForCheckpoint()
{
    collectCheckpoint(true);
    if (std::exchange(m_checkpointAgain, false)) {
        requestCheckpoint();
        collectCheckpoint(true);
    }
}

void AppDatabase::settleLostFile()
{
    // A checkpoint of ours still running holds the log.
    collectCheckpoint(true);
    if (!m_db || !m_inWal || m_sharedFile || sqlite3_get_autocommit(m_db->getHandle()) == 0)
        return;
    sqlite3 *const handle = m_db->getHandle();
    if (!m_lossSettled) {
        if (m_fileOverwritten)
            // The log's pages would overwrite the other copy's at the close.
            sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // Only the log and shared-memory files this connection made: another
        // program's moved in with its database stay.
        for (const auto &[suffix, made] : {std::pair{"-wal", &m_walFile}, std::pair{"-shm", &m_shmFile}}) {
            const QString path = m_path + QLatin1String(suffix);
            const FileIdentity there = identityOf(path);
            if (made->known && there.known && quint64(there.device) == made->device
                && quint64(there.inode) == made->inode && ::unlink(QFile::encodeName(path).constData()) != 0)
                qWarning("Could not remove %s: %s", qPrintable(path), std::strerror(errno));
        }
        m_lossSettled = true;
    }
    // The file moved or renamed away gets what the log holds, through the
    // handle that still refers to it; a file deleted keeps it until the
    // rescue copy is made. The log is open still, though no longer at the
    // path. Tried again at the close when a reader kept it from finishing.
    if (!m_fileOverwritten && !m_logPutIntoFile) {
        int logPages = -1;
        int copied = -1;
        if (sqlite3_wal_checkpoint_v2(handle, "main", SQLITE_CHECKPOINT_TRUNCATE, &logPages, &copied) == SQLITE_OK)
            m_logPutIntoFile = true;
        else
            qWarning("The log of the lost database %s is not yet in its file: %s", qPrintable(m_path),
                     sqlite3_errmsg(handle));
    }
}

void AppDatabase::leaveWriteAheadLog()
{
    // The commits still in the log go into the file, which is then the one
    // file of the database. These writes to the file are ours: its stamp is
    // not compared meanwhile (the mode's change commits).
    m_checkpointAgain = false;
    collectCheckpoint(true);
    m_fileStamp = {};
    bool left = false;
    try {
        const std::optional<SqlRow> mode = selectSingle(QStringLiteral("PRAGMA journal_mode=DELETE"));
        left = mode && mode->readText(QStringLiteral("journal_mode")) == QLatin1String("delete");
    } catch (const std::exception &) {
    }
    if (!left) {
        // Another program reads the file: the log is emptied all the same.
        select(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        takeFileStamp();
        return;
    }
    // Commits write the file itself from now on.
    m_inWal = false;
    m_fileStamp = {};
}
