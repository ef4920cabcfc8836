#pragma once

#include "db/sql_types.h"
#include "db/tables.h"
#include "db/watch.h"
#include "services/errors.h"

#include <QObject>
#include <QSet>

#include <exception>
#include <memory>

namespace SQLite { class Database; }

// The application's one SQLite database. The file opens itself at the first
// statement (creating or upgrading the schema); an opening failure is kept and
// raised again by every later statement. All calls run on the caller's thread
// (the event loop): SQLite on a local file is fast enough to need no worker.
class AppDatabase : public QObject {
    Q_OBJECT
public:
    static constexpr int kSchemaVersion = 26;

    // The database "brightlore.db" in the user's documents folder.
    static std::unique_ptr<AppDatabase> open();
    // The same database over another file (tests, restore checks).
    static std::unique_ptr<AppDatabase> openFile(const QString &path);

    explicit AppDatabase(const QString &path, QObject *parent = nullptr);
    ~AppDatabase() override;

    QString path() const { return m_path; }
    bool isClosed() const { return m_closed; }

    // Ends every watched query, then closes the connection. Later statements
    // fail with a state error.
    void close();

    // ---- typed query layer ------------------------------------------------

    // Runs a SELECT and returns its rows.
    std::vector<SqlRow> select(const QString &sql, const QVariantList &args = {});
    // Runs a SELECT expected to give at most one row; more than one fails.
    std::optional<SqlRow> selectSingle(const QString &sql, const QVariantList &args = {});

    // Rows of T's table matching `where` (empty: all), with an optional tail
    // such as "ORDER BY ... LIMIT ...".
    template <typename Row>
    std::vector<Row> selectRows(const QString &where = {}, const QVariantList &args = {}, const QString &tail = {});
    template <typename Row>
    std::optional<Row> selectSingleRow(const QString &where, const QVariantList &args = {});

    // Validates and inserts the present columns; returns the new row id.
    template <typename Companion>
    qint64 insert(const Companion &row, InsertMode mode = InsertMode::Plain);
    // Validates and sets the present columns on rows matching `where`;
    // a partial row with nothing present writes nothing and returns 0.
    template <typename Companion>
    int update(const Companion &row, const QString &where, const QVariantList &args = {});
    // Deletes the rows of T's table matching `where`; returns their number.
    template <typename Row>
    int deleteWhere(const QString &where, const QVariantList &args = {});

    // Untyped forms of the above, by table description.
    qint64 insertColumns(const TableInfo &table, const QString &printed, const ColumnMap &values, InsertMode mode);
    int updateColumns(const TableInfo &table, const QString &printed, const ColumnMap &values,
                      const QString &where, const QVariantList &args);
    int deleteRows(const TableInfo &table, const QString &where, const QVariantList &args);

    // A writing statement of the query layer; `tables` are announced as written.
    int execute(const QString &sql, const QVariantList &args, const QSet<QString> &tables);
    // A raw statement: runs on the connection and announces nothing.
    void customStatement(const QString &sql, const QVariantList &args = {});

    // Runs body in a transaction; one opened inside another nests as a
    // savepoint. An exception undoes this level and passes on; writes are
    // announced when the outermost level ends (commit or rollback).
    template <typename F>
    auto transaction(F &&body) -> decltype(body());

    bool inTransaction() const { return m_txDepth > 0; }

    // Watched query over `tables`.
    template <typename T>
    Watch<T> watch(const QSet<QString> &tables, std::function<T()> query)
    {
        return Watch<T>(this, tables, std::move(query));
    }

    // Used by Watch: registration of watched queries.
    void registerWatch(const std::shared_ptr<WatchCore> &core);

    // Direct connection access for the schema code; opens the file if needed.
    SQLite::Database &connection();

    // Builds the "Sorry, ... cannot be used for that because:" failure.
    static QString integrityMessage(const QString &printed,
                                    const std::vector<std::pair<QString, QString>> &problems);

    // ---- domain operations ------------------------------------------------
    // (each group lives in its own source file: app_database_<group>.cpp)

    // BEGIN users
    // END users

    // BEGIN courses
    // END courses

    // BEGIN progress
    // END progress

    // BEGIN llm_calls
    // END llm_calls

    // BEGIN sessions
    // END sessions

    // BEGIN prompts
    // END prompts

    // BEGIN settings
    // END settings

    // BEGIN sync
    // END sync

    // BEGIN merging
    // END merging

private:
    void ensureOpen();
    void openNow();
    void createSchema();
    void announce(const QSet<QString> &tables);
    void markWritten(const QSet<QString> &tables);
    void beginLevel();
    void commitLevel();
    void rollbackLevel();
    void checkNotClosed() const;

    QString m_path;
    std::unique_ptr<SQLite::Database> m_db;
    std::exception_ptr m_openError;
    bool m_opening = false;
    bool m_closed = false;
    int m_txDepth = 0;
    QSet<QString> m_pendingTables;
    std::vector<std::weak_ptr<WatchCore>> m_watches;
};

// Schema upgrades from a stored version to the current one (migrations.cpp).
void runSchemaUpgrade(AppDatabase &db, int from, int to);

#include "db/app_database_impl.h"
