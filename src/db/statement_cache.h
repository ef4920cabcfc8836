#pragma once

#include <QHash>
#include <QString>

#include <cstddef>
#include <list>
#include <memory>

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
        bool inUse = false;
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

    private:
        friend class StatementCache;
        Lease(std::shared_ptr<Entry> entry, std::unique_ptr<SQLite::Statement> oneOff);
        std::shared_ptr<Entry> m_entry;
        std::unique_ptr<SQLite::Statement> m_oneOff;
        SQLite::Statement *m_statement = nullptr;
    };

    // The kept statement for `sql`, prepared on first use. A statement still
    // in use (a query run again while its own rows are read) gets a one-off
    // copy instead. Preparing failures (syntax, unknown table) pass on.
    Lease acquire(const QString &sql);

    // Finalizes every kept statement; must run before the connection closes.
    void clear();

    // Statements compiled so far, kept or one-off.
    quint64 preparedCount() const { return m_prepared; }
    std::size_t size() const { return m_entries.size(); }

private:
    void evictBeyondCapacity();

    SQLite::Database &m_db;
    std::size_t m_capacity;
    Entries m_entries; // most recently used first
    QHash<QString, Entries::iterator> m_index;
    quint64 m_prepared = 0;
};
