#include "db/statement_cache.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

StatementCache::StatementCache(SQLite::Database &db, std::size_t capacity) : m_db(db), m_capacity(capacity) {}

StatementCache::~StatementCache() { clear(); }

StatementCache::Lease::Lease(std::shared_ptr<Entry> entry, std::unique_ptr<SQLite::Statement> oneOff)
    : m_entry(std::move(entry)), m_oneOff(std::move(oneOff))
{
    m_statement = m_oneOff ? m_oneOff.get() : m_entry->statement.get();
}

StatementCache::Lease::Lease(Lease &&other) noexcept
    : m_entry(std::move(other.m_entry)), m_oneOff(std::move(other.m_oneOff)), m_statement(other.m_statement)
{
    other.m_statement = nullptr;
}

StatementCache::Lease::~Lease()
{
    if (!m_statement)
        return;
    // After a failed step sqlite3_reset repeats the error; the failure has
    // already reached the caller, so its code is of no further use here.
    m_statement->tryReset();
    try {
        m_statement->clearBindings();
    } catch (...) {
    }
    if (m_entry && !m_oneOff)
        m_entry->inUse = false;
}

StatementCache::Lease StatementCache::acquire(const QString &sql)
{
    const auto found = m_index.constFind(sql);
    if (found != m_index.constEnd()) {
        const Entries::iterator it = *found;
        std::shared_ptr<Entry> entry = *it;
        if (entry->inUse) {
            auto oneOff = std::make_unique<SQLite::Statement>(m_db, sql.toStdString());
            ++m_prepared;
            return Lease(std::move(entry), std::move(oneOff));
        }
        m_entries.splice(m_entries.begin(), m_entries, it);
        entry->inUse = true;
        return Lease(std::move(entry), nullptr);
    }

    auto entry = std::make_shared<Entry>();
    entry->statement = std::make_unique<SQLite::Statement>(m_db, sql.toStdString());
    ++m_prepared;
    entry->sql = sql;
    entry->inUse = true;
    m_entries.push_front(entry);
    m_index.insert(sql, m_entries.begin());
    evictBeyondCapacity();
    return Lease(std::move(entry), nullptr);
}

void StatementCache::evictBeyondCapacity()
{
    auto it = m_entries.end();
    while (m_entries.size() > m_capacity && it != m_entries.begin()) {
        --it;
        if ((*it)->inUse)
            continue;
        m_index.remove((*it)->sql);
        it = m_entries.erase(it);
    }
}

void StatementCache::clear()
{
    // A lease still held keeps its entry (and statement) alive; the cache
    // only lets go of it.
    for (auto &entry : m_entries)
        if (!entry->inUse)
            entry->statement.reset();
    m_entries.clear();
    m_index.clear();
}
