#include "db/app_database.h"

#include "db/migrations.h"
#include "db/tables.h"
#include "platform/private_dir.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QScopeGuard>

#include <algorithm>
#include <limits>

// The copy of a damaged database: every table of this program's schema is
// read through one connection in rowid order; where a page cannot be
// read the rows behind it are looked up one by one until one reads again.
// Only tables are read (NOT INDEXED), so a damaged index loses nothing.

namespace {
using SalvageClock = std::chrono::steady_clock;

// A statement on one connection, finalized however the copy ends.
struct SalvageStatement {
    sqlite3_stmt *st = nullptr;
    int code = SQLITE_OK;
    SalvageStatement(sqlite3 *db, const QString &sql)
    {
        const QByteArray text = sql.toUtf8();
        code = sqlite3_prepare_v2(db, text.constData(), int(text.size()), &st, nullptr);
    }
    ~SalvageStatement() { sqlite3_finalize(st); }
    SalvageStatement(const SalvageStatement &) = delete;
    SalvageStatement &operator=(const SalvageStatement &) = delete;
};

bool isDamageCode(int rc)
{
    rc &= 0xff;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

// How far past the last readable row the lookups go when the table does not
// record its highest id.
constexpr qint64 kSalvageLookAhead = 4096;

class SalvageTableCopy {
public:
    SalvageTableCopy(sqlite3 *source, sqlite3 *target, const TableInfo &table, SalvageClock::time_point deadline,
              const std::function<bool()> &full, AppDatabase::SalvageReport &report)
        : m_source(source), m_target(target), m_table(table), m_deadline(deadline), m_full(full), m_report(report)
    {
    }

    // `highestId`: the table's recorded highest id, below 0 when unknown.
    void run(qint64 highestId)
    {
        const QString name = u'"' + m_table.name + u'"';
        const QString columns = m_table.selectList();
        SalvageStatement scan(m_source, QStringLiteral("SELECT rowid, %1 FROM %2 NOT INDEXED WHERE rowid > ?1 ORDER BY rowid")
                                    .arg(columns, name));
        SalvageStatement probe(m_source, QStringLiteral("SELECT rowid, %1 FROM %2 NOT INDEXED WHERE rowid = ?1").arg(columns, name));
        QStringList marks;
        for (std::size_t i = 0; i < m_table.columns.size(); ++i)
            marks << QStringLiteral("?");
        SalvageStatement insert(m_target, QStringLiteral("INSERT OR IGNORE INTO %1 (%2) VALUES (%3)")
                                      .arg(name, columns, marks.join(QStringLiteral(", "))));
        if (insert.code != SQLITE_OK)
            throw SQLite::Exception(m_target, insert.code);
        for (const SalvageStatement *read : {&scan, &probe}) {
            if (read->code == SQLITE_OK)
                continue;
            if (!isDamageCode(read->code))
                throw SQLite::Exception(m_source, read->code);
            // The schema itself cannot be read.
            m_report.tablesUnreadable << m_table.name;
            return;
        }
        m_insert = insert.st;

        qint64 after = std::numeric_limits<qint64>::min();
        qint64 copiedHere = 0;
        for (;;) {
            sqlite3_reset(scan.st);
            sqlite3_bind_int64(scan.st, 1, after);
            int rc;
            while ((rc = sqlite3_step(scan.st)) == SQLITE_ROW) {
                after = sqlite3_column_int64(scan.st, 0);
                copy(scan.st);
                ++copiedHere;
                if (boundReached())
                    return;
            }
            if (rc == SQLITE_DONE)
                return;
            rc = sqlite3_reset(scan.st);
            if (!isDamageCode(rc))
                throw SQLite::Exception(m_source, rc);
            // Past the page that cannot be read: row by row up to the next
            // one that reads, then on with the scan from there.
            const qint64 first = after == std::numeric_limits<qint64>::min() ? 1 : after + 1;
            const bool known = highestId >= first;
            const qint64 last = known ? highestId : first + kSalvageLookAhead - 1;
            qint64 failed = 0;
            bool resumed = false;
            for (qint64 id = first; id <= last; ++id) {
                if ((id & 255) == 0 && boundReached())
                    break;
                sqlite3_reset(probe.st);
                sqlite3_bind_int64(probe.st, 1, id);
                const int found = sqlite3_step(probe.st);
                if (found == SQLITE_ROW) {
                    copy(probe.st);
                    ++copiedHere;
                    after = id;
                    resumed = true;
                    break;
                }
                if (found == SQLITE_DONE)
                    continue;
                const int error = sqlite3_reset(probe.st);
                if (!isDamageCode(error))
                    throw SQLite::Exception(m_source, error);
                ++failed;
            }
            sqlite3_reset(probe.st);
            if (resumed || known) {
                m_report.rowsUnreadable += failed;
            } else {
                // Nothing more read and no record of how many rows there
                // were: the table is named rather than a count guessed.
                if (failed > 0 || copiedHere == 0)
                    m_report.tablesUnreadable << m_table.name;
            }
            if (!resumed || m_report.cutShort)
                return;
        }
    }

private:
    void copy(sqlite3_stmt *from)
    {
        const int count = int(m_table.columns.size());
        for (int i = 0; i < count; ++i)
            sqlite3_bind_value(m_insert, i + 1, sqlite3_column_value(from, i + 1));
        const int rc = sqlite3_step(m_insert);
        sqlite3_reset(m_insert);
        sqlite3_clear_bindings(m_insert);
        if (rc != SQLITE_DONE)
            throw SQLite::Exception(m_target, rc);
        // A row clashing with one already copied (a damaged key) is not lost
        // silently: it counts as not read.
        if (sqlite3_changes(m_target) > 0)
            ++m_report.rowsCopied;
        else
            ++m_report.rowsUnreadable;
    }

    bool boundReached()
    {
        if (!m_report.cutShort && (SalvageClock::now() >= m_deadline || m_full()))
            m_report.cutShort = true;
        return m_report.cutShort;
    }

    sqlite3 *m_source;
    sqlite3 *m_target;
    const TableInfo &m_table;
    SalvageClock::time_point m_deadline;
    const std::function<bool()> &m_full;
    AppDatabase::SalvageReport &m_report;
    sqlite3_stmt *m_insert = nullptr;
};
} // namespace

AppDatabase::SalvageReport AppDatabase::salvageTo(const QString &path, const SalvageBounds &bounds)
{
    const SalvageClock::time_point deadline = SalvageClock::now() + bounds.time;
    return salvageFrom(connection().getHandle(), m_path, path, bounds, deadline);
}

AppDatabase::SalvageReport AppDatabase::salvageFrom(sqlite3 *source, const QString &sourcePath, const QString &path,
                                                    const SalvageBounds &bounds,
                                                    std::chrono::steady_clock::time_point deadline)
{
    if (QFileInfo::exists(path))
        throw StateError(QStringLiteral("The file %1 exists already.").arg(path));
    qint64 maxBytes = bounds.maxBytes;
    if (maxBytes <= 0) {
        const qint64 onDisk = QFileInfo(sourcePath).size() + QFileInfo(sourcePath + QStringLiteral("-wal")).size();
        maxBytes = std::max<qint64>(2 * onDisk, qint64(64) << 20);
    }

    SalvageReport report;
    // It holds every student's sessions: readable by its owner alone.
    PrivateDir::createOwnerOnlyFile(path);
    auto dropTarget = qScopeGuard([&] {
        QFile::remove(path);
        QFile::remove(path + QStringLiteral("-journal"));
    });
    {
        SQLite::Database target(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        const qint64 pageSize = target.execAndGet("PRAGMA page_size").getInt64();
        // The bound checked between rows, and SQLite's own past it for a
        // single row larger than what is left.
        const qint64 pages = std::max<qint64>(16, maxBytes / pageSize);
        target.exec(QStringLiteral("PRAGMA max_page_count = %1").arg(pages + (qint64(64) << 20) / pageSize).toStdString());
        SalvageStatement pageCount(target.getHandle(), QStringLiteral("PRAGMA page_count"));
        const std::function<bool()> full = [&] {
            sqlite3_reset(pageCount.st);
            return sqlite3_step(pageCount.st) == SQLITE_ROW && sqlite3_column_int64(pageCount.st, 0) >= pages;
        };

        SQLite::Transaction transaction(target);
        for (const TableInfo *table : allSchemaEntities())
            target.exec(table->createStatement().toStdString());
        target.exec(remoteUserIndexStatement().toStdString());
        target.exec(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion).toStdString());

        // The highest id each table has given, where that can still be read.
        QHash<QString, qint64> highest;
        {
            SalvageStatement sequence(source, QStringLiteral("SELECT name, seq FROM sqlite_sequence"));
            QSet<QString> ours;
            for (const TableInfo *table : allSchemaEntities())
                ours.insert(table->name);
            if (sequence.code == SQLITE_OK)
                while (sqlite3_step(sequence.st) == SQLITE_ROW) {
                    const QString table =
                        QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(sequence.st, 0)));
                    if (ours.contains(table))
                        highest.insert(table, sqlite3_column_int64(sequence.st, 1));
                }
        }
        for (const TableInfo *table : allSchemaEntities()) {
            SalvageTableCopy(source, target.getHandle(), *table, deadline, full, report).run(highest.value(table->name, -1));
            if (report.cutShort)
                break;
        }
        // Ids handed out before stay used, as they were.
        for (auto it = highest.cbegin(); it != highest.cend(); ++it) {
            SQLite::Statement raise(target, "UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = ?");
            raise.bind(1, static_cast<int64_t>(it.value()));
            raise.bind(2, it.key().toStdString());
            if (raise.exec() == 0) {
                SQLite::Statement add(target, "INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)");
                add.bind(1, it.key().toStdString());
                add.bind(2, static_cast<int64_t>(it.value()));
                add.exec();
            }
        }
        transaction.commit();
    }
    dropTarget.dismiss();
    return report;
}
