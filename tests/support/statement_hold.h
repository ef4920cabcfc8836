#pragma once

#include "support/answer_gate.h"

#include <QByteArray>

#include <atomic>

class AppDatabase;
struct sqlite3;

// Holds a worker thread at the start of a statement until released: the
// first statement, run off the event loop's thread, whose SQL holds
// `pattern`, once a statement holding `after` (when given) has run there.
// Statements of the given connection and of every connection opened while
// it lives are watched. One hold at a time.
class StatementHold {
public:
    StatementHold(AppDatabase &db, QByteArray pattern, QByteArray after);
    ~StatementHold();
    StatementHold(const StatementHold &) = delete;
    StatementHold &operator=(const StatementHold &) = delete;

    bool reached() const { return m_reached.load(); }
    void release() { m_gate.release(); }
    // A ROLLBACK ran off the event loop's thread after the hold.
    bool rolledBack() const { return m_rolledBack.load(); }

private:
    static void trace(sqlite3 *handle);
    static int onOpen(sqlite3 *handle, char **, const void *);
    static int onStatement(unsigned, void *, void *statement, void *);

    static std::atomic<StatementHold *> s_current;
    sqlite3 *m_handle;
    QByteArray m_pattern;
    QByteArray m_after;
    std::atomic<bool> m_armed;
    std::atomic<bool> m_reached{false};
    std::atomic<bool> m_rolledBack{false};
    AnswerGate m_gate;
};
