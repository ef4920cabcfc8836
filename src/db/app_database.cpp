#include "db/app_database.h"

#include "services/db_path_provider.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <QDir>
#include <QFileInfo>

namespace {
void bindAll(SQLite::Statement &st, const QVariantList &args)
{
    int index = 1;
    for (const QVariant &v : args) {
        if (!v.isValid() || v.isNull()) {
            st.bind(index);
        } else {
            switch (v.typeId()) {
            case QMetaType::Bool:
                st.bind(index, v.toBool() ? 1 : 0);
                break;
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::LongLong:
            case QMetaType::ULongLong:
            case QMetaType::Long:
            case QMetaType::ULong:
                st.bind(index, static_cast<int64_t>(v.toLongLong()));
                break;
            case QMetaType::Double:
            case QMetaType::Float:
                st.bind(index, v.toDouble());
                break;
            case QMetaType::QDateTime:
                st.bind(index, static_cast<int64_t>(v.toDateTime().toSecsSinceEpoch()));
                break;
            case QMetaType::QByteArray: {
                const QByteArray b = v.toByteArray();
                st.bind(index, b.constData(), static_cast<int>(b.size()));
                break;
            }
            default:
                st.bind(index, v.toString().toStdString());
                break;
            }
        }
        ++index;
    }
}

SqlRow readRow(SQLite::Statement &st)
{
    SqlRow row;
    const int n = st.getColumnCount();
    for (int i = 0; i < n; ++i) {
        SQLite::Column c = st.getColumn(i);
        const QString name = QString::fromUtf8(c.getName());
        switch (c.getType()) {
        case SQLITE_INTEGER:
            row.set(name, QVariant::fromValue<qlonglong>(c.getInt64()));
            break;
        case SQLITE_FLOAT:
            row.set(name, c.getDouble());
            break;
        case SQLITE_TEXT:
            row.set(name, QString::fromUtf8(c.getText(), c.getBytes()));
            break;
        case SQLITE_BLOB:
            row.set(name, QByteArray(static_cast<const char *>(c.getBlob()), c.getBytes()));
            break;
        default:
            row.set(name, QVariant());
            break;
        }
    }
    return row;
}

QString quoted(const QString &name) { return u'"' + name + u'"'; }
} // namespace

std::unique_ptr<AppDatabase> AppDatabase::open()
{
    return std::make_unique<AppDatabase>(DbPathProvider::getDatabaseFile());
}

std::unique_ptr<AppDatabase> AppDatabase::openFile(const QString &path)
{
    return std::make_unique<AppDatabase>(path);
}

AppDatabase::AppDatabase(const QString &path, QObject *parent) : QObject(parent), m_path(path) {}

AppDatabase::~AppDatabase()
{
    if (!m_closed)
        close();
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
        m_db.reset();
        m_opening = false;
        throw;
    }
    m_opening = false;
}

