#pragma once

#include "core/worker_thread.h"
#include "db/app_database.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <exception>
#include <optional>
#include <utility>

// A write of long texts (a multi-megabyte answer: converting it to UTF-8,
// copying and committing it take hundreds of milliseconds) on a worker thread
// over a connection of its own to the same file, while the event loop goes
// on; `database`'s watchers then hear of `table` as of any write. `write`
// runs on one connection, returns the row ids it wrote, and must touch
// nothing else of another thread. Where no second connection can be had
// (the file is lost, or fails to open there), it runs on `database` itself,
// as every other write does.
namespace WorkerWrite {

template <typename Write>
QCoro::Task<QSet<qint64>> run(AppDatabase &database, QString table, Write write)
{
    if (const std::optional<AppDatabase::SharedFile> file = database.fileForWorker()) {
        // The ids written, and the frames the log held after the write.
        using Written = std::pair<QSet<qint64>, int>;
        auto work = [file = *file, write]() mutable -> std::optional<Written> {
            AppDatabase beside(file);
            try {
                beside.connection();
            } catch (const std::exception &) {
                return std::nullopt;
            }
            QSet<qint64> ids = write(beside);
            return Written{std::move(ids), beside.logFrames()};
        };
        QCoro::Task<std::optional<Written>> writing = WorkerThread::run(std::move(work));
        const std::optional<Written> written = co_await std::move(writing);
        if (written) {
            database.announceWrittenElsewhere(table, written->first);
            // The log now holds the long write: put into the file off this thread.
            database.logWrittenElsewhere(written->second);
            co_return written->first;
        }
    }
    co_return write(database);
}

} // namespace WorkerWrite
