#pragma once

#include <QHash>
#include <QString>

#include <cstddef>
#include <list>
#include <memory>
#include <optional>

struct sqlite3_stmt;

namespace SQLite {
class Database;
class Statement;
}

// Prepared statements of one connection, kept by their SQL text so that a
// statement run again skips parsing and planning. A statement is handed out
// reset and without bindings, and is reset and cleared again when its lease
// ends, whether its run succeeded or failed. The least recently used
// statements are finalized once more than `capacity` are kept.
class StatementCache {
    struct Entry {
        QString sql;
        std::unique_ptr<SQLite::Statement> statement;
        sqlite3_stmt *handle = nullptr;
        bool inUse = false;
        std::optional<std::size_t> rowCount; // rows of its last complete run
    };
    using Entries = std::list<std::shared_ptr<Entry>>;

public:
    explicit StatementCache(SQLite::Database &db, std::size_t capacity = 256);
    ~StatementCache();
    StatementCache(const StatementCache &) = delete;
    StatementCache &operator=(const StatementCache &) = delete;

    // Use of one statement; ends (reset, bindings cleared) when destroyed.
    class Lease {
    public:
        Lease(Lease &&other) noexcept;
        Lease &operator=(Lease &&) = delete;
        ~Lease();
        SQLite::Statement &operator*() const { return *m_statement; }
        SQLite::Statement *operator->() const { return m_statement; }
        // The same statement for the engine's own calls (column reads and
        // binds without a wrapper object per value).
        sqlite3_stmt *handle() const { return m_handle; }
        // How many rows to expect: those of the kept statement's last
        // complete run (a re-run of a watched query usually gives as many),
        // else those of the same text's last large result on any connection
        // of the process; none when neither is known.
        std::optional<std::size_t> expectedRows() const;
        void setRowCount(std::size_t rows);

    private:
        friend class StatementCache;
        Lease(std::shared_ptr<Entry> entry, std::unique_ptr<SQLite::Statement> oneOff, sqlite3_stmt *oneOffHandle);
        std::shared_ptr<Entry> m_entry;
        std::unique_ptr<SQLite::Statement> m_oneOff;
        SQLite::Statement *m_statement = nullptr;
        sqlite3_stmt *m_handle = nullptr;
    };

    // The kept statement for `sql`, prepared on first use. A statement still
    // in use (a query run again while its own rows are read) gets a one-off
    // copy instead. Preparing failures (syntax, unknown table) pass on.
    Lease acquire(const QString &sql);

    // The engine's handle of `statement`, just prepared on `db`.
    static sqlite3_stmt *handleOf(SQLite::Database &db, const SQLite::Statement &statement);

    // Finalizes every kept statement; must run before the connection closes.
    void clear();

    // The process's row counts of large results by statement text (tests).
    static void forgetSizeHints();

    // Statements compiled so far, kept or one-off.
    quint64 preparedCount() const { return m_prepared; }
    std::size_t size() const { return m_entries.size(); }

private:
    // Prepares `sql` and finds the engine's handle of the new statement.
    std::unique_ptr<SQLite::Statement> prepare(const QString &sql, sqlite3_stmt *&handle);

    void evictBeyondCapacity();

    SQLite::Database &m_db;
    std::size_t m_capacity;
    Entries m_entries; // most recently used first
    QHash<QString, Entries::iterator> m_index;
    // The same entries by the address of their text's characters: the
    // application's statement texts are constants, so a statement asked for
    // by the text it was kept under is found without hashing that text.
    QHash<const QChar *, Entries::iterator> m_byText;
    quint64 m_prepared = 0;
};
