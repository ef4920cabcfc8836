#include "db/statement_cache.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <QMutex>

#include <cstring>

namespace {
// Row counts of large results by statement text, shared by the process's
// connections: a statement's first run on a new connection (after a restart,
// or once the cache let it go) can size its result at once. Written only
// when a count changes, so the lock is rarely taken.
constexpr std::size_t kHintedRows = 64;
constexpr qsizetype kMaxHints = 512;

struct SizeHints {
    QMutex lock;
    QHash<QString, std::size_t> rows;
};

SizeHints &sizeHints()
{
    static SizeHints hints;
    return hints;
}

std::optional<std::size_t> hintFor(const QString &sql)
{
    SizeHints &hints = sizeHints();
    QMutexLocker locker(&hints.lock);
    const auto found = hints.rows.constFind(sql);
    return found == hints.rows.constEnd() ? std::nullopt : std::optional<std::size_t>(*found);
}

void rememberHint(const QString &sql, std::size_t rows)
{
    SizeHints &hints = sizeHints();
    QMutexLocker locker(&hints.lock);
    if (rows < kHintedRows) {
        hints.rows.remove(sql);
        return;
    }
    if (hints.rows.size() >= kMaxHints && !hints.rows.contains(sql))
        hints.rows.clear();
    hints.rows.insert(sql, rows);
}
} // namespace

void StatementCache::forgetSizeHints()
{
    SizeHints &hints = sizeHints();
    QMutexLocker locker(&hints.lock);
    hints.rows.clear();
}

std::optional<std::size_t> StatementCache::Lease::expectedRows() const
{
    if (!m_entry)
        return std::nullopt;
    if (m_entry->rowCount)
        return m_entry->rowCount;
    return hintFor(m_entry->sql);
}

void StatementCache::Lease::setRowCount(std::size_t rows)
{
    if (!m_entry || m_oneOff || m_entry->rowCount == rows)
        return;
    // A large result, or one that was large: the process's hint follows.
    if (rows >= kHintedRows || m_entry->rowCount.value_or(0) >= kHintedRows || !m_entry->rowCount)
        rememberHint(m_entry->sql, rows);
    m_entry->rowCount = rows;
}

StatementCache::StatementCache(SQLite::Database &db, std::size_t capacity) : m_db(db), m_capacity(capacity) {}

StatementCache::~StatementCache() { clear(); }

StatementCache::Lease::Lease(std::shared_ptr<Entry> entry, std::unique_ptr<SQLite::Statement> oneOff,
                             sqlite3_stmt *oneOffHandle)
    : m_entry(std::move(entry)), m_oneOff(std::move(oneOff))
{
    m_statement = m_oneOff ? m_oneOff.get() : m_entry->statement.get();
    m_handle = m_oneOff ? oneOffHandle : m_entry->handle;
}

StatementCache::Lease::Lease(Lease &&other) noexcept
    : m_entry(std::move(other.m_entry)), m_oneOff(std::move(other.m_oneOff)), m_statement(other.m_statement),
      m_handle(other.m_handle)
{
    other.m_statement = nullptr;
    other.m_handle = nullptr;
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
    // The statement run last, asked for by the same string object again (a
    // loop over rows), is found without hashing and comparing its text.
    if (!m_entries.empty()) {
        const std::shared_ptr<Entry> &last = m_entries.front();
        if (!last->inUse && last->sql.size() == sql.size() && last->sql.isSharedWith(sql)) {
            last->inUse = true;
            return Lease(last, nullptr, nullptr);
        }
    }
    std::optional<Entries::iterator> found;
    if (const auto byText = m_byText.constFind(sql.constData());
        byText != m_byText.constEnd() && (**byText)->sql.isSharedWith(sql))
        found = *byText;
    else if (const auto byValue = m_index.constFind(sql); byValue != m_index.constEnd())
        found = *byValue;
    if (found) {
        const Entries::iterator it = *found;
        std::shared_ptr<Entry> entry = *it;
        if (entry->inUse) {
            sqlite3_stmt *handle = nullptr;
            auto oneOff = prepare(sql, handle);
            return Lease(std::move(entry), std::move(oneOff), handle);
        }
        m_entries.splice(m_entries.begin(), m_entries, it);
        entry->inUse = true;
        return Lease(std::move(entry), nullptr, nullptr);
    }

    auto entry = std::make_shared<Entry>();
    entry->statement = prepare(sql, entry->handle);
    entry->sql = sql;
    entry->inUse = true;
    m_entries.push_front(entry);
    m_index.insert(sql, m_entries.begin());
    m_byText.insert(entry->sql.constData(), m_entries.begin());
    evictBeyondCapacity();
    return Lease(std::move(entry), nullptr, nullptr);
}

std::unique_ptr<SQLite::Statement> StatementCache::prepare(const QString &sql, sqlite3_stmt *&handle)
{
    auto statement = std::make_unique<SQLite::Statement>(m_db, sql.toStdString());
    ++m_prepared;
    handle = handleOf(m_db, *statement);
    return statement;
}

sqlite3_stmt *StatementCache::handleOf(SQLite::Database &db, const SQLite::Statement &statement)
{
    // The wrapper keeps its handle to itself. SQLite lists a connection's
    // statements newest first, so the one just prepared heads the list; its
    // text (the query up to the end of its first statement) is checked so
    // that a change there fails loudly, not silently.
    sqlite3_stmt *handle = sqlite3_next_stmt(db.getHandle(), nullptr);
    const char *text = handle ? sqlite3_sql(handle) : nullptr;
    const std::string &query = statement.getQuery();
    const std::size_t length = text ? std::strlen(text) : 0;
    if (length == 0 || query.compare(0, length, text) != 0)
        throw SQLite::Exception("The prepared statement could not be found on its connection.");
    return handle;
}

void StatementCache::evictBeyondCapacity()
{
    auto it = m_entries.end();
    while (m_entries.size() > m_capacity && it != m_entries.begin()) {
        --it;
        if ((*it)->inUse)
            continue;
        m_index.remove((*it)->sql);
        m_byText.remove((*it)->sql.constData());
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
    m_byText.clear();
}
