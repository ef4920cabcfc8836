/*
 * Stops a worker thread inside the statement trace callback, which SQLite calls as a statement
 * starts. The constructor traces the given connection and, through an auto-extension, those opened
 * later. The callback finds the live object in s_current, goes from armed to reached and then
 * waits on the gate.
 */
#include "support/statement_hold.h"

#include "db/app_database.h"

#include <QCoreApplication>
#include <QThread>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

std::atomic<StatementHold *> StatementHold::s_current = nullptr;

StatementHold::StatementHold(AppDatabase &db, QByteArray pattern, QByteArray after)
    : m_handle(db.connection().getHandle()), m_pattern(std::move(pattern)), m_after(std::move(after)),
      m_armed(m_after.isEmpty())
{
    s_current = this;
    trace(m_handle);
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&StatementHold::onOpen));
}

StatementHold::~StatementHold()
{
    // Released first, so that a worker still waiting can go on before the hooks are removed.
    m_gate.release();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&StatementHold::onOpen));
    sqlite3_trace_v2(m_handle, 0, nullptr, nullptr);
    s_current = nullptr;
}

void StatementHold::trace(sqlite3 *handle)
{
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &StatementHold::onStatement, nullptr);
}

int StatementHold::onOpen(sqlite3 *handle, char **, const void *)
{
    trace(handle);
    return SQLITE_OK;
}

int StatementHold::onStatement(unsigned, void *, void *statement, void *)
{
    StatementHold *self = s_current;
    if (!self || QThread::currentThread() == QCoreApplication::instance()->thread())
        return 0;
    const QByteArray sql(sqlite3_sql(static_cast<sqlite3_stmt *>(statement)));
    if (self->m_reached.load() && sql.startsWith("ROLLBACK"))
        self->m_rolledBack.store(true);
    // The arming statement itself is not held: if one statement contains both texts, the hold
    // waits for the next match of the pattern.
    if (!self->m_armed.load()) {
        if (sql.contains(self->m_after))
            self->m_armed.store(true);
        return 0;
    }
    if (self->m_reached.load() || !sql.contains(self->m_pattern))
        return 0;
    self->m_reached.store(true);
    self->m_gate.hold().wait();
    return 0;
}
