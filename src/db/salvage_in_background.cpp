#include "db/salvage_in_background.h"

#include "core/errors.h"
#include "core/worker_thread.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <exception>
#include <memory>

namespace {

// The file at `file.path` opened read-only, when it is still the one the
// first connection has open and its schema reads; none otherwise.
std::unique_ptr<SQLite::Database> openBeside(const AppDatabase::SharedFile &file)
{
    std::unique_ptr<SQLite::Database> source;
    try {
        source = std::make_unique<SQLite::Database>(file.path.toStdString(),
                                                    SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX);
    } catch (const SQLite::Exception &) {
        return nullptr;
    }
    // Checked once open: a file put at the path afterwards is not the one read.
    struct stat st {};
    if (::stat(QFile::encodeName(file.path).constData(), &st) != 0 || quint64(st.st_dev) != file.device
        || quint64(st.st_ino) != file.inode)
        return nullptr;
    // The first connection has the schema read already; a new one reads it
    // now, and where that is damaged only the first can copy anything.
    sqlite3_stmt *schema = nullptr;
    const bool readable = sqlite3_prepare_v2(source->getHandle(), "SELECT count(*) FROM sqlite_schema", -1, &schema,
                                             nullptr) == SQLITE_OK
        && sqlite3_step(schema) == SQLITE_ROW;
    sqlite3_finalize(schema);
    return readable ? std::move(source) : nullptr;
}

} // namespace

QCoro::Task<DatabaseSalvageReport> SalvageInBackground::salvageTo(AppDatabase &database, QString path,
                                                                  DatabaseSalvageBounds bounds)
{
    if (QFileInfo::exists(path))
        throw StateError(QStringLiteral("The file %1 exists already.").arg(path));
    // The bound runs from the request, the worker's start included.
    const auto deadline = std::chrono::steady_clock::now() + bounds.time;
    // A deleted or replaced file cannot be opened again by a second
    // connection: only the open one can still read it, on this thread.
    if (const std::optional<AppDatabase::SharedFile> file = database.fileForWorker()) {
        auto work = [file = *file, path, bounds, deadline]() -> std::optional<DatabaseSalvageReport> {
            const std::unique_ptr<SQLite::Database> source = openBeside(file);
            if (!source)
                return std::nullopt;
            return AppDatabase::salvageFrom(source->getHandle(), file.path, path, bounds, deadline);
        };
        QCoro::Task<std::optional<DatabaseSalvageReport>> copying = WorkerThread::run(std::move(work));
        const std::optional<DatabaseSalvageReport> report = co_await std::move(copying);
        if (report)
            co_return *report;
    }
    co_return AppDatabase::salvageFrom(database.connection().getHandle(), database.path(), path, bounds, deadline);
}

QCoro::Task<std::optional<DatabaseSalvageReport>> SalvageInBackground::saveCopyTo(AppDatabase &database, QString path)
{
    if (database.copyPagesTo(path))
        co_return std::nullopt;
    QCoro::Task<DatabaseSalvageReport> copying = salvageTo(database, path);
    co_return co_await std::move(copying);
}