void AppDatabase::openNow()
{
    if (m_path.isEmpty())
        throw StateError(QStringLiteral("No documents folder to hold the database."));
    const QFileInfo info(m_path);
    if (!QDir().mkpath(info.absolutePath()))
        throw StateError(QStringLiteral("Cannot create the folder %1.").arg(info.absolutePath()));
    m_db = std::make_unique<SQLite::Database>(m_path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);

    const int stored = m_db->execAndGet("PRAGMA user_version").getInt();
    if (stored == 0) {
        createSchema();
        m_db->exec("PRAGMA user_version = 26;");
    } else if (stored != kSchemaVersion) {
        // One transaction: a failing step leaves the file as it was (version
        // included), so the next start runs the same steps again.
        transaction([&] {
            runSchemaUpgrade(*this, stored, kSchemaVersion);
            m_db->exec("PRAGMA user_version = 26;");
        });
    }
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
    // Watchers end first, then the connection.
    auto watches = std::move(m_watches);
    m_watches.clear();
    for (auto &w : watches)
        if (auto core = w.lock())
            core->close();
    m_closed = true;
    m_db.reset();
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

void AppDatabase::announce(const QSet<QString> &tables)
{
    if (tables.isEmpty())
        return;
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

std::vector<SqlRow> AppDatabase::select(const QString &sql, const QVariantList &args)
{
    SQLite::Statement st(connection(), sql.toStdString());
    bindAll(st, args);
    std::vector<SqlRow> rows;
    while (st.executeStep())
        rows.push_back(readRow(st));
    return rows;
}

std::optional<SqlRow> AppDatabase::selectSingle(const QString &sql, const QVariantList &args)
{
    auto rows = select(sql, args);
    if (rows.size() > 1)
        throw StateError(QStringLiteral("Too many elements"));
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

int AppDatabase::execute(const QString &sql, const QVariantList &args, const QSet<QString> &tables)
{
    SQLite::Statement st(connection(), sql.toStdString());
    bindAll(st, args);
    const int changed = st.exec();
    markWritten(tables);
    return changed;
}

void AppDatabase::customStatement(const QString &sql, const QVariantList &args)
{
    SQLite::Statement st(connection(), sql.toStdString());
    bindAll(st, args);
    while (st.executeStep()) {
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

qint64 AppDatabase::insertColumns(const TableInfo &table, const QString &printed, const ColumnMap &values,
                                  InsertMode mode)
{
    const auto problems = table.validateIntegrity(values, true);
    if (!problems.empty())
        throw InvalidDataException(integrityMessage(printed, problems));

    QString verb = QStringLiteral("INSERT");
    if (mode == InsertMode::OrIgnore)
        verb = QStringLiteral("INSERT OR IGNORE");
    else if (mode == InsertMode::OrReplace)
        verb = QStringLiteral("INSERT OR REPLACE");

    QStringList names;
    QStringList marks;
    QVariantList args;
    for (const auto &[name, v] : values) {
        names << quoted(name);
        marks << QStringLiteral("?");
        args << v;
    }
    QString sql = verb + QStringLiteral(" INTO ") + quoted(table.name);
    if (names.isEmpty())
        sql += QStringLiteral(" DEFAULT VALUES");
    else
        sql += QStringLiteral(" (") + names.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (") +
               marks.join(QStringLiteral(", ")) + u')';
    if (mode == InsertMode::OrUpdate && !names.isEmpty()) {
        QStringList keys;
        for (const auto &k : table.keyColumns())
            keys << quoted(k);
        QStringList sets;
        for (const auto &[name, v] : values)
            sets << quoted(name) + QStringLiteral(" = excluded.") + quoted(name);
        sql += QStringLiteral(" ON CONFLICT(") + keys.join(QStringLiteral(", ")) + QStringLiteral(") DO UPDATE SET ") +
               sets.join(QStringLiteral(", "));
    }
    execute(sql, args, {table.name});
    return connection().getLastInsertRowid();
}

int AppDatabase::updateColumns(const TableInfo &table, const QString &printed, const ColumnMap &values,
                               const QString &where, const QVariantList &whereArgs)
{
    const auto problems = table.validateIntegrity(values, false);
    if (!problems.empty())
        throw InvalidDataException(integrityMessage(printed, problems));
    if (values.empty())
        return 0;
    QStringList sets;
    QVariantList args;
    for (const auto &[name, v] : values) {
        sets << quoted(name) + QStringLiteral(" = ?");
        args << v;
    }
    QString sql = QStringLiteral("UPDATE ") + quoted(table.name) + QStringLiteral(" SET ") + sets.join(QStringLiteral(", "));
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where;
    args += whereArgs;
    return execute(sql, args, {table.name});
}

int AppDatabase::deleteRows(const TableInfo &table, const QString &where, const QVariantList &args)
{
    QString sql = QStringLiteral("DELETE FROM ") + quoted(table.name);
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where;
    return execute(sql, args, {table.name});
}

void AppDatabase::beginLevel()
{
    SQLite::Database &db = connection();
    if (m_txDepth == 0)
        db.exec("BEGIN");
    else
        db.exec(QStringLiteral("SAVEPOINT s%1").arg(m_txDepth).toStdString());
    ++m_txDepth;
}

void AppDatabase::commitLevel()
{
    SQLite::Database &db = connection();
    const int level = m_txDepth - 1;
    if (level == 0)
        db.exec("COMMIT");
    else
        db.exec(QStringLiteral("RELEASE s%1").arg(level).toStdString());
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
    if (m_db) {
        try {
            if (level == 0) {
                m_db->exec("ROLLBACK");
            } else {
                m_db->exec(QStringLiteral("ROLLBACK TO s%1").arg(level).toStdString());
                m_db->exec(QStringLiteral("RELEASE s%1").arg(level).toStdString());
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
